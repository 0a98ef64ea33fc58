// The handset shell as the client sees it: menus and the two-softkey menu bar with
// its popup, the Back-key override, the input panel, system metrics, the cursor and
// beeps, the tray, notification bubbles, the notification light and sounds; plus
// the views of all this that the chrome drawing and the tests read.
//
// Threads: every function may be called from any thread. Effects that reach a
// window are posted, except WM_NOTIFY of a bubble (its NMSHN lives for the call
// only), which is sent: from another thread that waits until the sink's thread
// pumps. The shell's own windows ("HHTaskBar", the Today window
// "DesktopExplorerWindow") live on a shell thread started by StartShell, which
// also times bubbles out; without it bubbles stay until removed.
//
// Ownership: menus belong to their creator until DestroyMenu (a menu bar refers
// to its menu and does not own it); a menu bar is a window of the caller's thread,
// gone with DestroyWindow of its handle or of its owner. Texts handed in are copied.
//
// Journal: every tray, bubble, light, sound and beep effect is also reported to the
// journal sink (SetShellJournalSink) as one line: a type and a JSON object text,
// and written to the device's journal (kind = the type, fields = the object's
// members) while a device root is set.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Platform/MapiTypes.h"
#include "Platform/WindowTree.h"

namespace plat {

// ---- menus -------------------------------------------------------------------

constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_ENABLED = 0x0000;
constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_BYPOSITION = 0x0400;

HMENU CreateMenu();
HMENU CreatePopupMenu();
// MF_POPUP: idOrPopup is the popup's HMENU, which the menu then owns (destroyed with it).
bool AppendMenu(HMENU menu, UINT flags, UINT_PTR idOrPopup, LPCWSTR text);
// Returns the previous state (MF_GRAYED or MF_ENABLED), 0xFFFFFFFF when no such item.
DWORD EnableMenuItem(HMENU menu, UINT item, UINT flags);
bool DestroyMenu(HMENU menu);

// ---- the menu bar --------------------------------------------------------------

constexpr DWORD SHCMBF_EMPTYBAR = 0x0001;
constexpr DWORD SHCMBF_HIDDEN = 0x0002;
constexpr DWORD SHCMBF_HIDESIPBUTTON = 0x0004;
constexpr DWORD SHCMBF_HMENU = 0x0010;

constexpr UINT SHCMBM_OVERRIDEKEY = WM_USER + 403;
constexpr WORD VK_TBACK = 27;
constexpr WORD SHMBOF_NODEFAULT = 0x00000001;
constexpr WORD SHMBOF_NOTIFY = 0x00000002;
constexpr WORD MOD_KEYUP = 0x1000;

// The handset's record is 36 bytes with a 32-bit menu field; here nToolBarId is
// pointer-sized so that a menu handle fits, and cbSize must be sizeof(SHMENUBARINFO).
struct SHMENUBARINFO {
    DWORD cbSize;
    HWND hwndParent;
    DWORD dwFlags;
    UINT_PTR nToolBarId;  // the HMENU with SHCMBF_HMENU
    HINSTANCE hInstRes;
    INT nBmpId;
    INT cBmpImages;
    HWND hwndMB;  // out
    DWORD clrBk;
};

// Creates the menu bar of hwndParent from a menu (item 0 the left softkey, item 1 the
// right). False (nothing made) for a wrong cbSize, a missing menu or parent.
bool SHCreateMenuBar(SHMENUBARINFO* info);
// Greys or enables a softkey (by index 0/1, or by command id).
bool SHEnableSoftkey(HWND menuBar, UINT item, bool byIndex, bool enable);

// ---- input panel, metrics, cursor, beeps ---------------------------------------

constexpr DWORD SIPF_OFF = 0x0;
constexpr DWORD SIPF_ON = 0x1;
constexpr UINT SPI_SETSIPINFO = 224;
constexpr UINT SPI_GETWORKAREA = 48;
constexpr UINT SPI_GETPLATFORMTYPE = 257;

struct SIPINFO {
    DWORD cbSize;
    DWORD fdwFlags;
    RECT rcVisibleDesktop;
    RECT rcSipRect;
    DWORD dwImDataSize;
    void* pvImData;
};
bool SipShowIM(DWORD flags);
bool SipGetInfo(SIPINFO* info);

constexpr DWORD SHFS_SHOWTASKBAR = 0x0001;
constexpr DWORD SHFS_HIDETASKBAR = 0x0002;
constexpr DWORD SHFS_SHOWSIPBUTTON = 0x0004;
constexpr DWORD SHFS_HIDESIPBUTTON = 0x0008;
bool SHFullScreen(HWND hwnd, DWORD state);

struct SHACTIVATEINFO {
    DWORD cbSize;
    HWND hwndLastFocus;
    UINT fSipUp : 1;
    UINT fSipOnDeactivation : 1;
    UINT fActive : 1;
    UINT fReserved : 29;
};
// Keep their record (the last activation state and panel state) and resize nothing.
bool SHHandleWMActivate(HWND hwnd, WPARAM wParam, LPARAM lParam, SHACTIVATEINFO* info, DWORD flags);
bool SHHandleWMSettingChange(HWND hwnd, WPARAM wParam, LPARAM lParam, SHACTIVATEINFO* info);

constexpr INT SHUIM_FONTSIZE_PIXEL = 2;
HRESULT SHGetUIMetrics(INT metric, void* buffer, DWORD bufferSize, DWORD* needed);

constexpr INT SM_CXSCREEN = 0;
constexpr INT SM_CYSCREEN = 1;
INT GetSystemMetrics(INT index);
// SPI_GETPLATFORMTYPE: "PocketPC" or "Smartphone" into a WCHAR buffer of size units;
// SPI_GETWORKAREA: a RECT.
bool SystemParametersInfo(UINT action, UINT size, void* buffer, UINT winIni);

typedef struct HCURSOR__* HCURSOR;
constexpr uintptr_t IDC_WAIT = 32514;
constexpr uintptr_t IDC_ARROW = 32512;
HCURSOR LoadCursor(HINSTANCE instance, uintptr_t id);
HCURSOR SetCursor(HCURSOR cursor);
bool MessageBeep(UINT type);

// ---- tray ------------------------------------------------------------------------

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 0x1;
constexpr UINT NIF_ICON = 0x2;
constexpr UINT NIF_TIP = 0x4;

struct NOTIFYICONDATA {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    void* hIcon;
    WCHAR szTip[64];
};
bool Shell_NotifyIcon(DWORD message, NOTIFYICONDATA* data);

// ---- notification bubbles ---------------------------------------------------------

typedef GUID CLSID;

constexpr INT SHNP_INFORM = 0x1B1;  // 433
constexpr INT SHNP_ICONIC = 0;
constexpr DWORD SHNF_STRAIGHTTOTRAY = 0x00000001;
constexpr DWORD SHNF_CRITICAL = 0x00000002;
constexpr DWORD SHNF_FORCEMESSAGE = 0x00000008;
constexpr DWORD SHNF_DISPLAYON = 0x00000010;
constexpr DWORD SHNF_SILENT = 0x00000020;

constexpr DWORD SHNUM_PRIORITY = 0x0001;
constexpr DWORD SHNUM_DURATION = 0x0002;
constexpr DWORD SHNUM_ICON = 0x0004;
constexpr DWORD SHNUM_HTML = 0x0008;
constexpr DWORD SHNUM_TITLE = 0x0010;
constexpr DWORD SHNUM_SOFTKEYS = 0x0020;

constexpr INT SHNN_LINKSEL = -1000;
constexpr INT SHNN_DISMISS = -1001;
constexpr INT SHNN_SHOW = -1002;

struct SOFTKEYCMD {
    WPARAM wpCmd;
    DWORD grfFlags;
};
struct SOFTKEYNOTIFY {
    LPCWSTR pszTitle;
    SOFTKEYCMD skc;
};

// The handset's record is 88 bytes; cbSize must be sizeof(SHNOTIFICATIONDATA) here.
// dwID stays 32-bit: a caller that needs an object per bubble keeps a table.
struct SHNOTIFICATIONDATA {
    DWORD cbSize;
    DWORD dwID;
    INT npPriority;
    DWORD csDuration;  // seconds shown before it times out
    void* hicon;
    DWORD grfFlags;
    CLSID clsid;
    HWND hwndSink;
    LPCWSTR pszHTML;
    LPCWSTR pszTitle;
    LPARAM lParam;
    SOFTKEYNOTIFY rgskn[2];
    LPCWSTR pszTodaySK;
    LPCWSTR pszTodayExec;
};

struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    INT code;
};
struct NMSHN {
    NMHDR hdr;
    LPARAM lParam;
    DWORD dwReturn;
    union {
        LPCWSTR pszLink;
        BOOL fTimeout;
        POINT pt;
    };
};

