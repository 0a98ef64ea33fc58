// HTML mail and attachments: the mail items built from MIME, the fetches of a
// whole mail and of attachment chunks, the mail a handset sends or drafts, and
// the item limit of the handset's account.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "Items/Directory.h"
#include "Items/FolderType.h"
#include "Items/Mail.h"
#include "Platform/CodePage.h"
#include "ServerHarness.h"
#include "tests/support/html_wire_vector.h"
#include "tools/kavro-server/MailBuilder.h"
#include "tools/kavro-server/MailStore.h"

using kstest::CScriptedHandset;
using kstest::CServerHarness;
namespace fs = std::filesystem;

namespace {

std::string Utf8(const CRMString& s)
{
    const WCHAR* w = s;
    return plat::WideToUtf8(std::u16string_view(w ? w : u"", static_cast<size_t>(s.GetLength())));
}

std::u16string Units(const CRMString& s)
{
    const WCHAR* w = s;
    return std::u16string(reinterpret_cast<const char16_t*>(w ? w : u""), static_cast<size_t>(s.GetLength()));
}

void MakeMaildir(const std::string& path)
{
    for (const char* sub : {"", "/cur", "/new", "/tmp"})
        fs::create_directories(path + sub);
}

void WriteMessage(const std::string& path, const std::string& text, time_t mtime)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, and no
    // later write can change the times set below.
    std::ofstream(path, std::ios::binary) << text;
    // Both access and modification time are set to `mtime`. In the newest-items test the four
    // messages get their Date headers the same way, so only these mtimes order them.
    utimbuf times{mtime, mtime};
    ::utime(path.c_str(), &times);
}

// Formats now minus `agoSeconds` in the layout of a Date header: weekday, day, month, year and
// time. The zone is always +0000 because gmtime_r yields UTC.
std::string DateAgo(time_t agoSeconds)
{
    const time_t t = ::time(nullptr) - agoSeconds;
    // gmtime_r fills the caller's struct rather than shared static storage.
    tm u {};
    ::gmtime_r(&t, &u);
    // The format produces about 31 characters, well inside 64.
    char text[64];
    std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S +0000", &u);
    return text;
}

// `n` bytes of a repeating pattern that base64 must carry intact.
std::string Pattern(size_t n)
{
    // Starting from n zero bytes keeps the indexing in range, and an n of zero returns an empty
    // string.
    std::string out(n, '\0');
    // Each byte is i*7 plus i/251, cut to a byte. So i=1 gives 7 and i=37 gives 259 & 0xFF = 3.
    // From i=251 the extra term shifts the sequence, so i=251 gives 1758 & 0xFF = 222. Byte 0 is
    // zero, so a NUL byte is carried too.
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return out;
}

// Encodes to base64 and breaks the text into CRLF-ended lines of at most 76 characters, as MIME
// body lines. For example, 300 bytes give 400 characters: five lines of 76 and a last one of 20.
std::string Base64(const std::string& bytes)
{
    // g_base64_encode returns newly allocated memory, which is released with g_free once it has
    // been copied into `out`.
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = text;
    g_free(text);
    std::string lines;
    // substr clamps at the end, so the last line takes whatever is left. Empty input gives no
    // lines at all.
    for (size_t i = 0; i < out.size(); i += 76)
        lines += out.substr(i, 76) + "\r\n";
    return lines;
}

// A message: text and HTML alternatives (the HTML in ISO-8859-1), two
// attachments of the given sizes and an attached message. Leaf parts in walk
// order: 1 text, 2 HTML, 3 first attachment, 4 second, 5 the message.
std::string RichMessage(const std::string& subject, size_t first, size_t second, const std::string& date)
{
    // The Message-ID is built from the subject, so two messages with the same subject share one.
    // The first attachment is named only by the RFC 2231 percent-encoded filename* parameter. The
    // second is named only by the Content-Type name parameter, and the attached message has no
    // name.
    return "From: bob@example.com\r\nTo: anna@example.com\r\nSubject: " + subject + "\r\nDate: " + date +
           "\r\nMessage-ID: <" + subject +
           "@x>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=M\r\n\r\n"
           "--M\r\nContent-Type: multipart/alternative; boundary=A\r\n\r\n"
           "--A\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlain text\r\n"
           "--A\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
           "<p>Gr=FC=DFe</p>\r\n--A--\r\n"
           "--M\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
           "filename*=utf-8''r%C3%A9sum%C3%A9.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Base64(Pattern(first)) +
           "--M\r\nContent-Type: image/png; name=\"pic.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Base64(Pattern(second)) +
           "--M\r\nContent-Type: message/rfc822\r\n\r\nFrom: c@example.com\r\nSubject: Inner\r\n\r\nInner body\r\n"
           "--M--\r\n";
}

