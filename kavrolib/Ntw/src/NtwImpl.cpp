/*
 * Runs one link to a messaging server: it opens TCP directly or through an HTTP or SOCKS proxy,
 * drives the proxy handshake and the login, sends encrypted messages in data headers (wrapped in
 * HTTP POST heads when tunneling), sends keep-alives and reads incoming messages. The engine calls
 * Connect first, then SendAuthHeader, then GetMessage repeatedly; GetMessage also takes in the
 * proxy's answers and sends the next handshake step or the login, so m_nState and m_nSocksContinue
 * move forward between calls. A message body may arrive over several GetMessage calls and is
 * collected in m_partial while m_bPartial is set. Each public entry point takes the recursive
 * m_lock; m_netMutex only guards swapping m_pNet, so Disconnect on another thread can Cancel a
 * blocked read.
 */
#include "kavrolib/Ntw/src/NtwImpl.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "Common/Crc32.h"
#include "Common/HTTPClient.h"
#include "Common/RMSocket.h"
#include "Common/RMUtils.h"
#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "Items/DBItem.h"
#include "Platform/Clock.h"
#include "Platform/CodePage.h"
#include "kavrolib/Ntw/src/NtwFormat.h"
#include "kavrolib/Ntw/src/NtwTrafficSink.h"
#include "kavrolib/src/EngineInterfaces.h"
#include "kavrolib/src/Settings.h"

// A log line. Values streamed here never include a password.
#define NTW_LOG(level) Log(level, __FILE__, __LINE__)

// The network client of the transport: a CHTTPClient that can take back bytes
// the transport read ahead. The transport looks at the first bytes of what
// arrives to tell an MTP header (status messages included) from an HTTP head;
// what it did not use goes back in front of the stream, where ParseResponse
// (which reads only through Read and Peek) finds it.
class CNtwClient : public CHTTPClient {
public:
    using CHTTPClient::CHTTPClient;

    // Pushed-back bytes go in front of any still unread, so the bytes given back last come out
    // first; the caller's bytes are copied into m_back.
    void Unread(const BYTE* data, DWORD length) { m_back.insert(m_back.begin(), data, data + length); }
    // Used before reconnecting after a 407, so leftovers of the old connection are not parsed as
    // the new proxy's answer.
    void DropUnread() { m_back.clear(); }

    // Pushed-back bytes are served first, without touching the socket; the network is read only
    // once m_back is empty, so one call never returns bytes from both sources.
    bool Read(char* buffer, DWORD size, LONG* read) override
    {
        if (m_back.empty())
            return CHTTPClient::Read(buffer, size, read);
        // Example: 3 bytes pushed back and size 10 gives n = 3; the call returns those 3 and the
        // next one reads the network.
        const DWORD n = std::min<DWORD>(size, static_cast<DWORD>(m_back.size()));
        std::memcpy(buffer, m_back.data(), n);
        m_back.erase(m_back.begin(), m_back.begin() + n);
        if (read)
            *read = static_cast<LONG>(n);
        return true;
    }

    // Adds the pushed-back count to what the socket reports, so a caller that would see 0 on the
    // socket still reads bytes given back; the error value is passed through unchanged so it is
    // never turned into a count.
    DWORD Peek() override
    {
        const DWORD waiting = CHTTPClient::Peek();
        if (waiting == 0xFFFFFFFFu)
            return waiting;
        return waiting + static_cast<DWORD>(m_back.size());
    }

private:
    // Bytes read ahead and handed back, in stream order.
    std::vector<BYTE> m_back;
};

namespace {

// The value GetExternalSocket is compared with: no socket handed over, so Connect opens its own.
constexpr unsigned kNoExternalSocket = 0xFFFFFFFFu;
// Bit of the client mode mask marking a J2ME peer; read in Connect and set by MarkJ2ME.
constexpr unsigned kClientModeJ2ME = 2;
// Bit of the client mode mask that turns HTTP tunneling on in server mode.
constexpr unsigned kClientModeHttpTunnel = 16;
// Local id of the account for which GetMessage in server mode waits for data instead of returning
// at once.
constexpr ULONGLONG kSpecialServerAccount = 65535;
// Polling budget: at most 10000 / 5 = 2000 Peeks, 5 ms apart.
constexpr DWORD kServerPollMs = 10000;
constexpr DWORD kServerPollStepMs = 5;
// Size of each request head buffer; FormatHead fails rather than write past it.
constexpr size_t kHeadRoom = 1024;   // longest request head this transport writes

// Most significant byte first: the message length and the redirect field.
DWORD BigEndian(const BYTE* p)
{
    return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | DWORD(p[3]);
}

// Least significant byte first: the header and body CRC fields.
DWORD LittleEndian(const BYTE* p)
{
    return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}

void PutLittleEndian(BYTE* out, DWORD v)
{
    out[0] = static_cast<BYTE>(v);
    out[1] = static_cast<BYTE>(v >> 8);
    out[2] = static_cast<BYTE>(v >> 16);
    out[3] = static_cast<BYTE>(v >> 24);
}

void PutBigEndian(BYTE* out, DWORD v)
{
    out[0] = static_cast<BYTE>(v >> 24);
    out[1] = static_cast<BYTE>(v >> 16);
    out[2] = static_cast<BYTE>(v >> 8);
    out[3] = static_cast<BYTE>(v);
}

// Prints the four bytes in memory order, so an address kept in network order reads in the usual
// dotted form; used only for log lines.
CRMString DottedAddress(DWORD ipNetOrder)
{
    const BYTE* b = reinterpret_cast<const BYTE*>(&ipNetOrder);
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return CRMString(text);
}

// Wall-clock seconds, used to schedule keep-alives; the dead-connection check uses millisecond
// ticks instead.
ULONGLONG NowSeconds()
{
    return static_cast<ULONGLONG>(CRMUtils::time());
}

// The initial settings' host for an account type with a server of its own, or null.
const WCHAR* HostForType(const InitSettings& init, int type)
{
    // Types without an entry here, including 0 when there is no account, return null and the
    // caller falls back to a redirect target or the default server.
    switch (type) {
    case 2:
        return init.CSAddress;
    case 3:
        return init.CSWAddress;
    case 4:
        return init.CSYahooAddress;
    case 5:
        return init.CSMsnAddress;
    case 6:
        return init.CSPOP3Address;
    case 7:
        return init.CFaceBookAddress;
    case 9:
        return init.CContentAddress;
    case 10:
        return init.CAOLAddress;
    default:
        return nullptr;
    }
}

}  // namespace

// Only stores its collaborators; no socket is opened until Connect. An empty settings directory
// falls back to the data directory.
CNtwImpl::CNtwImpl(DbgLogger* logger, IPlugInManager* plugIns, IMAUIAccess* ui, const CRMString& dataDir,
                   const CRMString& settingsDir, CMAAccount* account, INtwTrafficSink* traffic)
    : m_pLogger(logger),
      m_pPlugIns(plugIns),
      m_pUi(ui),
      m_sDataDir(dataDir),
      m_sSettingsDir(settingsDir.GetLength() > 0 ? settingsDir : dataDir),
      m_pAccount(account),
      m_pTraffic(traffic)
{
}

// Closing under the lock deletes the client and releases any wireless connection still held.
CNtwImpl::~CNtwImpl()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    CloseLocked();
}

// A null buffer becomes an empty string; the length comes from GetLength, not from a terminator.
std::string CNtwImpl::AnsiOf(const CRMString& text) const
{
    const WCHAR* p = text;
    return plat::WideToAnsi(std::u16string_view(p ? p : u"", static_cast<size_t>(text.GetLength())));
}

// Each call starts a new log line at the given level; without a logger the shared silent logger
// swallows it.
DbgLogger& CNtwImpl::Log(int level, const char* file, int line)
{
    if (m_pLogger)
        return m_pLogger->Start(level, file, line);
    // Without a logger lines go to one that prints nothing.
    static DbgLogger silent(-1);
    return silent.Start(level, file, line);
}

// Server mode needs a plug-in manager that reports server; without one the transport is always a
// client.
bool CNtwImpl::IsServerMode() const
{
    return m_pPlugIns && m_pPlugIns->IsServer() != 0;
}

// Forgets a body under reassembly and releases its memory; shrink_to_fit is what frees it.
void CNtwImpl::ResetPartial()
{
    m_bPartial = false;
    m_nExpected = 0;
    m_nBodyCrc = 0;
    m_partial.clear();
    m_partial.shrink_to_fit();
}

// True from the client's creation in OpenClient until CloseLocked deletes it; Connect closes on
// every failure after OpenClient, so a failed attempt reads false.
bool CNtwImpl::IsConnected()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_pNet != nullptr;
}

