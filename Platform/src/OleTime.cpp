// OLE automation date conversions (see Platform/OleTime.h).
#include "Platform/OleTime.h"

#include <cmath>

namespace plat {

namespace {

// Converts between OLE DATE values, which count days from 1899-12-30 with the time of day as the
// fraction, and SYSTEMTIME. The conversion goes through a day count relative to 1970-01-01, which
// DaysFromCivil and CivilFromDays map to and from Gregorian dates. Times are whole seconds;
// milliseconds are neither read nor produced.
constexpr int64_t kSecondsPerDay = 86400;
// Days from 0000-03-01 based counting (civil algorithm) of 1899-12-30.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    // Years are shifted to start in March so the leap day falls last, and era counts 400-year
    // cycles of 146097 days. Trace for 1970-01-01: y is 1969, era 4, yoe 369, doy 306, doe 135080,
    // and 4*146097 + 135080 - 719468 = 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;  // days since 1970-01-01
}

// Evaluates to -25569, the 1970-based day number of 1899-12-30, so a DATE's whole part plus this
// gives the day count that CivilFromDays expects.
constexpr int64_t kDateEpoch = DaysFromCivil(1899, 12, 30);

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m)
{
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

INT VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* st)
{
    if (!st || !std::isfinite(vtime) || vtime < kMinDate || vtime >= 2958466.0)
        return FALSE;
    // The whole part names the day, the fraction's magnitude the time of day.
    const double whole = std::trunc(vtime);
    int64_t day = static_cast<int64_t>(whole);
    // For negative dates the fraction's magnitude still counts forward from midnight: -1.25 is day
    // -1 (1899-12-29) at 06:00, and 1.5 is 1899-12-31 at 12:00.
    int64_t secs = std::llround(std::fabs(vtime - whole) * kSecondsPerDay);
    if (secs >= kSecondsPerDay) {
        // Rounded up to midnight: the calendar day after the one named.
        secs = 0;
        day += 1;
    }
    int64_t days = kDateEpoch + day;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, &y, &m, &d);
    if (y > 9999)
        return FALSE;
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // 1970-01-01 was a Thursday (4).
    st->wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);
    st->wHour = static_cast<WORD>(secs / 3600);
    st->wMinute = static_cast<WORD>(secs / 60 % 60);
    st->wSecond = static_cast<WORD>(secs % 60);
    st->wMilliseconds = 0;
    return TRUE;
}

INT SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* vtime)
{
    if (!st || !vtime)
        return FALSE;
    // Years below 100 and out-of-range fields are refused, including 29 February in a year that is
    // not a leap year.
    if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59)
        return FALSE;
    const int64_t day = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kDateEpoch;
    const double frac =
        static_cast<double>(st->wHour * 3600 + st->wMinute * 60 + st->wSecond) / kSecondsPerDay;
    *vtime = day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
    return TRUE;
}

}  // namespace plat
