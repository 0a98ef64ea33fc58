// CFakeSyncServer: a small synchronisation server for the transport tests. It
// plays the server's side of the transport protocol (kavrolib/Ntw/src/NtwFormat.h)
// on 127.0.0.1, on a free port, in one thread of its own.
//
// What it understands from a client, on any number of connections:
//   - the login block: checks the MD5 over encoded user, challenge and encoded
//     password against SFakeServerOptions; a good login is answered "peer
//     connected" (status 0), a bad one "invalid user name or password" (status 4);
//   - data messages: checks both CRCs, decrypts with the account password
//     (CEncComp) and records the payload; with `echo` sends it back;
//   - keep-alives (kind 3): counted and answered with a kind-3 header (on an HTTP
//     link with "HTTP/1.1 204 No Content" unless something is cued);
//   - soft disconnects and errors (kind 4): counted;
//   - HTTP requests (POST carrying the messages above, GET /docs/hovra.oct as a
//     keep-alive, absolute URLs of an HTTP proxy too). An HTTP request is
//     answered by exactly one response: what is cued and what the request
//     produced, as one "200 OK" body (Content-Length, or chunked when
//     `chunked`, split into chunks of at most 1000 bytes), else 204;
//   - so that a test can point a proxy mode straight at it, it also plays the
//     proxy: "CONNECT" gets the next of `connectAnswers` (then "200 Connection
//     established"); a SOCKS4/4a request and a SOCKS5 exchange (RFC 1928, RFC
//     1929 with socksUser/socksPassword when set) are granted. Their raw request
//     bytes are recorded (ProxyRequests).
//
// Cues (any thread): queued and sent to the newest connection. On a raw link
// they are written at once (once the link has shown it is raw); on an HTTP link
// they go out with the answer to the next request. A cued HTTP head (CueHttpHead)
// is sent as it stands, on an HTTP link as the whole answer to the next request.
//
// Observations (any thread) are snapshots; WaitFor polls a condition.
//
// Threads: the object is owned by one test thread. Start/Stop on that thread;
// the destructor stops the server thread and closes every socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/RMString.h"
#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "kavrolib/Ntw/src/NtwInterface.h"
#include "kavrolib/src/Settings.h"

namespace ntwtest {

using Bytes = std::vector<uint8_t>;

struct SFakeServerOptions {
    std::string user = "user@example.com";   // ANSI bytes the login must name
    std::string password = "secret";          // account password (the AES key)
    std::string keyFillCycle;                 // empty: the default cycle
    bool answerPeerConnected = true;          // status 0 after a good login
    bool echo = false;                        // send every received payload back
    bool answerKeepAlives = true;             // a raw keep-alive gets a kind-3 answer
    bool chunked = false;                     // HTTP answers in chunked coding
    std::vector<std::string> connectAnswers;  // answers to CONNECT, in order
    std::string socksUser;                    // non-empty: SOCKS5 demands these
    std::string socksPassword;
};

class CFakeSyncServer {
public:
    explicit CFakeSyncServer(SFakeServerOptions options = {});
    ~CFakeSyncServer();
    CFakeSyncServer(const CFakeSyncServer&) = delete;
    CFakeSyncServer& operator=(const CFakeSyncServer&) = delete;

    // Binds 127.0.0.1:0, listens and starts the thread; false on failure.
    bool Start();
    void Stop();
    uint16_t Port() const { return m_port; }

    // ----- cues -----
    void CueData(const Bytes& payload);
    void CueRaw(const Bytes& bytes);            // any bytes, framed like a message
    void CueKeepAliveAnswer();
    void CueError(uint16_t code);               // kind 4; 0 is a soft disconnect
    void CueStatus(uint8_t status);             // kind 2: 0, 1, 4
    void CueRedirect(const std::string& host);  // kind 2, status 5
    void CueHttpHead(const std::string& head);  // e.g. "HTTP/1.1 401 Unauthorized\r\n\r\n"
    void CueBadHeaderCrc(const Bytes& payload);
    void CueBadPayloadCrc(const Bytes& payload);
    // Closes every open connection.
    void DropConnections();

    // ----- message builders (the server's side of the format) -----
    Bytes DataMessage(const Bytes& payload) const;
    static Bytes DataMessageWith(const Bytes& payload, const std::string& password, const std::string& cycle,
                                 bool corruptHeaderCrc, bool corruptPayloadCrc);
    static Bytes StatusMessage(uint8_t status);
    static Bytes RedirectMessage(const std::string& host);
    static Bytes ErrorMessage(uint16_t code);
    static Bytes KeepAliveMessage();

