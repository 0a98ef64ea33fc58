// The shell: menus, menu bars, input panel, metrics, tray, bubbles, light, sound
// and the shell thread (see Platform/Shell.h; lock order in ShellState.h).
#include "Platform/Shell.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "Platform/Clock.h"
#include "Platform/CodePage.h"
#include "Platform/DeviceProfile.h"
#include "Platform/DeviceRoot.h"
#include "Platform/Journal.h"
#include "Platform/LastError.h"
#include "Platform/Thread.h"
#include "Platform/src/ShellState.h"

namespace plat {
namespace detail {

ShellState& Shell()
{
    // Heap-allocated and never destroyed, so calls made during thread exit or static destruction
    // still find it. Every function here locks its mutex before reading or writing any field.
    static ShellState* state = new ShellState;  // outlives thread exit clean-up
    return *state;
}

// The caller holds the mutex. The pointer stays valid until that menu is erased; unknown or null
// handles give null.
Menu* FindMenuLocked(ShellState& s, HMENU menu)
{
    auto it = s.menus.find(reinterpret_cast<uintptr_t>(menu));
    return it == s.menus.end() ? nullptr : &it->second;
}

MenuBar* CurrentBarLocked(ShellState& s)
{
    HWND active = GetActiveWindow();
    // Scanning from the newest bar means the last bar created for the active window wins.
    for (auto it = s.bars.rbegin(); it != s.bars.rend(); ++it)
        if (it->owner == active)
            return &*it;
    return nullptr;
}

void Journal(const std::string& type, const std::string& json)
{
    // The sink is copied under the mutex and called after it is released, so a sink that calls
    // back into the shell does not deadlock on the mutex.
    std::function<void(const std::string&, const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(Shell().mutex);
        sink = Shell().journal;
    }
    if (sink)
        sink(type, json);
    // Every visible effect of the shell is also an event of the device's journal
    // (nothing is written while no device root is set).
    JournalEvent(type).Members(json).Write();
}

std::string JsonString(const std::u16string& text)
{
    return JournalJsonString(WideToUtf8(text));
}

// SendMessage is synchronous, so the stack-held NMSHN stays valid for the whole delivery. pszLink
// is filled only for a link selection and fTimeout only for a dismissal.
void NotifyBubble(HWND sink, DWORD id, INT code, LPARAM lParam, LPCWSTR link, bool timeout)
{
    if (!sink || !IsWindow(sink))
        return;
    NMSHN n{};
    n.hdr.hwndFrom = nullptr;
    n.hdr.idFrom = id;
    n.hdr.code = code;
    n.lParam = lParam;
    if (code == SHNN_LINKSEL)
        n.pszLink = link;
    else if (code == SHNN_DISMISS)
        n.fTimeout = timeout ? TRUE : FALSE;
    SendMessage(sink, WM_NOTIFY, id, reinterpret_cast<LPARAM>(&n));
}

}  // namespace detail

using namespace detail;

namespace {

// ---- the menu bar window ----------------------------------------------------------

constexpr char16_t kMenuBarClass[] = u"menu_worker";

LRESULT MenuBarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    ShellState& s = Shell();
    // lParam carries a mask in its low word and values in its high word. backOverride changes only
    // when the mask includes SHMBOF_NOTIFY, yet any known bar answers TRUE.
    if (message == SHCMBM_OVERRIDEKEY && wParam == VK_TBACK) {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (MenuBar& b : s.bars) {
            if (b.bar != hwnd)
                continue;
            const WORD mask = LOWORD(static_cast<uintptr_t>(lParam));
            const WORD value = HIWORD(static_cast<uintptr_t>(lParam));
            if (mask & SHMBOF_NOTIFY)
                b.backOverride = (value & SHMBOF_NOTIFY) != 0;
            return TRUE;
        }
        return FALSE;
    }
    if (message == WM_DESTROY) {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Drops the record of the destroyed bar. The popup is reset only when its owner window is
        // already gone.
        std::erase_if(s.bars, [&](const MenuBar& b) { return b.bar == hwnd; });
        if (s.popup.open && s.popup.owner && !IsWindow(s.popup.owner))
            s.popup = Popup{};
        return 0;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

void EnsureClasses()
{
    static std::once_flag once;
    // call_once registers the menu bar class a single time per process.
    std::call_once(once, [] {
        WNDCLASS wc{};
        wc.lpfnWndProc = MenuBarProc;
        wc.lpszClassName = kMenuBarClass;
        RegisterClass(&wc);
    });
}

void DestroyMenuLocked(ShellState& s, HMENU menu)
{
    Menu* m = FindMenuLocked(s, menu);
    if (!m)
        return;
    // The submenu handles are collected before the erase, because erasing invalidates m. The
    // recursion then removes nested popups, and one that is already gone stops at the null check.
    std::vector<HMENU> popups;
    for (const MenuItem& item : m->items)
        if (item.popup)
            popups.push_back(item.popup);
    s.menus.erase(reinterpret_cast<uintptr_t>(menu));
    for (HMENU p : popups)
        DestroyMenuLocked(s, p);
}

RECT SipPanelRect()
{
    const RECT work = GetWorkArea();
    const SIZE d = GetDisplaySize();
    // A display 240 wide with a work area ending at 294 gives an 80-high panel {0, 214, 240, 294}.
    // The max keeps the panel's top from rising above the work area.
    const LONG h = d.cx < 480 ? 80 : 160;
    return RECT{0, std::max(work.top, work.bottom - h), d.cx, work.bottom};
}

void BroadcastSettingChange(WPARAM what)
{
    // PostMessage does not wait for the windows, so callers broadcast without holding the mutex.
    for (HWND h : TopLevelWindows())
        PostMessage(h, WM_SETTINGCHANGE, what, 0);
}

// ---- the shell thread ---------------------------------------------------------------

constexpr char16_t kTaskBarClass[] = u"HHTaskBar";
constexpr char16_t kTodayClass[] = u"DesktopExplorerWindow";

// The handle and id fields are atomic, so the timer paths and the getters read them without the
// mutex. The mutex only serialises StartShell and StopShell.
struct ShellThread {
    std::mutex mutex;
    std::thread thread;
    std::atomic<DWORD> threadId{0};
    std::atomic<HWND> taskbar{nullptr};
    std::atomic<HWND> today{nullptr};
};

ShellThread& TheShellThread()
{
    static ShellThread* t = new ShellThread;
    return *t;
}

// Runs on the shell thread from WM_TIMER. It marks the matching shown bubble as timed out and
// kills the timer, so each arming fires once. The sink is notified after unlocking, because
// SendMessage may re-enter the shell. A bubble that is hidden or already removed only has its
// timer killed.
void TimeOutBubble(UINT_PTR timerId)
{
    ShellState& s = Shell();
    HWND sink = nullptr;
    DWORD id = 0;
    LPARAM lParam = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (Bubble& b : s.bubbles) {
            if (b.timerId != timerId || !b.shown)
                continue;
            b.shown = false;
            b.timedOut = true;
            sink = b.data.hwndSink;
            id = b.data.dwID;
            lParam = b.data.lParam;
        }
    }
    if (HWND tb = TheShellThread().taskbar.load())
        KillTimer(tb, timerId);
    if (sink) {
        Journal("bubble", "{\"event\":\"timeout\",\"id\":" + std::to_string(id) + "}");
        NotifyBubble(sink, id, SHNN_DISMISS, lParam, nullptr, true);
    }
}

LRESULT TaskBarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_TIMER) {
        // The timer id in wParam is the bubble's timerId given to SetTimer.
        TimeOutBubble(wParam);
        return 0;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

LRESULT TodayProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProc(hwnd, message, wParam, lParam);
}

// Arms the time-out of a shown bubble on the shell thread (when it runs).
void ArmBubbleTimer(UINT_PTR timerId, DWORD seconds)
{
    HWND tb = TheShellThread().taskbar.load();
    // csDuration is in seconds, so 5 arms a 5000 ms timer. A duration of 0, or a shell that is not
    // running, arms nothing, and the bubble stays until removed.
    if (tb && seconds > 0)
        SetTimer(tb, timerId, seconds * 1000u, nullptr);
}

void ShowBubbleEffects(const Bubble& b, bool fresh)
{
    // Called without the mutex, which it takes only to append the sound request; the journal and
    // the SHNN_SHOW notification run unlocked.
    Journal("bubble", std::string("{\"event\":\"") + (fresh ? "show" : "reshow") +
                          "\",\"id\":" + std::to_string(b.data.dwID) +
                          ",\"title\":" + JsonString(b.title) + "}");
    if (!(b.data.grfFlags & SHNF_SILENT)) {
        SoundRequest r;
        r.isDefault = true;
        r.found = true;
        r.tick = TickCount();
        {
            std::lock_guard<std::mutex> lock(Shell().mutex);
            Shell().sounds.push_back(r);
        }
        Journal("sound", "{\"default\":true,\"reason\":\"bubble\"}");
    }
    ArmBubbleTimer(b.timerId, b.data.csDuration);
    NotifyBubble(b.data.hwndSink, b.data.dwID, SHNN_SHOW, b.data.lParam, nullptr, false);
}

void CopyBubbleFields(Bubble& b, DWORD mask, const SHNOTIFICATIONDATA& d)
{
    // The mask picks the fields that are copied. Strings are copied into owned members, null ones
    // become empty, so the caller's buffers need not outlive the call.
    if (mask & SHNUM_PRIORITY)
        b.data.npPriority = d.npPriority;
    if (mask & SHNUM_DURATION)
        b.data.csDuration = d.csDuration;
    if (mask & SHNUM_ICON)
        b.data.hicon = d.hicon;
    if (mask & SHNUM_HTML)
        b.html = d.pszHTML ? d.pszHTML : u"";
    if (mask & SHNUM_TITLE)
        b.title = d.pszTitle ? d.pszTitle : u"";
    if (mask & SHNUM_SOFTKEYS) {
        // Only the two soft keys are copied, titles into keys and commands into rgskn.
        for (int i = 0; i < 2; ++i) {
            b.keys[i] = d.rgskn[i].pszTitle ? d.rgskn[i].pszTitle : u"";
            b.data.rgskn[i].skc = d.rgskn[i].skc;
        }
    }
}

}  // namespace

