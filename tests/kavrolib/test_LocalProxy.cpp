// The proxy fixtures relay: a loopback echo server stands behind each proxy and
// is reached with hand-written CONNECT, absolute-URL, SOCKS4, SOCKS4a and
// SOCKS5 exchanges. If these fail, the transport tests through the same
// proxies cannot tell a transport fault from a fixture fault.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LocalProxy.h"
#include "ScriptedProxy.h"

using namespace proxytest;

namespace {

// Credentials the authenticating proxies are started with; the wrong-password cases change only
// the password.
const char kUser[] = "kavro-user";
const char kPassword[] = "pw.4_Proxy";

// Header names are compared case-insensitively through this copy; casting through unsigned char
// keeps tolower defined for bytes above 127.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Standard Base64 with '=' padding, as the Basic scheme needs for "user:password". Each group of
// three bytes becomes four characters. A tail of one byte gives two characters and "==", and a
// tail of two bytes gives three and "=". For example, "ab" is 0x616200, which splits into 24, 22
// and 8 and gives "YWI=".
std::string Base64(const std::string& in)
{
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Writing the test as i + 2 < size keeps the unsigned arithmetic from wrapping when the input
    // is shorter than three bytes.
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                           static_cast<unsigned char>(in[i + 2]);
        out += tbl[v >> 18 & 63];
        out += tbl[v >> 12 & 63];
        out += tbl[v >> 6 & 63];
        out += tbl[v & 63];
    }
    if (i < in.size()) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += tbl[v >> 18 & 63];
        out += tbl[v >> 12 & 63];
        out += i + 1 < in.size() ? tbl[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// A seeded generator makes each payload repeatable; the low eight bits of each draw give any byte
// value, NUL included, so relaying must be byte-exact.
std::string RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// A loopback server that echoes every byte it gets. In HTTP mode it first reads
// one request head and its Content-Length body, answers "200" with the body as
// the response body and remembers the head, then echoes like the plain mode.
// The answer has no Content-Length: its body runs to the end of the
// connection, so an HTTP proxy keeps relaying both ways after it (tinyproxy
// ends the connection once a response with a length is complete).
class CEchoServer {
public:
    // Binding port 0 lets the kernel pick a free port, which getsockname reads back; if any step
    // fails the constructor returns with port 0 and no thread, which the tests check for.
    explicit CEchoServer(bool http = false) : m_bHttp(http)
    {
        m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(m_listenFd, 16) != 0 || getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_nPort = ntohs(addr.sin_port);
        m_thread = std::thread([this] { AcceptLoop(); });
    }
    // Both loops poll with a 50 ms timeout, so they notice the stop flag soon after. The accept
    // thread is joined first because it is the only one that appends to m_conns, so the vector no
    // longer changes while it is walked.
    ~CEchoServer()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (auto& t : m_conns)
            t.join();
        if (m_listenFd >= 0)
            close(m_listenFd);
    }
    uint16_t Port() const { return m_nPort; }
    // Locked because connection threads write the head.
    std::string FirstHead() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_sFirstHead;
    }

private:
    // Polling instead of blocking in accept lets the loop see the stop flag even when nobody
    // connects.
    void AcceptLoop()
    {
        while (!m_bStop.load()) {
            pollfd p{m_listenFd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                m_conns.emplace_back([this, fd] { Serve(fd); });
        }
    }
    void Serve(int fd)
    {
        // In HTTP mode a request that cannot be read whole ends the connection without an echo.
        if (m_bHttp && !AnswerRequest(fd)) {
            close(fd);
            return;
        }
        // Echoes each chunk as it arrives, until the client closes (recv returns 0), an error
        // occurs or the server stops.
        std::vector<char> buf(64 * 1024);
        while (!m_bStop.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0 || !SendAll(fd, buf.data(), static_cast<size_t>(n)))
                break;
        }
        close(fd);
    }
    bool AnswerRequest(int fd)
    {
        std::string head;
        if (!RecvHead(fd, head))
            return false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Only the first connection's head is kept; later ones leave it alone.
            if (m_sFirstHead.empty())
                m_sFirstHead = head;
        }
        size_t length = 0;
        const std::string lower = Lower(head);
        // Searching with the leading CRLF matches the header only at the start of a line; 17 is
        // the length of the searched text (2 + 15), and strtoul skips the space after the colon.
        const size_t at = lower.find("\r\ncontent-length:");
        if (at != std::string::npos)
            length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
        // Without a Content-Length header the length stays 0 and no body is read.
        std::string body(length, '\0');
        if (length > 0 && !RecvExact(fd, body.data(), length))
            return false;
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
        return SendAll(fd, answer.data(), answer.size());
    }

    bool m_bHttp;
    int m_listenFd = -1;
    uint16_t m_nPort = 0;
    // Atomic because the accept and connection threads read it while the destructor sets it.
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::vector<std::thread> m_conns;
    // Mutable so the const FirstHead can lock it.
    mutable std::mutex m_lock;
    std::string m_sFirstHead;
};

