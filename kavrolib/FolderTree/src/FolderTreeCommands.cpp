/*
 * Encodes and decodes folder tree commands as little-endian byte messages, each starting with a
 * 32-bit command id. Parse reads the id and checks the length against MinimumSize for that
 * command. It then builds the matching object through Create and lets its ReadFields fill it; Pack
 * writes an object back into a buffer of at least MessageSize bytes. Descriptor commands put an
 * ItemDescriptor after the id, and item commands also carry a serialised item built through
 * ItemFactory; the others carry one word, an id with a flag, private data or a list of id pairs.
 */
#include "kavrolib/FolderTree/src/FolderTreeCommands.h"

#include <cstring>
#include <new>
#include <typeinfo>

#include "Items/ItemFactory.h"
#include "Items/ItemWire.h"
#include "Items/Mail.h"
#include "kavrolib/src/EngineTypes.h"

namespace {

// Reads four bytes least significant first, so bytes 01 02 00 00 give 0x0201, that is 513. Reading
// byte by byte makes alignment and host byte order irrelevant.
DWORD GetU32(const unsigned char* p)
{
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

// The low word comes from the first four bytes and the high word from the next four, the same
// order PutU64 writes.
uint64_t GetU64(const unsigned char* p)
{
    return static_cast<uint64_t>(GetU32(p)) | (static_cast<uint64_t>(GetU32(p + 4)) << 32);
}

// Writes v least significant byte first, the inverse of GetU32.
void PutU32(unsigned char* p, DWORD v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void PutU64(unsigned char* p, uint64_t v)
{
    PutU32(p, static_cast<DWORD>(v));
    PutU32(p + 4, static_cast<DWORD>(v >> 32));
}

// Writes the id and the descriptor; the caller has checked the room.
void PutHeader(unsigned char* out, FOLDER_TREE_COMMAND id, const ItemDescriptor& d)
{
    PutU32(out, id);
    d.ToBuffer(out + ftwire::kDescrOffset, ItemDescriptor::Size());
}

// Fails when the message is too short to hold the descriptor, or when Assign does not take exactly
// one descriptor's worth of bytes.
bool ReadDescr(const unsigned char* msg, DWORD length, ItemDescriptor& d)
{
    if (length < ftwire::kDescrEnd) return false;
    return d.Assign(msg + ftwire::kDescrOffset, ItemDescriptor::Size(), cdbformat::kCurrentVersion) ==
           ItemDescriptor::Size();
}

// The serialised bytes of an item (empty when it cannot be serialised).
std::vector<unsigned char> ItemBytes(const CItemBase& item)
{
    std::vector<unsigned char> bytes;
    // An item that cannot be sized reports ITEM_SIZE_OVERFLOW; that case and a failed allocation
    // both give an empty vector.
    unsigned int need = item.NeedSerializeSpace();
    if (need == itemwire::ITEM_SIZE_OVERFLOW) return bytes;
    try {
        bytes.resize(need);
    } catch (const std::bad_alloc&) {
        return {};
    }
    unsigned int size = need;
    // A serialiser that succeeds but reports a count other than the one asked for is treated as
    // failing, so partial bytes are never returned.
    if (item.SerializeItem(bytes.data(), &size) != MESSAGE_ITEM_RET_OK || size != need) return {};
    return bytes;
}

// Two nulls are equal, and a null never equals a non-null. Two items that both fail to serialise,
// with equal type and size, compare equal because both give empty vectors.
bool SameItem(const CItemBase* a, const CItemBase* b)
{
    if (!a || !b) return a == b;
    if (typeid(*a) != typeid(*b) || a->GetItemType() != b->GetItemType()) return false;
    // The cheap size comparison runs before both items are serialised.
    if (a->NeedSerializeSpace() != b->NeedSerializeSpace()) return false;
    return ItemBytes(*a) == ItemBytes(*b);
}

}  // namespace

// ----- base -----

CFolderTreeCommand::~CFolderTreeCommand() = default;

// Returns a new, caller-owned command for each listed id. It returns null for any other id, or
// when the nothrow allocation fails.
CFolderTreeCommand* CFolderTreeCommand::Create(FOLDER_TREE_COMMAND command)
{
    switch (command) {
    case FOLDER_TREE_COMMAND_ADD: return new (std::nothrow) CFTAddCommand();
    case FOLDER_TREE_COMMAND_DELETE: return new (std::nothrow) CFTDeleteCommand();
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE: return new (std::nothrow) CFTUpdateWholeCommand();
    case FOLDER_TREE_COMMAND_UPDATE_READ: return new (std::nothrow) CFTUpdateReadCommand();
    case FOLDER_TREE_COMMAND_GET: return new (std::nothrow) CFTGetCommand();
    case FOLDER_TREE_COMMAND_ADD_ACK: return new (std::nothrow) CFTAddAckCommand();
    case FOLDER_TREE_COMMAND_DELETE_ACK: return new (std::nothrow) CFTDeleteAckCommand();
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK: return new (std::nothrow) CFTUpdateWholeAckCommand();
    case FOLDER_TREE_COMMAND_UPDATE_READ_ACK: return new (std::nothrow) CFTUpdateReadAckCommand();
    case FOLDER_TREE_COMMAND_GET_ACK: return new (std::nothrow) CFTGetAckCommand();
    case FOLDER_TREE_COMMAND_PD: return new (std::nothrow) CFTPDCommand();
    case FOLDER_TREE_COMMAND_PD_ACK: return new (std::nothrow) CFTPDAckCommand();
    case FOLDER_TREE_COMMAND_INIT: return new (std::nothrow) CFTInitCommand();
    case FOLDER_TREE_COMMAND_DBID: return new (std::nothrow) CFTDBIDCommand();
    case FOLDER_TREE_COMMAND_DBID_ACK: return new (std::nothrow) CFTDBIDAckCommand();
    case FOLDER_TREE_COMMAND_INIT_CRC: return new (std::nothrow) CFTInitCRCCommand();
    case FOLDER_TREE_COMMAND_INIT_ACK: return new (std::nothrow) CFTInitAckCommand();
    default: return nullptr;
    }
}

// Gives the smallest length ReadFields may be handed for each command; for commands with a
// variable tail it covers only the fixed part before it. Unknown ids give zero.
DWORD CFolderTreeCommand::MinimumSize(FOLDER_TREE_COMMAND command)
{
    switch (command) {
    case FOLDER_TREE_COMMAND_ADD: return ftwire::kAddHeader;
    case FOLDER_TREE_COMMAND_DELETE: return ftwire::kDeleteSize;
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE: return ftwire::kUpdateWholeHeader;
    case FOLDER_TREE_COMMAND_UPDATE_READ: return ftwire::kUpdateReadSize;
    case FOLDER_TREE_COMMAND_GET: return ftwire::kGetSize;
    case FOLDER_TREE_COMMAND_ADD_ACK: return ftwire::kPayloadAckHeader;
    case FOLDER_TREE_COMMAND_DELETE_ACK: return ftwire::kResultAckSize;
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK: return ftwire::kResultAckSize;
    case FOLDER_TREE_COMMAND_UPDATE_READ_ACK: return ftwire::kResultAckSize;
    case FOLDER_TREE_COMMAND_GET_ACK: return ftwire::kGetAckHeader;
    case FOLDER_TREE_COMMAND_PD: return ftwire::kPDHeader;
    case FOLDER_TREE_COMMAND_PD_ACK: return ftwire::kPDAckSize;
    case FOLDER_TREE_COMMAND_INIT: return ftwire::kInitHeader;
    case FOLDER_TREE_COMMAND_DBID: return ftwire::kDBIDSize;
    case FOLDER_TREE_COMMAND_DBID_ACK: return ftwire::kDBIDAckSize;
    case FOLDER_TREE_COMMAND_INIT_CRC: return ftwire::kInitCRCSize;
    case FOLDER_TREE_COMMAND_INIT_ACK: return ftwire::kInitHeader;
    default: return 0;
    }
}

// On success *out owns a new command that the caller must delete. On any failure *out stays null
// and the unique_ptr frees the partly read object. id keeps the raw value even for unknown
// commands, and itemCode changes only when an item body is rejected.
FT_PARSE_RESULT CFolderTreeCommand::Parse(const unsigned char* msg, DWORD length, CFolderTreeCommand** out, DWORD& id,
                                          MESSAGE_ITEM_RET_CODE& itemCode)
{
    *out = nullptr;
    id = 0;
    itemCode = MESSAGE_ITEM_RET_OK;
    // A null buffer is reported the same way as a short one.
    if (!msg || length < ftwire::kIdSize) return FT_PARSE_TOO_SMALL;
    id = GetU32(msg);
    if (id >= FOLDER_TREE_COMMAND_COUNT) return FT_PARSE_UNKNOWN;
    const FOLDER_TREE_COMMAND command = static_cast<FOLDER_TREE_COMMAND>(id);
    // The fixed-offset reads in each ReadFields rely on this check having passed, since several of
    // them read without a bounds check of their own.
    if (length < MinimumSize(command)) return FT_PARSE_WRONG_SIZE;
    std::unique_ptr<CFolderTreeCommand> cmd(Create(command));
    // Ids at or above the count were rejected above, so a null here is reported as an allocation
    // failure.
    if (!cmd) return FT_PARSE_NO_MEMORY;
    FT_PARSE_RESULT r = cmd->ReadFields(msg, length, itemCode);
    if (r != FT_PARSE_OK) return r;
    *out = cmd.release();
    return FT_PARSE_OK;
}

// ----- descriptor commands -----

ItemDescriptor CFTDescrCommand::ReceivedDescr() const
{
    // Swaps Local and Remote to turn the sender's view into the receiver's; for example, Local 5
    // and Remote 9 become Local 9 and Remote 5.
    ItemDescriptor d = m_Descr;
    d.Local = m_Descr.Remote;
    d.Remote = m_Descr.Local;
    return d;
}

bool CFTDescrCommand::DescrEquals(const CFTDescrCommand& other) const
{
    // Command ids are compared too, so descriptor commands of different kinds never match, even
    // with equal descriptors.
    return GetCommand() == other.GetCommand() && m_Descr == other.m_Descr;
}

CFTItemCommand::~CFTItemCommand() = default;

bool CFTItemCommand::IsHtmlMail(const CItemBase* item)
{
    // The HTML flag is set exactly for CHtmlMail objects, and only they write the
    // HTML form of the body; the class is tested rather than the flag value, so
    // that a received HTML mail whose flag word held another value still goes out
    // under the type that matches its body.
    return item && item->GetItemType() == ITEM_TYPE_MAIL && dynamic_cast<const CHtmlMail*>(item) != nullptr;
}

// Returns the descriptor to send. It is unchanged unless the item is an HTML mail; then a MAIL
// type becomes HTML_MAIL and any other type becomes HTML_ATTACHMENT.
ItemDescriptor CFTItemCommand::WireDescr() const
{
    ItemDescriptor d = m_Descr;
    if (IsHtmlMail(m_pItem.get()))
        d.Type = (d.Type == ITEM_TYPE_MAIL) ? ITEM_TYPE_HTML_MAIL : ITEM_TYPE_HTML_ATTACHMENT;
    return d;
}

uint64_t CFTItemCommand::ItemSize() const
{
    // With no item, the overflow marker is returned, and PackItem rejects it.
    return m_pItem ? m_pItem->NeedSerializeSpace() : itemwire::ITEM_SIZE_OVERFLOW;
}

bool CFTItemCommand::PackItem(unsigned char* out, uint64_t room) const
{
    const uint64_t need = ItemSize();
    // SerializeItem takes an unsigned int size, so sizes at or above the overflow marker, or
    // larger than the room, are refused before narrowing.
    if (!m_pItem || need >= itemwire::ITEM_SIZE_OVERFLOW || need > room) return false;
    unsigned int size = static_cast<unsigned int>(need);
    // As in ItemBytes, success needs the written count to equal the computed size.
    return m_pItem->SerializeItem(out, &size) == MESSAGE_ITEM_RET_OK && size == need;
}

FT_PARSE_RESULT CFTItemCommand::ReadItem(const unsigned char* body, DWORD size, bool parse,
                                         MESSAGE_ITEM_RET_CODE& itemCode)
{
    // ItemFactory maps the HTML types 7 and 8 back to 0 and 6 in the descriptor.
    MESSAGE_ITEM_TYPE type = m_Descr.Type;
    // type may be rewritten by the factory; the new value is stored in the descriptor only when an
    // item was made.
    std::unique_ptr<CItemBase> item(ItemFactory(type));
    if (!item) {
        // An unsupported type leaves both the command's item and its descriptor type unchanged.
        itemCode = MESSAGE_ITEM_RET_NOT_SUPPORTED;
        return FT_PARSE_BAD_ITEM;
    }
    m_Descr.Type = type;
    // With parse false, an empty item of the right type is still kept; GET ACK uses this when its
    // result is not OK.
    if (parse) {
        unsigned int available = size;
        // Only the return code decides success; the count left in available is not examined
        // afterwards.
        MESSAGE_ITEM_RET_CODE rc = item->AssignItem(body, &available);
        if (rc != MESSAGE_ITEM_RET_OK) {
            itemCode = rc;
            return FT_PARSE_BAD_ITEM;
        }
    }
    // The old item is replaced only after a successful read, so a failure keeps the previous one.
    m_pItem = std::move(item);
    return FT_PARSE_OK;
}

bool CFTItemCommand::ItemEquals(const CFTItemCommand& other) const
{
    return SameItem(m_pItem.get(), other.m_pItem.get());
}

// ADD

uint64_t CFTAddCommand::MessageSize() const
{
    // The id and descriptor come first, then the item bytes; a 100-byte item gives kAddHeader +
    // 100.
    return ftwire::kAddHeader + ItemSize();
}

bool CFTAddCommand::Pack(unsigned char* out, uint64_t room) const
{
    if (room < MessageSize()) return false;
    PutHeader(out, GetCommand(), WireDescr());
    return PackItem(out + ftwire::kAddHeader, room - ftwire::kAddHeader);
}

FT_PARSE_RESULT CFTAddCommand::ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode)
{
    if (!ReadDescr(msg, length, m_Descr)) return FT_PARSE_WRONG_SIZE;
    return ReadItem(msg + ftwire::kAddHeader, length - ftwire::kAddHeader, true, itemCode);
}

bool CFTAddCommand::Equals(const CFolderTreeCommand& other) const
{
    const CFTAddCommand* o = dynamic_cast<const CFTAddCommand*>(&other);
    return o && DescrEquals(*o) && ItemEquals(*o);
}

// UPDATE WHOLE

uint64_t CFTUpdateWholeCommand::MessageSize() const
{
    // The message holds the header, then the item, then a zero filler. For a 100-byte item the
    // filler starts at kUpdateWholeHeader + 100.
    return ftwire::kUpdateWholeHeader + ItemSize() + ftwire::kUpdateWholeFiller;
}

bool CFTUpdateWholeCommand::Pack(unsigned char* out, uint64_t room) const
{
    const uint64_t size = MessageSize();
    if (room < size) return false;
    PutHeader(out, GetCommand(), WireDescr());
    // The byte right after the descriptor is reserved and is always sent as zero.
    out[ftwire::kDescrEnd] = 0;
    if (!PackItem(out + ftwire::kUpdateWholeHeader, room - ftwire::kUpdateWholeHeader)) return false;
    // The filler position comes from the total size, not from where the item stopped, so it always
    // ends the message.
    std::memset(out + size - ftwire::kUpdateWholeFiller, 0, ftwire::kUpdateWholeFiller);
    return true;
}

FT_PARSE_RESULT CFTUpdateWholeCommand::ReadFields(const unsigned char* msg, DWORD length,
                                                  MESSAGE_ITEM_RET_CODE& itemCode)
{
    if (!ReadDescr(msg, length, m_Descr)) return FT_PARSE_WRONG_SIZE;
    // The body is given every byte after the reserved one, the filler included.
    return ReadItem(msg + ftwire::kUpdateWholeHeader, length - ftwire::kUpdateWholeHeader, true, itemCode);
}

bool CFTUpdateWholeCommand::Equals(const CFolderTreeCommand& other) const
{
    const CFTUpdateWholeCommand* o = dynamic_cast<const CFTUpdateWholeCommand*>(&other);
    return o && DescrEquals(*o) && ItemEquals(*o);
}

// GET ACK

uint64_t CFTGetAckCommand::MessageSize() const
{
    // The item counts toward the size only when the result is OK; any other result sends the
    // header alone.
    return ftwire::kGetAckHeader + (m_Result == MSG_INTERFACE_RET_OK ? ItemSize() : 0);
}

bool CFTGetAckCommand::Pack(unsigned char* out, uint64_t room) const
{
    if (room < MessageSize()) return false;
    PutHeader(out, GetCommand(), WireDescr());
    // Offset, m_LastChunk and result follow the descriptor at the fixed offsets 40, 44 and 48.
    PutU32(out + 40, m_Offset);
    PutU32(out + 44, m_LastChunk);
    PutU32(out + 48, m_Result);
    // A failed result ends the message after the header, even when an item object is present.
    if (m_Result != MSG_INTERFACE_RET_OK) return true;
    return PackItem(out + ftwire::kGetAckHeader, room - ftwire::kGetAckHeader);
}

FT_PARSE_RESULT CFTGetAckCommand::ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE& itemCode)
{
    if (!ReadDescr(msg, length, m_Descr)) return FT_PARSE_WRONG_SIZE;
    // These reads rely on Parse having checked at least kGetAckHeader bytes.
    m_Offset = GetU32(msg + 40);
    m_LastChunk = GetU32(msg + 44);
    m_Result = GetU32(msg + 48);
    // The item object is made for every result; its body is read only with 1000.
    return ReadItem(msg + ftwire::kGetAckHeader, length - ftwire::kGetAckHeader,
                    m_Result == MSG_INTERFACE_RET_OK, itemCode);
}

