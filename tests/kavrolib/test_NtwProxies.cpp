// The transport through real proxies on loopback: every proxy mode connects,
// logs in and carries 100 messages of random sizes (1 byte to 1 MiB) both ways,
// byte-exact, to a fake sync server that echoes them; the HTTP-tunnelled forms
// too. Then the ways a proxy refuses: missing or wrong credentials, a SOCKS
// refusal, a 407 repeated after the retry.
//
// Notes on the real proxies that shape the setup:
// - tinyproxy ends a forwarded request once a response with a Content-Length is
//   complete; modes 1 and 2 keep one connection, so their server answers in
//   chunked coding (the body then runs to the end of the connection and the
//   proxy relays everything after it).
// - tinyproxy answers wrong Basic credentials with 401 (and WWW-Authenticate),
//   which reaches the transport as the server's own 401.
// - dante does not resolve SOCKS4a names; the SOCKS4a row uses the scripted
//   relay of ScriptedProxy.h.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "LocalProxy.h"
#include "Platform/Clock.h"
#include "ScriptedProxy.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "kavrolib/Ntw/src/NtwTrafficSink.h"
#include "kavrolib/src/Settings.h"
#include "tests/kavrolib/FakeSyncServer.h"

using namespace proxytest;
using ntwtest::Bytes;
using ntwtest::CFakeSyncServer;
using ntwtest::SFakeServerOptions;

namespace {

const char kAccountUser[] = "anna.lind@example.com";
const char kAccountPassword[] = "Acc0unt-Secret";

// The fake server's options for the test account; echo: every data message is
// sent back; chunked: HTTP answers in chunked transfer coding.
SFakeServerOptions AccountServer(bool echo, bool chunked)
{
    SFakeServerOptions options;
    options.user = kAccountUser;
    options.password = kAccountPassword;
    options.echo = echo;
    options.chunked = chunked;
    return options;
}
const char kProxyUser[] = "proxy-user";
const char kProxyPassword[] = "Proxy.Secret_7";
const char kSocks4aHost[] = "sync.kavro.test";  // resolvable by the relay only

constexpr int kMessages = 100;
constexpr size_t kMiB = 1024 * 1024;
constexpr DWORD kKeepAlivePeriod = 600000;  // keep-alives only when a test asks

std::string Base64(const std::string& in)
{
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out += tbl[v >> 18 & 63];
        out += tbl[v >> 12 & 63];
        out += i + 1 < in.size() ? tbl[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? tbl[v & 63] : '=';
    }
    return out;
}

class CCountingSink : public INtwTrafficSink {
public:
    void OnTraffic(DWORD received, DWORD sent) override
    {
        m_received += received;
        m_sent += sent;
    }
    uint64_t m_received = 0;
    uint64_t m_sent = 0;
};

// The proxy in front of the fake server.
enum class EFront { Tinyproxy, TinyproxyBasic, Dante, Microsocks, Socks4aRelay, Script };

// One transport with its settings directory, account and log.
class CRig {
public:
    CRig()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kavro-ntwproxy-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            m_dir = buf.data();
        m_logger = std::make_unique<DbgLogger>(3);
        m_logger->SetFiles(CRMString((m_dir + "/log.txt").c_str()), nullptr, nullptr);
        m_account.SetType(MA_ACCOUNT_TYPE_ENTERPRISE);
        m_account.SetUser(CRMString(kAccountUser));
        m_account.SetPwd(CRMString(kAccountPassword));
    }
    ~CRig()
    {
        m_ntw.reset();
        m_logger.reset();
        std::error_code ec;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ec);
    }

    // The server host as the settings name it, the proxy mode and where the
    // proxy is. proxyUser empty: no proxy credentials.
    bool WriteSettings(const std::string& serverHost, uint16_t serverPort, int mode, uint16_t proxyPort,
                       const std::string& proxyUser, const std::string& proxyPassword, bool tunnelling)
    {
        std::ofstream init(m_dir + "/init_sett.txt", std::ios::binary | std::ios::trunc);
        init << "ServerAddress " << serverHost << ":" << serverPort << "\r\n"
             << "DeviceKeepAlivePeriod " << kKeepAlivePeriod << "\r\n";
        init.close();
        CurrentSettings current;
        FillDefaultCurrentSettings(current);
        current.ProxyMode = mode;
        current.ProxyPort = proxyPort;
        CopyWide(current.ProxyServer, "127.0.0.1");
        CopyWide(current.ProxyUser, proxyUser);
        CopyWide(current.ProxyPwd, proxyPassword);
        current.ProxyNeedUserPsw = proxyUser.empty() ? 0 : 1;
        current.UseHttpTunneling = tunnelling ? 1 : 0;
        return init.good() && WriteCurrentSettings(current, CRMString(m_dir.c_str())) == 1;
    }

    CNtwImpl& Ntw()
    {
        if (!m_ntw)
            m_ntw = std::make_unique<CNtwImpl>(m_logger.get(), nullptr, nullptr, CRMString(m_dir.c_str()),
                                               CRMString(m_dir.c_str()), &m_account, &m_sink);
        return *m_ntw;
    }
    const CCountingSink& Sink() const { return m_sink; }

    // The transport's log so far, as narrow text (the file is UTF-16LE).
    std::string Log() const
    {
        std::ifstream in(m_dir + "/log.txt", std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        const std::string raw = ss.str();
        std::string text;
        for (size_t i = 0; i + 1 < raw.size(); i += 2) {
            const unsigned v = static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8;
            text += v < 0x80 ? static_cast<char>(v) : '?';
        }
        return text;
    }

private:
    static void CopyWide(WCHAR* to, const std::string& from)
    {
        size_t i = 0;
        for (; i < from.size() && i + 1 < SETTINGS_TEXT_CHARS; ++i)
            to[i] = static_cast<WCHAR>(static_cast<unsigned char>(from[i]));
        to[i] = 0;
    }

    std::string m_dir;
    std::unique_ptr<DbgLogger> m_logger;
    CMAAccount m_account;
    CCountingSink m_sink;
    std::unique_ptr<CNtwImpl> m_ntw;
};

