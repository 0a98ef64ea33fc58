// The scripted mode: the control command parser, the control socket's actions
// as a handset sees them, script rules, and flow control (window, resends).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "Items/Mail.h"
#include "ServerHarness.h"
#include "tools/kavro-server/ControlCommand.h"

using kstest::Bytes;
using kstest::CScriptedHandset;
using kstest::CServerHarness;
namespace fs = std::filesystem;

namespace {

TEST(ControlCommand, ParsesEveryActionAndRefusesBadOnes)
{
    struct Case {
        const char* line;
        bool ok;
        kserver::ControlKind kind;
        uint64_t number;
        const char* text;
        const char* user;
    };
    using K = kserver::ControlKind;
    // Good lines check kind, number, text and user. Bad ones carry placeholder fields that are
    // never compared. read 1099511627777 is 2^40 + 1, so numbers must parse wider than 32 bits.
    // error 70000 is refused while 500 and 0 are taken. status 2 is refused. send-raw needs an
    // even count of hex digits.
    const Case cases[] = {
        {"push", true, K::Push, 0, "", ""},
        {"push user anna", true, K::Push, 0, "", "anna"},
        {"drop", true, K::Drop, 0, "", ""},
        {"reset", true, K::Reset, 0, "", ""},
        {"error 500", true, K::Error, 500, "", ""},
        {"status 1", true, K::Status, 1, "", ""},
        {"redirect host.example:8443", true, K::Redirect, 0, "host.example:8443", ""},
        {"wipe", true, K::Wipe, 0, "", ""},
        {"password", true, K::Password, 0, "", ""},
        {"password Your mail password", true, K::Password, 0, "Your mail password", ""},
        {"kick Account suspended user bob", true, K::Kick, 0, "Account suspended", "bob"},
        {"send-block 0a0B", true, K::SendBlock, 0, "", ""},
        {"send-raw 00030000", true, K::SendRaw, 0, "", ""},
        {"delay-acks 250", true, K::DelayAcks, 250, "", ""},
        {"reject-login on", true, K::RejectLogin, 1, "", ""},
        {"read 1099511627777", true, K::Read, 1099511627777ull, "", ""},
        {"unread 5", true, K::Unread, 5, "", ""},
        {"delete 6", true, K::Delete, 6, "", ""},
        {"error 70000", false, K::Push, 0, "", ""},
        {"status 2", false, K::Push, 0, "", ""},
        {"redirect evil/path", false, K::Push, 0, "", ""},
        {"redirect host:0", false, K::Push, 0, "", ""},
        {"send-raw 0g", false, K::Push, 0, "", ""},
        {"send-raw 123", false, K::Push, 0, "", ""},
        {"kick", false, K::Push, 0, "", ""},
        {"drop now", false, K::Push, 0, "", ""},
        {"read x", false, K::Push, 0, "", ""},
        {"launch", false, K::Push, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        kserver::ControlAction a;
        std::string error;
        // A refused line returns false and must leave an error text.
        ASSERT_EQ(c.ok, kserver::ParseControlCommand(c.line, a, error)) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(c.kind, a.kind);
        EXPECT_EQ(c.number, a.number);
        EXPECT_EQ(c.text, a.text);
        EXPECT_EQ(c.user, a.user);
    }
    kserver::ControlAction raw;
    std::string error;
    // Hex digits of either case give one byte per pair, in order.
    ASSERT_TRUE(kserver::ParseControlCommand("send-raw 00030A0b", raw, error));
    EXPECT_EQ((Bytes{0, 3, 0x0a, 0x0b}), raw.bytes);
}

// A server with a control socket and a handset past the handshake.
struct Controlled {
    // The callback sets the control path before calling edit, so edit can still change it. control
    // is declared before harness, so the string exists when the callback writes it.
    explicit Controlled(const std::function<void(kserver::ServerConfig&)>& edit = {})
        : harness([&](kserver::ServerConfig& c) {
              control = c.state + ".ctl";
              c.control = control;
              if (edit)
                  edit(c);
          })
    {
        // The handset is made only after the server runs, since it needs the bound port.
        handset = std::make_unique<CScriptedHandset>(harness.Port());
        EXPECT_EQ(NTW_INTERFACE_RET_STATUS, handset->Login());
        EXPECT_EQ(1000u, handset->Handshake(7, 0x71, true));
        EXPECT_TRUE(handset->NextAs<CFTInitCRCCommand>());
    }
    std::string Command(const std::string& line) { return kstest::ControlCommand(control, line); }

    std::string control;
    CServerHarness harness;
    std::unique_ptr<CScriptedHandset> handset;
};

TEST(ServerControl, SocketIsPrivateAndAnswersErrors)
{
    Controlled c;
    // The socket file must be private: mode 0600 with no group or other bits.
    struct stat st {};
    ASSERT_EQ(0, ::stat(c.control.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // An unknown word is echoed back after the error prefix.
    EXPECT_EQ("error unknown command: launch", c.Command("launch"));
    // kick aimed at a user with no session answers with an error instead of ok.
    EXPECT_EQ("error no session", c.Command("kick hello user nobody"));
    // read checks that the mail exists and names the id it could not find.
    EXPECT_EQ("error no such mail 12345", c.Command("read 12345"));
}

TEST(ServerControl, KickSendsAMapiResultPd)
{
    Controlled c;
    ASSERT_EQ("ok", c.Command("kick Account suspended"));
    // The kick arrives as PD type 11 at priority 50. Its data is a 32-bit code, a 32-bit byte
    // count, and then the text at offset 8.
    auto kick = c.handset->NextAs<CFTPDCommand>();
    ASSERT_TRUE(kick);
    EXPECT_EQ(11u, kick->m_PD.m_nCmdTypeID);
    EXPECT_EQ(50u, kick->m_PD.m_nPriority);
    DWORD code = 1, bytes = 0;
    ASSERT_TRUE(kick->m_PD.GetU32(0, code));
    ASSERT_TRUE(kick->m_PD.GetU32(4, bytes));
    EXPECT_EQ(0u, code);
    // The byte count must cover exactly the rest of the data.
    EXPECT_EQ(kick->m_PD.GetLength(), 8 + bytes);
    EXPECT_TRUE(kick->m_PD.GetText(8) == CRMString("Account suspended"));
}

TEST(ServerControl, PasswordRequestAsksAgainUntilRight)
{
    Controlled c([](kserver::ServerConfig& config) { config.accounts[0].mailboxPassword = "m41l"; });
    ASSERT_EQ("ok", c.Command("password Mail password for anna"));
    auto ask = c.handset->NextAs<CFTPDCommand>();
    ASSERT_TRUE(ask);
    EXPECT_EQ(8u, ask->m_PD.m_nCmdTypeID);
    // The request is PD type 8 whose text starts at offset 0.
    EXPECT_TRUE(ask->m_PD.GetText(0) == CRMString("Mail password for anna"));

    // Builds the handset's answer as type-8 PD data: each character is followed by a zero byte,
    // and when terminated two more zero bytes are added, so "guess" gives 12 bytes.
    auto answer = [&](const char* text, DWORD id, bool terminated = true) {
        std::vector<uint8_t> data;
        for (const char* p = text; *p; ++p) {
            data.push_back(static_cast<uint8_t>(*p));
            data.push_back(0);
        }
        if (terminated) {
            data.push_back(0);
            data.push_back(0);
        }
        c.handset->Send(CScriptedHandset::Pd(id, 50, 8, data));
    };
    // Every answer PD is acknowledged by its own id before the server asks again.
    answer("guess", 301);
    auto ack = c.handset->NextAs<CFTPDAckCommand>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(301u, ack->m_nID);
    auto again = c.handset->NextAs<CFTPDCommand>();
    ASSERT_TRUE(again);
    // A wrong answer brings back the fixed retry text.
    EXPECT_TRUE(again->m_PD.GetText(0) == CRMString("Wrong password, try again"));
    // The right text without its terminator inside the data is no answer.
    answer("m41l", 303, false);
    // The unterminated answer is still acknowledged, but it counts as wrong and is recorded as an
    // event.
    ack = c.handset->NextAs<CFTPDAckCommand>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(303u, ack->m_nID);
    again = c.handset->NextAs<CFTPDCommand>();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->m_PD.GetText(0) == CRMString("Wrong password, try again"));
    // The event may be written after the handset already has the new request, so it is polled.
    EXPECT_TRUE(kstest::WaitFor([&] { return c.harness.Events().find("without a terminated text") != std::string::npos; }));
    answer("m41l", 302);
    ack = c.handset->NextAs<CFTPDAckCommand>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(302u, ack->m_nID);
    // After the right answer, no further request comes within 500 ms.
    EXPECT_FALSE(c.handset->Next(500));
    // Neither tried password may appear in the log or the events.
    const std::string log = c.harness.LogText() + c.harness.Events();
    EXPECT_EQ(std::string::npos, log.find("m41l"));
    EXPECT_EQ(std::string::npos, log.find("guess"));
}

TEST(ServerControl, WipeIsAcknowledgedWithTheFinalPd)
{
    Controlled c;
    ASSERT_EQ("ok", c.Command("wipe"));
    auto wipe = c.handset->NextAs<CFTPDCommand>();
    ASSERT_TRUE(wipe);
    // The wipe request is PD type 14 at priority 100.
    EXPECT_EQ(14u, wipe->m_PD.m_nCmdTypeID);
    EXPECT_EQ(100u, wipe->m_PD.m_nPriority);
    // The handset replies with PD type 15, id 401 and four zero bytes. The server acknowledges it
    // and then sends PD type 16.
    c.handset->Send(CScriptedHandset::Pd(401, 80, 15, Bytes(4, 0)));
    auto ack = c.handset->NextAs<CFTPDAckCommand>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(401u, ack->m_nID);
    auto done = c.handset->NextAs<CFTPDCommand>();
    ASSERT_TRUE(done);
    EXPECT_EQ(16u, done->m_PD.m_nCmdTypeID);
}

TEST(ServerControl, LinkEndingActions)
{
    struct Case {
        const char* command;
        FT_RET result;   // what the handset's message layer reports
        const char* logged;
    };
    // error N reaches the handset as FT_RET_NTW_4011, for 0 as well as 503. redirect, drop and
    // reset reach it as FT_RET_COMM_ERROR.
    const Case cases[] = {
        {"error 503", FT_RET_NTW_4011, "server error 503"},
        {"error 0", FT_RET_NTW_4011, "server error 0"},
        {"redirect 127.0.0.1:1", FT_RET_COMM_ERROR, "redirect to 127.0.0.1:1"},
        {"drop", FT_RET_COMM_ERROR, "dropped"},
        {"reset", FT_RET_COMM_ERROR, "reset"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        // Each case needs a fresh server and handset, since every action ends the link.
        Controlled c;
        ASSERT_EQ("ok", c.Command(k.command));
        // Next returns null once the link is down, and LastResult then holds the reason.
        EXPECT_FALSE(c.handset->Next(3000));
        EXPECT_EQ(k.result, c.handset->LastResult());
        EXPECT_TRUE(kstest::WaitFor([&] { return c.harness.LogText().find(k.logged) != std::string::npos; }));
    }
}

TEST(ServerControl, StatusAndRejectLogin)
{
    Controlled c;
    ASSERT_EQ("ok", c.Command("status 1"));
    // Next is called inside the poll so the handset keeps reading the server's messages while its
    // peer state is checked; status 1 shows the peer as gone.
    EXPECT_TRUE(kstest::WaitFor([&] {
        c.handset->Next(10);
        return !c.handset->PeerConnected();
    }));
    // status 0 brings the peer back on the same link.
    ASSERT_EQ("ok", c.Command("status 0"));
    EXPECT_TRUE(kstest::WaitFor([&] {
        c.handset->Next(10);
        return c.handset->PeerConnected();
    }));
    // reject-login applies to new logins: a second handset is refused with AUTH_FAILED while it is
    // on, and accepted once it is off.
    ASSERT_EQ("ok", c.Command("reject-login on"));
    CScriptedHandset refused(c.harness.Port());
    EXPECT_EQ(NTW_INTERFACE_RET_AUTH_FAILED, refused.Login());
    ASSERT_EQ("ok", c.Command("reject-login off"));
    CScriptedHandset accepted(c.harness.Port());
    EXPECT_EQ(NTW_INTERFACE_RET_STATUS, accepted.Login());
}

TEST(ServerControl, SendBlockAndSendRaw)
{
    Controlled c;
    // A folder-tree block of one PD ACK message (length 8, id 11, ID 0x1234).
    ASSERT_EQ("ok", c.Command("send-block 080000000b00000034120000"));
    // The block reaches the handset unchanged and decodes as a PD ACK carrying the given ID.
    auto ack = c.handset->NextAs<CFTPDAckCommand>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(0x1234u, ack->m_nID);
    // Raw bytes: a peer-disconnected status message.
    ASSERT_EQ("ok", c.Command("send-raw 0102000000000000"));
    EXPECT_TRUE(kstest::WaitFor([&] {
        c.handset->Next(10);
        return !c.handset->PeerConnected();
    }));
}

TEST(ServerControl, ScriptRulesFireOnTheirEvent)
{
    kstest::CTempDir dir;
    const std::string script = dir.Path() + "/rules";
    // The rule file has one rule per line in the form "on event: command". A user part limits a
    // rule to that user's sessions, so the drop rule for nobody must not touch anna.
    std::ofstream(script) << "# comments and blank lines are skipped\n\n"
                             "on handshake: kick Welcome\n"
                             "on recv PD#3 user nobody: drop\n";
    // script points the server at the rule file before it starts.
    CServerHarness harness([&](kserver::ServerConfig& c) { c.script = script; });
    CScriptedHandset handset(harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x72, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    // The handshake rule's kick arrives after INIT CRC.
    auto kick = handset.NextAs<CFTPDCommand>();
    ASSERT_TRUE(kick);
    EXPECT_EQ(11u, kick->m_PD.m_nCmdTypeID);
    EXPECT_TRUE(kick->m_PD.GetText(8) == CRMString("Welcome"));
    // The rule of another user did not end this session.
    handset.Send(CScriptedHandset::Pd(900, 50, 12, Bytes(4, 0)));
    // The PD is still acknowledged, so the session is still up.
    EXPECT_TRUE(handset.NextAs<CFTPDAckCommand>());
}

TEST(ServerControl, BadScriptStopsTheStart)
{
    kstest::CTempDir dir;
    const std::string script = dir.Path() + "/rules";
    std::ofstream(script) << "on login: launch rockets\n";
    // The server is built from this configuration alone; Start reads the script and refuses it.
    kserver::ServerConfig config;
    config.listen = {"127.0.0.1:0"};
    config.state = dir.Path() + "/state";
    config.log = dir.Path() + "/log";
    config.script = script;
    kserver::CSyncServer server(config);
    std::string error;
    EXPECT_FALSE(server.Start(error));
    EXPECT_NE(std::string::npos, error.find("rules:1: unknown command: launch")) << error;
}

// ----- flow control against a Maildir -----

void WriteMails(const std::string& root, int count)
{
    // Builds a Maildir with count mails in new, named from 1000 onward. Mail i is dated 600 × (i +
    // 1) seconds ago, so mail 0 is ten minutes and mail 2 thirty minutes back; a count of 0 leaves
    // only the directories.
    for (const char* sub : {"", "/cur", "/new", "/tmp"})
        fs::create_directories(root + sub);
    const time_t now = ::time(nullptr);
    for (int i = 0; i < count; ++i) {
        tm u {};
        const time_t t = now - 600 * (i + 1);
        ::gmtime_r(&t, &u);
        char date[64];
        std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S +0000", &u);
        const std::string path = root + "/new/" + std::to_string(1000 + i) + ".m.host";
        std::ofstream(path) << "From: a@example.com\r\nSubject: mail " << i << "\r\nDate: " << date << "\r\n\r\nbody\r\n";
        // The file's modification time is set to the same moment as its Date header.
        utimbuf times{t, t};
        ::utime(path.c_str(), &times);
    }
}

TEST(ServerFlow, WindowHoldsCommandsUntilAcknowledged)
{
    CServerHarness harness([](kserver::ServerConfig& c) {
        WriteMails(c.accounts[0].maildir, 3);
        // window 1 allows only one unacknowledged command at a time.
        c.window = 1;
    });
    CScriptedHandset handset(harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x81, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    uint64_t hid = 100;
    int mails = 0;
    // Five ADDs are expected: the two folders, then the three mails.
    for (int step = 0; step < 5; ++step) {
        auto add = handset.NextAs<CFTAddCommand>();
        ASSERT_TRUE(add) << step;
        // One command in flight: nothing else comes before the acknowledgement.
        EXPECT_FALSE(handset.Next(300)) << step;
        if (add->m_Descr.Type == ITEM_TYPE_MAIL)
            ++mails;
        // Acknowledging with a new handset id frees the window for the next ADD.
        auto* ack = new CFTAddAckCommand;
        ack->m_Descr = add->ReceivedDescr();
        ack->m_Descr.Local = hid++;
        ack->m_Result = 1000;
        handset.Send(ack);
    }
    EXPECT_EQ(3, mails);   // Inbox and Outbox, then the three mails
}

TEST(ServerFlow, UnacknowledgedAddIsSentAgainThenGivenUp)
{
    // With window 1 and no acknowledgement, the first ADD stays in flight. resendAfter and
    // giveUpAfter are set low so that the resend and the give-up come within the waits used here.
    CServerHarness harness([](kserver::ServerConfig& c) {
        WriteMails(c.accounts[0].maildir, 0);
        c.resendAfter = 1;
        c.giveUpAfter = 2;
        c.window = 1;
    });
    CScriptedHandset handset(harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x82, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    auto first = handset.NextAs<CFTAddCommand>();
    ASSERT_TRUE(first);
    // The resend carries the same server id as the first ADD.
    auto second = handset.NextAs<CFTAddCommand>(4000);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->m_Descr.Local, second->m_Descr.Local);
    // Giving up is recorded both as an event and as a log line with the ADD's server id.
    EXPECT_TRUE(kstest::WaitFor([&] { return harness.Events().find("\"ev\":\"gave-up\"") != std::string::npos; }, 5000));
    EXPECT_NE(std::string::npos, harness.LogText().find("gave up on " + std::to_string(first->m_Descr.Local)));
}

TEST(ServerFlow, AcknowledgementsOfUnsentObjectsAreViolations)
{
    CServerHarness harness;
    CScriptedHandset handset(harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
    ASSERT_EQ(1000u, handset.Handshake(7, 0x83, true));
    ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
    auto* ack = new CFTAddAckCommand;
    // 0x12345 is 74565, the decimal form the log uses. The server never sent an object with that
    // id.
    ack->m_Descr = ItemDescriptor{55, 0x12345, 7, ITEM_TYPE_MAIL, DB_STATE_ADD, 0};
    ack->m_Result = 1000;
    handset.Send(ack);
    EXPECT_TRUE(kstest::WaitFor(
        [&] { return harness.LogText().find("violation: ADD ACK for 74565, which was not sent") != std::string::npos; }));
    EXPECT_NE(std::string::npos, harness.Events().find("\"ev\":\"violation\""));
}

TEST(ServerFlow, InitPairsFollowTheFourRules)
{
    CServerHarness harness([](kserver::ServerConfig& c) { WriteMails(c.accounts[0].maildir, 1); });
    // The map is ordered by server id, so the bindings below take Inbox, Outbox and mail in
    // ascending id order.
    std::map<uint64_t, uint64_t> hids;   // sid -> handset id
    {
        CScriptedHandset handset(harness.Port());
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
        ASSERT_EQ(1000u, handset.Handshake(7, 0x84, true));
        ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
        uint64_t hid = 200;
        for (int i = 0; i < 3; ++i) {   // Inbox, Outbox, one mail
            auto add = handset.NextAs<CFTAddCommand>();
            ASSERT_TRUE(add);
            auto* ack = new CFTAddAckCommand;
            ack->m_Descr = add->ReceivedDescr();
            ack->m_Descr.Local = hid;
            ack->m_Result = 1000;
            hids[add->m_Descr.Local] = hid++;
            handset.Send(ack);
        }
        // Waits until the server has recorded all three ADD ACKs, before the handset leaves its
        // scope and the link ends.
        ASSERT_TRUE(kstest::WaitFor([&] {
            const std::string e = harness.Events();
            size_t n = 0;
            for (size_t at = e.find("\"dir\":\"in\",\"cmd\":\"ADD ACK\""); at != std::string::npos;
                 at = e.find("\"dir\":\"in\",\"cmd\":\"ADD ACK\"", at + 1))
                ++n;
            return n == 3;
        }));
    }
    ASSERT_EQ(3u, hids.size());
    auto it = hids.begin();
    const auto [inboxSid, inboxHid] = *it++;
    const auto [outboxSid, outboxHid] = *it++;
    const auto [mailSid, mailHid] = *it;

    CScriptedHandset again(harness.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, again.Login());
    // isNew false reuses the database agreed in the first session under identity 0x84.
    ASSERT_EQ(1000u, again.Handshake(7, 0x84, false));
    ASSERT_TRUE(again.NextAs<CFTInitCRCCommand>());
    // Each INIT pair is handset id, server id, type.
    auto* init = new CFTInitCommand;
    init->m_aPairs = {
        {inboxHid, inboxSid, ITEM_TYPE_FOLDER},          // (1) in step: nothing
        {mailHid, mailSid, ITEM_TYPE_HTML_MAIL},         // (1) too: 7 counts as the map's 0
        {999, 0x77777, ITEM_TYPE_MAIL},                  // (3) unknown to the server
        {998, UNDEFINED_KEY, ITEM_TYPE_MAIL},            // (3) never acknowledged
    };
    again.Send(init);
    auto reply = again.NextAs<CFTInitAckCommand>();
    ASSERT_TRUE(reply);
    // Reply pairs put the server id first. Matching pairs are left out, unknown ones come back,
    // and the Outbox, acknowledged before but not listed now, is added so it can be sent again.
    const std::vector<FTInitPair> expected = {
        {0x77777, 999, ITEM_TYPE_MAIL},
        {UNDEFINED_KEY, 998, ITEM_TYPE_MAIL},
        {outboxSid, outboxHid, ITEM_TYPE_FOLDER},         // (4) not listed: sent again
    };
    EXPECT_EQ(expected, reply->m_aPairs);
    // The Outbox is sent again as an ADD.
    auto add = again.NextAs<CFTAddCommand>();
    ASSERT_TRUE(add);
    // The resent ADD carries the Outbox's original server id.
    EXPECT_EQ(outboxSid, add->m_Descr.Local);
}

}  // namespace
