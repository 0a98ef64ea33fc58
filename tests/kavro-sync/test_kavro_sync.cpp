// kavro-sync's parts: options and configuration, account ids and the accounts
// file, the rules that end a run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Items/DBItem.h"
#include "Platform/DeviceRoot.h"
#include "tools/kavro-sync/AccountStore.h"
#include "tools/kavro-sync/LoginTestPIM.h"
#include "tools/kavro-sync/RunCounts.h"
#include "tools/kavro-sync/RunRules.h"
#include "tools/kavro-sync/SyncOptions.h"

namespace fs = std::filesystem;
using namespace ksync;

namespace {

// Gives each test its own empty scratch directory and deletes it when the test ends, so the
// account files and ini files of one test never reach another.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // The process id and the running test's name go into the directory name, so two test
        // processes at once, or two tests in one process, get different directories.
        path = fs::temp_directory_path() /
               ("kavro-sync-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left under the same name by an earlier run that was killed before its
        // destructor ran; otherwise old account files would be loaded.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir()
    {
        // The error_code overload does not throw, so a failed cleanup cannot throw out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Writes text to a file in the directory, replacing any earlier file of that name, and returns
    // its full path for use as a flag value.
    std::string File(const std::string& name, const std::string& text) const
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller hands the path to code that reads it.
        std::ofstream((path / name).string()) << text;
        return (path / name).string();
    }
};

// Runs ParseOptions with an environment whose only set field is the password; nullptr stands for
// an unset password variable, which the password tests rely on.
bool Parse(std::vector<std::string> args, SyncOptions& o, std::string& error, const char* password = nullptr)
{
    Environment env;
    env.password = password;
    return ParseOptions(args, env, o, error);
}

}  // namespace

TEST(SyncOptions, ConfigurationKeysAndFlagsThatOverrideThem)
{
    TempDir d;
    const std::string pw = d.File("pw", "s3cret\n");
    // One [sync] section and two accounts: anna sets nearly every key and reads her password from
    // a file; bob sets only user and password, so his values show the defaults.
    const std::string config = d.File("sync.ini",
                                      "[sync]\nserver = mail.example:4000\nkeep_alive = 45\nkey_fill_cycle = 3\n"
                                      "tunnel = true\n"
                                      "[account anna]\nuser = anna@example.com\npassword_file = " + pw +
                                          "\nemail = anna@example.com\ntype = 6\ndays_back = 14\ntruncate = 500\n"
                                          "auto_download = 1000\nunread_only = true\ndelete_on_server = true\n"
                                          "folders = inbox, sent\nmax_items = 50\nsignature = Sent from far away\n"
                                          "on_wipe = obey\non_password = fail\nsubfolders = false\n"
                                          "[account bob]\nuser = bob\npassword = other\n");
    SyncOptions o;
    std::string error;
    ASSERT_TRUE(Parse({"--root", "/r", "--config", config}, o, error)) << error;
    EXPECT_EQ(o.server, "mail.example:4000");
    EXPECT_EQ(o.keepAlive.value_or(0), 45u);
    EXPECT_EQ(o.keyFillCycle, "3");
    EXPECT_TRUE(o.tunnel.value_or(false));
    ASSERT_EQ(o.accounts.size(), 2u);
    const AccountOptions& a = o.accounts[0];
    EXPECT_EQ(a.name, "anna");
    // The file holds "s3cret\n"; the expected value shows the line end is dropped.
    EXPECT_EQ(a.password, "s3cret");
    EXPECT_EQ(a.type, 6u);
    EXPECT_EQ(a.daysBack, 14u);
    EXPECT_EQ(a.truncate, 500u);
    EXPECT_EQ(a.autoDownload, 1000u);
    EXPECT_TRUE(a.unreadOnly);
    EXPECT_TRUE(a.deleteOnServer);
    // The names in "folders = inbox, sent" become the numbers 1 and 3, in that order.
    EXPECT_EQ(a.folders, (std::vector<unsigned>{1, 3}));
    EXPECT_EQ(a.maxItems, 50u);
    EXPECT_EQ(a.signature, "Sent from far away");
    EXPECT_EQ(a.onWipe, OnWipe::Obey);
    EXPECT_EQ(a.onPassword, OnPassword::Fail);
    EXPECT_FALSE(a.subfolders);
    // With subfolders = false the built account has bit 0 of its flags set; the store test expects
    // the same bit clear when subfolders is left at its default.
    EXPECT_EQ(BuildAccount(a, 70000).GetFlags() & 1u, 1u);
    EXPECT_EQ(o.accounts[1].password, "other");
    EXPECT_EQ(o.accounts[1].type, 1u) << "default type";
    EXPECT_EQ(o.accounts[1].daysBack, 30u);
    EXPECT_EQ(o.accounts[1].truncate, 8000u);
    EXPECT_EQ(o.accounts[1].autoDownload, 20000u);
    // Accounts that set no folders get the same list as DefaultFolders().
    EXPECT_EQ(o.accounts[1].folders, DefaultFolders());

    // Flags override the file; naming an account runs only that one.
    ASSERT_TRUE(Parse({"--config", config, "--root", "/r", "--server", "other:5", "--account", "anna", "--days-back",
                       "3650", "--type", "1", "--once", "--expect", "200"},
                      o, error))
        << error;
    EXPECT_EQ(o.server, "other:5");
    ASSERT_EQ(o.accounts.size(), 1u);
    EXPECT_EQ(o.accounts[0].daysBack, 3650u);
    EXPECT_EQ(o.accounts[0].type, 1u);
    // Only the keys given as flags change; anna's truncate of 500 still comes from the file.
    EXPECT_EQ(o.accounts[0].truncate, 500u) << "the file's value stays";
    EXPECT_EQ(o.mode, RunMode::Once);
    EXPECT_EQ(o.expect.value_or(0), 200u);
}

