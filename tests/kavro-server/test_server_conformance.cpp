// Handset messages checked by the server's own rules, and UPDATE WHOLE of the
// handset's mail and account.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Items/Directory.h"
#include "Items/Mail.h"
#include "ServerHarness.h"

using kstest::Bytes;
using kstest::CScriptedHandset;
using kstest::CServerHarness;
namespace fs = std::filesystem;

namespace {

// Appends v as four bytes, least significant first; 0x0102 gives 02 01 00 00.
void Put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds a message field by field: the command, then local, remote and parent as low and high
// 32-bit halves, then type, state and flags. That makes 40 bytes. resize then pads with zeros or
// cuts to size, so a size one away from the right one gives a wrong-size message of otherwise
// valid content.
Bytes Message(uint32_t command, uint64_t local, uint64_t remote, uint64_t parent, uint32_t type, uint32_t state,
              uint32_t flags, size_t size)
{
    Bytes b;
    Put32(b, command);
    for (uint64_t v : {local, remote, parent}) {
        Put32(b, static_cast<uint32_t>(v));
        Put32(b, static_cast<uint32_t>(v >> 32));
    }
    Put32(b, type);
    Put32(b, state);
    Put32(b, flags);
    b.resize(size, 0);
    return b;
}

// root is declared before harness, so it already exists when the harness's configuration callback
// fills it in.
struct MailServer {
    MailServer()
        : harness([this](kserver::ServerConfig& c) {
              root = c.accounts[0].maildir;
              for (const char* sub : {"", "/cur", "/new", "/tmp"})
                  fs::create_directories(root + sub);
              // The Date header is set 600 seconds in the past, written in UTC in the usual
              // mail-header form.
              const time_t t = ::time(nullptr) - 600;
              tm u{};
              ::gmtime_r(&t, &u);
              char date[64];
              std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S +0000", &u);
              std::ofstream(root + "/new/100.m.host") << "From: b@example.com\r\nSubject: s\r\nDate: " << date
                                                     << "\r\n\r\nbody\r\n";
          })
    {
    }
    std::string root;
    CServerHarness harness;
};

// Logs in, agrees on a database and acknowledges the folders and the mail;
// returns the mail's server id (0 on failure).
uint64_t Ready(CScriptedHandset& handset, uint32_t identity)
{
    // NTW_INTERFACE_RET_STATUS is the login's success and 1000 the DBID ACK's accepting result;
    // any other outcome returns 0.
    if (handset.Login() != NTW_INTERFACE_RET_STATUS || handset.Handshake(7, identity, true) != 1000 ||
        !handset.NextAs<CFTInitCRCCommand>())
        return 0;
    // Handset ids start at 500, and each acknowledged ADD takes the next one.
    uint64_t hid = 500, mail = 0;
    // The loop ends when no ADD arrives within 1500 ms. A command of another type also ends it,
    // and NextAs drops that command.
    while (auto add = handset.NextAs<CFTAddCommand>(1500)) {
        auto* ack = new CFTAddAckCommand;
        ack->m_Descr = add->ReceivedDescr();
        ack->m_Descr.Local = hid++;
        ack->m_Result = 1000;
        handset.Send(ack);
        // Local of the server's ADD is the server's id, which later messages send as Remote; the
        // last mail's id seen is kept.
        if (add->m_Descr.Type == ITEM_TYPE_MAIL)
            mail = add->m_Descr.Local;
    }
    return mail;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Searching again from at + 1 counts overlapping matches too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(ServerConformance, MessagesOfTheWrongSizeAreViolationsAnsweredNegatively)
{
    MailServer s;
    CScriptedHandset handset(s.harness.Port());
    const uint64_t mail = Ready(handset, 0x81);
    ASSERT_NE(0u, mail);
    struct Case {
        const char* name;
        Bytes message;
        uint32_t answer;     // the command id of the negative answer; 0: none
        const char* text;
    };
    // Each message is a real command at a wrong size. answer is the command id of the negative
    // reply, and text is the event the server must record.
    const Case cases[] = {
        // An UPDATE READ of 42 bytes that would mark the mail read.
        {"UPDATE READ 42", Message(3, 600, mail, 900, 0, 2, CMail::kMailRead, 42), 8, "UPDATE READ of 42 bytes"},
        {"DELETE 44", Message(1, 600, mail, 900, 0, 3, 0, 44), 6, "DELETE of 44 bytes"},
        {"GET 52", Message(4, 600, mail, 900, 0, 4, 0x400, 52), 9, "GET of 52 bytes"},
        {"DELETE ACK 48", Message(6, 600, mail, 900, 0, 3, 0, 48), 0, "DELETE ACK of 48 bytes"},
        {"PD ACK 12", [] { Bytes b; Put32(b, 11); Put32(b, 1); Put32(b, 0); return b; }(), 0, "PD ACK of 12 bytes"},
        // Four bytes beyond its empty payload.
        {"ADD ACK payload", [&] { Bytes b = Message(5, 600, mail, 900, 0, 1, 0, 40); Put32(b, 1000); Put32(b, 0);
                                  Put32(b, 0); return b; }(), 0, "ADD ACK of 52 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handset.SendRaw(c.message);
        // Commands that carry a result get a negative answer with 1001, a GET gets one with 1005,
        // and acknowledgements get no answer at all.
        if (c.answer != 0) {
            auto answer = handset.Next(5000);
            ASSERT_TRUE(answer);
            EXPECT_EQ(c.answer, static_cast<uint32_t>(answer->GetCommand()));
            if (auto* r = dynamic_cast<CFTResultAckCommand*>(answer.get())) {
                EXPECT_EQ(1001u, r->m_Result);
            }
            if (auto* g = dynamic_cast<CFTGetAckCommand*>(answer.get())) {
                EXPECT_EQ(1005u, g->m_Result);
            }
        }
        // The events file may be written after the answer arrives, so it is polled.
        EXPECT_TRUE(kstest::WaitFor([&] { return s.harness.Events().find(c.text) != std::string::npos; }, 3000))
            << s.harness.Events();
    }
    // None of them was acted upon: the mail is neither read nor deleted.
    EXPECT_TRUE(fs::exists(s.root + "/new/100.m.host"));
    // The same commands at their right sizes are served.
    handset.SendRaw(Message(3, 600, mail, 900, 0, 2, CMail::kMailRead, 41));
    // The accepted size of UPDATE READ is one byte beyond the 40-byte header. The server then
    // moves the mail into cur with the Maildir info suffix :2,S, where S means seen.
    auto ack = handset.NextAs<CFTUpdateReadAckCommand>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(1000u, ack->m_Result);
    EXPECT_TRUE(fs::exists(s.root + "/cur/100.m.host:2,S"));
    // There is exactly one violation per case, and the accepted command added none.
    EXPECT_EQ(std::size(cases), Count(s.harness.Events(), "\"violation\""));
}

TEST(ServerConformance, UpdateWholeOfAMailAppliesItsReadStateAndOfTheAccountItsRules)
{
    MailServer s;
    CScriptedHandset handset(s.harness.Port());
    const uint64_t mail = Ready(handset, 0x82);
    ASSERT_NE(0u, mail);
    struct Step {
        bool read;
        const char* file;
    };
    // Marking the mail read gives the S flag; marking it unread leaves an empty flag list after
    // :2,.
    for (const Step& step : {Step{true, "/cur/100.m.host:2,S"}, Step{false, "/cur/100.m.host:2,"}}) {
        auto* update = new CFTUpdateWholeCommand;
        // 600 is the handset's id, mail is the server's id and 900 is the parent, in the handset's
        // view.
        update->m_Descr = ItemDescriptor{600, mail, 900, ITEM_TYPE_MAIL, DB_STATE_UPDATE, 0};
        auto* item = new CMail;
        item->SetSubject(CRMString("s"));
        item->SetMailFlags(step.read ? CMail::kMailRead : 0);
        update->SetItem(item);
        handset.Send(update);
        auto ack = handset.NextAs<CFTUpdateWholeAckCommand>();
        ASSERT_TRUE(ack);
        EXPECT_EQ(1000u, ack->m_Result);
        // In the server's view, echoing the handset's type, state and flags.
        EXPECT_EQ((ItemDescriptor{mail, 600, 900, ITEM_TYPE_MAIL, DB_STATE_UPDATE, 0}), ack->m_Descr);
        EXPECT_TRUE(fs::exists(s.root + step.file)) << step.file;
    }
    // An unknown mail: 1001.
    auto* unknown = new CFTUpdateWholeCommand;
    // mail + 1000 is an id the server never sent, so the update is refused.
    unknown->m_Descr = ItemDescriptor{601, mail + 1000, 900, ITEM_TYPE_MAIL, DB_STATE_UPDATE, 0};
    unknown->SetItem(new CMail);
    handset.Send(unknown);
    auto refused = handset.NextAs<CFTUpdateWholeAckCommand>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(1001u, refused->m_Result);
    // The account: its new rules apply on this connection (subfolders wanted
    // now; the handset's first account had flag bit 0 set).
    auto* account = new CFTUpdateWholeCommand;
    account->m_Descr = ItemDescriptor{7, 7, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT, DB_STATE_UPDATE, 0};
    auto* a = new CMAAccount(handset.Account());
    a->SetLocal(7);
    a->SetFlags(0);
    account->SetItem(a);
    handset.Send(account);
    auto accountAck = handset.NextAs<CFTUpdateWholeAckCommand>();
    ASSERT_TRUE(accountAck);
    EXPECT_EQ(1000u, accountAck->m_Result);
    // The Maildir++ subfolder .Projects is created only after the account's new rules apply; the
    // server then sends its ADD as a folder named without the dot.
    for (const char* sub : {"/.Projects/tmp", "/.Projects/new", "/.Projects/cur"})
        fs::create_directories(s.root + sub);
    auto folder = handset.NextAs<CFTAddCommand>(5000);
    ASSERT_TRUE(folder);
    auto* dir = dynamic_cast<CDirectory*>(folder->GetItem());
    ASSERT_TRUE(dir);
    EXPECT_EQ(CRMString("Projects"), dir->GetName());
    // None of these updates counts as a violation.
    EXPECT_EQ(std::string::npos, s.harness.Events().find("violation"));
}
