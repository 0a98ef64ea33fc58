// The "EDIT" control on a UI thread through the driver: typing and the caret keys,
// passwords drawn as stars, read-only fields, the limit, multi-line wrapping and
// scrolling, the colours asked of the parent, taps taking the focus, EN_CHANGE and
// the keys handed on to the parent.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "Platform/Gui/Edit.h"
#include "UiDriver.h"

using namespace plat;
using kavro::test::UiDriver;

namespace {

// The ids are passed as the HMENU of the two child edits.
constexpr INT kFirstId = 301;
constexpr INT kSecondId = 302;
// Two different colours, so a test can tell whether WM_CTLCOLOREDIT or WM_CTLCOLORSTATIC set the
// colour of the drawn text.
constexpr COLORREF kEditText = RGB(200, 0, 0);
constexpr COLORREF kStaticText = RGB(0, 0, 200);

// What the host window saw, written on the UI thread, read by the test at idle.
std::atomic<int> g_askedEdit{0};
// The counters are atomic because HostProc updates them on the UI thread while the test thread
// reads them.
std::atomic<int> g_askedStatic{0};
std::atomic<int> g_changes{0};
// Guards g_parentKeys, which is written on the UI thread and read by the test.
std::mutex g_keysMutex;
std::vector<WPARAM> g_parentKeys;
// The test sets this before it starts a UiDriver; HostMain reads it on the UI thread when it
// creates the first edit, so changing it later has no effect on that window.
DWORD g_firstStyle = 0;
// Set on the UI thread by HostMain; the test uses the handles once WaitIdle has returned.
HWND g_host = nullptr;
HWND g_first = nullptr;
HWND g_second = nullptr;

LRESULT HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    // Per the tests, a writable edit asks for WM_CTLCOLOREDIT and a read-only one for
    // WM_CTLCOLORSTATIC; each handler sets the text colour on the given DC and returns the white
    // stock brush.
    case WM_CTLCOLOREDIT:
        ++g_askedEdit;
        SetTextColor(reinterpret_cast<HDC>(wParam), kEditText);
        return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
    case WM_CTLCOLORSTATIC:
        ++g_askedStatic;
        SetTextColor(reinterpret_cast<HDC>(wParam), kStaticText);
        return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
    case WM_COMMAND:
        // Only EN_CHANGE is counted; other notifications are ignored.
        if (HIWORD(wParam) == EN_CHANGE)
            ++g_changes;
        return 0;
    // Keys the edit does not use reach the host as WM_KEYDOWN carrying their key code.
    case WM_KEYDOWN: {
        std::lock_guard<std::mutex> lock(g_keysMutex);
        g_parentKeys.push_back(wParam);
        return 0;
    }
    default:
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

void HostMain()
{
    // Every test starts a new UiDriver, which runs HostMain again, so the class is registered only
    // once for the whole process.
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASS wc{};
        wc.lpfnWndProc = HostProc;
        wc.lpszClassName = u"EditHost";
        RegisterClass(&wc);
    });
    g_host = CreateWindow(u"EditHost", u"Host", WS_VISIBLE, CW_USEDEFAULT, 0, 0, 0, nullptr, nullptr,
                          nullptr, nullptr);
    // The first edit is 60 pixels high when multi-line and 24 otherwise, with the style picked by
    // the test.
    g_first = CreateWindow(u"EDIT", u"", WS_CHILD | WS_VISIBLE | WS_BORDER | g_firstStyle, 10, 10, 200,
                           (g_firstStyle & ES_MULTILINE) ? 60 : 24, g_host,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(kFirstId)), nullptr, nullptr);
    g_second = CreateWindow(u"EDIT", u"", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 150, 200, 24, g_host,
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(kSecondId)), nullptr, nullptr);
    // The focus starts in the first edit, so typing goes there; several tests check this before
    // typing.
    SetForegroundWindow(g_host);
    SetFocus(g_first);
    MSG m;
    // The loop ends when GetMessage returns 0 or -1; destroying the host then destroys both edits
    // with it.
    while (GetMessage(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    DestroyWindow(g_host);
}

std::u16string TextOf(HWND edit)
{
    // WM_GETTEXT returns the number of units it copied; the buffer holds at most 255 of them plus
    // the terminator.
    char16_t buffer[256] = {};
    const auto n = SendMessage(edit, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(buffer));
    return std::u16string(buffer, static_cast<size_t>(n));
}

std::pair<DWORD, DWORD> Selection(HWND edit)
{
    // 99 is a marker: if EM_GETSEL left the values untouched, the result is (99, 99) and not a
    // plausible caret.
    DWORD from = 99, to = 99;
    SendMessage(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    return {from, to};
}

// The texts the frame shows inside a window's rectangle.
std::vector<TextRecord> TextsIn(UiDriver& ui, HWND hwnd)
{
    RECT r{};
    GetWindowRect(hwnd, &r);
    std::vector<TextRecord> in;
    for (const TextRecord& t : ui.Texts()) {
        // A record is kept when its top-left corner lies inside the window's rectangle, with one
        // pixel of slack on the left and top edges.
        if (t.rect.left >= r.left - 1 && t.rect.top >= r.top - 1 && t.rect.left < r.right &&
            t.rect.top < r.bottom)
            in.push_back(t);
    }
    return in;
}

class EditTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registers the classes the controls use, "EDIT" among them, before any host window is
        // created.
        ASSERT_TRUE(RegisterControlClasses());
        // Reset because the globals keep their values from earlier tests and earlier drivers.
        g_askedEdit = 0;
        g_askedStatic = 0;
        g_changes = 0;
        g_firstStyle = 0;
        std::lock_guard<std::mutex> lock(g_keysMutex);
        g_parentKeys.clear();
    }
};

