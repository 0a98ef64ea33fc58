// CLocalProxy: a real proxy program started on 127.0.0.1 for the transport
// tests, with a configuration of its own in a private temporary directory.
//
// Kinds (each relays CONNECT / SOCKS requests to any loopback port):
//   HttpOpen    tinyproxy, no authentication (absolute-URL requests and CONNECT)
//   HttpBasic   tinyproxy demanding Basic credentials (user, password)
//   Socks5Auth  microsocks demanding RFC 1929 user name/password
//   SocksOpen   dante: SOCKS4 and SOCKS5 without authentication. Dante 1.4
//               does not resolve SOCKS4a host names (it connects to 0.0.0.x);
//               a SOCKS4a peer is CScriptedProxy's Socks4aRelay.
//
// Start picks a free port (bind to port 0, read it, close), writes the
// configuration, starts the program with a fixed argument vector (no shell) in
// a process group of its own, and waits until the program itself listens on
// the port (one of its descriptors is the listening socket). A port lost to
// another process in between is retried with a new one a few times. A proxy that cannot start gives a failed AssertionResult whose message
// carries the program's standard error and log, so a test fails loudly and
// never skips.
//
// Stop (and the destructor) ends the process group it started (SIGTERM, then
// SIGKILL when it lingers), reaps the program with waitpid and removes the
// temporary directory. Only the group of the started program is signalled.
//
// Threads: one test thread owns an object; it is neither copied nor moved.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace proxytest {

enum class EProxyKind { HttpOpen, HttpBasic, Socks5Auth, SocksOpen };

// The programs the kinds run; the project's install script provides them.
inline constexpr const char* kTinyproxyPath = "/usr/bin/tinyproxy";
inline constexpr const char* kMicrosocksPath = "/usr/bin/microsocks";
inline constexpr const char* kDantePath = "/usr/sbin/danted";

struct SProxyOptions {
    EProxyKind kind = EProxyKind::HttpOpen;
    // HttpBasic and Socks5Auth: the credentials the proxy accepts. Letters,
    // digits and "-_." only (they go into a configuration file or argv).
    std::string user;
    std::string password;
    // Non-zero: listen on exactly this port and do not retry elsewhere.
    uint16_t fixedPort = 0;
};

class CLocalProxy {
public:
    CLocalProxy() = default;
    ~CLocalProxy();
    CLocalProxy(const CLocalProxy&) = delete;
    CLocalProxy& operator=(const CLocalProxy&) = delete;

    // Starts the proxy and waits until it listens (at most about 10 s). A second Start stops the running proxy first.
    ::testing::AssertionResult Start(const SProxyOptions& options);
    ::testing::AssertionResult Start(EProxyKind kind, const std::string& user = {},
                                     const std::string& password = {});

    // Ends the proxy's process group and reaps it; safe to call repeatedly.
    void Stop();

    // The port it listens on (127.0.0.1); 0 when not started.
    uint16_t Port() const { return m_nPort; }
    const char* Host() const { return "127.0.0.1"; }
    bool IsRunning();
    pid_t Pid() const { return m_pid; }

    // What the program wrote to standard error and to its log file so far.
    std::string Output() const;

private:
    ::testing::AssertionResult StartOnce(const SProxyOptions& options, uint16_t port, bool& portLost);
    bool WriteConfig(const SProxyOptions& options, uint16_t port, std::string& error);
    bool Spawn(const SProxyOptions& options, uint16_t port, std::string& error);
    void KillAndReap();
    bool MakeDirectory(std::string& error);
    void RemoveDirectory();

    std::string m_sDir;  // private temporary directory, "" when none
    pid_t m_pid = -1;    // the started program, also its process group
    uint16_t m_nPort = 0;
};

// A port on 127.0.0.1 that nobody listened on a moment ago; 0 on failure.
uint16_t FindFreePort();

// Connects to 127.0.0.1:port with a time limit; a blocking descriptor
// (close-on-exec) or -1.
int ConnectLoopback(uint16_t port, int timeoutMs = 2000);

// Blocking-descriptor I/O with a time limit per wait; false on error, end of
// stream or time-out. Nothing beyond the asked-for bytes is consumed.
bool SendAll(int fd, const void* data, size_t length, int timeoutMs = 5000);
bool RecvExact(int fd, void* data, size_t length, int timeoutMs = 5000);
// Reads one byte at a time up to and including the blank line that ends an
// HTTP head (at most maxLength bytes).
bool RecvHead(int fd, std::string& head, int timeoutMs = 5000, size_t maxLength = 16384);
// Copies bytes both ways between a and b until both directions reached end of
// stream (an end on one side is passed on as a half close) or stop is set.
// Neither descriptor is closed here.
void Relay(int a, int b, const std::atomic<bool>& stop);

}  // namespace proxytest