// ---- menus ------------------------------------------------------------------------

HMENU CreateMenu()
{
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Handles are counter values used as map keys, never addresses, so the pointer-sized value of
    // an HMENU is only compared.
    const uintptr_t h = s.nextMenu;
    s.nextMenu += 4;
    s.menus[h] = Menu{};
    return reinterpret_cast<HMENU>(h);
}

HMENU CreatePopupMenu()
{
    HMENU m = CreateMenu();
    // Marks the new menu as a popup under a second lock.
    std::lock_guard<std::mutex> lock(Shell().mutex);
    FindMenuLocked(Shell(), m)->popup = true;
    return m;
}

bool AppendMenu(HMENU menu, UINT flags, UINT_PTR idOrPopup, LPCWSTR text)
{
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    Menu* m = FindMenuLocked(s, menu);
    // With MF_POPUP, idOrPopup must name an existing menu. An item stores either a popup or a
    // command id, never both.
    if (!m || ((flags & MF_POPUP) && !FindMenuLocked(s, reinterpret_cast<HMENU>(idOrPopup)))) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    MenuItem item;
    item.flags = flags;
    if (flags & MF_POPUP)
        item.popup = reinterpret_cast<HMENU>(idOrPopup);
    else
        item.id = idOrPopup;
    item.text = text ? text : u"";
    m->items.push_back(item);
    return true;
}

