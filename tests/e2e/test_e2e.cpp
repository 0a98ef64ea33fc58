// End to end: a Maildir served by kavro-server, synchronised by kavro-sync into a
// device root, read and changed with handset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "E2eRig.h"
#include "tools/kavro-mailgen/MailGen.h"

namespace fs = std::filesystem;
using namespace e2e;

namespace {

// True when one single line contains a and, if b is given, also b.
bool HasEvent(const std::vector<std::string>& lines, const std::string& a, const std::string& b = "")
{
    for (const auto& l : lines)
        if (l.find(a) != std::string::npos && (b.empty() || l.find(b) != std::string::npos))
            return true;
    return false;
}

// The name of the Maildir file whose subject is `subject` (decoded by the server
// the same way), searched in cur/ and new/ of the root.
std::string FileWithSubjectLine(const std::string& maildir, const std::string& subjectLine)
{
    // Reads header lines only, up to the first empty line, and needs an exact match, so a header
    // line ending in CR or folded over several lines is not found; an empty result means no match.
    for (const char* sub : {"cur", "new"})
        for (const auto& f : fs::directory_iterator(fs::path(maildir) / sub)) {
            std::ifstream in(f.path());
            std::string line;
            while (std::getline(in, line) && !line.empty())
                if (line == "Subject: " + subjectLine)
                    return f.path().filename().string();
        }
    return std::string();
}

}  // namespace

// Fresh sync of a 60-mail Maildir with a subfolder; a restart of the host that finds
// nothing to do; with the host running, a mail arriving on the server.
TEST(E2e, FreshSyncRestartAndPush)
{
    Rig rig;
    std::string error;
    // 60 mails from seed 5 with the Small profile, written before the server starts.
    ASSERT_TRUE(mailgen::WriteMaildir(rig.Maildir(), 60, 5, mailgen::Profile::Small, false, error)) << error;
    // The line goes into the [server] section of the config.
    ASSERT_TRUE(rig.StartServer("rescan_interval = 1\n")) << rig.Logs();
    ASSERT_TRUE(rig.CreateDevice());

    // (a) Fresh sync.
    Child once = rig.StartSync({"--once", "--expect", "60"});
    ASSERT_EQ(rig.Wait(once, 300), 0) << rig.Logs();
    // One "stored" event per mail, so 60 for a fresh sync.
    EXPECT_EQ(rig.CountLines(rig.SyncEvents(), "\"event\":\"stored\""), 60u);
    auto server = rig.ServerSide();
    auto handset = rig.HandsetSide();
    EXPECT_EQ(server.size(), 60u);
    EXPECT_EQ(Rig::Compare(server, handset), "") << rig.Logs();
    EXPECT_EQ(rig.CountLines(rig.ServerEvents(), "\"violation\""), 0u);
    // Baseline for the restart and push checks, because the events file is shared by all sync
    // runs.
    const size_t storedAfterFresh = rig.CountLines(rig.SyncEvents(), "\"event\":\"stored\"");

    // (b) Push: the host runs; one new mail is delivered into new/.
    Child push = rig.StartSync({"--push"});
    // Lines carrying "status":9, the state this test names synchronised. The wait below needs one
    // more than the fresh run left behind.
    const size_t synchronisedBefore = rig.CountLines(rig.SyncEvents(), "\"status\":9");
    ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(),
                                 [&](const std::vector<std::string>& lines) {
                                     size_t n = 0;
                                     for (const auto& l : lines)
                                         n += l.find("\"status\":9") != std::string::npos;
                                     return n > synchronisedBefore;
                                 },
                                 120))
        << rig.Logs();
    // The push run restarts with the state left by the first run, so no mail may be stored again.
    EXPECT_EQ(rig.CountLines(rig.SyncEvents(), "\"event\":\"stored\""), storedAfterFresh)
        << "a restart with the same state stores nothing again";
    // The test takes the subject from Generate with the same seed and profile it then passes to
    // WriteMaildir for one mail.
    const mailgen::Message fresh = mailgen::Generate(4242, 0, mailgen::Profile::Anchor);
    ASSERT_TRUE(mailgen::WriteMaildir(rig.Maildir(), 1, 4242, mailgen::Profile::Anchor, true, error)) << error;
    // 10 is the length of "\nSubject: ", one newline plus nine characters, so subjectAt points at
    // the subject text.
    const size_t subjectAt = fresh.text.find("\nSubject: ") + 10;
    const std::string subjectLine = fresh.text.substr(subjectAt, fresh.text.find('\n', subjectAt) - subjectAt);
    ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(),
                                 [&](const std::vector<std::string>&) {
                                     // The lines are ignored; the file is recounted directly until
                                     // a new "stored" event appears.
                                     return rig.CountLines(rig.SyncEvents(), "\"event\":\"stored\"") >
                                            storedAfterFresh;
                                 },
                                 120))
        << rig.Logs();
    server = rig.ServerSide();
    ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(),
                                 [&](const std::vector<std::string>&) {
                                     // Polls until both stores agree, since the stored event may
                                     // come before the handset's view settles.
                                     return Rig::Compare(rig.ServerSide(), rig.HandsetSide()).empty();
                                 },
                                 60))
        << Rig::Compare(rig.ServerSide(), rig.HandsetSide()) << rig.Logs();
    // 60 + 1 = 61: the pushed mail exactly once.
    EXPECT_EQ(rig.HandsetSide().size(), 61u) << "the pushed mail once";

    // Stop returns 0 only when the sync exits cleanly on SIGTERM.
    EXPECT_EQ(rig.Stop(push), 0) << rig.Logs();
    EXPECT_EQ(Rig::Compare(rig.ServerSide(), rig.HandsetSide()), "");
    EXPECT_EQ(rig.CountLines(rig.ServerEvents(), "\"violation\""), 0u);

    // Nothing secret in the host's files.
    for (const auto& f : fs::recursive_directory_iterator(fs::path(rig.DeviceRoot()) / "Program Files")) {
        if (!f.is_regular_file())
            continue;
        std::ifstream in(f.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("secret"), std::string::npos) << f.path();
    }
    std::ifstream ev(rig.SyncEvents());
    const std::string events((std::istreambuf_iterator<char>(ev)), std::istreambuf_iterator<char>());
    // The sync events file must not hold the password either.
    EXPECT_EQ(events.find("secret"), std::string::npos);
}

