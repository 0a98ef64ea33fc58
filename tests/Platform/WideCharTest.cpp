// Case mapping, classification and the last-error value.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <thread>

#include "Platform/LastError.h"
#include "Platform/WideChar.h"

namespace {

using namespace plat;

// Each UTF-16 unit maps to exactly one unit, with no context. A character whose other case is not
// a single unit stays as it is, and the dotted capital İ and the dotless ı map only one way, to
// plain i and I.
TEST(WideChar, CaseMapping)
{
    struct Case {
        char16_t c, upper, lower;
    };
    const Case cases[] = {
        {u'a', u'A', u'a'},
        {u'Z', u'Z', u'z'},
        {u'1', u'1', u'1'},
        {u'\u00E9', u'\u00C9', u'\u00E9'},  // é
        {u'\u00FF', u'\u0178', u'\u00FF'},  // ÿ -> Ÿ outside Latin-1
        {u'\u00DF', u'\u00DF', u'\u00DF'},  // ß has no one-unit upper case
        {u'\u0130', u'\u0130', u'i'},       // İ
        {u'\u0131', u'I', u'\u0131'},       // ı
        {u'\u03C3', u'\u03A3', u'\u03C3'},  // σ
        {u'\u0436', u'\u0416', u'\u0436'},  // ж
        {u'\u4E2D', u'\u4E2D', u'\u4E2D'},
        {0xD801, 0xD801, 0xD801},           // surrogates map to themselves
        {0xDC28, 0xDC28, 0xDC28},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToUpper(c.c), c.upper) << std::hex << int(c.c);
        EXPECT_EQ(ToLower(c.c), c.lower) << std::hex << int(c.c);
    }
}

TEST(WideChar, Classification)
{
    // Unicode separators beyond ASCII count as space, including next-line U+0085, no-break space,
    // em space, line separator and ideographic space.
    for (char16_t c : {u' ', u'\t', u'\n', u'\v', u'\f', u'\r', u'\u0085', u'\u00A0', u'\u2003',
                       u'\u2028', u'\u3000'})
        EXPECT_TRUE(IsSpace(c)) << std::hex << int(c);
    // Zero-width space, the byte-order mark, NUL and a lone surrogate are not space.
    for (char16_t c : {u'a', u'0', u'\0', u'\u200B', u'\uFEFF', char16_t(0xD800)})
        EXPECT_FALSE(IsSpace(c)) << std::hex << int(c);
    EXPECT_TRUE(IsDigit(u'0'));
    EXPECT_TRUE(IsDigit(u'9'));
    // Only ASCII 0 to 9 count as digits.
    EXPECT_FALSE(IsDigit(u'\u0663'));  // Arabic-Indic three
    EXPECT_FALSE(IsDigit(u'a'));
}

TEST(WideChar, NarrowFunctionsFollowTheCLocale)
{
    // A locale set by the process changes nothing.
    std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(ToUpperA('a'), 'A');
    EXPECT_EQ(ToLowerA('Q'), 'q');
    // Even under a UTF-8 locale, 0xE9 is left unchanged and 0xA0 is not space, because only ASCII
    // is mapped.
    EXPECT_EQ(ToUpperA('\xE9'), '\xE9');
    EXPECT_EQ(ToUpperA('1'), '1');
    EXPECT_TRUE(IsSpaceA(' '));
    EXPECT_TRUE(IsSpaceA('\v'));
    EXPECT_FALSE(IsSpaceA('\xA0'));
    EXPECT_TRUE(IsDigitA('7'));
    EXPECT_FALSE(IsDigitA('x'));
    // Restores the C locale so later tests in the process see the default.
    std::setlocale(LC_ALL, "C");
}

TEST(WideChar, WideLength)
{
    EXPECT_EQ(WideLength(nullptr), 0u);
    EXPECT_EQ(WideLength(u""), 0u);
    // The surrogate pair counts as two units, so two letters and one supplementary character give
    // 4.
    EXPECT_EQ(WideLength(u"ab\xD83D\xDE00"), 4u);
}

TEST(LastError, IsPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED_CODE);
    DWORD seenInThread = 1;
    std::thread t([&] {
        seenInThread = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND_CODE);
    });
    t.join();
    // A new thread starts with a last error of 0, and its own SetLastError leaves the main
    // thread's value alone.
    EXPECT_EQ(seenInThread, 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED_CODE);
}

TEST(LastError, ErrnoMapping)
{
    struct Case {
        int err;
        DWORD code;
    };
    // Some errno values share a code, as EACCES and EPERM both give 5. Socket errors go through a
    // separate function whose codes are all in the 10000 range.
    const Case files[] = {
        {0, 0}, {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {ENOMEM, 8},
        {EINVAL, 87}, {EEXIST, 183}, {ENOSPC, 112}, {ENOTEMPTY, 145}, {EPROTO, 31},
    };
    for (const auto& c : files)
        EXPECT_EQ(ErrnoToError(c.err), c.code) << c.err;
    const Case sockets[] = {
        {0, 0}, {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060}, {EWOULDBLOCK, 10035},
        {ECONNRESET, 10054}, {EHOSTUNREACH, 10065}, {EINPROGRESS, 10036}, {ENOTCONN, 10057},
    };
    for (const auto& c : sockets)
        EXPECT_EQ(SocketErrnoToError(c.err), c.code) << c.err;
}

}  // namespace
