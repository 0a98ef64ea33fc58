// Helpers of the contacts/calendar half of the store adapter: automation strings,
// the conversions between the database's local automation dates and the engine's
// UTC dates, and the name-and-address texts of organizers and attendees. Internal
// to pimstore.
#pragma once

#include "Common/RMString.h"
#include "Platform/OleTime.h"
#include "Platform/Poom.h"
#include "Platform/Time.h"

namespace pimimpl {

// Owns a BSTR handed out by the database.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const CRMString& text) : m_p(plat::SysAllocString(static_cast<const WCHAR*>(text))) {}
    ~Bstr() { plat::SysFreeString(m_p); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    plat::BSTR* out()
    {
        plat::SysFreeString(m_p);
        m_p = nullptr;
        return &m_p;
    }
    plat::BSTR get() const { return m_p; }
    bool isNull() const { return m_p == nullptr; }
    CRMString str() const { return m_p ? CRMString(m_p, static_cast<int>(plat::SysStringLen(m_p))) : CRMString(); }

private:
    plat::BSTR m_p = nullptr;
};

// The engine's and the database's year range: dates outside it are not carried.
constexpr WORD kFirstPimYear = 1901;
constexpr WORD kLastPimYear = 2105;
inline bool PimYearOk(const SYSTEMTIME& st) { return st.wYear >= kFirstPimYear && st.wYear <= kLastPimYear; }

// Local wall time <-> UTC, each with the offset in force at the converted instant.
bool LocalToUtc(SYSTEMTIME& st);
bool UtcToLocal(SYSTEMTIME& st);

// An automation date of the database as an engine date: converted local to UTC
// when `toUtc`, with the time of day dropped when `dateOnly`; an all-zero date
// when it cannot be converted or its year is outside the range.
SYSTEMTIME ReadPimDate(plat::DATE value, bool toUtc, bool dateOnly = false, int addDays = 0);
// An engine date as an automation date: converted UTC to local when `toLocal`.
// False (value untouched) for a date outside the year range or not convertible.
bool WritePimDate(const SYSTEMTIME& st, bool toLocal, plat::DATE& value);

// Minutes after midnight of an automation time, rounded to the nearest minute.
unsigned int MinutesOfDay(plat::DATE value);

// Splits "Name <address>": true when the text holds '<' and a '>' after it; the
// name is what precedes '<' without trailing blanks.
bool SplitNameAddress(const CRMString& text, CRMString& name, CRMString& address);

}  // namespace pimimpl
