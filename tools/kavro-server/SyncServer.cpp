/*
 * Runs the sync server. Start opens the log, prepares the private state directory and database,
 * loads and watches each account's Maildir, binds the listeners, and starts an acceptor thread and
 * an optional control-socket thread. Each accepted connection becomes a CServerSession on its own
 * pthread, recorded in m_sessions under m_mutex and in m_threads under m_threadsMutex. When a
 * session ends its thread is queued in m_finished for joining and the server drops its reference,
 * which lets Stop, after asking every session to end, see the map empty. Control commands from the
 * socket or from script rules rescan stores, change messages, toggle login refusal, or are posted
 * to logged-in sessions.
 */
#include "tools/kavro-server/SyncServer.h"

#include "tools/kavro-server/MaildirWatcher.h"

#include <glib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "Platform/CodePage.h"
#include "tools/kavro-server/MailBuilder.h"
#include "tools/kavro-server/MailStore.h"
#include "tools/kavro-server/ServerSession.h"

namespace kserver {

namespace {

// A session's stack: its deepest path is the transport's and the message
// layer's, with buffers of a few KiB. Sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSessionStack = 4u << 20;
#else
// Every session thread is created with this stack size through pthread attributes in StartSession.
constexpr size_t kSessionStack = 512u << 10;
#endif

// An existing directory is accepted. If any group or other bit is set it is tightened to 0700, and
// a path that exists but is not a directory fails.
bool MakePrivateDir(const std::string& path, std::string& error)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + " is not a directory";
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        error = "cannot make " + path + " private";
        return false;
    }
    return true;
}

// Writes `text` to `path` through a temporary file, fsync and rename.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode)
{
    // fsync before rename puts the new bytes on disk before they replace the old name, so a reader
    // sees the whole old file or the whole new one. A short write counts as failure, and the
    // temporary file is removed on any failure.
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close runs even after a failed write, so the descriptor is never left open.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Numeric flags avoid any name lookup; an IPv6 peer prints without brackets, for example
// "::1:5000". "?" marks an address that could not be formatted.
std::string PeerText(const sockaddr_storage& addr)
{
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), host, sizeof(host), port,
                      sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return std::string(host) + ":" + port;
}

// Each session holds a socket, so the soft descriptor limit is raised to the hard one; a failure
// is ignored.
void RaiseFileLimit()
{
    rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Heap-allocated by StartSession and owned by the session thread once that thread starts.
struct SessionStart {
    std::shared_ptr<CServerSession> session;
    std::function<void()> ended;
};

void* SessionThread(void* arg)
{
    std::unique_ptr<SessionStart> start(static_cast<SessionStart*>(arg));
    // Moved out because `start` is released before `ended` runs.
    const std::function<void()> ended = std::move(start->ended);
    start->session->Run();
    // The server's map holds the last reference: the session is destroyed by
    // `ended`, before the server can see its map empty.
    start.reset();
    ended();
    return nullptr;
}

}  // namespace

CSyncServer::CSyncServer(ServerConfig config) : m_config(std::move(config)) {}

CSyncServer::~CSyncServer()
{
    Stop();
}

// Linear search; with duplicate user names the first account wins.
const AccountConfig* CSyncServer::FindAccount(const std::string& user) const
{
    for (const AccountConfig& a : m_config.accounts)
        if (a.user == user)
            return &a;
    return nullptr;
}

size_t CSyncServer::SessionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.size();
}

// Order matters: the directories exist before the settings file and the database are written into
// them. The file is written even when empty, so a key fill cycle from an earlier run does not
// remain.
bool CSyncServer::PrepareState(std::string& error)
{
    if (!MakePrivateDir(m_config.state, error))
        return false;
    m_settingsDir = m_config.state + "/settings";
    if (!MakePrivateDir(m_settingsDir, error))
        return false;
    // The server-mode transports read their key fill cycle from here.
    std::string init;
    if (!m_config.keyFillCycle.empty())
        init = "KeyFillCycle " + m_config.keyFillCycle + "\r\n";
    if (!WriteFileAtomically(m_settingsDir + "/init_sett.txt", init, 0600)) {
        error = "cannot write " + m_settingsDir + "/init_sett.txt";
        return false;
    }
    // Devices, mappings and server ids survive a restart.
    if (!m_stateDb.Open(m_config.state + "/kavro-server.db", error))
        return false;
    m_devices.SetStateDb(&m_stateDb);
    // Transport and message-layer diagnostics: warnings and errors, everything with -v.
    m_engineLog = std::make_unique<DbgLogger>(m_config.verbosity >= 2 ? 3 : 1);
    const std::u16string path = plat::Utf8ToWide(m_config.state + "/transport.log");
    m_engineLog->SetFiles(reinterpret_cast<const WCHAR*>(path.c_str()), nullptr, nullptr);
    return true;
}

