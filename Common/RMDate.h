// RMDate: a calendar date (with an optional time of day) and its Julian day number.
//
// The Julian day number of (year, month, day) is
//   day + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 + 1721119
// with January and February counted as months 13 and 14 of the previous year.
// Comparisons work on the Julian day. Getters and conversions are virtual so that
// derived date classes can change them; the slot order is fixed.
// Not safe for concurrent use without the caller's lock.
#pragma once

#include "Platform/PlatformTypes.h"

class RMDate {
public:
    RMDate();                                // today (local date and time)
    explicit RMDate(const SYSTEMTIME& st);   // date and time of day from `st`
    explicit RMDate(LONG julianDay);         // midnight of that day
    RMDate(const RMDate&) = default;
    RMDate& operator=(const RMDate&) = default;

    virtual ~RMDate();
    // 0 = Sunday .. 6 = Saturday; 0 for an invalid date.
    virtual int GetDayOfWeek() const;
    // Year >= 0, month 1..12, day 1..length of the month (Gregorian leap years).
    virtual bool IsValid() const;
    virtual int GetDay() const;
    virtual int GetMonth() const;
    virtual int GetYear() const;
    virtual void GetIntegerDate(int& day, int& month, int& year) const;
    virtual int GetHour() const;
    virtual int GetMin() const;
    virtual int GetSeconds() const;
    virtual void SetToday();
    // Recomputes and returns the stored Julian day from year, month, day.
    virtual LONG ConvertToJulian();
    virtual LONG ConvertToJulian(int month, int day, int year) const;
    // Recomputes year, month, day from the stored Julian day.
    virtual void ConvertFromJulian();
    virtual void ConvertFromJulian(int& month, int& day, int& year) const;
    // Lowers the day to the last day of the month when it lies beyond it.
    virtual void AdjustDays();
    virtual void SetTime(int hour, int minute, int second);

    void SetDate(const SYSTEMTIME& st);
    LONG GetJulianDate() const;  // 0 for an invalid date
    operator LONG() const { return GetJulianDate(); }
    operator SYSTEMTIME() const;  // the date, time of day and day of week

    bool operator==(const RMDate& o) const { return m_julianDay == o.m_julianDay; }
    bool operator!=(const RMDate& o) const { return m_julianDay != o.m_julianDay; }
    bool operator<(const RMDate& o) const { return m_julianDay < o.m_julianDay; }
    bool operator>(const RMDate& o) const { return m_julianDay > o.m_julianDay; }
    bool operator<=(const RMDate& o) const { return m_julianDay <= o.m_julianDay; }
    bool operator>=(const RMDate& o) const { return m_julianDay >= o.m_julianDay; }

    RMDate& AddDays(int days);
    RMDate& SubtractDays(int days);
    // Month and year moves keep the day unless the resulting month is shorter.
    RMDate& AddMonths(int months);
    RMDate& SubtractMonths(int months);
    RMDate& AddYears(int years);
    RMDate& SubtractYears(int years);

    static int DaysInMonth(int month, int year);  // 0 for a month outside 1..12

protected:
    LONG m_year = 0;
    LONG m_month = 0;
    LONG m_day = 0;
    LONG m_julianDay = 0;
    LONG m_hour = 0;
    LONG m_min = 0;
    LONG m_sec = 0;
};
