// iCalendar (RFC 5545) to and from appointments, through libical.
//
// Reading: every VEVENT of the calendar. Times with a TZID are converted through the
// calendar's VTIMEZONE (or libical's zone of that name), UTC times through the
// process's local zone, floating times are taken as they are; the result is local
// wall time, as the database keeps it. A DATE-valued DTSTART makes an all-day event.
// SUMMARY, LOCATION, DESCRIPTION, CLASS, TRANSP, the first VALARM's relative TRIGGER,
// ATTENDEE (CN, ROLE, CUTYPE, PARTSTAT) and RRULE are mapped (see ICal.cpp);
// EXDATEs become deleted occurrences and a VEVENT with a RECURRENCE-ID changes the
// occurrence of the event with the same UID. A rule the database cannot express (an
// hourly rule, several days of the month, ...) imports the first occurrence only,
// with a warning. A text that is not an iCalendar object fails.
//
// Writing: one VCALENDAR, VERSION 2.0; each appointment a VEVENT with a UID made from
// its OID, floating local times (DATE values for all-day events), RRULE, EXDATE and
// one VEVENT with a RECURRENCE-ID per changed occurrence, attendees as mailto: URIs.
#pragma once

#include <string>
#include <vector>

#include "tools/handset/Pim.h"

namespace handset {

struct ICalImport {
    std::vector<AppointmentData> appointments;
    std::vector<std::string> warnings;
};

bool ParseICalendar(const std::string& text, ICalImport* out, std::string* why);
std::string WriteICalendar(const std::vector<AppointmentData>& appointments);

// The date (00:00) of the last occurrence of a recurring appointment whose pattern ends
// after Occurrences occurrences, counted from its start as the pattern's rule gives
// them; 0 when there is no such count or the rule yields fewer. The database keeps
// PatternEndDate as it is given, and bounds occurrences by it, so a counted pattern
// needs it filled in. Counts above kMaxCountedOccurrences are not expanded (0).
constexpr LONG kMaxCountedOccurrences = 100000;
DATE PatternEndFromCount(const AppointmentData& a);

}  // namespace handset
