// The appointment item CCalendar and its value classes: CRecurrence (the
// repetition rule), CRecException (one changed or removed occurrence) and
// CExField (an extra field of an exception).
//
// Appointment body, after the 4-byte version word of CItemBase:
//   Summary, Description, Location (strings); StartDate, EndDate (16 bytes
//   each); AllDayEvent, Sensitivity, BusyStatus (u32 each); the recurrence
//   block; then, from format version 3 on: global object id (u32 byte count,
//   bytes), Flags (u32), IntendedBusyStatus (u32), Organizer (recipient),
//   Attendees (list of recipients), attachments (list of attachment bodies),
//   OrigRemoteId (u64), ReminderMinutes (u32), Categories (list of strings).
//
// Recurrence block: the 76-byte fixed part (offsets below), a u16 exception
// count, then each exception in CRecException's form:
//   BaseDate, ExStart, ExEnd (16 bytes each), Kind (u16), L (u32: the text's
//   byte length with its terminating 0, or 0 for an empty text), L bytes of
//   UTF-16LE text, a u16 field count, then each CExField:
//   Id (u32), Size (u32), Tag (u16), Size bytes of data.
//
// Every reader takes the bytes available and never reads beyond them; counts
// and lengths are checked against what remains before anything is sized or
// allocated (an exception takes 56 bytes at least, a field 10).
//
// Threads: plain values; no object may be used by two threads at once without
// the caller's lock.
#pragma once

#include <cstdint>

#include "Common/RMArray.h"
#include "Common/RMString.h"
#include "Items/ItemBase.h"
#include "Items/ItemDigest.h"
#include "Items/Recipient.h"
#include "Platform/PlatformTypes.h"

namespace itemwire {
// Recurrence block layout.
constexpr uint32_t kRecOffRecurrent = 0;
constexpr uint32_t kRecOffRecType = 4;
constexpr uint32_t kRecOffWeekDaysMask = 8;
constexpr uint32_t kRecOffInterval = 12;
constexpr uint32_t kRecOffWeekNo = 16;
constexpr uint32_t kRecOffTermType = 20;
constexpr uint32_t kRecOffOccNo = 24;
constexpr uint32_t kRecOffStartMin = 28;
constexpr uint32_t kRecOffEndMin = 32;
constexpr uint32_t kRecOffStartDate = 36;
constexpr uint32_t kRecOffEndDate = 52;
constexpr uint32_t kRecOffDayOfMonth = 68;
constexpr uint32_t kRecOffMonthOfYear = 72;
constexpr uint32_t kRecFixedSize = 76;
constexpr uint32_t kRecHeaderSize = 78;  // fixed part + u16 exception count

// Smallest exception: three dates, kind, text length 0, field count.
constexpr uint32_t kMinRecExceptionSize = 56;
// Smallest extra field: id, size, tag, no data.
constexpr uint32_t kMinExFieldSize = 10;
}  // namespace itemwire

// An extra field of a recurrence exception. The meaning of Id, Tag and Data is
// the server's; the handset carries them. The field owns a private heap copy
// of its data.
class CExField {
public:
    CExField() = default;
    // Stores id and a copy of `size` bytes of `data` (no data when `data` is
    // null or `size` is not positive); Tag 0.
    CExField(unsigned int id, const unsigned char* data, int size);
    CExField(const CExField& other);
    CExField& operator=(const CExField& other);
    ~CExField();

    // Replaces id and data as the constructor does; Tag becomes 0.
    void Init(unsigned int id, const unsigned char* data, int size);

    unsigned int GetId() const { return m_nId; }
    void SetId(unsigned int id) { m_nId = id; }
    const unsigned char* GetData() const { return m_pData; }
    unsigned int GetSize() const { return m_nSize; }
    unsigned int GetTag() const { return m_nTag; }
    void SetTag(unsigned int tag) { m_nTag = tag; }

    // Id, size, the serialized (low 16) bits of Tag and the data bytes.
    bool operator==(const CExField& other) const;
    bool operator!=(const CExField& other) const { return !(*this == other); }

    // Size + 10 (itemwire::ITEM_SIZE_OVERFLOW if that does not fit 32 bits).
    unsigned int GetSerializeSize() const;
    // Writes the field into `out` of `room` bytes; returns the bytes written,
    // 0 when `out` is null or the room is too small (nothing written then).
    unsigned int ToBuffer(unsigned char* out, unsigned int room) const;
    // Reads a field from `in` holding `available` bytes; returns the bytes
    // consumed, 0 when `in` is null, the field runs past `available`, or its
    // data cannot be allocated (the field is unchanged then).
    unsigned int FromBuffer(const unsigned char* in, unsigned int available);

private:
    void Free();

