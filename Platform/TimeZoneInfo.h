// The handset's time-zone record (TIME_ZONE_INFORMATION) built from the tz database.
//
// A record describes one zone with at most one yearly daylight-saving rule: the
// bias (minutes to add to local time to get UTC), the standard and daylight names,
// and the two change-over dates as "n-th weekday of a month at a time"
// (wYear 0, wMonth, wDayOfWeek 0 = Sunday, wDay 1..4 or 5 = last, wHour,
// wMinute, wSecond). StandardDate is the change back to standard time, given in
// daylight (local) time; DaylightDate the change to daylight time, in standard time.
// A zone without daylight saving has both dates all zero and DaylightBias 0.
//
// Records are built from the POSIX rule that ends a TZif file ("footer") under the
// tz database directory (/usr/share/zoneinfo): so they describe the zone's current
// rule, not its history. Rules the record cannot express are reduced:
//  - a Julian-day rule ("Jn" or "n") gives a record without daylight saving;
//  - a change-over time outside 0:00..23:59:59 (Jerusalem's "M3.4.4/26") moves the
//    weekday by whole days, which is exact while the shifted day stays in the same
//    week of the month;
//  - offsets with seconds are rounded to whole minutes.
// The names are the Windows zone names that ICU's Windows <-> tz mapping gives
// ("W. Europe Standard Time" / "W. Europe Daylight Time"), or the rule's own
// abbreviations when there is none; longer names are cut to 31 characters.
//
// All functions may be called from any thread; they read files and the TZ variable
// but keep no state.
#pragma once

#include <cstddef>
#include <string>

#include "Platform/PlatformTypes.h"

namespace plat {

struct TIME_ZONE_INFORMATION {
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};

// The stored form (a POOM item property, registry values) is these bytes exactly,
// little-endian, no padding.
constexpr size_t kTimeZoneInformationSize = 172;
namespace tzi {
constexpr size_t kBias = 0;
constexpr size_t kStandardName = 4;
constexpr size_t kStandardDate = 68;
constexpr size_t kStandardBias = 84;
constexpr size_t kDaylightName = 88;
constexpr size_t kDaylightDate = 152;
constexpr size_t kDaylightBias = 168;
}  // namespace tzi
static_assert(sizeof(TIME_ZONE_INFORMATION) == kTimeZoneInformationSize,
              "TIME_ZONE_INFORMATION is a 172-byte record");
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardDate) == tzi::kStandardDate &&
                  offsetof(TIME_ZONE_INFORMATION, DaylightName) == tzi::kDaylightName &&
                  offsetof(TIME_ZONE_INFORMATION, DaylightBias) == tzi::kDaylightBias,
              "TIME_ZONE_INFORMATION field offsets");

constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;   // the zone has no daylight saving
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;

// The 172-byte little-endian form.
void TimeZoneInformationToBytes(const TIME_ZONE_INFORMATION& tz,
                                BYTE out[kTimeZoneInformationSize]);
// False (tz untouched) unless exactly kTimeZoneInformationSize bytes are given.
bool TimeZoneInformationFromBytes(const void* bytes, size_t size, TIME_ZONE_INFORMATION* tz);

// A record from a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"), named by the rule's
// abbreviations. False (tz zeroed) for a malformed rule.
bool TimeZoneInformationFromPosixRule(const std::string& rule, TIME_ZONE_INFORMATION* tz);

// A record for a zone of the tz database ("Europe/Berlin"). False (tz zeroed) when
// the name is not a plain relative name, the file is missing or damaged, or it has
// no footer rule.
bool TimeZoneInformationForZone(const std::string& zone, TIME_ZONE_INFORMATION* tz);

// The process's current zone (TZ as the C library reads it: unset means
// /etc/localtime, ":name" or "name" a zone file, anything else a POSIX rule).
// Returns TIME_ZONE_ID_UNKNOWN for a zone without daylight saving, otherwise
// TIME_ZONE_ID_STANDARD or TIME_ZONE_ID_DAYLIGHT by the offset in force now (the
// platform's wall clock); TIME_ZONE_ID_INVALID (tz zeroed) when no record can be made.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tz);

// The handset's time-zone indexes (the values its clock settings and the contacts/
// calendar database use: 35 Eastern, 110 W. Europe, 235 Tokyo, ...). The record is
// named with the handset's own standard-time name for the index. False (tz zeroed)
// for an index the handset does not have.
bool TimeZoneInformationFromIndex(DWORD index, TIME_ZONE_INFORMATION* tz);

// Windows zone name <-> tz database name through ICU. False when there is none.
bool WindowsZoneIdForZone(const std::string& zone, std::u16string* windowsId);
bool ZoneForWindowsZoneId(const std::u16string& windowsId, std::string* zone);

}  // namespace plat
