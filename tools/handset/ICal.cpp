/*
 * Converts iCalendar text to appointment records and back, using libical. On reading,
 * ParseICalendar hands each VCALENDAR to ReadCalendar, which makes two passes over the events. The
 * first pass turns plain and recurring events into AppointmentData through ReadEvent and MapRule,
 * and remembers recurring ones by UID. The second pass attaches each RECURRENCE-ID override to its
 * event as an exception. Times are DATE values (days as a double, the fraction being the time of
 * day) converted through SYSTEMTIME, and problems collect in ICalImport::warnings. On writing,
 * Rule turns a stored pattern back into an RRULE, which PatternEndFromCount also uses to count
 * occurrences.
 */
#include "tools/handset/ICal.h"

#include <libical/ical.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

// Mapping between events and appointments:
//   SUMMARY / LOCATION / DESCRIPTION -> Subject / Location / Body
//   CLASS PRIVATE -> olPrivate, CONFIDENTIAL -> olConfidential, else olNormal
//   X-MICROSOFT-CDO-BUSYSTATUS FREE / TENTATIVE / BUSY / OOF -> the busy status; else
//   TRANSP TRANSPARENT -> olFree, else olBusy
//   VALARM TRIGGER (a duration before the start) -> ReminderSet, minutes
//   ATTENDEE mailto: address, CN name; CUTYPE RESOURCE or ROOM -> olResource, ROLE
//   OPT-PARTICIPANT or NON-PARTICIPANT -> olOptional, else olRequired; PARTSTAT
//   ACCEPTED / DECLINED / TENTATIVE / NEEDS-ACTION -> 1 / 2 / 3 / 4, absent -> 0
//   RRULE DAILY -> daily (with BYDAY and interval 1: weekly on those days); WEEKLY ->
//   weekly on BYDAY or the start's weekday; MONTHLY with one BYMONTHDAY (or none) ->
//   monthly, with BYDAY positions (or BYSETPOS) -> monthnth (last = instance 5);
//   YEARLY likewise with one BYMONTH; COUNT -> Occurrences, UNTIL -> PatternEnd.
// Personal sensitivity has no CLASS and is written as PUBLIC.

namespace handset {

using namespace plat;

namespace {

// Deleter for ComponentPtr, so a parsed or built component tree is freed with icalcomponent_free
// on every return path of ParseICalendar and WriteICalendar.
struct ICalFree {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ICalFree>;

// Builds a DATE from calendar fields through SystemTimeToVariantTime and reports success in *ok,
// which callers must check because the returned value is meaningless on failure. A year below 100
// always counts as failure; for example, libical's null time has year 0 and so gives ok == false.
DATE DateOf(int y, int mo, int d, int h, int mi, int s, bool* ok)
{
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    DATE out = 0;
    *ok = y >= 100 && SystemTimeToVariantTime(&st, &out) != FALSE;
    return out;
}

// The zone a property's TZID names: the calendar's VTIMEZONE, else libical's own.
icaltimezone* ZoneOf(icalcomponent* calendar, icalproperty* prop)
{
    // The TZID parameter may be absent, in which case there is no zone to look up and the caller
    // treats the time as floating.
    icalparameter* p = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER);
    const char* tzid = p ? icalparameter_get_tzid(p) : nullptr;
    if (!tzid)
        return nullptr;
    // A VTIMEZONE defined in the calendar takes precedence over libical's built-in zone of the
    // same name; nullptr when neither knows the name.
    if (icaltimezone* z = icalcomponent_get_timezone(calendar, tzid))
        return z;
    return icaltimezone_get_builtin_timezone(tzid);
}

// A time of the calendar as local wall time. Date values stay dates; floating times
// are taken as they are; times in a zone or in UTC go through the process's zone.
bool LocalDate(icalcomponent* calendar, icalproperty* prop, icaltimetype t, DATE* out,
               std::vector<std::string>* warn)
{
    bool ok = false;
    // A null time, such as an unset value, cannot be converted, and the caller drops or skips the
    // value.
    if (icaltime_is_null_time(t))
        return false;
    // DATE values get midnight and no zone conversion, so an all-day event stays on its calendar
    // day whatever the process's zone is.
    if (icaltime_is_date(t)) {
        *out = DateOf(t.year, t.month, t.day, 0, 0, 0, &ok);
        return ok;
    }
    // UTC is checked first; with prop null (as for an RRULE's UNTIL from MapRule) a non-UTC time
    // is never looked up by TZID and is taken as floating.
    icaltimezone* zone = icaltime_is_utc(t) ? icaltimezone_get_utc_timezone()
                                            : (prop ? ZoneOf(calendar, prop) : nullptr);
    // The warning is given only when a TZID was named but not found; a floating time without TZID
    // converts silently.
    if (!zone && prop && icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER))
        warn->push_back("unknown time zone " +
                        std::string(icalparameter_get_tzid(
                            icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER))) +
                        ": the time is taken as local");
    if (!zone) {
        *out = DateOf(t.year, t.month, t.day, t.hour, t.minute, t.second, &ok);
        return ok;
    }
    // Seconds since the epoch in the given zone, then broken down in the process's zone; for
    // example 14:00 UTC becomes 15:00 for a process at UTC+1.
    const time_t tt = icaltime_as_timet_with_zone(t, zone);
    struct tm tmv {};
    if (!localtime_r(&tt, &tmv))
        return false;
    *out = DateOf(tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min,
                  tmv.tm_sec, &ok);
    return ok;
}

