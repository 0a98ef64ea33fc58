/*
 * Wraps a plat IPv4 socket handle for stream or datagram use and keeps the error code of each
 * failing call in m_nLastError. When InitSocketLog has found socket_log_flag.txt, it also logs
 * that code with its time and source line to a file and stderr. After a stream Connect, a monitor
 * thread keeps m_bReadable current and wakes an attached event or semaphore when data arrives. It
 * then pauses until the owner's next Receive signals an eventfd, the pause time passes, or
 * StopMonitor signals the wake eventfd. Close joins that thread before releasing the handle under
 * m_fdLock, which Shutdown also holds. CRMHostResolver accepts strict dotted quads and otherwise
 * falls back to a name lookup.
 */
#include "Common/RMSocket.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Platform/Time.h"

// --- Socket log -------------------------------------------------------------------

namespace {

struct SocketLog {
    std::mutex lock;
    FILE* file = nullptr;
};

SocketLog& Log()
{
    static SocketLog* log = new SocketLog;  // kept for the process: sockets may log at exit
    return *log;
}

void WriteSocketLog(int error, int line)
{
    SocketLog& log = Log();
    std::lock_guard<std::mutex> g(log.lock);
    // Logging is off until InitSocketLog opens the file; the stderr copy is then skipped too.
    if (!log.file)
        return;
    SYSTEMTIME st;
    plat::GetLocalTime(&st);
    char text[96];
    std::snprintf(text, sizeof(text), "%.2d:%.2d:%.2d.%.3d   WSA error %u, line %d\n", st.wHour, st.wMinute,
                  st.wSecond, st.wMilliseconds, static_cast<unsigned>(error), line);
    std::fputs(text, stderr);
    std::fputs(text, log.file);
    std::fflush(log.file);
}

// This static instance calls InitSocketLog during static initialization, so the log state is
// settled before main.
struct SocketLogAtLoad {
    SocketLogAtLoad() { CRMSocket::InitSocketLog(); }
} g_socketLogAtLoad;

sockaddr_in AnyAddress(DWORD port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    return a;
}

}  // namespace

void CRMSocket::InitSocketLog()
{
    SocketLog& log = Log();
    std::lock_guard<std::mutex> g(log.lock);
    if (log.file) {
        std::fclose(log.file);
        log.file = nullptr;
    }
    // Each call closes any earlier log and tests the flag file for existence only; the "e" mode
    // letter asks glibc for close-on-exec.
    FILE* flag = std::fopen("socket_log_flag.txt", "re");
    if (!flag)
        return;
    std::fclose(flag);
    log.file = std::fopen("socket.log.txt", "ae");
}

// --- CRMHostResolver --------------------------------------------------------------

bool CRMHostResolver::IsDottedAddress(const char* text)
{
    DWORD unused;
    return ParseDotted(text, &unused);
}

bool CRMHostResolver::ParseDotted(const char* text, DWORD* address)
{
    if (text == nullptr)
        return false;
    size_t n = std::strlen(text);
    // Rejects empty text, text longer than 16, and text starting with '0' or '.', so a 0.x.x.x
    // address fails here; GetSockAddr falls back to InetAddr for those.
    if (n < 1 || n > 16 || text[0] == '0' || text[0] == '.')
        return false;
    unsigned groups[4] = {};
    int dots = 0, digits = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            if (++digits > 3)
                return false;
            groups[dots] = groups[dots] * 10 + static_cast<unsigned>(c - '0');
        } else if (c == '.') {
            // At each dot the finished group needs digits and a value of at most 255, and no more
            // than three dots are allowed.
            if (digits == 0 || groups[dots] > 255 || ++dots > 3)
                return false;
            // A group that starts with "00" is refused.
            if (text[i + 1] == '0' && text[i + 2] == '0')
                return false;
            digits = 0;
        } else {
            return false;
        }
    }
    if (dots != 3 || digits == 0 || groups[3] > 255)
        return false;
    *address = htonl((groups[0] << 24) | (groups[1] << 16) | (groups[2] << 8) | groups[3]);
    return true;
}