// ----- settings -----

void CNtwImpl::ReadSettings()
{
    // Both settings files are read anew on each Connect, so a redirect target stored by
    // StoreRedirect is picked up on the next attempt.
    InitSettings init;
    ReadInitSettings(init, m_sSettingsDir);
    CurrentSettings current;
    ReadCurrentSettings(current, m_sSettingsDir);

    // Milliseconds; zero or a negative setting means the default of 360000.
    m_nKeepAlivePeriod =
        init.DeviceKeepAlivePeriod > 0 ? static_cast<DWORD>(init.DeviceKeepAlivePeriod) : ntw::kDefaultKeepAlivePeriod;

    // Applied only when the setting is non-empty; when SetKeyFillCycle refuses it, the key fill
    // cycle stays as it was.
    if (init.KeyFillCycle[0] != 0) {
        const std::string cycle = AnsiOf(CRMString(init.KeyFillCycle));
        if (!m_EncComp.SetKeyFillCycle(cycle.c_str()))
            NTW_LOG(1) << "KeyFillCycle is not valid, the default is used\r\n";
    }

    const int type = m_pAccount ? static_cast<int>(m_pAccount->GetType()) : 0;
    const WCHAR* host = HostForType(init, type);
    // A host tied to the account type wins; only otherwise does a stored redirect target replace
    // the default server address.
    if (!host)
        host = current.RedirectedTo[0] != 0 ? current.RedirectedTo : init.ServerAddress;
    CRMString serverHost;
    DWORD serverPort = SETTINGS_DEFAULT_SERVER_PORT;
    // Text that does not split into host and port is taken whole as the host, with the default
    // port.
    if (!SplitServerHost(host, serverHost, serverPort)) {
        serverHost = host;
        serverPort = SETTINGS_DEFAULT_SERVER_PORT;
    }
    m_sServerHost = serverHost;
    m_nServerPort = serverPort;

    // An out-of-range mode becomes 0 (direct); the range matters because OpenClient indexes a
    // six-entry table with it.
    m_nProxyMode = (current.ProxyMode >= 0 && current.ProxyMode <= 5) ? current.ProxyMode : 0;
    m_sProxyHost = current.ProxyServer;
    // An unusable proxy port becomes 0, which makes Connect fail before any socket opens when a
    // proxy is set.
    m_nProxyPort = current.ProxyPort > 0 && current.ProxyPort <= 65535 ? static_cast<DWORD>(current.ProxyPort) : 0;
    CRMString proxyUser(current.ProxyUser);
    m_sProxyDomain = CRMString();
    const int backslash = proxyUser.Find(u'\\');
    if (backslash >= 0) {
        m_sProxyDomain = proxyUser.Left(backslash);
        proxyUser = proxyUser.Mid(backslash + 1);
    }
    m_sProxyUser = proxyUser;
    m_sProxyPassword = current.ProxyPwd;
    // Proxy credentials are sent only when the setting asks for them and a user name is present.
    m_bProxyCredentials = current.ProxyNeedUserPsw != 0 && m_sProxyUser.GetLength() > 0;

    // Server mode takes tunneling from the plug-in manager's mask; a client takes it from the
    // current settings.
    if (IsServerMode())
        m_bHttpTunneling = (m_pPlugIns->GetClientModeMask() & kClientModeHttpTunnel) != 0;
    else
        m_bHttpTunneling = current.UseHttpTunneling != 0;
    // An HTTP proxy forwards requests only: modes 1 and 2 always wrap messages.
    if (m_nProxyMode == 1 || m_nProxyMode == 2)
        m_bHttpTunneling = true;

    // m_sPassword is also the key CompressAndEncrypt and DecompressAndDecrypt are given; without
    // an account the earlier user and password stay.
    if (m_pAccount) {
        m_sUser = m_pAccount->GetUser();
        m_sPassword = m_pAccount->GetPwd();
    }
}

// Kept so a client created later gets it too: OpenClient hands it over after Open.
void CNtwImpl::SetReadableWaiter(CRMSyncObject* waiter)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_pReadableWaiter = waiter;
    if (m_pNet)
        m_pNet->SetReadableWaiter(waiter);
}

// ----- connect and disconnect -----

bool CNtwImpl::OpenClient(const char* host, DWORD port)
{
    // Indexed by proxy mode: only modes 4 and 5 make the client speak SOCKS; modes 1 to 3 are HTTP
    // proxies whose heads this transport writes itself.
    static const LONG kSocksProtocol[6] = {HTTP_PROXY_NONE, HTTP_PROXY_NONE, HTTP_PROXY_NONE,
                                           HTTP_PROXY_NONE, HTTP_PROXY_SOCKS4, HTTP_PROXY_SOCKS5};
    // An existing client is reused; a new one is published under m_netMutex so Disconnect on
    // another thread sees either null or a whole client.
    if (!m_pNet) {
        CNtwClient* client =
            new (std::nothrow) CNtwClient(kSocksProtocol[m_nProxyMode], HTTP_VERSION_1_0, CONNECTION_TYPE_DEFAULT);
        if (!client)
            return false;
        std::lock_guard<std::mutex> guard(m_netMutex);
        m_pNet = client;
    }
    // With no host only the client is created, as for an external socket.
    if (!host)
        return true;
    NTW_LOG(2) << "Resolving host address: '" << host << "'\r\n";
    // Open comes first, then the waiter, address and connect; the address looked up here is used
    // only for the log line.
    const bool opened = m_pNet->Open(m_pConnection);
    m_pNet->SetReadableWaiter(m_pReadableWaiter);
    NTW_LOG(2) << "m_pNet->Open Ret = " << static_cast<int>(opened) << "\r\n";
    if (!opened)
        return false;
    const DWORD ip = m_pNet->GetSockAddr(host);
    NTW_LOG(2) << "IPAddress: " << DottedAddress(ip) << "\r\n";
    // An address that never answers must not hold the engine's step longer than
    // a server that does not answer would.
    m_pNet->SetConnectTimeout(m_nResponseTimeout);
    const bool connected = m_pNet->Connect(host, 0, port, m_pConnection);
    NTW_LOG(2) << "m_pNet->Connect Ret = " << static_cast<int>(connected) << "\r\n";
    return connected;
}

// Closes any earlier link, settles J2ME and external-socket mode, asks the UI's connection manager
// for a connection, reads settings and resets the handshake, then adopts the external socket or
// opens TCP. Nothing is sent here; SendAuthHeader starts the handshake.
NTW_INTERFACE_RET CNtwImpl::Connect(void* context)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_pNet)
        CloseLocked();
    m_bJ2ME = false;
    m_nExternalSocket = kNoExternalSocket;
    // An external socket from the plug-in manager means the peer is already there;
    // SendAuthHeaderLocked then sends no login.
    if (IsServerMode()) {
        m_nExternalSocket = m_pPlugIns->GetExternalSocket();
        if (m_nExternalSocket != kNoExternalSocket)
            m_bPeerConnected = true;
    }

    m_pConnection = context;
    // The connection manager may replace the context passed in; its failure ends the attempt
    // before any socket opens. m_bWireless makes CloseLocked release it later.
    if (m_pUi) {
        void* connection = nullptr;
        const ULONGLONG id = m_pAccount ? m_pAccount->GetLocal() : UNDEFINED_KEY;
        if (!m_pUi->ConnectWireless(connection, id)) {
            NTW_LOG(0) << "connection manager failure\r\n";
            return NTW_INTERFACE_RET_ERROR;
        }
        m_bWireless = true;
        if (connection)
            m_pConnection = connection;
    }
    // J2ME mode can also start later, when an incoming header carries the J2ME mark (MarkJ2ME).
    if (m_pPlugIns && (m_pPlugIns->GetClientModeMask() & kClientModeJ2ME))
        m_bJ2ME = true;

    ReadSettings();
    NTW_LOG(2) << "Connecting to kavro server: " << m_sServerHost << ", port " << m_nServerPort << "\r\n";
    if (m_nProxyMode != 0)
        NTW_LOG(2) << "Proxy configuration set: mode " << static_cast<int>(m_nProxyMode) << ", proxy " << m_sProxyHost
                   << ", proxy port " << m_nProxyPort << "\r\n";

    // Handshake state for a fresh link: SOCKS stage 1, no SOCKS request yet, the default 20000 ms
    // response time-out, and a keep-alive clock restarted so the first keep-alive is a full period
    // away.
    m_nState = HS_START;
    m_nSocksContinue = 1;
    m_bSocksRequested = false;
    m_nResponseTimeout = ntw::kDefaultResponseTimeout;
    m_bKeepAliveSent = false;
    m_bResponseSeen = false;
    m_nLastKeepAliveTime = NowSeconds();
    ResetPartial();

    // The adopted socket needs no proxy step; a refusal by SetServerSock closes everything again.
    if (m_nExternalSocket != kNoExternalSocket) {
        if (!OpenClient(nullptr, 0) || !m_pNet->SetServerSock(static_cast<plat::SOCKET>(m_nExternalSocket))) {
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        return NTW_INTERFACE_RET_OK;
    }

    // Through a proxy the TCP link goes to the proxy; the server host is still named in the heads
    // and SOCKS requests.
    const bool viaProxy = m_nProxyMode != 0;
    const std::string host = AnsiOf(viaProxy ? m_sProxyHost : m_sServerHost);
    const DWORD port = viaProxy ? m_nProxyPort : m_nServerPort;
    if (host.empty() || port == 0 || !OpenClient(host.c_str(), port)) {
        // The next attempt goes to the default server again.
        CurrentSettings current;
        ReadCurrentSettings(current, m_sSettingsDir);
        // Only the redirect field is cleared, and the file is written only when it held one.
        if (current.RedirectedTo[0] != 0) {
            current.RedirectedTo[0] = 0;
            WriteCurrentSettings(current, m_sSettingsDir);
        }
        CloseLocked();
        return NTW_INTERFACE_RET_CONNECT_FAILED;
    }
    return NTW_INTERFACE_RET_OK;
}