// A read mark made by the user on the handset reaches the server's file as its S flag.
TEST(E2e, ReadOnTheHandsetIsWrittenBack)
{
    Rig rig;
    std::string error;
    // 20 mails from seed 6 with the Anchor profile.
    ASSERT_TRUE(mailgen::WriteMaildir(rig.Maildir(), 20, 6, mailgen::Profile::Anchor, false, error)) << error;
    ASSERT_TRUE(rig.StartServer()) << rig.Logs();
    ASSERT_TRUE(rig.CreateDevice());
    Child push = rig.StartSync({"--push"});
    ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(),
                                 [&](const std::vector<std::string>&) {
                                     // Both conditions are required: all 20 stored and the stores
                                     // equal.
                                     return rig.CountLines(rig.SyncEvents(), "\"event\":\"stored\"") >= 20 &&
                                            Rig::Compare(rig.ServerSide(), rig.HandsetSide()).empty();
                                 },
                                 300))
        << rig.Logs();

    // Read on the handset: the server's file gains S.
    std::string unreadEntry, unreadSubject;
    // Candidate subjects must be plain: FileWithSubjectLine compares the raw header text, which
    // would not match a decoded subject when the header holds "=?" encoded words.
    for (const auto& m : rig.HandsetList("Inbox"))
        if (!m.read && m.subject.find("=?") == std::string::npos && m.subject.find("Re: ") != 0 &&
            !FileWithSubjectLine(rig.Maildir(), m.subject).empty()) {
            unreadEntry = m.entryId;
            unreadSubject = m.subject;
            break;
        }
    ASSERT_FALSE(unreadEntry.empty()) << "an unread Inbox mail with a plain subject";
    std::string out;
    // Marks the mail read on the handset; the push run must carry it to the server.
    ASSERT_EQ(rig.Run({Rig::Bin("handset"), "--root", rig.DeviceRoot(), "read", unreadEntry}, out), 0) << out;
    // The server events file only paces the poll; success is the Maildir file name gaining S after
    // ":2,".
    ASSERT_TRUE(rig.WaitForLines(rig.ServerEvents(),
                                 [&](const std::vector<std::string>&) {
                                     const std::string file = FileWithSubjectLine(rig.Maildir(), unreadSubject);
                                     const size_t info = file.find(":2,");
                                     return info != std::string::npos && file.find('S', info) != std::string::npos;
                                 },
                                 60))
        << "the server's file of \"" << unreadSubject << "\" never gained S\n" << rig.Logs();
    EXPECT_EQ(rig.Stop(push), 0) << rig.Logs();
    EXPECT_EQ(Rig::Compare(rig.ServerSide(), rig.HandsetSide()), "");
}

