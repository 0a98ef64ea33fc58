// The window core's tree: creation and destruction, geometry, visibility, z-order,
// activation, focus and invalid regions (see Platform/WindowTree.h; lock order in
// Platform/src/WindowCore.h).
#include "Platform/WindowTree.h"

#include <algorithm>

#include "Platform/ForeignForeground.h"
#include "Platform/LastError.h"
#include "Platform/Thread.h"
#include "Platform/src/WindowCore.h"

namespace plat {
namespace detail {

// True only if every window from hwnd up to its top-level ancestor has WS_VISIBLE; a hidden parent
// hides a visible child. If the parent chain reaches a handle that has no record before getting to
// a window with no parent, the result is false.
bool VisibleLocked(Core& core, HWND hwnd)
{
    for (Window* w = FindLocked(core, hwnd); w; w = FindLocked(core, w->parent)) {
        if (!(w->style & WS_VISIBLE))
            return false;
        if (!w->parent)
            return true;
    }
    return false;
}

// Works like VisibleLocked, but with WS_DISABLED: one disabled ancestor is enough to make hwnd
// count as disabled. A broken parent chain also gives false.
bool EnabledLocked(Core& core, HWND hwnd)
{
    for (Window* w = FindLocked(core, hwnd); w; w = FindLocked(core, w->parent)) {
        if (w->style & WS_DISABLED)
            return false;
        if (!w->parent)
            return true;
    }
    return false;
}

// Each stored x, y is an offset in the parent's client area, or a screen position for a top-level
// window. Adding them up the parent chain gives the screen position of hwnd's client origin. For
// example, a child at (10,5) in a top-level window at (0,52) has its origin at (10,57).
POINT ScreenOriginLocked(Core& core, HWND hwnd)
{
    POINT p{0, 0};
    for (Window* w = FindLocked(core, hwnd); w; w = FindLocked(core, w->parent)) {
        p.x += w->x;
        p.y += w->y;
    }
    return p;
}

namespace {

// Returns the smallest rectangle that holds both a and b.
RECT Union(const RECT& a, const RECT& b)
{
    return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
}

// Counts a rectangle with zero or negative width or height as empty.
bool Empty(const RECT& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

// Cuts r down to the window's client area, from 0 to width and 0 to height. For example,
// {-5,10,200,50} on a 100x40 window becomes {0,10,100,40}.
RECT Clip(const RECT& r, const Window& w)
{
    return RECT{std::max<LONG>(r.left, 0), std::max<LONG>(r.top, 0), std::min(r.right, w.width),
                std::min(r.bottom, w.height)};
}

void AddInvalid(const std::shared_ptr<Queue>& q, HWND hwnd)
{
    // Painted in the order invalidated, and a window invalidated again goes to the
    // end: its parent, invalidated just before it, paints first and never covers it.
    std::lock_guard<std::mutex> lock(q->mutex);
    std::erase(q->invalid, hwnd);
    q->invalid.push_back(hwnd);
    // Wakes threads that wait on the queue's cv, so they see the new entry.
    q->cv.notify_all();
}

void RemoveInvalid(const std::shared_ptr<Queue>& q, HWND hwnd)
{
    std::lock_guard<std::mutex> lock(q->mutex);
    // Wakes threads that wait on idleCv, now that the invalid list has shrunk.
    std::erase(q->invalid, hwnd);
    q->idleCv.notify_all();
}

}  // namespace

void InvalidateLocked(Core& core, HWND hwnd, const RECT* rect)
{
    Window* w = FindLocked(core, hwnd);
    if (!w)
        return;
    const RECT whole{0, 0, w->width, w->height};
    // rect is given in hwnd's client coordinates. A null rect means the whole client area.
    const RECT r = rect ? Clip(*rect, *w) : whole;
    // A null rect always marks the window invalid, even when its size is zero. A rect that clips
    // to nothing changes neither the flag nor the update rect.
    if (!Empty(r) || !rect) {
        // The update area is kept as one bounding rectangle. For example, a pending {0,0,10,10}
        // plus a new {5,5,20,20} gives {0,0,20,20}.
        w->update = w->invalid ? Union(w->update, r) : r;
        w->invalid = true;
    }
    // Only windows that are visible through all their ancestors are queued for painting. A hidden
    // window keeps its flag and rect, and RestoreInvalidTree queues it again when it is shown.
    if (w->invalid && VisibleLocked(core, hwnd))
        AddInvalid(w->queue, hwnd);
    // A window drawn anew shows through its children: they are drawn anew too.
    for (HWND child : w->children) {
        Window* c = FindLocked(core, child);
        if (!c || !(c->style & WS_VISIBLE))
            continue;
        if (!rect) {
            InvalidateLocked(core, child, nullptr);
            continue;
        }
        // Moves r into the child's client coordinates by subtracting the child's offset. For
        // example, r {10,10,50,50} and a child at (20,30) give {-10,-20,30,20}. The child is
        // recursed into only if part of that lands inside it, and the recursive call clips again.
        RECT cr{r.left - c->x, r.top - c->y, r.right - c->x, r.bottom - c->y};
        if (!Empty(Clip(cr, *c)))
            InvalidateLocked(core, child, &cr);
    }
}

void ValidateLocked(Core& core, HWND hwnd, const RECT* rect)
{
    Window* w = FindLocked(core, hwnd);
    if (!w || !w->invalid)
        return;
    // One bounding rectangle: validating part of it only clears it when it covers it.
    if (rect && !(rect->left <= w->update.left && rect->top <= w->update.top &&
                  rect->right >= w->update.right && rect->bottom >= w->update.bottom))
        return;
    // Only the whole update rect is cleared, and the window leaves the queue's paint list.
    w->invalid = false;
    w->update = RECT{0, 0, 0, 0};
    RemoveInvalid(w->queue, hwnd);
}

// Takes hwnd and its whole subtree off their paint lists. It leaves their invalid flags and update
// rects as they are.
void DropInvalidTreeLocked(Core& core, HWND hwnd)
{
    Window* w = FindLocked(core, hwnd);
    if (!w)
        return;
    RemoveInvalid(w->queue, hwnd);
    for (HWND child : w->children)
        DropInvalidTreeLocked(core, child);
}

// A window on the calling thread gets the message at once through SendMessage; any other window
// gets it posted. A null hwnd is ignored, so callers can pass an "old" window that may not exist.
void Deliver(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!hwnd)
        return;
    if (GetWindowThreadId(hwnd) == GetCurrentThreadId())
        SendMessage(hwnd, message, wParam, lParam);
    else
        PostMessage(hwnd, message, wParam, lParam);
}

}  // namespace detail

using namespace detail;

namespace {

// Does nothing unless the window's own WS_VISIBLE is set. Otherwise it invalidates the whole
// window and its visible children; InvalidateLocked queues only those that are visible through all
// ancestors.
void RestoreInvalidTree(Core& core, HWND hwnd)
{
    Window* w = FindLocked(core, hwnd);
    if (!w || !(w->style & WS_VISIBLE))
        return;
    InvalidateLocked(core, hwnd, nullptr);
}

// Copies text into a caller's buffer of maxCount units, always terminated.
INT CopyOut(const std::u16string& text, LPWSTR buffer, INT maxCount)
{
    if (!buffer || maxCount <= 0)
        return 0;
    // For example, 10 units of text with maxCount 5 copies 4 units, puts the terminator at [4] and
    // returns 4.
    const INT n = std::min<INT>(static_cast<INT>(text.size()), maxCount - 1);
    std::copy_n(text.begin(), n, buffer);
    buffer[n] = 0;
    return n;
}

// Follows parent links up to the top-level window. It returns null if hwnd or any link on the way
// has no record.
HWND RootLocked(Core& core, HWND hwnd)
{
    Window* w = FindLocked(core, hwnd);
    while (w && w->parent) {
        hwnd = w->parent;
        w = FindLocked(core, hwnd);
    }
    return w ? hwnd : nullptr;
}

// True when ancestor is hwnd itself or any window on hwnd's parent chain.
bool ContainsLocked(Core& core, HWND ancestor, HWND hwnd)
{
    for (HWND h = hwnd; h;) {
        if (h == ancestor)
            return true;
        Window* w = FindLocked(core, h);
        h = w ? w->parent : nullptr;
    }
    return false;
}

HWND HitLocked(Core& core, HWND hwnd, LONG x, LONG y)
{
    // x, y in hwnd's client coordinates, known to be inside it.
    Window* w = FindLocked(core, hwnd);
    // Children are tried in list order, and the first visible one under the point wins. New
    // children are put at the front, so the newest one is found first. hwnd must have a record,
    // because w is used without a check.
    for (HWND child : w->children) {
        Window* c = FindLocked(core, child);
        if (!c || !(c->style & WS_VISIBLE))
            continue;
        if (x >= c->x && x < c->x + c->width && y >= c->y && y < c->y + c->height)
            return HitLocked(core, child, x - c->x, y - c->y);
    }
    return hwnd;
}

}  // namespace

HWND CreateWindow(LPCWSTR className, LPCWSTR windowName, DWORD style, INT x, INT y, INT width,
                  INT height, HWND parent, HMENU menu, HINSTANCE instance, void* param)
{
    // The calling thread's queue becomes the new window's queue. That decides which thread may
    // destroy the window and where messages are sent or posted.
    std::shared_ptr<Queue> q = MyQueue();
    Core& core = TheCore();
    HWND hwnd = nullptr;
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        // The class is looked up by the Lower form of its name. That same form indexes classNames
        // below.
        auto cls = core.classes.find(Lower(className));
        if (cls == core.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        const bool child = (style & WS_CHILD) != 0;
        if (child && !FindLocked(core, parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        proc = cls->second.lpfnWndProc;
        // Handles come from a counter that steps by 4.
        hwnd = reinterpret_cast<HWND>(core.nextHandle);
        core.nextHandle += 4;
        Window w;
        w.queue = q;
        w.proc = proc;
        w.style = style;
        w.parent = child ? parent : nullptr;
        // For a child window, the menu argument holds its control ID, which GetDlgItem and
        // GetDlgCtrlID use.
        w.id = child ? static_cast<INT>(reinterpret_cast<intptr_t>(menu)) : 0;
        w.text = windowName ? windowName : u"";
        w.className = core.classNames[Lower(className)];
        // With CW_USEDEFAULT, a top-level window fills the work area between two shell strips. For
        // example, a 320x240 display gives strip 26, so the window is at (0,26) with size 320x188.
        // This must stay the same as GetWorkArea, or SetDisplaySize will no longer see such
        // windows as full.
        if (!child && x == CW_USEDEFAULT) {
            const SIZE d = core.display;
            const LONG strip = d.cx < 480 ? 26 : 52;
            w.x = 0;
            w.y = strip;
            w.width = d.cx;
            w.height = std::max<LONG>(d.cy - 2 * strip, 0);
        } else {
            w.x = x;
            w.y = y;
            w.width = std::max(width, 0);
            w.height = std::max(height, 0);
        }
        core.windows[Key(hwnd)] = w;
        // The new window goes to the front of its sibling list, which puts it on top of the
        // z-order.
        if (child)
            FindLocked(core, parent)->children.insert(FindLocked(core, parent)->children.begin(),
                                                      hwnd);
        else
            core.topLevel.insert(core.topLevel.begin(), hwnd);
    }
    // The lock is released before the window procedure runs. core.mutex is a plain std::mutex, and
    // a WM_CREATE handler that called any locking function here while it was held would deadlock.
    CREATESTRUCT cs{param, instance, menu, parent, height, width, y, x,
                    static_cast<LONG>(style), windowName, className, 0};
    // Returning -1 from WM_CREATE cancels creation; the window is destroyed and null is returned.
    if (proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        // The window is not queued for painting until WM_CREATE has returned. It may already have
        // been destroyed inside WM_CREATE, so it is checked first.
        if (FindLocked(core, hwnd))
            RestoreInvalidTree(core, hwnd);
    }
    return hwnd;
}

bool DestroyWindow(HWND hwnd)
{
    Core& core = TheCore();
    std::vector<HWND> children;
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        Window* w = FindLocked(core, hwnd);
        // Only the thread whose queue owns the window may destroy it.
        if (!w || !IsMyQueue(w->queue)) {
            SetLastError(w ? ERROR_WINDOW_OF_OTHER_THREAD : ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        // The child list is copied because each recursive DestroyWindow removes its child from
        // this parent's list.
        children = w->children;
        proc = w->proc;
    }
    // Children are destroyed, and get their own WM_DESTROY, before the parent gets its WM_DESTROY.
    for (HWND child : children)
        DestroyWindow(child);
    proc(hwnd, WM_DESTROY, 0, 0);
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        Window* w = FindLocked(core, hwnd);
        if (!w)
            return true;  // destroyed again from inside WM_DESTROY
        q = w->queue;
        // The window is removed from its parent's list or the top-level list, from focus and
        // activation, and from the window map, all under one lock.
        if (Window* parent = FindLocked(core, w->parent))
            std::erase(parent->children, hwnd);
        std::erase(core.topLevel, hwnd);
        if (core.focus == hwnd)
            core.focus = nullptr;
        if (core.active == hwnd)
            core.active = nullptr;
        core.windows.erase(Key(hwnd));
    }
    // The queue is told only after core.mutex is released.
    ForgetWindowInQueue(q, hwnd);
    return true;
}

SIZE GetDisplaySize()
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    return core.display;
}

LONG ShellStripHeight()
{
    // Strip height depends on display width: 26 below 480, otherwise 52. CreateWindow and
    // GetWorkArea use the same rule.
    return GetDisplaySize().cx < 480 ? 26 : 52;
}

RECT GetWorkArea()
{
    const SIZE d = GetDisplaySize();
    const LONG strip = d.cx < 480 ? 26 : 52;
    // The area lies between a top strip and a bottom strip. For example, 800x600 gives
    // {0,52,800,548}. The max keeps bottom from going above top on very short displays, leaving an
    // empty area.
    return RECT{0, strip, d.cx, std::max<LONG>(d.cy - strip, strip)};
}

void SetDisplaySize(LONG width, LONG height)
{
    Core& core = TheCore();
    std::vector<HWND> full;  // top-level windows that filled the old work area
    std::vector<HWND> all;
    // The old area has to be read before display changes. GetWorkArea takes core.mutex itself, so
    // it is called outside the lock.
    const RECT oldArea = GetWorkArea();
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        core.display = SIZE{width, height};
        // Every top-level handle must have a record, because w is used without a check.
        for (HWND h : core.topLevel) {
            Window* w = FindLocked(core, h);
            all.push_back(h);
            // Only visible windows whose position and size match the old work area exactly are
            // moved to fill the new one.
            if ((w->style & WS_VISIBLE) && w->x == oldArea.left && w->y == oldArea.top &&
                w->width == oldArea.right - oldArea.left &&
                w->height == oldArea.bottom - oldArea.top)
                full.push_back(h);
        }
    }
    const RECT area = GetWorkArea();
    for (HWND h : full) {
        // A window of this thread goes through MoveWindow. That sends WM_SIZE only if the size
        // really changed, and invalidates the whole window.
        if (GetWindowThreadId(h) == GetCurrentThreadId()) {
            MoveWindow(h, area.left, area.top, area.right - area.left, area.bottom - area.top, true);
            continue;
        }
        // Another thread's window: change its record here, tell it by post.
        {
            std::lock_guard<std::mutex> lock(core.mutex);
            if (Window* w = FindLocked(core, h)) {
                w->x = area.left;
                w->y = area.top;
                w->width = area.right - area.left;
                w->height = area.bottom - area.top;
                InvalidateLocked(core, h, nullptr);
            }
        }
        // In this path WM_SIZE is always posted, even if the size did not change. Width and height
        // are cut to WORDs.
        PostMessage(h, WM_SIZE, SIZE_RESTORED,
                    MAKELPARAM(static_cast<WORD>(area.right - area.left),
                               static_cast<WORD>(area.bottom - area.top)));
    }
    for (HWND h : all)
        PostMessage(h, WM_SETTINGCHANGE, 0, 0);  // after every WM_SIZE above
}

HWND GetDlgItem(HWND parent, INT id)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, parent);
    if (!w)
        return nullptr;
    // Only direct children are searched, newest first. Top-level windows have ID 0.
    for (HWND child : w->children)
        if (Window* c = FindLocked(core, child); c && c->id == id)
            return child;
    return nullptr;
}

