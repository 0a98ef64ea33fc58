// The window core's queues, timers, dispatch and idle barrier (see
// Platform/WindowMessages.h; lock order in Platform/src/WindowCore.h).
#include "Platform/WindowMessages.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <algorithm>
#include <chrono>

#include "Platform/Clock.h"
#include "Platform/src/ClockHook.h"
#include "Platform/src/WindowCore.h"
#include "Platform/LastError.h"
#include "Platform/Thread.h"

namespace plat {

namespace detail {

Core& TheCore()
{
    static Core* core = new Core;  // outlives every thread's exit clean-up
    return *core;
}

// Folds only ASCII A–Z (plus 32) and keeps every other code unit, so "Edit" and "EDIT" both become
// "edit"; a null pointer yields an empty string.
std::u16string Lower(LPCWSTR s)
{
    std::u16string out;
    for (; s && *s; ++s)
        out.push_back(*s >= u'A' && *s <= u'Z' ? static_cast<char16_t>(*s + 32) : *s);
    return out;
}

namespace {

// The calling thread's queue; its windows go when the thread ends.
struct QueueHolder {
    std::shared_ptr<Queue> queue;
    // Runs when the owning thread ends: removes every window of this queue and unlinks each one
    // from its parent, the top-level list, active, focus and dialogs. It then marks the queue dead
    // and empties it. Pending sent messages are finished with 0 only after both locks are
    // released, so blocked SendMessage callers wake.
    ~QueueHolder()
    {
        if (!queue)
            return;
        Core& core = TheCore();
        std::deque<std::shared_ptr<Sent>> pending;
        {
            std::lock_guard<std::mutex> lock(core.mutex);
            for (auto it = core.windows.begin(); it != core.windows.end();) {
                if (it->second.queue != queue) {
                    ++it;
                    continue;
                }
                HWND h = reinterpret_cast<HWND>(it->first);
                // The parent may already have been erased earlier in this same loop, in which case
                // FindLocked returns nullptr and there is nothing to unlink.
                if (Window* parent = FindLocked(core, it->second.parent))
                    std::erase(parent->children, h);
                std::erase(core.topLevel, h);
                if (core.active == h)
                    core.active = nullptr;
                if (core.focus == h)
                    core.focus = nullptr;
                core.dialogs.erase(it->first);
                it = core.windows.erase(it);
            }
            core.queues.erase(queue->threadId);
            // The queue lock is taken inside the core lock, in the documented order.
            std::lock_guard<std::mutex> qlock(queue->mutex);
            queue->alive = false;
            queue->posted.clear();
            queue->timers.clear();
            queue->invalid.clear();
            pending.swap(queue->sent);
            // Wakes WaitForThreadIdle callers, which then see alive false and return false.
            queue->idleCv.notify_all();
        }
        for (auto& s : pending)
            s->Finish(0);
    }
};

// Each thread gets its own holder, whose destructor runs at that thread's exit.
thread_local QueueHolder t_queue;

}  // namespace

std::shared_ptr<Queue> MyQueue()
{
    // Created lazily and registered in the directory only as a weak_ptr; this thread_local is the
    // owning reference.
    if (!t_queue.queue) {
        auto q = std::make_shared<Queue>();
        q->threadId = GetCurrentThreadId();
        Core& core = TheCore();
        std::lock_guard<std::mutex> lock(core.mutex);
        core.queues[q->threadId] = q;
        t_queue.queue = q;
    }
    return t_queue.queue;
}

bool IsMyQueue(const std::shared_ptr<Queue>& q)
{
    // Never matches a null queue, even when the caller has not created its own queue yet.
    return q && q == t_queue.queue;
}

Window* FindLocked(Core& core, HWND hwnd)
{
    if (!hwnd)
        return nullptr;
    auto it = core.windows.find(Key(hwnd));
    return it == core.windows.end() ? nullptr : &it->second;
}

// Stamps the message with the current tick and refuses a dead queue; the notify wakes a GetMessage
// or WaitMessage blocked on it.
bool PostTo(const std::shared_ptr<Queue>& q, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    if (!q->alive)
        return false;
    MSG m{hwnd, message, wParam, lParam, TickCount(), POINT{0, 0}};
    q->posted.push_back(m);
    q->cv.notify_all();
    return true;
}

void ForgetWindowInQueue(const std::shared_ptr<Queue>& q, HWND hwnd)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    std::erase_if(q->posted, [&](const MSG& m) { return m.hwnd == hwnd; });
    std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == hwnd; });
    std::erase(q->invalid, hwnd);
}

