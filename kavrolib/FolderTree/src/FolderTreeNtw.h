// CFolderTreeNtw: the folder tree's message layer. It packs command objects
// into the output buffer and hands the buffer to the transport by its flush
// policy, and it takes received blocks from the transport and splits them into
// command objects.
//
// The folder tree (CFolderTree) derives from this class: it owns the transport
// and sets it here with SetNtw, and it answers the hooks below. The hooks are
// the only things the layer asks of the folder tree:
//   OnRedirect()        the transport's receive said 4009 (redirected, closed):
//                       reconnect (CFolderTree::Reconnect). True when connected
//                       again; the receive is then retried. False ends the
//                       receive with FT_RET_COMM_ERROR.
//   GetLocalDBID()      the local database identity, printed by "Send DBID ACK".
//   IsAwaitingAccount() true while item commands cannot be handled: phase 0
//                       (connected, first pass not begun) and no account object.
// The layer keeps the connection marks itself (data sent on this connection, the
// first 4003 seen) and the peer item version; the folder tree clears them with
// ResetConnection() and ResetPeerVersion() as its lifecycle requires.
//
// Output buffer: one heap buffer of kOutBufferSize bytes (allocated by the first
// GetPtr or by AllocOutBuffer), grown only for one message larger than it, and
// freed after every successful flush. Messages wait for FlushIfDue (500 ms on the
// tick clock after the last message), for Flush, or for a GetPtr that overflows
// the buffer; DBID, DBID ACK, INIT, INIT ACK and INIT CRC are flushed at once.
//
// Input block: the block most recently returned by the transport's GetMessage.
// It stays the transport's; the layer reads it in place and releases it when it
// is used up or malformed. A parsed command holds copies only.
//
// Threads: the engine thread of the account only; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>

#include "DbgLogger/DbgLogger.h"
#include "Platform/PlatformTypes.h"
#include "kavrolib/FolderTree/src/FolderTreeCommands.h"
#include "kavrolib/FolderTree/src/FolderTreeTypes.h"
#include "kavrolib/Ntw/src/NtwInterface.h"

class CFolderTreeNtw {
public:
    static constexpr DWORD kOutBufferSize = 0x1E000;   // 122880
    static constexpr DWORD kFlushDelayMs = 500;        // the timed flush waits longer than this
    static constexpr DWORD kCurrentPeerVersion = 6;    // ITEM_CURRENT_VERSION
    // The largest message the transport carries; SendCommand refuses larger ones.
    static constexpr uint64_t kMaxCommandSize = 10000000;

    // `logger` may be null (nothing is logged) and must outlive this object.
    // The PD ID counter starts at the tick count.
    explicit CFolderTreeNtw(DbgLogger* logger);
    virtual ~CFolderTreeNtw();
    CFolderTreeNtw(const CFolderTreeNtw&) = delete;
    CFolderTreeNtw& operator=(const CFolderTreeNtw&) = delete;

    // The transport, not owned; null detaches. A block still held from the
    // previous transport is forgotten without release. The owner calls
    // SetNtw(nullptr) before it deletes the transport (the destructor releases a
    // held block through the transport it still knows).
    void SetNtw(INtwInterface* net);
    INtwInterface* GetNtw() const { return m_pNet; }

    // Allocates an empty output buffer of kOutBufferSize bytes, replacing any
    // other. FT_RET_TRY_LATER when memory runs out.
    FT_RET AllocOutBuffer();
    // Frees the output buffer; unsent messages are dropped.
    void FreeOutBuffer();
    // A new connection: frees the output buffer, releases a held input block to
    // the transport, clears the data-sent and 4003 marks.
    void ResetConnection();

    // Reserves `size` message bytes. When the buffer cannot take size + 4 more
    // bytes, the filled part is sent first (4000: the fill restarts at 0; 4010:
    // FT_RET_TRY_LATER; else "Network problem: can't send message" and
    // FT_RET_COMM_ERROR) and the buffer is replaced by one of max(size + 4,
    // kOutBufferSize) bytes when it is still too small (no memory:
    // FT_RET_TRY_LATER). On FT_RET_OK `p` points where the message is to be
    // written (4 bytes past the fill, after room for its length); it stays valid
    // until the next call of any buffer operation.
    FT_RET GetPtr(unsigned char*& p, DWORD size);
    // Commits the message written after GetPtr(p, size): writes its length,
    // advances the fill, remembers the tick. `size` must not exceed the size
    // reserved; a larger one commits nothing.
    void AddSize(DWORD size);
    // Sends the filled part (the same whatever `force`): FT_RET_OK (buffer freed)
    // or nothing to send, FT_RET_TRY_LATER (transport busy, data kept),
    // FT_RET_COMM_ERROR (data kept; the caller reconnects).
    FT_RET Flush(bool force);
    // Flush when data waits and more than kFlushDelayMs passed since the last
    // message was added; FT_RET_OK otherwise.
    FT_RET FlushIfDue();