INT GetDlgCtrlID(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    return w ? w->id : 0;
}

HWND GetParent(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    return w ? w->parent : nullptr;
}

bool GetClientRect(HWND hwnd, RECT* rect)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    if (!w || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    *rect = RECT{0, 0, w->width, w->height};
    return true;
}

bool GetWindowRect(HWND hwnd, RECT* rect)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    if (!w || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // The window rect is the client area moved to the screen origin of hwnd's client area.
    const POINT o = ScreenOriginLocked(core, hwnd);
    *rect = RECT{o.x, o.y, o.x + w->width, o.y + w->height};
    return true;
}

bool ClientToScreen(HWND hwnd, POINT* point)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    if (!FindLocked(core, hwnd) || !point)
        return false;
    const POINT o = ScreenOriginLocked(core, hwnd);
    // There is no frame, so the client origin and the window origin are the same point.
    point->x += o.x;
    point->y += o.y;
    return true;
}

bool ScreenToClient(HWND hwnd, POINT* point)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    if (!FindLocked(core, hwnd) || !point)
        return false;
    const POINT o = ScreenOriginLocked(core, hwnd);
    point->x -= o.x;
    point->y -= o.y;
    return true;
}

bool MoveWindow(HWND hwnd, INT x, INT y, INT width, INT height, bool repaint)
{
    // The window keeps its z-order and activation state. With repaint set, the whole window is
    // invalidated after the move.
    return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE) &&
           (!repaint || InvalidateRect(hwnd, nullptr, true));
}

