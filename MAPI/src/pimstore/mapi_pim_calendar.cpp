// Appointments in the contacts/calendar database: reading, writing, listing, the
// global-object-id index and the times of a change report.
//
// Dates: the database keeps local wall time, the engine UTC. A timed appointment's
// start and end are converted both ways with the offset in force at the converted
// instant; an all-day appointment's dates only for the peers that carry all-day
// dates in UTC (kinds 1 and 5). The rule's first and last day follow the
// appointment's dates; its times of day are converted only for kind 5, on the rule's
// first day, so that a rule's stored values do not depend on today's date.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Items/Calendar.h"
#include "Items/Meeting.h"
#include "MAPI/src/pimstore/mapi_helpers.h"
#include "MAPI/src/pimstore/mapi_impl.h"
#include "MAPI/src/pimstore/pim_helpers.h"
#include "Platform/WindowTree.h"

using namespace plat;
using namespace pimimpl;

namespace {

// SaveCalendarAttrib compares the item's reminder value with this code and writes
// kDefaultReminderMinutes (15) in its place. Any other nonzero value is written as a count of
// minutes.
constexpr unsigned int kDefaultReminderCode = 0x5AE980E1u;  // "the handset's default reminder"
constexpr LONG kDefaultReminderMinutes = 15;

// Turns a stored busy code into the engine's status: 0 is free, 1 tentative, 3 out of office, and
// every other value, 2 included, is busy. Reading, writing and CorrectBusyStatus all go through
// this one table.
ECalBusyStatus MapBusy(LONG value)
{
    switch (value) {
    case 0:
        return BUSY_FREE;
    case 1:
        return BUSY_TENTATIVE;
    case 3:
        return BUSY_OUT_OF_OFFICE;
    default:
        return BUSY_BUSY;
    }
}

// A 32-bit time_t of an engine date; 0 for an empty date, 0xFFFFFFFF past 2106.
uint32_t TimeTOf(const SYSTEMTIME& st)
{
    // An empty date (year 0) gives 0, so DescribeAppointment stores 0 for an item without a start.
    if (st.wYear == 0)
        return 0;
    FILETIME ft{};
    if (!CRMUtils::SystemTimeToFileTime(&st, &ft))
        return 0;
    // Joins the two halves into one count of 100-nanosecond intervals since 1601-01-01.
    const ULONGLONG t = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // kEpoch is the number of 100-nanosecond intervals from 1601-01-01 to 1970-01-01. Earlier
    // dates return 0 instead of wrapping around.
    constexpr ULONGLONG kEpoch = 116444736000000000ull;
    if (t < kEpoch)
        return 0;
    // Worked: a FILETIME of kEpoch + 864000000000 gives 86400 seconds, which is 1970-01-02. Counts
    // beyond 32 bits saturate at 0xFFFFFFFF.
    const ULONGLONG seconds = (t - kEpoch) / 10000000ull;
    return seconds > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
}

// Minutes after midnight moved between local time and UTC on `day` (its date only).
unsigned int ShiftMinutes(const SYSTEMTIME& day, unsigned int minutes, bool toUtc)
{
    if (minutes >= 1440 || day.wYear == 0)
        return minutes;
    // Only the date of `day` is kept and the time comes from `minutes`, so the offset used is the
    // one in force on that date at that time.
    SYSTEMTIME st = day;
    st.wHour = static_cast<WORD>(minutes / 60);
    st.wMinute = static_cast<WORD>(minutes % 60);
    st.wSecond = 0;
    st.wMilliseconds = 0;
    if (!(toUtc ? LocalToUtc(st) : UtcToLocal(st)))
        return minutes;
    // The shifted date is dropped. For example, 01:00 local at UTC+2 becomes 23:00 of the day
    // before and is returned as 1380, so a shift across midnight wraps within 0..1439.
    return st.wHour * 60u + st.wMinute;
}

// Days since 1970-01-01 of a date (proleptic Gregorian).
long DayNumber(const SYSTEMTIME& st)
{
    long y = st.wYear;
    const long m = st.wMonth;
    y -= m <= 2;
    // era is the 400-year block holding the year, rounded toward minus infinity for negative
    // years.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    // doy is the day within the March-based year: March 1 gives 0 and January 1 gives 306.
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + st.wDay - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Worked: 1970-01-01 gives y = 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 × 146097 +
    // 135080 − 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Day 0 was a Thursday, so (0 % 7 + 11) % 7 = 4. The +11 keeps negative days non-negative, because
// % keeps the sign: −1 gives (−1 + 11) % 7 = 3, a Wednesday.
int Weekday(long dayNumber) { return static_cast<int>(((dayNumber % 7) + 11) % 7); }  // 0 = Sunday

int DaysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule: February of 2024 and of 2000 gets 29 days, February of 1900 gets 28.
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    // month is expected in 1..12. The % 12 keeps the table index in range.
    return days[(month - 1) % 12];
}

// Whether `date` is the n-th (5: last) weekday of the mask in its month.
bool IsNthWeekday(const SYSTEMTIME& date, unsigned int mask, unsigned int n)
{
    // Weekday bit 0 is Sunday, the same bit order as the rule's weekday mask.
    const int weekday = Weekday(DayNumber(date));
    if (!(mask & (1u << weekday)))
        return false;
    // n of 5 or more means "last": the date must lie in the final seven days of its month. For
    // example, 2024-01-29 qualifies because 29 + 7 > 31.
    if (n >= 5)
        return date.wDay + 7 > DaysInMonth(date.wYear, date.wMonth);
    // Otherwise days 1..7 are the first such weekday and days 8..14 the second. An n of 0 never
    // matches.
    return n >= 1 && (date.wDay - 1) / 7 + 1 == static_cast<int>(n);
}

// Whether an occurrence of the rule starts at `base` (both in the rule's basis):
// the exceptions of the server name occurrences by their original start.
bool IsOccurrenceStart(const CRecurrence& rule, const SYSTEMTIME& base)
{
    // Base dates and the rule's start are compared as they stand; GetCalendarAttrib reads both
    // with the same conversion flag.
    const SYSTEMTIME& first = rule.GetStartDate();
    if (base.wYear == 0 || first.wYear == 0)
        return false;
    // Every occurrence begins at the rule's first start time. A base with another hour or minute
    // is therefore rejected before any date arithmetic.
    if (base.wHour != first.wHour || base.wMinute != first.wMinute)
        return false;
    const long day = DayNumber(base);
    const long firstDay = DayNumber(first);
    if (day < firstDay)
        return false;
    // An interval of 0 counts as 1 in the divisions below, so no branch divides by zero.
    const unsigned int interval = rule.GetInterval() ? rule.GetInterval() : 1;
    const unsigned int mask = rule.GetWeekDaysMask();
    // Month distance from the first occurrence: from 2024-11 to 2025-02 gives 1 × 12 + (2 − 11) =
    // 3.
    const long months = (base.wYear - first.wYear) * 12L + (base.wMonth - first.wMonth);
    switch (rule.GetRecType()) {
    case REC_TYPE_DAILY:
        // A daily rule with interval 0 means every day in the weekday mask. SaveCalendarAttrib
        // writes such a rule as weekly with interval 1, and this check matches that form.
        if (rule.GetInterval() == 0)
            return (mask & (1u << Weekday(day))) != 0;
        return (day - firstDay) % interval == 0;
    case REC_TYPE_WEEKLY: {
        // The week index counts from the Sunday that opens each week, so a Saturday and the Sunday
        // after it fall into different weeks.
        const long week = (day - Weekday(day)) / 7;
        const long firstWeek = (firstDay - Weekday(firstDay)) / 7;
        return (mask & (1u << Weekday(day))) != 0 && (week - firstWeek) % interval == 0;
    }
    // Monthly: the month distance must be a multiple of the interval. The date must then be the
    // fixed day of the month or, when that is 0, the n-th weekday.
    case REC_TYPE_MONTHLY:
        if (months % interval != 0)
            return false;
        return rule.GetDayOfMonth() ? base.wDay == rule.GetDayOfMonth() : IsNthWeekday(base, mask, rule.GetWeekNo());
    // Yearly: the date must be in the rule's month. Whole years come from months / 12, so 24
    // months with an interval of 2 matches.
    case REC_TYPE_YEARLY:
        if (base.wMonth != rule.GetMonthOfYear() || (months / 12) % interval != 0)
            return false;
        return rule.GetDayOfMonth() ? base.wDay == rule.GetDayOfMonth() : IsNthWeekday(base, mask, rule.GetWeekNo());
    }
    // A recurrence type outside the four handled ones never matches.
    return false;
}

// Logs the id as space-separated hex pairs at level 2: the bytes 0x0A 0xFF become "0a ff ",
// followed by a closing quote.
void LogGlobalId(DbgLogger* m_pLogger, const char* prefix, const unsigned char* id, unsigned int length)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text(prefix);
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[id[i] >> 4];
        text += kHex[id[i] & 15];
        text += ' ';
    }
    text += "'\r\n";
    PIMLOG(2) << text.c_str();
}

