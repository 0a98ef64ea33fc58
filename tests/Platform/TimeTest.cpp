// SYSTEMTIME <-> FILETIME arithmetic and local <-> UTC through the tz database.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Time.h"
#include "TzScope.h"

namespace {

using namespace plat;

// Value-initialises first, so wDayOfWeek and every field not passed are zero; the memcmp in the
// table test relies on that.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0)
{
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

// A failed conversion is reported through EXPECT, not ASSERT, so the helper still returns a value
// and the caller's own comparison runs as well.
ULONGLONG Ft(const SYSTEMTIME& st)
{
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return FileTimeToU64(ft);
}

// Eight WORD fields of at most five digits plus the separators come to about 50 characters, so 64
// bytes holds any SYSTEMTIME.
std::string Text(const SYSTEMTIME& st)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow%u", st.wYear,
                  st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds,
                  st.wDayOfWeek);
    return buf;
}

// Weekdays count from Sunday as 0: the table gives 1970-01-01, a Thursday, as 4, and 1601-01-01, a
// Monday, as 1.
struct CalendarCase {
    SYSTEMTIME st;
    ULONGLONG ft;
    WORD dayOfWeek;
};

TEST(Time, SystemTimeFileTimeTable)
{
    // Ticks are 100 ns since 1601-01-01 UTC, so the 1970 row is 11644473600 s times 10^7. The 2038
    // row adds 2^31 s to it, and the two 2106 rows add 2^32 - 1 and 2^32 s.
    const CalendarCase cases[] = {
        {St(1601, 1, 1), 0ULL, 1},
        {St(1970, 1, 1), 116444736000000000ULL, 4},
        {St(1900, 3, 1), 94405824000000000ULL, 4},              // 1900 is not a leap year
        {St(2000, 2, 29, 12), 125962992000000000ULL, 2},        // 2000 is
        {St(2038, 1, 19, 3, 14, 8), 137919572480000000ULL, 2},  // past the signed 32-bit time_t
        {St(2106, 2, 7, 6, 28, 15), 159394408950000000ULL, 0},  // last unsigned 32-bit second
        {St(2106, 2, 7, 6, 28, 16), 159394408960000000ULL, 0},
        {St(2024, 12, 31, 23, 59, 59, 999), 133801631999990000ULL, 2},
        {St(9999, 12, 31, 23, 59, 59, 999), 2650467743999990000ULL, 5},
        {St(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ULL, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ft(c.st), c.ft) << Text(c.st);
        SYSTEMTIME back{};
        const FILETIME ft = U64ToFileTime(c.ft);
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back)) << Text(c.st);
        SYSTEMTIME want = c.st;
        want.wDayOfWeek = c.dayOfWeek;
        // memcmp covers all eight WORDs, so the reverse conversion must fill wDayOfWeek and leave
        // every other field as given.
        EXPECT_EQ(std::memcmp(&back, &want, sizeof want), 0) << Text(back) << " vs " << Text(want);
    }
}

TEST(Time, DayOfWeekIsIgnoredOnInput)
{
    SYSTEMTIME st = St(2024, 2, 29, 8, 30);
    st.wDayOfWeek = 6;  // wrong on purpose
    // The same instant carries two different weekdays, and both must give the same ticks, so the
    // input weekday is neither checked nor used.
    const ULONGLONG a = Ft(st);
    st.wDayOfWeek = 4;
    EXPECT_EQ(Ft(st), a);
}

