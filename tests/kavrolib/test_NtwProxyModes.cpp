// The transport through every proxy mode, with the fake sync server playing
// the proxy as well (CONNECT, absolute-URL requests, SOCKS4/4a/5): the bytes
// of the first request, the login, and an exchange of messages both ways.
// The 407 answers come from the fake's scripted CONNECT answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "kavrolib/Ntw/src/NtwFormat.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "tests/kavrolib/FakeSyncServer.h"

using ntwtest::Bytes;
using ntwtest::CFakeSyncServer;
using ntwtest::WaitGet;
using ntwtest::CTransportSandbox;
using ntwtest::SFakeServerOptions;

namespace {

// Widens each byte of the text to a WCHAR with no character conversion, so only ASCII comes
// through unchanged, and ends it with a 0. The field must hold strlen(text) + 1 characters,
// because nothing here checks its size.
void SetWide(WCHAR* field, const char* text)
{
    size_t i = 0;
    for (; text[i]; ++i)
        field[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    field[i] = 0;
}

// One row of the mode table. Setup turns it into settings and fake-server options, and the test
// compares the fake's records against firstRequest and firstSocks. A null firstRequest or an empty
// firstSocks skips that comparison.
struct ModeCase {
    const char* name;
    int mode;
    bool tunneling;
    bool chunked;
    bool credentials;
    const char* serverHost;      // ServerAddress of the initial settings; "": the fake
    const char* firstRequest;    // start of the first HTTP request head, or null
    Bytes firstSocks;            // first SOCKS request bytes, or empty
    const char* socksUser;       // SOCKS5 user the fake demands, or null
};

// box holds the settings directory, logger and account for every case. server is replaced on each
// Setup, so a loop must reset the transport and the server before the next case.
class NtwProxyModes : public ::testing::Test {
protected:
    // The proxy address always points at the fake's own port, so the fake answers both as the
    // proxy and as the sync server. The transport comes back unconnected, with no traffic sink.
    std::unique_ptr<CNtwImpl> Setup(const ModeCase& c, SFakeServerOptions options)
    {
        // When a case names a SOCKS user, the fake demands that user with "s0cks-pw", the same
        // password the settings carry for such cases. The user and password then match after the
        // domain is split off.
        if (c.socksUser) {
            options.socksUser = c.socksUser;
            options.socksPassword = "s0cks-pw";
        }
        // Assigning here destroys any fake left by an earlier Setup.
        server = std::make_unique<CFakeSyncServer>(options);
        EXPECT_TRUE(server->Start());
        // An empty host: the fake itself is the server (direct modes).
        box.WriteInit(server->Port(), *c.serverHost ? std::string("ServerAddress ") + c.serverHost + "\r\n" : "");
        const uint16_t port = server->Port();
        box.WriteCurrent([&](CurrentSettings& s) {
            s.ProxyMode = c.mode;
            SetWide(s.ProxyServer, "127.0.0.1");
            s.ProxyPort = port;
            s.UseHttpTunneling = c.tunneling ? 1 : 0;
            s.ProxyNeedUserPsw = c.credentials ? 1 : 0;
            if (c.credentials) {
                // Both users carry a "CORP\\" domain. The expected Basic token "dTpw" and the
                // SOCKS user "bob" show that the proxy must receive only the part after the
                // backslash.
                SetWide(s.ProxyUser, c.socksUser ? "CORP\\bob" : "CORP\\u");
                SetWide(s.ProxyPwd, c.socksUser ? "s0cks-pw" : "p");
            }
        });
        // This passes an empty CRMString as the second directory and nullptr as the traffic sink,
        // where the real-proxy tests pass the directory and a counting sink.
        return std::make_unique<CNtwImpl>(&box.Logger(), nullptr, nullptr, box.DirW(), CRMString(), &box.Account(),
                                          nullptr);
    }

    CTransportSandbox box;
    std::unique_ptr<CFakeSyncServer> server;
};

// serverHost "" leaves ServerAddress out, so the direct rows reach the fake as the server. The
// "sync.example:8443" row checks that an explicit port shows in both the absolute URL and the Host
// header. The other named hosts show the default 443.
std::vector<ModeCase> Cases()
{
    // These are the exact first SOCKS requests the fake must record. The 4a form carries the name
    // "sync.invalid" after its fixed part, where the plain form carries 127.0.0.1.
    const BYTE socks4[] = {4, 1, 0x01, 0xBB, 127, 0, 0, 1, 0};
    const BYTE socks4a[] = {4, 1, 0x01, 0xBB, 0, 0, 0, 1, 0, 's', 'y', 'n', 'c', '.', 'i', 'n', 'v', 'a', 'l', 'i', 'd', 0};
    return {
        {"direct, tunnelled", 0, true, false, false, "", "POST /cgi-bin/hovra HTTP/1.1\r\nHost: 127.0.0.1:", {},
         nullptr},
        {"direct, tunnelled, chunked answers", 0, true, true, false, "",
         "POST /cgi-bin/hovra HTTP/1.1\r\nHost: 127.0.0.1:", {}, nullptr},
        {"mode 1", 1, false, false, false, "sync.example",
         "POST http://sync.example:443/cgi-bin/hovra HTTP/1.0\r\nContent-Type", {}, nullptr},
        {"mode 1, Basic", 1, false, false, true, "sync.example",
         "POST http://sync.example:443/cgi-bin/hovra HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\n", {}, nullptr},
        {"mode 2", 2, false, true, false, "sync.example:8443",
         "POST http://sync.example:8443/cgi-bin/hovra HTTP/1.1\r\nHost: sync.example:8443\r\nContent-Type", {},
         nullptr},
        {"mode 2, Basic", 2, false, false, true, "sync.example",
         "POST http://sync.example:443/cgi-bin/hovra HTTP/1.1\r\nHost: sync.example:443\r\n"
         "Proxy-Authorization: Basic dTpw\r\n",
         {}, nullptr},
        {"mode 3", 3, false, false, false, "sync.example", "CONNECT sync.example:443 HTTP/1.1\r\n\r\n", {}, nullptr},
        {"mode 3, tunnelled", 3, true, false, true, "sync.example", "CONNECT sync.example:443 HTTP/1.1\r\n\r\n", {},
         nullptr},
        {"mode 4, SOCKS4", 4, false, false, false, "127.0.0.1", nullptr, Bytes(socks4, socks4 + sizeof(socks4)),
         nullptr},
        {"mode 4, SOCKS4a", 4, false, false, false, "sync.invalid", nullptr, Bytes(socks4a, socks4a + sizeof(socks4a)),
         nullptr},
        {"mode 4, SOCKS4, tunnelled", 4, true, false, false, "127.0.0.1", nullptr,
         Bytes(socks4, socks4 + sizeof(socks4)), nullptr},
        {"mode 5, SOCKS5", 5, false, false, false, "sync.invalid", nullptr, Bytes{5, 1, 0}, nullptr},
        {"mode 5, SOCKS5 with user name and password", 5, false, false, true, "127.0.0.1", nullptr,
         Bytes{5, 2, 0, 2}, "bob"},
    };
}

// For each mode: log in, check the first request's bytes, echo 12 messages one at a time, take a
// server push, then end with a soft disconnect.
TEST_F(NtwProxyModes, EveryModeLogsInAndExchangesMessages)
{
    for (const ModeCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        SFakeServerOptions options;
        options.echo = true;
        options.chunked = c.chunked;
        auto ntw = Setup(c, options);
        ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->Connect(nullptr));
        ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->SendAuthHeader());
        // STATUS after Connect and SendAuthHeader means the login answer arrived. IsPeerConnected
        // confirms that it was accepted.
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, WaitGet(*ntw)) << box.LogText();
        ASSERT_TRUE(ntw->IsPeerConnected());
        EXPECT_EQ(1, server->GoodLogins());
        if (c.firstRequest) {
            const auto heads = server->RequestHeads();
            ASSERT_FALSE(heads.empty());
            // find returning 0 means the head starts with the expected prefix, so headers after it
            // may vary.
            EXPECT_EQ(0u, heads[0].find(c.firstRequest)) << heads[0];
        }
        if (!c.firstSocks.empty()) {
            const auto requests = server->ProxyRequests();
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(c.firstSocks, requests[0]);
        }
        // The seed mixes mode and chunked, so the two direct rows (both mode 0) get different
        // sizes and bytes.
        std::mt19937 rng(static_cast<unsigned>(c.mode * 31 + c.chunked));
        for (int i = 0; i < 12; ++i) {
            // The first message is 1 byte. After that k = rng() % 19 and the size is 1 + rng() %
            // 2^k. For example, k = 0 gives 1 byte, and k = 18 gives at most 262144 bytes.
            Bytes payload(i == 0 ? 1 : 1 + rng() % (1u << (rng() % 19)));
            for (auto& b : payload)
                b = static_cast<uint8_t>(rng());
            ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->PutMessage(payload.data(), static_cast<DWORD>(payload.size())));
            Bytes echoed;
            // Each echo is awaited before the next PutMessage, so only one message is ever in
            // flight here.
            ASSERT_EQ(NTW_INTERFACE_RET_OK, WaitGet(*ntw, &echoed)) << "message " << i;
            ASSERT_EQ(payload, echoed) << "message " << i;
            ntw->ReleaseMessage();
        }
        EXPECT_EQ(0, server->BadFrames());
        // A pushed message and a keep-alive answer.
        server->CueData(Bytes{42});
        // Over HTTP (tunnelling or modes 1 and 2), the fake can answer only a request. The cued
        // push therefore comes back only after a 1-byte request and behind that request's echo. On
        // raw links it arrives on its own.
        if (c.tunneling || c.mode == 1 || c.mode == 2) {
            // An HTTP server answers requests only: the next request fetches
            // it, behind that request's own echo.
            const Bytes one{1};
            ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->PutMessage(one.data(), 1));
            Bytes echoed;
            ASSERT_EQ(NTW_INTERFACE_RET_OK, WaitGet(*ntw, &echoed));
            EXPECT_EQ(one, echoed);
        }
        Bytes pushed;
        ASSERT_EQ(NTW_INTERFACE_RET_OK, WaitGet(*ntw, &pushed));
        EXPECT_EQ(Bytes{42}, pushed);
        EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw->Disconnect(false));
        EXPECT_TRUE(CFakeSyncServer::WaitFor([&] { return server->SoftDisconnects() == 1; }));
        // The transport goes first, so it closes its side before the fake stops. Clearing server
        // lets the next Setup start a fresh fake.
        ntw.reset();
        server.reset();
    }
}