// Maps libical's null strings to empty ones so callers can concatenate and compare without checks.
std::string Text(const char* s)
{
    return s ? s : "";
}

// Returns the value of the first X-property whose name matches without regard to case; absence and
// an empty value both give "".
std::string XValue(icalcomponent* c, const char* name)
{
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_X_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_X_PROPERTY))
        if (const char* n = icalproperty_get_x_name(p))
            if (strcasecmp(n, name) == 0)
                return Text(icalproperty_get_x(p));
    return "";
}

LONG WeekdayBit(icalrecurrencetype_weekday d)
{
    return d >= ICAL_SUNDAY_WEEKDAY && d <= ICAL_SATURDAY_WEEKDAY
               ? (1 << (static_cast<int>(d) - ICAL_SUNDAY_WEEKDAY))
               : 0;
}

// libical ends each BY array with ICAL_RECURRENCE_ARRAY_MAX; counts the entries before it, at most
// size. For example {2, 15, MAX} gives 2.
size_t Count(const short* a, size_t size)
{
    size_t n = 0;
    while (n < size && a[n] != ICAL_RECURRENCE_ARRAY_MAX)
        ++n;
    return n;
}

// Fills the pattern from an RRULE; false when the database cannot express it.
bool MapRule(const icalrecurrencetype& rule, const AppointmentData& a, RecurrenceData* r,
             icalcomponent* calendar, std::vector<std::string>* warn)
{
    // Every pattern field is first taken from the start, so a rule without BY parts repeats on the
    // start's weekday, day of month and month.
    SYSTEMTIME st{};
    VariantTimeToSystemTime(a.start, &st);
    *r = RecurrenceData();
    // An absent INTERVAL (0) means every period, so it becomes 1.
    r->interval = rule.interval > 0 ? rule.interval : 1;
    // Splits the start into the day and the time of day; for example a start of 45000.375 gives
    // patternStart 45000 and startTime 0.375, which is 09:00.
    r->patternStart = std::trunc(a.start);
    r->startTime = a.start - std::trunc(a.start);
    r->endTime = a.end - std::trunc(a.end);
    r->dayOfWeekMask = 1 << st.wDayOfWeek;
    r->dayOfMonth = st.wDay;
    r->monthOfYear = st.wMonth;
    r->instance = 0;

    const size_t days = Count(rule.by_day, ICAL_BY_DAY_SIZE);
    const size_t monthDays = Count(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE);
    const size_t months = Count(rule.by_month, ICAL_BY_MONTH_SIZE);
    const size_t setPos = Count(rule.by_set_pos, ICAL_BY_SETPOS_SIZE);
    // The pattern has no place for second, minute, hour, year-day or week-number filters, nor for
    // more than one month day, month or set position, so such rules are refused.
    if (Count(rule.by_second, ICAL_BY_SECOND_SIZE) || Count(rule.by_minute, ICAL_BY_MINUTE_SIZE) ||
        Count(rule.by_hour, ICAL_BY_HOUR_SIZE) || Count(rule.by_year_day, ICAL_BY_YEARDAY_SIZE) ||
        Count(rule.by_week_no, ICAL_BY_WEEKNO_SIZE) || monthDays > 1 || months > 1 || setPos > 1)
        return false;
    LONG mask = 0;
    int position = 0;
    // All listed weekdays go into one mask and must share one position: BYDAY=1MO,1WE gives mask 2
    // | 8 = 10 with position 1, while 1MO,2WE is refused.
    for (size_t i = 0; i < days; ++i) {
        mask |= WeekdayBit(icalrecurrencetype_day_day_of_week(rule.by_day[i]));
        const int pos = icalrecurrencetype_day_position(rule.by_day[i]);
        if (i > 0 && pos != position)
            return false;  // different positions for different days
        position = pos;
    }
    // BYSETPOS is accepted only with unpositioned weekdays and then supplies the position;
    // BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1 becomes the last weekday of the month.
    if (setPos) {
        if (position != 0)
            return false;
        position = rule.by_set_pos[0];
    }
    // Only positions -1 to 5 fit the instance field, and a negative month day (counted from the
    // month's end) has no equivalent.
    if (position < -1 || position > 5 || (monthDays && rule.by_month_day[0] <= 0))
        return false;
    // The pattern has no "last" position; instance 5 stands for it, and Rule maps 5 back to -1.
    const LONG instance = position == -1 ? 5 : position;

    switch (rule.freq) {
    case ICAL_DAILY_RECURRENCE:
        // Every N days restricted to certain weekdays equals a weekly pattern only when N is 1, so
        // other intervals and positioned days are refused.
        if (days) {
            if (r->interval != 1 || position != 0)
                return false;
            r->type = olRecursWeekly;
            r->dayOfWeekMask = mask;
        } else {
            r->type = olRecursDaily;
        }
        break;
    case ICAL_WEEKLY_RECURRENCE:
        // A weekly pattern holds only a weekday mask, so positions and month filters cannot be
        // kept.
        if (position != 0 || monthDays || months)
            return false;
        r->type = olRecursWeekly;
        if (days)
            r->dayOfWeekMask = mask;
        break;
    case ICAL_MONTHLY_RECURRENCE:
    case ICAL_YEARLY_RECURRENCE: {
        const bool yearly = rule.freq == ICAL_YEARLY_RECURRENCE;
        // A monthly rule limited to certain months has no equivalent.
        if (!yearly && months)
            return false;
        if (months)
            r->monthOfYear = rule.by_month[0];
        // Weekdays need a position here: a monthly BYDAY=MO without one (every Monday of the
        // month) is refused, as is a weekday combined with a month day.
        if (days) {
            if (instance == 0 || monthDays)
                return false;
            r->type = yearly ? olRecursYearNth : olRecursMonthNth;
            r->dayOfWeekMask = mask;
            r->instance = instance;
        } else {
            // Without weekdays the month day comes from BYMONTHDAY or, when it is absent, from the
            // start.
            r->type = yearly ? olRecursYearly : olRecursMonthly;
            if (monthDays)
                r->dayOfMonth = rule.by_month_day[0];
        }
        break;
    }
    default:
        return false;
    }
    // COUNT is taken before UNTIL; with neither, the end fields stay as RecurrenceData() set them.
    if (rule.count > 0) {
        r->noEnd = false;
        r->occurrences = rule.count;
    } else if (!icaltime_is_null_time(rule.until)) {
        DATE until = 0;
        // UNTIL is converted without its property, so it is read as UTC or as floating; a value
        // that cannot be converted makes the whole rule unusable.
        if (!LocalDate(calendar, nullptr, rule.until, &until, warn))
            return false;
        r->noEnd = false;
        // Only the day is kept; the pattern ends after that day's occurrence.
        r->patternEnd = std::trunc(until);
    }
    return true;
}

