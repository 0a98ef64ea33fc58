// Keep-alive due times and the dead-connection test on a virtual clock, and
// the server-mode transport on an adopted external socket; server host choice
// and the connection manager.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "kavrolib/src/EngineInterfaces.h"
#include "tests/kavrolib/FakeSyncServer.h"

using ntwtest::Bytes;
using ntwtest::CFakeSyncServer;
using ntwtest::WaitGet;
using ntwtest::CTransportSandbox;
using ntwtest::SFakeServerOptions;

namespace {

// This is the wall-clock value, in FILETIME units, that each virtual clock starts from alongside
// its tick, so the transport sees a fixed wall time.
constexpr ULONGLONG kWall2026 = 134116992000000000ull;   // 2026-01-01 in FILETIME units

// The search restarts one character after each match, so overlapping matches count too. It is used
// to tell how many keep-alive answers the log holds.
size_t Count(const std::string& text, const char* what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class NtwKeepAlive : public ::testing::Test {
protected:
    // The fake server is started before the init file names its port, and both settings files are
    // written before the transport is built and connects. Connect, SendAuthHeader and a status
    // reply from the fake must then follow in that order. A failed ASSERT here only leaves Start,
    // not the test body.
    void Start(SFakeServerOptions options, const std::string& init, bool tunneling)
    {
        server = std::make_unique<CFakeSyncServer>(options);
        ASSERT_TRUE(server->Start());
        box.WriteInit(server->Port(), init);
        box.WriteCurrent([&](CurrentSettings& s) { s.UseHttpTunneling = tunneling ? 1 : 0; });
        ntw = std::make_unique<CNtwImpl>(&box.Logger(), nullptr, nullptr, box.DirW(), CRMString(), &box.Account(),
                                         nullptr);
        ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->Connect(nullptr));
        ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->SendAuthHeader());
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, WaitGet(*ntw));
    }

    // The transport is released before the fake server it is connected to. The table test also
    // calls this between cases, and a later call finds both pointers already empty.
    void TearDown() override
    {
        ntw.reset();
        server.reset();
    }

    CTransportSandbox box;
    std::unique_ptr<CFakeSyncServer> server;
    std::unique_ptr<CNtwImpl> ntw;
};

// periodMs is the keep-alive period that GetKeepAlivePeriod must report for that setup.
struct DueCase {
    const char* name;
    const char* init;
    bool tunneling;
    DWORD periodMs;
};

TEST_F(NtwKeepAlive, KeepAliveIsDueOnlyAfterThePeriod)
{
    const DueCase cases[] = {
        {"default period", "", false, 150000},
        {"period from the settings", "DeviceKeepAlivePeriod 30000\r\n", false, 30000},
        {"0 keeps the transport's own", "DeviceKeepAlivePeriod 0\r\n", false, 360000},
        {"tunnelled: a GET", "DeviceKeepAlivePeriod 30000\r\n", true, 30000},
    };
    for (const DueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new virtual clock starting at tick 1000. The TearDown at the end of the
        // iteration drops the transport while that clock still exists.
        plat::VirtualClock clock(1000, kWall2026);
        Start({}, c.init, c.tunneling);
        EXPECT_EQ(c.periodMs, ntw->GetKeepAlivePeriod());
        EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw->KeepAlive());
        clock.Advance(c.periodMs);   // exactly the period: not yet
        EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw->KeepAlive());
        // The short real sleep gives a wrongly sent keep-alive time to reach the fake server
        // before the count is checked to be 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(0, server->KeepAlives());
        // Now the period plus 1000 ms has passed since connecting, so this call sends exactly one
        // keep-alive.
        clock.Advance(1000);
        EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw->KeepAlive());
        ASSERT_TRUE(CFakeSyncServer::WaitFor([&] { return server->KeepAlives() == 1; }));
        // Sent once per period only.
        EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw->KeepAlive());
        // The answer is read as a keep-alive answer.
        ASSERT_TRUE(CFakeSyncServer::WaitFor([&] {
            // WaitGet is polled with a 1 ms wait until the log shows the reply handled as a
            // keep-alive answer.
            WaitGet(*ntw, nullptr, 1);
            return box.LogText().find(">keep alive\r") != std::string::npos;
        }));
        EXPECT_EQ(1, server->KeepAlives());
        if (c.tunneling) {
            // Under tunnelling, the last head the fake saw must start, at offset 0, with the
            // origin-form GET.
            EXPECT_EQ(0u, server->RequestHeads().back().find("GET /docs/hovra.oct HTTP/1.1\r\nHost: 127.0.0.1:"));
        }
        TearDown();
    }
}