TEST(SyncOptions, ErrorsNameTheFlagOrKeyAndNeverThePassword)
{
    TempDir d;
    struct Row {
        std::vector<std::string> args;
        // Every row writes the same sync.ini, so each new row overwrites the file of the row
        // before.
        std::string config;  // written to sync.ini and given with --config when not empty
        std::string expected;
    };
    // Every row should fail, and the expected text is a fragment that must occur in the error
    // message, such as the flag or the "[section] key" at fault.
    const std::vector<Row> rows = {
        {{"--root", "/r", "--account", "a", "--user", "u", "--password", "hunter2"}, "", "--password"},
        {{"--root", "/r", "--account", "a", "--user", "u", "--password=hunter2"}, "", "never given on the command line"},
        {{"--root", "/r", "--account", "a", "--user", "u", "--type", "8"}, "", "--type"},
        {{"--root", "/r", "--account", "a", "--user", "u", "--days-back", "x"}, "", "--days-back"},
        {{"--root", "/r", "--once", "--push"}, "", "exclude"},
        {{"--root", "/r", "--expect", "0"}, "", "--expect"},
        {{"--root", "/r", "--bogus"}, "", "unknown argument --bogus"},
        {{"--root", "/r"}, "[account a]\nuser = u\npassword = hunter2\nfolders = inbox, spam\n", "[account a] folders"},
        {{"--root", "/r"}, "[account a]\nuser = u\npassword = hunter2\ncolour = red\n", "[account a] colour"},
        {{"--root", "/r"}, "[sync]\nserver = a b\n[account a]\nuser = u\npassword = hunter2\n", "[sync] server"},
        {{"--root", "/r"}, "[other]\nx = 1\n", "[other]"},
        {{"--root", "/r"}, "[account a]\npassword = hunter2\n", "no user"},
        {{"--account", "a", "--user", "u"}, "", "no device root"},
        {{"--root", "/r"}, "", "no account"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = row.args;
        if (!row.config.empty()) {
            args.push_back("--config");
            args.push_back(d.File("sync.ini", row.config));
        }
        SyncOptions o;
        std::string error;
        // An environment password is supplied, so none of these rows can fail only for lack of a
        // password; each fails for the reason its row names.
        EXPECT_FALSE(Parse(args, o, error, "envpw")) << row.expected;
        EXPECT_NE(error.find(row.expected), std::string::npos) << "error: " << error;
        // The error is also checked for the password given on the command line or in the file,
        // which must never be echoed back.
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
}

TEST(SyncOptions, PasswordSourcesInOrder)
{
    TempDir d;
    // The password file ends in CRLF; both characters are expected to be stripped.
    const std::string pw = d.File("pw", "fromfile\r\n");
    SyncOptions o;
    std::string error;
    // Both a password file and the environment variable are present here.
    ASSERT_TRUE(Parse({"--root", "/r", "--account", "a", "--user", "u", "--password-file", pw}, o, error, "fromenv"));
    EXPECT_EQ(o.accounts[0].password, "fromfile") << "the file wins over the variable; its line end is dropped";
    ASSERT_TRUE(Parse({"--root", "/r", "--account", "a", "--user", "u"}, o, error, "fromenv"));
    EXPECT_EQ(o.accounts[0].password, "fromenv");
    // With no file and no variable the parse still succeeds, and the account is marked as having
    // no password.
    ASSERT_TRUE(Parse({"--root", "/r", "--account", "a", "--user", "u"}, o, error, nullptr));
    EXPECT_FALSE(o.accounts[0].havePassword) << "left for the prompt";
    // A password file that does not exist makes the whole parse fail, and the message names the
    // flag.
    EXPECT_FALSE(Parse({"--root", "/r", "--account", "a", "--user", "u", "--password-file", (d.path / "none").string()},
                       o, error));
    EXPECT_NE(error.find("--password-file"), std::string::npos);
}

TEST(AccountIds, NewLocalSkipsReservedKnownAndExistingFolders)
{
    TempDir d;
    struct Row {
        uint32_t tick;
        std::vector<uint64_t> known;
        std::vector<std::string> folders;
        uint64_t expected;
    };
    // Each row gives a tick, the ids already taken, and folder names in the application directory;
    // the expected id is tick + 65535 in 32 bits, moved forward past 65535, past 0, and past
    // anything taken. Row one: 1000 + 65535 = 66535, free, so it is kept.
    const std::vector<Row> rows = {
        {1000, {}, {}, 66535},
        {0, {}, {}, 65536},                                     // tick + 65535 = 65535: moved on
        {0xFFFF0001u, {}, {}, 1},                               // wraps to 0: moved on to 1
        {0xFFFF0000u, {}, {}, 1},                               // 0xFFFFFFFF, then 0: moved on twice
        {1000, {66535, 66536}, {}, 66537},                      // known accounts
        {1000, {66535}, {"66536", "66537"}, 66538},             // folders of the application directory
    };
    for (const Row& r : rows) {
        // Folders named like an id count as taken, as the last row shows; they are removed after
        // each row so later rows start from an empty directory.
        for (const auto& f : r.folders)
            fs::create_directories(d.path / f);
        const uint64_t id = NewAccountLocal(r.tick, r.known, d.path.string());
        EXPECT_EQ(id, r.expected) << "tick " << r.tick;
        // Whatever the tick, 65535 itself is never handed out.
        EXPECT_NE(id, 65535u);
        for (const auto& f : r.folders)
            fs::remove_all(d.path / f);
    }
}

TEST(AccountStore, AccountsPersistOwnerOnlyWithoutPasswordsAndKeepTheirIds)
{
    TempDir d;
    // The store is named by a base path; the files it writes are that path with "0" or "1"
    // appended, as the loop below checks.
    const std::string base = (d.path / "kavro-sync.accounts").string();
    AccountOptions anna;
    anna.name = "anna";
    anna.user = "anna@example.com";
    anna.password = "pa55word";
    anna.folders = {1, 3};
    anna.daysBack = 3650;
    anna.deleteOnServer = false;
    AccountOptions bob = anna;
    bob.name = "bob";
    bob.deleteOnServer = true;
    std::string error;
    uint64_t annaId = 0;
    {
        AccountStore store(base);
        ASSERT_TRUE(store.Load(error)) << error;
        // Both accounts get tick 1000, which gives the same first choice of id; the check below
        // expects the second one to be moved past the first.
        annaId = store.Upsert(anna, 1000, d.path.string()).GetLocal();
        store.Upsert(bob, 1000, d.path.string());
        ASSERT_TRUE(store.Save(error)) << error;
        EXPECT_NE(store.Find("bob")->GetLocal(), annaId) << "the second account moved past the first";
    }
    // Either copy may be missing, so an absent file is skipped; each copy that exists must be
    // readable and writable by the owner only.
    for (const char* suffix : {"0", "1"}) {
        const std::string path = base + suffix;
        if (!fs::exists(path))
            continue;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The needle has embedded zero bytes, so the length 8 is passed explicitly; it is the
        // first four characters of anna's password in UTF-16 little-endian.
        EXPECT_EQ(bytes.find("p\0a\0" "5\0" "5\0", 0, 8), std::string::npos) << "no password (UTF-16) in " << path;
    }
    // A second store built on the same base must see both saved accounts.
    AccountStore again(base);
    ASSERT_TRUE(again.Load(error)) << error;
    ASSERT_EQ(again.Accounts().size(), 2u);
    const CMAAccount* a = again.Find("anna");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetLocal(), annaId);
    // Passwords are not stored, so a reloaded account comes back with an empty one.
    EXPECT_TRUE(a->GetPwd().IsEmpty());
    // The schedule fields hold these values after the reload even though the options never set
    // them.
    EXPECT_EQ(a->GetWeekDaysMask(), 0x7Fu);
    EXPECT_EQ(a->GetEndMin(), 1440u);
    EXPECT_EQ(a->GetScheduleCleanUpMin(), 0u);
    EXPECT_EQ(a->GetMaxNumberOfItemsToSync(), CMAAccount::kNoItemLimit);
    EXPECT_EQ(a->GetFlags() & 1u, 0u) << "subfolders are synchronised by default";
    int flags[FOLDER_TYPE_COUNT];
    a->GetFolderTypesToSync(flags);
    EXPECT_EQ(flags[FOLDER_TYPE_INBOX], 1);
    // The Outbox is on although anna's folders were only inbox and sent.
    EXPECT_EQ(flags[FOLDER_TYPE_OUTBOX], 1) << "the Outbox is always synchronised";
    EXPECT_EQ(flags[FOLDER_TYPE_SENT], 1);
    EXPECT_EQ(flags[FOLDER_TYPE_CONTACTS], 0);
    CMASyncRules inbox;
    a->GetRulesForFolderType(FOLDER_TYPE_INBOX, inbox);
    EXPECT_EQ(inbox.m_nDaysBack, 3650u);
    EXPECT_EQ(inbox.m_nCleanupDays, 0u);
    // With delete_on_server false the inbox rules keep deletions on the mobile side; bob, with it
    // true, gets 0 below.
    EXPECT_EQ(inbox.m_bDeleteOnMobileOnly, 1u);
    CMASyncRules bobInbox;
    again.Find("bob")->GetRulesForFolderType(FOLDER_TYPE_INBOX, bobInbox);
    EXPECT_EQ(bobInbox.m_bDeleteOnMobileOnly, 0u) << "delete_on_server";

    // An update keeps the id.
    anna.daysBack = 7;
    // An account that already exists keeps its id; the new tick 99999 is not used.
    EXPECT_EQ(again.Upsert(anna, 99999, d.path.string()).GetLocal(), annaId);
    // Remove reports whether the name was present, so the second call for bob returns false.
    EXPECT_TRUE(again.Remove("bob"));
    EXPECT_FALSE(again.Remove("bob"));
}

// A writer killed at any moment of a save leaves a file that loads with a whole
// saved list, never a partial one.
TEST(AccountStore, KilledDuringSavesLeavesALoadableFile)
{
    TempDir d;
    const std::string base = (d.path / "kavro-sync.accounts").string();
    // Each round forks a writer that loads the current list and saves it again and again, one
    // account longer each time, and the parent kills it at a growing delay.
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this branch: it either loops until killed or calls _exit, which
        // skips the test framework's exit handlers in the forked copy.
        if (child == 0) {
            AccountStore store(base);
            std::string error;
            if (!store.Load(error))
                ::_exit(3);
            for (int i = 0;; ++i) {
                AccountOptions o;
                // Names are numbered by the list's size, so a list saved in full always holds acc0
                // up to acc(n-1) with no gap.
                o.name = "acc" + std::to_string(store.Accounts().size());
                o.user = "u";
                o.folders = DefaultFolders();
                store.Upsert(o, static_cast<uint32_t>(i), std::string());
                if (!store.Save(error))
                    ::_exit(4);
            }
        }
        ::usleep(static_cast<useconds_t>(2000 + round * 1500));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // An exit code of 3 or 4 would mean the child's Load or Save failed before the kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;
        AccountStore store(base);
        std::string error;
        // Each round's loaded list must also be whole, and the next round's child starts from it.
        ASSERT_TRUE(store.Load(error)) << "round " << round << ": " << error;
        // Every name from acc0 to one less than the count must be found; a name missing from that
        // range would show a list cut short.
        for (size_t i = 0; i < store.Accounts().size(); ++i)
            ASSERT_NE(store.Find("acc" + std::to_string(i)), nullptr) << "a whole list, round " << round;
    }
}

