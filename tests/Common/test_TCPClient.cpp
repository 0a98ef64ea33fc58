// CTCPClient over loopback: partial Read, buffered reads, ReadLine limits, Peek,
// cancellation from another thread, reconnect by the owner.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "Common/TCPClient.h"

namespace {

// Each test starts with a connected pair over loopback: m_client connected to the listener, and
// m_peer as the accepted server end.
class TCPClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_listener.Open(RM_SOCKET_STREAM));
        // Port 0 lets the system pick a free port, which GetSockName then reads back into m_port.
        ASSERT_TRUE(m_listener.Bind(0, "127.0.0.1"));
        ASSERT_TRUE(m_listener.Listen());
        // Sixteen chars hold the longest dotted IPv4 address (15) plus its terminator.
        char host[16];
        ASSERT_TRUE(m_listener.GetSockName(host, m_port));
        ASSERT_TRUE(m_client.Open(nullptr));
        ASSERT_TRUE(m_client.Connect("127.0.0.1", 0, m_port, nullptr));
        m_peer = Accept();
    }
    // A failed Accept is recorded as a test failure and yields a null pointer, which later uses
    // would dereference.
    std::unique_ptr<CRMSocket> Accept()
    {
        CRMSocket* a = nullptr;
        EXPECT_TRUE(m_listener.Accept(a));
        return std::unique_ptr<CRMSocket>(a);
    }
    // Sends text from the peer and waits until all of it waits at the client.
    void SendAndSettle(const std::string& text)
    {
        // Bytes already waiting are counted first, so the target is the old count plus the new
        // text, not the text alone.
        DWORD before = 0;
        m_client.GetSocket()->IOCtl(RM_SOCKET_NREAD, &before);
        ASSERT_EQ(m_peer->Send(text.data(), static_cast<DWORD>(text.size())), static_cast<int>(text.size()));
        DWORD waiting = 0;
        // The loop polls up to 6000 times with 10 ms waits, about 60 s at most, and stops as soon
        // as everything has arrived.
        for (int i = 0; i < 6000 && waiting < before + text.size(); ++i) {
            m_client.GetSocket()->IOCtl(RM_SOCKET_NREAD, &waiting);
            if (waiting < before + text.size())
                m_client.GetSocket()->Wait(10);
        }
        ASSERT_EQ(waiting, before + text.size());
    }

    CRMSocket m_listener;
    DWORD m_port = 0;
    CTCPClient m_client;
    std::unique_ptr<CRMSocket> m_peer;
};