// Calls GetMessage until it gives something other than "nothing yet" (4002)
// or the time is up (then 4002).
NTW_INTERFACE_RET Pump(CNtwImpl& ntw, unsigned char*& data, DWORD& length, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        data = nullptr;
        length = 0;
        const NTW_INTERFACE_RET rc = ntw.GetMessage(data, length);
        if (rc != NTW_INTERFACE_RET_NO_MESSAGE || std::chrono::steady_clock::now() > deadline)
            return rc;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Connect, the login handshake through whatever proxy, "peer connected".
::testing::AssertionResult LogIn(CRig& rig)
{
    CNtwImpl& ntw = rig.Ntw();
    NTW_INTERFACE_RET rc = ntw.Connect(nullptr);
    if (rc != NTW_INTERFACE_RET_OK)
        return ::testing::AssertionFailure() << "Connect gave " << rc << "\n" << rig.Log();
    rc = ntw.SendAuthHeader();
    if (rc != NTW_INTERFACE_RET_OK && rc != NTW_INTERFACE_RET_NO_MESSAGE)
        return ::testing::AssertionFailure() << "SendAuthHeader gave " << rc << "\n" << rig.Log();
    unsigned char* data = nullptr;
    DWORD length = 0;
    rc = Pump(ntw, data, length);
    if (rc != NTW_INTERFACE_RET_STATUS || !ntw.IsPeerConnected())
        return ::testing::AssertionFailure() << "the login ended with " << rc << " instead of peer connected\n"
                                             << rig.Log();
    return ::testing::AssertionSuccess();
}

// Connect and handshake until the first result that is not 4002 (or the
// Connect result when that fails).
NTW_INTERFACE_RET LoginResult(CRig& rig)
{
    CNtwImpl& ntw = rig.Ntw();
    NTW_INTERFACE_RET rc = ntw.Connect(nullptr);
    if (rc != NTW_INTERFACE_RET_OK)
        return rc;
    rc = ntw.SendAuthHeader();
    if (rc != NTW_INTERFACE_RET_OK && rc != NTW_INTERFACE_RET_NO_MESSAGE)
        return rc;
    unsigned char* data = nullptr;
    DWORD length = 0;
    return Pump(ntw, data, length);
}

// 100 sizes: 1 byte, 1 MiB, five more from 64 KiB to 1 MiB, the rest from 1
// byte to 16 KiB (log-uniform), in a shuffled order.
std::vector<size_t> MessageSizes(std::mt19937& rng)
{
    std::vector<size_t> sizes = {1, kMiB};
    std::uniform_int_distribution<size_t> large(64 * 1024, kMiB);
    for (int i = 0; i < 5; ++i)
        sizes.push_back(large(rng));
    std::uniform_real_distribution<double> exponent(0.0, 14.0);
    while (sizes.size() < static_cast<size_t>(kMessages))
        sizes.push_back(std::max<size_t>(1, static_cast<size_t>(std::exp2(exponent(rng)))));
    std::shuffle(sizes.begin(), sizes.end(), rng);
    return sizes;
}

// Random bytes, or (every third message) text that compresses well.
Bytes Payload(size_t size, int index, std::mt19937& rng)
{
    Bytes p(size);
    if (index % 3 == 0) {
        static const char kText[] = "Subject: weekly figures\r\nFrom: anna.lind@example.com\r\n\r\nsee attachment ";
        for (size_t i = 0; i < size; ++i)
            p[i] = static_cast<uint8_t>(kText[i % (sizeof(kText) - 1)] ^ (i / 4096));
    } else {
        for (auto& b : p)
            b = static_cast<uint8_t>(rng());
    }
    return p;
}

// Sends every message and takes its echo back; both directions byte-exact.
// Small messages are pipelined (at most 8 and 64 KiB under way) so that
// several answers can arrive in one read; a large one goes alone, so neither
// side ever waits on a full socket buffer while the other does too.
::testing::AssertionResult ExchangeEchoed(CRig& rig, CFakeSyncServer& server, uint32_t seed)
{
    constexpr size_t kWindowMessages = 8;
    constexpr size_t kWindowBytes = 64 * 1024;
    CNtwImpl& ntw = rig.Ntw();
    std::mt19937 rng(seed);
    const std::vector<size_t> sizes = MessageSizes(rng);
    const size_t receivedBefore = server.ReceivedCount();
    std::vector<Bytes> sent;
    size_t checked = 0;
    size_t underWay = 0;  // bytes sent and not yet echoed
    while (checked < sizes.size()) {
        const size_t next = sent.size();
        const bool windowOpen = next < sizes.size() &&
                                (next == checked || (next - checked < kWindowMessages && underWay + sizes[next] <= kWindowBytes));
        if (windowOpen) {
            Bytes payload = Payload(sizes[next], static_cast<int>(next), rng);
            const NTW_INTERFACE_RET rc = ntw.PutMessage(payload.data(), static_cast<DWORD>(payload.size()));
            if (rc != NTW_INTERFACE_RET_OK)
                return ::testing::AssertionFailure() << "PutMessage #" << next << " (" << payload.size()
                                                     << " bytes) gave " << rc << "\n" << rig.Log();
            underWay += payload.size();
            sent.push_back(std::move(payload));
            continue;
        }
        unsigned char* data = nullptr;
        DWORD length = 0;
        const NTW_INTERFACE_RET rc = Pump(ntw, data, length);
        const Bytes& expected = sent[checked];
        if (rc != NTW_INTERFACE_RET_OK)
            return ::testing::AssertionFailure() << "the echo of message #" << checked << " (" << expected.size()
                                                 << " bytes) ended with " << rc << "\n" << rig.Log();
        if (length != expected.size() || std::memcmp(data, expected.data(), expected.size()) != 0)
            return ::testing::AssertionFailure() << "the echo of message #" << checked << " differs: " << length
                                                 << " bytes for " << expected.size();
        ntw.ReleaseMessage();
        underWay -= expected.size();
        ++checked;
    }
    const std::vector<Bytes> received = server.Received();
    if (received.size() != receivedBefore + sent.size())
        return ::testing::AssertionFailure() << "the server took " << received.size() - receivedBefore
                                             << " messages for " << sent.size();
    for (size_t i = 0; i < sent.size(); ++i)
        if (received[receivedBefore + i] != sent[i])
            return ::testing::AssertionFailure() << "message #" << i << " reached the server changed";
    return ::testing::AssertionSuccess();
}

// A running proxy of one of the EFront kinds.
struct CFront {
    CLocalProxy local;
    CScriptedProxy scripted;
    uint16_t port = 0;

    ::testing::AssertionResult Start(EFront front, const std::vector<std::string>& script = {})
    {
        ::testing::AssertionResult r = ::testing::AssertionSuccess();
        switch (front) {
        case EFront::Tinyproxy:
            r = local.Start(EProxyKind::HttpOpen);
            break;
        case EFront::TinyproxyBasic:
            r = local.Start(EProxyKind::HttpBasic, kProxyUser, kProxyPassword);
            break;
        case EFront::Dante:
            r = local.Start(EProxyKind::SocksOpen);
            break;
        case EFront::Microsocks:
            r = local.Start(EProxyKind::Socks5Auth, kProxyUser, kProxyPassword);
            break;
        case EFront::Socks4aRelay:
            scripted.AddHostAlias(kSocks4aHost);
            if (!scripted.StartSocks4aRelay())
                return ::testing::AssertionFailure() << "the SOCKS4a relay did not start";
            port = scripted.Port();
            return r;
        case EFront::Script:
            if (!scripted.StartScript(script))
                return ::testing::AssertionFailure() << "the scripted proxy did not start";
            port = scripted.Port();
            return r;
        }
        port = local.Port();
        return r;
    }
    // What the proxy logged or saw.
    std::string Seen() const
    {
        std::string s = local.Output();
        for (const auto& r : scripted.Requests())
            s += r + "\n";
        return s;
    }
};

// ---------------------------------------------------------------------------
// Every proxy mode carries 100 messages both ways.

struct SRoute {
    const char* id;     // test name suffix
    int mode;           // proxy mode of the settings
    EFront front;
    bool credentials;   // the settings carry the proxy user and password
    bool tunnelling;    // UseHttpTunneling (modes 1 and 2 always wrap)
    bool chunked;       // the server's HTTP answers in chunked coding
};

const SRoute kRoutes[] = {
    {"Mode1HttpProxy", 1, EFront::Tinyproxy, false, false, true},
    {"Mode1HttpProxyBasic", 1, EFront::TinyproxyBasic, true, false, true},
    {"Mode2HttpProxy", 2, EFront::Tinyproxy, false, false, true},
    {"Mode2HttpProxyBasic", 2, EFront::TinyproxyBasic, true, false, true},
    {"Mode3ConnectTunnel", 3, EFront::Tinyproxy, false, false, false},
    {"Mode3ConnectTunnelHttpTunnelled", 3, EFront::Tinyproxy, false, true, false},
    {"Mode3ConnectTunnelHttpTunnelledChunked", 3, EFront::Tinyproxy, false, true, true},
    {"Mode3ConnectBasicAfter407", 3, EFront::TinyproxyBasic, true, false, false},
    {"Mode4Socks4", 4, EFront::Dante, false, false, false},
    {"Mode4Socks4HttpTunnelled", 4, EFront::Dante, false, true, false},
    {"Mode4Socks4a", 4, EFront::Socks4aRelay, false, false, false},
    {"Mode5Socks5", 5, EFront::Dante, false, false, false},
    {"Mode5Socks5UserPassword", 5, EFront::Microsocks, true, false, false},
    {"Mode5Socks5UserPasswordHttpTunnelled", 5, EFront::Microsocks, true, true, true},
};

// gtest prints a failing parameter with this.
void PrintTo(const SRoute& route, std::ostream* os)
{
    *os << route.id;
}

class NtwThroughProxyTest : public ::testing::TestWithParam<SRoute> {};

TEST_P(NtwThroughProxyTest, LogsInAndCarriesHundredMessagesBothWaysByteExact)
{
    const SRoute& route = GetParam();
    const SFakeServerOptions options = AccountServer(true, route.chunked);
    CFakeSyncServer server(options);
    ASSERT_TRUE(server.Start());
    CFront front;
    ASSERT_TRUE(front.Start(route.front));

    CRig rig;
    const std::string serverHost = route.front == EFront::Socks4aRelay ? kSocks4aHost : "127.0.0.1";
    ASSERT_TRUE(rig.WriteSettings(serverHost, server.Port(), route.mode, front.port,
                                  route.credentials ? kProxyUser : "", route.credentials ? kProxyPassword : "",
                                  route.tunnelling));
    ASSERT_TRUE(LogIn(rig)) << front.Seen();
    EXPECT_EQ(1, server.GoodLogins());

    ASSERT_TRUE(ExchangeEchoed(rig, server, 0x5EED0000u + static_cast<uint32_t>(route.mode)));
    EXPECT_EQ(0, server.BadFrames());
    EXPECT_GT(rig.Sink().m_sent, 0u);
    EXPECT_GT(rig.Sink().m_received, 0u);

    // The soft disconnect goes the same way.
    EXPECT_EQ(NTW_INTERFACE_RET_OK, rig.Ntw().Disconnect(false));
    EXPECT_TRUE(CFakeSyncServer::WaitFor([&] { return server.SoftDisconnects() == 1; }, 5000));
    EXPECT_FALSE(rig.Ntw().IsConnected());

    // It went through the proxy: the proxy named the server's port (its log,
    // or the relay's record), and the server saw no proxy request itself.
    EXPECT_NE(std::string::npos, front.Seen().find(std::to_string(server.Port()))) << front.Seen();
    EXPECT_TRUE(server.ProxyRequests().empty());
    for (const auto& head : server.RequestHeads())
        EXPECT_NE(0u, head.rfind("CONNECT ", 0)) << head;
    if (route.front == EFront::Socks4aRelay) {
        ASSERT_FALSE(front.scripted.Requests().empty());
        EXPECT_EQ(0u, front.scripted.Requests()[0].rfind(std::string("SOCKS4a ") + kSocks4aHost + ":", 0))
            << front.scripted.Requests()[0];
    }

    // No secret in the log, not even as Basic credentials.
    const std::string log = rig.Log();
    EXPECT_EQ(std::string::npos, log.find(kAccountPassword));
    EXPECT_EQ(std::string::npos, log.find(kProxyPassword));
    EXPECT_EQ(std::string::npos, log.find(Base64(std::string(kProxyUser) + ":" + kProxyPassword)));
}

INSTANTIATE_TEST_SUITE_P(Routes, NtwThroughProxyTest, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<SRoute>& info) { return std::string(info.param.id); });