void ReadAttendees(icalcomponent* ev, AppointmentData* a)
{
    // Each ATTENDEE becomes one recipient; its type and status keep RecipientData's defaults
    // unless a parameter below sets them.
    for (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY); p;
         p = icalcomponent_get_next_property(ev, ICAL_ATTENDEE_PROPERTY)) {
        RecipientData d;
        std::string addr = Text(icalproperty_get_attendee(p));
        // The URI scheme is dropped without regard to case, so "MAILTO:x" gives the address x.
        if (strncasecmp(addr.c_str(), "mailto:", 7) == 0)
            addr = addr.substr(7);
        d.address = addr;
        if (icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER))
            d.name = Text(icalparameter_get_cn(cn));
        // With no CN the address doubles as the name, and WriteICalendar then writes no CN, so the
        // attendee round-trips unchanged.
        if (d.name.empty())
            d.name = d.address;
        if (icalparameter* cu = icalproperty_get_first_parameter(p, ICAL_CUTYPE_PARAMETER)) {
            const icalparameter_cutype t = icalparameter_get_cutype(cu);
            if (t == ICAL_CUTYPE_RESOURCE || t == ICAL_CUTYPE_ROOM)
                d.type = olResource;
        }
        // A resource or room keeps olResource even if it also has an optional role.
        if (d.type != olResource)
            if (icalparameter* role = icalproperty_get_first_parameter(p, ICAL_ROLE_PARAMETER)) {
                const icalparameter_role r = icalparameter_get_role(role);
                if (r == ICAL_ROLE_OPTPARTICIPANT || r == ICAL_ROLE_NONPARTICIPANT)
                    d.type = olOptional;
            }
        if (icalparameter* ps = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER)) {
            // Other participation states, such as delegated, leave the status at its default.
            switch (icalparameter_get_partstat(ps)) {
            case ICAL_PARTSTAT_ACCEPTED: d.status = olResponseAccepted; break;
            case ICAL_PARTSTAT_DECLINED: d.status = olResponseDeclined; break;
            case ICAL_PARTSTAT_TENTATIVE: d.status = olResponseTentative; break;
            case ICAL_PARTSTAT_NEEDSACTION: d.status = olResponseNotResponded; break;
            default: break;
            }
        }
        a->recipients.push_back(d);
    }
}