DWORD EnableMenuItem(HMENU menu, UINT item, UINT flags)
{
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    Menu* m = FindMenuLocked(s, menu);
    // 0xFFFFFFFF reports an unknown menu or item; otherwise the previous MF_GRAYED bit is
    // returned.
    if (!m)
        return 0xFFFFFFFFu;
    MenuItem* target = nullptr;
    if (flags & MF_BYPOSITION) {
        if (item < m->items.size())
            target = &m->items[item];
    } else {
        // By command, the last matching non-popup item wins; popup items can be reached only by
        // position.
        for (MenuItem& i : m->items)
            if (!i.popup && i.id == item)
                target = &i;
    }
    if (!target)
        return 0xFFFFFFFFu;
    const DWORD old = target->flags & MF_GRAYED;
    // Only the MF_GRAYED bit is written. Disabling a greyed item with 0 clears it and returns
    // MF_GRAYED.
    target->flags = (target->flags & ~MF_GRAYED) | (flags & MF_GRAYED);
    return old;
}

bool DestroyMenu(HMENU menu)
{
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!FindMenuLocked(s, menu))
        return false;
    DestroyMenuLocked(s, menu);
    return true;
}

// ---- the menu bar -----------------------------------------------------------------

bool SHCreateMenuBar(SHMENUBARINFO* info)
{
    if (!info || info->cbSize != sizeof(SHMENUBARINFO) || !IsWindow(info->hwndParent)) {
        SetLastError(ERROR_INVALID_PARAMETER_CODE);
        return false;
    }
    // With SHCMBF_HMENU, nToolBarId carries a menu handle; an empty bar keeps no menu.
    const HMENU menu = reinterpret_cast<HMENU>(info->nToolBarId);
    const bool empty = (info->dwFlags & SHCMBF_EMPTYBAR) != 0;
    {
        std::lock_guard<std::mutex> lock(Shell().mutex);
        if (!empty && (!(info->dwFlags & SHCMBF_HMENU) || !FindMenuLocked(Shell(), menu))) {
            SetLastError(ERROR_INVALID_PARAMETER_CODE);
            return false;
        }
    }
    // The window is created outside the mutex, because creating it calls MenuBarProc, and the
    // record is added under a second lock afterwards.
    EnsureClasses();
    // A hidden child of its owner, so that it goes with the owner.
    HWND bar = CreateWindow(kMenuBarClass, u"", WS_CHILD, 0, 0, 0, 0, info->hwndParent,
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(-1)), nullptr, nullptr);
    if (!bar)
        return false;
    {
        std::lock_guard<std::mutex> lock(Shell().mutex);
        MenuBar b;
        b.bar = bar;
        b.owner = info->hwndParent;
        b.menu = empty ? nullptr : menu;
        b.hideSip = (info->dwFlags & SHCMBF_HIDESIPBUTTON) != 0;
        Shell().bars.push_back(b);
    }
    info->hwndMB = bar;
    return true;
}

bool SHEnableSoftkey(HWND menuBar, UINT item, bool byIndex, bool enable)
{
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (MenuBar& b : s.bars) {
        if (b.bar != menuBar)
            continue;
        Menu* m = FindMenuLocked(s, b.menu);
        // Soft keys are the first two items only. By index, 0 and 1 are accepted; by command, the
        // search stops after item 1.
        INT index = -1;
        if (byIndex) {
            index = item < 2 ? static_cast<INT>(item) : -1;
        } else if (m) {
            for (size_t i = 0; i < m->items.size() && i < 2; ++i)
                if (!m->items[i].popup && m->items[i].id == item)
                    index = static_cast<INT>(i);
        }
        if (index < 0)
            return false;
        // Stored apart from the menu item flags; CurrentMenuBar greys a key when either is set.
        b.keyDisabled[index] = !enable;
        return true;
    }
    return false;
}

// ---- input panel, metrics, cursor, beeps ---------------------------------------------

bool SipShowIM(DWORD flags)
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(Shell().mutex);
        // Only SIPF_ON is read. The broadcast happens only when the state changes, and outside the
        // lock.
        const bool show = (flags & SIPF_ON) != 0;
        changed = Shell().sipShown != show;
        Shell().sipShown = show;
    }
    if (changed)
        BroadcastSettingChange(SPI_SETSIPINFO);
    return true;
}