bool SetWindowPos(HWND hwnd, HWND insertAfter, INT x, INT y, INT cx, INT cy, UINT flags)
{
    Core& core = TheCore();
    bool resized = false;
    LONG newW = 0, newH = 0;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        Window* w = FindLocked(core, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        // Moving or resizing invalidates nothing here. Callers such as MoveWindow ask for the
        // repaint.
        if (!(flags & SWP_NOMOVE)) {
            w->x = x;
            w->y = y;
        }
        if (!(flags & SWP_NOSIZE)) {
            // resized is compared against the raw cx, cy before they are clamped to zero or more.
            resized = w->width != cx || w->height != cy;
            w->width = std::max(cx, 0);
            w->height = std::max(cy, 0);
        }
        newW = w->width;
        newH = w->height;
        // Z-order changes apply only to top-level windows; a child's order is left alone.
        if (!(flags & SWP_NOZORDER) && !w->parent) {
            std::erase(core.topLevel, hwnd);
            auto at = core.topLevel.begin();
            if (insertAfter) {
                at = std::find(core.topLevel.begin(), core.topLevel.end(), insertAfter);
                // If insertAfter is null or not a top-level window, the window goes to the front.
                // Otherwise it goes just behind insertAfter.
                at = at == core.topLevel.end() ? core.topLevel.begin() : std::next(at);
            }
            core.topLevel.insert(at, hwnd);
        }
    }
    // Show and hide run after the lock is released, because ShowWindow takes it again. If both
    // flags are set, the window is shown and then hidden.
    if (flags & SWP_SHOWWINDOW)
        ShowWindow(hwnd, SW_SHOW);
    if (flags & SWP_HIDEWINDOW)
        ShowWindow(hwnd, SW_HIDE);
    // WM_SIZE is delivered only when the size changed, and only after the lock is gone, because a
    // same-thread handler runs right away.
    if (resized)
        Deliver(hwnd, WM_SIZE, SIZE_RESTORED,
                MAKELPARAM(static_cast<WORD>(newW), static_cast<WORD>(newH)));
    return true;
}