// The event's own values: texts, times, flags, reminder, attendees (no recurrence).
bool ReadEvent(icalcomponent* calendar, icalcomponent* ev, AppointmentData* a,
               std::vector<std::string>* warn)
{
    // Without a usable DTSTART the event is refused and ReadCalendar leaves it out with a warning.
    icalproperty* startProp = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
    if (!startProp)
        return false;
    const icaltimetype start = icalproperty_get_dtstart(startProp);
    if (!LocalDate(calendar, startProp, start, &a->start, warn))
        return false;
    // Only a DATE-valued DTSTART makes an all-day event; DTEND's value type is not consulted.
    a->allDay = icaltime_is_date(start) != 0;
    // DTEND takes precedence over DURATION; a duration in seconds becomes days, so PT1H30M = 5400
    // s adds 0.0625.
    if (icalproperty* endProp = icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)) {
        if (!LocalDate(calendar, endProp, icalproperty_get_dtend(endProp), &a->end, warn))
            return false;
    } else if (icalproperty* dur = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY)) {
        a->end = a->start + icaldurationtype_as_int(icalproperty_get_duration(dur)) / 86400.0;
    } else {
        // With neither, an all-day event lasts one day and a timed event has zero length.
        a->end = a->allDay ? a->start + 1 : a->start;
    }
    // An end before the start is pulled up to the start.
    if (a->end < a->start)
        a->end = a->start;
    a->subject = Text(icalcomponent_get_summary(ev));
    a->location = Text(icalcomponent_get_location(ev));
    a->body = Text(icalcomponent_get_description(ev));
    // Without CLASS the sensitivity keeps its default.
    if (icalproperty* c = icalcomponent_get_first_property(ev, ICAL_CLASS_PROPERTY)) {
        const icalproperty_class k = icalproperty_get_class(c);
        a->sensitivity = k == ICAL_CLASS_PRIVATE        ? olPrivate
                         : k == ICAL_CLASS_CONFIDENTIAL ? olConfidential
                                                        : olNormal;
    }
    // The busy-status X-property takes precedence over TRANSP; an unknown value of it counts as
    // busy.
    const std::string busy = XValue(ev, "X-MICROSOFT-CDO-BUSYSTATUS");
    if (!busy.empty()) {
        a->busyStatus = strcasecmp(busy.c_str(), "FREE") == 0        ? olFree
                        : strcasecmp(busy.c_str(), "TENTATIVE") == 0 ? olTentative
                        : strcasecmp(busy.c_str(), "OOF") == 0       ? olOutOfOffice
                                                                     : olBusy;
    } else if (icalproperty* t = icalcomponent_get_first_property(ev, ICAL_TRANSP_PROPERTY)) {
        a->busyStatus = icalproperty_get_transp(t) == ICAL_TRANSP_TRANSPARENT ? olFree : olBusy;
    }
    // Only the first VALARM is read, and only a relative trigger at or before the start; for
    // example -PT15M gives -900 s, which is 15 minutes. An absolute or later trigger sets no
    // reminder.
    if (icalcomponent* alarm = icalcomponent_get_first_component(ev, ICAL_VALARM_COMPONENT)) {
        if (icalproperty* trig = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY)) {
            const icaltriggertype t = icalproperty_get_trigger(trig);
            if (icaltime_is_null_time(t.time)) {
                const int seconds = icaldurationtype_as_int(t.duration);
                if (seconds <= 0) {
                    a->reminderSet = true;
                    a->reminderMinutes = -seconds / 60;
                }
            }
        }
    }
    // Attendees are read last because they are appended to the appointment's list.
    ReadAttendees(ev, a);
    return true;
}

