// The handset's time zone as the adapter learns it at start-up: the clock settings'
// index (two layouts of "AppInfo", then "TZIndex"), else the platform's zone matched
// against the table by name, then by bias.
#include <cstring>

#include "MAPI/src/pimstore/mapi_timezones.h"
#include "Platform/Registry.h"
#include "pim_fixture.h"

namespace adaptertest {
namespace {

// Fixture that writes clock settings into the registry before Start, so the adapter's start-up
// reads them.
class PimTimeZone : public PimTest {
protected:
    // Creates or opens the clock key under HKEY_LOCAL_MACHINE and writes one value of the given
    // type; a failure in either call ends the helper through ASSERT.
    void SetClock(const char16_t* value, DWORD type, const std::vector<BYTE>& data)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Clock", 0, nullptr, 0, 0, nullptr, &key,
                                 nullptr),
                  ERROR_SUCCESS_CODE);
        ASSERT_EQ(RegSetValueEx(key, value, 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS_CODE);
        RegCloseKey(key);
    }
    // Builds a zero-filled blob of size bytes with first at offset 0 and index at offset at, both
    // little-endian. Bytes past the end are dropped, so AppInfo(26, 0, 24, 110) keeps only two
    // bytes of the index, and so does AppInfo(10, 1, 8, 110).
    static std::vector<BYTE> AppInfo(size_t size, uint32_t first, size_t at, uint32_t index)
    {
        std::vector<BYTE> v(size, 0);
        auto put = [&](size_t offset, uint32_t word) {
            for (int i = 0; i < 4 && offset + i < size; ++i)
                v[offset + i] = static_cast<BYTE>(word >> (8 * i));
        };
        put(0, first);
        put(at, index);
        return v;
    }
    // Four little-endian bytes, as a REG_DWORD value is stored.
    static std::vector<BYTE> Dword(uint32_t value)
    {
        return {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
    }
};

TEST_F(PimTimeZone, TheTableHasTheSixtyOneZones)
{
    // Pins the count and sample entries; entries with empty names can be found only by bias.
    ASSERT_EQ(kPimZoneCount, 61);
    EXPECT_EQ(std::u16string(kPimZones[0].name), u"Dateline Standard Time");
    EXPECT_EQ(kPimZones[0].bias, 720);
    EXPECT_EQ(std::u16string(kPimZones[1].name), u"");
    EXPECT_EQ(kPimZones[1].bias, 480);
    EXPECT_EQ(std::u16string(kPimZones[7].name), u"Eastern Standard Time");
    EXPECT_EQ(kPimZones[12].bias, 210);
    EXPECT_EQ(kPimZones[38].bias, -330);
    EXPECT_EQ(kPimZones[40].bias, -30000);
    EXPECT_EQ(std::u16string(kPimZones[47].name), u"Tokyo Standard Time");
    EXPECT_EQ(std::u16string(kPimZones[59].name), u"");
    EXPECT_EQ(kPimZones[59].bias, -30000);
    EXPECT_EQ(std::u16string(kPimZones[60].name), u"Tonga Standard Time");
    EXPECT_EQ(kPimZones[60].bias, -780);
    // Search: name without case first, then the first equal bias, else -1.
    TIME_ZONE_INFORMATION tz{};
    // A lower-case name with bias 0 finds 47, so the name match wins over the bias.
    std::u16string name = u"tokyo standard time";
    // The copy includes the terminating null: size plus one char16_t units of two bytes each.
    std::memcpy(tz.StandardName, name.c_str(), (name.size() + 1) * 2);
    tz.Bias = 0;
    EXPECT_EQ(PimZoneTablePosition(tz), 47);
    name = u"Nowhere Standard Time";
    std::memcpy(tz.StandardName, name.c_str(), (name.size() + 1) * 2);
    tz.Bias = -60;
    // With no name match, the first entry with bias -60 is position 19.
    EXPECT_EQ(PimZoneTablePosition(tz), 19);
    tz.Bias = 480;
    // Bias 480 finds position 1, whose name is empty, because position 0 has bias 720.
    EXPECT_EQ(PimZoneTablePosition(tz), 1);
    tz.Bias = -30000;
    // -30000 is held at both 40 and 59; the first one is returned.
    EXPECT_EQ(PimZoneTablePosition(tz), 40) << "the marker bias is the table's own";
    tz.Bias = 17;
    EXPECT_EQ(PimZoneTablePosition(tz), -1);
}

TEST_F(PimTimeZone, IndexFromTheClockSettings)
{
    // Each row writes AppInfo and/or TZIndex, starts the adapter and expects a table position; the
    // clock indices 35, 235 and 110 map to positions 7, 47 and 22. The rows with 12 and 36 bytes
    // use AppInfo. A blob too short for its word, or one of 40 bytes, leaves the choice to
    // TZIndex.
    const struct {
        const char* name;
        std::vector<BYTE> appInfo;  // empty: not written
        bool hasTzIndex;
        uint32_t tzIndex;
        int expected;
    } rows[] = {
        {"AppInfo first word 0: index at 24", AppInfo(36, 0, 24, 35), false, 0, 7},
        {"AppInfo first word not 0: index at 8", AppInfo(36, 1, 8, 235), false, 0, 47},
        {"AppInfo of 12 bytes is enough for the word at 8", AppInfo(12, 1, 8, 110), false, 0, 22},
        {"AppInfo too short for the word at 24: TZIndex", AppInfo(26, 0, 24, 110), true, 35, 7},
        {"AppInfo too short for the word at 8: TZIndex", AppInfo(10, 1, 8, 110), true, 35, 7},
        {"AppInfo longer than 36 bytes: TZIndex", AppInfo(40, 1, 8, 110), true, 35, 7},
        {"TZIndex 35", {}, true, 35, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            HKEY root = HKEY_LOCAL_MACHINE;
            // The key is deleted before each row, so values from the previous row are not read.
            RegDeleteKey(root, u"Software\\Microsoft\\Clock");
        }
        if (!row.appInfo.empty())
            SetClock(u"AppInfo", REG_BINARY, row.appInfo);
        if (row.hasTzIndex)
            SetClock(u"TZIndex", REG_DWORD, Dword(row.tzIndex));
        ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
        EXPECT_EQ(m_adapter->m_TZIndex, row.expected);
        TIME_ZONE_INFORMATION expected{};
        // Maps the expected position back to its clock index (7 to 35, 47 to 235, else 110) and
        // asks App() for that zone. The adapter's m_TimeZone must match it byte for byte.
        ASSERT_EQ(App()->GetTimeZoneInformationFromIndex(row.expected == 7 ? 35 : row.expected == 47 ? 235 : 110,
                                                         &expected),
                  S_OK);
        EXPECT_EQ(std::memcmp(&m_adapter->m_TimeZone, &expected, sizeof expected), 0);
        // Destroy lets the next row's Start read the settings again.
        Destroy();
    }
}

TEST_F(PimTimeZone, PlatformZoneWhenTheSettingsCannotBeRead)
{
    // The zones use POSIX TZ strings: "ABC+3" is three hours behind UTC, a bias of 180 minutes,
    // and "XYZ-0:17" gives a bias of -17, which no table entry has.
    const struct {
        const char* zone;
        int expected;
    } rows[] = {
        {"Asia/Tokyo", 47},
        {"America/New_York", 7},
        {"Europe/Berlin", 22},
        {"Asia/Kolkata", 38},
        {"XYZ-0:17", -1},        // no name in the table, no bias like it
        {"ABC+3", 13},           // a name not in the table: the first bias 180
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.zone);
        // TzScope sets the platform zone for this row only.
        TzScope tz(row.zone);
        ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
        TIME_ZONE_INFORMATION platform{};
        GetTimeZoneInformation(&platform);
        // The position must be what the table search gives for the platform zone, and m_TimeZone
        // must be an exact copy of that zone.
        EXPECT_EQ(m_adapter->m_TZIndex, PimZoneTablePosition(platform));
        EXPECT_EQ(m_adapter->m_TZIndex, row.expected);
        EXPECT_EQ(std::memcmp(&m_adapter->m_TimeZone, &platform, sizeof platform), 0);
        Destroy();
    }
}

