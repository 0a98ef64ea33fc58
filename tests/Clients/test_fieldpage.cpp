// CFieldPage in the main window on a UI thread through the driver: only the fields
// that fit are shown, the page scrolls by whole fields with the focus (keys handed on
// by the edit controls, taps in the bands and on labels), password fields show stars
// and read-only fields refuse typing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "BaseWnd.h"
#include "FieldPage.h"
#include "Platform/Gui/Edit.h"
#include "UiDriver.h"

using namespace kavro;
using namespace plat;
using kavro::test::UiDriver;

namespace {

constexpr int kPageScreen = 34;

struct FieldSpec {
    const char16_t* label;
    const char16_t* preset;
    int check;
};
std::vector<FieldSpec> g_specs;

CBaseWnd* g_wnd = nullptr;

LRESULT MainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CScreen* screen = g_wnd ? g_wnd->CurrentScreen() : nullptr;
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        if (g_wnd)
            g_wnd->OnPaint(dc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_KEYDOWN:
        if (screen)
            screen->Key(wParam);
        return 0;
    case WM_LBUTTONDOWN:
        if (screen)
            screen->Tap(POINT{static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lParam))),
                              static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(lParam)))});
        return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        if (g_wnd)
            return reinterpret_cast<LRESULT>(
                g_wnd->OnControlColor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam)));
        return 0;
    default:
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

class TestPage : public CFieldPage {
public:
    explicit TestPage(CBaseWnd* owner) : CFieldPage(owner) { SetTitle(u"Account"); }
    void Create() override
    {
        for (const FieldSpec& f : g_specs)
            AddField(f.label, f.preset, f.check);
    }
};

void MainLoop()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS wc{};
        wc.lpfnWndProc = MainProc;
        wc.lpszClassName = u"FieldPageTest";
        RegisterClass(&wc);
    });
    HWND hwnd = CreateWindow(u"FieldPageTest", u"Kavro", WS_VISIBLE, CW_USEDEFAULT, 0, 0, 0, nullptr,
                             nullptr, nullptr, nullptr);
    SetForegroundWindow(hwnd);
    auto resources = std::make_unique<CResources>(kGraphicsLibrary);
    auto wnd = std::make_unique<CBaseWnd>(nullptr, resources.get());
    wnd->Attach(hwnd);
    g_wnd = wnd.get();
    RegisterScreenFactory(kPageScreen, [](CBaseWnd* owner) { return new TestPage(owner); });
    wnd->ShowScreen(kPageScreen);
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    g_wnd = nullptr;
    wnd.reset();  // the page and its edit controls go with the main window object
    DestroyWindow(hwnd);
}

// Reads the page's state on the UI thread's behalf: the thread is idle (the driver
// waited), so nothing changes underneath.
CFieldPage* Page()
{
    return g_wnd ? dynamic_cast<CFieldPage*>(g_wnd->CurrentScreen()) : nullptr;
}

std::vector<FieldSpec> Fields(int n)
{
    static const char16_t* labels[] = {u"Email", u"Password", u"Incoming Mail Server", u"Port Number",
                                       u"Outgoing Mail Server", u"Incoming Server Username",
                                       u"Outgoing Server Username", u"Outgoing Server Password"};
    std::vector<FieldSpec> specs;
    for (int i = 0; i < n; ++i)
        specs.push_back({labels[i], u"", kCheckNonEmpty});
    return specs;
}

class FieldPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetApplicationDirectory(std::filesystem::path(KAVRO_GRAPHICS_PACK).parent_path().string());
        ClearScreenFactories();
    }
    void TearDown() override
    {
        ClearScreenFactories();
        SetApplicationDirectory("");
    }
};

struct FitCase {
    LONG width;
    LONG height;
    int fields;
    int visible;  // the fields the work area holds below the title bar
    bool allFit;
};

TEST_F(FieldPageTest, OnlyTheFieldsThatFitAreShown)
{
    // 240 x 320: 268 px of work area, a 58 px title bar, fields of 18 + 22 + 6 px.
    // 480 x 800: 696 px, a 99 px title bar, fields of 32 + 40 + 10 px.
    const std::vector<FitCase> cases = {
        {240, 320, 4, 4, true},
        {240, 320, 6, 4, false},
        {480, 800, 7, 7, true},
        {480, 800, 8, 7, false},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " with " +
                     std::to_string(c.fields));
        g_specs = Fields(c.fields);
        UiDriver ui(MainLoop, c.width, c.height);
        ASSERT_TRUE(ui.WaitIdle());
        CFieldPage* page = Page();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->FieldCount(), c.fields);
        EXPECT_EQ(page->VisibleFields(), c.visible);
        EXPECT_EQ(page->AllFit(), c.allFit);
        EXPECT_FALSE(page->UpArrowShown());
        EXPECT_EQ(page->DownArrowShown(), !c.allFit);
        for (int i = 0; i < c.fields; ++i) {
            EXPECT_EQ(IsWindowVisible(page->Field(i).edit), i < c.visible) << i;
            EXPECT_EQ(ui.FindText(g_specs[static_cast<size_t>(i)].label), i < c.visible) << i;
        }
        EXPECT_EQ(ui.Focus(), page->Field(0).edit);
        ui.Snapshot("fieldpage-" + std::to_string(c.width) + "-" + std::to_string(c.fields));
    }
}