// The caller holds m_lock. Resets per-connection state, deletes the client and releases the
// wireless connection; m_bJ2ME, m_nExternalSocket and m_nResponseTimeout are left for Connect to
// reset. A second call finds no client and no wireless flag, so only the resets repeat.
void CNtwImpl::CloseLocked()
{
    m_nState = HS_START;
    m_bKeepAliveSent = false;
    m_bResponseSeen = false;
    m_nLastKeepAliveTicks = 0;
    m_nLastResponse = 0;
    ResetPartial();
    m_bPeerConnected = false;
    m_nSocksContinue = 1;
    m_bSocksRequested = false;
    if (m_pNet) {
        // The pointer is cleared under m_netMutex before the delete, so a Disconnect on another
        // thread cannot Cancel a deleted client.
        CNtwClient* client = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_netMutex);
            client = m_pNet;
            m_pNet = nullptr;
        }
        // No thread can be inside the client now (m_lock is held), so the
        // Cancel that wakes blocked calls is not needed: deleting closes it.
        delete client;
    }
    if (m_bWireless) {
        m_bWireless = false;
        if (m_pUi)
            m_pUi->DisconnectWireless(m_pAccount ? m_pAccount->GetLocal() : UNDEFINED_KEY);
    }
}

NTW_INTERFACE_RET CNtwImpl::Disconnect(bool skipSoftDisconnect)
{
    // try_to_lock tells whether another thread is inside a call right now.
    std::unique_lock<std::recursive_mutex> lock(m_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        // The owner thread is inside a call, maybe blocked in a read: wake it
        // (the only call another thread may make on the client), then close
        // once it has let go. The link is going down, so no soft disconnect.
        {
            std::lock_guard<std::mutex> guard(m_netMutex);
            if (m_pNet)
                m_pNet->Cancel(true);
        }
        lock.lock();
        CloseLocked();
        return NTW_INTERFACE_RET_OK;
    }
    // A soft disconnect is sent only after the login went out, or on an external socket, and never
    // to a J2ME peer: a 4-byte kind-4 header with code 0, which HandleMtpHeader on a peer reads as
    // a soft disconnect.
    const bool loggedIn = m_nState == HS_LOGIN_SENT || m_nExternalSocket != kNoExternalSocket;
    if (!skipSoftDisconnect && m_pNet && loggedIn && !m_bJ2ME) {
        const BYTE bye[ntw::kMtpHeaderSize] = {static_cast<BYTE>(IsServerMode() ? 1 : 0), ntw::NTW_KIND_ERROR, 0, 0};
        bool sent = true;
        // When tunneling, the bye travels as the body of a POST whose Content-Length is 4.
        if (m_bHttpTunneling) {
            char head[kHeadRoom];
            int len = 0;
            sent = FormatHead(head, sizeof(head), static_cast<int>(ntw::HeadKind::Post), sizeof(bye), false, len) &&
                   WriteAll(reinterpret_cast<const BYTE*>(head), static_cast<DWORD>(len));
        }
        if (sent && WriteAll(bye, sizeof(bye))) {
            // Waits 100 ms before closing; when a write fails there is no wait and no log line.
            plat::SleepMs(100);
            NTW_LOG(2) << ">** sending soft disconnect.Bye-Bye... \r\n";
        }
    }
    CloseLocked();
    return NTW_INTERFACE_RET_OK;
}

// ----- writing -----

bool CNtwImpl::WriteAll(const BYTE* data, DWORD length)
{
    // Loops until every byte is out; a Write that fails, reports 0 bytes or more than was asked
    // ends it with false, as does a missing client.
    if (!m_pNet)
        return false;
    DWORD done = 0;
    while (done < length) {
        DWORD written = 0;
        if (!m_pNet->Write(reinterpret_cast<const char*>(data + done), length - done, &written) || written == 0 ||
            written > length - done)
            return false;
        done += written;
    }
    return true;
}

// Heads name the server host and port, never the proxy. Modes 1 and 2 carry Basic credentials on
// every head; mode 3 only on CONNECT heads and only when connectWithCredentials is set, which is
// the retry after a 407. False when the credentials or the head do not fit.
bool CNtwImpl::FormatHead(char* out, size_t size, int kind, DWORD contentLength, bool connectWithCredentials,
                          int& len)
{
    const std::string host = AnsiOf(m_sServerHost);
    // Base64 of "user:password" must fit in 768 bytes; longer credentials make the head fail.
    char basic[768] = {};
    const ntw::HeadKind headKind = static_cast<ntw::HeadKind>(kind);
    bool useBasic = false;
    if (m_bProxyCredentials) {
        if (m_nProxyMode == 1 || m_nProxyMode == 2)
            useBasic = true;
        else if (m_nProxyMode == 3 && (headKind == ntw::HeadKind::Connect || headKind == ntw::HeadKind::ConnectAndPost))
            useBasic = connectWithCredentials;
    }
    if (useBasic) {
        const std::string user = AnsiOf(m_sProxyUser);
        const std::string password = AnsiOf(m_sProxyPassword);
        if (!ntw::BasicCredentials(user.c_str(), password.c_str(), basic, sizeof(basic)))
            return false;
    }
    WCHAR date[CRMUtils::kDateChars + 6] = {};
    CRMUtils::GetDate(date);
    const std::string dateLine = AnsiOf(CRMString(date));
    len = ntw::FormatRequestHead(out, size, static_cast<int>(m_nProxyMode), headKind, host.c_str(), m_nServerPort,
                                 useBasic ? basic : nullptr, contentLength, dateLine.c_str());
    // The encoded credentials are wiped from the stack once the head is written.
    std::memset(basic, 0, sizeof(basic));
    return len > 0;
}

// Builds the login with a fresh 16-byte challenge and sends it, behind a POST head when tunneling,
// in one write. The ANSI copy of the password is wiped right after use.
NTW_INTERFACE_RET CNtwImpl::SendLogin()
{
    BYTE challenge[ntw::kChallengeSize];
    // Reseeded from the seconds clock on each call; each challenge byte is the low 8 bits of one
    // Rand.
    CRMUtils::SRand(static_cast<DWORD>(CRMUtils::time()));
    for (BYTE& b : challenge)
        b = static_cast<BYTE>(CRMUtils::Rand() & 0xFF);
    const std::string user = AnsiOf(m_sUser);
    std::string password = AnsiOf(m_sPassword);
    BYTE block[ntw::kLoginBlockMax];
    const BYTE sender = IsServerMode() ? 1 : 0;
    const BYTE type = m_pAccount ? static_cast<BYTE>(m_pAccount->GetType()) : 0;
    const DWORD length = ntw::BuildLoginBlock(block, sender, type, user.c_str(), password.c_str(), challenge);
    std::fill(password.begin(), password.end(), '\0');
    // A zero length from BuildLoginBlock is taken as failure; nothing is sent.
    if (length == 0)
        return NTW_INTERFACE_RET_ERROR;
    std::vector<BYTE> out;
    if (m_bHttpTunneling) {
        char head[kHeadRoom];
        int len = 0;
        if (!FormatHead(head, sizeof(head), static_cast<int>(ntw::HeadKind::Post), length, false, len)) {
            NTW_LOG(0) << "cannot build POST header\r\n";
            return NTW_INTERFACE_RET_ERROR;
        }
        out.assign(head, head + len);
    }
    out.insert(out.end(), block, block + length);
    if (!WriteAll(out.data(), static_cast<DWORD>(out.size())))
        return NTW_INTERFACE_RET_ERROR;
    NTW_LOG(3) << "login sent, " << static_cast<unsigned>(out.size()) << " bytes\r\n";
    return NTW_INTERFACE_RET_OK;
}