TEST_F(NtwKeepAlive, UnansweredKeepAlivesEndTheConnectionAcrossATickWrap)
{
    // The tick wraps between the last response and the keep-alives.
    plat::VirtualClock clock(0xFFFFFFFFu - 100000, kWall2026);
    // The fake stops answering keep-alives, so the last response stays at the tick of the status
    // reply received during Start, 100000 ms before the wrap.
    SFakeServerOptions options;
    options.answerKeepAlives = false;
    Start(options, "DeviceKeepAlivePeriod 150000\r\n", false);

    // The tick passes 0xFFFFFFFF here, so the distance must be taken modulo 2^32 for the check to
    // see 151000 rather than a huge value.
    clock.Advance(151000);
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->KeepAlive());
    ASSERT_TRUE(CFakeSyncServer::WaitFor([&] { return server->KeepAlives() == 1; }));
    // 151 s since the last response: within time-out + period.
    EXPECT_EQ(NTW_INTERFACE_RET_NO_MESSAGE, WaitGet(*ntw, nullptr, 20));
    EXPECT_TRUE(ntw->IsConnected());

    clock.Advance(151000);
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->KeepAlive());
    // 302 s: beyond 20 s + 150 s.
    EXPECT_EQ(NTW_INTERFACE_RET_ERROR, WaitGet(*ntw, nullptr, 1000));
    EXPECT_FALSE(ntw->IsConnected());
    // The log line reports the distance used, 302000, and the time-out, 20000.
    EXPECT_NE(std::string::npos, box.LogText().find("**** timeout, m_nLastKeepAliveTicks - m_nLastResponse 302000 "
                                                    "dwKeepAliveTimeout == 20000"));
}

TEST_F(NtwKeepAlive, AnsweredKeepAlivesKeepTheConnection)
{
    plat::VirtualClock clock(5000, kWall2026);
    Start({}, "DeviceKeepAlivePeriod 60000\r\n", false);
    // Each round advances 61000 ms, past the 60000 period, so each call sends one keep-alive. The
    // fake answers it, which renews the last response, so the distance never builds up over five
    // rounds.
    for (int i = 1; i <= 5; ++i) {
        clock.Advance(61000);
        ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw->KeepAlive());
        ASSERT_TRUE(CFakeSyncServer::WaitFor([&] { return server->KeepAlives() == i; }));
        ASSERT_TRUE(CFakeSyncServer::WaitFor([&] {
            // No message other than the i-th keep-alive answer may arrive while the log is polled.
            EXPECT_EQ(NTW_INTERFACE_RET_NO_MESSAGE, WaitGet(*ntw, nullptr, 1));
            return Count(box.LogText(), ">keep alive\r") == static_cast<size_t>(i);
        }));
        EXPECT_TRUE(ntw->IsConnected()) << "round " << i;
    }
}

// ----- server mode on the application's external socket -----

class FakePlugIns : public IPlugInManager {
public:
    // Returning 1 puts the transport in server mode, where it uses the descriptor from
    // GetExternalSocket instead of dialling out.
    int IsServer() override { return 1; }
    unsigned GetExternalSocket() override { return socket; }
    void GetKavroUserData(_SKavroUserData&) override {}
    IMAMailPIM* GetDataSource(ULONGLONG, MA_ACCOUNT_TYPE) override { return nullptr; }
    CRMOsThread* CreateEngineThread() override { return nullptr; }
    unsigned GetClientModeMask() override { return mask; }
    void SetClientModeMask(unsigned m) override { mask = m; }
    void SetServerAccount(CMAAccount*) override {}
    void GetServerAccount(CMAAccount&) override {}

    // Holds the descriptor handed to the transport; each test replaces the default 0xFFFFFFFF with
    // one end of a socket pair.
    unsigned socket = 0xFFFFFFFFu;
    // Keeps what the transport sets through SetClientModeMask, so the test can read bit 2
    // afterwards.
    unsigned mask = 0;
};

TEST(NtwServerMode, AdoptsTheExternalSocketAndReadsMessages)
{
    CTransportSandbox box;
    int fds[2];
    // fds[0] goes to the transport, and whatever is written to fds[1] arrives as bytes from the
    // peer.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    FakePlugIns plugIns;
    plugIns.socket = static_cast<unsigned>(fds[0]);
    CNtwImpl ntw(&box.Logger(), &plugIns, nullptr, box.DirW(), CRMString(), &box.Account(), nullptr);
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw.Connect(nullptr));
    EXPECT_TRUE(ntw.IsPeerConnected());
    EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw.SendAuthHeader());   // nothing to do
    EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw.KeepAlive());        // nothing to do

    const Bytes payload{1, 2, 3, 4, 5};
    // Built by the fake with the key "secret"; WaitGet must return the payload unchanged.
    const Bytes message = CFakeSyncServer::DataMessageWith(payload, "secret", "", false, false);
    ASSERT_EQ(static_cast<ssize_t>(message.size()), ::write(fds[1], message.data(), message.size()));
    Bytes body;
    ASSERT_EQ(NTW_INTERFACE_RET_OK, WaitGet(ntw, &body));
    EXPECT_EQ(payload, body);

    // A status message whose byte 2 is 1 marks a J2ME peer.
    const Bytes status{0, 2, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(8, ::write(fds[1], status.data(), status.size()));
    EXPECT_EQ(NTW_INTERFACE_RET_STATUS, WaitGet(ntw));
    EXPECT_TRUE(ntw.IsJ2MEClient());
    // The transport records the peer kind by setting bit 2 in the plug-in manager's mask.
    EXPECT_EQ(2u, plugIns.mask & 2u);
    EXPECT_NE(std::string::npos, box.LogText().find("Client is HV_CLIENT_MODE_J2ME"));
    ntw.Disconnect(true);
    ::close(fds[1]);
}

}  // namespace