// One step of a typing case: text typed, or a key pressed.
struct Step {
    // A non-null type means "type this text"; otherwise key is pressed.
    const char16_t* type;
    WPARAM key;
};

struct TypingCase {
    const char* name;
    std::vector<Step> steps;
    std::u16string text;
    // The expected caret, checked as an empty selection starting and ending there.
    DWORD caret;
};

TEST_F(EditTest, TypingAndCaretKeys)
{
    // Offsets count UTF-16 units: in "a\U0001F600b", Left stops before "b" at 3, and Backspace
    // removes the whole pair, leaving "ab" with the caret at 1.
    const std::vector<TypingCase> cases = {
        {"insert in the middle", {{u"hello", 0}, {nullptr, device::VK_LEFT}, {nullptr, device::VK_LEFT}, {u"X", 0}},
         u"helXlo", 4},
        {"home then delete", {{u"abc", 0}, {nullptr, device::VK_HOME}, {nullptr, device::VK_DELETE}}, u"bc", 0},
        {"backspace after right", {{u"abc", 0}, {nullptr, device::VK_HOME}, {nullptr, device::VK_RIGHT},
                                    {nullptr, device::VK_BACK}}, u"bc", 0},
        {"backspace at the end", {{u"ab", 0}, {nullptr, device::VK_END}, {nullptr, device::VK_BACK}}, u"a", 1},
        {"backspace at the start", {{u"ab", 0}, {nullptr, device::VK_HOME}, {nullptr, device::VK_BACK}}, u"ab", 0},
        {"delete at the end", {{u"ab", 0}, {nullptr, device::VK_DELETE}}, u"ab", 2},
        {"a surrogate pair is one character",
         {{u"a\U0001F600b", 0}, {nullptr, device::VK_LEFT}, {nullptr, device::VK_BACK}}, u"ab", 1},
        {"left over a pair", {{u"a\U0001F600", 0}, {nullptr, device::VK_LEFT}, {u"X", 0}}, u"aX\U0001F600", 2},
        {"control characters are ignored", {{u"a\tb\x01", 0}}, u"ab", 2},
        {"enter is no text in one line", {{u"a", 0}, {nullptr, device::VK_RETURN}, {u"b", 0}}, u"ab", 2},
    };
    for (const TypingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new driver for each case gives every case empty edits and a new host.
        UiDriver ui(HostMain);
        ASSERT_TRUE(ui.WaitIdle());
        ASSERT_EQ(ui.Focus(), g_first);
        for (const Step& step : c.steps) {
            if (step.type)
                ui.Type(step.type);
            else
                ui.Key(step.key);
        }
        EXPECT_EQ(TextOf(g_first), c.text);
        EXPECT_EQ(Selection(g_first), std::make_pair(c.caret, c.caret));
        // The length counts UTF-16 units, so a surrogate pair counts as two.
        EXPECT_EQ(SendMessage(g_first, WM_GETTEXTLENGTH, 0, 0), static_cast<LRESULT>(c.text.size()));
    }
}