    unsigned int m_nId = 0;
    unsigned char* m_pData = nullptr;
    unsigned int m_nSize = 0;
    unsigned int m_nTag = 0;  // only the low 16 bits travel
};

typedef CRMArray<CExField, CExField&> CExFieldArray;

// One exception of a recurring appointment, as the server describes it. The
// handset carries exceptions, counts them and looks them up by BaseDate; it
// neither creates nor applies them.
class CRecException {
public:
    CRecException();
    CRecException(const CRecException& other);
    CRecException& operator=(const CRecException& other);
    ~CRecException() = default;

    const SYSTEMTIME& GetBaseDate() const { return m_BaseDate; }
    void SetBaseDate(const SYSTEMTIME& date) { m_BaseDate = date; }
    const SYSTEMTIME& GetExStart() const { return m_ExStart; }
    void SetExStart(const SYSTEMTIME& date) { m_ExStart = date; }
    const SYSTEMTIME& GetExEnd() const { return m_ExEnd; }
    void SetExEnd(const SYSTEMTIME& date) { m_ExEnd = date; }
    const CRMString& GetText() const { return m_Text; }
    void SetText(const CRMString& text) { m_Text = text; }
    unsigned int GetKind() const { return m_nKind; }
    void SetKind(unsigned int kind) { m_nKind = kind; }
    CExFieldArray& GetExFields() { return m_ExFields; }
    const CExFieldArray& GetExFields() const { return m_ExFields; }
    void SetExFields(const CExFieldArray& fields) { m_ExFields.Copy(fields); }

    // Every serialized member: the three date-times (all 16 bytes), the text,
    // the low 16 bits of Kind and the fields in order.
    bool operator==(const CRecException& other) const;
    bool operator!=(const CRecException& other) const { return !(*this == other); }

    // 56 + L + every field's size (itemwire::ITEM_SIZE_OVERFLOW on overflow).
    unsigned int GetSerializeSize() const;
    // Writes the exception into `out` of `room` bytes; returns the bytes
    // written, 0 when `out` is null or the room is too small.
    unsigned int ToBuffer(unsigned char* out, unsigned int room) const;
    // Reads an exception from `in` holding `available` bytes and appends its
    // fields to ExFields; returns the bytes consumed, 0 when `in` is null or
    // any length or count runs past `available` (the members read before the
    // failing one stay; callers drop the exception).
    unsigned int FromBuffer(const unsigned char* in, unsigned int available);

private:
    SYSTEMTIME m_BaseDate;
    SYSTEMTIME m_ExStart;
    SYSTEMTIME m_ExEnd;
    CRMString m_Text;
    unsigned int m_nKind;  // only the low 16 bits travel
    CExFieldArray m_ExFields;
};

typedef CRMArray<CRecException, CRecException&> CRecExceptionArray;

enum E_REC_TYPE : uint32_t {
    REC_TYPE_DAILY = 0,
    REC_TYPE_WEEKLY = 1,
    REC_TYPE_MONTHLY = 2,
    REC_TYPE_YEARLY = 3,
};

enum E_REC_TERMINATE_TYPE : uint32_t {
    REC_TERMINATE_BY_DATE = 0,
    REC_TERMINATE_BY_COUNT = 1,
    REC_TERMINATE_NEVER = 2,
};

// The repetition rule of an appointment. A new rule has every member zero and
// no exceptions (not recurrent). Copies carry the exceptions.
class CRecurrence {
public:
    CRecurrence();
    CRecurrence(const CRecurrence& other);
    CRecurrence& operator=(const CRecurrence& other);
    ~CRecurrence() = default;

