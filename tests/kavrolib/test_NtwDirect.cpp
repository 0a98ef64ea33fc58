// The transport against the fake sync server on a direct link and through the
// fake's own HTTP-tunnel and SOCKS roles: login, data both ways, control
// messages, redirects, keep-alives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "Common/RMSync.h"
#include "kavrolib/Ntw/src/NtwFormat.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "kavrolib/Ntw/src/NtwTrafficSink.h"
#include "tests/kavrolib/FakeSyncServer.h"

using ntwtest::Bytes;
using ntwtest::CFakeSyncServer;
using ntwtest::WaitGet;
using ntwtest::CTransportSandbox;
using ntwtest::SFakeServerOptions;

namespace {

// Adds up the byte counts the transport reports through OnTraffic. The fixture hands one instance
// to every transport it builds, so a test can check whether data traffic was reported at all.
struct CountingSink : INtwTrafficSink {
    void OnTraffic(DWORD received, DWORD sent) override
    {
        this->received += received;
        this->sent += sent;
    }
    uint64_t received = 0;
    uint64_t sent = 0;
};

// Keeps only the low 8 bits of each 32-bit draw. With a fixed seed the same sizes and contents
// come back on every run, so a failing message index can be reproduced, and the random contents do
// not compress.
Bytes RandomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// The sandbox holds the settings files, log and account that every transport reads. StartServer
// must run before Connect so that the init file names the fake server's port.
class NtwDirect : public ::testing::Test {
protected:
    // Replaces any earlier fake server, so loops that call this once per case get a fresh server,
    // a fresh port and an init file rewritten to match.
    void StartServer(SFakeServerOptions options = {})
    {
        server = std::make_unique<CFakeSyncServer>(std::move(options));
        ASSERT_TRUE(server->Start());
        box.WriteInit(server->Port());
    }

    // Each call builds a new transport over whatever the sandbox holds at that moment, so settings
    // written with WriteInit or WriteCurrent must already be in place.
    std::unique_ptr<CNtwImpl> Make()
    {
        return std::make_unique<CNtwImpl>(&box.Logger(), nullptr, nullptr, box.DirW(), CRMString(), &box.Account(),
                                          &sink);
    }

    // Connect, log in and wait for "peer connected".
    void Login(CNtwImpl& ntw)
    {
        ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw.Connect(nullptr));
        ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw.SendAuthHeader());
        // The server answers a good login with a status message rather than data. The transport
        // takes that status as the peer being connected, which the next line checks.
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, WaitGet(ntw));
        ASSERT_TRUE(ntw.IsPeerConnected());
    }

    CTransportSandbox box;
    std::unique_ptr<CFakeSyncServer> server;
    CountingSink sink;
};

TEST_F(NtwDirect, LogsInAndExchangesHundredMessagesOfRandomSizesByteExact)
{
    SFakeServerOptions options;
    options.echo = true;
    // In echo mode the fake sends each received payload straight back, so every round trip checks
    // both directions.
    StartServer(options);
    auto ntw = Make();
    Login(*ntw);
    EXPECT_EQ(1, server->GoodLogins());

    std::mt19937 rng(1234);
    std::vector<Bytes> sent;
    for (int i = 0; i < 100; ++i) {
        // Sizes spread over 1 B .. 1 MiB, both ends included.
        size_t size = i == 0 ? 1 : i == 1 ? 1024 * 1024 : 1 + rng() % (1u << (rng() % 21));
        Bytes payload = RandomBytes(rng, size);
        ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->PutMessage(payload.data(), static_cast<DWORD>(payload.size())));
        Bytes echoed;
        ASSERT_EQ(NTW_INTERFACE_RET_OK, WaitGet(*ntw, &echoed)) << "message " << i << " of " << size << " bytes";
        ASSERT_EQ(payload, echoed) << "message " << i;
        sent.push_back(std::move(payload));
    }
    // The server keeps every payload in the order it arrived, so equality shows that nothing was
    // dropped, duplicated or reordered.
    EXPECT_EQ(sent, server->Received());
    EXPECT_EQ(0, server->BadFrames());
    EXPECT_GT(sink.sent, 0u);
    EXPECT_GT(sink.received, 0u);
}

