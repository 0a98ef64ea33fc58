// The folder-tree messages as command objects: one class per command
// identifier, each able to write itself as a message and to read itself from
// one (layouts in FolderTreeTypes.h).
//
//   CFolderTreeCommand        base: the command identifier, packing and parsing
//   CFTDescrCommand           + the descriptor D (item commands and their acks)
//   CFTItemCommand            + an owned item (ADD, UPDATE WHOLE, GET ACK)
//   CFTResultAckCommand       + a result (DELETE ACK, UPDATE READ ACK)
//   CFTPayloadAckCommand      + a result and a payload (ADD ACK, UPDATE WHOLE ACK)
//   CFTPairListCommand        the pair list of INIT and INIT ACK
//   and one final class per identifier below.
//
// Descriptors are kept as they travel, in the sender's view: in a command built
// for sending, Local is this side's identifier; in a parsed command, Local is
// the peer's. ReceivedDescr() gives the receiver's view (Local and Remote
// swapped). HTML mails: when the item of an ADD, UPDATE WHOLE or GET ACK is a
// mail with its HTML flag set, the descriptor goes out with Type 7 (if it was 0)
// or 8 (otherwise); parsing maps 7 and 8 back through ItemFactory, so the parsed
// descriptor holds 0 or 6 and the item is a CHtmlMail.
//
// Packing does not stamp items with the peer's version; the sender
// (CFolderTreeNtw::SendCommand) does that first.
//
// Ownership: a command owns its item, payload, pairs and PD data; parsing copies
// everything it keeps out of the message, so a parsed command outlives the
// received block. Not copyable. Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Items/DBItem.h"
#include "Items/ItemBase.h"
#include "kavrolib/FolderTree/src/FolderTreeTypes.h"
#include "kavrolib/FolderTree/src/PrivateData.h"

// What parsing a message found.
enum FT_PARSE_RESULT : uint32_t {
    FT_PARSE_OK = 0,
    FT_PARSE_TOO_SMALL,    // shorter than a command id
    FT_PARSE_UNKNOWN,      // id 17 or above: no command (skip the message)
    FT_PARSE_WRONG_SIZE,   // shorter than its command's minimum, or counts beyond the message
    FT_PARSE_BAD_ITEM,     // the item body could not be read (see the item code)
    FT_PARSE_NO_MEMORY,    // memory ran out copying a payload, the pairs or PD data
};

class CFolderTreeCommand {
public:
    virtual ~CFolderTreeCommand();
    CFolderTreeCommand(const CFolderTreeCommand&) = delete;
    CFolderTreeCommand& operator=(const CFolderTreeCommand&) = delete;

    FOLDER_TREE_COMMAND GetCommand() const { return m_command; }

    // The message length Pack writes (command id included). Computed in 64 bits:
    // above ftwire::kMaxMessageSize the message cannot be sent.
    virtual uint64_t MessageSize() const = 0;
    // Writes exactly MessageSize() bytes at `out`; `room` must be at least that.
    // False, with the bytes at `out` unspecified, when the command cannot be
    // written (no item, an item that does not serialise to exactly its
    // NeedSerializeSpace, a PD without data, too little room).
    virtual bool Pack(unsigned char* out, uint64_t room) const = 0;

    // Parses one message of `length` bytes (the u32 length before it excluded).
    // On FT_PARSE_OK *out is a new command the caller owns; otherwise *out is
    // null. `itemCode` receives the item library's code for FT_PARSE_BAD_ITEM
    // (MESSAGE_ITEM_RET_NOT_SUPPORTED when ItemFactory makes nothing for the
    // type). `id` receives the command id (0 when the message is too small).
    // Never reads outside [msg, msg + length).
    static FT_PARSE_RESULT Parse(const unsigned char* msg, DWORD length, CFolderTreeCommand** out, DWORD& id,
                                 MESSAGE_ITEM_RET_CODE& itemCode);

