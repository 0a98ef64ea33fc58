/*
 * Converts vCard text into ContactData records with warnings, and contacts back into version 3.0
 * vCard text. On reading, LogicalLines unfolds the text, ParseVCards splits each logical line into
 * a Property with ParseLine and tracks BEGIN/END, and Apply decodes each property and places it on
 * the current card. Apply fills fields with FirstFree and AddressUsed, so a field an earlier
 * property of the same card has filled is not overwritten and property order decides which slot a
 * value gets. On writing, WriteVCards builds each property line with Escape and emits it through
 * AppendFolded.
 */
#include "tools/handset/VCard.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Platform/CodePage.h"

// Mapping of vCard properties onto the contact:
//   N      family;given;additional;prefix;suffix -> LastName, FirstName, MiddleName,
//          Title (the suffix has no field)
//   FN     -> FileAs;  ORG (first component) -> CompanyName;  TITLE -> JobTitle
//   TEL    TYPE fax+work -> BusinessFaxNumber, fax+home -> HomeFaxNumber, cell ->
//          MobileTelephoneNumber, pager -> PagerNumber, work -> Business then
//          Business2TelephoneNumber, home or no type -> Home then Home2TelephoneNumber
//   EMAIL  -> Email1Address, Email2Address, Email3Address in order
//   URL    -> WebPage;  NOTE -> Body;  BDAY (a date with a year) -> Birthday
//   ADR    pobox;ext;street;city;region;code;country, TYPE work -> Business*, home or
//          no type -> Home* (Other* when Home is taken), other / x-other -> Other*;
//          the street field holds pobox, ext and street on separate lines

namespace handset {

namespace {

// Each byte is cast to unsigned char before std::tolower, because passing a negative char, as
// bytes above 0x7F are where char is signed, is undefined behaviour.
std::string Lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One content line. Params keep their order and duplicates, so a repeated TYPE or a TYPE list
// gives several ("type", word) entries. HasType compares exactly and relies on AddParam having
// lowered the type words. Param returns the first match, so a missing parameter and an empty one
// both give "".
struct Property {
    std::string name;                                           // lower case, no group
    std::vector<std::pair<std::string, std::string>> params;  // lower-case names
    std::string value;                                          // still escaped
    bool HasType(const std::string& t) const
    {
        for (const auto& p : params)
            if (p.first == "type" && p.second == t)
                return true;
        return false;
    }
    std::string Param(const std::string& n) const
    {
        for (const auto& p : params)
            if (p.first == n)
                return p.second;
        return "";
    }
};

// Splits parameter values on commas outside quotes and drops the quotes.
void AddParam(const std::string& name, const std::string& raw, Property* p)
{
    // The final piece is always pushed at the end, so an empty raw value still adds one empty
    // entry.
    std::string cur;
    bool quoted = false;
    for (char c : raw) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && (!quoted || name == "type")) {  // TYPE="work,voice" is a list too
            p->params.push_back({name, name == "type" ? Lower(cur) : cur});
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    p->params.push_back({name, name == "type" ? Lower(cur) : cur});
}

bool ParseLine(const std::string& line, Property* p)
{
    size_t i = 0;
    while (i < line.size() && line[i] != ';' && line[i] != ':')
        ++i;
    // Fails on a line with no ';' or ':' at all, and on one that starts with a separator, i.e. an
    // empty name.
    if (i == line.size() || i == 0)
        return false;
    std::string name = Lower(line.substr(0, i));
    // Only the part after the last dot is kept, so "item1.TEL" becomes "tel".
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name = name.substr(dot + 1);
    p->name = name;
    // Indexing is in range here: either i stopped on a separator before the end, or the inner loop
    // returned false at 92.
    while (line[i] == ';') {
        const size_t start = ++i;
        bool quoted = false;
        // Inside quotes ';' and ':' do not end the parameter, so a quoted value may hold them.
        while (i < line.size() && (quoted || (line[i] != ';' && line[i] != ':'))) {
            if (line[i] == '"')
                quoted = !quoted;
            ++i;
        }
        if (i == line.size())
            return false;
        const std::string param = line.substr(start, i - start);
        const size_t eq = param.find('=');
        if (eq == std::string::npos)
            AddParam("type", param, p);  // 2.1: a bare type word
        else
            AddParam(Lower(param.substr(0, eq)), param.substr(eq + 1), p);
    }
    // The value runs from the first ':' after the parameters to the end, so later colons, as in a
    // URL, stay in it.
    p->value = line.substr(i + 1);
    return true;
}

// A backslash followed by any character yields that character, \n or \N yields a newline, and a
// lone trailing backslash is kept: 1\;2\nx becomes 1;2, a newline, then x.
std::string Unescape(const std::string& s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char n = s[++i];
            o.push_back(n == 'n' || n == 'N' ? '\n' : n);
        } else {
            o.push_back(s[i]);
        }
    }
    return o;
}