// A data message made outside this code base (python3: zlib.compress, AES-128-ECB
// from the "cryptography" package, the key of "secret" with the default fill
// cycle, CRC-32 register from 0 without inversion via zlib.crc32(d, 0xFFFFFFFF)
// ^ 0xFFFFFFFF over bytes 0-7 and over the whole block with its N field).
TEST(NtwServerMode, ReadsAMessageBuiltByAnotherImplementation)
{
    // The hex text is turned into bytes two digits at a time, and the loop stops when fewer than
    // two digits remain.
    const char hex[] =
        "010100000000002cc96705586393d20f15000000c249fbf9d40eb6f052f90baa270c51d55d851a859453666ebc07770d8ad76440";
    Bytes message;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        message.push_back(static_cast<uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    CTransportSandbox box;
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    FakePlugIns plugIns;
    plugIns.socket = static_cast<unsigned>(fds[0]);
    CNtwImpl ntw(&box.Logger(), &plugIns, nullptr, box.DirW(), CRMString(), &box.Account(), nullptr);
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw.Connect(nullptr));
    ASSERT_EQ(static_cast<ssize_t>(message.size()), ::write(fds[1], message.data(), message.size()));
    Bytes body;
    ASSERT_EQ(NTW_INTERFACE_RET_OK, WaitGet(ntw, &body));
    EXPECT_EQ(std::string("interop check"), std::string(body.begin(), body.end()));
    // And the same bytes with one bit of the block flipped: dropped, 4002.
    message[30] ^= 1;
    ASSERT_EQ(static_cast<ssize_t>(message.size()), ::write(fds[1], message.data(), message.size()));
    // The corrupted copy yields no message within 300 ms and leaves a CRC error in the log, while
    // the connection stays up.
    EXPECT_EQ(NTW_INTERFACE_RET_NO_MESSAGE, WaitGet(ntw, nullptr, 300));
    EXPECT_NE(std::string::npos, box.LogText().find("*** wrong payload CRC"));
    EXPECT_TRUE(ntw.IsConnected());
    ntw.Disconnect(true);
    ::close(fds[1]);
}

// ----- settings and the connection manager -----

class FakeUi : public IMAUIAccess {
public:
    void OnNotifyStatistics(const CDBFTItem*, const CHVStatistics*) override {}
    void OnStatusChange(const CDBFTItem*, MA_STATUC_CODE, int, const CRMString&) override {}
    // Records each id the transport asks for and grants or refuses the connection according to
    // allow. The connection handle is always set to null.
    int ConnectWireless(void*& connection, ULONGLONG id) override
    {
        connection = nullptr;
        connectIds.push_back(id);
        return allow ? 1 : 0;
    }
    int DisconnectWireless(ULONGLONG id) override
    {
        disconnectIds.push_back(id);
        return 1;
    }

    bool allow = true;
    std::vector<ULONGLONG> connectIds;
    std::vector<ULONGLONG> disconnectIds;
};

TEST(NtwConnection, TheConnectionManagerIsAskedAndReleased)
{
    CTransportSandbox box;
    CFakeSyncServer server;
    ASSERT_TRUE(server.Start());
    box.WriteInit(server.Port());
    FakeUi ui;
    CNtwImpl ntw(&box.Logger(), nullptr, &ui, box.DirW(), CRMString(), &box.Account(), nullptr);
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw.Connect(nullptr));
    // The id requested on Connect is the one released on Disconnect.
    EXPECT_EQ((std::vector<ULONGLONG>{7}), ui.connectIds);
    ntw.Disconnect(true);
    EXPECT_EQ((std::vector<ULONGLONG>{7}), ui.disconnectIds);
    // A second Disconnect owes nothing more.
    ntw.Disconnect(true);
    EXPECT_EQ(1u, ui.disconnectIds.size());

    // When the manager refuses, Connect fails, the transport stays disconnected and no release
    // follows.
    ui.allow = false;
    EXPECT_EQ(NTW_INTERFACE_RET_ERROR, ntw.Connect(nullptr));
    EXPECT_FALSE(ntw.IsConnected());
    EXPECT_NE(std::string::npos, box.LogText().find("connection manager failure"));
    EXPECT_EQ(1u, ui.disconnectIds.size());
}