    // A new empty command of the given id (null for an unknown id or no memory).
    static CFolderTreeCommand* Create(FOLDER_TREE_COMMAND command);

    // The smallest message accepted for a command id (0 for an unknown id).
    static DWORD MinimumSize(FOLDER_TREE_COMMAND command);

    // Same id and the same fields as they travel: items compare by type and
    // serialised bytes (a GET ACK's item only when its result is 1000).
    virtual bool Equals(const CFolderTreeCommand& other) const = 0;

protected:
    explicit CFolderTreeCommand(FOLDER_TREE_COMMAND command) : m_command(command) {}
    // Reads the fields after the id; the message is at least MinimumSize() long.
    virtual FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) = 0;

private:
    FOLDER_TREE_COMMAND m_command;
};

class CFTDescrCommand : public CFolderTreeCommand {
public:
    // The descriptor in the receiver's view: Local and Remote swapped.
    ItemDescriptor ReceivedDescr() const;

    ItemDescriptor m_Descr;

protected:
    using CFolderTreeCommand::CFolderTreeCommand;
    // The descriptor as it goes on the wire (HTML mail types applied).
    virtual ItemDescriptor WireDescr() const { return m_Descr; }
    bool DescrEquals(const CFTDescrCommand& other) const;
};

class CFTItemCommand : public CFTDescrCommand {
public:
    ~CFTItemCommand() override;

    CItemBase* GetItem() const { return m_pItem.get(); }
    // Takes ownership of `item` (deleting the previous one).
    void SetItem(CItemBase* item) { m_pItem.reset(item); }
    // Gives the item to the caller; the command then holds none.
    CItemBase* DetachItem() { return m_pItem.release(); }

    // True when `item` is a mail with its HTML flag set: a CHtmlMail, whose body
    // has the HTML form (whatever flag value it was received with).
    static bool IsHtmlMail(const CItemBase* item);

protected:
    using CFTDescrCommand::CFTDescrCommand;
    ItemDescriptor WireDescr() const override;
    // NeedSerializeSpace of the item; ITEM_SIZE_OVERFLOW without one.
    uint64_t ItemSize() const;
    // Serialises the item into exactly ItemSize() bytes.
    bool PackItem(unsigned char* out, uint64_t room) const;
    // Creates the item for the descriptor's type (mapping 7 and 8 back) and reads it
    // from `size` bytes when `parse` is set.
    FT_PARSE_RESULT ReadItem(const unsigned char* body, DWORD size, bool parse, MESSAGE_ITEM_RET_CODE& itemCode);
    bool ItemEquals(const CFTItemCommand& other) const;

    std::unique_ptr<CItemBase> m_pItem;
};

class CFTAddCommand final : public CFTItemCommand {
public:
    CFTAddCommand() : CFTItemCommand(FOLDER_TREE_COMMAND_ADD) {}
    uint64_t MessageSize() const override;
    bool Pack(unsigned char* out, uint64_t room) const override;
    bool Equals(const CFolderTreeCommand& other) const override;

protected:
    FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) override;
};

class CFTUpdateWholeCommand final : public CFTItemCommand {
public:
    CFTUpdateWholeCommand() : CFTItemCommand(FOLDER_TREE_COMMAND_UPDATE_WHOLE) {}
    uint64_t MessageSize() const override;
    bool Pack(unsigned char* out, uint64_t room) const override;
    bool Equals(const CFolderTreeCommand& other) const override;

protected:
    FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) override;
};

class CFTGetAckCommand final : public CFTItemCommand {
public:
    CFTGetAckCommand() : CFTItemCommand(FOLDER_TREE_COMMAND_GET_ACK) {}
    uint64_t MessageSize() const override;  // the body counts only with result 1000
    bool Pack(unsigned char* out, uint64_t room) const override;
    bool Equals(const CFolderTreeCommand& other) const override;

