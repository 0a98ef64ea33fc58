// Time-zone records from the tz database (see Platform/TimeZoneInfo.h).
#include "Platform/TimeZoneInfo.h"

#include <unicode/ucal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Platform/Clock.h"
#include "Platform/Time.h"

namespace plat {

namespace {

// Base directory under which zone names are looked up as TZif files.
const char* const kZoneDir = "/usr/share/zoneinfo";
// No TZif file of the database comes near this; a bigger one is not read.
constexpr size_t kMaxZoneFile = 1 << 20;

// ------------------------------------------------------------ POSIX rules

struct RuleDate {
    // month, week and weekday are set only for the M form; julian marks the J form and the bare
    // day-of-year form, neither of which the record can hold.
    int month = 0, week = 0, weekday = 0;
    long seconds = 7200;  // change-over time, default 02:00
    bool julian = false;
};

// Reads a POSIX TZ rule left to right with one cursor, m_i; each method consumes what it parses
// and returns false on a malformed part, leaving the cursor wherever it stopped. It holds a
// reference to the string, so the string must outlive the parser.
class RuleParser {
public:
    explicit RuleParser(const std::string& s) : m_s(s) {}

    bool Name(std::string* out)
    {
        out->clear();
        // The quoted <...> form takes any characters up to '>', such as digits and signs; the
        // unquoted form takes letters only.
        if (At() == '<') {
            ++m_i;
            while (m_i < m_s.size() && m_s[m_i] != '>')
                out->push_back(m_s[m_i++]);
            if (At() != '>')
                return false;
            ++m_i;
        } else {
            while (m_i < m_s.size() && ((m_s[m_i] >= 'A' && m_s[m_i] <= 'Z') ||
                                        (m_s[m_i] >= 'a' && m_s[m_i] <= 'z')))
                out->push_back(m_s[m_i++]);
        }
        // Names shorter than three characters are refused.
        return out->size() >= 3;
    }

    // [+-]hh[:mm[:ss]] with hh up to maxHours.
    bool Offset(long* seconds, int maxHours)
    {
        int sign = 1;
        if (At() == '+' || At() == '-') {
            sign = At() == '-' ? -1 : 1;
            ++m_i;
        }
        long h = 0, m = 0, sec = 0;
        // Hours need at least one digit; minutes and seconds are optional and at most 59, so
        // "-5:30" gives -19800 seconds.
        if (!Number(&h, maxHours))
            return false;
        if (At() == ':') {
            ++m_i;
            if (!Number(&m, 59))
                return false;
            if (At() == ':') {
                ++m_i;
                if (!Number(&sec, 59))
                    return false;
            }
        }
        *seconds = sign * (h * 3600 + m * 60 + sec);
        return true;
    }

    bool Date(RuleDate* d)
    {
        long a = 0, b = 0, c = 0;
        // "M3.2.0" gives month 3, week 2, weekday 0; month must be 1 to 12, week 1 to 5 and
        // weekday 0 to 6.
        if (At() == 'M') {
            ++m_i;
            if (!Number(&a, 12) || a < 1 || At() != '.')
                return false;
            ++m_i;
            if (!Number(&b, 5) || b < 1 || At() != '.')
                return false;
            ++m_i;
            if (!Number(&c, 6))
                return false;
            d->month = static_cast<int>(a);
            d->week = static_cast<int>(b);
            d->weekday = static_cast<int>(c);
        } else if (At() == 'J') {
            ++m_i;
            if (!Number(&a, 365) || a < 1)
                return false;
            d->julian = true;
        } else {
            // A bare number is a zero-based day of the year, 0 to 365.
            if (!Number(&a, 365))
                return false;
            d->julian = true;
        }
        if (At() == '/') {
            ++m_i;
            // The change-over time may be signed and reach 167 hours; ToSystemTime later folds it
            // into a single day.
            if (!Offset(&d->seconds, 167))
                return false;
        }
        return true;
    }

