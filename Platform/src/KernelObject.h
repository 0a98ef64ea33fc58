// Inside of the kernel objects shared by Sync.cpp and Thread.cpp.
//
// All waitable state (event flags, semaphore counts, mutex owners, thread ends)
// is guarded by one process-wide lock, KernelLock(). A blocked wait registers a
// Waiter on every object it waits for; a state change wakes the registered
// waiters, which re-check their condition under the same lock. Critical sections
// are not waitable and keep their own recursive mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <pthread.h>

#include "Platform/Sync.h"
#include "Platform/Thread.h"

namespace plat {

enum class KernelKind { Event, Semaphore, Mutex, Thread, CriticalSection };

struct Waiter {
    std::condition_variable cv;
};

struct KernelObject {
    explicit KernelObject(KernelKind k) : kind(k) {}
    virtual ~KernelObject() = default;

    void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
    void Release()
    {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    const KernelKind kind;
    std::atomic<int> refs{1};
    std::vector<Waiter*> waiters;  // guarded by KernelLock()
};

// The lock over all waitable state; never destroyed, so threads still running
// at process exit can use it.
std::mutex& KernelLock();

// Wakes every wait blocked on obj. Caller holds KernelLock().
void WakeWaiters(KernelObject* obj);

struct ThreadObject : KernelObject {
    ThreadObject() : KernelObject(KernelKind::Thread) {}
    pthread_t pthread{};
    THREAD_START_ROUTINE proc = nullptr;
    void* parameter = nullptr;
    // Guarded by KernelLock():
    DWORD tid = 0;
    bool started = false;
    bool exited = false;
    bool released = false;  // joined or detached
    DWORD exitCode = STILL_ACTIVE;
    DWORD suspendCount = 0;
    std::condition_variable stateChanged;  // tid published, suspend count lowered
};

// Gives up every mutex the calling thread still owns, marking each abandoned.
// Runs when a thread ends (from the thread start routine's wrapper, and from a
// thread-local destructor for threads the platform did not start).
void AbandonOwnedMutexes();

}  // namespace plat