// Gathers the live queues under the core lock and releases it before taking each queue's lock.
// Every blocked retrieval then rechecks its timers against the moved tick, and every idle waiter
// rechecks for due timers.
void NotifyTickMoved()
{
    std::vector<std::shared_ptr<Queue>> all;
    {
        Core& core = TheCore();
        std::lock_guard<std::mutex> lock(core.mutex);
        for (auto& [id, weak] : core.queues)
            if (auto q = weak.lock())
                all.push_back(q);
    }
    for (auto& q : all) {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->cv.notify_all();
        q->idleCv.notify_all();
    }
}

}  // namespace detail

using namespace detail;

namespace {

// The window's procedure when it belongs to the calling thread.
WNDPROC OwnProc(HWND hwnd)
{
    // Returns nullptr for an unknown window or one owned by another thread, so callers never run a
    // foreign procedure directly.
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    if (!w || !IsMyQueue(w->queue))
        return nullptr;
    return w->proc;
}

// A null hwnd matches any message, thread messages included; lo = hi = 0 disables the range, while
// lo = 5, hi = 3 matches nothing.
bool Matches(const MSG& m, HWND hwnd, UINT lo, UINT hi)
{
    if (hwnd && m.hwnd != hwnd)
        return false;
    return (lo == 0 && hi == 0) || (m.message >= lo && m.message <= hi);
}

bool InRange(UINT message, UINT lo, UINT hi)
{
    return (lo == 0 && hi == 0) || (message >= lo && message <= hi);
}

// Wrap-safe: with due = 0xFFFFFFF0 and now = 0x10, now - due is 0x20, so the timer counts as due.
bool Due(const Timer& t, DWORD now)
{
    return static_cast<int32_t>(now - t.due) >= 0;
}

// Answers the messages other threads sent (lock held on entry and exit).
void HandleSent(Queue& q, std::unique_lock<std::mutex>& lock)
{
    // The lock is dropped around each call so the procedure can post to or lock this queue. The
    // loop rechecks because new sends may arrive meanwhile.
    while (!q.sent.empty()) {
        std::shared_ptr<Sent> s = q.sent.front();
        q.sent.pop_front();
        lock.unlock();
        WNDPROC proc = OwnProc(s->hwnd);
        s->Finish(proc ? proc(s->hwnd, s->message, s->wParam, s->lParam) : 0);
        lock.lock();
    }
}

// One attempt to take a message; true when msg was filled.
bool Take(Queue& q, std::unique_lock<std::mutex>& lock, MSG* msg, HWND hwnd, UINT lo, UINT hi,
          bool remove, bool* quit)
{
    // Priority per attempt: sent messages are answered (never returned), then the first matching
    // posted message, then quit, then a due timer, then paint. WM_QUIT therefore waits until
    // matching posted messages are drained.
    HandleSent(q, lock);
    *quit = false;
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!Matches(*it, hwnd, lo, hi))
            continue;
        *msg = *it;
        if (remove)
            q.posted.erase(it);
        return true;
    }
    // WM_QUIT is synthesized from the flag; a non-removing peek leaves the flag set.
    if (q.quit) {
        *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, TickCount(), POINT{0, 0}};
        if (remove)
            q.quit = false;
        *quit = true;
        return true;
    }
    const DWORD now = TickCount();
    if (InRange(WM_TIMER, lo, hi)) {
        // The most overdue timer first, so two timers fire in the order they fell due.
        Timer* best = nullptr;
        for (Timer& t : q.timers) {
            if ((hwnd && t.hwnd != hwnd) || !Due(t, now))
                continue;
            // Rescheduling from now rather than from the old due time yields one WM_TIMER for an
            // overdue stretch: period 100, due 1000, taken at 1350 gives next due 1450. A peek
            // leaves due unchanged.
            if (!best || static_cast<int32_t>(t.due - best->due) < 0)
                best = &t;
        }
        if (best) {
            *msg = MSG{best->hwnd, WM_TIMER, best->id, 0, now, POINT{0, 0}};
            if (remove)
                best->due = now + best->period;
            return true;
        }
    }
    if (InRange(WM_PAINT, lo, hi)) {
        // Returns the earliest-invalidated window; unlike the other cases it is not removed, even
        // with remove.
        for (HWND h : q.invalid) {
            if (hwnd && h != hwnd)
                continue;
            *msg = MSG{h, WM_PAINT, 0, 0, now, POINT{0, 0}};
            return true;  // stays until the window is validated
        }
    }
    return false;
}

