// Windows-1252 table, the converter counting rules and UTF-8 <-> UTF-16.
#include "Platform/CodePage.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <array>
#include <cstring>
#include <vector>

#include "Platform/LastError.h"

namespace plat {
namespace {

// Windows-1252. Bytes 0x00-0x7F and 0xA0-0xFF are ISO 8859-1 (identity). The five
// bytes the code page leaves undefined (0x81 0x8D 0x8F 0x90 0x9D) map to the C1
// control with the same value, as the platform converter's best-fit table does, so
// that every byte survives a round trip.
constexpr std::array<char16_t, 32> kRow80 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

std::array<char16_t, 256> MakeWindows1252()
{
    std::array<char16_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        t[b] = static_cast<char16_t>(b);
    for (int i = 0; i < 32; ++i)
        t[0x80 + i] = kRow80[i];
    return t;
}

struct CodePageTables {
    std::array<char16_t, 256> toWide;
    // Reverse direction: for each UTF-16 code unit the byte, and whether it maps.
    std::vector<unsigned char> toByte = std::vector<unsigned char>(65536, '?');
    std::vector<bool> mapped = std::vector<bool>(65536, false);

    void Load(const char16_t table[256])
    {
        for (int b = 0; b < 256; ++b)
            toWide[b] = table[b];
        std::fill(toByte.begin(), toByte.end(), static_cast<unsigned char>('?'));
        std::fill(mapped.begin(), mapped.end(), false);
        // When two bytes map to one character the lower byte wins.
        for (int b = 255; b >= 0; --b) {
            toByte[toWide[b]] = static_cast<unsigned char>(b);
            mapped[toWide[b]] = true;
        }
    }
};

CodePageTables& Tables()
{
    static CodePageTables tables = [] {
        CodePageTables t;
        const auto cp1252 = MakeWindows1252();
        t.Load(cp1252.data());
        return t;
    }();
    return tables;
}

}  // namespace

void SetAnsiCodePage(const char16_t table[256])
{
    if (table) {
        Tables().Load(table);
    } else {
        const auto cp1252 = MakeWindows1252();
        Tables().Load(cp1252.data());
    }
}

WCHAR AnsiByteToWide(unsigned char b)
{
    return Tables().toWide[b];
}

unsigned char WideToAnsiByte(WCHAR c, bool* mapped)
{
    const CodePageTables& t = Tables();
    if (mapped)
        *mapped = t.mapped[c];
    return t.toByte[c];
}

int MultiByteToWide(const char* src, int srcBytes, WCHAR* dest, int destChars)
{
    if (!src || srcBytes == 0 || srcBytes < -1 || destChars < 0 || (destChars > 0 && !dest)) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return 0;
    }
    const size_t len = srcBytes == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcBytes);
    if (len > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return 0;
    }
    if (destChars == 0)
        return static_cast<int>(len);
    if (static_cast<size_t>(destChars) < len) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER_CODE);
        return 0;
    }
    const CodePageTables& t = Tables();
    for (size_t i = 0; i < len; ++i)
        dest[i] = t.toWide[static_cast<unsigned char>(src[i])];
    return static_cast<int>(len);
}

int WideToMultiByte(const WCHAR* src, int srcChars, char* dest, int destBytes)
{
    if (!src || srcChars == 0 || srcChars < -1 || destBytes < 0 || (destBytes > 0 && !dest)) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return 0;
    }
    size_t len = 0;
    if (srcChars == -1) {
        while (src[len] != 0)
            ++len;
        ++len;  // the terminator is converted and counted
    } else {
        len = static_cast<size_t>(srcChars);
    }
    if (len > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return 0;
    }
    if (destBytes == 0)
        return static_cast<int>(len);
    if (static_cast<size_t>(destBytes) < len) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER_CODE);
        return 0;
    }
    const CodePageTables& t = Tables();
    for (size_t i = 0; i < len; ++i)
        dest[i] = static_cast<char>(t.toByte[src[i]]);
    return static_cast<int>(len);
}

std::u16string AnsiToWide(std::string_view ansi)
{
    const CodePageTables& t = Tables();
    std::u16string out(ansi.size(), u'\0');
    for (size_t i = 0; i < ansi.size(); ++i)
        out[i] = t.toWide[static_cast<unsigned char>(ansi[i])];
    return out;
}

std::string WideToAnsi(std::u16string_view wide)
{
    const CodePageTables& t = Tables();
    std::string out(wide.size(), '\0');
    for (size_t i = 0; i < wide.size(); ++i)
        out[i] = static_cast<char>(t.toByte[wide[i]]);
    return out;
}

std::u16string Utf8ToWide(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    if (utf8.size() > static_cast<size_t>(INT32_MAX / 2))
        return {};
    // Every byte yields at most one UTF-16 code unit.
    std::u16string out(utf8.size(), u'\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status))
        return {};
    out.resize(static_cast<size_t>(written));
    return out;
}

std::string WideToUtf8(std::u16string_view wide)
{
    if (wide.empty())
        return {};
    if (wide.size() > static_cast<size_t>(INT32_MAX / 4))
        return {};
    // Every UTF-16 code unit yields at most three bytes (a pair yields four).
    std::string out(wide.size() * 3, '\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(),
                       static_cast<int32_t>(wide.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status))
        return {};
    out.resize(static_cast<size_t>(written));
    return out;
}

}  // namespace plat