// Holds a GetProps block of the database.
struct PropBlock {
    // Buffer that GetProps allocates; the destructor frees it with MAPIFreeBuffer, so every return
    // path in the callers releases it.
    CEPROPVAL* values = nullptr;
    ~PropBlock()
    {
        if (values)
            MAPIFreeBuffer(values);
    }
    // count must equal the number of ids that were requested. An id of 0 never matches, so an
    // unresolved named property reads as absent, and so does any entry flagged CEDB_PROPNOTFOUND.
    // The first match wins.
    const CEPROPVAL* Find(CEPROPID id, WORD count) const
    {
        if (!values || !id)
            return nullptr;
        for (WORD i = 0; i < count; ++i)
            if (values[i].propid == id && !(values[i].wFlags & CEDB_PROPNOTFOUND))
                return &values[i];
        return nullptr;
    }
};

}  // namespace

// Looks up the id for the name with its type, creating the name when the store lacks it. Returns 0
// without an application object or on failure. Callers cache the result in a member and try again
// while it is 0.
CEPROPID CMapiImpl::PoomNamedProp(const WCHAR* name, WORD type)
{
    if (!m_pPoomApp)
        return 0;
    CEPROPID id = 0;
    LPCWSTR names[1] = {name};
    if (FAILED(m_pPoomApp->GetIDsFromNames(1, names, type | PIM_CREATE, &id)))
        return 0;
    return id;
}

// The peer kind is read under the account lock. Kinds 1, 2 and 5 carry recurrence rules, and kinds
// 1 and 5 carry all-day dates in UTC.
int CMapiImpl::PeerKind()
{
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    return static_cast<int>(m_PeerMAPI);
}

// Reads the calendar folder's sync rule on every call. When it is off, both reading and writing
// leave the body untouched.
bool CMapiImpl::SyncCalendarBody()
{
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    CMASyncRules rules;
    m_Account.GetRulesForFolderType(FOLDER_TYPE_CALENDAR, rules);
    return rules.m_bSyncBody != 0;
}

// ------------------------------------------------------------------ reading