    DWORD m_Offset = 0;     // offset of this chunk in the content
    DWORD m_LastChunk = 0;  // non-zero on the last chunk
    DWORD m_Result = 0;     // MSG_INTERFACE_RET_CODE; the item travels only with 1000

protected:
    FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) override;
};

// DELETE (40 bytes) and UPDATE READ (41, with the reserved byte).
class CFTDeleteCommand final : public CFTDescrCommand {
public:
    CFTDeleteCommand() : CFTDescrCommand(FOLDER_TREE_COMMAND_DELETE) {}
    uint64_t MessageSize() const override;
    bool Pack(unsigned char* out, uint64_t room) const override;
    bool Equals(const CFolderTreeCommand& other) const override;

protected:
    FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) override;
};

class CFTUpdateReadCommand final : public CFTDescrCommand {
public:
    CFTUpdateReadCommand() : CFTDescrCommand(FOLDER_TREE_COMMAND_UPDATE_READ) {}
    uint64_t MessageSize() const override;
    bool Pack(unsigned char* out, uint64_t room) const override;
    bool Equals(const CFolderTreeCommand& other) const override;

protected:
    FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) override;
};

class CFTGetCommand final : public CFTDescrCommand {
public:
    CFTGetCommand() : CFTDescrCommand(FOLDER_TREE_COMMAND_GET) {}
    uint64_t MessageSize() const override;
    bool Pack(unsigned char* out, uint64_t room) const override;
    bool Equals(const CFolderTreeCommand& other) const override;

    DWORD m_Offset = 0;  // bytes of the content already received
    DWORD m_Mode = 0;    // 1 automatic fetch, 0 otherwise

protected:
    FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) override;
};

class CFTResultAckCommand : public CFTDescrCommand {
public:
    uint64_t MessageSize() const override;
    bool Pack(unsigned char* out, uint64_t room) const override;
    bool Equals(const CFolderTreeCommand& other) const override;

    DWORD m_Result = 0;  // MSG_INTERFACE_RET_CODE

protected:
    using CFTDescrCommand::CFTDescrCommand;
    FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) override;
};

class CFTDeleteAckCommand final : public CFTResultAckCommand {
public:
    CFTDeleteAckCommand() : CFTResultAckCommand(FOLDER_TREE_COMMAND_DELETE_ACK) {}
};

class CFTUpdateReadAckCommand final : public CFTResultAckCommand {
public:
    CFTUpdateReadAckCommand() : CFTResultAckCommand(FOLDER_TREE_COMMAND_UPDATE_READ_ACK) {}
};

// The payload is a serialised account in a positive acknowledgement of the
// account, otherwise UTF-16 text without terminator explaining a negative result.
// A received payload never claims more bytes than the message holds.
class CFTPayloadAckCommand : public CFTDescrCommand {
public:
    uint64_t MessageSize() const override;  // always 48 + payload
    bool Pack(unsigned char* out, uint64_t room) const override;
    bool Equals(const CFolderTreeCommand& other) const override;

    DWORD m_Result = 0;  // MSG_INTERFACE_RET_CODE
    std::vector<unsigned char> m_Payload;

protected:
    using CFTDescrCommand::CFTDescrCommand;
    FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) override;
};

class CFTAddAckCommand final : public CFTPayloadAckCommand {
public:
    CFTAddAckCommand() : CFTPayloadAckCommand(FOLDER_TREE_COMMAND_ADD_ACK) {}
};

// Received from 44 bytes on: a message shorter than 48 has no payload.
class CFTUpdateWholeAckCommand final : public CFTPayloadAckCommand {
public:
    CFTUpdateWholeAckCommand() : CFTPayloadAckCommand(FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK) {}
};

class CFTPDCommand final : public CFolderTreeCommand {
public:
    CFTPDCommand() : CFolderTreeCommand(FOLDER_TREE_COMMAND_PD) {}
    uint64_t MessageSize() const override;
    // False for a PD without data.
    bool Pack(unsigned char* out, uint64_t room) const override;
    // ID, priority, CmdTypeID and data (the bookkeeping fields do not travel).
    bool Equals(const CFolderTreeCommand& other) const override;