bool CRMHostResolver::GetIPByName(const char* host, char* dotted, void* /*reserved*/)
{
    if (host == nullptr || dotted == nullptr)
        return false;
    if (IsDottedAddress(host)) {
        std::strcpy(dotted, host);  // at most 15 characters pass the test
        return true;
    }
    DWORD address = 0;
    // Names that are not dotted quads go to the plat lookup, which formats the result into the
    // caller's buffer (GetSockAddr passes 16 bytes).
    if (!plat::ResolveHostIPv4(host, &address))
        return false;
    plat::InetNtoa(address, dotted);
    return true;
}

// --- CRMSocket --------------------------------------------------------------------

CRMSocket::CRMSocket() = default;

CRMSocket::~CRMSocket()
{
    Close();
}

void CRMSocket::RecordError(int line)
{
    int error = plat::WSAGetLastError();
    m_nLastError = error;
    WriteSocketLog(error, line);
}

bool CRMSocket::Open(ERMSocketType type, void* /*reserved*/)
{
    if (type != RM_SOCKET_STREAM && type != RM_SOCKET_DGRAM)
        return false;
    // Reopening first stops any monitor and releases the earlier handle.
    Close();
    plat::SOCKET s = plat::SocketOpen(type == RM_SOCKET_STREAM ? plat::HS_SOCK_STREAM : plat::HS_SOCK_DGRAM);
    if (s == plat::INVALID_SOCKET) {
        RecordError(__LINE__);
        return false;
    }
    m_socket = s;
    m_type = type;
    // Datagram sockets get a larger receive buffer; a failing option is only logged, and Open
    // still succeeds.
    if (type == RM_SOCKET_DGRAM) {
        int size = static_cast<int>(kDatagramReceiveBuffer);
        if (plat::SocketSetOpt(s, plat::HS_SOL_SOCKET, plat::HS_SO_RCVBUF, &size, sizeof(size)) != 0)
            RecordError(__LINE__);
        int got = 0, len = sizeof(got);
        if (plat::SocketGetOpt(s, plat::HS_SOL_SOCKET, plat::HS_SO_RCVBUF, &got, &len) != 0)
            RecordError(__LINE__);
    }
    return true;
}

bool CRMSocket::SetPeer(const char* host, DWORD port)
{
    m_peer.sin_family = AF_INET;
    // A port of 0 or an empty host keeps the earlier m_peer part, so Connect(nullptr, 0)
    // reconnects to the last peer, as CancelOperation relies on.
    if (port)
        m_peer.sin_port = htons(static_cast<uint16_t>(port));
    if (host && *host) {
        DWORD address = 0;
        // Dotted text is parsed locally first; only other names go to the resolver.
        if (!CRMHostResolver::ParseDotted(host, &address) && !plat::ResolveHostIPv4(host, &address)) {
            RecordError(__LINE__);
            return false;
        }
        m_peer.sin_addr.s_addr = address;
    }
    return true;
}

bool CRMSocket::Connect(const char* host, DWORD port)
{
    if ((host && *host) || port) {
        if (!SetPeer(host, port))
            return false;
    }
    // For datagrams Connect only stores the peer that SendTo uses when given no host; no monitor
    // is started.
    if (m_type == RM_SOCKET_DGRAM)
        return true;
    plat::SOCKET s = m_socket.load();
    if (s == plat::INVALID_SOCKET)
        return false;
    if (plat::SocketConnect(s, m_peer, m_connectTimeoutMs) != 0) {
        RecordError(__LINE__);
        return false;
    }
    StartMonitor();
    return true;
}

void CRMSocket::StartMonitor()
{
    StopMonitor();
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_readFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0 || m_readFd < 0) {
        CloseMonitorFds();
        return;  // no monitor: the readable flag stays true, as without one
    }
    // Set before the thread starts, so its loop sees true on the first check.
    m_bMonitoring = true;
    if (!m_monitor.CreateThread(0, MonitorProc, this, 0)) {
        m_bMonitoring = false;
        CloseMonitorFds();
    }
}