// The tunnelled request's Content-Length must account for every byte after its head. The fake's
// byte count grows by exactly the head size plus the declared length, so nothing extra is sent.
TEST_F(NtwProxyModes, TunnelledRequestsNameTheMessageLength)
{
    const ModeCase c{"direct, tunnelled", 0, true, false, false, "", nullptr, {}, nullptr};
    auto ntw = Setup(c, {});
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->Connect(nullptr));
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->SendAuthHeader());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, WaitGet(*ntw));
    const uint64_t before = server->BytesReceived();
    const Bytes payload(3000, 'x');
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->PutMessage(payload.data(), 3000));
    ASSERT_TRUE(CFakeSyncServer::WaitFor([&] { return server->ReceivedCount() == 1; }));
    const auto heads = server->RequestHeads();
    // heads[0] is the login request, and heads[1] is the request carrying the 3000-byte message.
    ASSERT_EQ(2u, heads.size());
    const size_t at = heads[1].find("Content-Length: ");
    ASSERT_NE(std::string::npos, at);
    // The offset 16 is the length of "Content-Length: ".
    const uint64_t declared = std::strtoull(heads[1].c_str() + at + 16, nullptr, 10);
    EXPECT_EQ(server->BytesReceived() - before, heads[1].size() + declared);
    EXPECT_NE(std::string::npos, heads[1].find("\r\nDate: "));
}