bool CFTGetAckCommand::Equals(const CFolderTreeCommand& other) const
{
    const CFTGetAckCommand* o = dynamic_cast<const CFTGetAckCommand*>(&other);
    if (!o || !DescrEquals(*o) || m_Offset != o->m_Offset || m_LastChunk != o->m_LastChunk ||
        m_Result != o->m_Result)
        return false;
    // Items are compared only for an OK result, matching what Pack sends.
    return m_Result != MSG_INTERFACE_RET_OK || ItemEquals(*o);
}

// DELETE

uint64_t CFTDeleteCommand::MessageSize() const
{
    return ftwire::kDeleteSize;
}

bool CFTDeleteCommand::Pack(unsigned char* out, uint64_t room) const
{
    if (room < MessageSize()) return false;
    // The whole message is the id plus the descriptor; nothing follows.
    PutHeader(out, GetCommand(), WireDescr());
    return true;
}

FT_PARSE_RESULT CFTDeleteCommand::ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE&)
{
    return ReadDescr(msg, length, m_Descr) ? FT_PARSE_OK : FT_PARSE_WRONG_SIZE;
}

bool CFTDeleteCommand::Equals(const CFolderTreeCommand& other) const
{
    const CFTDeleteCommand* o = dynamic_cast<const CFTDeleteCommand*>(&other);
    return o && DescrEquals(*o);
}

