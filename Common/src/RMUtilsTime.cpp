// CRMUtils: clocks, time conversions and RFC 822 dates.
#include "Common/RMUtils.h"

#include <string>

#include "Platform/Clock.h"
#include "Platform/Format.h"
#include "Platform/Time.h"

namespace {

// Last instant an unsigned 32-bit time_t holds: 2106-02-07 06:28:15 UTC.
constexpr ULONGLONG kLastTimeT = 0xFFFFFFFFull;

const WCHAR* const kDayNames[7] = {u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat", u"Sun"};
const WCHAR* const kMonthNames[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                      u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

}  // namespace

DWORD CRMUtils::GetSystemTime()
{
    return plat::TickCount();
}

void CRMUtils::Sleep(DWORD ms)
{
    plat::SleepMs(ms);
}

void CRMUtils::GetSystemTime(SYSTEMTIME* st)
{
    if (!st)
        return;
    plat::GetSystemTime(st);
    st->wMilliseconds = static_cast<WORD>(plat::MultimediaTime() % 1000);
}

void CRMUtils::GetLocalTime(SYSTEMTIME* st)
{
    if (!st)
        return;
    plat::GetLocalTime(st);
    st->wMilliseconds = static_cast<WORD>(plat::MultimediaTime() % 1000);
}

void CRMUtils::GetUniversalTime(SYSTEMTIME* st)
{
    if (!st)
        return;
    SYSTEMTIME local{};
    GetLocalTime(&local);
    if (!LocalTimeToUTC(local, *st))
        *st = local;
}

bool CRMUtils::LocalTimeToUTC(const SYSTEMTIME& local, SYSTEMTIME& utc)
{
    FILETIME localFt{}, utcFt{};
    SYSTEMTIME result{};
    if (!plat::SystemTimeToFileTime(&local, &localFt) || !plat::LocalFileTimeToFileTime(&localFt, &utcFt) ||
        !plat::FileTimeToSystemTime(&utcFt, &result))
        return false;
    utc = result;
    return true;
}

bool CRMUtils::UTCTimeToLocalTime(const SYSTEMTIME& utc, SYSTEMTIME& local)
{
    FILETIME utcFt{}, localFt{};
    SYSTEMTIME result{};
    if (!plat::SystemTimeToFileTime(&utc, &utcFt) || !plat::FileTimeToLocalFileTime(&utcFt, &localFt) ||
        !plat::FileTimeToSystemTime(&localFt, &result))
        return false;
    local = result;
    return true;
}

bool CRMUtils::SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft)
{
    return st && ft && plat::SystemTimeToFileTime(st, ft);
}

bool CRMUtils::FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st)
{
    return st && ft && plat::FileTimeToSystemTime(ft, st);
}

DWORD CRMUtils::SystemTime2TimeT(const SYSTEMTIME& st)
{
    if (st.wYear < 1900)
        return 0;
    if (st.wYear > 2106)
        return kTimeTOverflow;
    FILETIME ft{};
    if (!plat::SystemTimeToFileTime(&st, &ft))
        return 0;
    const ULONGLONG value = FileTimeToU64(ft);
    if (value < kFileTimeUnixEpoch)
        return 0;  // before 1970: not representable in an unsigned time_t
    const ULONGLONG seconds = (value - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond;
    return seconds > kLastTimeT ? kTimeTOverflow : static_cast<DWORD>(seconds);
}

bool CRMUtils::TimeT2SystemTime(DWORD t, SYSTEMTIME& st)
{
    const FILETIME ft = U64ToFileTime(static_cast<ULONGLONG>(t) * kFileTimeTicksPerSecond + kFileTimeUnixEpoch);
    SYSTEMTIME result{};
    if (!plat::FileTimeToSystemTime(&ft, &result))
        return false;
    st = result;
    return true;
}

DWORD CRMUtils::TimeTFromFt(DWORD low, DWORD high)
{
    const FILETIME ft{low, high};
    SYSTEMTIME st{};
    if (!plat::FileTimeToSystemTime(&ft, &st))
        return 0;
    return SystemTime2TimeT(st);
}

bool CRMUtils::IsTimeDefined(const SYSTEMTIME& st)
{
    return st.wYear || st.wMonth || st.wDayOfWeek || st.wDay || st.wHour || st.wMinute || st.wSecond;
}

int CRMUtils::Compare(const SYSTEMTIME* a, const SYSTEMTIME* b)
{
    const WORD SYSTEMTIME::*const fields[] = {&SYSTEMTIME::wYear,   &SYSTEMTIME::wMonth,  &SYSTEMTIME::wDay,
                                              &SYSTEMTIME::wHour,   &SYSTEMTIME::wMinute, &SYSTEMTIME::wSecond,
                                              &SYSTEMTIME::wMilliseconds};
    for (const auto field : fields) {
        if (a->*field > b->*field)
            return 1;
        if (a->*field < b->*field)
            return -1;
    }
    return 0;
}

void CRMUtils::GetDate(const SYSTEMTIME& st, WCHAR* out)
{
    if (!out)
        return;
    out[0] = 0;
    // The month indexes the name table; the year range is the date form's own.
    if (st.wYear < 1926 || st.wYear > 2099 || st.wMonth < 1 || st.wMonth > 12)
        return;
    const long long month = st.wMonth;
    const long long a = st.wYear - (month < 3 ? 1 : 0);
    const long long c = a / 100;
    const long long dayNumber = st.wDay + (146097 * c) / 4 + (1461 * (a - 100 * c)) / 4 +
                                (153 * month - 457 + (month < 3 ? 1836 : 0)) / 5 + 1721119;
    const std::u16string text =
        plat::FormatWide(u"%s, %d %s %d %02d:%02d:%02d GMT", kDayNames[dayNumber % 7], st.wDay,
                         kMonthNames[st.wMonth - 1], st.wYear, st.wHour, st.wMinute, st.wSecond);
    if (text.size() >= static_cast<size_t>(kDateChars))
        return;  // only with absurd field values; never overrun the caller
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = text[i];
    out[text.size()] = 0;
}

void CRMUtils::GetDate(WCHAR* out)
{
    if (!out)
        return;
    SYSTEMTIME now{};
    GetSystemTime(&now);
    static const WCHAR kPrefix[] = u"Date: ";
    const size_t prefix = sizeof(kPrefix) / sizeof(WCHAR) - 1;
    for (size_t i = 0; i <= prefix; ++i)
        out[i] = kPrefix[i];
    GetDate(now, out + prefix);
}

time_t CRMUtils::time(time_t* out)
{
    const ULONGLONG wall = plat::WallFileTime();
    const time_t seconds = wall >= kFileTimeUnixEpoch
                               ? static_cast<time_t>((wall - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond)
                               : -static_cast<time_t>((kFileTimeUnixEpoch - wall) / kFileTimeTicksPerSecond);
    if (out)
        *out = seconds;
    return seconds;
}

struct tm* CRMUtils::localtime(const time_t* t)
{
    thread_local struct tm record;
    if (!t || !::localtime_r(t, &record))
        return nullptr;
    return &record;
}