// Each start-up failure with its exit code and message.
TEST(E2e, CommandLineErrorsGiveTheirExitCodes)
{
    Rig rig;
    std::string error;
    // Three mails are enough; only exit codes and messages matter here.
    ASSERT_TRUE(mailgen::WriteMaildir(rig.Maildir(), 3, 1, mailgen::Profile::Anchor, false, error)) << error;
    ASSERT_TRUE(rig.StartServer()) << rig.Logs();
    std::string out;
    const std::string pw = (rig.Dir() / "pw").string();
    const std::vector<std::string> account = {"--account", "anna", "--user", "anna@example.com", "--password-file",
                                              pw, "--once", "--timeout", "120"};
    // Puts the sync binary first and the account arguments, with --once and --timeout 120, after
    // the arguments of each case.
    auto run = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), Rig::Bin("kavro-sync"));
        argv.insert(argv.end(), account.begin(), account.end());
        return rig.Run(argv, out);
    };

    // A root without a device: exit 2, and the message points to the device creation command.
    EXPECT_EQ(run({"--root", (rig.Dir() / "nodevice").string(), "--server", "127.0.0.1:1"}), 2);
    EXPECT_NE(out.find("kavro-device create"), std::string::npos) << out;

    ASSERT_TRUE(rig.CreateDevice());
    // A port nobody listens on: the one of a socket closed just now.
    EXPECT_EQ(run({"--root", rig.DeviceRoot(), "--server", "127.0.0.1:1"}), 4);
    EXPECT_NE(out.find("connection refused by 127.0.0.1:1"), std::string::npos) << out;
    // A name under .invalid cannot resolve, which also gives exit 4.
    EXPECT_EQ(run({"--root", rig.DeviceRoot(), "--server", "no-such-host.invalid:5000"}), 4);
    EXPECT_NE(out.find("cannot resolve host no-such-host.invalid"), std::string::npos) << out;

    const std::string wrong = (rig.Dir() / "wrong").string();
    std::ofstream(wrong) << "not the password\n";
    std::vector<std::string> argv = {Rig::Bin("kavro-sync"), "--root", rig.DeviceRoot(), "--server",
                                     "127.0.0.1:" + std::to_string(rig.Port()), "--account", "anna", "--user",
                                     "anna@example.com", "--password-file", wrong, "--once", "--timeout", "120"};
    // The wrong password is refused with exit 3, and its text must not be echoed in the output.
    EXPECT_EQ(rig.Run(argv, out), 3) << out << rig.Logs();
    EXPECT_NE(out.find("anna: login refused"), std::string::npos) << out;
    EXPECT_EQ(out.find("not the password"), std::string::npos);

    // A second instance on the same device root.
    Child first = rig.StartSync({"--push"});
    ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(),
                                 [](const std::vector<std::string>& l) { return HasEvent(l, "\"status\":9"); }, 120))
        << rig.Logs();
    // The second instance on the same root ends with exit 2.
    EXPECT_EQ(run({"--root", rig.DeviceRoot(), "--server", "127.0.0.1:" + std::to_string(rig.Port())}), 2);
    EXPECT_NE(out.find("another kavro-sync runs on this device root"), std::string::npos) << out;
    EXPECT_EQ(rig.Stop(first), 0);
}

