// CMessageBox on a UI thread through the driver: each softkey returns its command,
// an unlabeled key is greyed and does nothing, posts and timers keep being handled
// while the box is open, and a rotation lays it out again.
#include <gtest/gtest.h>

#include <atomic>

#include "MessageBox.h"
#include "UiDriver.h"

using namespace kavro;
using namespace plat;
using kavro::test::UiDriver;

namespace {

// These are posted from the test thread, so the box opens inside the host's own message handling
// on the UI thread.
constexpr UINT kOpenBox = WM_APP + 7;
constexpr UINT kPing = WM_APP + 8;
// -100 is not any softkey's command, so it means DoModal has not returned yet. These are atomics
// because the UI thread writes them and the test thread reads them.
std::atomic<INT_PTR> g_result{-100};
std::atomic<int> g_pings{0};
std::atomic<int> g_ticks{0};
std::atomic<bool> g_rightLabeled{true};

// kOpenBox blocks in DoModal until a labeled softkey is pressed. Meanwhile the box's loop keeps
// dispatching kPing and WM_TIMER back into this procedure, which the second test counts.
LRESULT HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case kOpenBox: {
        CMessageBox box(nullptr, hwnd, 2);
        box.SetTitle(u"Delete account?");
        box.SetText(u"The account and its settings are removed from this device.");
        box.SetSoftkey(0, 501, u"Yes");
        // An empty label leaves the right softkey greyed and inert.
        box.SetSoftkey(1, 502, g_rightLabeled ? u"No" : u"");
        g_result = box.DoModal();
        return 0;
    }
    case kPing:
        ++g_pings;
        return 0;
    case WM_TIMER:
        ++g_ticks;
        return 0;
    default:
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

HWND g_host = nullptr;

void HostMain()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS wc{};
        wc.lpfnWndProc = HostProc;
        wc.lpszClassName = u"BoxHost";
        RegisterClass(&wc);
    });
    g_host = CreateWindow(u"BoxHost", u"Kavro", WS_VISIBLE, CW_USEDEFAULT, 0, 0, 0, nullptr, nullptr,
                          nullptr, nullptr);
    SetForegroundWindow(g_host);
    // A 250 ms period gives 4 ticks across the second test's Advance(1000).
    SetTimer(g_host, 2002, 250, nullptr);
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    // The window is destroyed on the thread that created it, once GetMessage stops returning a
    // positive value.
    DestroyWindow(g_host);
}

class MessageBoxTest : public ::testing::Test {
protected:
    // The globals outlive each test, so they are reset before the next one.
    void SetUp() override
    {
        g_result = -100;
        g_pings = 0;
        g_ticks = 0;
        g_rightLabeled = true;
    }
};

TEST_F(MessageBoxTest, EachSoftkeyReturnsItsCommand)
{
    // Each key gets a fresh driver and host window, because the box closes after one press.
    for (auto [key, expected] : {std::pair{device::Softkey::Left, 501}, {device::Softkey::Right, 502}}) {
        UiDriver ui(HostMain);
        ui.WaitIdle();
        PostMessage(g_host, kOpenBox, 0, 0);
        ui.WaitIdle();
        EXPECT_TRUE(ui.FindText(u"Delete account?"));
        EXPECT_TRUE(ui.FindText(u"settings"));  // the wrapped text
        EXPECT_EQ(ui.MenuBar().keys[0].label, u"Yes");
        EXPECT_FALSE(IsWindowEnabled(g_host));  // modal
        ui.Softkey(key);
        EXPECT_EQ(g_result.load(), expected);
        EXPECT_TRUE(IsWindowEnabled(g_host));
        EXPECT_FALSE(ui.FindText(u"Delete account?"));
    }
}

TEST_F(MessageBoxTest, UnlabeledKeyIsGreyedPostsAndTimersGoOnRotationRelaysOut)
{
    g_rightLabeled = false;
    UiDriver ui(HostMain);
    ui.WaitIdle();
    PostMessage(g_host, kOpenBox, 0, 0);
    ui.WaitIdle();
    EXPECT_TRUE(ui.MenuBar().keys[1].greyed);
    ui.Softkey(device::Softkey::Right);
    // Pressing the greyed key did not end DoModal.
    EXPECT_EQ(g_result.load(), -100);  // still open
    PostMessage(g_host, kPing, 0, 0);
    ui.Advance(1000);
    EXPECT_EQ(g_pings.load(), 1);
    // Both the post and the timer were handled while the modal loop was running.
    EXPECT_EQ(g_ticks.load(), 4);
    ui.Rotate();
    EXPECT_TRUE(ui.FindText(u"Delete account?"));
    for (const TextRecord& t : ui.Texts())
        EXPECT_LE(t.rect.right, 320);
    ui.Softkey(device::Softkey::Left);
    EXPECT_EQ(g_result.load(), 501);
}

}  // namespace