// UPDATE READ

uint64_t CFTUpdateReadCommand::MessageSize() const
{
    return ftwire::kUpdateReadSize;
}

bool CFTUpdateReadCommand::Pack(unsigned char* out, uint64_t room) const
{
    if (room < MessageSize()) return false;
    PutHeader(out, GetCommand(), WireDescr());
    // A single reserved byte after the descriptor is sent as zero, and ReadFields never reads it.
    out[ftwire::kDescrEnd] = 0;
    return true;
}

FT_PARSE_RESULT CFTUpdateReadCommand::ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE&)
{
    return ReadDescr(msg, length, m_Descr) ? FT_PARSE_OK : FT_PARSE_WRONG_SIZE;
}

bool CFTUpdateReadCommand::Equals(const CFolderTreeCommand& other) const
{
    const CFTUpdateReadCommand* o = dynamic_cast<const CFTUpdateReadCommand*>(&other);
    return o && DescrEquals(*o);
}

// GET

uint64_t CFTGetCommand::MessageSize() const
{
    return ftwire::kGetSize;
}

bool CFTGetCommand::Pack(unsigned char* out, uint64_t room) const
{
    if (room < MessageSize()) return false;
    PutHeader(out, GetCommand(), WireDescr());
    // Offset and mode follow the descriptor at offsets 40 and 44.
    PutU32(out + 40, m_Offset);
    PutU32(out + 44, m_Mode);
    return true;
}