void ReadCalendar(icalcomponent* calendar, ICalImport* out)
{
    // Holds indexes rather than references because appointments keeps growing; only recurring
    // events with a UID are entered.
    std::map<std::string, size_t> byUid;  // UID -> index of the recurring master
    // Overrides are held back until every event has been read, so an override may come before its
    // recurring event in the file.
    std::vector<icalcomponent*> overrides;
    size_t number = 0;
    for (icalcomponent* ev = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
         ev; ev = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        // Counts every VEVENT, overrides included, so a warning names the event's position in the
        // file.
        ++number;
        if (icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) {
            overrides.push_back(ev);
            continue;
        }
        const std::string where = "event " + std::to_string(number) + " (" +
                                  Text(icalcomponent_get_summary(ev)) + "): ";
        AppointmentData a;
        if (!ReadEvent(calendar, ev, &a, &out->warnings)) {
            out->warnings.push_back(where + "no usable start, left out");
            continue;
        }
        // A rule that MapRule refuses leaves a.recurring false, and the event is kept as a single
        // appointment.
        if (icalproperty* rr = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY)) {
            a.recurring = MapRule(icalproperty_get_rrule(rr), a, &a.recurrence, calendar,
                                  &out->warnings);
            if (!a.recurring)
                out->warnings.push_back(where + "its rule cannot be kept, only the first "
                                                "occurrence is imported");
            else if (a.recurrence.occurrences > 0)
                a.recurrence.patternEnd = PatternEndFromCount(a);
            if (icalcomponent_get_next_property(ev, ICAL_RRULE_PROPERTY))
                out->warnings.push_back(where + "only the first RRULE is kept");
        }
        if (a.recurring) {
            // Excluded dates are kept only for a recurring event; a non-recurring one has no
            // occurrences to delete.
            for (icalproperty* ex = icalcomponent_get_first_property(ev, ICAL_EXDATE_PROPERTY); ex;
                 ex = icalcomponent_get_next_property(ev, ICAL_EXDATE_PROPERTY)) {
                ExceptionData e;
                e.deleted = true;
                icaltimetype t = icalproperty_get_exdate(ex);
                // An excluded time that cannot be converted is skipped; LocalDate may already have
                // warned.
                if (!LocalDate(calendar, ex, t, &e.originalStart, &out->warnings))
                    continue;
                // A DATE-only EXDATE names a day, so the pattern's time of day is added to match
                // the occurrence's start.
                if (icaltime_is_date(t))  // a date only: the occurrence of that day
                    e.originalStart += a.recurrence.startTime;
                a.exceptions.push_back(e);
            }
            const std::string uid = Text(icalcomponent_get_uid(ev));
            if (!uid.empty())
                byUid[uid] = out->appointments.size();
        }
        out->appointments.push_back(std::move(a));
    }
    for (icalcomponent* ev : overrides) {
        const std::string uid = Text(icalcomponent_get_uid(ev));
        const auto master = byUid.find(uid);
        AppointmentData v;
        // An override whose UID has no recurring event (including one whose rule was refused), or
        // that has no usable start, is dropped with a warning.
        if (master == byUid.end() || !ReadEvent(calendar, ev, &v, &out->warnings)) {
            out->warnings.push_back("the changed occurrence of " + uid +
                                    " has no recurring event, left out");
            continue;
        }
        AppointmentData& a = out->appointments[master->second];
        icalproperty* rid = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY);
        ExceptionData e;
        const icaltimetype t = icalproperty_get_recurrenceid(rid);
        // An unconvertible RECURRENCE-ID drops the override without any further warning.
        if (!LocalDate(calendar, rid, t, &e.originalStart, &out->warnings))
            continue;
        if (icaltime_is_date(t))
            e.originalStart += a.recurrence.startTime;
        // A cancelled override deletes its occurrence instead of changing it.
        e.deleted = icalcomponent_get_status(ev) == ICAL_STATUS_CANCELLED;
        // Each text comes from the override only when it has that property; otherwise the
        // recurring event's text is kept.
        e.subject = icalcomponent_get_first_property(ev, ICAL_SUMMARY_PROPERTY) ? v.subject
                                                                                : a.subject;
        e.location = icalcomponent_get_first_property(ev, ICAL_LOCATION_PROPERTY) ? v.location
                                                                                  : a.location;
        e.body = icalcomponent_get_first_property(ev, ICAL_DESCRIPTION_PROPERTY) ? v.body : a.body;
        // Times always come from the override, since ReadEvent required its DTSTART.
        e.start = v.start;
        e.end = v.end;
        a.exceptions.push_back(e);
    }
}