void CRMSocket::StopMonitor()
{
    // m_bMonitoring is cleared before the wake write so the woken thread leaves its loop.
    // Lock(INFINITE) waits for the thread to end before CloseMonitorFds; closing first would leave
    // it polling closed descriptors.
    if (m_monitor.GetHandle()) {
        m_bMonitoring = false;
        uint64_t one = 1;
        if (::write(m_wakeFd, &one, sizeof(one)) < 0) {
            // The counter cannot overflow with single increments; nothing to do.
        }
        m_monitor.Lock(plat::INFINITE);
        m_monitor.CloseHandle();
    }
    CloseMonitorFds();
}

void CRMSocket::CloseMonitorFds()
{
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
    if (m_readFd >= 0) {
        ::close(m_readFd);
        m_readFd = -1;
    }
}

void CRMSocket::NoteRead()
{
    if (m_readFd < 0)
        return;
    uint64_t one = 1;
    if (::write(m_readFd, &one, sizeof(one)) < 0) {
        // The counter cannot overflow with single increments; nothing to do.
    }
}

void CRMSocket::WakeWaiter()
{
    CRMSyncObject* waiter = m_pWaiter.load();
    if (!waiter)
        return;
    // An event is set and a semaphore released by one; waiters of any other type are ignored.
    if (waiter->GetType() == RM_SYNC_EVENT)
        static_cast<CRMEvent*>(waiter)->Set();
    else if (waiter->GetType() == RM_SYNC_SEMAPHORE)
        waiter->Unlock(1, nullptr);  // a semaphore already at its maximum stays there
}

DWORD CRMSocket::MonitorProc(void* p)
{
    auto* self = static_cast<CRMSocket*>(p);
    // Both descriptors stay open until StopMonitor has joined this thread.
    const plat::SOCKET s = self->m_socket.load();
    const int wake = self->m_wakeFd;
    const int readFd = self->m_readFd;
    uint64_t drained = 0;
    while (self->m_bMonitoring.load()) {
        // A zero-timeout poll first: data already waiting leaves m_bReadable true, and only when
        // nothing waits is the flag cleared before the timed poll. The loop treats 2 as the wake
        // descriptor firing and 1 as the socket readable.
        int r = plat::SocketPollReadable(s, 0, wake);
        if (r == 0) {
            self->m_bReadable = false;
            r = plat::SocketPollReadable(s, kMonitorPollMs, wake);
        }
        // A timeout or error skips the notification and goes straight to the pause.
        if (r == 2 || !self->m_bMonitoring.load())
            break;
        if (r == 1) {
            // Only reads after this wake end the pause below.
            while (::read(readFd, &drained, sizeof(drained)) > 0) {
            }
            self->m_bReadable = true;
            self->WakeWaiter();
        }
        // The pause: ends at the owner's next read (the event descriptor polled in
        // the socket's place), at the stop request, or after the pause time.
        const int p = plat::SocketPollReadable(readFd, self->m_nPauseMs.load(), wake);
        if (p == 2)
            break;
        // Drains the counter so the next pause waits for a fresh read.
        if (p == 1) {
            while (::read(readFd, &drained, sizeof(drained)) > 0) {
            }
        }
    }
    return 0;
}

bool CRMSocket::Close()
{
    StopMonitor();
    plat::SOCKET s;
    {
        std::lock_guard<std::mutex> g(m_fdLock);
        // Taking the handle under m_fdLock means Shutdown, which holds the same lock, either
        // finishes on the old handle first or sees INVALID_SOCKET.
        s = m_socket.exchange(plat::INVALID_SOCKET);
    }
    // Back to true, the state without a monitor; closing an already closed socket then succeeds.
    m_bReadable = true;
    if (s == plat::INVALID_SOCKET)
        return true;
    if (plat::SocketClose(s) != 0) {
        RecordError(__LINE__);
        return false;
    }
    return true;
}

bool CRMSocket::Shutdown()
{
    std::lock_guard<std::mutex> g(m_fdLock);
    plat::SOCKET s = m_socket.load();
    return s != plat::INVALID_SOCKET && plat::SocketShutdown(s) == 0;
}