bool SipGetInfo(SIPINFO* info)
{
    if (!info || info->cbSize != sizeof(SIPINFO))
        return false;
    bool shown = false;
    {
        std::lock_guard<std::mutex> lock(Shell().mutex);
        shown = Shell().sipShown;
    }
    const RECT work = GetWorkArea();
    const RECT panel = SipPanelRect();
    info->fdwFlags = shown ? SIPF_ON : SIPF_OFF;
    info->rcSipRect = panel;
    info->rcVisibleDesktop = work;
    // A shown panel shortens the visible desktop to end at the panel's top.
    if (shown)
        info->rcVisibleDesktop.bottom = panel.top;
    info->dwImDataSize = 0;
    return true;
}

bool SHFullScreen(HWND hwnd, DWORD state)
{
    if (!IsWindow(hwnd))
        return false;
    std::lock_guard<std::mutex> lock(Shell().mutex);
    // Only the button flags are read. When both are given, the show check runs second and wins.
    if (state & SHFS_HIDESIPBUTTON)
        Shell().sipButtonHiddenByApp = true;
    if (state & SHFS_SHOWSIPBUTTON)
        Shell().sipButtonHiddenByApp = false;
    return true;
}

bool SHHandleWMActivate(HWND hwnd, WPARAM wParam, LPARAM, SHACTIVATEINFO* info, DWORD)
{
    if (!info || info->cbSize != sizeof(SHACTIVATEINFO))
        return false;
    std::lock_guard<std::mutex> lock(Shell().mutex);
    // The low word of wParam holds the activation state; a copy of the filled record is kept for
    // each window.
    info->fActive = LOWORD(wParam) != WA_INACTIVE;
    info->fSipUp = Shell().sipShown;
    Shell().activateRecords[reinterpret_cast<uintptr_t>(hwnd)] = *info;
    return true;
}

bool SHHandleWMSettingChange(HWND hwnd, WPARAM, LPARAM, SHACTIVATEINFO* info)
{
    if (!info || info->cbSize != sizeof(SHACTIVATEINFO))
        return false;
    std::lock_guard<std::mutex> lock(Shell().mutex);
    // Refreshes fSipUp only, and keeps the record for the window.
    info->fSipUp = Shell().sipShown;
    Shell().activateRecords[reinterpret_cast<uintptr_t>(hwnd)] = *info;
    return true;
}

HRESULT SHGetUIMetrics(INT metric, void* buffer, DWORD bufferSize, DWORD* needed)
{
    // The required size is reported even when the call fails.
    if (needed)
        *needed = sizeof(DWORD);
    if (metric != SHUIM_FONTSIZE_PIXEL)
        return static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG
    if (!buffer || bufferSize < sizeof(DWORD))
        return static_cast<HRESULT>(0x8007007Au);  // insufficient buffer
    // The value comes from the current shell profile.
    const DWORD px = static_cast<DWORD>(GetShellProfile().fontPixels);
    std::copy_n(reinterpret_cast<const BYTE*>(&px), sizeof px, static_cast<BYTE*>(buffer));
    return 0;
}

INT GetSystemMetrics(INT index)
{
    const SIZE d = GetDisplaySize();
    // Only the screen width and height are answered; every other index gives 0.
    switch (index) {
    case SM_CXSCREEN:
        return d.cx;
    case SM_CYSCREEN:
        return d.cy;
    default:
        return 0;
    }
}

bool SystemParametersInfo(UINT action, UINT size, void* buffer, UINT)
{
    if (!buffer)
        return false;
    if (action == SPI_GETWORKAREA) {
        *static_cast<RECT*>(buffer) = GetWorkArea();
        return true;
    }
    if (action == SPI_GETPLATFORMTYPE) {
        const std::u16string type = GetShellProfile().platformType;
        // size is in bytes and must include the terminator: a 5-unit type needs 12 bytes.
        if (size < (type.size() + 1) * sizeof(WCHAR))
            return false;
        WCHAR* out = static_cast<WCHAR*>(buffer);
        std::copy(type.begin(), type.end(), out);
        out[type.size()] = 0;
        return true;
    }
    return false;
}

HCURSOR LoadCursor(HINSTANCE, uintptr_t id)
{
    // The id itself becomes the handle, which is what lets SetCursor compare it with IDC_WAIT.
    return reinterpret_cast<HCURSOR>(id);
}

HCURSOR SetCursor(HCURSOR cursor)
{
    // Only whether the wait cursor is shown is tracked, so any previous cursor other than the wait
    // cursor is reported as null.
    bool wait = reinterpret_cast<uintptr_t>(cursor) == IDC_WAIT;
    bool old = false;
    {
        std::lock_guard<std::mutex> lock(Shell().mutex);
        old = Shell().waitCursor;
        Shell().waitCursor = wait;
    }
    return reinterpret_cast<HCURSOR>(old ? IDC_WAIT : 0);
}

bool MessageBeep(UINT type)
{
    {
        std::lock_guard<std::mutex> lock(Shell().mutex);
        // Every beep is recorded and journalled and always reports success.
        Shell().beeps.push_back(type);
    }
    Journal("beep", "{\"type\":" + std::to_string(type) + "}");
    return true;
}

// ---- tray ---------------------------------------------------------------------------