TEST_F(NtwDirect, ReadableWaiterIsWokenWhenDataArrives)
{
    StartServer();
    auto ntw = Make();
    CRMEvent arrived;
    ASSERT_TRUE(arrived.Create(false, false));
    // Given before the connection exists: every client opened later gets it.
    ntw->SetReadableWaiter(&arrived);
    Login(*ntw);
    (void)arrived.Reset();
    const Bytes payload(300, 0x33);
    server->CueData(payload);
    EXPECT_EQ(arrived.Lock(60000), RM_LOCK_SIGNALLED) << "data on the connection wakes the waiter";
    Bytes got;
    ASSERT_EQ(NTW_INTERFACE_RET_OK, WaitGet(*ntw, &got));
    EXPECT_EQ(got, payload);
    // The event is declared after the transport, so it is destroyed first. Unsetting it here
    // leaves the transport with no pointer to a dead event.
    ntw->SetReadableWaiter(nullptr);
}

TEST_F(NtwDirect, PutMessageOfLengthZeroSendsNothing)
{
    StartServer();
    auto ntw = Make();
    Login(*ntw);
    const uint64_t before = server->BytesReceived();
    const unsigned char byte = 0;
    EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw->PutMessage(&byte, 0));
    EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw->PutMessage(nullptr, 0));
    // Gives any stray bytes time to reach the server before the count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(before, server->BytesReceived());
    // The sink's sent count is still zero after login, so the login exchange is not reported to
    // the sink and only data messages raise it.
    EXPECT_EQ(0u, sink.sent);
}

TEST_F(NtwDirect, WithoutConnectionPutAndGetFail)
{
    StartServer();
    auto ntw = Make();
    const unsigned char byte = 1;
    // Connect was never called, so both calls meet a missing link and must return an error rather
    // than crash.
    EXPECT_EQ(NTW_INTERFACE_RET_ERROR, ntw->PutMessage(&byte, 1));
    unsigned char* data = nullptr;
    DWORD length = 0;
    EXPECT_EQ(NTW_INTERFACE_RET_ERROR, ntw->GetMessage(data, length));
    EXPECT_NE(std::string::npos, box.LogText().find("**** intenal error"));
    // With no link, IsReadable still answers true, and the test pins that answer down.
    EXPECT_TRUE(ntw->IsReadable());
}

TEST_F(NtwDirect, WrongPasswordIsRefusedByTheServer)
{
    StartServer();
    box.Account().SetPwd(CRMString("not the password"));
    auto ntw = Make();
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->Connect(nullptr));
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->SendAuthHeader());
    EXPECT_EQ(NTW_INTERFACE_RET_AUTH_FAILED, WaitGet(*ntw));
    EXPECT_EQ(1, server->BadLogins());
    // A refused login also closes the link.
    EXPECT_FALSE(ntw->IsConnected());
    EXPECT_NE(std::string::npos, box.LogText().find("invalid username/password"));
}

TEST_F(NtwDirect, ThePasswordNeverReachesTheLog)
{
    StartServer();
    box.Account().SetPwd(CRMString("Pa55-w0rd-xyzzy"));
    // Copies 13 wide characters: the 12 letters of the secret and its terminating zero.
    box.WriteCurrent([](CurrentSettings& s) { std::memcpy(s.ProxyPwd, u"pr0xy-s3cret", 13 * sizeof(WCHAR)); });
    auto ntw = Make();
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->Connect(nullptr));
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->SendAuthHeader());
    WaitGet(*ntw);
    const unsigned char byte = 1;
    // Connect, login, one data message and the disconnect each run their own logging, so a leak on
    // any of these paths would show in the log.
    ntw->PutMessage(&byte, 1);
    ntw->Disconnect(false);
    const std::string log = box.LogText();
    // Proves the log was written at all; without it, the missing passwords would prove nothing.
    EXPECT_NE(std::string::npos, log.find("Connecting to kavro server: 127.0.0.1"));
    EXPECT_EQ(std::string::npos, log.find("Pa55-w0rd-xyzzy"));
    EXPECT_EQ(std::string::npos, log.find("pr0xy-s3cret"));
}