void CMapiImpl::GetCalendarAttrib(IAppointment* appointment, CCalendar* item)
{
    // Fills the item in this order: reminder, texts, all-day flag and times, busy state,
    // recurrence rule with its exceptions, and then the global id, organizer, meeting status and
    // attendees from the recipients and named properties.
    const int kind = PeerKind();
    const bool allDayInUtc = kind == 1 || kind == 5;
    // Named properties are resolved on first use and cached. An unresolved one stays 0 and is
    // skipped by PropBlock::Find.
    if (!m_propOrgEmail)
        m_propOrgEmail = PoomNamedProp(u"AirSync:ApptOrgEmail", CEVT_LPWSTR);
    if (!m_propIntendedBusy)
        m_propIntendedBusy = PoomNamedProp(u"Kavro:IntendedBusyStatus", CEVT_I4);
    const CEPROPID orgEmailId = m_propOrgEmail;
    const CEPROPID intendedBusyId = m_propIntendedBusy;

    VARIANT_BOOL flag = VARIANT_FALSE;
    LONG number = 0;
    // A reminder that is not set, or whose minutes cannot be read, is stored as 0; the write path
    // turns 0 back into "no reminder".
    if (SUCCEEDED(appointment->get_ReminderSet(&flag)) && flag &&
        SUCCEEDED(appointment->get_ReminderMinutesBeforeStart(&number)))
        item->SetReminderMinutes(static_cast<unsigned int>(number));
    else
        item->SetReminderMinutes(0);

    {
        Bstr text;
        // The same Bstr is refilled through out() for each call.
        if (SUCCEEDED(appointment->get_Subject(text.out())))
            item->SetSummary(text.str());
        // A null location leaves the item's location as it was.
        if (SUCCEEDED(appointment->get_Location(text.out())) && !text.isNull())
            item->SetLocation(text.str());
        if (SyncCalendarBody() && SUCCEEDED(appointment->get_Body(text.out())))
            item->SetDescription(text.str());
    }

    // flag is reset to false before the call, so a failed get_AllDayEvent counts as a timed
    // appointment.
    flag = VARIANT_FALSE;
    appointment->get_AllDayEvent(&flag);
    const bool allDay = flag != VARIANT_FALSE;
    item->SetAllDayEvent(allDay ? 1 : 0);
    const bool convert = !allDay || allDayInUtc;

    DATE start = 0, end = 0;
    if (SUCCEEDED(appointment->get_Start(&start)))
        item->SetStartDate(ReadPimDate(start, convert, allDay));
    if (SUCCEEDED(appointment->get_End(&end))) {
        // The OS version is compared as major × 100 + minor, so 4.21 gives 421. Only all-day ends
        // on versions below 5.00 pass −1 as the extra argument.
        const bool before500 = m_nOsMajor * 100 + m_nOsMinor < 500;
        item->SetEndDate(ReadPimDate(end, convert, allDay, allDay && before500 ? -1 : 0));
    }

    if (SUCCEEDED(appointment->get_Sensitivity(&number)))
        item->SetSensitivity(number >= 0 && number <= 3 ? static_cast<ECalSensitivity>(number) : SENSITIVITY_NONE);
    if (SUCCEEDED(appointment->get_BusyStatus(&number))) {
        item->SetBusyStatus(MapBusy(number));
        item->SetIntendedBusyStatus(MapBusy(number));
    }

    CRecurrence rule;
    // The item stays non-recurring unless the peer kind carries rules and the pattern can be read.
    rule.SetRecurrent(0);
    VARIANT_BOOL recurring = VARIANT_FALSE;
    Ref<IRecurrencePattern> pattern;
    if ((kind == 1 || kind == 2 || kind == 5) && SUCCEEDED(appointment->get_IsRecurring(&recurring)) && recurring &&
        SUCCEEDED(appointment->GetRecurrencePattern(pattern.out()))) {
        rule.SetRecurrent(1);
        LONG type = 0, interval = 0, mask = 0, dayOfMonth = 0, instance = 0, month = 0;
        pattern->get_RecurrenceType(&type);
        pattern->get_Interval(&interval);
        pattern->get_DayOfWeekMask(&mask);
        pattern->get_DayOfMonth(&dayOfMonth);
        pattern->get_Instance(&instance);
        pattern->get_MonthOfYear(&month);
        // The interval is set before the switch; the yearly cases then overwrite it with 1.
        rule.SetInterval(static_cast<unsigned int>(interval));
        switch (type) {
        case olRecursDaily:
            rule.SetRecType(REC_TYPE_DAILY);
            rule.SetWeekDaysMask(static_cast<unsigned int>(mask));
            break;
        case olRecursWeekly:
            rule.SetRecType(REC_TYPE_WEEKLY);
            rule.SetWeekDaysMask(static_cast<unsigned int>(mask));
            break;
        case olRecursMonthly:
            rule.SetRecType(REC_TYPE_MONTHLY);
            rule.SetDayOfMonth(static_cast<unsigned int>(dayOfMonth));
            break;
        case olRecursMonthNth:
            rule.SetRecType(REC_TYPE_MONTHLY);
            rule.SetWeekDaysMask(static_cast<unsigned int>(mask));
            rule.SetWeekNo(static_cast<unsigned int>(instance));
            break;
        case olRecursYearly:
            rule.SetRecType(REC_TYPE_YEARLY);
            rule.SetDayOfMonth(static_cast<unsigned int>(dayOfMonth));
            rule.SetMonthOfYear(static_cast<unsigned int>(month));
            // Reading keeps 1 whatever the pattern holds, while SaveCalendarAttrib multiplies the
            // rule's interval by 12 for yearly rules.
            rule.SetInterval(1);
            break;
        case olRecursYearNth:
            rule.SetRecType(REC_TYPE_YEARLY);
            rule.SetWeekDaysMask(static_cast<unsigned int>(mask));
            rule.SetWeekNo(static_cast<unsigned int>(instance));
            rule.SetMonthOfYear(static_cast<unsigned int>(month));
            rule.SetInterval(1);
            break;
        default:
            break;
        }
        SYSTEMTIME first{};
        item->GetStartDate(first);
        rule.SetStartDate(first);
        VARIANT_BOOL noEnd = VARIANT_TRUE;
        pattern->get_NoEndDate(&noEnd);
        // With an end, both the occurrence count and the pattern end date are read, and the term
        // type is set to count.
        if (!noEnd) {
            LONG occurrences = 0;
            DATE last = 0;
            pattern->get_Occurrences(&occurrences);
            rule.SetTermType(REC_TERMINATE_BY_COUNT);
            rule.SetOccNo(static_cast<unsigned int>(occurrences));
            if (SUCCEEDED(pattern->get_PatternEndDate(&last)))
                rule.SetEndDate(ReadPimDate(last, convert));
        } else {
            rule.SetTermType(REC_TERMINATE_NEVER);
        }
        // An all-day rule spans 0..1440, and ShiftMinutes leaves 1440 unchanged.
        if (allDay) {
            rule.SetStartMin(0);
            rule.SetEndMin(1440);
        } else {
            DATE startTime = 0, endTime = 0, firstDay = 0;
            pattern->get_StartTime(&startTime);
            pattern->get_EndTime(&endTime);
            unsigned int startMin = MinutesOfDay(startTime);
            unsigned int endMin = MinutesOfDay(endTime);
            SYSTEMTIME day{};
            // For kind 5 the local minutes become UTC on the pattern's first date. If that date
            // cannot be read or converted, the minutes stay local.
            if (kind == 5 && SUCCEEDED(pattern->get_PatternStartDate(&firstDay)) &&
                VariantTimeToSystemTime(firstDay, &day)) {
                startMin = ShiftMinutes(day, startMin, true);
                endMin = ShiftMinutes(day, endMin, true);
            }
            rule.SetStartMin(startMin);
            rule.SetEndMin(endMin);
        }
        // The exceptions, in the order of their original starts.
        Ref<IExceptions> exceptions;
        INT count = 0;
        if (SUCCEEDED(pattern->get_Exceptions(exceptions.out())) && SUCCEEDED(exceptions->get_Count(&count))) {
            struct Ex {
                DATE original;
                CRecException value;
            };
            std::vector<Ex> found;
            // The exceptions collection is 1-based. An exception whose item or original date
            // cannot be read is dropped.
            for (INT i = 1; i <= count; ++i) {
                Ref<IException> ex;
                DATE original = 0;
                if (FAILED(exceptions->Item(i, ex.out())) || FAILED(ex->get_OriginalDate(&original)))
                    continue;
                CRecException value;
                value.SetBaseDate(ReadPimDate(original, convert));
                VARIANT_BOOL deleted = VARIANT_FALSE;
                ex->get_Deleted(&deleted);
                // Kind 1 marks a deleted occurrence and 0 a modified one, the same meaning the
                // write path applies.
                value.SetKind(deleted ? 1 : 0);
                Ref<IAppointment> occurrence;
                if (!deleted && SUCCEEDED(ex->get_AppointmentItem(occurrence.out()))) {
                    DATE s = 0, e = 0;
                    if (SUCCEEDED(occurrence->get_Start(&s)))
                        value.SetExStart(ReadPimDate(s, convert));
                    if (SUCCEEDED(occurrence->get_End(&e)))
                        value.SetExEnd(ReadPimDate(e, convert));
                    Bstr subject;
                    // The occurrence's subject is kept only when it differs from the series
                    // summary; empty text means "same subject".
                    if (SUCCEEDED(occurrence->get_Subject(subject.out())) &&
                        subject.str().Compare(static_cast<const WCHAR*>(item->GetSummary())) != 0)
                        value.SetText(subject.str());
                }
                found.push_back({original, value});
            }
            // Sorting by the original DATE value puts exceptions in time order; the stable sort
            // keeps collection order among equal dates.
            std::stable_sort(found.begin(), found.end(),
                             [](const Ex& a, const Ex& b) { return a.original < b.original; });
            for (Ex& ex : found)
                rule.GetExceptions().Add(ex.value);
        }
    }
    item->SetRecurrence(rule);

    Ref<IRecipients> recipients;
    INT n = 0;
    // If the recipients cannot be read, n becomes 0, and the appointment is then treated as a
    // plain appointment rather than a meeting.
    if (FAILED(appointment->get_Recipients(recipients.out())) || FAILED(recipients->get_Count(&n)))
        n = 0;

    Ref<IItem> props;
    PropBlock block;
    // The request always holds five valid ids. An unresolved named property is replaced by a
    // repeat of another id, and because Find with id 0 yields nothing, the repeat is never read as
    // the email or intended status.
    const CEPROPID ids[5] = {PIMPR_GLOBAL_OBJECT_ID, PIMPR_MEETING_ORGANIZER_NAME, PIMPR_MEETING_STATUS,
                             orgEmailId ? orgEmailId : PIMPR_MEETING_ORGANIZER_NAME,
                             intendedBusyId ? intendedBusyId : PIMPR_MEETING_STATUS};
    // If the interface or GetProps fails, block.values stays null and every Find below returns
    // nothing.
    if (SUCCEEDED(appointment->QueryInterface(IID_IItem, props.outVoid())))
        props->GetProps(ids, 0, 5, &block.values, nullptr);
    // The global id is set only when the blob has both a length and data.
    if (const CEPROPVAL* v = block.Find(PIMPR_GLOBAL_OBJECT_ID, 5); v && v->val.blob.dwCount && v->val.blob.lpb)
        item->SetGlobaObjectId(v->val.blob.lpb, v->val.blob.dwCount);
    if (const CEPROPVAL* v = block.Find(intendedBusyId, 5))
        item->SetIntendedBusyStatus(MapBusy(v->val.lVal));

    CRMString reply;
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        // The reply address is copied under the account lock and then used without it.
        reply = m_ReplyAddress;
    }
    CRecipient organizer;
    // Without recipients, the organizer is the account's reply address with an empty name.
    if (n == 0) {
        organizer.SetAddress(reply);
    } else {
        CRMString name, address;
        if (const CEPROPVAL* v = block.Find(PIMPR_MEETING_ORGANIZER_NAME, 5); v && v->val.lpwstr)
            name = v->val.lpwstr;
        if (const CEPROPVAL* v = block.Find(orgEmailId, 5); v && v->val.lpwstr)
            address = v->val.lpwstr;
        // An organizer without a stored email falls back to the reply address.
        if (address.IsEmpty())
            address = reply;
        // A name holding '@' is split by SplitNameAddress. On success both parts replace the old
        // values, and the cleaned name is written back and saved, so later reads find the name
        // already split.
        if (name.Find(u'@') >= 0) {
            CRMString splitName, splitAddress;
            if (SplitNameAddress(name, splitName, splitAddress)) {
                name = splitName;
                address = splitAddress;
                if (props) {
                    CEPROPVAL v{};
                    v.propid = PIMPR_MEETING_ORGANIZER_NAME;
                    v.val.lpwstr = const_cast<WCHAR*>(static_cast<const WCHAR*>(name));
                    if (SUCCEEDED(props->SetProps(0, 1, &v)))
                        props->Save();
                }
            }
        }
        organizer.SetName(name);
        organizer.SetAddress(address);
    }
    CRMString orgAddress = organizer.GetAddress();
    // The organizer address is lowercased. Attendee kinds, meeting status and the write path all
    // compare against this form.
    orgAddress.MakeLower();
    organizer.SetAddress(orgAddress);
    item->SetOrganizer(organizer);

    // The meeting status is changed only when the store has the status property.
    if (const CEPROPVAL* v = block.Find(PIMPR_MEETING_STATUS, 5)) {
        // The owner organizes when the organizer address equals the reply address, ignoring case.
        const bool ownerOrganizes = orgAddress.CompareNoCase(static_cast<const WCHAR*>(reply)) == 0;
        CCalendar::EMeetingStatus status;
        // Without recipients the status is NONE whatever the property holds. A stored 7 means
        // canceled, and any other value means organizer or received, depending on the address.
        if (n == 0)
            status = CCalendar::MEETING_STATUS_NONE;
        else if (v->val.lVal == 7)
            status = ownerOrganizes ? CCalendar::MEETING_STATUS_CANCELED_ORGANIZER
                                    : CCalendar::MEETING_STATUS_CANCELED_RECEIVED;
        else
            status = ownerOrganizes ? CCalendar::MEETING_STATUS_ORGANIZER : CCalendar::MEETING_STATUS_RECEIVED;
        item->SetMeetingStatus(status);
    }

    CRecipientArray attendees;
    // Recipients are walked from last to first, so the attendee array holds them in reverse store
    // order.
    for (INT i = n; i >= 1; --i) {
        Ref<IRecipient> recipient;
        if (FAILED(recipients->Item(i, recipient.out())))
            continue;
        Bstr nameText, addressText;
        recipient->get_Name(nameText.out());
        recipient->get_Address(addressText.out());
        CRMString name = nameText.str();
        CRMString address = addressText.str();
        // An address holding '<' is split into name and address; if the split fails, both are kept
        // as read.
        if (address.Find(u'<') >= 0) {
            CRMString splitName, splitAddress;
            if (SplitNameAddress(address, splitName, splitAddress)) {
                name = splitName;
                address = splitAddress;
            }
        }
        // Kind 0 marks the organizer, found by exact comparison with the lowercased organizer
        // address. Other attendees default to 1, and a recipient type of 1..3 read through
        // IRecipient2 overrides either value.
        unsigned int kindOf = address.Compare(static_cast<const WCHAR*>(orgAddress)) == 0 ? 0u : 1u;
        LONG status = 0;
        Ref<IRecipient2> second;
        if (SUCCEEDED(recipient->QueryInterface(IID_IRecipient2, second.outVoid()))) {
            LONG type = 0;
            if (SUCCEEDED(second->get_Type(&type)) && type >= 1 && type <= 3)
                kindOf = static_cast<unsigned int>(type);
            second->get_ResponseStatus(&status);
        }
        // Answer codes: 2 accepted, 3 declined, 1 tentative, 0 anything else. The write path maps
        // them back the same way.
        unsigned int answer = status == olResponseAccepted    ? 2u
                              : status == olResponseDeclined  ? 3u
                              : status == olResponseTentative ? 1u
                                                              : 0u;
        // On a received meeting shown as busy, the owner's own entry counts as accepted whatever
        // its stored response.
        if (address.CompareNoCase(static_cast<const WCHAR*>(reply)) == 0 && item->GetBusyStatus() == BUSY_BUSY &&
            item->GetMeetingStatus() == CCalendar::MEETING_STATUS_RECEIVED)
            answer = 2;
        CRecipient attendee(name, address, kindOf, answer);
        attendees.Add(attendee);
    }
    item->SetAttendees(attendees);
}