// One attachment as the tests compare it, copied out of a CAttachment.
struct AttachmentView {
    uint64_t id;
    std::string name;
    std::string mime;
    // Holds the announced size, which is filled even when `data` is empty, e.g. 2000 for a
    // restricted second attachment.
    unsigned int size;
    // Set for attachments that are not carried inline; the tests expect empty data for those.
    bool restricted;
    std::string data;
};

// Reads every attachment through CAttachment::Get. A failed Get is recorded as a test failure, but
// the loop goes on.
std::vector<AttachmentView> Attachments(const CMail& mail)
{
    std::vector<AttachmentView> out;
    const CAttachmentArray& list = mail.GetAttachments();
    for (int i = 0; i < list.GetSize(); ++i) {
        const CAttachment& a = list[i];
        CRMString name, mime;
        unsigned char* data = nullptr;
        unsigned int size = 0;
        EXPECT_EQ(MESSAGE_ITEM_RET_OK, a.Get(name, mime, &data, &size));
        // A null data pointer yields an empty string, while the size that Get reported is still
        // kept.
        out.push_back({a.GetId(), Utf8(name), Utf8(mime), size, a.IsRestricted(),
                       data ? std::string(reinterpret_cast<char*>(data), size) : std::string()});
    }
    return out;
}

// Packing and unpacking are checked against a vector shared with the other end, so both sides
// encode HTML the same way.
TEST(MailBuilder, HtmlWireFormMatchesTheSharedGoldenVector)
{
    const CRMString packed = kserver::PackHtml(std::string(htmlwire::kUtf8, htmlwire::kUtf8Bytes));
    EXPECT_EQ(std::u16string(htmlwire::kPacked, htmlwire::kPackedUnits), Units(packed));
    EXPECT_EQ(std::string(htmlwire::kUtf8, htmlwire::kUtf8Bytes), kserver::UnpackHtml(packed));
    // An even byte count ends with a unit of zero; the unpacked text stops there.
    const CRMString even = kserver::PackHtml("<b>");
    // Each 16-bit unit holds two bytes, the first in the low byte. '<' 0x3C and 'b' 0x62 give
    // 0x623C, and the lone '>' gives 0x003E. With three bytes no zero unit follows.
    EXPECT_EQ(std::u16string(u"\x623C\x003E"), Units(kserver::PackHtml("<b>")));
    // Four bytes fill two units exactly, "</" as 0x2F3C and "b>" as 0x3E62, and then the zero unit
    // is appended.
    EXPECT_EQ((std::u16string{0x2F3C, 0x3E62, 0x0000}), Units(kserver::PackHtml("</b>")));
    EXPECT_EQ("</b>", kserver::UnpackHtml(kserver::PackHtml("</b>")));
    // The odd case also round-trips: the zero high byte of the last unit is not read as a
    // character.
    EXPECT_EQ("<b>", kserver::UnpackHtml(even));
}

