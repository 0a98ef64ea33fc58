/*
 * Unit tests for RMDate, a calendar date with time of day whose LONG conversion gives its Julian
 * day number. The Date helper builds SYSTEMTIME inputs; cases then check Julian numbers and
 * weekdays, conversion from a Julian number back to year, month and day, validity rules, month and
 * year arithmetic that clamps the day, comparisons and conversion back to SYSTEMTIME. A derived
 * class checks that GetDayOfWeek is dispatched virtually.
 */
#include <gtest/gtest.h>

#include "Common/RMDate.h"

namespace {

// Value-initialising the struct leaves unset fields such as wDayOfWeek and wMilliseconds at 0;
// each argument is narrowed to WORD.
SYSTEMTIME Date(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0)
{
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(hh);
    st.wMinute = static_cast<WORD>(mm);
    st.wSecond = static_cast<WORD>(ss);
    return st;
}

TEST(RMDate, JulianDayNumbersAndDayOfWeek)
{
    struct Case {
        int y, m, d;
        LONG julian;
        int dayOfWeek;  // 0 = Sunday
    };
    // 1582-10-15 is the first Gregorian day; 2000-02-29 and 1900-03-01 check leap handling in a
    // leap and a non-leap century year.
    const Case cases[] = {
        {2000, 1, 1, 2451545, 6},  {1970, 1, 1, 2440588, 4},  {2000, 2, 29, 2451604, 2},
        {2000, 3, 1, 2451605, 3},  {1900, 3, 1, 2415080, 4},  {2024, 12, 31, 2460676, 2},
        {1582, 10, 15, 2299161, 5}, {2106, 2, 7, 2490298, 0},
    };
    for (const Case& c : cases) {
        RMDate date(Date(c.y, c.m, c.d));
        EXPECT_EQ(date.GetJulianDate(), c.julian) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(static_cast<LONG>(date), c.julian);
        EXPECT_EQ(date.GetDayOfWeek(), c.dayOfWeek) << c.y << "-" << c.m << "-" << c.d;
        // And back.
        RMDate back(c.julian);
        EXPECT_EQ(back.GetYear(), c.y);
        EXPECT_EQ(back.GetMonth(), c.m);
        EXPECT_EQ(back.GetDay(), c.d);
        EXPECT_TRUE(back == date);
    }
}

TEST(RMDate, JulianRoundTripOverManyDays)
{
    RMDate date(Date(1899, 12, 25));
    const LONG start = date.GetJulianDate();
    // Walks roughly 219 years in weekly steps; ConvertToJulian takes month, day and year in that
    // order and must reproduce each number.
    for (LONG jd = start; jd < start + 80000; jd += 7) {
        RMDate d(jd);
        ASSERT_TRUE(d.IsValid()) << jd;
        ASSERT_EQ(d.ConvertToJulian(d.GetMonth(), d.GetDay(), d.GetYear()), jd);
    }
}

TEST(RMDate, Validity)
{
    struct Case {
        int y, m, d;
        bool valid;
    };
    // 1900 is divisible by 100 but not 400, so it has no Feb 29, while 2000 and 2024 do; month 13,
    // month 0 and day 0 are rejected.
    const Case cases[] = {
        {2000, 2, 29, true}, {1900, 2, 29, false}, {2024, 2, 29, true}, {2023, 2, 29, false},
        {2023, 4, 31, false}, {2023, 12, 31, true}, {2023, 13, 1, false}, {2023, 0, 1, false},
        {2023, 1, 0, false},
    };
    for (const Case& c : cases) {
        RMDate date(Date(c.y, c.m, c.d));
        EXPECT_EQ(date.IsValid(), c.valid) << c.y << "-" << c.m << "-" << c.d;
        // An invalid date reports 0 for both its Julian number and its weekday.
        if (!c.valid) {
            EXPECT_EQ(date.GetJulianDate(), 0);
            EXPECT_EQ(date.GetDayOfWeek(), 0);
        }
    }
}

TEST(RMDate, MonthAndYearArithmeticClampsTheDay)
{
    struct Case {
        const char* name;
        SYSTEMTIME start;
        // Pointer to a member taking the amount and returning the date, so each case picks one add
        // or subtract operation.
        RMDate& (RMDate::*op)(int);
        int amount;
        int y, m, d;
    };
    // Month and year steps keep the day unless the target month is shorter, then use its last day:
    // Nov 30 + 3 months reaches February 2024 and becomes the 29th.
    const Case cases[] = {
        {"Jan 31 + 1 month (leap)", Date(2024, 1, 31), &RMDate::AddMonths, 1, 2024, 2, 29},
        {"Jan 31 + 1 month", Date(2023, 1, 31), &RMDate::AddMonths, 1, 2023, 2, 28},
        {"Mar 31 - 1 month", Date(2023, 3, 31), &RMDate::SubtractMonths, 1, 2023, 2, 28},
        {"Nov 30 + 3 months", Date(2023, 11, 30), &RMDate::AddMonths, 3, 2024, 2, 29},
        {"Jan 15 - 13 months", Date(2024, 1, 15), &RMDate::SubtractMonths, 13, 2022, 12, 15},
        {"Feb 29 + 1 year", Date(2024, 2, 29), &RMDate::AddYears, 1, 2025, 2, 28},
        {"Feb 29 - 4 years", Date(2024, 2, 29), &RMDate::SubtractYears, 4, 2020, 2, 29},
        {"Dec 31 + 1 day", Date(2023, 12, 31), &RMDate::AddDays, 1, 2024, 1, 1},
        {"Mar 1 - 1 day (leap)", Date(2024, 3, 1), &RMDate::SubtractDays, 1, 2024, 2, 29},
        {"+ 366 days", Date(2024, 1, 1), &RMDate::AddDays, 366, 2025, 1, 1},
    };
    for (const Case& c : cases) {
        RMDate date(c.start);
        (date.*c.op)(c.amount);
        int d = 0, m = 0, y = 0;
        // GetIntegerDate fills day, month and year in that order.
        date.GetIntegerDate(d, m, y);
        EXPECT_EQ(y, c.y) << c.name;
        EXPECT_EQ(m, c.m) << c.name;
        EXPECT_EQ(d, c.d) << c.name;
        // The Julian day follows the date.
        EXPECT_EQ(date.GetJulianDate(), RMDate(Date(c.y, c.m, c.d)).GetJulianDate()) << c.name;
    }
}

TEST(RMDate, ComparisonsTimeAndConversion)
{
    // a carries a time of day and b does not; a < b holds since a is a day earlier.
    RMDate a(Date(2024, 5, 17, 13, 45, 30));
    RMDate b(Date(2024, 5, 18));
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a <= a);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(b >= a);
    EXPECT_EQ(a.GetHour(), 13);
    EXPECT_EQ(a.GetMin(), 45);
    EXPECT_EQ(a.GetSeconds(), 30);
    // The conversion fills wDayOfWeek, which the Date helper left at 0.
    const SYSTEMTIME st = a;
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 5);
    EXPECT_EQ(st.wDay, 17);
    EXPECT_EQ(st.wDayOfWeek, 5);  // Friday
    EXPECT_EQ(st.wHour, 13);
    EXPECT_EQ(st.wSecond, 30);
    a.SetTime(1, 2, 3);
    EXPECT_EQ(a.GetMin(), 2);
    // Default construction yields the current date; the year check only bounds it from below.
    RMDate today;
    EXPECT_TRUE(today.IsValid());
    EXPECT_GE(today.GetYear(), 2024);
}

// A derived date may replace the virtual operations.
class ShiftedDate : public RMDate {
public:
    using RMDate::RMDate;
    int GetDayOfWeek() const override { return (RMDate::GetDayOfWeek() + 1) % 7; }
};

TEST(RMDate, GettersAreVirtual)
{
    ShiftedDate d(Date(2000, 1, 1));
    const RMDate& base = d;
    // 2000-01-01 is a Saturday (6); the override turns it into 0 even through a base-class
    // reference.
    EXPECT_EQ(base.GetDayOfWeek(), 0);
}

}  // namespace
