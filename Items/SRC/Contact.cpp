// CContact: body, digest, recognition of the same person, equality and merge.

#include "Items/Contact.h"

#include <cstring>
#include <new>

#include "Common/Crc32.h"
#include "Items/Calendar.h"
#include "Items/ItemWire.h"
#include "Items/SRC/ItemFieldIO.h"

using itemwire::CItemReader;
using itemwire::CItemSpace;
using itemwire::CItemWriter;
using itemwire::Get;
using itemwire::Put;

namespace {

using F = CContact::EField;

// Wire order of the 39 serialized strings: declaration order except that the
// home URL comes before the work URL, and without the spare string.
constexpr F kWireOrder[] = {
    CContact::FIELD_FIRST_NAME,      CContact::FIELD_MIDDLE_NAME,     CContact::FIELD_LAST_NAME,
    CContact::FIELD_TITLE,           CContact::FIELD_ORG,             CContact::FIELD_JOB_TITLE,
    CContact::FIELD_NICKNAME,        CContact::FIELD_PREF_PHONE,      CContact::FIELD_HOME_PHONE,
    CContact::FIELD_WORK_PHONE,      CContact::FIELD_PREF_CELL_PHONE, CContact::FIELD_HOME_CELL_PHONE,
    CContact::FIELD_WORK_CELL_PHONE, CContact::FIELD_PREF_FAX,        CContact::FIELD_HOME_FAX,
    CContact::FIELD_WORK_FAX,        CContact::FIELD_PAGER,           CContact::FIELD_PREF_EMAIL,
    CContact::FIELD_HOME_EMAIL,      CContact::FIELD_WORK_EMAIL,      CContact::FIELD_PREF_URL,
    CContact::FIELD_HOME_URL,        CContact::FIELD_WORK_URL,
    F(CContact::FIELD_PREF_ADDRESS_STREET + 0), F(CContact::FIELD_PREF_ADDRESS_STREET + 1),
    F(CContact::FIELD_PREF_ADDRESS_STREET + 2), F(CContact::FIELD_PREF_ADDRESS_STREET + 3),
    F(CContact::FIELD_PREF_ADDRESS_STREET + 4),
    F(CContact::FIELD_HOME_ADDRESS_STREET + 0), F(CContact::FIELD_HOME_ADDRESS_STREET + 1),
    F(CContact::FIELD_HOME_ADDRESS_STREET + 2), F(CContact::FIELD_HOME_ADDRESS_STREET + 3),
    F(CContact::FIELD_HOME_ADDRESS_STREET + 4),
    F(CContact::FIELD_WORK_ADDRESS_STREET + 0), F(CContact::FIELD_WORK_ADDRESS_STREET + 1),
    F(CContact::FIELD_WORK_ADDRESS_STREET + 2), F(CContact::FIELD_WORK_ADDRESS_STREET + 3),
    F(CContact::FIELD_WORK_ADDRESS_STREET + 4),
    CContact::FIELD_NOTE,
};
// NeedSerializeSpace, SerializeItem and AssignItem all walk kWireOrder, so reordering or extending
// it changes the layout all three write and read.
static_assert(sizeof(kWireOrder) / sizeof(kWireOrder[0]) == 39, "a contact carries 39 strings");

// Pairs a field with the label handed to MergeStr for its conflict lines.
struct MergeStep {
    F field;
    const WCHAR* label;
};

// Merge order and the field names of the conflict lines.
const MergeStep kMergeOrder[] = {
    {CContact::FIELD_FIRST_NAME, u"FirstName"},
    {CContact::FIELD_LAST_NAME, u"LastName"},
    {CContact::FIELD_MIDDLE_NAME, u"MiddleName"},
    {CContact::FIELD_TITLE, u"Title"},
    {CContact::FIELD_ORG, u"Org"},
    {CContact::FIELD_JOB_TITLE, u"JobTitle"},
    {CContact::FIELD_NICKNAME, u"Nickname"},
    {CContact::FIELD_PREF_PHONE, u"PrefPhone"},
    {CContact::FIELD_HOME_PHONE, u"HomePhone"},
    {CContact::FIELD_WORK_PHONE, u"WorkPhone"},
    {CContact::FIELD_PREF_CELL_PHONE, u"PrefCellPhone"},
    {CContact::FIELD_HOME_CELL_PHONE, u"HomeCellPhone"},
    {CContact::FIELD_WORK_CELL_PHONE, u"WorkCellPhone"},
    {CContact::FIELD_PREF_FAX, u"PrefFax"},
    {CContact::FIELD_HOME_FAX, u"HomeFax"},
    {CContact::FIELD_WORK_FAX, u"WorkFax"},
    {CContact::FIELD_PAGER, u"Pager"},
    {CContact::FIELD_PREF_EMAIL, u"PrefEmail"},
    {CContact::FIELD_HOME_EMAIL, u"HomeEmail"},
    {CContact::FIELD_WORK_EMAIL, u"WorkEmail"},
    {CContact::FIELD_PREF_URL, u"PrefURL"},
    {CContact::FIELD_WORK_URL, u"WorkURL"},
    {CContact::FIELD_HOME_URL, u"HomeURL"},
    {F(CContact::FIELD_PREF_ADDRESS_STREET + 0), u"PrefAddressStreet"},
    {F(CContact::FIELD_PREF_ADDRESS_STREET + 1), u"PrefAddressCity"},
    {F(CContact::FIELD_PREF_ADDRESS_STREET + 2), u"PrefAddressZip"},
    {F(CContact::FIELD_PREF_ADDRESS_STREET + 3), u"PrefAddressProvince"},
    {F(CContact::FIELD_PREF_ADDRESS_STREET + 4), u"PrefAddressCountry"},
    {F(CContact::FIELD_HOME_ADDRESS_STREET + 0), u"HomeAddressStreet"},
    {F(CContact::FIELD_HOME_ADDRESS_STREET + 1), u"HomeAddressCity"},
    {F(CContact::FIELD_HOME_ADDRESS_STREET + 2), u"HomeAddressZip"},
    {F(CContact::FIELD_HOME_ADDRESS_STREET + 3), u"HomeAddressProvince"},
    {F(CContact::FIELD_HOME_ADDRESS_STREET + 4), u"HomeAddressCountry"},
    {F(CContact::FIELD_WORK_ADDRESS_STREET + 0), u"WorkAddressStreet"},
    {F(CContact::FIELD_WORK_ADDRESS_STREET + 1), u"WorkAddressCity"},
    {F(CContact::FIELD_WORK_ADDRESS_STREET + 2), u"WorkAddressZip"},
    {F(CContact::FIELD_WORK_ADDRESS_STREET + 3), u"WorkAddressProvince"},
    {F(CContact::FIELD_WORK_ADDRESS_STREET + 4), u"WorkAddressCountry"},
    {CContact::FIELD_NOTE, u"Note"},
};

// The numbers whose phone keys identify a person (not the pager).
constexpr F kPhoneFields[] = {
    CContact::FIELD_PREF_PHONE,     CContact::FIELD_HOME_PHONE,      CContact::FIELD_WORK_PHONE,
    CContact::FIELD_PREF_CELL_PHONE, CContact::FIELD_HOME_CELL_PHONE, CContact::FIELD_WORK_CELL_PHONE,
    CContact::FIELD_PREF_FAX,       CContact::FIELD_HOME_FAX,        CContact::FIELD_WORK_FAX,
};

// Each non-empty address here is compared against each one on the other side, so a home address
// can match a work address.
constexpr F kEmailFields[] = {
    CContact::FIELD_PREF_EMAIL,
    CContact::FIELD_HOME_EMAIL,
    CContact::FIELD_WORK_EMAIL,
};

// Phone keys keep at most this many digits, taken from the end of the number.
constexpr int kPhoneKeyLength = 5;

// Feeds each UTF-16 unit as low byte then high byte; an empty string never enters the loop and
// gives 0, which the no-email digest mode depends on.
DWORD StringCrc(const CRMString& text)
{
    DWORD crc = 0;
    for (int i = 0; i < text.GetLength(); ++i) {
        const WCHAR c = text[i];
        CCrc32::CalcCrc32(static_cast<unsigned char>(c & 0xFF), crc);
        CCrc32::CalcCrc32(static_cast<unsigned char>(c >> 8), crc);
    }
    return crc;
}

// Case-insensitive variant: upper-cases a copy, so the caller's string is not changed.
DWORD UpperCrc(const CRMString& text)
{
    CRMString upper(text);
    upper.MakeUpper();
    return StringCrc(upper);
}

// Little-endian decode matching the byte layout GetDigest writes.
uint32_t ReadLE32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// The photo starts absent, so FreePhoto in the destructor has nothing to release.
CContact::CContact() : CItemBase(ITEM_TYPE_CONTACT, ITEM_CURRENT_VERSION), m_Birthday{}, m_pPhoto(nullptr), m_nPhotoSize(0)
{
}

// Photo members are initialised before CopyFields, so the destructor's delete[] sees either null
// or a buffer this object allocated.
CContact::CContact(const CContact& other) : CItemBase(other), m_Birthday{}, m_pPhoto(nullptr), m_nPhotoSize(0)
{
    CopyFields(other);
}

CContact& CContact::operator=(const CContact& other)
{
    // Base part, then strings and birthday; the photo buffer stays as it was.
    if (this != &other) {
        CopyBasePart(other);
        CopyFields(other);
    }
    return *this;
}

CContact::~CContact()
{
    // Releases m_pPhoto, which SetPhoto and AssignItem allocate with new[].
    FreePhoto();
}

void CContact::CopyFields(const CContact& other)
{
    // Copies all FIELD_COUNT strings, the spare included, plus the birthday.
    for (int i = 0; i < FIELD_COUNT; ++i) m_fields[i] = other.m_fields[i];
    m_Birthday = other.m_Birthday;
}

bool CContact::operator==(const CContact& other) const
{
    for (int i = 0; i < FIELD_COUNT; ++i)
        if (i != FIELD_SPARE && m_fields[i] != other.m_fields[i]) return false;
    return ItemDatesEqual(m_Birthday, other.m_Birthday);
}

const CRMString& CContact::GetField(EField field) const
{
    // An out-of-range field yields the spare string instead of failing, so callers always get a
    // valid reference.
    if (field < 0 || field >= FIELD_COUNT) return m_fields[FIELD_SPARE];
    return m_fields[field];
}

void CContact::SetField(EField field, const CRMString& value)
{
    // Out-of-range fields and FIELD_SPARE are ignored, so SetField never writes the spare.
    if (field < 0 || field >= FIELD_COUNT || field == FIELD_SPARE) return;
    m_fields[field] = value;
}

int CContact::AddressField(ADDRESS_TYPE type, ADDRESS_PARTS part)
{
    // Each address type owns five consecutive fields starting at its street entry: HOME with part
    // index 2 gives FIELD_HOME_ADDRESS_STREET + 2, which kMergeOrder labels HomeAddressZip. A part
    // above country or an unknown type gives -1.
    if (part > ADDRESS_PART_COUNTRY) return -1;
    switch (type) {
    case ADDRESS_TYPE_PREF: return FIELD_PREF_ADDRESS_STREET + static_cast<int>(part);
    case ADDRESS_TYPE_WORK: return FIELD_WORK_ADDRESS_STREET + static_cast<int>(part);
    case ADDRESS_TYPE_HOME: return FIELD_HOME_ADDRESS_STREET + static_cast<int>(part);
    default: return -1;
    }
}

void CContact::SetAddress(ADDRESS_TYPE type, ADDRESS_PARTS part, const CRMString& value)
{
    const int field = AddressField(type, part);
    // An invalid type or part writes nothing.
    if (field >= 0) m_fields[field] = value;
}

const CRMString& CContact::GetAddress(ADDRESS_TYPE type, ADDRESS_PARTS part) const
{
    const int field = AddressField(type, part);
    // An invalid type or part returns the spare string, as GetField does.
    return field >= 0 ? m_fields[field] : m_fields[FIELD_SPARE];
}

bool CContact::IsAddressEmpty(ADDRESS_TYPE type) const
{
    // True only when all five parts are empty; an invalid type tests the spare string five times.
    for (uint32_t part = ADDRESS_PART_STREET; part <= ADDRESS_PART_COUNTRY; ++part)
        if (!GetAddress(type, static_cast<ADDRESS_PARTS>(part)).IsEmpty()) return false;
    return true;
}

// ----------------------------------------------------------------- photo

void CContact::FreePhoto()
{
    // delete[] on null does nothing, so this is valid with no photo held; resetting the size keeps
    // GetPhoto and the serializers in step.
    delete[] m_pPhoto;
    m_pPhoto = nullptr;
    m_nPhotoSize = 0;
}

void CContact::SetPhoto(const unsigned char* data, unsigned int size)
{
    // The old photo is freed first, so null data, zero size or a failed nothrow allocation all
    // leave the contact with no photo and size 0.
    FreePhoto();
    if (!data || size == 0) return;
    m_pPhoto = new (std::nothrow) unsigned char[size];
    if (!m_pPhoto) return;
    std::memcpy(m_pPhoto, data, size);
    m_nPhotoSize = size;
}

const unsigned char* CContact::GetPhoto(unsigned char* out, unsigned int* size) const
{
    // size receives the length even when out is null, so a caller can ask for it first and then
    // pass a buffer of at least that size; the return value is the internal buffer itself.
    if (size) *size = m_nPhotoSize;
    if (out && m_nPhotoSize) std::memcpy(out, m_pPhoto, m_nPhotoSize);
    return m_pPhoto;
}

// ------------------------------------------------------------------ body

unsigned int CContact::NeedSerializeSpace() const
{
    CItemSpace space(itemwire::kVersionSize);
    // Must mirror SerializeItem: version, the 39 strings in wire order, the birthday, and from
    // kVersionPhoto on a length word plus the photo bytes.
    for (F field : kWireOrder) space += GetSerializeSpace(m_fields[field]);
    space += itemwire::kSystemTimeSize;
    if (m_versionFlags >= kVersionPhoto) {
        space += itemwire::kU32Size;
        space += m_nPhotoSize;
    }
    return space.Get();
}

MESSAGE_ITEM_RET_CODE CContact::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    // A null size gives the writer zero room.
    CItemWriter w(buf, size ? *size : 0);
    const MESSAGE_ITEM_RET_CODE rc = itemwire::BeginSerialize(*this, buf, size, w);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    bool ok = true;
    // ok && short-circuits, so after the first failed write no later field is attempted.
    for (F field : kWireOrder) ok = ok && Put(*this, w, m_fields[field]);
    ok = ok && Put(*this, w, m_Birthday);
    // The length word comes before the bytes so AssignItem can check availability before
    // allocating.
    if (ok && m_versionFlags >= kVersionPhoto) ok = w.U32(m_nPhotoSize) && w.Bytes(m_pPhoto, m_nPhotoSize);
    return itemwire::EndSerialize(ok, w, size);
}