bool ShowWindow(HWND hwnd, INT command)
{
    Core& core = TheCore();
    bool wasVisible = false;
    HWND parentToRepaint = nullptr;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        Window* w = FindLocked(core, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        wasVisible = (w->style & WS_VISIBLE) != 0;
        // Any command other than SW_HIDE shows the window.
        if (command == SW_HIDE) {
            w->style &= ~WS_VISIBLE;
            // Hiding stops queued paints for the whole subtree and drops focus if it lies inside
            // it.
            DropInvalidTreeLocked(core, hwnd);
            parentToRepaint = w->parent;
            if (core.focus && ContainsLocked(core, hwnd, core.focus))
                core.focus = nullptr;
        } else {
            w->style |= WS_VISIBLE;
            if (!wasVisible)
                RestoreInvalidTree(core, hwnd);
        }
    }
    // The area a visible child used to cover is repainted in its parent. Its screen rect is moved
    // into the parent's client coordinates. For example, a parent origin at (100,50) and a child
    // at {120,70,170,90} give {20,20,70,40}. Hiding a top-level window repaints nothing behind it.
    if (parentToRepaint && wasVisible) {
        RECT r;
        GetWindowRect(hwnd, &r);
        POINT o{0, 0};
        ClientToScreen(parentToRepaint, &o);
        RECT pr{r.left - o.x, r.top - o.y, r.right - o.x, r.bottom - o.y};
        InvalidateRect(parentToRepaint, &pr, true);
    }
    // WM_SHOWWINDOW is sent only when visibility actually changes. The return value is the
    // previous visibility.
    if (wasVisible != (command != SW_HIDE))
        Deliver(hwnd, WM_SHOWWINDOW, command != SW_HIDE, 0);
    return wasVisible;
}

