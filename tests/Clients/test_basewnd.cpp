// The main window object's rules on one thread with a real window: showing screens
// through the factory catalogue (previous screen, deletion, failing factory, the menu
// bar with its panel-button rule and Back override), the display change, painting
// order with the shared background and the overlay, the colour answer of control
// 1123, the image lookup through a resource pack, and row images decoded once per
// layout.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "BaseWnd.h"
#include "Platform/DeviceRoot.h"
#include "Platform/ResourcePack.h"
#include "Platform/Shell.h"

using namespace kavro;
using namespace plat;

namespace {

// Gives the test windows default message handling. The CBaseWnd under test is attached to the
// window afterwards in Start.
LRESULT MainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProc(hwnd, message, wParam, lParam);
}

// Counts TextScreen destructions. SetUp resets it, and tests compare it with how many screens a
// sequence of ShowScreen calls should have replaced.
int g_deleted = 0;

// A screen that paints one text over its whole rectangle and has a menu of two keys.
class TextScreen : public CScreen {
public:
    // `menu` decides whether BuildMenuBar returns a menu, so one class can act as a screen with
    // softkeys or without them.
    TextScreen(CBaseWnd* owner, std::u16string text, bool menu)
        : CScreen(owner), m_text(std::move(text)), m_menu(menu) {}
    ~TextScreen() override { ++g_deleted; }
    // Draws 100 pixels below the top, with a transparent background, so the background colour
    // checks near the bottom of the window still see what lies beneath.
    void Paint(HDC dc) override
    {
        SetBkMode(dc, TRANSPARENT);
        RECT r = m_rect;
        r.top += 100;
        DrawText(dc, m_text.c_str(), -1, &r, DT_SINGLELINE | DT_CENTER);
    }
    // Returning null is how a screen asks for no menu bar. The first item uses string id 1, which
    // the loader set in SetUp answers with "Done".
    HMENU BuildMenuBar() override
    {
        if (!m_menu)
            return nullptr;
        HMENU menu = CreateMenu();
        AppendMenuItem(menu, 301, 1, 0);
        AppendMenuItem(menu, 302, 2, 0);
        return menu;
    }
    std::u16string m_text;
    bool m_menu;
};

// Builds an opaque 4×4 PNG in memory. The 4096-byte buffer is then cut to the bytes actually
// written, which SDL_RWtell reports. The placeholder test checks the width of 4.
std::vector<uint8_t> TinyPng(Uint8 r, Uint8 g, Uint8 b)
{
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 4, 4, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_FillRect(s, nullptr, SDL_MapRGBA(s->format, r, g, b, 255));
    std::vector<uint8_t> bytes(4096);
    SDL_RWops* rw = SDL_RWFromMem(bytes.data(), static_cast<int>(bytes.size()));
    IMG_SavePNG_RW(s, rw, 0);
    bytes.resize(static_cast<size_t>(SDL_RWtell(rw)));
    SDL_RWclose(rw);
    SDL_FreeSurface(s);
    return bytes;
}

class BaseWndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registers the window class only once per process, because each test's SetUp runs again
        // in the same process.
        static std::once_flag once;
        std::call_once(once, [] {
            WNDCLASS wc{};
            wc.lpfnWndProc = MainProc;
            wc.lpszClassName = u"BaseWndTest";
            RegisterClass(&wc);
        });
        // The process id in the folder name keeps parallel test processes from sharing a folder.
        m_dir = std::filesystem::temp_directory_path() / ("kavro-basewnd-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_dir / "device");
        SetDeviceRoot((m_dir / "device").string());
        SetApplicationDirectory(m_dir.string());
        // 240×320 is the size for which the display-change test expects layout 2 right after
        // Start.
        SetDisplaySize(240, 320);
        SetStringLoader([](UINT id) { return id == 1 ? std::u16string(u"Done") : std::u16string(u"Menu"); });
        m_hwnd = CreateWindow(u"BaseWndTest", u"Kavro", WS_VISIBLE, CW_USEDEFAULT, 0, 0, 0, nullptr,
                              nullptr, nullptr, nullptr);
        SetForegroundWindow(m_hwnd);
        // Clears screen factories left over from an earlier test, so each test sees only the
        // screen numbers it registers.
        ClearScreenFactories();
        g_deleted = 0;
    }
    void TearDown() override
    {
        // The window object holds the raw resources pointer passed in Start, so it is destroyed
        // before the resources.
        m_wnd.reset();
        m_resources.reset();
        DestroyWindow(m_hwnd);
        ClearScreenFactories();
        SetStringLoader(nullptr);
        SetDeviceRoot("");
        SetApplicationDirectory("");
        std::filesystem::remove_all(m_dir);
    }
    // The default library name is expected to find the pack that WritePack leaves in the
    // application directory, as the image lookup test checks.
    void Start(const char16_t* library = kGraphicsLibrary)
    {
        m_resources = std::make_unique<CResources>(library);
        m_wnd = std::make_unique<CBaseWnd>(nullptr, m_resources.get());
        m_wnd->Attach(m_hwnd);
    }
    void WritePack(const std::vector<respack::Item>& items)
    {
        const std::vector<uint8_t> pack = respack::Build(items);
        std::ofstream(m_dir / "GraphicsDLL.dll", std::ios::binary)
            .write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size()));
    }
    // Wraps OnPaint in BeginPaint/EndPaint, the way a paint message would.
    void Paint()
    {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(m_hwnd, &ps);
        m_wnd->OnPaint(dc);
        EndPaint(m_hwnd, &ps);
    }
    // Lists the strings drawn into the window in drawing order, so a test can tell which screen
    // painted last.
    std::vector<std::u16string> Texts()
    {
        std::vector<std::u16string> out;
        for (const TextRecord& t : WindowTexts(m_hwnd))
            out.push_back(t.text);
        return out;
    }
    std::filesystem::path m_dir;
    HWND m_hwnd = nullptr;
    std::unique_ptr<CResources> m_resources;
    std::unique_ptr<CBaseWnd> m_wnd;
};

TEST_F(BaseWndTest, ShowScreenRecordsThePreviousDeletesTheOldAndBuildsTheMenuBar)
{
    Start();
    RegisterScreenFactory(20, [](CBaseWnd* w) { return new TextScreen(w, u"twenty", true); });
    RegisterScreenFactory(34, [](CBaseWnd* w) { return new TextScreen(w, u"page", true); });
    RegisterScreenFactory(50, [](CBaseWnd* w) { return new TextScreen(w, u"bare", false); });
    RegisterScreenFactory(51, [](CBaseWnd*) { return nullptr; });

    ASSERT_TRUE(m_wnd->ShowScreen(20));
    EXPECT_EQ(m_wnd->CurrentScreenNumber(), 20);
    MenuBarView bar = CurrentMenuBar();
    ASSERT_TRUE(bar.present);
    EXPECT_EQ(bar.keys[0].label, u"Done");
    EXPECT_FALSE(bar.sipButton);  // hidden on screens without typed input
    EXPECT_TRUE(bar.backOverride);
    EXPECT_EQ(bar.owner, m_hwnd);

    // Trace of g_deleted: showing 34 deletes 20 (1), showing 50 deletes 34 (2), the failed 51
    // still deletes 50 (3), and 99 finds no factory and deletes nothing more.
    ASSERT_TRUE(m_wnd->ShowScreen(34));
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(m_wnd->m_nPrevScreen, 20);
    EXPECT_EQ(m_wnd->CurrentScreen()->PreviousScreen(), 20);
    EXPECT_TRUE(CurrentMenuBar().sipButton);  // a page keeps the panel button

    ASSERT_TRUE(m_wnd->ShowScreen(50));
    EXPECT_FALSE(CurrentMenuBar().present);  // no menu: no softkeys

    EXPECT_FALSE(m_wnd->ShowScreen(51));  // the factory fails
    EXPECT_EQ(m_wnd->CurrentScreen(), nullptr);
    EXPECT_EQ(m_wnd->m_nPrevScreen, 50);
    EXPECT_FALSE(m_wnd->ShowScreen(99));  // no factory at all
    EXPECT_EQ(g_deleted, 3);
    Paint();
    EXPECT_TRUE(Texts().empty());  // nothing shown until the next screen
}

