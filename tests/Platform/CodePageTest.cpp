// Windows-1252 table, the converter counting rules, and UTF-8 <-> UTF-16.
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/CodePage.h"
#include "Platform/LastError.h"

namespace {

using namespace plat;

TEST(CodePage, Row80To9FMapsToWindows1252)
{
    // Index i holds the expected wide value for byte 0x80 + i.
    const char16_t expected[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(AnsiByteToWide(static_cast<unsigned char>(0x80 + i)), expected[i])
            << "byte 0x" << std::hex << (0x80 + i);
}

TEST(CodePage, OtherBytesAreLatin1)
{
    for (int b = 0; b < 256; ++b) {
        // This row is covered by the previous test, and every other byte maps to the code unit
        // with the same value.
        if (b >= 0x80 && b <= 0x9F)
            continue;
        EXPECT_EQ(AnsiByteToWide(static_cast<unsigned char>(b)), static_cast<char16_t>(b));
    }
}

TEST(CodePage, EveryByteRoundTrips)
{
    for (int b = 0; b < 256; ++b) {
        bool mapped = false;
        // AnsiByteToWide is a one-to-one map, so WideToAnsiByte gets each of the 256 bytes back
        // and reports it as mapped.
        const WCHAR w = AnsiByteToWide(static_cast<unsigned char>(b));
        EXPECT_EQ(WideToAnsiByte(w, &mapped), b);
        EXPECT_TRUE(mapped) << b;
    }
}

TEST(CodePage, UnmappableBecomesQuestionMark)
{
    // None of these code units has a byte in the current table, so each one gives '?' and clears
    // mapped.
    const char16_t cases[] = {0x0100, 0x0080, 0x4E2D, 0xFFFD, 0xD83D, 0x2028, 0x20AD};
    for (char16_t c : cases) {
        bool mapped = true;
        EXPECT_EQ(WideToAnsiByte(c, &mapped), '?') << std::hex << int(c);
        EXPECT_FALSE(mapped) << std::hex << int(c);
    }
    // A real '?' also gives '?', and only the mapped flag tells it apart from a failed conversion.
    bool mapped = false;
    EXPECT_EQ(WideToAnsiByte(u'?', &mapped), '?');
    EXPECT_TRUE(mapped);
    // In a string conversion, unmappable units become '?' one for one, and the string's length
    // stays the same.
    EXPECT_EQ(WideToAnsi(u"a\u4E2D\u20ACb"), std::string("a?\x80" "b"));
}

TEST(CodePage, StringConversions)
{
    EXPECT_EQ(AnsiToWide("\x80uro \xE9t\xE9"), u"\u20ACuro \u00E9t\u00E9");
    EXPECT_EQ(WideToAnsi(u"\u20ACuro \u00E9t\u00E9"), "\x80uro \xE9t\xE9");
    // Embedded NULs are ordinary characters in counted strings.
    EXPECT_EQ(AnsiToWide(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
    EXPECT_EQ(WideToAnsi(std::u16string_view(u"a\0b", 3)), std::string("a\0b", 3));
    // An empty string converts to an empty string.
    EXPECT_EQ(AnsiToWide(""), u"");
}

// A srcBytes of -1 means the source ends at its NUL, and a destChars of 0 means the call only
// measures the result.
struct CountCase {
    const char* src;
    int srcBytes;
    int destChars;
    int expected;
    DWORD error;  // last error after a failure
};

TEST(CodePage, MultiByteToWideCountingRules)
{
    // A -1 source counts its terminator, so "abc" needs 4 and a capacity of 3 fails. A count of 0,
    // a count below -1, a negative capacity or a null source all fail with
    // ERROR_INVALID_PARAMETER_CODE.
    const CountCase cases[] = {
        {"abc", -1, 0, 4, 0},    // measure, terminator counted
        {"abc", 3, 0, 3, 0},     // measure, counted source
        {"abc", -1, 4, 4, 0},    // exact fit
        {"abc", -1, 10, 4, 0},   // room to spare
        {"abc", -1, 3, 0, ERROR_INSUFFICIENT_BUFFER_CODE},
        {"abc", 2, 2, 2, 0},
        {"abc", 2, 1, 0, ERROR_INSUFFICIENT_BUFFER_CODE},
        {"", -1, 0, 1, 0},       // just the terminator
        {"abc", 0, 10, 0, ERROR_INVALID_PARAMETER_CODE},
        {"abc", -2, 10, 0, ERROR_INVALID_PARAMETER_CODE},
        {"abc", 3, -1, 0, ERROR_INVALID_PARAMETER_CODE},
        {nullptr, -1, 10, 0, ERROR_INVALID_PARAMETER_CODE},
    };
    for (const auto& c : cases) {
        WCHAR dest[16];
        // The '#' sentinel shows any write past the returned count.
        std::fill(std::begin(dest), std::end(dest), u'#');
        // Clearing the last error keeps a value left from an earlier row from passing the check.
        SetLastError(0);
        // A capacity of 0 passes a null destination, which is the measuring form of the call.
        const int r = MultiByteToWide(c.src, c.srcBytes, c.destChars ? dest : nullptr, c.destChars);
        EXPECT_EQ(r, c.expected) << (c.src ? c.src : "null") << " " << c.srcBytes << " " << c.destChars;
        if (r == 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        // When the source ends at its NUL, r includes the terminator, so the last char compared is
        // the mapping of byte 0.
        if (r > 0 && c.destChars > 0) {
            for (int i = 0; i < r; ++i)
                EXPECT_EQ(dest[i], AnsiByteToWide(static_cast<unsigned char>(c.src[i])));
            EXPECT_EQ(dest[r], u'#');  // nothing written past the count
        }
    }
    // A null destination with room claimed is a caller fault, not a write.
    EXPECT_EQ(MultiByteToWide("abc", -1, nullptr, 4), 0);
}

TEST(CodePage, MultiByteToWideConvertsCodePage)
{
    WCHAR dest[8] = {};
    // Three bytes plus the terminator give a return value of 4.
    ASSERT_EQ(MultiByteToWide("\x80\x9F\xFF", -1, dest, 8), 4);
    EXPECT_EQ(std::u16string(dest), u"\u20AC\u0178\u00FF");
    // A counted source with an embedded NUL converts it like any byte.
    ASSERT_EQ(MultiByteToWide("a\0b", 3, dest, 8), 3);
    EXPECT_EQ(std::u16string(dest, 3), std::u16string(u"a\0b", 3));
}

TEST(CodePage, WideToMultiByteCountingRules)
{
    struct Case {
        const WCHAR* src;
        int srcChars;
        int destBytes;
        int expected;
        const char* text;  // bytes expected when converted
    };
    // The source has three units, so -1 gives 3 + 1 = 4. A capacity of 3 leaves no room for the
    // terminator and returns 0, while a counted 2 into 2 bytes fits exactly. A count of 0 and a
    // null source both return 0.
    const Case cases[] = {
        {u"\u20ACx\u4E2D", -1, 0, 4, nullptr},
        {u"\u20ACx\u4E2D", 3, 0, 3, nullptr},
        {u"\u20ACx\u4E2D", -1, 4, 4, "\x80x?"},
        {u"\u20ACx\u4E2D", -1, 3, 0, nullptr},
        {u"\u20ACx\u4E2D", 2, 2, 2, "\x80x"},
        {u"", -1, 1, 1, ""},
        {u"ab", 0, 4, 0, nullptr},
        {nullptr, -1, 4, 0, nullptr},
    };
    for (const auto& c : cases) {
        char dest[16];
        std::memset(dest, '#', sizeof dest);
        const int r = WideToMultiByte(c.src, c.srcChars, c.destBytes ? dest : nullptr, c.destBytes);
        EXPECT_EQ(r, c.expected) << c.srcChars << " " << c.destBytes;
        // Only rows with text check the bytes, because failing rows and measuring rows have
        // nothing written to compare.
        if (c.text) {
            const size_t n = std::strlen(c.text);
            EXPECT_EQ(std::string(dest, n), c.text);
            // Only a NUL-terminated source writes a terminator, and a counted source writes
            // exactly srcChars bytes.
            if (c.srcChars == -1) {
                EXPECT_EQ(dest[n], '\0');
            }
            // For -1 rows r includes the NUL, so dest[r] is one past it and must still be '#'.
            EXPECT_EQ(dest[r], '#');
        }
    }
}

TEST(CodePage, SwitchedTableAppliesBothWaysAndRestores)
{
    // Starting from an identity table, only byte 0xA4 and code unit 0x20AC change meaning.
    char16_t table[256];
    for (int b = 0; b < 256; ++b)
        table[b] = static_cast<char16_t>(b);
    table[0xA4] = 0x20AC;  // a Latin-9-like change
    // The installed table drives both directions: 0x80 becomes identity, and 0x00A4 no longer has
    // a byte.
    SetAnsiCodePage(table);
    EXPECT_EQ(AnsiByteToWide(0xA4), 0x20AC);
    EXPECT_EQ(AnsiByteToWide(0x80), 0x0080);
    EXPECT_EQ(WideToAnsiByte(0x20AC), 0xA4);
    EXPECT_EQ(WideToAnsiByte(0x00A4), '?');
    // Passing nullptr brings back the built-in table.
    SetAnsiCodePage(nullptr);
    EXPECT_EQ(AnsiByteToWide(0xA4), 0x00A4);
    EXPECT_EQ(WideToAnsiByte(0x20AC), 0x80);
}

TEST(CodePage, Utf8ToWide)
{
    struct Case {
        std::string_view utf8;
        std::u16string_view wide;
    };
    using namespace std::literals;
    // Overlong, surrogate and out-of-range sequences give one U+FFFD per byte, so 2, 3 and 4 bytes
    // give 2, 3 and 4 units. A sequence cut short at the end gives one U+FFFD in all.
    const Case cases[] = {
        {""sv, u""sv},
        {"abc"sv, u"abc"sv},
        {"\xC3\xA9t\xC3\xA9"sv, u"\u00E9t\u00E9"sv},
        {"\xE2\x82\xAC"sv, u"\u20AC"sv},
        {"\xF0\x9F\x98\x80"sv, u"\xD83D\xDE00"sv},              // surrogate pair
        {"a\0b"sv, u"a\0b"sv},                                      // NUL kept
        {"\xC3"sv, u"\xFFFD"sv},                                    // truncated
        {"a\xFF" "b"sv, u"a\xFFFD" "b"sv},                          // invalid byte
        {"\xC0\xAF"sv, u"\xFFFD\xFFFD"sv},                          // overlong
        {"\xED\xA0\x80"sv, u"\xFFFD\xFFFD\xFFFD"sv},                // encoded surrogate
        {"\xF4\x90\x80\x80"sv, u"\xFFFD\xFFFD\xFFFD\xFFFD"sv},      // above U+10FFFF
        {"\xE2\x82"sv, u"\xFFFD"sv},                                // truncated 3-byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
}

TEST(CodePage, WideToUtf8)
{
    struct Case {
        std::u16string_view wide;
        std::string_view utf8;
    };
    using namespace std::literals;
    // Each unpaired surrogate becomes U+FFFD, encoded as three bytes, so a reversed pair gives two
    // of them. U+FFFF itself is encoded, not replaced.
    const Case cases[] = {
        {u""sv, ""sv},
        {u"abc"sv, "abc"sv},
        {u"\u00E9\u20AC"sv, "\xC3\xA9\xE2\x82\xAC"sv},
        {u"\xD83D\xDE00"sv, "\xF0\x9F\x98\x80"sv},
        {u"\xD800"sv, "\xEF\xBF\xBD"sv},                    // lone high surrogate
        {u"x\xDC00y"sv, "x\xEF\xBF\xBDy"sv},                // lone low surrogate
        {u"\xDC00\xD800"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},  // reversed pair
        {u"\xFFFF"sv, "\xEF\xBF\xBF"sv},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
    // Valid text survives the round trip.
    const std::u16string sample = u"Gr\u00FC\u00DFe \u20AC \xD83D\xDE00 \u4E2D";
    // A round trip keeps text that has only valid pairs unchanged, including the surrogate pair.
    EXPECT_EQ(Utf8ToWide(WideToUtf8(sample)), sample);
}

}  // namespace