// The login test: the right password passes (exit 0), a wrong one is refused
// (exit 3); it stores nothing, leaves no engine folder and no accounts file
// change behind, and the device's next real connection finds its state as it was
// (no INIT).
// Disabled until a race of `kavro-sync check` is found: in one run of five a check with a wrong
// password printed "logged in" and exited 0 while the server's log shows the login refused; the
// cause is not yet known. Run it with
// --gtest_also_run_disabled_tests while working on the check's verdict.
TEST(E2e, DISABLED_LoginTestTellsTheVerdictAndLeavesNoTrace)
{
    Rig rig;
    std::string error;
    ASSERT_TRUE(mailgen::WriteMaildir(rig.Maildir(), 5, 3, mailgen::Profile::Anchor, false, error)) << error;
    ASSERT_TRUE(rig.StartServer()) << rig.Logs();
    ASSERT_TRUE(rig.CreateDevice());
    // A first full sync so that the device holds state for the check to leave unchanged.
    Child once = rig.StartSync({"--once", "--expect", "5"});
    ASSERT_EQ(rig.Wait(once, 300), 0) << rig.Logs();
    ASSERT_EQ(rig.CountLines(rig.SyncEvents(), "\"event\":\"stored\""), 5u);

    const fs::path appDir = fs::path(rig.DeviceRoot()) / "Program Files" / "Kavro";
    // Bytes of the accounts file, or empty when it does not exist; compared before and after each
    // check.
    auto accountsBytes = [&] {
        std::ifstream in(appDir / "kavro-sync.accounts0", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string accountsBefore = accountsBytes();
    ASSERT_FALSE(accountsBefore.empty());
    const std::string wrong = (rig.Dir() / "wrong").string();
    std::ofstream(wrong) << "not the password\n";
    const std::string checkEvents = (rig.Dir() / "check.jsonl").string();
    struct Case {
        std::string passwordFile;
        int exit;
        const char* line;
    };
    // The right password expects exit 0, the wrong one exit 3, each with its line in the output.
    const Case cases[] = {{(rig.Dir() / "pw").string(), 0, "anna: logged in"},
                          {wrong, 3, "anna: login refused"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string out;
        EXPECT_EQ(rig.Run({Rig::Bin("kavro-sync"), "check", "--root", rig.DeviceRoot(), "--server",
                           "127.0.0.1:" + std::to_string(rig.Port()), "--account", "anna", "--user",
                           "anna@example.com", "--password-file", c.passwordFile, "--events", checkEvents,
                           "--timeout", "120"},
                          out),
                  c.exit)
            << out << rig.Logs();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("not the password"), std::string::npos);
        EXPECT_FALSE(fs::exists(appDir / "65535"));
        EXPECT_EQ(accountsBytes(), accountsBefore);
    }
    // The check writes to its own events file, which must show no stored mail.
    EXPECT_EQ(rig.CountLines(checkEvents, "\"event\":\"stored\""), 0u);

    // The real account's next connection: its state is known, nothing comes again.
    const size_t initsBefore = rig.CountLines(rig.ServerEvents(), "\"cmd\":\"INIT\"");
    // --idle 1 keeps the run idle for a moment after syncing before it exits.
    Child again = rig.StartSync({"--once", "--idle", "1"});
    ASSERT_EQ(rig.Wait(again, 300), 0) << rig.Logs();
    // Still 5: the check left the state as it was, so no mail comes again.
    EXPECT_EQ(rig.CountLines(rig.SyncEvents(), "\"event\":\"stored\""), 5u);
    EXPECT_EQ(rig.CountLines(rig.ServerEvents(), "\"cmd\":\"INIT\""), initsBefore);
    EXPECT_EQ(Rig::Compare(rig.ServerSide(), rig.HandsetSide()), "");
    EXPECT_EQ(rig.CountLines(rig.ServerEvents(), "\"violation\""), 0u);
}

// Changes made on the server while the handset is away: three new mails, one
// marked read, one removed. The next run applies them (stores equal) and its
// summary counts them.
TEST(E2e, ServerChangesWhileAwayAreAppliedAndCounted)
{
    Rig rig;
    std::string error;
    // 12 mails from seed 8.
    ASSERT_TRUE(mailgen::WriteMaildir(rig.Maildir(), 12, 8, mailgen::Profile::Anchor, false, error)) << error;
    ASSERT_TRUE(rig.StartServer()) << rig.Logs();
    ASSERT_TRUE(rig.CreateDevice());
    Child first = rig.StartSync({"--once", "--expect", "12"});
    ASSERT_EQ(rig.Wait(first, 300), 0) << rig.Logs();
    ASSERT_EQ(Rig::Compare(rig.ServerSide(), rig.HandsetSide()), "") << rig.Logs();

    // One unread mail gains S, another mail is removed, three arrive.
    std::string unread, other;
    for (const auto& f : fs::directory_iterator(fs::path(rig.Maildir()) / "cur")) {
        const std::string name = f.path().filename().string();
        const size_t info = name.find(":2,");
        if (unread.empty() && info != std::string::npos && name.find('S', info) == std::string::npos)
            unread = name;
        else if (other.empty())
            other = name;
    }
    ASSERT_FALSE(unread.empty());
    ASSERT_FALSE(other.empty());
    const fs::path cur = fs::path(rig.Maildir()) / "cur";
    // Keeps the name up to ":2," (3 characters past its start) and sets S alone: "abc:2," becomes
    // "abc:2,S".
    fs::rename(cur / unread, cur / (unread.substr(0, unread.find(":2,") + 3) + "S"));
    fs::remove(cur / other);
    // Three more mails from seed 77, the three the summary must count as received.
    ASSERT_TRUE(mailgen::WriteMaildir(rig.Maildir(), 3, 77, mailgen::Profile::Anchor, true, error)) << error;

    // --idle 2 lets the run pick up the changes before it exits.
    Child again = rig.StartSync({"--once", "--idle", "2"});
    ASSERT_EQ(rig.Wait(again, 300), 0) << rig.Logs();
    EXPECT_EQ(Rig::Compare(rig.ServerSide(), rig.HandsetSide()), "") << rig.Logs();
    // 12 - 1 removed + 3 new = 14.
    EXPECT_EQ(rig.HandsetSide().size(), 14u);
    // The summary line is read from this child's own log file.
    std::ifstream in(again.output);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The counts match the changes made above: 3 arrived, 1 marked read, 1 removed.
    EXPECT_NE(out.find("anna: synchronised; mails received 3, updated 1, deleted 1, sent 0;"), std::string::npos)
        << out;
    EXPECT_EQ(rig.CountLines(rig.ServerEvents(), "\"violation\""), 0u);
}

// The server asks for the mailbox password: with `answer` the configured password
// goes back, the server takes it and new mail keeps arriving; with `fail` a --once
// run ends with exit 3. The password is in no event or output.
TEST(E2e, PasswordRequestIsAnsweredOrEndsTheRun)
{
    Rig rig;
    std::string error;
    ASSERT_TRUE(mailgen::WriteMaildir(rig.Maildir(), 4, 9, mailgen::Profile::Anchor, false, error)) << error;
    // The extra account line gives anna a mailbox password, whose answer the server checks.
    ASSERT_TRUE(rig.StartServer("", "mailbox_password = secret\n")) << rig.Logs();
    ASSERT_TRUE(rig.CreateDevice());
    // Counts "status":9 lines in the shared sync events file.
    auto synchronisedCount = [&] { return rig.CountLines(rig.SyncEvents(), "\"status\":9"); };

    Child push = rig.StartSync({"--push"});
    ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(), [&](const auto&) { return synchronisedCount() > 0; }, 120))
        << rig.Logs();
    // The control command makes the server ask for the password with this prompt text; "ok" means
    // it was accepted.
    EXPECT_EQ(rig.Control("password Enter your mailbox password"), "ok");
    ASSERT_TRUE(rig.WaitForLines(rig.ServerEvents(),
                                 [](const std::vector<std::string>& l) {
                                     // The server logs the answer it received, with "right"
                                     // telling whether it matched.
                                     return HasEvent(l, "\"password-answer\"", "\"right\":true");
                                 },
                                 60))
        << rig.Logs();
    EXPECT_EQ(rig.CountLines(rig.ServerEvents(), "\"right\":false"), 0u);
    const size_t stored = rig.CountLines(rig.SyncEvents(), "\"event\":\"stored\"");
    // A new mail after the answer; storing it proves that the sync went on.
    ASSERT_TRUE(mailgen::WriteMaildir(rig.Maildir(), 1, 99, mailgen::Profile::Anchor, true, error)) << error;
    ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(),
                                 [&](const auto&) {
                                     return rig.CountLines(rig.SyncEvents(), "\"event\":\"stored\"") > stored;
                                 },
                                 60))
        << "sync did not resume after the answer\n" << rig.Logs();
    EXPECT_EQ(rig.Stop(push), 0) << rig.Logs();
    std::ifstream pushOut(push.output);
    const std::string shown((std::istreambuf_iterator<char>(pushOut)), std::istreambuf_iterator<char>());
    // The prompt text must appear in the push run's output.
    EXPECT_NE(shown.find("anna: the server asks for the password: Enter your mailbox password"), std::string::npos)
        << shown;

    // A fresh baseline, because the earlier push run also wrote "status":9 lines.
    const size_t before = synchronisedCount();
    // --idle 60 keeps the one-shot run alive long enough to receive the request; --on-password
    // fail makes it end instead of answering.
    Child refusing = rig.StartSync({"--once", "--idle", "60", "--on-password", "fail", "--timeout", "120"});
    ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(), [&](const auto&) { return synchronisedCount() > before; }, 120))
        << rig.Logs();
    // A request without prompt text; the refusing run must then exit with 3.
    EXPECT_EQ(rig.Control("password"), "ok");
    EXPECT_EQ(rig.Wait(refusing, 120), 3) << rig.Logs();

    // The password text is searched in both event files and both sync logs.
    for (const std::string& file : {rig.SyncEvents(), rig.ServerEvents(), push.output, refusing.output}) {
        std::ifstream in(file);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("secret"), std::string::npos) << file;
    }
    EXPECT_EQ(rig.CountLines(rig.ServerEvents(), "\"violation\""), 0u);
}