// Owns a client descriptor.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    // Copying is deleted so each descriptor is closed exactly once.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Sends payload and expects it back byte for byte.
::testing::AssertionResult EchoesThrough(int fd, const std::string& payload)
{
    // Send and receive at the same time: a large payload would otherwise fill
    // both directions' buffers and stall.
    std::atomic<bool> sent{false};
    // The writer's result goes into an atomic and is read only after the join.
    std::thread writer([&] { sent = SendAll(fd, payload.data(), payload.size()); });
    std::string back(payload.size(), '\0');
    const bool received = RecvExact(fd, back.data(), back.size());
    writer.join();
    if (!sent)
        return ::testing::AssertionFailure() << "sending " << payload.size() << " bytes failed";
    if (!received)
        return ::testing::AssertionFailure() << "the echo of " << payload.size() << " bytes did not come back whole";
    if (back != payload)
        return ::testing::AssertionFailure() << "the echo differs from what was sent";
    return ::testing::AssertionSuccess();
}

// With no CRLF, find returns npos and the whole head is returned.
std::string StatusLine(const std::string& head)
{
    return head.substr(0, head.find("\r\n"));
}

// Reads the number after the first space: "HTTP/1.1 407 Proxy Authentication Required" gives 407;
// atoi stops at the next space, and a head without a space gives 0.
int StatusOf(const std::string& head)
{
    const size_t sp = head.find(' ');
    return sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
}

// ---- HTTP proxy (tinyproxy) ----

std::string ConnectRequest(uint16_t port, const std::string& credentials)
{
    // With empty credentials no Proxy-Authorization line is added.
    std::string r = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n";
    if (!credentials.empty())
        r += "Proxy-Authorization: Basic " + Base64(credentials) + "\r\n";
    return r + "\r\n";
}

std::string AbsolutePost(uint16_t port, const std::string& version, const std::string& credentials,
                         const std::string& body)
{
    // Absolute-URL form, which only a proxy accepts; HTTP/1.1 also requires the Host line,
    // HTTP/1.0 does not.
    std::string r = "POST http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/hovra HTTP/" + version + "\r\n";
    if (version == "1.1")
        r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!credentials.empty())
        r += "Proxy-Authorization: Basic " + Base64(credentials) + "\r\n";
    r += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nProxy-Connection: Keep-Alive\r\n\r\n";
    return r + body;
}

TEST(LocalProxyTest, TinyproxyConnectTunnelRelaysBothWaysByteExact)
{
    CEchoServer echo;
    ASSERT_NE(0, echo.Port());
    CLocalProxy proxy;
    ASSERT_TRUE(proxy.Start(EProxyKind::HttpOpen));
    Fd c(ConnectLoopback(proxy.Port()));
    ASSERT_GE(c.fd, 0);
    const std::string req = ConnectRequest(echo.Port(), "");
    ASSERT_TRUE(SendAll(c.fd, req.data(), req.size()));
    std::string head;
    ASSERT_TRUE(RecvHead(c.fd, head)) << proxy.Output();
    EXPECT_EQ(200, StatusOf(head)) << head;
    // The transport recognises the tunnel by this phrase in the reply.
    EXPECT_NE(std::string::npos, Lower(head).find("connection established")) << head;
    // One byte and then 300 KiB, so both a minimal relay and one larger than a single 64 KiB read
    // are checked.
    EXPECT_TRUE(EchoesThrough(c.fd, RandomBytes(1, 1)));
    EXPECT_TRUE(EchoesThrough(c.fd, RandomBytes(300 * 1024, 2)));
}

