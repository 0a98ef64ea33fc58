// The server's state database: devices, mappings and server ids survive a
// restart, and an Outbox mail whose ACK was lost to a killed server is sent
// once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "Items/Directory.h"
#include "Items/FolderType.h"
#include "Items/Mail.h"
#include "ServerHarness.h"
#include "tools/kavro-server/MailStore.h"

// environ is passed to posix_spawn so the spawned server gets this process's environment.
extern char** environ;

using kstest::CScriptedHandset;
using kstest::CServerHarness;
namespace fs = std::filesystem;

namespace {

// Creates the directory with its cur, new and tmp subdirectories; existing directories are left as
// they are.
void MakeMaildir(const std::string& path)
{
    for (const char* sub : {"", "/cur", "/new", "/tmp"})
        fs::create_directories(path + sub);
}

// Writes a small mail whose Date header lies ageSeconds in the past, then sets the file's access
// and modification times to mtime, independent of that date.
void WriteMessage(const std::string& path, const std::string& subject, int ageSeconds, time_t mtime)
{
    const time_t t = ::time(nullptr) - ageSeconds;
    tm u{};
    ::gmtime_r(&t, &u);
    char date[64];
    std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S +0000", &u);
    std::ofstream(path, std::ios::binary) << "From: bob@example.com\r\nTo: anna@example.com\r\nSubject: " << subject
                                          << "\r\nDate: " << date << "\r\n\r\nHello\r\n";
    utimbuf times{mtime, mtime};
    ::utime(path.c_str(), &times);
}

// Files below `dir` (recursively) whose content contains `text`.
int FilesContaining(const std::string& dir, const std::string& text)
{
    // With the error_code overload a missing or unreadable directory yields zero instead of
    // throwing.
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file() && kstest::ReadFile(e.path().string()).find(text) != std::string::npos)
            ++n;
    return n;
}

// server id -> (handset id, type) of everything acknowledged.
using Accepted = std::map<uint64_t, std::pair<uint64_t, uint32_t>>;

// Acknowledges every ADD (handset ids from 500 up) until nothing comes for
// `quietMs`; returns the ADDs.
std::vector<std::unique_ptr<CFTAddCommand>> AcceptUntilQuiet(CScriptedHandset& handset, Accepted& accepted,
                                                             int quietMs = 1500)
{
    std::vector<std::unique_ptr<CFTAddCommand>> got;
    // Handset ids continue after an earlier call: with four entries already accepted the next ACK
    // gets 504, so no handset id is given twice.
    uint64_t hid = 500 + accepted.size();
    while (auto add = handset.NextAs<CFTAddCommand>(quietMs)) {
        // The ACK keeps the descriptor as received and replaces only its local id with the new
        // handset id; the map is keyed by the server's id taken from the ADD.
        auto* ack = new CFTAddAckCommand;
        ack->m_Descr = add->ReceivedDescr();
        ack->m_Descr.Local = hid++;
        ack->m_Result = 1000;
        accepted[add->m_Descr.Local] = {ack->m_Descr.Local, add->m_Descr.Type};
        handset.Send(ack);
        got.push_back(std::move(add));
    }
    return got;
}

// Sums, modulo 2^32, each entry's type plus the low 32 bits of its handset id and of its server
// id. Example: server id 10, handset id 500, type 2 add 512. The restart test expects the server's
// INIT CRC to equal this sum.
uint32_t ChecksumOf(const Accepted& accepted)
{
    uint32_t sum = 0;
    for (const auto& [sid, hidType] : accepted)
        sum += hidType.second + static_cast<uint32_t>(hidType.first) + static_cast<uint32_t>(sid);
    return sum;
}

}  // namespace