// Every day from 1601 to 2800: consecutive days are 86400 s apart, the weekday steps
// by one, and each converts back to itself.
TEST(Time, EveryDayRoundTrips)
{
    FILETIME ft = U64ToFileTime(0);
    SYSTEMTIME prev{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &prev));
    // 86400 s is 864,000,000,000 ticks.
    const ULONGLONG day = 86400ULL * kFileTimeTicksPerSecond;
    // Starts one day in because prev already holds 1601-01-01. It runs until a date in 2800 is
    // reached, which is over 437,000 iterations.
    for (ULONGLONG v = day; ; v += day) {
        // 3723004 ms is 3600000 + 120000 + 3000 + 4, that is 01:02:03.004, and each millisecond is
        // 10000 ticks. A nonzero time of day means the time fields are checked on every date too.
        ft = U64ToFileTime(v + 3723004ULL * 10000);  // 01:02:03.004 into the day
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        ASSERT_EQ(st.wDayOfWeek, (prev.wDayOfWeek + 1) % 7) << Text(st);
        ASSERT_EQ(st.wHour * 10000 + st.wMinute * 100 + st.wSecond, 10203);
        ASSERT_EQ(st.wMilliseconds, 4);
        // A day after its predecessor is either the next day in the same month or the first of the
        // following month, with December wrapping to January of the next year.
        const bool nextDay = st.wDay == prev.wDay + 1 && st.wMonth == prev.wMonth;
        const bool nextMonth = st.wDay == 1 && (st.wMonth == prev.wMonth + 1 ||
                                               (st.wMonth == 1 && prev.wMonth == 12 &&
                                                st.wYear == prev.wYear + 1));
        ASSERT_TRUE(nextDay || nextMonth) << Text(prev) << " -> " << Text(st);
        // The day before each 1 March checks the Gregorian rule: 1700, 1800 and 1900 give 28,
        // while 2000 and 2400 give 29.
        if (st.wMonth == 3 && st.wDay == 1) {
            const bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
            ASSERT_EQ(prev.wDay, leap ? 29 : 28) << st.wYear;
        }
        // Converting the broken-down date back must land on the exact tick it came from,
        // milliseconds included.
        ASSERT_EQ(Ft(st), FileTimeToU64(ft));
        prev = st;
        if (st.wYear == 2800)
            break;
    }
}

TEST(Time, InvalidFieldsAreRejected)
{
    // Each entry breaks one rule: a year outside 1601..30827, a month outside 1..12, or a day past
    // the month's length (April has 30 days; 2023, 1900 and 2100 are not leap years). The rest put
    // hour, minute, second or milliseconds at the first value past their range.
    const SYSTEMTIME bad[] = {
        St(1600, 12, 31, 23, 59, 59), St(30828, 1, 1), St(2024, 0, 1), St(2024, 13, 1),
        St(2024, 1, 0), St(2024, 1, 32), St(2024, 4, 31), St(2023, 2, 29),
        St(1900, 2, 29), St(2100, 2, 29), St(2024, 1, 1, 24), St(2024, 1, 1, 0, 60),
        St(2024, 1, 1, 0, 0, 60), St(2024, 1, 1, 0, 0, 0, 1000),
    };
    for (const auto& st : bad) {
        // The output is prefilled with a pattern, and only the return value is checked.
        FILETIME ft{0xAAAAAAAAu, 0xAAAAAAAAu};
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << Text(st);
    }
    const SYSTEMTIME leapDay = St(2000, 2, 29);
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&leapDay, &ft));
    // Both a null input and a null output are refused.
    EXPECT_FALSE(SystemTimeToFileTime(nullptr, &ft));
    EXPECT_FALSE(SystemTimeToFileTime(&leapDay, nullptr));
}

TEST(Time, FileTimesPastYear30827AreRejected)
{
    SYSTEMTIME st{};
    // The first value is one millisecond (10000 ticks) past 30827-12-31 23:59:59.999, the last
    // instant in the table. The other two have the top bit set.
    for (ULONGLONG v : {0x7FFF35F4F06C58F0ULL + 10000, 0x8000000000000000ULL, ~0ULL}) {
        const FILETIME ft = U64ToFileTime(v);
        EXPECT_FALSE(FileTimeToSystemTime(&ft, &st)) << std::hex << v;
    }
}

// Local <-> UTC. Each case: a UTC instant and the local wall time it shows.
struct ZoneCase {
    SYSTEMTIME utc;
    SYSTEMTIME local;
};

// An ASSERT in this void helper returns from the helper only, so the calling test keeps running;
// TzScope puts TZ back when the helper returns.
void CheckUtcToLocal(const char* zone, const std::vector<ZoneCase>& cases)
{
    TzScope tz(zone);
    for (const auto& c : cases) {
        const FILETIME utc = U64ToFileTime(Ft(c.utc));
        FILETIME local{};
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
        EXPECT_EQ(FileTimeToU64(local), Ft(c.local)) << zone << " UTC " << Text(c.utc);
    }
}

void CheckLocalToUtc(const char* zone, const std::vector<ZoneCase>& cases)
{
    TzScope tz(zone);
    for (const auto& c : cases) {
        const FILETIME local = U64ToFileTime(Ft(c.local));
        FILETIME utc{};
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
        EXPECT_EQ(FileTimeToU64(utc), Ft(c.utc)) << zone << " local " << Text(c.local);
    }
}

