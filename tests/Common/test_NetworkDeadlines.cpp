// Time limits of the TCP and HTTP clients against peers that never answer: a
// listener that never accepts (a black hole for connects) and a peer that sends
// an answer head a byte at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Common/HTTPClient.h"
#include "Common/TCPClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback listener with a backlog of 0 whose queue is filled and never
// accepted from: a further connect gets no answer at all, like an address that
// drops every packet.
class BlackHole {
public:
    BlackHole()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(m_listen, 0) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        // Fill the queue until a connect stays unanswered.
        for (int i = 0; i < 32; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            pollfd p{fd, POLLOUT, 0};
            const bool answered = ::poll(&p, 1, 300) == 1;
            if (!answered) {
                ::close(fd);
                m_ready = true;
                return;
            }
            m_fillers.push_back(fd);
        }
    }
    ~BlackHole()
    {
        for (int fd : m_fillers) ::close(fd);
        if (m_listen >= 0) ::close(m_listen);
    }
    bool Ready() const { return m_ready; }
    DWORD Port() const { return m_port; }

private:
    int m_listen = -1;
    DWORD m_port = 0;
    bool m_ready = false;
    std::vector<int> m_fillers;
};

TEST(NetworkDeadlines, ConnectToAnAddressThatNeverAnswersEndsAtItsTimeout)
{
    BlackHole hole;
    ASSERT_TRUE(hole.Ready()) << "the listener's queue never filled";
    CTCPClient client;
    ASSERT_TRUE(client.Open(nullptr));
    client.SetConnectTimeout(300);
    const auto start = Clock::now();
    EXPECT_FALSE(client.Connect("127.0.0.1", 0, hole.Port(), nullptr));
    const auto waited = Clock::now() - start;
    // Without the limit the system retries the handshake for minutes.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(NetworkDeadlines, ConnectWithATimeoutStillReachesAListeningPeer)
{
    CRMSocket listener;
    ASSERT_TRUE(listener.Open(RM_SOCKET_STREAM));
    ASSERT_TRUE(listener.Bind(0, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen());
    char host[16];
    DWORD port = 0;
    ASSERT_TRUE(listener.GetSockName(host, port));
    CTCPClient client;
    ASSERT_TRUE(client.Open(nullptr));
    client.SetConnectTimeout(5000);
    ASSERT_TRUE(client.Connect("127.0.0.1", 0, port, nullptr));
    CRMSocket* accepted = nullptr;
    ASSERT_TRUE(listener.Accept(accepted));
    std::unique_ptr<CRMSocket> peer(accepted);
    // The socket is back in blocking mode: a read waits for the peer's bytes.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer->Send("x", 1);
    });
    char c = 0;
    LONG got = 0;
    EXPECT_TRUE(client.SimpleRead(&c, 1, &got));
    late.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(c, 'x');
}

// A peer that starts an answer head and then sends one byte every 20 ms, until
// told to stop or 2,000 bytes are out (more than any head is read).
class DribblingPeer {
public:
    explicit DribblingPeer(std::string opening) : m_opening(std::move(opening))
    {
        EXPECT_TRUE(m_listener.Open(RM_SOCKET_STREAM));
        EXPECT_TRUE(m_listener.Bind(0, "127.0.0.1"));
        EXPECT_TRUE(m_listener.Listen());
        char host[16];
        EXPECT_TRUE(m_listener.GetSockName(host, m_port));
        m_thread = std::thread([this] { Run(); });
    }
    ~DribblingPeer()
    {
        m_stop = true;
        m_thread.join();
    }
    DWORD Port() const { return m_port; }
    int Sent() const { return m_sent.load(); }

private:
    void Run()
    {
        CRMSocket* accepted = nullptr;
        if (!m_listener.Accept(accepted)) return;
        std::unique_ptr<CRMSocket> peer(accepted);
        peer->Send(m_opening.data(), static_cast<DWORD>(m_opening.size()));
        m_sent = static_cast<int>(m_opening.size());
        while (!m_stop && m_sent < 2000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (peer->Send("a", 1) != 1) return;
            ++m_sent;
        }
    }

    std::string m_opening;
    CRMSocket m_listener;
    DWORD m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::thread m_thread;
};

struct DribbleCase {
    const char* name;
    LONG proxy;
    LONG socksStage;
    std::string opening;
};

class HeadDeadlineTest : public ::testing::TestWithParam<DribbleCase> {};

TEST_P(HeadDeadlineTest, AHeadThatTricklesInIsGivenUpAtOneDeadline)
{
    DribblingPeer peer(GetParam().opening);
    CHTTPClient client(GetParam().proxy, HTTP_VERSION_1_1, CONNECTION_TYPE_DEFAULT);
    ASSERT_TRUE(client.Open(nullptr));
    ASSERT_TRUE(client.Connect("127.0.0.1", 0, peer.Port(), nullptr));
    client.SetHeadTimeout(300);
    unsigned char mtp[4] = {};
    LONG stage = GetParam().socksStage;
    LONG flags = 0;
    DWORD consumed = 0;
    DWORD code = 0;
    char location[260] = {};
    EXPECT_FALSE(client.ParseResponse(REQUEST_TYPE_POST, mtp, 1, stage, flags, location, consumed, &code));
    // 300 ms at a byte per 20 ms: a few dozen bytes at most. A reader that only
    // limited each byte would have read on to the end of the head's room.
    EXPECT_LT(consumed, 300u);
    EXPECT_LT(peer.Sent(), 600);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeadDeadlineTest,
    ::testing::Values(DribbleCase{"HttpHead", HTTP_PROXY_NONE, 0, "HTTP/1.1 200 OK\r\nX-Pad: "},
                      DribbleCase{"ProxyHead", HTTP_PROXY_NONE, 0, "HTTP/1.0 407 Proxy Authentication Required\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