// The mode-3 CONNECT head for the server; credentials go with it only on the retry after a 407.
NTW_INTERFACE_RET CNtwImpl::SendConnect(bool withCredentials)
{
    char head[kHeadRoom];
    int len = 0;
    if (!FormatHead(head, sizeof(head), static_cast<int>(ntw::HeadKind::Connect), 0, withCredentials, len))
        return NTW_INTERFACE_RET_ERROR;
    return WriteAll(reinterpret_cast<const BYTE*>(head), static_cast<DWORD>(len)) ? NTW_INTERFACE_RET_OK
                                                                                  : NTW_INTERFACE_RET_ERROR;
}

// Sends the request of the current SOCKS stage: mode 4 has one (stage 1), mode 5 has greeting (1),
// user name/password (2) and connect (3). ParseResponse advances m_nSocksContinue; past the last
// stage the login is sent instead.
NTW_INTERFACE_RET CNtwImpl::SendSocksStep()
{
    BYTE request[600];
    DWORD length = 0;
    const std::string host = AnsiOf(m_sServerHost);
    const std::string user = AnsiOf(m_sProxyUser);
    const WORD port = static_cast<WORD>(m_nServerPort);
    // The server's address, resolved here; 0 hands the name to the proxy.
    auto resolve = [&]() -> DWORD {
        CRMHostResolver resolver;
        char dotted[16] = {};
        if (!resolver.GetIPByName(host.c_str(), dotted))
            return 0;
        const DWORD ip = CRMUtils::inet_addr(dotted);
        // 0xFFFFFFFF is what inet_addr gives for text it cannot read; it also becomes 0.
        return ip == 0xFFFFFFFFu ? 0 : ip;
    };
    // Any stage after the first means the SOCKS4 proxy granted the connection.
    if (m_nProxyMode == 4) {
        if (m_nSocksContinue != 1)
            return SendLogin();
        length = ntw::BuildSocks4Request(request, sizeof(request), resolve(), port, user.c_str(), host.c_str());
    } else {
        switch (m_nSocksContinue) {
        case 1:
            length = ntw::BuildSocks5Greeting(request, sizeof(request), m_bProxyCredentials);
            break;
        case 2: {
            std::string password = AnsiOf(m_sProxyPassword);
            length = ntw::BuildSocks5Auth(request, sizeof(request), user.c_str(), password.c_str());
            std::fill(password.begin(), password.end(), '\0');
            break;
        }
        case 3:
            length = ntw::BuildSocks5Connect(request, sizeof(request), resolve(), host.c_str(), port);
            break;
        default:
            return SendLogin();
        }
    }
    if (length == 0) {
        NTW_LOG(0) << "cannot build SOCKS request\r\n";
        return NTW_INTERFACE_RET_ERROR;
    }
    const bool ok = WriteAll(request, length);
    // The request buffer may hold the proxy password (stage 2), so it is wiped after the write.
    std::memset(request, 0, sizeof(request));
    // From here ReadHead passes the proxy's reply to ParseResponse instead of looking for an MTP
    // header.
    m_bSocksRequested = true;
    return ok ? NTW_INTERFACE_RET_OK : NTW_INTERFACE_RET_ERROR;
}

NTW_INTERFACE_RET CNtwImpl::SendAuthHeader()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return SendAuthHeaderLocked();
}

// Advances the handshake one step from m_nState; the engine calls it first, and ReadHead calls it
// again whenever the proxy answers. Any failure closes the link.
NTW_INTERFACE_RET CNtwImpl::SendAuthHeaderLocked()
{
    if (!m_pNet)
        return NTW_INTERFACE_RET_ERROR;
    // An external socket carries no handshake and no login.
    if (m_nExternalSocket != kNoExternalSocket)
        return NTW_INTERFACE_RET_OK;
    NTW_INTERFACE_RET result = NTW_INTERFACE_RET_OK;
    switch (m_nState) {
    case HS_START:
        // Mode 3 sends CONNECT first; the login follows the proxy's answer.
        if (m_nProxyMode == 3) {
            result = SendConnect(false);
            if (result == NTW_INTERFACE_RET_OK)
                m_nState = HS_CONNECT_SENT;
        } else if (m_nProxyMode == 4 || m_nProxyMode == 5) {
            // The login follows the completed SOCKS exchange (GetMessage drives it).
            result = SendSocksStep();
        } else {
            // Direct links and HTTP proxy modes 1 and 2 log in at once.
            result = SendLogin();
            if (result == NTW_INTERFACE_RET_OK)
                m_nState = HS_LOGIN_SENT;
        }
        break;
    // The tunnel is up (or the proxy accepted credentials): log in.
    case HS_CONNECT_SENT:
    case HS_NTLM_DONE:
    case HS_BASIC_CONNECT_SENT:
        result = SendLogin();
        if (result == NTW_INTERFACE_RET_OK)
            m_nState = HS_LOGIN_SENT;
        break;
    case HS_NTLM_NEGOTIATE:
    case HS_NTLM_RESPONSE:
        // NTLM messages are not produced by this client.
        NTW_LOG(0) << "proxy demands NTLM authentication, which is not supported\r\n";
        result = NTW_INTERFACE_RET_ERROR;
        break;
    case HS_BASIC_RETRY: {
        // Proxies close the connection after a 407: a fresh one to the proxy.
        m_pNet->DropUnread();
        // Called with no host and port 0; its result alone decides whether the CONNECT with
        // credentials goes out.
        const bool reconnected = m_pNet->Connect(nullptr, 0, 0, m_pConnection);
        NTW_LOG(2) << "m_pNet->Connect Ret = " << static_cast<int>(reconnected) << "\r\n";
        result = reconnected ? SendConnect(true) : NTW_INTERFACE_RET_ERROR;
        if (result == NTW_INTERFACE_RET_OK)
            m_nState = HS_BASIC_CONNECT_SENT;
        break;
    }
    // After the login there is nothing more to send.
    default:
        break;   // logged in already
    }
    if (result != NTW_INTERFACE_RET_OK) {
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    return NTW_INTERFACE_RET_OK;
}

NTW_INTERFACE_RET CNtwImpl::PutMessage(const unsigned char* data, DWORD length)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return PutMessageLocked(data, length);
}

