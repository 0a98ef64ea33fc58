// Automation dates: exact edges, rounding to the nearest second, days before 1899-12-30.
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/OleTime.h"

using namespace plat;

namespace {

// Builds a SYSTEMTIME from calendar fields. wDayOfWeek and wMilliseconds stay zero from the
// value-initialization, so SystemTimeToVariantTime in these tests gets a weekday of zero whatever
// the date.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    return st;
}

struct DateCase {
    const char* name;
    DATE date;
    SYSTEMTIME st;
    // Uses SYSTEMTIME numbering with Sunday as 0, so the epoch 1899-12-30, a Saturday, is 6.
    int dayOfWeek;
};

class OleTimeCases : public ::testing::TestWithParam<DateCase> {};

TEST_P(OleTimeCases, ConvertsBothWays)
{
    const DateCase& c = GetParam();
    SYSTEMTIME got{};
    ASSERT_EQ(VariantTimeToSystemTime(c.date, &got), TRUE);
    EXPECT_EQ(got.wYear, c.st.wYear);
    EXPECT_EQ(got.wMonth, c.st.wMonth);
    EXPECT_EQ(got.wDay, c.st.wDay);
    EXPECT_EQ(got.wHour, c.st.wHour);
    EXPECT_EQ(got.wMinute, c.st.wMinute);
    EXPECT_EQ(got.wSecond, c.st.wSecond);
    // The conversion rounds to whole seconds, so milliseconds are expected to be zero every time.
    EXPECT_EQ(got.wMilliseconds, 0);
    EXPECT_EQ(got.wDayOfWeek, c.dayOfWeek);
    DATE back = 0;
    ASSERT_EQ(SystemTimeToVariantTime(&c.st, &back), TRUE);
    // A tolerance of 1e-9 day is about 86 microseconds, well under the one-second resolution, yet
    // it allows for the last bits of a quotient such as 9/24.
    EXPECT_NEAR(back, c.date, 1e-9);
}

// The fractional part is a time of day counted forward even when the day is negative: -1.25 is day
// -1 (1899-12-29) plus a quarter day, 06:00, and -2.5 is noon of 12-28. -657434 and 2958465 are
// the first and last days accepted, years 100 and 9999.
INSTANTIATE_TEST_SUITE_P(
    Edges, OleTimeCases,
    ::testing::Values(
        DateCase{"Epoch", 0.0, St(1899, 12, 30), 6},
        DateCase{"NineExactly", 45000.0 + 9.0 / 24, St(2023, 3, 15, 9, 0, 0), 3},
        DateCase{"MinuteThirteen", 45000.0 + 13.0 / 1440, St(2023, 3, 15, 0, 13, 0), 3},
        DateCase{"LeapDay2024", 45351.5, St(2024, 2, 29, 12, 0, 0), 4},
        DateCase{"LeapDay2000", 36585.0, St(2000, 2, 29), 2},
        DateCase{"DayBeforeEpochAt6", -1.25, St(1899, 12, 29, 6, 0, 0), 5},
        DateCase{"TwoDaysBeforeAtNoon", -2.5, St(1899, 12, 28, 12, 0, 0), 4},
        DateCase{"Year100", -657434.0, St(100, 1, 1), 5},
        DateCase{"LastSecond9999", 2958465.0 + 86399.0 / 86400, St(9999, 12, 31, 23, 59, 59), 5}),
    [](const ::testing::TestParamInfo<DateCase>& i) { return std::string(i.param.name); });

// Every minute of the day stored as m/1440 comes back as minute m (truncating the
// product by 1440 would lose one minute for some of them, 13 among them).
TEST(OleTime, EveryMinuteOfTheDayRoundTrips)
{
    for (int m = 0; m < 1440; ++m) {
        SYSTEMTIME st{};
        ASSERT_EQ(VariantTimeToSystemTime(44000.0 + m / 1440.0, &st), TRUE);
        EXPECT_EQ(st.wHour * 60 + st.wMinute, m) << m;
        EXPECT_EQ(st.wSecond, 0) << m;
        // 2020-06-18 is an arbitrary date. The DATE produced from it is converted straight back,
        // so each of the 1440 minutes is checked in both directions.
        const SYSTEMTIME in = St(2020, 6, 18, m / 60, m % 60);
        DATE d = 0;
        ASSERT_EQ(SystemTimeToVariantTime(&in, &d), TRUE);
        ASSERT_EQ(VariantTimeToSystemTime(d, &st), TRUE);
        EXPECT_EQ(st.wHour * 60 + st.wMinute, m) << m;
    }
}

