#include "LocalProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// Passed to posix_spawn so the proxy inherits the test process's environment.
extern char** environ;

namespace proxytest {

namespace {

// Ports tried when the port is chosen freely; a fixedPort gets a single attempt.
constexpr int kStartAttempts = 5;
// How long StartOnce polls for the program to listen before it reports failure.
constexpr auto kReadyLimit = std::chrono::seconds(10);
// Time between SIGTERM and SIGKILL in KillAndReap.
constexpr auto kTermGrace = std::chrono::milliseconds(300);

// The empty string after the switch is reached only for a value outside the enum; access() in
// Spawn then fails for it.
const char* ProgramOf(EProxyKind kind)
{
    switch (kind) {
    case EProxyKind::HttpOpen:
    case EProxyKind::HttpBasic:
        return kTinyproxyPath;
    case EProxyKind::Socks5Auth:
        return kMicrosocksPath;
    case EProxyKind::SocksOpen:
        return kDantePath;
    }
    return "";
}

// The label put in front of every failure message Start produces.
const char* NameOf(EProxyKind kind)
{
    switch (kind) {
    case EProxyKind::HttpOpen:
        return "tinyproxy (open)";
    case EProxyKind::HttpBasic:
        return "tinyproxy (Basic)";
    case EProxyKind::Socks5Auth:
        return "microsocks (user/password)";
    case EProxyKind::SocksOpen:
        return "dante (no authentication)";
    }
    return "?";
}

// Credentials go into a configuration file or argv: keep them to plain tokens.
bool IsPlainToken(const std::string& s)
{
    // Allows 1 to 64 characters, matching the message in Start; "alice" passes, while "a b" fails
    // on the space, which would split the space-separated BasicAuth line.
    if (s.empty() || s.size() > 64)
        return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// Returns "" when the file cannot be opened, so Output treats a missing stderr.txt or log as
// empty.
std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The user dante switches to for its privileged and unprivileged work: root
// may keep root; anyone else can only stay who they are.
std::string DanteUser()
{
    if (geteuid() == 0)
        return "root";
    const passwd* pw = getpwuid(geteuid());
    // getpwuid gives null when the uid has no passwd entry, and "nobody" is used then.
    return pw && pw->pw_name ? pw->pw_name : "nobody";
}

// Inodes of the sockets listening on 127.0.0.1:port (from /proc/net/tcp).
std::vector<unsigned long> ListeningInodes(uint16_t port)
{
    std::vector<unsigned long> inodes;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // column titles
    char wanted[16];
    std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // Lines with too few fields are skipped; the tenth field is the socket inode.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (local == wanted && state == "0A")  // 0A: LISTEN
            inodes.push_back(inode);
    }
    return inodes;
}

// Whether process pid holds one of the given socket inodes.
bool HoldsSocket(pid_t pid, const std::vector<unsigned long>& inodes)
{
    // Each entry of /proc/<pid>/fd is a symlink, and a socket's target reads "socket:[inode]"; if
    // the directory cannot be read (process gone, no permission), the iterator is empty and the
    // result is false, so StartOnce simply polls again.
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        // An entry whose link cannot be read sets ec and is skipped by the !ec test.
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        for (unsigned long inode : inodes)
            if (!ec && target == "socket:[" + std::to_string(inode) + "]")
                return true;
    }
    return false;
}

}  // namespace

uint16_t FindFreePort()
{
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back; closing
    // releases it for the proxy, though another process may take it first, which Start's retry
    // covers.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    uint16_t port = 0;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

int ConnectLoopback(uint16_t port, int timeoutMs)
{
    // Non-blocking so the connect can be bounded by poll with timeoutMs.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // EINPROGRESS means the connect continues; once the socket is writable, SO_ERROR tells whether
    // it succeeded. Any other immediate error, or a time-out, leaves rc non-zero.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, timeoutMs) == 1) {
            int err = 0;
            socklen_t len = sizeof(err);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                rc = 0;
        }
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    // Restores blocking mode, as the header promises callers.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

namespace {

// Waits until fd is ready for `events`; false on time-out or error.
bool WaitFor(int fd, short events, int timeoutMs)
{
    // EINTR restarts poll with the full time-out; a result of 1 also covers POLLHUP or POLLERR,
    // which the following send or recv then reports.
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        return r == 1;
    }
}

}  // namespace

