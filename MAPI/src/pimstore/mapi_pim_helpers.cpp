/*
 * Converts times between local and UTC through FILETIME, turns variant DATEs into SYSTEMTIMEs and
 * back within the store's year check, reduces a DATE to its minute of the day, and splits "name
 * <address>" text.
 */
#include <cmath>

#include "MAPI/src/pimstore/pim_helpers.h"

namespace pimimpl {

bool LocalToUtc(SYSTEMTIME& st)
{
    FILETIME local{}, utc{};
    return plat::SystemTimeToFileTime(&st, &local) && plat::LocalFileTimeToFileTime(&local, &utc) &&
           plat::FileTimeToSystemTime(&utc, &st);
}

bool UtcToLocal(SYSTEMTIME& st)
{
    FILETIME local{}, utc{};
    return plat::SystemTimeToFileTime(&st, &utc) && plat::FileTimeToLocalFileTime(&utc, &local) &&
           plat::FileTimeToSystemTime(&local, &st);
}

SYSTEMTIME ReadPimDate(plat::DATE value, bool toUtc, bool dateOnly, int addDays)
{
    SYSTEMTIME st{};
    SYSTEMTIME zero{};
    // Any failed step, or a year PimYearOk rejects, yields the all-zero SYSTEMTIME, never a
    // partial value.
    if (!plat::VariantTimeToSystemTime(value + addDays, &st))
        return zero;
    if (dateOnly) {
        st.wHour = st.wMinute = st.wSecond = st.wMilliseconds = 0;
    }
    if (toUtc && !LocalToUtc(st))
        return zero;
    if (!PimYearOk(st))
        return zero;
    st.wMilliseconds = 0;
    return st;
}

bool WritePimDate(const SYSTEMTIME& st, bool toLocal, plat::DATE& value)
{
    if (!PimYearOk(st))
        return false;
    SYSTEMTIME local = st;
    local.wMilliseconds = 0;
    if (toLocal && !UtcToLocal(local))
        return false;
    return plat::SystemTimeToVariantTime(&local, &value) != 0;
}

unsigned int MinutesOfDay(plat::DATE value)
{
    if (!std::isfinite(value))
        return 0;
    // Rounded to the nearest minute and wrapped into 0..1439: 1.5 (noon of day one) gives 2160,
    // then 720.
    const double minutes = std::floor(value * 1440.0 + 0.5);
    const double day = std::fmod(minutes, 1440.0);
    return static_cast<unsigned int>(day < 0 ? day + 1440.0 : day);
}

bool SplitNameAddress(const CRMString& text, CRMString& name, CRMString& address)
{
    const int lt = text.Find(u'<');
    if (lt < 0)
        return false;
    // Needs a '>' after the first '<'; "Team <box>" gives name "Team" and address "box".
    const int gt = text.Find(u'>', lt + 1);
    if (gt < 0)
        return false;
    address = text.Mid(lt + 1, gt - lt - 1);
    name = text.Left(lt);
    name.TrimRight(u' ');
    return true;
}

}  // namespace pimimpl
