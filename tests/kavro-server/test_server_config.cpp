// The configuration file and the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ServerHarness.h"
#include "tools/kavro-server/ServerConfig.h"

namespace {

// Writes text to name inside dir and sets its mode; the default 0600 keeps the file private, so no
// readable-by-others warning is raised.
std::string Write(const kstest::CTempDir& dir, const std::string& name, const std::string& text, mode_t mode = 0600)
{
    const std::string path = dir.Path() + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
}

TEST(ServerConfig, FileValuesAndDefaults)
{
    kstest::CTempDir dir;
    // The trailing newline is not part of the password, as the password check below shows.
    const std::string secret = Write(dir, "pw", "s3cret\n");
    const std::string path = Write(dir, "server.ini",
                                   "[server]\nlisten = 127.0.0.1:0, 127.0.0.1:7000\nwindow = 16\nhttp_answers = length\n"
                                   "on_second_login = close-old\nbad_login_answer = status4\n"
                                   "[account anna]\nuser = anna\npassword_file = " + secret +
                                       "\nmaildir = /m\npolicy.days_back = 3\npolicy.delete_on_mobile_only = false\n");
    kserver::ServerConfig c;
    std::string error;
    ASSERT_TRUE(kserver::LoadConfigFile(path, c, error)) << error;
    // listen takes a comma-separated list, kept in the file's order.
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:0", "127.0.0.1:7000"}), c.listen);
    EXPECT_EQ(16u, c.window);
    // Keys the file leaves out keep their defaults: 8 << 20 bytes is 8 MiB for windowBytes and 240
    // for resendAfter; truncateSize stays unset.
    EXPECT_EQ(8ull << 20, c.windowBytes);
    EXPECT_EQ(240u, c.resendAfter);
    EXPECT_EQ(kserver::HttpAnswers::Length, c.httpAnswers);
    EXPECT_EQ(kserver::SecondLogin::CloseOld, c.onSecondLogin);
    EXPECT_EQ(kserver::BadLoginAnswer::Status4, c.badLoginAnswer);
    ASSERT_EQ(1u, c.accounts.size());
    EXPECT_EQ("s3cret", c.accounts[0].password);
    EXPECT_EQ(3u, c.accounts[0].policy.daysBack.value_or(0));
    EXPECT_FALSE(c.accounts[0].policy.deleteOnMobileOnly.value_or(true));
    EXPECT_FALSE(c.accounts[0].policy.truncateSize.has_value());
    EXPECT_TRUE(c.warnings.empty());
}

TEST(ServerConfig, ErrorsNameTheKeyAndNeverThePassword)
{
    struct Case {
        const char* text;
        const char* named;
    };
    // Each bad file must be refused with an error naming its group and key. Several cases hold the
    // password hunter2, and the error must never echo it. The last case reuses user a in a second
    // group, and the error blames the later group b.
    const Case cases[] = {
        {"[server]\nwindow = lots\n", "[server] window"},
        {"[server]\nwindow = 0\n", "[server] window"},
        {"[server]\nhttp_push = sometimes\n", "[server] http_push"},
        {"[server]\nlisten = nohost\n", "[server] listen"},
        {"[server]\ncolour = blue\n", "[server] colour: unknown key"},
        {"[elsewhere]\nx = 1\n", "[elsewhere]: unknown group"},
        {"[account a]\npassword = hunter2\n", "[account a] user"},
        {"[account a]\nuser = a\n", "[account a] password"},
        {"[account a]\nuser = a\npassword = hunter2\nblocked = maybe\n", "[account a] blocked"},
        {"[account a]\nuser = a\npassword = hunter2\n[account b]\nuser = a\npassword = x\n", "[account b] user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kstest::CTempDir dir;
        kserver::ServerConfig config;
        std::string error;
        EXPECT_FALSE(kserver::LoadConfigFile(Write(dir, "s.ini", c.text), config, error));
        EXPECT_NE(std::string::npos, error.find(c.named)) << error;
        EXPECT_EQ(std::string::npos, error.find("hunter2"));
    }
}

TEST(ServerConfig, AReadablePasswordFileGivesAWarning)
{
    kstest::CTempDir dir;
    kserver::ServerConfig c;
    std::string error;
    // The inline password sits in a 0644 file; it still loads, with exactly one warning.
    ASSERT_TRUE(kserver::LoadConfigFile(Write(dir, "s.ini", "[account a]\nuser = a\npassword = x\n", 0644), c, error));
    ASSERT_EQ(1u, c.warnings.size());
    EXPECT_NE(std::string::npos, c.warnings[0].find("readable by others"));
}

TEST(ServerConfig, FlagsOverrideTheFile)
{
    kstest::CTempDir dir;
    const std::string ini = Write(dir, "s.ini", "[server]\nlisten = 127.0.0.1:1\nstate = /nowhere\n");
    const std::string pw = Write(dir, "pw", "pw1\n");
    // --listen comes before --config and still wins over the file's listen, and --state replaces
    // /nowhere, so flags win whatever their position. 14 is the number of entries in argv.
    const char* argv[] = {"kavro-server", "--listen", "127.0.0.1:0", "--config", ini.c_str(), "--state", "/here",
                          "-v", "--user", "bob", "--password-file", pw.c_str(), "--maildir", "/mail"};
    kserver::ServerConfig c;
    std::string error;
    ASSERT_EQ(kserver::CommandLine::Run, kserver::ParseCommandLine(14, argv, c, error)) << error;
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:0"}), c.listen);
    EXPECT_EQ("/here", c.state);
    // A single -v gives verbosity 2.
    EXPECT_EQ(2, c.verbosity);
    ASSERT_EQ(1u, c.accounts.size());
    EXPECT_EQ("bob", c.accounts[0].user);
    // The password comes from the password file with its newline dropped, and the flags alone make
    // up the one account.
    EXPECT_EQ("pw1", c.accounts[0].password);
    EXPECT_EQ("/mail", c.accounts[0].maildir);
}

TEST(ServerConfig, BadCommandLines)
{
    // Each line is refused: an unknown flag, a flag without its value, an address that is not
    // host:port, a user with no password, and a config file that does not exist.
    const std::vector<std::vector<const char*>> lines = {
        {"kavro-server", "--bogus"},
        {"kavro-server", "--listen"},
        {"kavro-server", "--listen", "localhost"},
        {"kavro-server", "--user", "bob"},
        {"kavro-server", "--config", "/nonexistent/file.ini"},
    };
    for (const auto& line : lines) {
        kserver::ServerConfig c;
        std::string error;
        EXPECT_EQ(kserver::CommandLine::Bad,
                  kserver::ParseCommandLine(static_cast<int>(line.size()), line.data(), c, error))
            << line.back();
        // Every refusal comes with an error text; the failing line's last word is printed to help
        // diagnosis.
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