// The components of a structured value, split on unescaped ';', each unescaped.
std::vector<std::string> Components(const std::string& s)
{
    std::vector<std::string> out;
    std::string cur;
    // Escape pairs are copied through intact so \; does not split; each component is unescaped
    // only after splitting.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            cur.push_back(s[i]);
            cur.push_back(s[++i]);
        } else if (s[i] == ';') {
            out.push_back(Unescape(cur));
            cur.clear();
        } else {
            cur.push_back(s[i]);
        }
    }
    // Always pushes a last component, so the result has at least one element, even for an empty
    // value.
    out.push_back(Unescape(cur));
    return out;
}

std::string QuotedPrintableDecode(const std::string& s)
{
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : -1;
    };
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        // Needs both hex digits present: "=C3=A9" gives bytes 0xC3 0xA9, while a malformed or
        // truncated "=" sequence is copied literally.
        if (s[i] == '=' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            o.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            o.push_back(s[i]);
        }
    }
    return o;
}

// BDAY forms with a year: 1996-04-15, 19960415, either followed by a time.
bool ParseBirthday(const std::string& v, DATE* out)
{
    // Cuts at the first 'T', or keeps the whole string when there is none. "19960415T1200" becomes
    // "19960415", which is then rewritten as "1996-04-15". Other forms go to ParseDateTime
    // unchanged, and it decides whether they parse.
    std::string d = v.substr(0, v.find('T'));
    if (d.size() == 8 && d.find_first_not_of("0123456789") == std::string::npos)
        d = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
    return ParseDateTime(d, out);
}

// These names are the field prefixes and give the order WriteVCards emits addresses in.
const char* const kAddressKinds[] = {"Home", "Business", "Other"};

void SetAddress(ContactData* c, const char* kind, const std::vector<std::string>& parts)
{
    auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    // Non-empty pobox, extended address and street are joined with newlines. A fully empty vCard
    // address yields an empty street.
    std::string street;
    for (size_t i : {0u, 1u, 2u})
        if (!part(i).empty())
            street += (street.empty() ? "" : "\n") + part(i);
    const std::string k = kind;
    // All five fields are overwritten, with empty strings where the value has fewer components.
    c->Field((k + "AddressStreet").c_str()) = street;
    c->Field((k + "AddressCity").c_str()) = part(3);
    c->Field((k + "AddressState").c_str()) = part(4);
    c->Field((k + "AddressPostalCode").c_str()) = part(5);
    c->Field((k + "AddressCountry").c_str()) = part(6);
}

// Any one of the five fields being non-empty counts as used.
bool AddressUsed(const ContactData& c, const char* kind)
{
    const std::string k = kind;
    for (const char* f : {"AddressStreet", "AddressCity", "AddressState", "AddressPostalCode",
                          "AddressCountry"})
        if (!c.Field((k + f).c_str()).empty())
            return true;
    return false;
}

// Puts `value` into the first empty field of `fields`; false when all are taken.
bool FirstFree(ContactData* c, std::initializer_list<const char*> fields, const std::string& value)
{
    for (const char* f : fields)
        if (c->Field(f).empty()) {
            c->Field(f) = value;
            return true;
        }
    return false;
}