// ------------------------------------------------------------------ writing

long CMapiImpl::SaveCalendarAttrib(const CCalendar* item, IAppointment* appointment, bool responseOnly,
                                   const FILETIME* stamp)
{
    // Returns 0 on success and 1 for a null argument or a response of the wrong type. On failure
    // it returns the failing HRESULT, where `hr ? hr : 1` below keeps the value nonzero.
    if (!item || !appointment)
        return 1;
    const int kind = PeerKind();
    const bool allDay = item->GetAllDayEvent() != 0;
    // The same conversion rule as reading: timed dates always, all-day dates only for kinds 1 and
    // 5.
    const bool convert = !allDay || kind == 1 || kind == 5;
    CRMString reply;
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        reply = m_ReplyAddress;
    }
    Ref<IRecipients> recipients;
    if (responseOnly) {
        // An attendee's answer: the status of the sender's entry only.
        const auto* response = dynamic_cast<const CMeetingResponse*>(item);
        // Only a CMeetingResponse can update a response. Just the recipient whose address matches
        // the sender, ignoring case, gets a new status.
        if (!response)
            return 1;
        CRMString sender = response->GetSender().GetAddress();
        sender.MakeLower();
        HRESULT hr = appointment->get_Recipients(recipients.out());
        if (FAILED(hr))
            return hr;
        INT count = 0;
        // If get_Count fails, count stays 0; the loop is skipped and the appointment is still
        // saved.
        recipients->get_Count(&count);
        for (INT i = 1; i <= count; ++i) {
            Ref<IRecipient> recipient;
            Bstr address;
            if (FAILED(recipients->Item(i, recipient.out())) || FAILED(recipient->get_Address(address.out())) ||
                address.str().CompareNoCase(static_cast<const WCHAR*>(sender)) != 0)
                continue;
            Ref<IRecipient2> second;
            if (SUCCEEDED(recipient->QueryInterface(IID_IRecipient2, second.outVoid()))) {
                switch (response->GetResponseStatus()) {
                case CMeetingResponse::RESPONSE_TENTATIVE:
                    second->put_ResponseStatus(olResponseTentative);
                    break;
                case CMeetingResponse::RESPONSE_ACCEPTED:
                    second->put_ResponseStatus(olResponseAccepted);
                    break;
                case CMeetingResponse::RESPONSE_DECLINED:
                    second->put_ResponseStatus(olResponseDeclined);
                    break;
                default:
                    break;
                }
            }
            // The loop stops at the first matching address, even when IRecipient2 is missing or
            // the response is not one of the three handled values.
            break;
        }
        hr = appointment->Save();
        return FAILED(hr) ? (hr ? hr : 1) : 0;
    }

    // 1. The times.
    SYSTEMTIME start{}, end{};
    item->GetStartDate(start);
    item->GetEndDate(end);
    DATE value = 0;
    // A date WritePimDate cannot convert is written as 0. The end is written before the start.
    appointment->put_End(WritePimDate(end, convert, value) ? value : 0);
    value = 0;
    appointment->put_Start(WritePimDate(start, convert, value) ? value : 0);

    // 2. The rule.
    CRecurrence rule;
    item->GetRecurrence(rule);
    const bool recurrent = (kind == 1 || kind == 2 || kind == 5) && rule.GetRecurrent() != 0;
    LONG existingOid = 0;
    // A zero oid means the appointment has never been saved, so there is no old pattern to clear.
    appointment->get_Oid(&existingOid);
    if (recurrent) {
        // The handset's exceptions become exactly the item's: a rewritten rule starts
        // without the old ones.
        VARIANT_BOOL wasRecurring = VARIANT_FALSE;
        if (existingOid && SUCCEEDED(appointment->get_IsRecurring(&wasRecurring)) && wasRecurring) {
            Ref<IRecurrencePattern> old;
            Ref<IExceptions> oldExceptions;
            INT oldCount = 0;
            if (SUCCEEDED(appointment->GetRecurrencePattern(old.out())) &&
                SUCCEEDED(old->get_Exceptions(oldExceptions.out())) && SUCCEEDED(oldExceptions->get_Count(&oldCount)) &&
                oldCount > 0) {
                // Saving right after the clear commits the removal before a new pattern is
                // requested. A failed save returns before anything else is written.
                appointment->ClearRecurrencePattern();
                const HRESULT hr = appointment->Save();
                if (FAILED(hr))
                    return hr;
            }
        }
        Ref<IRecurrencePattern> pattern;
        // If the pattern cannot be obtained, the rule is not written, but the rest of the item
        // still is.
        if (SUCCEEDED(appointment->GetRecurrencePattern(pattern.out()))) {
            LONG interval = static_cast<LONG>(rule.GetInterval());
            const LONG mask = static_cast<LONG>(rule.GetWeekDaysMask());
            switch (rule.GetRecType()) {
            case REC_TYPE_DAILY:
                // Daily with interval 0, meaning every day in the mask, is written as weekly with
                // interval 1, the form IsOccurrenceStart also accepts.
                if (interval == 0) {
                    pattern->put_RecurrenceType(olRecursWeekly);
                    interval = 1;
                } else {
                    pattern->put_RecurrenceType(olRecursDaily);
                }
                pattern->put_DayOfWeekMask(mask);
                break;
            case REC_TYPE_WEEKLY:
                pattern->put_RecurrenceType(olRecursWeekly);
                pattern->put_DayOfWeekMask(mask);
                break;
            case REC_TYPE_MONTHLY:
                if (rule.GetDayOfMonth() != 0) {
                    pattern->put_RecurrenceType(olRecursMonthly);
                    pattern->put_DayOfMonth(static_cast<LONG>(rule.GetDayOfMonth()));
                } else {
                    pattern->put_RecurrenceType(olRecursMonthNth);
                    pattern->put_DayOfWeekMask(mask);
                    pattern->put_Instance(static_cast<LONG>(rule.GetWeekNo()));
                }
                break;
            case REC_TYPE_YEARLY:
                if (rule.GetDayOfMonth() != 0) {
                    pattern->put_RecurrenceType(olRecursYearly);
                    pattern->put_DayOfMonth(static_cast<LONG>(rule.GetDayOfMonth()));
                    pattern->put_MonthOfYear(static_cast<LONG>(rule.GetMonthOfYear()));
                } else {
                    pattern->put_RecurrenceType(olRecursYearNth);
                    pattern->put_DayOfWeekMask(mask);
                    pattern->put_Instance(static_cast<LONG>(rule.GetWeekNo()));
                    pattern->put_MonthOfYear(static_cast<LONG>(rule.GetMonthOfYear()));
                }
                // The pattern's yearly interval counts months, so a rule interval of 1 is written
                // as 12.
                interval *= 12;
                break;
            }
            pattern->put_Interval(interval);
            if (WritePimDate(rule.GetStartDate(), convert, value))
                pattern->put_PatternStartDate(value);
            // An end by date writes the pattern end date, and an end by count writes the
            // occurrence count. Any other term type writes "no end".
            switch (rule.GetTermType()) {
            case REC_TERMINATE_BY_DATE:
                pattern->put_NoEndDate(VARIANT_FALSE);
                if (WritePimDate(rule.GetEndDate(), convert, value))
                    pattern->put_PatternEndDate(value);
                break;
            case REC_TERMINATE_BY_COUNT:
                pattern->put_NoEndDate(VARIANT_FALSE);
                pattern->put_Occurrences(static_cast<LONG>(rule.GetOccNo()));
                break;
            default:
                pattern->put_NoEndDate(VARIANT_TRUE);
                break;
            }
            unsigned int startMin = rule.GetStartMin();
            unsigned int endMin = rule.GetEndMin();
            // For kind 5 the rule's UTC minutes go back to local time on the rule's first day, the
            // inverse of the read path.
            if (kind == 5) {
                startMin = ShiftMinutes(rule.GetStartDate(), startMin, false);
                endMin = ShiftMinutes(rule.GetStartDate(), endMin, false);
            }
            // Times of day are written as fractions of a day: 540 minutes gives 0.375 and 1440
            // gives 1.0.
            pattern->put_StartTime(startMin / 1440.0);
            pattern->put_EndTime(endMin / 1440.0);
        }
    } else {
        appointment->ClearRecurrencePattern();
    }

    // 3. The texts and enumerations.
    {
        Bstr subject(item->GetSummary());
        appointment->put_Subject(subject.get());
        Bstr location(item->GetLocation());
        appointment->put_Location(location.get());
        if (SyncCalendarBody()) {
            Bstr body(item->GetDescription());
            appointment->put_Body(body.get());
        }
    }
    appointment->put_Sensitivity(static_cast<LONG>(item->GetSensitivity()));
    // The busy value passes through MapBusy, which sends codes 0, 1 and 3 to their own statuses
    // and everything else to busy.
    appointment->put_BusyStatus(MapBusy(static_cast<LONG>(item->GetBusyStatus())));
    appointment->put_AllDayEvent(allDay ? VARIANT_TRUE : VARIANT_FALSE);

    // 4. The reminder.
    const unsigned int reminder = item->GetReminderMinutes();
    // A reminder of 0 switches the reminder off; reading stores an unset reminder as 0.
    if (reminder == 0) {
        appointment->put_ReminderSet(VARIANT_FALSE);
    } else {
        appointment->put_ReminderSet(VARIANT_TRUE);
        appointment->put_ReminderMinutesBeforeStart(
            reminder == kDefaultReminderCode ? kDefaultReminderMinutes : static_cast<LONG>(reminder));
    }

    // 5. The organizer.
    CRMString orgName = item->GetOrganizer().GetName();
    CRMString orgAddress = item->GetOrganizer().GetAddress();
    orgAddress.MakeLower();
    const CRecipientArray& attendees = item->GetAttendees();
    // With no organizer address, the first attendee of kind 0 supplies name and address. Failing
    // that, the reply address is used. Each value is lowercased.
    if (orgAddress.IsEmpty()) {
        for (int i = 0; i < attendees.GetSize(); ++i) {
            if (attendees[i].GetKind() == 0) {
                orgName = attendees[i].GetName();
                orgAddress = attendees[i].GetAddress();
                orgAddress.MakeLower();
                break;
            }
        }
    }
    if (orgAddress.IsEmpty()) {
        orgAddress = reply;
        orgAddress.MakeLower();
    }

    // 6. The attendees.
    int written = 0;
    // All existing recipients are removed, from the last index down so that lower indices stay
    // valid, and the item's attendees are then added afresh.
    if (SUCCEEDED(appointment->get_Recipients(recipients.out()))) {
        INT count = 0;
        recipients->get_Count(&count);
        for (INT i = count; i >= 1; --i)
            recipients->Remove(i);
        for (int i = 0; i < attendees.GetSize(); ++i) {
            const CRecipient& a = attendees[i];
            // Entries of kind 0, entries with an empty address and entries matching the organizer
            // are skipped, so the organizer never appears among the recipients.
            if (a.GetKind() == 0 || a.GetAddress().IsEmpty() ||
                a.GetAddress().CompareNoCase(static_cast<const WCHAR*>(orgAddress)) == 0)
                continue;
            Bstr name(a.GetName());
            Ref<IRecipient> added;
            if (FAILED(recipients->Add(name.get(), added.out())))
                continue;
            CRMString lower = a.GetAddress();
            lower.MakeLower();
            Bstr address(lower);
            added->put_Address(address.get());
            Ref<IRecipient2> second;
            if (SUCCEEDED(added->QueryInterface(IID_IRecipient2, second.outVoid()))) {
                second->put_Type(static_cast<LONG>(a.GetKind()));
                second->put_ResponseStatus(olResponseNotResponded);
                // Status 1 becomes tentative, 2 accepted, 3 declined and anything else "none".
                const unsigned int s = a.GetStatus();
                second->put_ResponseStatus(s == 1 ? olResponseTentative
                                           : s == 2 ? olResponseAccepted
                                           : s == 3 ? olResponseDeclined
                                                    : olResponseNone);
            }
            ++written;
        }
    }

    // 7. Save.
    HRESULT hr = appointment->Save();
    // The appointment and its pattern are saved before the exceptions, because occurrences are
    // looked up on the saved pattern.
    if (FAILED(hr))
        return hr ? hr : 1;

    // The exceptions of the rule.
    if (recurrent && rule.GetExceptions().GetSize() > 0) {
        // Each exception is applied to the occurrence at its base date, in array order.
        Ref<IRecurrencePattern> pattern;
        if (SUCCEEDED(appointment->GetRecurrencePattern(pattern.out()))) {
            const CRecExceptionArray& exceptions = rule.GetExceptions();
            for (int i = 0; i < exceptions.GetSize(); ++i) {
                const CRecException& ex = exceptions[i];
                // Exception kinds above 1 stay on the rule but are not written to the store.
                if (ex.GetKind() > 1)
                    continue;  // carried, not applied
                DATE base = 0;
                Ref<IAppointment> occurrence;
                // An exception is logged at level 1 and skipped when its base is not a start of
                // the rule, cannot be converted, or has no occurrence in the store.
                if (!IsOccurrenceStart(rule, ex.GetBaseDate()) || !WritePimDate(ex.GetBaseDate(), convert, base) ||
                    FAILED(pattern->GetOccurrence(base, occurrence.out()))) {
                    PIMLOG(1) << "Exception skipped: no occurrence starts at " << ex.GetBaseDate().wYear << "-"
                              << ex.GetBaseDate().wMonth << "-" << ex.GetBaseDate().wDay << " "
                              << ex.GetBaseDate().wHour << ":" << ex.GetBaseDate().wMinute << "\r\n";
                    continue;
                }
                // Kind 1 deletes the occurrence. Otherwise the end is written before the start,
                // and then the subject. The first failing delete or save returns, leaving the
                // earlier exceptions applied.
                if (ex.GetKind() == 1) {
                    hr = occurrence->Delete();
                } else {
                    DATE exStart = 0, exEnd = 0;
                    if (WritePimDate(ex.GetExEnd(), convert, exEnd))
                        occurrence->put_End(exEnd);
                    if (WritePimDate(ex.GetExStart(), convert, exStart))
                        occurrence->put_Start(exStart);
                    if (!ex.GetText().IsEmpty()) {
                        Bstr subject(ex.GetText());
                        occurrence->put_Subject(subject.get());
                    }
                    hr = occurrence->Save();
                }
                if (FAILED(hr))
                    return hr ? hr : 1;
            }
        }
    }

    // 8. The meeting properties.
    Ref<IItem> props;
    hr = appointment->QueryInterface(IID_IItem, props.outVoid());
    if (FAILED(hr))
        return hr;
    if (!m_propOrgEmail)
        m_propOrgEmail = PoomNamedProp(u"AirSync:ApptOrgEmail", CEVT_LPWSTR);
    const unsigned char* id = nullptr;
    const unsigned int idLength = item->GetGlobaObjectId(id);
    // Holds up to five values: id, organizer name and status always, the organizer email when its
    // name resolved, and the time zone for recurring items.
    CEPROPVAL values[5]{};
    WORD count = 0;
    values[count].propid = PIMPR_GLOBAL_OBJECT_ID;
    // An item without a global id writes a zero-length blob.
    values[count].val.blob.dwCount = idLength;
    values[count].val.blob.lpb = const_cast<BYTE*>(id);
    ++count;
    values[count].propid = PIMPR_MEETING_ORGANIZER_NAME;
    values[count].val.lpwstr = const_cast<WCHAR*>(static_cast<const WCHAR*>(orgName));
    ++count;
    LONG status = 0;
    // The status is 0 when no recipient was added. Engine statuses 5 and 7 become 7, which reading
    // maps to canceled. Otherwise it is 1 when the organizer is the owner and 3 when not.
    if (written > 0) {
        const unsigned int ms = item->GetMeetingStatus();
        if (ms == 5 || ms == 7)
            status = 7;
        else
            status = orgAddress.CompareNoCase(static_cast<const WCHAR*>(reply)) == 0 ? 1 : 3;
    }
    values[count].propid = PIMPR_MEETING_STATUS;
    values[count].val.lVal = status;
    ++count;
    if (m_propOrgEmail) {
        values[count].propid = m_propOrgEmail;
        values[count].val.lpwstr = const_cast<WCHAR*>(static_cast<const WCHAR*>(orgAddress));
        ++count;
    }
    BYTE zone[kTimeZoneInformationSize];
    if (recurrent) {
        TimeZoneInformationToBytes(m_TimeZone, zone);
        values[count].propid = PIMPR_TIMEZONE;
        values[count].val.blob.dwCount = kTimeZoneInformationSize;
        values[count].val.blob.lpb = zone;
        ++count;
    }
    hr = props->SetProps(0, count, values);
    if (FAILED(hr))
        return hr;
    hr = props->Save();
    if (FAILED(hr))
        return hr;
    // The id is logged only after the properties have been saved.
    LogGlobalId(m_pLogger, "SET CALENDAR GLOBAL ID '", id, idLength);

    // 9. The stamp.
    if (stamp) {
        // The request stamp is written and saved on its own, after everything else. A failure here
        // returns the HRESULT although the rest is already stored.
        CEPROPVAL v{};
        v.propid = PIMPR_MEETING_REQUEST_STAMP;
        v.val.filetime = *stamp;
        hr = props->SetProps(0, 1, &v);
        if (SUCCEEDED(hr))
            hr = props->Save();
        if (FAILED(hr))
            return hr;
    }
    LONG oid = 0;
    // Only items with a nonempty global id go into the index.
    if (idLength && SUCCEEDED(appointment->get_Oid(&oid)))
        RememberAppointment(id, idLength, oid);
    return 0;
}