    int GetRecurrent() const { return m_bRecurrent; }
    void SetRecurrent(int recurrent) { m_bRecurrent = recurrent; }
    E_REC_TYPE GetRecType() const { return m_RecType; }
    void SetRecType(E_REC_TYPE type) { m_RecType = type; }
    // Bit 0 Sunday ... bit 6 Saturday.
    unsigned int GetWeekDaysMask() const { return m_nWeekDaysMask; }
    void SetWeekDaysMask(unsigned int mask) { m_nWeekDaysMask = mask; }
    unsigned int GetInterval() const { return m_nInterval; }
    void SetInterval(unsigned int interval) { m_nInterval = interval; }
    // 1 to 5 (5 = last) for the n-th weekday forms, 0 for day-of-month forms.
    unsigned int GetWeekNo() const { return m_nWeekNo; }
    void SetWeekNo(unsigned int weekNo) { m_nWeekNo = weekNo; }
    E_REC_TERMINATE_TYPE GetTermType() const { return m_TermType; }
    void SetTermType(E_REC_TERMINATE_TYPE type) { m_TermType = type; }
    unsigned int GetOccNo() const { return m_nOccNo; }
    void SetOccNo(unsigned int occNo) { m_nOccNo = occNo; }
    // Minutes after midnight (EndMin 1440 for all-day).
    unsigned int GetStartMin() const { return m_nStartMin; }
    void SetStartMin(unsigned int minutes) { m_nStartMin = minutes; }
    unsigned int GetEndMin() const { return m_nEndMin; }
    void SetEndMin(unsigned int minutes) { m_nEndMin = minutes; }
    SYSTEMTIME& GetStartDate() { return m_StartDate; }
    const SYSTEMTIME& GetStartDate() const { return m_StartDate; }
    void SetStartDate(const SYSTEMTIME& date) { m_StartDate = date; }
    // wYear 0 when the rule has no last day.
    SYSTEMTIME& GetEndDate() { return m_EndDate; }
    const SYSTEMTIME& GetEndDate() const { return m_EndDate; }
    void SetEndDate(const SYSTEMTIME& date) { m_EndDate = date; }
    unsigned int GetDayOfMonth() const { return m_nDayOfMonth; }
    void SetDayOfMonth(unsigned int day) { m_nDayOfMonth = day; }
    unsigned int GetMonthOfYear() const { return m_nMonthOfYear; }
    void SetMonthOfYear(unsigned int month) { m_nMonthOfYear = month; }
    CRecExceptionArray& GetExceptions() { return m_Exceptions; }
    const CRecExceptionArray& GetExceptions() const { return m_Exceptions; }
    void SetExceptions(const CRecExceptionArray& exceptions) { m_Exceptions.Copy(exceptions); }

    // Between stored minute values and minutes after local midnight; both
    // return their argument unchanged.
    static unsigned int ConvertGMTtoMidnightMin(unsigned int minutes) { return minutes; }
    static unsigned int ConvertMidnightMinToGMT(unsigned int minutes) { return minutes; }

    // The last day the rule can reach: EndDate for rules that end by date;
    // for rules that end by count, EndDate when its year is set, otherwise
    // StartDate + OccNo x (1, 7, 31 or 366 days for daily, weekly, monthly,
    // yearly; nothing for another RecType), a bound rather than the exact last
    // occurrence (Interval is not used); 4500-12-31 23:59 for any other
    // termination and for every bound beyond it.
    SYSTEMTIME CalcEndDate() const;
    // Index of the first exception whose BaseDate has the year, month and day
    // of `date` (the time of day is ignored), or -1.
    int FindBaseDate(const SYSTEMTIME& date) const;

    // The nine 32-bit members from Recurrent to EndMin, StartDate, EndDate
    // (date-times without the day of week), DayOfMonth, MonthOfYear and the
    // number of exceptions (not their contents).
    bool operator==(const CRecurrence& other) const;
    bool operator!=(const CRecurrence& other) const { return !(*this == other); }

    // The 76 bytes of the fixed part, at the offsets in itemwire.
    void WriteFixedPart(unsigned char* out) const;
    void ReadFixedPart(const unsigned char* in);

    // The value CalcEndDate gives to open-ended rules: 4500-12-31 23:59:00.000.
    static SYSTEMTIME NoEndDate();

private:
    int m_bRecurrent;
    E_REC_TYPE m_RecType;
    unsigned int m_nWeekDaysMask;
    unsigned int m_nInterval;
    unsigned int m_nWeekNo;
    E_REC_TERMINATE_TYPE m_TermType;
    unsigned int m_nOccNo;
    unsigned int m_nStartMin;
    unsigned int m_nEndMin;
    SYSTEMTIME m_StartDate;
    SYSTEMTIME m_EndDate;
    unsigned int m_nDayOfMonth;
    unsigned int m_nMonthOfYear;
    CRecExceptionArray m_Exceptions;
};

typedef CRMArray<CRecipient, CRecipient&> CRecipientArray;
typedef CRMArray<CRMString, CRMString&> CRMStringArray;
typedef CRMArray<unsigned char, unsigned char&> CByteArray;