// Builds mails from one file under five sets of limits and checks which parts come inline. The
// file holds a 300-byte attachment, a 2000-byte attachment and a small attached message.
TEST(MailBuilder, HtmlMailWithAttachmentsInlineOrRestrictedByTheRules)
{
    kstest::CTempDir dir;
    const std::string path = dir.Path() + "/msg";
    WriteMessage(path, RichMessage("rich", 300, 2000, "Tue, 1 Dec 2026 10:00:00 +0000"), 1700000000);
    // Read each row against the sizes 300 and 2000. An attachSize of 1000 admits 300 but not 2000.
    // A maxTotal of 2200 admits 300, but 300 + 2000 = 2300 exceeds it. A maxItem of 2000 cannot
    // hold the 2000-byte part along with the rest of the item. In every such row the attached
    // message still comes inline, so skipping one part does not stop later ones.
    struct Case {
        uint32_t attachSize, maxTotal, maxItem;
        bool firstInline, secondInline, messageInline;
    } const cases[] = {
        {0, 1 << 20, 120000, false, false, false},       // the handset's default: none inline
        {4096, 1 << 20, 120000, true, true, true},        // everything fits
        {1000, 1 << 20, 120000, true, false, true},       // the second is larger than one may be
        {4096, 2200, 120000, true, false, true},          // the running total leaves out the second
        {4096, 1 << 20, 2000, true, false, true},         // the second would overflow the block
    };
    for (const Case& c : cases) {
        // The trace prints the row's three limits, so a failure names its case.
        SCOPED_TRACE(testing::Message() << c.attachSize << "/" << c.maxTotal << "/" << c.maxItem);
        kserver::MailSource source{path, "", 1700000000, 0};
        source.attachSize = c.attachSize;
        source.maxAttachTotal = c.maxTotal;
        source.maxItemBytes = c.maxItem;
        std::unique_ptr<CMail> mail = kserver::MakeMail(source);
        ASSERT_TRUE(mail);
        ASSERT_EQ(1u, mail->Flags());   // a CHtmlMail
        EXPECT_TRUE(dynamic_cast<CHtmlMail*>(mail.get()));
        EXPECT_EQ("Plain text", Utf8(mail->GetBody()));
        // The HTML converted to UTF-8, packed.
        EXPECT_EQ("<p>Gr\xc3\xbc\xc3\x9f" "e</p>", kserver::UnpackHtml(mail->GetHtmlBody()));
        const std::vector<AttachmentView> a = Attachments(*mail);
        ASSERT_EQ(3u, a.size());
        // Ids are the leaf numbers from RichMessage's walk order. The text and HTML bodies, 1 and
        // 2, are not attachments, so the first attachment is 3.
        EXPECT_EQ(3u, a[0].id);
        EXPECT_EQ("r\xc3\xa9sum\xc3\xa9.bin", a[0].name);
        EXPECT_EQ("application/octet-stream", a[0].mime);
        EXPECT_EQ(300u, a[0].size);
        EXPECT_EQ(!c.firstInline, a[0].restricted);
        // Restricted attachments keep their name, type and size but carry no bytes.
        EXPECT_EQ(c.firstInline ? Pattern(300) : std::string(), a[0].data);
        EXPECT_EQ(4u, a[1].id);
        EXPECT_EQ("pic.png", a[1].name);
        EXPECT_EQ("image/png", a[1].mime);
        EXPECT_EQ(2000u, a[1].size);
        EXPECT_EQ(!c.secondInline, a[1].restricted);
        EXPECT_EQ(5u, a[2].id);
        // The attached message has no file name, so its name is made from the inner Subject plus
        // an .eml suffix.
        EXPECT_EQ("Inner.eml", a[2].name);
        EXPECT_EQ("message/rfc822", a[2].mime);
        EXPECT_EQ(!c.messageInline, a[2].restricted);
        // The item travels: its wire form reads back equal.
        std::vector<unsigned char> wire(mail->NeedSerializeSpace());
        // `size` goes in as the capacity reported by NeedSerializeSpace and is passed to
        // AssignItem as SerializeItem left it.
        unsigned int size = static_cast<unsigned int>(wire.size());
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, mail->SerializeItem(wire.data(), &size));
        CHtmlMail back;
        // Reading back into a CHtmlMail checks that the HTML and all three attachments, restricted
        // ones included, survive the wire form.
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, back.AssignItem(wire.data(), &size));
        EXPECT_EQ(kserver::UnpackHtml(mail->GetHtmlBody()), kserver::UnpackHtml(back.GetHtmlBody()));
        EXPECT_EQ(3, back.GetAttachments().GetSize());
    }
    // The attachment read for a fetch: decoded bytes, by id; the bodies are no attachments.
    kserver::AttachmentData data;
    // ReadAttachment addresses parts by the same ids and returns decoded bytes whatever inline
    // limits the loop above used.
    ASSERT_TRUE(kserver::ReadAttachment(path, 4, data));
    EXPECT_EQ(Pattern(2000), std::string(data.data.begin(), data.data.end()));
    EXPECT_EQ("pic.png", data.name);
    ASSERT_TRUE(kserver::ReadAttachment(path, 5, data));
    // For the attached message the data is the inner message text itself, found here by its body
    // line.
    EXPECT_NE(std::string::npos, std::string(data.data.begin(), data.data.end()).find("Inner body"));
    // Ids 1 and 2 are the two bodies and 6 lies past the last leaf, so all three fail.
    EXPECT_FALSE(kserver::ReadAttachment(path, 1, data));
    EXPECT_FALSE(kserver::ReadAttachment(path, 2, data));
    EXPECT_FALSE(kserver::ReadAttachment(path, 6, data));
}

// In an HTML-only message the text body is derived from the HTML, and the truncation size decides
// whether the HTML travels at all.
TEST(MailBuilder, HtmlOnlyMailGetsItsTextAsBodyAndLosesTheHtmlOverTheTruncationSize)
{
    kstest::CTempDir dir;
    const std::string path = dir.Path() + "/msg";
    WriteMessage(path,
                 "From: bob@example.com\r\nSubject: html\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
                 "In-Reply-To: <original@x>\r\n"
                 "Content-Type: text/html; charset=utf-8\r\n\r\n"
                 "<html><head><title>T</title><style>p{}</style></head><body><script>x()</script>"
                 "<p>Hello</p><p>world &amp; more</p></body></html>\r\n",
                 1700000000);
    kserver::MailSource source{path, "", 1700000000, 0};
    // The lookup gets the In-Reply-To id without angle brackets and returns the server id of the
    // message replied to, with 0 meaning none. Here 4242 marks the match.
    source.findMessageId = [](const std::string& id) { return id == "original@x" ? uint64_t{4242} : 0; };
    std::unique_ptr<CMail> mail = kserver::MakeMail(source);
    ASSERT_TRUE(mail);
    EXPECT_EQ(1u, mail->Flags());
    // Head, title, style and script content are dropped. Each paragraph becomes a line joined by
    // CRLF, and &amp; is decoded to &.
    EXPECT_EQ("Hello\r\nworld & more", Utf8(mail->GetBody()));
    // Mode 0 means nothing was cut under the default truncation.
    EXPECT_EQ(0u, mail->GetTrunkMode());
    EXPECT_EQ(4242u, mail->OrigRemoteId());
    EXPECT_EQ(0, mail->GetAttachments().GetSize());

    // Body and HTML above the truncation size: a plain mail, marked cut.
    source.truncate = 40;
    mail = kserver::MakeMail(source);
    ASSERT_TRUE(mail);
    EXPECT_EQ(0u, mail->Flags());
    EXPECT_FALSE(dynamic_cast<CHtmlMail*>(mail.get()));
    EXPECT_EQ("Hello\r\nworld & more", Utf8(mail->GetBody()));
    EXPECT_EQ(CMail::kTrunkBodyCut, mail->GetTrunkMode());
    // An unknown reply target leaves the orig remote id unset.
    source.findMessageId = [](const std::string&) { return uint64_t{0}; };
    // When there is no match the lookup returns 0, and that 0 becomes kNoOrigRemoteId rather than
    // a remote id of 0.
    EXPECT_EQ(CMail::kNoOrigRemoteId, kserver::MakeMail(source)->OrigRemoteId());
}

