// SYSTEMTIME <-> FILETIME by calendar arithmetic, local <-> UTC through the tz database.
#include "Platform/Time.h"

#include <ctime>

#include "Platform/Clock.h"
#include "Platform/LastError.h"

namespace plat {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kTicksPerSecond = static_cast<int64_t>(kFileTimeTicksPerSecond);
constexpr int64_t kTicksPerMs = 10000;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;
constexpr int64_t kSeconds1601To1970 = kDays1601To1970 * kSecondsPerDay;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil CivilFromDays(int64_t z)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{y + (m <= 2), m, d};
}

static_assert(DaysFromCivil(1601, 1, 1) == -kDays1601To1970);
static_assert(DaysFromCivil(1970, 1, 1) == 0);

bool IsLeap(unsigned y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(unsigned y, unsigned m)
{
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Seconds east of UTC in force at a UTC instant (seconds since 1970).
bool OffsetAt(int64_t utcSeconds, int64_t* offset)
{
    const time_t t = static_cast<time_t>(utcSeconds);
    tm parts{};
    if (!localtime_r(&t, &parts))
        return false;
    *offset = parts.tm_gmtoff;
    return true;
}

// Floor division of a FILETIME into seconds since 1970 and the 100 ns remainder.
void SplitFileTime(ULONGLONG ft, int64_t* unixSeconds, int64_t* remainder)
{
    const auto secs1601 = static_cast<int64_t>(ft / kFileTimeTicksPerSecond);
    *remainder = static_cast<int64_t>(ft % kFileTimeTicksPerSecond);
    *unixSeconds = secs1601 - kSeconds1601To1970;
}

// Adds a signed number of seconds to a FILETIME; fails when leaving 0 .. 2^63-1.
bool ShiftFileTime(ULONGLONG ft, int64_t seconds, ULONGLONG* out)
{
    if (ft > static_cast<ULONGLONG>(INT64_MAX))
        return false;
    const auto base = static_cast<int64_t>(ft);
    int64_t delta = 0;
    int64_t result = 0;
    if (__builtin_mul_overflow(seconds, kTicksPerSecond, &delta) ||
        __builtin_add_overflow(base, delta, &result) || result < 0)
        return false;
    *out = static_cast<ULONGLONG>(result);
    return true;
}

}  // namespace

bool SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft)
{
    if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
        st->wMonth > 12 || st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) ||
        st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    const int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDays1601To1970;
    const int64_t seconds =
        days * kSecondsPerDay + st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
    const int64_t ticks = seconds * kTicksPerSecond + st->wMilliseconds * kTicksPerMs;
    *ft = U64ToFileTime(static_cast<ULONGLONG>(ticks));
    return true;
}

bool FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st)
{
    if (!ft || !st) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    const ULONGLONG v = FileTimeToU64(*ft);
    const auto totalSeconds = static_cast<int64_t>(v / kFileTimeTicksPerSecond);
    const auto ms = static_cast<unsigned>((v % kFileTimeTicksPerSecond) / kTicksPerMs);
    const int64_t days1601 = totalSeconds / kSecondsPerDay;
    const int64_t secOfDay = totalSeconds % kSecondsPerDay;
    const Civil c = CivilFromDays(days1601 - kDays1601To1970);
    if (c.year > 30827) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    st->wYear = static_cast<WORD>(c.year);
    st->wMonth = static_cast<WORD>(c.month);
    st->wDay = static_cast<WORD>(c.day);
    // 1601-01-01 was a Monday.
    st->wDayOfWeek = static_cast<WORD>((days1601 + 1) % 7);
    st->wHour = static_cast<WORD>(secOfDay / 3600);
    st->wMinute = static_cast<WORD>(secOfDay / 60 % 60);
    st->wSecond = static_cast<WORD>(secOfDay % 60);
    st->wMilliseconds = static_cast<WORD>(ms);
    return true;
}

bool FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local)
{
    if (!utc || !local) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    tzset();
    const ULONGLONG v = FileTimeToU64(*utc);
    int64_t secs = 0, rem = 0, offset = 0;
    SplitFileTime(v, &secs, &rem);
    ULONGLONG out = 0;
    if (!OffsetAt(secs, &offset) || !ShiftFileTime(v, offset, &out)) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    *local = U64ToFileTime(out);
    return true;
}

// A local time names the UTC instant u with u + offset(u) == local. Around a change
// of offset there can be two such instants (the repeated hour when clocks go back)
// or none (the skipped hour when clocks go forward). Both cases are read with the
// offset in force before the change: a repeated time is its first occurrence, and a
// skipped time lands as far past the change as it lies in the gap (02:30 on the day
// Berlin springs forward is 01:30 UTC, i.e. 03:30 summer time).
bool LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc)
{
    if (!local || !utc) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    tzset();
    const ULONGLONG v = FileTimeToU64(*local);
    int64_t l = 0, rem = 0;
    SplitFileTime(v, &l, &rem);

    // Offsets in force about a day before, at, and a day after the local reading
    // taken as UTC; the true instant lies within 14 hours of it, and no zone changes
    // its offset twice within that span.
    int64_t before = 0, middle = 0, after = 0;
    if (!OffsetAt(l - kSecondsPerDay, &before) || !OffsetAt(l, &middle) ||
        !OffsetAt(l + kSecondsPerDay, &after)) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    const int64_t candidates[3] = {before, middle, after};
    int matches = 0;
    int64_t chosen = before;
    for (int i = 0; i < 3; ++i) {
        const int64_t o = candidates[i];
        bool seen = false;
        for (int j = 0; j < i; ++j)
            seen = seen || candidates[j] == o;
        int64_t actual = 0;
        if (seen || !OffsetAt(l - o, &actual) || actual != o)
            continue;
        ++matches;
        chosen = o;
    }
    if (matches != 1)
        chosen = before;  // skipped or repeated: the offset before the change
    ULONGLONG out = 0;
    if (!ShiftFileTime(v, -chosen, &out)) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    *utc = U64ToFileTime(out);
    return true;
}

void GetSystemTime(SYSTEMTIME* st)
{
    if (!st)
        return;
    const FILETIME ft = U64ToFileTime(WallFileTime());
    if (!FileTimeToSystemTime(&ft, st))
        *st = SYSTEMTIME{};
}

void GetLocalTime(SYSTEMTIME* st)
{
    if (!st)
        return;
    const FILETIME utc = U64ToFileTime(WallFileTime());
    FILETIME local{};
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, st))
        *st = SYSTEMTIME{};
}

int UtcOffsetMinutesAt(ULONGLONG utcFileTime)
{
    tzset();
    int64_t secs = 0, rem = 0, offset = 0;
    SplitFileTime(utcFileTime, &secs, &rem);
    if (!OffsetAt(secs, &offset))
        return 0;
    return static_cast<int>(offset / 60);
}

}  // namespace plat