// ------------------------------------------------------------------ the global id index

void CMapiImpl::RememberAppointment(const unsigned char* globalId, unsigned int length, LONG oid)
{
    // m_apptIndexLock guards both the index map and the built flag.
    std::lock_guard<std::mutex> lock(m_apptIndexLock);
    // Before the first full walk nothing is recorded; FindAppointment's walk builds the index from
    // the store.
    if (!m_bApptIndexBuilt)
        return;
    // Every key that points to this oid is removed first, so an appointment whose id changed
    // leaves no old key behind.
    for (auto it = m_ApptByGlobalId.begin(); it != m_ApptByGlobalId.end();) {
        if (it->second == oid)
            it = m_ApptByGlobalId.erase(it);
        else
            ++it;
    }
    // An empty id only removes entries and adds none.
    if (globalId && length)
        m_ApptByGlobalId[std::string(reinterpret_cast<const char*>(globalId), length)] = oid;
}

void CMapiImpl::ForgetAppointment(LONG oid)
{
    // Removes every entry for the oid, whether or not the index has been built.
    std::lock_guard<std::mutex> lock(m_apptIndexLock);
    for (auto it = m_ApptByGlobalId.begin(); it != m_ApptByGlobalId.end();) {
        if (it->second == oid)
            it = m_ApptByGlobalId.erase(it);
        else
            ++it;
    }
}

