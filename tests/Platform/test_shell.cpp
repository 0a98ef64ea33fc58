// The shell and the device input, seen from a UI thread that pumps its queue: menu
// bar and popup commands, the Back override, typed text and taps, the input panel,
// the tray, bubbles (on a virtual clock), the light, sounds and the journal.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/DeviceInput.h"
#include "Platform/DeviceProfile.h"
#include "Platform/DeviceRoot.h"
#include "Platform/Shell.h"
#include "Platform/Thread.h"

using namespace plat;
namespace dev = plat::device;

namespace {

// Drives the shell and device-input APIs against a dedicated UI thread and records each message
// its windows receive. Every ShellTest registers a window class whose procedure appends a Seen
// record to a mutex-guarded global list, starts the shell, and starts a thread that creates a main
// window with one child and pumps messages until WM_QUIT. A test injects input or calls shell
// functions, calls Idle to wait until the UI thread and the shell thread have drained, then
// filters the record with Of; Run executes code on the UI thread through a private message.
// BubbleTest adds a virtual clock so bubble timeouts happen only when the test advances it.
struct Seen {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // WM_NOTIFY of a bubble: the NMSHN fields, copied during the call.
    UINT_PTR idFrom = 0;
    INT code = 0;
    std::u16string link;
    BOOL timeout = FALSE;
};

// g_mutex guards g_seen, which the UI thread appends to and the test thread reads and clears.
std::mutex g_mutex;
std::vector<Seen> g_seen;

// Private message whose wParam points to a std::function owned by the caller of Run.
constexpr UINT kRun = WM_APP + 1;

// kRun is executed and not recorded; WM_PAINT and WM_CREATE are skipped so counts reflect only
// what the test caused; all other messages are recorded and then given default handling.
LRESULT RecordProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kRun) {
        (*reinterpret_cast<std::function<void()>*>(wParam))();
        return 0;
    }
    if (message != WM_PAINT && message != WM_CREATE) {
        Seen s;
        s.hwnd = hwnd;
        s.message = message;
        s.wParam = wParam;
        s.lParam = lParam;
        if (message == WM_NOTIFY) {
            // lParam is only valid during the call; the link is copied only for a link selection
            // with a non-null link, fTimeout only for a dismissal.
            const NMSHN* n = reinterpret_cast<const NMSHN*>(lParam);
            s.idFrom = n->hdr.idFrom;
            s.code = n->hdr.code;
            if (n->hdr.code == SHNN_LINKSEL && n->pszLink)
                s.link = n->pszLink;
            if (n->hdr.code == SHNN_DISMISS)
                s.timeout = n->fTimeout;
        }
        // The lock is taken only for the append, after the record is built.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.push_back(s);
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Class registration is process-wide while SetUp runs for every test, so it happens once.
        static std::once_flag once;
        std::call_once(once, [] {
            WNDCLASS wc{};
            wc.lpfnWndProc = RecordProc;
            wc.lpszClassName = u"ShellTestWindow";
            RegisterClass(&wc);
        });
        SetDisplaySize(240, 320);
        StartShell();
        std::atomic<bool> ready{false};
        // ready is captured by reference; the spin below keeps it alive until the thread sets it,
        // and m_tid is assigned before ready so the test thread then reads a valid id.
        m_thread = std::thread([this, &ready] {
            m_main = CreateWindow(u"ShellTestWindow", u"Main", WS_VISIBLE, CW_USEDEFAULT, 0, 0, 0,
                                  nullptr, nullptr, nullptr, nullptr);
            m_child = CreateWindow(u"ShellTestWindow", u"", WS_CHILD | WS_VISIBLE, 10, 10, 100, 30,
                                   m_main, reinterpret_cast<HMENU>(1123), nullptr, nullptr);
            // With the main window in front, keys arrive there when nothing has focus.
            SetForegroundWindow(m_main);
            m_tid = GetCurrentThreadId();
            ready = true;
            MSG m;
            // GetMessage returns 0 on WM_QUIT and -1 on error; testing > 0 ends the pump on
            // either.
            while (GetMessage(&m, nullptr, 0, 0) > 0) {
                TranslateMessage(&m);
                DispatchMessage(&m);
            }
            // Destroyed on the thread that created it, after the pump ends.
            DestroyWindow(m_main);
        });
        while (!ready)
            std::this_thread::yield();
        // Messages from window creation and activation are drained and discarded so every test
        // counts from zero.
        Idle();
        Clear();
    }
    void TearDown() override
    {
        // WM_QUIT ends the pump; the thread is joined before the shell is stopped.
        PostThreadMessage(m_tid, WM_QUIT, 0, 0);
        m_thread.join();
        // Removes any journal sink a test installed, such as one capturing that test's locals by
        // reference.
        SetShellJournalSink(nullptr);
        StopShell();
    }
    // The UI thread is waited on again after the shell thread, because the shell may post to the
    // UI thread while draining.
    void Idle()
    {
        ASSERT_TRUE(WaitForThreadIdle(m_tid, 10000));
        if (ShellThreadId()) {
            ASSERT_TRUE(WaitForThreadIdle(ShellThreadId(), 10000));
        }
        ASSERT_TRUE(WaitForThreadIdle(m_tid, 10000));
    }
    // f lives on this stack frame; Idle returns only after the UI thread has handled kRun, so f
    // outlives its use.
    void Run(std::function<void()> f)
    {
        PostMessage(m_main, kRun, reinterpret_cast<WPARAM>(&f), 0);
        Idle();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.clear();
    }
    // Returns copies of the matching records in arrival order.
    std::vector<Seen> Of(UINT message)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::vector<Seen> out;
        for (const Seen& s : g_seen)
            if (s.message == message)
                out.push_back(s);
        return out;
    }
    // A menu bar for the main window: left "Done" (id 100), right a popup "Menu"
    // with "Open" (101), "Grey" (102, greyed), "Exit" (103).
    HWND MakeBar(bool overrideBack)
    {
        HWND bar = nullptr;
        Run([&] {
            HMENU menu = CreateMenu();
            HMENU popup = CreatePopupMenu();
            AppendMenu(popup, MF_STRING, 101, u"Open");
            AppendMenu(popup, MF_STRING | MF_GRAYED, 102, u"Grey");
            AppendMenu(popup, MF_STRING, 103, u"Exit");
            AppendMenu(menu, MF_STRING, 100, u"Done");
            AppendMenu(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), u"Menu");
            SHMENUBARINFO info{};
            info.cbSize = sizeof info;
            info.hwndParent = m_main;
            info.dwFlags = SHCMBF_HMENU | SHCMBF_HIDESIPBUTTON;
            info.nToolBarId = reinterpret_cast<UINT_PTR>(menu);
            // An ASSERT here returns only from the lambda, leaving bar null.
            ASSERT_TRUE(SHCreateMenuBar(&info));
            bar = info.hwndMB;
            // Mask and value both set NODEFAULT and NOTIFY, turning Back into hot-key
            // notifications.
            if (overrideBack)
                SendMessage(bar, SHCMBM_OVERRIDEKEY, VK_TBACK,
                            MAKELPARAM(SHMBOF_NODEFAULT | SHMBOF_NOTIFY,
                                       SHMBOF_NODEFAULT | SHMBOF_NOTIFY));
        });
        return bar;
    }
    std::thread m_thread;
    HWND m_main = nullptr;
    HWND m_child = nullptr;
    DWORD m_tid = 0;
};