void Apply(const Property& p, std::string value, ContactData* c, std::vector<std::string>* warn,
           size_t card)
{
    const std::string where = "card " + std::to_string(card) + ": ";
    // Quoted-printable is decoded before the charset is converted, so bytes written as =XX go
    // through the conversion too.
    if (Lower(p.Param("encoding")) == "quoted-printable")
        value = QuotedPrintableDecode(value);
    const std::string charset = Lower(p.Param("charset"));
    // Only these Western charset names are converted, via AnsiToWide then WideToUtf8. Other
    // non-UTF-8 charsets keep their bytes unchanged and add a warning.
    if (charset == "iso-8859-1" || charset == "windows-1252" || charset == "cp1252")
        value = plat::WideToUtf8(plat::AnsiToWide(value));
    else if (!charset.empty() && charset != "utf-8" && charset != "us-ascii")
        warn->push_back(where + "charset " + charset + " taken as UTF-8");

    // A later N property replaces all four name fields of an earlier one.
    if (p.name == "n") {
        const auto n = Components(value);
        auto part = [&](size_t i) { return i < n.size() ? n[i] : std::string(); };
        c->Field("LastName") = part(0);
        c->Field("FirstName") = part(1);
        c->Field("MiddleName") = part(2);
        c->Field("Title") = part(3);
        if (!part(4).empty())
            warn->push_back(where + "name suffix \"" + part(4) + "\" dropped");
    } else if (p.name == "uid") {
        c->uid = Unescape(p.value);
    } else if (p.name == "fn") {
        c->Field("FileAs") = Unescape(value);
    } else if (p.name == "org") {
        // Only the first ORG component is kept; index 0 always exists because Components never
        // returns an empty list.
        c->Field("CompanyName") = Components(value)[0];
    } else if (p.name == "title") {
        c->Field("JobTitle") = Unescape(value);
    } else if (p.name == "url") {
        c->Field("WebPage") = Unescape(value);
    } else if (p.name == "note") {
        c->Field("Body") = Unescape(value);
    } else if (p.name == "email") {
        if (!FirstFree(c, {"Email1Address", "Email2Address", "Email3Address"}, Unescape(value)))
            warn->push_back(where + "e-mail address " + Unescape(value) + " dropped");
    } else if (p.name == "tel") {
        std::string v = Unescape(value);
        // Strips a "tel:" URI prefix, as version 4.0 may write it.
        if (v.rfind("tel:", 0) == 0)
            v = v.substr(4);
        const bool work = p.HasType("work"), home = p.HasType("home");
        bool ok = false;
        // Precedence is fax, cell, pager, work, then home or no type, so TYPE=work,cell lands in
        // MobileTelephoneNumber. A fax without work goes to HomeFaxNumber.
        if (p.HasType("fax"))
            ok = FirstFree(c, {work ? "BusinessFaxNumber" : "HomeFaxNumber"}, v);
        else if (p.HasType("cell"))
            ok = FirstFree(c, {"MobileTelephoneNumber"}, v);
        else if (p.HasType("pager"))
            ok = FirstFree(c, {"PagerNumber"}, v);
        else if (work)
            ok = FirstFree(c, {"BusinessTelephoneNumber", "Business2TelephoneNumber"}, v);
        else
            ok = FirstFree(c, {"HomeTelephoneNumber", "Home2TelephoneNumber"}, v);
        if (!ok)
            warn->push_back(where + "telephone number " + v + " dropped");
        (void)home;
    } else if (p.name == "adr") {
        // With three untyped ADRs, the first takes Home and the second Other; the third also picks
        // Other, finds it used at 266 and is dropped.
        const char* kind = p.HasType("work")                          ? "Business"
                           : p.HasType("other") || p.HasType("x-other") ? "Other"
                           : !AddressUsed(*c, "Home")                   ? "Home"
                                                                        : "Other";
        if (AddressUsed(*c, kind))
            warn->push_back(where + "a second " + Lower(kind) + " address dropped");
        else
            SetAddress(c, kind, Components(value));
    } else if (p.name == "bday") {
        if (!ParseBirthday(Unescape(value), &c->birthday))
            warn->push_back(where + "birthday " + value + " dropped");
    }
}