// One bubble per (class id, dwID): adding it again updates it. A new bubble is shown
// at once (SHNN_SHOW to its sink); without SHNF_SILENT the default sound is recorded.
HRESULT SHNotificationAdd(const SHNOTIFICATIONDATA* data);
// Changes the fields named by the mask (SHNUM_*), leaving the rest.
HRESULT SHNotificationUpdate(DWORD mask, const SHNOTIFICATIONDATA* data);
HRESULT SHNotificationRemove(const CLSID* clsid, DWORD id);

// ---- light and sound ------------------------------------------------------------

constexpr UINT NLED_COUNT_INFO_ID = 0;
constexpr UINT NLED_SUPPORTS_INFO_ID = 1;
constexpr UINT NLED_SETTINGS_INFO_ID = 2;

struct NLED_COUNT_INFO {
    UINT cLeds;
};
struct NLED_SUPPORTS_INFO {
    UINT LedNum;
    LONG lCycleAdjust;  // -1: the vibrator
    BOOL fAdjustTotalCycleTime;
    BOOL fAdjustOnTime;
    BOOL fAdjustOffTime;
    BOOL fMetaCycleOn;
    BOOL fMetaCycleOff;
};
struct NLED_SETTINGS_INFO {
    UINT LedNum;
    INT OffOnBlink;  // 0 off, 1 on, 2 blink
    LONG TotalCycleTime;
    LONG OnTime;
    LONG OffTime;
    INT MetaCycleOn;
    INT MetaCycleOff;
};
bool NLedGetDeviceInfo(UINT id, void* output);
bool NLedSetDevice(UINT id, void* input);