int CRMSocket::Send(const char* data, DWORD length)
{
    plat::SOCKET s = m_socket.load();
    if (s == plat::INVALID_SOCKET)
        return -1;
    int n = plat::SocketSend(s, data, length);
    if (n < 0)
        RecordError(__LINE__);
    return n;
}

int CRMSocket::Receive(char* buffer, DWORD size)
{
    plat::SOCKET s = m_socket.load();
    if (s == plat::INVALID_SOCKET)
        return -1;
    int n = plat::SocketRecv(s, buffer, size, false);
    if (n < 0)
        RecordError(__LINE__);
    // Signalled after every attempt, failed or empty ones included, so any read ends the monitor's
    // pause.
    NoteRead();
    return n;
}

int CRMSocket::SendTo(const char* data, DWORD length, DWORD port, const char* host)
{
    plat::SOCKET s = m_socket.load();
    if (s == plat::INVALID_SOCKET)
        return -1;
    // Without a host the datagram goes to the peer stored by SetPeer/Connect; with a host, the
    // port argument replaces the port even when it is 0.
    sockaddr_in to = m_peer;
    if (host && *host) {
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        DWORD address = 0;
        if (!CRMHostResolver::ParseDotted(host, &address) && !plat::ResolveHostIPv4(host, &address)) {
            RecordError(__LINE__);
            return -1;
        }
        to.sin_addr.s_addr = address;
    }
    int n = plat::SocketSendTo(s, data, length, to);
    if (n < 0)
        RecordError(__LINE__);
    return n;
}

int CRMSocket::ReceiveFrom(char* buffer, DWORD size, char* host, DWORD& port)
{
    plat::SOCKET s = m_socket.load();
    if (s == plat::INVALID_SOCKET)
        return -1;
    sockaddr_in from{};
    int n = plat::SocketRecvFrom(s, buffer, size, &from);
    if (n < 0) {
        RecordError(__LINE__);
        return n;
    }
    if (host)
        plat::InetNtoa(from.sin_addr.s_addr, host);
    // The port comes back in host byte order, and the host buffer gets dotted text.
    port = ntohs(from.sin_port);
    return n;
}

bool CRMSocket::Bind(DWORD port, const char* host)
{
    plat::SOCKET s = m_socket.load();
    if (s == plat::INVALID_SOCKET)
        return false;
    sockaddr_in local = AnyAddress(port);
    // Only a dotted address is accepted, with no name lookup; bad text fails without recording an
    // error.
    if (host && *host && !CRMHostResolver::ParseDotted(host, &local.sin_addr.s_addr))
        return false;
    if (plat::SocketBind(s, local) != 0) {
        RecordError(__LINE__);
        return false;
    }
    return true;
}

bool CRMSocket::Listen()
{
    plat::SOCKET s = m_socket.load();
    if (s == plat::INVALID_SOCKET)
        return false;
    // Backlog of 5 pending connections.
    if (plat::SocketListen(s, 5) != 0) {
        RecordError(__LINE__);
        return false;
    }
    return true;
}

bool CRMSocket::Accept(CRMSocket*& accepted)
{
    accepted = nullptr;
    plat::SOCKET s = m_socket.load();
    if (s == plat::INVALID_SOCKET)
        return false;
    sockaddr_in peer{};
    plat::SOCKET a = plat::SocketAccept(s, &peer);
    if (a == plat::INVALID_SOCKET) {
        RecordError(__LINE__);
        return false;
    }
    // The caller owns the new socket, which gets the listener's type and the peer address but no
    // monitor.
    accepted = new CRMSocket;
    accepted->m_socket = a;
    accepted->m_type = m_type;
    accepted->m_peer = peer;
    return true;
}

bool CRMSocket::IOCtl(ERMSocketCmd cmd, DWORD* arg)
{
    plat::SOCKET s = m_socket.load();
    if (s == plat::INVALID_SOCKET)
        return false;
    DWORD command;
    if (cmd == RM_SOCKET_NREAD)
        command = plat::HS_FIONREAD;
    else if (cmd == RM_SOCKET_NBIO)
        command = plat::HS_FIONBIO;
    else
        return false;
    if (plat::SocketIoctl(s, command, arg) != 0) {
        RecordError(__LINE__);
        return false;
    }
    return true;
}