TEST_F(BaseWndTest, PanelButtonRuleForEveryScreenNumber)
{
    // Checks every number from 0 to 79, so a screen wrongly added to or dropped from either list
    // fails the test with its number.
    const std::vector<int> typed = {8, 34, 35, 37, 38, 39, 40, 41, 43, 54, 55, 58, 69};
    for (int n = 0; n < 80; ++n)
        EXPECT_EQ(ScreenTakesTypedInput(n), std::count(typed.begin(), typed.end(), n) == 1) << n;
    const std::vector<int> background = {8, 25, 31, 44, 45, 58, 62, 63, 68, 70};
    for (int n = 0; n < 80; ++n)
        EXPECT_EQ(ScreenUsesBackground(n), std::count(background.begin(), background.end(), n) == 1) << n;
}

TEST_F(BaseWndTest, PaintingOrderBackgroundThenScreenThenOverlay)
{
    Start();
    RegisterScreenFactory(8, [](CBaseWnd* w) { return new TextScreen(w, u"under", true); });
    RegisterScreenFactory(9, [](CBaseWnd* w) { return new TextScreen(w, u"plain", true); });
    RegisterScreenFactory(kMessageScreen, [](CBaseWnd* w) { return new TextScreen(w, u"under", true); });
    SDL_Surface* s = nullptr;
    // Reads one pixel from the window surface. The row length is the pitch divided by 4 because
    // pixels are 32-bit.
    auto colorAt = [&](int x, int y) {
        s = WindowSurface(m_hwnd);
        Uint8 r, g, b;
        SDL_GetRGB(static_cast<Uint32*>(s->pixels)[y * (s->pitch / 4) + x], s->format, &r, &g, &b);
        return RGB(r, g, b);
    };
    m_wnd->ShowScreen(9);
    Paint();
    // Row 250 lies below the text, so with screen 9 only the screen's own background is there.
    EXPECT_NE(colorAt(5, 250), kBackground);  // no background for screen 9
    m_wnd->ShowScreen(8);
    Paint();
    EXPECT_EQ(colorAt(5, 250), kBackground);
    EXPECT_EQ(colorAt(5, 5), kTitleBand);
    EXPECT_EQ(Texts(), std::vector<std::u16string>{u"under"});

    m_wnd->ShowScreen(kMessageScreen);
    // The overlay draws the same text area after the screen, so only "overlay" remains in the
    // recorded texts.
    m_wnd->SetOverlay(new TextScreen(m_wnd.get(), u"overlay", false));
    Paint();
    EXPECT_EQ(Texts(), std::vector<std::u16string>{u"overlay"});  // painted last, over it
    m_wnd->ShowScreen(9);  // another screen: the overlay goes
    EXPECT_EQ(m_wnd->Overlay(), nullptr);
    // Trace: 9 is deleted by 8 (1), 8 by the message screen (2), and the message screen (3) and
    // the overlay (4) go when 9 is shown again.
    EXPECT_EQ(g_deleted, 4);
}

