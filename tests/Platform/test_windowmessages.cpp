// The window core's queues: dispatch to window procedures, posting from several
// threads, filters, WM_QUIT, sending across threads and handles that died.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/LastError.h"
#include "Platform/Thread.h"
#include "Platform/WindowMessages.h"

using namespace plat;

namespace {

// One message as RecordingProc received it, except that for WM_CREATE the lParam holds the
// creation parameter rather than the CREATESTRUCT pointer.
struct Seen {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Each thread has its own list pointer, so only messages dispatched on the thread that set it are
// recorded; a null pointer turns recording off. The cross-thread send test relies on this: a
// recorded entry proves the procedure ran on the owner thread.
thread_local std::vector<Seen>* t_seen = nullptr;

// Records every message while recording is on. It answers WM_USER + 50 with twice its wParam, so a
// send of 21 comes back as 42, and passes everything else to DefWindowProc.
LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (t_seen) {
        // CREATESTRUCT lives for the call only: keep what it carries.
        const LPARAM kept =
            message == WM_CREATE
                ? reinterpret_cast<LPARAM>(reinterpret_cast<CREATESTRUCT*>(lParam)->lpCreateParams)
                : lParam;
        t_seen->push_back(Seen{hwnd, message, wParam, kept});
    }
    if (message == WM_USER + 50)
        return static_cast<LRESULT>(wParam * 2);
    return DefWindowProc(hwnd, message, wParam, lParam);
}

LRESULT RefusingProc(HWND, UINT message, WPARAM, LPARAM)
{
    return message == WM_CREATE ? -1 : 0;
}

class WindowMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        WNDCLASS wc{};
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = u"KavroTestWindow";
        RegisterClass(&wc);  // once per process; a second registration just fails
        // Recording starts before CreateWindow, so the WM_CREATE sent during creation is the first
        // entry in m_seen.
        t_seen = &m_seen;
        // The class name is given in lower case while it was registered in mixed case, so this
        // only succeeds if class lookup ignores case.
        m_hwnd = CreateWindow(u"kavrotestwindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                              nullptr);
        ASSERT_NE(m_hwnd, nullptr);
    }
    // Destroys the window if the test left it alive and drains the queue, so posts from one test
    // cannot reach the next test on the same thread. Recording ends last, so a WM_DESTROY sent
    // here still lands in the live m_seen.
    void TearDown() override
    {
        if (IsWindow(m_hwnd))
            DestroyWindow(m_hwnd);
        MSG m;
        while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
        t_seen = nullptr;
    }
    std::vector<Seen> m_seen;
    HWND m_hwnd = nullptr;
};