bool IdleLocked(const Queue& q)
{
    // Idle means the thread is blocked in a retrieval and nothing is deliverable. Window and range
    // filters are ignored, so a filtered GetMessage that leaves other posted messages queued never
    // counts as idle.
    if (q.waiting == 0 || !q.posted.empty() || !q.sent.empty() || q.quit || !q.invalid.empty())
        return false;
    const DWORD now = TickCount();
    for (const Timer& t : q.timers)
        if (Due(t, now))
            return false;
    return true;
}

// Blocks on the queue until woken: a real clock wakes for the next timer itself, a
// virtual one through NotifyTickMoved.
void Block(Queue& q, std::unique_lock<std::mutex>& lock)
{
    // Waiting is raised, and idle waiters notified, before the wait so WaitForThreadIdle can
    // observe the blocked thread.
    ++q.waiting;
    q.idleCv.notify_all();
    // A virtual clock does not advance with real time, so a timed wait is useless; NotifyTickMoved
    // supplies the wake-up instead.
    if (q.timers.empty() || IsClockVirtual()) {
        q.cv.wait(lock);
    } else {
        const DWORD now = TickCount();
        int32_t wait = INT32_MAX;
        for (const Timer& t : q.timers)
            wait = std::min(wait, static_cast<int32_t>(t.due - now));
        q.cv.wait_for(lock, std::chrono::milliseconds(std::max<int32_t>(wait, 1)));
    }
    --q.waiting;
}

// A null filter is allowed; otherwise the window must exist and belong to the caller.
bool CheckFilterWindow(HWND hwnd)
{
    if (!hwnd)
        return true;
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    return w && IsMyQueue(w->queue);
}

std::shared_ptr<Queue> QueueOf(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    return w ? w->queue : nullptr;
}

std::shared_ptr<Queue> QueueOfThread(DWORD threadId)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.queues.find(threadId);
    return it == core.queues.end() ? nullptr : it->second.lock();
}

}  // namespace

ATOM RegisterClass(const WNDCLASS* wc)
{
    // Rejects a missing structure, missing procedure, or null or empty name.
    if (!wc || !wc->lpfnWndProc || !wc->lpszClassName || !*wc->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return 0;
    }
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    // Duplicate check is case-insensitive through the lower-cased key.
    const std::u16string name = Lower(wc->lpszClassName);
    if (core.classes.count(name)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    WNDCLASS copy = *wc;
    // The pointer fields are cleared because the registered name lives in classNames.
    copy.lpszClassName = nullptr;  // the caller's text need not outlive the call
    copy.lpszMenuName = nullptr;
    core.classes[name] = copy;
    core.classNames[name] = wc->lpszClassName;
    ATOM atom = core.nextAtom++;
    // After 0xFFFF the increment wraps to 0 and is reset, so atoms stay within 0xC000 to 0xFFFF.
    if (core.nextAtom == 0)
        core.nextAtom = 0xC000;
    return atom;
}

bool UnregisterClass(LPCWSTR className, HINSTANCE)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    // Lookup is case-insensitive and the instance is ignored; a null name lowers to "", which
    // RegisterClass never accepts, so it fails.
    if (core.classes.erase(Lower(className)) == 0) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return false;
    }
    core.classNames.erase(Lower(className));
    return true;
}

bool IsWindow(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    return FindLocked(core, hwnd) != nullptr;
}

DWORD GetWindowThreadId(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    return w ? w->queue->threadId : 0;
}

LONG_PTR SetWindowLongPtr(HWND hwnd, INT index, LONG_PTR value)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old = 0;
    // Only user data and the procedure are supported; a null procedure is rejected and leaves the
    // old one. A return of 0 is only distinguishable from an error through the last-error value.
    if (index == GWL_USERDATA) {
        old = w->user;
        w->user = value;
    } else if (index == GWL_WNDPROC && value) {
        old = reinterpret_cast<LONG_PTR>(w->proc);
        w->proc = reinterpret_cast<WNDPROC>(value);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
    }
    return old;
}