struct RoundCase {
    const char* name;
    DATE date;
    SYSTEMTIME st;
};

class OleTimeRounding : public ::testing::TestWithParam<RoundCase> {};

TEST_P(OleTimeRounding, RoundsToTheNearestSecond)
{
    SYSTEMTIME got{};
    ASSERT_EQ(VariantTimeToSystemTime(GetParam().date, &got), TRUE);
    const SYSTEMTIME& e = GetParam().st;
    EXPECT_EQ(got.wYear, e.wYear);
    EXPECT_EQ(got.wMonth, e.wMonth);
    EXPECT_EQ(got.wDay, e.wDay);
    EXPECT_EQ(got.wHour, e.wHour);
    EXPECT_EQ(got.wMinute, e.wMinute);
    EXPECT_EQ(got.wSecond, e.wSecond);
}

// Expectations: 12:59:59.6 rounds up to 13:00:00 and 13:00:00.4 rounds down. 23:59:59.7 rounds to
// 24:00 and must carry into the next day. For -1 - 0.9999965 the day is -1 (12-29) at 23:59:59.7,
// so the carry lands on 1899-12-30 00:00. 1e-10 day below 09:00 is under ten microseconds and
// gives 09:00.
INSTANTIATE_TEST_SUITE_P(
    Seconds, OleTimeRounding,
    ::testing::Values(
        RoundCase{"JustBelowNine", 45000.0 + 9.0 / 24 - 1e-10, St(2023, 3, 15, 9)},
        RoundCase{"HalfSecondUp", 45000.0 + (13 * 3600 - 0.4) / 86400, St(2023, 3, 15, 13)},
        RoundCase{"BelowHalfDown", 45000.0 + (13 * 3600 + 0.4) / 86400, St(2023, 3, 15, 13)},
        RoundCase{"MidnightCarry", 45000.0 + (86400 - 0.3) / 86400, St(2023, 3, 16)},
        RoundCase{"NegativeMidnightCarry", -1.0 - (86400 - 0.3) / 86400, St(1899, 12, 30)}),
    [](const ::testing::TestParamInfo<RoundCase>& i) { return std::string(i.param.name); });

TEST(OleTime, RefusesWhatIsOutOfRange)
{
    SYSTEMTIME st = St(2001, 1, 1);
    const SYSTEMTIME before = st;
    // -657435 is one day before the first accepted day and 2958466 one after the last. NaN and
    // infinity are refused too, and a refusal leaves the output untouched, which is checked
    // through wYear.
    for (DATE d : {-657435.0, 2958466.0, std::nan(""), static_cast<double>(INFINITY)}) {
        EXPECT_EQ(VariantTimeToSystemTime(d, &st), FALSE) << d;
        EXPECT_EQ(st.wYear, before.wYear);
    }
    DATE out = 7;
    // Each bad SYSTEMTIME breaks one rule: year 99 or 10000 outside 100..9999, 29 February in a
    // non-leap year, month 13, 31 April, day 0, hour 24, minute 60, second 60. Because out starts
    // at 7, any write on refusal would show.
    for (const SYSTEMTIME& bad : {St(99, 12, 31), St(10000, 1, 1), St(2023, 2, 29), St(2024, 13, 1),
                                  St(2024, 4, 31), St(2024, 1, 0), St(2024, 1, 1, 24),
                                  St(2024, 1, 1, 0, 60), St(2024, 1, 1, 0, 0, 60)}) {
        EXPECT_EQ(SystemTimeToVariantTime(&bad, &out), FALSE) << bad.wYear << "-" << bad.wMonth;
        EXPECT_EQ(out, 7);
    }
}

}  // namespace
