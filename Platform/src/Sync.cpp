/*
 * Emulates waitable kernel objects (events, semaphores, mutexes and thread handles) on top of one
 * process-wide lock, KernelLock(), which guards every object's state and waiter list. A waiting
 * thread hangs a Waiter on each object it waits for and sleeps on that Waiter's condition
 * variable. Each state change that can satisfy a wait calls WakeWaiters, and the woken thread
 * re-runs TryWait itself. Mutex ownership is tracked per thread in t_owned, each owned mutex
 * holding an extra reference, so a thread that ends while owning mutexes leaves them abandoned.
 * Critical sections bypass the lock, wrap a recursive mutex and cannot be waited on.
 */
#include "Platform/Sync.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "Platform/LastError.h"
#include "Platform/src/KernelObject.h"

namespace plat {

namespace {

// A manual-reset event stays signalled after a successful wait; an auto-reset one is cleared by
// the one waiter that Acquire lets through.
struct EventObject : KernelObject {
    EventObject(bool manual, bool state) : KernelObject(KernelKind::Event), manualReset(manual), signalled(state) {}
    const bool manualReset;
    bool signalled;
};

// CreateSemaphore and ReleaseSemaphore keep count between 0 and maximum; each successful wait
// takes one.
struct SemaphoreObject : KernelObject {
    SemaphoreObject(LONG initial, LONG maximum) : KernelObject(KernelKind::Semaphore), count(initial), maximum(maximum) {}
    LONG count;
    const LONG maximum;
};

// recursion counts nested acquisitions by the owner; abandoned is set when the owner's thread ends
// without releasing, and is reported and cleared by the next acquisition.
struct MutexObject : KernelObject {
    MutexObject() : KernelObject(KernelKind::Mutex) {}
    DWORD owner = 0;  // thread id, 0 when free
    DWORD recursion = 0;
    bool abandoned = false;
};

struct CriticalSectionObject : KernelObject {
    CriticalSectionObject() : KernelObject(KernelKind::CriticalSection) {}
    // Recursive, so one thread may enter the same section repeatedly and must leave it once per
    // entry.
    std::recursive_mutex mutex;
};

// Mutexes the current thread owns, each holding a reference; given up as
// abandoned when the thread ends.
struct OwnedMutexes {
    std::vector<MutexObject*> list;
    // Runs when this thread's thread_local storage is destroyed, so mutexes still owned then are
    // given up as abandoned; after an earlier explicit call the list is empty and this does
    // nothing.
    ~OwnedMutexes() { AbandonOwnedMutexes(); }
};
thread_local OwnedMutexes t_owned;

template <typename T>
T* As(HANDLE h, KernelKind kind)
{
    // A null handle or one of another kind sets ERROR_INVALID_HANDLE_CODE and yields null instead
    // of a wrong downcast.
    if (h == nullptr || h->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE_CODE);
        return nullptr;
    }
    return static_cast<T*>(h);
}

// Caller holds KernelLock().
void TakeOwnership(MutexObject* m, DWORD me)
{
    // Only the first acquisition by a thread takes a reference and records the mutex in t_owned
    // for later release or abandonment; after it, recursion is 1, and each re-acquisition just
    // adds one.
    if (m->owner != me) {
        m->owner = me;
        m->recursion = 0;
        m->AddRef();
        t_owned.list.push_back(m);
    }
    ++m->recursion;
}

// Caller holds KernelLock().
bool IsSignalled(KernelObject* o, DWORD me)
{
    switch (o->kind) {
    case KernelKind::Event: return static_cast<EventObject*>(o)->signalled;
    case KernelKind::Semaphore: return static_cast<SemaphoreObject*>(o)->count > 0;
    case KernelKind::Mutex: {
        auto* m = static_cast<MutexObject*>(o);
        // A mutex counts as signalled for its own owner, so a recursive wait succeeds at once.
        return m->owner == 0 || m->owner == me;
    }
    case KernelKind::Thread: return static_cast<ThreadObject*>(o)->exited;
    case KernelKind::CriticalSection: return false;
    }
    return false;
}

// Consumes the signal of o; true when o was an abandoned mutex. Caller holds
// KernelLock() and has checked IsSignalled.
bool Acquire(KernelObject* o, DWORD me)
{
    switch (o->kind) {
    case KernelKind::Event: {
        auto* e = static_cast<EventObject*>(o);
        if (!e->manualReset)
            e->signalled = false;
        return false;
    }
    case KernelKind::Semaphore: --static_cast<SemaphoreObject*>(o)->count; return false;
    case KernelKind::Mutex: {
        auto* m = static_cast<MutexObject*>(o);
        bool abandoned = m->abandoned;
        m->abandoned = false;
        TakeOwnership(m, me);
        return abandoned;
    }
    case KernelKind::Thread:
    case KernelKind::CriticalSection: return false;
    }
    return false;
}

// One attempt to satisfy the wait; WAIT_TIMEOUT when it cannot be satisfied now.
DWORD TryWait(DWORD count, KernelObject* const* objects, bool waitAll, DWORD me)
{
    // Wait-any consumes only the first signalled object in array order: with objects 0 and 2 both
    // ready, object 0 is taken and WAIT_OBJECT_0 + 0 is returned, while object 2 keeps its signal.
    if (!waitAll) {
        for (DWORD i = 0; i < count; ++i) {
            if (IsSignalled(objects[i], me))
                return (Acquire(objects[i], me) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
        return WAIT_TIMEOUT;
    }
    // Wait-all checks every object before consuming any, so under the lock either all are taken or
    // none is.
    for (DWORD i = 0; i < count; ++i) {
        if (!IsSignalled(objects[i], me))
            return WAIT_TIMEOUT;
    }
    DWORD result = WAIT_OBJECT_0;
    for (DWORD i = 0; i < count; ++i) {
        // The result names the first abandoned mutex, and every object is still acquired.
        if (Acquire(objects[i], me) && result == WAIT_OBJECT_0)
            result = WAIT_ABANDONED_0 + i;
    }
    return result;
}

}  // namespace

std::mutex& KernelLock()
{
    static std::mutex* lock = new std::mutex;  // never destroyed: see header
    return *lock;
}

void WakeWaiters(KernelObject* obj)
{
    // Each Waiter belongs to one waiting thread, so one notify per Waiter wakes every thread
    // waiting on this object to re-check its own wait.
    for (Waiter* w : obj->waiters)
        w->cv.notify_one();
}

void AbandonOwnedMutexes()
{
    std::vector<MutexObject*> owned;
    {
        std::lock_guard<std::mutex> g(KernelLock());
        // Swapping under the lock empties this thread's list, so a second call finds nothing; the
        // references are dropped only after the lock is let go.
        owned.swap(t_owned.list);
        for (MutexObject* m : owned) {
            m->owner = 0;
            m->recursion = 0;
            m->abandoned = true;
            WakeWaiters(m);
        }
    }
    for (MutexObject* m : owned)
        m->Release();
}

HANDLE CreateEvent(bool manualReset, bool initialState, const WCHAR* /*name*/)
{
    // The name is ignored, so events are never shared by name; on success the last error is
    // cleared.
    SetLastError(0);
    return new EventObject(manualReset, initialState);
}

bool SetEvent(HANDLE event)
{
    auto* e = As<EventObject>(event, KernelKind::Event);
    if (!e)
        return false;
    std::lock_guard<std::mutex> g(KernelLock());
    e->signalled = true;
    WakeWaiters(e);
    return true;
}

bool ResetEvent(HANDLE event)
{
    auto* e = As<EventObject>(event, KernelKind::Event);
    if (!e)
        return false;
    std::lock_guard<std::mutex> g(KernelLock());
    e->signalled = false;
    return true;
}

HANDLE CreateSemaphore(LONG initial, LONG maximum, const WCHAR* /*name*/)
{
    // For example, maximum 3 accepts initial counts 0 to 3.
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return nullptr;
    }
    SetLastError(0);
    return new SemaphoreObject(initial, maximum);
}

bool ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous)
{
    auto* s = As<SemaphoreObject>(semaphore, KernelKind::Semaphore);
    if (!s)
        return false;
    if (count <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    std::lock_guard<std::mutex> g(KernelLock());
    // Comparing against the room left avoids overflowing the sum: with maximum 5 and count 4,
    // releasing 2 fails with ERROR_TOO_MANY_POSTS_CODE and leaves count at 4.
    if (count > s->maximum - s->count) {
        SetLastError(ERROR_TOO_MANY_POSTS_CODE);
        return false;
    }
    if (previous)
        *previous = s->count;
    s->count += count;
    WakeWaiters(s);
    return true;
}

HANDLE CreateMutex(bool initialOwner, const WCHAR* /*name*/)
{
    auto* m = new MutexObject;
    // An initially owned mutex is entered in the creator's owned list like any acquired one, so it
    // is released or abandoned the same way.
    if (initialOwner) {
        std::lock_guard<std::mutex> g(KernelLock());
        TakeOwnership(m, GetCurrentThreadId());
    }
    SetLastError(0);
    return m;
}

bool ReleaseMutex(HANDLE mutex)
{
    auto* m = As<MutexObject>(mutex, KernelKind::Mutex);
    if (!m)
        return false;
    {
        std::lock_guard<std::mutex> g(KernelLock());
        if (m->owner == 0 || m->owner != GetCurrentThreadId()) {
            SetLastError(ERROR_NOT_OWNER_CODE);
            return false;
        }
        // Each nested acquisition needs its own release; only the last one frees the mutex and
        // wakes waiters.
        if (--m->recursion > 0)
            return true;
        m->owner = 0;
        auto& list = t_owned.list;
        // The owner matched this thread, so TakeOwnership put m in this thread's list and the find
        // lands on it.
        list.erase(std::find(list.begin(), list.end(), m));
        WakeWaiters(m);
    }
    m->Release();  // the owner's reference; the caller's handle keeps the object
    return true;
}

HANDLE CreateCriticalSection()
{
    return new CriticalSectionObject;
}

void EnterCriticalSection(HANDLE section)
{
    // An invalid handle only sets the last error; nothing is locked or unlocked.
    if (auto* cs = As<CriticalSectionObject>(section, KernelKind::CriticalSection))
        cs->mutex.lock();
}

bool TryEnterCriticalSection(HANDLE section)
{
    auto* cs = As<CriticalSectionObject>(section, KernelKind::CriticalSection);
    return cs && cs->mutex.try_lock();
}

void LeaveCriticalSection(HANDLE section)
{
    if (auto* cs = As<CriticalSectionObject>(section, KernelKind::CriticalSection))
        cs->mutex.unlock();
}

DWORD WaitForSingleObject(HANDLE object, DWORD timeoutMs)
{
    return WaitForMultipleObjects(1, &object, false, timeoutMs);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, bool waitAll, DWORD timeoutMs)
{
    // The count must be 1 to MAXIMUM_WAIT_OBJECTS with a non-null array.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return WAIT_FAILED;
    }
    for (DWORD i = 0; i < count; ++i) {
        // Critical sections are refused because IsSignalled never reports them as signalled, so a
        // wait on one could only time out.
        if (objects[i] == nullptr || objects[i]->kind == KernelKind::CriticalSection) {
            SetLastError(ERROR_INVALID_HANDLE_CODE);
            return WAIT_FAILED;
        }
        // Wait-all refuses a handle listed twice: {a, b, a} fails when i reaches 2.
        if (waitAll && std::find(objects, objects + i, objects[i]) != objects + i) {
            SetLastError(ERROR_INVALID_PARAMETER_CODE);
            return WAIT_FAILED;
        }
    }
    // The deadline is fixed once, so wakeups that do not satisfy the wait never stretch the total
    // time; with INFINITE it is never consulted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const DWORD me = GetCurrentThreadId();
    // These references keep every object alive for the whole wait, even if another thread closes
    // its handle meanwhile.
    for (DWORD i = 0; i < count; ++i)
        objects[i]->AddRef();

    DWORD result;
    {
        std::unique_lock<std::mutex> lock(KernelLock());
        result = TryWait(count, objects, waitAll, me);
        // A zero timeout makes this a poll: one TryWait, with no Waiter registered.
        if (result == WAIT_TIMEOUT && timeoutMs != 0) {
            // self lives in this stack frame, so it is removed from every waiter list before the
            // block ends.
            Waiter self;
            for (DWORD i = 0; i < count; ++i)
                objects[i]->waiters.push_back(&self);
            for (;;) {
                if (timeoutMs == INFINITE) {
                    self.cv.wait(lock);
                } else if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                    result = TryWait(count, objects, waitAll, me);
                    break;
                }
                // Another thread may have consumed the signal between the wakeup and this retry;
                // in that case the loop sleeps again.
                result = TryWait(count, objects, waitAll, me);
                if (result != WAIT_TIMEOUT)
                    break;
            }
            for (DWORD i = 0; i < count; ++i) {
                auto& w = objects[i]->waiters;
                w.erase(std::find(w.begin(), w.end(), &self));
            }
        }
    }
    for (DWORD i = 0; i < count; ++i)
        objects[i]->Release();
    return result;
}

bool CloseHandle(HANDLE object)
{
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE_CODE);
        return false;
    }
    // A started thread's pthread is joined or detached once, on the first close that finds
    // released unset: joined if it has already exited, detached otherwise so it is reaped when it
    // ends.
    if (object->kind == KernelKind::Thread) {
        auto* t = static_cast<ThreadObject*>(object);
        bool join = false, detach = false;
        {
            std::lock_guard<std::mutex> g(KernelLock());
            if (t->started && !t->released) {
                t->released = true;
                if (t->exited)
                    join = true;
                else
                    detach = true;
            }
        }
        // The start routine has returned when exited is set; the join only waits
        // for the thread's last few instructions.
        if (join)
            pthread_join(t->pthread, nullptr);
        else if (detach)
            pthread_detach(t->pthread);
    }
    object->Release();
    return true;
}

}  // namespace plat
