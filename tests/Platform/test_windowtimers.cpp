// Timers on the tick clock and the idle barrier: a virtual clock drives the timers
// of a UI thread that pumps its queue, and every check waits on the barrier, so the
// order and number of ticks are exact.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/Thread.h"
#include "Platform/WindowTree.h"

using namespace plat;

namespace {

// One WM_TIMER as handled, with the virtual tick count at the moment it was handled.
struct Tick {
    HWND hwnd;
    UINT_PTR id;
    DWORD at;
};

// Guards g_ticks, which UI threads append to and the test thread copies through Ticks().
std::mutex g_mutex;
std::vector<Tick> g_ticks;

// The std::function belongs to the poster and must outlive the handling. Run keeps it alive by
// waiting for the idle barrier before returning.
constexpr UINT kRun = WM_APP + 1;    // wParam: std::function<void()>* run on the UI thread
// Posted as a thread message, with a null hwnd, and handled by UiThread's own loop rather than by
// a window procedure.
constexpr UINT kDialog = WM_APP + 2;  // opens a dialog that pumps until ended

// Set on the UI thread by WM_INITDIALOG; the test reads it only after an idle wait.
HWND g_dialog = nullptr;

INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM, LPARAM)
{
    if (message == WM_INITDIALOG) {
        g_dialog = hwnd;
        return TRUE;
    }
    return FALSE;
}

LRESULT TimerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_TIMER) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_ticks.push_back(Tick{hwnd, wParam, TickCount()});
        return 0;
    }
    if (message == kRun) {
        (*reinterpret_cast<std::function<void()>*>(wParam))();
        return 0;
    }
    return DefWindowProc(hwnd, message, wParam, lParam);
}

// A UI thread with one top-level window; quits when the window gets WM_CLOSE.
class UiThread {
public:
    // The spin on ready makes sure m_hwnd and m_threadId are written before the constructor
    // returns. The thread stops touching the local flag once it has set it.
    UiThread()
    {
        std::atomic<bool> ready{false};
        m_thread = std::thread([this, &ready] {
            m_hwnd = CreateWindow(u"TimerTestWindow", u"", 0, 0, 0, 10, 10, nullptr, nullptr,
                                  nullptr, nullptr);
            m_threadId = GetCurrentThreadId();
            ready = true;
            MSG m;
            // WM_CLOSE for the main window is handled here instead of being dispatched: the window
            // is destroyed and the loop ends, which lets the destructor's join return.
            while (GetMessage(&m, nullptr, 0, 0) > 0) {
                if (m.message == kDialog && m.hwnd == nullptr) {
                    // Runs a modal dialog from template 194, registered in SetUp, whose nested
                    // loop pumps until EndDialog. m_dialogResult stays at -2 until the dialog
                    // returns.
                    m_dialogResult = DialogBoxParam(nullptr, 194, m_hwnd, DialogProc, 0);
                    continue;
                }
                if (m.message == WM_CLOSE && m.hwnd == m_hwnd) {
                    DestroyWindow(m_hwnd);
                    break;
                }
                DispatchMessage(&m);
            }
        });
        while (!ready)
            std::this_thread::yield();
    }
    ~UiThread()
    {
        PostMessage(m_hwnd, WM_CLOSE, 0, 0);
        m_thread.join();
    }
    // Runs f on the UI thread and waits until it is idle again.
    void Run(std::function<void()> f)
    {
        // &f points into this frame; the idle wait keeps it valid until the UI thread has called
        // it.
        PostMessage(m_hwnd, kRun, reinterpret_cast<WPARAM>(&f), 0);
        ASSERT_TRUE(WaitForThreadIdle(m_threadId, 10000));
    }
    void Idle() { ASSERT_TRUE(WaitForThreadIdle(m_threadId, 10000)); }
    HWND m_hwnd = nullptr;
    DWORD m_threadId = 0;
    std::atomic<INT_PTR> m_dialogResult{-2};

private:
    std::thread m_thread;
};

class WindowTimers : public ::testing::Test {
protected:
    // Every test's UI thread needs the window class and dialog template, so they are registered
    // once per process, while the tick list is cleared for each test.
    void SetUp() override
    {
        static std::once_flag once;
        std::call_once(once, [] {
            WNDCLASS wc{};
            wc.lpfnWndProc = TimerProc;
            wc.lpszClassName = u"TimerTestWindow";
            RegisterClass(&wc);
            RegisterDialogTemplate(nullptr, 194, DIALOG_TEMPLATE{true, 0});
        });
        std::lock_guard<std::mutex> lock(g_mutex);
        g_ticks.clear();
    }
    std::vector<Tick> Ticks()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_ticks;
    }
    // Each test gets a fresh virtual clock whose tick count starts at 1000. Timers only fall due
    // when the test advances it.
    VirtualClock m_clock{1000, kFileTimeUnixEpoch};
};