TEST(AccountStore, DamagedFileIsReportedNotTakenForEmpty)
{
    TempDir d;
    const std::string base = (d.path / "kavro-sync.accounts").string();
    // Only copy "0" exists and it holds text that is no valid store.
    std::ofstream(base + "0") << "not a safe file at all";
    AccountStore store(base);
    std::string error;
    // Load must fail with an error rather than start an empty list that a later Save would write
    // over the damaged file.
    EXPECT_FALSE(store.Load(error));
    EXPECT_NE(error.find("no valid copy"), std::string::npos) << error;
}

TEST(AccountStore, ServerChangesCopyRulesFoldersAndLockOnly)
{
    AccountOptions o;
    o.name = "a";
    o.user = "user";
    o.password = "pw";
    o.folders = {1};
    // 70000 is given as the id and is expected back from GetLocal below.
    CMAAccount stored = BuildAccount(o, 70000);
    // The copy changes five things: lock rules, the folder types, the inbox rules, the user and
    // the id; only the first three are expected to be copied back.
    CMAAccount changed = stored;
    changed.SetLockRules(1);
    int flags[FOLDER_TYPE_COUNT] = {0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0};
    changed.SetFolderTypesToSync(flags);
    CMASyncRules r;
    r.m_nDaysBack = 99;
    changed.SetRulesForFolderType(FOLDER_TYPE_INBOX, r);
    changed.SetUser(CRMString(u"somebody else"));
    changed.SetLocal(1);
    CopyServerChangedFields(changed, stored);
    EXPECT_EQ(stored.GetLockRules(), 1);
    int got[FOLDER_TYPE_COUNT];
    stored.GetFolderTypesToSync(got);
    EXPECT_EQ(got[FOLDER_TYPE_CALENDAR], 1);
    CMASyncRules inbox;
    stored.GetRulesForFolderType(FOLDER_TYPE_INBOX, inbox);
    EXPECT_EQ(inbox.m_nDaysBack, 99u);
    EXPECT_EQ(Utf8(stored.GetUser()), "user") << "identity and login are never taken from the server";
    EXPECT_EQ(stored.GetLocal(), 70000u);
}