// initKey names the setting that points at the fake. redirectSet stores a RedirectedTo value; for
// types 2, 3 and 10 it names a dead host that must be passed over in favour of the type's own key.
struct HostCase {
    const char* name;
    int accountType;
    const char* initKey;      // the key that names the fake's address
    bool redirectSet;         // RedirectedTo names a dead host
};

TEST(NtwConnection, ServerHostFollowsTheAccountType)
{
    const HostCase cases[] = {
        {"type 0: ServerAddress", 0, "ServerAddress", false},
        {"type 0: RedirectedTo wins", 0, "RedirectedTo", true},
        {"type 2: CSAddress", 2, "CSAddress", true},
        {"type 3: CSWAddress", 3, "CSWAddress", true},
        {"type 4: CSYahooAddress", 4, "CSYahooAddress", false},
        {"type 5: CSMsnAddress", 5, "CSMsnAddress", false},
        {"type 6: CSPOP3Address", 6, "CSPOP3Address", false},
        {"type 7: CFaceBookAddress", 7, "CFaceBookAddress", false},
        {"type 9: CContentAddress", 9, "CContentAddress", false},
        {"type 10: CAOLAddress", 10, "CAOLAddress", true},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTransportSandbox box;
        CFakeSyncServer server;
        ASSERT_TRUE(server.Start());
        const std::string fake = "127.0.0.1:" + std::to_string(server.Port());
        // Every other host is one where nothing listens.
        std::string init = "ServerAddress 127.0.0.1:1\r\nCSAddress 127.0.0.1:1\r\nCSWAddress 127.0.0.1:1\r\n"
                           "CSYahooAddress 127.0.0.1:1\r\nCSMsnAddress 127.0.0.1:1\r\nCSPOP3Address 127.0.0.1:1\r\n"
                           "CFaceBookAddress 127.0.0.1:1\r\nCContentAddress 127.0.0.1:1\r\nCAOLAddress 127.0.0.1:1\r\n";
        // Only this case's key gets a second line naming the fake. A success here shows that the
        // later line for the same key takes effect over the dead one.
        if (std::string(c.initKey) != "RedirectedTo")
            init += std::string(c.initKey) + " " + fake + "\r\n";
        // Port 1 is also the default port, so no fallback can reach a live server.
        box.WriteInit(1, init);
        box.WriteCurrent([&](CurrentSettings& s) {
            // The copy runs up to size inclusive, so the terminating NUL is written, and each char
            // is widened to WCHAR. For type 0 with RedirectedTo naming the fake, ServerAddress is
            // dead, so the redirect must win.
            const std::string redirect = std::string(c.initKey) == "RedirectedTo" ? fake : "127.0.0.1:1";
            if (c.redirectSet || std::string(c.initKey) == "RedirectedTo")
                for (size_t i = 0; i <= redirect.size(); ++i)
                    s.RedirectedTo[i] = static_cast<WCHAR>(redirect.c_str()[i]);
        });
        box.Account().SetType(static_cast<MA_ACCOUNT_TYPE>(c.accountType));
        CNtwImpl ntw(&box.Logger(), nullptr, nullptr, box.DirW(), CRMString(), &box.Account(), nullptr);
        EXPECT_EQ(NTW_INTERFACE_RET_OK, ntw.Connect(nullptr));
        // The port the transport chose must be the fake's, and the fake must see exactly one
        // connection.
        EXPECT_EQ(server.Port(), ntw.GetServerPort());
        EXPECT_TRUE(CFakeSyncServer::WaitFor([&] { return server.Connections() == 1; }));
    }
}

TEST(NtwConnection, ServerAddressQueryResolvesTheConfiguredHost)
{
    CTransportSandbox box;
    box.WriteInit(443, "ServerAddress 10.1.2.3:8443\r\n");
    // No logger, plug-in manager or account is given, yet the address query still reads
    // ServerAddress from the init file.
    CNtwImpl ntw(nullptr, nullptr, nullptr, box.DirW(), CRMString(), nullptr, nullptr);
    DWORD ip = 0;
    ASSERT_TRUE(ntw.GetServerAddress(ip));
    // The address comes back in network order: its bytes in memory read 10, 1, 2, 3.
    const BYTE* b = reinterpret_cast<const BYTE*>(&ip);
    EXPECT_EQ((std::vector<BYTE>{10, 1, 2, 3}), std::vector<BYTE>(b, b + 4));
}