    // Output hold (a store write batch is open): from HoldOutput on, the buffer
    // grows instead of sending, and Flush and FlushIfDue send nothing. The fill at
    // HoldOutput is the mark. ReleaseOutput ends the hold (the messages wait for the
    // next flush); RewindOutput ends it and drops every message written since the
    // mark. ResetConnection ends a hold too.
    void HoldOutput();
    void ReleaseOutput();
    void RewindOutput();
    bool IsOutputHeld() const { return m_bHold; }
    // Bytes written since the mark (0 without a hold).
    DWORD HeldBytes() const { return m_bHold && m_outFill >= m_holdMark ? m_outFill - m_holdMark : 0; }

    // Writes one message built from `command`, which is consumed (deleted)
    // whatever the result. Items of ADD, UPDATE WHOLE and GET ACK are stamped with
    // the peer item version first. Results: FT_RET_OK, a GetPtr failure,
    // FT_RET_ITEM_REJECTED (a message above kMaxCommandSize: nothing is written,
    // the link stays), or FT_RET_FATAL (null or unknown command, an item that does
    // not serialise, a PD without data, a message too large for a block).
    FT_RET SendCommand(CFolderTreeCommand* command);

    // The next received command. On FT_RET_OK with gotOne, `command` is a new
    // object the caller owns; otherwise it is null. FT_RET_OK without gotOne: no
    // command is available now. Errors: FT_RET_COMM_ERROR (receive failed, or a
    // malformed message: the rest of its block is dropped), FT_RET_TRY_LATER
    // (transport out of memory, or memory ran out parsing a message: the message
    // is read again by the next call), FT_RET_NTW_4008, FT_RET_NTW_4011,
    // FT_RET_FATAL (no transport). Unknown ids are skipped.
    FT_RET GetNextCommand(CFolderTreeCommand*& command, bool& gotOne);

    // False (and logs it) for an item command (ids 0 to 9) while
    // IsAwaitingAccount(), unless it is an ADD, UPDATE WHOLE, ADD ACK or UPDATE
    // WHOLE ACK of the account (type 9). Does not delete the command.
    bool IsCommandAllowed(const CFolderTreeCommand* command);

    // The item version the peer understands: 6 until a received ADD carries an
    // older item.
    DWORD GetPeerVersion() const { return m_peerVersion; }
    void ResetPeerVersion() { m_peerVersion = kCurrentPeerVersion; }

    // A fresh PD ID: the counter's value, then the counter grows by one.
    DWORD NextPdId() { return m_nextPdId++; }

    bool IsDataSentOnConnection() const { return m_bDataSent; }
    bool Is4003Seen() const { return m_b4003Seen; }
    DWORD GetOutCapacity() const { return m_outCapacity; }
    DWORD GetOutFill() const { return m_outFill; }
    bool HoldsInputBlock() const { return m_inData != nullptr; }

protected:
    virtual bool OnRedirect() { return false; }
    virtual DWORD GetLocalDBID() const { return 0xFFFFFFFFu; }
    virtual bool IsAwaitingAccount() const { return false; }

    DbgLogger* m_pLogger;

private:
    // The transport's receive until it gives something other than 4009.
    // FT_RET_OK with a block held, FT_RET_OK without one (nothing to read), or an error.
    FT_RET ReceiveBlock();
    void ReleaseBlock();
    FT_RET SendFilled();
    void LogSend(const CFolderTreeCommand& command);
    void LogReceived(const CFolderTreeCommand& command);
    void LogParseFailure(FT_PARSE_RESULT result, DWORD id, DWORD length, MESSAGE_ITEM_RET_CODE itemCode);

    INtwInterface* m_pNet = nullptr;

    std::unique_ptr<unsigned char[]> m_outBuffer;
    DWORD m_outCapacity = 0;
    DWORD m_outFill = 0;
    DWORD m_lastAdd = 0;  // tick of the last AddSize
    bool m_bDataSent = false;
    bool m_b4003Seen = false;
    bool m_bHold = false;
    DWORD m_holdMark = 0;

    const unsigned char* m_inData = nullptr;  // the transport's block
    DWORD m_inLength = 0;
    DWORD m_inPos = 0;

    DWORD m_peerVersion = kCurrentPeerVersion;
    DWORD m_nextPdId;
};
