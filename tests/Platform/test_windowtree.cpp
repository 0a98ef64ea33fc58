// The window tree on one thread: geometry and the work area, children and control
// ids, z-order, visibility, enabling, activation and focus messages, painting and
// the display-size change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/WindowTree.h"

using namespace plat;

namespace {

// One recorded message for the window-tree tests.
struct Seen {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// A plain global, because every test here runs on one thread. It is set only after SetUp pumps, so
// messages from the display reset are not recorded.
std::vector<Seen>* g_seen = nullptr;

// WM_CREATE is left out, so creation does not fill the message lists.
LRESULT TreeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (g_seen && message != WM_CREATE)
        g_seen->push_back(Seen{hwnd, message, wParam, lParam});
    return DefWindowProc(hwnd, message, wParam, lParam);
}

class WindowTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        WNDCLASS wc{};
        wc.lpfnWndProc = TreeProc;
        wc.lpszClassName = u"TreeTestWindow";
        RegisterClass(&wc);
        // Tests change the display size, so each test starts from 240×320. The pump then delivers
        // the resulting messages before recording begins.
        SetDisplaySize(240, 320);
        Pump();
        g_seen = &m_seen;
    }
    void TearDown() override
    {
        for (HWND h : m_made)
            if (IsWindow(h))
                DestroyWindow(h);
        Pump();
        g_seen = nullptr;
    }
    // For child windows the control id travels in the HMENU argument. Every window is remembered
    // so that TearDown can destroy it.
    HWND Make(DWORD style, INT x, INT y, INT w, INT h, HWND parent = nullptr, INT id = 0,
              LPCWSTR title = u"")
    {
        HWND hwnd = CreateWindow(u"TreeTestWindow", title, style, x, y, w, h, parent,
                                 reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr,
                                 nullptr);
        m_made.push_back(hwnd);
        return hwnd;
    }
    // Dispatches what is there, without waiting.
    void Pump()
    {
        MSG m;
        // The guard caps the loop at 1000 messages in case handlers keep producing new ones.
        for (int guard = 0; guard < 1000 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++guard)
            DispatchMessage(&m);
    }
    std::vector<UINT> Messages(HWND hwnd)
    {
        std::vector<UINT> out;
        for (const Seen& s : m_seen)
            if (s.hwnd == hwnd)
                out.push_back(s.message);
        return out;
    }
    std::vector<Seen> m_seen;
    std::vector<HWND> m_made;
};

// A CW_USEDEFAULT window fills the work area, which loses a band at the top and bottom: 26 for the
// 240 and 320 widths, and 52 for 480 and 800. For example, 320 - 26 = 294, and 800 - 52 = 748.
TEST_F(WindowTree, DefaultPositionIsTheWorkAreaBelowAndAbove480Width)
{
    struct Case {
        LONG w, h;
        RECT expected;
    } cases[] = {
        {240, 320, {0, 26, 240, 294}},
        {320, 240, {0, 26, 320, 214}},
        {480, 800, {0, 52, 480, 748}},
        {800, 480, {0, 52, 800, 428}},
    };
    for (const Case& c : cases) {
        SetDisplaySize(c.w, c.h);
        HWND hwnd = Make(WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT);
        RECT r{};
        ASSERT_TRUE(GetWindowRect(hwnd, &r));
        EXPECT_EQ(r.left, c.expected.left);
        EXPECT_EQ(r.top, c.expected.top);
        EXPECT_EQ(r.right, c.expected.right);
        EXPECT_EQ(r.bottom, c.expected.bottom) << c.w << "x" << c.h;
        RECT work = GetWorkArea();
        EXPECT_EQ(work.bottom, c.expected.bottom);
        DestroyWindow(hwnd);
    }
}