bool Shell_NotifyIcon(DWORD message, NOTIFYICONDATA* data)
{
    if (!data || data->cbSize != sizeof(NOTIFYICONDATA))
        return false;
    ShellState& s = Shell();
    std::string event;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Icons are keyed by the pair (hWnd, uID).
        auto it = std::find_if(s.tray.begin(), s.tray.end(), [&](const TrayIconView& t) {
            return t.hwnd == data->hWnd && t.id == data->uID;
        });
        auto apply = [&](TrayIconView& t) {
            if (data->uFlags & NIF_MESSAGE)
                t.callbackMessage = data->uCallbackMessage;
            if (data->uFlags & NIF_ICON)
                t.icon = data->hIcon;
            if (data->uFlags & NIF_TIP) {
                size_t n = 0;
                // The tip is cut at 63 units or at its first NUL.
                while (n < 63 && data->szTip[n])
                    ++n;
                t.tip.assign(data->szTip, n);
            }
        };
        switch (message) {
        case NIM_ADD:
            if (it != s.tray.end())
                return false;
            // A new icon starts empty, and apply fills only the fields whose flags are set.
            s.tray.push_back(TrayIconView{data->hWnd, data->uID, 0, nullptr, u""});
            apply(s.tray.back());
            event = "add";
            break;
        case NIM_MODIFY:
            if (it == s.tray.end())
                return false;
            apply(*it);
            event = "modify";
            break;
        case NIM_DELETE:
            if (it == s.tray.end())
                return false;  // deleting an absent icon fails harmlessly
            s.tray.erase(it);
            event = "delete";
            break;
        default:
            return false;
        }
    }
    // Journalled after the mutex is released, as Journal locks it itself.
    Journal("tray", "{\"event\":\"" + event + "\",\"id\":" + std::to_string(data->uID) + "}");
    return true;
}

// ---- bubbles -------------------------------------------------------------------------

HRESULT SHNotificationAdd(const SHNOTIFICATIONDATA* data)
{
    if (!data || data->cbSize != sizeof(SHNOTIFICATIONDATA))
        return static_cast<HRESULT>(0x80070057u);
    ShellState& s = Shell();
    Bubble shown;
    bool updated = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = std::find_if(s.bubbles.begin(), s.bubbles.end(), [&](const Bubble& b) {
            return b.data.clsid == data->clsid && b.data.dwID == data->dwID;
        });
        // An existing (clsid, dwID) is updated in place; it is neither shown again nor is its
        // timer rearmed.
        if (it != s.bubbles.end()) {
            // Adding the same (class, id) again updates it.
            it->data.grfFlags = data->grfFlags;
            it->data.hwndSink = data->hwndSink;
            it->data.lParam = data->lParam;
            CopyBubbleFields(*it, 0xFFFFFFFFu, *data);
            updated = true;
        } else {
            Bubble b;
            b.data = *data;
            // The stored data keeps no borrowed string pointers; the texts live in owned members.
            b.data.pszHTML = b.data.pszTitle = nullptr;
            b.data.rgskn[0].pszTitle = b.data.rgskn[1].pszTitle = nullptr;
            CopyBubbleFields(b, 0xFFFFFFFFu, *data);
            // Each new bubble gets its own timer id, which TimeOutBubble and SHNotificationRemove
            // use to find and stop it.
            b.timerId = s.nextBubbleTimer++;
            // With SHNF_STRAIGHTTOTRAY the bubble is kept but not shown, so it is only journalled.
            b.shown = !(data->grfFlags & SHNF_STRAIGHTTOTRAY);
            s.bubbles.push_back(b);
            // A copy is taken so the show effects can run after the mutex is released.
            shown = b;
        }
    }
    if (updated) {
        Journal("bubble", "{\"event\":\"update\",\"id\":" + std::to_string(data->dwID) + "}");
        return 0;
    }
    if (shown.shown)
        ShowBubbleEffects(shown, true);
    else
        Journal("bubble", "{\"event\":\"add\",\"id\":" + std::to_string(data->dwID) + "}");
    return 0;
}

HRESULT SHNotificationUpdate(DWORD mask, const SHNOTIFICATIONDATA* data)
{
    if (!data || data->cbSize != sizeof(SHNOTIFICATIONDATA))
        return static_cast<HRESULT>(0x80070057u);
    {
        ShellState& s = Shell();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = std::find_if(s.bubbles.begin(), s.bubbles.end(), [&](const Bubble& b) {
            return b.data.clsid == data->clsid && b.data.dwID == data->dwID;
        });
        if (it == s.bubbles.end())
            return static_cast<HRESULT>(0x80004005u);  // E_FAIL
        // Only the fields named by mask change; the bubble is not shown again and its timer is
        // left alone.
        CopyBubbleFields(*it, mask, *data);
    }
    Journal("bubble", "{\"event\":\"update\",\"id\":" + std::to_string(data->dwID) + "}");
    return 0;
}

HRESULT SHNotificationRemove(const CLSID* clsid, DWORD id)
{
    if (!clsid)
        return static_cast<HRESULT>(0x80070057u);
    UINT_PTR timer = 0;
    {
        ShellState& s = Shell();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = std::find_if(s.bubbles.begin(), s.bubbles.end(), [&](const Bubble& b) {
            return b.data.clsid == *clsid && b.data.dwID == id;
        });
        if (it == s.bubbles.end())
            return static_cast<HRESULT>(0x80004005u);
        timer = it->timerId;
        s.bubbles.erase(it);
    }
    // The timer is killed after unlocking. While the shell thread is stopped, no timer is armed.
    if (HWND tb = TheShellThread().taskbar.load())
        KillTimer(tb, timer);
    Journal("bubble", "{\"event\":\"remove\",\"id\":" + std::to_string(id) + "}");
    return 0;
}

// ---- light and sound -------------------------------------------------------------------