FT_PARSE_RESULT CFTGetCommand::ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE&)
{
    if (!ReadDescr(msg, length, m_Descr)) return FT_PARSE_WRONG_SIZE;
    // These reads rely on Parse having checked at least kGetSize bytes.
    m_Offset = GetU32(msg + 40);
    m_Mode = GetU32(msg + 44);
    return FT_PARSE_OK;
}

bool CFTGetCommand::Equals(const CFolderTreeCommand& other) const
{
    const CFTGetCommand* o = dynamic_cast<const CFTGetCommand*>(&other);
    return o && DescrEquals(*o) && m_Offset == o->m_Offset && m_Mode == o->m_Mode;
}

// DELETE ACK, UPDATE READ ACK

uint64_t CFTResultAckCommand::MessageSize() const
{
    return ftwire::kResultAckSize;
}

bool CFTResultAckCommand::Pack(unsigned char* out, uint64_t room) const
{
    if (room < MessageSize()) return false;
    PutHeader(out, GetCommand(), WireDescr());
    // The result word at offset 40 is the only field after the descriptor.
    PutU32(out + 40, m_Result);
    return true;
}

FT_PARSE_RESULT CFTResultAckCommand::ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE&)
{
    if (!ReadDescr(msg, length, m_Descr)) return FT_PARSE_WRONG_SIZE;
    m_Result = GetU32(msg + 40);
    return FT_PARSE_OK;
}