    bool Eat(char c)
    {
        if (At() != c)
            return false;
        ++m_i;
        return true;
    }
    bool End() const { return m_i == m_s.size(); }
    char At() const { return m_i < m_s.size() ? m_s[m_i] : '\0'; }

private:
    bool Number(long* v, long max)
    {
        size_t start = m_i;
        *v = 0;
        // At most four digits are read, so the value stays small before the max check; a fifth
        // digit is left unread and makes the caller's next step fail.
        while (m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9' && m_i - start < 4)
            *v = *v * 10 + (m_s[m_i++] - '0');
        // Fails when no digit was read or the value exceeds max.
        return m_i > start && *v <= max;
    }

    const std::string& m_s;
    size_t m_i = 0;
};

void PutName(WCHAR* dst, const std::u16string& name)
{
    // All 32 slots are zeroed and at most 31 are copied, so the name always ends in a terminator;
    // longer names are cut short.
    std::memset(dst, 0, 32 * sizeof(WCHAR));
    for (size_t i = 0; i < name.size() && i < 31; ++i)
        dst[i] = name[i];
}

std::u16string Widen(const std::string& s)
{
    // Each byte becomes one char16_t.
    return std::u16string(s.begin(), s.end());  // abbreviations are ASCII
}

// For example, 19830 seconds (5:30:30) gives 331 minutes and -19830 gives -331.
LONG Minutes(long seconds)
{
    // Round half away from zero: -5:30:30 and 5:30:30 round alike.
    return static_cast<LONG>(seconds >= 0 ? (seconds + 30) / 60 : -((-seconds + 30) / 60));
}

SYSTEMTIME ToSystemTime(const RuleDate& d)
{
    // Move a time outside one day by whole days of the weekday.
    long t = d.seconds;
    // Floor division: -3600 (an hour before the day starts) gives shift -1 and t 82800, so Sunday
    // at -1:00 becomes Saturday at 23:00; 90000 gives shift 1 and 01:00 on the next weekday.
    long shift = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    t -= shift * 86400;
    SYSTEMTIME st{};
    st.wMonth = static_cast<WORD>(d.month);
    // wYear stays 0, and wDay carries the week of the month rather than a date.
    st.wDay = static_cast<WORD>(d.week);
    st.wDayOfWeek = static_cast<WORD>(((d.weekday + shift) % 7 + 7) % 7);
    st.wHour = static_cast<WORD>(t / 3600);
    st.wMinute = static_cast<WORD>(t / 60 % 60);
    st.wSecond = static_cast<WORD>(t % 60);
    return st;
}

// ------------------------------------------------------------ TZif files

uint32_t Be32(const std::string& b, size_t at)
{
    // Big-endian read of four bytes starting at at; the caller keeps at + 3 inside the string.
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Four magic bytes, one version byte, 15 reserved bytes, then six 32-bit counts.
constexpr size_t kTzifHeader = 44;

// Size of the data block after a header at `at`; false when the header is not
// there or the block runs past the end.
bool TzifBlock(const std::string& b, size_t at, size_t timeSize, size_t* blockEnd)
{
    // Written as a subtraction so a large at cannot wrap past the size check.
    if (b.size() < kTzifHeader || at > b.size() - kTzifHeader || b.compare(at, 4, "TZif") != 0)
        return false;
    const uint64_t isut = Be32(b, at + 20), isstd = Be32(b, at + 24), leap = Be32(b, at + 28),
                   timecnt = Be32(b, at + 32), typecnt = Be32(b, at + 36),
                   charcnt = Be32(b, at + 40);
    // The counts are 64-bit, so even the largest 32-bit counts times 8-byte times cannot wrap
    // before the size check.
    const uint64_t size = timecnt * timeSize + timecnt + typecnt * 6 + charcnt +
                          leap * (timeSize + 4) + isstd + isut;
    if (size > b.size() - at - kTzifHeader)
        return false;
    *blockEnd = at + kTzifHeader + static_cast<size_t>(size);
    return true;
}

// The footer rule of a TZif file's bytes (version 2 or later).
bool TzifFooter(const std::string& b, std::string* rule)
{
    size_t v1End = 0, v2End = 0;
    // The first block has 4-byte times; only a version byte of '2' or later is followed by a
    // second header with 8-byte times, and the footer comes after that.
    if (!TzifBlock(b, 0, 4, &v1End) || b[4] < '2' || !TzifBlock(b, v1End, 8, &v2End))
        return false;
    // The footer is the text between the newline right after the second block and the next
    // newline, e.g. "\nCET-1CEST,M3.5.0,M10.5.0/3\n" yields "CET-1CEST,M3.5.0,M10.5.0/3".
    if (v2End >= b.size() || b[v2End] != '\n')
        return false;
    const size_t nl = b.find('\n', v2End + 1);
    if (nl == std::string::npos)
        return false;
    *rule = b.substr(v2End + 1, nl - v2End - 1);
    // An empty footer line fails, so a file without a rule yields no record.
    return !rule->empty();
}

bool ReadFile(const std::string& path, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->clear();
    char buf[4096];
    // The gcount check also takes in the final short read; reading stops with false as soon as
    // more than kMaxZoneFile bytes are held.
    while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
        out->append(buf, static_cast<size_t>(in.gcount()));
        if (out->size() > kMaxZoneFile)
            return false;
    }
    return true;
}

// A zone name must stay inside the database directory.
bool PlainZoneName(const std::string& zone)
{
    // Absolute names and any ".." are refused, so "Europe/../x" cannot reach outside kZoneDir.
    if (zone.empty() || zone[0] == '/' || zone.find("..") != std::string::npos)
        return false;
    for (char c : zone)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' ||
              c == '+'))
            return false;
    return true;
}

bool RecordFromFile(const std::string& path, TIME_ZONE_INFORMATION* tz)
{
    std::string bytes, rule;
    // Only the file's footer rule is used.
    return ReadFile(path, &bytes) && TzifFooter(bytes, &rule) &&
           TimeZoneInformationFromPosixRule(rule, tz);
}

// Names a record after its Windows zone (daylight: "Standard" becomes "Daylight").
void NameAfterWindowsId(const std::u16string& id, TIME_ZONE_INFORMATION* tz)
{
    PutName(tz->StandardName, id);
    std::u16string daylight = id;
    // Only the first "Standard" is replaced: "Pacific Standard Time" gives "Pacific Daylight
    // Time", while an id without it, such as "UTC-02", names both parts alike.
    const size_t at = daylight.find(u"Standard");
    if (at != std::u16string::npos)
        daylight.replace(at, 8, u"Daylight");
    PutName(tz->DaylightName, daylight);
}

// ------------------------------------------------------------ handset indexes

struct IndexEntry {
    DWORD index;
    const char16_t* name;       // the handset's standard-time name
    const char16_t* windowsId;  // the Windows zone of ICU's mapping
};

// Searched linearly by TimeZoneInformationFromIndex; windowsId only serves to find a tz zone
// through ICU, and name is what the record is finally called.
const IndexEntry kIndexes[] = {
    {0, u"Dateline Standard Time", u"Dateline Standard Time"},
    {2, u"Hawaiian Standard Time", u"Hawaiian Standard Time"},
    {3, u"Alaskan Standard Time", u"Alaskan Standard Time"},
    {4, u"Pacific Standard Time", u"Pacific Standard Time"},
    {10, u"Mountain Standard Time", u"Mountain Standard Time"},
    {15, u"US Mountain Standard Time", u"US Mountain Standard Time"},
    {20, u"Central Standard Time", u"Central Standard Time"},
    {25, u"Canada Central Standard Time", u"Canada Central Standard Time"},
    {30, u"Mexico Standard Time", u"Central Standard Time (Mexico)"},
    {35, u"Eastern Standard Time", u"Eastern Standard Time"},
    {40, u"US Eastern Standard Time", u"US Eastern Standard Time"},
    {45, u"SA Pacific Standard Time", u"SA Pacific Standard Time"},
    {50, u"Atlantic Standard Time", u"Atlantic Standard Time"},
    {55, u"SA Western Standard Time", u"SA Western Standard Time"},
    {60, u"Newfoundland Standard Time", u"Newfoundland Standard Time"},
    {65, u"E. South America Standard Time", u"E. South America Standard Time"},
    {70, u"SA Eastern Standard Time", u"SA Eastern Standard Time"},
    {75, u"Mid-Atlantic Standard Time", u"UTC-02"},
    {80, u"Azores Standard Time", u"Azores Standard Time"},
    {85, u"GMT", u"GMT Standard Time"},
    {90, u"GMT Standard Time", u"Greenwich Standard Time"},
    {95, u"Central Europe Standard Time", u"Central Europe Standard Time"},
    {100, u"Central European Standard Time", u"Central European Standard Time"},
    {105, u"Romance Standard Time", u"Romance Standard Time"},
    {110, u"W. Europe Standard Time", u"W. Europe Standard Time"},
    {115, u"E. Europe Standard Time", u"E. Europe Standard Time"},
    {120, u"Egypt Standard Time", u"Egypt Standard Time"},
    {125, u"FLE Standard Time", u"FLE Standard Time"},
    {130, u"GTB Standard Time", u"GTB Standard Time"},
    {135, u"Israel Standard Time", u"Israel Standard Time"},
    {140, u"South Africa Standard Time", u"South Africa Standard Time"},
    {145, u"Russian Standard Time", u"Russian Standard Time"},
    {150, u"Arab Standard Time", u"Arab Standard Time"},
    {155, u"East Africa Standard Time", u"E. Africa Standard Time"},
    {160, u"Iran Standard Time", u"Iran Standard Time"},
    {165, u"Arabian Standard Time", u"Arabian Standard Time"},
    {170, u"Caucasus Standard Time", u"Caucasus Standard Time"},
    {175, u"Afghanistan Standard Time", u"Afghanistan Standard Time"},
    {180, u"Yekaterinburg Standard Time", u"Ekaterinburg Standard Time"},
    {185, u"West Asia Standard Time", u"West Asia Standard Time"},
    {190, u"India Standard Time", u"India Standard Time"},
    {195, u"Central Asia Standard Time", u"Central Asia Standard Time"},
    {200, u"Sri Lanka Standard Time", u"Sri Lanka Standard Time"},
    {205, u"SE Asia Standard Time", u"SE Asia Standard Time"},
    {210, u"China Standard Time", u"China Standard Time"},
    {215, u"Malay Standard Time", u"Singapore Standard Time"},
    {220, u"Taipei Standard Time", u"Taipei Standard Time"},
    {225, u"West Australia Standard Time", u"W. Australia Standard Time"},
    {230, u"Korea Standard Time", u"Korea Standard Time"},
    {235, u"Tokyo Standard Time", u"Tokyo Standard Time"},
    {240, u"Yakutsk Standard Time", u"Yakutsk Standard Time"},
    {245, u"AUS Central Standard Time", u"AUS Central Standard Time"},
    {250, u"Cen. Australia Standard Time", u"Cen. Australia Standard Time"},
    {255, u"Sydney Standard Time", u"AUS Eastern Standard Time"},
    {260, u"E Australia Standard Time", u"E. Australia Standard Time"},
    {265, u"Tasmania Standard Time", u"Tasmania Standard Time"},
    {270, u"Vladivostok Standard Time", u"Vladivostok Standard Time"},
    {275, u"West Pacific Standard Time", u"West Pacific Standard Time"},
    {280, u"Central Pacific Standard Time", u"Central Pacific Standard Time"},
    {285, u"Fiji Standard Time", u"Fiji Standard Time"},
    {290, u"New Zealand Standard Time", u"New Zealand Standard Time"},
    {300, u"Tonga Standard Time", u"Tonga Standard Time"},
};

void PutLe(BYTE* out, uint32_t v, int bytes)
{
    // Little-endian write of the low bytes of v; with bytes 2, any higher bits are dropped.
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<BYTE>(v >> (8 * i));
}

uint32_t GetLe(const BYTE* in, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<uint32_t>(in[i]) << (8 * i);
    return v;
}

void PutSystemTime(BYTE* out, const SYSTEMTIME& st)
{
    // Same field order as GetSystemTimeBytes reads, two bytes each, so a SYSTEMTIME survives the
    // round trip.
    const WORD f[8] = {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay,
                       st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
    for (int i = 0; i < 8; ++i)
        PutLe(out + 2 * i, f[i], 2);
}

SYSTEMTIME GetSystemTimeBytes(const BYTE* in)
{
    SYSTEMTIME st;
    WORD* f[8] = {&st.wYear, &st.wMonth, &st.wDayOfWeek, &st.wDay,
                  &st.wHour, &st.wMinute, &st.wSecond, &st.wMilliseconds};
    for (int i = 0; i < 8; ++i)
        *f[i] = static_cast<WORD>(GetLe(in + 2 * i, 2));
    return st;
}

}  // namespace

void TimeZoneInformationToBytes(const TIME_ZONE_INFORMATION& tz,
                                BYTE out[kTimeZoneInformationSize])
{
    // Signed fields are stored as their bit patterns; TimeZoneInformationFromBytes casts them back
    // to LONG.
    PutLe(out + tzi::kBias, static_cast<uint32_t>(tz.Bias), 4);
    for (int i = 0; i < 32; ++i) {
        PutLe(out + tzi::kStandardName + 2 * i, tz.StandardName[i], 2);
        PutLe(out + tzi::kDaylightName + 2 * i, tz.DaylightName[i], 2);
    }
    PutSystemTime(out + tzi::kStandardDate, tz.StandardDate);
    PutLe(out + tzi::kStandardBias, static_cast<uint32_t>(tz.StandardBias), 4);
    PutSystemTime(out + tzi::kDaylightDate, tz.DaylightDate);
    PutLe(out + tzi::kDaylightBias, static_cast<uint32_t>(tz.DaylightBias), 4);
}

bool TimeZoneInformationFromBytes(const void* bytes, size_t size, TIME_ZONE_INFORMATION* tz)
{
    // The size must match kTimeZoneInformationSize exactly; on failure tz is left untouched.
    if (!bytes || !tz || size != kTimeZoneInformationSize)
        return false;
    const BYTE* in = static_cast<const BYTE*>(bytes);
    tz->Bias = static_cast<LONG>(GetLe(in + tzi::kBias, 4));
    for (int i = 0; i < 32; ++i) {
        tz->StandardName[i] = static_cast<WCHAR>(GetLe(in + tzi::kStandardName + 2 * i, 2));
        tz->DaylightName[i] = static_cast<WCHAR>(GetLe(in + tzi::kDaylightName + 2 * i, 2));
    }
    tz->StandardDate = GetSystemTimeBytes(in + tzi::kStandardDate);
    tz->StandardBias = static_cast<LONG>(GetLe(in + tzi::kStandardBias, 4));
    tz->DaylightDate = GetSystemTimeBytes(in + tzi::kDaylightDate);
    tz->DaylightBias = static_cast<LONG>(GetLe(in + tzi::kDaylightBias, 4));
    return true;
}

bool TimeZoneInformationFromPosixRule(const std::string& rule, TIME_ZONE_INFORMATION* tz)
{
    if (!tz)
        return false;
    // Every false return below comes before any field is written, so a failed parse leaves a
    // zeroed record.
    std::memset(tz, 0, sizeof(*tz));
    RuleParser p(rule);
    std::string stdName, dstName;
    long stdOffset = 0;
    // POSIX offsets count west of UTC as positive and Bias keeps that sign: "EST5" gives stdOffset
    // 18000 and Bias 300.
    if (!p.Name(&stdName) || !p.Offset(&stdOffset, 24))
        return false;
    // Without a daylight part, both names are the standard abbreviation and both dates stay zero,
    // which GetTimeZoneInformation reports as TIME_ZONE_ID_UNKNOWN.
    if (p.End()) {
        tz->Bias = Minutes(stdOffset);
        PutName(tz->StandardName, Widen(stdName));
        PutName(tz->DaylightName, Widen(stdName));
        return true;
    }
    if (!p.Name(&dstName))
        return false;
    // The daylight offset defaults to one hour ahead: "EST5EDT" gives dstOffset 14400, so
    // DaylightBias is 240 - 300 = -60.
    long dstOffset = stdOffset - 3600;
    // An explicit daylight offset is parsed only when something other than the date list follows
    // the name.
    if (p.At() != ',' && !p.End() && !p.Offset(&dstOffset, 24))
        return false;
    // Without dates the C library takes the US rule; so does the record.
    RuleDate start, end;
    start.month = 3, start.week = 2, start.weekday = 0;
    end.month = 11, end.week = 1, end.weekday = 0;
    if (p.Eat(',')) {
        if (!p.Date(&start) || !p.Eat(',') || !p.Date(&end))
            return false;
    }
    if (!p.End())
        return false;
    tz->Bias = Minutes(stdOffset);
    PutName(tz->StandardName, Widen(stdName));
    PutName(tz->DaylightName, Widen(dstName));
    if (start.julian || end.julian)
        return true;  // not expressible: standard time all year
    // "CET-1CEST,M3.5.0,M10.5.0/3" gives Bias -60, DaylightBias -120 - (-60) = -60, DaylightDate
    // month 3 week 5 Sunday 02:00 and StandardDate month 10 week 5 Sunday 03:00; StandardBias
    // stays 0.
    tz->DaylightBias = Minutes(dstOffset) - tz->Bias;
    tz->DaylightDate = ToSystemTime(start);
    tz->StandardDate = ToSystemTime(end);
    return true;
}

bool WindowsZoneIdForZone(const std::string& zone, std::u16string* windowsId)
{
    // Each byte of the zone name becomes one UTF-16 unit.
    const std::u16string id(zone.begin(), zone.end());
    UChar buf[128];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucal_getWindowsTimeZoneID(id.data(), static_cast<int32_t>(id.size()), buf,
                                          128, &status);
    // A result of 128 units or more is refused, so the copied id always fits the buffer whole.
    if (U_FAILURE(status) || n <= 0 || n >= 128)
        return false;
    windowsId->assign(buf, buf + n);
    return true;
}

bool ZoneForWindowsZoneId(const std::u16string& windowsId, std::string* zone)
{
    UChar buf[128];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucal_getTimeZoneIDForWindowsID(windowsId.data(),
                                               static_cast<int32_t>(windowsId.size()), nullptr,
                                               buf, 128, &status);
    if (U_FAILURE(status) || n <= 0 || n >= 128)
        return false;
    // Each UTF-16 unit is narrowed to one byte.
    zone->assign(buf, buf + n);  // zone names are ASCII
    return true;
}

bool TimeZoneInformationForZone(const std::string& zone, TIME_ZONE_INFORMATION* tz)
{
    if (!tz)
        return false;
    std::memset(tz, 0, sizeof(*tz));
    // The name check comes before the path is built, so lookups stay under kZoneDir.
    if (!PlainZoneName(zone) || !RecordFromFile(std::string(kZoneDir) + "/" + zone, tz))
        return false;
    std::u16string windowsId;
    // When ICU has no Windows id for the zone, the record keeps the abbreviations taken from the
    // rule.
    if (WindowsZoneIdForZone(zone, &windowsId))
        NameAfterWindowsId(windowsId, tz);
    return true;
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tz)
{
    if (!tz)
        return TIME_ZONE_ID_INVALID;
    std::memset(tz, 0, sizeof(*tz));
    const char* env = std::getenv("TZ");
    std::string value = env ? env : "";
    // A leading ':' is dropped; an empty value falls back to /etc/localtime, and an absolute path
    // is read as a file.
    if (!value.empty() && value[0] == ':')
        value.erase(0, 1);
    bool ok = false;
    std::string path;
    if (value.empty()) {
        path = "/etc/localtime";
        char link[512];
        // When /etc/localtime is a symbolic link, its target supplies the zone name.
        ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
        if (n > 0) {
            link[n] = '\0';
            value = link;
        }
    } else if (value[0] == '/') {
        path = value;
    }
    // The zone's name is what follows the database directory.
    const std::string marker = "zoneinfo/";
    // For example, "/usr/share/zoneinfo/Europe/Paris" becomes "Europe/Paris".
    const size_t at = value.find(marker);
    if (at != std::string::npos)
        value.erase(0, at + marker.size());
    // A plain zone name found in the database is tried first, then the file at path, and failing
    // both the value is parsed as a POSIX rule, e.g. "<+03>-3", which fails PlainZoneName because
    // of '<'.
    if (!value.empty() && value[0] != '/' && PlainZoneName(value) &&
        TimeZoneInformationForZone(value, tz))
        ok = true;
    else if (!path.empty())
        ok = RecordFromFile(path, tz) || (env == nullptr && access(path.c_str(), F_OK) != 0 &&
                                          TimeZoneInformationFromPosixRule("UTC0", tz));
    else
        ok = TimeZoneInformationFromPosixRule(value, tz);
    if (!ok) {
        std::memset(tz, 0, sizeof(*tz));
        return TIME_ZONE_ID_INVALID;
    }
    // No daylight dates means the zone has no daylight time.
    if (tz->DaylightDate.wMonth == 0)
        return TIME_ZONE_ID_UNKNOWN;
    const int offset = UtcOffsetMinutesAt(WallFileTime());
    // Daylight is reported when the offset in force now equals -(Bias + DaylightBias): for
    // "EST5EDT" that is -(300 - 60) = -240 minutes east, i.e. UTC-4.
    return offset == -(tz->Bias + tz->DaylightBias) && tz->DaylightBias != 0
               ? TIME_ZONE_ID_DAYLIGHT
               : TIME_ZONE_ID_STANDARD;
}

bool TimeZoneInformationFromIndex(DWORD index, TIME_ZONE_INFORMATION* tz)
{
    if (!tz)
        return false;
    std::memset(tz, 0, sizeof(*tz));
    // An index missing from the table returns false with tz zeroed.
    for (const IndexEntry& e : kIndexes) {
        if (e.index != index)
            continue;
        std::string zone;
        if (!ZoneForWindowsZoneId(e.windowsId, &zone) || !TimeZoneInformationForZone(zone, tz)) {
            std::memset(tz, 0, sizeof(*tz));
            return false;
        }
        // The final names come from the table's name rather than ICU's id: index 255 becomes
        // "Sydney Standard Time" and "Sydney Daylight Time".
        NameAfterWindowsId(e.name, tz);
        return true;
    }
    return false;
}

}  // namespace plat
