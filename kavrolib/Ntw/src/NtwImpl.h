// CNtwImpl: the network transport of one account. It connects to the
// synchronisation server directly, through an HTTP proxy (modes 1, 2), an HTTP
// CONNECT tunnel (3) or a SOCKS4/SOCKS5 proxy (4, 5), logs in with a challenge
// block, frames each message body (NtwFormat.h), compresses and encrypts it
// with the account password (CEncComp), keeps the link alive and understands the
// server's control messages. Result codes: NtwInterface.h.
//
// Driving it (the folder tree does this): Connect, then SendAuthHeader once;
// from then on GetMessage reads every answer and itself sends the next step of
// a proxy or SOCKS handshake (returning 4002 meanwhile). After the login the
// server answers "peer connected" (4003, IsPeerConnected() true). PutMessage,
// KeepAlive and GetMessage then exchange messages until Disconnect.
//
// Settings: every Connect reads "init_sett.txt" and "curr_sett.txt" of the
// settings directory (Settings.h): server host per account type (an optional
// ":port", 443 by default), RedirectedTo, DeviceKeepAlivePeriod, proxy fields,
// UseHttpTunneling, KeyFillCycle. A redirect writes RedirectedTo back; a failed
// TCP connect clears it. Modes 1 and 2 always wrap messages in HTTP requests.
//
// Results (NtwInterface.h): the link is closed on 4001, 4005, 4007, 4008,
// 4009 and 4011. GetMessage gives 4002 while nothing complete is there (also
// after a keep-alive answer, a handshake step, or a message dropped for a
// wrong payload CRC, which leaves the link open), 4003 after a status message.
// A wrong header CRC, an unknown kind, a length below 8 or above what the peer
// may send, and an invalid redirect target end the link with 4001: nothing
// tells where the next message would start, or the target is not a host name.
// A peer that closes the connection is noticed by the next GetMessage (4001).
//
// Threads: the owner thread (the engine controller's) calls everything;
// another thread may call Disconnect at any time. Every use of the network
// client happens under the transport's lock, so the two never use it at once
// (a Disconnect from another thread waits for a blocking read of the owner
// to end, at most the client's 30 s read limit).
//
// Ownership: the logger, plug-in manager, UI access, account and traffic sink
// stay the caller's and must outlive the transport; any of them may be null
// (no plug-in manager: client mode without external socket; no UI access: no
// connection manager to ask). The body handed out by GetMessage stays the
// transport's until ReleaseMessage or the next GetMessage.
//
// Secrets: the account and proxy passwords never reach a log line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/RMString.h"
#include "Platform/PlatformTypes.h"
#include "kavrolib/Ntw/src/EncComp.h"
#include "kavrolib/Ntw/src/NtwInterface.h"

class CHTTPClient;
class CNtwClient;
class CRMSyncObject;
class DbgLogger;
class IMAUIAccess;
class IPlugInManager;
class INtwTrafficSink;

class CNtwImpl : public INtwInterface {
public:
    // Handshake states (SendAuthHeader).
    enum : LONG {
        HS_START = 0,
        HS_CONNECT_SENT = 1,
        HS_LOGIN_SENT = 2,
        HS_NTLM_NEGOTIATE = 3,
        HS_NTLM_SENT = 4,
        HS_NTLM_RESPONSE = 5,
        HS_NTLM_DONE = 6,
        HS_BASIC_RETRY = 7,
        HS_BASIC_CONNECT_SENT = 8,
    };

    // dataDir: the engine's data directory; settingsDir: where the settings
    // files are (empty: dataDir). The dispatcher passes itself for plugIns and ui.
    CNtwImpl(DbgLogger* logger, IPlugInManager* plugIns, IMAUIAccess* ui, const CRMString& dataDir,
             const CRMString& settingsDir, CMAAccount* account, INtwTrafficSink* traffic);
    ~CNtwImpl() override;
    CNtwImpl(const CNtwImpl&) = delete;
    CNtwImpl& operator=(const CNtwImpl&) = delete;

    NTW_INTERFACE_RET GetMessage(unsigned char*& data, DWORD& length) override;
    NTW_INTERFACE_RET ReleaseMessage() override;
    NTW_INTERFACE_RET PutMessage(const unsigned char* data, DWORD length) override;
    NTW_INTERFACE_RET Connect(void* context) override;
    NTW_INTERFACE_RET Disconnect(bool skipSoftDisconnect) override;
    NTW_INTERFACE_RET KeepAlive() override;
    NTW_INTERFACE_RET SendAuthHeader() override;
    bool IsPeerConnected() override;
    bool HasPendingData() override;
    bool IsReadable() override;
    bool IsJ2MEClient() override;
    void SetAccount(CMAAccount* account) override;
    void SetConnectionTag(DWORD tag) override;
    DWORD GetConnectionTag() override;
    bool GetServerAddress(DWORD& ip) override;

    // The waiter woken when data becomes readable on the connection (this one and
    // every later one); not owned, null takes it back. Owner thread.
    void SetReadableWaiter(CRMSyncObject* waiter);