// Control messages the server sends on cue, on a direct link.
struct ControlCase {
    const char* name;
    std::function<void(CFakeSyncServer&)> cue;
    // The result of the first WaitGet after the cue. NO_MESSAGE marks a case that is checked by
    // waiting for its log line instead.
    NTW_INTERFACE_RET expected;
    // Whether IsConnected still holds afterwards. When it does, the loop also checks that a data
    // message still gets through.
    bool stillConnected;
    // Text that must appear somewhere in the log once the case has run.
    const char* logLine;
};

TEST_F(NtwDirect, ControlMessagesOnADirectLink)
{
    const ControlCase cases[] = {
        {"kind 4 code 401", [](CFakeSyncServer& s) { s.CueError(401); }, NTW_INTERFACE_RET_AUTH_FAILED, false,
         "received server error 401"},
        {"kind 4 code 0: soft disconnect", [](CFakeSyncServer& s) { s.CueError(0); }, NTW_INTERFACE_RET_SERVER_ERROR,
         false, "received Soft Disconnect command"},
        {"kind 4 code 17", [](CFakeSyncServer& s) { s.CueError(17); }, NTW_INTERFACE_RET_SERVER_ERROR, false,
         "received server error 17"},
        {"status 4: invalid user name or password", [](CFakeSyncServer& s) { s.CueStatus(4); },
         NTW_INTERFACE_RET_AUTH_FAILED, false, "invalid username/password"},
        {"status 1: peer disconnected", [](CFakeSyncServer& s) { s.CueStatus(1); }, NTW_INTERFACE_RET_STATUS, true,
         "peer disconnected"},
        {"status 5: redirect", [](CFakeSyncServer& s) { s.CueRedirect("other.example:8443"); },
         NTW_INTERFACE_RET_REDIRECT, false, "redirect to other.example:8443"},
        {"bad header CRC", [](CFakeSyncServer& s) { s.CueBadHeaderCrc(Bytes(100, 7)); }, NTW_INTERFACE_RET_ERROR,
         false, "*** wrong header CRC"},
        {"bad payload CRC", [](CFakeSyncServer& s) { s.CueBadPayloadCrc(Bytes(100, 7)); },
         NTW_INTERFACE_RET_NO_MESSAGE, true, "*** wrong payload CRC"},
        {"HTTP 401", [](CFakeSyncServer& s) { s.CueHttpHead("HTTP/1.1 401 Unauthorized\r\n\r\n"); },
         NTW_INTERFACE_RET_AUTH_FAILED, false, "invalid username/password"},
        {"HTTP 500 with a code", [](CFakeSyncServer& s) { s.CueHttpHead("HTTP/1.1 500 23 failure\r\n\r\n"); },
         NTW_INTERFACE_RET_SERVER_ERROR, false, "critical server error received, code 23"},
        {"HTTP 409", [](CFakeSyncServer& s) { s.CueHttpHead("HTTP/1.1 409 Conflict\r\n\r\n"); },
         NTW_INTERFACE_RET_SERVER_ERROR, false, "critical server error received, code 60"},
        {"HTTP 302", [](CFakeSyncServer& s) { s.CueHttpHead("HTTP/1.1 302 Found\r\nLocation:  New.Example\r\n\r\n"); },
         NTW_INTERFACE_RET_REDIRECT, false, "redirect to new.example"},
        {"unknown kind", [](CFakeSyncServer& s) { s.CueRaw(Bytes{0, 9, 0, 0}); }, NTW_INTERFACE_RET_ERROR, false,
         "Unknown header"},
        {"length below 8", [](CFakeSyncServer& s) {
             // A 16-byte header whose bytes 4 to 7 declare length 7, most significant byte first,
             // matching the expected "length 7" log line. Bytes 8 to 11 are left zero for the CRC.
             Bytes m{1, 1, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0};
             // The CRC is computed while bytes 8 to 11 are still zero and then copied in. The
             // header passes its CRC check, so the length check alone has to refuse it.
             const DWORD crc = ntw::HeaderCrc(m.data());
             std::memcpy(m.data() + 8, &crc, 4);
             s.CueRaw(m);
         },
         NTW_INTERFACE_RET_ERROR, false, "broken message: length 7"},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartServer();
        // Rewrites the current settings with no changes, so a redirect stored by an earlier case
        // (status 5 or HTTP 302) does not steer this case's Connect.
        box.WriteCurrent(nullptr);
        auto ntw = Make();
        Login(*ntw);
        c.cue(*server);
        // A payload CRC failure drops the message: 4002 comes back at once.
        NTW_INTERFACE_RET r = NTW_INTERFACE_RET_NO_MESSAGE;
        if (c.expected == NTW_INTERFACE_RET_NO_MESSAGE) {
            // A payload that fails its CRC is dropped, so GetMessage keeps returning no-message.
            // The comma expression calls WaitGet once per poll to drive reading, always yields
            // false, and the wait ends only when the log line shows up.
            ASSERT_TRUE(CFakeSyncServer::WaitFor([&] { return box.LogText().find(c.logLine) != std::string::npos ||
                                                              (WaitGet(*ntw, nullptr, 1), false); }));
        } else {
            r = WaitGet(*ntw);
            EXPECT_EQ(c.expected, r);
        }
        EXPECT_EQ(c.stillConnected, ntw->IsConnected());
        EXPECT_NE(std::string::npos, box.LogText().find(c.logLine)) << box.LogText();
        if (c.stillConnected) {
            // The link still carries messages.
            server->CueData(Bytes{1, 2, 3});
            Bytes body;
            EXPECT_EQ(NTW_INTERFACE_RET_OK, WaitGet(*ntw, &body));
            EXPECT_EQ((Bytes{1, 2, 3}), body);
        }
        // Ends this case's transport and server before the next pass builds new ones.
        ntw.reset();
        server.reset();
    }
}