bool IsWindowVisible(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    return VisibleLocked(core, hwnd);
}

bool EnableWindow(HWND hwnd, bool enable)
{
    Core& core = TheCore();
    bool wasDisabled = false;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        Window* w = FindLocked(core, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (enable)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
    }
    // WM_ENABLE goes out only on a change: enabling a disabled window or disabling an enabled one.
    // The return value is the previous disabled state.
    if (wasDisabled == enable)
        Deliver(hwnd, WM_ENABLE, enable, 0);
    return wasDisabled;
}

bool IsWindowEnabled(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    return EnabledLocked(core, hwnd);
}

HWND GetWindow(HWND hwnd, UINT command)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    if (!w)
        return nullptr;
    if (command == GW_CHILD)
        return w->children.empty() ? nullptr : w->children.front();
    // The parent of a child must have a record. For top-level windows, the top-level list serves
    // as the sibling list.
    const std::vector<HWND>& siblings = w->parent ? FindLocked(core, w->parent)->children : core.topLevel;
    // Siblings are ordered front to back, so GW_HWNDNEXT moves one step toward the back.
    auto it = std::find(siblings.begin(), siblings.end(), hwnd);
    switch (command) {
    case GW_HWNDFIRST:
        return siblings.empty() ? nullptr : siblings.front();
    case GW_HWNDLAST:
        return siblings.empty() ? nullptr : siblings.back();
    case GW_HWNDNEXT:
        return it == siblings.end() || std::next(it) == siblings.end() ? nullptr : *std::next(it);
    case GW_HWNDPREV:
        return it == siblings.begin() || it == siblings.end() ? nullptr : *std::prev(it);
    default:
        return nullptr;
    }
}

