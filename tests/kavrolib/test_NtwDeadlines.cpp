// The transport's own time limits against peers that never answer: a connect to
// an address that never answers ends at the response time-out (20 s), and so does
// a proxy answer head that trickles in a byte at a time. Each test waits for that
// time-out once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kavrolib/Ntw/src/NtwFormat.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "tests/kavrolib/FakeSyncServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using ntwtest::CTransportSandbox;

int Listener(int backlog, uint16_t* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

void SetWide(WCHAR* field, const char* text)
{
    size_t i = 0;
    for (; text[i]; ++i)
        field[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    field[i] = 0;
}

TEST(NtwDeadlines, ConnectToAServerThatNeverAnswersFailsAtTheResponseTimeout)
{
    // A listener with a full queue that never accepts: further connects get no
    // answer at all.
    uint16_t port = 0;
    const int listener = Listener(0, &port);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    bool full = false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (int i = 0; i < 32 && !full; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 300) == 1) {
            fillers.push_back(fd);
        } else {
            ::close(fd);
            full = true;
        }
    }
    ASSERT_TRUE(full) << "the listener's queue never filled";

    CTransportSandbox box;
    box.WriteInit(port);
    box.WriteCurrent([](CurrentSettings&) {});
    CNtwImpl ntw(&box.Logger(), nullptr, nullptr, box.DirW(), CRMString(), &box.Account(), nullptr);
    const auto start = Clock::now();
    EXPECT_EQ(ntw.Connect(nullptr), NTW_INTERFACE_RET_CONNECT_FAILED);
    const auto waited = Clock::now() - start;
    // The system alone would retry the handshake for about two minutes.
    EXPECT_GE(waited, std::chrono::milliseconds(ntw::kDefaultResponseTimeout - 1000));
    EXPECT_LT(waited, std::chrono::milliseconds(ntw::kDefaultResponseTimeout + 10000));

    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST(NtwDeadlines, ProxyAnswerHeadThatTricklesInEndsTheLinkAtTheResponseTimeout)
{
    // A CONNECT proxy that answers "HTTP/1.1 200 " and then one byte every 100 ms.
    uint16_t port = 0;
    const int listener = Listener(4, &port);
    ASSERT_GE(listener, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread proxy([&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const char opening[] = "HTTP/1.1 200 ";
        if (::send(fd, opening, sizeof opening - 1, MSG_NOSIGNAL) > 0) sent = sizeof opening - 1;
        while (!stop && sent < 2000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
            ++sent;
        }
        ::close(fd);
    });

    CTransportSandbox box;
    box.WriteInit(443, "ServerAddress sync.example\r\n");
    box.WriteCurrent([&](CurrentSettings& s) {
        s.ProxyMode = 3;
        SetWide(s.ProxyServer, "127.0.0.1");
        s.ProxyPort = port;
    });
    CNtwImpl ntw(&box.Logger(), nullptr, nullptr, box.DirW(), CRMString(), &box.Account(), nullptr);
    ASSERT_EQ(ntw.Connect(nullptr), NTW_INTERFACE_RET_OK);
    ASSERT_EQ(ntw.SendAuthHeader(), NTW_INTERFACE_RET_OK);
    NTW_INTERFACE_RET r = NTW_INTERFACE_RET_NO_MESSAGE;
    const auto start = Clock::now();
    while (r == NTW_INTERFACE_RET_NO_MESSAGE && Clock::now() - start < std::chrono::seconds(120)) {
        unsigned char* body = nullptr;
        DWORD length = 0;
        r = ntw.GetMessage(body, length);
        if (r == NTW_INTERFACE_RET_NO_MESSAGE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    proxy.join();
    ::close(listener);
    EXPECT_EQ(r, NTW_INTERFACE_RET_ERROR);
    EXPECT_FALSE(ntw.IsConnected());
    // About 200 bytes come in 20 s. A reader that only limited each byte would
    // have waited for a whole head (1,024 bytes, some 100 s).
    EXPECT_LT(sent.load(), 600);
}

}  // namespace