// ----- end to end -----

struct FetchHarness {
    // Gives the harness a configuring lambda. It points `root` at account 0's maildir, creates the
    // maildir, sets 1000-byte attachment chunks and adds one rich message with a 1500-byte and a
    // 2500-byte attachment. `more` can then change the config further.
    explicit FetchHarness(const std::function<void(kserver::ServerConfig&)>& more = {})
        : harness([&](kserver::ServerConfig& c) {
              // This assigns the member `root`. Because `root` is declared before `harness`, it is
              // already constructed whenever the harness calls this lambda, even from its own
              // constructor.
              root = c.accounts[0].maildir;
              MakeMaildir(root);
              c.attachmentChunk = 1000;
              WriteMessage(root + "/new/100.rich.host", RichMessage("rich", 1500, 2500, DateAgo(3600)), 1000000000);
              // `more` is captured by reference, so it is valid only while this constructor runs.
              if (more)
                  more(c);
          })
    {
    }
    // Must stay declared before `harness`, since members are constructed in declaration order.
    std::string root;
    CServerHarness harness;
};

// Acknowledges folders and mails until `mails` mails arrived; the handset ids
// by server id, folders included.
std::vector<std::unique_ptr<CFTAddCommand>> Accept(CScriptedHandset& handset, size_t mails,
                                                   std::map<uint64_t, uint64_t>& hids,
                                                   std::map<int, uint64_t>* folderSids = nullptr)
{
    std::vector<std::unique_ptr<CFTAddCommand>> got;
    // Handset ids continue after the ones already in `hids`, starting at 500, so a second call
    // never reuses ids from the first.
    uint64_t next = 500 + hids.size();
    while (got.size() < mails) {
        // Returns null after waiting 5000 with nothing received, which ends the loop. Callers then
        // get fewer than `mails` and can assert that no more came.
        auto add = handset.NextAs<CFTAddCommand>(5000);
        if (!add)
            break;
        auto* ack = new CFTAddAckCommand;
        // The ack starts from the descriptor as received; only Local is replaced with the
        // handset's new id.
        ack->m_Descr = add->ReceivedDescr();
        ack->m_Descr.Local = next++;
        // 1000 is the success result, the same value a successful Handshake returns.
        ack->m_Result = 1000;
        // Keyed by the server's id, which is Local on the received command. Folders are recorded
        // too, because later commands name a parent by its handset id.
        hids[add->m_Descr.Local] = ack->m_Descr.Local;
        handset.Send(ack);
        // Folders are acknowledged but neither counted nor returned.
        if (add->m_Descr.Type == ITEM_TYPE_FOLDER) {
            if (folderSids)
                (*folderSids)[static_cast<CDirectory*>(add->GetItem())->GetFolderType()] = add->m_Descr.Local;
        } else {
            got.push_back(std::move(add));
        }
    }
    return got;
}

// Builds a GET from the handset's side: `local` is the handset's id, `remote` the server's and
// `parent` the handset's id of the parent. For an attachment, `remote` is the part id and `offset`
// is where the chunk starts.
CFTGetCommand* Get(uint64_t local, uint64_t remote, uint64_t parent, uint32_t type, uint32_t flags, uint32_t offset)
{
    auto* get = new CFTGetCommand;
    get->m_Descr = ItemDescriptor{local, remote, parent, static_cast<MESSAGE_ITEM_TYPE>(type), DB_STATE_GET, flags};
    get->m_Offset = offset;
    return get;
}