TEST_F(NtwDirect, ServerErrorCodeIsKept)
{
    StartServer();
    auto ntw = Make();
    Login(*ntw);
    server->CueError(1234);
    EXPECT_EQ(NTW_INTERFACE_RET_SERVER_ERROR, WaitGet(*ntw));
    // The code carried in the kind-4 message is kept after the error is returned.
    EXPECT_EQ(1234u, ntw->GetLastServerError());
}

TEST_F(NtwDirect, RedirectIsStoredAndAFailedConnectClearsItAgain)
{
    StartServer();
    auto ntw = Make();
    Login(*ntw);
    // Redirect to a port where nothing listens.
    CFakeSyncServer closed;
    ASSERT_TRUE(closed.Start());
    const uint16_t deadPort = closed.Port();
    closed.Stop();
    const std::string target = "127.0.0.1:" + std::to_string(deadPort);
    server->CueRedirect(target);
    ASSERT_EQ(NTW_INTERFACE_RET_REDIRECT, WaitGet(*ntw));
    // The redirect target is written into the current settings as received.
    EXPECT_EQ(CRMString(target.c_str()), CRMString(box.ReadCurrent().RedirectedTo));

    // The next connect goes to the stored target, fails, and clears it.
    EXPECT_EQ(NTW_INTERFACE_RET_CONNECT_FAILED, ntw->Connect(nullptr));
    // The failed connect went to the redirected port and not to the default server.
    EXPECT_EQ(deadPort, ntw->GetServerPort());
    EXPECT_EQ(0, box.ReadCurrent().RedirectedTo[0]);
    // And the one after goes to the default server again.
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->Connect(nullptr));
    EXPECT_EQ(server->Port(), ntw->GetServerPort());
}

TEST_F(NtwDirect, InvalidRedirectTargetsAreRefusedAndNothingIsStored)
{
    // Each target has a bad shape, such as a line break, a path, user info, port 0, port 65536, an
    // empty port or host, 254 characters, a scheme or bytes above 0x7F. Each must end the link
    // with an error and leave nothing stored.
    const std::string targets[] = {
        "evil.example\r\nProxyMode 1",   // would add a line to the settings file
        "host/path",
        "user@host",
        "host:0",
        "host:65536",
        "host:",
        ":443",
        std::string(254, 'a'),
        "http://host",
        "h\xC3\xA9st",
    };
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        StartServer();
        box.WriteCurrent(nullptr);
        auto ntw = Make();
        Login(*ntw);
        server->CueRedirect(target);
        EXPECT_EQ(NTW_INTERFACE_RET_ERROR, WaitGet(*ntw));
        EXPECT_FALSE(ntw->IsConnected());
        EXPECT_EQ(0, box.ReadCurrent().RedirectedTo[0]);
        ntw.reset();
        server.reset();
    }
}

