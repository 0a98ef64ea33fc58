// CItemBase: base behaviour, primitive encoders, checksum and merge helpers.
#include <initializer_list>

#include "Items/ItemBase.h"

#include "Common/Crc32.h"
#include "Common/RMUtils.h"
#include "Items/Attachment.h"
#include "Items/ItemDigest.h"
#include "Items/ItemWire.h"
#include "Items/Recipient.h"

using itemwire::CItemReader;
using itemwire::CItemSpace;
using itemwire::CItemWriter;

const WCHAR* GetItemTypeName(MESSAGE_ITEM_TYPE type)
{
    // The table is indexed by the numeric value of the type and holds 14 names, so its order has
    // to follow the enum's numbering; a value of 14 or more yields "UNKNOWN".
    static const WCHAR* const kNames[] = {
        u"MAIL",   u"CONTACT",         u"CALENDAR", u"TASK",    u"NOTE",    u"FOLDER",          u"ATTACHMENT",
        u"HTML_MAIL", u"HTML_ATTACHMENT", u"ACCOUNT", u"RULES", u"UNKNOWN", u"MEETING REQUEST", u"MEETING RESPONSE",
    };
    const unsigned int index = static_cast<unsigned int>(type);
    return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : u"UNKNOWN";
}

CItemBase::CItemBase(MESSAGE_ITEM_TYPE type, unsigned int versionFlags)
    : m_type(type), m_versionFlags(versionFlags)
{
}

CItemBase::CItemBase(const CItemBase& other) : m_type(other.m_type), m_versionFlags(other.m_versionFlags)
{
    // Attachments are copied with the base so a copied item carries the same attachment list as
    // its source.
    m_attachments.Copy(other.m_attachments);
}

CItemBase::~CItemBase()
{
    m_attachments.RemoveAll();
}

void CItemBase::CopyBasePart(const CItemBase& other)
{
    // The item type is left alone here; only the version flags and the attachment list follow the
    // source.
    if (&other == this) return;
    m_versionFlags = other.m_versionFlags;
    m_attachments.Copy(other.m_attachments);
}

MESSAGE_ITEM_TYPE CItemBase::GetItemType() const { return m_type; }
// At this level the truncated attachment size is not stored: the setter ignores its argument and
// the getter always returns 0.
void CItemBase::SetTrunkedAttachSize(unsigned int) {}
unsigned int CItemBase::GetTrunkedAttachSize() const { return 0; }

void CItemBase::SetAttachments(const CAttachmentArray& attachments)
{
    // Without this check, RemoveAll would empty the source before it could be copied, leaving the
    // list empty.
    if (&attachments == &m_attachments) return;
    m_attachments.RemoveAll();
    m_attachments.Copy(attachments);
}

CAttachmentArray& CItemBase::GetAttachments() { return m_attachments; }
const CAttachmentArray& CItemBase::GetAttachments() const { return m_attachments; }

// The base part on the wire is just the version word; derived items add their fields after it.
unsigned int CItemBase::NeedSerializeSpace() const { return itemwire::kVersionSize; }

