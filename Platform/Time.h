// Calendar conversions between SYSTEMTIME, FILETIME and local time.
//
// Local time comes from the tz database under the process's TZ (re-read on every
// conversion, so a test may setenv("TZ") between calls). Local <-> UTC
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
// Both fail when the result would leave the FILETIME range (0 .. 2^63-1).
bool FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
// A local time inside the hour skipped when clocks go forward, or inside the hour
// repeated when they go back, is read with the offset in force before the change:
// a repeated time is its first occurrence, and a skipped time lands as far past the
// change as it lies in the gap (Berlin 2024-03-31 02:30 -> 01:30 UTC = 03:30 summer
// time). So the conversion always succeeds and is deterministic.
bool LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

// Current time from the (possibly virtual) wall clock, with its real milliseconds.
// All fields are zero if the clock is outside the representable range.
void GetSystemTime(SYSTEMTIME* st);  // UTC
void GetLocalTime(SYSTEMTIME* st);   // local

// Offset of local time from UTC, in minutes (local = UTC + offset), at a UTC instant;
// 0 when the instant cannot be converted. Seconds of old local mean times are dropped.
int UtcOffsetMinutesAt(ULONGLONG utcFileTime);

}  // namespace plat