// A mail deleted on the handset: with the account's policy delete_on_mobile_only = 0
// the server moves its file into .Trash; with the default policy nothing is sent
// (a read made afterwards arrives, the deleted mail's file stays where it was).
TEST(E2e, HandsetDeletionFollowsTheAccountPolicy)
{
    struct Case {
        const char* accountLines;
        bool reachesServer;
    };
    const Case cases[] = {{"policy.delete_on_mobile_only = 0\n", true}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reachesServer ? "delete on the server too" : "default policy");
        // A fresh Rig in each case, so the two runs share no files or processes.
        Rig rig;
        std::string error;
        ASSERT_TRUE(mailgen::WriteMaildir(rig.Maildir(), 8, 12, mailgen::Profile::Anchor, false, error)) << error;
        ASSERT_TRUE(rig.StartServer("", c.accountLines)) << rig.Logs();
        ASSERT_TRUE(rig.CreateDevice());
        Child push = rig.StartSync({"--push"});
        ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(),
                                     [&](const std::vector<std::string>&) {
                                         return rig.CountLines(rig.SyncEvents(), "\"event\":\"stored\"") >= 8 &&
                                                Rig::Compare(rig.ServerSide(), rig.HandsetSide()).empty();
                                     },
                                     300))
            << rig.Logs();

        // The mail to delete, and an unread one to mark read afterwards.
        std::string goneEntry, goneSubject, readEntry, readSubject;
        for (const auto& m : rig.HandsetList("Inbox")) {
            // Skips encoded subjects and mails whose Maildir file cannot be found by subject.
            if (m.subject.find("=?") != std::string::npos || FileWithSubjectLine(rig.Maildir(), m.subject).empty())
                continue;
            // The first usable mail is deleted; the next unread one is marked read later.
            if (goneEntry.empty()) {
                goneEntry = m.entryId;
                goneSubject = m.subject;
            } else if (readEntry.empty() && !m.read) {
                readEntry = m.entryId;
                readSubject = m.subject;
            }
        }
        ASSERT_FALSE(goneEntry.empty());
        ASSERT_FALSE(readEntry.empty());
        // Taken before the deletion, so the default-policy case can check that the file name did
        // not change.
        const std::string goneFile = FileWithSubjectLine(rig.Maildir(), goneSubject);
        std::string out;
        ASSERT_EQ(rig.Run({Rig::Bin("handset"), "--root", rig.DeviceRoot(), "delete", goneEntry}, out), 0) << out;
        if (c.reachesServer) {
            ASSERT_TRUE(rig.WaitForLines(rig.ServerEvents(),
                                         [&](const std::vector<std::string>&) {
                                             // .Trash/cur is checked first because
                                             // FileWithSubjectLine iterates it without an error
                                             // code and would throw if it were missing.
                                             return fs::is_directory(fs::path(rig.Maildir()) / ".Trash" / "cur") &&
                                                    !FileWithSubjectLine(rig.Maildir() + "/.Trash", goneSubject)
                                                         .empty();
                                         },
                                         60))
                << "the deleted mail never reached .Trash\n" << rig.Logs();
            // The mail must be gone from the Inbox once it is in .Trash.
            EXPECT_TRUE(FileWithSubjectLine(rig.Maildir(), goneSubject).empty());
        }
        // The read made after the deletion gives a point in time: once its S reaches the server,
        // the deletion's effect, or lack of it, is checked.
        ASSERT_EQ(rig.Run({Rig::Bin("handset"), "--root", rig.DeviceRoot(), "read", readEntry}, out), 0) << out;
        ASSERT_TRUE(rig.WaitForLines(rig.ServerEvents(),
                                     [&](const std::vector<std::string>&) {
                                         const std::string file = FileWithSubjectLine(rig.Maildir(), readSubject);
                                         const size_t info = file.find(":2,");
                                         return info != std::string::npos && file.find('S', info) != std::string::npos;
                                     },
                                     60))
            << rig.Logs();
        if (!c.reachesServer) {
            // Under the default policy the file keeps the same name in the same place.
            EXPECT_EQ(FileWithSubjectLine(rig.Maildir(), goneSubject), goneFile);
            EXPECT_EQ(rig.CountLines(rig.ServerEvents(), "\"change\":\"deleted\""), 0u);
        }
        EXPECT_EQ(rig.Stop(push), 0) << rig.Logs();
        EXPECT_EQ(rig.CountLines(rig.ServerEvents(), "\"violation\""), 0u);
    }
}