bool CSyncServer::Start(std::string& error)
{
    if (m_started) {
        error = "started already";
        return false;
    }
    if (!m_log.Open(m_config.log, m_config.events, m_config.verbosity, error))
        return false;
    for (const std::string& w : m_config.warnings)
        m_log.Line(0, 0, "", "warning: " + w);
    if (!PrepareState(error))
        return false;
    RaiseFileLimit();
    InitMime();
    // Accounts without a Maildir get no store, so Store returns null for them. A failed scan is
    // logged, but its store is still kept.
    for (const AccountConfig& a : m_config.accounts) {
        if (a.maildir.empty())
            continue;
        auto store = std::make_unique<CMailStore>(a.maildir);
        store->SetSidBook(m_stateDb.Book(a.user));
        std::string scanError;
        if (!store->Scan(scanError))
            m_log.Line(0, 0, "", "account " + a.name + ": " + scanError);
        m_stores[a.user] = std::move(store);
        // A message dropped into the Maildir is rescanned and pushed at once.
        auto watcher = std::make_unique<CMaildirWatcher>(a.maildir, [this, user = a.user] { RescanAccount(user); });
        std::string watchError;
        if (watcher->Start(watchError))
            m_watchers.push_back(std::move(watcher));
        else
            m_log.Line(0, 0, "", "account " + a.name + ": " + watchError + "; rescans are periodic only");
    }
    // One eventfd wakes both the acceptor and control loops on Stop. Its counter is never read, so
    // it stays readable and every later poll returns at once.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        error = "eventfd: " + std::string(std::strerror(errno));
        return false;
    }
    for (const std::string& text : m_config.listen) {
        ListenAddress a;
        ParseListenAddress(text, a);
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(a.port);
        // Only the first resolved address is bound for each listen entry.
        if (::getaddrinfo(a.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
            error = "cannot resolve " + text;
            return false;
        }
        const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (fd >= 0)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        const bool ok = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 256) == 0;
        ::freeaddrinfo(found);
        if (!ok) {
            error = "cannot listen on " + text + ": " + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        // The real port is read back, so a configured port 0 logs and records the port the kernel
        // chose.
        sockaddr_storage bound {};
        socklen_t len = sizeof(bound);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        const uint16_t boundPort = bound.ss_family == AF_INET6
                                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        m_listenFds.push_back(fd);
        m_ports.push_back(boundPort);
        m_log.Line(1, 0, "", "listening on " + a.host + ":" + std::to_string(boundPort));
        m_log.Event("listening", 0, {{"host", JsonString(a.host)}, {"port", JsonNumber(boundPort)}});
    }
    // Written only after every listener is bound: one port per line, in listen order.
    if (!m_config.portFile.empty()) {
        std::string ports;
        for (uint16_t p : m_ports)
            ports += std::to_string(p) + "\n";
        if (!WriteFileAtomically(m_config.portFile, ports, 0644)) {
            error = "cannot write the port file " + m_config.portFile;
            return false;
        }
    }
    if (!m_config.script.empty() && !LoadScript(error))
        return false;
    if (!m_config.control.empty()) {
        m_controlFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // sun_path must also hold the terminating NUL, which the memcpy copies.
        if (m_config.control.size() >= sizeof(addr.sun_path)) {
            error = "control socket path too long";
            return false;
        }
        std::memcpy(addr.sun_path, m_config.control.c_str(), m_config.control.size() + 1);
        ::unlink(m_config.control.c_str());
        // Private before anyone can connect: listen comes after the chmod.
        if (m_controlFd < 0 || ::bind(m_controlFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::chmod(m_config.control.c_str(), 0600) != 0 || ::listen(m_controlFd, 8) != 0) {
            error = "cannot listen on the control socket " + m_config.control + ": " + std::strerror(errno);
            return false;
        }
        m_controlThread = std::thread([this] { ControlLoop(); });
    }
    m_started = true;
    m_acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

// Watchers stop first, so no rescan starts meanwhile, and the eventfd write wakes both loops. The
// acceptor is joined before sessions are asked to end, so no session joins the map after the wait
// begins.
void CSyncServer::Stop()
{
    if (!m_started)
        return;
    m_started = false;
    m_stopping = true;
    for (auto& watcher : m_watchers)
        watcher->Stop();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof(one));
    if (m_acceptor.joinable())
        m_acceptor.join();
    if (m_controlThread.joinable())
        m_controlThread.join();
    if (m_controlFd >= 0) {
        ::close(m_controlFd);
        m_controlFd = -1;
        ::unlink(m_config.control.c_str());
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    for (auto& [conn, session] : m_sessions)
        session->RequestEnd(CServerSession::EndRequest::SoftDisconnect);
    // SessionEnded queues a thread in m_finished before erasing its session, so once the map is
    // empty every session thread is queued for JoinFinished.
    m_ended.wait(lock, [&] { return m_sessions.empty(); });
    lock.unlock();
    JoinFinished();
    for (int fd : m_listenFds)
        ::close(fd);
    m_listenFds.clear();
    ::close(m_wakeFd);
    m_wakeFd = -1;
    m_log.Line(1, 0, "", "stopped");
}

void CSyncServer::AcceptLoop()
{
    std::vector<pollfd> fds;
    for (int fd : m_listenFds)
        fds.push_back({fd, POLLIN, 0});
    // The wake descriptor is last, which is why the accept loop stops one short of the end.
    fds.push_back({m_wakeFd, POLLIN, 0});
    while (!m_stopping.load()) {
        const int r = ::poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            m_log.Line(0, 0, "", std::string("poll: ") + std::strerror(errno));
            return;
        }
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_storage addr {};
            socklen_t len = sizeof(addr);
            const int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
            // A failed accept is skipped; the next poll tries again.
            if (fd < 0)
                continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            StartSession(fd, PeerText(addr));
        }
        // Joins the threads of sessions that ended since the last pass.
        JoinFinished();
    }
}