// Compresses and encrypts into a buffer with header room in front, fills the header, adds a POST
// head when tunneling and writes it all. EncComp buffers are freed on every path after
// CompressAndEncrypt.
NTW_INTERFACE_RET CNtwImpl::PutMessageLocked(const unsigned char* data, DWORD length)
{
    // An empty message counts as sent; nothing goes on the wire.
    if (length == 0)
        return NTW_INTERFACE_RET_OK;
    // A J2ME link reports no message instead of an error when data or the client is absent.
    if (!data || !m_pNet)
        return m_bJ2ME ? NTW_INTERFACE_RET_NO_MESSAGE : NTW_INTERFACE_RET_ERROR;
    if (length > static_cast<DWORD>(enccomp::kMaxPlainLength)) {
        // The peer would refuse it; nothing of it is sent, and 4001 means closed.
        NTW_LOG(0) << "message too large: " << length << "\r\n";
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    // Compression is off only for a J2ME peer whose last header flags have bit 1 set and whose
    // connection tag is non-zero; ReadBody uses the same rule to decompress.
    const bool compress = !(m_bJ2ME && (m_nMessageFlags & 1) != 0 && m_nConnectionTag != 0);
    // 16 bytes, or 24 for J2ME with the value 1 and an IPv4 address after the CRC fields.
    const DWORD headerSize = ntw::kDataHeaderSize + (m_bJ2ME ? ntw::kJ2meExtraSize : 0);
    unsigned char* out = nullptr;
    // In: the plain length. Out: the length of the encrypted block.
    LONG blockLength = static_cast<LONG>(length);
    const int rc = m_EncComp.CompressAndEncrypt(m_sPassword, data, out, static_cast<LONG>(headerSize), blockLength,
                                                compress ? 1 : 0);
    if (rc != ENC_COMP_OK) {
        NTW_LOG(0) << "CompressAndEncrypt() failed: " << rc << "\r\n";
        m_EncComp.FreeEncBuffers();
        if (rc == ENC_COMP_ERR_MEMORY)
            return NTW_INTERFACE_RET_NO_MEMORY;
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    const BYTE* block = out + headerSize;
    const DWORD blockSize = static_cast<DWORD>(blockLength);
    const BYTE sender = IsServerMode() ? 1 : 0;
    // Computed here for the log line; BuildDataHeader writes its own body CRC, and the J2ME header
    // carries the connection tag instead.
    const DWORD bodyCrc = CCrc32::Update(0, block, blockSize);
    if (m_bJ2ME) {
        out[0] = sender;
        out[1] = ntw::NTW_KIND_DATA;
        out[2] = 0;
        out[3] = 0;
        // The J2ME length also counts the 8 extra bytes: a 100-byte block gives 100 + 8 + 8 = 116.
        PutBigEndian(out + 4, blockSize + ntw::kLengthOverhead + ntw::kJ2meExtraSize);
        PutLittleEndian(out + 8, ntw::HeaderCrc(out));
        PutLittleEndian(out + 12, m_nConnectionTag);
        PutLittleEndian(out + 16, 1);
        DWORD ip = 0;
        // Servers of type 2 or 3 put the resolved server address in; otherwise GetSockAddr with no
        // host gives it. The four bytes are copied in memory order.
        if (IsServerMode() && (m_pPlugIns->GetTypeServer() == TYPE_SERVER_2 || m_pPlugIns->GetTypeServer() == TYPE_SERVER_3))
            GetServerAddress(ip);
        else
            ip = m_pNet->GetSockAddr(nullptr);
        std::memcpy(out + 20, &ip, 4);
    } else {
        // Sender, kind 1, mark 0, the length and both CRCs over the block.
        ntw::BuildDataHeader(out, sender, 0, block, blockSize);
    }
    const DWORD messageSize = headerSize + blockSize;
    DWORD total = messageSize;
    bool written = false;
    // Head and message are copied into m_send so they go out in one WriteAll; the buffer is
    // released right after.
    if (m_bHttpTunneling) {
        char head[kHeadRoom];
        int len = 0;
        if (!FormatHead(head, sizeof(head), static_cast<int>(ntw::HeadKind::Post), messageSize, false, len)) {
            NTW_LOG(0) << "cannot build POST header\r\n";
            m_EncComp.FreeEncBuffers();
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        try {
            m_send.assign(head, head + len);
            m_send.insert(m_send.end(), out, out + messageSize);
        } catch (const std::bad_alloc&) {
            m_EncComp.FreeEncBuffers();
            return NTW_INTERFACE_RET_NO_MEMORY;
        }
        total = static_cast<DWORD>(m_send.size());
        written = WriteAll(m_send.data(), total);
        m_send.clear();
        m_send.shrink_to_fit();
    } else {
        written = WriteAll(out, total);
    }
    m_EncComp.FreeEncBuffers();
    if (!written) {
        NTW_LOG(0) << "After write got error\r\n";
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    NTW_LOG(3) << "sending " << total << " bytes, bRes == " << 1 << " " << bodyCrc << "\r\n";
    if (m_pTraffic)
        m_pTraffic->OnTraffic(0, total);

    // Time-out from bytes sent: 8192 bytes give 32000 ms. It is raised only when it reaches 20001
    // ms and exceeds the current one, that is from 5121 bytes (5120 gives exactly 20000);
    // OnKeepAliveAnswer sets it back to 20000.
    const ULONGLONG timeout = ntw::LargeMessageTimeout(total);
    if (timeout >= ntw::kLargeMessageThreshold && timeout > m_nResponseTimeout) {
        // Capped at the DWORD range before it is stored.
        const DWORD grown = static_cast<DWORD>(std::min<ULONGLONG>(timeout, 0xFFFFFFFFu));
        NTW_LOG(2) << "Timeout recalc., prev. " << m_nResponseTimeout << " new " << grown << "\r\n";
        m_nResponseTimeout = grown;
    }
    // J2ME links close the external socket after each message, except on servers of type 2 or 3.
    if (m_bJ2ME && !(IsServerMode() && (m_pPlugIns->GetTypeServer() == TYPE_SERVER_2 ||
                                        m_pPlugIns->GetTypeServer() == TYPE_SERVER_3)))
        m_pNet->CloseExternalSocket();
    return NTW_INTERFACE_RET_OK;
}

// ----- keep-alive -----

NTW_INTERFACE_RET CNtwImpl::KeepAlive()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return KeepAliveLocked();
}

// Sends a keep-alive when one is due, as a bare GET head when tunneling or as a 4-byte kind-3
// header otherwise; a failed write closes the link.
NTW_INTERFACE_RET CNtwImpl::KeepAliveLocked()
{
    // External sockets and J2ME links send none; clearing m_bKeepAliveSent keeps IsTimedOut from
    // ever declaring them dead.
    if (m_nExternalSocket != kNoExternalSocket || m_bJ2ME) {
        m_bKeepAliveSent = false;
        m_nLastKeepAliveTime = NowSeconds();
        return NTW_INTERFACE_RET_OK;
    }
    if (!m_pNet)
        return NTW_INTERFACE_RET_ERROR;
    // Before the login a keep-alive would interrupt the proxy or SOCKS exchange.
    if (m_nState != HS_LOGIN_SENT)
        return NTW_INTERFACE_RET_OK;   // a proxy handshake is still on the line
    const ULONGLONG now = NowSeconds();
    const LONGLONG passed = static_cast<LONGLONG>(now) - static_cast<LONGLONG>(m_nLastKeepAliveTime);
    // Server mode every 61 s; a client waits strictly more than the period in seconds: 360000 ms
    // gives a keep-alive after 361 s.
    const bool due = IsServerMode() ? passed >= static_cast<LONGLONG>(ntw::kServerKeepAliveSeconds)
                                    : passed > static_cast<LONGLONG>(m_nKeepAlivePeriod / 1000);
    if (!due)
        return NTW_INTERFACE_RET_OK;
    // The tick stamp set here is what IsTimedOut measures against; m_bKeepAliveSent is set even if
    // the write then fails, but that path closes.
    m_nLastKeepAliveTime = now;
    m_nLastKeepAliveTicks = plat::TickCount();
    m_bKeepAliveSent = true;
    bool sent = false;
    if (m_bHttpTunneling) {
        char head[kHeadRoom];
        int len = 0;
        if (!FormatHead(head, sizeof(head), static_cast<int>(ntw::HeadKind::Get), 0, false, len)) {
            NTW_LOG(0) << "cannot build KA header\r\n";
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        NTW_LOG(3) << ">** sending keep alive\r\n";
        sent = WriteAll(reinterpret_cast<const BYTE*>(head), static_cast<DWORD>(len));
    } else {
        const BYTE ka[ntw::kMtpHeaderSize] = {static_cast<BYTE>(IsServerMode() ? 1 : 0), ntw::NTW_KIND_KEEP_ALIVE, 0,
                                              0};
        NTW_LOG(3) << ">** sending keep alive (new), size " << static_cast<unsigned>(sizeof(ka)) << "\r\n";
        sent = WriteAll(ka, sizeof(ka));
    }
    if (!sent) {
        NTW_LOG(0) << "** Failed to send KeepAlive message to server\r\n";
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    return NTW_INTERFACE_RET_OK;
}

// Declares the link dead only after a keep-alive went out and some response was seen, by the tick
// distance rule. With a 360000 ms period and the default time-out, a keep-alive more than 380000
// ms after the last response is fatal. Servers of type 2 or 3 never time out.
bool CNtwImpl::IsTimedOut()
{
    if (IsServerMode()) {
        const eTypeServer type = m_pPlugIns->GetTypeServer();
        if (type == TYPE_SERVER_2 || type == TYPE_SERVER_3)
            return false;
    }
    if (!m_bKeepAliveSent || !m_bResponseSeen)
        return false;
    const DWORD period = IsServerMode() ? ntw::kServerKeepAlivePeriod : m_nKeepAlivePeriod;
    if (!ntw::IsConnectionDead(m_nLastKeepAliveTicks, m_nLastResponse, m_nResponseTimeout, period))
        return false;
    NTW_LOG(0) << "**** timeout, m_nLastKeepAliveTicks - m_nLastResponse "
               << static_cast<int>(m_nLastKeepAliveTicks - m_nLastResponse) << " dwKeepAliveTimeout == "
               << m_nResponseTimeout << "\r\n";
    return true;
}

// Any keep-alive answer restores the 20000 ms default, undoing the growth after a large message. A
// server on an external socket echoes one back. The result tells the caller nothing was delivered.
NTW_INTERFACE_RET CNtwImpl::OnKeepAliveAnswer()
{
    m_nResponseTimeout = ntw::kDefaultResponseTimeout;
    NTW_LOG(3) << ">keep alive\r\n";
    if (IsServerMode() && m_nExternalSocket != kNoExternalSocket) {
        const BYTE ka[ntw::kMtpHeaderSize] = {1, ntw::NTW_KIND_KEEP_ALIVE, 0, 0};
        if (!WriteAll(ka, sizeof(ka))) {
            NTW_LOG(0) << "** Failed to send KeepAlive message to server\r\n";
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
    }
    return NTW_INTERFACE_RET_NO_MESSAGE;
}

// ----- reading -----

bool CNtwImpl::ReadDecoded(BYTE* out, DWORD n)
{
    // Reads until n payload bytes are in. Each piece passes through SkipChunkHeaders, which may
    // drop chunk framing and returns in count how many bytes it kept, so a read can add fewer
    // bytes than it got; a count above got is broken input.
    DWORD have = 0;
    while (have < n) {
        LONG got = 0;
        if (!m_pNet->Read(reinterpret_cast<char*>(out + have), n - have, &got) || got <= 0 ||
            static_cast<DWORD>(got) > n - have)
            return false;
        DWORD count = 2;
        if (!m_pNet->SkipChunkHeaders(out + have, got, count) || count > static_cast<DWORD>(got))
            return false;
        have += count;
    }
    return true;
}

// Accepts only a host name or IPv4 address with an optional port, stores it as the next server and
// closes; the REDIRECT result leads to a new Connect, whose ReadSettings picks it up for account
// types without a host of their own. A failed settings write is only logged.
NTW_INTERFACE_RET CNtwImpl::StoreRedirect(const char* target, size_t length)
{
    if (!ntw::IsValidRedirectTarget(target, length)) {
        NTW_LOG(0) << "redirect target refused: not a host name\r\n";
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    const std::string host(target, length);
    NTW_LOG(2) << "redirect to " << host.c_str() << "\r\n";
    CurrentSettings current;
    ReadCurrentSettings(current, m_sSettingsDir);
    const CRMString wide(host.c_str());
    // One character is kept for the terminator written below.
    const int chars = std::min(wide.GetLength(), SETTINGS_TEXT_CHARS - 1);
    std::memcpy(current.RedirectedTo, static_cast<const WCHAR*>(wide), static_cast<size_t>(chars) * sizeof(WCHAR));
    current.RedirectedTo[chars] = 0;
    if (!WriteCurrentSettings(current, m_sSettingsDir))
        NTW_LOG(0) << "cannot store the redirect target\r\n";
    CloseLocked();
    return NTW_INTERFACE_RET_REDIRECT;
}

// Takes effect once per link. In server mode the mask bit is also set, so the next Connect starts
// in J2ME mode as well.
void CNtwImpl::MarkJ2ME()
{
    if (!m_bJ2ME) {
        m_bJ2ME = true;
        if (IsServerMode())
            m_pPlugIns->SetClientModeMask(m_pPlugIns->GetClientModeMask() | kClientModeJ2ME);
        NTW_LOG(2) << "Client is HV_CLIENT_MODE_J2ME\r\n";
    }
}

// The 4-byte field is always read first, keeping the stream aligned whichever status comes.
// Statuses 0 and 1 set the peer flag, 4 closes with AUTH_FAILED, 5 reads and stores a redirect
// target; any other status is ignored.
NTW_INTERFACE_RET CNtwImpl::HandleStatus(const BYTE* mtp)
{
    // On a server a J2ME peer marks byte 2 with 1.
    if (IsServerMode() && mtp[2] == 1)
        MarkJ2ME();
    BYTE field[ntw::kStatusFieldSize];
    if (!ReadDecoded(field, sizeof(field))) {
        NTW_LOG(0) << "network error while reading status message\r\n";
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    switch (mtp[0]) {
    case ntw::NTW_STATUS_PEER_CONNECTED:
        m_bPeerConnected = true;
        NTW_LOG(2) << "peer connected\r\n";
        break;
    case ntw::NTW_STATUS_PEER_DISCONNECTED:
        m_bPeerConnected = false;
        NTW_LOG(2) << "peer disconnected\r\n";
        break;
    case ntw::NTW_STATUS_AUTH_FAILED:
        NTW_LOG(0) << "invalid username/password\r\n";
        CloseLocked();
        return NTW_INTERFACE_RET_AUTH_FAILED;
    case ntw::NTW_STATUS_REDIRECT: {
        const DWORD length = BigEndian(field);
        // A declared length of 1..4096 is read in full so the stream stays aligned, but only its
        // first 259 bytes are checked and stored: 300 declared bytes are all read and 259 are
        // passed on.
        if (length == 0 || length > ntw::kMaxRedirectField) {
            NTW_LOG(0) << "network error while reading redirect data\r\n";
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        std::vector<BYTE> host(length);
        if (!ReadDecoded(host.data(), length)) {
            NTW_LOG(0) << "network error while reading redirect data\r\n";
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        return StoreRedirect(reinterpret_cast<const char*>(host.data()),
                             std::min<size_t>(length, ntw::kMaxRedirectHost));
    }
    default:
        break;
    }
    return NTW_INTERFACE_RET_STATUS;
}

// Dispatches on the kind byte. Keep-alive, error and status are finished here; a data header reads
// the length and CRC fields, checks them and sets up the body that ReadBody then collects.
NTW_INTERFACE_RET CNtwImpl::HandleMtpHeader(const BYTE* mtp)
{
    switch (mtp[1]) {
    case ntw::NTW_KIND_KEEP_ALIVE:
        return OnKeepAliveAnswer();
    case ntw::NTW_KIND_ERROR: {
        // The error code is little-endian in bytes 2 and 3; 0 is a soft disconnect and 401 becomes
        // AUTH_FAILED. Every code closes the link.
        const DWORD code = DWORD(mtp[2]) | (DWORD(mtp[3]) << 8);
        m_nLastServerError = code;
        if (code == 0)
            NTW_LOG(1) << "received Soft Disconnect command\r\n";
        else
            NTW_LOG(0) << "received server error " << code << "\r\n";
        CloseLocked();
        return code == 401 ? NTW_INTERFACE_RET_AUTH_FAILED : NTW_INTERFACE_RET_SERVER_ERROR;
    }
    case ntw::NTW_KIND_STATUS:
        return HandleStatus(mtp);
    case ntw::NTW_KIND_DATA:
        break;
    default:
        NTW_LOG(0) << "Unknown header\r\n";
        NTW_LOG(0) << "MTP " << static_cast<unsigned>(mtp[0]) << " " << static_cast<unsigned>(mtp[1]) << " "
                   << static_cast<unsigned>(mtp[2]) << " " << static_cast<unsigned>(mtp[3]) << "\r\n";
        // Nothing tells where the next message starts.
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }

    // A data message means the peer is present, even without a status message.
    m_bPeerConnected = true;
    if (mtp[2] == 1)
        MarkJ2ME();
    BYTE fields[12];
    if (!ReadDecoded(fields, sizeof(fields))) {
        NTW_LOG(0) << "network error while reading message header\r\n";
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    const DWORD length = BigEndian(fields);
    const DWORD headerCrc = LittleEndian(fields + 4);
    BYTE first8[8];
    // The header CRC covers the MTP header and the length field, 8 bytes in wire order.
    std::memcpy(first8, mtp, 4);
    std::memcpy(first8 + 4, fields, 4);
    // From a J2ME peer a non-zero header CRC field is its connection tag and is not checked; a
    // zero field goes through the normal CRC check.
    if (m_bJ2ME && headerCrc != 0) {
        m_nConnectionTag = headerCrc;
    } else if (headerCrc != ntw::HeaderCrc(first8)) {
        // The length cannot be trusted, so the stream cannot be followed further.
        NTW_LOG(0) << "*** wrong header CRC\r\n";
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    const DWORD bodyCrc = LittleEndian(fields + 8);
    // A J2ME peer's body CRC field holds message flags; bit 1 switches compression off in both
    // directions.
    if (m_bJ2ME)
        m_nMessageFlags = bodyCrc;
    // The length counts the two 4-byte CRC fields plus the body: 108 gives a 100-byte body, and
    // anything below 8 is refused.
    if (length < ntw::kLengthOverhead) {
        NTW_LOG(0) << "broken message: length " << length << "\r\n";
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    const DWORD expected = length - ntw::kLengthOverhead;
    const ULONGLONG limit = ntw::kMaxBodyLength + (m_bJ2ME ? ntw::kJ2meExtraSize : 0);
    if (expected > limit) {
        NTW_LOG(0) << "message refused, size " << expected << "\r\n";
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    NTW_LOG(3) << "message parsed, size " << expected << " checksum " << bodyCrc << "\r\n";
    // The body is read by ReadBody, in this call or in later ones.
    m_bPartial = true;
    m_nExpected = expected;
    m_nBodyCrc = bodyCrc;
    m_partial.clear();
    return NTW_INTERFACE_RET_NO_MESSAGE;
}

// Reads the start of the next message. On a direct link it looks for an MTP header; anything else,
// and every reply while SOCKS or an HTTP proxy or tunnel is in play, goes to ParseResponse.
// haveMtp set means mtp is to be handled as an MTP header.
NTW_INTERFACE_RET CNtwImpl::ReadHead(BYTE* mtp, bool& haveMtp, DWORD waiting)
{
    haveMtp = false;
    // A SOCKS request is out and the reply to stage 1..3 is due; it never holds an MTP header.
    const bool socksPending = (m_nProxyMode == 4 || m_nProxyMode == 5) && m_bSocksRequested && m_nSocksContinue >= 1 &&
                              m_nSocksContinue <= 3;
    if (!socksPending && !m_pNet->IsChunked()) {
        // A direct link: status messages start with their status code, which
        // the HTTP head parser does not take for an MTP header.
        LONG got = 0;
        if (!m_pNet->Read(reinterpret_cast<char*>(mtp), 1, &got) || got != 1) {
            NTW_LOG(0) << "network error while reading message header\r\n";
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        DWORD have = 1;
        // Only 0, 1, 4 and 5 can open an MTP header; any other first byte, such as the "H" of an
        // HTTP status line, is given back at once.
        if (mtp[0] == 0 || mtp[0] == 1 || mtp[0] == ntw::NTW_STATUS_AUTH_FAILED || mtp[0] == ntw::NTW_STATUS_REDIRECT) {
            while (have < ntw::kMtpHeaderSize) {
                if (!m_pNet->Read(reinterpret_cast<char*>(mtp + have), ntw::kMtpHeaderSize - have, &got) || got <= 0) {
                    NTW_LOG(0) << "network error while reading message header\r\n";
                    CloseLocked();
                    return NTW_INTERFACE_RET_ERROR;
                }
                have += static_cast<DWORD>(got);
            }
            if (ntw::IsMtpHeader(mtp)) {
                haveMtp = true;
                return NTW_INTERFACE_RET_OK;
            }
        }
        // Every byte read is given back, so ParseResponse sees the stream from its true start.
        m_pNet->Unread(mtp, have);
    }

    LONG flags = 0;
    DWORD consumed = 0;
    DWORD serverCode = 0;
    char location[ntw::kMaxRedirectHost + 1] = {};
    const LONG stageBefore = m_nSocksContinue;
    // The waiting count is capped to fit a LONG.
    const LONG available = static_cast<LONG>(std::min<DWORD>(waiting, 0x7FFFFFFF));
    // The whole proxy or HTTP answer head within one response time-out.
    m_pNet->SetHeadTimeout(m_nResponseTimeout);
    const bool ok = m_pNet->ParseResponse(REQUEST_TYPE_POST, mtp, available, m_nSocksContinue, flags, location,
                                          consumed, &serverCode, sizeof(location));
    NTW_LOG(3) << "response headers parsed, dwPeek == " << waiting << ", m_nSocksContinue == " << m_nSocksContinue
               << ", result " << static_cast<int>(ok) << ", nFlags " << flags << " length " << consumed << "\r\n";
    if (!ok) {
        // A Basic 407 to the first CONNECT, with credentials set, is retried once with them; the
        // state is then HS_BASIC_CONNECT_SENT, so a second 407 ends in PROXY_AUTH_REQUIRED. A
        // SOCKS refusal ends there at once.
        if (flags & (HTTP_FLAG_AUTH_BASIC | HTTP_FLAG_AUTH_NTLM | HTTP_FLAG_PROXY_AUTH_OTHER)) {
            if (socksPending) {
                NTW_LOG(0) << "SOCKS proxy refused the user name or password\r\n";
                CloseLocked();
                return NTW_INTERFACE_RET_PROXY_AUTH_REQUIRED;
            }
            if ((flags & HTTP_FLAG_AUTH_BASIC) && m_nState == HS_CONNECT_SENT && m_bProxyCredentials) {
                m_nState = HS_BASIC_RETRY;
                const NTW_INTERFACE_RET r = SendAuthHeaderLocked();
                return r == NTW_INTERFACE_RET_OK ? NTW_INTERFACE_RET_NO_MESSAGE : r;
            }
            if ((flags & HTTP_FLAG_AUTH_NTLM) && (m_nState == HS_CONNECT_SENT || m_nState == HS_NTLM_SENT)) {
                // SendAuthHeaderLocked refuses both NTLM states, so this path ends in an error and
                // a closed link.
                m_nState = m_nState == HS_CONNECT_SENT ? HS_NTLM_NEGOTIATE : HS_NTLM_RESPONSE;
                const NTW_INTERFACE_RET r = SendAuthHeaderLocked();
                return r == NTW_INTERFACE_RET_OK ? NTW_INTERFACE_RET_NO_MESSAGE : r;
            }
            NTW_LOG(0) << "proxy authentication required\r\n";
            CloseLocked();
            return NTW_INTERFACE_RET_PROXY_AUTH_REQUIRED;
        }
        if (flags & HTTP_FLAG_UNAUTHORIZED) {
            NTW_LOG(0) << "invalid username/password\r\n";
            CloseLocked();
            return NTW_INTERFACE_RET_AUTH_FAILED;
        }
        if (flags & HTTP_FLAG_SERVER_ERROR) {
            NTW_LOG(0) << "critical server error received, code " << serverCode << "\r\n";
            m_nLastServerError = serverCode;
            CloseLocked();
            return NTW_INTERFACE_RET_SERVER_ERROR;
        }
        // The redirect target comes from the HTTP answer; the location buffer is zero-filled, so
        // strlen finds its end.
        if (flags & HTTP_FLAG_REDIRECT)
            return StoreRedirect(location, std::strlen(location));
        NTW_LOG(0) << (socksPending ? "SOCKS proxy refused the connection\r\n" : "cannot parse the response\r\n");
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    if (socksPending) {
        // The stage must have moved on and stay within 1..4; a reply that leaves it unchanged
        // answers no request of ours.
        if (m_nSocksContinue == stageBefore || m_nSocksContinue < 1 || m_nSocksContinue > 4) {
            NTW_LOG(0) << "SOCKS proxy answered out of turn\r\n";
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        // At stage 4 SendSocksStep sends the login, which is when the state becomes HS_LOGIN_SENT.
        NTW_INTERFACE_RET r = SendSocksStep();
        if (r == NTW_INTERFACE_RET_OK && m_nSocksContinue == 4)
            m_nState = HS_LOGIN_SENT;
        if (r != NTW_INTERFACE_RET_OK) {
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        return NTW_INTERFACE_RET_NO_MESSAGE;
    }
    const bool awaitingTunnel = m_nState == HS_CONNECT_SENT || m_nState == HS_BASIC_CONNECT_SENT;
    // Tunnel ready, or a bodiless answer while waiting for the tunnel: the next step, the login,
    // goes out now.
    if ((flags & HTTP_FLAG_TUNNEL_READY) || (awaitingTunnel && (flags & HTTP_FLAG_NO_MESSAGE))) {
        NTW_LOG(2) << "connection to HTTP proxy established\r\n";
        const NTW_INTERFACE_RET r = SendAuthHeaderLocked();
        return r == NTW_INTERFACE_RET_OK ? NTW_INTERFACE_RET_NO_MESSAGE : r;
    }
    if (flags & HTTP_FLAG_CHUNK_END)
        return NTW_INTERFACE_RET_NO_MESSAGE;
    // A bodiless HTTP answer is the reply to a keep-alive GET.
    if (flags & HTTP_FLAG_NO_MESSAGE)
        return OnKeepAliveAnswer();
    haveMtp = true;
    return NTW_INTERFACE_RET_OK;
}

// Adds pieces of up to 10240 bytes while bytes are waiting and returns NO_MESSAGE to resume on a
// later call; 25000 expected bytes come in as 10240, 10240 and 4520. The whole body is then
// checked, decrypted and copied to m_received, whose pointer stays valid until ReleaseMessage or
// the next message.
NTW_INTERFACE_RET CNtwImpl::ReadBody(unsigned char*& data, DWORD& length)
{
    while (m_partial.size() < m_nExpected) {
        const DWORD waiting = m_pNet->Peek();
        if (waiting == 0xFFFFFFFFu) {
            NTW_LOG(0) << "Peek() error\r\n";
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        if (waiting == 0)
            return NTW_INTERFACE_RET_NO_MESSAGE;   // the rest comes with a later call
        const DWORD have = static_cast<DWORD>(m_partial.size());
        const DWORD piece = std::min<DWORD>(ntw::kReadPiece, m_nExpected - have);
        try {
            m_partial.resize(have + piece);
        } catch (const std::bad_alloc&) {
            NTW_LOG(0) << "Insufficient memory for the message\r\n";
            ResetPartial();
            CloseLocked();
            return NTW_INTERFACE_RET_NO_MEMORY;
        }
        LONG got = 0;
        if (!m_pNet->Read(reinterpret_cast<char*>(m_partial.data() + have), piece, &got) || got <= 0 ||
            static_cast<DWORD>(got) > piece) {
            NTW_LOG(0) << "network error while reading message\r\n";
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        DWORD count = 2;
        if (m_pNet->IsChunked())
            NTW_LOG(3) << "skipping chunked-transfer headers\r\n";
        if (!m_pNet->SkipChunkHeaders(m_partial.data() + have, got, count) || count > static_cast<DWORD>(got)) {
            NTW_LOG(0) << "broken chunked transfer coding\r\n";
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        // Shrinks to what SkipChunkHeaders kept, so chunk framing never enters the body.
        m_partial.resize(have + count);
    }

    const DWORD skip = m_bJ2ME ? ntw::kJ2meExtraSize : 0;
    // A wrong body CRC drops only this message; the length was valid, so the stream stays aligned
    // and the link stays open.
    if (!m_bJ2ME && CCrc32::Update(0, m_partial.data(), m_partial.size()) != m_nBodyCrc) {
        NTW_LOG(0) << "*** wrong payload CRC\r\n";
        ResetPartial();
        return NTW_INTERFACE_RET_NO_MESSAGE;
    }
    if (m_partial.size() < skip) {
        NTW_LOG(0) << "broken message: size " << static_cast<unsigned>(m_partial.size()) << "\r\n";
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    const bool compressed = !(m_bJ2ME && (m_nMessageFlags & 1) != 0 && m_nConnectionTag != 0);
    unsigned char* out = nullptr;
    LONG outLength = static_cast<LONG>(m_partial.size() - skip);
    // Counted for traffic as the 16-byte header plus the body as received (J2ME extra bytes
    // included).
    const DWORD messageSize = ntw::kDataHeaderSize + static_cast<DWORD>(m_partial.size());
    const int rc = m_EncComp.DecompressAndDecrypt(m_sPassword, m_partial.data() + skip, out, outLength,
                                                  compressed ? 1 : 0);
    // The message is lost but the link stays open.
    if (rc == ENC_COMP_ERR_MEMORY) {
        NTW_LOG(0) << "Insufficient memory in DecompressAndDecrypt()\r\n";
        m_EncComp.FreeDecBuffers();
        ResetPartial();
        return NTW_INTERFACE_RET_NO_MEMORY;
    }
    if (rc != ENC_COMP_OK) {
        NTW_LOG(0) << "*** DecompressAndDecrypt() failed\r\n";
        NTW_LOG(0) << "password could have changed... or anything else... \r\n";
        m_EncComp.FreeDecBuffers();
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    if (m_pTraffic)
        m_pTraffic->OnTraffic(messageSize, 0);
    try {
        m_received.assign(out, out + outLength);
        // reserve(1) makes data() point to storage even when the decrypted message is empty.
        m_received.reserve(1);
    } catch (const std::bad_alloc&) {
        NTW_LOG(0) << "error - ReallocBuffer\r\n";
        m_EncComp.FreeDecBuffers();
        ResetPartial();
        return NTW_INTERFACE_RET_ERROR;
    }
    m_EncComp.FreeDecBuffers();
    ResetPartial();
    data = m_received.data();
    length = static_cast<DWORD>(m_received.size());
    return NTW_INTERFACE_RET_OK;
}

// Outputs are cleared first, so every result but OK leaves them null and 0.
NTW_INTERFACE_RET CNtwImpl::GetMessage(unsigned char*& data, DWORD& length)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    data = nullptr;
    length = 0;
    return GetMessageLocked(data, length);
}

// With nothing waiting it checks for a dead or dropped link; otherwise it reads a message head
// unless a body is under way, then continues with the body.
NTW_INTERFACE_RET CNtwImpl::GetMessageLocked(unsigned char*& data, DWORD& length)
{
    if (!m_pNet) {
        NTW_LOG(0) << "**** intenal error\r\n";
        return NTW_INTERFACE_RET_ERROR;
    }
    DWORD waiting = m_pNet->Peek();
    // The special server account waits up to 10 s for data before treating the line as idle.
    if (waiting == 0 && IsServerMode() && m_pAccount && m_pAccount->GetLocal() == kSpecialServerAccount) {
        for (DWORD waited = 0; waited < kServerPollMs && waiting == 0; waited += kServerPollStepMs) {
            plat::SleepMs(kServerPollStepMs);
            waiting = m_pNet->Peek();
        }
    }
    if (waiting == 0xFFFFFFFFu) {
        NTW_LOG(0) << "Peek() error\r\n";
        CloseLocked();
        return NTW_INTERFACE_RET_ERROR;
    }
    if (waiting == 0) {
        if (IsTimedOut()) {
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        CRMSocket* socket = m_pNet->GetSocket();
        if (socket && socket->IsConnectionDropped()) {
            NTW_LOG(0) << "connection closed by the peer\r\n";
            CloseLocked();
            return NTW_INTERFACE_RET_ERROR;
        }
        return NTW_INTERFACE_RET_NO_MESSAGE;
    }
    // Any waiting byte counts as a response for IsTimedOut.
    m_nLastResponse = plat::TickCount();
    m_bResponseSeen = true;

    if (!m_bPartial) {
        BYTE mtp[ntw::kMtpHeaderSize] = {};
        bool haveMtp = false;
        NTW_INTERFACE_RET r = ReadHead(mtp, haveMtp, waiting);
        if (!haveMtp)
            return r;
        r = HandleMtpHeader(mtp);
        // Keep-alive, status and error headers end here with their own result; a data header goes
        // on to ReadBody in the same call.
        if (!m_bPartial)
            return r;
    }
    return ReadBody(data, length);
}

// Frees the last received message; the pointer GetMessage returned must not be used afterwards.
NTW_INTERFACE_RET CNtwImpl::ReleaseMessage()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_received.clear();
    m_received.shrink_to_fit();
    return NTW_INTERFACE_RET_OK;
}

// ----- state -----

bool CNtwImpl::IsPeerConnected()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_bPeerConnected;
}

// True while a message body is under reassembly.
bool CNtwImpl::HasPendingData()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_bPartial;
}

bool CNtwImpl::IsReadable()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Without a client it reports readable; GetMessage then returns an error at once.
    return m_pNet ? m_pNet->IsReadable() : true;
}

bool CNtwImpl::IsJ2MEClient()
{
    // Read without the lock.
    return m_bJ2ME;
}

void CNtwImpl::SetAccount(CMAAccount* account)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_pAccount = account;
}

void CNtwImpl::SetConnectionTag(DWORD tag)
{
    // Used by PutMessage in the J2ME header and in its compression rule; set without the lock.
    m_nConnectionTag = tag;
}

DWORD CNtwImpl::GetConnectionTag()
{
    return m_nConnectionTag;
}

// Resolves the redirect target or the default server address to IPv4 in network order, ignoring
// the per-type hosts. False, with ip 0, when the text does not split, the name does not resolve or
// the address cannot be read.
bool CNtwImpl::GetServerAddress(DWORD& ip)
{
    ip = 0;
    InitSettings init;
    ReadInitSettings(init, m_sSettingsDir);
    CurrentSettings current;
    ReadCurrentSettings(current, m_sSettingsDir);
    const WCHAR* value = current.RedirectedTo[0] != 0 ? current.RedirectedTo : init.ServerAddress;
    CRMString host;
    DWORD port = 0;
    if (!SplitServerHost(value, host, port))
        return false;
    const std::string ansi = AnsiOf(host);
    CRMHostResolver resolver;
    char dotted[16] = {};
    if (!resolver.GetIPByName(ansi.c_str(), dotted))
        return false;
    const DWORD address = CRMUtils::inet_addr(dotted);
    if (address == 0xFFFFFFFFu)
        return false;
    ip = address;
    return true;
}
