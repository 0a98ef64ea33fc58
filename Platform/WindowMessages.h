// The window core's message machinery: window classes and handles, window
// procedures, per-thread message queues, posting from any thread, and the
// GetMessage / PeekMessage / DispatchMessage loop.
//
// Threads: a window belongs to the thread that created it; only that thread
// dispatches its messages, and its queue is that thread's queue. A thread's queue
// exists from its first CreateWindow, GetMessage or PeekMessage on; when the thread
// ends its windows are destroyed without messages and posts to them fail.
// PostMessage, PostThreadMessage, IsWindow and GetWindowThreadId may be called from
// any thread; SendMessage to another thread's window waits until that thread
// handles it inside GetMessage/PeekMessage (so it must be pumping).
//
// Order: posted messages are retrieved in the order they were posted (per queue);
// messages sent from other threads are handled before any posted message; WM_QUIT
// (PostQuitMessage) comes once the posted messages before it are gone.
//
// The queue is built to take timers and nested modal loops later: a retrieval
// loop waits on the queue's one wake-up, so any new message source only needs to
// post or to wake it.
//
// Handles: never 0 and never reused while the process runs. Failures set the
// thread's last error (Platform/LastError.h): ERROR_INVALID_WINDOW_HANDLE for a
// handle that is not (or no longer) a window, ERROR_CANNOT_FIND_WND_CLASS for an
// unknown class, ERROR_CLASS_ALREADY_EXISTS for a second registration.
#pragma once

#include "Platform/PlatformTypes.h"

namespace plat {

struct HWND__;
typedef HWND__* HWND;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
struct HMENU__;
typedef HMENU__* HMENU;
typedef WORD ATOM;
typedef intptr_t LONG_PTR;

typedef LRESULT (*WNDPROC)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // TickCount() when posted
    POINT pt;
};

// Only the procedure, the extra-byte counts (accepted, unused) and the name matter.
struct WNDCLASS {
    UINT style;
    WNDPROC lpfnWndProc;
    INT cbClsExtra;
    INT cbWndExtra;
    HINSTANCE hInstance;
    void* hIcon;
    void* hCursor;
    void* hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};

// WM_CREATE's lParam points to this record (valid for the call only).
struct CREATESTRUCT {
    void* lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    INT cy, cx, y, x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr INT GWL_WNDPROC = -4;
constexpr INT GWL_USERDATA = -21;

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_WINDOW_OF_OTHER_THREAD = 1408;

// Class names are compared without regard to case. 0 on failure.
ATOM RegisterClass(const WNDCLASS* wc);
bool UnregisterClass(LPCWSTR className, HINSTANCE instance);

// Creates a window of a registered class owned by the calling thread and sends it
// WM_CREATE (lParam: CREATESTRUCT*); a procedure answering -1 makes the creation
// fail (the window is destroyed, nullptr returned). Position, size, parent and menu
// are kept for the later drawing layer and otherwise ignored.
HWND CreateWindow(LPCWSTR className, LPCWSTR windowName, DWORD style, INT x, INT y, INT width,
                  INT height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
// Owner thread only: sends WM_DESTROY, then the handle stops being a window and its
// queued messages are dropped.
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
// The owner thread's id (Platform/Thread.h GetCurrentThreadId numbering); 0 when hwnd
// is not a window.
DWORD GetWindowThreadId(HWND hwnd);

// GWL_USERDATA (free for the window's owner) and GWL_WNDPROC (subclassing). Set
// returns the previous value; both return 0 with ERROR_INVALID_WINDOW_HANDLE for a
// handle that is not a window.
LONG_PTR SetWindowLongPtr(HWND hwnd, INT index, LONG_PTR value);
LONG_PTR GetWindowLongPtr(HWND hwnd, INT index);

// Queues a message for a window's thread; false (ERROR_INVALID_WINDOW_HANDLE) when
// hwnd is not a window. hwnd nullptr posts to the calling thread as a thread message.
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// A message without window (hwnd nullptr in MSG) for a thread's queue; false
// (ERROR_INVALID_THREAD_ID) when that thread has no queue.
bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT (wParam = exitCode) to the calling thread's queue.
void PostQuitMessage(INT exitCode);

// Calls the window procedure and returns its result: directly on the owner thread,
// otherwise through the owner's queue, waiting for it. 0 for a handle that is not a
// window (or that is destroyed before handling the message).
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Waits for a message of the calling thread's queue for hwnd (nullptr: any window
// or thread message) with message number in [filterMin, filterMax] (both 0: any).
// Returns 1 with the message taken, 0 when it is WM_QUIT, -1 when hwnd is given but
// is not a window of this thread.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// Like GetMessage without waiting: TRUE with a message (PM_REMOVE takes it),
// FALSE when none is there.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// Calls the procedure of msg->hwnd when it is a window of the calling thread and
// returns its result; 0 for thread messages and other threads' windows.
LRESULT DispatchMessage(const MSG* msg);
// Nothing to translate without a keyboard layer: returns FALSE.
BOOL TranslateMessage(const MSG* msg);
// The default handling: WM_CLOSE destroys the window; everything else returns 0.
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace plat