bool CFTResultAckCommand::Equals(const CFolderTreeCommand& other) const
{
    const CFTResultAckCommand* o = dynamic_cast<const CFTResultAckCommand*>(&other);
    // DescrEquals also compares command ids, so acks of different kinds never match.
    return o && DescrEquals(*o) && m_Result == o->m_Result;
}

// ADD ACK, UPDATE WHOLE ACK

uint64_t CFTPayloadAckCommand::MessageSize() const
{
    // The size is computed in 64 bits, so the limit check in Pack sees the true payload length.
    return ftwire::kPayloadAckHeader + static_cast<uint64_t>(m_Payload.size());
}

bool CFTPayloadAckCommand::Pack(unsigned char* out, uint64_t room) const
{
    const uint64_t size = MessageSize();
    // Besides fitting the room, the total must not exceed kMaxMessageSize.
    if (room < size || size > ftwire::kMaxMessageSize) return false;
    PutHeader(out, GetCommand(), WireDescr());
    PutU32(out + ftwire::kPayloadAckResultOffset, m_Result);
    PutU32(out + ftwire::kPayloadAckCountOffset, static_cast<DWORD>(m_Payload.size()));
    if (!m_Payload.empty()) std::memcpy(out + ftwire::kPayloadAckHeader, m_Payload.data(), m_Payload.size());
    return true;
}