TEST_F(ShellTest, SoftkeysAndPopupPostCommandsGreyedOnesNothing)
{
    HWND bar = MakeBar(false);
    MenuBarView v = CurrentMenuBar();
    ASSERT_TRUE(v.present);
    EXPECT_EQ(v.keys[0].label, u"Done");
    EXPECT_EQ(v.keys[1].label, u"Menu");
    EXPECT_FALSE(v.sipButton);

    // The left softkey posts its own id, 100, as WM_COMMAND.
    dev::PressSoftkey(dev::Softkey::Left);
    Idle();
    ASSERT_EQ(Of(WM_COMMAND).size(), 1u);
    EXPECT_EQ(LOWORD(Of(WM_COMMAND)[0].wParam), 100);

    // Index 0 is the left softkey; the test expects it greyed after this call and re-enabled by
    // the call with true, true further down.
    SHEnableSoftkey(bar, 0, true, false);
    EXPECT_TRUE(CurrentMenuBar().keys[0].greyed);
    dev::PressSoftkey(dev::Softkey::Left);
    Idle();
    EXPECT_EQ(Of(WM_COMMAND).size(), 1u);  // greyed softkey: nothing

    dev::PressSoftkey(dev::Softkey::Right);
    // The popup state is checked without Idle, so pressing the right softkey updates it before
    // returning.
    ASSERT_TRUE(CurrentPopup().open);
    EXPECT_EQ(CurrentPopup().labels.size(), 3u);
    EXPECT_FALSE(dev::ChoosePopupLabel(u"Grey"));  // greyed item: popup stays
    EXPECT_TRUE(CurrentPopup().open);
    EXPECT_TRUE(dev::ChoosePopupLabel(u"Exit"));
    EXPECT_FALSE(CurrentPopup().open);
    Idle();
    ASSERT_EQ(Of(WM_COMMAND).size(), 2u);
    EXPECT_EQ(LOWORD(Of(WM_COMMAND)[1].wParam), 103);

    // Keys work the popup: Down, Enter chooses the highlighted item.
    dev::PressSoftkey(dev::Softkey::Right);
    // From where the popup opens, two Downs and Enter are expected to choose Exit (103).
    dev::Key(dev::VK_DOWN);
    dev::Key(dev::VK_DOWN);
    dev::Key(dev::VK_RETURN);
    Idle();
    ASSERT_EQ(Of(WM_COMMAND).size(), 3u);
    EXPECT_EQ(LOWORD(Of(WM_COMMAND)[2].wParam), 103);
    EXPECT_TRUE(Of(WM_KEYDOWN).empty());  // the popup took the keys

    // Back closes the popup; a tap on the bar presses the softkey under it.
    dev::PressSoftkey(dev::Softkey::Right);
    dev::Back();
    EXPECT_FALSE(CurrentPopup().open);
    SHEnableSoftkey(bar, 0, true, true);
    // At 320 pixels high, y 310 falls on the bar and x 10 on its left half, pressing the left
    // softkey (100).
    dev::Tap(10, 310);
    Idle();
    ASSERT_EQ(Of(WM_COMMAND).size(), 4u);
    EXPECT_EQ(LOWORD(Of(WM_COMMAND)[3].wParam), 100);
}