TEST_F(FieldPageTest, ScrollsByFieldsWithTheFocus)
{
    g_specs = Fields(6);
    UiDriver ui(MainLoop, 240, 320);
    ASSERT_TRUE(ui.WaitIdle());
    CFieldPage* page = Page();
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->VisibleFields(), 4);
    // (key, focused field, first shown field) after each step.
    const std::vector<std::tuple<WPARAM, int, int>> steps = {
        {device::VK_DOWN, 1, 0}, {device::VK_DOWN, 2, 0}, {device::VK_DOWN, 3, 0},
        {device::VK_DOWN, 4, 1}, {device::VK_DOWN, 5, 2}, {device::VK_DOWN, 5, 2},  // stops at the last
        {device::VK_UP, 4, 2},   {device::VK_UP, 3, 2},   {device::VK_UP, 2, 2},
        {device::VK_UP, 1, 1},   {device::VK_UP, 0, 0},   {device::VK_UP, 0, 0},  // and at the first
    };
    int n = 0;
    for (auto [key, focus, first] : steps) {
        SCOPED_TRACE(++n);
        ui.Key(key);
        EXPECT_EQ(page->FocusedField(), focus);
        EXPECT_EQ(ui.Focus(), page->Field(focus).edit);
        EXPECT_EQ(page->FirstVisibleField(), first);
        EXPECT_EQ(page->UpArrowShown(), first > 0);
        EXPECT_EQ(page->DownArrowShown(), first + 4 < 6);
        EXPECT_EQ(ui.FindText(g_specs[static_cast<size_t>(first)].label), true);
        if (first > 0) {
            EXPECT_FALSE(ui.FindText(g_specs[static_cast<size_t>(first - 1)].label));
        }
    }
    // Taps: the bottom band moves down, the top band up, a label focuses its field.
    RECT wr{};
    GetWindowRect(GetParent(page->Field(0).edit), &wr);
    const RECT screen = page->ScreenRect();
    ui.Tap(wr.left + 120, wr.top + screen.bottom - kScrollBand / 2);
    EXPECT_EQ(page->FocusedField(), 1);
    ui.Tap(wr.left + 120, wr.top + screen.top + g_Layouts[2].titleBarHeight + kScrollBand / 2);
    EXPECT_EQ(page->FocusedField(), 0);
    RECT third{};
    GetWindowRect(page->Field(2).edit, &third);
    ui.Tap(third.left + 4, third.top - g_Layouts[2].pageLabelHeight / 2);  // on its label
    EXPECT_EQ(page->FocusedField(), 2);
    EXPECT_EQ(ui.Focus(), page->Field(2).edit);
}

TEST_F(FieldPageTest, TypingGoesToTheFocusedFieldPasswordsShowStarsReadOnlyStays)
{
    g_specs = {{u"Email", u"", kCheckEmail},
               {u"Password", u"old", kCheckPassword},
               {u"Server", u"mail.example.com", kCheckReadOnly}};
    UiDriver ui(MainLoop, 240, 320);
    ASSERT_TRUE(ui.WaitIdle());
    CFieldPage* page = Page();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(ui.FindText(u"***"));  // the preset password, hidden
    EXPECT_FALSE(ui.FindText(u"old"));
    EXPECT_TRUE(ui.FindText(u"mail.example.com"));
    ui.Type(u"me@example.com");
    ui.Key(device::VK_DOWN);
    ui.Key(device::VK_END);
    ui.Type(u"er");
    ui.Key(device::VK_DOWN);
    ui.Type(u"x");
    ui.Key(device::VK_BACK);
    EXPECT_EQ(page->FieldText(0), u"me@example.com");
    EXPECT_EQ(page->FieldText(1), u"older");
    EXPECT_EQ(page->FieldText(2), u"mail.example.com");
    EXPECT_TRUE(ui.FindText(u"*****"));
    EXPECT_FALSE(ui.FindText(u"older"));
    EXPECT_TRUE(ui.FindText(u"me@example.com"));
    EXPECT_EQ(page->FieldText(7), u"");
}

}  // namespace
