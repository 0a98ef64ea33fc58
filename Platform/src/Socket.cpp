/*
 * Maps a Winsock-style socket API onto POSIX IPv4 sockets. Each call reports failure the Winsock
 * way: it returns SOCKET_ERROR or INVALID_SOCKET and leaves a per-thread code for WSAGetLastError,
 * taken from errno through ErrnoToWsa or set directly for argument errors. Nearly every blocking
 * system call is retried on EINTR, so signals never surface as failures. Option and ioctl codes
 * with the HS_ prefix are translated to native values, and any code without a mapping is rejected.
 * The connect timeout switches the descriptor to non-blocking only for the length of that call.
 */
#include "Platform/Socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Platform/LastError.h"
#include "Platform/Sync.h"

namespace plat {

namespace {

// Per thread, like Winsock's error: a failure on one thread never changes the code another thread
// reads.
thread_local int t_wsaError = 0;
// Counts WSAStartup calls not yet matched by WSACleanup; no socket call here checks it.
std::atomic<int> g_startups{0};

// Must run right after the failing call, while errno still holds that call's error.
int Fail()
{
    t_wsaError = ErrnoToWsa(errno);
    return SOCKET_ERROR;
}

// poll takes an int where -1 means wait forever, so INFINITE and any value above INT_MAX both
// become -1; 5000 stays 5000.
int PollTimeout(DWORD timeoutMs)
{
    return timeoutMs == INFINITE || timeoutMs > static_cast<DWORD>(INT_MAX) ? -1 : static_cast<int>(timeoutMs);
}

}  // namespace

int WSAStartup(WORD /*version*/)
{
    g_startups.fetch_add(1);
    return 0;
}

int WSACleanup()
{
    int n = g_startups.load();
    // On failure compare_exchange_weak reloads n, so the loop retries against the current count
    // and never takes it below zero.
    while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
    }
    // A cleanup with no startup left to match fails with WSAEINVAL and leaves the count at zero.
    if (n <= 0) {
        t_wsaError = WSAEINVAL;
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAGetLastError()
{
    return t_wsaError;
}

void WSASetLastError(int error)
{
    t_wsaError = error;
}

int ErrnoToWsa(int err)
{
    return static_cast<int>(SocketErrnoToError(err));
}

bool MapSocketOption(int level, int option, int* nativeLevel, int* nativeOption)
{
    if (level == HS_SOL_SOCKET) {
        *nativeLevel = SOL_SOCKET;
        switch (option) {
        case HS_SO_REUSEADDR: *nativeOption = SO_REUSEADDR; return true;
        case HS_SO_KEEPALIVE: *nativeOption = SO_KEEPALIVE; return true;
        case HS_SO_BROADCAST: *nativeOption = SO_BROADCAST; return true;
        case HS_SO_LINGER: *nativeOption = SO_LINGER; return true;
        case HS_SO_SNDBUF: *nativeOption = SO_SNDBUF; return true;
        case HS_SO_RCVBUF: *nativeOption = SO_RCVBUF; return true;
        case HS_SO_ERROR: *nativeOption = SO_ERROR; return true;
        default: return false;
        }
    }
    if (level == HS_IPPROTO_TCP && option == HS_TCP_NODELAY) {
        *nativeLevel = IPPROTO_TCP;
        *nativeOption = TCP_NODELAY;
        return true;
    }
    return false;
}

SOCKET SocketOpen(int type)
{
    int native;
    if (type == HS_SOCK_STREAM)
        native = SOCK_STREAM;
    else if (type == HS_SOCK_DGRAM)
        native = SOCK_DGRAM;
    else {
        t_wsaError = WSAEINVAL;
        return INVALID_SOCKET;
    }
    // Only AF_INET is created, matching the sockaddr_in used by every other call. SOCK_CLOEXEC
    // keeps the descriptor out of child processes.
    int fd = ::socket(AF_INET, native | SOCK_CLOEXEC, 0);
    return fd < 0 ? Fail() : fd;
}

int SocketClose(SOCKET s)
{
    // Negative values are rejected before close so that they report WSAENOTSOCK rather than
    // whatever errno close would give.
    if (s < 0) {
        t_wsaError = WSAENOTSOCK;
        return SOCKET_ERROR;
    }
    // Linux releases the descriptor even when close reports an error; never retry.
    return ::close(s) == 0 ? 0 : Fail();
}

int SocketShutdown(SOCKET s)
{
    // Both directions are always shut down; there is no way to close just one side.
    return ::shutdown(s, SHUT_RDWR) == 0 ? 0 : Fail();
}

namespace {

long long MonotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // CLOCK_MONOTONIC is used so that changes to the wall clock do not stretch or shorten a
    // connect deadline.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for a connect in progress to finish; 0 when it succeeded, otherwise -1
// with errno (ETIMEDOUT when timeoutMs passed first).
int FinishConnect(SOCKET s, DWORD timeoutMs)
{
    // The deadline is fixed once at the start, so retries after EINTR or early wakeups never
    // extend the total wait.
    const long long end = timeoutMs == INFINITE ? 0 : MonotonicMs() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (timeoutMs != INFINITE) {
            const long long left = end - MonotonicMs();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            wait = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        pollfd p{s, POLLOUT, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A poll timeout loops back so that the deadline check above is the one place that reports
        // ETIMEDOUT.
        if (r == 0) continue;  // the time left is checked again
        int err = 0;
        socklen_t len = sizeof(err);
        // Once the socket is writable, SO_ERROR holds the connect result: 0 means connected,
        // anything else is the refusal or failure reason.
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
        if (err == 0) return 0;
        errno = err;
        return -1;
    }
}

}  // namespace

int SocketConnect(SOCKET s, const sockaddr_in& peer, DWORD timeoutMs)
{
    // With a limit the connect runs non-blocking and is waited for here.
    int oldFlags = -1;
    // With INFINITE the socket is left in its current mode and no flags are saved; oldFlags stays
    // -1, so nothing is restored afterwards.
    if (timeoutMs != INFINITE) {
        oldFlags = ::fcntl(s, F_GETFL);
        if (oldFlags < 0 || ::fcntl(s, F_SETFL, oldFlags | O_NONBLOCK) != 0) return Fail();
    }
    int rc;
    do {
        rc = ::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    } while (rc != 0 && errno == EINTR);
    // EINPROGRESS: a non-blocking connect, or a blocking one interrupted mid-way;
    // either way its outcome is waited for, so that the call keeps the blocking
    // contract.
    if (rc != 0 && errno == EINPROGRESS) rc = FinishConnect(s, timeoutMs);
    // fcntl may overwrite errno, so the connect error is saved around the restore for Fail to map.
    if (oldFlags >= 0) {
        const int err = errno;
        ::fcntl(s, F_SETFL, oldFlags);
        errno = err;
    }
    return rc == 0 ? 0 : Fail();
}

int SocketBind(SOCKET s, const sockaddr_in& local)
{
    return ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0 ? 0 : Fail();
}

int SocketListen(SOCKET s, int backlog)
{
    return ::listen(s, backlog) == 0 ? 0 : Fail();
}

SOCKET SocketAccept(SOCKET s, sockaddr_in* peer)
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int fd;
    do {
        // accept4 sets close-on-exec atomically, with no gap in which a fork could inherit the new
        // descriptor.
        fd = ::accept4(s, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Fail();
    // The peer address is optional; a null pointer only discards it.
    if (peer)
        *peer = addr;
    return fd;
}

int SocketSend(SOCKET s, const void* data, size_t length)
{
    // Requests longer than INT_MAX are cut down so the byte count fits the int result; the caller
    // sees a short send and must loop.
    if (length > INT_MAX)
        length = INT_MAX;
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        n = ::send(s, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? Fail() : static_cast<int>(n);
}

int SocketRecv(SOCKET s, void* buffer, size_t size, bool peek)
{
    if (size > INT_MAX)
        size = INT_MAX;
    ssize_t n;
    do {
        n = ::recv(s, buffer, size, peek ? MSG_PEEK : 0);
    } while (n < 0 && errno == EINTR);
    // A result of 0 is an orderly shutdown by the peer, not an error. With peek set, the data
    // stays queued for the next read.
    return n < 0 ? Fail() : static_cast<int>(n);
}

int SocketSendTo(SOCKET s, const void* data, size_t length, const sockaddr_in& to)
{
    if (length > INT_MAX)
        length = INT_MAX;
    ssize_t n;
    do {
        n = ::sendto(s, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? Fail() : static_cast<int>(n);
}

int SocketRecvFrom(SOCKET s, void* buffer, size_t size, sockaddr_in* from)
{
    if (size > INT_MAX)
        size = INT_MAX;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ssize_t n;
    do {
        n = ::recvfrom(s, buffer, size, 0, reinterpret_cast<sockaddr*>(&addr), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return Fail();
    if (from)
        *from = addr;
    return static_cast<int>(n);
}

int SocketIoctl(SOCKET s, DWORD command, DWORD* arg)
{
    if (arg == nullptr) {
        t_wsaError = WSAEFAULT;
        return SOCKET_ERROR;
    }
    // FIONREAD writes into an int; a negative count is clamped to 0 before it goes into the
    // unsigned DWORD.
    if (command == HS_FIONREAD) {
        int waiting = 0;
        if (::ioctl(s, FIONREAD, &waiting) != 0)
            return Fail();
        *arg = waiting < 0 ? 0 : static_cast<DWORD>(waiting);
        return 0;
    }
    if (command == HS_FIONBIO) {
        int flags = ::fcntl(s, F_GETFL);
        if (flags < 0)
            return Fail();
        // Any nonzero arg turns non-blocking mode on and zero turns it off; the other file status
        // flags are kept.
        flags = *arg ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        return ::fcntl(s, F_SETFL, flags) == 0 ? 0 : Fail();
    }
    t_wsaError = WSAEINVAL;
    return SOCKET_ERROR;
}

int SocketSetOpt(SOCKET s, int level, int option, const void* value, int length)
{
    int nl, no;
    // The option is checked before the buffer, so an unknown option reports WSAENOPROTOOPT even
    // when value is null.
    if (!MapSocketOption(level, option, &nl, &no)) {
        t_wsaError = WSAENOPROTOOPT;
        return SOCKET_ERROR;
    }
    if (value == nullptr || length < 0) {
        t_wsaError = WSAEFAULT;
        return SOCKET_ERROR;
    }
    return ::setsockopt(s, nl, no, value, static_cast<socklen_t>(length)) == 0 ? 0 : Fail();
}

int SocketGetOpt(SOCKET s, int level, int option, void* value, int* length)
{
    int nl, no;
    if (!MapSocketOption(level, option, &nl, &no)) {
        t_wsaError = WSAENOPROTOOPT;
        return SOCKET_ERROR;
    }
    if (value == nullptr || length == nullptr || *length < 0) {
        t_wsaError = WSAEFAULT;
        return SOCKET_ERROR;
    }
    socklen_t len = static_cast<socklen_t>(*length);
    if (::getsockopt(s, nl, no, value, &len) != 0)
        return Fail();
    // SO_ERROR returns a raw errno, which is translated to the same WSA code space the other calls
    // report; 0 stays 0.
    if (no == SO_ERROR && nl == SOL_SOCKET && len == sizeof(int)) {
        int* err = static_cast<int*>(value);
        *err = *err ? ErrnoToWsa(*err) : 0;
    }
    *length = static_cast<int>(len);
    return 0;
}

int SocketGetName(SOCKET s, sockaddr_in* local)
{
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return Fail();
    if (local)
        *local = addr;
    return 0;
}

int SocketPollReadable(SOCKET s, DWORD timeoutMs, int wakeFd)
{
    pollfd p[2] = {{s, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A negative wakeFd leaves it out of the poll, so only the socket is watched and the result is
    // never 2.
    nfds_t count = wakeFd >= 0 ? 2 : 1;
    int rc;
    do {
        rc = ::poll(p, count, PollTimeout(timeoutMs));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return Fail();
    if (rc == 0)
        return 0;
    // The wake descriptor is checked first, so when both are ready the result is 2. Its hangup or
    // error also counts as a wake.
    if (count == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)))
        return 2;
    if (p[0].revents & POLLNVAL) {
        t_wsaError = WSAENOTSOCK;
        return SOCKET_ERROR;
    }
    // Error and hangup on the socket also give 1, so a following recv can report the error or the
    // end of the stream.
    return 1;
}

bool ResolveHostIPv4(const char* host, DWORD* address)
{
    if (host == nullptr || *host == 0 || address == nullptr) {
        t_wsaError = WSAHOST_NOT_FOUND;
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
        // Only EAI_AGAIN and EAI_FAIL get their own codes; every other resolver failure becomes
        // WSAHOST_NOT_FOUND.
        t_wsaError = rc == EAI_AGAIN ? WSATRY_AGAIN : rc == EAI_FAIL ? WSANO_RECOVERY : WSAHOST_NOT_FOUND;
        if (list)
            ::freeaddrinfo(list);
        return false;
    }
    bool found = false;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    ::freeaddrinfo(list);
    if (!found)
        t_wsaError = WSANO_DATA;
    return found;
}

DWORD InetAddr(const char* dotted)
{
    if (dotted == nullptr)
        return 0xFFFFFFFFu;
    in_addr a{};
    if (::inet_aton(dotted, &a) == 0)
        return 0xFFFFFFFFu;
    return a.s_addr;
}

void InetNtoa(DWORD address, char out[16])
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
    std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

}  // namespace plat