// --once: the scripted reports of one or two accounts and the exit they give.
TEST(RunRules, OnceEndsOnlyWhenSynchronisedAfterTheLastItemAndIdle)
{
    // As these tests use it: account names, the --once flag, an expected item count (0 for none),
    // the idle time of 3000 ms, and a timeout (600000 ms here, -1 for none).
    RunRules r({"a", "b"}, true, 0, 3000, 600000, 0);
    r.OnStatus(0, MA_STATUS_SYNCHRONIZED, 0, "", 100);
    r.OnStatus(1, MA_STATUS_SYNCHRONIZING, 0, "", 100);
    EXPECT_FALSE(r.Decide(5000)) << "b is still synchronising";
    r.OnStored(1, 5000);
    // This report is dated 4000, before the item stored at 5000, so it does not count as
    // synchronised after the last item.
    r.OnStatus(1, MA_STATUS_SYNCHRONIZED, 0, "", 4000);  // an older report: before the item
    EXPECT_FALSE(r.Decide(9000)) << "synchronised must come after the last stored item";
    r.OnStatus(1, MA_STATUS_SYNCHRONIZED, 0, "", 5100);
    // Synchronised at 5100, but 7000 - 5100 = 1900 ms is under the 3000 ms idle time; Decide is
    // asked here with a time earlier than the 9000 of the previous call.
    EXPECT_FALSE(r.Decide(7000)) << "not idle for 3 s yet";
    r.OnStatistics(0, 7500);
    // The statistics report at 7500 restarts the idle time: 9000 - 7500 = 1500 ms.
    EXPECT_FALSE(r.Decide(9000)) << "statistics changed 1.5 s ago";
    // At 10500 it is 3000 ms since the statistics report, which is enough, and both accounts are
    // synchronised after their last item.
    EXPECT_EQ(r.Decide(10500).value_or(-1), kExitDone);
    EXPECT_EQ(r.TotalStored(), 1u);
}