TEST_F(WindowTree, ChildrenByControlIdWithScreenCoordinates)
{
    HWND top = Make(WS_VISIBLE, 10, 20, 100, 100);
    HWND edit = Make(WS_CHILD | WS_VISIBLE, 5, 6, 50, 20, top, 1123);
    EXPECT_EQ(GetDlgItem(top, 1123), edit);
    EXPECT_EQ(GetDlgItem(top, 99), nullptr);
    EXPECT_EQ(GetDlgCtrlID(edit), 1123);
    EXPECT_EQ(GetParent(edit), top);
    RECT r{};
    GetWindowRect(edit, &r);
    // Child position (5,6) plus parent (10,20) gives screen (15,26). The client rect equals the
    // child's full 50×20 size, so client (1,1) maps to screen (16,27).
    EXPECT_EQ(r.left, 15);
    EXPECT_EQ(r.top, 26);
    GetClientRect(edit, &r);
    EXPECT_EQ(r.right, 50);
    EXPECT_EQ(r.bottom, 20);
    POINT p{1, 1};
    ClientToScreen(edit, &p);
    EXPECT_EQ(p.x, 16);
    EXPECT_EQ(p.y, 27);
    // The class name keeps the case it was registered with.
    EXPECT_EQ(WindowClassName(edit), u"TreeTestWindow");
}

TEST_F(WindowTree, ChildrenAreDestroyedFirst)
{
    HWND top = Make(WS_VISIBLE, 0, 0, 10, 10);
    HWND a = Make(WS_CHILD, 0, 0, 1, 1, top, 1);
    HWND b = Make(WS_CHILD, 0, 0, 1, 1, a, 2);
    m_seen.clear();
    ASSERT_TRUE(DestroyWindow(top));
    std::vector<HWND> order;
    for (const Seen& s : m_seen)
        if (s.message == WM_DESTROY)
            order.push_back(s.hwnd);
    // Destruction goes deepest first: grandchild b, then child a, then top.
    EXPECT_EQ(order, (std::vector<HWND>{b, a, top}));
    EXPECT_FALSE(IsWindow(a));
    EXPECT_FALSE(IsWindow(b));
}

TEST_F(WindowTree, ZOrderWalkAndFindWindow)
{
    HWND first = Make(WS_VISIBLE, 0, 0, 10, 10, nullptr, 0, u"First");
    HWND second = Make(WS_VISIBLE, 0, 0, 10, 10, nullptr, 0, u"Second");
    // Newest on top; activation brings a window to the top.
    EXPECT_EQ(GetWindow(second, GW_HWNDFIRST), second);
    EXPECT_EQ(GetWindow(second, GW_HWNDNEXT), first);
    SetForegroundWindow(first);
    // Activating first moves it to the top of the z-order, ahead of the newer window.
    EXPECT_EQ(GetWindow(second, GW_HWNDFIRST), first);
    // Class names match without regard to case; titles are compared as given.
    EXPECT_EQ(FindWindow(u"treetestwindow", u"Second"), second);
    EXPECT_EQ(FindWindow(nullptr, u"First"), first);
    EXPECT_EQ(FindWindow(u"NoSuchClass", nullptr), nullptr);
    WCHAR buf[4];
    // With a buffer of 4, three characters and the terminator fit, and the count excludes the
    // terminator.
    EXPECT_EQ(GetWindowText(second, buf, 4), 3);
    EXPECT_EQ(std::u16string(buf), u"Sec");
}

TEST_F(WindowTree, TapTargetIsTheDeepestVisibleChild)
{
    HWND top = Make(WS_VISIBLE, 0, 26, 240, 268);
    HWND child = Make(WS_CHILD | WS_VISIBLE, 10, 10, 100, 50, top, 1);
    HWND inner = Make(WS_CHILD | WS_VISIBLE, 5, 5, 10, 10, child, 2);
    HWND hidden = Make(WS_CHILD, 150, 10, 50, 50, top, 3);
    struct Case {
        POINT p;
        HWND expected;
    } cases[] = {
        {{16, 42}, inner}, {{50, 60}, child}, {{160, 40}, top}, {{5, 5}, nullptr},
    };
    (void)hidden;
    for (const Case& c : cases)
        EXPECT_EQ(WindowFromPoint(c.p), c.expected) << c.p.x << "," << c.p.y;
}

