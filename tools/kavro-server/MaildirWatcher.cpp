/*
 * Watches one Maildir++ tree with inotify on a thread of its own and calls `onChange` once per
 * batch of events. Start opens an inotify descriptor and an eventfd, adds watches for the tree,
 * then starts Run. Run waits on both descriptors, drains the events, watches the tree again when a
 * folder appears or the queue overflows, and then reports. Stop wakes Run through the eventfd,
 * joins the thread, then closes both descriptors. m_watches is filled by Start before the thread
 * runs, changed only by Run while it runs, and cleared by Stop after the join.
 */
#include "tools/kavro-server/MaildirWatcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kserver {

namespace {

// IN_CLOSE_WRITE and IN_ATTRIB report a file finished or changed in place; the two SELF events
// report the watched new/ or cur/ itself going away.
constexpr uint32_t kMessageEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// IN_ONLYDIR makes the watch fail, rather than watch a file, should the path no longer be a
// directory.
constexpr uint32_t kRootEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

bool IsDir(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsMessageDir(const std::string& path)
{
    // A suffix test: "/m/.Sent/cur" matches, while "/m" and "/m/.Sent" do not.
    return path.size() >= 4 && (path.compare(path.size() - 4, 4, "/new") == 0 || path.compare(path.size() - 4, 4, "/cur") == 0);
}

}  // namespace

CMaildirWatcher::CMaildirWatcher(std::string root, std::function<void()> onChange)
    : m_root(std::move(root)), m_onChange(std::move(onChange))
{
}

CMaildirWatcher::~CMaildirWatcher()
{
    Stop();
}

bool CMaildirWatcher::Start(std::string& error)
{
    // Both descriptors are nonblocking so that Run's read loop ends once the queue is drained.
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_inotify < 0 || m_stopFd < 0) {
        error = std::string("inotify: ") + std::strerror(errno);
        Stop();
        return false;
    }
    WatchTree();
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CMaildirWatcher::Stop()
{
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        // The 8-byte count wakes Run's poll; the join comes before the closes so that the thread
        // never polls a closed descriptor.
        [[maybe_unused]] ssize_t n = ::write(m_stopFd, &one, sizeof(one));
        m_thread.join();
    }
    if (m_inotify >= 0)
        ::close(m_inotify);
    if (m_stopFd >= 0)
        ::close(m_stopFd);
    m_inotify = m_stopFd = -1;
    m_watches.clear();
}

void CMaildirWatcher::Watch(const std::string& dir, uint32_t mask)
{
    // A path already in the map is not watched twice, since WatchTree runs again after every
    // change of the tree.
    for (const auto& [wd, path] : m_watches)
        if (path == dir)
            return;
    const int wd = ::inotify_add_watch(m_inotify, dir.c_str(), mask);
    if (wd >= 0)
        m_watches[wd] = dir;
}

void CMaildirWatcher::WatchTree()
{
    if (!IsDir(m_root))
        return;
    Watch(m_root, kRootEvents);
    std::vector<std::string> folders{m_root};
    if (DIR* d = ::opendir(m_root.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // Takes ".X" entries except "." (size 1) and ".."; IsDir skips files whose names begin
            // with a dot.
            if (name.size() > 1 && name[0] == '.' && name != ".." && IsDir(m_root + "/" + name))
                folders.push_back(m_root + "/" + name);
        }
        ::closedir(d);
    }
    for (const std::string& folder : folders) {
        Watch(folder, kRootEvents);   // its new/ and cur/ may come later
        for (const char* sub : {"/new", "/cur"})
            if (IsDir(folder + sub))
                Watch(folder + sub, kMessageEvents);
    }
}

void CMaildirWatcher::Run()
{
    // The alignment makes the cast of each record in Run valid.
    alignas(inotify_event) char buffer[16384];
    pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stop is checked first, so events still queued at that moment are not reported.
        if (fds[1].revents & POLLIN)
            return;
        bool changed = false;
        bool treeChanged = false;
        for (;;) {
            const ssize_t n = ::read(m_inotify, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            // Each record is the fixed header plus e->len name bytes; the loop stops when not even
            // a header remains.
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                changed = true;
                if (e->mask & IN_Q_OVERFLOW)
                    treeChanged = true;
                // Sent when a watch ends, e.g. its directory was deleted; dropping the entry lets
                // Watch add the path again if it is recreated.
                if (e->mask & IN_IGNORED) {
                    m_watches.erase(e->wd);
                    continue;
                }
                const auto it = m_watches.find(e->wd);
                // A directory made or moved in the root or in a ".X" folder may be a new folder or
                // its new/ or cur/; one inside new/ or cur/ does not cause a rewatch.
                if (it != m_watches.end() && (e->mask & IN_ISDIR) && !IsMessageDir(it->second))
                    treeChanged = true;
            }
        }
        if (treeChanged) {
            // A folder's new/ and cur/ may appear just after the folder itself.
            WatchTree();
        }
        if (changed)
            m_onChange();
    }
}

}  // namespace kserver
