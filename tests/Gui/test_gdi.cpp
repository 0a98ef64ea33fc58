// The raster layer: the font table and heights, DrawText's flags, the display list
// through memory bitmaps and blits, pictures (a committed GIF with a transparent
// pixel, and PNG) and the bubble body renderer. Pixels are checked only where a
// colour is the point (fills, transparency); texts through the display list.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>

#include <fstream>
#include <iterator>

#include "Platform/Gui/BubbleHtml.h"
#include "Platform/Gui/Gdi.h"
#include "Platform/Gui/Imaging.h"
#include "Platform/Poom.h"

using namespace plat;

namespace {

// Window procedure for every test window: it hands each message to DefWindowProc, so what the
// tests see comes only from the drawing calls they make.
LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProc(hwnd, message, wParam, lParam);
}

// Builds a font from an em height (negative) or a cell height (positive). The face is copied with
// no terminator, so it relies on the zeroed LOGFONT and on the face being shorter than lfFaceName.
HFONT Font(LONG height, LONG weight, const std::u16string& face = u"Tahoma")
{
    LOGFONT lf{};
    lf.lfHeight = height;
    lf.lfWeight = weight;
    std::copy(face.begin(), face.end(), lf.lfFaceName);
    return CreateFontIndirect(&lf);
}

// Reads one pixel of a 32-bit surface; pitch is in bytes, so pitch / 4 is the row stride in pixels
// (pitch 960 gives 240 pixels a row).
Uint32 PixelAt(SDL_Surface* s, int x, int y)
{
    return static_cast<Uint32*>(s->pixels)[y * (s->pitch / 4) + x];
}

// Decodes through the surface's own format, so a COLORREF comparison does not depend on channel
// order.
COLORREF ColorAt(SDL_Surface* s, int x, int y)
{
    Uint8 r, g, b;
    SDL_GetRGB(PixelAt(s, x, y), s->format, &r, &g, &b);
    return RGB(r, g, b);
}

// Each test gets a fresh visible window with a DC that already holds a -15 normal Tahoma font and
// a transparent background; the window class is registered once per process through call_once.
class Gdi : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::once_flag once;
        std::call_once(once, [] {
            WNDCLASS wc{};
            wc.lpfnWndProc = PlainProc;
            wc.lpszClassName = u"GdiTestWindow";
            RegisterClass(&wc);
        });
        m_hwnd = CreateWindow(u"GdiTestWindow", u"", WS_VISIBLE, 0, 26, 240, 268, nullptr, nullptr,
                              nullptr, nullptr);
        m_dc = GetDC(m_hwnd);
        ASSERT_NE(m_dc, nullptr);
        m_font = Font(-15, FW_NORMAL);
        SelectObject(m_dc, m_font);
        SetBkMode(m_dc, TRANSPARENT);
    }
    // The DC is released before its window is destroyed, and the font is deleted only after
    // nothing draws with it.
    void TearDown() override
    {
        ReleaseDC(m_hwnd, m_dc);
        DestroyWindow(m_hwnd);
        DeleteObject(m_font);
    }
    // The window's display-list text records in the order they were drawn; the tests index into
    // this order.
    std::vector<TextRecord> Texts() { return WindowTexts(m_hwnd); }
    HWND m_hwnd = nullptr;
    HDC m_dc = nullptr;
    HFONT m_font = nullptr;
};

// The weight threshold is 600: 599 still maps to the regular file, and FW_SEMIBOLD (600) maps to
// the bold one.
TEST(GdiFonts, EveryFaceMapsToDejaVuAndBoldFromWeight600)
{
    EXPECT_NE(FontFileFor(FW_NORMAL).find("/DejaVuSans.ttf"), std::string::npos);
    EXPECT_NE(FontFileFor(599).find("/DejaVuSans.ttf"), std::string::npos);
    EXPECT_NE(FontFileFor(FW_SEMIBOLD).find("/DejaVuSans-Bold.ttf"), std::string::npos);
    EXPECT_NE(FontFileFor(FW_BOLD).find("/DejaVuSans-Bold.ttf"), std::string::npos);
}

