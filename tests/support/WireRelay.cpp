/*
 * Relays each loopback connection to the target port while feeding both directions to the
 * connection's two CWireCheck decoders. Start binds a free loopback port and starts AcceptLoop,
 * which opens the server-side socket for each client and starts a Serve thread that copies and
 * decodes bytes under m_lock. The query methods take the same lock, so they can be read while
 * traffic flows. Stop sets m_stop, which both loops check at least every 20 ms, and connections
 * stay in m_conns until the relay is destroyed, so their indices stay stable.
 */
#include "WireRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

namespace wirecheck {

CWireRelay::CWireRelay(uint16_t targetPort, SOptions options) : m_target(targetPort), m_options(std::move(options)) {}

CWireRelay::~CWireRelay() { Stop(); }

bool CWireRelay::Start()
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return false;
    // The zero-initialised port asks the kernel for a free one; getsockname then reads back the
    // port it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_listenFd, 64) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_accept = std::thread([this] { AcceptLoop(); });
    return true;
}

void CWireRelay::Stop()
{
    // The accept thread is joined first, so m_conns can no longer grow while the connection
    // threads are gathered.
    m_stop = true;
    if (m_accept.joinable())
        m_accept.join();
    // Threads are moved out under the lock but joined outside it, because each Serve takes m_lock
    // to feed and finish its decoders and would block forever otherwise.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& c : m_conns)
            if (c->thread.joinable())
                threads.push_back(std::move(c->thread));
    }
    for (std::thread& t : threads)
        t.join();
    // A second Stop, such as from the destructor, finds nothing joinable and the socket already
    // reset to -1.
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

void CWireRelay::AcceptLoop()
{
    while (!m_stop) {
        pollfd p{m_listenFd, POLLIN, 0};
        // The short timeout lets the loop notice m_stop; a timeout or poll error simply retries.
        if (::poll(&p, 1, 20) <= 0)
            continue;
        const int a = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (a < 0)
            continue;
        const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_target);
        // When the server cannot be reached the client is dropped and no SConn is recorded, so
        // Connections does not count it.
        if (b < 0 || ::connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            if (b >= 0)
                ::close(b);
            ::close(a);
            continue;
        }
        // The unique_ptr keeps the SConn's address stable as the vector grows, so Serve's raw
        // pointer stays valid; Serve's first lock waits until the push_back is done.
        std::lock_guard<std::mutex> guard(m_lock);
        auto c = std::make_unique<SConn>(m_options);
        c->a = a;
        c->b = b;
        SConn* raw = c.get();
        c->thread = std::thread([this, raw] { Serve(raw); });
        m_conns.push_back(std::move(c));
    }
}

void CWireRelay::Serve(SConn* c)
{
    bool openA = true, openB = true;   // reading side still open
    uint8_t buf[16384];
    while (!m_stop && (openA || openB)) {
        // A -1 descriptor makes poll ignore that entry, so a half-closed side stops being polled
        // while the other keeps copying.
        pollfd p[2] = {{openA ? c->a : -1, POLLIN, 0}, {openB ? c->b : -1, POLLIN, 0}};
        if (::poll(p, 2, 20) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int from = i == 0 ? c->a : c->b;
            const int to = i == 0 ? c->b : c->a;
            const ssize_t n = ::recv(from, buf, sizeof(buf), 0);
            if (n > 0) {
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    if (i == 0) {
                        // Handset bytes are decoded before they are forwarded, so the link kind
                        // reaches the server's decoder before any answer to them can arrive.
                        c->up.Feed(buf, static_cast<size_t>(n));
                        if (c->down.Link() == ELink::Unknown && c->up.Link() != ELink::Unknown)
                            c->down.SetLink(c->up.Link());
                    } else {
                        c->down.Feed(buf, static_cast<size_t>(n));
                    }
                }
                size_t off = 0;
                while (off < static_cast<size_t>(n)) {
                    const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    off += static_cast<size_t>(w);
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::shutdown(to, SHUT_WR);
                (i == 0 ? openA : openB) = false;
            }
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Finishing under the lock turns a unit cut short by the close into a fault visible to
        // Faults.
        c->up.Finish();
        c->down.Finish();
    }
    ::close(c->a);
    ::close(c->b);
    // Set only after both sockets are closed; WaitClosed polls this flag.
    c->done = true;
}

bool CWireRelay::WaitClosed(int timeoutMs) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // With no connections yet this stays true, so the wait returns at once.
        bool all = true;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (const auto& c : m_conns)
                all = all && c->done;
        }
        if (all)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

size_t CWireRelay::Connections() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_conns.size();
}

std::vector<std::string> CWireRelay::Faults() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> out;
    // For each connection the handset direction's faults come before the server direction's.
    for (size_t i = 0; i < m_conns.size(); ++i)
        for (const CWireCheck* w : {&m_conns[i]->up, &m_conns[i]->down})
            for (const std::string& f : w->Faults())
                out.push_back("conn " + std::to_string(i) + " " + f);
    return out;
}

std::vector<SMessage> CWireRelay::Messages(size_t conn, EFlow flow) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (conn >= m_conns.size())
        return {};
    return flow == EFlow::HandsetToServer ? m_conns[conn]->up.Messages() : m_conns[conn]->down.Messages();
}

std::vector<SUnit> CWireRelay::Units(size_t conn, EFlow flow) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (conn >= m_conns.size())
        return {};
    return flow == EFlow::HandsetToServer ? m_conns[conn]->up.Units() : m_conns[conn]->down.Units();
}

std::string CWireRelay::Describe() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::ostringstream s;
    for (size_t i = 0; i < m_conns.size(); ++i)
        s << "conn " << i << " " << m_conns[i]->up.Describe() << "conn " << i << " " << m_conns[i]->down.Describe();
    return s.str();
}

}  // namespace wirecheck
