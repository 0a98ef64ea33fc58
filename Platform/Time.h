// Calendar conversions between SYSTEMTIME, FILETIME and local time.
//
// Local time comes from the tz database under the process's TZ. Local <-> UTC
// conversions use the offset in force at the converted instant (so a date keeps
// its wall-clock hour across a daylight-saving change).
#pragma once

#include "Platform/PlatformTypes.h"

namespace plat {

// Fails (false) for fields out of range (month 1..12, day valid for the month,
// hour < 24, minute < 60, second < 60, ms < 1000, year 1601..30827).
// wDayOfWeek is ignored on input.
bool SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
// Fills every field including wDayOfWeek. Fails for values past year 30827.
bool FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
bool FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
bool LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

// Current time from the (possibly virtual) wall clock, with real milliseconds.
void GetSystemTime(SYSTEMTIME* st);  // UTC
void GetLocalTime(SYSTEMTIME* st);   // local

// Offset of local time from UTC, in minutes (local = UTC + offset), at a UTC instant.
int UtcOffsetMinutesAt(ULONGLONG utcFileTime);

}  // namespace plat
