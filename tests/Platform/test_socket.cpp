// Platform socket calls: handset option numbers, error numbers, close-on-exec,
// readability polling with a wake-up descriptor, shutdown waking a blocked reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/Socket.h"
#include "Platform/Sync.h"
#include "Platform/Thread.h"

using namespace plat;

namespace {

// Builds an IPv4 loopback address in network byte order. Callers pass port 0 so that bind picks a
// free port, and they read that port back with SocketGetName.
sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A connected pair over loopback: client and the server's accepted end.
struct Pair {
    // Each descriptor starts as INVALID_SOCKET. The destructor then skips any that was never
    // opened, and a test that closes one itself can reset it so it is not closed twice.
    SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
    Pair()
    {
        // The listener must be bound and listening before the client connects to the port it
        // reports. The connect then completes against the listen backlog, so the accept that
        // follows can run on this same thread.
        listener = SocketOpen(HS_SOCK_STREAM);
        EXPECT_EQ(SocketBind(listener, Loopback(0)), 0);
        EXPECT_EQ(SocketListen(listener, 5), 0);
        sockaddr_in local{};
        EXPECT_EQ(SocketGetName(listener, &local), 0);
        client = SocketOpen(HS_SOCK_STREAM);
        EXPECT_EQ(SocketConnect(client, local), 0);
        server = SocketAccept(listener, nullptr);
        EXPECT_NE(server, INVALID_SOCKET);
    }
    ~Pair()
    {
        for (SOCKET s : {listener, client, server})
            if (s != INVALID_SOCKET)
                SocketClose(s);
    }
};

TEST(PlatformSocket, HandsetOptionsMapToNativeOnes)
{
    // Each row pairs handset level and option numbers with the native numbers that MapSocketOption
    // must write out.
    struct Row { int level, option, nativeLevel, nativeOption; } rows[] = {
        {HS_SOL_SOCKET, HS_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
        {HS_SOL_SOCKET, HS_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF},
        {HS_SOL_SOCKET, HS_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF},
        {HS_SOL_SOCKET, HS_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
        {HS_IPPROTO_TCP, HS_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
    };
    for (const Row& r : rows) {
        int nl = -1, no = -1;
        ASSERT_TRUE(MapSocketOption(r.level, r.option, &nl, &no)) << r.level << "/" << r.option;
        EXPECT_EQ(nl, r.nativeLevel);
        EXPECT_EQ(no, r.nativeOption);
    }
    int nl, no;
    // Native numbers must be refused, which shows the input is read only as handset numbers.
    // Option 99 at a known level shows that unknown options fail too.
    EXPECT_FALSE(MapSocketOption(SOL_SOCKET, SO_KEEPALIVE, &nl, &no)) << "native numbers are not handset ones";
    EXPECT_FALSE(MapSocketOption(HS_IPPROTO_TCP, 99, &nl, &no));
}

TEST(PlatformSocket, KeepAliveAndNoDelayReachTheSocket)
{
    SOCKET s = SocketOpen(HS_SOCK_STREAM);
    int one = 1;
    ASSERT_EQ(SocketSetOpt(s, HS_SOL_SOCKET, HS_SO_KEEPALIVE, &one, sizeof(one)), 0);
    ASSERT_EQ(SocketSetOpt(s, HS_IPPROTO_TCP, HS_TCP_NODELAY, &one, sizeof(one)), 0);
    int v = 0;
    socklen_t len = sizeof(v);
    // The values are read back with plain getsockopt, so the check is on the native socket itself.
    // len is reused because both options are int-sized.
    getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);
    // Level 1 with option 9 is expected to have no mapping. The call fails and leaves
    // WSAENOPROTOOPT for WSAGetLastError.
    EXPECT_EQ(SocketSetOpt(s, 1, 9, &one, sizeof(one)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    SocketClose(s);
}

TEST(PlatformSocket, ErrnoMapsToHandsetNumbers)
{
    // Each errno value is paired with the handset error number that ErrnoToWsa must return.
    // strerror names the errno in any failure message.
    struct Row { int err, wsa; } rows[] = {
        {ENETRESET, 10052}, {ECONNABORTED, 10053}, {ECONNRESET, 10054}, {EINVAL, 10022},
        {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {EWOULDBLOCK, 10035}, {ENOTCONN, 10057},
        {EHOSTUNREACH, 10065},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ErrnoToWsa(r.err), r.wsa) << strerror(r.err);
}

TEST(PlatformSocket, EveryDescriptorIsCloseOnExec)
{
    Pair p;
    SOCKET udp = SocketOpen(HS_SOCK_DGRAM);
    // The list covers a listening socket, a connected socket, an accepted socket and a datagram
    // socket, so SocketOpen and SocketAccept are both checked for FD_CLOEXEC.
    for (SOCKET s : {p.listener, p.client, p.server, udp})
        EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC) << "descriptor " << s;
    SocketClose(udp);
}

TEST(PlatformSocket, ConnectionRefusedGivesHandsetError)
{
    // Binding to port 0 learns a port that was free. Closing the probe then leaves nothing
    // listening there, so the connect is refused.
    SOCKET probe = SocketOpen(HS_SOCK_STREAM);
    ASSERT_EQ(SocketBind(probe, Loopback(0)), 0);
    sockaddr_in free{};
    SocketGetName(probe, &free);
    SocketClose(probe);  // nothing listens on that port now
    SOCKET s = SocketOpen(HS_SOCK_STREAM);
    EXPECT_EQ(SocketConnect(s, free), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    SocketClose(s);
}

TEST(PlatformSocket, PollReadableReportsDataWakeAndTimeout)
{
    Pair p;
    // With no data and a timeout of 0, the call returns 0 at once.
    EXPECT_EQ(SocketPollReadable(p.client, 0), 0);
    // The eventfd counter is set to 1 before the poll, so the wake descriptor is already readable.
    // A return of 2 tells a wake apart from socket data, which returns 1.
    int wake = eventfd(0, EFD_CLOEXEC);
    uint64_t one = 1;
    ASSERT_EQ(write(wake, &one, sizeof(one)), 8);
    EXPECT_EQ(SocketPollReadable(p.client, INFINITE, wake), 2);
    close(wake);
    ASSERT_EQ(SocketSend(p.server, "hello", 5), 5);
    EXPECT_EQ(SocketPollReadable(p.client, 60000), 1);
    DWORD waiting = 0;
    EXPECT_EQ(SocketIoctl(p.client, HS_FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 5u);
    char b[8] = {};
    // The read passing true returns one byte but leaves it queued, because the next read still
    // gets all five bytes.
    EXPECT_EQ(SocketRecv(p.client, b, 1, true), 1);
    EXPECT_EQ(SocketRecv(p.client, b, sizeof(b), false), 5);
    EXPECT_STREQ(b, "hello");
}

TEST(PlatformSocket, ShutdownWakesReaderBlockedInAnotherThread)
{
    Pair p;
    // The lambda has no captures so that it can serve as a plain thread function, so it reaches
    // the socket through a static instead.
    static SOCKET s_client;
    s_client = p.client;
    HANDLE reader = CreateThread(0, [](void*) -> DWORD {
        char b[4];
        return static_cast<DWORD>(SocketRecv(s_client, b, sizeof(b), false));
    }, nullptr, 0, nullptr);
    // A 50 ms wait that times out shows the reader is blocked in SocketRecv before the shutdown.
    EXPECT_EQ(WaitForSingleObject(reader, 50), WAIT_TIMEOUT) << "nothing was sent yet";
    EXPECT_EQ(SocketShutdown(p.client), 0);
    EXPECT_EQ(WaitForSingleObject(reader, 60000), WAIT_OBJECT_0);
    // got starts at 1 so that a GetExitCodeThread that writes nothing cannot pass as the expected
    // 0.
    DWORD got = 1;
    GetExitCodeThread(reader, &got);
    EXPECT_EQ(got, 0u) << "the reader sees the end of the stream";
    CloseHandle(reader);
}

TEST(PlatformSocket, SendToClosedPeerFailsWithoutSignal)
{
    Pair p;
    // Resetting p.server after closing it keeps Pair's destructor from closing it a second time.
    SocketClose(p.server);
    p.server = INVALID_SOCKET;
    char big[65536] = {};
    int result = 0;
    // The first sends can still be buffered before the peer's reset comes back. Up to 64 sends of
    // 64 KiB give the reset time to arrive, and the loop stops at the first failure.
    for (int i = 0; i < 64 && result != SOCKET_ERROR; ++i)
        result = SocketSend(p.client, big, sizeof(big));
    EXPECT_EQ(result, SOCKET_ERROR) << "the process must survive (no SIGPIPE)";
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST(PlatformSocket, ResolverAndDottedConversions)
{
    DWORD a = 0;
    EXPECT_TRUE(ResolveHostIPv4("127.0.0.1", &a));
    EXPECT_EQ(a, htonl(INADDR_LOOPBACK));
    EXPECT_FALSE(ResolveHostIPv4("", &a));
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(InetAddr("127.0.0.1"), htonl(INADDR_LOOPBACK));
    // An unparsable string gives all ones.
    EXPECT_EQ(InetAddr("not.an.address"), 0xFFFFFFFFu);
    char text[16];
    InetNtoa(htonl(0x0A000001), text);
    EXPECT_STREQ(text, "10.0.0.1");
}

TEST(PlatformSocket, StartupCounter)
{
    // Start-ups and clean-ups are counted. After one start-up, one clean-up succeeds and a second
    // one returns SOCKET_ERROR.
    EXPECT_EQ(WSAStartup(0x0101), 0);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR) << "more clean-ups than start-ups";
}

}  // namespace