// Pushes the rich message cut, then fetches the whole mail and its first attachment in two chunks,
// and checks which fetches are refused.
TEST(ServerFetch, WholeMailAndAttachmentChunksAreServed)
{
    FetchHarness h;
    CScriptedHandset handset(h.harness.Port());
    CMASyncRules rules;
    handset.Account().GetRulesForFolderType(FOLDER_TYPE_INBOX, rules);
    // 5 bytes keeps "Plain" out of "Plain text" in the pushed body.
    rules.m_nTruncateSize = 5;   // the pushed body is cut, the fetched one is whole
    handset.Account().SetRulesForFolderType(FOLDER_TYPE_INBOX, rules);
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x61, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    std::map<uint64_t, uint64_t> hids;
    auto mails = Accept(handset, 1, hids);
    ASSERT_EQ(1u, mails.size());
    // On a received ADD, Local is the server's mail id and Parent is the server's folder id.
    const uint64_t sid = mails[0]->m_Descr.Local;
    const uint64_t folderSid = mails[0]->m_Descr.Parent;
    auto* pushed = dynamic_cast<CMail*>(mails[0]->GetItem());
    ASSERT_TRUE(pushed);
    EXPECT_EQ("Plain", Utf8(pushed->GetBody()));
    EXPECT_EQ(0u, pushed->Flags());   // the HTML does not fit the truncation size
    const std::vector<AttachmentView> announced = Attachments(*pushed);
    ASSERT_EQ(3u, announced.size());
    for (const AttachmentView& a : announced)
        EXPECT_TRUE(a.restricted) << a.id;   // the handset's attachment size is 0
    EXPECT_EQ(1500u, announced[0].size);
    EXPECT_EQ(2500u, announced[1].size);
    const uint64_t hM = hids[sid], hF = hids[folderSid];

    // The whole mail: no cut, the HTML kept; the answer in the server's view.
    handset.Send(Get(hM, sid, hF, ITEM_TYPE_MAIL, CMail::kMailTransferWhole, 0));
    auto whole = handset.NextAs<CFTGetAckCommand>();
    ASSERT_TRUE(whole);
    EXPECT_EQ(1000u, whole->m_Result);
    EXPECT_EQ(1u, whole->m_LastChunk);
    // The answer swaps the ids: Local is the server's sid, Remote is the handset's hM and Parent
    // is the server's folder id.
    EXPECT_EQ((ItemDescriptor{sid, hM, folderSid, ITEM_TYPE_MAIL, DB_STATE_GET, CMail::kMailTransferWhole}),
              whole->m_Descr);
    auto* full = dynamic_cast<CHtmlMail*>(whole->GetItem());
    ASSERT_TRUE(full);
    EXPECT_EQ("Plain text", Utf8(full->GetBody()));
    EXPECT_EQ("<p>Gr\xc3\xbc\xc3\x9f" "e</p>", kserver::UnpackHtml(full->GetHtmlBody()));

    // 1500 bytes with chunks of 1000: two answers, the second asked for at its offset.
    const std::string first = Pattern(1500);
    // Asks for part 3, the 1500-byte first attachment, under handset id 77 and the handset's mail
    // id.
    handset.Send(Get(77, 3, hM, ITEM_TYPE_ATTACHMENT, 0, 0));
    auto chunk1 = handset.NextAs<CFTGetAckCommand>();
    ASSERT_TRUE(chunk1);
    EXPECT_EQ(1000u, chunk1->m_Result);
    // The parent was sent as hM and comes back as sid, translated to the server's id.
    EXPECT_EQ((ItemDescriptor{3, 77, sid, ITEM_TYPE_ATTACHMENT, DB_STATE_GET, 0}), chunk1->m_Descr);
    EXPECT_EQ(0u, chunk1->m_Offset);
    // 0 because 1000 of the 1500 bytes leave more to come.
    EXPECT_EQ(0u, chunk1->m_LastChunk);
    auto* part1 = dynamic_cast<CAttachment*>(chunk1->GetItem());
    ASSERT_TRUE(part1);
    EXPECT_EQ(CAttachment::kStateDownloaded, part1->GetStateFlags());
    EXPECT_EQ(3u, part1->GetId());
    EXPECT_EQ("r\xc3\xa9sum\xc3\xa9.bin", Utf8(part1->GetName()));
    ASSERT_EQ(1000u, part1->GetSize());
    std::string got(reinterpret_cast<char*>(part1->GetInfoStruct()->data), 1000);
    // The second chunk starts at offset 1000, right after the first 1000 bytes.
    handset.Send(Get(77, 3, hM, ITEM_TYPE_ATTACHMENT, 0, 1000));
    auto chunk2 = handset.NextAs<CFTGetAckCommand>();
    ASSERT_TRUE(chunk2);
    EXPECT_EQ(1000u, chunk2->m_Result);
    EXPECT_EQ(1000u, chunk2->m_Offset);
    EXPECT_EQ(1u, chunk2->m_LastChunk);
    auto* part2 = dynamic_cast<CAttachment*>(chunk2->GetItem());
    ASSERT_TRUE(part2);
    // Only the remaining 1500 - 1000 = 500 bytes come, and this chunk is marked last.
    ASSERT_EQ(500u, part2->GetSize());
    got.append(reinterpret_cast<char*>(part2->GetInfoStruct()->data), 500);
    EXPECT_EQ(first, got);

    // Refused with 1005 and no body: more than two chunks, a body part, an
    // unknown mail, a third chunk.
    struct Refusal {
        uint64_t id, parent;
        uint32_t offset;
    } const refusals[] = {{4, hM, 0}, {1, hM, 0}, {3, 999, 0}, {3, hM, 1200}, {3, hM, 1600}};
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(testing::Message() << r.id << " " << r.parent << " " << r.offset);
        handset.Send(Get(78, r.id, r.parent, ITEM_TYPE_ATTACHMENT, 0, r.offset));
        auto refused = handset.NextAs<CFTGetAckCommand>();
        ASSERT_TRUE(refused);
        EXPECT_EQ(1005u, refused->m_Result);
        // The refusal echoes the requested part id and handset id 78, in the server's view.
        EXPECT_EQ(r.id, refused->m_Descr.Local);
        EXPECT_EQ(78u, refused->m_Descr.Remote);
    }
    // None of the refused requests is logged as a violation.
    EXPECT_EQ(std::string::npos, h.harness.Events().find("violation"));
}