IAppointment* CMapiImpl::FindAppointment(const unsigned char* globalId, unsigned int length, bool* failed)
{
    if (failed)
        *failed = false;
    // Without an id or an application object, the function returns null and leaves *failed false,
    // so the caller creates a new appointment.
    if (!globalId || length == 0 || !m_pPoomApp)
        return nullptr;
    const std::string key(reinterpret_cast<const char*>(globalId), length);
    // A missing id property yields an empty string and still returns true. It returns false only
    // when the interface or GetProps fails.
    auto readId = [](IAppointment* a, std::string& out) {
        Ref<IItem> props;
        PropBlock block;
        const CEPROPID ids[1] = {PIMPR_GLOBAL_OBJECT_ID};
        if (FAILED(a->QueryInterface(IID_IItem, props.outVoid())) ||
            FAILED(props->GetProps(ids, 0, 1, &block.values, nullptr)))
            return false;
        const CEPROPVAL* v = block.Find(PIMPR_GLOBAL_OBJECT_ID, 1);
        out.assign(v && v->val.blob.lpb ? reinterpret_cast<const char*>(v->val.blob.lpb) : "",
                   v && v->val.blob.lpb ? v->val.blob.dwCount : 0);
        return true;
    };
    bool built;
    LONG candidate = 0;
    {
        // The lock is held only to copy the flag and the candidate, and it is released before any
        // store call.
        std::lock_guard<std::mutex> lock(m_apptIndexLock);
        built = m_bApptIndexBuilt;
        auto it = m_ApptByGlobalId.find(key);
        if (it != m_ApptByGlobalId.end())
            candidate = it->second;
    }
    // A built index without an entry is taken as proof that no appointment has the id. A stored
    // oid of 0 counts as no entry.
    if (built && !candidate)
        return nullptr;  // the index is current: no appointment has that id
    // The candidate is confirmed by reading its id again. The reference is handed to the caller
    // through release().
    if (built) {
        Ref<IUnknown> unknown;
        Ref<IAppointment> a;
        std::string id;
        if (SUCCEEDED(m_pPoomApp->GetItemFromOid(candidate, unknown.out())) &&
            SUCCEEDED(unknown->QueryInterface(IID_IAppointment, a.outVoid())) && readId(a.get(), id) && id == key)
            return a.release();
        // A stale entry (the appointment is gone or its id changed): walk again.
    }
    // One walk: answers the question and (re)builds the index.
    Ref<IFolder> folder;
    Ref<IPOutlookItemCollection> items;
    INT count = 0;
    // An appointment the walk cannot read may be the one with this id: the walk then
    // fails (a "not found" would make the caller add a second appointment) and the
    // index is left as it was.
    if (FAILED(m_pPoomApp->GetDefaultFolder(olFolderCalendar, folder.out())) ||
        FAILED(folder->get_Items(items.out())) || FAILED(items->get_Count(&count))) {
        if (failed)
            *failed = true;
        return nullptr;
    }
    // The new index is built locally and swapped in only after the whole walk succeeds.
    std::map<std::string, LONG> index;
    Ref<IAppointment> result;
    for (INT i = 1; i <= count; ++i) {
        Ref<IUnknown> unknown;
        Ref<IAppointment> a;
        std::string id;
        const HRESULT hr = items->Item(i, unknown.out());
        // Items the store reports as not found are skipped rather than failing the walk.
        if (hr == MAPI_E_NOT_FOUND)
            continue;  // deleted during the walk
        if (FAILED(hr) || FAILED(unknown->QueryInterface(IID_IAppointment, a.outVoid())) || !readId(a.get(), id)) {
            if (failed)
                *failed = true;
            return nullptr;
        }
        // Appointments without an id are left out of the index.
        if (id.empty())
            continue;
        LONG oid = 0;
        a->get_Oid(&oid);
        // emplace keeps the first oid seen for an id, and the result is the first appointment that
        // matches the key.
        index.emplace(id, oid);
        if (!result && id == key)
            result.reset(a.release());
    }
    {
        std::lock_guard<std::mutex> lock(m_apptIndexLock);
        // The swap replaces the whole index, so entries for appointments that are gone disappear.
        m_ApptByGlobalId.swap(index);
        m_bApptIndexBuilt = true;
    }
    // The caller receives the reference, or null when nothing matched.
    return result.release();
}