TEST_F(WindowTree, ShowHideEnableAndAnyShowCommandRestores)
{
    HWND top = Make(0, 0, 0, 10, 10);
    HWND child = Make(WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, top, 1);
    EXPECT_FALSE(IsWindowVisible(child));  // parent hidden
    // ShowWindow returns whether the window was visible before. Command 13 is not SW_HIDE, so it
    // shows the window.
    EXPECT_FALSE(ShowWindow(top, 13));      // any command but SW_HIDE shows
    EXPECT_TRUE(IsWindowVisible(child));
    EXPECT_TRUE(ShowWindow(top, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(top));
    ShowWindow(top, SW_SHOW);
    // EnableWindow returns whether the window was disabled before: false the first time, true when
    // re-enabling.
    EXPECT_FALSE(EnableWindow(top, false));
    EXPECT_FALSE(IsWindowEnabled(child));  // under a disabled parent
    EXPECT_TRUE(EnableWindow(top, true));
    EXPECT_TRUE(IsWindowEnabled(child));
}

TEST_F(WindowTree, ActivationAndFocusMessagesInOrder)
{
    HWND a = Make(WS_VISIBLE, 0, 0, 10, 10);
    HWND b = Make(WS_VISIBLE, 0, 0, 10, 10);
    HWND edit = Make(WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, b, 7);
    SetForegroundWindow(a);
    m_seen.clear();
    ASSERT_TRUE(SetForegroundWindow(b));
    ASSERT_GE(m_seen.size(), 2u);
    // The window losing activation hears first, with WA_INACTIVE and the new window in lParam;
    // then the new window gets WA_ACTIVE.
    EXPECT_EQ(m_seen[0].hwnd, a);
    EXPECT_EQ(m_seen[0].message, WM_ACTIVATE);
    EXPECT_EQ(LOWORD(m_seen[0].wParam), WA_INACTIVE);
    EXPECT_EQ(m_seen[0].lParam, reinterpret_cast<LPARAM>(b));
    EXPECT_EQ(m_seen[1].hwnd, b);
    EXPECT_EQ(LOWORD(m_seen[1].wParam), WA_ACTIVE);
    EXPECT_EQ(GetForegroundWindow(), b);
    EXPECT_EQ(GetFocus(), b);  // the activated window takes the focus

    m_seen.clear();
    // SetFocus returns the previous focus. The old focus gets WM_KILLFOCUS naming the new one
    // before the new one gets WM_SETFOCUS.
    EXPECT_EQ(SetFocus(edit), b);
    ASSERT_EQ(m_seen.size(), 2u);
    EXPECT_EQ(m_seen[0].hwnd, b);
    EXPECT_EQ(m_seen[0].message, WM_KILLFOCUS);
    EXPECT_EQ(m_seen[0].wParam, reinterpret_cast<WPARAM>(edit));
    EXPECT_EQ(m_seen[1].hwnd, edit);
    EXPECT_EQ(m_seen[1].message, WM_SETFOCUS);
    EXPECT_EQ(KeyTarget(), edit);
    EnableWindow(edit, false);
    EXPECT_EQ(KeyTarget(), nullptr);  // a disabled window gets no keys
    EnableWindow(edit, true);
    SetFocus(nullptr);
    EXPECT_EQ(KeyTarget(), b);  // no focus: the active window
}

TEST_F(WindowTree, PaintComesWhenNothingElseIsQueuedAndStopsWhenValidated)
{
    HWND top = Make(WS_VISIBLE, 0, 0, 100, 100);
    Pump();
    RECT r{};
    EXPECT_FALSE(GetUpdateRect(top, &r, false));
    RECT part{10, 10, 20, 20};
    InvalidateRect(top, &part, false);
    RECT more{15, 5, 30, 12};
    InvalidateRect(top, &more, false);
    // The update region accumulates as the union: (10,10,20,20) and (15,5,30,12) give
    // (10,5,30,20).
    ASSERT_TRUE(GetUpdateRect(top, &r, false));
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.top, 5);
    EXPECT_EQ(r.right, 30);
    EXPECT_EQ(r.bottom, 20);
    PostMessage(top, WM_USER + 1, 0, 0);
    MSG m;
    // The post comes out first even though the invalidation happened earlier: WM_PAINT waits until
    // nothing else is queued.
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 1u);
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_PAINT);
    DispatchMessage(&m);  // DefWindowProc validates
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    // A hidden window gets no paint; showing it paints it whole.
    ShowWindow(top, SW_HIDE);
    InvalidateRect(top, nullptr, false);
    EXPECT_FALSE(PeekMessage(&m, nullptr, WM_PAINT, WM_PAINT, PM_NOREMOVE));
    ShowWindow(top, SW_SHOW);
    // Showing the window again makes its whole client area invalid, so right is the full width of
    // 100.
    ASSERT_TRUE(GetUpdateRect(top, &r, false));
    EXPECT_EQ(r.right, 100);
    m_seen.clear();
    // UpdateWindow delivers WM_PAINT directly, without going through the queue, and leaves nothing
    // invalid.
    UpdateWindow(top);
    EXPECT_EQ(Messages(top), std::vector<UINT>{WM_PAINT});
    EXPECT_FALSE(GetUpdateRect(top, &r, false));
}