TEST_F(BaseWndTest, DisplayChangeChoosesTheLayoutAndTheColourAnswer)
{
    Start();
    EXPECT_EQ(m_wnd->Layout(), 2);
    RegisterScreenFactory(9, [](CBaseWnd* w) { return new TextScreen(w, u"plain", true); });
    m_wnd->ShowScreen(9);
    // Doubling the display to 480×640 makes OnDisplayChange switch to layout 9 and resize the
    // current screen to the new width.
    SetDisplaySize(480, 640);
    m_wnd->OnDisplayChange(true, 0, 0);
    EXPECT_EQ(m_wnd->Layout(), 9);
    EXPECT_NE(g_Layouts[9].boldLarge, nullptr);
    EXPECT_EQ(m_wnd->CurrentScreen()->ScreenRect().right, 480);
    m_wnd->OnDisplayChange(false, 0, 0);  // a settings change: the shell gets it too
    EXPECT_EQ(m_wnd->m_sai.cbSize, sizeof(SHACTIVATEINFO));

    // Only the child whose id is kTextControlId gets the colour answer. Control id 77 stands for
    // any other control.
    HWND edit = CreateWindow(u"BaseWndTest", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, m_hwnd,
                             reinterpret_cast<HMENU>(kTextControlId), nullptr, nullptr);
    HWND other = CreateWindow(u"BaseWndTest", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, m_hwnd,
                              reinterpret_cast<HMENU>(77), nullptr, nullptr);
    HDC dc = GetDC(edit);
    EXPECT_NE(m_wnd->OnControlColor(dc, edit), nullptr);
    // SetTextColor and SetBkColor return the previous colours, which are the ones OnControlColor
    // put into the device context.
    EXPECT_EQ(SetTextColor(dc, 0), RGB(0, 0, 0));
    EXPECT_EQ(SetBkColor(dc, 0), RGB(176, 224, 234));
    EXPECT_EQ(m_wnd->OnControlColor(dc, other), nullptr);
    ReleaseDC(edit, dc);
}

TEST_F(BaseWndTest, ImageLookupHitPlaceholderMissingAndNoLibrary)
{
    // Without a library, image and icon lookups return null and do not fail.
    Start(u"NoSuchGraphics.dll");  // no library anywhere
    EXPECT_FALSE(m_resources->HasLibrary());
    EXPECT_EQ(m_resources->LoadImage(6, 2), nullptr);
    EXPECT_EQ(m_resources->AppIcon(), nullptr);
    m_wnd.reset();

    // The first pack holds image (6, 2) and the icon group but no placeholder, so a missing image
    // returns null.
    WritePack({{"GIF", ImageResourceId(6, 2), TinyPng(255, 0, 0)},
               {"GROUP_ICON", kIconGroup, TinyPng(0, 0, 255)}});
    Start();
    ASSERT_TRUE(m_resources->HasLibrary());
    EXPECT_NE(m_resources->AppIcon(), nullptr);
    IImage* hit = m_resources->LoadImage(6, 2);
    ASSERT_NE(hit, nullptr);
    hit->Release();
    EXPECT_EQ(m_resources->LoadImage(30, 2), nullptr);  // 10003 is not in this pack
    m_wnd.reset();

    // This pack holds only the placeholder, so the lookup of the missing image (30, 2) returns it
    // instead of null.
    WritePack({{"GIF", kMissingImageResource, TinyPng(0, 255, 0)}});
    Start();
    IImage* placeholder = m_resources->LoadImage(30, 2);
    ASSERT_NE(placeholder, nullptr);
    ImageInfo info{};
    placeholder->GetImageInfo(&info);
    EXPECT_EQ(info.Width, 4u);
    placeholder->Release();
}

// Both rows use left image 6. Two paints and a selection change still cause only one decode, and a
// second decode happens only after MarkForNewLayout.
TEST_F(BaseWndTest, RowImagesAreDecodedAgainOnlyAfterAMarkForANewLayout)
{
    WritePack({{"GIF", ImageResourceId(6, 2), TinyPng(255, 0, 0)}});
    Start();
    class ListScreen : public CScreen {
    public:
        using CScreen::CScreen;
        void Create() override
        {
            LISTROW row;
            row.id = 1;
            row.label = u"Gmail";
            row.leftImage = 6;
            MakeList()->AddRow(row);
            row.id = 2;
            MakeList()->AddRow(row);
        }
    };
    RegisterScreenFactory(22, [](CBaseWnd* w) { return new ListScreen(w); });
    ASSERT_TRUE(m_wnd->ShowScreen(22));
    Paint();
    Paint();
    m_wnd->CurrentScreen()->Key(0x28);  // a selection change redraws the list too
    EXPECT_EQ(m_resources->DecodeCount(), 1);
    m_wnd->CurrentScreen()->MarkForNewLayout();
    Paint();
    EXPECT_EQ(m_resources->DecodeCount(), 2);
    const auto texts = Texts();
    // Both rows are drawn, each with its label, after the layout mark.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), u"Gmail"), 2);
}

}  // namespace