// Five mails exist: the rich one with mtime 1000000000 and four in cur/ with mtimes 1100000000 to
// 1100000003. With a limit of 2, only the two newest are pushed, newest first.
TEST(ServerFetch, OnlyTheNewestMaxNumberOfItemsToSyncAreServed)
{
    FetchHarness h([](kserver::ServerConfig& c) {
        const std::string root = c.accounts[0].maildir;
        for (int i = 0; i < 4; ++i)
            WriteMessage(root + "/cur/" + std::to_string(200 + i) + ".m.host:2,",
                         "From: b@example.com\r\nSubject: m" + std::to_string(i) + "\r\nDate: " + DateAgo(600) +
                             "\r\n\r\nx\r\n",
                         1100000000 + i);
    });
    CScriptedHandset handset(h.harness.Port());
    handset.Account().SetMaxNumberOfItemsToSync(2);
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x62, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    std::map<uint64_t, uint64_t> hids;
    // Asks for three, so Accept waits out its timeout and shows that no third mail follows.
    auto mails = Accept(handset, 3, hids);
    ASSERT_EQ(2u, mails.size());
    EXPECT_EQ("m3", Utf8(static_cast<CMail*>(mails[0]->GetItem())->GetSubject()));
    EXPECT_EQ("m2", Utf8(static_cast<CMail*>(mails[1]->GetItem())->GetSubject()));
}

// Sending and drafting: a second account receives local mail.
struct SendHarness {
    SendHarness()
        : harness([&](kserver::ServerConfig& c) {
              root = c.accounts[0].maildir;
              MakeMaildir(root);
              c.accounts[0].email = "anna@example.com";
              c.accounts[0].displayName = "Anna A";
              WriteMessage(root + "/new/100.orig.host",
                           "From: bob@example.com\r\nSubject: question\r\nMessage-ID: <q1@example.com>\r\nDate: " +
                               DateAgo(600) + "\r\n\r\nWell?\r\n",
                           1000000000);
              for (const char* name : {"bob", "carol"}) {
                  kserver::AccountConfig other = c.accounts[0];
                  other.name = name;
                  other.user = std::string(name) + "-user";
                  other.email = std::string(name) + "@example.com";
                  // The maildir lies beside the state directory, outside account 0's maildir.
                  other.maildir = c.state + "/../" + name;
                  MakeMaildir(other.maildir);
                  c.accounts.push_back(other);
              }
              // The paths are read by index after the loop, because push_back may have moved the
              // vector's elements.
              bob = c.accounts[1].maildir;
              carol = c.accounts[2].maildir;
          })
    {
    }
    std::string root, bob, carol;
    CServerHarness harness;
};

// Lists a directory's entries. A missing directory gives an empty list instead of the exception
// directory_iterator would throw. The order is unspecified, so tests index only a single entry.
std::vector<std::string> Files(const std::string& dir)
{
    std::vector<std::string> out;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir))
            out.push_back(e.path().string());
    return out;
}