TEST_F(NtwDirect, ALongRedirectTargetOfAHttpHeadIsCutAndRefused)
{
    StartServer();
    box.WriteCurrent(nullptr);
    auto ntw = Make();
    Login(*ntw);
    // A 300-character Location header is cut on reading and then refused like any other bad
    // target.
    server->CueHttpHead("HTTP/1.1 301 Moved\r\nLocation: " + std::string(300, 'a') + "\r\n\r\n");
    EXPECT_EQ(NTW_INTERFACE_RET_ERROR, WaitGet(*ntw));
    EXPECT_EQ(0, box.ReadCurrent().RedirectedTo[0]);
}

TEST_F(NtwDirect, AMessageArrivingInPiecesIsAssembled)
{
    StartServer();
    auto ntw = Make();
    Login(*ntw);
    std::mt19937 rng(7);
    const Bytes payload = RandomBytes(rng, 50000);
    const Bytes message = server->DataMessage(payload);
    // Header and the first bytes of the body, then the rest later.
    server->CueRaw(Bytes(message.begin(), message.begin() + 20000));
    // Every poll must still return no-message. The wait ends once the transport has buffered the
    // partial bytes, so the second half is sure to arrive as a separate read.
    ASSERT_TRUE(CFakeSyncServer::WaitFor([&] {
        unsigned char* d = nullptr;
        DWORD n = 0;
        EXPECT_EQ(NTW_INTERFACE_RET_NO_MESSAGE, ntw->GetMessage(d, n));
        return ntw->HasPendingData();
    }));
    server->CueRaw(Bytes(message.begin() + 20000, message.end()));
    Bytes body;
    ASSERT_EQ(NTW_INTERFACE_RET_OK, WaitGet(*ntw, &body));
    EXPECT_EQ(payload, body);
    // After assembly, nothing is left over to be taken for the start of another message.
    EXPECT_FALSE(ntw->HasPendingData());
}

TEST_F(NtwDirect, AHugeDeclaredLengthIsRefusedWithoutAllocatingIt)
{
    StartServer();
    auto ntw = Make();
    Login(*ntw);
    // Bytes 4 to 7 declare a length just under 4 GiB. The CRC is made valid below, so the length
    // limit alone must refuse the message.
    Bytes m{1, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0};
    const DWORD crc = ntw::HeaderCrc(m.data());
    std::memcpy(m.data() + 8, &crc, 4);
    server->CueRaw(m);
    EXPECT_EQ(NTW_INTERFACE_RET_ERROR, WaitGet(*ntw));
    EXPECT_NE(std::string::npos, box.LogText().find("message refused"));
}

TEST_F(NtwDirect, SoftDisconnectIsSentUnlessSkipped)
{
    StartServer();
    auto ntw = Make();
    Login(*ntw);
    // Disconnect(false) sends the soft disconnect to the server; Disconnect(true) further down
    // skips it, so the count stays at 1.
    EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw->Disconnect(false));
    EXPECT_TRUE(CFakeSyncServer::WaitFor([&] { return server->SoftDisconnects() == 1; }));
    EXPECT_NE(std::string::npos, box.LogText().find(">** sending soft disconnect.Bye-Bye... "));
    EXPECT_FALSE(ntw->IsConnected());
    EXPECT_FALSE(ntw->IsPeerConnected());

    // A second login on the same object shows that the transport can reconnect after a disconnect.
    Login(*ntw);
    EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw->Disconnect(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, server->SoftDisconnects());
}

TEST_F(NtwDirect, DisconnectFromAnotherThreadWhileTheOwnerReads)
{
    StartServer();
    auto ntw = Make();
    Login(*ntw);
    // The owner keeps reading (GetMessage only reads what waits, so it never
    // blocks for long) while the application disconnects from its own thread;
    // the owner sees the link gone. A ThreadSanitizer build checks that the two
    // never touch the network client at once.
    std::atomic<bool> done{false};
    std::thread owner([&] {
        while (ntw->IsConnected())
            WaitGet(*ntw, nullptr, 5);
        done = true;
    });
    // Lets the owner thread start its read loop before the disconnect arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw->Disconnect(true));
    owner.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(ntw->IsConnected());
}