TEST_F(Gdi, NegativeHeightIsTheEmSizePositiveTheCellHeight)
{
    struct Case {
        LONG height;
        LONG weight;
    } cases[] = {{-15, FW_NORMAL}, {-24, FW_BOLD}, {20, FW_NORMAL}, {37, FW_BOLD}, {14, FW_NORMAL}};
    for (const Case& c : cases) {
        HFONT f = Font(c.height, c.weight, u"Courier New");  // the face does not matter
        HGDIOBJ old = SelectObject(m_dc, f);
        TEXTMETRIC tm{};
        ASSERT_TRUE(GetTextMetrics(m_dc, &tm));
        EXPECT_EQ(tm.tmWeight, c.weight);
        // For a cell height, the line must fit, and a font 2 px taller in em must give a taller
        // line; together these show it is the largest size that fits. The em case allows 15..22
        // for -15, because 15 * 3 / 2 is 22.
        if (c.height > 0) {
            // The largest size whose line height fits the cell.
            EXPECT_LE(tm.tmHeight + tm.tmExternalLeading, c.height);
            HFONT bigger = Font(-(static_cast<LONG>(tm.tmHeight) + 2), c.weight);
            SelectObject(m_dc, bigger);
            TEXTMETRIC tm2{};
            GetTextMetrics(m_dc, &tm2);
            EXPECT_GT(tm2.tmHeight + tm2.tmExternalLeading, tm.tmHeight + tm.tmExternalLeading);
            SelectObject(m_dc, f);
            DeleteObject(bigger);
        } else {
            // DejaVu's line is a little taller than its em.
            EXPECT_GE(tm.tmHeight, -c.height);
            EXPECT_LE(tm.tmHeight, -c.height * 3 / 2);
        }
        SelectObject(m_dc, old);
        DeleteObject(f);
    }
}

TEST_F(Gdi, DrawTextFlags)
{
    SIZE ab{};
    // The measured "Ab" extent gives the expected centred position: left is (200 - cx) / 2 and top
    // is (40 - cy) / 2, each within 1 px.
    ASSERT_TRUE(GetTextExtentPoint32(m_dc, u"Ab", 2, &ab));
    ASSERT_GT(ab.cx, 0);

    // Centred single line, vertically centred.
    RECT r{0, 0, 200, 40};
    DrawText(m_dc, u"Ab", -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    auto texts = Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, u"Ab");
    EXPECT_NEAR(texts[0].rect.left, (200 - ab.cx) / 2, 1);
    EXPECT_NEAR(texts[0].rect.top, (40 - ab.cy) / 2, 1);
    EXPECT_EQ(texts[0].height, -15);
    EXPECT_EQ(texts[0].face, u"Tahoma");

    // Right aligned, "&" drawn as it is.
    RECT right{0, 50, 200, 70};
    // With DT_RIGHT, the record's right edge lands exactly on the rectangle's right edge, 200.
    DrawText(m_dc, u"R&D", -1, &right, DT_RIGHT | DT_SINGLELINE);
    texts = Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1].text, u"R&D");
    EXPECT_EQ(texts[1].rect.right, 200);

    // Word break: several lines, each within the width; calc-rect measures the same.
    const std::u16string para = u"one two three four five six seven eight nine ten";
    // A zero-height rectangle: DT_CALCRECT sets its bottom, and the returned height must equal
    // that bottom minus the top.
    RECT calc{0, 80, 80, 80};
    const INT h = DrawText(m_dc, para.c_str(), -1, &calc, DT_WORDBREAK | DT_CALCRECT);
    EXPECT_GT(h, ab.cy * 2);
    EXPECT_EQ(calc.bottom - calc.top, h);
    EXPECT_EQ(Texts().size(), 2u);  // calc-rect draws nothing
    RECT wrap{0, 80, 80, 260};
    DrawText(m_dc, para.c_str(), -1, &wrap, DT_WORDBREAK);
    texts = Texts();
    ASSERT_GT(texts.size(), 4u);
    std::u16string joined;
    // Records from index 2 on are the wrapped lines. Joined with one space each, they must rebuild
    // the paragraph, so each break eats exactly one space and no word is lost.
    for (size_t i = 2; i < texts.size(); ++i) {
        EXPECT_LE(texts[i].rect.right, 80);
        joined += (i > 2 ? u" " : u"") + texts[i].text;
    }
    EXPECT_EQ(joined, para);

    // End ellipsis: cut to the width with "...".
    RECT narrow{100, 80, 150, 100};
    // The rectangle is only 50 px wide, so the text must be cut and end in "...".
    DrawText(m_dc, u"A rather long subject line", -1, &narrow, DT_SINGLELINE | DT_END_ELLIPSIS);
    texts = Texts();
    const std::u16string last = texts.back().text;
    ASSERT_GE(last.size(), 3u);
    EXPECT_EQ(last.substr(last.size() - 3), u"...");
    EXPECT_LE(texts.back().rect.right, 150);
}