TEST(RunRules, ExpectedCountEndsWithoutIdleTime)
{
    // Three items are expected, so the run can end as soon as all three are stored and the account
    // reports synchronised.
    RunRules r({"a"}, true, 3, 3000, -1, 0);
    for (int i = 0; i < 3; ++i)
        r.OnStored(0, 1000 + i);
    EXPECT_FALSE(r.Decide(1010)) << "not synchronised yet";
    r.OnStatus(0, MA_STATUS_SYNCHRONIZED, 0, "", 1020);
    // Only 1 ms after the report the run ends; with the count reached there is no idle wait.
    EXPECT_EQ(r.Decide(1021).value_or(-1), kExitDone);
}

TEST(RunRules, ExitCodesOfEndingReports)
{
    struct Row {
        bool once;
        int status;
        int value;
        std::optional<int> expected;
    };
    // Errors with values -12 and -37 end with a refused login whether or not --once is set; -10
    // and -15 end a --once run as an engine error; -3, a warning and a synchronised report outside
    // --once do not end the run.
    const std::vector<Row> rows = {
        {true, MA_STATUS_ERROR, -12, kExitLoginRefused},  {true, MA_STATUS_ERROR, -37, kExitLoginRefused},
        {false, MA_STATUS_ERROR, -12, kExitLoginRefused}, {true, MA_STATUS_ERROR, -10, kExitEngineError},
        {true, MA_STATUS_ERROR, -15, kExitEngineError},   {true, MA_STATUS_ERROR, -3, std::nullopt},
        {true, MA_STATUS_WARNING, -12, std::nullopt},     {false, MA_STATUS_SYNCHRONIZED, 0, std::nullopt},
    };
    for (const Row& row : rows) {
        RunRules r({"a"}, row.once, 0, 3000, -1, 0);
        r.OnStatus(0, row.status, row.value, "text", 10);
        const auto got = r.Decide(20);
        EXPECT_EQ(got.has_value(), row.expected.has_value()) << row.status << " " << row.value;
        if (got && row.expected) {
            EXPECT_EQ(*got, *row.expected) << row.status << " " << row.value;
        }
    }
    RunRules exit({"a"}, false, 0, 3000, -1, 0);
    exit.OnExitRequested(5);
    EXPECT_EQ(exit.Decide(6).value_or(-1), kExitDone);
    // Reason gives the text for the ending that Decide chose.
    EXPECT_EQ(exit.Reason(6), "exit requested by the server");

    RunRules timeout({"a"}, true, 0, 3000, 1000, 0);
    // The timeout is 1000 ms: at 999 the run goes on and at exactly 1000 it ends with
    // kExitTimeout.
    EXPECT_FALSE(timeout.Decide(999));
    EXPECT_EQ(timeout.Decide(1000).value_or(-1), kExitTimeout);

    RunRules ended({"a", "b"}, true, 0, 3000, -1, 0);
    // One account ends with an engine error and the other with a refused login; the refused login
    // decides the exit code.
    ended.OnStatus(0, MA_STATUS_ERROR, -10, "", 1);
    ended.EndAccount(1, kExitLoginRefused, "password request refused");
    EXPECT_EQ(ended.Decide(2).value_or(-1), kExitLoginRefused) << "a refused login is reported first";
}