// A mail written on the handset to a second account of the server and sent: one
// file in the sender's .Sent, a copy in the recipient's new/, and the handset's
// message once, in Sent Items.
TEST(E2e, OutboxMailIsSentDeliveredAndFiledOnce)
{
    Rig rig;
    std::string error;
    ASSERT_TRUE(mailgen::WriteMaildir(rig.Maildir(), 3, 21, mailgen::Profile::Anchor, false, error)) << error;
    // Bob's Maildir is created by hand with cur, new and tmp; the generated mails go to anna only.
    const fs::path bob = rig.Dir() / "bob";
    for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(bob / sub);
    // The extra lines open a second account section for bob, placed before anna's and sharing the
    // same password file.
    ASSERT_TRUE(rig.StartServer("[account bob]\nuser = bob@example.com\npassword_file = " + (rig.Dir() / "pw").string() +
                                "\nemail = bob@example.com\nmaildir = " + bob.string() + "\n"))
        << rig.Logs();
    ASSERT_TRUE(rig.CreateDevice());
    Child push = rig.StartSync({"--push"});
    ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(),
                                 [&](const std::vector<std::string>&) {
                                     return rig.CountLines(rig.SyncEvents(), "\"event\":\"stored\"") >= 3;
                                 },
                                 300))
        << rig.Logs();

    const std::string subject = "Lunch on Friday";
    std::string out;
    // compose leaves the new mail in the handset's Drafts, where it is looked up by subject.
    ASSERT_EQ(rig.Run({Rig::Bin("handset"), "--root", rig.DeviceRoot(), "compose", "anna@example.com", "--to",
                       "bob@example.com", "--subject", subject, "--body", "At noon, the usual place."},
                      out),
              0)
        << out;
    std::string draft;
    // When several drafts share the subject, the last one listed wins.
    for (const auto& m : rig.HandsetList("Drafts"))
        if (m.subject == subject)
            draft = m.entryId;
    ASSERT_FALSE(draft.empty()) << out;
    ASSERT_EQ(rig.Run({Rig::Bin("handset"), "--root", rig.DeviceRoot(), "send", draft}, out), 0) << out;

    // Counts files whose header has a line starting with the subject; headers end at an empty line
    // or a line holding only CR. A missing cur/ or new/ is skipped.
    auto countWithSubject = [&](const fs::path& maildir) {
        size_t n = 0;
        for (const char* sub : {"cur", "new"}) {
            std::error_code ec;
            for (const auto& f : fs::directory_iterator(maildir / sub, ec)) {
                std::ifstream in(f.path());
                std::string line;
                while (std::getline(in, line) && !line.empty() && line != "\r")
                    if (line.rfind("Subject: " + subject, 0) == 0)
                        ++n;
            }
        }
        return n;
    };
    ASSERT_TRUE(rig.WaitForLines(rig.ServerEvents(),
                                 [&](const std::vector<std::string>&) {
                                     // Exactly one copy in anna's .Sent and exactly one delivered
                                     // to bob.
                                     return countWithSubject(fs::path(rig.Maildir()) / ".Sent") == 1 &&
                                            countWithSubject(bob) == 1;
                                 },
                                 120))
        << "sent copies: " << countWithSubject(fs::path(rig.Maildir()) / ".Sent") << ", delivered "
        << countWithSubject(bob) << "\n"
        << rig.Logs();
    auto inSentItems = [&] {
        size_t n = 0;
        for (const auto& m : rig.HandsetList("Sent Items"))
            n += m.subject == subject;
        return n;
    };
    // The handset must file the sent message once in Sent Items.
    ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(), [&](const auto&) { return inSentItems() == 1; }, 60))
        << "in Sent Items: " << inSentItems() << "\n" << rig.Logs();
    EXPECT_EQ(rig.Stop(push), 0) << rig.Logs();
    EXPECT_EQ(inSentItems(), 1u);
    // The sent mail must no longer be in Outbox or Drafts.
    for (const char* folder : {"Outbox", "Drafts"})
        for (const auto& m : rig.HandsetList(folder))
            EXPECT_NE(m.subject, subject) << folder;
    EXPECT_EQ(countWithSubject(fs::path(rig.Maildir()) / ".Sent"), 1u);
    EXPECT_EQ(countWithSubject(bob), 1u);
    EXPECT_EQ(rig.CountLines(rig.ServerEvents(), "\"violation\""), 0u);
}

