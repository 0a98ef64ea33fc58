// The window core's geometry, visibility, z-order, activation, focus, painting and
// modal dialogs, on top of the queues of Platform/WindowMessages.h.
//
// Coordinates: one device screen of the current display size (origin top left).
// A top-level window's position is in screen pixels, a child's in its parent's
// client pixels; a window has no non-client area, so its client rectangle is
// (0, 0, width, height).
//
// Threads: reading calls (GetWindowRect, IsWindowVisible, GetFocus, ...) may be made
// from any thread. Calls that send messages to the window (ShowWindow, MoveWindow,
// SetFocus, DestroyWindow, UpdateWindow, DialogBoxParam, EndDialog) belong on the
// window's own thread; SetForegroundWindow from another thread posts the
// WM_ACTIVATE messages instead of sending them. InvalidateRect may be called from
// any thread; the WM_PAINT is made on the window's thread.
//
// Ownership: the core owns every window; a window's children are destroyed
// before it (each gets WM_DESTROY), and its timers and pending messages go with it.
#pragma once

#include <string>
#include <vector>

#include "Platform/WindowMessages.h"

namespace plat {

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
struct SIZE {
    LONG cx;
    LONG cy;
};

constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_CHILD = 0x40000000u;
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_DISABLED = 0x08000000u;
constexpr DWORD WS_BORDER = 0x00800000u;
constexpr DWORD WS_VSCROLL = 0x00200000u;
constexpr DWORD WS_TABSTOP = 0x00010000u;

// A top-level window created with CW_USEDEFAULT as x (and width) gets the work area.
constexpr INT CW_USEDEFAULT = static_cast<INT>(0x80000000u);

constexpr INT SW_HIDE = 0;
constexpr INT SW_SHOWNORMAL = 1;
constexpr INT SW_SHOW = 5;
constexpr INT SW_MINIMIZE = 6;
constexpr INT SW_SHOWNA = 8;
constexpr INT SW_RESTORE = 9;

constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline HWND HWND_TOP() { return nullptr; }

constexpr UINT GW_HWNDFIRST = 0;
constexpr UINT GW_HWNDLAST = 1;
constexpr UINT GW_HWNDNEXT = 2;
constexpr UINT GW_HWNDPREV = 3;
constexpr UINT GW_OWNER = 4;
constexpr UINT GW_CHILD = 5;

constexpr WORD WA_INACTIVE = 0;
constexpr WORD WA_ACTIVE = 1;
constexpr WORD WA_CLICKACTIVE = 2;

constexpr WPARAM SIZE_RESTORED = 0;

// The device screen and the shell's strips. The work area is the screen minus the
// taskbar strip at the top and the menu-bar strip at the bottom, each 26 px high
// below a screen width of 480 px and 52 px from 480 on.
SIZE GetDisplaySize();
LONG ShellStripHeight();
RECT GetWorkArea();
// Changes the display size (rotation or profile). Each visible top-level window that
// covered the whole old work area is moved to the new one (WM_SIZE, on its thread),
// then WM_SETTINGCHANGE is posted to every top-level window. Any thread.
void SetDisplaySize(LONG width, LONG height);

// The child of parent with the control id given at creation (the menu argument of
// CreateWindow for a WS_CHILD window); nullptr when none.
HWND GetDlgItem(HWND parent, INT id);
INT GetDlgCtrlID(HWND hwnd);
HWND GetParent(HWND hwnd);
bool GetClientRect(HWND hwnd, RECT* rect);
bool GetWindowRect(HWND hwnd, RECT* rect);  // screen coordinates
// Client point of hwnd to screen and back.
bool ClientToScreen(HWND hwnd, POINT* point);
bool ScreenToClient(HWND hwnd, POINT* point);
// Moves and sizes; WM_SIZE (SIZE_RESTORED, width | height << 16) when the size
// changed; repaint true invalidates the window.
bool MoveWindow(HWND hwnd, INT x, INT y, INT width, INT height, bool repaint);
bool SetWindowPos(HWND hwnd, HWND insertAfter, INT x, INT y, INT cx, INT cy, UINT flags);
// SW_HIDE hides; every other command shows (restores) the window. Returns whether it
// was visible before. Showing invalidates it.
bool ShowWindow(HWND hwnd, INT command);
// Visible when the window and all its ancestors are shown.
bool IsWindowVisible(HWND hwnd);
// A disabled window (or a window under a disabled ancestor) receives no input.
// Returns whether it was disabled before; WM_ENABLE tells the window.
bool EnableWindow(HWND hwnd, bool enable);
bool IsWindowEnabled(HWND hwnd);
// Top-level windows in z-order (GW_HWNDFIRST is the topmost), siblings in z-order
// for children; GW_CHILD the topmost child.
HWND GetWindow(HWND hwnd, UINT command);
// A top-level window by class name and/or title (either may be nullptr); case-
// insensitive class, exact title.
HWND FindWindow(LPCWSTR className, LPCWSTR windowName);
// Every top-level window, topmost first.
std::vector<HWND> TopLevelWindows();
bool SetWindowText(HWND hwnd, LPCWSTR text);
// Copies at most maxCount - 1 units and a terminator; returns the units copied.
INT GetWindowText(HWND hwnd, LPWSTR buffer, INT maxCount);
INT GetWindowTextLength(HWND hwnd);
std::u16string WindowText(HWND hwnd);
INT GetClassName(HWND hwnd, LPWSTR buffer, INT maxCount);
std::u16string WindowClassName(HWND hwnd);
DWORD GetWindowStyle(HWND hwnd);

// The topmost visible window (deepest visible child first) at a screen point;
// nullptr when none.
HWND WindowFromPoint(POINT screenPoint);

// Activation: the foreground window is a top-level window brought to the top of the
// z-order. The previous one gets WM_ACTIVATE (WA_INACTIVE, lParam = the new one),
// then the new one WM_ACTIVATE (WA_ACTIVE, lParam = the previous one).
bool SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow();
// Focus: the window that receives keys and typed text. SetFocus sends WM_KILLFOCUS
// (wParam = the new one) to the old focus and WM_SETFOCUS (wParam = the old one) to
// the new; returns the previous focus. nullptr removes the focus.
HWND SetFocus(HWND hwnd);
HWND GetFocus();
// Where a key goes now: the focus window, else the active window; nullptr when the
// target (or an ancestor) is disabled or there is none.
HWND KeyTarget();

// Painting. The update region is kept as one bounding rectangle in client
// coordinates. WM_PAINT comes for an invalid visible window once its thread's queue
// holds nothing else; it keeps coming until the window is validated (BeginPaint or
// ValidateRect; DefWindowProc validates).
bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase);
bool ValidateRect(HWND hwnd, const RECT* rect);
// Sends WM_PAINT at once when the window is invalid (its own thread only).
bool UpdateWindow(HWND hwnd);
// True with the update rectangle when the window is invalid.
bool GetUpdateRect(HWND hwnd, RECT* rect, bool erase);

// Dialog templates of a module's resources: the client registers its own.
constexpr DWORD ERROR_RESOURCE_NOT_FOUND = 1814;

struct DIALOG_TEMPLATE {
    bool fullScreen;  // the dialog covers the work area
    DWORD style;
};
bool RegisterDialogTemplate(HINSTANCE module, INT id, const DIALOG_TEMPLATE& tpl);

typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);

// Runs a modal dialog from the template: creates it (owned by owner, shown and
// foreground), sends WM_INITDIALOG (lParam = param), disables the owner and pumps a
// nested loop that dispatches everything (posts, timers, input, paint) until
// EndDialog, then enables and re-activates the owner and returns the EndDialog
// value. The procedure answers TRUE for a handled message. -1 when the template is
// missing. A WM_QUIT seen by the nested loop ends it (returning 0) and is re-posted.
INT_PTR DialogBoxParam(HINSTANCE module, INT templateId, HWND owner, DLGPROC proc, LPARAM param);
bool EndDialog(HWND dialog, INT_PTR result);

}  // namespace plat