TEST(LoginTest, VerdictOfEachStatusReport)
{
    struct Row {
        int status;
        int value;
        std::optional<int> expected;
    };
    // Logged in, synchronising and a password request end a login test as done; errors -12 and -37
    // are a refused login; every other report here gives no verdict yet.
    const std::vector<Row> rows = {
        {MA_STATUS_LOGGED_IN, 0, kExitDone},          {MA_STATUS_SYNCHRONIZING, 0, kExitDone},
        {MA_STATUS_PWD_REQUIRED, 0, kExitDone},       {MA_STATUS_ERROR, -12, kExitLoginRefused},
        {MA_STATUS_ERROR, -37, kExitLoginRefused},    {MA_STATUS_ERROR, -10, std::nullopt},
        {MA_STATUS_WARNING, -12, std::nullopt},       {MA_STATUS_CONNECTED, 100, std::nullopt},
        {MA_STATUS_DISCONNECTED, 0, std::nullopt},    {MA_STATUS_NO_PEER, 0, std::nullopt},
        {MA_STATUS_SYNCHRONIZED, 0, std::nullopt},    {MA_STATUS_DB_LOADED, 100, std::nullopt},
    };
    for (const Row& row : rows) {
        const auto got = LoginTestVerdict(row.status, row.value);
        EXPECT_EQ(got, row.expected) << row.status << " " << row.value;
    }
}

