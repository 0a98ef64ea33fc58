// Process-wide objects: the flock lock file and the single-instance socket both
// die with their process and never leak into child processes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/ProcessObjects.h"

using namespace plat;

namespace {

// Each test gets a fresh directory from mkdtemp with the lock path inside it; TearDown removes the
// file and then the directory, and rmdir fails if anything else is left in it.
class LockFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable
        // array.
        char dir[] = "/tmp/kavro-lockXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_path = m_dir + "/watchdog.lock";
    }
    void TearDown() override
    {
        unlink(m_path.c_str());
        rmdir(m_dir.c_str());
    }

    // Forks a child that takes the lock, reports through a pipe, then either
    // exits or waits to be killed. Returns the child's pid.
    pid_t ChildHolding(bool exitAtOnce)
    {
        int p[2];
        // The child reports 'y' or 'n' through this pipe once it has tried to take the lock.
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        pid_t pid = fork();
        // The child never returns to the test framework: it either exits or pauses until it is
        // killed.
        if (pid == 0) {
            LockFile lock;
            char ok = (lock.Open(m_path) && lock.TryLock()) ? 'y' : 'n';
            // A failed write makes the child exit with status 2, which the parent sees as a short
            // read.
            if (write(p[1], &ok, 1) != 1)
                _exit(2);
            if (exitAtOnce)
                _exit(0);  // no destructor runs: only the kernel drops the lock
            // pause is called in a loop so that a signal that does not kill the child sends it
            // back to waiting.
            for (;;)
                pause();
        }
        // The parent closes its write end so that a child that dies before writing gives a read of
        // 0 instead of blocking.
        close(p[1]);
        char got = 0;
        // The read blocks until the child has tried the lock, so on return the lock is taken, or
        // the child has already exited with it.
        EXPECT_EQ(read(p[0], &got, 1), 1);
        EXPECT_EQ(got, 'y');
        close(p[0]);
        return pid;
    }

    std::string m_dir, m_path;
};

TEST_F(LockFileTest, SecondHolderIsRefusedUntilFirstUnlocks)
{
    // Two LockFile objects in one process open the file separately; the lock belongs to the open
    // description, so b is refused although it is in the same process as a.
    LockFile a, b;
    ASSERT_TRUE(a.Open(m_path));
    ASSERT_TRUE(b.Open(m_path));
    EXPECT_TRUE(a.TryLock());
    EXPECT_FALSE(b.TryLock()) << "two open descriptions exclude each other";
    // The timed attempt fails too while a still holds the lock.
    EXPECT_FALSE(b.TryLockFor(60));
    EXPECT_TRUE(a.Unlock());
    EXPECT_TRUE(b.TryLock());
}

TEST_F(LockFileTest, ReleasedWhenHolderDies)
{
    // Both ways a holder can end: _exit with no destructors run, and SIGKILL.
    for (bool exitAtOnce : {true, false}) {
        SCOPED_TRACE(exitAtOnce ? "child _exit" : "child SIGKILL");
        pid_t pid = ChildHolding(exitAtOnce);
        LockFile mine;
        ASSERT_TRUE(mine.Open(m_path));
        if (!exitAtOnce) {
            EXPECT_FALSE(mine.TryLock()) << "the living child holds it";
            kill(pid, SIGKILL);
        }
        int status = 0;
        // The child is reaped before the blocking Lock, so a lock that outlived the child would
        // hang the test here.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(mine.Lock()) << "the blocking wait ends when the holder is gone";
        EXPECT_TRUE(mine.IsLocked());
        mine.Close();
    }
}

TEST_F(LockFileTest, DescriptorIsCloseOnExec)
{
    LockFile lock;
    ASSERT_TRUE(lock.Open(m_path));
    ASSERT_TRUE(lock.TryLock());
    // Find the descriptor: the newest one that names our file.
    bool found = false;
    // Scans descriptors 3 to 1023 through their /proc/self/fd links; every descriptor that names
    // the lock file must have FD_CLOEXEC set.
    for (int fd = 3; fd < 1024; ++fd) {
        char link[256];
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        // readlink does not add a terminating NUL, so one byte is kept free and the terminator is
        // written explicitly.
        ssize_t n = readlink(proc.c_str(), link, sizeof(link) - 1);
        if (n <= 0)
            continue;
        link[n] = 0;
        if (m_path == link) {
            found = true;
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    EXPECT_TRUE(found);
}

TEST(SingleInstanceTest, SecondClaimFailsWhileFirstLivesAndMessagesArrive)
{
    // The process id in the name keeps test processes running side by side from sharing a name.
    std::u16string name = u"{test-single-";
    for (char c : std::to_string(getpid()))
        name += static_cast<char16_t>(c);
    name += u"}";
    SingleInstance first, second;
    ASSERT_TRUE(first.Claim(name));
    EXPECT_FALSE(second.Claim(name));
    // SendToOwner is static; it delivers to whichever object has claimed the name.
    EXPECT_TRUE(SingleInstance::SendToOwner(name, "activate"));
    std::string msg;
    EXPECT_TRUE(first.Receive(60000, &msg));
    EXPECT_EQ(msg, "activate");
    EXPECT_FALSE(first.Receive(0, &msg)) << "no second message was sent";
    first.Release();
    // After Release nobody owns the name, so sending fails and second can now claim it.
    EXPECT_FALSE(SingleInstance::SendToOwner(name, "activate")) << "nobody holds the name";
    EXPECT_TRUE(second.Claim(name));
}

TEST(SingleInstanceTest, NameIsFreedWhenHolderProcessDies)
{
    std::u16string name = u"{test-single-crash-";
    for (char c : std::to_string(getpid()))
        name += static_cast<char16_t>(c);
    name += u"}";
    int p[2];
    // The same pipe handshake as ChildHolding: the parent learns that the claim was made before it
    // checks.
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        SingleInstance inst;
        char ok = inst.Claim(name) ? 'y' : 'n';
        if (write(p[1], &ok, 1) != 1)
            _exit(2);
        for (;;)
            pause();
    }
    close(p[1]);
    char got = 0;
    ASSERT_EQ(read(p[0], &got, 1), 1);
    close(p[0]);
    ASSERT_EQ(got, 'y');
    SingleInstance mine;
    // Refused while the child is alive and holds the name.
    EXPECT_FALSE(mine.Claim(name));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // After the kill and the reap the claim succeeds, although the child ran no cleanup of its
    // own.
    EXPECT_TRUE(mine.Claim(name));
}

}  // namespace
