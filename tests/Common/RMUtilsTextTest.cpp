/*
 * Tests the CRT-style and Win32-style helpers in CRMUtils that need no files: buffer growth,
 * narrow and wide string functions, tokenizers, number parsing and printing, printf forms,
 * code-page conversion, byte order, random numbers, interlocked counters and system records. Most
 * tests are tables of cases, each checked against an expected result; some compare the narrow and
 * wide forms on the same input. The tokenizer tests interleave two contexts, and a second thread
 * checks that the two-argument wcstok keeps a separate position for each thread.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Common/RMUtils.h"

namespace {

TEST(RMUtilsMemory, ReallocBufferRules)
{
    BYTE* buffer = nullptr;
    DWORD size = 0;
    // Starting from a null buffer of size 0, a request for 4 bytes allocates and sets size to 4.
    ASSERT_TRUE(CRMUtils::ReallocBuffer(buffer, size, 4, false));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, 4u);
    std::memcpy(buffer, "abcd", 4);

    // Never shrinks: the same buffer stays.
    BYTE* before = buffer;
    // A request smaller than the current size succeeds without reallocating, so the pointer and
    // size stay as they were.
    EXPECT_TRUE(CRMUtils::ReallocBuffer(buffer, size, 2, false));
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(size, 4u);

    // Growing keeps the contents when asked.
    ASSERT_TRUE(CRMUtils::ReallocBuffer(buffer, size, 8, true));
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0);
    // msize reports the allocation size, which may exceed the requested 8.
    EXPECT_GE(CRMUtils::msize(buffer), 8u);

    // Growing without keeping: a new buffer of the new size.
    ASSERT_TRUE(CRMUtils::ReallocBuffer(buffer, size, 16, false));
    EXPECT_EQ(size, 16u);
    // FreeBuffer takes the pointer and size by reference and resets them to nullptr and 0, so the
    // pair can be reused.
    CRMUtils::FreeBuffer(buffer, size);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(RMUtilsText, NarrowCaseInsensitiveFunctions)
{
    EXPECT_EQ(CRMUtils::stricmp("Hello", "hELLO"), 0);
    EXPECT_LT(CRMUtils::stricmp("abc", "ABD"), 0);
    EXPECT_GT(CRMUtils::stricmp("b", "A"), 0);
    // Only the first 5 characters count, so "HelloX" and "helloY" match up to 5 but differ at 6.
    EXPECT_EQ(CRMUtils::strnicmp("HelloX", "helloY", 5), 0);
    EXPECT_NE(CRMUtils::strnicmp("HelloX", "helloY", 6), 0);

    struct Case {
        const char* text;
        const char* sub;
        int offset;  // -1 = absent
    };
    // stristr prefers an exact-case match anywhere in the text over an earlier case-folded one.
    // Only when there is no exact match does it return the first folded match, at offset 2 in
    // "xxABCxx". An empty pattern matches at the start.
    const Case cases[] = {
        {"Content-Type: text", "content-type", 0},
        {"xxABCxxabc", "abc", 7},  // the exact match wins over an earlier folded one
        {"xxABCxx", "abc", 2},
        {"abc", "abcd", -1},
        {"abc", "", 0},
        {"", "a", -1},
    };
    for (const Case& c : cases) {
        const char* found = CRMUtils::stristr(c.text, c.sub);
        if (c.offset < 0)
            EXPECT_EQ(found, nullptr) << c.text;
        else
            EXPECT_EQ(found, c.text + c.offset) << c.text << " / " << c.sub;
    }
    char s[] = "MiXeD";
    EXPECT_STREQ(CRMUtils::strlwr(s), "mixed");
    EXPECT_STREQ(CRMUtils::strupr(s), "MIXED");
    char* dup = CRMUtils::strdup("copy");
    EXPECT_STREQ(dup, "copy");
    CRMUtils::free(dup);
    char n[] = "abcdef";
    // strnset fills at most count characters and stops at the terminator. So "ab" with count 10
    // becomes "**" and the buffer is not overrun.
    EXPECT_STREQ(CRMUtils::strnset(n, '*', 3), "***def");
    char shortText[] = "ab";
    EXPECT_STREQ(CRMUtils::strnset(shortText, '*', 10), "**");
}

TEST(RMUtilsText, WideFunctions)
{
    const WCHAR* text = u"Hello World";
    EXPECT_EQ(CRMUtils::wcslen(text), 11u);
    EXPECT_EQ(CRMUtils::_ucslen(text), 11u);
    // wcschr returns the first 'o' (index 4, "Hell|o") and wcsrchr the last (index 7, "Hello
    // W|o").
    EXPECT_EQ(CRMUtils::wcschr(text, u'o'), text + 4);
    EXPECT_EQ(CRMUtils::wcsrchr(text, u'o'), text + 7);
    EXPECT_EQ(CRMUtils::wcschr(text, u'z'), nullptr);
    EXPECT_EQ(CRMUtils::wcsstr(text, u"World"), text + 6);
    EXPECT_EQ(CRMUtils::wcsstr(text, u"world"), nullptr);
    EXPECT_EQ(CRMUtils::wcsistr(text, u"WORLD"), text + 6);
    EXPECT_EQ(CRMUtils::_ucsistr(text, u"lo w"), text + 3);
    const WCHAR* mixed = u"xABxab";
    // As with stristr, the exact match "ab" at index 4 wins over the folded "AB" at 1. The pattern
    // "aB" has no exact match, so the first folded match at 1 is returned.
    EXPECT_EQ(CRMUtils::wcsistr(mixed, u"ab"), mixed + 4);  // the exact match wins
    EXPECT_EQ(CRMUtils::wcsistr(mixed, u"aB"), mixed + 1);
    EXPECT_EQ(CRMUtils::wcsistr(text, u"xyz"), nullptr);
    EXPECT_EQ(CRMUtils::wcspbrk(text, u"dW"), text + 6);
    // wcsspn counts the leading run made of 'H', 'e' and 'l': "Hell" is 4. wcscspn counts up to
    // the first blank: "Hello" is 5.
    EXPECT_EQ(CRMUtils::wcsspn(text, u"Hel"), 4u);
    EXPECT_EQ(CRMUtils::wcscspn(text, u" "), 5u);
    // The case folding also covers Latin-1 letters such as U+00C4 and U+00E4.
    EXPECT_EQ(CRMUtils::_wcsicmp(u"\u00C4bc", u"\u00E4BC"), 0);
    EXPECT_LT(CRMUtils::wcscmp(u"a", u"b"), 0);
    // Comparison is by code unit value, so U+00E9 sorts after 'z'.
    EXPECT_GT(CRMUtils::wcscmp(u"\u00E9", u"z"), 0);
    EXPECT_EQ(CRMUtils::wcsncmp(u"abcX", u"abcY", 3), 0);
    EXPECT_EQ(CRMUtils::_wcsnicmp(u"ABCx", u"abcy", 3), 0);

    WCHAR buffer[32];
    CRMUtils::wcscpy(buffer, u"abc");
    CRMUtils::wcscat(buffer, u"def");
    EXPECT_EQ(std::u16string(buffer), u"abcdef");
    CRMUtils::wcsncat(buffer, u"ghijk", 2);
    EXPECT_EQ(std::u16string(buffer), u"abcdefgh");
    WCHAR padded[6] = {1, 1, 1, 1, 1, 1};
    // wcsncpy copies "ab" and pads with zeros up to 5 characters. Index 5 is beyond the count and
    // keeps its 1.
    CRMUtils::wcsncpy(padded, u"ab", 5);
    EXPECT_EQ(padded[1], u'b');
    EXPECT_EQ(padded[2], 0);
    EXPECT_EQ(padded[4], 0);
    EXPECT_EQ(padded[5], 1);
    EXPECT_EQ(std::u16string(CRMUtils::_wcsrev(buffer)), u"hgfedcba");
    EXPECT_EQ(std::u16string(CRMUtils::_wcsupr(buffer)), u"HGFEDCBA");
    EXPECT_EQ(std::u16string(CRMUtils::_ucslwr(buffer)), u"hgfedcba");
    WCHAR* dup = CRMUtils::_wcsdup(u"dup");
    EXPECT_EQ(std::u16string(dup), u"dup");
    CRMUtils::free(dup);
    EXPECT_EQ(CRMUtils::wcsinc(text), text + 1);
}

TEST(RMUtilsText, StrtokWithContextIsReentrant)
{
    // Leading, repeated and trailing delimiters produce no empty tokens, so only alpha, beta and
    // gamma come out.
    char first[] = ",,alpha, beta;;gamma,";
    char second[] = "one two";
    char* ctx1 = nullptr;
    char* ctx2 = nullptr;
    std::vector<std::string> a, b;
    char* t = CRMUtils::strtok(ctx1, first, ",; ");
    char* u = CRMUtils::strtok(ctx2, second, " ");
    // The two contexts are advanced in turns, so each strtok call must use only its own context
    // and not shared state.
    while (t || u) {
        if (t) {
            a.push_back(t);
            t = CRMUtils::strtok(ctx1, nullptr, ",; ");
        }
        if (u) {
            b.push_back(u);
            u = CRMUtils::strtok(ctx2, nullptr, " ");
        }
    }
    EXPECT_EQ(a, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(b, (std::vector<std::string>{"one", "two"}));
    // After the last token the context stays at the end, and further calls keep returning nullptr.
    EXPECT_EQ(CRMUtils::strtok(ctx1, nullptr, ","), nullptr);  // stays at the end

    // The delimiter is a byte above 0x7F, which checks that the delimiter match does not depend on
    // whether char is signed.
    char high[] = "a\xE9" "b\xE9" "c";
    char* ctx = nullptr;
    std::vector<std::string> h;
    for (char* p = CRMUtils::strtok(ctx, high, "\xE9"); p; p = CRMUtils::strtok(ctx, nullptr, "\xE9"))
        h.push_back(p);
    EXPECT_EQ(h, (std::vector<std::string>{"a", "b", "c"}));

    char* none = nullptr;
    // A null context with null text, or text made only of delimiters, gives nullptr.
    EXPECT_EQ(CRMUtils::strtok(none, nullptr, ","), nullptr);
    char onlyDelims[] = ",,,";
    EXPECT_EQ(CRMUtils::strtok(none, onlyDelims, ","), nullptr);
}

TEST(RMUtilsText, WcstokFormsKeepTheirPosition)
{
    WCHAR text[] = u"k1=v1&k2=v2";
    WCHAR* ctx = nullptr;
    std::vector<std::u16string> tokens;
    for (WCHAR* p = CRMUtils::wcstok(ctx, text, u"=&"); p; p = CRMUtils::wcstok(ctx, nullptr, u"=&"))
        tokens.push_back(p);
    EXPECT_EQ(tokens, (std::vector<std::u16string>{u"k1", u"v1", u"k2", u"v2"}));

    // The two-argument form keeps a position per thread.
    WCHAR mine[] = u"a b c";
    std::u16string other;
    EXPECT_EQ(std::u16string(CRMUtils::wcstok(mine, u" ")), u"a");
    // The thread tokenizes its own string with the two-argument form. The main thread's next token
    // must still be "b", so the position is kept for each thread.
    std::thread([&other] {
        WCHAR theirs[] = u"x y";
        CRMUtils::wcstok(theirs, u" ");
        other = CRMUtils::wcstok(nullptr, u" ");
    }).join();
    EXPECT_EQ(other, u"y");
    EXPECT_EQ(std::u16string(CRMUtils::wcstok(nullptr, u" ")), u"b");
    // _ucstok shares the same per-thread position as wcstok, since it carries on to "c".
    EXPECT_EQ(std::u16string(CRMUtils::_ucstok(nullptr, u" ")), u"c");
    EXPECT_EQ(CRMUtils::wcstok(nullptr, u" "), nullptr);
}

TEST(RMUtilsText, NumbersFromText)
{
    struct Case {
        const char* text;
        int value;
        long long value64;
    };
    // Leading blanks and a sign are accepted, parsing stops at the first non-digit, and text with
    // no digits gives 0. Values out of range saturate: atoi at the int limits, atoi64 at the
    // 64-bit limits.
    const Case cases[] = {
        {"42", 42, 42},
        {"  -17xyz", -17, -17},
        {"+8", 8, 8},
        {"abc", 0, 0},
        {"", 0, 0},
        {"2147483647", 2147483647, 2147483647LL},
        {"-2147483648", -2147483647 - 1, -2147483648LL},
        {"99999999999", 2147483647, 99999999999LL},  // saturates
        {"-99999999999999999999", -2147483647 - 1, -9223372036854775807LL - 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CRMUtils::atoi(c.text), c.value) << c.text;
        EXPECT_EQ(CRMUtils::atoi64(c.text), c.value64) << c.text;
        // The wide input is widened byte by byte, which is enough for the ASCII cases.
        const std::u16string wide(c.text, c.text + std::strlen(c.text));
        EXPECT_EQ(CRMUtils::wtoi(wide.c_str()), c.value) << c.text;
        EXPECT_EQ(CRMUtils::_utoi64(wide.c_str()), c.value64) << c.text;
    }
    EXPECT_EQ(CRMUtils::atoi(nullptr), 0);
    EXPECT_DOUBLE_EQ(CRMUtils::atof(" 2.5e2"), 250.0);
    EXPECT_DOUBLE_EQ(CRMUtils::atof("-0.125"), -0.125);
    EXPECT_DOUBLE_EQ(CRMUtils::atof("x"), 0.0);
    EXPECT_DOUBLE_EQ(CRMUtils::pow(2.0, 10.0), 1024.0);
}

TEST(RMUtilsText, NumbersToText)
{
    struct Case {
        int value;
        int radix;
        const char* text;
    };
    // Negative values are signed only in radix 10. In radix 16, -1 is printed as its unsigned
    // 32-bit pattern "ffffffff". Radix 1 gives an empty string.
    const Case cases[] = {
        {0, 10, "0"},         {-123, 10, "-123"}, {255, 16, "ff"},
        {-1, 16, "ffffffff"}, {5, 2, "101"},      {35, 36, "z"},
        {-2147483647 - 1, 10, "-2147483648"},     {7, 1, ""},
    };
    for (const Case& c : cases) {
        char narrow[40];
        EXPECT_STREQ(CRMUtils::itoa(c.value, narrow, c.radix), c.text);
        WCHAR wide[40];
        CRMUtils::itow(c.value, wide, c.radix);
        EXPECT_EQ(std::u16string(wide), std::u16string(c.text, c.text + std::strlen(c.text)));
    }
}

TEST(RMUtilsText, FormattingFunctions)
{
    char narrow[64];
    // In the narrow sprintf, %S takes a wide string and converts it, so the euro becomes byte
    // 0x80. The count is 5: "k=", the byte, a blank and "5".
    EXPECT_EQ(CRMUtils::sprintf(narrow, "%s=%S %d", "k", u"\u20AC", 5), 5);
    EXPECT_STREQ(narrow, "k=\x80 5");

    WCHAR wide[64];
    // In the wide form the roles swap: %s is wide and %S is narrow. %I64d prints 1<<40 =
    // 1099511627776, 13 digits, so the count is 4 + 13 = 17.
    EXPECT_EQ(CRMUtils::swprintf(wide, u"%s|%S|%I64d", u"w", "n", 1LL << 40), 17);
    EXPECT_EQ(std::u16string(wide), u"w|n|1099511627776");
    EXPECT_EQ(CRMUtils::_usprintf(wide, u"%c", u'x'), 1);

    struct Case {
        size_t count;
        int result;
        const char* text;
    };
    // The count includes room for the terminator. A count of 7 fits "abcdef" and returns 6. A
    // count of 6 cuts to "abcde", returns -1 and still ends the text with a terminator. A count of
    // 1 leaves only the terminator.
    const Case cases[] = {
        {16, 6, "abcdef"},
        {7, 6, "abcdef"},
        {6, -1, "abcde"},  // cut: still terminated
        {1, -1, ""},
    };
    for (const Case& c : cases) {
        char out[16];
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(CRMUtils::snprintf(out, c.count, "%s", "abcdef"), c.result) << c.count;
        EXPECT_STREQ(out, c.text) << c.count;
        WCHAR wout[16];
        EXPECT_EQ(CRMUtils::snwprintf(wout, c.count, u"%s", u"abcdef"), c.result) << c.count;
        EXPECT_EQ(std::u16string(wout), std::u16string(c.text, c.text + std::strlen(c.text)));
        EXPECT_EQ(CRMUtils::_usnprintf(wout, c.count, u"%S", "abcdef"), c.result) << c.count;
    }
}

TEST(RMUtilsText, CodePageConversionCounts)
{
    WCHAR wide[8];
    // -1: the terminator is converted and counted.
    EXPECT_EQ(CRMUtils::CharToUnicode(wide, "a\x80", 8, -1), 3);
    EXPECT_EQ(std::u16string(wide), u"a\u20AC");
    EXPECT_EQ(wide[7], 0);  // zero-filled
    EXPECT_EQ(CRMUtils::CharToUnicode(wide, "abc", 8, 2), 2);
    EXPECT_EQ(std::u16string(wide), u"ab");
    EXPECT_EQ(CRMUtils::CharToUnicode(wide, nullptr, 8, -1), 0);
    EXPECT_EQ(wide[0], 0);
    // When the result with its terminator does not fit the given size of 3, the function returns
    // 0.
    EXPECT_EQ(CRMUtils::CharToUnicode(wide, "too long", 3, -1), 0);

    char narrow[8];
    EXPECT_EQ(CRMUtils::UnicodeToChar(narrow, u"\u20ACz", 8, -1), 3);
    EXPECT_STREQ(narrow, "\x80z");
    // A character with no narrow form becomes '?'. An explicit length of 1 converts one character,
    // and the buffer still ends with a terminator.
    EXPECT_EQ(CRMUtils::UnicodeToChar(narrow, u"\u4E00", 8, 1), 1);
    EXPECT_STREQ(narrow, "?");
    EXPECT_EQ(CRMUtils::UnicodeToChar(narrow, nullptr, 8, -1), 0);
}

TEST(RMUtilsText, ByteOrderAndAddresses)
{
    // The expectations assume a little-endian host, where htonl reverses the bytes.
    EXPECT_EQ(CRMUtils::htonl(0x01020304u), 0x04030201u);
    EXPECT_EQ(CRMUtils::ntohl(CRMUtils::htonl(0xA1B2C3D4u)), 0xA1B2C3D4u);
    EXPECT_EQ(CRMUtils::htons(0x0102), 0x0201);
    EXPECT_EQ(CRMUtils::ntohs(0x0201), 0x0102);
    EXPECT_EQ(CRMUtils::inet_addr("127.0.0.1"), CRMUtils::htonl(0x7F000001u));
    // An octet above 255 or a null pointer gives 0xFFFFFFFF.
    EXPECT_EQ(CRMUtils::inet_addr("300.1.1.1"), 0xFFFFFFFFu);
    EXPECT_EQ(CRMUtils::inet_addr(nullptr), 0xFFFFFFFFu);
}

TEST(RMUtilsMisc, RandomInterlockedAndSystemRecords)
{
    // The same seed must replay the same 20 values, and each value must lie in [0, kRandMax].
    CRMUtils::SRand(7);
    std::vector<int> first;
    for (int i = 0; i < 20; ++i) {
        const int r = CRMUtils::Rand();
        EXPECT_GE(r, 0);
        EXPECT_LE(r, CRMUtils::kRandMax);
        first.push_back(r);
    }
    CRMUtils::SRand(7);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(CRMUtils::Rand(), first[static_cast<size_t>(i)]);
    bool varied = false;
    for (size_t i = 1; i < first.size(); ++i)
        varied = varied || first[i] != first[0];
    EXPECT_TRUE(varied);

    LONG counter = 0;
    std::vector<std::thread> threads;
    // Each iteration adds 2 and subtracts 1, so 4 threads × 10000 iterations give 40000 only if
    // every update is atomic.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&counter] {
            for (int i = 0; i < 10000; ++i) {
                CRMUtils::InterLockedInc(&counter);
                CRMUtils::InterLockedInc(&counter);
                CRMUtils::InterLockedDec(&counter);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 40000);
    // InterLockedDec returns the new value.
    EXPECT_EQ(CRMUtils::InterLockedDec(&counter), 39999);

    RM_OSVERSIONINFO version{};
    version.dwOSVersionInfoSize = sizeof version;
    ASSERT_TRUE(CRMUtils::GetVersionExW(&version));
    // No device root is set in this test, so the version falls back to 5.2.
    EXPECT_EQ(version.dwMajorVersion, 5u);
    EXPECT_EQ(version.dwMinorVersion, 2u);
    EXPECT_EQ(version.dwOSVersionInfoSize, sizeof version);
    EXPECT_FALSE(CRMUtils::GetVersionExW(nullptr));
    RM_SYSTEM_INFO info{};
    CRMUtils::GetSystemInfo(&info);
    EXPECT_GT(info.dwPageSize, 0u);
    EXPECT_GE(info.dwNumberOfProcessors, 1u);
}

}  // namespace