// Logical lines: unfolded, without line ends; 2.1 quoted-printable soft breaks joined.
std::vector<std::string> LogicalLines(const std::string& text)
{
    // Lines are split on LF with any trailing CR removed, so CRLF and LF input are both handled.
    std::vector<std::string> lines;
    size_t pos = 0;
    bool qpSoft = false;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // After a quoted-printable soft break, the next physical line is appended without its
        // leading whitespace stripped, and the '=' is removed. An empty line there is consumed as
        // the continuation.
        if (!lines.empty() && qpSoft) {
            lines.back().pop_back();  // the '='
            lines.back() += line;
        } else if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            lines.back() += line.substr(1);
        } else if (!line.empty()) {
            lines.push_back(line);
        } else {
            // Empty lines are skipped; because the qpSoft update below is skipped too, qpSoft
            // keeps its value.
            continue;
        }
        const std::string& l = lines.back();
        // A soft break applies only when the logical line ends in '=' and its name and parameters,
        // the text before the first ':', mention quoted-printable.
        qpSoft = !l.empty() && l.back() == '=' &&
                 Lower(l.substr(0, l.find(':'))).find("quoted-printable") != std::string::npos;
    }
    return lines;
}

// ------------------------------------------------------------ writing

std::string Escape(const std::string& s)
{
    // Backslash, comma and semicolon are escaped, LF becomes \n and CR is dropped, so "a;b\r\nc"
    // becomes a\;b\nc.
    std::string o;
    for (char c : s) {
        if (c == '\\' || c == ',' || c == ';')
            o.push_back('\\');
        if (c == '\n') {
            o += "\\n";
            continue;
        }
        if (c == '\r')
            continue;
        o.push_back(c);
    }
    return o;
}

// Folds at 75 octets, never inside a UTF-8 sequence.
void AppendFolded(const std::string& line, std::string* out)
{
    // The first physical line takes 75 octets and each later one 74 plus its leading blank, so no
    // line exceeds 75 octets before CRLF.
    size_t start = 0, width = 75;
    while (line.size() - start > width) {
        size_t cut = start + width;
        // Backs off from continuation bytes (10xxxxxx): with a two-byte character starting at
        // index 74, line[75] is a continuation byte, so the first chunk ends at 74.
        while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        *out += line.substr(start, cut - start) + "\r\n ";
        start = cut;
        width = 74;  // the leading blank counts
    }
    *out += line.substr(start) + "\r\n";
}

}  // namespace

bool ParseVCards(const std::string& text, VCardImport* out, std::string* why)
{
    const std::vector<std::string> lines = LogicalLines(text);
    bool inCard = false;
    ContactData card;
    // lineNo counts logical lines after unfolding, so numbers in messages can differ from physical
    // line numbers in the text.
    size_t number = 0, lineNo = 0;
    for (const std::string& line : lines) {
        ++lineNo;
        Property p;
        if (!ParseLine(line, &p)) {
            *why = "line " + std::to_string(lineNo) + " is not a vCard property";
            return false;
        }
        if (p.name == "begin" && Lower(p.value) == "vcard") {
            // A BEGIN:VCARD inside an open card is reported as that card missing its END.
            if (inCard) {
                *why = "card " + std::to_string(number) + " has no END";
                return false;
            }
            inCard = true;
            // Reset so no field carries over from the previous card.
            card = ContactData();
            ++number;
            continue;
        }
        if (!inCard) {
            *why = "line " + std::to_string(lineNo) + " is outside a card";
            return false;
        }
        if (p.name == "end" && Lower(p.value) == "vcard") {
            out->contacts.push_back(card);
            inCard = false;
            continue;
        }
        if (p.name == "version") {
            // The version must match one of these strings exactly.
            if (p.value != "2.1" && p.value != "3.0" && p.value != "4.0") {
                *why = "card " + std::to_string(number) + " has version " + p.value;
                return false;
            }
            continue;
        }
        // Every other property, known or not, goes to Apply; Apply ignores names it does not
        // handle.
        Apply(p, p.value, &card, &out->warnings, number);
    }
    if (inCard) {
        *why = "card " + std::to_string(number) + " has no END";
        return false;
    }
    if (out->contacts.empty()) {
        *why = "no vCard in the text";
        return false;
    }
    return true;
}