// The CONNECT with credentials follows a 407: the proxy saw two CONNECTs, the
// first refused.
TEST(NtwProxyAuthTest, ConnectRetriesWithBasicCredentialsAfter407)
{
    const SFakeServerOptions options = AccountServer(false, false);
    CFakeSyncServer server(options);
    ASSERT_TRUE(server.Start());
    CFront front;
    ASSERT_TRUE(front.Start(EFront::TinyproxyBasic));
    CRig rig;
    ASSERT_TRUE(rig.WriteSettings("127.0.0.1", server.Port(), 3, front.port, kProxyUser, kProxyPassword, false));
    ASSERT_TRUE(LogIn(rig)) << front.Seen();
    const std::string seen = front.Seen();
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server.Port());
    size_t count = 0;
    for (size_t at = seen.find(connect); at != std::string::npos; at = seen.find(connect, at + 1))
        ++count;
    EXPECT_EQ(2u, count) << seen;
    EXPECT_EQ(1, server.Connections());
}

// A proxy user given as domain, backslash, user: the proxies are asked with the user
// part alone (they know no domain) and let the login through.
TEST(NtwProxyAuthTest, ProxyUserWithDomainLogsInWithTheUserPart)
{
    const std::string user = std::string("CORP\\") + kProxyUser;
    for (const auto& [mode, kind] : {std::pair{3, EFront::TinyproxyBasic}, std::pair{1, EFront::TinyproxyBasic},
                                     std::pair{5, EFront::Microsocks}}) {
        SCOPED_TRACE(mode);
        const SFakeServerOptions options = AccountServer(false, true);
        CFakeSyncServer server(options);
        ASSERT_TRUE(server.Start());
        CFront front;
        ASSERT_TRUE(front.Start(kind));
        CRig rig;
        ASSERT_TRUE(rig.WriteSettings("127.0.0.1", server.Port(), mode, front.port, user, kProxyPassword, false));
        EXPECT_TRUE(LogIn(rig)) << front.Seen();
    }
}

