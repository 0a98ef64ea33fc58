// handset: MIME message files in and out of the message store. The fixture
// multipart.eml was written by hand: an RFC 2047 subject split over two encoded words
// in two charsets, a Windows-1252 quoted-printable plain body beside a UTF-8 HTML
// body, and a base64 attachment with an RFC 2231 file name.
#include <fstream>
#include <sstream>

#include "handset_fixture.h"

#ifdef KAVRO_TOOL_HANDSET

namespace {

using namespace handsettest;
using namespace std::string_literals;

// Directory of the hand-written fixtures, fixed at build time.
const std::string kFixtures = KAVRO_TOOLS_FIXTURES;

// The whole file as raw bytes; a missing file gives "".
std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each byte value 0 to 255 once, in order: the expected content of the fixture's attachment.
std::string AllBytes()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s.push_back(static_cast<char>(i));
    return s;
}

class HandsetEml : public HandsetTest {
protected:
    // Imports into the "Kavro Mail" store and returns the raw entry ID. A failure is recorded as
    // non-fatal, and "" is returned.
    std::string Import(const std::string& folder, const std::string& file)
    {
        auto r = Handset({"import-eml", "Kavro Mail", folder, file});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string id;
        EXPECT_TRUE(Unhex(Field(r.out, "entryid"), &id)) << r.out;
        return id;
    }
    // Refuses empty or odd-length input. A pair that does not start with a hex digit makes
    // std::stoi throw.
    static bool Unhex(const std::string& hex, std::string* out)
    {
        if (hex.empty() || hex.size() % 2)
            return false;
        out->clear();
        for (size_t i = 0; i < hex.size(); i += 2)
            out->push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return true;
    }
};