FT_PARSE_RESULT CFTPayloadAckCommand::ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE&)
{
    if (!ReadDescr(msg, length, m_Descr)) return FT_PARSE_WRONG_SIZE;
    m_Result = GetU32(msg + ftwire::kPayloadAckResultOffset);
    // The old payload is dropped first, so a message without a count leaves it empty.
    m_Payload.clear();
    // An UPDATE WHOLE ACK of 44 to 47 bytes carries no count and no payload.
    if (length < ftwire::kPayloadAckHeader) return FT_PARSE_OK;
    const DWORD n = GetU32(msg + ftwire::kPayloadAckCountOffset);
    // Comparing against the bytes left avoids an overflowing pointer sum. With 10 payload bytes
    // present, a count of 11 is rejected and a count of 10 or less is accepted; any extra bytes
    // are ignored.
    if (n > length - ftwire::kPayloadAckHeader) return FT_PARSE_WRONG_SIZE;
    try {
        m_Payload.assign(msg + ftwire::kPayloadAckHeader, msg + ftwire::kPayloadAckHeader + n);
    } catch (const std::bad_alloc&) {
        return FT_PARSE_NO_MEMORY;
    }
    return FT_PARSE_OK;
}

bool CFTPayloadAckCommand::Equals(const CFolderTreeCommand& other) const
{
    const CFTPayloadAckCommand* o = dynamic_cast<const CFTPayloadAckCommand*>(&other);
    return o && DescrEquals(*o) && m_Result == o->m_Result && m_Payload == o->m_Payload;
}

