/*
 * Lets processes coordinate in two ways. LockFile holds an exclusive flock on a file the caller
 * names, and LockFileDirectory supplies a directory for such files. SingleInstance binds a
 * per-user abstract Unix socket, so only one process owns a name while others can pass it a short
 * message. A LockFile must be opened before any locking call; TryLock, TryLockFor and Lock share
 * the m_locked flag, and Close unlocks before it closes. The owner calls Claim and then Receive,
 * while other processes call SendToOwner with the same name, and failures go through SetLastError
 * with errno translated.
 */
#include "Platform/ProcessObjects.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Clock.h"
#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "Platform/LastError.h"

namespace plat {

namespace {

// Largest message SendToOwner accepts and Receive reads; longer inbound data is cut off at this
// size.
constexpr size_t kMaxMessage = 256;

// Abstract address "\0kavro-<utf8 name>-<uid>"; returns the address length, or 0
// when the name does not fit.
socklen_t AbstractAddress(const std::u16string& name, sockaddr_un* addr)
{
    // The uid suffix gives each user a separate name, so two users running the same program never
    // see each other's owner.
    std::string text = "kavro-" + WideToUtf8(name) + "-" + std::to_string(::getuid());
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // The abstract name starts with the NUL byte already in sun_path[0], so the text needs one
    // extra byte; a name too long for sun_path yields 0 rather than being truncated.
    if (text.size() + 1 > sizeof(addr->sun_path))
        return 0;
    std::memcpy(addr->sun_path + 1, text.data(), text.size());
    // The length counts the leading NUL and the text but no terminator, since abstract addresses
    // match on exactly these bytes; 20 bytes of text give offsetof(sun_path) + 21.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
}

}  // namespace

std::string LockFileDirectory()
{
    // A runtime directory from the environment wins; an unset or empty value falls back to
    // DeviceRoot().
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return runtime;
    return DeviceRoot();
}

// --- LockFile -------------------------------------------------------------------

LockFile::~LockFile()
{
    Close();
}

bool LockFile::Open(const std::string& path)
{
    // Reopening first drops any lock and descriptor held from an earlier path.
    Close();
    // The file is created with owner-only permissions if it is missing; only the lock on it is
    // used, never its contents.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(ErrnoToError(errno));
        return false;
    }
    m_fd = fd;
    return true;
}

bool LockFile::TryLock()
{
    if (m_fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE_CODE);
        return false;
    }
    // Calling again while locked succeeds without another flock call.
    if (m_locked)
        return true;
    // With LOCK_NB, flock fails at once when another open file holds the lock, and that case is
    // reported as busy rather than as a system error.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        SetLastError(errno == EWOULDBLOCK ? ERROR_BUSY_CODE : ErrnoToError(errno));
        return false;
    }
    m_locked = true;
    return true;
}

bool LockFile::TryLockFor(DWORD timeoutMs)
{
    // Elapsed time comes from unsigned subtraction, so it stays correct when the tick counter
    // wraps.
    DWORD start = TickCount();
    for (;;) {
        if (TryLock())
            return true;
        // An invalid handle is not retried; otherwise attempts repeat every 20 ms until timeoutMs
        // has passed, so a timeout of 0 gives exactly one attempt.
        if (m_fd < 0 || TickCount() - start >= timeoutMs)
            return false;
        ::usleep(20 * 1000);
    }
}

bool LockFile::Lock()
{
    if (m_fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE_CODE);
        return false;
    }
    if (m_locked)
        return true;
    int rc;
    // Blocks until the lock is granted and retries when a signal interrupts the wait.
    do {
        rc = ::flock(m_fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetLastError(ErrnoToError(errno));
        return false;
    }
    m_locked = true;
    return true;
}

bool LockFile::Unlock()
{
    // Returns false when no lock is held.
    if (m_fd < 0 || !m_locked)
        return false;
    ::flock(m_fd, LOCK_UN);
    m_locked = false;
    return true;
}

void LockFile::Close()
{
    if (m_fd >= 0) {
        // Unlocking first keeps m_locked consistent before the descriptor goes away.
        Unlock();
        ::close(m_fd);
        m_fd = -1;
    }
}

// --- SingleInstance -------------------------------------------------------------

SingleInstance::~SingleInstance()
{
    Release();
}

bool SingleInstance::Claim(const std::u16string& name)
{
    // A second Claim on an object that already owns the name succeeds without binding again.
    if (m_fd >= 0)
        return true;
    sockaddr_un addr;
    socklen_t len = AbstractAddress(name, &addr);
    if (len == 0) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ErrnoToError(errno));
        return false;
    }
    // Binding is the ownership test: it fails with EADDRINUSE while another process holds the
    // name, which is reported as already existing, and the name frees itself when that socket
    // closes, with no file left behind.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        SetLastError(errno == EADDRINUSE ? ERROR_ALREADY_EXISTS_CODE : ErrnoToError(errno));
        ::close(fd);
        return false;
    }
    // A backlog of 4 lets a few senders connect while the owner is outside Receive.
    if (::listen(fd, 4) != 0) {
        SetLastError(ErrnoToError(errno));
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

bool SingleInstance::SendToOwner(const std::u16string& name, const std::string& message)
{
    sockaddr_un addr;
    socklen_t len = AbstractAddress(name, &addr);
    // Oversized messages are refused here rather than being cut off by the receiver's buffer.
    if (len == 0 || message.size() > kMaxMessage) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ErrnoToError(errno));
        return false;
    }
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (ok) {
        // MSG_NOSIGNAL keeps a closed owner from raising SIGPIPE; the single send must write the
        // whole message, and a short write counts as failure.
        ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ok = sent == static_cast<ssize_t>(message.size());
    }
    if (!ok)
        SetLastError(ErrnoToError(errno));
    ::close(fd);
    return ok;
}

bool SingleInstance::Receive(DWORD timeoutMs, std::string* message)
{
    if (m_fd < 0 || message == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE_CODE);
        return false;
    }
    pollfd p{m_fd, POLLIN, 0};
    // Timeouts above INT_MAX, such as 0xFFFFFFFF, become -1, and poll then waits without limit.
    int timeout = timeoutMs > 0x7FFFFFFFu ? -1 : static_cast<int>(timeoutMs);
    if (::poll(&p, 1, timeout) <= 0) {
        SetLastError(ERROR_TIMEOUT_CODE);
        return false;
    }
    // Each accepted connection carries one message; other pending senders wait for later Receive
    // calls.
    int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
        SetLastError(ErrnoToError(errno));
        return false;
    }
    // The sender writes its message and closes; read until the end, at most
    // kMaxMessage bytes, and never wait long for a sender that stays silent.
    char buffer[kMaxMessage];
    size_t got = 0;
    while (got < sizeof(buffer)) {
        pollfd q{peer, POLLIN, 0};
        // Reading stops after one second without data, at end of stream when recv returns 0, on
        // error, or when the buffer is full.
        if (::poll(&q, 1, 1000) <= 0)
            break;
        ssize_t n = ::recv(peer, buffer + got, sizeof(buffer) - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(peer);
    // Succeeds even when the sender wrote nothing, and message is then left empty.
    message->assign(buffer, got);
    return true;
}

void SingleInstance::Release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

}  // namespace plat