// The transport's modes 1 and 2 send absolute-URL POSTs and keep the
// connection: the proxy forwards the first one (origin form, body intact) and
// then relays whatever follows on the same connection.
TEST(LocalProxyTest, TinyproxyAbsoluteUrlPostReachesServerAndConnectionRelaysOn)
{
    for (const char* version : {"1.0", "1.1"}) {
        SCOPED_TRACE(std::string("HTTP/") + version);
        CEchoServer echo(true);
        ASSERT_NE(0, echo.Port());
        CLocalProxy proxy;
        ASSERT_TRUE(proxy.Start(EProxyKind::HttpOpen));
        Fd c(ConnectLoopback(proxy.Port()));
        ASSERT_GE(c.fd, 0);
        const std::string body = RandomBytes(5000, 3);
        const std::string req = AbsolutePost(echo.Port(), version, "", body);
        ASSERT_TRUE(SendAll(c.fd, req.data(), req.size()));
        std::string head;
        ASSERT_TRUE(RecvHead(c.fd, head)) << proxy.Output();
        ASSERT_EQ(200, StatusOf(head)) << head;
        std::string back(body.size(), '\0');
        ASSERT_TRUE(RecvExact(c.fd, back.data(), back.size()));
        EXPECT_EQ(body, back);
        // rfind at position 0 tests for a prefix: the proxy must have rewritten the absolute URL
        // into the path form, and "HTTP/1." allows whichever version it forwards with.
        EXPECT_EQ(0u, echo.FirstHead().rfind("POST /cgi-bin/hovra HTTP/1.", 0)) << echo.FirstHead();
        EXPECT_TRUE(EchoesThrough(c.fd, RandomBytes(70000, 4)));
    }
}

struct BasicCase {
    const char* name;
    bool connect;             // CONNECT, else an absolute-URL POST
    const char* credentials;  // "" for none
    int status;
    const char* challenge;    // header line the refusal carries, lower case
};

TEST(LocalProxyTest, TinyproxyBasicDemandsAndChecksCredentials)
{
    const std::string good = std::string(kUser) + ":" + kPassword;
    const std::string bad = std::string(kUser) + ":wrong";
    const BasicCase cases[] = {
        // Missing credentials: 407 with a Basic challenge, which the transport
        // answers by retrying with credentials.
        {"CONNECT without credentials", true, "", 407, "proxy-authenticate: basic"},
        {"POST without credentials", false, "", 407, "proxy-authenticate: basic"},
        // Wrong ones: tinyproxy 1.11 answers 401 with a WWW-Authenticate line,
        // which a client cannot tell from the server's own 401.
        {"CONNECT with a wrong password", true, bad.c_str(), 401, "www-authenticate: basic"},
        {"POST with a wrong password", false, bad.c_str(), 401, "www-authenticate: basic"},
        {"CONNECT with the right credentials", true, good.c_str(), 200, ""},
        {"POST with the right credentials", false, good.c_str(), 200, ""},
    };
    CLocalProxy proxy;
    ASSERT_TRUE(proxy.Start(EProxyKind::HttpBasic, kUser, kPassword));
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The echo server parses HTTP only for the POST cases; a CONNECT tunnel carries raw bytes.
        CEchoServer echo(!tc.connect);
        Fd c(ConnectLoopback(proxy.Port()));
        ASSERT_GE(c.fd, 0);
        const std::string body = "login";
        const std::string req =
            tc.connect ? ConnectRequest(echo.Port(), tc.credentials) : AbsolutePost(echo.Port(), "1.1", tc.credentials, body);
        ASSERT_TRUE(SendAll(c.fd, req.data(), req.size()));
        std::string head;
        ASSERT_TRUE(RecvHead(c.fd, head)) << proxy.Output();
        EXPECT_EQ(tc.status, StatusOf(head)) << StatusLine(head);
        if (tc.status != 200) {
            EXPECT_NE(std::string::npos, Lower(head).find(tc.challenge)) << head;
        } else if (tc.connect) {
            EXPECT_TRUE(EchoesThrough(c.fd, RandomBytes(4096, 5)));
        } else {
            std::string back(body.size(), '\0');
            ASSERT_TRUE(RecvExact(c.fd, back.data(), back.size()));
            EXPECT_EQ(body, back);
        }
    }
}

// ---- SOCKS (dante, microsocks, the scripted SOCKS4a relay) ----