// PD

uint64_t CFTPDCommand::MessageSize() const
{
    // Four 32-bit words come first, then the raw private data.
    return ftwire::kPDHeader + static_cast<uint64_t>(m_PD.GetLength());
}

bool CFTPDCommand::Pack(unsigned char* out, uint64_t room) const
{
    const uint64_t size = MessageSize();
    // Private data without content is never packed.
    if (!m_PD.HasData() || room < size || size > ftwire::kMaxMessageSize) return false;
    PutU32(out, GetCommand());
    // ID, priority and command type sit at offsets 4, 8 and 12; the direction field is not sent.
    PutU32(out + 4, m_PD.m_nID);
    PutU32(out + 8, m_PD.m_nPriority);
    PutU32(out + 12, m_PD.m_nCmdTypeID);
    std::memcpy(out + ftwire::kPDHeader, m_PD.GetData(), m_PD.GetLength());
    return true;
}

FT_PARSE_RESULT CFTPDCommand::ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE&)
{
    // The data is everything after kPDHeader, which Parse has checked is present.
    m_PD.m_nID = GetU32(msg + 4);
    m_PD.m_nPriority = GetU32(msg + 8);
    m_PD.m_nCmdTypeID = GetU32(msg + 12);
    // Marked as received because it came from a message; Equals does not compare direction.
    m_PD.m_nDirection = CPrivateData::kReceived;
    // A SetData failure is reported as out of memory.
    if (!m_PD.SetData(msg + ftwire::kPDHeader, length - ftwire::kPDHeader)) return FT_PARSE_NO_MEMORY;
    return FT_PARSE_OK;
}

bool CFTPDCommand::Equals(const CFolderTreeCommand& other) const
{
    const CFTPDCommand* o = dynamic_cast<const CFTPDCommand*>(&other);
    if (!o) return false;
    const CPrivateData& a = m_PD;
    const CPrivateData& b = o->m_PD;
    // memcmp is reached only when both lengths are equal and non-zero.
    return a.m_nID == b.m_nID && a.m_nPriority == b.m_nPriority && a.m_nCmdTypeID == b.m_nCmdTypeID &&
           a.GetLength() == b.GetLength() &&
           (a.GetLength() == 0 || std::memcmp(a.GetData(), b.GetData(), a.GetLength()) == 0);
}

// PD ACK, DBID ACK, INIT CRC

bool CFTWordCommand::Pack(unsigned char* out, uint64_t room) const
{
    // The id goes at offset 0 and one 32-bit value at offset 4; each subclass gives the value its
    // meaning through GetWord and SetWord.
    if (room < MessageSize()) return false;
    PutU32(out, GetCommand());
    PutU32(out + 4, GetWord());
    return true;
}

FT_PARSE_RESULT CFTWordCommand::ReadFields(const unsigned char* msg, DWORD, MESSAGE_ITEM_RET_CODE&)
{
    // There is no length check here; Parse's MinimumSize check must already have passed.
    SetWord(GetU32(msg + 4));
    return FT_PARSE_OK;
}