// The test copy and its data source: one account item under Local 65535, the
// account readable, everything else refused; nothing is written anywhere.
TEST(LoginTest, DataSourceOffersTheAccountAndRefusesEverythingElse)
{
    AccountOptions a;
    a.name = "anna";
    a.user = "anna@example.com";
    a.password = "pw";
    CMAAccount account = BuildAccount(a, 123456);
    // The copy gets kLoginTestLocal as its id and keeps the user; type 1 becomes 0 in the copy
    // while 2 and 6 are kept.
    for (const auto type : {1, 2, 6}) {
        SCOPED_TRACE(type);
        account.SetType(static_cast<MA_ACCOUNT_TYPE>(type));
        const CMAAccount copy = LoginTestCopy(account);
        EXPECT_EQ(copy.GetLocal(), kLoginTestLocal);
        EXPECT_EQ(static_cast<int>(copy.GetType()), type == 1 ? 0 : type);
        EXPECT_EQ(Utf8(copy.GetUser()), "anna@example.com");
        EXPECT_EQ(account.GetLocal(), 123456u) << "the account itself is not changed";
    }
    const CMAAccount copy = LoginTestCopy(account);
    LoginTestPIM pim(copy);
    // Init returns success; no store path is opened for writing, as the refusals below show.
    EXPECT_EQ(pim.Init(CRMString(u"\\x"), nullptr), MSG_INTERFACE_RET_OK);

    CDBFTItem root;
    root.Descr.Local = UNDEFINED_KEY;
    CRMArray<CDBFTItem*, CDBFTItem*&> children;
    // The root, marked by UNDEFINED_KEY, has exactly one child, the account item, whose state is
    // 0.
    ASSERT_EQ(pim.GetChildrenDB(&root, children), MSG_INTERFACE_RET_OK);
    ASSERT_EQ(children.GetSize(), 1);
    // The caller owns the returned child and must delete it, as it does the item from GetItem
    // below.
    std::unique_ptr<CDBFTItem> child(children[0]);
    EXPECT_EQ(child->Descr.Type, ITEM_TYPE_ACCOUNT);
    EXPECT_EQ(child->Descr.State, 0u);
    EXPECT_EQ(child->Descr.Local, kLoginTestLocal);
    CRMArray<CDBFTItem*, CDBFTItem*&> none;
    // The account has no children: the call is refused and the array stays empty.
    EXPECT_EQ(pim.GetChildrenDB(child.get(), none), MSG_INTERFACE_RET_ENGINE_STOPPED);
    EXPECT_EQ(none.GetSize(), 0);

    CItemBase* item = nullptr;
    ASSERT_EQ(pim.GetItem(child.get(), &item, 0), MSG_INTERFACE_RET_OK);
    std::unique_ptr<CItemBase> owned(item);
    auto* got = dynamic_cast<CMAAccount*>(item);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->GetLocal(), kLoginTestLocal);
    EXPECT_EQ(Utf8(got->GetUser()), "anna@example.com");

    // Any item that is not the account, here a mail with id 7, is refused by every read and write.
    CDBFTItem mail;
    mail.Descr.Type = ITEM_TYPE_MAIL;
    mail.Descr.Local = 7;
    CItemBase* nothing = nullptr;
    EXPECT_EQ(pim.GetItem(&mail, &nothing, 0), MSG_INTERFACE_RET_ENGINE_STOPPED);
    // A refused GetItem leaves the out pointer null, and the buffer read below sets the length to
    // 0.
    EXPECT_EQ(nothing, nullptr);
    unsigned char buffer[8];
    unsigned int length = sizeof buffer;
    int last = 0;
    EXPECT_EQ(pim.GetItem(&mail, &mail, buffer, 0, length, last), MSG_INTERFACE_RET_ENGINE_STOPPED);
    EXPECT_EQ(length, 0u);
    CDBFTItem* added = &mail;
    EXPECT_EQ(pim.CommandAdd(added, nullptr), MSG_INTERFACE_RET_ENGINE_STOPPED);
    // A refused add leaves the caller's pointer unchanged.
    EXPECT_EQ(added, &mail);
    EXPECT_EQ(pim.CommandUpdate(&mail, nullptr), MSG_INTERFACE_RET_ENGINE_STOPPED);
    EXPECT_EQ(pim.CommandDelete(&mail), MSG_INTERFACE_RET_ENGINE_STOPPED);

    EXPECT_EQ(static_cast<int>(pim.GetPeerOS(child.get())), 2);
    pim.SetPeerOS(child.get(), static_cast<HOVRA_OS>(7));
    // The peer OS stays 2 after a set to 7, while the MAPI type set next is stored and read back.
    EXPECT_EQ(static_cast<int>(pim.GetPeerOS(child.get())), 2);
    pim.SetPeerMAPI(child.get(), static_cast<HOVRA_MAPI_TYPE>(5));
    EXPECT_EQ(static_cast<int>(pim.GetPeerMAPI(child.get())), 5);
}