TEST_F(ShellTest, BackWithTheOverrideIsAHotKeyDownAndUp)
{
    MakeBar(true);
    EXPECT_TRUE(CurrentMenuBar().backOverride);
    // Only one WM_HOTKEY for the down and one for the up: a repeated down and an up without a down
    // are both dropped.
    dev::BackDown();
    dev::BackDown();  // repeat: ignored
    dev::BackUp();
    dev::BackUp();  // no down before it: ignored
    Idle();
    auto hot = Of(WM_HOTKEY);
    ASSERT_EQ(hot.size(), 2u);
    EXPECT_EQ(hot[0].hwnd, m_main);
    // The high word of lParam carries the key and the low word its modifiers: 0 when pressed,
    // MOD_KEYUP when released.
    EXPECT_EQ(HIWORD(static_cast<uintptr_t>(hot[0].lParam)), VK_TBACK);
    EXPECT_EQ(LOWORD(static_cast<uintptr_t>(hot[0].lParam)), 0);
    EXPECT_EQ(LOWORD(static_cast<uintptr_t>(hot[1].lParam)), MOD_KEYUP);
    EXPECT_TRUE(Of(WM_KEYDOWN).empty());
}

TEST_F(ShellTest, BackWithoutTheOverrideIsKey27AtTheFocus)
{
    MakeBar(false);
    Run([&] { SetFocus(m_child); });
    Clear();
    // Without the override Back reaches the focused child as key 27, down and up, and raises no
    // hot key.
    dev::Back();
    Idle();
    ASSERT_EQ(Of(WM_KEYDOWN).size(), 1u);
    EXPECT_EQ(Of(WM_KEYDOWN)[0].hwnd, m_child);
    EXPECT_EQ(Of(WM_KEYDOWN)[0].wParam, 27u);
    ASSERT_EQ(Of(WM_KEYUP).size(), 1u);
    EXPECT_TRUE(Of(WM_HOTKEY).empty());
}

