/*
 * Tests the CRMUtils time helpers against the C library, which serves as the oracle. Timegm gives
 * seconds since 1970 in UTC, gmtime_r and strftime check the other direction and the date text,
 * and seeded random dates cover the valid range. ZoneScope sets TZ for one scope so the local-time
 * tests run in Europe/Berlin whatever the host zone. The clock test installs a plat::VirtualClock,
 * so all time reads come from fixed values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "Common/RMUtils.h"
#include "Platform/Clock.h"

namespace {

// Leaves wDayOfWeek at 0, so comparisons that must ignore the day of week go through file times.
SYSTEMTIME Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    st.wMilliseconds = static_cast<WORD>(ms);
    return st;
}

// Seconds since 1970 by the C library, as the oracle.
long long Timegm(const SYSTEMTIME& st)
{
    struct tm t {};
    t.tm_year = st.wYear - 1900;
    t.tm_mon = st.wMonth - 1;
    t.tm_mday = st.wDay;
    t.tm_hour = st.wHour;
    t.tm_min = st.wMinute;
    t.tm_sec = st.wSecond;
    // timegm reads the fields as UTC, so the oracle does not depend on TZ.
    return static_cast<long long>(::timegm(&t));
}

// Sets TZ for one test and restores the previous value.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone)
    {
        // getenv's result is copied into m_old before setenv, which may invalidate it.
        const char* old = std::getenv("TZ");
        m_hadOld = old != nullptr;
        if (old)
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope()
    {
        if (m_hadOld)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool m_hadOld = false;
    std::string m_old;
};

// Converting both sides to 64-bit file times compares instants and skips wDayOfWeek, which Make
// leaves at 0.
ULONGLONG FileTimeOf(const SYSTEMTIME& st)
{
    FILETIME ft{};
    EXPECT_TRUE(CRMUtils::SystemTimeToFileTime(&st, &ft));
    return FileTimeToU64(ft);
}

TEST(RMUtilsTime, SystemTime2TimeTCoversTheUnsigned32BitRange)
{
    struct Case {
        const char* name;
        SYSTEMTIME st;
        DWORD expected;
    };
    // Results are clamped to the unsigned 32-bit range. Anything before 1970 gives 0, anything
    // past 2106-02-07 06:28:15 gives 0xFFFFFFFF, and invalid dates give 0. For example, 2000-01-01
    // is 10957 days × 86400 = 946684800.
    const Case cases[] = {
        {"1899 gives 0", Make(1899, 12, 31, 23, 59, 59), 0},
        {"1900 precedes the epoch", Make(1900, 1, 1), 0},
        {"1969 precedes the epoch", Make(1969, 12, 31, 23, 59, 59), 0},
        {"the epoch", Make(1970, 1, 1), 0},
        {"one second", Make(1970, 1, 1, 0, 0, 1), 1},
        {"2000", Make(2000, 1, 1), 946684800u},
        {"2031", Make(2031, 1, 1), 1924992000u},
        {"signed 32-bit wrap", Make(2038, 1, 19, 3, 14, 8), 0x80000000u},
        {"last second", Make(2106, 2, 7, 6, 28, 15), 0xFFFFFFFFu},
        {"one past the last second", Make(2106, 2, 7, 6, 28, 16), 0xFFFFFFFFu},
        {"2107", Make(2107, 1, 1), 0xFFFFFFFFu},
        {"milliseconds ignored", Make(2000, 1, 1, 0, 0, 0, 999), 946684800u},
        {"month 13 invalid", Make(2000, 13, 1), 0},
        {"Feb 30 invalid", Make(2001, 2, 30), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRMUtils::SystemTime2TimeT(c.st), c.expected) << c.name;

    // Against the C library over the whole range.
    std::mt19937 rng(1234u);
    for (int i = 0; i < 2000; ++i) {
        // Days go only up to 28 so every generated date is valid. The 136 years run to 2105, so
        // some instants exceed 32 bits and are skipped below.
        const SYSTEMTIME st = Make(1970 + static_cast<int>(rng() % 136), 1 + static_cast<int>(rng() % 12),
                                   1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24),
                                   static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
        const long long oracle = Timegm(st);
        if (oracle > 0xFFFFFFFFLL)
            continue;
        ASSERT_EQ(CRMUtils::SystemTime2TimeT(st), static_cast<DWORD>(oracle)) << st.wYear;
    }
}

TEST(RMUtilsTime, TimeT2SystemTimeRoundTrips)
{
    // The values cover the start, day edges, the signed 32-bit boundary and the unsigned maximum.
    // Each must round-trip through SYSTEMTIME and back.
    const DWORD values[] = {0u, 1u, 59u, 86399u, 86400u, 951782400u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (DWORD t : values) {
        SYSTEMTIME st{};
        ASSERT_TRUE(CRMUtils::TimeT2SystemTime(t, st)) << t;
        const time_t tt = static_cast<time_t>(t);
        struct tm oracle {};
        ASSERT_NE(::gmtime_r(&tt, &oracle), nullptr);
        EXPECT_EQ(st.wYear, oracle.tm_year + 1900) << t;
        EXPECT_EQ(st.wMonth, oracle.tm_mon + 1) << t;
        EXPECT_EQ(st.wDay, oracle.tm_mday) << t;
        EXPECT_EQ(st.wDayOfWeek, oracle.tm_wday) << t;
        EXPECT_EQ(st.wHour, oracle.tm_hour) << t;
        EXPECT_EQ(st.wMinute, oracle.tm_min) << t;
        EXPECT_EQ(st.wSecond, oracle.tm_sec) << t;
        EXPECT_EQ(st.wMilliseconds, 0) << t;
        EXPECT_EQ(CRMUtils::SystemTime2TimeT(st), t) << t;

        // A file time counts ticks from its own epoch, so t seconds after 1970 is t × ticks per
        // second + the 1970 offset. TimeTFromFt takes the low and high 32-bit halves.
        const ULONGLONG ft = static_cast<ULONGLONG>(t) * kFileTimeTicksPerSecond + kFileTimeUnixEpoch;
        EXPECT_EQ(CRMUtils::TimeTFromFt(static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)), t);
    }
    // A file time before 1970 gives 0.
    EXPECT_EQ(CRMUtils::TimeTFromFt(0, 0), 0u);
}

TEST(RMUtilsTime, LocalAndUtcAcrossDaylightSavingInBerlin)
{
    ZoneScope zone("Europe/Berlin");
    struct Case {
        const char* name;
        SYSTEMTIME utc;
        SYSTEMTIME local;
    };
    // Berlin is UTC+1 in winter and UTC+2 in summer. At 01:00 UTC on the spring day local time
    // jumps from 01:59:59 to 03:00. On the autumn day, 00:59 UTC is still 02:59 summer time, and
    // 02:00 UTC is 03:00 winter time.
    const Case cases[] = {
        {"winter", Make(2024, 1, 15, 11, 0), Make(2024, 1, 15, 12, 0)},
        {"summer", Make(2024, 7, 1, 10, 0), Make(2024, 7, 1, 12, 0)},
        {"before spring change", Make(2024, 3, 31, 0, 59, 59), Make(2024, 3, 31, 1, 59, 59)},
        {"after spring change", Make(2024, 3, 31, 1, 0), Make(2024, 3, 31, 3, 0)},
        {"before autumn change", Make(2024, 10, 26, 23, 59), Make(2024, 10, 27, 1, 59)},
        {"after autumn change", Make(2024, 10, 27, 2, 0), Make(2024, 10, 27, 3, 0)},
        {"year boundary", Make(2023, 12, 31, 23, 30, 0, 250), Make(2024, 1, 1, 0, 30, 0, 250)},
    };
    for (const Case& c : cases) {
        SYSTEMTIME local{};
        ASSERT_TRUE(CRMUtils::UTCTimeToLocalTime(c.utc, local)) << c.name;
        EXPECT_EQ(FileTimeOf(local), FileTimeOf(c.local)) << c.name;
        // Milliseconds must pass through unchanged, because the file time comparison alone would
        // not show their loss.
        EXPECT_EQ(local.wMilliseconds, c.local.wMilliseconds) << c.name;
        SYSTEMTIME utc{};
        ASSERT_TRUE(CRMUtils::LocalTimeToUTC(c.local, utc)) << c.name;
        EXPECT_EQ(FileTimeOf(utc), FileTimeOf(c.utc)) << c.name;
    }
    // The repeated autumn hour: both instants show 02:30 locally; going back picks
    // one of them.
    SYSTEMTIME repeated{};
    ASSERT_TRUE(CRMUtils::UTCTimeToLocalTime(Make(2024, 10, 27, 0, 30), repeated));
    EXPECT_EQ(FileTimeOf(repeated), FileTimeOf(Make(2024, 10, 27, 2, 30)));
    ASSERT_TRUE(CRMUtils::UTCTimeToLocalTime(Make(2024, 10, 27, 1, 30), repeated));
    EXPECT_EQ(FileTimeOf(repeated), FileTimeOf(Make(2024, 10, 27, 2, 30)));
    SYSTEMTIME back{};
    ASSERT_TRUE(CRMUtils::LocalTimeToUTC(repeated, back));
    EXPECT_TRUE(FileTimeOf(back) == FileTimeOf(Make(2024, 10, 27, 0, 30)) ||
                FileTimeOf(back) == FileTimeOf(Make(2024, 10, 27, 1, 30)));

    // In place.
    SYSTEMTIME st = Make(2024, 7, 1, 12, 0);
    // The same object may be both input and output.
    ASSERT_TRUE(CRMUtils::LocalTimeToUTC(st, st));
    EXPECT_EQ(st.wHour, 10);
    // Invalid input fails and leaves the output alone.
    SYSTEMTIME out = Make(2000, 1, 1);
    // 2024-02-30 is invalid, so the call fails and out keeps its year 2000.
    EXPECT_FALSE(CRMUtils::UTCTimeToLocalTime(Make(2024, 2, 30), out));
    EXPECT_EQ(out.wYear, 2000);
}

TEST(RMUtilsTime, IsTimeDefinedAndCompare)
{
    SYSTEMTIME zero{};
    // Only a zero date and clock count as undefined. Milliseconds alone do not make a time
    // defined, but the day of week or a second do.
    EXPECT_FALSE(CRMUtils::IsTimeDefined(zero));
    SYSTEMTIME onlyMs{};
    onlyMs.wMilliseconds = 5;
    EXPECT_FALSE(CRMUtils::IsTimeDefined(onlyMs));
    SYSTEMTIME onlyDow{};
    onlyDow.wDayOfWeek = 3;
    EXPECT_TRUE(CRMUtils::IsTimeDefined(onlyDow));
    EXPECT_TRUE(CRMUtils::IsTimeDefined(Make(0, 0, 0, 0, 0, 1)));

    struct Case {
        SYSTEMTIME a;
        SYSTEMTIME b;
        int expected;
    };
    const Case cases[] = {
        {Make(2024, 1, 1), Make(2024, 1, 1), 0},
        {Make(2025, 1, 1), Make(2024, 12, 31, 23, 59, 59, 999), 1},
        {Make(2024, 1, 2), Make(2024, 2, 1), -1},
        {Make(2024, 1, 1, 0, 0, 0, 1), Make(2024, 1, 1), 1},
        {Make(2024, 1, 1, 5), Make(2024, 1, 1, 4, 59), 1},
    };
    for (const Case& c : cases) {
        // Compare orders by date, then clock, down to milliseconds. Swapping the arguments must
        // negate the result.
        EXPECT_EQ(CRMUtils::Compare(&c.a, &c.b), c.expected);
        EXPECT_EQ(CRMUtils::Compare(&c.b, &c.a), -c.expected);
    }
    SYSTEMTIME a = Make(2024, 1, 1);
    SYSTEMTIME b = a;
    b.wDayOfWeek = 4;
    EXPECT_EQ(CRMUtils::Compare(&a, &b), 0);  // day of week ignored
}

TEST(RMUtilsTime, GetDateWritesRfc822)
{
    WCHAR out[CRMUtils::kDateChars];
    CRMUtils::GetDate(Make(2000, 1, 1), out);
    // The day has no leading zero, and the text ends with "GMT".
    EXPECT_EQ(std::u16string(out), u"Sat, 1 Jan 2000 00:00:00 GMT");

    // Against strftime in the C locale for dates across the whole range.
    std::mt19937 rng(99u);
    for (int i = 0; i < 500; ++i) {
        const SYSTEMTIME st = Make(1926 + static_cast<int>(rng() % 174), 1 + static_cast<int>(rng() % 12),
                                   1 + static_cast<int>(rng() % 28), static_cast<int>(rng() % 24),
                                   static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
        const time_t t = static_cast<time_t>(Timegm(st));
        struct tm parts {};
        ASSERT_NE(::gmtime_r(&t, &parts), nullptr);
        char expected[64];
        std::strftime(expected, sizeof expected, "%a, %e %b %Y %H:%M:%S GMT", &parts);
        std::string e(expected);
        // Index 5 is the first character after "Sat, ". With a one-digit day, %e puts a blank
        // there, while GetDate writes the day unpadded.
        if (e[5] == ' ')
            e.erase(5, 1);  // %e pads the day with a blank
        CRMUtils::GetDate(st, out);
        ASSERT_EQ(std::u16string(out), std::u16string(e.begin(), e.end())) << e;
    }

    // Years before 1926 or from 2100, and months 13 or 0, give an empty string. The buffer is
    // pre-filled with 'X' so a missing terminator would show.
    const SYSTEMTIME outside[] = {Make(1925, 12, 31), Make(2100, 1, 1), Make(2000, 13, 1), Make(2000, 0, 1)};
    for (const SYSTEMTIME& st : outside) {
        for (WCHAR& c : out)
            c = u'X';
        CRMUtils::GetDate(st, out);
        EXPECT_EQ(out[0], 0) << st.wYear << "-" << st.wMonth;
    }
}

TEST(RMUtilsTime, ClocksFollowTheVirtualClock)
{
    const ULONGLONG wall = FileTimeOf(Make(2024, 5, 17, 10, 20, 30));
    // The virtual clock is given a millisecond tick of 123456 and a wall time as a file time.
    plat::VirtualClock clock(123456u, wall);

    EXPECT_EQ(CRMUtils::GetSystemTime(), 123456u);
    SYSTEMTIME st{};
    CRMUtils::GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wHour, 10);
    EXPECT_EQ(st.wSecond, 30);
    // The wall time has no milliseconds, so they come from the tick: 123456 % 1000 = 456.
    EXPECT_EQ(st.wMilliseconds, 456);  // the multimedia timer's milliseconds

    // GetDate without a time prefixes "Date: ", 6 characters, hence the larger buffer.
    WCHAR date[CRMUtils::kDateChars + 6];
    CRMUtils::GetDate(date);
    EXPECT_EQ(std::u16string(date), u"Date: Fri, 17 May 2024 10:20:30 GMT");

    time_t stored = 0;
    // 1715941230 is 2024-05-17 10:20:30 UTC in seconds since 1970.
    EXPECT_EQ(CRMUtils::time(&stored), 1715941230);
    EXPECT_EQ(stored, 1715941230);

    {
        ZoneScope zone("Europe/Berlin");
        struct tm* local = CRMUtils::localtime(&stored);
        ASSERT_NE(local, nullptr);
        // May is summer time in Berlin, so UTC 10:20 is local 12:20 with tm_isdst set.
        EXPECT_EQ(local->tm_hour, 12);
        EXPECT_EQ(local->tm_isdst, 1);
        SYSTEMTIME lt{};
        CRMUtils::GetLocalTime(&lt);
        EXPECT_EQ(lt.wHour, 12);
        SYSTEMTIME universal{};
        CRMUtils::GetUniversalTime(&universal);
        EXPECT_EQ(universal.wHour, 10);
        EXPECT_EQ(universal.wMinute, 20);
    }
    EXPECT_EQ(CRMUtils::localtime(nullptr), nullptr);

    clock.Advance(1500);
    CRMUtils::Sleep(250);
    // Advance adds 1500 ms and Sleep adds its 250 ms to the virtual tick, so the total is 1750.
    EXPECT_EQ(CRMUtils::GetSystemTime(), 123456u + 1750u);
}

}  // namespace
