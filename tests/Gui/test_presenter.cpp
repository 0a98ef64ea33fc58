// The headless presenter through the UI driver: a window painting texts on its own
// UI thread, snapshots (PNG of the device size and a non-empty JSON, written under
// the test output folder for people to look at), the frame's display list with the
// chrome, each script command, an unknown command and a failed wait.
#include <gtest/gtest.h>

#include <SDL_image.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include "Platform/Gui/Gdi.h"
#include "Platform/Gui/Presenter.h"
#include "UiDriver.h"

using namespace plat;
using kavro::test::UiDriver;

namespace {

// State shared between DemoProc, which runs on the UI thread, and the test bodies that read it
// after driver calls; SetUp puts all four back to their starting values, so no test sees another's
// commands, typed text or ticks.
std::u16string g_status = u"Ready";
std::vector<UINT> g_commands;
std::u16string g_typed;
int g_ticks = 0;

// Each message it handles updates one of the globals so the tests can see what the driver
// delivered, and only g_status is painted, which is the text FindText and the snapshot JSON look
// for.
LRESULT DemoProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT r{};
        GetClientRect(hwnd, &r);
        HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        FillRect(dc, &r, white);
        SetBkMode(dc, TRANSPARENT);
        DrawText(dc, g_status.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_COMMAND:
        g_commands.push_back(LOWORD(wParam));
        // Only the last decimal digit of the command id is shown: 101 % 10 = 1 gives "Command 1",
        // which the tests wait for after the left softkey, and 103 would give "Command 3".
        g_status = u"Command " + std::u16string(1, static_cast<char16_t>(u'0' + LOWORD(wParam) % 10));
        // Marks the whole client area for repaint with erase, so the next WM_PAINT draws the new
        // status.
        InvalidateRect(hwnd, nullptr, true);
        return 0;
    case WM_CHAR:
        g_typed.push_back(static_cast<char16_t>(wParam));
        return 0;
    case WM_TIMER:
        ++g_ticks;
        return 0;
    case WM_KEYDOWN:
        // Only key code 38 changes the status, to the "Up pressed" that the script waits for after
        // "key up"; every other key still causes the repaint below.
        if (wParam == 38)
            g_status = u"Up pressed";
        InvalidateRect(hwnd, nullptr, true);
        return 0;
    default:
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

// The UI thread: a full-screen window with a menu bar (left "Go" 101, right a popup
// with "First" 102 and "Second" 103) and a 100 ms timer, pumping until WM_QUIT.
void DemoMain()
{
    static std::once_flag once;
    // DemoMain runs once per UiDriver and the tests create several, so the class is registered
    // only on the first run and reused after that.
    std::call_once(once, [] {
        WNDCLASS wc{};
        wc.lpfnWndProc = DemoProc;
        wc.lpszClassName = u"PresenterDemo";
        RegisterClass(&wc);
    });
    HWND hwnd = CreateWindow(u"PresenterDemo", u"Demo", WS_VISIBLE, CW_USEDEFAULT, 0, 0, 0, nullptr,
                             nullptr, nullptr, nullptr);
    SetForegroundWindow(hwnd);
    HMENU menu = CreateMenu();
    HMENU popup = CreatePopupMenu();
    AppendMenu(popup, MF_STRING, 102, u"First");
    AppendMenu(popup, MF_STRING, 103, u"Second");
    AppendMenu(menu, MF_STRING, 101, u"Go");
    // A MF_POPUP item carries the popup handle in place of a command id, so choosing it opens
    // First and Second instead of sending WM_COMMAND.
    AppendMenu(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(popup), u"Menu");
    SHMENUBARINFO info{};
    info.cbSize = sizeof info;
    info.hwndParent = hwnd;
    info.dwFlags = SHCMBF_HMENU;
    info.nToolBarId = reinterpret_cast<UINT_PTR>(menu);
    SHCreateMenuBar(&info);
    // Timer id 1 at 100 ms: the tests derive their tick counts from this period, with 1000 ms
    // advanced giving 10 ticks and 200 ms of script sleep giving 2.
    SetTimer(hwnd, 1, 100, nullptr);
    NOTIFYICONDATA nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE;
    nid.uCallbackMessage = WM_USER + 1;
    Shell_NotifyIcon(NIM_ADD, &nid);
    MSG m;
    // GetMessage returns 0 on WM_QUIT and -1 on error, and the > 0 test ends the loop for both.
    while (GetMessage(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    // Teardown runs only after the loop ends; destroying the menu also destroys the popup appended
    // to it.
    Shell_NotifyIcon(NIM_DELETE, &nid);
    DestroyWindow(hwnd);
    DestroyMenu(menu);
}

class Presenter : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_status = u"Ready";
        g_commands.clear();
        g_typed.clear();
        g_ticks = 0;
    }
};

TEST_F(Presenter, SnapshotIsADeviceSizedPngWithItsDisplayList)
{
    // Each size gets its own UiDriver, destroyed at the end of the iteration, so the second size
    // starts a fresh UI thread that reuses the registered class.
    for (auto [w, h] : {std::pair<LONG, LONG>{240, 320}, {480, 800}}) {
        UiDriver ui(DemoMain, w, h);
        ASSERT_TRUE(ui.WaitIdle());
        EXPECT_TRUE(ui.FindText(u"Ready"));
        EXPECT_TRUE(ui.FindText(u"Go"));    // the chrome's texts are in the list
        EXPECT_TRUE(ui.FindText(u"Menu"));
        const std::string path = ui.Snapshot("presenter-" + std::to_string(w));
        SDL_Surface* png = IMG_Load(path.c_str());
        ASSERT_NE(png, nullptr);
        EXPECT_EQ(png->w, w);
        EXPECT_EQ(png->h, h);
        SDL_FreeSurface(png);
        // The JSON sits next to the PNG under the same base name; dropping the last four
        // characters strips ".png", so "presenter-240.png" becomes "presenter-240.json".
        std::ifstream json(path.substr(0, path.size() - 4) + ".json");
        std::stringstream text;
        text << json.rdbuf();
        // The exact fragment "text":"Ready" is searched for, so the JSON must write this key and
        // value with no spaces around the colon.
        EXPECT_NE(text.str().find("\"text\":\"Ready\""), std::string::npos);
    }
}

TEST_F(Presenter, Sigusr1WritesANumberedSnapshot)
{
    UiDriver ui(DemoMain);
    ui.WaitIdle();
    const std::string path = UiDriver::OutputDir() + "/snapshot-1.png";
    // Removing any earlier file first means that only a snapshot caused by this signal can satisfy
    // the check.
    std::filesystem::remove(path);
    ASSERT_EQ(std::raise(SIGUSR1), 0);
    // Polls at most 200 times at 25 ms each, about 5 s in all, and stops as soon as the file
    // exists.
    for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(Presenter, DriverInputAndTicks)
{
    UiDriver ui(DemoMain);
    ui.WaitIdle();
    ui.Softkey(device::Softkey::Left);
    EXPECT_EQ(g_commands, std::vector<UINT>{101});
    EXPECT_TRUE(ui.FindText(u"Command 1"));
    ui.Softkey(device::Softkey::Right);
    EXPECT_TRUE(ui.Popup().open);
    EXPECT_TRUE(ui.FindText(u"Second"));  // the popup's items are drawn
    EXPECT_TRUE(ui.Menu(u"Second"));
    EXPECT_EQ(g_commands.back(), 103u);
    EXPECT_FALSE(ui.FindText(u"First"));
    ui.Type(u"hi");
    EXPECT_EQ(g_typed, u"hi");
    ui.Advance(1000);
    EXPECT_EQ(g_ticks, 10);  // every tick delivered
    EXPECT_GE(ui.Dispatched(WM_TIMER), 10u);
    EXPECT_TRUE(ui.TapTray());
}

TEST_F(Presenter, ScriptCommandsRunAndFailuresNameTheLine)
{
    UiDriver ui(DemoMain);
    ui.WaitIdle();
    ScriptHooks hooks;
    hooks.waitIdle = [&] { return ui.WaitIdle(); };
    hooks.advance = [&](unsigned ms) { ui.Advance(ms); };
    hooks.snapshotDir = UiDriver::OutputDir();
    std::istringstream script(
        "# a comment\n"
        "\n"
        "key up\n"
        "wait-text Up pressed 2\n"
        "softkey left\n"
        "wait-text Command 1\n"
        "softkey right\n"
        "menu First\n"
        "type abc\n"
        "tap 120 150\n"
        "back\n"
        "tray\n"
        "sleep 200\n"
        "rotate\n"
        "snapshot script-end\n");
    // The comment and blank lines must not fail; softkey left, then softkey right with "menu
    // First", produce 101 and 102, "type abc" produces the typed text, and after "rotate" the
    // display is expected to be 320 wide.
    ScriptResult r = RunScript(script, hooks);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(g_commands, (std::vector<UINT>{101, 102}));
    EXPECT_EQ(g_typed, u"abc");
    // Exactly the ticks of the 200 ms sleep are expected: 200 / 100 = 2.
    EXPECT_EQ(g_ticks, 2);
    EXPECT_EQ(GetDisplaySize().cx, 320);
    EXPECT_TRUE(std::filesystem::exists(UiDriver::OutputDir() + "/script-end.png"));

    struct Case {
        const char* script;
        int line;
        const char* why;
    } failures[] = {
        {"key up\nfly away\n", 2, "unknown command"},
        {"wait-text Nowhere 0\n", 1, "text did not appear"},
        {"tap 1\n", 1, "tap needs X Y"},
        {"bubble open\n", 1, "no bubble"},
        {"key sideways\n", 1, "unknown key"},
        {"snapshot ../outside\n", 1, "plain name"},
        {"key up\nsnapshot /tmp/outside\n", 2, "plain name"},
        {"sleep 99999999999\n", 1, "sleep needs MS"},
        {"wait-text Ready 7200\n", 1, "out of range"},
        {"tap -1 5\n", 1, "outside the screen"},
    };
    for (const Case& c : failures) {
        std::istringstream in(c.script);
        ScriptResult f = RunScript(in, hooks);
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.line, c.line);
        EXPECT_NE(f.message.find("line " + std::to_string(c.line)), std::string::npos) << f.message;
        EXPECT_NE(f.message.find(c.why), std::string::npos) << f.message;
    }
}

}  // namespace

namespace {

TEST_F(Presenter, SystemMessageBoxStaysOverTheWindowsUntilOkIsTapped)
{
    UiDriver ui(DemoMain);
    ASSERT_TRUE(ui.WaitIdle());
    // Asked from another thread; the call returns at once.
    std::thread([] { ShowSystemMessageBox(u"Notice", u"First box"); }).join();
    // A second box shown while the first is still up replaces it, so only the second box's title,
    // text and OK button are in the display list.
    std::thread([] { ShowSystemMessageBox(u"Error", u"No support for this yet."); }).join();
    EXPECT_TRUE(ui.FindText(u"Error"));
    EXPECT_TRUE(ui.FindText(u"No support for this yet."));
    EXPECT_TRUE(ui.FindText(u"OK"));
    EXPECT_FALSE(ui.FindText(u"First box"));  // the newer one replaced it
    ui.Snapshot("system-message-box");
    const RECT box = SystemMessageBoxRect();
    const RECT ok = SystemMessageBoxOkRect();
    ASSERT_LT(box.left, box.right);
    // The OK rectangle lies strictly inside the box on the left, right and top, and it may share
    // the box's bottom edge.
    ASSERT_TRUE(ok.left > box.left && ok.right < box.right && ok.top > box.top && ok.bottom <= box.bottom);
    const ULONGLONG taps = ui.Dispatched(WM_LBUTTONDOWN);
    ui.Tap(box.left + 2, box.top + 2);  // inside, off the button: nothing
    EXPECT_TRUE(CurrentSystemMessageBox().shown);
    EXPECT_EQ(ui.Dispatched(WM_LBUTTONDOWN), taps);
    ui.Tap(box.left + 2, box.bottom + 4);  // outside: the window gets it
    EXPECT_EQ(ui.Dispatched(WM_LBUTTONDOWN), taps + 1);
    EXPECT_TRUE(CurrentSystemMessageBox().shown);
    // The centre of the OK rectangle: left 100 and right 140 would give x 120. This tap dismisses
    // the box and, like the tap off the button, is not dispatched to the window.
    ui.Tap((ok.left + ok.right) / 2, (ok.top + ok.bottom) / 2);
    EXPECT_FALSE(CurrentSystemMessageBox().shown);
    EXPECT_FALSE(ui.FindText(u"No support for this yet."));
    EXPECT_EQ(ui.Dispatched(WM_LBUTTONDOWN), taps + 1);
    EXPECT_FALSE(DismissSystemMessageBox());
}

TEST_F(Presenter, TodayShowsTheDateAndTheTrayOverTheClient)
{
    UiDriver ui(DemoMain);
    ASSERT_TRUE(ui.WaitIdle());
    // DemoMain adds exactly one notification icon, so the tray list has one entry, and the
    // NIM_MODIFY below must name that entry's window and uID 1.
    ASSERT_EQ(ui.Tray().size(), 1u);
    NOTIFYICONDATA nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = ui.Tray()[0].hwnd;
    nid.uID = 1;
    nid.uFlags = NIF_TIP;
    const std::u16string tip = u"Kavro: 2 new";
    // Copies the units without a terminator; nid{} zeroed szTip, so the text stays terminated as
    // long as it is shorter than the array.
    std::copy(tip.begin(), tip.end(), nid.szTip);
    ASSERT_TRUE(Shell_NotifyIcon(NIM_MODIFY, &nid));
    EXPECT_TRUE(ui.FindText(u"Ready"));
    EXPECT_FALSE(ui.FindText(tip));
    device::ActivateToday();
    ASSERT_TRUE(ui.WaitIdle());
    EXPECT_TRUE(ui.FindText(tip));
    EXPECT_FALSE(ui.FindText(u"Ready"));  // the client is under Today now
    bool dated = false;
    for (const TextRecord& t : ui.Texts())
        dated = dated || t.text.find(u", ") != std::u16string::npos;  // "Monday, 14 December 2026"
    EXPECT_TRUE(dated);
    ui.Snapshot("today");
    device::Activate(FindWindow(u"PresenterDemo", nullptr));
    ASSERT_TRUE(ui.WaitIdle());
    EXPECT_TRUE(ui.FindText(u"Ready"));
    EXPECT_FALSE(ui.FindText(tip));
}

TEST_F(Presenter, ScriptCheckOnlyRefusesWhatARunWouldAndDoesNothing)
{
    UiDriver ui(DemoMain);
    ASSERT_TRUE(ui.WaitIdle());
    ScriptHooks hooks;
    // With checkOnly set, no waitIdle or advance hook is needed, because each line is validated
    // but nothing is sent, typed, waited for or written.
    hooks.checkOnly = true;
    hooks.snapshotDir = UiDriver::OutputDir();
    std::filesystem::remove(UiDriver::OutputDir() + "/check-only.png");
    // wait-text 3600 and sleep 86400000 pass here, while the earlier test refuses wait-text 7200,
    // so the check applies the range limits of a run; removing the PNG above lets its absence
    // prove that nothing was written.
    std::istringstream good("softkey left\ntype abc\nwait-text Nowhere 3600\nsleep 86400000\nsnapshot check-only\n");
    const ScriptResult r = RunScript(good, hooks);
    EXPECT_TRUE(r.ok) << r.message;
    ASSERT_TRUE(ui.WaitIdle());
    EXPECT_TRUE(g_commands.empty());
    EXPECT_TRUE(g_typed.empty());
    EXPECT_FALSE(std::filesystem::exists(UiDriver::OutputDir() + "/check-only.png"));
    std::istringstream bad("back\nsnapshot a/b\n");
    const ScriptResult f = RunScript(bad, hooks);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.line, 2);
}

}  // namespace
