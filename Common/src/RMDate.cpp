/*
 * Keeps a calendar date with its time of day and a Julian day number (m_julianDay). Setting a date
 * recomputes the day number. Day arithmetic works on the day number and converts back. Month and
 * year arithmetic work on year and month, clamp the day, then recompute the day number.
 */
#include "Common/RMDate.h"

#include "Platform/Time.h"

namespace {

// Floor division for the month arithmetic (months may go below zero).
long long FloorDiv(long long a, long long b)
{
    // Rounds toward negative infinity, so FloorDiv(-1, 12) is -1 rather than 0.
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

}  // namespace

RMDate::RMDate()
{
    SetToday();
}

RMDate::RMDate(const SYSTEMTIME& st)
{
    SetDate(st);
}

RMDate::RMDate(LONG julianDay)
{
    m_julianDay = julianDay;
    ConvertFromJulian();
}

RMDate::~RMDate() = default;

int RMDate::GetDayOfWeek() const
{
    if (!IsValid())
        return 0;
    // Gives 0 for Sunday. For example, day 2451545 (2000-01-01) gives 2451546 % 7 = 6, which is
    // Saturday.
    long long dow = (static_cast<long long>(m_julianDay) + 1) % 7;
    if (dow < 0)
        dow += 7;
    return static_cast<int>(dow);
}

int RMDate::DaysInMonth(int month, int year)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    // Gregorian rule: 1900 has a 28-day February, while 2000 and 2024 have 29-day Februaries.
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    return kDays[month - 1];
}

bool RMDate::IsValid() const
{
    // Checks only the date; the time fields are not validated.
    return m_year >= 0 && m_month >= 1 && m_month <= 12 && m_day >= 1 &&
           m_day <= DaysInMonth(m_month, m_year);
}

int RMDate::GetDay() const { return m_day; }
int RMDate::GetMonth() const { return m_month; }
int RMDate::GetYear() const { return m_year; }

void RMDate::GetIntegerDate(int& day, int& month, int& year) const
{
    day = m_day;
    month = m_month;
    year = m_year;
}

int RMDate::GetHour() const { return m_hour; }
int RMDate::GetMin() const { return m_min; }
int RMDate::GetSeconds() const { return m_sec; }

void RMDate::SetToday()
{
    SYSTEMTIME now{};
    plat::GetLocalTime(&now);
    SetDate(now);
}

LONG RMDate::ConvertToJulian()
{
    m_julianDay = ConvertToJulian(m_month, m_day, m_year);
    return m_julianDay;
}

LONG RMDate::ConvertToJulian(int month, int day, int year) const
{
    long long m = month;
    long long y = year;
    if (m < 3) {
        m += 12;
        y -= 1;
    }
    // Counts from a March-based year so the leap day falls last. For 2000-01-01: m = 13, y = 1999,
    // and 1 + 306 + 729635 + 499 - 19 + 4 + 1721119 = 2451545.
    const long long jd = day + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 + 1721119;
    return static_cast<LONG>(jd);
}

void RMDate::ConvertFromJulian()
{
    int month = 0, day = 0, year = 0;
    ConvertFromJulian(month, day, year);
    m_month = month;
    m_day = day;
    m_year = year;
}

void RMDate::ConvertFromJulian(int& month, int& day, int& year) const
{
    // Inverse of the formula above. FloorDiv keeps the divisions correct when intermediate values
    // go negative.
    long long l = static_cast<long long>(m_julianDay) + 68569;
    const long long n = FloorDiv(4 * l, 146097);
    l = l - FloorDiv(146097 * n + 3, 4);
    const long long i = FloorDiv(4000 * (l + 1), 1461001);
    l = l - FloorDiv(1461 * i, 4) + 31;
    const long long j = FloorDiv(80 * l, 2447);
    day = static_cast<int>(l - FloorDiv(2447 * j, 80));
    l = FloorDiv(j, 11);
    month = static_cast<int>(j + 2 - 12 * l);
    year = static_cast<int>(100 * (n - 49) + i + l);
}

void RMDate::AdjustDays()
{
    const int last = DaysInMonth(m_month, m_year);
    // Clamps a day past the month's end; for example, a 31st moved into February 2024 becomes the
    // 29th.
    if (last > 0 && m_day > last)
        m_day = last;
}

void RMDate::SetTime(int hour, int minute, int second)
{
    m_hour = hour;
    m_min = minute;
    m_sec = second;
}

void RMDate::SetDate(const SYSTEMTIME& st)
{
    m_year = st.wYear;
    m_month = st.wMonth;
    m_day = st.wDay;
    SetTime(st.wHour, st.wMinute, st.wSecond);
    ConvertToJulian();
}

LONG RMDate::GetJulianDate() const
{
    // An invalid date reports 0 rather than its stored day number.
    return IsValid() ? m_julianDay : 0;
}

RMDate::operator SYSTEMTIME() const
{
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(m_year);
    st.wMonth = static_cast<WORD>(m_month);
    st.wDay = static_cast<WORD>(m_day);
    st.wDayOfWeek = static_cast<WORD>(GetDayOfWeek());
    st.wHour = static_cast<WORD>(m_hour);
    st.wMinute = static_cast<WORD>(m_min);
    st.wSecond = static_cast<WORD>(m_sec);
    return st;
}

RMDate& RMDate::AddDays(int days)
{
    m_julianDay = static_cast<LONG>(static_cast<long long>(m_julianDay) + days);
    ConvertFromJulian();
    return *this;
}

RMDate& RMDate::SubtractDays(int days)
{
    m_julianDay = static_cast<LONG>(static_cast<long long>(m_julianDay) - days);
    ConvertFromJulian();
    return *this;
}

RMDate& RMDate::AddMonths(int months)
{
    // Counts months from year 0. Subtracting one month from January 2024 gives total 24287, so
    // year 2023 and month 24287 - 24276 + 1 = 12.
    const long long total = static_cast<long long>(m_year) * 12 + (m_month - 1) + months;
    m_year = static_cast<LONG>(FloorDiv(total, 12));
    m_month = static_cast<LONG>(total - FloorDiv(total, 12) * 12 + 1);
    AdjustDays();
    ConvertToJulian();
    return *this;
}

RMDate& RMDate::SubtractMonths(int months)
{
    const long long total = static_cast<long long>(m_year) * 12 + (m_month - 1) - months;
    m_year = static_cast<LONG>(FloorDiv(total, 12));
    m_month = static_cast<LONG>(total - FloorDiv(total, 12) * 12 + 1);
    AdjustDays();
    ConvertToJulian();
    return *this;
}

RMDate& RMDate::AddYears(int years)
{
    m_year = static_cast<LONG>(static_cast<long long>(m_year) + years);
    AdjustDays();
    ConvertToJulian();
    return *this;
}

RMDate& RMDate::SubtractYears(int years)
{
    m_year = static_cast<LONG>(static_cast<long long>(m_year) - years);
    AdjustDays();
    ConvertToJulian();
    return *this;
}