// ------------------------------------------------------------ writing

icaltimetype IcalTime(DATE d, bool dateOnly)
{
    // The result has no zone (floating); with dateOnly the time of day is dropped and the value is
    // DATE-typed.
    SYSTEMTIME st{};
    VariantTimeToSystemTime(d, &st);
    icaltimetype t = icaltime_null_time();
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    if (dateOnly) {
        t.is_date = 1;
    } else {
        t.hour = st.wHour;
        t.minute = st.wMinute;
        t.second = st.wSecond;
    }
    return t;
}

short DayCode(int weekdayIndex, int position)
{
    // libical's encoding: weekday (1 = Sunday) + 8 * |position|, negative for "last".
    const int day = weekdayIndex + 1;
    // For example Tuesday (index 2) at position -1 gives -(3 + 8) = -11, and at position 2 gives 3
    // + 16 = 19.
    return static_cast<short>(position < 0 ? -(day + 8 * -position) : day + 8 * position);
}

icalrecurrencetype Rule(const AppointmentData& a)
{
    // The inverse of MapRule: each pattern type maps to one frequency and its BY parts.
    const RecurrenceData& r = a.recurrence;
    icalrecurrencetype rule;
    icalrecurrencetype_clear(&rule);
    // INTERVAL is stored as a short, so values out of range fall back to 1.
    rule.interval = static_cast<short>(r.interval > 0 && r.interval < 0x7FFF ? r.interval : 1);
    // Instance 5 means "last", which libical encodes as position -1.
    const int position = r.instance == 5 ? -1 : r.instance;
    size_t n = 0;
    // Writes one BYDAY entry per set bit of the mask, all at the same position, then the end
    // marker; mask 10 with position 1 gives 1MO (10) and 1WE (12).
    auto days = [&](int pos) {
        for (int d = 0; d < 7; ++d)
            if (r.dayOfWeekMask & (1 << d))
                rule.by_day[n++] = DayCode(d, pos);
        rule.by_day[n] = ICAL_RECURRENCE_ARRAY_MAX;
    };
    switch (r.type) {
    case olRecursDaily: rule.freq = ICAL_DAILY_RECURRENCE; break;
    case olRecursWeekly:
        rule.freq = ICAL_WEEKLY_RECURRENCE;
        days(0);
        break;
    case olRecursMonthly:
        rule.freq = ICAL_MONTHLY_RECURRENCE;
        rule.by_month_day[0] = static_cast<short>(r.dayOfMonth);
        rule.by_month_day[1] = ICAL_RECURRENCE_ARRAY_MAX;
        break;
    case olRecursMonthNth:
        rule.freq = ICAL_MONTHLY_RECURRENCE;
        days(position);
        break;
    case olRecursYearly:
        rule.freq = ICAL_YEARLY_RECURRENCE;
        rule.by_month[0] = static_cast<short>(r.monthOfYear);
        rule.by_month[1] = ICAL_RECURRENCE_ARRAY_MAX;
        rule.by_month_day[0] = static_cast<short>(r.dayOfMonth);
        rule.by_month_day[1] = ICAL_RECURRENCE_ARRAY_MAX;
        break;
    // Any type not listed above is written as a yearly Nth pattern.
    default:  // olRecursYearNth
        rule.freq = ICAL_YEARLY_RECURRENCE;
        rule.by_month[0] = static_cast<short>(r.monthOfYear);
        rule.by_month[1] = ICAL_RECURRENCE_ARRAY_MAX;
        days(position);
        break;
    }
    // COUNT is written in preference to UNTIL. For example patternEnd 45010 for a timed event
    // gives 45010 + 86399/86400, which is 23:59:59 of that day.
    if (!r.noEnd && r.occurrences > 0)
        rule.count = r.occurrences;
    else if (!r.noEnd)  // UNTIL has DTSTART's value type: the end of the day for times
        rule.until = IcalTime(std::trunc(r.patternEnd) + (a.allDay ? 0 : 86399.0 / 86400.0),
                              a.allDay);
    return rule;
}