// Berlin 2024: summer time from 31 March 01:00 UTC (02:00 -> 03:00) to 27 October
// 01:00 UTC (03:00 -> 02:00).
TEST(LocalTime, BerlinUtcToLocal)
{
    // Winter is UTC+1 and summer UTC+2. Each change is tested one second before the switch and at
    // it, and the last row carries the date and year over.
    CheckUtcToLocal("Europe/Berlin", {
        {St(2024, 1, 15, 12), St(2024, 1, 15, 13)},
        {St(2024, 7, 15, 12), St(2024, 7, 15, 14)},
        {St(2024, 3, 31, 0, 59, 59), St(2024, 3, 31, 1, 59, 59)},
        {St(2024, 3, 31, 1), St(2024, 3, 31, 3)},
        {St(2024, 10, 27, 0, 59, 59), St(2024, 10, 27, 2, 59, 59)},
        {St(2024, 10, 27, 1), St(2024, 10, 27, 2)},
        {St(2024, 12, 31, 23, 30), St(2025, 1, 1, 0, 30)},
    });
}

TEST(LocalTime, BerlinLocalToUtc)
{
    // Local 02:30 on 31 March is never shown, so the earlier +1 applies and gives 01:30 UTC. Local
    // 02:30 on 27 October is shown twice; the first, at +2, gives 00:30 UTC. By 03:00 that morning
    // the offset is +1 again, giving 02:00 UTC.
    CheckLocalToUtc("Europe/Berlin", {
        {St(2024, 1, 15, 12), St(2024, 1, 15, 13)},
        {St(2024, 7, 15, 12), St(2024, 7, 15, 14)},
        {St(2024, 3, 31, 0, 59), St(2024, 3, 31, 1, 59)},
        {St(2024, 3, 31, 1, 30), St(2024, 3, 31, 2, 30)},  // skipped hour: offset before
        {St(2024, 3, 31, 1), St(2024, 3, 31, 3)},
        {St(2024, 10, 26, 23, 59), St(2024, 10, 27, 1, 59)},
        {St(2024, 10, 27, 0, 30), St(2024, 10, 27, 2, 30)},  // repeated hour: first one
        {St(2024, 10, 27, 2), St(2024, 10, 27, 3)},
    });
}

// New York 2024: daylight time from 10 March 07:00 UTC (02:00 -> 03:00) to
// 3 November 06:00 UTC (02:00 -> 01:00).
TEST(LocalTime, NewYorkUtcToLocal)
{
    // Offsets are -5 h in winter and -4 h in summer. At 06:00 UTC on 3 November the clock reads
    // 01:00 again, so local 01:00-01:59 appears twice. The last row carries back into the previous
    // year.
    CheckUtcToLocal("America/New_York", {
        {St(2024, 1, 15, 12), St(2024, 1, 15, 7)},
        {St(2024, 7, 15, 12), St(2024, 7, 15, 8)},
        {St(2024, 3, 10, 6, 59, 59), St(2024, 3, 10, 1, 59, 59)},
        {St(2024, 3, 10, 7), St(2024, 3, 10, 3)},
        {St(2024, 11, 3, 5, 59, 59), St(2024, 11, 3, 1, 59, 59)},
        {St(2024, 11, 3, 6), St(2024, 11, 3, 1)},
        {St(2024, 1, 1, 2), St(2023, 12, 31, 21)},
    });
}

TEST(LocalTime, NewYorkLocalToUtc)
{
    // Local 02:30 on 10 March takes the earlier -5 h and gives 07:30 UTC. Local 01:30 on 3
    // November takes its first occurrence, at -4 h, and gives 05:30 UTC.
    CheckLocalToUtc("America/New_York", {
        {St(2024, 1, 15, 12), St(2024, 1, 15, 7)},
        {St(2024, 3, 10, 6, 59), St(2024, 3, 10, 1, 59)},
        {St(2024, 3, 10, 7, 30), St(2024, 3, 10, 2, 30)},  // skipped hour: offset before
        {St(2024, 3, 10, 7), St(2024, 3, 10, 3)},
        {St(2024, 11, 3, 5, 30), St(2024, 11, 3, 1, 30)},  // repeated hour: first one
        {St(2024, 11, 3, 7), St(2024, 11, 3, 2)},
    });
}