bool CFTWordCommand::Equals(const CFolderTreeCommand& other) const
{
    const CFTWordCommand* o = dynamic_cast<const CFTWordCommand*>(&other);
    // Several commands share this class, so the command id is compared along with the word.
    return o && GetCommand() == o->GetCommand() && GetWord() == o->GetWord();
}

// DBID

bool CFTDBIDCommand::Pack(unsigned char* out, uint64_t room) const
{
    if (room < MessageSize()) return false;
    PutU32(out, GetCommand());
    PutU32(out + 4, m_nID);
    // The flag is a single byte at offset 8, after the 32-bit id.
    out[8] = m_bNew;
    return true;
}

FT_PARSE_RESULT CFTDBIDCommand::ReadFields(const unsigned char* msg, DWORD, MESSAGE_ITEM_RET_CODE&)
{
    m_nID = GetU32(msg + 4);
    m_bNew = msg[8];
    return FT_PARSE_OK;
}

bool CFTDBIDCommand::Equals(const CFolderTreeCommand& other) const
{
    const CFTDBIDCommand* o = dynamic_cast<const CFTDBIDCommand*>(&other);
    return o && m_nID == o->m_nID && m_bNew == o->m_bNew;
}

// INIT, INIT ACK

uint64_t CFTPairListCommand::MessageSize() const
{
    // An empty list still costs kInitHeader bytes. Otherwise the size is kInitPairLengthStep for
    // each pair plus 4.
    const uint64_t n = m_aPairs.size();
    return n == 0 ? ftwire::kInitHeader : ftwire::kInitPairLengthStep * n + 4;
}

bool CFTPairListCommand::Pack(unsigned char* out, uint64_t room) const
{
    const uint64_t size = MessageSize();
    if (room < size || size > ftwire::kMaxMessageSize) return false;
    // The buffer is zeroed first, so any bytes not written by a pair field are zero.
    std::memset(out, 0, static_cast<size_t>(size));
    PutU32(out, GetCommand());
    PutU32(out + 4, static_cast<DWORD>(m_aPairs.size()));
    unsigned char* p = out + ftwire::kInitHeader;
    for (const FTInitPair& pair : m_aPairs) {
        // Each pair puts Local at 0, Remote at 8 and Type at 16 of its slot, and the pointer then
        // moves on by kInitPairSize.
        PutU64(p, pair.Local);
        PutU64(p + 8, pair.Remote);
        PutU32(p + 16, pair.Type);
        p += ftwire::kInitPairSize;
    }
    return true;
}

FT_PARSE_RESULT CFTPairListCommand::ReadFields(const unsigned char* msg, DWORD length, MESSAGE_ITEM_RET_CODE&)
{
    // The count at offset 4 comes straight from the message.
    const DWORD n = GetU32(msg + 4);
    // The pairs must lie inside the message; a count beyond it is malformed.
    if (n > (length - ftwire::kInitHeader) / ftwire::kInitPairSize) return FT_PARSE_WRONG_SIZE;
    // Old pairs are cleared only after the count passes; a failed allocation leaves the list
    // empty.
    m_aPairs.clear();
    try {
        m_aPairs.resize(n);
    } catch (const std::bad_alloc&) {
        return FT_PARSE_NO_MEMORY;
    }
    const unsigned char* p = msg + ftwire::kInitHeader;
    for (FTInitPair& pair : m_aPairs) {
        pair.Local = GetU64(p);
        pair.Remote = GetU64(p + 8);
        pair.Type = GetU32(p + 16);
        p += ftwire::kInitPairSize;
    }
    return FT_PARSE_OK;
}

bool CFTPairListCommand::Equals(const CFolderTreeCommand& other) const
{
    const CFTPairListCommand* o = dynamic_cast<const CFTPairListCommand*>(&other);
    // INIT and INIT ACK share this class, so the command id is compared along with the pairs.
    return o && GetCommand() == o->GetCommand() && m_aPairs == o->m_aPairs;
}
