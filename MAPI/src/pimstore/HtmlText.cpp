/*
 * Turns mail HTML into text in two stages. UnpackBytes and DecodeBytes recover the body's bytes
 * from their packed UTF-16 carrier and decode them. Decoding tries strict UTF-8 first, then a code
 * page named by a "charset=" token through iconv, then the platform's ANSI conversion. HtmlToText
 * converts UTF-16 HTML to UTF-8 and parses it with libxml2's recovering HTML parser under one
 * process-wide mutex. Renderer then walks the resulting tree and builds CRLF-separated text with
 * collapsed white space. The charset table and the lookup helpers are private to this file.
 */
#include "MAPI/src/pimstore/HtmlText.h"

#include <iconv.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Platform/CodePage.h"

namespace pimhtml {

namespace {

// Code pages the charset test recognises: the handset's code page number, the web
// charset name that follows "charset=", and the converter's name.
struct CharsetRow {
    unsigned codePage;
    const char* webName;
    const char* iconvName;
};
// Rows are searched in order, and the first whose web name equals the token wins. A null converter
// name means no iconv decoding: the UTF-8 row is decoded by DecodeUtf8, and the 1252 row falls
// back to the ANSI conversion.
constexpr CharsetRow kCharsets[] = {
    {65001, "utf-8", nullptr},  // decoded by DecodeUtf8
    {1250, "windows-1250", "CP1250"},
    {1251, "windows-1251", "CP1251"},
    {1252, "windows-1252", nullptr},  // the ANSI code page
    {1253, "windows-1253", "CP1253"},
    {1254, "windows-1254", "CP1254"},
    {1255, "windows-1255", "CP1255"},
    {1256, "windows-1256", "CP1256"},
    {1257, "windows-1257", "CP1257"},
    {1258, "windows-1258", "CP1258"},
    {874, "windows-874", "CP874"},
    {28591, "iso-8859-1", "ISO-8859-1"},
    {28592, "iso-8859-2", "ISO-8859-2"},
    {28593, "iso-8859-3", "ISO-8859-3"},
    {28594, "iso-8859-4", "ISO-8859-4"},
    {28595, "iso-8859-5", "ISO-8859-5"},
    {28596, "iso-8859-6", "ISO-8859-6"},
    {28597, "iso-8859-7", "ISO-8859-7"},
    {28598, "iso-8859-8", "ISO-8859-8"},
    {28599, "iso-8859-9", "ISO-8859-9"},
    {28603, "iso-8859-13", "ISO-8859-13"},
    {28605, "iso-8859-15", "ISO-8859-15"},
    {20866, "koi8-r", "KOI8-R"},
    {21866, "koi8-u", "KOI8-U"},
    {932, "shift_jis", "SHIFT_JIS"},
    {50220, "iso-2022-jp", "ISO-2022-JP"},
    {51932, "euc-jp", "EUC-JP"},
    {936, "gb2312", "GB2312"},
    {54936, "gb18030", "GB18030"},
    {949, "ks_c_5601-1987", "CP949"},
    {51949, "euc-kr", "EUC-KR"},
    {950, "big5", "BIG5"},
    {20127, "us-ascii", "ASCII"},
};

constexpr unsigned kUtf8CodePage = 65001;
constexpr unsigned kAnsiCodePage = 1252;
constexpr char16_t kReplacement = 0xFFFD;

// Length of the sequence a lead byte starts (0: not a lead byte).
int SequenceLength(unsigned char b)
{
    // Classifies the lead byte by its high bits: 0xxxxxxx starts a one-byte sequence, 110xxxxx a
    // two-byte one, and so on up to 1111110x for six bytes. Continuation bytes 10xxxxxx, and 0xFE
    // and 0xFF, return 0. Example: 0xC3 gives 2.
    if (b < 0x80)
        return 1;
    if ((b & 0xE0) == 0xC0)
        return 2;
    if ((b & 0xF0) == 0xE0)
        return 3;
    if ((b & 0xF8) == 0xF0)
        return 4;
    if ((b & 0xFC) == 0xF8)
        return 5;
    if ((b & 0xFE) == 0xFC)
        return 6;
    return 0;
}

void AppendCodePoint(std::u16string& out, uint32_t cp)
{
    // Values past U+10FFFF and surrogate values, which the longer sequence forms can yield, each
    // become one U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        out.push_back(kReplacement);
    } else if (cp >= 0x10000) {
        // A supplementary code point is split into a surrogate pair. Example: U+1F600 minus
        // 0x10000 is 0xF600, which gives 0xD83D from its high ten bits and 0xDE00 from its low ten
        // bits.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Well-formed sequences are decoded; any other byte becomes U+FFFD.
std::u16string DecodeUtf8(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const int n = SequenceLength(lead);
        // A sequence is taken only if its lead byte is valid, all its bytes fit in the input, and
        // each following byte is a continuation byte. Otherwise only the lead byte is replaced and
        // decoding resumes at the next byte, so a stray byte costs one U+FFFD.
        bool ok = n > 0 && i + n <= bytes.size();
        for (int k = 1; ok && k < n; ++k)
            ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (!ok) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // The lead byte keeps its low payload bits (0x7F >> n). Example: for C3 A9 the lead gives
        // 0x03, then (0x03 << 6) | 0x29 = U+00E9.
        uint32_t cp = n == 1 ? lead : (lead & (0x7F >> n));
        for (int k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        AppendCodePoint(out, cp);
        i += n;
    }
    return out;
}

std::u16string DecodeIconv(std::string_view bytes, const char* name, bool* ok)
{
    *ok = false;
    iconv_t cd = ::iconv_open("UTF-16LE", name);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    std::u16string out;
    // Four output bytes per input byte plus slack leaves room for two UTF-16 units per input byte.
    // If iconv still reports E2BIG, the loop keeps what was produced and converts the rest into
    // the same buffer.
    std::string buffer(bytes.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    while (true) {
        char* dst = buffer.data();
        size_t dstLeft = buffer.size();
        // With no input left, the null input pointer asks iconv to flush any pending shift state;
        // an empty input therefore converts to an empty string.
        const size_t r = ::iconv(cd, inLeft ? &in : nullptr, &inLeft, &dst, &dstLeft);
        const size_t produced = buffer.size() - dstLeft;
        // The output is UTF-16LE, so each unit is rebuilt from a byte pair, low byte first.
        for (size_t k = 0; k + 1 < produced; k += 2)
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(buffer[k]) |
                                                static_cast<unsigned char>(buffer[k + 1]) << 8));
        if (r != static_cast<size_t>(-1)) {
            if (inLeft == 0)
                break;
            continue;
        }
        if (errno == E2BIG)
            continue;
        // An invalid or cut-off sequence: one replacement for the byte, go on.
        out.push_back(kReplacement);
        if (inLeft == 0)
            break;
        ++in;
        --inLeft;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    ::iconv_close(cd);
    *ok = true;
    return out;
}

bool TokenChar(char c)
{
    // These are the characters allowed in a charset name token; a quote, semicolon or space ends
    // it.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == ':';
}

// Case folding covers ASCII A-Z only; all other bytes compare exactly.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The first row whose web name is the whole token after a "charset=".
const CharsetRow* FindCharset(std::string_view text)
{
    static constexpr std::string_view kKey = "charset=";
    // Every position is tried, so an unknown name after one "charset=" does not stop the search
    // for a later one, and the key matches in any case. Quotes and spaces before the name are
    // skipped. Example: for charset="ISO-8859-15"; the token is ISO-8859-15, which matches only
    // the iso-8859-15 row.
    for (size_t pos = 0; pos + kKey.size() <= text.size(); ++pos) {
        if (!EqualNoCase(text.substr(pos, kKey.size()), kKey))
            continue;
        size_t start = pos + kKey.size();
        while (start < text.size() && (text[start] == '"' || text[start] == '\'' || text[start] == ' '))
            ++start;
        size_t end = start;
        while (end < text.size() && TokenChar(text[end]))
            ++end;
        const std::string_view token = text.substr(start, end - start);
        for (const CharsetRow& row : kCharsets)
            if (EqualNoCase(token, row.webName))
                return &row;
    }
    return nullptr;
}

CRMString ToCRMString(const std::u16string& s)
{
    return CRMString(s.data(), static_cast<int>(s.size()));
}

}  // namespace

// Each code unit yields its low byte, then its high byte, and unpacking stops at the first zero
// byte. Example: units 0x6968, 0x0021 give "hi!" and stop at the second unit's zero high byte.
std::string UnpackBytes(const CRMString& packed)
{
    std::string bytes;
    const int n = packed.GetLength();
    const WCHAR* units = packed;
    bytes.reserve(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
        const auto lo = static_cast<char>(units[i] & 0xFF);
        const auto hi = static_cast<char>(units[i] >> 8);
        if (lo == 0)
            break;
        bytes.push_back(lo);
        if (hi == 0)
            break;
        bytes.push_back(hi);
    }
    return bytes;
}

// Applies the same well-formedness test DecodeUtf8 uses, without decoding; an empty input counts
// as UTF-8.
bool IsUtf8(std::string_view bytes)
{
    size_t i = 0;
    while (i < bytes.size()) {
        const int n = SequenceLength(static_cast<unsigned char>(bytes[i]));
        if (n == 0 || i + n > bytes.size())
            return false;
        for (int k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

CRMString DecodeBytes(std::string_view bytes, unsigned* codePage, std::string* charset)
{
    // Both out-pointers are optional; a null row name is reported as the empty string.
    auto report = [&](unsigned cp, const char* name) {
        if (codePage)
            *codePage = cp;
        if (charset)
            *charset = name ? name : "";
    };
    // Well-formed UTF-8 wins before any declared charset. So plain ASCII HTML that declares
    // windows-1251 is still reported as 65001 and "utf-8".
    if (IsUtf8(bytes)) {
        report(kUtf8CodePage, "utf-8");
        return ToCRMString(DecodeUtf8(bytes));
    }
    if (const CharsetRow* row = FindCharset(bytes)) {
        // This is reached only for bytes that are not well-formed UTF-8, so a declared utf-8 body
        // decodes with a U+FFFD for each bad byte.
        if (row->codePage == kUtf8CodePage) {
            report(row->codePage, row->webName);
            return ToCRMString(DecodeUtf8(bytes));
        }
        // A row without a converter name (windows-1252), or a converter iconv cannot open, falls
        // through to the ANSI default, reported as 1252 with an empty charset.
        if (row->iconvName) {
            bool ok = false;
            std::u16string text = DecodeIconv(bytes, row->iconvName, &ok);
            if (ok) {
                report(row->codePage, row->webName);
                return ToCRMString(text);
            }
        }
    }
    report(kAnsiCodePage, nullptr);
    return ToCRMString(plat::AnsiToWide(bytes));
}

namespace {

// Block elements get a line break before and after them in Renderer; names are compared
// case-sensitively.
bool IsBlock(const char* name)
{
    static const char* const kBlocks[] = {
        "p",     "div",   "h1",    "h2",         "h3",      "h4",   "h5",     "h6",
        "ul",    "ol",    "li",    "table",      "tr",      "pre",  "hr",     "address",
        "dl",    "dt",    "dd",    "blockquote", "form",    "center", "body", "html",
        "section", "article", "header", "footer", "nav",    "aside", "fieldset", "caption",
        "thead", "tbody", "tfoot", "figure",     "figcaption", "main", "menu", "dir",
    };
    for (const char* b : kBlocks)
        if (std::strcmp(name, b) == 0)
            return true;
    return false;
}

bool IsSkipped(const char* name)
{
    // Not "head" as a whole: broken markup can leave the body inside it, and what a
    // head renders is only its title.
    return std::strcmp(name, "script") == 0 || std::strcmp(name, "style") == 0 ||
           std::strcmp(name, "title") == 0 || std::strcmp(name, "template") == 0;
}

class Renderer {
public:
    // Walks `node` and its following siblings depth first, so text comes out in document order.
    // `pre` stays true for everything below a pre element.
    void Node(xmlNode* node, bool pre)
    {
        for (xmlNode* n = node; n; n = n->next) {
            if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
                Text(reinterpret_cast<const char*>(n->content), pre);
            } else if (n->type == XML_ELEMENT_NODE) {
                const char* name = reinterpret_cast<const char*>(n->name);
                // A skipped element loses its whole subtree, its text included.
                if (IsSkipped(name))
                    continue;
                // A br always adds a line break, even at a line start, so consecutive br elements
                // give blank lines; any pending space is dropped.
                if (std::strcmp(name, "br") == 0) {
                    m_out += "\r\n";
                    m_space = false;
                    continue;
                }
                const bool block = IsBlock(name);
                // Breaks before and after a block put its text on lines of its own. Break adds
                // nothing at a line start, so nested blocks give one break rather than several.
                if (block)
                    Break();
                // Table cells are separated by a tab, unless the line is empty or already ends in
                // a space or tab.
                if (std::strcmp(name, "td") == 0 || std::strcmp(name, "th") == 0)
                    Separate();
                Node(n->children, pre || std::strcmp(name, "pre") == 0);
                if (block)
                    Break();
            }
        }
    }
    std::string Finish()
    {
        // Trims the trailing line breaks and spaces left by closing blocks; trailing tabs are
        // kept.
        while (!m_out.empty() && (m_out.back() == '\n' || m_out.back() == '\r' || m_out.back() == ' '))
            m_out.pop_back();
        return m_out;
    }

private:
    static bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
    bool AtLineStart() const { return m_out.empty() || m_out.back() == '\n'; }
    void Break()
    {
        if (!AtLineStart())
            m_out += "\r\n";
        m_space = false;
    }
    void Separate()
    {
        if (!AtLineStart() && m_out.back() != ' ' && m_out.back() != '\t')
            m_out += '\t';
        m_space = false;
    }
    // Outside pre, a run of white space, even one spanning text nodes, becomes one pending space.
    // That space is written only before the next visible character, never at a line start or after
    // a space or tab: "a \n  b" gives "a b". Inside pre, each LF becomes CRLF and bare CRs are
    // dropped.
    void Text(const char* text, bool pre)
    {
        if (!text)
            return;
        if (pre) {
            for (const char* p = text; *p; ++p) {
                if (*p == '\n')
                    m_out += "\r\n";
                else if (*p != '\r')
                    m_out += *p;
            }
            m_space = false;
            return;
        }
        for (const char* p = text; *p; ++p) {
            if (Space(*p)) {
                m_space = true;
                continue;
            }
            if (m_space && !AtLineStart() && m_out.back() != ' ' && m_out.back() != '\t')
                m_out += ' ';
            m_space = false;
            m_out += *p;
        }
    }

    std::string m_out;
    // Set when white space has been seen since the last written character; blocks, cells and br
    // clear it, so no space follows them.
    bool m_space = false;
};

std::mutex& ParserLock()
{
    // The function-local static is created once, on first use, even when callers arrive
    // concurrently.
    static std::mutex m;
    return m;
}

}  // namespace

CRMString HtmlToText(const CRMString& html)
{
    // The CRMString's UTF-16 units are viewed in place, and a leading U+FEFF is dropped before
    // conversion.
    std::u16string_view wide(html, static_cast<size_t>(html.GetLength()));
    if (!wide.empty() && wide.front() == 0xFEFF)
        wide.remove_prefix(1);
    std::string utf8 = plat::WideToUtf8(wide);
    // A UTF-8 byte-order mark left after conversion is also removed. Empty text returns an empty
    // string without reaching the parser.
    if (utf8.size() >= 3 && static_cast<unsigned char>(utf8[0]) == 0xEF &&
        static_cast<unsigned char>(utf8[1]) == 0xBB && static_cast<unsigned char>(utf8[2]) == 0xBF)
        utf8.erase(0, 3);
    if (utf8.empty())
        return CRMString();
    std::string text;
    {
        // The lock covers parsing, rendering and freeing, which is the whole time libxml2 objects
        // are in use; the early return on a failed parse also releases it.
        std::lock_guard<std::mutex> lock(ParserLock());
        // Options: recover from broken markup, no network access, no error or warning output, and
        // any declared encoding is ignored in favour of the UTF-8 passed here.
        const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                            HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC;
        htmlDocPtr doc = htmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                        options);
        if (!doc)
            return CRMString();
        Renderer renderer;
        // The rendered text of the first element without a parent element (the root),
        // together with any top-level text the recovery left beside it.
        renderer.Node(doc->children, false);
        text = renderer.Finish();
        xmlFreeDoc(doc);
    }
    return ToCRMString(plat::Utf8ToWide(text));
}

}  // namespace pimhtml