TEST_F(EditTest, ChangesAreReportedAndTheShownTextFollows)
{
    UiDriver ui(HostMain);
    ASSERT_TRUE(ui.WaitIdle());
    ui.Type(u"Inbox");
    // Typing gives one EN_CHANGE per character, so "Inbox" gives five.
    EXPECT_EQ(g_changes, 5);
    ui.Key(device::VK_LEFT);
    ui.Key(device::VK_HOME);
    EXPECT_EQ(g_changes, 5);  // caret moves change nothing
    // WM_SETTEXT counts as one more change and puts the caret back at 0.
    SendMessage(g_first, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"Sent items"));
    // Waiting for idle lets the new text be painted before the frame's texts are read.
    ASSERT_TRUE(ui.WaitIdle());
    EXPECT_EQ(g_changes, 6);
    EXPECT_EQ(Selection(g_first), std::make_pair(DWORD{0}, DWORD{0}));
    const auto shown = TextsIn(ui, g_first);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"Sent items");
    // The colours came from the parent.
    EXPECT_GT(g_askedEdit, 0);
    EXPECT_EQ(g_askedStatic, 0);
    EXPECT_EQ(shown[0].color, kEditText);
}

TEST_F(EditTest, SelectionIsReplacedByTyping)
{
    UiDriver ui(HostMain);
    ASSERT_TRUE(ui.WaitIdle());
    ui.Type(u"first second");
    // An end of -1 selects to the end of the text, here offset 12, the length of "first second".
    SendMessage(g_first, EM_SETSEL, 6, -1);
    EXPECT_EQ(Selection(g_first), std::make_pair(DWORD{6}, DWORD{12}));
    ui.Type(u"third");
    EXPECT_EQ(TextOf(g_first), u"first third");
    SendMessage(g_first, EM_SETSEL, 0, 5);
    ui.Key(device::VK_DELETE);
    EXPECT_EQ(TextOf(g_first), u" third");
    // A selection end inside a surrogate pair is moved to the pair's start.
    SendMessage(g_first, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"\U0001F600"));
    SendMessage(g_first, EM_SETSEL, 0, 1);
    // The end at 1 lies inside the pair and moves back to 0, so the selection becomes empty.
    EXPECT_EQ(Selection(g_first), std::make_pair(DWORD{0}, DWORD{0}));
}

TEST_F(EditTest, PasswordIsDrawnAndRecordedAsStars)
{
    g_firstStyle = ES_PASSWORD;
    UiDriver ui(HostMain);
    ASSERT_TRUE(ui.WaitIdle());
    // Six characters in seven UTF-16 units; the stored text keeps all of them.
    ui.Type(u"s3cr\U0001F600t");
    EXPECT_EQ(TextOf(g_first), u"s3cr\U0001F600t");
    const auto shown = TextsIn(ui, g_first);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, u"******");  // one star per character, the pair included
    // No text drawn anywhere in the frame may contain the start of the password.
    for (const TextRecord& t : ui.Texts())
        EXPECT_EQ(t.text.find(u"s3cr"), std::u16string::npos);
}

TEST_F(EditTest, ReadOnlyMovesTheCaretAndChangesNothing)
{
    g_firstStyle = ES_READONLY;
    UiDriver ui(HostMain);
    ASSERT_TRUE(ui.WaitIdle());
    SendMessage(g_first, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"fixed"));
    ASSERT_TRUE(ui.WaitIdle());
    // Counted after WM_SETTEXT, so only the keys pressed below are compared.
    const int changes = g_changes;
    ui.Key(device::VK_END);
    ui.Type(u"more");
    ui.Key(device::VK_BACK);
    ui.Key(device::VK_HOME);
    ui.Key(device::VK_DELETE);
    EXPECT_EQ(TextOf(g_first), u"fixed");
    // End and Home still move the caret, which ends at 0.
    EXPECT_EQ(Selection(g_first), std::make_pair(DWORD{0}, DWORD{0}));
    EXPECT_EQ(g_changes, changes);
    EXPECT_GT(g_askedStatic, 0);
    const auto shown = TextsIn(ui, g_first);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].color, kStaticText);
    // Made writable again, it takes typing.
    SendMessage(g_first, EM_SETREADONLY, 0, 0);
    ui.Type(u"!");
    EXPECT_EQ(TextOf(g_first), u"!fixed");
}

TEST_F(EditTest, LimitRefusesWhatDoesNotFit)
{
    UiDriver ui(HostMain);
    ASSERT_TRUE(ui.WaitIdle());
    EXPECT_EQ(SendMessage(g_first, EM_GETLIMITTEXT, 0, 0), static_cast<LRESULT>(kEditDefaultLimit));
    SendMessage(g_first, EM_LIMITTEXT, 4, 0);
    ui.Type(u"abcdef");
    EXPECT_EQ(TextOf(g_first), u"abcd");
    ui.Key(device::VK_BACK);
    ui.Key(device::VK_BACK);
    // After two backspaces "ab" remains; "x" fits as the third unit, but the pair would need two
    // more units against a limit of 4.
    ui.Type(u"x\U0001F600");  // the pair does not fit after "abx": refused whole
    EXPECT_EQ(TextOf(g_first), u"abx");
    ui.Type(u"y");
    EXPECT_EQ(TextOf(g_first), u"abxy");
    // A limit of 0 sets the maximum limit.
    SendMessage(g_first, EM_LIMITTEXT, 0, 0);
    EXPECT_EQ(SendMessage(g_first, EM_GETLIMITTEXT, 0, 0), static_cast<LRESULT>(kEditMaximumLimit));
}