// The time limit applies to each wait, so a peer that takes bytes slowly can stretch the total
// beyond timeoutMs. MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE ending the test
// process.
bool SendAll(int fd, const void* data, size_t length, int timeoutMs)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        if (!WaitFor(fd, POLLOUT, timeoutMs))
            return false;
        const ssize_t n = send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        // EAGAIN after a ready poll only means waiting again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A recv of 0 is end of stream and gives false; a length of 0 returns true at once.
bool RecvExact(int fd, void* data, size_t length, int timeoutMs)
{
    char* p = static_cast<char*>(data);
    while (length > 0) {
        if (!WaitFor(fd, POLLIN, timeoutMs))
            return false;
        const ssize_t n = recv(fd, p, length, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads byte by byte so nothing after the blank line is consumed: for "HTTP/1.1 200
// OK\r\n\r\nbody" it stops after the second CRLF and leaves "body" in the socket. It returns false
// when maxLength bytes arrive without a blank line.
bool RecvHead(int fd, std::string& head, int timeoutMs, size_t maxLength)
{
    head.clear();
    while (head.size() < maxLength) {
        char c = 0;
        if (!RecvExact(fd, &c, 1, timeoutMs))
            return false;
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
            return true;
    }
    return false;
}

void Relay(int a, int b, const std::atomic<bool>& stop)
{
    // open[i]: side i may still send; what it sends goes to the other side.
    bool open[2] = {true, true};
    const int fds[2] = {a, b};
    std::vector<char> buf(64 * 1024);
    // The 100 ms poll time-out means stop is checked at least that often; poll ignores a negative
    // descriptor, so a closed direction is no longer watched.
    while ((open[0] || open[1]) && !stop.load()) {
        pollfd p[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
        const int r = poll(p, 2, 100);
        // Any poll error other than EINTR ends the relay at once.
        if (r < 0 && errno != EINTR)
            return;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to recv, so an end of stream or an error on that side
            // is noticed.
            if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // An end or error on side i closes only that direction; shutting down the write half
            // of the other side passes the half close on, so the other direction can still carry a
            // reply.
            if (n <= 0) {
                open[i] = false;
                shutdown(fds[1 - i], SHUT_WR);
                continue;
            }
            // A send that fails or stalls for 10 s ends the whole relay.
            if (!SendAll(fds[1 - i], buf.data(), static_cast<size_t>(n), 10000))
                return;
        }
    }
}

CLocalProxy::~CLocalProxy()
{
    Stop();
}

::testing::AssertionResult CLocalProxy::Start(EProxyKind kind, const std::string& user, const std::string& password)
{
    SProxyOptions options;
    options.kind = kind;
    options.user = user;
    options.password = password;
    return Start(options);
}

::testing::AssertionResult CLocalProxy::Start(const SProxyOptions& options)
{
    // A second Start replaces the running proxy and its directory.
    Stop();
    // Only these two kinds use credentials; for the others, user and password are neither checked
    // nor used.
    const bool needsCredentials = options.kind == EProxyKind::HttpBasic || options.kind == EProxyKind::Socks5Auth;
    if (needsCredentials && (!IsPlainToken(options.user) || !IsPlainToken(options.password)))
        return ::testing::AssertionFailure() << NameOf(options.kind)
                                             << ": user and password must be plain tokens ([A-Za-z0-9._-]{1,64})";
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "not started";
    // With a fixed port, retrying would meet the same owner again, so there is one attempt.
    const int attempts = options.fixedPort != 0 ? 1 : kStartAttempts;
    for (int i = 0; i < attempts; ++i) {
        const uint16_t port = options.fixedPort != 0 ? options.fixedPort : FindFreePort();
        // Reports errno as FindFreePort left it.
        if (port == 0)
            return ::testing::AssertionFailure() << "no free loopback port: " << std::strerror(errno);
        bool portLost = false;
        last = StartOnce(options, port, portLost);
        if (last)
            return last;
        // Only a lost port earns another attempt; a configuration, spawn or time-out failure is
        // returned at once.
        if (!portLost)
            break;
    }
    return last;
}

::testing::AssertionResult CLocalProxy::StartOnce(const SProxyOptions& options, uint16_t port, bool& portLost)
{
    portLost = false;
    std::string error;
    // If any step fails, the directory is removed; m_pid is only set by a successful Spawn, so
    // there is nothing to kill here.
    if (!MakeDirectory(error) || !WriteConfig(options, port, error) || !Spawn(options, port, error)) {
        RemoveDirectory();
        return ::testing::AssertionFailure() << NameOf(options.kind) << ": " << error;
    }
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG, r == m_pid means the child has exited and is now reaped; 0 means it still
        // runs.
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // The program ended before it listened: most often the port went
            // to someone else between FindFreePort and its bind. The programs
            // word that differently (tinyproxy only says it could not create
            // its listening sockets), so any early end is worth another port;
            // a fault of another kind just repeats and is reported then.
            // Children it left behind go with its group.
            kill(-m_pid, SIGKILL);
            // Cleared before Stop so Stop does not signal or wait for a pid that is already
            // reaped; Output is read before Stop deletes the directory that holds it.
            m_pid = -1;
            portLost = true;
            const std::string output = Output();
            ::testing::AssertionResult failure = ::testing::AssertionFailure();
            failure << NameOf(options.kind) << " on port " << port << " ended before it listened (";
            if (WIFEXITED(status))
                failure << "exit code " << WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                failure << "signal " << WTERMSIG(status);
            failure << "); its output:\n" << output;
            Stop();
            return failure;
        }
        // Ready when the program itself listens on the port: a connection
        // that succeeds could also reach whoever won the port instead.
        if (HoldsSocket(m_pid, ListeningInodes(port))) {
            m_nPort = port;
            return ::testing::AssertionSuccess();
        }
        // Polls every 20 ms until kReadyLimit runs out.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << NameOf(options.kind) << " on port " << port << " did not listen within "
            << std::chrono::duration_cast<std::chrono::seconds>(kReadyLimit).count() << " s; its output:\n"
            << Output();
    // Output has already been read into failure, so Stop can remove the files.
    Stop();
    return failure;
}

bool CLocalProxy::MakeDirectory(std::string& error)
{
    const char* base = std::getenv("TMPDIR");
    // Falls back to /tmp when TMPDIR is unset or empty; the buffer is a mutable copy because
    // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kavro-proxy-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        error = "mkdtemp " + pattern + ": " + std::strerror(errno);
        return false;
    }
    m_sDir = buf.data();
    return true;
}

void CLocalProxy::RemoveDirectory()
{
    if (m_sDir.empty())
        return;
    std::error_code ec;
    // Failures are ignored; clearing m_sDir makes repeated calls a no-op.
    std::filesystem::remove_all(m_sDir, ec);
    m_sDir.clear();
}

bool CLocalProxy::WriteConfig(const SProxyOptions& options, uint16_t port, std::string& error)
{
    // Both configurations send the program's log to m_sDir/proxy.log, which Output reads;
    // Socks5Auth writes no file.
    std::ostringstream conf;
    std::string name;
    switch (options.kind) {
    case EProxyKind::HttpOpen:
    case EProxyKind::HttpBasic:
        // No ConnectPort line: CONNECT may reach any port. Only loopback
        // clients are served.
        name = "tinyproxy.conf";
        conf << "Port " << port << "\n"
             << "Listen 127.0.0.1\n"
             << "Timeout 120\n"
             << "MaxClients 64\n"
             << "Allow 127.0.0.1\n"
             << "DisableViaHeader Yes\n"
             << "LogLevel Info\n"
             << "LogFile \"" << m_sDir << "/proxy.log\"\n";
        if (options.kind == EProxyKind::HttpBasic)
            conf << "BasicAuth " << options.user << " " << options.password << "\n";
        break;
    case EProxyKind::SocksOpen: {
        name = "danted.conf";
        const std::string user = DanteUser();
        conf << "logoutput: " << m_sDir << "/proxy.log\n"
             << "internal: 127.0.0.1 port = " << port << "\n"
             << "external: 127.0.0.1\n"
             << "clientmethod: none\n"
             << "socksmethod: none\n"
             << "user.privileged: " << user << "\n"
             << "user.unprivileged: " << user << "\n"
             << "user.notprivileged: " << user << "\n"
             << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
             << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  protocol: tcp\n"
             << "  log: connect error\n}\n";
        break;
    }
    case EProxyKind::Socks5Auth:
        return true;  // microsocks takes everything on its command line
    }
    const std::string path = m_sDir + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << conf.str();
    // Closed before the stream is tested, so a failed final flush is also caught.
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool CLocalProxy::Spawn(const SProxyOptions& options, uint16_t port, std::string& error)
{
    const std::string program = ProgramOf(options.kind);
    // The access check turns a missing program into a readable message before posix_spawn is
    // tried.
    if (access(program.c_str(), X_OK) != 0) {
        error = program + " is not installed (scripts/install-deps.sh installs it): " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> args{program};
    switch (options.kind) {
    case EProxyKind::HttpOpen:
    case EProxyKind::HttpBasic:
        // -d keeps tinyproxy in the foreground, so m_pid is the proxy itself.
        args.insert(args.end(), {"-d", "-c", m_sDir + "/tinyproxy.conf"});
        break;
    case EProxyKind::Socks5Auth:
        args.insert(args.end(), {"-i", "127.0.0.1", "-p", std::to_string(port), "-u", options.user, "-P",
                                 options.password});
        break;
    case EProxyKind::SocksOpen:
        args.insert(args.end(), {"-f", m_sDir + "/danted.conf", "-p", m_sDir + "/danted.pid", "-N", "1"});
        break;
    }
    std::vector<char*> argv;
    // argv points into the strings in args, which must outlive the posix_spawn call below.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string errPath = m_sDir + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null; standard output goes to stderr.txt (mode 0600) and standard
    // error is duplicated from it, so both streams land in the one file that Output reads.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    // Own process group (so Stop reaches dante's children), default signal
    // dispositions and an empty mask whatever the test process set up.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Process group 0 makes the child's group id equal to its pid, which is why kill(-m_pid, ...)
    // reaches the whole group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
        error = "posix_spawn " + program + ": " + std::strerror(rc);
        return false;
    }
    m_pid = pid;
    return true;
}

bool CLocalProxy::IsRunning()
{
    // Returns true only while waitpid reports the child still running (0). An exited child is
    // reaped and its group killed; a waitpid error gives false and leaves m_pid as it is.
    if (m_pid <= 0)
        return false;
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        kill(-m_pid, SIGKILL);  // children it left behind go with its group
        m_pid = -1;
        return false;
    }
    return r == 0;
}

std::string CLocalProxy::Output() const
{
    if (m_sDir.empty())
        return {};
    // The standard-error section is always present once the directory exists, even when empty; the
    // log section appears only when the log has content.
    std::string text = "--- standard error ---\n" + ReadWholeFile(m_sDir + "/stderr.txt");
    const std::string log = ReadWholeFile(m_sDir + "/proxy.log");
    if (!log.empty())
        text += "--- log ---\n" + log;
    return text;
}

void CLocalProxy::KillAndReap()
{
    if (m_pid <= 0)
        return;
    // The group id is the started program's pid; it stays reserved while any
    // member of the group lives, so the signals reach nobody else.
    kill(-m_pid, SIGTERM);
    // Polls every 5 ms for up to kTermGrace; ECHILD counts as reaped, since there is then no child
    // left to wait for.
    const auto deadline = std::chrono::steady_clock::now() + kTermGrace;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid || (r < 0 && errno == ECHILD)) {
            reaped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(-m_pid, SIGKILL);  // dante's children may linger after their parent
    // If the grace time ran out, a blocking waitpid after SIGKILL reaps the child, retried on
    // EINTR.
    if (!reaped) {
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    m_pid = -1;
}

void CLocalProxy::Stop()
{
    // Kills first so the program stops writing into the directory before it is removed.
    KillAndReap();
    RemoveDirectory();
    m_nPort = 0;
}

}  // namespace proxytest