constexpr DWORD SND_SYNC = 0x0000;
constexpr DWORD SND_ASYNC = 0x0001;
constexpr DWORD SND_NODEFAULT = 0x0002;
constexpr DWORD SND_FILENAME = 0x00020000;
// Plays a wave file (a handset path mapped under the device root) asynchronously; a
// new sound stops the playing one; nullptr stops. A missing file plays nothing under
// SND_NODEFAULT, else the default sound. False when nothing plays.
bool PlaySound(LPCWSTR path, HINSTANCE module, DWORD flags);

// ---- configuration seams (wired by the start-up code) ------------------------------

struct ShellProfile {
    std::u16string platformType = u"PocketPC";
    std::vector<LONG> lights;  // cycle-adjust value per light; -1 is the vibrator
    INT fontPixels = 12;       // SHGetUIMetrics(SHUIM_FONTSIZE_PIXEL)
};
void SetShellProfile(const ShellProfile& profile);
// Takes the platform type, the lights and the screen size (SetDisplaySize) from the
// profile of the device root in force (Platform/DeviceProfile.h); the font size stays.
// False, changing nothing, when the profile is missing or malformed.
bool ApplyDeviceProfile();
ShellProfile GetShellProfile();

// Receives every journal line; nullptr detaches. Called outside the shell's lock, on
// the thread that caused the effect.
void SetShellJournalSink(std::function<void(const std::string& type, const std::string& json)> sink);
// Receives every sound request that plays (for the audio back-end); nullptr detaches.
struct SoundRequest {
    std::u16string path;      // as given (empty: stop)
    std::string mappedPath;   // native path, empty when none
    bool found = false;
    bool isDefault = false;   // the default sound stands in
    DWORD flags = 0;
    DWORD tick = 0;
};
void SetSoundPlayer(std::function<void(const SoundRequest&)> player);

