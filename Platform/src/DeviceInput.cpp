// Device input: user actions turned into queued messages (see Platform/DeviceInput.h;
// lock order in ShellState.h).
#include "Platform/DeviceInput.h"

#include "Platform/Shell.h"
#include "Platform/src/ShellState.h"
#include "Platform/src/WindowCore.h"

namespace plat::device {

using namespace plat::detail;

namespace {

// Keys go to KeyTarget; when it yields nullptr (none, or disabled) the key is dropped.
void PostKey(UINT message, WPARAM vk)
{
    if (HWND target = KeyTarget())
        PostMessage(target, message, vk, 0);
}

// Half-open: the right and bottom edges are outside.
bool InRect(const RECT& r, LONG x, LONG y)
{
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// Chooses item index of the open popup: WM_COMMAND to the owner, popup closed.
bool ChooseLocked(ShellState& s, INT index, HWND* owner, UINT_PTR* id)
{
    // Fails when no popup is open, when its menu is gone, or when the index is out of range.
    Menu* m = s.popup.open ? FindMenuLocked(s, s.popup.menu) : nullptr;
    if (!m || index < 0 || static_cast<size_t>(index) >= m->items.size())
        return false;
    const MenuItem& item = m->items[static_cast<size_t>(index)];
    // Grayed items and items that open a submenu cannot be chosen.
    if ((item.flags & MF_GRAYED) || item.popup)
        return false;
    *owner = s.popup.owner;
    *id = item.id;
    // Closing the popup resets every popup field, including the highlight.
    s.popup = Popup{};
    return true;
}

// Popup keys; true when the popup took the key.
bool PopupKey(WPARAM vk)
{
    // Swallows every key while a popup is open; only Up, Down and Return act on it.
    ShellState& s = Shell();
    HWND owner = nullptr;
    UINT_PTR id = 0;
    bool chosen = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        Menu* m = s.popup.open ? FindMenuLocked(s, s.popup.menu) : nullptr;
        if (!m)
            return false;
        const INT n = static_cast<INT>(m->items.size());
        // The highlight wraps around: with 3 items and row 0 highlighted, Up gives (0 + 3 - 1) % 3
        // = 2.
        if (vk == VK_UP && n > 0)
            s.popup.highlighted = (s.popup.highlighted + n - 1) % n;
        else if (vk == VK_DOWN && n > 0)
            s.popup.highlighted = (s.popup.highlighted + 1) % n;
        else if (vk == VK_RETURN)
            chosen = ChooseLocked(s, s.popup.highlighted, &owner, &id);
    }
    // The message is posted after the lock is released.
    if (chosen)
        PostMessage(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0);
    return true;
}

}  // namespace

void KeyDown(WPARAM vk)
{
    if (PopupKey(vk))
        return;
    PostKey(WM_KEYDOWN, vk);
}

// Key-ups are dropped while a popup is open, matching the key-downs that PopupKey took.
void KeyUp(WPARAM vk)
{
    {
        std::lock_guard<std::mutex> lock(Shell().mutex);
        if (Shell().popup.open)
            return;
    }
    PostKey(WM_KEYUP, vk);
}

void Key(WPARAM vk)
{
    KeyDown(vk);
    KeyUp(vk);
}

// Each UTF-16 code unit becomes one WM_CHAR, so a surrogate pair arrives as two messages.
void TypeText(const std::u16string& text)
{
    HWND target = KeyTarget();
    if (!target)
        return;
    for (char16_t unit : text)
        PostMessage(target, WM_CHAR, unit, 0);
}

// The tap is tested in order against the system message box, the open popup, the menu bar strip,
// the taskbar strip and finally the window under the point; the first that takes it ends the
// search.
void TapDown(LONG x, LONG y)
{
    ShellState& s = Shell();
    const SIZE d = GetDisplaySize();
    const LONG strip = ShellStripHeight();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Cleared first, so a tap taken by the box, popup or strip leaves TapUp with nothing to
        // deliver.
        s.tapTarget = nullptr;
        s.tapOnBar = false;
    }
    const RECT box = SystemMessageBoxRect();
    if (InRect(box, x, y)) {
        if (InRect(SystemMessageBoxOkRect(), x, y))
            DismissSystemMessageBox();
        return;  // the box takes the tap
    }
    if (CurrentPopup().open) {
        const RECT r = PopupRect();
        if (InRect(r, x, y)) {
            // Row index from the offset, e.g. with 20 px rows a tap 45 px below the top picks row
            // 2; ChoosePopup rejects rows past the end.
            ChoosePopup(static_cast<INT>((y - r.top) / PopupRowHeight()));
        } else {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.popup = Popup{};  // a tap elsewhere closes it
        }
        return;
    }
    // The bottom strip belongs to the menu bar only when one is present; TapUp presses the
    // softkey.
    if (y >= d.cy - strip && CurrentMenuBar().present) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.tapOnBar = true;
        return;
    }
    // Taps in the top strip reach windows only while the Today window is active.
    if (y < strip && GetActiveWindow() != TodayWindow())
        return;  // the taskbar strip: tray taps go through TapTrayIcon
    HWND target = WindowFromPoint(POINT{x, y});
    if (!target || !IsWindowEnabled(target))
        return;
    POINT p{x, y};
    // The message carries client coordinates of the target.
    ScreenToClient(target, &p);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.tapTarget = target;
    }
    // x goes in the low word and y in the high word, each cut to 16 bits.
    PostMessage(target, WM_LBUTTONDOWN, 1,
                MAKELPARAM(static_cast<WORD>(p.x), static_cast<WORD>(p.y)));
}