TEST_F(ShellTest, KeysAndTypedTextGoToTheFocusElseTheActiveWindow)
{
    // Nothing has focus yet, so the key goes to the active main window.
    dev::Key(dev::VK_DOWN);
    Idle();
    ASSERT_EQ(Of(WM_KEYDOWN).size(), 1u);
    EXPECT_EQ(Of(WM_KEYDOWN)[0].hwnd, m_main);
    Run([&] { SetFocus(m_child); });
    Clear();
    dev::TypeText(u"a\U0001F600");  // one WM_CHAR per UTF-16 unit
    dev::Key(dev::VK_BACK);          // TranslateMessage adds WM_CHAR 8
    Idle();
    auto chars = Of(WM_CHAR);
    ASSERT_EQ(chars.size(), 4u);
    EXPECT_EQ(chars[0].hwnd, m_child);
    EXPECT_EQ(chars[0].wParam, u'a');
    // U+1F600 is outside the BMP and arrives as the surrogate pair D83D DE00, giving three
    // characters plus backspace's 8.
    EXPECT_EQ(chars[1].wParam, 0xD83Du);
    EXPECT_EQ(chars[2].wParam, 0xDE00u);
    EXPECT_EQ(chars[3].wParam, 8u);
}

TEST_F(ShellTest, TapsReachTheChildUnderThemInClientCoordinates)
{
    // Main is at (0, 26); the child at (10, 10) inside it.
    dev::Tap(15, 40);
    Idle();
    auto down = Of(WM_LBUTTONDOWN);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].hwnd, m_child);
    // Screen (15, 40) is (15, 14) in the main client area, which starts at y 26, and (5, 4) in the
    // child at (10, 10).
    EXPECT_EQ(LOWORD(static_cast<uintptr_t>(down[0].lParam)), 5);
    EXPECT_EQ(HIWORD(static_cast<uintptr_t>(down[0].lParam)), 4);
    ASSERT_EQ(Of(WM_LBUTTONUP).size(), 1u);
    // (200, 200) lies outside the child, which spans x 10..110 and y 10..40 of main's client area,
    // so main gets the tap.
    dev::Tap(200, 200);
    Idle();
    ASSERT_EQ(Of(WM_LBUTTONDOWN).size(), 2u);
    EXPECT_EQ(Of(WM_LBUTTONDOWN)[1].hwnd, m_main);
    Run([&] { EnableWindow(m_child, false); });
    Clear();
    // The test expects no button-down at all, the main window beneath included.
    dev::Tap(15, 40);  // a disabled window gets no input
    Idle();
    EXPECT_TRUE(Of(WM_LBUTTONDOWN).empty());
}

TEST_F(ShellTest, InputPanelChangeTellsTopLevelWindows)
{
    SipShowIM(SIPF_ON);
    Idle();
    // Only the main window is top-level among the test's windows, so one message is expected.
    auto changes = Of(WM_SETTINGCHANGE);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].wParam, SPI_SETSIPINFO);
    SIPINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(SipGetInfo(&info));
    EXPECT_EQ(info.fdwFlags, SIPF_ON);
    // The visible desktop ends where the input panel begins.
    EXPECT_EQ(info.rcVisibleDesktop.bottom, info.rcSipRect.top);
    SipShowIM(SIPF_ON);  // no change, no message
    Idle();
    EXPECT_EQ(Of(WM_SETTINGCHANGE).size(), 1u);
    // A wrong cbSize is refused.
    info.cbSize = 3;
    EXPECT_FALSE(SipGetInfo(&info));
}