// Runs a server twice on one state directory: the first run pushes the Inbox, the Outbox and two
// mails; after a new folder appears, the second run must agree the stored identity, reflect the
// old mappings in its checksum and push only the new folder.
TEST(ServerState, DeviceMappingsAndIdsSurviveARestart)
{
    kstest::CTempDir shared;
    auto edit = [&](kserver::ServerConfig& c) {
        c.state = shared.Path() + "/state";
        c.accounts[0].maildir = shared.Path() + "/Maildir";
    };
    MakeMaildir(shared.Path() + "/Maildir");
    // The two mails differ in Date age and in file time, one lying in new and one in cur.
    WriteMessage(shared.Path() + "/Maildir/new/100.a.host", "first", 7200, 1000000000);
    WriteMessage(shared.Path() + "/Maildir/cur/200.b.host:2,", "second", 3600, 1100000000);
    Accepted accepted;
    {
        CServerHarness h(edit);
        CScriptedHandset handset(h.Port());
        handset.Account().SetFlags(0);   // subfolders wanted
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
        ASSERT_EQ(1000u, handset.Handshake(7, 0x71, true));
        ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
        const auto adds = AcceptUntilQuiet(handset, accepted);
        ASSERT_EQ(4u, adds.size());   // the Inbox, the Outbox, two mails
        // Every ACK reached the server before it stops.
        ASSERT_TRUE(kstest::WaitFor([&] {
            size_t n = 0;
            const std::string events = h.Events();
            for (size_t at = events.find("\"dir\":\"in\",\"cmd\":\"ADD ACK\""); at != std::string::npos;
                 at = events.find("\"dir\":\"in\",\"cmd\":\"ADD ACK\"", at + 1))
                ++n;
            return n == accepted.size();
        }));
    }
    // The state database must be readable and writable by its owner and carry no other permission
    // bits.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(shared.Path() + "/state/kavro-server.db").permissions() & fs::perms::all);
    // A folder that sorts before the others appears while the server is down:
    // numbering the objects afresh would shift every id after it.
    MakeMaildir(shared.Path() + "/Maildir/.Archive");
    // A new server process on the same state: the identity is agreed, the
    // checksum covers the mappings with the same server ids, and only the new
    // folder is pushed.
    CServerHarness h(edit);
    CScriptedHandset again(h.Port());
    again.Account().SetFlags(0);   // subfolders wanted
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, again.Login());
    ASSERT_EQ(1000u, again.Handshake(7, 0x71, false));
    auto crc = again.NextAs<CFTInitCRCCommand>();
    ASSERT_TRUE(crc);
    // The expected value is computed from the first run's map, so it matches only if the server
    // kept every server id and handset id.
    EXPECT_EQ(ChecksumOf(accepted), crc->m_CRC);
    const size_t before = accepted.size();
    // New ACKs continue the handset ids and go into the same map; exactly one ADD, a directory
    // named Archive, may arrive.
    const auto pushed = AcceptUntilQuiet(again, accepted, 1000);
    ASSERT_EQ(1u, pushed.size());
    auto* archive = dynamic_cast<CDirectory*>(pushed[0]->GetItem());
    ASSERT_TRUE(archive);
    EXPECT_EQ(CRMString("Archive"), archive->GetName());
    EXPECT_EQ(before + 1, accepted.size());
    // Another identity is still refused.
    CScriptedHandset other(h.Port());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, other.Login());
    EXPECT_EQ(1001u, other.Handshake(7, 0x72, false));
}