TEST_F(EditTest, MultiLineWrapsScrollsAndMovesByLines)
{
    g_firstStyle = ES_MULTILINE | WS_VSCROLL;
    UiDriver ui(HostMain);
    ASSERT_TRUE(ui.WaitIdle());
    // This line is 71 characters long and wraps within the 200-pixel width.
    ui.Type(u"one two three four five six seven eight nine ten eleven twelve thirteen");
    ui.Key(device::VK_RETURN);
    ui.Type(u"last");
    const auto lines = SendMessage(g_first, EM_GETLINECOUNT, 0, 0);
    // At least two wrapped rows of the long line plus the row for "last".
    EXPECT_GE(lines, 3);
    // The caret's line (the last) is visible: the view scrolled down.
    EXPECT_GT(SendMessage(g_first, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    bool lastShown = false;
    for (const TextRecord& t : TextsIn(ui, g_first)) {
        lastShown = lastShown || t.text == u"last";
        EXPECT_EQ(t.text.find(u"one two"), std::u16string::npos);  // scrolled out
    }
    EXPECT_TRUE(lastShown);
    // Up to the first line scrolls back; Down/Up never reach the parent here.
    for (LRESULT i = 0; i < lines; ++i)
        ui.Key(device::VK_UP);
    EXPECT_EQ(SendMessage(g_first, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    ui.Key(device::VK_HOME);
    EXPECT_EQ(Selection(g_first), std::make_pair(DWORD{0}, DWORD{0}));
    ui.Key(device::VK_DOWN);
    // An offset above 0 and below 70 lies inside the first typed line, so Down moved to a wrapped
    // row and not to the line after the Enter.
    const DWORD secondLine = Selection(g_first).first;
    EXPECT_GT(secondLine, 0u);
    EXPECT_LT(secondLine, 70u);
    std::lock_guard<std::mutex> lock(g_keysMutex);
    EXPECT_TRUE(g_parentKeys.empty());
    // In a multi-line edit, Enter inserted "\n" before "last".
    EXPECT_NE(TextOf(g_first).find(u"\nlast"), std::u16string::npos);
}

TEST_F(EditTest, TapGivesTheFocusAndPlacesTheCaret)
{
    UiDriver ui(HostMain);
    ASSERT_TRUE(ui.WaitIdle());
    SendMessage(g_second, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"server"));
    RECT r{};
    GetWindowRect(g_second, &r);
    // The tap is 2 pixels inside the left edge and halfway down the 24-pixel height.
    ui.Tap(r.left + 2, r.top + 12);  // left of the first character
    EXPECT_EQ(ui.Focus(), g_second);
    EXPECT_EQ(Selection(g_second), std::make_pair(DWORD{0}, DWORD{0}));
    ui.Type(u"my");
    EXPECT_EQ(TextOf(g_second), u"myserver");
    // The first edit is unchanged, because typing follows the focus.
    EXPECT_EQ(TextOf(g_first), u"");
    ui.Tap(r.right - 4, r.top + 12);  // right of the last one
    // 8 is the length of "myserver".
    EXPECT_EQ(Selection(g_second), std::make_pair(DWORD{8}, DWORD{8}));
}

TEST_F(EditTest, KeysItDoesNotUseGoToTheParent)
{
    UiDriver ui(HostMain);
    ASSERT_TRUE(ui.WaitIdle());
    ui.Type(u"a");
    for (WPARAM key : {device::VK_DOWN, device::VK_UP, device::VK_RETURN, device::VK_LEFT, device::VK_ESCAPE})
        ui.Key(key);
    std::lock_guard<std::mutex> lock(g_keysMutex);
    // In a one-line edit, Down, Up, Return and Escape are handed to the parent; Left moves the
    // caret, so it is missing from the list.
    EXPECT_EQ(g_parentKeys, (std::vector<WPARAM>{device::VK_DOWN, device::VK_UP, device::VK_RETURN,
                                                 device::VK_ESCAPE}));
}

}  // namespace