TEST_F(WindowTimers, FiresOnThePeriodAndRestartsWhenItFires)
{
    UiThread ui;
    ASSERT_EQ(SetTimer(ui.m_hwnd, 7, 100, nullptr), 7u);
    ui.Idle();
    // Set at 1000 with a period of 100, the timer is not due at 1099 but fires at 1100.
    m_clock.Advance(99);
    ui.Idle();
    EXPECT_TRUE(Ticks().empty());
    m_clock.Advance(1);
    ui.Idle();
    ASSERT_EQ(Ticks().size(), 1u);
    EXPECT_EQ(Ticks()[0].id, 7u);
    EXPECT_EQ(Ticks()[0].at, 1100u);
    // Fired late at 1250: the next period counts from then.
    m_clock.Advance(150);
    ui.Idle();
    m_clock.Advance(99);
    ui.Idle();
    ASSERT_EQ(Ticks().size(), 2u);
    m_clock.Advance(1);
    ui.Idle();
    ASSERT_EQ(Ticks().size(), 3u);
    EXPECT_EQ(Ticks()[2].at, 1350u);
}

TEST_F(WindowTimers, LongAdvanceCoalescesIntoOneTick)
{
    UiThread ui;
    SetTimer(ui.m_hwnd, 1, 10, nullptr);
    ui.Idle();
    // 10000 units is 1000 periods of 10, but the timer posts a single WM_TIMER.
    m_clock.Advance(10000);
    ui.Idle();
    EXPECT_EQ(Ticks().size(), 1u);
}

TEST_F(WindowTimers, SameIdReplacesAndRestarts)
{
    UiThread ui;
    SetTimer(ui.m_hwnd, 3, 100, nullptr);
    m_clock.Advance(80);
    ui.Idle();
    // Setting the same id at 1080 moves the due time to 1180, so nothing fires at 1100. Only one
    // timer remains, so the shortest period is still 100.
    SetTimer(ui.m_hwnd, 3, 100, nullptr);  // restarts at 1080
    m_clock.Advance(80);
    ui.Idle();
    EXPECT_TRUE(Ticks().empty());
    m_clock.Advance(20);
    ui.Idle();
    ASSERT_EQ(Ticks().size(), 1u);
    EXPECT_EQ(Ticks()[0].at, 1180u);
    EXPECT_EQ(ShortestTimerPeriod(ui.m_threadId), 100u);
}

TEST_F(WindowTimers, KillDropsThePendingTick)
{
    UiThread ui;
    std::atomic<bool> killed{false};
    SetTimer(ui.m_hwnd, 5, 50, nullptr);
    ui.Idle();
    // The UI thread is busy while the timer falls due, then kills it before pumping.
    ui.Run([&] {
        // The timer falls due at 1060 while the UI thread is inside this call. Killing it before
        // the loop pumps again leaves no tick, even after 200 more units.
        m_clock.Advance(60);
        killed = KillTimer(ui.m_hwnd, 5);
    });
    m_clock.Advance(200);
    ui.Idle();
    EXPECT_TRUE(killed);
    EXPECT_TRUE(Ticks().empty());
    EXPECT_FALSE(KillTimer(ui.m_hwnd, 5));
    // With no timers left, the shortest period reported is 0.
    EXPECT_EQ(ShortestTimerPeriod(ui.m_threadId), 0u);
}

TEST_F(WindowTimers, TimersDieWithTheirWindow)
{
    UiThread ui;
    HWND child = nullptr;
    ui.Run([&] {
        child = CreateWindow(u"TimerTestWindow", u"", WS_CHILD, 0, 0, 1, 1, ui.m_hwnd, nullptr,
                             nullptr, nullptr);
        SetTimer(child, 9, 10, nullptr);
        // The child's timer dies with the child, so a later SetTimer on the dead handle returns 0.
        DestroyWindow(child);
    });
    m_clock.Advance(100);
    ui.Idle();
    EXPECT_TRUE(Ticks().empty());
    EXPECT_EQ(SetTimer(child, 9, 10, nullptr), 0u);
}

TEST_F(WindowTimers, TwoTimersFireInTheOrderTheyFellDue)
{
    UiThread ui;
    SetTimer(ui.m_hwnd, 1, 30, nullptr);
    SetTimer(ui.m_hwnd, 2, 20, nullptr);
    ui.Idle();
    // Id 2 falls due at 1020 and id 1 at 1030, so id 2 ticks first, and each ticks only once.
    m_clock.Advance(40);
    ui.Idle();
    auto ticks = Ticks();
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[0].id, 2u);
    EXPECT_EQ(ticks[1].id, 1u);
}

TEST_F(WindowTimers, SetFromAnotherThreadBelongsToTheWindowsThread)
{
    UiThread ui;
    // The timer is set from a third thread, but its WM_TIMER is handled by the UI thread that owns
    // the window.
    std::thread other([&] { EXPECT_EQ(SetTimer(ui.m_hwnd, 2005, 50, nullptr), 2005u); });
    other.join();
    ui.Idle();
    m_clock.Advance(50);
    ui.Idle();
    ASSERT_EQ(Ticks().size(), 1u);
    EXPECT_EQ(Ticks()[0].id, 2005u);
}