// An appointment (ITEM_TYPE_CALENDAR), and the base of the meeting classes.
class CCalendar : public CItemBase {
public:
    // Carried in bits 4 to 7 of Flags, not interpreted on the handset.
    enum EImportance : uint32_t {
        IMPORTANCE_LOW = 0,
        IMPORTANCE_NORMAL = 1,
        IMPORTANCE_HIGH = 2,
    };
    // Bits 8 to 11 of Flags.
    enum EMeetingStatus : uint32_t {
        MEETING_STATUS_NONE = 0,               // not a meeting
        MEETING_STATUS_ORGANIZER = 1,          // the account's owner organizes it
        MEETING_STATUS_RECEIVED = 3,           // someone else organizes it
        MEETING_STATUS_CANCELED_RECEIVED = 5,  // canceled, someone else organizes it
        MEETING_STATUS_CANCELED_ORGANIZER = 7, // canceled, the owner organizes it
    };
    // Format version from which the meeting members, attachments and the
    // other later fields are part of the body.
    static constexpr unsigned int kVersionMeetingFields = 3;
    static constexpr unsigned int kDefaultOrigRemoteId = 0xFFFFFFFFu;

    CCalendar();
    // A full copy, OrigRemoteId included.
    CCalendar(const CCalendar& other);
    // Copies every member except OrigRemoteId, which keeps this object's value.
    CCalendar& operator=(const CCalendar& other);
    ~CCalendar() override;

    // Attendees, attachments, Summary, Description (a trailing line break does
    // not count), Location, StartDate, EndDate, AllDayEvent (as booleans),
    // Sensitivity, BusyStatus, IntendedBusyStatus, Recurrence, global object
    // id, Flags, Organizer and ReminderMinutes; not OrigRemoteId or Categories.
    bool operator==(const CCalendar& other) const;
    bool operator!=(const CCalendar& other) const { return !(*this == other); }

    const CRMString& GetSummary() const { return m_Summary; }
    void SetSummary(const CRMString& text) { m_Summary = text; }
    const CRMString& GetDescription() const { return m_Description; }
    void SetDescription(const CRMString& text) { m_Description = text; }
    const CRMString& GetLocation() const { return m_Location; }
    void SetLocation(const CRMString& text) { m_Location = text; }
    void GetStartDate(SYSTEMTIME& date) const { date = m_StartDate; }
    void SetStartDate(const SYSTEMTIME& date) { m_StartDate = date; }
    void GetEndDate(SYSTEMTIME& date) const { date = m_EndDate; }
    void SetEndDate(const SYSTEMTIME& date) { m_EndDate = date; }
    void GetRecurrence(CRecurrence& recurrence) const { recurrence = m_Recurrence; }
    void SetRecurrence(const CRecurrence& recurrence) { m_Recurrence = recurrence; }
    int GetAllDayEvent() const { return m_bAllDayEvent; }
    void SetAllDayEvent(int allDay) { m_bAllDayEvent = allDay; }
    ECalSensitivity GetSensitivity() const { return m_Sensitivity; }
    void SetSensitivity(ECalSensitivity sensitivity) { m_Sensitivity = sensitivity; }
    ECalBusyStatus GetBusyStatus() const { return m_BusyStatus; }
    void SetBusyStatus(ECalBusyStatus status) { m_BusyStatus = status; }
    ECalBusyStatus GetIntendedBusyStatus() const { return m_IntendedBusyStatus; }
    void SetIntendedBusyStatus(ECalBusyStatus status) { m_IntendedBusyStatus = status; }

    // Replaces the global object id by a copy of `size` bytes (none when
    // `data` is null).
    void SetGlobaObjectId(const unsigned char* data, unsigned int size);
    // Points `out` at the id bytes (owned by this object, valid until it
    // changes) and returns their count.
    unsigned int GetGlobaObjectId(const unsigned char*& out) const;

    unsigned int GetFlags() const { return m_nFlags; }
    void SetFlags(unsigned int flags) { m_nFlags = flags; }
    int GetRead() const { return (m_nFlags & kFlagRead) ? 1 : 0; }
    void SetRead(int read);
    EImportance GetImportance() const;
    void SetGetImportance(EImportance importance);
    EMeetingStatus GetMeetingStatus() const;
    void SetMeetingStatus(EMeetingStatus status);
    // The masked bit: non-zero when a response is requested.
    unsigned int GetRequested() const { return m_nFlags & kFlagRequested; }
    void SetRequested(int requested);

