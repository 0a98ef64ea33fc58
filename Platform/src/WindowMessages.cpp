// The window core's queues and dispatch (see Platform/WindowMessages.h).
//
// Lock order: g_core.mutex (windows, classes, queue directory), then a queue's
// mutex. No window procedure ever runs under either lock.
#include "Platform/WindowMessages.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Clock.h"
#include "Platform/LastError.h"
#include "Platform/Thread.h"

namespace plat {

namespace {

// A message sent from another thread, answered by the owner.
struct Sent {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    LRESULT result = 0;

    void Finish(LRESULT r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        done = true;
        cv.notify_all();
    }
};

struct Queue {
    DWORD threadId = 0;
    std::mutex mutex;
    std::condition_variable cv;  // the one wake-up of a waiting retrieval
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<Sent>> sent;
    bool quit = false;
    INT quitCode = 0;
    bool alive = true;
};

struct Window {
    std::shared_ptr<Queue> queue;
    WNDPROC proc = nullptr;
    LONG_PTR user = 0;
};

struct Core {
    std::mutex mutex;
    std::map<uintptr_t, Window> windows;
    std::map<DWORD, std::weak_ptr<Queue>> queues;
    std::map<std::u16string, WNDCLASS> classes;  // by lower-cased name
    uintptr_t nextHandle = 0x10000;
    ATOM nextAtom = 0xC000;
};

Core& TheCore()
{
    static Core* core = new Core;  // outlives every thread's exit clean-up
    return *core;
}

std::u16string Lower(LPCWSTR s)
{
    std::u16string out;
    for (; s && *s; ++s)
        out.push_back(*s >= u'A' && *s <= u'Z' ? static_cast<char16_t>(*s + 32) : *s);
    return out;
}

uintptr_t Key(HWND h) { return reinterpret_cast<uintptr_t>(h); }

// The calling thread's queue; its windows go when the thread ends.
struct QueueHolder {
    std::shared_ptr<Queue> queue;
    ~QueueHolder()
    {
        if (!queue)
            return;
        Core& core = TheCore();
        std::deque<std::shared_ptr<Sent>> pending;
        {
            std::lock_guard<std::mutex> lock(core.mutex);
            for (auto it = core.windows.begin(); it != core.windows.end();)
                it = it->second.queue == queue ? core.windows.erase(it) : std::next(it);
            core.queues.erase(queue->threadId);
            std::lock_guard<std::mutex> qlock(queue->mutex);
            queue->alive = false;
            queue->posted.clear();
            pending.swap(queue->sent);
        }
        for (auto& s : pending)
            s->Finish(0);
    }
};

thread_local QueueHolder t_queue;

std::shared_ptr<Queue> MyQueue()
{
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

// The window's procedure when it belongs to the calling thread.
WNDPROC OwnProc(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.windows.find(Key(hwnd));
    if (it == core.windows.end() || it->second.queue != t_queue.queue)
        return nullptr;
    return it->second.proc;
}

bool Post(const std::shared_ptr<Queue>& q, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    if (!q->alive)
        return false;
    MSG m{hwnd, message, wParam, lParam, TickCount(), POINT{0, 0}};
    q->posted.push_back(m);
    q->cv.notify_all();
    return true;
}

bool Matches(const MSG& m, HWND hwnd, UINT lo, UINT hi)
{
    if (hwnd && m.hwnd != hwnd)
        return false;
    return (lo == 0 && hi == 0) || (m.message >= lo && m.message <= hi);
}

// Answers the messages other threads sent (lock held on entry and exit).
void HandleSent(Queue& q, std::unique_lock<std::mutex>& lock)
{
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
    HandleSent(q, lock);
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (!Matches(*it, hwnd, lo, hi))
            continue;
        *msg = *it;
        if (remove)
            q.posted.erase(it);
        *quit = false;
        return true;
    }
    if (q.quit) {
        *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, TickCount(), POINT{0, 0}};
        if (remove)
            q.quit = false;
        *quit = true;
        return true;
    }
    return false;
}

bool CheckFilterWindow(HWND hwnd)
{
    if (!hwnd)
        return true;
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.windows.find(Key(hwnd));
    return it != core.windows.end() && it->second.queue == t_queue.queue;
}

}  // namespace

ATOM RegisterClass(const WNDCLASS* wc)
{
    if (!wc || !wc->lpfnWndProc || !wc->lpszClassName || !*wc->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return 0;
    }
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    const std::u16string name = Lower(wc->lpszClassName);
    if (core.classes.count(name)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    WNDCLASS copy = *wc;
    copy.lpszClassName = nullptr;  // the caller's text need not outlive the call
    copy.lpszMenuName = nullptr;
    core.classes[name] = copy;
    ATOM atom = core.nextAtom++;
    if (core.nextAtom == 0)
        core.nextAtom = 0xC000;
    return atom;
}

bool UnregisterClass(LPCWSTR className, HINSTANCE)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    if (core.classes.erase(Lower(className)) == 0) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return false;
    }
    return true;
}