LONG_PTR GetWindowLongPtr(HWND hwnd, INT index)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index == GWL_USERDATA)
        return w->user;
    if (index == GWL_WNDPROC)
        return reinterpret_cast<LONG_PTR>(w->proc);
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return 0;
}

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A null window posts a thread message into the caller's own queue.
    if (!hwnd)
        return PostTo(MyQueue(), nullptr, message, wParam, lParam);
    std::shared_ptr<Queue> q = QueueOf(hwnd);
    // A window whose thread has already ended is reported as an invalid handle.
    if (!q || !PostTo(q, hwnd, message, wParam, lParam)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<Queue> q = QueueOfThread(threadId);
    // Fails for an unknown thread and for one whose queue has expired or is dead.
    if (!q || !PostTo(q, nullptr, message, wParam, lParam)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    return true;
}

void PostQuitMessage(INT exitCode)
{
    std::shared_ptr<Queue> q = MyQueue();
    std::lock_guard<std::mutex> lock(q->mutex);
    // Quit is a flag, not a queued message; a second call overwrites the code, and Take reports it
    // only after matching posted messages.
    q->quit = true;
    q->quitCode = exitCode;
    q->cv.notify_all();
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Same-thread sends call the procedure directly, bypassing the queue.
    if (WNDPROC proc = OwnProc(hwnd))
        return proc(hwnd, message, wParam, lParam);
    std::shared_ptr<Queue> q = QueueOf(hwnd);
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    auto s = std::make_shared<Sent>();
    s->hwnd = hwnd;
    s->message = message;
    s->wParam = wParam;
    s->lParam = lParam;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        // A dead queue returns 0 without setting an error.
        if (!q->alive)
            return 0;
        q->sent.push_back(s);
        q->cv.notify_all();
    }
    std::unique_lock<std::mutex> lock(s->mutex);
    // The predicate covers a Finish that runs before this wait begins. The caller stays blocked
    // until the owner retrieves messages or exits.
    s->cv.wait(lock, [&] { return s->done; });
    return s->result;
}

// Returns -1 for bad arguments, 0 for WM_QUIT and 1 otherwise. Block releases the queue lock while
// waiting, and each pass retries Take.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax)
{
    std::shared_ptr<Queue> q = MyQueue();
    if (!msg || !CheckFilterWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    std::unique_lock<std::mutex> lock(q->mutex);
    for (;;) {
        bool quit = false;
        // A WM_QUIT posted as a message (PostThreadMessage) ends the loop too.
        if (Take(*q, lock, msg, hwnd, filterMin, filterMax, true, &quit))
            return quit || msg->message == WM_QUIT ? 0 : 1;
        Block(*q, lock);
    }
}

// Never blocks and answers pending sent messages. WM_QUIT also yields TRUE, and the window filter
// is not validated.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    std::shared_ptr<Queue> q = MyQueue();
    if (!msg)
        return FALSE;
    std::unique_lock<std::mutex> lock(q->mutex);
    bool quit = false;
    return Take(*q, lock, msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, &quit)
               ? TRUE
               : FALSE;
}

// Peeks without removing over all windows and ranges. Because WM_PAINT is never removed, it
// returns at once while any window of the thread stays invalid.
BOOL WaitMessage()
{
    std::shared_ptr<Queue> q = MyQueue();
    std::unique_lock<std::mutex> lock(q->mutex);
    for (;;) {
        MSG m;
        bool quit = false;
        if (Take(*q, lock, &m, nullptr, 0, 0, false, &quit))
            return TRUE;
        Block(*q, lock);
    }
}