HWND FindWindow(LPCWSTR className, LPCWSTR windowName)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    // Class names are compared after Lower on both sides. A null className or windowName matches
    // any window. Only top-level windows are searched, front first.
    const std::u16string cls = className ? Lower(className) : std::u16string();
    for (HWND h : core.topLevel) {
        Window* w = FindLocked(core, h);
        if (className && Lower(w->className.c_str()) != cls)
            continue;
        if (windowName && w->text != windowName)
            continue;
        return h;
    }
    return nullptr;
}

std::vector<HWND> TopLevelWindows()
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    // Returns a copy, ordered front to back.
    return core.topLevel;
}

bool SetWindowText(HWND hwnd, LPCWSTR text)
{
    {
        Core& core = TheCore();
        std::lock_guard<std::mutex> lock(core.mutex);
        Window* w = FindLocked(core, hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        // Changing the text neither invalidates the window nor sends any message.
        w->text = text ? text : u"";
    }
    return true;
}

std::u16string WindowText(HWND hwnd)
{
    // kForeignForegroundWindow has no record; its text comes from ForeignForeground.
    if (hwnd == kForeignForegroundWindow)
        return ForeignForeground().title;
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    return w ? w->text : std::u16string();
}

INT GetWindowText(HWND hwnd, LPWSTR buffer, INT maxCount)
{
    return CopyOut(WindowText(hwnd), buffer, maxCount);
}

INT GetWindowTextLength(HWND hwnd)
{
    // The length is counted in UTF-16 units, without the terminator.
    return static_cast<INT>(WindowText(hwnd).size());
}

std::u16string WindowClassName(HWND hwnd)
{
    if (hwnd == kForeignForegroundWindow)
        return ForeignForeground().className;
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    return w ? w->className : std::u16string();
}

INT GetClassName(HWND hwnd, LPWSTR buffer, INT maxCount)
{
    return CopyOut(WindowClassName(hwnd), buffer, maxCount);
}

DWORD GetWindowStyle(HWND hwnd)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    return w ? w->style : 0;
}

