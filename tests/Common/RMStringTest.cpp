/*
 * Unit tests for CRMString, a wide string whose copies share one buffer until one of them is
 * changed, with a single shared buffer for every empty value. Text() turns a string into a
 * std::u16string of its full length, so exact contents, including embedded NULs, can be compared.
 * Cases cover construction from wide, narrow and byte text, with narrow text converted through the
 * ANSI code page, assignment and buffer reuse, copy-on-write for each mutating call, locked
 * buffers, concurrent copying, growth, comparisons, extraction and search positions, edits,
 * trimming, Format and the raw buffer interface. Many checks pin exact allocation lengths and
 * pointer identity, so they test the allocation policy as well as the text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Common/RMString.h"
#include "Common/RMUtils.h"
#include "Platform/WideChar.h"

namespace {

// Uses GetLength rather than the terminator, so characters after an embedded NUL are kept.
std::u16string Text(const CRMString& s)
{
    return std::u16string(static_cast<const WCHAR*>(s), static_cast<size_t>(s.GetLength()));
}

TEST(RMString, NullAndEmptySourcesGiveTheSharedEmptyString)
{
    const WCHAR* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    // Null pointers of either width, zero or negative counts and empty literals must all yield the
    // shared empty buffer, which still exposes a valid NUL-terminated pointer.
    const CRMString cases[] = {CRMString(), CRMString(nullWide), CRMString(nullNarrow), CRMString(u""),
                               CRMString(u"abc", 0), CRMString(u'x', 0), CRMString(u'x', -3),
                               CRMString(nullNarrow, 5)};
    for (const CRMString& s : cases) {
        EXPECT_TRUE(s.IsEmpty());
        EXPECT_TRUE(s.UsesEmptyBuffer());
        ASSERT_NE(static_cast<const WCHAR*>(s), nullptr);
        EXPECT_EQ(static_cast<const WCHAR*>(s)[0], 0);
        EXPECT_TRUE(s.SharesBufferWith(CRMString::GetEmptyString()));
    }
}

TEST(RMString, ConstructionFromTextCountAndRepetition)
{
    EXPECT_EQ(Text(CRMString(u"hello", 3)), u"hel");
    EXPECT_EQ(Text(CRMString(u"hello", 50)), u"hello");  // stops at the NUL within count
    const WCHAR embedded[] = {u'a', 0, u'b', 0};
    // The NUL inside the count ends the text, so only "a" is kept.
    EXPECT_EQ(CRMString(embedded, 3).GetLength(), 1);
    EXPECT_EQ(Text(CRMString(u'z', 4)), u"zzzz");
    EXPECT_EQ(Text(CRMString("abc")), u"abc");
    EXPECT_EQ(Text(CRMString("abcdef", 2)), u"ab");
    const unsigned char bytes[] = {'h', 'i', 0};
    EXPECT_EQ(Text(CRMString(bytes)), u"hi");
}

TEST(RMString, NarrowTextUsesTheAnsiCodePage)
{
    struct Case {
        const char* narrow;
        std::u16string wide;
    };
    // Each narrow value must convert to the wide text and back through toLPSTR unchanged.
    const Case cases[] = {
        {"\x80", u"\u20AC"},
        {"caf\xE9", u"caf\u00E9"},
        {"\x9F", u"\u0178"},
        {"plain", u"plain"},
    };
    for (const Case& c : cases) {
        CRMString s(c.narrow);
        EXPECT_EQ(Text(s), c.wide) << c.narrow;
        char* back = s.toLPSTR();
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back, c.narrow);
        // toLPSTR returns an allocation the caller releases with CRMUtils::free.
        CRMUtils::free(back);
    }
    // A character outside the code page comes back as '?'.
    char* q = CRMString(u"a\u4E00b").toLPSTR();
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "a?b");
    CRMUtils::free(q);
}

TEST(RMString, AssignmentRules)
{
    CRMString s(u"keep");
    const WCHAR* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    // Assigning a null pointer of either width leaves the string unchanged rather than emptying
    // it.
    s = nullWide;
    EXPECT_EQ(Text(s), u"keep");
    s = nullNarrow;
    EXPECT_EQ(Text(s), u"keep");
    s = u"";
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_TRUE(s.UsesEmptyBuffer());
    // Narrow assignment converts through the code page just as the narrow constructor does.
    s = "\x80x";
    EXPECT_EQ(Text(s), u"\u20ACx");
    s = u'q';
    EXPECT_EQ(Text(s), u"q");
    s = 'r';
    EXPECT_EQ(Text(s), u"r");
}

TEST(RMString, AssignmentReusesAPrivateBufferWithRoom)
{
    CRMString s(u"0123456789");
    const WCHAR* before = s;
    // A shorter text is copied into the existing unshared buffer, keeping the pointer and the
    // allocation length of 10; a longer one reallocates to exactly its length.
    s = u"abc";
    EXPECT_EQ(static_cast<const WCHAR*>(s), before);
    EXPECT_EQ(s.GetAllocLength(), 10);
    s = u"a longer text than before";
    EXPECT_EQ(s.GetAllocLength(), s.GetLength());
    // Assigning a part of itself.
    s = static_cast<const WCHAR*>(s) + 2;
    EXPECT_EQ(Text(s), u"longer text than before");
}

TEST(RMString, CopiesShareUntilOneChanges)
{
    CRMString a(u"shared");
    CRMString b(a);
    CRMString c;
    c = a;
    EXPECT_TRUE(a.SharesBufferWith(b));
    EXPECT_TRUE(a.SharesBufferWith(c));

    struct Change {
        const char* name;
        void (*apply)(CRMString&);
        std::u16string expected;
    };
    // Each mutator must first give the copy its own buffer; the original keeps its text and the
    // two stop sharing.
    const Change changes[] = {
        {"SetAt", [](CRMString& s) { s.SetAt(0, u'S'); }, u"Shared"},
        {"+=", [](CRMString& s) { s += u"!"; }, u"shared!"},
        {"MakeUpper", [](CRMString& s) { s.MakeUpper(); }, u"SHARED"},
        {"Replace", [](CRMString& s) { s.Replace(u'a', u'o'); }, u"shored"},
        {"Remove", [](CRMString& s) { s.Remove(u'e'); }, u"shard"},
        {"Insert", [](CRMString& s) { s.Insert(0, u">"); }, u">shared"},
        {"Delete", [](CRMString& s) { s.Delete(0, 2); }, u"ared"},
        {"TrimRight", [](CRMString& s) { s.TrimRight(u'd'); }, u"share"},
        {"GetBuffer", [](CRMString& s) { s.GetBuffer(0)[0] = u'X'; s.ReleaseBuffer(); }, u"Xhared"},
        {"MakeReverse", [](CRMString& s) { s.MakeReverse(); }, u"derahs"},
    };
    for (const Change& change : changes) {
        CRMString original(u"shared");
        CRMString copy(original);
        ASSERT_TRUE(copy.SharesBufferWith(original));
        change.apply(copy);
        EXPECT_EQ(Text(copy), change.expected) << change.name;
        EXPECT_EQ(Text(original), u"shared") << change.name;
        EXPECT_FALSE(copy.SharesBufferWith(original)) << change.name;
    }
}

// While locked, copying and assigning make a private copy; after UnlockBuffer copies share again.
TEST(RMString, LockedBufferIsCopiedNotShared)
{
    CRMString a(u"locked");
    a.LockBuffer();
    CRMString b(a);
    EXPECT_FALSE(b.SharesBufferWith(a));
    EXPECT_EQ(Text(b), u"locked");
    CRMString c(u"x");
    c = a;
    EXPECT_FALSE(c.SharesBufferWith(a));
    a.UnlockBuffer();
    CRMString d(a);
    EXPECT_TRUE(d.SharesBufferWith(a));
}

TEST(RMString, SharedAcrossThreads)
{
    // Four threads copy and assign the same source at once, updating its shared count from several
    // threads; every seventh iteration also forces a private copy.
    const CRMString source(u"a text shared by many threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&source] {
            for (int i = 0; i < 2000; ++i) {
                CRMString copy(source);
                CRMString other;
                other = copy;
                if (i % 7 == 0)
                    other += u"x";
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(Text(source), u"a text shared by many threads");
}

TEST(RMString, AppendGrowsToExactlyTheNeededSize)
{
    // With no spare room, appends grow to exactly the new length: 2 + 3 gives 5, then 6.
    CRMString s(u"ab");
    s += u"cde";
    EXPECT_EQ(Text(s), u"abcde");
    EXPECT_EQ(s.GetAllocLength(), 5);
    s += u'f';
    EXPECT_EQ(s.GetAllocLength(), 6);
    s += 'g';
    EXPECT_EQ(Text(s), u"abcdefg");
    // Appending the string to itself must read the old text before it grows.
    s += s;
    EXPECT_EQ(Text(s), u"abcdefgabcdefg");
    // GetBuffer(40) reserves room, so the later three-character append writes in place and the
    // allocation stays 40.
    s.GetBuffer(40);
    s.ReleaseBuffer();
    const WCHAR* before = s;
    s += u"xyz";  // room available: written in place
    EXPECT_EQ(static_cast<const WCHAR*>(s), before);
    EXPECT_EQ(s.GetAllocLength(), 40);
    // A narrow character is appended as its code value.
    CRMString n;
    n += static_cast<char>(0x80);
    EXPECT_EQ(n[0], 0x80);
}

TEST(RMString, ConcatenationOperators)
{
    const CRMString ab(u"ab");
    EXPECT_EQ(Text(ab + CRMString(u"cd")), u"abcd");
    EXPECT_EQ(Text(ab + u"cd"), u"abcd");
    EXPECT_EQ(Text(u"cd" + ab), u"cdab");
    EXPECT_EQ(Text(ab + u'c'), u"abc");
    EXPECT_EQ(Text(u'c' + ab), u"cab");
    EXPECT_EQ(Text(ab + 'c'), u"abc");
    EXPECT_EQ(Text('c' + ab), u"cab");
    const WCHAR* nullWide = nullptr;
    // A null wide operand contributes nothing.
    EXPECT_EQ(Text(ab + nullWide), u"ab");
    EXPECT_EQ(Text(CRMString() + CRMString()), u"");
}

TEST(RMString, Comparisons)
{
    const CRMString abc(u"abc");
    EXPECT_EQ(abc.Compare(u"abc"), 0);
    EXPECT_LT(abc.Compare(u"abd"), 0);
    EXPECT_GT(abc.Compare(u"ab"), 0);
    EXPECT_LT(CRMString(u"Z").Compare(u"a"), 0);  // ordinal
    EXPECT_GT(CRMString(u"\uFFFF").Compare(u"a"), 0);  // code units compare unsigned
    EXPECT_EQ(abc.CompareNoCase(u"ABC"), 0);
    // Case folding covers non-ASCII letters such as é and É.
    EXPECT_EQ(CRMString(u"\u00E9t\u00E9").CompareNoCase(u"\u00C9T\u00C9"), 0);
    EXPECT_EQ(abc.Compare("abc"), 0);
    EXPECT_EQ(abc.CompareNoCase("ABC"), 0);
    // A narrow argument is converted through the code page before comparing.
    EXPECT_EQ(CRMString(u"\u20AC").Compare("\x80"), 0);

    // Narrow null or empty: 0 for an empty string, -1 otherwise.
    const char* nullNarrow = nullptr;
    EXPECT_EQ(CRMString().Compare(""), 0);
    EXPECT_EQ(CRMString().Compare(nullNarrow), 0);
    EXPECT_EQ(abc.Compare(""), -1);
    EXPECT_EQ(abc.CompareNoCase(nullNarrow), -1);

    EXPECT_TRUE(abc == u"abc");
    EXPECT_TRUE(u"abc" == abc);
    EXPECT_TRUE(abc != CRMString(u"abd"));
    EXPECT_TRUE(abc < CRMString(u"abd"));
    EXPECT_TRUE(u"abb" < abc);
    EXPECT_TRUE(abc > u"abb");
    EXPECT_TRUE(abc <= u"abc");
    EXPECT_TRUE(abc >= CRMString(u"abc"));
    EXPECT_FALSE(abc >= u"abd");
}

TEST(RMString, CompareWithoutTrailNewLineIsAnEqualityTest)
{
    struct Case {
        const WCHAR* left;
        const WCHAR* right;
        int expected;
    };
    // Trailing spaces, tabs, CR and LF are ignored on both sides; the result is only 0 or 1, never
    // negative.
    const Case cases[] = {
        {u"abc\r\n", u"abc  ", 0},
        {u"abc", u"abc\t\n", 0},
        {u"abc", u"abd", 1},
        {u"abd", u"abc", 1},  // not an ordering
        {u"", u"  \r\n", 0},
        {u" abc", u"abc", 1},  // leading white space counts
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRMString(c.left).CompareWithoutTrailNewLine(c.right), c.expected);
}

TEST(RMString, CompareWithoutTrailNewLineIsReflexiveWithEmbeddedNul)
{
    // Text parsed from the wire may carry a NUL; "abc \0x" must still equal itself.
    const WCHAR raw[] = {u'a', u'b', u'c', u' ', 0, u'x', u' ', 0};
    CRMString s;
    // Setting the length directly skips the NUL scan, so the string keeps the NUL and the "x"
    // after it.
    WCHAR* buf = s.GetBufferSetLength(7);
    for (int i = 0; i < 7; ++i) buf[i] = raw[i];
    ASSERT_EQ(s.GetLength(), 7);
    EXPECT_EQ(s.CompareWithoutTrailNewLine(s), 0);
}

TEST(RMString, ExtractionPositions)
{
    const CRMString abc(u"abc");
    struct Case {
        const char* name;
        CRMString result;
        std::u16string expected;
    };
    // Negative starts clamp to 0 and counts are cut to what remains, so Mid(-1,2) is "ab"; a
    // negative count or a start at or past the end gives an empty string.
    const Case cases[] = {
        {"Mid(5)", abc.Mid(5), u""},
        {"Mid(3)", abc.Mid(3), u""},
        {"Mid(1)", abc.Mid(1), u"bc"},
        {"Mid(-2)", abc.Mid(-2), u"abc"},
        {"Mid(1,1)", abc.Mid(1, 1), u"b"},
        {"Mid(1,10)", abc.Mid(1, 10), u"bc"},
        {"Mid(-1,2)", abc.Mid(-1, 2), u"ab"},
        {"Mid(1,-1)", abc.Mid(1, -1), u""},
        {"Mid(4,1)", abc.Mid(4, 1), u""},
        {"Left(-1)", abc.Left(-1), u""},
        {"Left(0)", abc.Left(0), u""},
        {"Left(2)", abc.Left(2), u"ab"},
        {"Left(10)", abc.Left(10), u"abc"},
        {"Right(-1)", abc.Right(-1), u""},
        {"Right(2)", abc.Right(2), u"bc"},
        {"Right(10)", abc.Right(10), u"abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Text(c.result), c.expected) << c.name;

    // An extraction that covers the whole string shares its buffer; a partial one copies.
    EXPECT_TRUE(abc.Mid(0, 3).SharesBufferWith(abc));
    EXPECT_TRUE(abc.Left(10).SharesBufferWith(abc));
    EXPECT_TRUE(abc.Right(3).SharesBufferWith(abc));
    EXPECT_FALSE(abc.Left(2).SharesBufferWith(abc));
}

TEST(RMString, SearchPositions)
{
    const CRMString abc(u"abc");
    const CRMString hay(u"abcabc");
    struct Case {
        const char* name;
        int got;
        int expected;
    };
    // Start positions are absolute indexes and negative ones clamp to 0; an empty needle is found
    // at the start index up to the length, and at -1 beyond it.
    const Case cases[] = {
        {"Find(x,3) at end", abc.Find(u'c', 3), -1},
        {"Find(ch,2)", abc.Find(u'c', 2), 2},
        {"Find(ch,-5)", abc.Find(u'a', -5), 0},
        {"Find(ch) absent", abc.Find(u'x'), -1},
        {"Find(\"\",3)", abc.Find(u"", 3), 3},
        {"Find(\"\",4)", abc.Find(u"", 4), -1},
        {"Find(text,start) absolute", hay.Find(u"bc", 2), 4},
        {"Find(text)", hay.Find(u"ca"), 2},
        {"Find(text) absent", hay.Find(u"cb"), -1},
        {"Find(text) longer than string", abc.Find(u"abcd"), -1},
        {"Find(CRMString,start)", hay.Find(CRMString(u"abc"), 1), 3},
        {"ReverseFind", hay.ReverseFind(u'a'), 3},
        {"ReverseFind absent", hay.ReverseFind(u'z'), -1},
        {"FindOneOf", hay.FindOneOf(u"xyc"), 2},
        {"FindOneOf none", hay.FindOneOf(u"xyz"), -1},
        {"FindOneOf empty set", hay.FindOneOf(u""), -1},
        {"Find in empty", CRMString().Find(u'a'), -1},
        {"Find empty in empty", CRMString().Find(u""), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(RMString, ReplaceRemoveCounts)
{
    struct Case {
        const WCHAR* text;
        const WCHAR* oldText;
        const WCHAR* newText;
        int count;
        std::u16string result;
    };
    // Matches are replaced left to right without overlapping, so one "aa" in "aaa" gives "ba"; an
    // empty or null old text replaces nothing, and a null new text deletes each match.
    const Case cases[] = {
        {u"aaa", u"aa", u"b", 1, u"ba"},
        {u"aaaa", u"aa", u"b", 2, u"bb"},
        {u"abcabc", u"bc", u"XYZ", 2, u"aXYZaXYZ"},
        {u"abcabc", u"abc", u"", 2, u""},
        {u"abc", u"", u"x", 0, u"abc"},
        {u"abc", nullptr, u"x", 0, u"abc"},
        {u"abc", u"b", nullptr, 1, u"ac"},
        {u"abc", u"zz", u"x", 0, u"abc"},
        {u"a.b.c", u".", u"::", 2, u"a::b::c"},
    };
    for (const Case& c : cases) {
        CRMString s(c.text);
        EXPECT_EQ(s.Replace(c.oldText, c.newText), c.count) << static_cast<int>(c.count);
        EXPECT_EQ(Text(s), c.result);
    }

    CRMString s(u"banana");
    // Replacing a character with itself reports zero changes.
    EXPECT_EQ(s.Replace(u'a', u'a'), 0);
    EXPECT_EQ(s.Replace(u'a', u'o'), 3);
    EXPECT_EQ(Text(s), u"bonono");
    EXPECT_EQ(s.Remove(u'o'), 3);
    EXPECT_EQ(Text(s), u"bnn");
    EXPECT_EQ(s.Remove(u'x'), 0);
}

TEST(RMString, InsertAndDeleteClamp)
{
    struct InsertCase {
        int pos;
        const WCHAR* text;
        int result;
        std::u16string expected;
    };
    // Positions clamp into 0..length and the return value is the new length; empty or null text
    // inserts nothing.
    const InsertCase inserts[] = {
        {0, u"X", 4, u"Xabc"},     {2, u"XY", 5, u"abXYc"}, {3, u"X", 4, u"abcX"},
        {10, u"X", 4, u"abcX"},    {-4, u"X", 4, u"Xabc"},  {1, u"", 3, u"abc"},
        {1, nullptr, 3, u"abc"},
    };
    for (const InsertCase& c : inserts) {
        CRMString s(u"abc");
        EXPECT_EQ(s.Insert(c.pos, c.text), c.result) << c.pos;
        EXPECT_EQ(Text(s), c.expected) << c.pos;
    }
    CRMString ch(u"ac");
    EXPECT_EQ(ch.Insert(1, u'b'), 3);
    EXPECT_EQ(Text(ch), u"abc");
    EXPECT_EQ(ch.GetAllocLength(), 3);  // grown to exactly the new length

    struct DeleteCase {
        int pos;
        int count;
        std::u16string expected;
    };
    // A negative start clamps to 0, a count past the end is cut, and a start at the length or a
    // count of zero or less changes nothing.
    const DeleteCase deletes[] = {
        {0, 1, u"bcde"}, {1, 2, u"ade"}, {3, 10, u"abc"}, {-2, 2, u"cde"},
        {5, 1, u"abcde"}, {2, 0, u"abcde"}, {2, -1, u"abcde"},
    };
    for (const DeleteCase& c : deletes) {
        CRMString s(u"abcde");
        EXPECT_EQ(s.Delete(c.pos, c.count), 5) << c.pos << "," << c.count;  // length before
        EXPECT_EQ(Text(s), c.expected) << c.pos << "," << c.count;
    }
}

TEST(RMString, Trimming)
{
    struct Case {
        const char* name;
        void (*apply)(CRMString&);
        const WCHAR* text;
        std::u16string expected;
    };
    // The no-argument forms trim white space, including the ideographic space; the set forms trim
    // any character in the set, and an empty or null set trims nothing.
    const Case cases[] = {
        {"TrimLeft()", [](CRMString& s) { s.TrimLeft(); }, u" \t\r\n abc ", u"abc "},
        {"TrimRight()", [](CRMString& s) { s.TrimRight(); }, u" abc \t\r\n", u" abc"},
        {"TrimRight() ideographic space", [](CRMString& s) { s.TrimRight(); }, u"abc\u3000", u"abc"},
        {"TrimLeft(ch)", [](CRMString& s) { s.TrimLeft(u'x'); }, u"xxaxb", u"axb"},
        {"TrimRight(ch)", [](CRMString& s) { s.TrimRight(u'x'); }, u"axbxx", u"axb"},
        {"TrimLeft(set)", [](CRMString& s) { s.TrimLeft(u"xy"); }, u"yxyaxy", u"axy"},
        {"TrimRight(set)", [](CRMString& s) { s.TrimRight(u"xy"); }, u"xyaxyx", u"xya"},
        {"TrimLeft(empty set)", [](CRMString& s) { s.TrimLeft(u""); }, u" a", u" a"},
        {"TrimLeft(null set)", [](CRMString& s) { s.TrimLeft(static_cast<const WCHAR*>(nullptr)); }, u" a", u" a"},
        {"TrimLeft all", [](CRMString& s) { s.TrimLeft(); }, u"   ", u""},
        {"TrimRight empty", [](CRMString& s) { s.TrimRight(); }, u"", u""},
    };
    for (const Case& c : cases) {
        CRMString s(c.text);
        c.apply(s);
        EXPECT_EQ(Text(s), c.expected) << c.name;
    }
}

TEST(RMString, CaseAndReverse)
{
    CRMString s(u"Gr\u00FC\u00DFe abc");
    // ü maps to Ü and back, while ß stays as it is in both directions.
    s.MakeUpper();
    EXPECT_EQ(Text(s), u"GR\u00DC\u00DFE ABC");
    s.MakeLower();
    EXPECT_EQ(Text(s), u"gr\u00FC\u00DFe abc");
    s.MakeReverse();
    EXPECT_EQ(Text(s), u"cba e\u00DF\u00FCrg");
}

TEST(RMString, FormatFollowsTheHandsetRules)
{
    struct Case {
        const char* name;
        std::u16string got;
        std::u16string expected;
    };
    // Formats into a fresh string and returns its text, so each case is one expression.
    auto fmt = [](const WCHAR* format, auto... args) {
        CRMString s;
        s.Format(format, args...);
        return Text(s);
    };
    // %s takes wide text, %S narrow text converted through the code page, %I64 a 64-bit integer,
    // and a null %s prints "(null)".
    const Case cases[] = {
        {"%s wide", fmt(u"<%s>", u"wide"), u"<wide>"},
        {"%S narrow", fmt(u"<%S>", "narrow"), u"<narrow>"},
        {"%S ANSI", fmt(u"%S", "\x80"), u"\u20AC"},
        {"%d", fmt(u"%d|%5d|%-3d|", -12, 42, 7), u"-12|   42|7  |"},
        {"%I64d", fmt(u"%I64d", static_cast<long long>(-9000000000LL)), u"-9000000000"},
        {"%I64u", fmt(u"%I64u", 18446744073709551615ULL), u"18446744073709551615"},
        {"%x %X", fmt(u"%x %08X", 0xbeefu, 0xABCu), u"beef 00000ABC"},
        {"%c", fmt(u"%c%c", u'A', u'\u00E9'), u"A\u00E9"},
        {"%%", fmt(u"100%%"), u"100%"},
        {"%.2f", fmt(u"%.2f", 3.14159), u"3.14"},
        {"%*d", fmt(u"%*d", 4, 1), u"   1"},
        {"null %s", fmt(u"%s", static_cast<const WCHAR*>(nullptr)), u"(null)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(RMString, FormatNeverTruncatesALongArgument)
{
    const std::u16string longWide(100000, u'w');
    const std::string longNarrow(100000, 'n');
    CRMString s(u"previous");
    // Two arguments of 100000 characters must fit in full: 2 * 100000 plus the five literal
    // characters "[", "|", "|", "5" and "]".
    s.Format(u"[%s|%S|%d]", longWide.c_str(), longNarrow.c_str(), 5);
    ASSERT_EQ(s.GetLength(), 100000 * 2 + 5);
    EXPECT_EQ(Text(s), u"[" + longWide + u"|" + std::u16string(100000, u'n') + u"|5]");
    // Formatting may use the string's own text as an argument.
    CRMString self(u"abc");
    // The arguments point into the string's own buffer, so they must be read before the text is
    // replaced.
    self.Format(u"%s-%s", static_cast<const WCHAR*>(self), static_cast<const WCHAR*>(self));
    EXPECT_EQ(Text(self), u"abc-abc");
}

TEST(RMString, RawBufferInterface)
{
    CRMString s(u"abc");
    // GetBuffer(n) gives a writable buffer of at least n characters holding the current text;
    // ReleaseBuffer() with no length rescans for the NUL.
    WCHAR* p = s.GetBuffer(10);
    EXPECT_GE(s.GetAllocLength(), 10);
    EXPECT_EQ(std::u16string(p), u"abc");
    p[3] = u'd';
    p[4] = 0;
    s.ReleaseBuffer();
    EXPECT_EQ(Text(s), u"abcd");
    s.GetBuffer(0)[1] = 0;
    // An explicit length keeps the embedded NUL; ReleaseBuffer(-1) rescans and cuts at it, leaving
    // "a".
    s.ReleaseBuffer(3);
    EXPECT_EQ(s.GetLength(), 3);  // an embedded NUL, only through the buffer interface
    EXPECT_EQ(s[1], 0);
    s.ReleaseBuffer(-1);
    EXPECT_EQ(Text(s), u"a");

    // GetBuffer keeps at least the current length.
    CRMString t(u"hello");
    // A request below the current length still keeps room for all five characters.
    t.GetBuffer(2);
    EXPECT_GE(t.GetAllocLength(), 5);
    t.ReleaseBuffer();
    EXPECT_EQ(Text(t), u"hello");

    CRMString u;
    // GetBufferSetLength sets the length to 4 up front, so the written characters count without a
    // ReleaseBuffer.
    WCHAR* q = u.GetBufferSetLength(4);
    for (int i = 0; i < 4; ++i)
        q[i] = static_cast<WCHAR>(u'w' + i);
    EXPECT_EQ(Text(u), u"wxyz");

    CRMString v(u"abc");
    v.GetBuffer(50);
    v.ReleaseBuffer();
    EXPECT_EQ(v.GetAllocLength(), 50);
    // FreeExtra shrinks the allocation to the current length without changing the text.
    v.FreeExtra();
    EXPECT_EQ(v.GetAllocLength(), 3);
    EXPECT_EQ(Text(v), u"abc");
}

TEST(RMString, EmptyReturnsToTheSharedEmptyBuffer)
{
    CRMString s(u"abc");
    s.Empty();
    EXPECT_TRUE(s.UsesEmptyBuffer());
    CRMString t(u"a");
    // Deleting the only character empties the string, and appending afterwards must still work.
    t.Delete(0, 1);
    EXPECT_TRUE(t.IsEmpty());
    t += u"b";
    EXPECT_EQ(Text(t), u"b");
}

TEST(RMString, MoveLeavesTheSourceEmpty)
{
    CRMString a(u"moved");
    CRMString b(std::move(a));
    EXPECT_EQ(Text(b), u"moved");
    // The moved-from string is left on the shared empty buffer, so it remains usable.
    EXPECT_TRUE(a.UsesEmptyBuffer());  // NOLINT(bugprone-use-after-move)
    CRMString c(u"old");
    c = std::move(b);
    EXPECT_EQ(Text(c), u"moved");
}

}  // namespace
