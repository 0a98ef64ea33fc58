/*
 * Serves an in-process proxy on a kernel-chosen loopback port, with one thread per connection. In
 * one mode it answers each HTTP head with the next canned reply; in the other it acts as a
 * SOCKS4/4a server that connects onward and relays. Every open descriptor is tracked in m_fds and
 * each request seen is appended to m_requests, both under m_lock. Stop sets m_bStop, joins the
 * accept thread, shuts down the tracked descriptors so blocked reads end, and joins the connection
 * threads; each Start call runs it first.
 */
#include "ScriptedProxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "LocalProxy.h"

namespace proxytest {

namespace {

// Time limit for each wait in every read and write here.
constexpr int kIoLimitMs = 5000;
constexpr size_t kSocksFieldMax = 255;  // user id or host name, without the NUL

// Reads a NUL-terminated field of at most kSocksFieldMax bytes.
bool RecvCString(int fd, std::string& out)
{
    // A field that reaches 255 bytes without a NUL fails instead of growing further.
    out.clear();
    for (;;) {
        char c = 0;
        if (!RecvExact(fd, &c, 1, kIoLimitMs))
            return false;
        if (c == '\0')
            return true;
        if (out.size() == kSocksFieldMax)
            return false;
        out += c;
    }
}

// A plain blocking connect with no time limit of its own.
int ConnectIPv4(uint32_t addressNetworkOrder, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = addressNetworkOrder;
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

CScriptedProxy::~CScriptedProxy()
{
    Stop();
}

bool CScriptedProxy::StartScript(std::vector<std::string> answers)
{
    Stop();
    m_aAnswers = std::move(answers);
    return Listen(EMode::Script);
}

bool CScriptedProxy::StartSocks4aRelay()
{
    Stop();
    return Listen(EMode::Socks4aRelay);
}

void CScriptedProxy::AddHostAlias(const std::string& name)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_aliases.insert(name);
}

bool CScriptedProxy::Listen(EMode mode)
{
    // The stop flag, connection count and recorded requests are reset for each start; the aliases
    // are not.
    m_eMode = mode;
    m_bStop = false;
    m_nConnections = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_requests.clear();
    }
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // A zero sin_port lets the kernel pick the port, which getsockname reads back.
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_listenFd, 16) != 0 ||
        getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_nPort = ntohs(addr.sin_port);
    // Started only after m_nPort is set, so the port is known before any connection is served.
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void CScriptedProxy::AcceptLoop()
{
    while (!m_bStop.load()) {
        pollfd p{m_listenFd, POLLIN, 0};
        // The 50 ms poll lets the loop notice m_bStop soon after Stop sets it.
        if (poll(&p, 1, 50) != 1)
            continue;
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_nConnections;
        // The descriptor and its thread are added under one lock, so Stop's swap always sees both.
        std::lock_guard<std::mutex> g(m_lock);
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd] { Serve(fd); });
    }
}

void CScriptedProxy::Serve(int fd)
{
    if (m_eMode == EMode::Script)
        ServeScript(fd);
    else
        ServeSocks4(fd);
    std::lock_guard<std::mutex> g(m_lock);
    // The descriptor leaves m_fds under the lock before it is closed, so Stop never shuts down a
    // number that is closed or reused.
    m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), fd), m_fds.end());
    close(fd);
}

void CScriptedProxy::Record(std::string line)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_requests.push_back(std::move(line));
}

void CScriptedProxy::ServeScript(int fd)
{
    // n counts heads on this connection, and head n gets m_aAnswers[n]: with two answers, a third
    // head is recorded and then the connection closes.
    for (size_t n = 0; !m_bStop.load(); ++n) {
        std::string head;
        // Wait for the next head as long as the peer keeps the connection.
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, 50);
        if (r == 0)
            continue;
        if (r < 0 || !RecvHead(fd, head, kIoLimitMs))
            return;
        Record(head);
        if (n >= m_aAnswers.size())
            return;
        if (!SendAll(fd, m_aAnswers[n].data(), m_aAnswers[n].size(), kIoLimitMs))
            return;
    }
}

void CScriptedProxy::ServeSocks4(int fd)
{
    unsigned char req[8];
    std::string user, host;
    if (!RecvExact(fd, req, sizeof(req), kIoLimitMs) || req[0] != 4 || !RecvCString(fd, user))
        return;
    // DSTPORT is big-endian: bytes 0x1F 0x90 give 8080.
    const uint16_t port = static_cast<uint16_t>(req[2] << 8 | req[3]);
    uint32_t address = 0;
    std::memcpy(&address, req + 4, 4);  // network order
    const uint32_t hostOrder = ntohl(address);
    // An address of 0.0.0.x with x non-zero marks SOCKS4a, so a host name follows the user id.
    const bool socks4a = hostOrder != 0 && hostOrder <= 0xFF;  // 0.0.0.x, x != 0
    std::string line;
    if (socks4a) {
        if (!RecvCString(fd, host))
            return;
        line = "SOCKS4a " + host + ":" + std::to_string(port) + " user=" + user;
        bool alias = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            alias = m_aliases.count(host) != 0;
        }
        address = 0;
        // A failed lookup leaves address at 0, which leads to a rejection below.
        if (alias) {
            address = htonl(INADDR_LOOPBACK);
        } else {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
                address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
                freeaddrinfo(res);
            }
        }
    } else {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof(text));
        line = std::string("SOCKS4 ") + text + ":" + std::to_string(port) + " user=" + user;
    }
    Record(line);
    // Only command 1 (CONNECT) with a usable address is attempted. The reply carries 0x5A for
    // granted or 0x5B for rejected, and echoes the port and address.
    const int upstream = (req[1] == 1 && address != 0) ? ConnectIPv4(address, port) : -1;
    unsigned char reply[8] = {0, static_cast<unsigned char>(upstream >= 0 ? 0x5A : 0x5B), req[2], req[3], 0, 0, 0, 0};
    std::memcpy(reply + 4, &address, 4);
    if (!SendAll(fd, reply, sizeof(reply), kIoLimitMs) || upstream < 0) {
        if (upstream >= 0)
            close(upstream);
        return;
    }
    {
        // Tracked so Stop can shut down the upstream side while Relay is running.
        std::lock_guard<std::mutex> g(m_lock);
        m_fds.push_back(upstream);
    }
    Relay(fd, upstream, m_bStop);
    std::lock_guard<std::mutex> g(m_lock);
    m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), upstream), m_fds.end());
    close(upstream);
}

void CScriptedProxy::Stop()
{
    m_bStop = true;
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    if (m_listenFd >= 0) {
        close(m_listenFd);
        m_listenFd = -1;
    }
    // The threads are joined outside the lock because each Serve takes m_lock before it ends;
    // joining while holding the lock would deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (int fd : m_fds)
            shutdown(fd, SHUT_RDWR);  // ends reads that wait; each thread closes its own
        threads.swap(m_threads);
    }
    for (auto& t : threads)
        t.join();
    m_nPort = 0;
}

std::vector<std::string> CScriptedProxy::Requests() const
{
    std::lock_guard<std::mutex> g(m_lock);
    // Returns a copy taken under the lock, so connection threads may keep appending.
    return m_requests;
}

}  // namespace proxytest