HWND CreateWindow(LPCWSTR className, LPCWSTR windowName, DWORD style, INT x, INT y, INT width,
                  INT height, HWND parent, HMENU menu, HINSTANCE instance, void* param)
{
    std::shared_ptr<Queue> q = MyQueue();
    Core& core = TheCore();
    HWND hwnd = nullptr;
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        auto cls = core.classes.find(Lower(className));
        if (cls == core.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        proc = cls->second.lpfnWndProc;
        hwnd = reinterpret_cast<HWND>(core.nextHandle);
        core.nextHandle += 4;
        Window w;
        w.queue = q;
        w.proc = proc;
        core.windows[Key(hwnd)] = w;
    }
    CREATESTRUCT cs{param, instance, menu, parent, height, width, y, x,
                    static_cast<LONG>(style), windowName, className, 0};
    if (proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    return hwnd;
}

bool DestroyWindow(HWND hwnd)
{
    WNDPROC proc = OwnProc(hwnd);
    if (!proc) {
        SetLastError(IsWindow(hwnd) ? ERROR_WINDOW_OF_OTHER_THREAD : ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    proc(hwnd, WM_DESTROY, 0, 0);
    Core& core = TheCore();
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        auto it = core.windows.find(Key(hwnd));
        if (it == core.windows.end())
            return true;  // destroyed again from inside WM_DESTROY
        q = it->second.queue;
        core.windows.erase(it);
    }
    std::lock_guard<std::mutex> lock(q->mutex);
    for (auto it = q->posted.begin(); it != q->posted.end();)
        it = it->hwnd == hwnd ? q->posted.erase(it) : std::next(it);
    return true;
}

bool IsWindow(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    return hwnd && core.windows.count(Key(hwnd)) != 0;
}

DWORD GetWindowThreadId(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.windows.find(Key(hwnd));
    return it == core.windows.end() ? 0 : it->second.queue->threadId;
}

LONG_PTR SetWindowLongPtr(HWND hwnd, INT index, LONG_PTR value)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.windows.find(Key(hwnd));
    if (it == core.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old = 0;
    if (index == GWL_USERDATA) {
        old = it->second.user;
        it->second.user = value;
    } else if (index == GWL_WNDPROC && value) {
        old = reinterpret_cast<LONG_PTR>(it->second.proc);
        it->second.proc = reinterpret_cast<WNDPROC>(value);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
    }
    return old;
}

LONG_PTR GetWindowLongPtr(HWND hwnd, INT index)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.windows.find(Key(hwnd));
    if (it == core.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index == GWL_USERDATA)
        return it->second.user;
    if (index == GWL_WNDPROC)
        return reinterpret_cast<LONG_PTR>(it->second.proc);
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return 0;
}

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!hwnd)
        return Post(MyQueue(), nullptr, message, wParam, lParam);
    std::shared_ptr<Queue> q;
    {
        Core& core = TheCore();
        std::lock_guard<std::mutex> lock(core.mutex);
        auto it = core.windows.find(Key(hwnd));
        if (it != core.windows.end())
            q = it->second.queue;
    }
    if (!q || !Post(q, hwnd, message, wParam, lParam)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<Queue> q;
    {
        Core& core = TheCore();
        std::lock_guard<std::mutex> lock(core.mutex);
        auto it = core.queues.find(threadId);
        if (it != core.queues.end())
            q = it->second.lock();
    }
    if (!q || !Post(q, nullptr, message, wParam, lParam)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    return true;
}

void PostQuitMessage(INT exitCode)
{
    std::shared_ptr<Queue> q = MyQueue();
    std::lock_guard<std::mutex> lock(q->mutex);
    q->quit = true;
    q->quitCode = exitCode;
    q->cv.notify_all();
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (WNDPROC proc = OwnProc(hwnd))
        return proc(hwnd, message, wParam, lParam);
    std::shared_ptr<Queue> q;
    {
        Core& core = TheCore();
        std::lock_guard<std::mutex> lock(core.mutex);
        auto it = core.windows.find(Key(hwnd));
        if (it != core.windows.end())
            q = it->second.queue;
    }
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
        if (!q->alive)
            return 0;
        q->sent.push_back(s);
        q->cv.notify_all();
    }
    std::unique_lock<std::mutex> lock(s->mutex);
    s->cv.wait(lock, [&] { return s->done; });
    return s->result;
}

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
        if (Take(*q, lock, msg, hwnd, filterMin, filterMax, true, &quit))
            return quit ? 0 : 1;
        q->cv.wait(lock);
    }
}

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

LRESULT DispatchMessage(const MSG* msg)
{
    if (!msg || !msg->hwnd)
        return 0;
    WNDPROC proc = OwnProc(msg->hwnd);
    return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

BOOL TranslateMessage(const MSG*)
{
    return FALSE;
}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM, LPARAM)
{
    if (message == WM_CLOSE)
        DestroyWindow(hwnd);
    return 0;
}

}  // namespace plat