    CPrivateData m_PD;  // parsed: direction kReceived

protected:
    FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) override;
};

// A message with one u32 after the id: PD ACK, DBID ACK, INIT CRC.
class CFTWordCommand : public CFolderTreeCommand {
public:
    uint64_t MessageSize() const override { return 8; }
    bool Pack(unsigned char* out, uint64_t room) const override;
    bool Equals(const CFolderTreeCommand& other) const override;

protected:
    using CFolderTreeCommand::CFolderTreeCommand;
    FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) override;
    virtual DWORD GetWord() const = 0;
    virtual void SetWord(DWORD value) = 0;
};

class CFTPDAckCommand final : public CFTWordCommand {
public:
    CFTPDAckCommand() : CFTWordCommand(FOLDER_TREE_COMMAND_PD_ACK) {}
    DWORD m_nID = 0;  // ID of the acknowledged PD

protected:
    DWORD GetWord() const override { return m_nID; }
    void SetWord(DWORD value) override { m_nID = value; }
};

class CFTDBIDAckCommand final : public CFTWordCommand {
public:
    CFTDBIDAckCommand() : CFTWordCommand(FOLDER_TREE_COMMAND_DBID_ACK) {}
    DWORD m_Payload = 0;  // 1000 identity accepted, 1001 identity differs

protected:
    DWORD GetWord() const override { return m_Payload; }
    void SetWord(DWORD value) override { m_Payload = value; }
};

class CFTInitCRCCommand final : public CFTWordCommand {
public:
    CFTInitCRCCommand() : CFTWordCommand(FOLDER_TREE_COMMAND_INIT_CRC) {}
    DWORD m_CRC = 0;  // checksum of the sender's database

protected:
    DWORD GetWord() const override { return m_CRC; }
    void SetWord(DWORD value) override { m_CRC = value; }
};

class CFTDBIDCommand final : public CFolderTreeCommand {
public:
    CFTDBIDCommand() : CFolderTreeCommand(FOLDER_TREE_COMMAND_DBID) {}
    uint64_t MessageSize() const override { return ftwire::kDBIDSize; }
    bool Pack(unsigned char* out, uint64_t room) const override;
    bool Equals(const CFolderTreeCommand& other) const override;

    DWORD m_nID = 0;     // database identity
    BYTE m_bNew = 0;     // the sender's database is new

protected:
    FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) override;
};

// One pair of INIT and INIT ACK, in the sender's view.
struct FTInitPair {
    uint64_t Local = 0;
    uint64_t Remote = 0;
    DWORD Type = 0;
    bool operator==(const FTInitPair& other) const = default;
};

// Sent with the length field 24n + 4 (n > 0; zero filler after the pairs) or 8.
// Received: at least 8 bytes and n <= (length - 8) / 20, so the exact length
// 8 + 20n and the filler length are both accepted; bytes after the pairs are
// ignored.
class CFTPairListCommand : public CFolderTreeCommand {
public:
    uint64_t MessageSize() const override;
    bool Pack(unsigned char* out, uint64_t room) const override;
    bool Equals(const CFolderTreeCommand& other) const override;

    std::vector<FTInitPair> m_aPairs;

protected:
    using CFolderTreeCommand::CFolderTreeCommand;
    FT_PARSE_RESULT ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode) override;
};

class CFTInitCommand final : public CFTPairListCommand {
public:
    CFTInitCommand() : CFTPairListCommand(FOLDER_TREE_COMMAND_INIT) {}
};

class CFTInitAckCommand final : public CFTPairListCommand {
public:
    CFTInitAckCommand() : CFTPairListCommand(FOLDER_TREE_COMMAND_INIT_ACK) {}
};
