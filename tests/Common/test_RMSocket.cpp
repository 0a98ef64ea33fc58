// CRMSocket and CRMHostResolver over loopback: dotted-address test, lookups,
// drop detection, the readability monitor and its waiter, the socket log, and a
// close/reopen loop that must leave no thread and no descriptor behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Common/RMSocket.h"

namespace {

// A listening socket on 127.0.0.1 with a free port.
struct Listener {
    // The listening socket; it stays open for the test's lifetime so clients can keep connecting
    // to it.
    CRMSocket sock;
    // Filled in by the constructor with the port the kernel chose, because the bind asks for port
    // 0.
    DWORD port = 0;
    // Binding to port 0 lets the kernel pick a free port, and GetSockName then reads that port
    // back. Checks use EXPECT because an ASSERT cannot abort a constructor.
    Listener()
    {
        EXPECT_TRUE(sock.Open(RM_SOCKET_STREAM));
        EXPECT_TRUE(sock.Bind(0, "127.0.0.1"));
        EXPECT_TRUE(sock.Listen());
        char host[16];
        EXPECT_TRUE(sock.GetSockName(host, port));
    }
    // Hands the accepted socket to a unique_ptr, so each test turn deletes its peer. The pointer
    // is null if Accept failed.
    std::unique_ptr<CRMSocket> Accept()
    {
        CRMSocket* a = nullptr;
        EXPECT_TRUE(sock.Accept(a));
        return std::unique_ptr<CRMSocket>(a);
    }
};

// Counts the entries of a directory whose names do not start with '.', which skips "." and "..".
// It returns -1 when the directory cannot be opened.
int CountEntries(const char* dir)
{
    int n = 0;
    DIR* d = opendir(dir);
    if (!d)
        return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the DIR's own descriptor
}

// One input text and whether IsDottedAddress must accept it.
struct DottedCase {
    const char* text;
    bool dotted;
};

class DottedAddress : public ::testing::TestWithParam<DottedCase> {};

TEST_P(DottedAddress, ExactTest)
{
    EXPECT_EQ(CRMHostResolver::IsDottedAddress(GetParam().text), GetParam().dotted) << GetParam().text;
}

// Accepted texts have exactly four dot-separated groups, each a number from 0 to 255. Empty
// groups, letters, trailing spaces and surplus zeros are rejected.
INSTANTIATE_TEST_SUITE_P(RMSocket, DottedAddress, ::testing::Values(
    DottedCase{"10.0.0.1", true}, DottedCase{"127.0.0.1", true}, DottedCase{"255.255.255.255", true},
    DottedCase{"1.02.3.4", true},        // a leading zero alone is allowed after a dot
    DottedCase{"010.0.0.1", false},      // begins with 0
    DottedCase{".1.2.3", false}, DottedCase{"1.2.3", false}, DottedCase{"1.2.3.4.5", false},
    DottedCase{"1.002.3.4", false},      // group starting with 00
    DottedCase{"1.2.3.256", false}, DottedCase{"256.1.1.1", false}, DottedCase{"1.2.3.1000", false},
    DottedCase{"1..3.4", false}, DottedCase{"1.2.3.", false}, DottedCase{"1.2.3.a", false},
    DottedCase{"", false}, DottedCase{"localhost", false}, DottedCase{"1.2.3.4 ", false}));

// Checks that GetIPByName copies dotted text unchanged and sends any other text to a name lookup,
// which normalises the address.
TEST(RMSocketResolver, DottedIsCopiedOtherTextIsLookedUp)
{
    struct Row { const char* host; const char* expected; } rows[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.01", "127.0.0.01"},   // dotted: copied as it stands
        {"0177.0.0.1", "127.0.0.1"},    // not dotted: the lookup reads 0177 as octal
        {"127.000.0.1", "127.0.0.1"},   // "00" group: looked up
        {"127.1", "127.0.0.1"},
        {"localhost", "127.0.0.1"},
    };
    CRMHostResolver r;
    for (const Row& row : rows) {
        // Zeroed so that a result missing its terminator would still compare as a string.
        char dotted[16] = {};
        ASSERT_TRUE(r.GetIPByName(row.host, dotted, nullptr)) << row.host;
        EXPECT_STREQ(dotted, row.expected) << row.host;
    }
    char dotted[16];
    // A name under .invalid never resolves, so this is the failure path.
    EXPECT_FALSE(r.GetIPByName("no-such-host.invalid", dotted, nullptr));
    CRMSocket s;
    // GetSockAddr returns the address in network byte order, and returns 0 when the name does not
    // resolve.
    EXPECT_EQ(s.GetSockAddr("127.0.0.1"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(s.GetSockAddr("no-such-host.invalid"), 0u);
}

TEST(RMSocket, OpenRejectsUnknownTypeAndSetsDatagramBuffer)
{
    CRMSocket s;
    // Type 5 is no value Open knows, so it must fail.
    EXPECT_FALSE(s.Open(static_cast<ERMSocketType>(5)));
    ASSERT_TRUE(s.Open(RM_SOCKET_DGRAM));
    int size = 0;
    socklen_t len = sizeof(size);
    // Reads back the receive buffer size that opening a datagram socket requests.
    getsockopt(s.GetSocket(), SOL_SOCKET, SO_RCVBUF, &size, &len);
    EXPECT_GE(size, 524288) << "Linux reports at least the requested size (usually twice)";
    EXPECT_TRUE(s.Connect("127.0.0.1", 9)) << "a datagram socket only stores the peer";
    EXPECT_FALSE(s.Bind(0, "localhost")) << "a host that is not dotted fails";
}

// b binds to a free port, and a sends without binding. ReceiveFrom must report the loopback sender
// and a nonzero source port, which the kernel assigns to a when it sends.
TEST(RMSocket, DatagramRoundTrip)
{
    CRMSocket a, b;
    ASSERT_TRUE(a.Open(RM_SOCKET_DGRAM));
    ASSERT_TRUE(b.Open(RM_SOCKET_DGRAM));
    ASSERT_TRUE(b.Bind(0, "127.0.0.1"));
    char host[16];
    DWORD port = 0;
    ASSERT_TRUE(b.GetSockName(host, port));
    EXPECT_EQ(a.SendTo("ping", 4, port, "127.0.0.1"), 4);
    char buf[8] = {};
    DWORD from = 0;
    EXPECT_EQ(b.ReceiveFrom(buf, sizeof(buf), host, from), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_NE(from, 0u);
}

// One connection state to check: whether the peer sent a byte, what the peer does with its end,
// and the expected drop result.
struct DropCase {
    const char* name;
    bool sendData;
    int peerAction;  // 0 stays, 1 closes, 2 resets
    bool dropped;
};

class ConnectionDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(ConnectionDrop, DetectedOnlyWhenPeerIsGone)
{
    const DropCase& c = GetParam();
    Listener l;
    CRMSocket client;
    ASSERT_TRUE(client.Open(RM_SOCKET_STREAM));
    ASSERT_TRUE(client.Connect("127.0.0.1", l.port));
    auto peer = l.Accept();
    if (c.sendData) {
        ASSERT_EQ(peer->Send("x", 1), 1);
    }
    // A linger of on with zero seconds makes close send a reset instead of an orderly shutdown.
    if (c.peerAction == 2) {
        linger lg{1, 0};  // close with a reset
        setsockopt(peer->GetSocket(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    if (c.peerAction != 0)
        peer->Close();
    // Waits until the client sees the byte or the close, so IsConnectionDropped does not race the
    // peer's action. The idle case has nothing to wait for.
    if (c.sendData || c.peerAction != 0) {
        ASSERT_EQ(client.WaitReadable(60000), 1);
    }
    // Data that is waiting to be read alone must not count as a drop.
    EXPECT_EQ(client.IsConnectionDropped(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(RMSocket, ConnectionDrop, ::testing::Values(
    DropCase{"AliveIdle", false, 0, false}, DropCase{"AliveWithData", true, 0, false},
    DropCase{"PeerClosed", false, 1, true}, DropCase{"PeerReset", false, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The readable flag starts true and only falls once the background monitor has checked the
// connected socket. Sending data must set the flag and signal the waiter event.
TEST(RMSocket, MonitorWakesWaiterAndTracksReadable)
{
    Listener l;
    CRMSocket client;
    EXPECT_TRUE(client.IsReadable()) << "true after construction";
    ASSERT_TRUE(client.Open(RM_SOCKET_STREAM));
    CRMEvent arrived;
    ASSERT_TRUE(arrived.Create(false, false));
    // Registered before Connect.
    client.SetReadableWaiter(&arrived);
    ASSERT_TRUE(client.Connect("127.0.0.1", l.port));
    auto peer = l.Accept();
    // 258 is the timeout result, since nothing has been sent yet.
    EXPECT_EQ(client.Wait(20), 258) << "nothing sent yet";
    // The monitor clears the flag once it has found nothing waiting.
    for (int i = 0; i < 600 && client.IsReadable(); ++i)
        usleep(10000);
    EXPECT_FALSE(client.IsReadable());
    ASSERT_EQ(peer->Send("data", 4), 4);
    EXPECT_EQ(arrived.Lock(60000), RM_LOCK_SIGNALLED) << "the monitor wakes the waiter";
    EXPECT_TRUE(client.IsReadable());
    EXPECT_EQ(client.Wait(0), 0) << "data already waits";
    // arrived is declared after client, so it is destroyed first. Clearing the waiter leaves the
    // socket no pointer to the dead event.
    client.SetReadableWaiter(nullptr);
    EXPECT_TRUE(client.Close());
    EXPECT_TRUE(client.IsReadable()) << "true after Close";
    EXPECT_EQ(client.GetSocket(), plat::INVALID_SOCKET);
}

// The pause after a wake keeps unread data from making the monitor spin, but
// must not hide data that arrives after the owner has read: here the pause is
// 10 s and each wait allows 5 s.
TEST(RMSocket, OwnersReadEndsTheMonitorPause)
{
    Listener l;
    CRMSocket client;
    ASSERT_TRUE(client.Open(RM_SOCKET_STREAM));
    CRMEvent arrived;
    ASSERT_TRUE(arrived.Create(false, false));
    client.SetReadableWaiter(&arrived);
    // Pause of 10000 ms, twice each 5 s wait below, so a wake that still came from the pause would
    // fail the test.
    client.SetMonitorPause(10000);
    ASSERT_TRUE(client.Connect("127.0.0.1", l.port));
    auto peer = l.Accept();
    ASSERT_EQ(peer->Send("a", 1), 1);
    ASSERT_EQ(arrived.Lock(5000), RM_LOCK_SIGNALLED);
    // Unread data within the pause wakes nobody.
    ASSERT_EQ(peer->Send("b", 1), 1);
    // 300 ms is enough to show that the second byte woke nobody during the pause.
    EXPECT_EQ(arrived.Lock(300), RM_LOCK_TIMEOUT);
    char buf[8];
    int got = 0;
    // A single Receive may return just one of the two bytes, so the loop reads until both have
    // arrived.
    while (got < 2) {
        int n = client.Receive(buf + got, sizeof(buf) - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    // After the read, new data wakes the waiter at once, not after 10 s.
    ASSERT_EQ(peer->Send("c", 1), 1);
    EXPECT_EQ(arrived.Lock(5000), RM_LOCK_SIGNALLED);
    client.SetReadableWaiter(nullptr);
    EXPECT_TRUE(client.Close());
}

TEST(RMSocket, FailedConnectRecordsRefusal)
{
    Listener l;
    DWORD port = l.port;
    // Closing the listener frees the port, so a connect to it is refused.
    l.sock.Close();  // nobody listens there now
    CRMSocket s;
    ASSERT_TRUE(s.Open(RM_SOCKET_STREAM));
    EXPECT_FALSE(s.Connect("127.0.0.1", port));
    // The error is recorded in its WSA form.
    EXPECT_EQ(s.GetLastError(), plat::WSAECONNREFUSED);
}

TEST(RMSocket, CloseReopenLoopLeavesNothingBehind)
{
    // The listener is created before the baseline counts, so its descriptor and any thread it
    // starts are part of them.
    Listener l;
    int fdsBefore = CountEntries("/proc/self/fd");
    int tasksBefore = CountEntries("/proc/self/task");
    CRMSocket client;
    // 1000 open/connect/close cycles reuse one CRMSocket object. Each peer is destroyed at the end
    // of its turn.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(client.Open(RM_SOCKET_STREAM)) << i;
        ASSERT_TRUE(client.Connect("127.0.0.1", l.port)) << i;
        auto peer = l.Accept();
        ASSERT_TRUE(peer);
        if (i % 2) {
            ASSERT_EQ(peer->Send("z", 1), 1);  // monitor busy with data on half the turns
        }
        ASSERT_TRUE(client.Close()) << i;
    }
    // Joined threads leave the task list as soon as the kernel has reaped them.
    int tasksAfter = CountEntries("/proc/self/task");
    // Waits up to 5 s (500 × 10 ms) for the task count to fall back. Descriptors are checked once,
    // with no wait.
    for (int i = 0; i < 500 && tasksAfter > tasksBefore; ++i) {
        usleep(10000);
        tasksAfter = CountEntries("/proc/self/task");
    }
    EXPECT_EQ(CountEntries("/proc/self/fd"), fdsBefore);
    EXPECT_EQ(tasksAfter, tasksBefore);
}

// Each test runs in a fresh temporary directory made the current directory, because the flag file
// and the log are found through the current directory.
class SocketLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory.
        char dir[] = "/tmp/kavro-socklogXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        // Saved so TearDown can return to the start directory.
        ASSERT_NE(getcwd(m_cwd, sizeof(m_cwd)), nullptr);
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
    }
    void TearDown() override
    {
        // Both possible files are removed so that rmdir can delete the directory, which must be
        // empty.
        unlink("socket_log_flag.txt");
        unlink("socket.log.txt");
        EXPECT_EQ(chdir(m_cwd), 0);
        CRMSocket::InitSocketLog();  // back to the state of the test's start directory
        rmdir(m_dir.c_str());
    }
    // Produces one socket error, a refused connect to a port whose listener has closed, for the
    // log to record.
    static void FailOneCall()
    {
        Listener l;
        DWORD port = l.port;
        l.sock.Close();
        CRMSocket s;
        s.Open(RM_SOCKET_STREAM);
        EXPECT_FALSE(s.Connect("127.0.0.1", port));
    }
    // Returns the whole log as text, or an empty string when the file does not exist.
    static std::string LogText()
    {
        std::ifstream in("socket.log.txt");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string m_dir;
    char m_cwd[4096];
};

TEST_F(SocketLogTest, NothingIsLoggedWithoutFlagFile)
{
    CRMSocket::InitSocketLog();
    FailOneCall();
    // access returns nonzero when the file does not exist.
    EXPECT_NE(access("socket.log.txt", F_OK), 0) << "no log file may appear";
}

TEST_F(SocketLogTest, FlagFileSwitchesLogOn)
{
    { std::ofstream("socket_log_flag.txt") << "1"; }
    CRMSocket::InitSocketLog();
    FailOneCall();
    std::string text = LogText();
    // 10061 is the refused-connection code in its WSA numbering.
    EXPECT_NE(text.find("   WSA error 10061, line "), std::string::npos) << text;
    // The line must start with a time of the form hh:mm:ss. followed by digits, which fixes ':' at
    // index 2 and 5 and '.' at index 8.
    ASSERT_GE(text.size(), 13u);
    EXPECT_EQ(text[2], ':');
    EXPECT_EQ(text[5], ':');
    EXPECT_EQ(text[8], '.');
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