struct Answer407Case {
    const char* name;
    const char* answer;
    bool credentials;
    NTW_INTERFACE_RET expected;
};

TEST_F(NtwProxyModes, ProxyAuthenticationAnswersToConnect)
{
    // Only Basic with credentials leads to a retry. NTLM alone ends with a plain error, and Digest
    // or missing credentials end with PROXY_AUTH_REQUIRED.
    const Answer407Case cases[] = {
        {"Basic, with credentials: retried on a new connection", "Proxy-Authenticate: Basic realm=\"k\"\r\n", true,
         NTW_INTERFACE_RET_STATUS},
        {"Basic, without credentials", "Proxy-Authenticate: Basic realm=\"k\"\r\n", false,
         NTW_INTERFACE_RET_PROXY_AUTH_REQUIRED},
        {"NTLM only", "Proxy-Authenticate: NTLM\r\n", true, NTW_INTERFACE_RET_ERROR},
        {"another scheme", "Proxy-Authenticate: Digest realm=\"k\", nonce=\"1\"\r\n", true,
         NTW_INTERFACE_RET_PROXY_AUTH_REQUIRED},
    };
    for (const Answer407Case& c : cases) {
        SCOPED_TRACE(c.name);
        SFakeServerOptions options;
        // There is one scripted answer. In the successful case the second CONNECT is expected to
        // go through to the login.
        options.connectAnswers = {std::string("HTTP/1.1 407 Proxy Authentication Required\r\n") + c.answer +
                                  "Content-Length: 0\r\n\r\n"};
        const ModeCase mode{"mode 3", 3, false, false, c.credentials, "sync.example", nullptr, {}, nullptr};
        auto ntw = Setup(mode, options);
        ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->Connect(nullptr));
        ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->SendAuthHeader());
        EXPECT_EQ(c.expected, WaitGet(*ntw));
        const auto heads = server->RequestHeads();
        // On success there are two connections, the second CONNECT is exactly the Basic retry, and
        // the handshake has reached HS_LOGIN_SENT.
        if (c.expected == NTW_INTERFACE_RET_STATUS) {
            EXPECT_TRUE(ntw->IsPeerConnected());
            EXPECT_EQ(2, server->Connections());
            ASSERT_EQ(2u, heads.size());
            EXPECT_EQ("CONNECT sync.example:443 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n", heads[1]);
            EXPECT_EQ(CNtwImpl::HS_LOGIN_SENT, ntw->GetHandshakeState());
        } else {
            // On refusal there is a single CONNECT head, no retry, and no login.
            EXPECT_FALSE(ntw->IsConnected());
            EXPECT_EQ(1u, heads.size());
            EXPECT_EQ(0, server->GoodLogins());
        }
        ntw.reset();
        server.reset();
    }
}