// Converting back and forth is stable for every hour of a year: the local time of the
// UTC time chosen for a local time is that local time again.
TEST(LocalTime, RoundTripIsStableAllYear)
{
    // Sydney's summer spans the year end, so 2024 still holds one change each way, the same count
    // as the two northern zones.
    for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Sydney"}) {
        TzScope tz(zone);
        const ULONGLONG start = Ft(St(2024, 1, 1));
        const ULONGLONG hour = 3600ULL * kFileTimeTicksPerSecond;
        int changes = 0;
        int prevOffset = UtcOffsetMinutesAt(start);
        // Half-hour steps across the 366 days of 2024 give 17568 instants.
        for (ULONGLONG v = start; v < start + 366 * 24 * hour; v += hour / 2) {
            const FILETIME utc = U64ToFileTime(v);
            FILETIME local{}, back{}, again{};
            ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
            ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
            ASSERT_TRUE(FileTimeToLocalFileTime(&back, &again));
            ASSERT_EQ(FileTimeToU64(again), FileTimeToU64(local)) << zone;
            const ULONGLONG b = FileTimeToU64(back);
            // In a repeated hour the second UTC instant reads back as the first one, an hour
            // earlier, so there v equals b + hour; everywhere else v equals b.
            ASSERT_TRUE(b == v || b + hour == v) << zone;  // a repeated hour reads as the first
            const int offset = UtcOffsetMinutesAt(v);
            changes += offset != prevOffset;
            prevOffset = offset;
        }
        // Each zone has one change into daylight time and one out of it during 2024.
        EXPECT_EQ(changes, 2) << zone;
    }
}

TEST(LocalTime, UtcOffsetMinutesAt)
{
    struct Case {
        const char* zone;
        SYSTEMTIME utc;
        int minutes;
    };
    // Offsets are minutes east of UTC. Kolkata's 330 shows that offsets that are not whole hours
    // are kept, and Sydney is 660 in January because its summer falls then.
    const Case cases[] = {
        {"UTC", St(2024, 7, 1), 0},
        {"Europe/Berlin", St(2024, 1, 1), 60},
        {"Europe/Berlin", St(2024, 7, 1), 120},
        {"America/New_York", St(2024, 1, 1), -300},
        {"America/New_York", St(2024, 7, 1), -240},
        {"Asia/Kolkata", St(2024, 7, 1), 330},
        {"Australia/Sydney", St(2024, 1, 1), 660},
        {"Australia/Sydney", St(2024, 7, 1), 600},
    };
    for (const auto& c : cases) {
        TzScope tz(c.zone);
        EXPECT_EQ(UtcOffsetMinutesAt(Ft(c.utc)), c.minutes) << c.zone << " " << Text(c.utc);
    }
}

TEST(LocalTime, GetLocalTimeUsesTheZoneAndTheVirtualWallClock)
{
    TzScope tz("Europe/Berlin");
    // The first argument is the monotonic value, as the journal test's mono field shows. A wall
    // time of 22:30:05.250 UTC on 15 July, at Berlin's +2, becomes 00:30:05.250 on Tuesday 16
    // July.
    VirtualClock clock(0, Ft(St(2024, 7, 15, 22, 30, 5, 250)));
    SYSTEMTIME st{};
    GetLocalTime(&st);
    EXPECT_EQ(Text(st), Text([] {
                  SYSTEMTIME s = St(2024, 7, 16, 0, 30, 5, 250);
                  s.wDayOfWeek = 2;
                  return s;
              }()));
    // GetSystemTime reads the same virtual wall clock without applying the zone, so it stays on 15
    // July at 22 hours.
    GetSystemTime(&st);
    EXPECT_EQ(st.wDay, 15);
    EXPECT_EQ(st.wHour, 22);
}

TEST(LocalTime, ConversionsRejectResultsOutsideTheFileTimeRange)
{
    TzScope tz("America/New_York");
    const FILETIME zero = U64ToFileTime(0);
    FILETIME out{};
    EXPECT_FALSE(FileTimeToLocalFileTime(&zero, &out));  // would be before 1601
    // The other way the result lies a few hours after 1601-01-01 (local mean time).
    EXPECT_TRUE(LocalFileTimeToFileTime(&zero, &out));
    // The window of 4 to 6 hours accepts the zone's 1601 offset without pinning it to a whole
    // number of hours.
    EXPECT_GT(FileTimeToU64(out), 4ULL * 3600 * kFileTimeTicksPerSecond);
    EXPECT_LT(FileTimeToU64(out), 6ULL * 3600 * kFileTimeTicksPerSecond);
    // New York is behind UTC, so converting local to UTC adds hours, and starting from the largest
    // signed value that addition leaves the range.
    const FILETIME top = U64ToFileTime(0x7FFFFFFFFFFFFFFFULL);
    EXPECT_FALSE(LocalFileTimeToFileTime(&top, &out));  // past the end of the range
}

}  // namespace