// ------------------------------------------------------------------ listing, adding, updating

void CMapiImpl::DescribeAppointment(MAPIItem& d, const CCalendar& item)
{
    // Fills the report's time bounds and digest from an item that has already been read.
    SYSTEMTIME start{}, end{};
    item.GetStartDate(start);
    item.GetEndDate(end);
    // m_restrictTime is the start as a 32-bit time_t; 0 when the item has no start.
    d.m_restrictTime = TimeTOf(start);
    CRecurrence rule;
    item.GetRecurrence(rule);
    // A recurring item ends at NoEndDate when it never terminates, and otherwise at the end
    // CalcEndDate works out for the series. A single item ends at its own end.
    if (rule.GetRecurrent()) {
        if (rule.GetTermType() == REC_TERMINATE_NEVER)
            end = CRecurrence::NoEndDate();
        else
            end = rule.CalcEndDate();
    }
    d.m_endTime = TimeTOf(end);
    CItemDigest digest;
    // The digest is stored only when GetDigest returns OK, and it takes its local and parent ids
    // from the descriptor.
    if (item.GetDigest(digest) == MESSAGE_ITEM_RET_OK) {
        digest.Local() = d.Descr.Local;
        digest.Parent() = d.Descr.Parent;
        d.m_Digest = digest;
    }
}