HWND WindowFromPoint(POINT p)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    // Top-level windows are tried front first, using their screen positions. A hit goes down to
    // the deepest visible child under the point.
    for (HWND h : core.topLevel) {
        Window* w = FindLocked(core, h);
        if (!(w->style & WS_VISIBLE))
            continue;
        if (p.x >= w->x && p.x < w->x + w->width && p.y >= w->y && p.y < w->y + w->height)
            return HitLocked(core, h, p.x - w->x, p.y - w->y);
    }
    return nullptr;
}

bool SetForegroundWindow(HWND hwnd)
{
    Core& core = TheCore();
    HWND old = nullptr;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        // Activation always goes to the top-level window of whatever handle is passed.
        hwnd = RootLocked(core, hwnd);
        if (!hwnd) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        ClearForeignForeground();  // a window of this process comes in front of the foreign one
        std::erase(core.topLevel, hwnd);
        core.topLevel.insert(core.topLevel.begin(), hwnd);
        old = core.active;
        core.active = hwnd;
        // If the window is already active, it is still brought to the front, but no WM_ACTIVATE is
        // sent.
        if (old == hwnd)
            return true;
        // Focus is kept only if it lies inside the newly active tree.
        if (core.focus && !ContainsLocked(core, hwnd, core.focus))
            core.focus = nullptr;
    }
    // The old window gets WA_INACTIVE before the new one gets WA_ACTIVE. If nothing was active,
    // Deliver skips the null handle.
    Deliver(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hwnd));
    Deliver(hwnd, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(old));
    return true;
}

HWND GetForegroundWindow()
{
    if (ForeignForeground().present)
        return kForeignForegroundWindow;
    return GetActiveWindow();
}

HWND SetActiveWindow(HWND hwnd)
{
    HWND old = GetActiveWindow();
    // The previous active window is read under its own lock, separate from the change that
    // follows.
    return SetForegroundWindow(hwnd) ? old : nullptr;
}

HWND GetActiveWindow()
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    return core.active;
}

HWND SetFocus(HWND hwnd)
{
    Core& core = TheCore();
    HWND old = nullptr;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        // A null hwnd is allowed and clears focus. No check is made that the window is visible or
        // enabled.
        if (hwnd && !FindLocked(core, hwnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        old = core.focus;
        if (old == hwnd)
            return old;
        core.focus = hwnd;
    }
    // WM_KILLFOCUS goes to the old window before WM_SETFOCUS goes to the new one. Each message's
    // wParam names the other window.
    Deliver(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    Deliver(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

HWND GetFocus()
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    return core.focus;
}

HWND KeyTarget()
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    // Keys go to the focused window if it still exists, otherwise to the active one. A disabled
    // target, or a disabled ancestor, gives null.
    HWND target = FindLocked(core, core.focus) ? core.focus : core.active;
    if (!FindLocked(core, target) || !EnabledLocked(core, target))
        return nullptr;
    return target;
}

// The erase argument is ignored.
bool InvalidateRect(HWND hwnd, const RECT* rect, bool)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    if (!FindLocked(core, hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    InvalidateLocked(core, hwnd, rect);
    return true;
}

bool ValidateRect(HWND hwnd, const RECT* rect)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    if (!FindLocked(core, hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    ValidateLocked(core, hwnd, rect);
    return true;
}

bool GetUpdateRect(HWND hwnd, RECT* rect, bool)
{
    Core& core = TheCore();
    std::lock_guard<std::mutex> lock(core.mutex);
    Window* w = FindLocked(core, hwnd);
    if (!w || !w->invalid)
        return false;
    // The update rect is the single bounding rectangle kept by InvalidateLocked.
    if (rect)
        *rect = w->update;
    return true;
}

bool UpdateWindow(HWND hwnd)
{
    RECT r;
    if (!IsWindow(hwnd))
        return false;
    // WM_PAINT is sent right away, and only when the window has a pending update and is visible
    // through all ancestors. The result is true whether or not anything was painted.
    if (GetUpdateRect(hwnd, &r, false) && IsWindowVisible(hwnd))
        SendMessage(hwnd, WM_PAINT, 0, 0);
    return true;
}

}  // namespace plat