// Reads in SerializeItem's order. Each string is assigned as soon as it is read, so a failure
// partway leaves earlier fields changed; *size becomes the consumed length only on success.
MESSAGE_ITEM_RET_CODE CContact::AssignItem(const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    unsigned int n = *size;
    MESSAGE_ITEM_RET_CODE rc = CItemBase::AssignItem(buf, &n);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    CItemReader r(buf, *size);
    if (!r.Skip(n)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    for (F field : kWireOrder)
        if ((rc = Get(*this, r, m_fields[field])) != MESSAGE_ITEM_RET_OK) return rc;
    if ((rc = Get(*this, r, m_Birthday)) != MESSAGE_ITEM_RET_OK) return rc;
    if (m_versionFlags >= kVersionPhoto) {
        uint32_t photoSize;
        // The announced size must be there before anything is allocated.
        if (!r.U32(photoSize) || !r.Has(photoSize)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
        // The old photo is dropped only once the new length is known to be readable; a zero length
        // leaves no photo, and a failed allocation leaves none and reports NO_MEMORY.
        FreePhoto();
        if (photoSize) {
            m_pPhoto = new (std::nothrow) unsigned char[photoSize];
            if (!m_pPhoto) return MESSAGE_ITEM_RET_NO_MEMORY;
            r.Bytes(m_pPhoto, photoSize);
            m_nPhotoSize = photoSize;
        }
    }
    *size = r.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

// ------------------------------------------------------ digest and matching

void CContact::DigestValues(DWORD values[3]) const
{
    // Names go through UpperCrc so case does not matter; the preferred email uses the
    // case-sensitive StringCrc.
    values[0] = UpperCrc(m_fields[FIELD_FIRST_NAME]);
    values[1] = UpperCrc(m_fields[FIELD_LAST_NAME]);
    values[2] = StringCrc(m_fields[FIELD_PREF_EMAIL]);
}

MESSAGE_ITEM_RET_CODE CContact::GetDigest(CItemDigest& digest) const
{
    DWORD values[3];
    DigestValues(values);
    unsigned char data[12];
    // Stores the first-name, last-name and email CRCs little-endian: byte i of value v lands at
    // data[4*v+i].
    for (int v = 0; v < 3; ++v)
        for (int i = 0; i < 4; ++i) data[4 * v + i] = static_cast<unsigned char>(values[v] >> (8 * i));
    digest.Set(ITEM_TYPE_CONTACT, data, sizeof(data), 1);
    return MESSAGE_ITEM_RET_OK;
}

int CContact::IsItemTheSame(const CItemDigest& digest, _EDigestCompareMode mode) const
{
    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    digest.GetRO(type, data, size);
    // Type, size 12 and a payload are checked first.
    if (type != ITEM_TYPE_CONTACT || size != 12 || !data) return 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const DWORD first = ReadLE32(bytes), last = ReadLE32(bytes + 4), email = ReadLE32(bytes + 8);
    DWORD mine[3];
    DigestValues(mine);
    // Names match in either order, so a digest of first Ann, last Lee matches a contact with first
    // Lee, last Ann.
    const bool names = (mine[0] == first && mine[1] == last) || (mine[0] == last && mine[1] == first);
    switch (mode) {
    case DIGEST_COMPARE_NAMES_AND_EMAIL: return (names && mine[2] == email) ? 1 : 0;
    // Requires the digest's email CRC to be 0, which is what an empty preferred email produces.
    case DIGEST_COMPARE_NAMES_NO_EMAIL: return (names && email == 0) ? 1 : 0;
    case DIGEST_COMPARE_EMAIL_ONLY: return mine[2] == email ? 1 : 0;
    // Any other mode compares the names alone.
    default: return names ? 1 : 0;
    }
}

CRMString CContact::PhoneKey(const CRMString& number)
{
    // Only characters before the first of '#', 'p', 'P', 'w' or 'W' count, or the whole number if
    // none occurs.
    const int cut = number.FindOneOf(u"#pPwW");
    const int end = cut >= 0 ? cut : number.GetLength();
    CRMString key;
    // Digits are collected from the end, at most five, so the key comes out reversed; both sides
    // are built the same way, so comparisons still hold. For "555-0123p45" the cut is at index 8
    // and the key is "32105"; a '*' is kept only at index 0.
    for (int i = end - 1; i >= 0 && key.GetLength() < kPhoneKeyLength; --i) {
        const WCHAR c = number[i];
        if ((c >= u'0' && c <= u'9') || (c == u'*' && i == 0)) key += c;
    }
    return key;
}

// Matches on a shared phone key or a shared email address; mode is not used. A non-empty field
// marks its side as comparable even when it yields no key.
int CContact::IsItemTheSame(const CItemBase* other, int /*mode*/) const
{
    const CContact* theirs = dynamic_cast<const CContact*>(other);
    // A non-contact item is never the same.
    if (!theirs) return 0;

    bool mineToCompare = false;
    bool theirsToCompare = false;

    // Sized to kPhoneFields, so myKeyCount cannot run past it.
    CRMString myKeys[sizeof(kPhoneFields) / sizeof(kPhoneFields[0])];
    int myKeyCount = 0;
    for (F field : kPhoneFields) {
        if (m_fields[field].IsEmpty()) continue;
        mineToCompare = true;
        // A number without digits has no key and cannot identify anyone.
        CRMString key = PhoneKey(m_fields[field]);
        if (!key.IsEmpty()) myKeys[myKeyCount++] = key;
    }
    for (F field : kPhoneFields) {
        if (theirs->m_fields[field].IsEmpty()) continue;
        theirsToCompare = true;
        const CRMString key = PhoneKey(theirs->m_fields[field]);
        if (key.IsEmpty()) continue;
        // Any equal key pair is enough, and the first one returns 1 at once.
        for (int i = 0; i < myKeyCount; ++i)
            if (myKeys[i].CompareNoCase(key) == 0) return 1;
    }

    // Emails alone can also make this side comparable.
    for (F field : kEmailFields)
        if (!m_fields[field].IsEmpty()) mineToCompare = true;
    for (F theirField : kEmailFields) {
        const CRMString& address = theirs->m_fields[theirField];
        if (address.IsEmpty()) continue;
        theirsToCompare = true;
        // Case-insensitive, across all three of this contact's email fields.
        for (F myField : kEmailFields)
            if (!m_fields[myField].IsEmpty() && m_fields[myField].CompareNoCase(address) == 0) return 1;
    }

    // Nothing to compare on one side counts as the same contact.
    return (mineToCompare && theirsToCompare) ? 0 : 1;
}

// ----------------------------------------------------------------- merge

MESSAGE_ITEM_RET_CODE CContact::Merge(const CItemBase* other, int fromDevice, int appendConflicts)
{
    // A null other is NO_DATA and a non-contact BAD_ARGUMENT, before any field changes.
    if (!other) return MESSAGE_ITEM_RET_NO_DATA;
    const CContact* next = dynamic_cast<const CContact*>(other);
    if (!next) return MESSAGE_ITEM_RET_BAD_ARGUMENT;

    CRMString conflicts;
    // Fields merge in kMergeOrder, which puts the last name before the middle name and the work
    // URL before the home URL, unlike the wire order; the birthday follows.
    for (const MergeStep& step : kMergeOrder)
        m_fields[step.field] = MergeStr(step.label, m_fields[step.field], next->m_fields[step.field], fromDevice,
                                        conflicts);
    m_Birthday = MergeDates(u"Birthday", m_Birthday, next->m_Birthday, fromDevice, conflicts);
    // Unlike CCalendar::Merge, conflict lines reach the note only when appendConflicts is
    // non-zero; they are added after the note itself has been merged, so that merge cannot
    // overwrite them.
    if (appendConflicts && !conflicts.IsEmpty()) {
        m_fields[FIELD_NOTE] += MakeConflictHeader();
        m_fields[FIELD_NOTE] += conflicts;
    }
    return MESSAGE_ITEM_RET_OK;
}