std::string Socks4Request(uint16_t port, uint32_t ipv4HostOrder, const std::string& user, const std::string& host)
{
    // SOCKS4 layout: version 4, command 1 (connect), port and IPv4 address most significant byte
    // first, and a NUL-terminated user id; a non-empty host adds a NUL-terminated name as SOCKS4a
    // does. Port 8080, for example, becomes bytes 0x1F and 0x90.
    std::string r = {4, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
    for (int shift = 24; shift >= 0; shift -= 8)
        r += static_cast<char>(ipv4HostOrder >> shift & 0xFF);
    r += user;
    r += '\0';
    if (!host.empty()) {
        r += host;
        r += '\0';
    }
    return r;
}

// Sends a SOCKS4 request; the reply's status byte (0x5A granted) or -1.
int Socks4Exchange(int fd, const std::string& request)
{
    unsigned char reply[8];
    if (!SendAll(fd, request.data(), request.size()) || !RecvExact(fd, reply, sizeof(reply)))
        return -1;
    // The reply's first byte must be 0; anything else is reported as -1 like a failed exchange.
    return reply[0] == 0 ? reply[1] : -1;
}

std::string Socks5Connect(uint16_t port, const std::string& host)
{
    std::string r = {5, 1, 0};
    if (host.empty()) {
        r += std::string{1, 127, 0, 0, 1};
    } else {
        r += '\3';
        r += static_cast<char>(host.size());
        r += host;
    }
    r += static_cast<char>(port >> 8);
    r += static_cast<char>(port & 0xFF);
    return r;
}

// Greeting with `methods`, the RFC 1929 exchange when the proxy picks it, then
// the connect request. Returns "" when the tunnel stands, else what failed.
std::string Socks5Exchange(int fd, const std::string& methods, const std::string& user, const std::string& password,
                           const std::string& connect)
{
    // Version 5, the number of methods, then the methods themselves.
    const std::string greeting = std::string{5, static_cast<char>(methods.size())} + methods;
    unsigned char pick[2];
    if (!SendAll(fd, greeting.data(), greeting.size()) || !RecvExact(fd, pick, 2))
        return "no method reply";
    if (pick[0] != 5 || pick[1] == 0xFF)
        return "no acceptable method";
    // Method 2 is username/password: subnegotiation version 1, then the user and password, each
    // preceded by its length in one byte.
    if (pick[1] == 2) {
        std::string auth = {1, static_cast<char>(user.size())};
        auth += user;
        auth += static_cast<char>(password.size());
        auth += password;
        unsigned char status[2];
        if (!SendAll(fd, auth.data(), auth.size()) || !RecvExact(fd, status, 2))
            return "no authentication reply";
        if (status[1] != 0)
            return "authentication refused";
    } else if (pick[1] != 0) {
        return "unexpected method " + std::to_string(pick[1]);
    }
    unsigned char reply[4];
    if (!SendAll(fd, connect.data(), connect.size()) || !RecvExact(fd, reply, 4))
        return "no connect reply";
    if (reply[1] != 0)
        return "connect refused with " + std::to_string(reply[1]);
    // Bound address: IPv4 (4), IPv6 (16) or a name, then the port.
    size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
    if (reply[3] == 3) {
        unsigned char n = 0;
        if (!RecvExact(fd, &n, 1))
            return "short bound address";
        rest = n + 2u;
    }
    std::string skip(rest, '\0');
    if (!RecvExact(fd, skip.data(), rest))
        return "short bound address";
    return "";
}

TEST(LocalProxyTest, DanteSocks4RelaysAndRefusesAClosedPort)
{
    CEchoServer echo;
    CLocalProxy proxy;
    ASSERT_TRUE(proxy.Start(EProxyKind::SocksOpen));
    {
        Fd c(ConnectLoopback(proxy.Port()));
        ASSERT_GE(c.fd, 0);
        ASSERT_EQ(0x5A, Socks4Exchange(c.fd, Socks4Request(echo.Port(), 0x7F000001, "kavro", ""))) << proxy.Output();
        EXPECT_TRUE(EchoesThrough(c.fd, RandomBytes(200 * 1024, 6)));
    }
    {
        Fd c(ConnectLoopback(proxy.Port()));
        ASSERT_GE(c.fd, 0);
        const uint16_t closed = FindFreePort();
        // Nothing listens on the free port, so the connect fails and the status is 0x5B, the
        // SOCKS4 refusal.
        EXPECT_EQ(0x5B, Socks4Exchange(c.fd, Socks4Request(closed, 0x7F000001, "", "")));
    }
}

TEST(LocalProxyTest, DanteSocks5WithoutAuthenticationRelaysToAddressAndName)
{
    CEchoServer echo;
    CLocalProxy proxy;
    ASSERT_TRUE(proxy.Start(EProxyKind::SocksOpen));
    for (const char* host : {"", "localhost"}) {
        // *host is false only for the empty string, which sends the IPv4 address.
        SCOPED_TRACE(*host ? host : "IPv4 address");
        Fd c(ConnectLoopback(proxy.Port()));
        ASSERT_GE(c.fd, 0);
        // std::string{0} is a single NUL byte: method 0, no authentication.
        ASSERT_EQ("", Socks5Exchange(c.fd, std::string{0}, "", "", Socks5Connect(echo.Port(), host))) << proxy.Output();
        EXPECT_TRUE(EchoesThrough(c.fd, RandomBytes(100 * 1024, 7)));
    }
    // Only user/password offered: dante is set up for no authentication.
    Fd c(ConnectLoopback(proxy.Port()));
    ASSERT_GE(c.fd, 0);
    EXPECT_EQ("no acceptable method", Socks5Exchange(c.fd, std::string{2}, kUser, kPassword, Socks5Connect(echo.Port(), "")));
}

struct Socks5AuthCase {
    const char* name;
    std::string methods;
    const char* password;
    const char* outcome;
};

TEST(LocalProxyTest, MicrosocksDemandsUserAndPassword)
{
    // std::string{0, 2} offers both methods, and microsocks must still pick user/password.
    const Socks5AuthCase cases[] = {
        {"right credentials", std::string{2}, kPassword, ""},
        {"right credentials, both methods offered", std::string{0, 2}, kPassword, ""},
        {"wrong password", std::string{2}, "wrong", "authentication refused"},
        {"no authentication offered", std::string{0}, kPassword, "no acceptable method"},
    };
    CEchoServer echo;
    CLocalProxy proxy;
    ASSERT_TRUE(proxy.Start(EProxyKind::Socks5Auth, kUser, kPassword));
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fd c(ConnectLoopback(proxy.Port()));
        ASSERT_GE(c.fd, 0);
        EXPECT_EQ(tc.outcome, Socks5Exchange(c.fd, tc.methods, kUser, tc.password, Socks5Connect(echo.Port(), "")))
            << proxy.Output();
        if (std::string(tc.outcome).empty()) {
            EXPECT_TRUE(EchoesThrough(c.fd, RandomBytes(100 * 1024, 8)));
        }
    }
}