TEST_F(ShellTest, TrayAddModifyTapDelete)
{
    std::vector<std::string> journal;
    std::mutex jm;
    // The sink stores "type json" per journal event; it captures locals, which TearDown's reset
    // keeps from outliving the test.
    SetShellJournalSink([&](const std::string& type, const std::string& json) {
        std::lock_guard<std::mutex> lock(jm);
        journal.push_back(type + " " + json);
    });
    NOTIFYICONDATA nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = m_main;
    nid.uID = 7;
    nid.uFlags = NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = WM_USER + 77;
    std::u16string tip = u"Kavro";
    // The tip is copied without a terminator; nid's zero-initialisation ends it.
    std::copy(tip.begin(), tip.end(), nid.szTip);
    ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &nid));
    // Adding the same window and id twice fails.
    EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, &nid));
    ASSERT_EQ(TrayIcons().size(), 1u);
    EXPECT_EQ(TrayIcons()[0].tip, u"Kavro");
    nid.szTip[0] = u'k';
    ASSERT_TRUE(Shell_NotifyIcon(NIM_MODIFY, &nid));
    EXPECT_EQ(TrayIcons()[0].tip, u"kavro");
    ASSERT_TRUE(dev::TapTrayIcon(m_main, 7));
    Idle();
    auto taps = Of(WM_USER + 77);
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].wParam, 7u);
    // The callback message carries the icon id in wParam and the tap as WM_LBUTTONDOWN in lParam.
    EXPECT_EQ(taps[0].lParam, static_cast<LPARAM>(WM_LBUTTONDOWN));
    ASSERT_TRUE(Shell_NotifyIcon(NIM_DELETE, &nid));
    EXPECT_FALSE(Shell_NotifyIcon(NIM_DELETE, &nid));  // absent: fails harmlessly
    EXPECT_TRUE(TrayIcons().empty());
    EXPECT_FALSE(dev::TapTrayIcon(m_main, 7));
    std::lock_guard<std::mutex> lock(jm);
    // Four entries, first the add and last the delete; the failing second delete, which comes
    // after the delete entry, journals nothing.
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0], "tray {\"event\":\"add\",\"id\":7}");
    EXPECT_EQ(journal[3], "tray {\"event\":\"delete\",\"id\":7}");
}

class BubbleTest : public ShellTest {
protected:
    // Builds an informing bubble for the main window with duration 10, two softkeys with commands
    // 2001 and 2002, and HTML containing one cmd:7 link.
    SHNOTIFICATIONDATA Data(DWORD id, DWORD flags = 0)
    {
        SHNOTIFICATIONDATA d{};
        d.cbSize = sizeof d;
        d.dwID = id;
        d.npPriority = SHNP_INFORM;
        d.csDuration = 10;
        d.grfFlags = flags;
        d.clsid = kClass;
        d.hwndSink = m_main;
        d.pszTitle = u"New mail";
        d.pszHTML = u"<p>From: a &amp; b</p><p><a href=\"cmd:7\">Open</a></p>";
        d.rgskn[0] = SOFTKEYNOTIFY{u"Dismiss", SOFTKEYCMD{2001, 0}};
        d.rgskn[1] = SOFTKEYNOTIFY{u"Read", SOFTKEYCMD{2002, 0}};
        return d;
    }
    static constexpr CLSID kClass{0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Constructed before SetUp runs; time moves only through Advance.
    VirtualClock m_clock{5000, kFileTimeUnixEpoch};
};

TEST_F(BubbleTest, AddShowsAndReAddUpdatesTheSameBubble)
{
    SHNOTIFICATIONDATA d = Data(42);
    ASSERT_EQ(SHNotificationAdd(&d), 0);
    Idle();
    auto notes = Of(WM_NOTIFY);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].code, SHNN_SHOW);
    EXPECT_EQ(notes[0].idFrom, 42u);
    ASSERT_EQ(SoundRequests().size(), 1u);
    // The single sound request is the default one because this bubble is not silent.
    EXPECT_TRUE(SoundRequests()[0].isDefault);  // not silent: the default sound

    d.pszTitle = u"Newer";
    // Adding the same class and id again updates the existing bubble instead of adding one.
    ASSERT_EQ(SHNotificationAdd(&d), 0);
    ASSERT_EQ(Bubbles().size(), 1u);
    EXPECT_EQ(Bubbles()[0].title, u"Newer");

    SHNOTIFICATIONDATA body{};
    body.cbSize = sizeof body;
    body.clsid = kClass;
    body.dwID = 42;
    body.pszHTML = u"<p>changed</p>";
    // Only the HTML is in the mask, so title and softkeys stay as they were.
    ASSERT_EQ(SHNotificationUpdate(SHNUM_HTML, &body), 0);
    EXPECT_EQ(Bubbles()[0].html, u"<p>changed</p>");
    EXPECT_EQ(Bubbles()[0].title, u"Newer");  // a body-only mask leaves the rest
    EXPECT_EQ(Bubbles()[0].softkeys[1], u"Read");

    // A cbSize one byte short is refused.
    d.cbSize = sizeof d - 1;
    EXPECT_NE(SHNotificationAdd(&d), 0);  // another size is refused
}

