/*
 * Turns folder-tree command objects into length-prefixed messages in one output buffer, and reads
 * received blocks back into commands. On the send side, SendCommand stamps the item with the
 * peer's version and checks the size. GetPtr then reserves room, Pack writes the body and AddSize
 * writes the u32 length and commits it; Flush and FlushIfDue hand the filled buffer to the network
 * interface. HoldOutput and RewindOutput let a caller take back every message added since a mark.
 * On the receive side, GetNextCommand walks a block from ReceiveBlock one message at a time with
 * m_inPos, parses each one, and gives the block back through ReleaseBlock once it is used up.
 */
#include "kavrolib/FolderTree/src/FolderTreeNtw.h"

#include <cstring>
#include <new>

#include "Items/ItemWire.h"
#include "Platform/Clock.h"
#include "kavrolib/FolderTree/src/FolderTreeUtils.h"


namespace {

// What SendCommand and GetNextCommand print for each command id.
struct CommandText {
    // Used only for DELETE ACK and the ten item commands, so it is null for the rest.
    const char* send;       // "Send ...: " (item commands: then the descriptor line)
    // The PD entry has no line end because LogParseFailure appends the message length after it.
    const char* wrongSize;  // when shorter than its minimum
    const char* received;   // "Received ...: " (item commands: then the descriptor line)
    // Read only by IsCommandAllowed, after "FOLDER_TREE_COMMAND_", and only for item commands; the
    // null entries are never reached there.
    const char* dropName;   // the name IsCommandAllowed prints (item commands)
};

// Indexed by command id, so the order must follow FOLDER_TREE_COMMAND: the ten item commands ADD
// through GET ACK first, then PD through INIT_ACK.
const CommandText kText[FOLDER_TREE_COMMAND_COUNT] = {
    {"Send ADD: ", "Received ADD with wrong size\r\n", "Received ADD: ", "ADD"},
    {"Send DELETE: ", "Received DELETE with wrong size\r\n", "Received DELETE: ", "DELETE"},
    {"Send UPDATE WHOLE: ", "Received UPDATE WHOLE with wrong size\r\n", "Received UPDATE WHOLE: ", "UPDATE_WHOLE"},
    {"Send UPDATE READ: ", "Received UPDATE READ with wrong size\r\n", "Received UPDATE READ: ", "UPDATE_READ"},
    {"Send GET: ", "Received GET with wrong size\r\n", "Received GET ", "GET"},
    {"Send ADD ACK: ", "Received ADD ACK with wrong size\r\n", "Received ADD ACK: ", "ADD_ACK"},
    {"Send DELETE ACK: ", "Received DELETE ACK with wrong size\r\n", "Received DELETE ACK: ", "DELETE_ACK"},
    {"Send UPDATE WHOLE ACK: ", "Received UPDATE WHOLE ACK with wrong size\r\n", "Received UPDATE WHOLE ACK: ",
     "UPDATE_WHOLE_ACK"},
    {"Send UPDATE READ ACK: ", "Received UPDATE READ ACK with wrong size\r\n", "Received UPDATE READ ACK: ",
     "UPDATE_READ_ACK"},
    {"Send GET ACK: ", "Received GET_ACK with wrong size\r\n", "Received GET ACK: ", "GET_ACK"},
    {nullptr, "Received PD with wrong size =", nullptr, nullptr},
    {nullptr, "Received PD ACK with wrong size\r\n", nullptr, nullptr},
    {nullptr, "Received INIT with wrong size\r\n", nullptr, nullptr},
    {nullptr, "Received DBID with wrong size\r\n", nullptr, nullptr},
    {nullptr, "Received DBID ACK with wrong size\r\n", nullptr, nullptr},
    {nullptr, "Received INIT_CRC with wrong size \r\n", nullptr, nullptr},
    {nullptr, "Received INIT_ACK with wrong size\r\n", nullptr, nullptr},
};

// Ids 0 through GET_ACK are the ten commands that derive from CFTDescrCommand; callers cast to it
// after this test. DWORD is unsigned, so no id falls below zero.
bool IsItemCommand(DWORD id)
{
    return id <= FOLDER_TREE_COMMAND_GET_ACK;
}

// The handshake commands, which SendCommand flushes as soon as they are buffered instead of
// letting them wait for FlushIfDue.
bool IsFlushedAtOnce(FOLDER_TREE_COMMAND id)
{
    switch (id) {
    case FOLDER_TREE_COMMAND_DBID:
    case FOLDER_TREE_COMMAND_DBID_ACK:
    case FOLDER_TREE_COMMAND_INIT:
    case FOLDER_TREE_COMMAND_INIT_ACK:
    case FOLDER_TREE_COMMAND_INIT_CRC:
        return true;
    default:
        return false;
    }
}

// Little-endian: 0x01020304 is written as 04 03 02 01.
void PutU32(unsigned char* p, DWORD v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reads four bytes, so the caller must first check that four remain.
DWORD GetU32(const unsigned char* p)
{
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

}  // namespace

// The PD id counter starts from the tick count at construction.
CFolderTreeNtw::CFolderTreeNtw(DbgLogger* logger) : m_pLogger(logger), m_nextPdId(plat::TickCount()) {}

CFolderTreeNtw::~CFolderTreeNtw()
{
    // Gives a still-held input block back to the interface.
    ReleaseBlock();
}

// Drops the input position without calling ReleaseMessage on the previous interface; the output
// buffer and the hold are left as they are.
void CFolderTreeNtw::SetNtw(INtwInterface* net)
{
    m_inData = nullptr;
    m_inLength = 0;
    m_inPos = 0;
    m_pNet = net;
}

// Discards anything already filled, because FreeOutBuffer zeroes m_outFill. On no memory it leaves
// no buffer and returns TRY_LATER.
FT_RET CFolderTreeNtw::AllocOutBuffer()
{
    FreeOutBuffer();
    m_outBuffer.reset(new (std::nothrow) unsigned char[kOutBufferSize]);
    if (!m_outBuffer) return FT_RET_TRY_LATER;
    m_outCapacity = kOutBufferSize;
    return FT_RET_OK;
}

void CFolderTreeNtw::FreeOutBuffer()
{
    // Unsent bytes are lost here.
    m_outBuffer.reset();
    m_outCapacity = 0;
    m_outFill = 0;
}

void CFolderTreeNtw::HoldOutput()
{
    // While held, Flush and FlushIfDue send nothing and GetPtr grows the buffer instead of
    // sending, so every message added after the mark stays in the buffer.
    m_bHold = true;
    m_holdMark = m_outFill;
}

void CFolderTreeNtw::ReleaseOutput()
{
    m_bHold = false;
}

void CFolderTreeNtw::RewindOutput()
{
    // E.g. hold at fill 120, then a 48-byte message with its 4-byte length brings fill to 172;
    // rewinding sets it back to 120. The mark is used only if the buffer has not shrunk below it
    // in the meantime.
    if (m_bHold && m_holdMark <= m_outFill) m_outFill = m_holdMark;
    m_bHold = false;
}

void CFolderTreeNtw::ResetConnection()
{
    // Drops the hold, the unsent output and the input block, and clears both flags.
    m_bHold = false;
    FreeOutBuffer();
    ReleaseBlock();
    m_bDataSent = false;
    m_b4003Seen = false;
}

// ----- output -----

FT_RET CFolderTreeNtw::SendFilled()
{
    if (!m_pNet) {
        FT_LOG(DBG_LEVEL_ERROR) << "no NtwIntrf\r\n";
        return FT_RET_FATAL;
    }
    // The whole filled part goes out as one PutMessage. On any failure m_outFill is unchanged, so
    // the same bytes can be sent again.
    NTW_INTERFACE_RET r = m_pNet->PutMessage(m_outBuffer.get(), m_outFill);
    if (r == NTW_INTERFACE_RET_OK) {
        m_bDataSent = true;
        m_outFill = 0;
        return FT_RET_OK;
    }
    if (r == NTW_INTERFACE_RET_NO_MEMORY) return FT_RET_TRY_LATER;
    FT_LOG(DBG_LEVEL_WARNING) << "Network problem: can't send message\r\n";
    return FT_RET_COMM_ERROR;
}

// Reserves room for a body of `size` bytes plus its length field, and points `p` at the body. It
// does not advance m_outFill; AddSize commits the message. With no buffer yet (capacity 0), a
// buffer is allocated here.
FT_RET CFolderTreeNtw::GetPtr(unsigned char*& p, DWORD size)
{
    p = nullptr;
    // Computed in 64 bits so that size + 4 cannot wrap.
    const uint64_t need = static_cast<uint64_t>(size) + ftwire::kLengthSize;
    if (need > 0xFFFFFFFFull) return FT_RET_FATAL;
    // Growth is max(double, fill + need, kOutBufferSize). E.g. capacity 1000, fill 900, need 300:
    // doubling gives 2000, more than 1200, so the result is 2000 unless kOutBufferSize is larger.
    // After growth the test below no longer holds.
    if (m_outFill + need > m_outCapacity && m_bHold) {
        // Held output is never sent early: the buffer grows to take the message.
        uint64_t capacity = static_cast<uint64_t>(m_outCapacity) * 2;
        if (capacity < m_outFill + need) capacity = m_outFill + need;
        if (capacity < kOutBufferSize) capacity = kOutBufferSize;
        if (capacity > 0xFFFFFFFFull) return FT_RET_TRY_LATER;
        std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[capacity]);
        if (!grown) return FT_RET_TRY_LATER;
        if (m_outFill > 0) std::memcpy(grown.get(), m_outBuffer.get(), m_outFill);
        m_outBuffer = std::move(grown);
        m_outCapacity = static_cast<DWORD>(capacity);
    }
    // Not held: what is already filled is sent first, and a failed send returns its error with the
    // buffer intact. If even an empty buffer is too small, it is replaced by one of max(need,
    // kOutBufferSize) bytes; need fits a DWORD because of the check above.
    if (m_outFill + need > m_outCapacity) {
        if (m_outFill > 0) {
            FT_RET r = SendFilled();
            if (r != FT_RET_OK) return r;
        }
        if (need > m_outCapacity) {
            const DWORD capacity = need > kOutBufferSize ? static_cast<DWORD>(need) : kOutBufferSize;
            FreeOutBuffer();
            m_outBuffer.reset(new (std::nothrow) unsigned char[capacity]);
            if (!m_outBuffer) return FT_RET_TRY_LATER;
            m_outCapacity = capacity;
        }
    }
    // Past the 4-byte length slot, which AddSize fills in.
    p = m_outBuffer.get() + m_outFill + ftwire::kLengthSize;
    return FT_RET_OK;
}

void CFolderTreeNtw::AddSize(DWORD size)
{
    // Does nothing when there is no buffer or the message would overrun it, so it must follow a
    // successful GetPtr with the same size.
    if (!m_outBuffer || static_cast<uint64_t>(m_outFill) + ftwire::kLengthSize + size > m_outCapacity) return;
    PutU32(m_outBuffer.get() + m_outFill, size);
    m_outFill += size + ftwire::kLengthSize;
    // FlushIfDue measures its delay from this time.
    m_lastAdd = plat::TickCount();
    FT_LOG(DBG_LEVEL_DEBUG) << "FolderTreeNtwAddSize OutNtwBufferFilled " << m_outFill << " NewMsgSize " << size
                            << "\r\n";
}

FT_RET CFolderTreeNtw::Flush(bool /*force*/)
{
    // The `force` argument is ignored, and a held buffer is never sent.
    if (m_bHold || !m_outBuffer || m_outFill == 0) return FT_RET_OK;
    FT_LOG(DBG_LEVEL_DEBUG) << "FolderTreeNtwFlush OutNtwBufferFilled == " << m_outFill << "\r\n";
    FT_RET r = SendFilled();
    // After a successful send the buffer is freed entirely, and the next GetPtr allocates a new
    // one.
    if (r == FT_RET_OK) FreeOutBuffer();
    return r;
}

FT_RET CFolderTreeNtw::FlushIfDue()
{
    if (m_bHold || !m_outBuffer || m_outFill == 0) return FT_RET_OK;
    // Unsigned difference: correct across the wrap of the tick.
    if (static_cast<DWORD>(plat::TickCount() - m_lastAdd) <= kFlushDelayMs) return FT_RET_OK;
    return Flush(false);
}

void CFolderTreeNtw::LogSend(const CFolderTreeCommand& command)
{
    const DWORD id = command.GetCommand();
    switch (command.GetCommand()) {
    case FOLDER_TREE_COMMAND_DELETE_ACK: {
        const auto& c = static_cast<const CFTDescrCommand&>(command);
        // DELETE ACK prints only the item type name, not the descriptor line.
        FT_LOG(DBG_LEVEL_DEBUG) << kText[id].send << GetItemTypeName(c.m_Descr.Type) << "\r\n";
        break;
    }
    case FOLDER_TREE_COMMAND_PD: {
        const auto& c = static_cast<const CFTPDCommand&>(command);
        FT_LOG(DBG_LEVEL_DEBUG) << "Send PD, ID == " << c.m_PD.m_nID << " CmdTypeID = " << c.m_PD.m_nCmdTypeID
                                << "\r\n";
        break;
    }
    case FOLDER_TREE_COMMAND_PD_ACK:
        FT_LOG(DBG_LEVEL_DEBUG) << "Send PD ACK, ID == " << static_cast<const CFTPDAckCommand&>(command).m_nID
                                << "\r\n";
        break;
    case FOLDER_TREE_COMMAND_DBID: {
        const auto& c = static_cast<const CFTDBIDCommand&>(command);
        FT_LOG(DBG_LEVEL_DEBUG) << "Send DBID, ID == " << c.m_nID << " New " << static_cast<unsigned int>(c.m_bNew)
                                << "\r\n";
        break;
    }
    case FOLDER_TREE_COMMAND_DBID_ACK:
        FT_LOG(DBG_LEVEL_DEBUG) << "Send DBID ACK, payload "
                                << static_cast<const CFTDBIDAckCommand&>(command).m_Payload
                                << " m_DataBase.GetDBID() " << GetLocalDBID() << "\r\n";
        break;
    case FOLDER_TREE_COMMAND_INIT:
        FT_LOG(DBG_LEVEL_DEBUG) << "Send INIT\r\n";
        break;
    case FOLDER_TREE_COMMAND_INIT_ACK:
        FT_LOG(DBG_LEVEL_DEBUG) << "@@@ Send INIT_ACK \r\n";
        break;
    case FOLDER_TREE_COMMAND_INIT_CRC:
        FT_LOG(DBG_LEVEL_DEBUG) << "@@@ Send INIT_CRC Cmd->m_CRC = "
                                << static_cast<const CFTInitCRCCommand&>(command).m_CRC << "\r\n";
        break;
    default:
        if (IsItemCommand(id)) {
            const auto& c = static_cast<const CFTDescrCommand&>(command);
            ItemDescriptor d = c.m_Descr;
            // Only ADD, UPDATE WHOLE and GET ACK carry an item; for them the printed type follows
            // the HTML mail mapping used on the wire (mail becomes HTML mail, any other type HTML
            // attachment).
            if (const auto* item = dynamic_cast<const CFTItemCommand*>(&command)) {
                if (CFTItemCommand::IsHtmlMail(item->GetItem()))
                    d.Type = (d.Type == ITEM_TYPE_MAIL) ? ITEM_TYPE_HTML_MAIL : ITEM_TYPE_HTML_ATTACHMENT;
            }
            FT_LOG(DBG_LEVEL_DEBUG) << kText[id].send << ftutil::DescrLine{d} << "\r\n";
        }
        break;
    }
}

FT_RET CFolderTreeNtw::SendCommand(CFolderTreeCommand* command)
{
    // Owns the command from here on, so it is deleted on every return, failures included; the
    // caller must not use it after the call.
    std::unique_ptr<CFolderTreeCommand> owned(command);
    if (!command || command->GetCommand() >= FOLDER_TREE_COMMAND_COUNT) {
        FT_LOG(DBG_LEVEL_ERROR) << "UNKNOWN cmd " << (command ? static_cast<DWORD>(command->GetCommand()) : 0u)
                                << "\r\n";
        return FT_RET_FATAL;
    }
    const FOLDER_TREE_COMMAND id = command->GetCommand();
    LogSend(*command);

    // Items travel in the version the peer understands.
    if (auto* itemCommand = dynamic_cast<CFTItemCommand*>(command)) {
        // Must come before MessageSize and Pack, so that both see the version the peer gets.
        if (CItemBase* item = itemCommand->GetItem()) item->SetVersionFlags(m_peerVersion);
    }

    // Each line goes with its level: ADD logs at debug, PD at error and the rest at warning.
    const char* fatal = nullptr;  // the line for a command that cannot be written, and its level
    int fatalLevel = DBG_LEVEL_WARNING;
    switch (id) {
    case FOLDER_TREE_COMMAND_ADD:
        fatal = "FATAL: Can't serialize ADD item\r\n";
        fatalLevel = DBG_LEVEL_DEBUG;
        break;
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE:
        fatal = "FATAL: Can't serialize UPDATE WHOLE item\r\n";
        break;
    case FOLDER_TREE_COMMAND_GET_ACK:
        fatal = "FATAL: Can't serialize GET ACK item\r\n";
        break;
    case FOLDER_TREE_COMMAND_PD:
        fatal = "FATAL: Can't serialize PD\r\n";
        fatalLevel = DBG_LEVEL_ERROR;
        // A PD without data is refused before it is sized, since its Pack would fail anyway.
        if (!static_cast<CFTPDCommand*>(command)->m_PD.HasData()) {
            FT_LOG(fatalLevel) << fatal;
            return FT_RET_FATAL;
        }
        break;
    default:
        fatal = "FATAL: Can't serialize message\r\n";
        break;
    }

    const uint64_t size = command->MessageSize();
    // Beyond the wire limit the command cannot be written at all (FATAL). Beyond kMaxCommandSize
    // only this command is refused (ITEM_REJECTED).
    if (size > ftwire::kMaxMessageSize) {
        FT_LOG(fatalLevel) << fatal;
        return FT_RET_FATAL;
    }
    if (size > kMaxCommandSize) {
        // The transport would refuse it and drop the link; refuse it here instead
        // and keep the link for everything else.
        FT_LOG(DBG_LEVEL_WARNING) << "Command too large to send, size " << static_cast<unsigned long long>(size)
                                  << "\r\n";
        return FT_RET_ITEM_REJECTED;
    }
    unsigned char* p = nullptr;
    // GetPtr may first send messages that were already buffered; any error is returned as it is
    // and the command is dropped.
    FT_RET r = GetPtr(p, static_cast<DWORD>(size));
    if (r != FT_RET_OK) {
        if (id == FOLDER_TREE_COMMAND_DELETE_ACK) {
            FT_LOG(DBG_LEVEL_WARNING) << "FolderTreeNtwGetPtr failed\r\n";
        }
        return r;
    }
    // On failure nothing is committed: m_outFill has not moved, so the partly written bytes are
    // overwritten by the next message.
    if (!command->Pack(p, size)) {
        FT_LOG(fatalLevel) << fatal;
        return FT_RET_FATAL;
    }
    AddSize(static_cast<DWORD>(size));

    // The handshake waits for nothing; a failed send of it is logged by Flush and
    // surfaces at the next send or receive.
    if (IsFlushedAtOnce(id)) (void)Flush(true);
    return FT_RET_OK;
}

// ----- input -----

void CFolderTreeNtw::ReleaseBlock()
{
    // Only a held block is returned to the interface.
    if (m_inData && m_pNet) m_pNet->ReleaseMessage();
    m_inData = nullptr;
    m_inLength = 0;
    m_inPos = 0;
}

FT_RET CFolderTreeNtw::ReceiveBlock()
{
    if (!m_pNet) {
        FT_LOG(DBG_LEVEL_ERROR) << "no NtwIntrf\r\n";
        return FT_RET_FATAL;
    }
    for (;;) {
        unsigned char* data = nullptr;
        DWORD length = 0;
        // Repeats only after a redirect. Every other result returns, and OK may come back with no
        // block held (an empty message, STATUS, an unknown code); GetNextCommand treats that as
        // nothing to read now.
        NTW_INTERFACE_RET r = m_pNet->GetMessage(data, length);
        switch (r) {
        case NTW_INTERFACE_RET_OK:
            if (!data || length == 0) {
                // Nothing to read in it: give it back at once.
                if (data) m_pNet->ReleaseMessage();
                return FT_RET_OK;
            }
            m_inData = data;
            m_inLength = length;
            m_inPos = 0;
            return FT_RET_OK;
        case NTW_INTERFACE_RET_ERROR:
            FT_LOG(DBG_LEVEL_WARNING) << "Network problem: can't receive data\r\n";
            return FT_RET_COMM_ERROR;
        case NTW_INTERFACE_RET_NO_MEMORY:
            return FT_RET_TRY_LATER;
        case NTW_INTERFACE_RET_REDIRECT:
            // OnRedirect may replace or clear m_pNet, so it is checked again before asking for the
            // next message.
            if (!OnRedirect()) return FT_RET_COMM_ERROR;
            if (!m_pNet) return FT_RET_FATAL;
            continue;
        case NTW_INTERFACE_RET_AUTH_FAILED:
            return FT_RET_NTW_4008;
        case NTW_INTERFACE_RET_SERVER_ERROR:
            return FT_RET_NTW_4011;
        case NTW_INTERFACE_RET_STATUS:
            // Remembered in a flag; no block is held after it.
            m_b4003Seen = true;
            return FT_RET_OK;
        default:
            return FT_RET_OK;
        }
    }
}

void CFolderTreeNtw::LogParseFailure(FT_PARSE_RESULT result, DWORD id, DWORD length, MESSAGE_ITEM_RET_CODE itemCode)
{
    switch (result) {
    case FT_PARSE_TOO_SMALL:
        FT_LOG(DBG_LEVEL_WARNING) << "Network problem: message too small size =" << length << "\r\n";
        break;
    case FT_PARSE_WRONG_SIZE:
        // Only PD's text is followed by the length.
        if (id == FOLDER_TREE_COMMAND_PD) {
            FT_LOG(DBG_LEVEL_WARNING) << kText[id].wrongSize << length << "\r\n";
        } else {
            FT_LOG(DBG_LEVEL_WARNING) << kText[id].wrongSize;
        }
        break;
    case FT_PARSE_BAD_ITEM:
        // ADD logs its out-of-memory line separately; any command other than ADD or UPDATE WHOLE
        // reaching here is logged as GET ACK, with the item library's code.
        if (id == FOLDER_TREE_COMMAND_ADD) {
            FT_LOG(DBG_LEVEL_WARNING) << "Can't assign ADD item\n";
            if (itemCode == MESSAGE_ITEM_RET_NO_MEMORY) {
                FT_LOG(DBG_LEVEL_ERROR) << "FATAL: Out of memory\n";
            }
        } else if (id == FOLDER_TREE_COMMAND_UPDATE_WHOLE) {
            FT_LOG(DBG_LEVEL_WARNING) << "FATAL: Can't assign UPDATE WHOLE item\r\n";
        } else {
            FT_LOG(DBG_LEVEL_WARNING) << "FATAL: Can't assign GET ACK item " << static_cast<DWORD>(itemCode)
                                      << "\r\n";
        }
        break;
    case FT_PARSE_NO_MEMORY:
        FT_LOG(DBG_LEVEL_ERROR) << "FATAL: Out of memory\n";
        break;
    default:
        break;
    }
}

void CFolderTreeNtw::LogReceived(const CFolderTreeCommand& command)
{
    const DWORD id = command.GetCommand();
    switch (command.GetCommand()) {
    case FOLDER_TREE_COMMAND_GET_ACK: {
        const auto& c = static_cast<const CFTGetAckCommand&>(command);
        // GET ACK prints its chunk offset as well.
        FT_LOG(DBG_LEVEL_DEBUG) << kText[id].received << ftutil::DescrLine{c.m_Descr} << " offset " << c.m_Offset << "\r\n";
        break;
    }
    case FOLDER_TREE_COMMAND_PD:
        FT_LOG(DBG_LEVEL_WARNING) << "@@@ Received PD\r\n";
        FT_LOG(DBG_LEVEL_DEBUG) << "Received PD\r\n";
        break;
    case FOLDER_TREE_COMMAND_PD_ACK:
        FT_LOG(DBG_LEVEL_DEBUG) << "Received PD ACK\r\n";
        break;
    case FOLDER_TREE_COMMAND_INIT:
        FT_LOG(DBG_LEVEL_DEBUG) << "Received INIT\r\n";
        break;
    case FOLDER_TREE_COMMAND_DBID:
        FT_LOG(DBG_LEVEL_DEBUG) << "Received DBID = " << static_cast<const CFTDBIDCommand&>(command).m_nID << "\r\n";
        break;
    case FOLDER_TREE_COMMAND_DBID_ACK:
        FT_LOG(DBG_LEVEL_DEBUG) << "Received DBID ACK nPayload = "
                                << static_cast<const CFTDBIDAckCommand&>(command).m_Payload << "\r\n";
        break;
    case FOLDER_TREE_COMMAND_INIT_CRC:
        FT_LOG(DBG_LEVEL_DEBUG) << "Received INIT_CRC LocalCmd->m_CRC = "
                                << static_cast<const CFTInitCRCCommand&>(command).m_CRC << "\r\n";
        break;
    case FOLDER_TREE_COMMAND_INIT_ACK:
        FT_LOG(DBG_LEVEL_WARNING) << "Received INIT_ACK \r\n";
        break;
    default:
        if (IsItemCommand(id)) {
            FT_LOG(DBG_LEVEL_DEBUG) << kText[id].received
                                    << ftutil::DescrLine{static_cast<const CFTDescrCommand&>(command).m_Descr} << "\r\n";
        }
        break;
    }
}

// Returns at most one command per call, which the caller then owns. OK with gotOne false means
// nothing is available now. A block can hold several messages, e.g. 60 bytes holding a 48-byte
// message and a 4-byte one: m_inPos moves 0, 52, 60, and the next call releases the block.
FT_RET CFolderTreeNtw::GetNextCommand(CFolderTreeCommand*& command, bool& gotOne)
{
    command = nullptr;
    gotOne = false;
    for (;;) {
        // A used-up block is given back before another is asked for.
        if (m_inData && m_inPos >= m_inLength) ReleaseBlock();
        if (!m_inData) {
            FT_RET r = ReceiveBlock();
            if (r != FT_RET_OK || !m_inData) return r;
        }

        // The length field and the message must both lie inside the block; a
        // message running past its end makes the rest of the block unreadable.
        const DWORD start = m_inPos;
        const DWORD left = m_inLength - m_inPos;
        // The left < 4 test comes first, so left - 4 cannot wrap. E.g. left 10 with a declared
        // length of 8: 8 > 6, so the block is dropped.
        if (left < ftwire::kLengthSize || GetU32(m_inData + m_inPos) > left - ftwire::kLengthSize) {
            const DWORD declared = left < ftwire::kLengthSize ? left : GetU32(m_inData + m_inPos);
            FT_LOG(DBG_LEVEL_WARNING) << "Network problem: message runs past the end of the block size ="
                                      << declared << "\r\n";
            ReleaseBlock();
            return FT_RET_COMM_ERROR;
        }
        const DWORD length = GetU32(m_inData + m_inPos);
        const unsigned char* msg = m_inData + m_inPos + ftwire::kLengthSize;
        // The position advances before parsing, so an unknown message is skipped by the continue
        // below.
        m_inPos += ftwire::kLengthSize + length;

        CFolderTreeCommand* parsed = nullptr;
        DWORD id = 0;
        MESSAGE_ITEM_RET_CODE itemCode = MESSAGE_ITEM_RET_OK;
        FT_PARSE_RESULT pr = CFolderTreeCommand::Parse(msg, length, &parsed, id, itemCode);
        if (pr == FT_PARSE_UNKNOWN) {
            FT_LOG(DBG_LEVEL_WARNING) << "Network problem or newer peer version: unknown message received Command = "
                                      << id << "\r\n";
            continue;
        }
        if (pr != FT_PARSE_OK) {
            LogParseFailure(pr, id, length, itemCode);
            // Running out of memory is not the message's fault: the position is rewound and the
            // block kept, so the next call parses the same message again.
            if (pr == FT_PARSE_NO_MEMORY ||
                (pr == FT_PARSE_BAD_ITEM && itemCode == MESSAGE_ITEM_RET_NO_MEMORY)) {
                // Not the message's fault: read it again next time.
                m_inPos = start;
                return FT_RET_TRY_LATER;
            }
            // Any other failure drops the rest of the block, because later messages in it cannot
            // be trusted to line up.
            ReleaseBlock();
            return FT_RET_COMM_ERROR;
        }

        if (parsed->GetCommand() == FOLDER_TREE_COMMAND_ADD) {
            const CItemBase* item = static_cast<CFTAddCommand*>(parsed)->GetItem();
            // Lowered only while still at kCurrentPeerVersion, so the first lower version seen in
            // an ADD item stays in effect for every later send.
            if (item && item->GetVersionFlags() < kCurrentPeerVersion && m_peerVersion == kCurrentPeerVersion)
                m_peerVersion = item->GetVersionFlags();
        }
        LogReceived(*parsed);
        command = parsed;
        gotOne = true;
        return FT_RET_OK;
    }
}

bool CFolderTreeNtw::IsCommandAllowed(const CFolderTreeCommand* command)
{
    if (!command) return false;
    const DWORD id = command->GetCommand();
    // Non-item commands always pass. While an account is awaited, only ADD, UPDATE WHOLE and their
    // ACKs with the account type pass; every other item command is dropped with a warning.
    if (!IsItemCommand(id) || !IsAwaitingAccount()) return true;
    const auto* c = static_cast<const CFTDescrCommand*>(command);
    const bool accountCommand = id == FOLDER_TREE_COMMAND_ADD || id == FOLDER_TREE_COMMAND_UPDATE_WHOLE ||
                                id == FOLDER_TREE_COMMAND_ADD_ACK || id == FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK;
    if (accountCommand && c->m_Descr.Type == ITEM_TYPE_ACCOUNT) return true;
    FT_LOG(DBG_LEVEL_WARNING) << "Incomming command was dropped "
                              << "Unexpected command FOLDER_TREE_COMMAND_" << kText[id].dropName << "\r\n";
    return false;
}
