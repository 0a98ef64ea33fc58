// The interactive presenter on SDL's "dummy" video driver at scales 1-3: synthetic
// SDL events reach the window as the right messages, taps in device pixels, F5
// rotates, and frames of the scaled size are presented.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Gui/Presenter.h"
#include "Platform/Shell.h"

using namespace plat;

namespace {

// One recorded input message with its parameters.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// RecordProc appends from the UI thread while the test thread reads, so every access to g_seen
// takes this lock.
std::mutex g_mutex;
std::vector<Seen> g_seen;

// Records only the four input messages the test checks and lets the default procedure handle
// everything.
LRESULT RecordProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_KEYDOWN || message == WM_CHAR || message == WM_LBUTTONDOWN || message == WM_LBUTTONUP) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.push_back(Seen{message, wParam, lParam});
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

// Polls every 10 ms for about 5 s (500 tries), then checks once more so a late success still
// counts.
bool WaitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 500; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// An lParam of -1 matches any lParam; the other fields must match exactly.
bool SawMessage(UINT message, WPARAM wParam, LPARAM lParam = -1)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Seen& s : g_seen)
        if (s.message == message && s.wParam == wParam && (lParam == -1 || s.lParam == lParam))
            return true;
    return false;
}

// Sets only the key symbol; the key-up event is pushed separately after each key-down.
void Push(Uint32 type, SDL_Keycode sym)
{
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = sym;
    SDL_PushEvent(&e);
}

void PushMouse(Uint32 type, int x, int y)
{
    SDL_Event e{};
    e.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
}

// Each scale gets its own presenter, UI thread and window; the recorded messages are cleared first
// so a match cannot come from an earlier scale.
TEST(InteractivePresenter, EventsBecomeDeviceInputAtEveryScale)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS wc{};
        wc.lpfnWndProc = RecordProc;
        wc.lpszClassName = u"InteractiveTest";
        RegisterClass(&wc);
    });
    for (int scale = 1; scale <= 3; ++scale) {
        SCOPED_TRACE(scale);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_seen.clear();
        }
        SetDisplaySize(240, 320);
        PresenterOptions options;
        options.headless = false;
        options.scale = scale;
        ASSERT_TRUE(StartPresenter(options));
        EXPECT_EQ(PresenterScale(), scale);
        // ready is set only after the window exists, so FindWindow below cannot run too early. The
        // returned thread id is later used for idling and for quitting the loop.
        std::atomic<bool> ready{false};
        std::thread ui([&ready] {
            HWND hwnd = CreateWindow(u"InteractiveTest", u"Main", WS_VISIBLE, CW_USEDEFAULT, 0, 0, 0,
                                     nullptr, nullptr, nullptr, nullptr);
            SetForegroundWindow(hwnd);
            ready = true;
            MSG m;
            while (GetMessage(&m, nullptr, 0, 0) > 0) {
                TranslateMessage(&m);
                DispatchMessage(&m);
            }
            DestroyWindow(hwnd);
        });
        const DWORD uiThread = [&] {
            while (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return GetWindowThreadId(FindWindow(u"InteractiveTest", nullptr));
        }();
        ASSERT_TRUE(WaitFor([] { return PresentedFrames() > 0; }));
        EXPECT_EQ(PresenterWindowSize().cx, 240 * scale);
        EXPECT_EQ(PresenterWindowSize().cy, 320 * scale);

        Push(SDL_KEYDOWN, SDLK_DOWN);
        Push(SDL_KEYUP, SDLK_DOWN);
        // 40 is VK_DOWN.
        EXPECT_TRUE(WaitFor([] { return SawMessage(WM_KEYDOWN, 40); }));
        SDL_Event text{};
        text.type = SDL_TEXTINPUT;
        // Each character of the UTF-8 text must arrive as its own WM_CHAR carrying its code point,
        // not one per byte.
        std::strcpy(text.text.text, "h\xc3\xa9");
        SDL_PushEvent(&text);
        EXPECT_TRUE(WaitFor([] { return SawMessage(WM_CHAR, u'h') && SawMessage(WM_CHAR, 0xE9); }));
        Push(SDL_KEYDOWN, SDLK_ESCAPE);  // Back without an override: key 27
        Push(SDL_KEYUP, SDLK_ESCAPE);
        EXPECT_TRUE(WaitFor([] { return SawMessage(WM_KEYDOWN, 27); }));
        // A tap at device (50, 100): client (50, 74) under the 26 px taskbar.
        PushMouse(SDL_MOUSEBUTTONDOWN, 50 * scale + scale - 1, 100 * scale);
        PushMouse(SDL_MOUSEBUTTONUP, 50 * scale, 100 * scale);
        // Window coordinates are divided by the scale, rounding down: at scale 3, x = 152 gives 50
        // and y = 300 gives 100; minus the 26 px taskbar, the client point is (50, 74). wParam is
        // 1 on down and 0 on up.
        EXPECT_TRUE(WaitFor([] { return SawMessage(WM_LBUTTONDOWN, 1, MAKELPARAM(50, 74)); }));
        EXPECT_TRUE(WaitFor([] { return SawMessage(WM_LBUTTONUP, 0, MAKELPARAM(50, 74)); }));
        // Outside the device: ignored.
        const size_t before = [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return g_seen.size();
        }();
        // x = 240 * scale + 5 is right of the device area. The missing button-down is checked only
        // after the UI thread is idle, so a late message would still be caught.
        PushMouse(SDL_MOUSEBUTTONDOWN, 240 * scale + 5, 10);
        PushMouse(SDL_MOUSEBUTTONUP, 240 * scale + 5, 10);
        // F5 rotates the 240x320 display to 320 wide, and the window follows at 320 * scale.
        Push(SDL_KEYDOWN, SDLK_F5);
        EXPECT_TRUE(WaitFor([] { return GetDisplaySize().cx == 320; }));
        EXPECT_TRUE(WaitFor([scale] { return PresenterWindowSize().cx == 320 * scale; }));
        EXPECT_TRUE(WaitForThreadIdle(uiThread, 5000));
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (size_t i = before; i < g_seen.size(); ++i)
                EXPECT_NE(g_seen[i].message, WM_LBUTTONDOWN);
        }
        // The posted WM_QUIT makes GetMessage return 0, ending the UI loop so join can return; a
        // stopped presenter reports scale 0.
        PostThreadMessage(uiThread, WM_QUIT, 0, 0);
        ui.join();
        StopPresenter();
        EXPECT_EQ(PresenterScale(), 0);
    }
    // Rotation changed the display size, so it is reset for the tests that follow.
    SetDisplaySize(240, 320);
    unsetenv("SDL_VIDEODRIVER");
}

}  // namespace
