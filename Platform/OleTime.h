// OLE automation dates (DATE) and their conversion to and from SYSTEMTIME.
//
// A DATE counts days since 1899-12-30 00:00 with the time of day as the fraction.
// Before that day the whole part counts backwards while the fraction still counts
// forwards from midnight: -1.25 is 1899-12-29 06:00, not 1899-12-28 18:00.
// The range is 0100-01-01 to 9999-12-31 (-657434 to 2958465.99999...).
//
// The conversions are pure functions of their arguments (no time zone, no clock)
// and may be called from any thread.
#pragma once

#include "Platform/PlatformTypes.h"

namespace plat {

typedef double DATE;

// The DATE of 0100-01-01 00:00, the earliest there is.
constexpr DATE kMinDate = -657434.0;

// DATE to fields, rounded to the nearest second (a time stored as 9/24 comes back
// as 09:00:00 although the double lies a hair below it; 12:59:59.6 becomes
// 13:00:00, and 23:59:59.6 the next day's 00:00:00). wMilliseconds is 0 and
// wDayOfWeek is filled. Returns TRUE, or FALSE (st untouched) for a DATE outside
// the range or not a number.
INT VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* st);

// Fields to DATE. wDayOfWeek and wMilliseconds are ignored. Returns FALSE for a
// year outside 100..9999 or a month, day, hour, minute or second out of range.
INT SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* vtime);

}  // namespace plat