bool CRMSocket::SetOpt(int level, int option, const void* value, int length)
{
    plat::SOCKET s = m_socket.load();
    if (s == plat::INVALID_SOCKET)
        return false;
    if (plat::SocketSetOpt(s, level, option, value, length) != 0) {
        RecordError(__LINE__);
        return false;
    }
    return true;
}

int CRMSocket::WaitReadable(DWORD timeoutMs)
{
    plat::SOCKET s = m_socket.load();
    if (s == plat::INVALID_SOCKET)
        return -1;
    int r = plat::SocketPollReadable(s, timeoutMs);
    return r < 0 ? -1 : r;
}

LONG CRMSocket::Wait(DWORD count)
{
    // The count is used as the timeout in milliseconds.
    int r = WaitReadable(count);
    if (r < 0)
        return -1;
    // Wait returns 0 only when bytes are waiting; it returns 258 both on timeout and when the
    // socket is readable without bytes, and -1 on error.
    if (r == 0)
        return 258;
    DWORD waiting = 0;
    if (!IOCtl(RM_SOCKET_NREAD, &waiting))
        return -1;
    // Readable without bytes is the end of the stream: no data will come.
    return waiting > 0 ? 0 : 258;
}

bool CRMSocket::IsConnectionDropped()
{
    plat::SOCKET s = m_socket.load();
    if (s == plat::INVALID_SOCKET)
        return false;
    // Only a readable socket is examined: a zero-length receive means the peer closed, and the
    // reset, abort and invalid errors listed below also count as dropped.
    if (plat::SocketPollReadable(s, 0) != 1)
        return false;
    char byte;
    int n = plat::SocketRecv(s, &byte, 1, true);
    if (n == 0)
        return true;
    if (n < 0) {
        int error = plat::WSAGetLastError();
        return error == plat::WSAENETRESET || error == plat::WSAECONNABORTED || error == plat::WSAECONNRESET ||
               error == plat::WSAEINVAL;
    }
    return false;
}

bool CRMSocket::CancelOperation(bool keepClosed)
{
    Shutdown();
    bool ok = Close();
    // With keepClosed, or for a datagram socket, the socket stays closed; otherwise it is reopened
    // as a stream and reconnected to the stored m_peer.
    if (keepClosed || m_type == RM_SOCKET_DGRAM)
        return ok;
    return Open(RM_SOCKET_STREAM) && Connect(nullptr, 0);
}

void CRMSocket::SetSocketAddr(plat::SOCKET handle)
{
    Close();
    // Adopts the handle as a stream socket; no monitor is started for it.
    m_socket = handle;
    m_type = RM_SOCKET_STREAM;
}

DWORD CRMSocket::GetSockAddr(const char* host)
{
    // With a host, the address is resolved to dotted text and returned in network byte order, or 0
    // on failure; an all-ones InetAddr result is also mapped to 0.
    if (host) {
        char dotted[16];
        CRMHostResolver resolver;
        DWORD address = 0;
        if (!resolver.GetIPByName(host, dotted, nullptr))
            return 0;
        if (CRMHostResolver::ParseDotted(dotted, &address))
            return address;
        address = plat::InetAddr(dotted);  // a looked-up address such as 0.x.x.x
        return address == 0xFFFFFFFFu ? 0 : address;
    }
    // Without a host, the address the socket is bound to is returned, in network byte order.
    plat::SOCKET s = m_socket.load();
    sockaddr_in local{};
    if (s == plat::INVALID_SOCKET || plat::SocketGetName(s, &local) != 0)
        return 0;
    return local.sin_addr.s_addr;
}

bool CRMSocket::GetSockName(char* host, DWORD& port)
{
    plat::SOCKET s = m_socket.load();
    sockaddr_in local{};
    if (s == plat::INVALID_SOCKET || plat::SocketGetName(s, &local) != 0)
        return false;
    if (host)
        plat::InetNtoa(local.sin_addr.s_addr, host);
    port = ntohs(local.sin_port);
    return true;
}
