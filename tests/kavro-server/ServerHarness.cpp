/*
 * Test scaffolding for the sync server. It provides a self-removing temporary directory, file and
 * polling helpers, and a harness that starts an in-process CSyncServer on a loopback port with one
 * account kept in that directory. A scripted handset drives the client network stack through a
 * command link: Login connects and authenticates, then Handshake, Send and Next exchange commands
 * over that connection. CRawPeer and ControlCommand reach the server over a bare TCP socket and
 * over a Unix control socket.
 */
#include "ServerHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/CodePage.h"
#include "kavrolib/src/Settings.h"

namespace kstest {

namespace {

CRMString Wide(const std::string& utf8)
{
    // Converts UTF-8 to UTF-16, then reinterprets the char16_t buffer as WCHAR to build the
    // CRMString.
    const std::u16string w = plat::Utf8ToWide(utf8);
    return CRMString(reinterpret_cast<const WCHAR*>(w.c_str()));
}

}  // namespace

CTempDir::CTempDir()
{
    char templ[] = "/tmp/kavro_server_XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the directory; on failure m_path stays
    // empty, and the destructor then removes nothing.
    if (::mkdtemp(templ))
        m_path = templ;
}

CTempDir::~CTempDir()
{
    if (!m_path.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitFor(const std::function<bool()>& cond, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polls every 2 ms. The final check after the deadline catches a condition that became true
    // during the last sleep, so even a timeout of 0 tests cond once.
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // Reads two hex digits per byte and drops an odd trailing digit, so "0aF" gives {0x0a}; a
    // non-hex pair makes stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// ----- CServerHarness -----

CServerHarness::CServerHarness(const std::function<void(kserver::ServerConfig&)>& edit)
{
    kserver::ServerConfig config;
    // Port 0 lets the system pick a free port, which is read back from Ports() after Start.
    config.listen = {"127.0.0.1:0"};
    config.state = m_dir.Path() + "/state";
    config.log = m_dir.Path() + "/server.log";
    config.events = m_dir.Path() + "/events.jsonl";
    kserver::AccountConfig account;
    account.name = "anna";
    account.user = kUser;
    account.password = kPassword;
    account.maildir = m_dir.Path() + "/Maildir";
    config.accounts.push_back(account);
    // The edit runs after every default is set, so a test can override any of them, including
    // listen and the account.
    if (edit)
        edit(config);
    // KAVRO_SERVER_TEST_LOG=1 shows the server's log, every message, on standard error.
    if (const char* show = std::getenv("KAVRO_SERVER_TEST_LOG"); show && *show == '1') {
        config.log = "-";
        config.verbosity = 2;
    }
    m_server = std::make_unique<kserver::CSyncServer>(config);
    std::string error;
    EXPECT_TRUE(m_server->Start(error)) << error;
    // If Start failed and no port is known, m_port keeps its initial value.
    if (!m_server->Ports().empty())
        m_port = m_server->Ports()[0];
}

CServerHarness::~CServerHarness()
{
    m_server->Stop();
}

// ----- CScriptedHandset -----

CScriptedHandset::CScriptedHandset(uint16_t port, const std::string& user, const std::string& password, bool http)
{
    // This settings file points the client at the harness's port, with a CRLF line end.
    std::ofstream(m_dir.Path() + "/init_sett.txt") << "ServerAddress 127.0.0.1:" << port << "\r\n";
    if (http) {
        CurrentSettings current;
        FillDefaultCurrentSettings(current);
        current.UseHttpTunneling = 1;
        // Over HTTP, the default current settings are written with tunnelling switched on.
        WriteCurrentSettings(current, Wide(m_dir.Path()));
    }
    m_account.SetType(static_cast<MA_ACCOUNT_TYPE>(0));
    m_account.SetLocal(7);
    m_account.SetUser(Wide(user));
    m_account.SetPwd(Wide(password));
    const CRMString dir = Wide(m_dir.Path());
    // m_ntw holds a pointer to m_account and uses the temporary directory for both of its
    // directory arguments.
    m_ntw = std::make_unique<CNtwImpl>(nullptr, nullptr, nullptr, dir, dir, &m_account, nullptr);
    m_link.SetNtw(m_ntw.get());
}

CScriptedHandset::~CScriptedHandset()
{
    m_link.SetNtw(nullptr);
    m_ntw->Disconnect(true);
}

NTW_INTERFACE_RET CScriptedHandset::Login(int timeoutMs)
{
    // Connects and sends the auth header, then polls every 2 ms for the first reply. An OK reply
    // is released and returned, any result other than NO_MESSAGE is returned at once, and a
    // timeout returns NO_MESSAGE.
    NTW_INTERFACE_RET r = m_ntw->Connect(nullptr);
    if (r != NTW_INTERFACE_RET_OK)
        return r;
    r = m_ntw->SendAuthHeader();
    if (r != NTW_INTERFACE_RET_OK)
        return r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        unsigned char* data = nullptr;
        DWORD length = 0;
        r = m_ntw->GetMessage(data, length);
        if (r == NTW_INTERFACE_RET_OK)
            m_ntw->ReleaseMessage();
        if (r != NTW_INTERFACE_RET_NO_MESSAGE)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return NTW_INTERFACE_RET_NO_MESSAGE;
}

void CScriptedHandset::Send(CFolderTreeCommand* command)
{
    m_last = m_link.SendCommand(command);
    // Flushes only if queueing succeeded; m_last holds the result of whichever step ran last.
    if (m_last == FT_RET_OK)
        m_last = m_link.Flush(true);
}

void CScriptedHandset::SendRaw(const Bytes& message)
{
    unsigned char* p = nullptr;
    m_last = m_link.GetPtr(p, static_cast<DWORD>(message.size()));
    if (m_last != FT_RET_OK)
        return;
    std::copy(message.begin(), message.end(), p);
    m_link.AddSize(static_cast<DWORD>(message.size()));
    m_last = m_link.Flush(true);
}

std::unique_ptr<CFolderTreeCommand> CScriptedHandset::Next(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        CFolderTreeCommand* command = nullptr;
        bool gotOne = false;
        // TRY_LATER means keep waiting; any other failure returns null with m_last set. A received
        // command is passed to the caller, who owns it.
        m_last = m_link.GetNextCommand(command, gotOne);
        if (m_last != FT_RET_OK && m_last != FT_RET_TRY_LATER)
            return nullptr;
        if (gotOne)
            return std::unique_ptr<CFolderTreeCommand>(command);
        if (std::chrono::steady_clock::now() >= end)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

CFTPDCommand* CScriptedHandset::Pd(DWORD id, DWORD priority, DWORD type, const Bytes& data)
{
    // Builds a PD command with the given fields and a copy of the data, for passing to Send.
    auto* pd = new CFTPDCommand;
    pd->m_PD.m_nID = id;
    pd->m_PD.m_nPriority = priority;
    pd->m_PD.m_nCmdTypeID = type;
    pd->m_PD.SetData(data.data(), static_cast<DWORD>(data.size()));
    return pd;
}

Bytes CScriptedHandset::VersionRecord()
{
    // A fixed 32-byte record sent as the first PD of Handshake; every byte not set below is zero.
    Bytes r(32, 0);
    r[0] = 1;
    r[4] = 2;
    r[12] = 1;
    r[16] = 2;
    r[18] = 1;
    r[20] = 0x01;
    r[23] = 0x08;
    return r;
}

CFTAddCommand* CScriptedHandset::AccountAdd(uint64_t a) const
{
    auto* add = new CFTAddCommand;
    // The account id a fills both of the first two descriptor fields, and the item is a copy of
    // m_account whose local value is set to a.
    add->m_Descr = ItemDescriptor{a, a, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT, DB_STATE_ADD, 0};
    auto* account = new CMAAccount(m_account);
    account->SetLocal(a);
    add->SetItem(account);
    return add;
}

DWORD CScriptedHandset::Handshake(uint64_t a, uint32_t identity, bool isNew)
{
    // Runs the handshake in order: version PD, ack of the server's two PDs, a type-12 PD, the
    // account add, then the DBID. Any missing reply or an add result other than 1000 returns 0.
    // Otherwise it returns the DBID ack's payload, which may itself be 0.
    Send(Pd(101, 100, 0, VersionRecord()));
    // PD ACK, version PD, capabilities PD.
    auto ack = NextAs<CFTPDAckCommand>();
    auto version = NextAs<CFTPDCommand>();
    auto caps = NextAs<CFTPDCommand>();
    if (!ack || !version || !caps)
        return 0;
    // Each of the server's two PDs is acked separately, version first.
    auto* acks = new CFTPDAckCommand;
    acks->m_nID = version->m_PD.m_nID;
    Send(acks);
    acks = new CFTPDAckCommand;
    acks->m_nID = caps->m_PD.m_nID;
    Send(acks);
    // This PD's ack must arrive before the account is added.
    Send(Pd(102, 50, 12, Bytes(4, 0)));
    if (!NextAs<CFTPDAckCommand>())
        return 0;
    Send(AccountAdd(a));
    auto addAck = NextAs<CFTAddAckCommand>();
    if (!addAck || addAck->m_Result != 1000)
        return 0;
    auto* dbid = new CFTDBIDCommand;
    dbid->m_nID = identity;
    dbid->m_bNew = isNew ? 1 : 0;
    Send(dbid);
    auto dbidAck = NextAs<CFTDBIDAckCommand>();
    return dbidAck ? dbidAck->m_Payload : 0;
}

std::string ControlCommand(const std::string& path, const std::string& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // snprintf truncates a path longer than sun_path instead of overflowing it.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0)
            ::close(fd);
        return "";
    }
    const std::string out = line + "\n";
    std::string answer;
    // MSG_NOSIGNAL turns a write to a closed socket into an error rather than a SIGPIPE that would
    // end the test process.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
        char c = 0;
        pollfd pfd{fd, POLLIN, 0};
        // Reads one byte at a time until a newline, end of stream, an error, or 5 s without data;
        // the newline is not kept. A failed connect returns "".
        while (::poll(&pfd, 1, 5000) > 0 && ::recv(fd, &c, 1, 0) == 1 && c != '\n')
            answer += c;
    }
    ::close(fd);
    return answer;
}

// ----- CRawPeer -----

CRawPeer::CRawPeer(uint16_t port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the connection fails, m_fd is -1, so Write returns false and Read returns nothing.
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

CRawPeer::~CRawPeer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool CRawPeer::Write(const Bytes& bytes)
{
    return m_fd >= 0 && ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

Bytes CRawPeer::Read(size_t n, int timeoutMs)
{
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_fd >= 0 && out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        uint8_t buf[4096];
        const ssize_t got = ::recv(m_fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

bool CRawPeer::ClosedByPeer(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            return false;
        uint8_t buf[256];
        const ssize_t got = ::recv(m_fd, buf, sizeof(buf), 0);
        if (got <= 0)
            return true;
    }
    return true;
}

}  // namespace kstest
