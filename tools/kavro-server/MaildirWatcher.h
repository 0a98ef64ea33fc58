// CMaildirWatcher: a thread that watches one Maildir++ tree with inotify and
// reports every change of its messages at once.
//
// Watched: the new/ and cur/ directories of the root and of every ".X" folder,
// and the root and folder directories themselves (a folder, or its new/ or
// cur/, created later is picked up and watched). Every batch of events calls `onChange` once, on the
// watcher's thread, without delay: the caller rescans and wakes its sessions.
// A queue overflow is reported as a change too (the rescan finds everything).
//
// Threads: Start and Stop from one owner thread; `onChange` runs on the
// watcher's thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <thread>

namespace kserver {

class CMaildirWatcher {
public:
    CMaildirWatcher(std::string root, std::function<void()> onChange);
    ~CMaildirWatcher();
    CMaildirWatcher(const CMaildirWatcher&) = delete;
    CMaildirWatcher& operator=(const CMaildirWatcher&) = delete;

    // False with `error` when inotify cannot be had.
    bool Start(std::string& error);
    void Stop();

private:
    void Run();
    // Adds watches for the folders now present (those known are kept).
    void WatchTree();
    void Watch(const std::string& dir, uint32_t mask);

    const std::string m_root;
    const std::function<void()> m_onChange;
    int m_inotify = -1;
    int m_stopFd = -1;
    std::map<int, std::string> m_watches;   // watch descriptor -> directory
    std::thread m_thread;
};

}  // namespace kserver