TEST(ServerFetch, SentMailCarriesEveryPartAndIsDeliveredToLocalRecipients)
{
    SendHarness h;
    CScriptedHandset handset(h.harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x63, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    std::map<uint64_t, uint64_t> hids;
    std::map<int, uint64_t> folders;
    auto mails = Accept(handset, 1, hids, &folders);
    ASSERT_EQ(1u, mails.size());
    const uint64_t question = mails[0]->m_Descr.Local;
    ASSERT_TRUE(folders.count(FOLDER_TYPE_OUTBOX));

    const std::string blob = Pattern(700);
    // Builds a fresh ADD on each call, so a second send repeats the same command with handset id
    // 900.
    auto reply = [&] {
        auto* add = new CFTAddCommand;
        // The parent is the handset's id for the outbox, and the server id is not known yet.
        add->m_Descr = ItemDescriptor{900, UNDEFINED_KEY, hids[folders[FOLDER_TYPE_OUTBOX]], ITEM_TYPE_MAIL,
                                      DB_STATE_ADD, 0};
        auto* mail = new CHtmlMail;
        CStringArray to, cc, bcc;
        // Bob's address has a display name and an upper-case local part, yet it still reaches
        // bob's maildir. The Cc address belongs to no account.
        CRMString bob("\"Bob B\" <BOB@example.com>"), ext("x@elsewhere.example"), carol("carol@example.com");
        to.Add(bob);
        cc.Add(ext);
        bcc.Add(carol);
        mail->SetTo(to);
        mail->SetCc(cc);
        mail->SetBcc(bcc);
        mail->SetSubject(CRMString("Re: question"));
        mail->SetBody(CRMString("Yes."));
        mail->SetHtmlBody(kserver::PackHtml("<p>Yes.</p>"));
        // Uses the question's server id, which the Sent copy turns into the question's Message-ID
        // in its In-Reply-To line.
        mail->SetOrigRemoteId(question);
        CAttachment attachment(0, 1);
        EXPECT_EQ(MESSAGE_ITEM_RET_OK, attachment.Add(CRMString("data.bin"), CRMString("application/x-test"),
                                                      reinterpret_cast<const unsigned char*>(blob.data()), 700));
        mail->GetAttachments().Add(attachment);
        // Announced with size 99 but no bytes, like a restricted attachment the handset never
        // downloaded.
        CAttachment restricted(0, 2);
        EXPECT_EQ(MESSAGE_ITEM_RET_OK,
                  restricted.Add(CRMString("far.bin"), CRMString("application/x-test"), nullptr, 99));
        mail->GetAttachments().Add(restricted);
        add->SetItem(mail);
        return add;
    };
    handset.Send(reply());
    auto ack = handset.NextAs<CFTAddAckCommand>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(1000u, ack->m_Result);
    // A DELETE follows the ack; its descriptor is not checked here.
    ASSERT_TRUE(handset.NextAs<CFTDeleteCommand>());

    const std::vector<std::string> sent = Files(h.root + "/.Sent/cur");
    ASSERT_EQ(1u, sent.size());
    kserver::InitMime();
    const std::string text = kstest::ReadFile(sent[0]);
    EXPECT_NE(std::string::npos, text.find("From: Anna A <anna@example.com>")) << text;
    EXPECT_NE(std::string::npos, text.find("In-Reply-To: <q1@example.com>"));
    // The Sent copy keeps its Bcc line, unlike the delivered copies below.
    EXPECT_NE(std::string::npos, text.find("Bcc: carol@example.com"));
    EXPECT_NE(std::string::npos, text.find("Cc: x@elsewhere.example"));
    EXPECT_EQ(std::string::npos, text.find("far.bin"));   // its bytes are not on the handset
    // Read back through the mail builder: text, HTML and the attachment's bytes.
    kserver::MailSource source{sent[0], "S", 0, 0};
    source.attachSize = 1 << 20;
    source.maxAttachTotal = 1 << 20;
    std::unique_ptr<CMail> back = kserver::MakeMail(source);
    ASSERT_TRUE(back);
    EXPECT_EQ("Yes.", Utf8(back->GetBody()));
    EXPECT_EQ("<p>Yes.</p>", kserver::UnpackHtml(back->GetHtmlBody()));
    const std::vector<AttachmentView> parts = Attachments(*back);
    // Only data.bin remains, because far.bin was left out of the message.
    ASSERT_EQ(1u, parts.size());
    EXPECT_EQ("data.bin", parts[0].name);
    EXPECT_EQ("application/x-test", parts[0].mime);
    EXPECT_EQ(blob, parts[0].data);
    EXPECT_NE(std::string::npos, text.find("Content-Transfer-Encoding: base64"));

    // One copy in each local recipient's new/, with a Received: line and no Bcc.
    for (const std::string& box : {h.bob, h.carol}) {
        SCOPED_TRACE(box);
        const std::vector<std::string> delivered = Files(box + "/new");
        ASSERT_EQ(1u, delivered.size());
        const std::string copy = kstest::ReadFile(delivered[0]);
        // A find result of 0 means the copy begins with the Received line.
        EXPECT_EQ(0u, copy.find("Received: by kavro-server with local delivery; "));
        EXPECT_EQ(std::string::npos, copy.find("Bcc:"));
        EXPECT_NE(std::string::npos, copy.find("Subject: Re: question"));
    }
    // The same ADD again delivers nothing more.
    handset.Send(reply());
    auto second = handset.NextAs<CFTAddAckCommand>();
    ASSERT_TRUE(second);
    // The repeat is answered with the first ack's descriptor.
    EXPECT_EQ(ack->m_Descr, second->m_Descr);
    EXPECT_EQ(1u, Files(h.bob + "/new").size());
    EXPECT_EQ(1u, Files(h.root + "/.Sent/cur").size());
    EXPECT_EQ(std::string::npos, h.harness.Events().find("violation"));
}

TEST(ServerFetch, DraftIsStoredOnceWithTheDraftFlagAndNotPushedBack)
{
    SendHarness h;
    CScriptedHandset handset(h.harness.Port());
    // Eleven entries, one per folder type. The drafts type must be among the set entries, as
    // asserted after login.
    int kinds[11] = {0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    handset.Account().SetFolderTypesToSync(kinds);
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x64, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    std::map<uint64_t, uint64_t> hids;
    std::map<int, uint64_t> folders;
    ASSERT_EQ(1u, Accept(handset, 1, hids, &folders).size());
    ASSERT_TRUE(folders.count(FOLDER_TYPE_DRAFTS));
    const uint64_t draftsSid = folders[FOLDER_TYPE_DRAFTS];

    auto draft = [&] {
        auto* add = new CFTAddCommand;
        add->m_Descr = ItemDescriptor{910, UNDEFINED_KEY, hids[draftsSid], ITEM_TYPE_MAIL, DB_STATE_ADD, 0};
        auto* mail = new CMail;
        mail->SetSubject(CRMString("Half done"));
        mail->SetBody(CRMString("Dear"));
        add->SetItem(mail);   // no recipient yet: a draft may have none
        return add;
    };
    handset.Send(draft());
    auto ack = handset.NextAs<CFTAddAckCommand>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(1000u, ack->m_Result);
    // Local is an id the server allocated, at or above kFirstServerId, while Remote echoes the
    // handset's 910.
    EXPECT_GE(ack->m_Descr.Local, kserver::kFirstServerId);
    EXPECT_EQ(910u, ack->m_Descr.Remote);
    EXPECT_EQ(draftsSid, ack->m_Descr.Parent);
    const std::vector<std::string> stored = Files(h.root + "/.Drafts/cur");
    ASSERT_EQ(1u, stored.size());
    // The file name ends in the Maildir info ":2,D", which carries the draft flag.
    EXPECT_EQ(":2,D", stored[0].substr(stored[0].size() - 4));
    EXPECT_NE(std::string::npos, kstest::ReadFile(stored[0]).find("Subject: Half done"));

    handset.Send(draft());
    auto again = handset.NextAs<CFTAddAckCommand>();
    ASSERT_TRUE(again);
    EXPECT_EQ(ack->m_Descr, again->m_Descr);
    EXPECT_EQ(1u, Files(h.root + "/.Drafts/cur").size());
    // The stored draft is the handset's own: a rescan pushes nothing.
    h.harness.Server().RescanAccount(kstest::kUser);
    EXPECT_FALSE(handset.NextAs<CFTAddCommand>(1500));
    // Removed on the server: the handset is told to delete it.
    fs::remove(stored[0]);
    h.harness.Server().RescanAccount(kstest::kUser);
    auto del = handset.NextAs<CFTDeleteCommand>(5000);
    ASSERT_TRUE(del);
    // The DELETE names the server's id as Local and the handset's 910 as Remote.
    EXPECT_EQ((ItemDescriptor{ack->m_Descr.Local, 910, draftsSid, ITEM_TYPE_MAIL, DB_STATE_DELETE, 0}), del->m_Descr);
}

}  // namespace

namespace {

TEST(ServerFetch, MailDroppedIntoTheMaildirIsPushedWithoutARescan)
{
    // A rescan interval of 3600 keeps periodic rescans out of the test's time span, so the new
    // mail has to be noticed in new/ directly.
    FetchHarness h([](kserver::ServerConfig& c) { c.rescanInterval = 3600; });
    CScriptedHandset handset(h.harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x65, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    std::map<uint64_t, uint64_t> hids;
    ASSERT_EQ(1u, Accept(handset, 1, hids).size());
    // Delivered the Maildir way: written in tmp/, renamed into new/.
    WriteMessage(h.root + "/tmp/300.dropped.host",
                 "From: b@example.com\r\nSubject: dropped\r\nDate: " + DateAgo(60) + "\r\n\r\nx\r\n", ::time(nullptr));
    fs::rename(h.root + "/tmp/300.dropped.host", h.root + "/new/300.dropped.host");
    // Accept continues the handset ids after the first mail's, because `hids` already holds them.
    auto mails = Accept(handset, 1, hids);
    ASSERT_EQ(1u, mails.size());
    EXPECT_EQ("dropped", Utf8(static_cast<CMail*>(mails[0]->GetItem())->GetSubject()));
}

}  // namespace
