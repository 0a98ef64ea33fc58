// The adapter's text conversions: recipient texts (EmailAddress), the packed HTML
// body of a server mail and its character set, and HTML turned into plain text.
#include <gtest/gtest.h>

#include <string>

#include "MAPI/src/pimstore/EmailAddress.h"
#include "MAPI/src/pimstore/HtmlText.h"
#include "Platform/CodePage.h"
#include "tests/support/html_wire_vector.h"

namespace {

// Builds the u16string from GetLength() units rather than stopping at a zero, so a trailing or
// embedded zero unit would show up in the comparison.
std::u16string U(const CRMString& s)
{
    return std::u16string(static_cast<const WCHAR*>(s), static_cast<size_t>(s.GetLength()));
}

// Bytes packed two to a code unit, low byte first, zero-terminated (the server's form).
CRMString Pack(const std::string& bytes)
{
    std::u16string units;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(bytes[i]);
        // With an odd byte count the last unit's high byte is zero and serves as the terminator:
        // "abc" packs to 0x6261, 0x0063.
        const auto hi = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        units.push_back(static_cast<char16_t>(lo | hi << 8));
    }
    // An even byte count has no spare high byte, so a separate zero unit ends the text: "abcd"
    // packs to 0x6261, 0x6463, 0x0000.
    if (bytes.size() % 2 == 0)
        units.push_back(0);
    // The unit count passed on includes the terminating unit, so UnpackBytes sees the text exactly
    // as the server sends it.
    return CRMString(units.c_str(), static_cast<int>(units.size()));
}

// The rows show the parser's rules: a quoted name is taken, an unquoted name before the bracket is
// dropped ("Bob" gives no name), a bare address is kept, an unclosed bracket yields neither part,
// and of two quoted names only the first is kept.
TEST(EmailAddress, ParsesRecipientTexts)
{
    struct Row {
        const char16_t* text;
        const char16_t* address;
        const char16_t* name;
    } rows[] = {
        {u"\"Ann Sender\" <ann@example.com>", u"ann@example.com", u"Ann Sender"},
        {u"Bob <BOB@EXAMPLE.COM>", u"BOB@EXAMPLE.COM", u""},
        {u"plain@example.com", u"plain@example.com", u""},
        {u"<only@example.com>", u"only@example.com", u""},
        {u"\"Name only\"", u"", u"Name only"},
        {u"broken <no-close", u"", u""},
        {u"\"a\" \"b\" <x@y>", u"x@y", u"a"},
        {u"", u"", u""},
    };
    for (const Row& r : rows) {
        // The trace label narrows each char16_t to a char, which reads correctly for these ASCII
        // rows.
        SCOPED_TRACE(std::string(r.text, r.text + std::char_traits<char16_t>::length(r.text)));
        const EmailAddress a = EmailAddress::Parse(r.text);
        EXPECT_EQ(U(a.m_Address), r.address);
        EXPECT_EQ(U(a.m_Name), r.name);
    }
}

TEST(EmailAddress, TextForm)
{
    // ToString quotes a non-empty name before the bracketed address; an empty name gives the bare
    // address with no brackets.
    EXPECT_EQ(U(EmailAddress(u"ann@example.com", u"Ann").ToString()), u"\"Ann\" <ann@example.com>");
    EXPECT_EQ(U(EmailAddress(u"ann@example.com", u"").ToString()), u"ann@example.com");
    // Text form and parser agree.
    const EmailAddress back = EmailAddress::Parse(EmailAddress(u"a@b.c", u"Name, Q").ToString());
    EXPECT_EQ(U(back.m_Address), u"a@b.c");
    EXPECT_EQ(U(back.m_Name), u"Name, Q");
}

TEST(ServerHtml, UnpackStopsAtFirstZeroByte)
{
    EXPECT_EQ(pimhtml::UnpackBytes(Pack("abc")), "abc");
    EXPECT_EQ(pimhtml::UnpackBytes(Pack("abcd")), "abcd");
    // Only three units are passed, and the second unit has a zero high byte after 'c', so
    // unpacking stops there and the 0x6566 unit after it never reaches the result.
    const char16_t units[] = {u'a' | (u'b' << 8), 0x0063, 0x6566, 0};
    EXPECT_EQ(pimhtml::UnpackBytes(CRMString(units, 3)), "abc");
}

TEST(ServerHtml, GoldenWireVector)
{
    const CRMString packed(htmlwire::kPacked, static_cast<int>(htmlwire::kPackedUnits));
    // The golden vector checks all three steps in turn: unpacked bytes equal the UTF-8 bytes,
    // decoding reports code page 65001, and the text converts to plain text.
    EXPECT_EQ(pimhtml::UnpackBytes(packed), std::string(htmlwire::kUtf8, htmlwire::kUtf8Bytes));
    unsigned cp = 0;
    EXPECT_EQ(U(pimhtml::DecodeServerHtml(packed, &cp)), std::u16string(htmlwire::kText, htmlwire::kTextUnits));
    EXPECT_EQ(cp, 65001u);
    // The expected text ends with U+1F600, which takes a surrogate pair in UTF-16, so the
    // conversion must keep both units together.
    EXPECT_EQ(U(pimhtml::HtmlToText(CRMString(htmlwire::kText, static_cast<int>(htmlwire::kTextUnits)))),
              u"Gr\u00FC\u00DFe \u20AC \U0001F600");
}