bool NLedGetDeviceInfo(UINT id, void* output)
{
    if (!output)
        return false;
    // Works on a copy of the profile, so the mutex is not held while the output is written.
    const ShellProfile p = GetShellProfile();
    if (id == NLED_COUNT_INFO_ID) {
        static_cast<NLED_COUNT_INFO*>(output)->cLeds = static_cast<UINT>(p.lights.size());
        return true;
    }
    if (id == NLED_SUPPORTS_INFO_ID) {
        auto* info = static_cast<NLED_SUPPORTS_INFO*>(output);
        if (info->LedNum >= p.lights.size())
            return false;
        const UINT n = info->LedNum;
        *info = NLED_SUPPORTS_INFO{};
        info->LedNum = n;
        info->lCycleAdjust = p.lights[n];
        // A lights entry of -1 clears all three adjust flags; any other value sets them.
        info->fAdjustTotalCycleTime = p.lights[n] != -1;
        info->fAdjustOnTime = p.lights[n] != -1;
        info->fAdjustOffTime = p.lights[n] != -1;
        return true;
    }
    return false;
}

bool NLedSetDevice(UINT id, void* input)
{
    if (id != NLED_SETTINGS_INFO_ID || !input)
        return false;
    const auto* settings = static_cast<const NLED_SETTINGS_INFO*>(input);
    // Only states 0, 1 and 2 are accepted.
    if (settings->OffOnBlink < 0 || settings->OffOnBlink > 2)
        return false;
    {
        ShellState& s = Shell();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (settings->LedNum >= s.profile.lights.size())
            return false;
        // Resized lazily, so a profile that grew since SetShellProfile still has a slot.
        s.lightStates.resize(s.profile.lights.size(), 0);
        s.lightStates[settings->LedNum] = settings->OffOnBlink;
    }
    Journal("light", "{\"led\":" + std::to_string(settings->LedNum) +
                         ",\"state\":" + std::to_string(settings->OffOnBlink) + "}");
    return true;
}

bool PlaySound(LPCWSTR path, HINSTANCE, DWORD flags)
{
    SoundRequest r;
    r.flags = flags;
    r.tick = TickCount();
    bool plays = false;
    // A null or empty path records a request with found and isDefault false and returns false. A
    // missing file falls back to the default sound unless SND_NODEFAULT is set.
    if (path && *path) {
        r.path = path;
        r.mappedPath = MapPath(std::u16string_view(path));
        // A path only counts as found when it maps and is readable.
        r.found = !r.mappedPath.empty() && access(r.mappedPath.c_str(), R_OK) == 0;
        r.isDefault = !r.found && !(flags & SND_NODEFAULT);
        plays = r.found || r.isDefault;
    }
    std::function<void(const SoundRequest&)> player;
    {
        std::lock_guard<std::mutex> lock(Shell().mutex);
        Shell().sounds.push_back(r);
        player = Shell().player;
    }
    Journal("sound", "{\"path\":" + JsonString(r.path) + ",\"found\":" +
                         (r.found ? "true" : "false") + ",\"default\":" +
                         (r.isDefault ? "true" : "false") + ",\"flags\":" + std::to_string(flags) +
                         "}");
    // The player is called outside the mutex.
    if (player)
        player(r);  // a stop (empty path) or a new sound replaces the playing one
    return plays;
}

// ---- configuration -----------------------------------------------------------------------

void SetShellProfile(const ShellProfile& profile)
{
    std::lock_guard<std::mutex> lock(Shell().mutex);
    Shell().profile = profile;
    // A new profile turns every light off, one state for each light.
    Shell().lightStates.assign(profile.lights.size(), 0);
}

bool ApplyDeviceProfile()
{
    DeviceProfile device;
    if (!LoadProfile(DeviceProfilePath(), &device))
        return false;
    // Read, change, write: fields the device profile does not carry keep their current values.
    ShellProfile profile = GetShellProfile();
    profile.platformType = Utf8ToWide(device.platformType);
    profile.lights.assign(device.lights.begin(), device.lights.end());
    SetShellProfile(profile);
    SetDisplaySize(device.screenWidth, device.screenHeight);
    return true;
}

ShellProfile GetShellProfile()
{
    std::lock_guard<std::mutex> lock(Shell().mutex);
    return Shell().profile;
}

void SetShellJournalSink(std::function<void(const std::string&, const std::string&)> sink)
{
    std::lock_guard<std::mutex> lock(Shell().mutex);
    Shell().journal = std::move(sink);
}

void SetSoundPlayer(std::function<void(const SoundRequest&)> player)
{
    std::lock_guard<std::mutex> lock(Shell().mutex);
    Shell().player = std::move(player);
}