TEST_F(Gdi, DisplayListTravelsWithBlitsAndIsRemovedByPaintingOver)
{
    HDC mem = CreateCompatibleDC(m_dc);
    HBITMAP bmp = CreateCompatibleBitmap(m_dc, 100, 40);
    HGDIOBJ oldBmp = SelectObject(mem, bmp);
    SelectObject(mem, m_font);
    SetBkMode(mem, TRANSPARENT);
    RECT r{0, 0, 100, 40};
    FillRect(mem, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    // Text drawn into a memory DC stays with its bitmap; it reaches the window's list only when
    // the bitmap is blitted there, offset by the destination (20, 30).
    DrawText(mem, u"Inbox", -1, &r, DT_SINGLELINE | DT_VCENTER);
    EXPECT_TRUE(Texts().empty());  // not on the window yet
    ASSERT_TRUE(BitBlt(m_dc, 20, 30, 100, 40, mem, 0, 0, SRCCOPY));
    auto texts = Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, u"Inbox");
    EXPECT_GE(texts[0].rect.left, 20);
    EXPECT_GE(texts[0].rect.top, 30);
    EXPECT_EQ(texts[0].hwnd, m_hwnd);

    // A fill over it removes it; so does another text over it.
    RECT cover{0, 30, 240, 70};
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    // The red fill covers the whole blitted rectangle, so the record goes; the pixel check at (10,
    // 40) confirms the fill is really on the surface.
    FillRect(m_dc, &cover, red);
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(ColorAt(WindowSurface(m_hwnd), 10, 40), RGB(255, 0, 0));
    // The re-blit brings "Inbox" back, and "Sent" drawn in the same rectangle replaces it, leaving
    // one record.
    BitBlt(m_dc, 20, 30, 100, 40, mem, 0, 0, SRCCOPY);
    RECT same{20, 30, 120, 70};
    DrawText(m_dc, u"Sent", -1, &same, DT_SINGLELINE | DT_VCENTER);
    texts = Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, u"Sent");
    // A stretch halves the text's rectangle with the picture.
    RECT clear{0, 0, 240, 268};
    // Clearing the window empties the list. The 100x40 source is then stretched to 50x20, so the
    // record's rectangle scales by one half and ends at or before x = 50.
    FillRect(m_dc, &clear, red);
    StretchBlt(m_dc, 0, 100, 50, 20, mem, 0, 0, 100, 40, SRCCOPY);
    texts = Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_LE(texts[0].rect.right, 50);
    SelectObject(mem, oldBmp);
    DeleteObject(bmp);
    DeleteDC(mem);
    DeleteObject(red);
}