TEST(LocalProxyTest, ScriptedSocks4aRelayResolvesNamesItself)
{
    CEchoServer echo;
    CScriptedProxy proxy;
    ASSERT_TRUE(proxy.StartSocks4aRelay());
    proxy.AddHostAlias("sync.kavro.test");
    for (const char* host : {"sync.kavro.test", "localhost"}) {
        SCOPED_TRACE(host);
        Fd c(ConnectLoopback(proxy.Port()));
        ASSERT_GE(c.fd, 0);
        ASSERT_EQ(0x5A, Socks4Exchange(c.fd, Socks4Request(echo.Port(), 1, "kavro", host)));
        EXPECT_TRUE(EchoesThrough(c.fd, RandomBytes(64 * 1024, 9)));
    }
    {
        Fd c(ConnectLoopback(proxy.Port()));
        ASSERT_GE(c.fd, 0);
        // The .invalid domain never resolves, so the relay must refuse.
        EXPECT_EQ(0x5B, Socks4Exchange(c.fd, Socks4Request(echo.Port(), 1, "", "no-such-host.invalid")));
    }
    const auto requests = proxy.Requests();
    // Three requests: the two relayed names and the one refused.
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("SOCKS4a sync.kavro.test:" + std::to_string(echo.Port()) + " user=kavro", requests[0]);
}

