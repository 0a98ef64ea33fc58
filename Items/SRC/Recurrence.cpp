// CExField, CRecException and CRecurrence, and the recurrence-block encoders of
// CItemBase. Layouts are described in Items/Calendar.h.

#include <cstring>
#include <new>

#include "Common/RMUtils.h"
#include "Items/Calendar.h"
#include "Items/ItemWire.h"

using itemwire::CItemReader;
using itemwire::CItemSpace;
using itemwire::CItemWriter;

namespace {

// Every field of a SYSTEMTIME, in wire order.
bool WriteDate(CItemWriter& w, const SYSTEMTIME& st)
{
    // Eight 16-bit fields in SYSTEMTIME declaration order, with wDayOfWeek between the month and
    // the day. ReadDate must keep the same order.
    return w.U16(st.wYear) && w.U16(st.wMonth) && w.U16(st.wDayOfWeek) && w.U16(st.wDay) && w.U16(st.wHour) &&
           w.U16(st.wMinute) && w.U16(st.wSecond) && w.U16(st.wMilliseconds);
}

bool ReadDate(CItemReader& r, SYSTEMTIME& st)
{
    return r.U16(st.wYear) && r.U16(st.wMonth) && r.U16(st.wDayOfWeek) && r.U16(st.wDay) && r.U16(st.wHour) &&
           r.U16(st.wMinute) && r.U16(st.wSecond) && r.U16(st.wMilliseconds);
}

// Compares calendar days only, ignoring the time of day and the day of the week. Used by
// FindBaseDate.
bool SameDay(const SYSTEMTIME& a, const SYSTEMTIME& b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

// Byte length of an exception text on the wire: the UTF-16 units with their
// terminating 0, or 0 for an empty text.
uint64_t TextWireBytes(const CRMString& text)
{
    // For example, "Hi" takes (2 + 1) × 2 = 6 bytes, while an empty text takes 0, so no terminator
    // is written for it.
    return text.IsEmpty() ? 0 : (static_cast<uint64_t>(text.GetLength()) + 1) * 2;
}

// Writes little-endian at a fixed position. The fixed recurrence part is written by offset rather
// than through a moving cursor.
void PutU32(unsigned char* out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetU32(const unsigned char* in)
{
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

void PutDate(unsigned char* out, const SYSTEMTIME& st)
{
    // The writer is bounded to exactly one date, so the write results are not checked.
    CItemWriter w(out, itemwire::kSystemTimeSize);
    WriteDate(w, st);
}

void GetDate16(const unsigned char* in, SYSTEMTIME& st)
{
    CItemReader r(in, itemwire::kSystemTimeSize);
    ReadDate(r, st);
}

}  // namespace

// Compares every SYSTEMTIME field except wDayOfWeek, so two dates that differ only in the day of
// the week are equal.
bool ItemDatesEqual(const SYSTEMTIME& a, const SYSTEMTIME& b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
           a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

// ---------------------------------------------------------------- CExField

CExField::CExField(unsigned int id, const unsigned char* data, int size)
{
    Init(id, data, size);
}

CExField::CExField(const CExField& other)
{
    *this = other;
}

// Deep copy: frees this object's buffer, copies the id and the tag, and allocates a new buffer for
// the other object's data.
CExField& CExField::operator=(const CExField& other)
{
    if (this == &other) return *this;
    Free();
    m_nId = other.m_nId;
    m_nTag = other.m_nTag;
    if (other.m_nSize) {
        // A failed allocation leaves the copy without data (not reported).
        m_pData = new (std::nothrow) unsigned char[other.m_nSize];
        if (m_pData) {
            std::memcpy(m_pData, other.m_pData, other.m_nSize);
            // m_nSize is set only after the copy succeeds. On failure it stays 0 from Free, so
            // size and data still agree.
            m_nSize = other.m_nSize;
        }
    }
    return *this;
}

CExField::~CExField()
{
    Free();
}

// Leaves the empty state (null data, size 0) that Init, operator= and FromBuffer build on.
void CExField::Free()
{
    delete[] m_pData;
    m_pData = nullptr;
    m_nSize = 0;
}

void CExField::Init(unsigned int id, const unsigned char* data, int size)
{
    Free();
    m_nId = id;
    m_nTag = 0;
    // Null data or a size of 0 or less leaves a field with an id and a tag of 0 but no data.
    if (data && size > 0) {
        // A failed allocation leaves the field without data (not reported).
        m_pData = new (std::nothrow) unsigned char[static_cast<size_t>(size)];
        if (m_pData) {
            std::memcpy(m_pData, data, static_cast<size_t>(size));
            m_nSize = static_cast<unsigned int>(size);
        }
    }
}

bool CExField::operator==(const CExField& other) const
{
    // Only the low 16 bits of the tag count, which is the part ToBuffer writes. The data bytes are
    // compared only when the size is nonzero.
    if (m_nId != other.m_nId || m_nSize != other.m_nSize || (m_nTag & 0xFFFF) != (other.m_nTag & 0xFFFF))
        return false;
    return m_nSize == 0 || std::memcmp(m_pData, other.m_pData, m_nSize) == 0;
}

unsigned int CExField::GetSerializeSize() const
{
    // The fixed header size plus the data bytes.
    CItemSpace space(itemwire::kMinExFieldSize);
    space += m_nSize;
    return space.Get();
}

unsigned int CExField::ToBuffer(unsigned char* out, unsigned int room) const
{
    const unsigned int need = GetSerializeSize();
    // 0 means failure. A successful write is never 0, because the id, size and tag always go out.
    if (!out || need == itemwire::ITEM_SIZE_OVERFLOW || room < need) return 0;
    CItemWriter w(out, room);
    // These writes are not checked individually; the room check above covers all of them.
    w.U32(m_nId);
    w.U32(m_nSize);
    w.U16(static_cast<uint16_t>(m_nTag));
    w.Bytes(m_pData, m_nSize);
    return w.Written();
}

// Returns the number of bytes consumed, or 0 for null or short input or a failed allocation. The
// new data is built before Free, so a failure leaves the field as it was.
unsigned int CExField::FromBuffer(const unsigned char* in, unsigned int available)
{
    if (!in) return 0;
    CItemReader r(in, available);
    uint32_t id, size;
    uint16_t tag;
    // Has(size) checks the declared data length against what remains before any memory is
    // allocated.
    if (!r.U32(id) || !r.U32(size) || !r.U16(tag) || !r.Has(size)) return 0;
    unsigned char* data = nullptr;
    if (size) {
        data = new (std::nothrow) unsigned char[size];
        if (!data) return 0;
        r.Bytes(data, size);
    }
    Free();
    m_nId = id;
    m_nTag = tag;
    m_pData = data;
    m_nSize = size;
    return r.Consumed();
}

// ----------------------------------------------------------- CRecException

CRecException::CRecException() : m_BaseDate{}, m_ExStart{}, m_ExEnd{}, m_nKind(0) {}

// Delegating to the default constructor gives operator= initialized members to overwrite.
CRecException::CRecException(const CRecException& other) : CRecException()
{
    *this = other;
}

CRecException& CRecException::operator=(const CRecException& other)
{
    if (this == &other) return *this;
    m_BaseDate = other.m_BaseDate;
    m_ExStart = other.m_ExStart;
    m_ExEnd = other.m_ExEnd;
    m_Text = other.m_Text;
    m_nKind = other.m_nKind;
    m_ExFields.Copy(other.m_ExFields);
    return *this;
}

bool CRecException::operator==(const CRecException& other) const
{
    // Dates are compared bytewise over the whole SYSTEMTIME, wDayOfWeek included, unlike
    // ItemDatesEqual. Only the low 16 bits of the kind count, and the fields are compared in
    // order.
    if (std::memcmp(&m_BaseDate, &other.m_BaseDate, sizeof(SYSTEMTIME)) != 0 ||
        std::memcmp(&m_ExStart, &other.m_ExStart, sizeof(SYSTEMTIME)) != 0 ||
        std::memcmp(&m_ExEnd, &other.m_ExEnd, sizeof(SYSTEMTIME)) != 0 || m_Text != other.m_Text ||
        (m_nKind & 0xFFFF) != (other.m_nKind & 0xFFFF) || m_ExFields.GetSize() != other.m_ExFields.GetSize())
        return false;
    for (int i = 0; i < m_ExFields.GetSize(); ++i)
        if (m_ExFields[i] != other.m_ExFields[i]) return false;
    return true;
}

unsigned int CRecException::GetSerializeSize() const
{
    CItemSpace space(itemwire::kMinRecExceptionSize);
    space += TextWireBytes(m_Text);
    for (int i = 0; i < m_ExFields.GetSize(); ++i) space += m_ExFields[i].GetSerializeSize();
    return space.Get();
}

// Layout: base date, exception start, exception end, kind (U16), text byte count L (U32), L bytes
// of UTF-16 units with their terminating 0, field count (U16), then the fields. Returns the number
// of bytes written, or 0.
unsigned int CRecException::ToBuffer(unsigned char* out, unsigned int room) const
{
    const unsigned int need = GetSerializeSize();
    // The field count travels in 16 bits; more fields cannot be written.
    if (!out || need == itemwire::ITEM_SIZE_OVERFLOW || room < need || m_ExFields.GetSize() > 0xFFFF) return 0;
    CItemWriter w(out, room);
    WriteDate(w, m_BaseDate);
    WriteDate(w, m_ExStart);
    WriteDate(w, m_ExEnd);
    // The kind is truncated to 16 bits, matching the mask in operator==.
    w.U16(static_cast<uint16_t>(m_nKind));
    const uint32_t textBytes = static_cast<uint32_t>(TextWireBytes(m_Text));
    w.U32(textBytes);
    if (textBytes) {
        // Each unit goes out low byte first through U16, which is the order FromBuffer decodes.
        for (int i = 0; i < m_Text.GetLength(); ++i) w.U16(static_cast<uint16_t>(m_Text[i]));
        w.U16(0);
    }
    w.U16(static_cast<uint16_t>(m_ExFields.GetSize()));
    for (int i = 0; i < m_ExFields.GetSize(); ++i) {
        const unsigned int n = m_ExFields[i].ToBuffer(w.Cursor(), w.Remaining());
        // A field that fails or overruns aborts the whole exception with 0.
        if (n == 0 || !w.Skip(n)) return 0;
    }
    return w.Written();
}

// Returns the number of bytes consumed, or 0. Members are updated as they are read, and parsed
// fields are appended to m_ExFields.
unsigned int CRecException::FromBuffer(const unsigned char* in, unsigned int available)
{
    if (!in) return 0;
    CItemReader r(in, available);
    uint16_t kind;
    uint32_t textBytes;
    // Has(textBytes) places all L text bytes inside the input before the scan reads them.
    if (!ReadDate(r, m_BaseDate) || !ReadDate(r, m_ExStart) || !ReadDate(r, m_ExEnd) || !r.U16(kind) ||
        !r.U32(textBytes) || !r.Has(textBytes))
        return 0;
    m_nKind = kind;
    // The text runs up to its terminating 0 within the L bytes (an odd last
    // byte cannot hold a code unit and is skipped with the rest).
    const unsigned char* text = r.Cursor();
    int units = 0;
    const int maxUnits = static_cast<int>(textBytes / 2);
    while (units < maxUnits && (text[2 * units] | text[2 * units + 1]) != 0) ++units;
    m_Text.Empty();
    if (units) {
        WCHAR* dst = m_Text.GetBufferSetLength(units);
        for (int i = 0; i < units; ++i)
            dst[i] = static_cast<WCHAR>(text[2 * i] | (text[2 * i + 1] << 8));
        m_Text.ReleaseBuffer(units);
    }
    // The skip is by L rather than by the units decoded, so any bytes after the terminator are
    // passed over.
    r.Skip(textBytes);
    uint16_t count;
    // The count is rejected when even fields of kMinExFieldSize each could not fit in what
    // remains; this check runs before the loop.
    if (!r.U16(count) || !r.CanHold(count, itemwire::kMinExFieldSize)) return 0;
    for (uint16_t i = 0; i < count; ++i) {
        CExField field;
        const unsigned int n = field.FromBuffer(r.Cursor(), r.Remaining());
        if (n == 0 || !r.Skip(n)) return 0;
        // A negative result from Add is treated as failure.
        if (m_ExFields.Add(field) < 0) return 0;
    }
    return r.Consumed();
}

// ------------------------------------------------------------- CRecurrence

CRecurrence::CRecurrence()
    : m_bRecurrent(0), m_RecType(REC_TYPE_DAILY), m_nWeekDaysMask(0), m_nInterval(0), m_nWeekNo(0),
      m_TermType(REC_TERMINATE_BY_DATE), m_nOccNo(0), m_nStartMin(0), m_nEndMin(0), m_StartDate{}, m_EndDate{},
      m_nDayOfMonth(0), m_nMonthOfYear(0)
{
}

// Delegating to the default constructor gives operator= initialized members to overwrite.
CRecurrence::CRecurrence(const CRecurrence& other) : CRecurrence()
{
    *this = other;
}

CRecurrence& CRecurrence::operator=(const CRecurrence& other)
{
    if (this == &other) return *this;
    m_bRecurrent = other.m_bRecurrent;
    m_RecType = other.m_RecType;
    m_nWeekDaysMask = other.m_nWeekDaysMask;
    m_nInterval = other.m_nInterval;
    m_nWeekNo = other.m_nWeekNo;
    m_TermType = other.m_TermType;
    m_nOccNo = other.m_nOccNo;
    m_nStartMin = other.m_nStartMin;
    m_nEndMin = other.m_nEndMin;
    m_StartDate = other.m_StartDate;
    m_EndDate = other.m_EndDate;
    m_nDayOfMonth = other.m_nDayOfMonth;
    m_nMonthOfYear = other.m_nMonthOfYear;
    m_Exceptions.Copy(other.m_Exceptions);
    return *this;
}

// Compares every scalar member and both dates through ItemDatesEqual. Exceptions are compared only
// by count, not by content.
bool CRecurrence::operator==(const CRecurrence& other) const
{
    return m_bRecurrent == other.m_bRecurrent && m_RecType == other.m_RecType &&
           m_nWeekDaysMask == other.m_nWeekDaysMask && m_nInterval == other.m_nInterval &&
           m_nWeekNo == other.m_nWeekNo && m_TermType == other.m_TermType && m_nOccNo == other.m_nOccNo &&
           m_nStartMin == other.m_nStartMin && m_nEndMin == other.m_nEndMin &&
           ItemDatesEqual(m_StartDate, other.m_StartDate) && ItemDatesEqual(m_EndDate, other.m_EndDate) &&
           m_nDayOfMonth == other.m_nDayOfMonth && m_nMonthOfYear == other.m_nMonthOfYear &&
           m_Exceptions.GetSize() == other.m_Exceptions.GetSize();
}

// Writes at fixed offsets into out, which must hold kRecFixedSize bytes; Serialize checks the room
// before calling.
void CRecurrence::WriteFixedPart(unsigned char* out) const
{
    using namespace itemwire;
    // The int flag is stored as a 32-bit word.
    PutU32(out + kRecOffRecurrent, static_cast<uint32_t>(m_bRecurrent));
    PutU32(out + kRecOffRecType, m_RecType);
    PutU32(out + kRecOffWeekDaysMask, m_nWeekDaysMask);
    PutU32(out + kRecOffInterval, m_nInterval);
    PutU32(out + kRecOffWeekNo, m_nWeekNo);
    PutU32(out + kRecOffTermType, m_TermType);
    PutU32(out + kRecOffOccNo, m_nOccNo);
    PutU32(out + kRecOffStartMin, m_nStartMin);
    PutU32(out + kRecOffEndMin, m_nEndMin);
    PutDate(out + kRecOffStartDate, m_StartDate);
    PutDate(out + kRecOffEndDate, m_EndDate);
    PutU32(out + kRecOffDayOfMonth, m_nDayOfMonth);
    PutU32(out + kRecOffMonthOfYear, m_nMonthOfYear);
}

// Reads the same offsets WriteFixedPart writes. in must hold kRecFixedSize bytes, which Assign
// checks before calling.
void CRecurrence::ReadFixedPart(const unsigned char* in)
{
    using namespace itemwire;
    // Values are stored by a cast, with no range check on the enums.
    m_bRecurrent = static_cast<int>(GetU32(in + kRecOffRecurrent));
    m_RecType = static_cast<E_REC_TYPE>(GetU32(in + kRecOffRecType));
    m_nWeekDaysMask = GetU32(in + kRecOffWeekDaysMask);
    m_nInterval = GetU32(in + kRecOffInterval);
    m_nWeekNo = GetU32(in + kRecOffWeekNo);
    m_TermType = static_cast<E_REC_TERMINATE_TYPE>(GetU32(in + kRecOffTermType));
    m_nOccNo = GetU32(in + kRecOffOccNo);
    m_nStartMin = GetU32(in + kRecOffStartMin);
    m_nEndMin = GetU32(in + kRecOffEndMin);
    GetDate16(in + kRecOffStartDate, m_StartDate);
    GetDate16(in + kRecOffEndDate, m_EndDate);
    m_nDayOfMonth = GetU32(in + kRecOffDayOfMonth);
    m_nMonthOfYear = GetU32(in + kRecOffMonthOfYear);
}

SYSTEMTIME CRecurrence::NoEndDate()
{
    SYSTEMTIME st{};
    // CalcEndDate returns this sentinel for open-ended recurrences and clamps computed ends to it.
    st.wYear = 4500;
    st.wMonth = 12;
    st.wDay = 31;
    st.wHour = 23;
    st.wMinute = 59;
    // Every other field, the day of the week included, stays 0: this is the
    // value peers know, not a computed date.
    return st;
}

// Chooses by termination type. By date returns the stored end. Any type other than by date or by
// count returns NoEndDate. By count returns the stored end when its year is nonzero, and otherwise
// computes an end.
SYSTEMTIME CRecurrence::CalcEndDate() const
{
    if (m_TermType == REC_TERMINATE_BY_DATE) return m_EndDate;
    if (m_TermType != REC_TERMINATE_BY_COUNT) return NoEndDate();
    if (m_EndDate.wYear != 0) return m_EndDate;

    // An unknown recurrence type leaves 0, so the computed end equals the start. The monthly and
    // yearly steps use 31 and 366 days per occurrence.
    uint64_t daysPerOccurrence = 0;
    switch (m_RecType) {
    case REC_TYPE_DAILY: daysPerOccurrence = 1; break;
    case REC_TYPE_WEEKLY: daysPerOccurrence = 7; break;
    case REC_TYPE_MONTHLY: daysPerOccurrence = 31; break;
    case REC_TYPE_YEARLY: daysPerOccurrence = 366; break;
    default: break;
    }
    // Seconds in 64 bits: a large count must not wrap into an early date.
    const uint64_t start = CRMUtils::SystemTime2TimeT(m_StartDate);
    // For example, 10 weekly occurrences give start + 10 × 7 × 86400 = start + 6048000 seconds.
    const uint64_t end = start + static_cast<uint64_t>(m_nOccNo) * daysPerOccurrence * 86400u;

    const SYSTEMTIME limit = NoEndDate();
    FILETIME limitFt;
    CRMUtils::SystemTimeToFileTime(&limit, &limitFt);
    // The sentinel is turned into Unix seconds through FILETIME's 100-ns ticks minus the epoch
    // offset, so it compares with end on the same scale.
    const uint64_t limitSeconds = (FileTimeToU64(limitFt) - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond;
    // Clamping here also keeps end × kFileTimeTicksPerSecond below the sentinel's tick count, so
    // the multiplication below stays within 64 bits.
    if (end >= limitSeconds) return limit;

    const FILETIME ft = U64ToFileTime(end * kFileTimeTicksPerSecond + kFileTimeUnixEpoch);
    SYSTEMTIME result{};
    // If the conversion fails, the sentinel is returned instead.
    if (!CRMUtils::FileTimeToSystemTime(&ft, &result)) return limit;
    return result;
}

// Returns the index of the first exception whose base date falls on the same calendar day,
// ignoring the time, or -1 if none does.
int CRecurrence::FindBaseDate(const SYSTEMTIME& date) const
{
    for (int i = 0; i < m_Exceptions.GetSize(); ++i)
        if (SameDay(m_Exceptions[i].GetBaseDate(), date)) return i;
    return -1;
}

// ------------------------------------------------ CItemBase recurrence codec

unsigned int CItemBase::GetSerializeSpace(const CRecurrence& x) const
{
    // The fixed header size plus each exception's own size.
    CItemSpace space(itemwire::kRecHeaderSize);
    const CRecExceptionArray& exceptions = x.GetExceptions();
    for (int i = 0; i < exceptions.GetSize(); ++i) space += exceptions[i].GetSerializeSize();
    return space.Get();
}

// Layout: the fixed part, a U16 exception count, then each exception. *size becomes the number of
// bytes written.
MESSAGE_ITEM_RET_CODE CItemBase::Serialize(const CRecurrence& x, unsigned char* buf, unsigned int* size) const
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    const unsigned int need = GetSerializeSpace(x);
    const CRecExceptionArray& exceptions = x.GetExceptions();
    // The exception count travels in 16 bits.
    if (!buf || need == itemwire::ITEM_SIZE_OVERFLOW || *size < need || exceptions.GetSize() > 0xFFFF)
        return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    CItemWriter w(buf, *size);
    // The fixed part is written by offset at the cursor, and the cursor is then moved past it.
    x.WriteFixedPart(w.Cursor());
    w.Skip(itemwire::kRecFixedSize);
    w.U16(static_cast<uint16_t>(exceptions.GetSize()));
    for (int i = 0; i < exceptions.GetSize(); ++i) {
        const unsigned int n = exceptions[i].ToBuffer(w.Cursor(), w.Remaining());
        if (n == 0 || !w.Skip(n)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    }
    *size = w.Written();
    return MESSAGE_ITEM_RET_OK;
}

// Parses into a local CRecurrence and assigns x only at the end, so x is unchanged by any failure.
// *size becomes the number of bytes consumed.
MESSAGE_ITEM_RET_CODE CItemBase::Assign(CRecurrence& x, const unsigned char* buf, unsigned int* size)
{
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    // The fixed part and the count must be there; each exception then proves
    // its own length against what remains.
    CItemReader r(buf, *size);
    if (!r.Has(itemwire::kRecHeaderSize)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    CRecurrence parsed;
    parsed.ReadFixedPart(r.Cursor());
    r.Skip(itemwire::kRecFixedSize);
    uint16_t count;
    r.U16(count);
    if (!r.CanHold(count, itemwire::kMinRecExceptionSize)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    CRecExceptionArray& exceptions = parsed.GetExceptions();
    for (uint16_t i = 0; i < count; ++i) {
        CRecException exception;
        const unsigned int n = exception.FromBuffer(r.Cursor(), r.Remaining());
        // A malformed or overrunning exception is also reported as BUFFER_TOO_SMALL.
        if (n == 0 || !r.Skip(n)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
        // A failed append is the one case reported as NO_MEMORY.
        if (exceptions.Add(exception) < 0) return MESSAGE_ITEM_RET_NO_MEMORY;
    }
    x = parsed;
    *size = r.Consumed();
    return MESSAGE_ITEM_RET_OK;
}