TEST_F(Gdi, SaveRestoreAndChildClipping)
{
    // The child sits at (10, 10), 50x20, in the parent's client space and draws into the parent's
    // surface. The fill shows at (12, 12) but not at (61, 12), right of x = 60, or at (5, 5),
    // outside the child.
    HWND child = CreateWindow(u"GdiTestWindow", u"", WS_CHILD | WS_VISIBLE, 10, 10, 50, 20, m_hwnd,
                              reinterpret_cast<HMENU>(5), nullptr, nullptr);
    HDC cdc = GetDC(child);
    HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
    RECT huge{-100, -100, 1000, 1000};
    FillRect(cdc, &huge, green);  // clipped to the child
    SDL_Surface* s = WindowSurface(m_hwnd);
    EXPECT_EQ(ColorAt(s, 12, 12), RGB(0, 255, 0));
    EXPECT_NE(ColorAt(s, 61, 12), RGB(0, 255, 0));
    EXPECT_NE(ColorAt(s, 5, 5), RGB(0, 255, 0));
    // SetTextColor returns the previous colour. After RestoreDC the colour is again what it was at
    // save time, black; with no saved state left, RestoreDC(-1) fails.
    const INT saved = SaveDC(cdc);
    SetTextColor(cdc, RGB(1, 2, 3));
    EXPECT_EQ(SetTextColor(cdc, RGB(4, 5, 6)), RGB(1, 2, 3));
    ASSERT_TRUE(RestoreDC(cdc, saved));
    EXPECT_EQ(SetTextColor(cdc, 0), RGB(0, 0, 0));
    EXPECT_FALSE(RestoreDC(cdc, -1));
    ReleaseDC(child, cdc);
    DeleteObject(green);
    EXPECT_FALSE(DeleteObject(GetStockObject(WHITE_BRUSH)));  // stock objects stay
}