// The summary's counts from the statistics: the difference between the start and
// the latest report, per kind and direction, the recent counters included; a
// counter that went down (a reset) counts from 0.
TEST(RunCounts, StatisticsDifferencesGiveSentContactsAppointmentsAndKilobytes)
{
    // Start and latest are two statistics reports; only the fields set below differ from their
    // initial values.
    CHVStatistics start;
    CHVStatistics latest;
    // Pairs {received, sent}: calendar 0/1, contacts 2/3, drafts 4/5, inbox 6/7,
    // sent items 8/9, tasks 10/11, outbox 12/13.
    start.m_aTotal[13] = 4;   // outbox sent
    latest.m_aTotal[13] = 5;
    latest.m_aRecent[13] = 1;
    start.m_aTotal[2] = 10;   // contacts received
    latest.m_aTotal[2] = 12;
    latest.m_aRecent[3] = 1;  // contacts sent
    latest.m_aTotal[0] = 3;   // calendar received
    latest.m_aTotal[7] = 9;   // inbox sent: not one of the counts
    latest.m_aTotal[9] = 9;   // sent items sent: not one of the counts
    start.m_nRecvKB = 100;
    latest.m_nRecvKB = 130;
    start.m_nSentKB = 50;
    latest.m_nSentKB = 7;     // reset meanwhile: 7 since
    RunCounts counts;
    counts.received = 2;
    counts.deleted = 1;
    AddStatisticsCounts(start, latest, counts);
    // Sent is the outbox's sent difference 5 - 4 = 1 plus its recent count 1, so 2.
    EXPECT_EQ(counts.sent, 2u);
    // Contacts is the received difference 12 - 10 = 2 plus the recent sent count 1, so 3.
    EXPECT_EQ(counts.contacts, 3u);
    // Appointments is the calendar received difference 3 - 0 = 3; inbox and sent-items counters
    // add nothing.
    EXPECT_EQ(counts.appointments, 3u);
    EXPECT_EQ(counts.kbIn, 30u);
    // The sent kilobytes fell from 50 to 7, so they count as a reset and 7 is taken, while 130 -
    // 100 = 30 comes in.
    EXPECT_EQ(counts.kbOut, 7u);
    // Received 2 and deleted 1 were already in the counts and are kept; updated and attachments
    // stay 0.
    EXPECT_EQ(CountsText(counts),
              "mails received 2, updated 0, deleted 1, sent 2; attachments 0; contacts 3, appointments 3; "
              "30 KB in, 7 KB out");
}