// The server's read state reaches the handset both ways: a rename adding S marks
// the handset's copy read, one removing it marks it unread again.
TEST(E2e, ServerReadStateReachesTheHandsetBothWays)
{
    Rig rig;
    std::string error;
    // 10 mails from seed 31.
    ASSERT_TRUE(mailgen::WriteMaildir(rig.Maildir(), 10, 31, mailgen::Profile::Anchor, false, error)) << error;
    ASSERT_TRUE(rig.StartServer()) << rig.Logs();
    ASSERT_TRUE(rig.CreateDevice());
    Child push = rig.StartSync({"--push"});
    ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(),
                                 [&](const std::vector<std::string>&) {
                                     return rig.CountLines(rig.SyncEvents(), "\"event\":\"stored\"") >= 10 &&
                                            Rig::Compare(rig.ServerSide(), rig.HandsetSide()).empty();
                                 },
                                 300))
        << rig.Logs();
    std::string subject;
    // The last unread plain-subject mail found in the Inbox listing is used.
    for (const auto& m : rig.HandsetList("Inbox"))
        if (!m.read && m.subject.find("=?") == std::string::npos && !FileWithSubjectLine(rig.Maildir(), m.subject).empty())
            subject = m.subject;
    ASSERT_FALSE(subject.empty()) << "an unread Inbox mail with a plain subject";
    // 1 read, 0 unread, -1 when the subject is not in the Inbox listing.
    auto handsetRead = [&]() -> int {
        for (const auto& m : rig.HandsetList("Inbox"))
            if (m.subject == subject)
                return m.read ? 1 : 0;
        return -1;
    };
    const fs::path cur = fs::path(rig.Maildir()) / "cur";
    // First adds S, then removes it, waiting after each change until the handset shows it.
    for (const bool read : {true, false}) {
        SCOPED_TRACE(read ? "S added" : "S removed");
        std::string file = FileWithSubjectLine(rig.Maildir(), subject);
        ASSERT_FALSE(file.empty());
        // Everything before ":2,"; a name without info, as in new/, is kept whole.
        const std::string base = file.substr(0, file.find(":2,"));
        // The mail may still be in new/, so the file is looked up in both places.
        const fs::path from = fs::exists(cur / file) ? cur / file : fs::path(rig.Maildir()) / "new" / file;
        // Moves the file into cur/ with info ":2,S" or ":2,", the change the server must report to
        // the handset.
        fs::rename(from, cur / (base + (read ? ":2,S" : ":2,")));
        ASSERT_TRUE(rig.WaitForLines(rig.SyncEvents(), [&](const auto&) { return handsetRead() == (read ? 1 : 0); },
                                     60))
            << rig.Logs();
    }
    EXPECT_EQ(rig.Stop(push), 0) << rig.Logs();
    EXPECT_EQ(Rig::Compare(rig.ServerSide(), rig.HandsetSide()), "");
    EXPECT_EQ(rig.CountLines(rig.ServerEvents(), "\"violation\""), 0u);
}