MESSAGE_ITEM_RET_CODE CItemBase::AssignItem(const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    // Derived AssignItem calls this first and uses the returned *size to skip past the version
    // word before reading their own fields.
    CItemReader in(buf, *size);
    uint32_t version;
    if (!in.U32(version)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    m_versionFlags = version;
    *size = in.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

MESSAGE_ITEM_RET_CODE CItemBase::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    CItemWriter out(buf, *size);
    if (!out.U32(m_versionFlags)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    *size = out.Written();
    return MESSAGE_ITEM_RET_OK;
}

// By default the CRC covers exactly the normal serialized form, since both calls route to
// NeedSerializeSpace and SerializeItem.
unsigned int CItemBase::NeedSerializeSpaceForCrc() const { return NeedSerializeSpace(); }

MESSAGE_ITEM_RET_CODE CItemBase::SerializeItemForCrc(unsigned char* buf, unsigned int* size) const
{
    return SerializeItem(buf, size);
}

unsigned int CItemBase::MakeCrc() const
{
    unsigned int n = NeedSerializeSpaceForCrc();
    // An overflowing size and an allocation failure both return 0, so 0 also serves as the error
    // value.
    if (n == itemwire::ITEM_SIZE_OVERFLOW) return 0;
    // One spare byte so that an empty serialization still gets a real block.
    unsigned char* buffer = static_cast<unsigned char*>(CRMUtils::malloc(static_cast<size_t>(n) + 1));
    if (!buffer) return 0;
    // The result code is ignored by design: n becomes what was written (it is
    // left as it was on failure, and the bytes then are whatever was written).
    unsigned int written = n;
    // A failed serialization is hashed as zero bytes rather than as whatever partial output was
    // written.
    if (SerializeItemForCrc(buffer, &written) != MESSAGE_ITEM_RET_OK) written = 0;
    const DWORD crc = CCrc32::Update(0, buffer, written);
    CRMUtils::free(buffer);
    return crc;
}

// Default stubs: the digest is left untouched but reported as OK, no two items compare as the
// same, and merging is refused with NOT_SUPPORTED.
MESSAGE_ITEM_RET_CODE CItemBase::GetDigest(CItemDigest&) const { return MESSAGE_ITEM_RET_OK; }
int CItemBase::IsItemTheSame(const CItemBase*, int) const { return 0; }
int CItemBase::IsItemTheSame(const CItemDigest&, _EDigestCompareMode) const { return 0; }
MESSAGE_ITEM_RET_CODE CItemBase::Merge(const CItemBase*, int, int) { return MESSAGE_ITEM_RET_NOT_SUPPORTED; }

bool CItemBase::IsSameDate(const SYSTEMTIME& a, const SYSTEMTIME& b)
{
    // wDayOfWeek is not compared, so two times that agree in every other field count as the same
    // even if their weekdays differ.
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
           a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

// ----- strings -----

unsigned int CItemBase::GetSerializeSpace(const CRMString& x) const
{
    // A string takes its count word plus two bytes per UTF-16 unit, e.g. "abc" takes kCountSize +
    // 6; the product is formed in 64 bits so a huge length cannot wrap before it reaches the space
    // counter.
    CItemSpace space(itemwire::kCountSize);
    space += static_cast<uint64_t>(x.GetLength()) * 2;
    return space.Get();
}

MESSAGE_ITEM_RET_CODE CItemBase::Serialize(const CRMString& x, unsigned char* buf, unsigned int* size) const
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    const unsigned int need = GetSerializeSpace(x);
    // The whole need is checked up front, which is why the writes below are not checked one by
    // one.
    if (need == itemwire::ITEM_SIZE_OVERFLOW || *size < need) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    CItemWriter out(buf, *size);
    const int n = x.GetLength();
    const WCHAR* text = x;
    out.U32(static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) out.U16(static_cast<uint16_t>(text[i]));
    *size = out.Written();
    return MESSAGE_ITEM_RET_OK;
}

MESSAGE_ITEM_RET_CODE CItemBase::Assign(CRMString& x, const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    CItemReader in(buf, *size);
    uint32_t n;
    if (!in.U32(n)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    // A count larger than half the remaining bytes is refused before any allocation, so a corrupt
    // count such as 0xFFFFFFFF cannot cause a huge buffer; it also keeps n small enough for the
    // int casts below.
    if (n > in.Remaining() / 2) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    if (n == 0) {
        x.Empty();
    } else {
        WCHAR* dest = x.GetBufferSetLength(static_cast<int>(n));
        // A failed or short buffer is reported as NO_MEMORY, not as a wire error.
        if (!dest || x.GetLength() != static_cast<int>(n)) return MESSAGE_ITEM_RET_NO_MEMORY;
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t unit = 0;
            // This read cannot fail because the count check above already proved that 2·n bytes
            // remain.
            in.U16(unit);
            dest[i] = static_cast<WCHAR>(unit);
        }
    }
    *size = in.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

// ----- date-times -----

unsigned int CItemBase::GetSerializeSpace(const SYSTEMTIME&) const { return itemwire::kSystemTimeSize; }

MESSAGE_ITEM_RET_CODE CItemBase::Serialize(const SYSTEMTIME& x, unsigned char* buf, unsigned int* size) const
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    CItemWriter out(buf, *size);
    if (!out.Has(itemwire::kSystemTimeSize)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    // Eight WORD fields in SYSTEMTIME order, including wDayOfWeek, are written; Assign reads them
    // back in the same order.
    const WORD fields[8] = {x.wYear, x.wMonth, x.wDayOfWeek, x.wDay, x.wHour, x.wMinute, x.wSecond, x.wMilliseconds};
    for (WORD f : fields) out.U16(f);
    *size = out.Written();
    return MESSAGE_ITEM_RET_OK;
}

MESSAGE_ITEM_RET_CODE CItemBase::Assign(SYSTEMTIME& x, const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    CItemReader in(buf, *size);
    // The size is checked before any field is touched, so a short buffer leaves x unchanged.
    if (!in.Has(itemwire::kSystemTimeSize)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    WORD* fields[8] = {&x.wYear, &x.wMonth, &x.wDayOfWeek, &x.wDay, &x.wHour, &x.wMinute, &x.wSecond, &x.wMilliseconds};
    for (WORD* f : fields) in.U16(*f);
    *size = in.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

// ----- recipients -----

unsigned int CItemBase::GetSerializeSpace(const CRecipient& x) const
{
    // A recipient is its name and address as counted strings followed by two u32 words for kind
    // and status.
    CItemSpace space(GetSerializeSpace(x.m_name));
    space += GetSerializeSpace(x.m_address);
    space += 2 * itemwire::kU32Size;
    return space.Get();
}

MESSAGE_ITEM_RET_CODE CItemBase::Serialize(const CRecipient& x, unsigned char* buf, unsigned int* size) const
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    CItemWriter out(buf, *size);
    for (const CRMString* s : {&x.m_name, &x.m_address}) {
        // Each string is given all the remaining space; part comes back as the bytes actually
        // written, and the writer advances by that much before the next field.
        unsigned int part = out.Remaining();
        MESSAGE_ITEM_RET_CODE rc = Serialize(*s, out.Cursor(), &part);
        if (rc != MESSAGE_ITEM_RET_OK) return rc;
        out.Skip(part);
    }
    if (!out.U32(x.m_kind) || !out.U32(x.m_status)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    *size = out.Written();
    return MESSAGE_ITEM_RET_OK;
}

MESSAGE_ITEM_RET_CODE CItemBase::Assign(CRecipient& x, const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    CItemReader in(buf, *size);
    for (CRMString* s : {&x.m_name, &x.m_address}) {
        unsigned int part = in.Remaining();
        // The name is already replaced if the address or the trailing words then fail to read.
        MESSAGE_ITEM_RET_CODE rc = Assign(*s, in.Cursor(), &part);
        if (rc != MESSAGE_ITEM_RET_OK) return rc;
        in.Skip(part);
    }
    if (!in.U32(x.m_kind) || !in.U32(x.m_status)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    *size = in.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

// ----- lists -----

namespace {

// Writes a u32 count and then every element with `write(element, buf, &size)`.
template <class ARRAY, class WRITE>
MESSAGE_ITEM_RET_CODE SerializeList(const ARRAY& list, unsigned char* buf, unsigned int* size, WRITE write)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    CItemWriter out(buf, *size);
    // The count goes first so AssignList can size the list before reading any element; on an
    // element failure its code is returned and *size is left as given.
    if (!out.U32(static_cast<uint32_t>(list.GetSize()))) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    for (int i = 0; i < list.GetSize(); ++i) {
        unsigned int part = out.Remaining();
        MESSAGE_ITEM_RET_CODE rc = write(list[i], out.Cursor(), &part);
        if (rc != MESSAGE_ITEM_RET_OK) return rc;
        out.Skip(part);
    }
    *size = out.Written();
    return MESSAGE_ITEM_RET_OK;
}

// Reads a u32 count, refuses one the rest cannot hold at `minSize` bytes an
// element, sizes the list and reads every element with `read`.
template <class ARRAY, class READ>
MESSAGE_ITEM_RET_CODE AssignList(ARRAY& list, const unsigned char* buf, unsigned int* size, uint32_t minSize,
                                 READ read)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    CItemReader in(buf, *size);
    uint32_t count;
    if (!in.U32(count)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    // A count that cannot fit the remaining bytes at minSize per element is refused before
    // SetSize; e.g. 1000 elements with a 4-byte minimum need 4000 bytes remaining.
    if (!in.CanHold(count, minSize)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    // The old contents are dropped here, so a failure in any later element leaves a resized list
    // that is only partly filled.
    list.RemoveAll();
    list.SetSize(static_cast<int>(count));
    // A size that does not come out as asked means the allocation failed.
    if (list.GetSize() != static_cast<int>(count)) return MESSAGE_ITEM_RET_NO_MEMORY;
    for (uint32_t i = 0; i < count; ++i) {
        unsigned int part = in.Remaining();
        MESSAGE_ITEM_RET_CODE rc = read(list[static_cast<int>(i)], in.Cursor(), &part);
        if (rc != MESSAGE_ITEM_RET_OK) return rc;
        in.Skip(part);
    }
    *size = in.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

}  // namespace

unsigned int CItemBase::GetSerializeSpace(const CRMArray<CRMString, CRMString&>& x) const
{
    CItemSpace space(itemwire::kCountSize);
    // Each string adds its own count word and data, on top of the list's own count word.
    for (int i = 0; i < x.GetSize(); ++i) space += GetSerializeSpace(x[i]);
    return space.Get();
}

MESSAGE_ITEM_RET_CODE CItemBase::Serialize(const CRMArray<CRMString, CRMString&>& x, unsigned char* buf,
                                           unsigned int* size) const
{
    return SerializeList(x, buf, size, [this](const CRMString& s, unsigned char* b, unsigned int* n) {
        return Serialize(s, b, n);
    });
}

MESSAGE_ITEM_RET_CODE CItemBase::Assign(CRMArray<CRMString, CRMString&>& x, const unsigned char* buf,
                                        unsigned int* size)
{
    // kMinStringSize is the smallest wire size of one string, used as the floor for the count
    // check.
    return AssignList(x, buf, size, itemwire::kMinStringSize,
                      [this](CRMString& s, const unsigned char* b, unsigned int* n) { return Assign(s, b, n); });
}

unsigned int CItemBase::GetSerializeSpace(const CRMArray<CRecipient, CRecipient&>& x) const
{
    CItemSpace space(itemwire::kCountSize);
    for (int i = 0; i < x.GetSize(); ++i) space += GetSerializeSpace(x[i]);
    return space.Get();
}

MESSAGE_ITEM_RET_CODE CItemBase::Serialize(const CRMArray<CRecipient, CRecipient&>& x, unsigned char* buf,
                                           unsigned int* size) const
{
    return SerializeList(x, buf, size, [this](const CRecipient& r, unsigned char* b, unsigned int* n) {
        return Serialize(r, b, n);
    });
}

MESSAGE_ITEM_RET_CODE CItemBase::Assign(CRMArray<CRecipient, CRecipient&>& x, const unsigned char* buf,
                                        unsigned int* size)
{
    return AssignList(x, buf, size, itemwire::kMinRecipientSize,
                      [this](CRecipient& r, const unsigned char* b, unsigned int* n) { return Assign(r, b, n); });
}

unsigned int CItemBase::GetSerializeSpace(const CAttachmentArray& x) const
{
    CItemSpace space(itemwire::kCountSize);
    // Attachments size themselves with their own NeedSerializeSpace, matching the SerializeItem
    // and AssignItem calls used for each element below.
    for (int i = 0; i < x.GetSize(); ++i) space += x[i].NeedSerializeSpace();
    return space.Get();
}

MESSAGE_ITEM_RET_CODE CItemBase::Serialize(const CAttachmentArray& x, unsigned char* buf, unsigned int* size) const
{
    return SerializeList(x, buf, size, [](const CAttachment& a, unsigned char* b, unsigned int* n) {
        return a.SerializeItem(b, n);
    });
}

MESSAGE_ITEM_RET_CODE CItemBase::Assign(CAttachmentArray& x, const unsigned char* buf, unsigned int* size)
{
    return AssignList(x, buf, size, itemwire::kMinAttachmentSize,
                      [](CAttachment& a, const unsigned char* b, unsigned int* n) { return a.AssignItem(b, n); });
}

// ----- merging -----

namespace {

// Above this many characters, either value replaces both values in the warning with a single
// notice.
constexpr int kMaxConflictValueChars = 4096;

CRMString BoolText(int value) { return CRMString(value ? u"true" : u"false"); }

// One of four names, or the number for a value outside the list.
CRMString EnumText(unsigned int value, const WCHAR* const names[4])
{
    // Values 0 to 3 take their names; anything else is shown as its decimal number, e.g. 7 gives
    // "7".
    if (value < 4) return CRMString(names[value]);
    CRMString text;
    text.Format(u"%u", value);
    return text;
}

CRMString DateText(const SYSTEMTIME& st)
{
    // The buffer is zeroed and has one extra element, so the text stays terminated whatever
    // GetDate writes within kDateChars.
    WCHAR text[CRMUtils::kDateChars + 1] = {};
    CRMUtils::GetDate(st, text);
    return CRMString(text);
}

const WCHAR* const kSensitivityNames[4] = {u"None", u"Personal", u"Private", u"Confidential"};
const WCHAR* const kBusyNames[4] = {u"Free", u"Tentative", u"Busy", u"Out of office"};

}  // namespace

CRMString CItemBase::MakeConflictHeader() { return CRMString(u"\r\n\r\nMerge conflict occured:"); }

CRMString CItemBase::MakeConflictWarning(const WCHAR* field, const CRMString& previous, const CRMString& next,
                                         int fromDevice)
{
    // A warning reads "Field: F", then "Previous device value: a" and "New device value: b", each
    // after CRLF, with "PC" in place of "device" when fromDevice is 0.
    CRMString warning(u"\r\nField: ");
    warning += field;
    if (previous.GetLength() > kMaxConflictValueChars || next.GetLength() > kMaxConflictValueChars) {
        warning += u"\r\nValues are too large to display.";
        return warning;
    }
    const WCHAR* side = fromDevice ? u"device" : u"PC";
    warning += u"\r\nPrevious ";
    warning += side;
    warning += u" value: ";
    warning += previous;
    warning += u"\r\nNew ";
    warning += side;
    warning += u" value: ";
    warning += next;
    return warning;
}

CRMString CItemBase::MergeStr(const WCHAR* field, const CRMString& previous, const CRMString& next, int fromDevice,
                              CRMString& conflicts)
{
    // Equal values or an empty new value keep the previous one; an empty previous value takes the
    // new one silently; otherwise the new value wins and a warning is added, e.g. "Bob" then
    // "Robert" returns "Robert".
    if (previous == next || next.IsEmpty()) return previous;
    if (previous.IsEmpty()) return next;
    conflicts += MakeConflictWarning(field, previous, next, fromDevice);
    return next;
}

SYSTEMTIME CItemBase::MergeDates(const WCHAR* field, const SYSTEMTIME& previous, const SYSTEMTIME& next,
                                 int fromDevice, CRMString& conflicts)
{
    // The whole SYSTEMTIME is compared bytewise here, wDayOfWeek included, unlike IsSameDate.
    if (CRMUtils::memcmp(&previous, &next, sizeof(SYSTEMTIME)) == 0 || IsEmptyDate(next)) return previous;
    if (IsEmptyDate(previous)) return next;
    conflicts += MakeConflictWarning(field, DateText(previous), DateText(next), fromDevice);
    return next;
}

int CItemBase::MergeBOOL(const WCHAR* field, int previous, int next, int fromDevice, CRMString& conflicts)
{
    // Only the truth values are compared, so 1 followed by 2 keeps 1 and adds no warning.
    if ((previous != 0) == (next != 0)) return previous;
    conflicts += MakeConflictWarning(field, BoolText(previous), BoolText(next), fromDevice);
    return next;
}

ECalSensitivity CItemBase::MergeSensitivity(const WCHAR* field, ECalSensitivity previous, ECalSensitivity next,
                                            int fromDevice, CRMString& conflicts)
{
    // The enum values must match exactly; on any difference the new value wins and both sides are
    // reported by name or number.
    if (previous == next) return previous;
    conflicts += MakeConflictWarning(field, EnumText(previous, kSensitivityNames), EnumText(next, kSensitivityNames),
                                     fromDevice);
    return next;
}

ECalBusyStatus CItemBase::MergeBusyStatus(const WCHAR* field, ECalBusyStatus previous, ECalBusyStatus next,
                                          int fromDevice, CRMString& conflicts)
{
    if (previous == next) return previous;
    conflicts += MakeConflictWarning(field, EnumText(previous, kBusyNames), EnumText(next, kBusyNames), fromDevice);
    return next;
}