TEST_F(NtwDirect, ConnectionClosedByTheServerIsNoticed)
{
    StartServer();
    auto ntw = Make();
    Login(*ntw);
    server->DropConnections();
    EXPECT_EQ(NTW_INTERFACE_RET_ERROR, WaitGet(*ntw));
}

TEST_F(NtwDirect, LargeMessageRaisesTheResponseTimeout)
{
    StartServer();
    auto ntw = Make();
    Login(*ntw);
    EXPECT_EQ(20000u, ntw->GetResponseTimeout());
    std::mt19937 rng(3);
    // Small messages leave it alone.
    Bytes small = RandomBytes(rng, 1000);
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->PutMessage(small.data(), static_cast<DWORD>(small.size())));
    EXPECT_EQ(20000u, ntw->GetResponseTimeout());
    // Waits for the small message to arrive so its bytes are not counted in "before".
    ASSERT_TRUE(CFakeSyncServer::WaitFor([&] { return server->ReceivedCount() == 1; }));
    const uint64_t before = server->BytesReceived();
    Bytes big = RandomBytes(rng, 200000);   // random bytes do not compress
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->PutMessage(big.data(), static_cast<DWORD>(big.size())));
    ASSERT_TRUE(CFakeSyncServer::WaitFor([&] { return server->ReceivedCount() == 2; }));
    const uint64_t written = server->BytesReceived() - before;
    // The new time-out is the bytes written for the big message, framing included, times 32000 /
    // 8192, using integer division. For example, 200,000 bytes written gives 781,250.
    EXPECT_EQ(written * 32000 / 8192, ntw->GetResponseTimeout());
    EXPECT_NE(std::string::npos, box.LogText().find("Timeout recalc., prev. 20000 new "));
    // A keep-alive answer brings it back.
    server->CueKeepAliveAnswer();
    // A keep-alive answer is not a data message, so GetMessage returns no-message while it handles
    // it.
    EXPECT_EQ(NTW_INTERFACE_RET_NO_MESSAGE, WaitGet(*ntw, nullptr, 200));
    // Keeps reading until the time-out falls back to its default of 20000.
    EXPECT_TRUE(CFakeSyncServer::WaitFor([&] {
        WaitGet(*ntw, nullptr, 1);
        return ntw->GetResponseTimeout() == 20000u;
    }));
}

TEST_F(NtwDirect, KeyFillCycleOfTheInitialSettingsIsUsed)
{
    SFakeServerOptions options;
    // The fake is given the same cycle as the init file. A byte-exact echo with no bad frames
    // shows that both ends used it.
    options.keyFillCycle = "ABCDEFGHIJKLMNO";
    options.echo = true;
    server = std::make_unique<CFakeSyncServer>(options);
    ASSERT_TRUE(server->Start());
    box.WriteInit(server->Port(), "KeyFillCycle ABCDEFGHIJKLMNO\r\n");
    auto ntw = Make();
    Login(*ntw);
    const Bytes payload{9, 8, 7, 6};
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->PutMessage(payload.data(), 4));
    Bytes body;
    ASSERT_EQ(NTW_INTERFACE_RET_OK, WaitGet(*ntw, &body));
    EXPECT_EQ(payload, body);
    EXPECT_EQ(0, server->BadFrames());
}

}  // namespace

namespace {

TEST_F(NtwDirect, AMessageAboveThePeersLimitIsNotSentAndTheLinkCloses)
{
    StartServer();
    auto ntw = Make();
    Login(*ntw);
    const uint64_t before = server->BytesReceived();
    // 10,000,001 bytes. The message is refused before any byte is sent, and the link closes.
    std::vector<unsigned char> huge(10000001, 'a');
    EXPECT_EQ(NTW_INTERFACE_RET_ERROR, ntw->PutMessage(huge.data(), static_cast<DWORD>(huge.size())));
    EXPECT_FALSE(ntw->IsConnected());
    // Gives any stray bytes time to arrive before the count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(before, server->BytesReceived());
}

}  // namespace
