// The window core's message machinery: window classes and handles, window
// procedures, per-thread message queues, posting from any thread, timers, the
// GetMessage / PeekMessage / DispatchMessage loop and the idle barrier.
//
// Threads: a window belongs to the thread that created it; only that thread
// dispatches its messages, and its queue is that thread's queue. A thread's queue
// exists from its first CreateWindow, GetMessage or PeekMessage on; when the thread
// ends its windows are destroyed without messages and posts to them fail.
// PostMessage, PostThreadMessage, SetTimer, KillTimer, IsWindow and
// GetWindowThreadId may be called from any thread; SendMessage to another thread's
// window waits until that thread handles it inside GetMessage/PeekMessage (so it
// must be pumping).
//
// Order of retrieval: messages sent from other threads are handled first, then
// posted messages (and input, which is posted) in the order they were posted,
// then WM_QUIT (PostQuitMessage), then WM_TIMER of a due timer, then WM_PAINT of
// an invalid visible window. So a timer or a paint comes only when nothing is
// posted. WM_TIMER is made when it is retrieved: a timer has at most one pending
// tick however long the thread was busy (ticks coalesce), and its period restarts
// from the moment it fires.
//
// Timers run on the tick clock (Platform/Clock.h): a VirtualClock drives them, and
// advancing it wakes waiting threads so due timers fire without polling.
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
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;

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
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_SETTINGCHANGE = 0x001A;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_CTLCOLOREDIT = 0x0133;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_HOTKEY = 0x0312;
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

inline WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
inline WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
inline LPARAM MAKELPARAM(WORD lo, WORD hi)
{
    return static_cast<LPARAM>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16));
}
inline WPARAM MAKEWPARAM(WORD lo, WORD hi)
{
    return static_cast<WPARAM>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16));
}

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
// WM_KEYDOWN of the backspace (8) or return (13) key queues a WM_CHAR with the same
// code for the same window, retrieved next; TRUE then, FALSE for anything else.
BOOL TranslateMessage(const MSG* msg);
// Blocks until the calling thread's queue has something to retrieve (a sent or
// posted message, WM_QUIT, a due timer or an invalid window). Counts as waiting
// for the idle barrier, like GetMessage.
BOOL WaitMessage();

// Timers. A timer belongs to the window's thread and is keyed by (hwnd, id); the
// same id again replaces it and restarts its period. Any thread may set or kill
// one. Only a null timer procedure is supported. Returns id (never 0 for a valid
// call; an id of 0 is refused), 0 when hwnd is not a window. Killing drops the
// pending tick; a window's timers die with it.
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
bool KillTimer(HWND hwnd, UINT_PTR id);
// The shortest period of the running timers of a thread's windows; 0 when none.
UINT ShortestTimerPeriod(DWORD threadId);

// The idle barrier: true once the thread waits in GetMessage or WaitMessage (any
// nesting depth) with nothing sent or posted, no WM_QUIT, no timer due on the
// current tick clock and no visible window invalid. Waits at most timeoutMs of
// real time (the clock may be virtual); false on time-out or for a thread without
// a queue. Any thread may call; it must not be the thread waited for.
bool WaitForThreadIdle(DWORD threadId, DWORD timeoutMs);
// Messages dispatched to window procedures by a thread's DispatchMessage (message
// 0: all of them); 0 for a thread without a queue.
ULONGLONG DispatchedMessageCount(DWORD threadId, UINT message);
// The default handling: WM_CLOSE destroys the window; everything else returns 0.
LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace plat