namespace {

// Starts the server program on a loopback listener with port 0 and a port file, so the chosen port
// can be read back; stderr is appended to the file err. Returns -1 if posix_spawn fails.
pid_t SpawnServer(const std::string& dir, const std::string& pw, const std::string& portFile)
{
    // args must outlive argv, since argv holds pointers into these strings; argv ends with the
    // null pointer that posix_spawn requires.
    std::vector<std::string> args = {KAVRO_SERVER_PROGRAM, "--listen", "127.0.0.1:0", "--port-file", portFile,
                                     "--state", dir + "/state", "--log", dir + "/log", "--user", kstest::kUser,
                                     "--password-file", pw, "--maildir", dir + "/Maildir", "--email",
                                     "anna@example.com"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Polls the port file until it holds text and parses it; if WaitFor gives up, port stays 0, which
// the callers assert against.
uint16_t WaitPort(const std::string& portFile)
{
    uint16_t port = 0;
    kstest::WaitFor([&] {
        const std::string text = kstest::ReadFile(portFile);
        if (text.empty())
            return false;
        port = static_cast<uint16_t>(std::stoi(text));
        return true;
    });
    return port;
}

// Builds a handset ADD of a new mail with handset id 900, no server id and the Outbox's handset id
// as third field; its ACK is later found by remote id 900.
CFTAddCommand* OutboxAdd(uint64_t outboxHid)
{
    auto* add = new CFTAddCommand;
    add->m_Descr = ItemDescriptor{900, UNDEFINED_KEY, outboxHid, ITEM_TYPE_MAIL, DB_STATE_ADD, 0};
    auto* mail = new CMail;
    CStringArray to;
    CRMString self("anna@example.com");
    to.Add(self);
    mail->SetTo(to);
    mail->SetSubject(CRMString("Sent exactly once"));
    mail->SetBody(CRMString("Body."));
    add->SetItem(mail);
    return add;
}

}  // namespace

// Kills the server with SIGKILL after the Sent copy is on disk but before any ACK is read,
// restarts it on the same state and resends the same ADD; the mail must still be filed and
// delivered once.
TEST(ServerState, OutboxMailWhoseAckWasLostToAKilledServerIsSentOnce)
{
    kstest::CTempDir dir;
    const std::string pw = dir.Path() + "/pw";
    std::ofstream(pw) << kstest::kPassword << "\n";
    MakeMaildir(dir.Path() + "/Maildir");
    const std::string portFile = dir.Path() + "/port";
    pid_t pid = SpawnServer(dir.Path(), pw, portFile);
    ASSERT_GT(pid, 0);
    uint16_t port = WaitPort(portFile);
    ASSERT_NE(0, port);
    uint64_t outboxHid = 0;
    {
        CScriptedHandset handset(port);
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
        ASSERT_EQ(1000u, handset.Handshake(7, 0x73, true));
        ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
        Accepted accepted;
        // Finds the Outbox among the pushed folders and keeps the handset id its ACK gave it.
        for (const auto& f : AcceptUntilQuiet(handset, accepted))
            if (auto* d = dynamic_cast<CDirectory*>(f->GetItem()); d && d->GetFolderType() == FOLDER_TYPE_OUTBOX)
                outboxHid = accepted[f->m_Descr.Local].first;
        ASSERT_NE(0u, outboxHid);
        handset.Send(OutboxAdd(outboxHid));
        // The Sent copy is on disk: the server dies before the handset reads an ACK.
        ASSERT_TRUE(kstest::WaitFor([&] { return FilesContaining(dir.Path() + "/Maildir/.Sent", "Sent exactly once") == 1; }));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    }
    // The old port file is removed so WaitPort reads the new server's port and not the killed
    // one's.
    fs::remove(portFile);
    pid = SpawnServer(dir.Path(), pw, portFile);
    ASSERT_GT(pid, 0);
    port = WaitPort(portFile);
    ASSERT_NE(0, port);
    {
        CScriptedHandset handset(port);
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
        // The identity agreed before the crash holds.
        ASSERT_EQ(1000u, handset.Handshake(7, 0x73, false));
        ASSERT_TRUE(handset.NextAs<CFTInitCRCCommand>());
        handset.Send(OutboxAdd(outboxHid));
        std::unique_ptr<CFTAddAckCommand> ack;
        // Skips other commands until the ADD ACK for handset id 900; release then reset moves the
        // object from the generic pointer to ack so it is deleted once.
        while (auto c = handset.Next(5000)) {
            if (auto* a = dynamic_cast<CFTAddAckCommand*>(c.get()); a && a->m_Descr.Remote == 900) {
                c.release();
                ack.reset(a);
                break;
            }
        }
        ASSERT_TRUE(ack) << kstest::ReadFile(dir.Path() + "/log");
        EXPECT_EQ(1000u, ack->m_Result);
        // The resent mail gets a server id of at least kFirstServerId, and the next command must
        // be a DELETE of that same id.
        EXPECT_GE(ack->m_Descr.Local, kserver::kFirstServerId);
        auto del = handset.NextAs<CFTDeleteCommand>();
        ASSERT_TRUE(del);
        EXPECT_EQ(ack->m_Descr.Local, del->m_Descr.Local);
    }
    // One Sent copy, one copy delivered to the (local) recipient.
    EXPECT_EQ(1, FilesContaining(dir.Path() + "/Maildir/.Sent", "Sent exactly once"));
    EXPECT_EQ(1, FilesContaining(dir.Path() + "/Maildir/new", "Sent exactly once") +
                     FilesContaining(dir.Path() + "/Maildir/cur", "Sent exactly once"));
    ::kill(pid, SIGTERM);
    // SIGTERM ends the second server; waitpid reaps it and must return its pid.
    int status = 0;
    EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
}