    // State that callers and tests observe.
    bool IsConnected();                                   // a network client exists
    DWORD GetResponseTimeout() const { return m_nResponseTimeout; }
    DWORD GetKeepAlivePeriod() const { return m_nKeepAlivePeriod; }
    DWORD GetLastServerError() const { return m_nLastServerError; }
    LONG GetHandshakeState() const { return m_nState; }
    LONG GetProxyMode() const { return m_nProxyMode; }
    bool IsHttpTunneling() const { return m_bHttpTunneling; }
    const CRMString& GetServerHost() const { return m_sServerHost; }
    DWORD GetServerPort() const { return m_nServerPort; }

private:
    NTW_INTERFACE_RET GetMessageLocked(unsigned char*& data, DWORD& length);
    NTW_INTERFACE_RET PutMessageLocked(const unsigned char* data, DWORD length);
    NTW_INTERFACE_RET SendAuthHeaderLocked();
    NTW_INTERFACE_RET KeepAliveLocked();
    // Closes without the soft disconnect; the lock is held.
    void CloseLocked();
    void ReadSettings();
    bool OpenClient(const char* host, DWORD port);
    // One write of all bytes; false on failure.
    bool WriteAll(const BYTE* data, DWORD length);
    NTW_INTERFACE_RET SendLogin();
    NTW_INTERFACE_RET SendConnect(bool withCredentials);
    NTW_INTERFACE_RET SendSocksStep();
    // Reads exactly n payload bytes after the MTP header, chunk framing removed.
    bool ReadDecoded(BYTE* out, DWORD n);
    // What precedes a message: SOCKS replies, HTTP heads, or an MTP header
    // (haveMtp). waiting: the bytes Peek saw.
    NTW_INTERFACE_RET ReadHead(BYTE* mtp, bool& haveMtp, DWORD waiting);
    void MarkJ2ME();
    NTW_INTERFACE_RET HandleMtpHeader(const BYTE* mtp);
    NTW_INTERFACE_RET HandleStatus(const BYTE* mtp);
    NTW_INTERFACE_RET ReadBody(unsigned char*& data, DWORD& length);
    NTW_INTERFACE_RET StoreRedirect(const char* target, size_t length);
    NTW_INTERFACE_RET OnKeepAliveAnswer();
    bool IsTimedOut();
    bool FormatHead(char* out, size_t size, int kind, DWORD contentLength, bool connectWithCredentials, int& len);
    bool IsServerMode() const;
    DbgLogger& Log(int level, const char* file, int line);
    void ResetPartial();
    std::string AnsiOf(const CRMString& text) const;

    DbgLogger* m_pLogger;
    IPlugInManager* m_pPlugIns;
    IMAUIAccess* m_pUi;
    CRMString m_sDataDir;
    CRMString m_sSettingsDir;
    CMAAccount* m_pAccount;
    INtwTrafficSink* m_pTraffic;
    CRMSyncObject* m_pReadableWaiter = nullptr;

    // Lock order: m_lock, then m_netMutex. m_lock guards every use of m_pNet
    // and the connection state; m_netMutex guards only the pointer's lifetime,
    // so that Disconnect from another thread can Cancel a blocked read.
    std::recursive_mutex m_lock;
    std::mutex m_netMutex;
    CNtwClient* m_pNet = nullptr;
    void* m_pConnection = nullptr;
    bool m_bWireless = false;   // ConnectWireless succeeded; DisconnectWireless owed

    CRMString m_sServerHost;
    DWORD m_nServerPort = 443;
    LONG m_nProxyMode = 0;
    CRMString m_sProxyHost;
    DWORD m_nProxyPort = 0;
    CRMString m_sProxyDomain;
    CRMString m_sProxyUser;
    CRMString m_sProxyPassword;
    bool m_bProxyCredentials = false;
    bool m_bHttpTunneling = false;
    CRMString m_sUser;
    CRMString m_sPassword;
    unsigned m_nExternalSocket = 0xFFFFFFFFu;

    LONG m_nState = HS_START;
    LONG m_nSocksContinue = 1;
    bool m_bSocksRequested = false;
    bool m_bPeerConnected = false;
    bool m_bJ2ME = false;
    DWORD m_nConnectionTag = 0;
    DWORD m_nMessageFlags = 0;

    DWORD m_nLastKeepAliveTicks = 0;
    DWORD m_nLastResponse = 0;
    bool m_bKeepAliveSent = false;
    bool m_bResponseSeen = false;
    ULONGLONG m_nLastKeepAliveTime = 0;   // seconds
    DWORD m_nKeepAlivePeriod = 150000;
    DWORD m_nResponseTimeout = 20000;
    DWORD m_nLastServerError = 0;

    // The message being read: its expected body and what has arrived.
    bool m_bPartial = false;
    DWORD m_nExpected = 0;
    DWORD m_nBodyCrc = 0;
    std::vector<BYTE> m_partial;

    std::vector<BYTE> m_received;   // handed to the caller
    std::vector<BYTE> m_send;
    CEncComp m_EncComp;
};