void CSyncServer::StartSession(int fd, const std::string& peer)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The limit is checked under the lock; a connection over it is logged, refused and closed
    // right away.
    if (m_sessions.size() >= m_config.maxSessions) {
        lock.unlock();
        m_log.Line(0, 0, "", "connection from " + peer + " closed: " + std::to_string(m_config.maxSessions) +
                                 " sessions already");
        m_log.Event("refused", 0, {{"peer", JsonString(peer)}, {"why", JsonString("max_sessions")}});
        ::close(fd);
        return;
    }
    const uint64_t conn = m_nextConn++;
    auto session = std::make_shared<CServerSession>(*this, conn, fd, peer);
    // Registered before its thread exists, so SessionEnded called from that thread always finds
    // it.
    m_sessions[conn] = session;
    lock.unlock();

    auto* start = new SessionStart{session, [this, conn] { SessionEnded(conn); }};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSessionStack);
    pthread_t thread;
    // Joinable: a thread's own clean-up (thread-local state of the libraries)
    // runs after its function returned; Stop joins every thread before it
    // returns, the acceptor those that ended meanwhile.
    std::unique_lock<std::mutex> threads(m_threadsMutex);
    const int rc = pthread_create(&thread, &attr, SessionThread, start);
    pthread_attr_destroy(&attr);
    if (rc == 0)
        m_threads[conn] = thread;
    threads.unlock();
    // Without a thread, deleting `start` drops its reference, and SessionEnded removes the session
    // from the map.
    if (rc != 0) {
        delete start;
        m_log.Line(0, conn, peer, "cannot start a session thread");
        SessionEnded(conn);
    }
}