void StartShell()
{
    ShellThread& t = TheShellThread();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Does nothing while the thread is running.
    if (t.thread.joinable())
        return;
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS wc{};
        wc.lpfnWndProc = TaskBarProc;
        wc.lpszClassName = kTaskBarClass;
        RegisterClass(&wc);
        wc.lpfnWndProc = TodayProc;
        wc.lpszClassName = kTodayClass;
        RegisterClass(&wc);
    });
    std::atomic<bool> ready{false};
    // The windows are created on the new thread, so they belong to its message loop. ready is
    // captured by reference, and the spin below keeps it alive until the thread has set it.
    t.thread = std::thread([&t, &ready] {
        const SIZE d = GetDisplaySize();
        const LONG strip = ShellStripHeight();
        HWND today = CreateWindow(kTodayClass, u"Desktop", WS_VISIBLE, 0, 0, d.cx, d.cy, nullptr,
                                  nullptr, nullptr, nullptr);
        HWND taskbar = CreateWindow(kTaskBarClass, u"", WS_VISIBLE, 0, 0, d.cx, strip, nullptr,
                                    nullptr, nullptr, nullptr);
        // Today lies at the bottom of the z-order, under every application window.
        SetWindowPos(today, GetWindow(today, GW_HWNDLAST), 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        // Published before ready, so once StartShell returns, ShellThreadId, TodayWindow and the
        // bubble timers see the thread.
        t.today = today;
        t.taskbar = taskbar;
        t.threadId = GetCurrentThreadId();
        ready = true;
        MSG m;
        // GetMessage gives 0 on WM_QUIT and -1 on error; either ends the loop and the windows are
        // destroyed on this thread.
        while (GetMessage(&m, nullptr, 0, 0) > 0)
            DispatchMessage(&m);
        DestroyWindow(taskbar);
        DestroyWindow(today);
    });
    while (!ready)
        std::this_thread::yield();
}

void StopShell()
{
    ShellThread& t = TheShellThread();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.thread.joinable()) {
            // WM_QUIT ends the loop, and join waits for the windows to be destroyed.
            PostThreadMessage(t.threadId, WM_QUIT, 0, 0);
            t.thread.join();
        }
        t.thread = std::thread();
        t.threadId = 0;
        t.today = nullptr;
        t.taskbar = nullptr;
    }
    // The shell state is reset after the thread has ended. Menus, profile, journal sink and player
    // are kept; lights turn off.
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.bars.clear();
    s.popup = Popup{};
    s.backDown = false;
    s.sipShown = false;
    s.sipButtonHiddenByApp = false;
    s.tray.clear();
    s.bubbles.clear();
    s.lightStates.assign(s.profile.lights.size(), 0);
    s.sounds.clear();
    s.beeps.clear();
    s.waitCursor = false;
    s.systemBox = SystemBox{};
}

DWORD ShellThreadId()
{
    return TheShellThread().threadId.load();
}

HWND TodayWindow()
{
    return TheShellThread().today.load();
}

// ---- views -------------------------------------------------------------------------------

MenuBarView CurrentMenuBar()
{
    // The first two items of the bar's menu become the soft keys.
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    MenuBarView v;
    MenuBar* b = CurrentBarLocked(s);
    if (!b)
        return v;
    v.present = true;
    v.bar = b->bar;
    v.owner = b->owner;
    v.backOverride = b->backOverride;
    // The input panel button is hidden by either the bar's own flag or SHFullScreen.
    v.sipButton = !b->hideSip && !s.sipButtonHiddenByApp;
    if (Menu* m = FindMenuLocked(s, b->menu)) {
        for (size_t i = 0; i < 2 && i < m->items.size(); ++i) {
            v.keys[i].label = m->items[i].text;
            v.keys[i].greyed = (m->items[i].flags & MF_GRAYED) || b->keyDisabled[i];
            v.keys[i].popup = m->items[i].popup != nullptr;
        }
    }
    return v;
}

PopupView CurrentPopup()
{
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    PopupView v;
    // A popup whose menu was destroyed reads as closed.
    Menu* m = s.popup.open ? FindMenuLocked(s, s.popup.menu) : nullptr;
    if (!m)
        return v;
    v.open = true;
    v.highlighted = s.popup.highlighted;
    v.side = s.popup.side;
    for (const MenuItem& item : m->items) {
        v.labels.push_back(item.text);
        v.greyed.push_back((item.flags & MF_GRAYED) != 0);
    }
    return v;
}

LONG PopupRowHeight()
{
    return ShellStripHeight();
}

RECT PopupRect()
{
    const PopupView p = CurrentPopup();
    const SIZE d = GetDisplaySize();
    const LONG rows = static_cast<LONG>(p.labels.size());
    const LONG bottom = d.cy - ShellStripHeight();
    // On a display 240 wide, the popup is 160 wide, at x 0 on side 0 and at x 80 otherwise. Its
    // height is one row per item above the bottom strip, and the top is clamped at 0.
    const LONG width = d.cx * 2 / 3;
    const LONG left = p.side == 0 ? 0 : d.cx - width;
    return RECT{left, std::max<LONG>(0, bottom - rows * PopupRowHeight()), left + width, bottom};
}

void ShowJournaledMessageBox(const std::u16string& caption, const std::u16string& text)
{
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only one box exists; a new one replaces the one shown.
    s.systemBox = SystemBox{true, caption, text};
}

namespace {

// Shows the box and journals it once, under the kind the presenters of other
// processes follow; `extra` adds fields (JSON members with a leading comma).
void ShowAndJournalMessageBox(const std::u16string& caption, const std::u16string& text, const std::string& extra)
{
    ShowJournaledMessageBox(caption, text);
    Journal(kSystemMessageBoxKind,
            "{\"caption\":" + JsonString(caption) + ",\"text\":" + JsonString(text) + extra + "}");
}

} // namespace

int MessageBox(HWND, LPCWSTR text, LPCWSTR caption, UINT type)
{
    ShowAndJournalMessageBox(caption ? caption : u"", text ? text : u"", ",\"type\":" + std::to_string(type));
    // Returns IDOK at once without waiting for a dismissal.
    return IDOK;
}