    // ----- observations -----
    int Connections() const { return m_connections.load(); }
    int GoodLogins() const { return m_goodLogins.load(); }
    int BadLogins() const { return m_badLogins.load(); }
    int KeepAlives() const { return m_keepAlives.load(); }
    int SoftDisconnects() const { return m_softDisconnects.load(); }
    int BadFrames() const { return m_badFrames.load(); }           // CRC, decryption or framing faults
    uint64_t BytesReceived() const { return m_bytesReceived.load(); }
    std::vector<Bytes> Received() const;      // decrypted payloads, in order
    size_t ReceivedCount() const;
    std::vector<std::string> RequestHeads() const;   // HTTP request heads, in order
    std::vector<Bytes> ProxyRequests() const;        // SOCKS request bytes, in order
    Bytes LastLoginBlock() const;
    // When each cued message of a raw link was written to the socket (steady
    // clock, taken as its last byte left), in the order they were cued.
    std::vector<std::chrono::steady_clock::time_point> CueWriteTimes() const;
    // Polls cond every 2 ms for up to timeoutMs (real time); its last value.
    static bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000);

private:
    struct Cue {
        bool head = false;   // a whole HTTP answer
        Bytes bytes;
    };
    enum class LinkMode { Unknown, Raw, Http };
    enum class SocksState { None, Socks5Method, Socks5Auth, Socks5Connect };
    struct Conn {
        int fd = -1;
        Bytes in;
        LinkMode mode = LinkMode::Unknown;
        SocksState socks = SocksState::None;
        bool first = true;
        uint64_t serial = 0;
    };

    void Run();
    void Accept();
    // Consumes what it can of c.in; false when the connection must close.
    bool Process(Conn& c);
    // One MTP unit at the front of data; 0 when incomplete, -1 broken, else its length.
    int64_t ProcessMtp(const uint8_t* data, size_t size, Bytes& answer);
    int64_t ProcessSocks(Conn& c);
    void FlushCues(Conn& c);
    void SendHttpAnswer(Conn& c, const Bytes& produced, bool keepAliveRequest);
    bool SendAll(int fd, const uint8_t* data, size_t size);
    void Push(Cue cue);
    void Wake();

    SFakeServerOptions m_options;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_drop{false};
    std::vector<Conn> m_conns;   // server thread only
    uint64_t m_nextSerial = 0;
    size_t m_connectAnswerIndex = 0;

    mutable std::mutex m_mutex;   // guards everything below
    std::deque<Cue> m_cues;
    std::vector<Bytes> m_received;
    std::vector<std::string> m_heads;
    std::vector<Bytes> m_proxyRequests;
    Bytes m_lastLogin;
    std::vector<std::chrono::steady_clock::time_point> m_cueWrites;

    std::atomic<int> m_connections{0};
    std::atomic<int> m_goodLogins{0};
    std::atomic<int> m_badLogins{0};
    std::atomic<int> m_keepAlives{0};
    std::atomic<int> m_softDisconnects{0};
    std::atomic<int> m_badFrames{0};
    std::atomic<uint64_t> m_bytesReceived{0};
};

// CTransportSandbox: a private temporary directory holding the settings files
// and the log of one transport under test, and an account whose user name and
// password are SFakeServerOptions' defaults (type 0, Local 7).
//
// Threads: one test thread. The destructor removes the files it knows of and
// the directory. The directory is made under `base` (a benchmark puts it on
// tmpfs).
class CTransportSandbox {
public:
    explicit CTransportSandbox(const std::string& base = "/tmp");
    ~CTransportSandbox();
    CTransportSandbox(const CTransportSandbox&) = delete;
    CTransportSandbox& operator=(const CTransportSandbox&) = delete;

    const std::string& Dir() const { return m_dir; }
    CRMString DirW() const { return CRMString(m_dir.c_str()); }
    // init_sett.txt: "ServerAddress 127.0.0.1:<port>" and then `extra` (whole lines).
    void WriteInit(uint16_t serverPort, const std::string& extra = "");
    // curr_sett.txt through WriteCurrentSettings: defaults, then `edit`.
    void WriteCurrent(const std::function<void(CurrentSettings&)>& edit);
    CurrentSettings ReadCurrent() const;
    DbgLogger& Logger() { return *m_logger; }
    // The log so far, UTF-16LE turned into bytes (low byte of each unit).
    std::string LogText() const;
    CMAAccount& Account() { return m_account; }

private:
    std::string m_dir;
    std::unique_ptr<DbgLogger> m_logger;
    CMAAccount m_account;
};

// Calls GetMessage until it returns something other than 4002 or timeoutMs
// pass; a body handed out is copied into *body (when given) and released. A
// 4000 that hands out a length without a body comes back as 4001.
NTW_INTERFACE_RET WaitGet(INtwInterface& ntw, Bytes* body = nullptr, int timeoutMs = 10000);

}  // namespace ntwtest
