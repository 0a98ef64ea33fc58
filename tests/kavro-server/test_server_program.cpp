// The kavro-server program as a child process: exit statuses, the port file,
// and a soft disconnect to its sessions on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ServerHarness.h"

// Passed to posix_spawn so the child runs with the test's environment.
extern char** environ;

namespace {

const char kGoldenLogin[] =
    "000000022042684275427542684241426c42344268427442774273426c4175426a42764274101112131415161718191a1b1c1d1e1f"
    "a64e7b5aa976f5961fe24c94afb94edc00000000";

// argv points into copy and program, which both outlive the posix_spawn call; the child's stderr
// is opened onto errFile, truncated on each run. Returns -1 if the spawn fails.
pid_t Spawn(const std::vector<std::string>& args, const std::string& errFile)
{
    std::vector<char*> argv;
    std::string program = KAVRO_SERVER_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitExit(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    // A normal exit yields its status; a death by signal yields 128 plus the signal number,
    // following the shell convention, so it never looks like a small exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ServerProgram, ExitStatusOfBadStarts)
{
    kstest::CTempDir dir;
    const std::string err = dir.Path() + "/err";
    const std::string ini = dir.Path() + "/s.ini";
    std::ofstream(ini) << "[server]\nwindow = many\n";
    std::ofstream(dir.Path() + "/file") << "x";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Status 2 for an unknown argument or a bad config value, and 1 when the state directory can't
    // be created because its path runs through a regular file.
    const Case cases[] = {
        {{"--frobnicate"}, 2, "unknown argument: --frobnicate"},
        {{"--config", ini}, 2, "[server] window"},
        {{"--listen", "127.0.0.1:0", "--state", dir.Path() + "/file/state"}, 1, "cannot create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const pid_t pid = Spawn(c.args, err);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(c.status, WaitExit(pid));
        EXPECT_NE(std::string::npos, kstest::ReadFile(err).find(c.message)) << kstest::ReadFile(err);
    }
}

TEST(ServerProgram, ServesUntilSigtermAndSaysGoodbye)
{
    kstest::CTempDir dir;
    const std::string pw = dir.Path() + "/pw";
    std::ofstream(pw) << kstest::kPassword << "\n";
    const std::string portFile = dir.Path() + "/port";
    const std::string maildir = dir.Path() + "/Maildir";
    // Port 0 lets the system choose the port; the server writes the chosen port to the port file,
    // which is polled until it is not empty.
    const pid_t pid = Spawn({"--listen", "127.0.0.1:0", "--port-file", portFile, "--state", dir.Path() + "/state",
                             "--log", dir.Path() + "/log", "--user", kstest::kUser, "--password-file", pw,
                             "--maildir", maildir},
                            dir.Path() + "/err");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(kstest::WaitFor([&] { return !kstest::ReadFile(portFile).empty(); }));
    const int port = std::stoi(kstest::ReadFile(portFile));
    kstest::CRawPeer peer(static_cast<uint16_t>(port));
    // The login block is sent with no HTTP around it, and the 8-byte answer is the same one the
    // HTTP tests expect as the body.
    ASSERT_TRUE(peer.Write(kstest::FromHex(kGoldenLogin)));
    EXPECT_EQ((kstest::Bytes{0, 2, 0, 0, 0, 0, 0, 0}), peer.Read(8));
    // Waits for the "login ok" log line before signalling, so a session exists when SIGTERM
    // arrives.
    ASSERT_TRUE(kstest::WaitFor([&] { return kstest::ReadFile(dir.Path() + "/log").find("login ok") != std::string::npos; }));
    ::kill(pid, SIGTERM);
    // On SIGTERM the open session receives these 4 bytes before the process exits with status 0.
    EXPECT_EQ((kstest::Bytes{1, 4, 0, 0}), peer.Read(4));
    EXPECT_EQ(0, WaitExit(pid)) << kstest::ReadFile(dir.Path() + "/err");
    // The password read from the file must never be written to the log.
    EXPECT_EQ(std::string::npos, kstest::ReadFile(dir.Path() + "/log").find(kstest::kPassword));
}

}  // namespace
