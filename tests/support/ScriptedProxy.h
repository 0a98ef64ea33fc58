// CScriptedProxy: a small fake proxy on 127.0.0.1 for the answers the real
// proxies of CLocalProxy do not give.
//
//   StartScript(answers)  every accepted connection reads request heads (up to
//                         the blank line) and answers the n-th head of that
//                         connection with answers[n] verbatim; after the last
//                         answer the connection is kept until the peer closes
//                         it, a further head closes it. Used for a 407 that
//                         offers only NTLM, or only an unknown scheme.
//   StartSocks4aRelay()   a SOCKS4/SOCKS4a proxy without authentication: it
//                         resolves a SOCKS4a host name itself (the names added
//                         with AddHostAlias first, then the system resolver),
//                         connects, answers 0x5A (0x5B on failure) and relays
//                         both ways until both sides are done.
//
// Requests() lists what arrived, in order: the request heads for a script, and
// "SOCKS4 a.b.c.d:port user=U" or "SOCKS4a name:port user=U" for the relay.
//
// Threads: the proxy runs an accepting thread and one thread per connection;
// Stop (and the destructor) ends and joins them all. The public operations
// may be called from any one test thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace proxytest {

class CScriptedProxy {
public:
    CScriptedProxy() = default;
    ~CScriptedProxy();
    CScriptedProxy(const CScriptedProxy&) = delete;
    CScriptedProxy& operator=(const CScriptedProxy&) = delete;

    // Listen on a free loopback port; false when no socket could be had.
    bool StartScript(std::vector<std::string> answers);
    bool StartSocks4aRelay();
    // Relay only: `name` resolves to 127.0.0.1 without asking the resolver.
    // Call before the relay is used.
    void AddHostAlias(const std::string& name);
    void Stop();

    uint16_t Port() const { return m_nPort; }
    std::vector<std::string> Requests() const;
    int Connections() const { return m_nConnections.load(); }

private:
    enum class EMode { Script, Socks4aRelay };
    bool Listen(EMode mode);
    void AcceptLoop();
    void Serve(int fd);
    void ServeScript(int fd);
    void ServeSocks4(int fd);
    void Record(std::string line);

    EMode m_eMode = EMode::Script;
    std::vector<std::string> m_aAnswers;
    std::set<std::string> m_aliases;
    int m_listenFd = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nConnections{0};
    std::thread m_acceptThread;
    mutable std::mutex m_lock;  // guards m_aliases, m_threads, m_fds, m_requests
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds;  // connection descriptors still open, for Stop
    std::vector<std::string> m_requests;
};

}  // namespace proxytest