void CSyncServer::JoinFinished()
{
    std::vector<pthread_t> finished;
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        // Swapped out under the lock and joined outside it, so a slow join never blocks
        // SessionEnded.
        finished.swap(m_finished);
    }
    for (pthread_t t : finished)
        pthread_join(t, nullptr);
}

void CSyncServer::SessionEnded(uint64_t conn)
{
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        const auto it = m_threads.find(conn);
        if (it != m_threads.end()) {
            m_finished.push_back(it->second);
            m_threads.erase(it);
        }
    }
    std::shared_ptr<CServerSession> session;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_sessions.find(conn);
        if (it != m_sessions.end()) {
            // The session leaves the map under the lock but is destroyed after it, so its teardown
            // runs without m_mutex held.
            session = std::move(it->second);
            m_sessions.erase(it);
        }
    }
    session.reset();   // closes its socket, outside the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    // Follows the erase, so Stop's wait sees the smaller map when it wakes.
    m_ended.notify_all();
}

CMailStore* CSyncServer::Store(const std::string& user)
{
    // m_stores is filled only in Start and read here without a lock.
    const auto it = m_stores.find(user);
    return it == m_stores.end() ? nullptr : it->second.get();
}

// Compares case-insensitively in ASCII with the configured email, or with the user name when the
// account has none; an account "bob" without email matches "BOB".
std::vector<std::string> CSyncServer::LocalRecipients(const std::string& address) const
{
    std::vector<std::string> users;
    for (const AccountConfig& a : m_config.accounts)
        if (!a.email.empty() ? g_ascii_strcasecmp(a.email.c_str(), address.c_str()) == 0
                             : g_ascii_strcasecmp(a.user.c_str(), address.c_str()) == 0)
            users.push_back(a.user);
    return users;
}

// Wakes every logged-in session of `user` except the one numbered exceptConn.
void CSyncServer::WakeAccount(const std::string& user, uint64_t exceptConn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [conn, session] : m_sessions)
        if (const AccountConfig* a = session->LoggedInAccount(); conn != exceptConn && a && a->user == user)
            session->Wake();
}

void CSyncServer::RescanAccount(const std::string& user)
{
    // The account's sessions are woken even when the scan failed or the account has no store.
    if (CMailStore* store = Store(user)) {
        std::string error;
        if (!store->Scan(error))
            m_log.Line(0, 0, "", "cannot read the Maildir of " + user + ": " + error);
    }
    WakeAccount(user, 0);
}

