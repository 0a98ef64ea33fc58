// The handset's time zone, learnt once when the contacts/calendar database starts:
// the clock settings' zone index, else the platform's zone matched against the
// table of the 61 zones the peers know.
#include <cstring>

#include "MAPI/src/pimstore/mapi_helpers.h"
#include "MAPI/src/pimstore/mapi_impl.h"
#include "MAPI/src/pimstore/mapi_timezones.h"
#include "Platform/Registry.h"

using namespace plat;
using namespace pimimpl;

namespace {

// The clock settings key under HKEY_LOCAL_MACHINE, read for both AppInfo and TZIndex.
constexpr const WCHAR* kClockKey = u"Software\\Microsoft\\Clock";
// Room for the AppInfo value; its zone word lies at offset 8 or 24, so it ends by byte 28.
constexpr DWORD kAppInfoMax = 36;

// Reads a little-endian 32-bit word at offset, so the caller must have offset + 4 bytes; bytes 05
// 00 00 00 give 5.
uint32_t WordAt(const BYTE* data, size_t offset)
{
    return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
           static_cast<uint32_t>(data[offset + 2]) << 16 | static_cast<uint32_t>(data[offset + 3]) << 24;
}

// The database's zone index from the clock settings; false when neither value can be
// read (a value shorter than the word it needs counts as unreadable).
bool ReadZoneIndex(DWORD& index)
{
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClockKey, 0, 0, &key) != ERROR_SUCCESS_CODE)
        return false;
    bool found = false;
    BYTE data[kAppInfoMax] = {};
    DWORD size = sizeof data;
    if (RegQueryValueEx(key, u"AppInfo", nullptr, nullptr, data, &size) == ERROR_SUCCESS_CODE && size >= 4) {
        // A first word of 0 puts the zone index at offset 24, any other at 8; with a first word of
        // 0 and size 20 the check below fails (20 < 28) and TZIndex is tried.
        const size_t at = WordAt(data, 0) == 0 ? 24 : 8;
        if (size >= at + 4) {
            index = WordAt(data, at);
            found = true;
        }
    }
    if (!found) {
        DWORD value = 0;
        DWORD type = 0;
        // The AppInfo query rewrote size, so it is reset to the width of the DWORD.
        size = sizeof value;
        if (RegQueryValueEx(key, u"TZIndex", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                ERROR_SUCCESS_CODE &&
            size == sizeof value) {
            index = value;
            found = true;
        }
    }
    RegCloseKey(key);
    return found;
}

}  // namespace

int PimZoneTablePosition(const TIME_ZONE_INFORMATION& zone)
{
    // An empty platform name skips the name search, and unnamed table rows never match a name.
    if (zone.StandardName[0] != 0) {
        const CRMString name(zone.StandardName, static_cast<int>(std::char_traits<char16_t>::length(zone.StandardName)));
        for (int i = 0; i < kPimZoneCount; ++i)
            if (kPimZones[i].name[0] != 0 && name.CompareNoCase(kPimZones[i].name) == 0)
                return i;
    }
    // The first equal bias wins: -60 with an unknown name gives 19.
    for (int i = 0; i < kPimZoneCount; ++i)
        if (kPimZones[i].bias == zone.Bias)
            return i;
    return -1;
}

void CMapiImpl::PimStartTimeZone()
{
    // Both results start as unknown; the first path sets m_TZIndex only when the object model
    // fills the zone.
    m_TZIndex = -1;
    std::memset(&m_TimeZone, 0, sizeof m_TimeZone);
    DWORD index = 0;
    bool known = ReadZoneIndex(index);
    if (known) {
        known = m_pPoomApp && SUCCEEDED(m_pPoomApp->GetTimeZoneInformationFromIndex(static_cast<INT>(index), &m_TimeZone));
        if (known)
            m_TZIndex = static_cast<int>(index / 5);
    }
    if (!known) {
        // Clears whatever a failed lookup may have written before the platform is asked.
        std::memset(&m_TimeZone, 0, sizeof m_TimeZone);
        // When the platform fails too, the zone stays all zero, so the bias search finds 0 and
        // gives position 17.
        if (GetTimeZoneInformation(&m_TimeZone) == TIME_ZONE_ID_INVALID)
            std::memset(&m_TimeZone, 0, sizeof m_TimeZone);
        m_TZIndex = PimZoneTablePosition(m_TimeZone);
    }
    const size_t nameLength = std::char_traits<char16_t>::length(m_TimeZone.StandardName);
    PIMLOG(2) << "Time zone - Index " << m_TZIndex << " Name '"
              << CRMString(m_TimeZone.StandardName, static_cast<int>(nameLength < 32 ? nameLength : 32)) << "'\r\n";
}
