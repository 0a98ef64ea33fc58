// Process-wide named objects that die with their process.
//
// LockFile stands in for a named mutex shared between processes (the client holds
// it for life, the watchdog waits for it): an flock lock on a lock file. The lock
// belongs to the open file description, which is opened close-on-exec, so a child
// process never inherits it; the kernel drops it when the holder dies however it
// dies.
//
// SingleInstance stands in for the named event whose existence tells a second
// start of a program that the first still runs: a Unix socket bound in the
// abstract namespace. Only one process can hold the name; it disappears with the
// process, leaving nothing behind after a crash. The second start can send the
// first a short message (for instance "activate") through it.
//
// Neither class is safe for concurrent use of one object by several threads.
#pragma once

#include <string>

#include "Platform/PlatformTypes.h"

namespace plat {

// Directory for lock files: $XDG_RUNTIME_DIR when set, else the device root.
std::string LockFileDirectory();

class LockFile {
public:
    LockFile() = default;
    ~LockFile();  // unlocks and closes
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Opens (creating it when missing, mode 0600) the lock file at the native
    // path. false with the last error set on failure.
    bool Open(const std::string& path);
    // One non-blocking attempt at the exclusive lock: true when this object now
    // holds it, false when another open file description holds it (or not open).
    bool TryLock();
    // Retries TryLock every 20 ms for up to timeoutMs; covers the short moment in
    // which a previous holder (a watchdog that is just starting the program
    // again) still has the lock.
    bool TryLockFor(DWORD timeoutMs);
    // Blocks until this object holds the lock: returns when the holder unlocks
    // or dies. false only when the file is not open or the wait fails.
    bool Lock();
    bool Unlock();
    void Close();

    bool IsOpen() const { return m_fd >= 0; }
    bool IsLocked() const { return m_locked; }

private:
    int m_fd = -1;
    bool m_locked = false;
};

class SingleInstance {
public:
    SingleInstance() = default;
    ~SingleInstance();  // gives the name up
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Tries to take the name (made unique per user by adding the user id).
    // Returns true when this process now holds it (the first instance), false
    // when another socket holds it already or on failure (last error set).
    bool Claim(const std::u16string& name);
    bool IsOwner() const { return m_fd >= 0; }

    // From a second instance: connects to the holder of the name and sends
    // message (at most 256 bytes). false when nobody holds it.
    static bool SendToOwner(const std::u16string& name, const std::string& message);

    // For the holder: waits up to timeoutMs for one message from another
    // instance and stores it. false on time-out or failure.
    bool Receive(DWORD timeoutMs, std::string* message);
    // The listening descriptor, for a caller that polls it with others.
    int Descriptor() const { return m_fd; }

    void Release();

private:
    int m_fd = -1;
};

}  // namespace plat