TEST_F(Gdi, GifWithTransparencyAndPngDrawScaled)
{
    std::ifstream in(std::string(KAVRO_TEST_DATA_DIR) + "/two-pixels.gif", std::ios::binary);
    std::vector<char> gif((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(gif.empty());
    IImagingFactory* factory = nullptr;
    ASSERT_EQ(CreateImagingFactory(&factory), 0);
    IImage* image = nullptr;
    // The GIF is 2x1 pixels, drawn into 40x20, so each source pixel covers a 20x20 block: (5, 10)
    // lies in the left block and (35, 10) in the right.
    ASSERT_EQ(factory->CreateImageFromBuffer(gif.data(), static_cast<UINT>(gif.size()), 0, &image), 0);
    ImageInfo info{};
    image->GetImageInfo(&info);
    EXPECT_EQ(info.Width, 2u);
    EXPECT_EQ(info.Height, 1u);
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    RECT area{0, 0, 40, 20};
    // The blue fill goes down before the picture, so a transparent pixel shows as blue.
    FillRect(m_dc, &area, blue);
    ASSERT_EQ(image->Draw(m_dc, &area, nullptr), 0);
    SDL_Surface* s = WindowSurface(m_hwnd);
    EXPECT_EQ(ColorAt(s, 5, 10), RGB(255, 0, 0));   // the opaque pixel, scaled
    EXPECT_EQ(ColorAt(s, 35, 10), RGB(0, 0, 255));  // the transparent one shows through
    image->Release();

    // A PNG made here decodes through the same factory.
    SDL_Surface* png = SDL_CreateRGBSurfaceWithFormat(0, 3, 2, 32, SDL_PIXELFORMAT_ARGB8888);
    // A 3x2 green surface is encoded as PNG into a 4 KB memory buffer. SDL_RWtell after the save
    // gives the number of bytes written, which becomes the length passed to the factory.
    SDL_FillRect(png, nullptr, SDL_MapRGBA(png->format, 0, 200, 0, 255));
    SDL_RWops* mem = SDL_AllocRW();
    std::vector<char> bytes(4096);
    SDL_FreeRW(mem);
    mem = SDL_RWFromMem(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(IMG_SavePNG_RW(png, mem, 0), 0);
    const Sint64 size = SDL_RWtell(mem);
    SDL_RWclose(mem);
    SDL_FreeSurface(png);
    ASSERT_EQ(factory->CreateImageFromBuffer(bytes.data(), static_cast<UINT>(size), 0, &image), 0);
    image->GetImageInfo(&info);
    EXPECT_EQ(info.Width, 3u);
    image->Release();
    const char junk[] = "not a picture";
    // A failed decode returns nonzero and sets the out pointer to null; sizeof junk includes the
    // terminator.
    EXPECT_NE(factory->CreateImageFromBuffer(junk, sizeof junk, 0, &image), 0);
    EXPECT_EQ(image, nullptr);
    factory->Release();
    DeleteObject(blue);
}

TEST(BubbleHtml, ParagraphsBoldEntitiesAndOneLink)
{
    // The new-mail body with an escaped sender and subject.
    const BubbleBody body = RenderBubbleHtml(
        u"<html><body><p><b>Ann &lt;ann@example.com&gt;</b></p>"
        u"<p>Re: Q&amp;A&nbsp;today</p><p align=right><a href=\"cmd:open\">Open</a></p>"
        u"</body></html>");
    // Entities are decoded inside runs. The link run holds index 0 into body.links, not the URL
    // itself.
    ASSERT_EQ(body.paragraphs.size(), 3u);
    EXPECT_TRUE(body.paragraphs[0].runs[0].bold);
    EXPECT_EQ(body.paragraphs[0].runs[0].text, u"Ann <ann@example.com>");
    EXPECT_EQ(body.paragraphs[1].runs[0].text, u"Re: Q&A today");
    EXPECT_TRUE(body.paragraphs[2].alignRight);
    ASSERT_EQ(body.links.size(), 1u);
    EXPECT_EQ(body.links[0], u"cmd:open");
    EXPECT_EQ(body.paragraphs[2].runs[0].link, 0);
}

TEST(BubbleHtml, ScriptsNothingBrokenMarkupTextHugeTextBounded)
{
    struct Case {
        std::u16string html;
        std::u16string text;
    } cases[] = {
        {u"<p>a<script>alert(1)</script>b</p><style>p{}</style>", u"ab"},
        {u"<p>one<div>two<span>three", u"one\ntwothree"},
        {u"<p><i><u>x</u></i></p><unknown>y</unknown>", u"x\ny"},
        {u"x &lt; y &bogus; z", u"x < y &bogus; z"},
        {u"", u""},
    };
    // Script and style content is dropped. Unclosed p and div start new lines while span stays
    // inline. An unknown entity is kept as written, and empty input gives empty text.
    for (const Case& c : cases)
        EXPECT_EQ(RenderBubbleHtml(c.html).PlainText(), c.text);
    // About 50,000 characters of words plus 1,000 unclosed nested tags; the plain text must still
    // be capped at kMaxBubbleText.
    std::u16string huge = u"<p>";
    for (int i = 0; i < 10000; ++i)
        huge += u"word ";
    for (int i = 0; i < 500; ++i)
        huge += u"<b><i>";
    EXPECT_LE(RenderBubbleHtml(huge).PlainText().size(), kMaxBubbleText);
}

}  // namespace

// The factory is created the handset's way, by class id, through the class table.
TEST(ImagingClass, CoCreateInstanceMakesTheImagingFactoryForItsInterfaceOnly)
{
    // Registering twice must succeed both times.
    ASSERT_TRUE(RegisterImagingClasses());
    ASSERT_TRUE(RegisterImagingClasses());  // again: no change
    // p starts non-null so the test can see a failed request reset it to nullptr; the factory
    // answers only IID_IImagingFactory, even refusing IID_IUnknown.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IImagingFactory,
                               &p),
              S_OK);
    auto* factory = static_cast<IImagingFactory*>(p);
    ASSERT_NE(factory, nullptr);
    std::ifstream in(std::string(KAVRO_TEST_DATA_DIR) + "/two-pixels.gif", std::ios::binary);
    std::vector<char> gif((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    IImage* image = nullptr;
    ASSERT_EQ(factory->CreateImageFromBuffer(gif.data(), static_cast<UINT>(gif.size()), 0, &image), 0);
    ImageInfo info{};
    ASSERT_EQ(image->GetImageInfo(&info), 0);
    EXPECT_EQ(info.Width, 2u);
    image->Release();
    const char junk[] = "not a picture";
    EXPECT_NE(factory->CreateImageFromBuffer(junk, sizeof junk, 0, &image), 0);
    factory->Release();
}
