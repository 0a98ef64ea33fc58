// CBaseNetworkClient: the abstract network client; CTCPClient: a buffered,
// cancellable, time-limited TCP client over CRMSocket (the base of the HTTP
// client).
//
// Threads: a client is used by one thread at a time, its owner (the thread that
// made the last call other than Cancel). Another thread may call only Cancel: it sets the
// cancel flag and shuts the socket down, which ends a pending Read, ReadLine or
// Connect of the owner at once; the owner's next call then closes the socket and,
// unless keepClosed was asked, opens and connects a new one. Cancel on the owner
// thread does all of that at once. The client must not be destroyed while another
// thread is inside one of its calls.
//
// Time limits: Read and ReadLine give up after 30000 ms without their data, and
// at the read deadline when one is set (SetReadDeadline), so that a series of
// reads can be bounded as a whole. They never sleep while data is waiting: they
// block in poll until data arrives, the time runs out or the socket is shut down.
// The end of the stream (peer closed) fails them at once. Connect waits as long
// as SetConnectTimeout allows (by default the system's own limit).
#pragma once

#include <atomic>

#include "Common/RMObject.h"
#include "Common/RMSocket.h"
#include "Platform/PlatformTypes.h"

class CBaseNetworkClient : public CRMObject {
public:
    ~CBaseNetworkClient() override = default;

    virtual bool Open(void* context) = 0;
    virtual void Cancel() {}
    virtual bool Connect(const char* host, DWORD reserved, DWORD port, void* context) = 0;
    virtual bool Disconnect() = 0;
    virtual bool Write(const char* data, DWORD length, DWORD* written) = 0;
    virtual bool Read(char* buffer, DWORD size, LONG* read) = 0;
    virtual bool ReadLine(char* buffer, DWORD size, DWORD* read) = 0;
    // Bytes available without blocking; 0xFFFFFFFF when the count is not available.
    virtual DWORD Peek() = 0;
    virtual bool Cancel(bool keepClosed) = 0;
    virtual bool SimpleRead(char* buffer, DWORD size, LONG* read) = 0;

    bool IsCancelled() const { return m_bCancel.load(); }

protected:
    std::atomic<bool> m_bCancel{false};
};

class CTCPClient : public CBaseNetworkClient {
public:
    static constexpr DWORD kBufferSize = 2048;
    static constexpr DWORD kTimeLimitMs = 30000;
    static constexpr DWORD kRetryPauseMs = 50;

    CTCPClient();
    ~CTCPClient() override;
    CTCPClient(const CTCPClient&) = delete;
    CTCPClient& operator=(const CTCPClient&) = delete;

    using CBaseNetworkClient::Cancel;

    // Opens a stream socket with keep-alive and no-delay switched on.
    bool Open(void* context) override;
    // Neither host nor port: a fresh socket to the stored peer. Clears the cancel
    // flag and the read buffer, then makes one attempt; a failure that was not a
    // cancellation leaves a fresh socket and pauses 50 ms.
    bool Connect(const char* host, DWORD reserved, DWORD port, void* context) override;
    bool Disconnect() override;
    // One send; *written gets the bytes sent (0 on failure).
    bool Write(const char* data, DWORD length, DWORD* written) override;
    // Up to size bytes: what the read buffer holds, then what one receive brings;
    // may return fewer than asked. *read gets the bytes placed in buffer. Small
    // requests are served through the 2048-byte read buffer.
    bool Read(char* buffer, DWORD size, LONG* read) override;
    // Moves bytes into buffer up to and including a line feed and terminates the
    // text with a zero byte. true when a line feed arrived; false when size - 1
    // bytes came without one (the rest stays buffered), on time-out, cancellation,
    // the end of the stream or a failure. *read gets the bytes moved.
    bool ReadLine(char* buffer, DWORD size, DWORD* read) override;
    // Bytes waiting in the socket plus bytes in the read buffer.
    DWORD Peek() override;
    // Any thread; see the header comment. Pauses 50 ms before returning.
    bool Cancel(bool keepClosed) override;
    // One blocking receive into buffer; *read gets its result.
    bool SimpleRead(char* buffer, DWORD size, LONG* read) override;

    // Bounds every later Connect to timeoutMs (INFINITE: the system's limit).
    void SetConnectTimeout(DWORD timeoutMs)
    {
        if (m_pSocket)
            m_pSocket->SetConnectTimeout(timeoutMs);
    }
    // From now on, until ClearReadDeadline, Read and ReadLine also fail once
    // timeoutMs have passed from this call.
    void SetReadDeadline(DWORD timeoutMs);
    void ClearReadDeadline() { m_bDeadline = false; }

    // Adopts an externally created connected socket.
    bool SetServerSock(plat::SOCKET handle);
    bool CloseExternalSocket() { return Disconnect(); }
    bool IsReadable() const { return m_pSocket ? m_pSocket->IsReadable() : true; }
    DWORD GetSockAddr(const char* host) { return m_pSocket ? m_pSocket->GetSockAddr(host) : 0; }
    // Hands the socket's readability monitor a waiter to wake when data arrives.
    void SetReadableWaiter(CRMSyncObject* waiter)
    {
        if (m_pSocket)
            m_pSocket->SetReadableWaiter(waiter);
    }
    CRMSocket* GetSocket() const { return m_pSocket; }

private:
    enum PendingCancel { kNone = 0, kReconnect = 1, kKeepClosed = 2 };

    // Owner side of a Cancel made by another thread. reconnect false: only close.
    // Returns true when a cancellation was pending.
    bool ApplyPendingCancel(bool reconnect);
    bool IsOwnerThread() const;
    void TakeOwnership();
    // Waits for readability within the time left of a call started at start (and
    // before the read deadline). 1 readable, 0 time is up, 2 a poll slice passed
    // (call again), -1 failure.
    int WaitWithin(DWORD start);
    // Milliseconds left for a call started at start; 0 when its time is up.
    DWORD TimeLeft(DWORD start) const;

    bool m_bDeadline = false;
    DWORD m_deadlineStart = 0;
    DWORD m_deadlineMs = 0;
    char m_buffer[kBufferSize];
    WORD m_nPos = 0;
    WORD m_nCount = 0;
    CRMSocket* m_pSocket;
    std::atomic<DWORD> m_ownerTid{0};
    std::atomic<int> m_pendingCancel{kNone};
};