// A recurring appointment carries the handset's zone record, byte for byte.
TEST_F(PimTimeZone, RecurringAppointmentsCarryTheZoneRecord)
{
    // A fixed platform zone makes the expected zone record known.
    TzScope tz("America/New_York");
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    SetKind(2);
    CCalendar c;
    c.SetSummary(u"weekly");
    c.SetStartDate(Date(2026, 3, 10, 14, 0));
    c.SetEndDate(Date(2026, 3, 10, 15, 0));
    CRecurrence rule;
    rule.SetRecurrent(1);
    rule.SetRecType(REC_TYPE_WEEKLY);
    rule.SetInterval(1);
    rule.SetWeekDaysMask(0x04);
    rule.SetStartDate(Date(2026, 3, 10, 14, 0));
    rule.SetTermType(REC_TERMINATE_NEVER);
    // Minutes from midnight: 840 = 14 * 60 and 900 = 15 * 60, matching the 14:00 start and 15:00
    // end.
    rule.SetStartMin(840);
    rule.SetEndMin(900);
    c.SetRecurrence(rule);
    uint64_t oid = 0;
    ASSERT_EQ(AddPim(c, ITEM_TYPE_CALENDAR, &oid), MSG_INTERFACE_RET_OK);
    PoomRef<IAppointment> a;
    // Fetch opens the stored appointment, and IItem gives access to its raw properties.
    Fetch(oid, IID_IAppointment, a);
    PoomRef<IItem> props;
    ASSERT_EQ(a->QueryInterface(IID_IItem, props.outVoid()), S_OK);
    CEPROPID ids[1] = {PIMPR_TIMEZONE};
    CEPROPVAL* vals = nullptr;
    ASSERT_EQ(props->GetProps(ids, 0, 1, &vals, nullptr), S_OK);
    // The property must exist and be exactly one serialised zone record long.
    ASSERT_FALSE(vals[0].wFlags & CEDB_PROPNOTFOUND);
    ASSERT_EQ(vals[0].val.blob.dwCount, kTimeZoneInformationSize);
    TIME_ZONE_INFORMATION platform{};
    GetTimeZoneInformation(&platform);
    BYTE expected[kTimeZoneInformationSize];
    // The platform zone serialised the same way must equal the stored blob byte for byte.
    TimeZoneInformationToBytes(platform, expected);
    EXPECT_EQ(std::memcmp(vals[0].val.blob.lpb, expected, kTimeZoneInformationSize), 0);
    MAPIFreeBuffer(vals);
}

}  // namespace
}  // namespace adaptertest