MSG_INTERFACE_RET_CODE CMapiImpl::GetCalendarDB(CRMArray<CDBFTItem*, CDBFTItem*&>& out, uint64_t parentId)
{
    if (!m_pPoomApp)
        return MSG_INTERFACE_RET_STORE_ERROR;
    Ref<IFolder> folder;
    Ref<IPOutlookItemCollection> items;
    INT count = 0;
    if (FAILED(m_pPoomApp->GetDefaultFolder(olFolderCalendar, folder.out())) ||
        FAILED(folder->get_Items(items.out())) || FAILED(items->get_Count(&count)))
        return MSG_INTERFACE_RET_STORE_ERROR;
    // Remembers the list size before the walk, so a failure can drop exactly the entries this call
    // appended.
    const int first = out.GetSize();
    for (INT i = 1; i <= count; ++i) {
        Ref<IUnknown> unknown;
        const HRESULT hr = items->Item(i, unknown.out());
        if (hr == MAPI_E_NOT_FOUND)
            continue;  // deleted while listed
        Ref<IAppointment> appointment;
        LONG oid = 0;
        if (FAILED(hr) || FAILED(unknown->QueryInterface(IID_IAppointment, appointment.outVoid())) ||
            FAILED(appointment->get_Oid(&oid))) {
            DropAppended(out, first);
            return MSG_INTERFACE_RET_STORE_ERROR;
        }
        // Each entry owns a new MAPIItem with its CCalendar in m_pItem. The entry has no remote id
        // and starts in the synced state.
        auto* d = new MAPIItem;
        d->Descr.Local = static_cast<uint32_t>(oid);
        d->Descr.Remote = kPoomNoOid;
        d->Descr.Parent = parentId;
        d->Descr.State = DB_STATE_SYNCED;
        d->Descr.Type = ITEM_TYPE_CALENDAR;
        auto* c = new CCalendar;
        GetCalendarAttrib(appointment.get(), c);
        d->m_pItem = c;
        DescribeAppointment(*d, *c);
        CDBFTItem* added = d;
        out.Add(added);
    }
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMapiImpl::AddCalendar(MAPIItem& item, const CItemBase* data)
{
    // Works as "add or update by global id": an appointment with the same id is rewritten in
    // place.
    const auto* calendar = dynamic_cast<const CCalendar*>(data);
    if (!calendar)
        return MSG_INTERFACE_RET_FAILED;
    if (!m_pPoomApp)
        return MSG_INTERFACE_RET_STORE_ERROR;
    const unsigned char* id = nullptr;
    const unsigned int idLength = calendar->GetGlobaObjectId(id);
    bool lookupFailed = false;
    Ref<IAppointment> appointment(FindAppointment(id, idLength, &lookupFailed));
    // A failed lookup aborts instead of adding, because a "not found" could create a second
    // appointment with the same id.
    if (lookupFailed) {
        PIMLOG(0) << "FAILED: SetCalendar\n";
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    const bool created = !appointment;
    if (created) {
        Ref<IUnknown> unknown;
        if (FAILED(m_pPoomApp->CreateItem(olAppointmentItem, unknown.out())) ||
            FAILED(unknown->QueryInterface(IID_IAppointment, appointment.outVoid()))) {
            PIMLOG(0) << "FAILED: SetCalendar\n";
            return MSG_INTERFACE_RET_STORE_ERROR;
        }
    }
    LONG oid = 0;
    // A nonzero result from SaveCalendarAttrib, or a missing or zero oid after saving, counts as
    // failure.
    if (SaveCalendarAttrib(calendar, appointment.get(), false, nullptr) != 0 || FAILED(appointment->get_Oid(&oid)) ||
        oid == 0) {
        // Only an appointment created here is deleted and dropped from the index; a found one
        // keeps whatever was written.
        if (created && SUCCEEDED(appointment->get_Oid(&oid)) && oid != 0) {
            appointment->Delete();  // no half-written appointment stays behind
            ForgetAppointment(oid);
        }
        PIMLOG(0) << "FAILED: SetCalendar\n";
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    PIMLOG(2) << "SUCCESS: SetCalendar\n";
    // On success the descriptor's local id becomes the appointment's oid.
    item.Descr.Local = static_cast<uint32_t>(oid);
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMapiImpl::UpdateCalendarItem(long oid, const CItemBase* data)
{
    const auto* calendar = dynamic_cast<const CCalendar*>(data);
    if (!calendar)
        return MSG_INTERFACE_RET_FAILED;
    if (!m_pPoomApp)
        return MSG_INTERFACE_RET_STORE_ERROR;
    Ref<IUnknown> unknown;
    Ref<IAppointment> appointment;
    if (FAILED(m_pPoomApp->GetItemFromOid(static_cast<LONG>(oid), unknown.out())) ||
        FAILED(unknown->QueryInterface(IID_IAppointment, appointment.outVoid())))
        return MSG_INTERFACE_RET_FAILED;
    // Updates by oid without a global-id lookup. Any nonzero result from SaveCalendarAttrib
    // becomes MSG_INTERFACE_RET_FAILED.
    return SaveCalendarAttrib(calendar, appointment.get(), false, nullptr) == 0 ? MSG_INTERFACE_RET_OK
                                                                                  : MSG_INTERFACE_RET_FAILED;
}

// ------------------------------------------------------------------ change reports

namespace {

// Whether the messaging program ("Inbox.MainWnd") or the account's dialog (class
// "Dialog" titled with the store name) is in front: the foreground window or one of
// its parents.
bool MailProgramInFront(const CRMString& storeName)
{
    // Walks from the foreground window up through its parents, and either window class check
    // returning true ends the walk.
    for (HWND w = GetForegroundWindow(); w; w = GetParent(w)) {
        const std::u16string cls = WindowClassName(w);
        if (cls == u"Inbox.MainWnd")
            return true;
        // An empty store name never matches a dialog.
        if (cls == u"Dialog" && !storeName.IsEmpty() && WindowText(w) == static_cast<const WCHAR*>(storeName))
            return true;
    }
    return false;
}

}  // namespace

void CMapiImpl::PimDescribeAppointment(MAPIItem& report, UINT message)
{
    // Refreshes a change report from the store: reads the appointment, fills its times and digest,
    // and updates the global-id index.
    if (!m_pPoomApp)
        return;
    Ref<IUnknown> unknown;
    Ref<IAppointment> appointment;
    if (FAILED(m_pPoomApp->GetItemFromOid(static_cast<LONG>(report.Descr.Local), unknown.out())) ||
        FAILED(unknown->QueryInterface(IID_IAppointment, appointment.outVoid())))
        return;
    // The messaging program or the account's dialog answered a meeting: its busy
    // status takes the organizer's intended one.
    if (message == PIM_ITEM_CHANGED_REMOTE && MailProgramInFront(GetStoreName()))
        CorrectBusyStatus(appointment.get());
    // The busy correction runs before the read, so the report carries the corrected status.
    CCalendar item;
    GetCalendarAttrib(appointment.get(), &item);
    DescribeAppointment(report, item);
    const unsigned char* id = nullptr;
    const unsigned int length = item.GetGlobaObjectId(id);
    // Indexes the appointment's current id under its oid. An empty id only removes the oid's old
    // entries, and only once the index is built.
    RememberAppointment(id, length, static_cast<LONG>(report.Descr.Local));
}

void CMapiImpl::CorrectBusyStatus(IAppointment* appointment)
{
    // Acts only on appointments marked busy. Nothing changes when the intended status is missing
    // or is itself busy. Otherwise the intended status is written and saved, and the result of
    // Save is not checked.
    LONG busy = 0;
    if (!appointment || FAILED(appointment->get_BusyStatus(&busy)) || busy != olBusy)
        return;
    if (!m_propIntendedBusy)
        m_propIntendedBusy = PoomNamedProp(u"Kavro:IntendedBusyStatus", CEVT_I4);
    Ref<IItem> props;
    PropBlock block;
    const CEPROPID ids[1] = {m_propIntendedBusy};
    if (!m_propIntendedBusy || FAILED(appointment->QueryInterface(IID_IItem, props.outVoid())) ||
        FAILED(props->GetProps(ids, 0, 1, &block.values, nullptr)))
        return;
    const CEPROPVAL* v = block.Find(m_propIntendedBusy, 1);
    if (!v || MapBusy(v->val.lVal) == BUSY_BUSY)
        return;
    appointment->put_BusyStatus(MapBusy(v->val.lVal));
    appointment->Save();
}