TEST_F(BubbleTest, SoftkeyAndLinkCarryTheirParameters)
{
    SHNOTIFICATIONDATA d = Data(9, SHNF_SILENT);
    SHNotificationAdd(&d);
    Idle();
    EXPECT_TRUE(SoundRequests().empty());  // silent
    ASSERT_TRUE(dev::BubbleLink());
    Idle();
    auto notes = Of(WM_NOTIFY);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].code, SHNN_LINKSEL);
    EXPECT_EQ(notes[1].link, u"cmd:7");
    // Softkey 1 is "Read", so the command is 2002 and lParam carries the bubble id 9.
    ASSERT_TRUE(dev::BubbleSoftkey(1));
    Idle();
    auto commands = Of(WM_COMMAND);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].wParam, 2002u);
    EXPECT_EQ(commands[0].lParam, 9);
}

TEST_F(BubbleTest, TimesOutOnTheClockStaysAndShowsAgain)
{
    SHNOTIFICATIONDATA d = Data(5, SHNF_SILENT);
    SHNotificationAdd(&d);
    Idle();
    // With duration 10 the test expects the bubble still shown after 9999 clock units and timed
    // out after one more.
    m_clock.Advance(9999);
    Idle();
    EXPECT_TRUE(Bubbles()[0].shown);
    m_clock.Advance(1);
    Idle();
    // The timed-out bubble stays listed, hidden, and its sink gets a dismissal flagged as a
    // timeout.
    ASSERT_EQ(Bubbles().size(), 1u);  // kept by the shell
    EXPECT_FALSE(Bubbles()[0].shown);
    EXPECT_TRUE(Bubbles()[0].timedOut);
    auto notes = Of(WM_NOTIFY);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].code, SHNN_DISMISS);
    EXPECT_TRUE(notes[1].timeout);
    // Reshowing sends a fresh show notification.
    ASSERT_TRUE(dev::BubbleReshow(5));
    Idle();
    EXPECT_TRUE(Bubbles()[0].shown);
    EXPECT_EQ(Of(WM_NOTIFY).back().code, SHNN_SHOW);
    ASSERT_EQ(SHNotificationRemove(&kClass, 5), 0);
    EXPECT_TRUE(Bubbles().empty());
    // Removing an already removed bubble fails.
    EXPECT_NE(SHNotificationRemove(&kClass, 5), 0);
}