TEST_F(WindowTimers, PostedMessagesComeBeforeADueTimer)
{
    UiThread ui;
    SetTimer(ui.m_hwnd, 4, 10, nullptr);
    ui.Idle();
    size_t ticksWhenPostRan = 99;
    // Declared in test scope so that it stays alive until the UI thread runs the post.
    std::function<void()> note = [&] { ticksWhenPostRan = Ticks().size(); };
    ui.Run([&] {
        // The timer falls due at 1010 before the post is queued, yet the posted message runs first
        // and sees no ticks; the tick follows afterwards.
        m_clock.Advance(10);  // the timer falls due while a post waits
        PostMessage(ui.m_hwnd, kRun, reinterpret_cast<WPARAM>(&note), 0);
    });
    EXPECT_EQ(ticksWhenPostRan, 0u);
    EXPECT_EQ(Ticks().size(), 1u);
}

TEST_F(WindowTimers, IdleBarrierHoldsInsideADialogLoop)
{
    UiThread ui;
    // Idle must not return until the nested dialog loop itself is waiting for input, which is why
    // g_dialog is already set after it.
    PostThreadMessage(ui.m_threadId, kDialog, 0, 0);
    ui.Idle();
    ASSERT_NE(g_dialog, nullptr);
    EXPECT_FALSE(IsWindowEnabled(ui.m_hwnd));  // owner disabled while the box runs
    SetTimer(ui.m_hwnd, 11, 25, nullptr);
    m_clock.Advance(25);
    ui.Idle();
    EXPECT_EQ(Ticks().size(), 1u);  // timers keep firing in the nested loop
    // A post to the dialog is handled inside the nested loop, and the barrier is reached again
    // afterwards.
    PostMessage(g_dialog, WM_NULL, 0, 0);
    ui.Idle();
    HWND dialog = g_dialog;
    // EndDialog runs on the UI thread through kRun, which is dispatched by the nested loop.
    // DialogBoxParam then returns 42, and the owner is enabled again.
    ui.Run([&] { EndDialog(dialog, 42); });
    ui.Idle();
    EXPECT_EQ(ui.m_dialogResult.load(), 42);
    EXPECT_TRUE(IsWindowEnabled(ui.m_hwnd));
    EXPECT_FALSE(IsWindow(dialog));
}

TEST_F(WindowTimers, IdleBarrierTimesOutOnABusyThread)
{
    UiThread ui;
    std::atomic<bool> release{false};
    // The UI thread spins inside this call until release is set, so it never reaches idle and the
    // 50 wait fails.
    std::function<void()> busy = [&] {
        while (!release)
            std::this_thread::yield();
    };
    PostMessage(ui.m_hwnd, kRun, reinterpret_cast<WPARAM>(&busy), 0);
    EXPECT_FALSE(WaitForThreadIdle(ui.m_threadId, 50));
    release = true;
    ui.Idle();
    // An id that belongs to no thread makes the wait fail instead of block.
    EXPECT_FALSE(WaitForThreadIdle(0xFFFFFFF0u, 10));  // no such thread
}

TEST_F(WindowTimers, PeekPumpWithWaitMessageReachesIdle)
{
    std::atomic<DWORD> tid{0};
    std::atomic<bool> stop{false};
    std::atomic<int> timers{0};
    HWND hwnd = nullptr;
    std::atomic<bool> ready{false};
    // A hand-written pump: it counts WM_TIMER instead of dispatching it and blocks in WaitMessage
    // when the queue is empty. This shows that WaitMessage also counts as idle for
    // WaitForThreadIdle.
    std::thread pump([&] {
        hwnd = CreateWindow(u"TimerTestWindow", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                            nullptr);
        tid = GetCurrentThreadId();
        ready = true;
        while (!stop) {
            MSG m;
            while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
                if (m.message == WM_TIMER)
                    ++timers;
                else
                    DispatchMessage(&m);
            }
            // Checking stop before waiting avoids blocking after stop is set. If the pump is
            // already waiting, the thread message posted below wakes it.
            if (!stop)
                WaitMessage();
        }
        DestroyWindow(hwnd);
    });
    while (!ready)
        std::this_thread::yield();
    EXPECT_NE(hwnd, nullptr);
    SetTimer(hwnd, 1, 10, nullptr);
    ASSERT_TRUE(WaitForThreadIdle(tid, 10000));
    m_clock.Advance(10);
    ASSERT_TRUE(WaitForThreadIdle(tid, 10000));
    EXPECT_EQ(timers.load(), 1);
    stop = true;
    PostThreadMessage(tid, WM_NULL, 0, 0);  // wakes the pump even without a window
    pump.join();
}

}  // namespace