LRESULT DispatchMessage(const MSG* msg)
{
    // Thread messages, with a null window, and windows of other threads are not dispatched and
    // yield 0.
    if (!msg || !msg->hwnd)
        return 0;
    WNDPROC proc = OwnProc(msg->hwnd);
    if (!proc)
        return 0;
    {
        std::shared_ptr<Queue> q = MyQueue();
        std::lock_guard<std::mutex> lock(q->mutex);
        // The counters are bumped under the queue lock, but the procedure runs after it is
        // released.
        ++q->dispatched[msg->message];
        ++q->dispatchedTotal;
    }
    return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL TranslateMessage(const MSG* msg)
{
    // Only key downs with wParam 8 or 13 produce a WM_CHAR.
    if (!msg || msg->message != WM_KEYDOWN || (msg->wParam != 8 && msg->wParam != 13))
        return FALSE;
    std::shared_ptr<Queue> q = MyQueue();
    std::lock_guard<std::mutex> lock(q->mutex);
    // Pushed to the front so it is the very next message retrieved.
    q->posted.push_front(MSG{msg->hwnd, WM_CHAR, msg->wParam, msg->lParam, TickCount(), msg->pt});
    return TRUE;
}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_CLOSE:
        DestroyWindow(hwnd);
        break;
    case WM_PAINT:
        // Validating the whole window stops Take from returning WM_PAINT for it again.
        ValidateRect(hwnd, nullptr);
        break;
    case WM_ACTIVATE:
        // The activated window takes the focus unless it already holds it in a child.
        if (LOWORD(wParam) != WA_INACTIVE) {
            // Walks up from the focus: reaching hwnd means the focus already lies in it or a
            // descendant; reaching null means it does not.
            HWND focus = GetFocus();
            HWND walk = focus;
            while (walk && walk != hwnd)
                walk = GetParent(walk);
            if (!walk && GetWindowThreadId(hwnd) == GetCurrentThreadId())
                SetFocus(hwnd);
        }
        break;
    case WM_GETTEXTLENGTH:
        return GetWindowTextLength(hwnd);
    default:
        break;
    }
    return 0;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc)
{
    // Callback timers and id 0 are unsupported.
    if (proc || id == 0) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return 0;
    }
    std::shared_ptr<Queue> q = QueueOf(hwnd);
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A zero elapse becomes a 1 ms period.
    const UINT period = std::max<UINT>(elapseMs, 1);
    std::lock_guard<std::mutex> lock(q->mutex);
    if (!q->alive)
        return 0;
    const DWORD due = TickCount() + period;
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    // The same window and id restarts the existing timer with the new period instead of adding a
    // second one.
    if (it != q->timers.end()) {
        it->period = period;
        it->due = due;
    } else {
        q->timers.push_back(Timer{hwnd, id, period, due});
    }
    // Wakes a blocked Block so it recomputes its wait for the new deadline.
    q->cv.notify_all();
    return id;
}

bool KillTimer(HWND hwnd, UINT_PTR id)
{
    std::shared_ptr<Queue> q = QueueOf(hwnd);
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> lock(q->mutex);
    const size_t removed =
        std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    // False, with no error set, when the window has no such timer.
    return removed != 0;
}

UINT ShortestTimerPeriod(DWORD threadId)
{
    std::shared_ptr<Queue> q = QueueOfThread(threadId);
    if (!q)
        return 0;
    std::lock_guard<std::mutex> lock(q->mutex);
    // 0 means the thread is unknown or has no timers.
    UINT shortest = 0;
    for (const Timer& t : q->timers)
        if (shortest == 0 || t.period < shortest)
            shortest = t.period;
    return shortest;
}

bool WaitForThreadIdle(DWORD threadId, DWORD timeoutMs)
{
    std::shared_ptr<Queue> q = QueueOfThread(threadId);
    if (!q)
        return false;
    std::unique_lock<std::mutex> lock(q->mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Woken by Block entering a wait, by thread exit and by NotifyTickMoved. On timeout a final
    // check decides the result.
    while (!IdleLocked(*q)) {
        if (!q->alive)
            return false;
        if (q->idleCv.wait_until(lock, deadline) == std::cv_status::timeout)
            return IdleLocked(*q);
    }
    return true;
}

ULONGLONG DispatchedMessageCount(DWORD threadId, UINT message)
{
    std::shared_ptr<Queue> q = QueueOfThread(threadId);
    if (!q)
        return 0;
    std::lock_guard<std::mutex> lock(q->mutex);
    // Message 0 asks for the total over all messages.
    if (message == 0)
        return q->dispatchedTotal;
    auto it = q->dispatched.find(message);
    return it == q->dispatched.end() ? 0 : it->second;
}

}  // namespace plat