TEST_F(BubbleTest, CallsFromSeveralThreads)
{
    std::vector<std::thread> threads;
    for (DWORD t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (DWORD i = 0; i < 5; ++i) {
                // Ids t*100+i never collide across the four threads, so 20 distinct bubbles
                // result.
                SHNOTIFICATIONDATA d = Data(t * 100 + i, SHNF_SILENT);
                SHNotificationAdd(&d);
                SHNotificationUpdate(SHNUM_TITLE, &d);
                PlaySound(nullptr, nullptr, 0);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    Idle();
    EXPECT_EQ(Bubbles().size(), 20u);
    // Twenty show notifications, one per add; the title updates are not expected to notify.
    EXPECT_EQ(Of(WM_NOTIFY).size(), 20u);
    // Each silent add requests no sound, so the 20 requests are the 20 PlaySound calls.
    EXPECT_EQ(SoundRequests().size(), 20u);
}

TEST_F(ShellTest, LightsFollowTheProfile)
{
    ShellProfile p;
    // Two lights; the second one's capability query reports -1 as lCycleAdjust.
    p.lights = {1, -1};
    SetShellProfile(p);
    NLED_COUNT_INFO count{};
    ASSERT_TRUE(NLedGetDeviceInfo(NLED_COUNT_INFO_ID, &count));
    EXPECT_EQ(count.cLeds, 2u);
    NLED_SUPPORTS_INFO caps{};
    caps.LedNum = 1;
    ASSERT_TRUE(NLedGetDeviceInfo(NLED_SUPPORTS_INFO_ID, &caps));
    EXPECT_EQ(caps.lCycleAdjust, -1);
    caps.LedNum = 2;
    // Light numbers start at 0, so 2 is out of range for two lights.
    EXPECT_FALSE(NLedGetDeviceInfo(NLED_SUPPORTS_INFO_ID, &caps));
    NLED_SETTINGS_INFO set{};
    set.LedNum = 0;
    set.OffOnBlink = 1;
    ASSERT_TRUE(NLedSetDevice(NLED_SETTINGS_INFO_ID, &set));
    EXPECT_EQ(Lights()[0].state, 1);
    set.OffOnBlink = 0;
    ASSERT_TRUE(NLedSetDevice(NLED_SETTINGS_INFO_ID, &set));
    EXPECT_EQ(Lights()[0].state, 0);
    set.LedNum = 5;
    EXPECT_FALSE(NLedSetDevice(NLED_SETTINGS_INFO_ID, &set));
    // Restores the default profile.
    SetShellProfile(ShellProfile{});
}

TEST_F(ShellTest, SoundFoundMissingAndStop)
{
    const std::string root =
        (std::filesystem::temp_directory_path() / ("kavro-shell-" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(root + "/Windows");
    // The file only needs to exist for the request to count as found.
    std::ofstream(root + "/Windows/Notify.wav") << "RIFF";
    SetDeviceRoot(root);
    struct Case {
        const char16_t* path;
        DWORD flags;
        bool plays, found, isDefault;
    } cases[] = {
        {u"\\Windows\\Notify.wav", SND_ASYNC | SND_FILENAME | SND_NODEFAULT, true, true, false},
        {u"\\Windows\\Missing.wav", SND_ASYNC | SND_FILENAME | SND_NODEFAULT, false, false, false},
        {u"\\Windows\\Missing.wav", SND_ASYNC | SND_FILENAME, true, false, true},
        {nullptr, 0, false, false, false},
    };
    std::vector<SoundRequest> played;
    SetSoundPlayer([&](const SoundRequest& r) { played.push_back(r); });
    for (const Case& c : cases)
        EXPECT_EQ(PlaySound(c.path, nullptr, c.flags), c.plays);
    SetSoundPlayer(nullptr);
    auto requests = SoundRequests();
    ASSERT_EQ(requests.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i].found, cases[i].found) << i;
        EXPECT_EQ(requests[i].isDefault, cases[i].isDefault) << i;
        EXPECT_EQ(requests[i].flags, cases[i].flags) << i;
    }
    // The backslash path is mapped under the device root.
    EXPECT_EQ(requests[0].mappedPath, root + "/Windows/Notify.wav");
    EXPECT_EQ(played.size(), 4u);
    EXPECT_TRUE(played[3].path.empty());  // the stop request
    SetDeviceRoot("");
    std::filesystem::remove_all(root);
}

TEST_F(ShellTest, EffectsAreEventsOfTheDevicesJournal)
{
    const std::string root =
        (std::filesystem::temp_directory_path() / ("kavro-shell-journal-" + std::to_string(getpid())))
            .string();
    // Clears leftovers from an earlier run with the same pid.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    NOTIFYICONDATA nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = m_main;
    nid.uID = 9;
    // Before a device root is set, tray calls succeed but write no journal lines, so only the
    // second pair shows up.
    ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &nid));  // no device root: journals nothing
    ASSERT_TRUE(Shell_NotifyIcon(NIM_DELETE, &nid));
    SetDeviceRoot(root);
    ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &nid));
    ASSERT_TRUE(Shell_NotifyIcon(NIM_DELETE, &nid));
    SetDeviceRoot("");
    std::ifstream in(root + "/journal.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"kind\":\"tray\",\"fields\":{\"event\":\"add\",\"id\":9}}"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"kind\":\"tray\",\"fields\":{\"event\":\"delete\",\"id\":9}}"),
              std::string::npos)
        << lines[1];
    std::filesystem::remove_all(root);
}

