// Time-zone records: the 172-byte layout, records for zones with and without
// daylight saving, POSIX rules, the current zone and the handset's indexes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform/TimeZoneInfo.h"
#include "TzScope.h"

using namespace plat;

namespace {

// Copies at most 32 characters, the size of a name field (bytes 4 to 68 of the record), and stops
// at the terminator. A name with no terminator therefore stays bounded.
std::u16string Name(const WCHAR* n)
{
    std::u16string s;
    for (int i = 0; i < 32 && n[i]; ++i)
        s.push_back(n[i]);
    return s;
}

// The fields of a recurring transition in the order the tests read them: month, week of the month
// (5 means the last one), day of the week with 0 for Sunday, and hour.
struct Rule {
    WORD month, week, weekday, hour;
};

void ExpectRule(const SYSTEMTIME& st, const Rule& r)
{
    // A recurring rule stores year 0 and puts the week number in wDay. Every case here switches on
    // the hour, so the minute is 0.
    EXPECT_EQ(st.wYear, 0);
    EXPECT_EQ(st.wMonth, r.month);
    EXPECT_EQ(st.wDay, r.week);
    EXPECT_EQ(st.wDayOfWeek, r.weekday);
    EXPECT_EQ(st.wHour, r.hour);
    EXPECT_EQ(st.wMinute, 0);
}

struct ZoneCase {
    const char* zone;
    LONG bias, daylightBias;
    const char16_t* standardName;
    const char16_t* daylightName;
    Rule toDaylight, toStandard;  // month 0: no daylight saving
};

class ZoneRecords : public ::testing::TestWithParam<ZoneCase> {};

// Bias is the number of minutes added to local time to give UTC: Berlin is -60 and New York is
// 300. StandardBias is 0 for every zone listed.
TEST_P(ZoneRecords, FollowTheZonesCurrentRule)
{
    const ZoneCase& c = GetParam();
    TIME_ZONE_INFORMATION tz;
    ASSERT_TRUE(TimeZoneInformationForZone(c.zone, &tz));
    EXPECT_EQ(tz.Bias, c.bias);
    EXPECT_EQ(tz.StandardBias, 0);
    EXPECT_EQ(tz.DaylightBias, c.daylightBias);
    EXPECT_EQ(Name(tz.StandardName), c.standardName);
    EXPECT_EQ(Name(tz.DaylightName), c.daylightName);
    ExpectRule(tz.DaylightDate, c.toDaylight);
    ExpectRule(tz.StandardDate, c.toStandard);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ZoneRecords,
    ::testing::Values(
        ZoneCase{"Europe/Berlin", -60, -60, u"W. Europe Standard Time", u"W. Europe Daylight Time",
                 {3, 5, 0, 2}, {10, 5, 0, 3}},
        ZoneCase{"America/New_York", 300, -60, u"Eastern Standard Time", u"Eastern Daylight Time",
                 {3, 2, 0, 2}, {11, 1, 0, 2}},
        ZoneCase{"Asia/Tokyo", -540, 0, u"Tokyo Standard Time", u"Tokyo Daylight Time",
                 {0, 0, 0, 0}, {0, 0, 0, 0}},
        ZoneCase{"Asia/Kolkata", -330, 0, u"India Standard Time", u"India Daylight Time",
                 {0, 0, 0, 0}, {0, 0, 0, 0}},
        // "M3.4.4/26": Thursday 26:00 becomes Friday 02:00.
        ZoneCase{"Asia/Jerusalem", -120, -60, u"Israel Standard Time", u"Israel Daylight Time",
                 {3, 4, 5, 2}, {10, 5, 0, 2}}),
    [](const ::testing::TestParamInfo<ZoneCase>& i) {
        // Gtest allows only letters, digits and underscores in parameter names, so "Europe/Berlin"
        // becomes "Europe_Berlin".
        std::string n = i.param.zone;
        for (char& ch : n)
            if (ch == '/')
                ch = '_';
        return n;
    });

TEST(TimeZoneRecord, BytesAreTheLittleEndianLayout)
{
    TIME_ZONE_INFORMATION tz;
    ASSERT_TRUE(TimeZoneInformationForZone("Europe/Berlin", &tz));
    BYTE b[kTimeZoneInformationSize];
    // The 0xAA fill makes any byte the conversion skipped show up, rather than passing as a lucky
    // zero.
    std::memset(b, 0xAA, sizeof(b));
    TimeZoneInformationToBytes(tz, b);
    // Bias -60.
    EXPECT_EQ(b[0], 0xC4);
    EXPECT_EQ(b[1], 0xFF);
    EXPECT_EQ(b[2], 0xFF);
    EXPECT_EQ(b[3], 0xFF);
    // "W" at the start of the standard name, its terminator at character 23.
    EXPECT_EQ(b[4], 'W');
    EXPECT_EQ(b[5], 0);
    // "W. Europe Standard Time" has 23 characters, so its two-byte terminator starts at 4 + 2*23 =
    // 50.
    EXPECT_EQ(b[4 + 2 * 23], 0);
    // StandardDate: year 0, month 10, weekday 0, week 5, hour 3.
    const BYTE stdDate[16] = {0, 0, 10, 0, 0, 0, 5, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    // StandardDate comes after the 4-byte Bias and the 64-byte name, at 68. Its WORDs are year,
    // month, day of week, then day, so week 5 lands at byte 6 and hour 3 at byte 8.
    EXPECT_EQ(std::memcmp(b + 68, stdDate, 16), 0);
    EXPECT_EQ(std::memcmp(b + 84, "\0\0\0\0", 4), 0);  // StandardBias 0
    // The daylight name starts at 88, after the 4-byte StandardBias at 84.
    EXPECT_EQ(b[88], 'W');
    const BYTE dstDate[16] = {0, 0, 3, 0, 0, 0, 5, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    // DaylightDate sits at 88 + 64 = 152, and DaylightBias fills 168 to 171, for 172 bytes in all.
    EXPECT_EQ(std::memcmp(b + 152, dstDate, 16), 0);
    EXPECT_EQ(b[168], 0xC4);  // DaylightBias -60
    EXPECT_EQ(b[171], 0xFF);
    // The in-memory record is the same bytes on this (little-endian) platform.
    EXPECT_EQ(std::memcmp(&tz, b, sizeof(b)), 0);

    TIME_ZONE_INFORMATION back;
    ASSERT_TRUE(TimeZoneInformationFromBytes(b, sizeof(b), &back));
    EXPECT_EQ(std::memcmp(&back, &tz, sizeof(tz)), 0);
    // Only the exact record size is accepted. One byte short and one byte long both fail.
    EXPECT_FALSE(TimeZoneInformationFromBytes(b, sizeof(b) - 1, &back));
    EXPECT_FALSE(TimeZoneInformationFromBytes(b, sizeof(b) + 1, &back));
}

TEST(TimeZoneRecord, NonDaylightZoneBytesHaveZeroDates)
{
    TIME_ZONE_INFORMATION tz;
    ASSERT_TRUE(TimeZoneInformationForZone("Asia/Tokyo", &tz));
    BYTE b[kTimeZoneInformationSize];
    TimeZoneInformationToBytes(tz, b);
    const BYTE zeros[16] = {};
    // A zone without daylight saving has zeroed transition dates and a zero DaylightBias.
    EXPECT_EQ(std::memcmp(b + 68, zeros, 16), 0);
    EXPECT_EQ(std::memcmp(b + 152, zeros, 16), 0);
    EXPECT_EQ(std::memcmp(b + 168, zeros, 4), 0);
    EXPECT_EQ(b[0], 0xE4);  // -540 = 0xFFFFFDE4
    EXPECT_EQ(b[1], 0xFD);
}

struct PosixCase {
    const char* rule;
    bool ok;
    LONG bias, daylightBias;
    WORD daylightMonth;
};

class PosixRules : public ::testing::TestWithParam<PosixCase> {};

TEST_P(PosixRules, Parse)
{
    const PosixCase& c = GetParam();
    TIME_ZONE_INFORMATION tz;
    // The 0x55 fill gives meaning to the zeros expected for failing rules: the parser must clear
    // the record, not leave it untouched.
    std::memset(&tz, 0x55, sizeof(tz));
    ASSERT_EQ(TimeZoneInformationFromPosixRule(c.rule, &tz), c.ok);
    EXPECT_EQ(tz.Bias, c.bias);
    EXPECT_EQ(tz.DaylightBias, c.daylightBias);
    EXPECT_EQ(tz.DaylightDate.wMonth, c.daylightMonth);
}

// POSIX offsets count hours west of UTC, so "EST5" gives 300 and "<+0530>-5:30" gives -330. A
// daylight name with no rules gets the March rule, and an omitted daylight offset means one hour
// (-60). The failing rules have a short name, no offset, offset 99, month 13, week 6, only one
// rule, trailing text, or an unterminated angle bracket.
INSTANTIATE_TEST_SUITE_P(
    Rules, PosixRules,
    ::testing::Values(PosixCase{"UTC0", true, 0, 0, 0},
                      PosixCase{"<+0530>-5:30", true, -330, 0, 0},
                      PosixCase{"EST5EDT,M3.2.0,M11.1.0", true, 300, -60, 3},
                      PosixCase{"EST5EDT", true, 300, -60, 3},  // the US rule by default
                      PosixCase{"AAA3BBB2,M4.1.0/0,M10.1.0/0", true, 180, -60, 4},
                      // Julian-day rules cannot be expressed: standard time all year.
                      PosixCase{"XXX-2YYY,J60/2,J300/2", true, -120, 0, 0},
                      PosixCase{"XXX-2YYY,59/2,299/2", true, -120, 0, 0},
                      PosixCase{"", false, 0, 0, 0}, PosixCase{"AB1", false, 0, 0, 0},
                      PosixCase{"EST", false, 0, 0, 0}, PosixCase{"EST99", false, 0, 0, 0},
                      PosixCase{"EST5EDT,M13.1.0,M11.1.0", false, 0, 0, 0},
                      PosixCase{"EST5EDT,M3.6.0,M11.1.0", false, 0, 0, 0},
                      PosixCase{"EST5EDT,M3.2.0", false, 0, 0, 0},
                      PosixCase{"EST5EDT,M3.2.0,M11.1.0junk", false, 0, 0, 0},
                      PosixCase{"<UNTERMINATED-3", false, 0, 0, 0}));

TEST(TimeZoneRecord, ZoneNamesMustStayInTheDatabase)
{
    TIME_ZONE_INFORMATION tz;
    // Empty names, absolute paths, ".." components, spaces and unknown zones are all refused.
    for (const char* bad : {"", "../../etc/passwd", "/etc/localtime", "Europe/../../etc/hostname",
                            "No/Such_Zone", "Europe/Ber lin"})
        EXPECT_FALSE(TimeZoneInformationForZone(bad, &tz)) << bad;
}

struct CurrentCase {
    const char* tz;
    DWORD result;
    LONG bias;
    const char16_t* standardName;
};

class CurrentZone : public ::testing::TestWithParam<CurrentCase> {};

TEST_P(CurrentZone, ReadsTZ)
{
    const CurrentCase& c = GetParam();
    TzScope scope(c.tz);
    TIME_ZONE_INFORMATION tz;
    const DWORD r = GetTimeZoneInformation(&tz);
    // A zone with daylight saving may be in either state on the day the test runs, so a STANDARD
    // entry accepts both. Tokyo has no rule and must report UNKNOWN.
    if (c.result == TIME_ZONE_ID_STANDARD)
        EXPECT_TRUE(r == TIME_ZONE_ID_STANDARD || r == TIME_ZONE_ID_DAYLIGHT) << r;
    else
        EXPECT_EQ(r, c.result);
    EXPECT_EQ(tz.Bias, c.bias);
    EXPECT_EQ(Name(tz.StandardName), c.standardName);
}

// A leading colon and a full zoneinfo path name the same zones as the bare name. The POSIX rule
// keeps its own abbreviation "CET" as the standard name.
INSTANTIATE_TEST_SUITE_P(
    Tz, CurrentZone,
    ::testing::Values(CurrentCase{"Asia/Tokyo", TIME_ZONE_ID_UNKNOWN, -540, u"Tokyo Standard Time"},
                      CurrentCase{":Asia/Tokyo", TIME_ZONE_ID_UNKNOWN, -540, u"Tokyo Standard Time"},
                      CurrentCase{"/usr/share/zoneinfo/Europe/Berlin", TIME_ZONE_ID_STANDARD, -60,
                                  u"W. Europe Standard Time"},
                      CurrentCase{"CET-1CEST,M3.5.0,M10.5.0/3", TIME_ZONE_ID_STANDARD, -60, u"CET"},
                      CurrentCase{"America/New_York", TIME_ZONE_ID_STANDARD, 300,
                                  u"Eastern Standard Time"}));

// Whether daylight time is in force follows the wall clock: compare with the C
// library's own view of the moment.
TEST(TimeZoneRecord, CurrentDaylightStateMatchesTheCLibrary)
{
    TzScope scope("Europe/Berlin");
    TIME_ZONE_INFORMATION tz;
    const DWORD r = GetTimeZoneInformation(&tz);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // tm_isdst is negative when unknown, so only a positive value counts as daylight time.
    EXPECT_EQ(r, local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD);
}

struct IndexCase {
    DWORD index;
    LONG bias;
    const char16_t* name;
    bool daylight;
};

class HandsetIndexes : public ::testing::TestWithParam<IndexCase> {};

TEST_P(HandsetIndexes, GiveTheHandsetsZones)
{
    const IndexCase& c = GetParam();
    TIME_ZONE_INFORMATION tz;
    ASSERT_TRUE(TimeZoneInformationFromIndex(c.index, &tz));
    EXPECT_EQ(tz.Bias, c.bias);
    EXPECT_EQ(Name(tz.StandardName), c.name);
    // A nonzero DaylightDate month is what marks a zone as having daylight saving.
    EXPECT_EQ(tz.DaylightDate.wMonth != 0, c.daylight);
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, HandsetIndexes,
    ::testing::Values(IndexCase{35, 300, u"Eastern Standard Time", true},
                      IndexCase{110, -60, u"W. Europe Standard Time", true},
                      IndexCase{235, -540, u"Tokyo Standard Time", false},
                      IndexCase{255, -600, u"Sydney Standard Time", true},
                      IndexCase{190, -330, u"India Standard Time", false},
                      IndexCase{85, 0, u"GMT", true}, IndexCase{0, 720, u"Dateline Standard Time", false}));

TEST(TimeZoneRecord, EveryHandsetIndexResolvesAndOthersFail)
{
    int found = 0;
    TIME_ZONE_INFORMATION tz;
    for (DWORD i = 0; i <= 300; ++i) {
        // Listed indexes are 0, 2, 3 and 4, plus the multiples of 5 from 10 to 300 except 295.
        // That is 4 + 58 = 62, the count checked after the loop.
        const bool listed = i <= 4 ? i != 1 : i % 5 == 0 && i != 5 && i != 295;
        EXPECT_EQ(TimeZoneInformationFromIndex(i, &tz), listed) << i;
        if (listed) {
            EXPECT_NE(tz.StandardName[0], 0) << i;
            ++found;
        }
    }
    EXPECT_EQ(found, 62);
    // 301 and the largest DWORD check values beyond the loop's range.
    EXPECT_FALSE(TimeZoneInformationFromIndex(301, &tz));
    EXPECT_FALSE(TimeZoneInformationFromIndex(0xFFFFFFFFu, &tz));
}

}  // namespace