TEST_F(NtwProxyModes, RefusedSocks5CredentialsEndWith4005)
{
    const ModeCase c{"mode 5", 5, false, false, true, "127.0.0.1", nullptr, {}, "bob"};
    auto ntw = Setup(c, {});
    // The proxy demands other credentials than the settings give.
    server.reset();
    SFakeServerOptions options;
    options.socksUser = "alice";
    options.socksPassword = "other";
    server = std::make_unique<CFakeSyncServer>(options);
    ASSERT_TRUE(server->Start());
    const uint16_t port = server->Port();
    // The settings are rewritten after the transport is built and before Connect, so that they
    // name the new fake's port and the bare user "bob".
    box.WriteCurrent([&](CurrentSettings& s) {
        s.ProxyMode = 5;
        SetWide(s.ProxyServer, "127.0.0.1");
        s.ProxyPort = port;
        s.ProxyNeedUserPsw = 1;
        SetWide(s.ProxyUser, "bob");
        SetWide(s.ProxyPwd, "s0cks-pw");
    });
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->Connect(nullptr));
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->SendAuthHeader());
    EXPECT_EQ(NTW_INTERFACE_RET_PROXY_AUTH_REQUIRED, WaitGet(*ntw));
    EXPECT_FALSE(ntw->IsConnected());
    const auto requests = server->ProxyRequests();
    // requests[0] is the method greeting. requests[1] carries the user "bob" and the password
    // "s0cks-pw", each after its length (3 and 8).
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ((Bytes{1, 3, 'b', 'o', 'b', 8, 's', '0', 'c', 'k', 's', '-', 'p', 'w'}), requests[1]);
}

TEST_F(NtwProxyModes, ProxyUserDomainIsSplitOff)
{
    const ModeCase c{"mode 2, Basic", 2, false, false, true, "sync.example", nullptr, {}, nullptr};
    auto ntw = Setup(c, {});
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->Connect(nullptr));
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->SendAuthHeader());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, WaitGet(*ntw));
    // "CORP\u" with password "p": Basic of "u:p", never of the domain.
    EXPECT_NE(std::string::npos, server->RequestHeads()[0].find("Proxy-Authorization: Basic dTpw\r\n"));
    // The log must not contain the encoded token either, so the credentials stay out of it in both
    // forms.
    EXPECT_EQ(std::string::npos, box.LogText().find("dTpw"));
}

}  // namespace