// Lines read "on EVENT[#N][ user USER]: ACTION". " user " is split off first, then "#N": "on
// login#2 user alice: ACTION" gives event "login", nth 2 and user "alice". The first colon ends
// the condition, and trailing spaces and CR are trimmed first.
bool CSyncServer::LoadScript(std::string& error)
{
    std::ifstream in(m_config.script);
    if (!in) {
        error = "cannot read the script " + m_config.script;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const size_t colon = line.find(':');
        if (line.rfind("on ", 0) != 0 || colon == std::string::npos) {
            error = m_config.script + ":" + std::to_string(number) + ": not \"on EVENT: ACTION\"";
            return false;
        }
        ScriptRule rule;
        std::string condition = line.substr(3, colon - 3);
        const size_t userAt = condition.find(" user ");
        if (userAt != std::string::npos) {
            rule.user = condition.substr(userAt + 6);
            condition.resize(userAt);
        }
        const size_t hash = condition.find('#');
        if (hash != std::string::npos) {
            try {
                // stoull reads a leading number, so "#2x" gives 2 while "#x" throws and fails the
                // load.
                rule.nth = std::stoull(condition.substr(hash + 1));
            } catch (...) {
                error = m_config.script + ":" + std::to_string(number) + ": bad #N";
                return false;
            }
            condition.resize(hash);
        }
        rule.event = condition;
        std::string actionText = line.substr(colon + 1);
        while (!actionText.empty() && actionText[0] == ' ')
            actionText.erase(0, 1);
        std::string why;
        if (!ParseControlCommand(actionText, rule.action, why)) {
            error = m_config.script + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        m_rules.push_back(rule);
    }
    return true;
}

// Every matching rule fires, in file order; nth 0 matches any count and an empty user matches
// anyone.
void CSyncServer::ScriptEvent(CServerSession& session, const std::string& user, const std::string& event,
                              uint64_t count)
{
    for (const ScriptRule& rule : m_rules) {
        if (rule.event != event || (rule.nth != 0 && rule.nth != count) || (!rule.user.empty() && rule.user != user))
            continue;
        m_log.Line(1, session.Conn(), "", "script: on " + event + " #" + std::to_string(count));
        // Server-wide kinds go through Control; every other kind is posted only to the session
        // that raised the event.
        switch (rule.action.kind) {
        case ControlKind::Push:
        case ControlKind::RejectLogin:
        case ControlKind::Read:
        case ControlKind::Unread:
        case ControlKind::Delete:
            Control(rule.action);
            break;
        default:
            session.Post(rule.action);
            break;
        }
    }
}

std::string CSyncServer::Control(const ControlAction& action)
{
    switch (action.kind) {
    case ControlKind::Push:
        for (const AccountConfig& a : m_config.accounts)
            if (action.user.empty() || action.user == a.user)
                RescanAccount(a.user);
        return "ok";
    case ControlKind::RejectLogin:
        m_rejectLogins = action.number != 0;
        return "ok";
    // Acts on the first account, in config order, whose store holds the message number and matches
    // the user filter; its logged-in sessions are then woken.
    case ControlKind::Read:
    case ControlKind::Unread:
    case ControlKind::Delete:
        for (const AccountConfig& a : m_config.accounts) {
            CMailStore* store = Store(a.user);
            if (!store || (!action.user.empty() && action.user != a.user))
                continue;
            MailMessage m;
            if (!store->FindMessage(action.number, m))
                continue;
            const bool ok = action.kind == ControlKind::Delete ? store->Delete(action.number)
                                                                : store->SetSeen(action.number, action.kind == ControlKind::Read);
            if (!ok)
                return "error cannot change " + std::to_string(action.number);
            WakeAccount(a.user, 0);
            return "ok";
        }
        return "error no such mail " + std::to_string(action.number);
    default:
        break;
    }
    // All remaining kinds are posted to every logged-in session of the given user, or of any user
    // when none is named.
    size_t posted = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [conn, session] : m_sessions) {
        const AccountConfig* a = session->LoggedInAccount();
        if (!a || (!action.user.empty() && a->user != action.user))
            continue;
        session->Post(action);
        ++posted;
    }
    return posted > 0 ? "ok" : "error no session";
}

void CSyncServer::ControlLoop()
{
    while (!m_stopping.load()) {
        pollfd fds[2] = {{m_controlFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // The one-second timeout re-checks m_stopping. Clients are served one at a time, and
        // others wait in the listen backlog of 8.
        if (::poll(fds, 2, 1000) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(m_controlFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ServeControlClient(fd);
        ::close(fd);
    }
}

void CSyncServer::ServeControlClient(int fd)
{
    std::string in;
    while (!m_stopping.load()) {
        pollfd pfd{fd, POLLIN, 0};
        // The 500 ms timeout lets a connected client notice Stop.
        if (::poll(&pfd, 1, 500) <= 0)
            continue;
        char buf[1024];
        const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
        if (got <= 0)
            return;
        in.append(buf, static_cast<size_t>(got));
        // More than 1 MiB of unanswered input ends the connection.
        if (in.size() > 1u << 20)
            return;
        // Each newline-terminated command gets one answer line. Only the command's first word is
        // logged, so its arguments stay out of the log.
        for (size_t nl = in.find('\n'); nl != std::string::npos; nl = in.find('\n')) {
            const std::string line = in.substr(0, nl);
            in.erase(0, nl + 1);
            ControlAction action;
            std::string error;
            std::string answer = ParseControlCommand(line, action, error) ? Control(action) : "error " + error;
            m_log.Line(1, 0, "", "control: " + line.substr(0, line.find(' ')) + " -> " + answer);
            answer += "\n";
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
                return;
        }
    }
}

void CSyncServer::SupersedeSession(uint64_t conn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_sessions.find(conn);
    // An unknown or already ended conn is ignored.
    if (it != m_sessions.end())
        it->second->RequestEnd(CServerSession::EndRequest::Superseded);
}

}  // namespace kserver