TEST_F(ShellTest, SendToBackgroundWalkFindsToday)
{
    // Walk the top-level windows from the first for the Today window, as the client does.
    HWND found = nullptr;
    // Walks every top-level window from the first, keeping the one whose class matches.
    for (HWND h = GetWindow(m_main, GW_HWNDFIRST); h; h = GetWindow(h, GW_HWNDNEXT)) {
        WCHAR cls[64];
        GetClassName(h, cls, 64);
        if (std::u16string(cls) == u"DesktopExplorerWindow")
            found = h;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, TodayWindow());
    EXPECT_NE(FindWindow(u"HHTaskBar", nullptr), nullptr);
    SetForegroundWindow(found);
    Idle();
    EXPECT_EQ(GetForegroundWindow(), TodayWindow());
    auto act = Of(WM_ACTIVATE);
    ASSERT_EQ(act.size(), 1u);
    // Bringing the other window forward deactivates main, so it receives WA_INACTIVE.
    EXPECT_EQ(LOWORD(act[0].wParam), WA_INACTIVE);
    dev::Activate(m_main);
    Idle();
    EXPECT_EQ(GetForegroundWindow(), m_main);
}

TEST_F(ShellTest, MetricsAndPlatformType)
{
    WCHAR type[32];
    // The size is in bytes; 4 is too small for "PocketPC" and its terminator (18 bytes), so the
    // second call fails.
    ASSERT_TRUE(SystemParametersInfo(SPI_GETPLATFORMTYPE, sizeof type, type, 0));
    EXPECT_EQ(std::u16string(type), u"PocketPC");
    EXPECT_FALSE(SystemParametersInfo(SPI_GETPLATFORMTYPE, 4, type, 0));
    RECT work{};
    ASSERT_TRUE(SystemParametersInfo(SPI_GETWORKAREA, sizeof work, &work, 0));
    // The work area starts at 26, the offset the tap test assumes for the main window.
    EXPECT_EQ(work.top, 26);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 240);
    DWORD px = 0;
    DWORD needed = 0;
    // 0 is the success result.
    EXPECT_EQ(SHGetUIMetrics(SHUIM_FONTSIZE_PIXEL, &px, sizeof px, &needed), 0);
    EXPECT_EQ(px, 12u);
    SetCursor(LoadCursor(nullptr, IDC_WAIT));
    EXPECT_TRUE(WaitCursorShown());
    SetCursor(nullptr);
    EXPECT_FALSE(WaitCursorShown());
    MessageBeep(0);
    ASSERT_EQ(Beeps().size(), 1u);
}

TEST_F(ShellTest, DeviceProfileGivesPlatformLightsAndScreen)
{
    const std::string root =
        (std::filesystem::temp_directory_path() / ("kavro-shell-profile-" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(root);
    SetDeviceRoot(root);
    // Without a profile file, applying fails and the default platform type remains.
    EXPECT_FALSE(ApplyDeviceProfile());  // no profile: nothing changes
    EXPECT_EQ(GetShellProfile().platformType, u"PocketPC");
    DeviceProfile device;
    device.platformType = "Smartphone";
    device.screenWidth = 480;
    device.screenHeight = 800;
    device.lights = {3};
    ASSERT_TRUE(SaveProfile(device, DeviceProfilePath()));
    ASSERT_TRUE(ApplyDeviceProfile());
    WCHAR type[32];
    ASSERT_TRUE(SystemParametersInfo(SPI_GETPLATFORMTYPE, sizeof type, type, 0));
    EXPECT_EQ(std::u16string(type), u"Smartphone");
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 480);
    // The test expects a work-area top of 52 under this profile.
    EXPECT_EQ(GetWorkArea().top, 52);
    NLED_COUNT_INFO count{};
    ASSERT_TRUE(NLedGetDeviceInfo(NLED_COUNT_INFO_ID, &count));
    EXPECT_EQ(count.cLeds, 1u);
    // A damaged profile is refused whole.
    std::ofstream(DeviceProfilePath()) << "ScreenWidth=-4\n";
    EXPECT_FALSE(ApplyDeviceProfile());
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 480);
    // Restores the default profile and the fixture's 240 x 320 display.
    SetShellProfile(ShellProfile{});
    SetDisplaySize(240, 320);
    SetDeviceRoot("");
    std::filesystem::remove_all(root);
}

}  // namespace
