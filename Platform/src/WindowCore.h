// The window core's shared state (internal to kplatform).
//
// Lock order: Core::mutex (windows, classes, queue directory, z-order, focus),
// then a Queue::mutex. No window procedure ever runs under either lock.
//
// Invariants kept here:
// - Queue::invalid holds exactly the visible windows of that queue whose
//   Window::invalid flag is set (both changed under Core::mutex, then the queue's).
// - Core::topLevel holds every live window without parent, topmost first; a
//   Window::children list holds its live children, topmost first.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/WindowTree.h"

namespace plat::detail {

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

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT period = 0;
    DWORD due = 0;  // tick at which it fires next
};

struct Queue {
    DWORD threadId = 0;
    std::mutex mutex;
    std::condition_variable cv;      // the one wake-up of a waiting retrieval
    std::condition_variable idleCv;  // the idle barrier's wake-up
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<Sent>> sent;
    std::vector<Timer> timers;
    std::vector<HWND> invalid;  // visible invalid windows, in order of invalidation
    bool quit = false;
    INT quitCode = 0;
    bool alive = true;
    int waiting = 0;  // > 0 while blocked in GetMessage / WaitMessage
    std::map<UINT, ULONGLONG> dispatched;
    ULONGLONG dispatchedTotal = 0;
};

struct Window {
    std::shared_ptr<Queue> queue;
    WNDPROC proc = nullptr;
    LONG_PTR user = 0;
    HWND parent = nullptr;
    INT id = 0;
    DWORD style = 0;
    LONG x = 0, y = 0, width = 0, height = 0;  // relative to the parent's client area
    std::u16string text;
    std::u16string className;  // as registered
    std::vector<HWND> children;  // topmost first
    bool invalid = false;
    RECT update{0, 0, 0, 0};
};

struct DialogState {
    DLGPROC proc = nullptr;
    bool ended = false;
    INT_PTR result = 0;
};

struct Core {
    std::mutex mutex;
    std::map<uintptr_t, Window> windows;
    std::map<DWORD, std::weak_ptr<Queue>> queues;
    std::map<std::u16string, WNDCLASS> classes;  // by lower-cased name
    std::map<std::u16string, std::u16string> classNames;  // lower-cased -> as registered
    std::vector<HWND> topLevel;  // topmost first
    HWND active = nullptr;
    HWND focus = nullptr;
    SIZE display{240, 320};
    std::map<uintptr_t, DialogState> dialogs;
    std::map<std::pair<uintptr_t, INT>, DIALOG_TEMPLATE> templates;
    uintptr_t nextHandle = 0x10000;
    ATOM nextAtom = 0xC000;
};

Core& TheCore();
inline uintptr_t Key(HWND h) { return reinterpret_cast<uintptr_t>(h); }
std::u16string Lower(LPCWSTR s);

// The calling thread's queue (created on first use).
std::shared_ptr<Queue> MyQueue();
// Whether the calling thread owns the queue.
bool IsMyQueue(const std::shared_ptr<Queue>& q);

// Core lock held: the window record or nullptr.
Window* FindLocked(Core& core, HWND hwnd);
// Core lock held: visible with every ancestor.
bool VisibleLocked(Core& core, HWND hwnd);
// Core lock held: enabled with every ancestor.
bool EnabledLocked(Core& core, HWND hwnd);
// Core lock held: screen position of the window's client origin.
POINT ScreenOriginLocked(Core& core, HWND hwnd);
// Core lock held: marks the whole or part of a window invalid / valid and keeps
// its queue's invalid list in step.
void InvalidateLocked(Core& core, HWND hwnd, const RECT* rect);
void ValidateLocked(Core& core, HWND hwnd, const RECT* rect);
// Core lock held: drops a window and its descendants from their queues' invalid
// lists (after hiding).
void DropInvalidTreeLocked(Core& core, HWND hwnd);

// Queue mutex held or not: posts a message for hwnd into q; false when q is dead.
bool PostTo(const std::shared_ptr<Queue>& q, HWND hwnd, UINT message, WPARAM wParam,
            LPARAM lParam);
// Sends when the window is the caller's, posts otherwise (no cross-thread wait).
void Deliver(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Removes a window's timers and queued messages (its queue's lock is taken here).
void ForgetWindowInQueue(const std::shared_ptr<Queue>& q, HWND hwnd);

}  // namespace plat::detail