void TapUp(LONG x, LONG y)
{
    ShellState& s = Shell();
    HWND target = nullptr;
    bool onBar = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        target = s.tapTarget;
        onBar = s.tapOnBar;
        s.tapTarget = nullptr;
        s.tapOnBar = false;
    }
    // The bar is split at half the screen width, e.g. at 480 px wide, x = 239 presses Left and x =
    // 240 presses Right.
    if (onBar) {
        PressSoftkey(x < GetDisplaySize().cx / 2 ? Softkey::Left : Softkey::Right);
        return;
    }
    // The target may have been destroyed between down and up.
    if (!target || !IsWindow(target))
        return;
    POINT p{x, y};
    ScreenToClient(target, &p);
    PostMessage(target, WM_LBUTTONUP, 0, MAKELPARAM(static_cast<WORD>(p.x), static_cast<WORD>(p.y)));
}

void Tap(LONG x, LONG y)
{
    TapDown(x, y);
    TapUp(x, y);
}

// The softkey's enum value indexes the items of the current bar's menu.
void PressSoftkey(Softkey key)
{
    const size_t index = static_cast<size_t>(key);
    ShellState& s = Shell();
    HWND owner = nullptr;
    UINT_PTR id = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.popup.open) {
            s.popup = Popup{};  // a softkey closes an open popup first
            return;
        }
        MenuBar* b = CurrentBarLocked(s);
        Menu* m = b ? FindMenuLocked(s, b->menu) : nullptr;
        // Nothing happens without a bar menu, past its last item, or when that key is disabled.
        if (!m || index >= m->items.size() || b->keyDisabled[index])
            return;
        const MenuItem& item = m->items[index];
        if (item.flags & MF_GRAYED)
            return;
        // A submenu item opens the popup with its first row highlighted instead of posting a
        // command.
        if (item.popup) {
            s.popup = Popup{true, item.popup, b->owner, 0, static_cast<INT>(index)};
            return;
        }
        owner = b->owner;
        id = item.id;
    }
    // Posted outside the lock.
    PostMessage(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0);
}

bool ChoosePopup(INT index)
{
    ShellState& s = Shell();
    HWND owner = nullptr;
    UINT_PTR id = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!ChooseLocked(s, index, &owner, &id))
            return false;
    }
    PostMessage(owner, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0);
    return true;
}

// The first popup row with exactly this label is chosen.
bool ChoosePopupLabel(const std::u16string& label)
{
    const PopupView v = CurrentPopup();
    for (size_t i = 0; i < v.labels.size(); ++i)
        if (v.labels[i] == label)
            return ChoosePopup(static_cast<INT>(i));
    return false;
}

// The target is fixed at key-down and stored, so the key-up goes to the same window even if focus
// moves between them.
void BackDown()
{
    ShellState& s = Shell();
    HWND target = nullptr;
    bool toBar = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // A second down without an up is a repeat and is ignored.
        if (s.backDown)
            return;  // a repeat
        s.backDown = true;
        if (s.popup.open) {
            s.popup = Popup{};  // Back closes the popup; its key-up goes nowhere
            s.backTarget = nullptr;
            s.backToBar = false;
            return;
        }
        MenuBar* b = CurrentBarLocked(s);
        if (b && b->backOverride) {
            target = b->owner;
            toBar = true;
        }
    }
    // Without a bar override, Back acts as Escape sent to the key target.
    if (!toBar)
        target = KeyTarget();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.backTarget = target;
        s.backToBar = toBar;
    }
    if (!target)
        return;
    // A bar override gets WM_HOTKEY with VK_TBACK in the high word; BackUp sends the same with
    // MOD_KEYUP.
    if (toBar)
        PostMessage(target, WM_HOTKEY, 0, MAKELPARAM(0, VK_TBACK));
    else
        PostMessage(target, WM_KEYDOWN, VK_ESCAPE, 0);
}

void BackUp()
{
    ShellState& s = Shell();
    HWND target = nullptr;
    bool toBar = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // An up without a recorded down does nothing.
        if (!s.backDown)
            return;
        s.backDown = false;
        target = s.backTarget;
        toBar = s.backToBar;
        s.backTarget = nullptr;
    }
    if (!target)
        return;
    if (toBar)
        PostMessage(target, WM_HOTKEY, 0, MAKELPARAM(MOD_KEYUP, VK_TBACK));
    else
        PostMessage(target, WM_KEYUP, VK_ESCAPE, 0);
}

void Back()
{
    BackDown();
    BackUp();
}