void AddTexts(icalcomponent* ev, const std::string& subject, const std::string& location,
              const std::string& body)
{
    // SUMMARY is always written, while LOCATION and DESCRIPTION are written only when not empty. A
    // written override without them therefore reads back with the recurring event's texts.
    icalcomponent_add_property(ev, icalproperty_new_summary(subject.c_str()));
    if (!location.empty())
        icalcomponent_add_property(ev, icalproperty_new_location(location.c_str()));
    if (!body.empty())
        icalcomponent_add_property(ev, icalproperty_new_description(body.c_str()));
}

void AddTimes(icalcomponent* ev, DATE start, DATE end, bool allDay)
{
    // DTEND is always written, with the same value type as DTSTART.
    icalcomponent_add_property(ev, icalproperty_new_dtstart(IcalTime(start, allDay)));
    icalcomponent_add_property(ev, icalproperty_new_dtend(IcalTime(end, allDay)));
}

}  // namespace

DATE PatternEndFromCount(const AppointmentData& a)
{
    // The cap keeps a huge COUNT from making the expansion below run for a long time; 0 means no
    // end date could be derived.
    if (!a.recurring || a.recurrence.noEnd || a.recurrence.occurrences <= 0 ||
        a.recurrence.occurrences > kMaxCountedOccurrences)
        return 0;  // (a file's COUNT must not make the import loop for ever)
    // The rule is rebuilt from the stored pattern, so the result follows the pattern as the
    // database keeps it, not the imported text.
    icalrecurrencetype rule = Rule(a);
    const icaltimetype start =
        IcalTime(a.recurrence.patternStart + a.recurrence.startTime, a.allDay);
    // Iteration starts at the pattern's first day plus its time of day, the same value type that
    // WriteICalendar uses for DTSTART.
    icalrecur_iterator* it = icalrecur_iterator_new(rule, start);
    if (!it)
        return 0;
    icaltimetype last = icaltime_null_time();
    LONG n = 0;
    // Stops at the requested count or when the rule runs out of occurrences; for example a weekly
    // Monday pattern with Occurrences 3 starting on a Monday ends two weeks later.
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t);
         t = icalrecur_iterator_next(it)) {
        last = t;
        if (++n == a.recurrence.occurrences)
            break;
    }
    icalrecur_iterator_free(it);
    bool ok = false;
    // A rule that yields fewer occurrences than requested gives 0 rather than an early end.
    const DATE d = n == a.recurrence.occurrences ? DateOf(last.year, last.month, last.day, 0, 0, 0, &ok)
                                                 : 0;
    return ok ? d : 0;
}

bool ParseICalendar(const std::string& text, ICalImport* out, std::string* why)
{
    // libical returns null when the text holds no component it can parse.
    ComponentPtr root(icalparser_parse_string(text.c_str()));
    if (!root) {
        *why = "not an iCalendar object";
        return false;
    }
    const icalcomponent_kind kind = icalcomponent_isa(root.get());
    if (kind == ICAL_VCALENDAR_COMPONENT) {
        ReadCalendar(root.get(), out);
    } else if (kind == ICAL_XROOT_COMPONENT) {
        for (icalcomponent* c = icalcomponent_get_first_component(root.get(), ICAL_VCALENDAR_COMPONENT);
             c; c = icalcomponent_get_next_component(root.get(), ICAL_VCALENDAR_COMPONENT))
            ReadCalendar(c, out);
    } else {
        *why = "not an iCalendar object";
        return false;
    }
    // Results are appended to *out. The parse succeeds if any appointment or warning resulted, so
    // a calendar whose events were all left out still reports why.
    if (out->appointments.empty() && out->warnings.empty()) {
        *why = "no event in the calendar";
        return false;
    }
    return true;
}