// Starts the shell thread with "HHTaskBar" and the Today window; idempotent.
// StopShell ends it (its windows go) and forgets all shell state (tests call it).
void StartShell();
void StopShell();
DWORD ShellThreadId();  // 0 when not started
HWND TodayWindow();

// ---- views (for the chrome and the tests) ----------------------------------------

struct SoftkeyView {
    std::u16string label;
    bool greyed = false;
    bool popup = false;
};
struct MenuBarView {
    bool present = false;
    HWND bar = nullptr;
    HWND owner = nullptr;
    SoftkeyView keys[2];
    bool sipButton = false;
    bool backOverride = false;
};
MenuBarView CurrentMenuBar();

struct PopupView {
    bool open = false;
    std::vector<std::u16string> labels;
    std::vector<bool> greyed;
    INT highlighted = 0;
    INT side = 0;  // 0 left softkey, 1 right
};
PopupView CurrentPopup();
// The popup's rectangle above the menu bar and the height of one of its rows.
RECT PopupRect();
LONG PopupRowHeight();

struct SipView {
    bool shown = false;
    bool buttonVisible = false;
    RECT panel{0, 0, 0, 0};
};
SipView CurrentSip();

struct TrayIconView {
    HWND hwnd = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    void* icon = nullptr;
    std::u16string tip;
};
std::vector<TrayIconView> TrayIcons();

struct BubbleView {
    CLSID clsid{};
    DWORD id = 0;
    std::u16string title;
    std::u16string html;
    std::u16string softkeys[2];
    bool shown = false;
    bool timedOut = false;
    DWORD duration = 0;
    DWORD flags = 0;
};
std::vector<BubbleView> Bubbles();  // in order of adding

struct LightView {
    LONG cycleAdjust = 0;
    INT state = 0;  // 0 off, 1 on, 2 blink
};
std::vector<LightView> Lights();
std::vector<SoundRequest> SoundRequests();
std::vector<UINT> Beeps();
bool WaitCursorShown();

// ---- the system message box ---------------------------------------------------------
//
// A message box of the system (not of a program's own dialogs): shown over every
// window as an overlay with "OK" until the OK button is tapped; the call never
// blocks and any thread may make it. A newer box replaces the one shown. Taps inside
// the box but off its button do nothing; taps outside it reach the windows.
//
// Every box shown is also a line of the device's journal (Platform/Journal.h), of kind
// kSystemMessageBoxKind with the text fields "caption" and "text", so the presenter of
// another process of the device shows it too (Platform/Gui/JournalBoxes.h).
constexpr const char* kSystemMessageBoxKind = "messagebox";
struct SystemMessageBoxView {
    bool shown = false;
    std::u16string caption;
    std::u16string text;
};
void ShowSystemMessageBox(const std::u16string& caption, const std::u16string& text);
// Shows a box that another process journaled: as ShowSystemMessageBox but without a
// journal line of its own (the box is in the journal already).
void ShowJournaledMessageBox(const std::u16string& caption, const std::u16string& text);
SystemMessageBoxView CurrentSystemMessageBox();
// Closes the box as its OK button does; false when none is shown.
bool DismissSystemMessageBox();
// The box and its OK button on the screen (empty rectangles when none is shown).
RECT SystemMessageBoxRect();
RECT SystemMessageBoxOkRect();

// ---- message boxes of programs ----------------------------------------------------
//
// A program's message box on this device is the system message box: the call shows
// the text with its caption as ShowSystemMessageBox does, journaled once as its
// kSystemMessageBoxKind event with "caption", "text" and "type", and returns IDOK at once; it
// never blocks, so a notification thread may call it. `owner` is not used.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_TOPMOST = 0x00040000;
constexpr int IDOK = 1;
int MessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// The first link (href) of an HTML body; empty when none.
std::u16string FirstLinkOf(const std::u16string& html);

}  // namespace plat