void ShowSystemMessageBox(const std::u16string& caption, const std::u16string& text)
{
    ShowAndJournalMessageBox(caption, text, std::string());
}

SystemMessageBoxView CurrentSystemMessageBox()
{
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    return SystemMessageBoxView{s.systemBox.shown, s.systemBox.caption, s.systemBox.text};
}

bool DismissSystemMessageBox()
{
    ShellState& s = Shell();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Reports whether a box was shown before clearing it.
    const bool shown = s.systemBox.shown;
    s.systemBox = SystemBox{};
    return shown;
}

RECT SystemMessageBoxRect()
{
    if (!CurrentSystemMessageBox().shown)
        return RECT{0, 0, 0, 0};
    // Across the middle of the work area, with a margin of one strip each side.
    const RECT work = GetWorkArea();
    const LONG strip = ShellStripHeight();
    // With a strip of 20 and work area {0, 26, 240, 294}, the height is min(268, 120) = 120 and
    // the top is 26 + 74 = 100, giving {10, 100, 230, 220}.
    const LONG height = std::min<LONG>(work.bottom - work.top, strip * 6);
    const LONG top = work.top + (work.bottom - work.top - height) / 2;
    return RECT{work.left + strip / 2, top, work.right - strip / 2, top + height};
}

RECT SystemMessageBoxOkRect()
{
    const RECT box = SystemMessageBoxRect();
    // An empty box rect, meaning no box is shown, gives an empty button too.
    if (box.right <= box.left)
        return box;
    const LONG strip = ShellStripHeight();
    const LONG width = strip * 3;
    const LONG centre = (box.left + box.right) / 2;
    // For the box {10, 100, 230, 220} and a strip of 20, the button is 60 wide around x 120,
    // giving {90, 195, 150, 215}.
    return RECT{centre - width / 2, box.bottom - strip - strip / 4, centre + width / 2, box.bottom - strip / 4};
}

SipView CurrentSip()
{
    SipView v;
    // Taken before locking, since CurrentMenuBar locks the same mutex.
    MenuBarView bar = CurrentMenuBar();
    std::lock_guard<std::mutex> lock(Shell().mutex);
    v.shown = Shell().sipShown;
    v.buttonVisible = bar.present && bar.sipButton;
    v.panel = SipPanelRect();
    return v;
}

std::vector<TrayIconView> TrayIcons()
{
    std::lock_guard<std::mutex> lock(Shell().mutex);
    // Each view returns a copy made under the mutex.
    return Shell().tray;
}

std::vector<BubbleView> Bubbles()
{
    std::lock_guard<std::mutex> lock(Shell().mutex);
    std::vector<BubbleView> out;
    for (const Bubble& b : Shell().bubbles) {
        BubbleView v;
        v.clsid = b.data.clsid;
        v.id = b.data.dwID;
        v.title = b.title;
        v.html = b.html;
        v.softkeys[0] = b.keys[0];
        v.softkeys[1] = b.keys[1];
        v.shown = b.shown;
        v.timedOut = b.timedOut;
        v.duration = b.data.csDuration;
        v.flags = b.data.grfFlags;
        out.push_back(v);
    }
    return out;
}

std::vector<LightView> Lights()
{
    std::lock_guard<std::mutex> lock(Shell().mutex);
    std::vector<LightView> out;
    const auto& s = Shell();
    for (size_t i = 0; i < s.profile.lights.size(); ++i)
        out.push_back(LightView{s.profile.lights[i], i < s.lightStates.size() ? s.lightStates[i] : 0});
    return out;
}

std::vector<SoundRequest> SoundRequests()
{
    std::lock_guard<std::mutex> lock(Shell().mutex);
    return Shell().sounds;
}

std::vector<UINT> Beeps()
{
    std::lock_guard<std::mutex> lock(Shell().mutex);
    return Shell().beeps;
}

bool WaitCursorShown()
{
    std::lock_guard<std::mutex> lock(Shell().mutex);
    return Shell().waitCursor;
}

std::u16string FirstLinkOf(const std::u16string& html)
{
    // Empty text skips the parse and gives an empty link.
    const std::string utf8 = WideToUtf8(html);
    if (utf8.empty())
        return u"";
    // The libxml2 HTML parser runs in recovery mode with network access and messages turned off,
    // so malformed markup still yields a tree.
    htmlDocPtr doc = htmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                    HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                        HTML_PARSE_NOWARNING);
    if (!doc)
        return u"";
    std::u16string link;
    std::vector<xmlNodePtr> stack{xmlDocGetRootElement(doc)};
    // Depth-first preorder with an explicit stack, so the first anchor with an href in document
    // order wins. An anchor without href is passed over, but its children are searched; tag names
    // match regardless of case.
    while (!stack.empty() && link.empty()) {
        xmlNodePtr n = stack.back();
        stack.pop_back();
        if (!n)
            continue;
        if (n->type == XML_ELEMENT_NODE && xmlStrcasecmp(n->name, BAD_CAST "a") == 0) {
            if (xmlChar* href = xmlGetProp(n, BAD_CAST "href")) {
                link = Utf8ToWide(reinterpret_cast<const char*>(href));
                xmlFree(href);
                break;
            }
        }
        // Children in document order: push the last first.
        std::vector<xmlNodePtr> kids;
        for (xmlNodePtr c = n->children; c; c = c->next)
            kids.push_back(c);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            stack.push_back(*it);
    }
    xmlFreeDoc(doc);
    return link;
}

}  // namespace plat