TEST_F(WindowTree, AParentInvalidatedAfterItsChildPaintsBeforeIt)
{
    HWND top = Make(WS_VISIBLE, 0, 0, 100, 100);
    HWND child = Make(WS_VISIBLE | WS_CHILD, 10, 10, 50, 20, top, 7);
    Pump();
    // The child first (typing into it), then the parent under it (a new layout): the
    // parent must paint first, or its fill would cover the child's new drawing.
    InvalidateRect(child, nullptr, false);
    RECT overChild{0, 0, 100, 40};
    InvalidateRect(top, &overChild, false);
    m_seen.clear();
    Pump();
    std::vector<HWND> painted;
    for (const Seen& seen : m_seen)
        if (seen.message == WM_PAINT)
            painted.push_back(seen.hwnd);
    // The child was invalidated first, yet the parent paints before it.
    EXPECT_EQ(painted, (std::vector<HWND>{top, child}));
}

TEST_F(WindowTree, RotationResizesFullWindowsThenBroadcastsTheSettingChange)
{
    // A CW_USEDEFAULT x makes this window follow the work area; small has explicit geometry and
    // keeps it.
    HWND full = Make(WS_VISIBLE, CW_USEDEFAULT, 0, 0, 0);
    HWND small = Make(WS_VISIBLE, 0, 30, 50, 50);
    Pump();
    m_seen.clear();
    SetDisplaySize(320, 240);
    Pump();
    RECT r{};
    GetWindowRect(full, &r);
    EXPECT_EQ(r.right, 320);
    // On a 320×240 display the work area ends at 240 - 26 = 214.
    EXPECT_EQ(r.bottom, 214);
    GetWindowRect(small, &r);
    EXPECT_EQ(r.right, 50);
    const std::vector<UINT> seen = Messages(full);
    auto size = std::find(seen.begin(), seen.end(), WM_SIZE);
    auto setting = std::find(seen.begin(), seen.end(), WM_SETTINGCHANGE);
    ASSERT_NE(size, seen.end());
    ASSERT_NE(setting, seen.end());
    // The full window is resized first and only then told about the setting change. The small
    // window gets the change once but no WM_SIZE.
    EXPECT_LT(size, setting);
    const std::vector<UINT> smallSeen = Messages(small);
    EXPECT_EQ(std::count(smallSeen.begin(), smallSeen.end(), WM_SIZE), 0);
    EXPECT_EQ(std::count(smallSeen.begin(), smallSeen.end(), WM_SETTINGCHANGE), 1);
}

TEST_F(WindowTree, TranslateAddsCharForBackspaceAndReturnOnly)
{
    HWND top = Make(WS_VISIBLE, 0, 0, 10, 10);
    Pump();
    struct Case {
        WPARAM key;
        bool translated;
    } cases[] = {{8, true}, {13, true}, {37, false}, {65, false}};
    for (const Case& c : cases) {
        MSG down{top, WM_KEYDOWN, c.key, 0, 0, {0, 0}};
        EXPECT_EQ(TranslateMessage(&down) != FALSE, c.translated);
        MSG m;
        const bool got = PeekMessage(&m, nullptr, 0, 0, PM_REMOVE) != FALSE;
        EXPECT_EQ(got, c.translated);
        if (got) {
            EXPECT_EQ(m.message, WM_CHAR);
            EXPECT_EQ(m.wParam, c.key);
        }
    }
}

}  // namespace