TEST(ServerHtml, CharacterSets)
{
    // Each row gives server bytes, the text they decode to and the code page DecodeServerHtml
    // reports through its out parameter. The rows show the order of choice: valid UTF-8 first,
    // then a declared charset matched as a whole token (iso-8859-15 is not taken as iso-8859-1),
    // then 1252.
    struct Row {
        std::string bytes;
        std::u16string text;
        unsigned codePage;
    } rows[] = {
        // Well-formed UTF-8 wins whatever the declaration says.
        {"<p>\xC3\xA4\xE2\x82\xAC</p>", u"<p>\u00E4\u20AC</p>", 65001},
        {"<meta charset=iso-8859-1>\xC3\xA9", u"<meta charset=iso-8859-1>\u00E9", 65001},
        // A 4-byte form, and a 6-byte form beyond U+10FFFF (accepted, replaced).
        {"\xF0\x9F\x98\x80", u"\U0001F600", 65001},
        {"x\xFC\x84\x80\x80\x80\x80y", u"x\uFFFDy", 65001},
        // Not UTF-8: the declared page, matched as a whole token.
        {"charset=iso-8859-15\xA4", u"charset=iso-8859-15\u20AC", 28605},
        {"charset=\"iso-8859-1\"\xA4", u"charset=\"iso-8859-1\"\u00A4", 28591},
        {"CHARSET=windows-1251 \xC0", u"CHARSET=windows-1251 \u0410", 1251},
        {"charset=koi8-r \xE1", u"charset=koi8-r \u0410", 20866},
        // Unknown or missing declaration: Windows-1252.
        {"charset=iso-8859-99 \x80", u"charset=iso-8859-99 \u20AC", 1252},
        {"plain \xE9t\xE9", u"plain \u00E9t\u00E9", 1252},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bytes);
        unsigned cp = 0;
        // cp is reset to 0 for every row, so a decode that never sets it fails the code-page check
        // instead of passing on the previous row's value.
        EXPECT_EQ(U(pimhtml::DecodeServerHtml(Pack(r.bytes), &cp)), r.text);
        EXPECT_EQ(cp, r.codePage);
    }
}

// The six-byte lead 0xFC with five continuation bytes is accepted even though it lies beyond
// U+10FFFF; a truncated sequence, a missing continuation, a stray continuation or a 0xFE lead is
// refused.
TEST(ServerHtml, Utf8TestAcceptsLongFormsOnly)
{
    EXPECT_TRUE(pimhtml::IsUtf8("ascii"));
    EXPECT_TRUE(pimhtml::IsUtf8("\xFC\x84\x80\x80\x80\x80"));
    EXPECT_FALSE(pimhtml::IsUtf8("\xC3"));        // cut short
    EXPECT_FALSE(pimhtml::IsUtf8("\xC3\x41"));    // no continuation
    EXPECT_FALSE(pimhtml::IsUtf8("\x80"));        // continuation without lead
    EXPECT_FALSE(pimhtml::IsUtf8("\xFE\x80"));    // no such lead
}

// Block ends and <br> become CRLF, runs of white space collapse to one space and are trimmed,
// script, style and head contents are dropped, <pre> keeps its layout, entities are decoded, a
// leading BOM is removed, and unclosed tags are tolerated.
TEST(HtmlToText, RendersAsABrowser)
{
    struct Row {
        const char16_t* html;
        const char16_t* text;
    } rows[] = {
        {u"<html><body><p>Hello <b>world</b></p><p>second</p></body></html>", u"Hello world\r\nsecond"},
        {u"one<br>two<br/>three", u"one\r\ntwo\r\nthree"},
        {u"<div>  lots   of\n\t space  </div>", u"lots of space"},
        {u"<p>a</p><script>var secret = 1;</script><style>p{}</style><p>b</p>", u"a\r\nb"},
        {u"<head><title>T</title></head><body>body</body>", u"body"},
        {u"<ul><li>x</li><li>y</li></ul>", u"x\r\ny"},
        {u"<pre>a\n  b</pre>", u"a\r\n  b"},
        {u"caf&eacute; &amp; &lt;tag&gt;", u"caf\u00E9 & <tag>"},
        {u"\uFEFF<p>bom</p>", u"bom"},
        {u"<p>unclosed <b>bold", u"unclosed bold"},
        {u"", u""},
    };
    // An empty document converts to empty text, as the last row requires.
    for (const Row& r : rows) {
        SCOPED_TRACE(plat::WideToUtf8(r.html));
        EXPECT_EQ(U(pimhtml::HtmlToText(r.html)), r.text);
    }
}

}  // namespace