    const CRecipient& GetOrganizer() const { return m_Organizer; }
    void SetOrganizer(const CRecipient& organizer) { m_Organizer = organizer; }
    CRecipientArray& GetAttendees() { return m_Attendees; }
    const CRecipientArray& GetAttendees() const { return m_Attendees; }
    void SetAttendees(const CRecipientArray& attendees) { m_Attendees.Copy(attendees); }
    ULONGLONG GetOrigRemoteId() const { return m_OrigRemoteId; }
    void SetOrigRemoteId(ULONGLONG id) { m_OrigRemoteId = id; }
    unsigned int GetReminderMinutes() const { return m_nReminderMinutes; }
    void SetReminderMinutes(unsigned int minutes) { m_nReminderMinutes = minutes; }
    // Fills `out` with a copy of the categories.
    void GetCategories(CRMStringArray& out) const { out.Copy(m_Categories); }
    void SetCategories(const CRMStringArray& categories) { m_Categories.Copy(categories); }

    unsigned int NeedSerializeSpace() const override;
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size) override;
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const override;

    // 8 bytes of type 2. Without a global object id: StartDate as a 32-bit
    // time_t, then the CRC of the upper-cased Summary; with one: the meeting
    // class (0 not a meeting, 2 canceled, 1 otherwise), then the id's CRC.
    MESSAGE_ITEM_RET_CODE GetDigest(CItemDigest& digest) const override;
    // A type-2, 8-byte digest only. With a global object id here and `mode`
    // not DIGEST_COMPARE_START_AND_SUBJECT: the id CRCs match. Otherwise the
    // start time and the CRC of the upper-cased Summary both match.
    int IsItemTheSame(const CItemDigest& digest, _EDigestCompareMode mode) const override;
    using CItemBase::IsItemTheSame;
    // Folds `other`'s Summary, Description ("Notes"), Location, StartDate,
    // EndDate, AllDayEvent, Sensitivity and BusyStatus into this appointment;
    // conflict lines (after the header) are always appended to Description.
    // 2004 when `other` is null.
    MESSAGE_ITEM_RET_CODE Merge(const CItemBase* other, int fromDevice, int appendConflicts) override;

    // Meeting class of the digest: 0, 1 or 2 as above.
    unsigned int MeetingClass() const;
    // The CRC register (start 0, no inversion) over the global object id.
    unsigned int GlobalObjectIdCrc() const;
    // The CRC register over the upper-cased Summary's UTF-16LE bytes.
    unsigned int SummaryCrc() const;

protected:
    static constexpr unsigned int kFlagRead = 0x1;
    static constexpr unsigned int kImportanceShift = 4;
    static constexpr unsigned int kMeetingStatusShift = 8;
    static constexpr unsigned int kNibble = 0xF;
    static constexpr unsigned int kFlagRequested = 0x1000;

    // The appointment part shared with the meeting classes: its size, and the
    // body written or read through the given cursor (the version word
    // included). The version governing the later fields is m_versionFlags,
    // which ReadCalendar takes from the input first.
    unsigned int CalendarSpace() const;
    bool WriteCalendar(unsigned char* buf, unsigned int room, unsigned int& written) const;
    MESSAGE_ITEM_RET_CODE ReadCalendar(const unsigned char* buf, unsigned int available, unsigned int& consumed);
    // Every appointment member but OrigRemoteId, and the base part.
    void CopyCalendarPart(const CCalendar& other);
    // The 8 digest bytes for this appointment.
    void MakeCalDigest(unsigned char out[8]) const;

    CRMString m_Summary;
    CRMString m_Description;
    CRMString m_Location;
    SYSTEMTIME m_StartDate;
    SYSTEMTIME m_EndDate;
    CRecurrence m_Recurrence;
    int m_bAllDayEvent;
    ECalSensitivity m_Sensitivity;
    ECalBusyStatus m_BusyStatus;
    ECalBusyStatus m_IntendedBusyStatus;
    CByteArray m_GlobalObjectId;
    unsigned int m_nFlags;
    CRecipient m_Organizer;
    CRecipientArray m_Attendees;
    ULONGLONG m_OrigRemoteId;
    unsigned int m_nReminderMinutes;
    CRMStringArray m_Categories;
};

// The shared equality of date-times: year, month, day, hour, minute, second
// and millisecond; the day of the week is ignored.
bool ItemDatesEqual(const SYSTEMTIME& a, const SYSTEMTIME& b);
