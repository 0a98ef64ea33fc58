// The handset printf rules, wide and narrow, as tables of format/arguments/expected.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "Platform/Format.h"

namespace {

using namespace plat;

// Each row holds the formatted result, the expected text and the source line, so a failure points
// at its row; the N rows are narrow and the W rows are wide.
template <typename Str>
struct Case {
    Str got;
    Str want;
    int line;
};
using N = Case<std::string>;
using W = Case<std::u16string>;

// Non-printable units are shown as \x plus four uppercase hex digits, so U+20AC prints as \x20AC.
std::string Printable(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\x%04X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

// The '-' flag wins over '0', and a precision turns off zero padding, so "%05.3d" of 7 gives "
// 007". "%.0d" of 0 prints nothing, and "%#x" of 0 gets no prefix.
TEST(Format, NarrowIntegers)
{
    // Length modifiers cut the argument down: h keeps 16 bits, so 70000 - 65536 = 4464 and 65537
    // gives 1. hh keeps 8 bits, so signed 200 gives -56 and 300 - 256 = 44.
    const N cases[] = {
        {FormatNarrow("%d", 42), "42", __LINE__},
        {FormatNarrow("%i", -42), "-42", __LINE__},
        {FormatNarrow("%-5d|", 42), "42   |", __LINE__},
        {FormatNarrow("%5d|", 42), "   42|", __LINE__},
        {FormatNarrow("%05d", -42), "-0042", __LINE__},
        {FormatNarrow("%-05d|", 42), "42   |", __LINE__},
        {FormatNarrow("%+d %+d", 5, -5), "+5 -5", __LINE__},
        {FormatNarrow("% d", 5), " 5", __LINE__},
        {FormatNarrow("%5.3d|", 7), "  007|", __LINE__},
        {FormatNarrow("%05.3d|", 7), "  007|", __LINE__},
        {FormatNarrow("%.0d|", 0), "|", __LINE__},
        {FormatNarrow("%x %X", 255, 255), "ff FF", __LINE__},
        {FormatNarrow("%#x %#X %#o", 255, 255, 8), "0xff 0XFF 010", __LINE__},
        {FormatNarrow("%#x", 0), "0", __LINE__},
        {FormatNarrow("%08X", 0xBEEFu), "0000BEEF", __LINE__},
        {FormatNarrow("%u", 0xFFFFFFFFu), "4294967295", __LINE__},
        {FormatNarrow("%d", INT32_MIN), "-2147483648", __LINE__},
        // 'l' is the handset's 32-bit long.
        {FormatNarrow("%ld %lu %lx", LONG(-1), DWORD(0xFFFFFFFFu), DWORD(0xABCDu)),
         "-1 4294967295 abcd", __LINE__},
        {FormatNarrow("%I64d", LONGLONG(-5000000000LL)), "-5000000000", __LINE__},
        {FormatNarrow("%I64u", ULONGLONG(UINT64_MAX)), "18446744073709551615", __LINE__},
        {FormatNarrow("%I64X", ULONGLONG(0x123456789ABCDEFULL)), "123456789ABCDEF", __LINE__},
        {FormatNarrow("%lld %llu", -1LL, 1ULL << 63), "-1 9223372036854775808", __LINE__},
        {FormatNarrow("%I32d %I32u", -3, 3u), "-3 3", __LINE__},
        {FormatNarrow("%hd %hu", 70000, 65537), "4464 1", __LINE__},
        {FormatNarrow("%hhd %hhu", 200, 300), "-56 44", __LINE__},
        {FormatNarrow("%zu", size_t(1) << 40), "1099511627776", __LINE__},
        {FormatNarrow("%Iu", size_t(1) << 40), "1099511627776", __LINE__},
        {FormatNarrow("%td", ptrdiff_t(-7)), "-7", __LINE__},
        {FormatNarrow("%jd", intmax_t(INT64_MIN)), "-9223372036854775808", __LINE__},
        // A 64-bit read must not disturb the arguments after it.
        {FormatNarrow("%I64d %d %s", LONGLONG(1) << 40, 7, "x"), "1099511627776 7 x", __LINE__},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << "line " << c.line;
}

TEST(Format, NarrowStarWidthAndPrecision)
{
    // Star values are read before the value they apply to. A negative star width left-justifies
    // with its absolute value, and a negative star precision counts as no precision.
    const N cases[] = {
        {FormatNarrow("%*d|", 5, 42), "   42|", __LINE__},
        {FormatNarrow("%-*d|", 5, 42), "42   |", __LINE__},
        {FormatNarrow("%*d|", -5, 42), "42   |", __LINE__},  // negative width: left
        {FormatNarrow("%.*f", 2, 3.14159), "3.14", __LINE__},
        {FormatNarrow("%.*d|", -1, 42), "42|", __LINE__},  // negative precision: none
        {FormatNarrow("%*.*s|", 6, 2, "abcdef"), "    ab|", __LINE__},
        {FormatNarrow("%*s|", -4, "a"), "a   |", __LINE__},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << "line " << c.line;
}

TEST(Format, NarrowFloating)
{
    // "%+.1f" of 2.25 gives 2.2 because the tie rounds to even, and the double nearest 1.005 lies
    // just below it, so "%.2f" gives 1.00.
    const N cases[] = {
        {FormatNarrow("%05.1f", 3.14159), "003.1", __LINE__},
        {FormatNarrow("%f", 1.5), "1.500000", __LINE__},
        {FormatNarrow("%F", 1.5), "1.500000", __LINE__},
        {FormatNarrow("%10.3f|", -2.5), "    -2.500|", __LINE__},
        {FormatNarrow("%-8.2f|", 2.5), "2.50    |", __LINE__},
        {FormatNarrow("%+.1f", 2.25), "+2.2", __LINE__},
        {FormatNarrow("%e", 12345.678), "1.234568e+04", __LINE__},
        {FormatNarrow("%E", 0.000125), "1.250000E-04", __LINE__},
        {FormatNarrow("%g %g", 0.0001, 1e20), "0.0001 1e+20", __LINE__},
        {FormatNarrow("%G", 1e-10), "1E-10", __LINE__},
        {FormatNarrow("%#g", 1.0), "1.00000", __LINE__},
        {FormatNarrow("%a", 1.0), "0x1p+0", __LINE__},
        {FormatNarrow("%A", 0.5), "0X1P-1", __LINE__},
        {FormatNarrow("%Lf", 1.5L), "1.500000", __LINE__},
        {FormatNarrow("%.2f %d", 1.005, 9), "1.00 9", __LINE__},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << "line " << c.line;
}

TEST(Format, NarrowTextConversions)
{
    // The array has no terminator, so "%.3s" must stop reading after three chars.
    const char unterminated[3] = {'a', 'b', 'c'};
    // %S, %ls and %ws narrow wide text through the ANSI table and give '?' where no byte exists. A
    // null pointer prints "(null)", which precision can cut to "(nu", and the 0 flag pads strings
    // with zeros.
    const N cases[] = {
        {FormatNarrow("%s", "abc"), "abc", __LINE__},
        {FormatNarrow("%hs", "abc"), "abc", __LINE__},
        {FormatNarrow("%S", u"\u20ACx"), "\x80x", __LINE__},  // wide to ANSI
        {FormatNarrow("%ls", u"abc"), "abc", __LINE__},
        {FormatNarrow("%ws", u"abc"), "abc", __LINE__},
        {FormatNarrow("%S", u"\u4E2D"), "?", __LINE__},
        {FormatNarrow("%hS", "abc"), "abc", __LINE__},
        {FormatNarrow("%.2s|", "abcdef"), "ab|", __LINE__},
        {FormatNarrow("%.2S|", u"abcdef"), "ab|", __LINE__},
        {FormatNarrow("%.3s", unterminated), "abc", __LINE__},  // not read past precision
        {FormatNarrow("%5s|", "ab"), "   ab|", __LINE__},
        {FormatNarrow("%-5s|", "ab"), "ab   |", __LINE__},
        {FormatNarrow("%05s|", "ab"), "000ab|", __LINE__},
        {FormatNarrow("%s", static_cast<const char*>(nullptr)), "(null)", __LINE__},
        {FormatNarrow("%S", static_cast<const char16_t*>(nullptr)), "(null)", __LINE__},
        {FormatNarrow("%.3s", static_cast<const char*>(nullptr)), "(nu", __LINE__},
        {FormatNarrow("%c%c", 'A', 'b'), "Ab", __LINE__},
        {FormatNarrow("%C", u'\u20AC'), "\x80", __LINE__},
        {FormatNarrow("%lc", u'\u00E9'), "\xE9", __LINE__},
        {FormatNarrow("%hc", 'x'), "x", __LINE__},
        {FormatNarrow("%3c|%-3c|", 'A', 'B'), "  A|B  |", __LINE__},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << "line " << c.line;
}

TEST(Format, NarrowSpecialsAndOddSpecs)
{
    // Starting count at -1 shows whether %n writes anything.
    int count = -1;
    // %n uses up its pointer without writing, so 5 still reaches %d. %p gives 16 uppercase hex
    // digits padded with zeros, and a width adds spaces. An unknown or unfinished spec is copied
    // as written and uses no argument.
    const N cases[] = {
        {FormatNarrow("100%%"), "100%", __LINE__},
        {FormatNarrow("a%nb%d", &count, 5), "ab5", __LINE__},
        {FormatNarrow("%p", reinterpret_cast<void*>(uintptr_t(0x1234))), "0000000000001234", __LINE__},
        {FormatNarrow("%p", static_cast<void*>(nullptr)), "0000000000000000", __LINE__},
        {FormatNarrow("%20p|", reinterpret_cast<void*>(uintptr_t(0xABC))),
         "    0000000000000ABC|", __LINE__},
        {FormatNarrow("%y|%d", 3), "%y|3", __LINE__},  // unknown: copied, no argument used
        {FormatNarrow("abc%"), "abc%", __LINE__},
        {FormatNarrow("abc%-5"), "abc%-5", __LINE__},
        {FormatNarrow("no specs"), "no specs", __LINE__},
        {FormatNarrow(""), "", __LINE__},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << "line " << c.line;
    EXPECT_EQ(count, -1);  // %n never writes
    // A null format gives an empty string.
    EXPECT_EQ(FormatNarrow(nullptr), "");
}

TEST(Format, NeverTruncates)
{
    // The argument is far longer than any fixed-size buffer, and the output still holds all of it.
    const std::string longArg(100000, 'x');
    EXPECT_EQ(FormatNarrow("[%s]", longArg.c_str()), "[" + longArg + "]");
    const std::u16string longWide(70000, u'\u00E9');
    EXPECT_EQ(FormatWide(u"%s", longWide.c_str()), longWide);
    EXPECT_EQ(FormatNarrow("%S", longWide.c_str()), std::string(70000, '\xE9'));
    // A width of 5000 gives 4999 spaces followed by "7".
    const std::string padded = FormatNarrow("%5000d", 7);
    ASSERT_EQ(padded.size(), 5000u);
    EXPECT_EQ(padded.back(), '7');
    // 1e300 has 301 integer digits, then '.' and 300 decimals.
    const std::string big = FormatNarrow("%.300f", 1e300);
    EXPECT_EQ(big.size(), 602u);
    EXPECT_EQ(big.substr(0, 4), "1000");
}

TEST(Format, WideConversions)
{
    // In wide output the meanings swap: %s, %ls and %ws take wide strings, while %S and %hs take
    // narrow ones widened through the ANSI table. In the same way %c is wide and %C is narrow.
    const W cases[] = {
        {FormatWide(u"%s", u"abc"), u"abc", __LINE__},
        {FormatWide(u"%ls", u"abc"), u"abc", __LINE__},
        {FormatWide(u"%ws", u"abc"), u"abc", __LINE__},
        {FormatWide(u"%S", "abc"), u"abc", __LINE__},
        {FormatWide(u"%hs", "\x80\xE9"), u"\u20AC\u00E9", __LINE__},  // narrow through ANSI
        {FormatWide(u"%lS", u"w"), u"w", __LINE__},
        {FormatWide(u"%c", int(u'\u20AC')), u"\u20AC", __LINE__},
        {FormatWide(u"%C", '\x80'), u"\u20AC", __LINE__},
        {FormatWide(u"%hc", 'A'), u"A", __LINE__},
        {FormatWide(u"%lc", u'\u00E9'), u"\u00E9", __LINE__},
        {FormatWide(u"%s", u"\xD83D\xDE00"), u"\xD83D\xDE00", __LINE__},  // pair kept
        {FormatWide(u"%.2s|", u"abcdef"), u"ab|", __LINE__},
        {FormatWide(u"%.1S|", "xyz"), u"x|", __LINE__},
        {FormatWide(u"%-6s|", u"ab"), u"ab    |", __LINE__},
        {FormatWide(u"%6S|", "ab"), u"    ab|", __LINE__},
        {FormatWide(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)", __LINE__},
        {FormatWide(u"%hs", static_cast<const char*>(nullptr)), u"(null)", __LINE__},
        {FormatWide(u"%d %u", -42, 42u), u"-42 42", __LINE__},
        {FormatWide(u"%-5d|%05d", 42, -42), u"42   |-0042", __LINE__},
        {FormatWide(u"%I64u", ULONGLONG(10000000000ULL)), u"10000000000", __LINE__},
        {FormatWide(u"%#x", 255), u"0xff", __LINE__},
        {FormatWide(u"%08.3f", 3.14159), u"0003.142", __LINE__},
        {FormatWide(u"%05.1f", 3.14159), u"003.1", __LINE__},
        {FormatWide(u"%*d|%-*d|", 4, 1, 3, 2), u"   1|2  |", __LINE__},
        {FormatWide(u"%*s|", -3, u"a"), u"a  |", __LINE__},
        {FormatWide(u"\u00E4%d\u00E9 100%%", 1), u"\u00E41\u00E9 100%", __LINE__},
        {FormatWide(u"%p", reinterpret_cast<void*>(uintptr_t(0xFEED))), u"000000000000FEED", __LINE__},
        {FormatWide(u"%q"), u"%q", __LINE__},
        {FormatWide(u"%s=%S (%d)", u"name", "value", 3), u"name=value (3)", __LINE__},
    };
    // Printable shows the wide result readably in the failure message.
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << "line " << c.line << ": " << Printable(c.got);
}

// Both calls get the same va_list with no copy, so equal halves around '/' show that the second
// call read the arguments from the start again.
std::string NarrowTwice(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string first = FormatNarrowV(format, args);
    std::string second = FormatNarrowV(format, args);
    va_end(args);
    return first + "/" + second;
}

// The wide version of NarrowTwice works the same way, with FormatWideV.
std::u16string WideTwice(const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    std::u16string first = FormatWideV(format, args);
    std::u16string second = FormatWideV(format, args);
    va_end(args);
    return first + u"/" + second;
}

// The V forms leave the caller's va_list untouched, so a caller may measure and then
// format with the same list.
TEST(Format, VFormsLeaveTheArgumentListUntouched)
{
    // The 64-bit value at the end checks that a wide argument read does not shift the second pass.
    EXPECT_EQ(NarrowTwice("%d-%s-%I64d", 1, "two", LONGLONG(3)), "1-two-3/1-two-3");
    EXPECT_EQ(WideTwice(u"%d-%s-%hs", 1, u"two", "3"), u"1-two-3/1-two-3");
}

}  // namespace
