// CCalendar: the appointment item, its body, digest, equality and merge.

#include "Items/Calendar.h"

#include <cstring>

#include "Common/Crc32.h"
#include "Common/RMUtils.h"
#include "Items/Attachment.h"
#include "Items/ItemWire.h"
#include "Items/SRC/ItemFieldIO.h"

using itemwire::CItemReader;
using itemwire::CItemSpace;
using itemwire::CItemWriter;
using itemwire::Get;
using itemwire::Put;

namespace {

// Decodes four bytes as a little-endian 32-bit value whatever the host byte order, so bytes 04 03
// 02 01 give 0x01020304; IsItemTheSame uses it to split a digest back into its two halves.
uint32_t ReadLE32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Inverse of ReadLE32: the lowest byte goes first, so 0x01020304 is stored as 04 03 02 01;
// MakeCalDigest relies on it to lay out both halves of the digest.
void WriteLE32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// Starts with empty dates, not all-day, no sensitivity, busy for both the shown and the intended
// status, no flags, no reminder and kDefaultOrigRemoteId; the type and current version go to the
// base part.
CCalendar::CCalendar()
    : CItemBase(ITEM_TYPE_CALENDAR, ITEM_CURRENT_VERSION), m_StartDate{}, m_EndDate{}, m_bAllDayEvent(0),
      m_Sensitivity(SENSITIVITY_NONE), m_BusyStatus(BUSY_BUSY), m_IntendedBusyStatus(BUSY_BUSY), m_nFlags(0),
      m_OrigRemoteId(kDefaultOrigRemoteId), m_nReminderMinutes(0)
{
}

// m_OrigRemoteId is assigned here on its own because CopyCalendarPart leaves it untouched; the
// base part comes from CItemBase's copy constructor.
CCalendar::CCalendar(const CCalendar& other) : CItemBase(other)
{
    CopyCalendarPart(other);
    m_OrigRemoteId = other.m_OrigRemoteId;
}

// The self-assignment check avoids copying the arrays onto themselves; the base part is copied
// inside CopyCalendarPart, and m_OrigRemoteId keeps its current value.
CCalendar& CCalendar::operator=(const CCalendar& other)
{
    if (this != &other) CopyCalendarPart(other);
    return *this;
}

CCalendar::~CCalendar() = default;

// Shared by the copy constructor and operator=: copies the base part first and then each calendar
// field except m_OrigRemoteId, which only the copy constructor takes over.
void CCalendar::CopyCalendarPart(const CCalendar& other)
{
    CopyBasePart(other);
    m_Summary = other.m_Summary;
    m_Description = other.m_Description;
    m_Location = other.m_Location;
    m_StartDate = other.m_StartDate;
    m_EndDate = other.m_EndDate;
    m_Recurrence = other.m_Recurrence;
    m_bAllDayEvent = other.m_bAllDayEvent;
    m_Sensitivity = other.m_Sensitivity;
    m_BusyStatus = other.m_BusyStatus;
    m_IntendedBusyStatus = other.m_IntendedBusyStatus;
    m_GlobalObjectId.Copy(other.m_GlobalObjectId);
    m_nFlags = other.m_nFlags;
    m_Organizer = other.m_Organizer;
    m_Attendees.Copy(other.m_Attendees);
    m_nReminderMinutes = other.m_nReminderMinutes;
    m_Categories.Copy(other.m_Categories);
}

// Cheap size checks on the lists run before element comparisons, and the scalar fields are
// compared last in one expression. The description goes through CompareWithoutTrailNewLine instead
// of plain ==, and all-day is compared as a boolean, so stored values 1 and 2 count as equal.
bool CCalendar::operator==(const CCalendar& other) const
{
    if (m_Attendees.GetSize() != other.m_Attendees.GetSize()) return false;
    for (int i = 0; i < m_Attendees.GetSize(); ++i)
        if (!(m_Attendees[i] == other.m_Attendees[i])) return false;
    if (m_attachments.GetSize() != other.m_attachments.GetSize()) return false;
    for (int i = 0; i < m_attachments.GetSize(); ++i)
        if (!(m_attachments[i] == other.m_attachments[i])) return false;
    // Global object ids must have the same length and, when non-empty, the same bytes; memcmp is
    // skipped for empty ids, so no data pointer is needed for them.
    if (m_GlobalObjectId.GetSize() != other.m_GlobalObjectId.GetSize() ||
        (m_GlobalObjectId.GetSize() &&
         std::memcmp(m_GlobalObjectId.GetData(), other.m_GlobalObjectId.GetData(),
                     static_cast<size_t>(m_GlobalObjectId.GetSize())) != 0))
        return false;
    return m_Summary == other.m_Summary && m_Description.CompareWithoutTrailNewLine(other.m_Description) == 0 &&
           m_Location == other.m_Location && ItemDatesEqual(m_StartDate, other.m_StartDate) &&
           ItemDatesEqual(m_EndDate, other.m_EndDate) && (m_bAllDayEvent != 0) == (other.m_bAllDayEvent != 0) &&
           m_Sensitivity == other.m_Sensitivity && m_BusyStatus == other.m_BusyStatus &&
           m_IntendedBusyStatus == other.m_IntendedBusyStatus && m_Recurrence == other.m_Recurrence &&
           m_nFlags == other.m_nFlags && m_Organizer == other.m_Organizer &&
           m_nReminderMinutes == other.m_nReminderMinutes;
}

// ----------------------------------------------------------------- flags

void CCalendar::SetGlobaObjectId(const unsigned char* data, unsigned int size)
{
    // Null data, zero size or a size beyond the int range of the array's size all clear the id
    // instead of storing it.
    if (!data || size == 0 || size > 0x7FFFFFFFu) {
        m_GlobalObjectId.RemoveAll();
        return;
    }
    // The bytes are copied only if the resize actually reached the requested size.
    m_GlobalObjectId.SetSize(static_cast<int>(size));
    if (m_GlobalObjectId.GetSize() == static_cast<int>(size))
        std::memcpy(m_GlobalObjectId.GetData(), data, size);
}

// out receives the array's data pointer; the return value is the byte count, 0 when no id is set.
unsigned int CCalendar::GetGlobaObjectId(const unsigned char*& out) const
{
    out = m_GlobalObjectId.GetData();
    return static_cast<unsigned int>(m_GlobalObjectId.GetSize());
}

void CCalendar::SetRead(int read)
{
    // Any non-zero argument sets kFlagRead; only that bit changes, so the packed importance and
    // meeting-status fields in m_nFlags stay intact.
    m_nFlags = read ? (m_nFlags | kFlagRead) : (m_nFlags & ~kFlagRead);
}

CCalendar::EImportance CCalendar::GetImportance() const
{
    // Importance lives in m_nFlags as a kNibble-wide field at kImportanceShift; this shifts it
    // down and masks it off.
    return static_cast<EImportance>((m_nFlags >> kImportanceShift) & kNibble);
}

void CCalendar::SetGetImportance(EImportance importance)
{
    // Clears the old field first, then ORs in the new value masked to kNibble, so bits beyond the
    // mask are dropped rather than spilling into neighbouring fields of m_nFlags.
    m_nFlags = (m_nFlags & ~(kNibble << kImportanceShift)) | ((importance & kNibble) << kImportanceShift);
}

CCalendar::EMeetingStatus CCalendar::GetMeetingStatus() const
{
    // Same packing at kMeetingStatusShift; MeetingClass, and through it the digest, reads the
    // status here.
    return static_cast<EMeetingStatus>((m_nFlags >> kMeetingStatusShift) & kNibble);
}

void CCalendar::SetMeetingStatus(EMeetingStatus status)
{
    // Clear-then-OR as in SetGetImportance, so setting a status never disturbs the read, requested
    // or importance bits.
    m_nFlags = (m_nFlags & ~(kNibble << kMeetingStatusShift)) | ((status & kNibble) << kMeetingStatusShift);
}

void CCalendar::SetRequested(int requested)
{
    // Same pattern as SetRead, for kFlagRequested only.
    m_nFlags = requested ? (m_nFlags | kFlagRequested) : (m_nFlags & ~kFlagRequested);
}

// ------------------------------------------------------------------ body

unsigned int CCalendar::CalendarSpace() const
{
    // Must match WriteCalendar field for field: version, three strings, two system times, the
    // all-day, sensitivity and busy words, then the recurrence.
    CItemSpace space(itemwire::kVersionSize);
    space += GetSerializeSpace(m_Summary);
    space += GetSerializeSpace(m_Description);
    space += GetSerializeSpace(m_Location);
    space += 2 * itemwire::kSystemTimeSize;
    space += 3 * itemwire::kU32Size;
    space += GetSerializeSpace(m_Recurrence);
    // The meeting block counts only from kVersionMeetingFields on, the same test WriteCalendar and
    // ReadCalendar apply.
    if (m_versionFlags >= kVersionMeetingFields) {
        // A length word followed by the raw id bytes.
        space += itemwire::kCountSize;
        space += static_cast<uint64_t>(m_GlobalObjectId.GetSize());
        // m_nFlags and m_IntendedBusyStatus.
        space += 2 * itemwire::kU32Size;
        space += GetSerializeSpace(m_Organizer);
        space += GetSerializeSpace(m_Attendees);
        space += GetSerializeSpace(m_attachments);
        // The 64-bit remote id and the reminder minutes.
        space += itemwire::kU64Size + itemwire::kU32Size;
        space += GetSerializeSpace(m_Categories);
    }
    // SerializeItem treats ITEM_SIZE_OVERFLOW from here as a size that cannot be written.
    return space.Get();
}

// Writes the base part first; n goes in as the room and comes back as its length, and the writer
// then skips those bytes so the calendar fields follow in the same buffer. Each Put or U32 returns
// false when room runs out, the && chain stops at the first failure, and written is set only on
// success.
bool CCalendar::WriteCalendar(unsigned char* buf, unsigned int room, unsigned int& written) const
{
    unsigned int n = room;
    if (CItemBase::SerializeItem(buf, &n) != MESSAGE_ITEM_RET_OK) return false;
    CItemWriter w(buf, room);
    if (!w.Skip(n)) return false;
    bool ok = Put(*this, w, m_Summary) && Put(*this, w, m_Description) && Put(*this, w, m_Location) &&
              Put(*this, w, m_StartDate) && Put(*this, w, m_EndDate) &&
              w.U32(static_cast<uint32_t>(m_bAllDayEvent)) && w.U32(m_Sensitivity) && w.U32(m_BusyStatus) &&
              Put(*this, w, m_Recurrence);
    // Meeting fields follow in the order ReadCalendar expects: id length and bytes, flags,
    // intended busy status, organizer, attendees, attachments, remote id, reminder, categories.
    if (ok && m_versionFlags >= kVersionMeetingFields) {
        const uint32_t idSize = static_cast<uint32_t>(m_GlobalObjectId.GetSize());
        ok = w.U32(idSize) && w.Bytes(m_GlobalObjectId.GetData(), idSize) && w.U32(m_nFlags) &&
             w.U32(m_IntendedBusyStatus) && Put(*this, w, m_Organizer) && Put(*this, w, m_Attendees) &&
             Put(*this, w, m_attachments) && w.U64(m_OrigRemoteId) && w.U32(m_nReminderMinutes) &&
             Put(*this, w, m_Categories);
    }
    if (ok) written = w.Written();
    return ok;
}

// Mirror of WriteCalendar. The base part is read first, before m_versionFlags is tested for the
// meeting block. Fields are assigned as soon as they are read, so an error partway leaves earlier
// fields already changed; consumed is set only on success.
MESSAGE_ITEM_RET_CODE CCalendar::ReadCalendar(const unsigned char* buf, unsigned int available,
                                              unsigned int& consumed)
{
    unsigned int n = available;
    MESSAGE_ITEM_RET_CODE rc = CItemBase::AssignItem(buf, &n);
    if (rc != MESSAGE_ITEM_RET_OK) return rc;
    CItemReader r(buf, available);
    if (!r.Skip(n)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;

// Reads one field through Get and returns its error code from ReadCalendar at once; the macro is
// undefined right after use.
#define KAVRO_READ(x)                                                                                          \
    do {                                                                                                       \
        rc = Get(*this, r, x);                                                                                 \
        if (rc != MESSAGE_ITEM_RET_OK) return rc;                                                              \
    } while (0)

    KAVRO_READ(m_Summary);
    KAVRO_READ(m_Description);
    KAVRO_READ(m_Location);
    KAVRO_READ(m_StartDate);
    KAVRO_READ(m_EndDate);
    uint32_t allDay, sensitivity, busy;
    // The three words are read into temporaries and cast to their types as they stand, so any
    // 32-bit value is accepted.
    if (!r.U32(allDay) || !r.U32(sensitivity) || !r.U32(busy)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    m_bAllDayEvent = static_cast<int>(allDay);
    m_Sensitivity = static_cast<ECalSensitivity>(sensitivity);
    m_BusyStatus = static_cast<ECalBusyStatus>(busy);
    KAVRO_READ(m_Recurrence);

    if (m_versionFlags >= kVersionMeetingFields) {
        uint32_t idSize;
        // Has(idSize) confirms that many bytes remain before SetSize allocates, so a corrupt
        // length fails with BUFFER_TOO_SMALL instead of a large allocation; the 0x7FFFFFFF limit
        // keeps the cast to int non-negative.
        if (!r.U32(idSize) || !r.Has(idSize) || idSize > 0x7FFFFFFFu) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
        m_GlobalObjectId.SetSize(static_cast<int>(idSize));
        // A resize that fell short is reported as NO_MEMORY.
        if (m_GlobalObjectId.GetSize() != static_cast<int>(idSize)) return MESSAGE_ITEM_RET_NO_MEMORY;
        r.Bytes(m_GlobalObjectId.GetData(), idSize);
        uint32_t flags, intended;
        if (!r.U32(flags) || !r.U32(intended)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
        m_nFlags = flags;
        m_IntendedBusyStatus = static_cast<ECalBusyStatus>(intended);
        KAVRO_READ(m_Organizer);
        KAVRO_READ(m_Attendees);
        KAVRO_READ(m_attachments);
        uint32_t remoteLow = 0, remoteHigh = 0, reminder = 0;
        if (!r.U32(remoteLow) || !r.U32(remoteHigh) || !r.U32(reminder)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
        // The 64-bit remote id is rebuilt from a low word followed by a high word: low 0x10 and
        // high 0x1 give 0x100000010.
        m_OrigRemoteId = (static_cast<ULONGLONG>(remoteHigh) << 32) | remoteLow;
        m_nReminderMinutes = reminder;
        KAVRO_READ(m_Categories);
    }
#undef KAVRO_READ
    consumed = r.Consumed();
    return MESSAGE_ITEM_RET_OK;
}

unsigned int CCalendar::NeedSerializeSpace() const
{
    // SerializeItem uses this to reject a buffer before anything is written.
    return CalendarSpace();
}

MESSAGE_ITEM_RET_CODE CCalendar::SerializeItem(unsigned char* buf, unsigned int* size) const
{
    // A null size is a bad argument. An overflowing need or a *size below it yields
    // BUFFER_TOO_SMALL before buf is checked, so a null buf with too small a size reports the size
    // problem; on success *size becomes the number of bytes written.
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    const unsigned int need = NeedSerializeSpace();
    if (need == itemwire::ITEM_SIZE_OVERFLOW || *size < need) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    if (!buf) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    unsigned int written = 0;
    if (!WriteCalendar(buf, *size, written)) return MESSAGE_ITEM_RET_BUFFER_TOO_SMALL;
    *size = written;
    return MESSAGE_ITEM_RET_OK;
}

MESSAGE_ITEM_RET_CODE CCalendar::AssignItem(const unsigned char* buf, unsigned int* size)
{
    // *size is the available length on entry and the consumed length on success; on failure it is
    // left unchanged.
    if (!size) return MESSAGE_ITEM_RET_BAD_ARGUMENT;
    unsigned int consumed = 0;
    const MESSAGE_ITEM_RET_CODE rc = ReadCalendar(buf, *size, consumed);
    if (rc == MESSAGE_ITEM_RET_OK) *size = consumed;
    return rc;
}

// ---------------------------------------------------------------- digest

unsigned int CCalendar::MeetingClass() const
{
    // Maps the status to the digest class: 0 for none, 2 for either cancellation, 1 for every
    // other status.
    const EMeetingStatus status = GetMeetingStatus();
    if (status == MEETING_STATUS_NONE) return 0;
    if (status == MEETING_STATUS_CANCELED_RECEIVED || status == MEETING_STATUS_CANCELED_ORGANIZER) return 2;
    return 1;
}

unsigned int CCalendar::GlobalObjectIdCrc() const
{
    // CRC over the raw id bytes starting from 0, so an empty id gives 0.
    DWORD crc = 0;
    for (int i = 0; i < m_GlobalObjectId.GetSize(); ++i) CCrc32::CalcCrc32(m_GlobalObjectId[i], crc);
    return crc;
}

unsigned int CCalendar::SummaryCrc() const
{
    // Upper-casing a copy first makes the CRC ignore case; each UTF-16 unit then feeds its low
    // byte and then its high byte, so 'A' feeds 0x41 followed by 0x00.
    CRMString upper(m_Summary);
    upper.MakeUpper();
    DWORD crc = 0;
    for (int i = 0; i < upper.GetLength(); ++i) {
        const WCHAR c = upper[i];
        CCrc32::CalcCrc32(static_cast<unsigned char>(c & 0xFF), crc);
        CCrc32::CalcCrc32(static_cast<unsigned char>(c >> 8), crc);
    }
    return crc;
}

void CCalendar::MakeCalDigest(unsigned char out[8]) const
{
    // Items without a global object id are identified by start time and summary: the start as a
    // time_t in the first four bytes and SummaryCrc in the last four. With an id, MeetingClass
    // fills the first half and the id CRC the second.
    if (m_GlobalObjectId.GetSize() == 0) {
        WriteLE32(out, CRMUtils::SystemTime2TimeT(m_StartDate));
        WriteLE32(out + 4, SummaryCrc());
    } else {
        WriteLE32(out, MeetingClass());
        WriteLE32(out + 4, GlobalObjectIdCrc());
    }
}

MESSAGE_ITEM_RET_CODE CCalendar::GetDigest(CItemDigest& digest) const
{
    unsigned char data[8];
    MakeCalDigest(data);
    // The 8 bytes are stored under the calendar type; IsItemTheSame rejects digests of another
    // type or size.
    digest.Set(ITEM_TYPE_CALENDAR, data, sizeof(data), 1);
    return MESSAGE_ITEM_RET_OK;
}

int CCalendar::IsItemTheSame(const CItemDigest& digest, _EDigestCompareMode mode) const
{
    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    digest.GetRO(type, data, size);
    // Type, size 8 and a non-null payload are checked first; anything else is not the same item.
    if (type != ITEM_TYPE_CALENDAR || size != 8 || !data) return 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const uint32_t first = ReadLE32(bytes);
    const uint32_t second = ReadLE32(bytes + 4);
    // With an id of its own and any mode but DIGEST_COMPARE_START_AND_SUBJECT, only the id CRC in
    // the second half decides, so a moved start or renamed summary still matches; the meeting
    // class in the first half is not compared.
    if (m_GlobalObjectId.GetSize() != 0 && mode != DIGEST_COMPARE_START_AND_SUBJECT)
        return second == GlobalObjectIdCrc() ? 1 : 0;
    // Otherwise start time and summary CRC must both match, in the layout MakeCalDigest uses for
    // items without an id.
    return (first == CRMUtils::SystemTime2TimeT(m_StartDate) && second == SummaryCrc()) ? 1 : 0;
}

// ----------------------------------------------------------------- merge

MESSAGE_ITEM_RET_CODE CCalendar::Merge(const CItemBase* other, int fromDevice, int /*appendConflicts*/)
{
    // A null other is NO_DATA and a non-calendar item is BAD_ARGUMENT; neither changes this item.
    if (!other) return MESSAGE_ITEM_RET_NO_DATA;
    const CCalendar* next = dynamic_cast<const CCalendar*>(other);
    if (!next) return MESSAGE_ITEM_RET_BAD_ARGUMENT;

    // conflicts collects what the Merge helpers add under each label; only these eight fields take
    // part in the merge.
    CRMString conflicts;
    m_Summary = MergeStr(u"Summary", m_Summary, next->m_Summary, fromDevice, conflicts);
    m_Description = MergeStr(u"Notes", m_Description, next->m_Description, fromDevice, conflicts);
    m_Location = MergeStr(u"Location", m_Location, next->m_Location, fromDevice, conflicts);
    m_StartDate = MergeDates(u"StartDate", m_StartDate, next->m_StartDate, fromDevice, conflicts);
    m_EndDate = MergeDates(u"EndDate", m_EndDate, next->m_EndDate, fromDevice, conflicts);
    m_bAllDayEvent = MergeBOOL(u"AllDayEvent", m_bAllDayEvent, next->m_bAllDayEvent, fromDevice, conflicts);
    m_Sensitivity = MergeSensitivity(u"Sensitivity", m_Sensitivity, next->m_Sensitivity, fromDevice, conflicts);
    m_BusyStatus = MergeBusyStatus(u"BusyStatus", m_BusyStatus, next->m_BusyStatus, fromDevice, conflicts);
    // Appointments always keep their conflict notes, whatever the caller asks.
    if (!conflicts.IsEmpty()) {
        // Conflict notes are appended after m_Description has been merged, so its own merge cannot
        // overwrite them.
        m_Description += MakeConflictHeader();
        m_Description += conflicts;
    }
    return MESSAGE_ITEM_RET_OK;
}