std::string WriteICalendar(const std::vector<AppointmentData>& appointments)
{
    ComponentPtr cal(icalcomponent_new_vcalendar());
    icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
    icalcomponent_add_property(cal.get(), icalproperty_new_prodid("-//Kavro//handset//EN"));
    // One DTSTAMP is shared by every event written in this call.
    const icaltimetype now = icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
    for (const AppointmentData& a : appointments) {
        // The UID depends only on the OID, so an appointment's override VEVENTs carry the same UID
        // as the appointment itself.
        const std::string uid = "oid-" + std::to_string(a.oid) + "@handset.invalid";
        icalcomponent* ev = icalcomponent_new_vevent();
        icalcomponent_add_property(ev, icalproperty_new_uid(uid.c_str()));
        icalcomponent_add_property(ev, icalproperty_new_dtstamp(now));
        AddTimes(ev, a.start, a.end, a.allDay);
        AddTexts(ev, a.subject, a.location, a.body);
        icalcomponent_add_property(
            ev, icalproperty_new_class(a.sensitivity == olPrivate        ? ICAL_CLASS_PRIVATE
                                       : a.sensitivity == olConfidential ? ICAL_CLASS_CONFIDENTIAL
                                                                         : ICAL_CLASS_PUBLIC));
        // Both TRANSP and the busy-status X-property are written; on reading, the X-property takes
        // precedence.
        icalcomponent_add_property(ev, icalproperty_new_transp(a.busyStatus == olFree
                                                                   ? ICAL_TRANSP_TRANSPARENT
                                                                   : ICAL_TRANSP_OPAQUE));
        static const char* const kBusy[] = {"FREE", "TENTATIVE", "BUSY", "OOF"};
        icalproperty* busy = icalproperty_new_x(
            kBusy[a.busyStatus >= 0 && a.busyStatus <= 3 ? a.busyStatus : olBusy]);
        icalproperty_set_x_name(busy, "X-MICROSOFT-CDO-BUSYSTATUS");
        icalcomponent_add_property(ev, busy);
        for (const RecipientData& d : a.recipients) {
            const std::string uri = "mailto:" + d.address;
            icalproperty* p = icalproperty_new_attendee(uri.c_str());
            if (!d.name.empty() && d.name != d.address)
                icalproperty_add_parameter(p, icalparameter_new_cn(d.name.c_str()));
            if (d.type == olResource)
                icalproperty_add_parameter(p, icalparameter_new_cutype(ICAL_CUTYPE_RESOURCE));
            icalproperty_add_parameter(p, icalparameter_new_role(d.type == olOptional
                                                                     ? ICAL_ROLE_OPTPARTICIPANT
                                                                     : ICAL_ROLE_REQPARTICIPANT));
            // Entry 0 is never written, so status 0 produces no PARTSTAT, which reads back as 0.
            const icalparameter_partstat ps[] = {ICAL_PARTSTAT_NONE, ICAL_PARTSTAT_ACCEPTED,
                                                 ICAL_PARTSTAT_DECLINED, ICAL_PARTSTAT_TENTATIVE,
                                                 ICAL_PARTSTAT_NEEDSACTION};
            if (d.status >= 1 && d.status <= 4)
                icalproperty_add_parameter(p, icalparameter_new_partstat(ps[d.status]));
            icalcomponent_add_property(ev, p);
        }
        if (a.reminderSet) {
            icalcomponent* alarm = icalcomponent_new_valarm();
            icaltriggertype trig;
            trig.time = icaltime_null_time();
            // The trigger is a negative duration before the start; 15 minutes gives -900 s.
            trig.duration = icaldurationtype_from_int(-60 * a.reminderMinutes);
            icalcomponent_add_property(alarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
            icalcomponent_add_property(alarm, icalproperty_new_trigger(trig));
            icalcomponent_add_property(alarm, icalproperty_new_description("Reminder"));
            icalcomponent_add_component(ev, alarm);
        }
        // Overrides are collected and added after the recurring event, so it precedes them in the
        // output.
        std::vector<icalcomponent*> changed;
        if (a.recurring) {
            icalcomponent_add_property(ev, icalproperty_new_rrule(Rule(a)));
            for (const ExceptionData& e : a.exceptions) {
                // A deleted occurrence becomes an EXDATE with the same value type as DTSTART.
                if (e.deleted) {
                    icalcomponent_add_property(
                        ev, icalproperty_new_exdate(IcalTime(e.originalStart, a.allDay)));
                    continue;
                }
                icalcomponent* o = icalcomponent_new_vevent();
                icalcomponent_add_property(o, icalproperty_new_uid(uid.c_str()));
                icalcomponent_add_property(o, icalproperty_new_dtstamp(now));
                icalcomponent_add_property(
                    o, icalproperty_new_recurrenceid(IcalTime(e.originalStart, a.allDay)));
                AddTimes(o, e.start, e.end, a.allDay);
                AddTexts(o, e.subject, e.location, e.body);
                changed.push_back(o);
            }
        }
        icalcomponent_add_component(cal.get(), ev);
        for (icalcomponent* o : changed)
            icalcomponent_add_component(cal.get(), o);
    }
    // The _r variant returns a heap string that the caller owns, hence the free below.
    char* text = icalcomponent_as_ical_string_r(cal.get());
    std::string out = text ? text : "";
    free(text);
    return out;
}

}  // namespace handset
