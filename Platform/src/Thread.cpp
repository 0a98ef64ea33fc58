/*
 * Runs thread start routines on pthreads behind ThreadObject handles whose tid, suspend count,
 * exit code and exited flag are guarded by KernelLock() and signalled through stateChanged.
 * CreateThread blocks until the new thread has published its id; the new thread then waits for its
 * suspend count to reach zero before calling the routine, which is how CREATE_SUSPENDED and
 * ResumeThread take effect. When the routine returns, owned mutexes are abandoned, the exit code
 * is stored and waiters on the handle are woken.
 */
#include "Platform/Thread.h"

#include <cerrno>
#include <mutex>

#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/LastError.h"
#include "Platform/src/KernelObject.h"

namespace plat {

namespace {

// Filled on this thread's first GetCurrentThreadId call, then reused.
thread_local DWORD t_tid = 0;
thread_local ThreadObject* t_self = nullptr;  // set in threads started by CreateThread

void* Trampoline(void* arg)
{
    auto* t = static_cast<ThreadObject*>(arg);  // holds the running thread's reference
    t_self = t;
    {
        std::unique_lock<std::mutex> lock(KernelLock());
        t->tid = GetCurrentThreadId();
        t->stateChanged.notify_all();
        // Under CREATE_SUSPENDED the count starts at 1, so the routine does not run until
        // ResumeThread brings it to 0.
        t->stateChanged.wait(lock, [t] { return t->suspendCount == 0; });
    }
    DWORD code = t->proc(t->parameter);
    // Done before exited is set, so a thread woken by this thread's exit already finds these
    // mutexes abandoned.
    AbandonOwnedMutexes();
    {
        std::lock_guard<std::mutex> g(KernelLock());
        t->exitCode = code;
        t->exited = true;
        WakeWaiters(t);
    }
    t_self = nullptr;
    // Drops the running thread's reference taken in CreateThread; the handle's own reference lasts
    // until CloseHandle.
    t->Release();
    return nullptr;
}

ThreadObject* AsThread(HANDLE h)
{
    if (h == nullptr || h->kind != KernelKind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE_CODE);
        return nullptr;
    }
    return static_cast<ThreadObject*>(h);
}

}  // namespace

HANDLE CreateThread(DWORD /*stackSize*/, THREAD_START_ROUTINE proc, void* parameter,
                    DWORD creationFlags, DWORD* threadId)
{
    if (proc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return nullptr;
    }
    auto* t = new ThreadObject;
    t->proc = proc;
    t->parameter = parameter;
    t->suspendCount = (creationFlags & CREATE_SUSPENDED) ? 1 : 0;
    t->AddRef();  // the running thread's reference
    int rc = pthread_create(&t->pthread, nullptr, Trampoline, t);
    if (rc != 0) {
        // Both the handle's reference and the running thread's are dropped, since no thread was
        // started to release its own.
        t->Release();
        t->Release();
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY_CODE : ErrnoToError(rc));
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(KernelLock());
    t->started = true;
    // Waits until Trampoline publishes tid, so threadId and GetThreadId are valid as soon as this
    // returns.
    t->stateChanged.wait(lock, [t] { return t->tid != 0; });
    if (threadId)
        *threadId = t->tid;
    return t;
}

DWORD GetCurrentThreadId()
{
    if (t_tid == 0)
        t_tid = static_cast<DWORD>(::syscall(SYS_gettid));
    return t_tid;
}

DWORD GetThreadId(HANDLE thread)
{
    auto* t = AsThread(thread);
    if (!t)
        return 0;
    std::lock_guard<std::mutex> g(KernelLock());
    return t->tid;
}

bool GetExitCodeThread(HANDLE thread, DWORD* exitCode)
{
    auto* t = AsThread(thread);
    if (!t || exitCode == nullptr)
        return false;
    std::lock_guard<std::mutex> g(KernelLock());
    *exitCode = t->exitCode;
    return true;
}

DWORD SuspendThread(HANDLE thread)
{
    auto* t = AsThread(thread);
    if (!t)
        return 0xFFFFFFFFu;
    std::lock_guard<std::mutex> g(KernelLock());
    // Returns the previous count; a running thread only stops where it calls HonourSuspend.
    return t->suspendCount++;
}

DWORD ResumeThread(HANDLE thread)
{
    auto* t = AsThread(thread);
    if (!t)
        return 0xFFFFFFFFu;
    std::lock_guard<std::mutex> g(KernelLock());
    DWORD before = t->suspendCount;
    // A count of 0 stays 0 and 0 is returned; waiters are only notified when the count drops to 0.
    if (before > 0 && --t->suspendCount == 0)
        t->stateChanged.notify_all();
    return before;
}

void HonourSuspend()
{
    ThreadObject* t = t_self;
    // Only threads started by CreateThread have t_self set; any other thread returns at once.
    if (!t)
        return;
    std::unique_lock<std::mutex> lock(KernelLock());
    t->stateChanged.wait(lock, [t] { return t->suspendCount == 0; });
}

bool SetThreadPriority(HANDLE thread, int /*priority*/)
{
    return AsThread(thread) != nullptr;
}

bool TerminateThread(HANDLE thread, DWORD /*exitCode*/)
{
    if (AsThread(thread))
        SetLastError(ERROR_NOT_SUPPORTED_CODE);
    return false;
}

}  // namespace plat