TEST(LocalProxyTest, ScriptedProxyAnswersHeadsInOrder)
{
    const std::string ntlm =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    CScriptedProxy proxy;
    ASSERT_TRUE(proxy.StartScript({ntlm, ok}));
    Fd c(ConnectLoopback(proxy.Port()));
    ASSERT_GE(c.fd, 0);
    const std::string req = ConnectRequest(443, "");
    std::string head;
    ASSERT_TRUE(SendAll(c.fd, req.data(), req.size()));
    ASSERT_TRUE(RecvHead(c.fd, head));
    EXPECT_EQ(ntlm, head);
    // The same request sent twice gets the script's heads in order: first the NTLM challenge, then
    // the tunnel.
    ASSERT_TRUE(SendAll(c.fd, req.data(), req.size()));
    ASSERT_TRUE(RecvHead(c.fd, head));
    EXPECT_EQ(ok, head);
    // Past the script: the next head closes the connection.
    char byte = 0;
    ASSERT_TRUE(SendAll(c.fd, req.data(), req.size()));
    // The script is used up, so the proxy closes and reading even one byte fails.
    EXPECT_FALSE(RecvExact(c.fd, &byte, 1));
    const auto requests = proxy.Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(req, requests[0]);
}

// ---- the fixture itself ----

TEST(LocalProxyTest, StopEndsTheProxyAndFreesItsPort)
{
    for (EProxyKind kind : {EProxyKind::HttpOpen, EProxyKind::Socks5Auth, EProxyKind::SocksOpen}) {
        SCOPED_TRACE(static_cast<int>(kind));
        CLocalProxy proxy;
        ASSERT_TRUE(proxy.Start(kind, kUser, kPassword));
        const uint16_t port = proxy.Port();
        // Taken before Stop, which resets the port to 0.
        const pid_t pid = proxy.Pid();
        ASSERT_TRUE(proxy.IsRunning());
        proxy.Stop();
        EXPECT_FALSE(proxy.IsRunning());
        EXPECT_EQ(0, proxy.Port());
        // Reaped: the process no longer exists, not even as a zombie.
        EXPECT_EQ(-1, kill(pid, 0));
        // Dante's children die with the group; the port frees soon after.
        int fd = -1;
        // Up to 100 tries with a 10 ms pause, giving the port about a second to free.
        for (int i = 0; i < 100; ++i) {
            fd = ConnectLoopback(port, 100);
            if (fd < 0)
                break;
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_LT(fd, 0) << "port " << port << " still accepts after Stop";
    }
}

TEST(LocalProxyTest, TwoProxiesRunSideBySide)
{
    CEchoServer echo;
    CLocalProxy a, b;
    ASSERT_TRUE(a.Start(EProxyKind::HttpOpen));
    ASSERT_TRUE(b.Start(EProxyKind::HttpBasic, kUser, kPassword));
    // Each proxy must get its own port.
    EXPECT_NE(a.Port(), b.Port());
    Fd c(ConnectLoopback(a.Port()));
    const std::string req = ConnectRequest(echo.Port(), "");
    std::string head;
    ASSERT_TRUE(SendAll(c.fd, req.data(), req.size()));
    ASSERT_TRUE(RecvHead(c.fd, head));
    EXPECT_EQ(200, StatusOf(head));
}

// A proxy that cannot start must fail the test with its own words, never
// pass or skip. Here its port is taken and it may not move elsewhere.
struct StartFailureCase {
    EProxyKind kind;
    const char* words;  // what the program says about the taken port
};

TEST(LocalProxyTest, AProxyThatCannotStartReportsItsOutput)
{
    const StartFailureCase cases[] = {
        {EProxyKind::HttpOpen, "Could not create listening sockets"},
        {EProxyKind::Socks5Auth, "Address already in use"},
        {EProxyKind::SocksOpen, "Address already in use"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(static_cast<int>(tc.kind));
        CEchoServer squatter;
        ASSERT_NE(0, squatter.Port());
        SProxyOptions options;
        options.kind = tc.kind;
        options.user = kUser;
        options.password = kPassword;
        options.fixedPort = squatter.Port();
        CLocalProxy proxy;
        // The squatter accepts connections, so a successful connect proves
        // nothing; the fixture has to see that its own program ended.
        const ::testing::AssertionResult r = proxy.Start(options);
        if (r) {
            ADD_FAILURE() << "started on a port that was taken";
            continue;
        }
        const std::string message = r.message();
        EXPECT_NE(std::string::npos, message.find(tc.words)) << message;
        // The message must also name the taken port.
        EXPECT_NE(std::string::npos, message.find(std::to_string(squatter.Port()))) << message;
        EXPECT_FALSE(proxy.IsRunning());
    }
    CLocalProxy proxy;
    SProxyOptions options;
    options.kind = EProxyKind::HttpBasic;
    // A user name with a space must make Start fail.
    options.user = "bad user";
    options.password = kPassword;
    EXPECT_FALSE(proxy.Start(options));
}

}  // namespace