std::string WriteVCards(const std::vector<ContactData>& contacts)
{
    std::string out;
    for (const ContactData& c : contacts) {
        auto f = [&](const char* name) { return c.Field(name); };
        auto line = [&](const std::string& l) { AppendFolded(l, &out); };
        line("BEGIN:VCARD");
        line("VERSION:3.0");
        // Always five components, with an empty suffix, since the contact has no suffix field.
        line("N:" + Escape(f("LastName")) + ";" + Escape(f("FirstName")) + ";" +
             Escape(f("MiddleName")) + ";" + Escape(f("Title")) + ";");
        std::string fn = f("FileAs");
        // Without FileAs, the name parts are joined with single spaces: Title "Dr.", FirstName
        // "Ann", empty MiddleName, LastName "Lee" gives "Dr. Ann Lee".
        if (fn.empty()) {
            for (const char* part : {"Title", "FirstName", "MiddleName", "LastName"})
                if (!f(part).empty())
                    fn += (fn.empty() ? "" : " ") + f(part);
        }
        line("FN:" + Escape(fn));  // required in 3.0, also when empty
        if (!c.uid.empty())
            line("UID:" + Escape(c.uid));
        if (!f("CompanyName").empty())
            line("ORG:" + Escape(f("CompanyName")));
        if (!f("JobTitle").empty())
            line("TITLE:" + Escape(f("JobTitle")));
        // Types are written in upper case; reading lowercases them, and FirstFree fills slots in
        // the order read, so Business and Business2 come back in the same slots.
        const std::pair<const char*, const char*> phones[] = {
            {"BusinessTelephoneNumber", "WORK,VOICE"}, {"Business2TelephoneNumber", "WORK,VOICE"},
            {"HomeTelephoneNumber", "HOME,VOICE"},     {"Home2TelephoneNumber", "HOME,VOICE"},
            {"MobileTelephoneNumber", "CELL"},         {"PagerNumber", "PAGER"},
            {"BusinessFaxNumber", "WORK,FAX"},         {"HomeFaxNumber", "HOME,FAX"},
        };
        for (const auto& ph : phones)
            if (!f(ph.first).empty())
                line(std::string("TEL;TYPE=") + ph.second + ":" + Escape(f(ph.first)));
        for (const char* e : {"Email1Address", "Email2Address", "Email3Address"})
            if (!f(e).empty())
                line("EMAIL;TYPE=INTERNET:" + Escape(f(e)));
        for (const char* kind : kAddressKinds) {
            if (!AddressUsed(c, kind))
                continue;
            const std::string k = kind;
            // Other is written as X-OTHER, which reading maps back to Other. The pobox and
            // extended components are left empty.
            const std::string type = k == "Home" ? "HOME" : k == "Business" ? "WORK" : "X-OTHER";
            // The street field may hold several lines: they stay in the street component.
            line("ADR;TYPE=" + type + ":;;" + Escape(f((k + "AddressStreet").c_str())) + ";" +
                 Escape(f((k + "AddressCity").c_str())) + ";" +
                 Escape(f((k + "AddressState").c_str())) + ";" +
                 Escape(f((k + "AddressPostalCode").c_str())) + ";" +
                 Escape(f((k + "AddressCountry").c_str())));
        }
        if (!f("WebPage").empty()) {  // a URI value: not escaped, but kept on one line
            std::string url = f("WebPage");
            url.erase(std::remove_if(url.begin(), url.end(),
                                     [](char ch) { return ch == '\r' || ch == '\n'; }),
                      url.end());
            line("URL:" + url);
        }
        if (!f("Body").empty())
            line("NOTE:" + Escape(f("Body")));
        // A birthday of 0 counts as unset and is not written.
        if (c.birthday != 0)
            line("BDAY:" + FormatDate(c.birthday));
        line("END:VCARD");
    }
    return out;
}

}  // namespace handset