bool TapTrayIcon(HWND hwnd, UINT id)
{
    // Only an icon matching both window and id is tapped; its callback gets the id and
    // WM_LBUTTONDOWN as lParam.
    for (const TrayIconView& t : TrayIcons()) {
        if (t.hwnd != hwnd || t.id != id)
            continue;
        Journal("tray", "{\"event\":\"tap\",\"id\":" + std::to_string(id) + "}");
        return PostMessage(hwnd, t.callbackMessage, id, WM_LBUTTONDOWN);
    }
    return false;
}

namespace {

// The bubble shown now (the newest shown); fills its fields, false when none.
bool ShownBubble(Bubble* out)
{
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Searched from the back, so the newest shown bubble wins.
    for (auto it = s.bubbles.rbegin(); it != s.bubbles.rend(); ++it) {
        if (it->shown) {
            *out = *it;
            return true;
        }
    }
    return false;
}

void HideBubble(DWORD id, UINT_PTR timer)
{
    ShellState& s = Shell();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // A bubble is matched by both its id and its timer id.
        for (Bubble& b : s.bubbles)
            if (b.data.dwID == id && b.timerId == timer)
                b.shown = false;
    }
    // The timer lives on the taskbar window, which exists only when a shell thread runs.
    if (ShellThreadId() != 0)
        for (HWND h : TopLevelWindows())
            if (WindowClassName(h) == u"HHTaskBar")
                KillTimer(h, timer);
}

}  // namespace

bool BubbleSoftkey(INT index)
{
    Bubble b;
    // Only softkeys 0 and 1 exist, and an empty label means that key is absent.
    if (index < 0 || index > 1 || !ShownBubble(&b) || b.keys[index].empty())
        return false;
    HideBubble(b.data.dwID, b.timerId);
    Journal("bubble", "{\"event\":\"softkey\",\"id\":" + std::to_string(b.data.dwID) +
                          ",\"key\":" + std::to_string(index) + "}");
    // The sink gets the key's command as wParam and the bubble id as lParam.
    return PostMessage(b.data.hwndSink, WM_COMMAND, b.data.rgskn[index].skc.wpCmd,
                       static_cast<LPARAM>(b.data.dwID));
}

bool BubbleLink()
{
    Bubble b;
    if (!ShownBubble(&b))
        return false;
    // The bubble's first link is followed; a bubble without links returns false.
    const std::u16string link = FirstLinkOf(b.html);
    if (link.empty())
        return false;
    Journal("bubble", "{\"event\":\"link\",\"id\":" + std::to_string(b.data.dwID) + "}");
    NotifyBubble(b.data.hwndSink, b.data.dwID, SHNN_LINKSEL, b.data.lParam, link.c_str(), false);
    return true;
}

bool BubbleDismiss()
{
    Bubble b;
    if (!ShownBubble(&b))
        return false;
    HideBubble(b.data.dwID, b.timerId);
    Journal("bubble", "{\"event\":\"dismiss\",\"id\":" + std::to_string(b.data.dwID) + "}");
    NotifyBubble(b.data.hwndSink, b.data.dwID, SHNN_DISMISS, b.data.lParam, nullptr, false);
    return true;
}

bool BubbleReshow(DWORD id)
{
    ShellState& s = Shell();
    Bubble b;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = std::find_if(s.bubbles.begin(), s.bubbles.end(),
                               [&](const Bubble& x) { return x.data.dwID == id; });
        if (it == s.bubbles.end())
            return false;
        // Reshowing clears the timeout and restarts the timer, e.g. a duration of 5 gives a 5000
        // ms timer.
        it->shown = true;
        it->timedOut = false;
        b = *it;
    }
    Journal("bubble", "{\"event\":\"reshow\",\"id\":" + std::to_string(id) + "}");
    if (b.data.csDuration > 0 && ShellThreadId() != 0)
        for (HWND h : TopLevelWindows())
            if (WindowClassName(h) == u"HHTaskBar")
                SetTimer(h, b.timerId, b.data.csDuration * 1000u, nullptr);
    NotifyBubble(b.data.hwndSink, b.data.dwID, SHNN_SHOW, b.data.lParam, nullptr, false);
    return true;
}

// Swaps the sides, e.g. 240 x 320 becomes 320 x 240.
void Rotate()
{
    const SIZE d = GetDisplaySize();
    SetDisplay(d.cy, d.cx);
}

void SetDisplay(LONG width, LONG height)
{
    SetDisplaySize(width, height);
    // The shell's own windows follow the new size.
    for (HWND h : TopLevelWindows()) {
        const std::u16string cls = WindowClassName(h);
        if (cls == u"HHTaskBar" || cls == u"DesktopExplorerWindow") {
            // The taskbar keeps the strip height and the desktop takes the full new height; both
            // keep their position and z-order.
            const LONG hgt = cls == u"HHTaskBar" ? ShellStripHeight() : height;
            SetWindowPos(h, nullptr, 0, 0, width, hgt, SWP_NOZORDER | SWP_NOMOVE);
        }
    }
}

void Activate(HWND hwnd)
{
    SetForegroundWindow(hwnd);
}

void ActivateToday()
{
    if (HWND today = TodayWindow())
        SetForegroundWindow(today);
}

}  // namespace plat::device