TEST_F(HandsetEml, ImportsAHandWrittenMultipartMessage)
{
    auto r = Handset({"import-eml", "Kavro Mail", "Inbox", kFixtures + "/multipart.eml"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Field(r.out, "folder"), Hex(m_inbox));
    EXPECT_EQ(Field(r.out, "attachments"), "1");
    std::string id;
    ASSERT_TRUE(Unhex(Field(r.out, "entryid"), &id));

    // show runs in its own process and prints one "key: value" field per line, which Field picks
    // out.
    const std::string shown = Handset({"show", Hex(id)}).out;
    struct {
        const char* key;
        std::string value;
    } const expect[] = {
        {"subject", "Caf\u00e9 men\u00fc for M\u00fcller"},
        {"class", "IPM.Note"},
        {"read", "no"},
        {"parent", Hex(m_inbox)},
        {"from", "J\u00f6rg Sch\u00e4fer"},
        {"from.address", "jorg@example.org"},
        {"importance", "2"},  // X-Priority: 1
        {"submitted", "2026-12-01T09:30:00Z"},
        {"recipients", "3"},
        {"recipient.0", "to pat@example.org"},
        {"recipient.1", "to sam@example.org"},
        {"recipient.2", "cc carol@example.org"},
        {"html", "<html><body><p>Gr\u00fc\u00dfe aus K\u00f6ln</p></body></html>"},
        {"attachments", "1"},
        {"attachment.0", "0 r\u00e9sum\u00e9.bin size 256 status 0"},
        {"attachment.0.type", "application/octet-stream"},
    };
    for (const auto& e : expect)
        EXPECT_EQ(Field(shown, e.key), e.value) << e.key << "\n" << shown;

    // The Windows-1252 body: 0x80, 0x93 and 0x94 are the euro sign and curly quotes
    // there (ISO 8859-1 would give control characters).
    EXPECT_EQ(MessageText(id, PR_BODY),
              "Price: 5 \u20ac, \u201cquoted\u201d text.\nNa\u00efve caf\u00e9 \u00e0 la carte.\n");
    // The sender's address type and address are stored separately as well.
    EXPECT_EQ(MessageText(id, PR_SENDER_ADDRTYPE), "SMTP");
    EXPECT_EQ(MessageText(id, PR_SENT_REPRESENTING_EMAIL_ADDRESS), "jorg@example.org");
    // The received header block is kept as it came, including the Message-ID.
    const std::string headers = MessageText(id, PR_TRANSPORT_MESSAGE_HEADERS);
    EXPECT_NE(headers.find("Message-ID: <1234.5678@mail.example.org>"), std::string::npos)
        << headers;
    // All 256 byte values survive the base64 decoding.
    EXPECT_EQ(AttachmentData(id, 0), AllBytes());
}

// Import, export, then import the exported file into Drafts, and compare the two messages field by
// field.
TEST_F(HandsetEml, ExportedMessageImportsBackTheSame)
{
    const std::string first = Import("Inbox", kFixtures + "/multipart.eml");
    const std::string file = m_root + "/out.eml";
    auto r = Handset({"export-eml", Hex(first), file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Field(r.out, "attachments"), "1");
    EXPECT_EQ(Field(r.out, "skipped"), "0");

    const std::string mime = ReadAll(file);
    // Every byte is below 0x80, so every non-ASCII text must have gone out encoded, as encoded
    // words or base64.
    for (unsigned char c : mime)
        ASSERT_LT(c, 0x80) << "the export must be 7-bit clean";
    for (const char* part : {"multipart/mixed", "multipart/alternative", "text/plain",
                             "text/html", "Content-Transfer-Encoding: base64", "Subject: =?",
                             "Importance: high", "Message-Id: <", "Date: "})
        EXPECT_NE(mime.find(part), std::string::npos) << part << "\n" << mime;

    const std::string second = Import("Drafts", file);
    // The second import is a new message, not the first one found again.
    ASSERT_NE(second, first);
    const std::string a = Handset({"show", Hex(first)}).out;
    const std::string b = Handset({"show", Hex(second)}).out;
    // The fields are compared between the two messages, not against constants. parent and read are
    // left out because the copy lives in Drafts.
    for (const char* key : {"subject", "from", "from.address", "importance", "submitted",
                            "recipients", "recipient.0", "recipient.1", "recipient.2", "html",
                            "attachments", "attachment.0", "attachment.0.type"})
        EXPECT_EQ(Field(b, key), Field(a, key)) << key;
    EXPECT_EQ(MessageText(second, PR_BODY), MessageText(first, PR_BODY));
    EXPECT_EQ(AttachmentData(second, 0), AllBytes());
    // Display names survive, also one that needs quoting.
    IMessage* m = Open<IMessage>(second);
    ASSERT_NE(m, nullptr);
    IMAPITable* t = nullptr;
    ASSERT_EQ(m->GetRecipientTable(MAPI_UNICODE, &t), S_OK);
    SizedSPropTagArray(1, cols) = {1, {PR_DISPLAY_NAME}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows),
              S_OK);
    ASSERT_EQ(rows->cRows, 3u);
    EXPECT_EQ(WideToUtf8(rows->aRow[0].lpProps[0].Value.lpszW), "Pat Doe");
    // Rows come in table order. "Carol, Q." contains a comma, so it only survives if the export
    // quoted it.
    EXPECT_EQ(WideToUtf8(rows->aRow[2].lpProps[0].Value.lpszW), "Carol, Q.");
    FreeProws(rows);
    t->Release();
    m->Release();
}

// A composed message (plain text only, no attachments) exports as one text part and
// comes back with its body; to standard output when the file is "-".
TEST_F(HandsetEml, PlainMessageExportsAsOneTextPart)
{
    // The body has a non-ASCII line and no trailing newline, which checks the utf-8 charset and
    // exact body boundaries.
    auto composed = Handset({"compose", "Kavro Mail", "--to", "bob@example.org", "--subject",
                             "Plain", "--body", "Line one\nZw\u00f6lf \u20ac"});
    ASSERT_EQ(composed.exitCode, 0) << composed.err;
    std::string id;
    ASSERT_TRUE(Unhex(Field(composed.out, "entryid"), &id));
    // "-" sends the export to standard output, captured in r.out.
    auto r = Handset({"export-eml", Hex(id), "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("multipart"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("To: bob@example.org"), std::string::npos) << r.out;

    const std::string file = m_root + "/plain.eml";
    {
        // Binary mode, so the exported bytes are written unchanged.
        std::ofstream(file, std::ios::binary) << r.out;
    }
    const std::string back = Import("Inbox", file);
    // The body comes back exactly, with no line end added.
    EXPECT_EQ(MessageText(back, PR_BODY), "Line one\nZw\u00f6lf \u20ac");
    EXPECT_EQ(MessageText(back, PR_SUBJECT), "Plain");
    EXPECT_EQ(Field(Handset({"show", Hex(back)}).out, "attachments"), "0");
}

// ------------------------------------------------------------ mail written by others

// One damaged or unusual message per row: what import must keep, and the note it
// must print when it changed something to keep it.
struct EmlRow {
    // Also used as the gtest name of the row, so it must be unique and made of letters and digits
    // only.
    const char* name;
    std::string mime;
    std::vector<std::pair<const char*, std::string>> shown;  // fields of `show`
    std::string body;  // "" : not checked; read through the body stream (NULs kept)
    const char* note;  // a word the import's notes must hold ("" : no note at all)
};

// Builds depth nested multipart/mixed parts with boundaries b0, b1, … around one text part. For
// example, depth 2 opens b0 then b1 and closes "--b1--" then "--b0--".
std::string Nested(int depth)
{
    std::string m = "Subject: deep\r\nMIME-Version: 1.0\r\n";
    std::string tail;
    for (int i = 0; i < depth; ++i) {
        m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
             std::to_string(i) + "\r\n";
        // Prepending makes the closing lines come out in the reverse of the opening order.
        tail = "\r\n--b" + std::to_string(i) + "--\r\n" + tail;
    }
    return m + "Content-Type: text/plain\r\n\r\ninnermost words" + tail;
}

// Rows holding NUL bytes use the s literal so the std::string keeps everything after the first
// NUL. The subject "a\xEF\xBF\xBD" "b" is split so that b is not read as part of the hex escape.
const EmlRow kEmlRows[] = {
    {"MultipartWithoutItsBoundary",
     "Subject: lost\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n"
     "Hello, the text\r\nof a broken mail.\r\n",
     {{"subject", "lost"}, {"attachments", "0"}},
     "Hello, the text\nof a broken mail.\n",  // (the parser gives the lines LF ends)
     "boundary"},
    {"TextWithoutSubtypeIsPlainText",
     "Subject: t\r\nContent-Type: text\r\n\r\nplain words\r\n",
     {{"attachments", "0"}},
     "plain words\r\n",
     ""},
    {"HeaderBlockWithoutEmptyLine",
     "From: ann@example.org\r\nSubject: no gap\r\nThis line starts the body\r\nand this too\r\n",
     {{"subject", "no gap"}, {"from.address", "ann@example.org"}},
     "This line starts the body\r\nand this too\r\n",
     "header"},
    {"NulBytesInBodyAndSubject",
     "Subject: a\0b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx\0y\0z\r\n"s,
     {{"subject", "a\xEF\xBF\xBD" "b"}},
     "x\0y\0z\r\n"s,
     "NUL"},
    {"InvalidUtf8BecomesReplacementCharacter",
     "Subject: u\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
     "caf\xE9 \xFF ok\r\n",
     {},
     "caf\xEF\xBF\xBD \xEF\xBF\xBD ok\r\n",
     "U+FFFD"},
    {"DateWithoutSecondsKeepsItsMinute",
     "Subject: d\r\nDate: Tue, 01 Dec 2026 09:47 +0000\r\n\r\nbody\r\n",
     {{"submitted", "2026-12-01T09:47:00Z"}},
     "",
     ""},
    {"SenderNameWithEmptyAddress",
     "Subject: f\r\nFrom: Jo Example <>\r\n\r\nbody\r\n",
     {{"from", "Jo Example"}},
     "",
     ""},
    {"DeepNestingKeepsTheInnerTextAsAnAttachment",
     Nested(40),
     {{"attachments", "1"}, {"attachment.0.type", "message/rfc822"}},
     "",
     "nested"},
};

// Adds the row parameter to the EML fixture.
class HandsetEmlRows : public HandsetEml, public testing::WithParamInterface<EmlRow> {
protected:
    // PR_BODY through its stream (UTF-16LE) as UTF-8, every code unit kept.
    std::string BodyStream(const std::string& id)
    {
        // The "<no message>" and "<no body>" sentinels match no expected body, so a missing
        // message or body fails visibly.
        IMessage* m = Open<IMessage>(id);
        if (!m)
            return "<no message>";
        LPUNKNOWN unk = nullptr;
        std::string out = "<no body>";
        if (m->OpenProperty(PR_BODY, &IID_IStream, 0, 0, &unk) == S_OK) {
            auto* st = static_cast<IStream*>(unk);
            STATSTG info{};
            st->Stat(&info, STATFLAG_NONAME);
            // Sized from Stat; the results of Stat and Read are not checked.
            std::string raw(static_cast<size_t>(info.cbSize.QuadPart), '\0');
            ULONG got = 0;
            st->Read(raw.data(), static_cast<ULONG>(raw.size()), &got);
            std::u16string w;
            // Each pair of bytes becomes one code unit, low byte first; for example 78 00 gives
            // 'x'. NUL units stay because the u16string length is explicit, and an odd last byte
            // is dropped.
            for (size_t i = 0; i + 1 < raw.size(); i += 2)
                w.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                                  (static_cast<unsigned char>(raw[i + 1]) << 8)));
            out = WideToUtf8(w);
            st->Release();
        }
        m->Release();
        return out;
    }
};

TEST_P(HandsetEmlRows, KeepsWhatTheMailHolds)
{
    // For each row: write the MIME text, import it, check the show fields, compare the body and
    // its round trip, then check the notes.
    const EmlRow& row = GetParam();
    const std::string file = m_root + "/row.eml";
    {
        std::ofstream(file, std::ios::binary) << row.mime;
    }
    auto r = Handset({"import-eml", "Kavro Mail", "Inbox", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string id;
    ASSERT_TRUE(Unhex(Field(r.out, "entryid"), &id)) << r.out;
    const std::string shown = Handset({"show", Hex(id)}).out;
    for (const auto& f : row.shown)
        EXPECT_EQ(Field(shown, f.first), f.second) << f.first << "\n" << shown;
    if (!row.body.empty()) {
        EXPECT_EQ(BodyStream(id), row.body);
        // Exported and imported again, the body is the same, every byte of it (line ends
        // aside: a round trip through the export writes them as LF).
        auto lf = [](std::string t) {
            for (size_t at; (at = t.find("\r\n")) != std::string::npos;)
                t.erase(at, 1);
            return t;
        };
        const std::string out = m_root + "/row-out.eml";
        auto e = Handset({"export-eml", Hex(id), out});
        ASSERT_EQ(e.exitCode, 0) << e.err;
        auto again = Handset({"import-eml", "Kavro Mail", "Drafts", out});
        ASSERT_EQ(again.exitCode, 0) << again.err;
        std::string second;
        ASSERT_TRUE(Unhex(Field(again.out, "entryid"), &second)) << again.out;
        EXPECT_EQ(lf(BodyStream(second)), lf(row.body)) << ReadAll(out);
    }
    // An empty note means the import must report no notes at all, that is notes: 0.
    if (*row.note) {
        EXPECT_NE(r.out.find(row.note), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(Field(r.out, "notes"), "0") << r.out;
    }
    // Only the deep-nesting row checks the attachment's data, which must hold the innermost text.
    if (std::string(row.name) == "DeepNestingKeepsTheInnerTextAsAnAttachment") {
        EXPECT_NE(AttachmentData(id, 0).find("innermost words"), std::string::npos);
    }
}

// Each instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(Corpus, HandsetEmlRows, testing::ValuesIn(kEmlRows),
                         [](const testing::TestParamInfo<EmlRow>& i) { return std::string(i.param.name); });

// An attached message is exported as message/rfc822 with the message as it is (never
// base64, which RFC 2046 forbids there), and the stored ids and a bare sender address
// go out as they came in. Checked on the file's own bytes, not by reading it back.
TEST_F(HandsetEml, ExportKeepsAttachedMessagesIdsAndBareSenders)
{
    // An outer message with threading headers and an attached message in a message/rfc822 part.
    const std::string in =
        "From: ann@example.org\r\nTo: bob@example.org\r\nSubject: outer\r\n"
        "Message-ID: <outer.1@example.org>\r\nIn-Reply-To: <parent.9@example.org>\r\n"
        "References: <root.1@example.org> <parent.9@example.org>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
        "--m\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
        "--m\r\nContent-Type: message/rfc822\r\n\r\n"
        "From: carol@example.org\r\nSubject: Inner subject\r\n\r\ninner body\r\n"
        "--m--\r\n";
    const std::string file = m_root + "/outer.eml";
    {
        std::ofstream(file, std::ios::binary) << in;
    }
    const std::string id = Import("Inbox", file);
    auto r = Handset({"export-eml", Hex(id), "-"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string& out = r.out;
    // The export ends lines with LF. A bare sender stays bare, not written as a name followed by
    // the address in angle brackets.
    EXPECT_NE(out.find("From: ann@example.org\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("ann@example.org <"), std::string::npos) << out;
    EXPECT_NE(out.find("Message-Id: <outer.1@example.org>"), std::string::npos) << out;
    EXPECT_NE(out.find("In-Reply-To: <parent.9@example.org>"), std::string::npos) << out;
    EXPECT_NE(out.find("References: <root.1@example.org> <parent.9@example.org>"),
              std::string::npos)
        << out;
    // The attached message's part: its headers, then the inner message in clear.
    const size_t part = out.find("Content-Type: message/rfc822");
    ASSERT_NE(part, std::string::npos) << out;
    // The first blank line after the part's Content-Type ends that part's header block.
    size_t blank = out.find("\n\n", part);
    ASSERT_NE(blank, std::string::npos) << out.substr(part);
    const std::string partHeaders = out.substr(part, blank - part);
    EXPECT_EQ(partHeaders.find("base64"), std::string::npos) << partHeaders;
    EXPECT_NE(partHeaders.find("Content-Transfer-Encoding: 7bit"), std::string::npos)
        << partHeaders;
    EXPECT_EQ(out.compare(blank + 2, 23, "From: carol@example.org"), 0) << out.substr(blank);
    EXPECT_NE(out.find("Subject: Inner subject", blank), std::string::npos);
}

TEST_F(HandsetEml, BadFilesAndIdsAreRefused)
{
    // Exit 1 is for a missing or empty file, an unknown folder or store, and a well-formed ID that
    // names nothing. Exit 2 is for a missing file argument and a non-hex ID.
    const std::string empty = m_root + "/empty.eml";
    {
        std::ofstream(empty, std::ios::binary);
    }
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } const cases[] = {
        {{"import-eml", "Kavro Mail", "Inbox", m_root + "/missing.eml"}, 1},
        {{"import-eml", "Kavro Mail", "Inbox", empty}, 1},
        {{"import-eml", "Kavro Mail", "Nowhere", kFixtures + "/multipart.eml"}, 1},
        {{"import-eml", "No Store", "Inbox", kFixtures + "/multipart.eml"}, 1},
        {{"import-eml", "Kavro Mail", "Inbox"}, 2},
        {{"export-eml", std::string(48, '0'), m_root + "/x.eml"}, 1},
        {{"export-eml", "zz", m_root + "/x.eml"}, 2},
    };
    for (const auto& c : cases) {
        auto r = Handset(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << testing::PrintToString(c.args) << r.err;
    }
    // Nothing was created by the refused imports.
    EXPECT_EQ(Handset({"list", "Kavro Mail", "Inbox"}).out.rfind("messages: 0", 0), 0u);
}

// Damaged copies of the fixture (bytes changed, cut out and inserted at places a
// fixed generator picks) are imported or refused, never crash the tool, and what is
// imported can be shown and exported again.
TEST_F(HandsetEml, DamagedFilesAreImportedOrRefusedCleanly)
{
    const std::string original = ReadAll(kFixtures + "/multipart.eml");
    // A fixed seed makes the damage the same on every run.
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        // A linear congruential step. The bits from 8 up are reduced mod n, and n must not be 0,
        // which the !damaged.empty() test guarantees.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const std::string noise = "=?-\r\n;\"\x80\xff";
    for (int round = 0; round < 8; ++round) {
        std::string damaged = original;
        // Each round makes 1 to 30 edits: replace one byte, erase 1 to 40 bytes (erase stops at
        // the end), or insert one character taken from noise.
        for (uint32_t k = 0, edits = 1 + next(30); k < edits && !damaged.empty(); ++k) {
            const size_t at = next(static_cast<uint32_t>(damaged.size()));
            switch (next(3)) {
            case 0: damaged[at] = static_cast<char>(next(256)); break;
            case 1: damaged.erase(at, 1 + next(40)); break;
            default: damaged.insert(at, 1, noise[next(static_cast<uint32_t>(noise.size()))]);
            }
        }
        const std::string file = m_root + "/damaged" + std::to_string(round) + ".eml";
        {
            std::ofstream(file, std::ios::binary) << damaged;
        }
        auto r = Handset({"import-eml", "Kavro Mail", "Inbox", file});
        // A crash or a usage error gives any other exit code and fails the round.
        ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1) << round << ": " << r.err;
        if (r.exitCode == 0) {
            // The entryid field is already hex, so it goes to show and export-eml unchanged.
            const std::string id = Field(r.out, "entryid");
            EXPECT_EQ(Handset({"show", id}).exitCode, 0) << round;
            EXPECT_EQ(Handset({"export-eml", id, m_root + "/again.eml"}).exitCode, 0) << round;
        }
    }
}

}  // namespace

#endif
