// CMail and CHtmlMail: fields, bodies, checksum body and digest.
#include <initializer_list>

#include "Items/Mail.h"

#include "Common/Crc32.h"
#include "Common/RMUtils.h"
#include "Items/ItemDigest.h"
#include "Items/ItemWire.h"

using itemwire::CItemReader;
using itemwire::CItemSpace;
using itemwire::CItemWriter;

namespace {

// Digest payload length: a 32-bit delivery time followed by a 32-bit subject CRC, as GetDigest
// writes it and IsItemTheSame requires it.
constexpr uint32_t kMailDigestSize = 8;

// CRC-32 register (start 0, no inversion) of a string's UTF-16LE bytes.
DWORD TextCrc(const CRMString& text)
{
    DWORD crc = 0;
    const WCHAR* p = text;
    for (int i = 0; i < text.GetLength(); ++i) {
        // Each UTF-16 unit feeds its low byte, then its high byte, into the running register. For
        // example, "A" (0x0041) feeds 0x41 and then 0x00, so the result depends on the code units
        // themselves.
        CCrc32::CalcCrc32(static_cast<unsigned char>(p[i] & 0xFF), crc);
        CCrc32::CalcCrc32(static_cast<unsigned char>(p[i] >> 8), crc);
    }
    return crc;
}

// The comparison is element by element and depends on order, so arrays holding the same strings in
// a different order compare unequal.
bool SameStrings(const CStringArray& a, const CStringArray& b)
{
    if (a.GetSize() != b.GetSize()) return false;
    for (int i = 0; i < a.GetSize(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

// All dates start zeroed, the trunk mode, attachment size and both flag words start at 0, and the
// remote id starts at kNoOrigRemoteId.
CMail::CMail()
    : CItemBase(ITEM_TYPE_MAIL, ITEM_CURRENT_VERSION),
      m_creationDate(),
      m_modificationDate(),
      m_sendDate(),
      m_deliveryDate(),
      m_trunkMode(0),
      m_trunkedAttachSize(0),
      m_formatFlags(0),
      m_mailFlags(0),
      m_origRemoteId(kNoOrigRemoteId)
{
}

// The base copy constructor runs first. operator= then copies the base part again through
// CopyBasePart, along with every mail member.
CMail::CMail(const CMail& other) : CItemBase(other)
{
    *this = other;
}

// Copies the base part and every mail field, including the HTML body and the recipient lists.
// Self-assignment returns at once.
CMail& CMail::operator=(const CMail& other)
{
    if (&other == this) return *this;
    CopyBasePart(other);
    m_creationDate = other.m_creationDate;
    m_modificationDate = other.m_modificationDate;
    m_sendDate = other.m_sendDate;
    m_deliveryDate = other.m_deliveryDate;
    m_from = other.m_from;
    m_replyTo = other.m_replyTo;
    m_subject = other.m_subject;
    m_body = other.m_body;
    m_htmlBody = other.m_htmlBody;
    m_to.Copy(other.m_to);
    m_cc.Copy(other.m_cc);
    m_bcc.Copy(other.m_bcc);
    m_trunkMode = other.m_trunkMode;
    m_trunkedAttachSize = other.m_trunkedAttachSize;
    m_formatFlags = other.m_formatFlags;
    m_mailFlags = other.m_mailFlags;
    m_origRemoteId = other.m_origRemoteId;
    return *this;
}

CMail::~CMail() = default;

void CMail::SetTrunkMode(unsigned int mode)
{
    // A mode of 0 clears every bit. Any other value only adds its low 8 bits to the bits already
    // set, so SetTrunkMode(1) followed by SetTrunkMode(2) leaves 3, and 0x102 adds just 0x02.
    if (mode == 0)
        m_trunkMode = 0;
    else
        m_trunkMode |= (mode & 0xFF);
}

unsigned int CMail::MailBodySpace() const
{
    // Sizes the layout with all four dates and the mail flags present, which is the forCrc 0
    // layout. The checksum layout leaves two of these fields out, so it always fits in this
    // amount.
    CItemSpace space(itemwire::kVersionSize + 4 * itemwire::kSystemTimeSize);
    for (const CRMString* s : {&m_from, &m_replyTo, &m_subject, &m_body}) space += GetSerializeSpace(*s);
    // Mail flags, remote id, four counts, trunk byte: 4 + 8 + 16 + 1.
    space += itemwire::kU32Size + itemwire::kU64Size + 1;
    space += GetSerializeSpace(m_to);
    space += GetSerializeSpace(m_cc);
    space += GetSerializeSpace(m_bcc);
    space += GetSerializeSpace(m_attachments);
    return space.Get();
}

// A plain CMail needs exactly the mail body. CHtmlMail adds its own tail on top of MailBodySpace.
unsigned int CMail::NeedSerializeSpace() const { return MailBodySpace(); }

MESSAGE_ITEM_RET_CODE CMail::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    // Full layout, including the modification date and the mail flags.
    return SerializeItem(buf, size, 0);
}

MESSAGE_ITEM_RET_CODE CMail::SerializeItemForCrc(unsigned char* buf, unsigned int* size) const
{
    // Checksum layout: leaves out the modification date and the mail flags, so changes to only
    // those two fields do not alter the bytes produced.
    return SerializeItem(buf, size, 1);
}

// Writes the base part, then the creation, modification, send and delivery dates, the four
// strings, the mail flags (U32), the original remote id (U64), the To, Cc and Bcc lists, the
// attachments and one trunk byte. When forCrc is nonzero, the modification date and the mail flags
// are skipped. On success *size becomes the number of bytes written; on failure the failing code
// is returned and the buffer may hold a partial write.
MESSAGE_ITEM_RET_CODE CMail::SerializeItem(unsigned char* buf, unsigned int* size, int forCrc) const
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    const unsigned int need = NeedSerializeSpace();
    // Refuses before anything is written when the whole item cannot fit.
    if (need == itemwire::ITEM_SIZE_OVERFLOW || *size < need) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    CItemWriter out(buf, *size);
    unsigned int part = out.Remaining();
    MESSAGE_ITEM_RET_CODE rc = CItemBase::SerializeItem(out.Cursor(), &part);
    // Each step writes at the cursor into the room left and advances.
    auto step = [&](MESSAGE_ITEM_RET_CODE result) {
        if (result == MESSAGE_ITEM_RET_OK) out.Skip(part);
        // rc keeps the failing step's code, so the early returns below report that code rather
        // than a generic error.
        rc = result;
        // part must be refreshed for the next encoder, because each Serialize reads it as the room
        // available and overwrites it with the bytes it wrote.
        part = out.Remaining();
        return result == MESSAGE_ITEM_RET_OK;
    };
    if (!step(rc)) return rc;
    if (!step(Serialize(m_creationDate, out.Cursor(), &part))) return rc;
    if (!forCrc && !step(Serialize(m_modificationDate, out.Cursor(), &part))) return rc;
    if (!step(Serialize(m_sendDate, out.Cursor(), &part))) return rc;
    if (!step(Serialize(m_deliveryDate, out.Cursor(), &part))) return rc;
    for (const CRMString* s : {&m_from, &m_replyTo, &m_subject, &m_body})
        if (!step(Serialize(*s, out.Cursor(), &part))) return rc;
    if (!forCrc && !out.U32(m_mailFlags)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    if (!out.U64(m_origRemoteId)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    // The direct U32 and U64 writes moved the cursor without going through step, so part must be
    // reset before the next encoder reads it as room.
    part = out.Remaining();
    for (const CStringArray* list : {&m_to, &m_cc, &m_bcc})
        if (!step(Serialize(*list, out.Cursor(), &part))) return rc;
    if (!step(Serialize(m_attachments, out.Cursor(), &part))) return rc;
    // Only the low byte of m_trunkMode goes on the wire; SetTrunkMode keeps the value within 8
    // bits.
    if (!out.U8(static_cast<uint8_t>(m_trunkMode))) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    *size = out.Written();
    return MESSAGE_ITEM_RET_OK;
}

// Reads the forCrc 0 layout in the order SerializeItem writes it. Members are stored as they are
// read, so a failure partway leaves the earlier members already changed. *size becomes the number
// of bytes consumed.
MESSAGE_ITEM_RET_CODE CMail::AssignItem(const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    CItemReader in(buf, *size);
    unsigned int part = in.Remaining();
    MESSAGE_ITEM_RET_CODE rc = CItemBase::AssignItem(in.Cursor(), &part);
    auto step = [&](MESSAGE_ITEM_RET_CODE result) {
        if (result == MESSAGE_ITEM_RET_OK) in.Skip(part);
        rc = result;
        part = in.Remaining();
        return result == MESSAGE_ITEM_RET_OK;
    };
    if (!step(rc)) return rc;
    // All four dates are read unconditionally, so this expects the full layout rather than the one
    // SerializeItemForCrc produces.
    for (SYSTEMTIME* st : {&m_creationDate, &m_modificationDate, &m_sendDate, &m_deliveryDate})
        if (!step(Assign(*st, in.Cursor(), &part))) return rc;
    for (CRMString* s : {&m_from, &m_replyTo, &m_subject, &m_body})
        if (!step(Assign(*s, in.Cursor(), &part))) return rc;
    uint32_t mailFlags;
    uint64_t origRemoteId;
    // Both values are read into locals first, so a short buffer leaves these two members
    // untouched.
    if (!in.U32(mailFlags) || !in.U64(origRemoteId)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    m_mailFlags = mailFlags;
    m_origRemoteId = origRemoteId;
    part = in.Remaining();
    for (CStringArray* list : {&m_to, &m_cc, &m_bcc})
        if (!step(Assign(*list, in.Cursor(), &part))) return rc;
    if (!step(Assign(m_attachments, in.Cursor(), &part))) return rc;
    uint8_t trunkMode;
    if (!in.U8(trunkMode)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    m_trunkMode = trunkMode;
    *size = in.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

MESSAGE_ITEM_RET_CODE CMail::GetDigest(CItemDigest& digest) const
{
    // The two U32 writes exactly fill the 8 bytes, which is why their results are not checked.
    unsigned char bytes[kMailDigestSize];
    CItemWriter out(bytes, sizeof(bytes));
    // The delivery date is converted to time_t seconds and kept to 32 bits by U32.
    out.U32(CRMUtils::SystemTime2TimeT(m_deliveryDate));
    out.U32(TextCrc(m_subject));
    digest.Set(ITEM_TYPE_MAIL, bytes, sizeof(bytes), 1);
    return MESSAGE_ITEM_RET_OK;
}

// Returns 1 when the digest is a mail digest of kMailDigestSize bytes whose time and CRC equal the
// values computed now from the delivery date and the subject, and 0 otherwise. The compare mode is
// ignored.
int CMail::IsItemTheSame(const CItemDigest& digest, _EDigestCompareMode) const
{
    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    digest.GetRO(type, data, size);
    // Any other type, a different size or null data counts as a mismatch (0) rather than an error.
    if (type != ITEM_TYPE_MAIL || size != kMailDigestSize || !data) return 0;
    CItemReader in(static_cast<const unsigned char*>(data), size);
    uint32_t time, crc;
    in.U32(time);
    in.U32(crc);
    return time == CRMUtils::SystemTime2TimeT(m_deliveryDate) && crc == TextCrc(m_subject) ? 1 : 0;
}

// Compares the creation, modification and delivery dates through IsSameDate, the five strings
// including the HTML body, the mail flags, the remote id, the three recipient lists in order and
// the attachments element by element. The send date, trunk mode, trunked attachment size and
// format flags are not compared.
bool CMail::operator==(const CMail& other) const
{
    if (!IsSameDate(m_creationDate, other.m_creationDate) ||
        !IsSameDate(m_modificationDate, other.m_modificationDate) ||
        !IsSameDate(m_deliveryDate, other.m_deliveryDate))
        return false;
    if (m_from != other.m_from || m_replyTo != other.m_replyTo || m_subject != other.m_subject ||
        m_body != other.m_body || m_htmlBody != other.m_htmlBody)
        return false;
    if (m_mailFlags != other.m_mailFlags || m_origRemoteId != other.m_origRemoteId) return false;
    if (!SameStrings(m_to, other.m_to) || !SameStrings(m_cc, other.m_cc) || !SameStrings(m_bcc, other.m_bcc))
        return false;
    if (m_attachments.GetSize() != other.m_attachments.GetSize()) return false;
    for (int i = 0; i < m_attachments.GetSize(); ++i)
        if (m_attachments[i] != other.m_attachments[i]) return false;
    return true;
}

// ----- CHtmlMail -----

CHtmlMail::CHtmlMail()
{
    // This value is what SerializeItem writes as the format flags unless it is changed.
    m_formatFlags = 1;
}

CHtmlMail::~CHtmlMail() = default;

unsigned int CHtmlMail::NeedSerializeSpace() const
{
    // The mail body, plus a U32 for the format flags, plus the HTML body.
    CItemSpace space(MailBodySpace());
    space += itemwire::kU32Size;
    space += GetSerializeSpace(m_htmlBody);
    return space.Get();
}

// Writes the full CMail layout (forCrc 0), then the format flags and the HTML body. *size becomes
// the total number of bytes written.
MESSAGE_ITEM_RET_CODE CHtmlMail::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    const unsigned int need = NeedSerializeSpace();
    if (need == itemwire::ITEM_SIZE_OVERFLOW || *size < need) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    CItemWriter out(buf, *size);
    unsigned int part = out.Remaining();
    // part starts as the whole buffer and comes back as the number of bytes the mail part used.
    // Room for the tail was already checked above through NeedSerializeSpace.
    MESSAGE_ITEM_RET_CODE rc = CMail::SerializeItem(out.Cursor(), &part, 0);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    out.Skip(part);
    if (!out.U32(m_formatFlags)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    part = out.Remaining();
    rc = Serialize(m_htmlBody, out.Cursor(), &part);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    out.Skip(part);
    *size = out.Written();
    return MESSAGE_ITEM_RET_OK;
}

// Reads the mail part through CMail::AssignItem, then the format flags and the HTML body. *size
// becomes the total number of bytes consumed.
MESSAGE_ITEM_RET_CODE CHtmlMail::AssignItem(const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    CItemReader in(buf, *size);
    unsigned int part = in.Remaining();
    MESSAGE_ITEM_RET_CODE rc = CMail::AssignItem(in.Cursor(), &part);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    in.Skip(part);
    uint32_t formatFlags;
    // The flags are read into a local, so a short buffer leaves m_formatFlags unchanged.
    if (!in.U32(formatFlags)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    m_formatFlags = formatFlags;
    part = in.Remaining();
    rc = Assign(m_htmlBody, in.Cursor(), &part);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    in.Skip(part);
    *size = in.Consumed();
    return MESSAGE_ITEM_RET_OK;
}