// ---------------------------------------------------------------------------
// How refusals end.

struct SRefusal {
    const char* name;
    int mode;
    EFront front;
    const char* proxyUser;      // settings; "" for none
    const char* proxyPassword;
    NTW_INTERFACE_RET expected;
    std::vector<std::string> script;  // EFront::Script only
};

TEST(NtwProxyAuthTest, RefusalsEndWithTheirCode)
{
    const std::string basic407 =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
        "Content-Length: 0\r\n\r\n";
    const SRefusal cases[] = {
        // tinyproxy answers wrong credentials with 401: the server's code.
        {"CONNECT, wrong proxy password", 3, EFront::TinyproxyBasic, kProxyUser, "wrong", NTW_INTERFACE_RET_AUTH_FAILED, {}},
        {"HTTP/1.0 proxy, wrong proxy password", 1, EFront::TinyproxyBasic, kProxyUser, "wrong",
         NTW_INTERFACE_RET_AUTH_FAILED, {}},
        {"HTTP/1.1 proxy, wrong proxy password", 2, EFront::TinyproxyBasic, kProxyUser, "wrong",
         NTW_INTERFACE_RET_AUTH_FAILED, {}},
        // A demand that cannot be met: no credentials in the settings.
        {"CONNECT, no proxy credentials", 3, EFront::TinyproxyBasic, "", "", NTW_INTERFACE_RET_PROXY_AUTH_REQUIRED, {}},
        {"HTTP/1.0 proxy, no proxy credentials", 1, EFront::TinyproxyBasic, "", "",
         NTW_INTERFACE_RET_PROXY_AUTH_REQUIRED, {}},
        // A proxy that answers the retry with another 407 (wrong credentials
        // the usual way).
        {"CONNECT, 407 again after the retry", 3, EFront::Script, kProxyUser, "wrong",
         NTW_INTERFACE_RET_PROXY_AUTH_REQUIRED, {basic407, basic407}},
        // SOCKS5: RFC 1929 refusal; no method in common.
        {"SOCKS5, wrong proxy password", 5, EFront::Microsocks, kProxyUser, "wrong",
         NTW_INTERFACE_RET_PROXY_AUTH_REQUIRED, {}},
        {"SOCKS5, no proxy credentials", 5, EFront::Microsocks, "", "", NTW_INTERFACE_RET_ERROR, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const SFakeServerOptions options = AccountServer(false, false);
        CFakeSyncServer server(options);
        ASSERT_TRUE(server.Start());
        CFront front;
        ASSERT_TRUE(front.Start(tc.front, tc.script));
        CRig rig;
        ASSERT_TRUE(rig.WriteSettings("127.0.0.1", server.Port(), tc.mode, front.port, tc.proxyUser,
                                      tc.proxyPassword, false));
        EXPECT_EQ(tc.expected, LoginResult(rig)) << rig.Log() << front.Seen();
        EXPECT_FALSE(rig.Ntw().IsConnected());
        EXPECT_EQ(0, server.GoodLogins());
        if (tc.proxyPassword[0] != 0) {
            EXPECT_EQ(std::string::npos, rig.Log().find(tc.proxyPassword));
        }
    }
}

// A server that cannot be reached behind the proxy: the SOCKS refusal closes
// the connection (4001).
TEST(NtwProxyLinkTest, SocksRefusalOfAClosedServerPortIsAnError)
{
    for (int mode : {4, 5}) {
        SCOPED_TRACE(mode);
        CFront front;
        ASSERT_TRUE(front.Start(EFront::Dante));
        CRig rig;
        ASSERT_TRUE(rig.WriteSettings("127.0.0.1", FindFreePort(), mode, front.port, "", "", false));
        EXPECT_EQ(NTW_INTERFACE_RET_ERROR, LoginResult(rig)) << rig.Log();
        EXPECT_FALSE(rig.Ntw().IsConnected());
    }
}

// tinyproxy ends a forwarded request once a response with a Content-Length is
// complete. Behind it a server that answers that way loses the link after the
// login: the transport notices the closed connection on its next read.
TEST(NtwProxyLinkTest, HttpProxyEndingTheConnectionAfterOneAnswerIsAnError)
{
    const SFakeServerOptions options = AccountServer(true, false);
    CFakeSyncServer server(options);
    ASSERT_TRUE(server.Start());
    CFront front;
    ASSERT_TRUE(front.Start(EFront::Tinyproxy));
    CRig rig;
    ASSERT_TRUE(rig.WriteSettings("127.0.0.1", server.Port(), 1, front.port, "", "", false));
    ASSERT_TRUE(LogIn(rig)) << front.Seen();
    const Bytes payload = {1, 2, 3};
    rig.Ntw().PutMessage(payload.data(), static_cast<DWORD>(payload.size()));  // may still be accepted
    unsigned char* data = nullptr;
    DWORD length = 0;
    EXPECT_EQ(NTW_INTERFACE_RET_ERROR, Pump(rig.Ntw(), data, length, 5000)) << rig.Log();
    EXPECT_FALSE(rig.Ntw().IsConnected());
}

// ---------------------------------------------------------------------------
// Keep-alives through the proxies, on a virtual clock: the request of the
// mode goes out when due, the server counts it, its answer is taken as one and
// the link carries messages afterwards.

struct SKeepAliveRoute {
    const char* name;
    int mode;
    EFront front;
    bool tunnelling;
    bool chunked;
};

TEST(NtwProxyKeepAliveTest, KeepAliveCrossesEveryKindOfProxy)
{
    const SKeepAliveRoute routes[] = {
        {"HTTP/1.0 proxy, GET absolute URL", 1, EFront::Tinyproxy, false, true},
        {"HTTP/1.1 proxy, GET absolute URL", 2, EFront::Tinyproxy, false, true},
        {"CONNECT tunnel, raw keep-alive", 3, EFront::Tinyproxy, false, false},
        {"CONNECT tunnel, GET keep-alive", 3, EFront::Tinyproxy, true, false},
        {"SOCKS5, raw keep-alive", 5, EFront::Dante, false, false},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        plat::VirtualClock clock(1000000, 133000000000000000ull);
        const SFakeServerOptions options = AccountServer(true, route.chunked);
        CFakeSyncServer server(options);
        ASSERT_TRUE(server.Start());
        CFront front;
        ASSERT_TRUE(front.Start(route.front));
        CRig rig;
        ASSERT_TRUE(rig.WriteSettings("127.0.0.1", server.Port(), route.mode, front.port, "", "", route.tunnelling));
        ASSERT_TRUE(LogIn(rig));
        CNtwImpl& ntw = rig.Ntw();

        EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw.KeepAlive());
        EXPECT_EQ(0, server.KeepAlives()) << "not due yet";
        clock.Advance(kKeepAlivePeriod + 1000);
        ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw.KeepAlive());
        EXPECT_TRUE(CFakeSyncServer::WaitFor([&] { return server.KeepAlives() == 1; }, 5000));
        // The answer is consumed as a keep-alive answer: nothing for the caller.
        unsigned char* data = nullptr;
        DWORD length = 0;
        EXPECT_EQ(NTW_INTERFACE_RET_NO_MESSAGE, Pump(ntw, data, length, 300));
        EXPECT_TRUE(ntw.IsConnected()) << rig.Log();

        const Bytes payload = {1, 2, 3, 4, 5};
        ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw.PutMessage(payload.data(), static_cast<DWORD>(payload.size())));
        ASSERT_EQ(NTW_INTERFACE_RET_OK, Pump(ntw, data, length)) << rig.Log();
        EXPECT_EQ(payload, Bytes(data, data + length));
        ntw.ReleaseMessage();
        ntw.Disconnect(true);
    }
}

}  // namespace