TEST_F(WindowMessages, CreationSendsWmCreateWithTheParameter)
{
    ASSERT_FALSE(m_seen.empty());
    EXPECT_EQ(m_seen[0].message, WM_CREATE);
    EXPECT_EQ(GetWindowThreadId(m_hwnd), GetCurrentThreadId());
    int marker = 0;
    // Clearing here means the size check below counts only the second window's messages: creating
    // it sends exactly one, WM_CREATE.
    m_seen.clear();
    HWND other = CreateWindow(u"KavroTestWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                              &marker);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, m_hwnd);
    ASSERT_EQ(m_seen.size(), 1u);
    // The last CreateWindow argument, &marker, arrives as lpCreateParams and is what RecordingProc
    // kept.
    EXPECT_EQ(m_seen[0].lParam, reinterpret_cast<LPARAM>(&marker));
    EXPECT_TRUE(DestroyWindow(other));
    // DestroyWindow sends WM_DESTROY synchronously, so it is already the newest entry when the
    // call returns.
    EXPECT_EQ(m_seen.back().message, WM_DESTROY);
    EXPECT_FALSE(IsWindow(other));
}

TEST_F(WindowMessages, UnknownClassAndRefusedCreationFail)
{
    EXPECT_EQ(CreateWindow(u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    WNDCLASS wc{};
    wc.lpfnWndProc = RefusingProc;
    wc.lpszClassName = u"KavroRefusing";
    RegisterClass(&wc);
    // RefusingProc returns -1 from WM_CREATE, which makes CreateWindow return null.
    EXPECT_EQ(CreateWindow(u"KavroRefusing", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                           nullptr),
              nullptr);
    // The same name in upper case counts as a duplicate, so registration is case-insensitive.
    wc.lpszClassName = u"KAVROREFUSING";
    EXPECT_EQ(RegisterClass(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
}

TEST_F(WindowMessages, PostedMessagesAreDispatchedInOrder)
{
    m_seen.clear();
    for (WPARAM i = 0; i < 5; ++i)
        ASSERT_TRUE(PostMessage(m_hwnd, WM_USER + 1, i, static_cast<LPARAM>(100 + i)));
    // The quit request is set after the five posts, yet GetMessage returns all five before it
    // reports WM_QUIT.
    PostQuitMessage(7);
    MSG msg;
    BOOL r;
    // The loop stops on 0 (WM_QUIT) as well as on -1. The quit message is still returned in msg,
    // with the exit code 7 in wParam.
    while ((r = GetMessage(&msg, nullptr, 0, 0)) > 0)
        DispatchMessage(&msg);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    ASSERT_EQ(m_seen.size(), 5u);
    for (WPARAM i = 0; i < 5; ++i) {
        EXPECT_EQ(m_seen[i].hwnd, m_hwnd);
        EXPECT_EQ(m_seen[i].wParam, i);
        EXPECT_EQ(m_seen[i].lParam, static_cast<LPARAM>(100 + i));
    }
}

TEST_F(WindowMessages, PeekFiltersByRangeAndCanLeaveTheMessage)
{
    PostMessage(m_hwnd, WM_USER + 1, 1, 0);
    PostMessage(m_hwnd, WM_USER + 9, 9, 0);
    MSG msg;
    // The range WM_USER + 5 to WM_USER + 10 skips the earlier WM_USER + 1. PM_NOREMOVE leaves
    // WM_USER + 9 queued, so the next peek, filtered to m_hwnd, finds it again.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_USER + 5, WM_USER + 10, PM_NOREMOVE));
    EXPECT_EQ(msg.wParam, 9u);
    ASSERT_TRUE(PeekMessage(&msg, m_hwnd, WM_USER + 5, WM_USER + 10, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 9u);
    EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_USER + 5, WM_USER + 10, PM_REMOVE));
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

// Several threads post into one queue: nothing is lost and each thread's messages
// keep their order.
TEST_F(WindowMessages, PostFromSeveralThreadsIntoOneQueue)
{
    // 4 threads × 500 posts = 2000 messages, received while the posters are still running.
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(PostMessage(m_hwnd, WM_USER + 2, static_cast<WPARAM>(t),
                                        static_cast<LPARAM>(i)));
        });
    // next[t] is the lParam expected next from thread t; it starts at 0 on first use. Threads may
    // interleave freely, but within a thread the counts must arrive 0, 1, 2, and so on.
    std::map<WPARAM, LPARAM> next;
    int received = 0;
    MSG msg;
    while (received < kThreads * kEach) {
        ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
        ASSERT_EQ(msg.message, WM_USER + 2);
        ASSERT_EQ(msg.lParam, next[msg.wParam]) << "thread " << msg.wParam;
        ++next[msg.wParam];
        ++received;
    }
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[static_cast<WPARAM>(t)], kEach);
    // After exactly 2000 messages the queue must be empty, so no post was duplicated.
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
}

TEST_F(WindowMessages, SendFromAnotherThreadRunsOnTheOwner)
{
    const DWORD owner = GetCurrentThreadId();
    std::atomic<LRESULT> result{0};
    // SendMessage blocks the sender until the owner handles the message. The post runs only after
    // the send returns, so when the owner later sees WM_USER + 3, the sent message has already
    // been handled.
    std::thread sender([&] {
        result = SendMessage(m_hwnd, WM_USER + 50, 21, 0);
        PostMessage(m_hwnd, WM_USER + 3, 0, 0);
    });
    // Clearing before GetMessage is enough even if the sender has already started, because the
    // sent message is only handled inside this thread's GetMessage.
    m_seen.clear();
    MSG msg;
    ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);  // the sent message is handled inside
    EXPECT_EQ(msg.message, WM_USER + 3);
    sender.join();
    EXPECT_EQ(result.load(), 42);
    ASSERT_EQ(m_seen.size(), 1u);  // recorded on this thread, so it ran here
    EXPECT_EQ(m_seen[0].message, WM_USER + 50);
    EXPECT_EQ(GetWindowThreadId(m_hwnd), owner);
    EXPECT_EQ(SendMessage(m_hwnd, WM_USER + 50, 5, 0), 10);  // same thread: direct
}

TEST_F(WindowMessages, DestroyedWindowRefusesPostsAndDropsItsQueue)
{
    // The pending post is dropped together with the window, so the peek below finds nothing.
    PostMessage(m_hwnd, WM_USER + 4, 0, 0);
    ASSERT_TRUE(DestroyWindow(m_hwnd));
    MSG msg;
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PostMessage(m_hwnd, WM_USER + 4, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // A failed SetWindowLongPtr returns 0 and sets the last error, like the failed post above.
    EXPECT_EQ(SetWindowLongPtr(m_hwnd, GWL_USERDATA, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // Filtering on a dead handle makes GetMessage return -1 instead of blocking.
    EXPECT_EQ(GetMessage(&msg, m_hwnd, 0, 0), -1);
}

TEST_F(WindowMessages, WindowsOfAnEndedThreadAreGone)
{
    HWND theirs = nullptr;
    DWORD tid = 0;
    // The thread ends without destroying its window; ending the thread removes the window, and its
    // id is no longer a valid PostThreadMessage target.
    std::thread t([&] {
        theirs = CreateWindow(u"KavroTestWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                              nullptr);
        tid = GetCurrentThreadId();
        // Only the owner may destroy or dispatch its window.
    });
    t.join();
    ASSERT_NE(theirs, nullptr);
    EXPECT_FALSE(IsWindow(theirs));
    EXPECT_FALSE(PostMessage(theirs, WM_USER, 0, 0));
    EXPECT_FALSE(PostThreadMessage(tid, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(WindowMessages, ThreadMessagesAndUserData)
{
    ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_APP + 1, 3, 4));
    MSG msg;
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    // A thread message has no window, and DispatchMessage returns 0 for it.
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_EQ(msg.message, WM_APP + 1);
    EXPECT_EQ(DispatchMessage(&msg), 0);
    // The first set returns the previous value, which starts at 0.
    EXPECT_EQ(SetWindowLongPtr(m_hwnd, GWL_USERDATA, 1234), 0);
    EXPECT_EQ(GetWindowLongPtr(m_hwnd, GWL_USERDATA), 1234);
    // WM_CLOSE's default handling destroys the window.
    PostMessage(m_hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    DispatchMessage(&msg);
    EXPECT_FALSE(IsWindow(m_hwnd));
}

}  // namespace