TEST_F(TCPClientTest, OpenSwitchesKeepAliveAndNoDelayOn)
{
    int v = 0;
    socklen_t len = sizeof(v);
    getsockopt(m_client.GetSocket()->GetSocket(), SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    // The same v and len are reused; len still equals sizeof(int) after the first call.
    getsockopt(m_client.GetSocket()->GetSocket(), IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);
}

// Read returns what is available, 3 bytes, with true. It does not wait to fill the 10 requested.
TEST_F(TCPClientTest, ReadReturnsWhatIsThereWhenLessThanAsked)
{
    SendAndSettle("abc");
    char buf[10] = {};
    LONG got = 0;
    EXPECT_TRUE(m_client.Read(buf, 10, &got));
    EXPECT_EQ(got, 3);
    EXPECT_STREQ(buf, "abc");
}

// After 5 of 12 bytes are read, 7 stay in the client's buffer. Peek adds these to the 5 waiting in
// the socket, giving 12.
TEST_F(TCPClientTest, SmallReadsAreServedFromTheBufferAndPeekCountsBoth)
{
    SendAndSettle("abcdefghijkl");
    char buf[16] = {};
    LONG got = 0;
    EXPECT_TRUE(m_client.Read(buf, 5, &got));
    EXPECT_EQ(got, 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    SendAndSettle("12345");
    EXPECT_EQ(m_client.Peek(), 12u) << "7 buffered + 5 waiting";
    std::memset(buf, 0, sizeof(buf));
    EXPECT_TRUE(m_client.Read(buf, 7, &got)) << "served from the buffer alone";
    EXPECT_EQ(std::string(buf, 7), "fghijkl");
    // A request larger than the buffered bytes takes them first, then receives
    // no more than the room left.
    SendAndSettle("67890");
    // The earlier 7-byte read left the buffer empty, so this read takes "123" and the client keeps
    // "45". The next request for 6 takes "45" first and then receives at most 4 more, such as
    // "4567".
    ASSERT_TRUE(m_client.Read(buf, 3, &got));
    EXPECT_EQ(std::string(buf, 3), "123");
    char exact[7];
    std::memset(exact, '#', sizeof(exact));
    ASSERT_TRUE(m_client.Read(exact, 6, &got));
    EXPECT_LE(got, 6);
    EXPECT_EQ(std::string(exact, static_cast<size_t>(got)), std::string("4567890").substr(0, got));
    // exact has one spare byte set to '#', which must survive to show that Read writes no more
    // than the requested size.
    EXPECT_EQ(exact[6], '#') << "no byte written past the requested size";
}

struct LineCase {
    const char* name;
    const char* input;
    DWORD size;
    bool result;
    const char* text;  // what the buffer holds afterwards
};

// The connected-pair fixture is combined with one row of ReadLine input, limit, result and
// expected buffer.
class ReadLineCases : public TCPClientTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReadLineCases, StopsAtLineFeedOrLimit)
{
    const LineCase& c = GetParam();
    SendAndSettle(c.input);
    // The buffer is filled with '#' so that any write beyond size shows at buf[size].
    char buf[64];
    std::memset(buf, '#', sizeof(buf));
    // got starts at 99, so an expected 0 proves that ReadLine stored the count.
    DWORD got = 99;
    EXPECT_EQ(m_client.ReadLine(buf, c.size, &got), c.result);
    EXPECT_EQ(got, std::strlen(c.text));
    EXPECT_EQ(std::string(buf, got), c.text);
    // With size 0 there is no room even for a terminator, so only the check at buf[size] applies.
    if (c.size > 0) {
        EXPECT_EQ(buf[got], '\0') << "always terminated inside the buffer";
    }
    EXPECT_EQ(buf[c.size], '#') << "nothing written past size";
}

// With size 5, "abcdefg\n" yields "abcd" and a terminator, returning false because no line feed
// fit. "abc\n" fits exactly with its terminator and returns true.
INSTANTIATE_TEST_SUITE_P(TCPClient, ReadLineCases, ::testing::Values(
    LineCase{"WholeLine", "hello\nrest", 32, true, "hello\n"},
    LineCase{"LimitLeavesRoomForTerminator", "abcdefg\n", 5, false, "abcd"},
    LineCase{"LineFillingAllButTerminator", "abc\n", 5, true, "abc\n"},
    LineCase{"SizeOneHoldsOnlyTerminator", "a\n", 1, false, ""},
    LineCase{"SizeZero", "a\n", 0, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TCPClientTest, ReadLineKeepsTheRestForTheNextLine)
{
    SendAndSettle("one\ntwo\n");
    char buf[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(m_client.ReadLine(buf, sizeof(buf), &got));
    EXPECT_STREQ(buf, "one\n");
    ASSERT_TRUE(m_client.ReadLine(buf, sizeof(buf), &got));
    EXPECT_STREQ(buf, "two\n");
}

// After the peer closes, both Read and ReadLine fail at once instead of blocking, and the socket
// reports the connection as dropped.
TEST_F(TCPClientTest, PeerCloseFailsReadAtOnce)
{
    m_peer->Close();
    char buf[4];
    LONG got = 0;
    EXPECT_FALSE(m_client.Read(buf, sizeof(buf), &got));
    DWORD n = 0;
    EXPECT_FALSE(m_client.ReadLine(buf, sizeof(buf), &n));
    EXPECT_TRUE(m_client.GetSocket()->IsConnectionDropped());
}

// This is shared with the reader thread. result starts true, so false proves the read failed. The
// test reads the fields only after the reader's Lock signals.
struct Blocked {
    CTCPClient* client;
    bool readLine;
    bool result = true;
    std::chrono::steady_clock::time_point ended = {};
};

// This is a CRMThread entry point. It runs a single blocking Read or ReadLine on the shared client
// and records the result and when it ended.
DWORD BlockedRead(void* p)
{
    auto* b = static_cast<Blocked*>(p);
    char buf[32] = {};
    if (b->readLine) {
        DWORD got = 0;
        b->result = b->client->ReadLine(buf, sizeof(buf), &got);
    } else {
        LONG got = 0;
        b->result = b->client->Read(buf, sizeof(buf), &got);
    }
    b->ended = std::chrono::steady_clock::now();
    return 0;
}

class CancelFromOtherThread : public TCPClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelFromOtherThread, EndsBlockedReadPromptly)
{
    // The reader thread owns the client while it reads; this thread only cancels.
    CTCPClient* client = &m_client;
    // The bool parameter picks ReadLine when true and Read when false.
    Blocked b{client, GetParam(), true, {}};
    SendAndSettle("no line feed");  // ReadLine has bytes but no end of line
    if (!GetParam()) {
        char sink[32];
        LONG got;
        ASSERT_TRUE(m_client.Read(sink, 12, &got));  // Read would otherwise return them
    }
    CRMThread reader;
    ASSERT_TRUE(reader.CreateThread(0, BlockedRead, &b, 0));
    // A timeout after 100 ms shows the reader is still blocked before the cancel.
    EXPECT_EQ(reader.Lock(100), RM_LOCK_TIMEOUT) << "the read blocks while nothing comes";
    auto cancelled = std::chrono::steady_clock::now();
    // The cancel comes from this thread while the reader is inside the client.
    EXPECT_TRUE(m_client.Cancel(true));
    ASSERT_EQ(reader.Lock(60000), RM_LOCK_SIGNALLED);
    EXPECT_FALSE(b.result);
    // Meant to end within 100 ms; the bound is generous for loaded sanitizer runs.
    EXPECT_LT(b.ended - cancelled, std::chrono::seconds(2));
    EXPECT_TRUE(m_client.IsCancelled());
}

INSTANTIATE_TEST_SUITE_P(TCPClient, CancelFromOtherThread, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ReadLine" : "Read"); });

TEST_F(TCPClientTest, CancelFromOtherThreadLetsOwnerReconnect)
{
    // The read blocks because nothing was sent. Cancel(false) then ends it, and the owner's next
    // Write must reconnect.
    Blocked b{&m_client, false, true, {}};
    CRMThread reader;
    ASSERT_TRUE(reader.CreateThread(0, BlockedRead, &b, 0));
    EXPECT_EQ(reader.Lock(100), RM_LOCK_TIMEOUT);
    ASSERT_TRUE(m_client.Cancel(false));
    ASSERT_EQ(reader.Lock(60000), RM_LOCK_SIGNALLED);
    EXPECT_FALSE(b.result);
    // The owner's next call replaces the socket and connects again.
    DWORD written = 0;
    EXPECT_TRUE(m_client.Write("x", 1, &written));
    EXPECT_EQ(written, 1u);
    // The Write's reconnect shows up as a second connection at the listener, which receives the
    // byte.
    auto second = Accept();
    char c = 0;
    EXPECT_EQ(second->Receive(&c, 1), 1);
    EXPECT_EQ(c, 'x');
}

// A null host and port 0 make Connect reuse the peer stored by the fixture's Connect, so the
// listener receives a new connection.
TEST_F(TCPClientTest, ReconnectWithoutHostUsesStoredPeer)
{
    EXPECT_TRUE(m_client.Connect(nullptr, 0, 0, nullptr));
    auto second = Accept();
    DWORD written = 0;
    EXPECT_TRUE(m_client.Write("y", 1, &written));
    char c = 0;
    EXPECT_EQ(second->Receive(&c, 1), 1);
    EXPECT_EQ(c, 'y');
}

// The probe binds a port and closes it, leaving nothing to listen there, so the Connect is
// refused.
TEST(TCPClient, FailedConnectLeavesFreshSocket)
{
    CRMSocket probe;
    ASSERT_TRUE(probe.Open(RM_SOCKET_STREAM));
    ASSERT_TRUE(probe.Bind(0, "127.0.0.1"));
    char host[16];
    DWORD port = 0;
    ASSERT_TRUE(probe.GetSockName(host, port));
    probe.Close();
    CTCPClient client;
    ASSERT_TRUE(client.Open(nullptr));
    EXPECT_FALSE(client.Connect("127.0.0.1", 0, port, nullptr));
    // After the refusal the client holds a fresh open socket, while GetLastError still reports the
    // refusal.
    EXPECT_NE(client.GetSocket()->GetSocket(), plat::INVALID_SOCKET) << "reopened for the next attempt";
    EXPECT_EQ(client.GetSocket()->GetLastError(), plat::WSAECONNREFUSED);
}

}  // namespace
