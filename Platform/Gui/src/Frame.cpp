// The frame: window surfaces in z-order and the shell's chrome on top (see
// Platform/Gui/Presenter.h).
#include <SDL_image.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "Platform/Clock.h"
#include "Platform/CodePage.h"
#include "Platform/Gui/BubbleHtml.h"
#include "Platform/Gui/Presenter.h"
#include "Platform/Gui/src/GdiState.h"
#include "Platform/Shell.h"

namespace plat {

namespace {

// Chrome colors: bars, greyed labels, popup rows, the highlighted row, the bubble background and
// the input panel.
constexpr COLORREF kBarColor = RGB(16, 40, 88);
constexpr COLORREF kBarText = RGB(255, 255, 255);
constexpr COLORREF kGreyText = RGB(128, 140, 160);
constexpr COLORREF kPopupColor = RGB(240, 240, 240);
constexpr COLORREF kHighlight = RGB(49, 106, 197);
constexpr COLORREF kBubbleColor = RGB(255, 255, 225);
constexpr COLORREF kPanelColor = RGB(200, 204, 210);

HFONT ChromeFont(bool bold)
{
    // Created once; the chrome's text is 12 px (14 px bold in the bubble title).
    static HFONT regular = nullptr, heavy = nullptr;
    static std::once_flag once;
    // Both fonts use the Tahoma face and a negative height, which asks GDI for character height;
    // the bold one is 13.
    std::call_once(once, [] {
        LOGFONT lf{};
        lf.lfHeight = -12;
        lf.lfWeight = FW_NORMAL;
        std::u16string face = u"Tahoma";
        // Copies the face name into the zeroed LOGFONT array, which leaves it null-terminated.
        std::copy(face.begin(), face.end(), lf.lfFaceName);
        regular = CreateFontIndirect(&lf);
        lf.lfWeight = FW_BOLD;
        lf.lfHeight = -13;
        heavy = CreateFontIndirect(&lf);
    });
    return bold ? heavy : regular;
}

void Fill(HDC dc, const RECT& r, COLORREF c)
{
    // A temporary solid brush, deleted right after the fill.
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &r, b);
    DeleteObject(b);
}

void Text(HDC dc, const std::u16string& text, RECT r, UINT format, COLORREF color, bool bold = false)
{
    // Leaves the chrome font selected in dc; the text is drawn over a transparent background.
    SelectObject(dc, ChromeFont(bold));
    SetTextColor(dc, color);
    SetBkMode(dc, TRANSPARENT);
    DrawText(dc, text.c_str(), static_cast<INT>(text.size()), &r, format);
}

void DrawTaskbar(HDC dc, LONG width, LONG strip)
{
    // Icons run left to right from x 4, each a square strip - 10 pixels high (at least 6) with 4
    // pixels between: one per tray icon, then one per bubble.
    Fill(dc, RECT{0, 0, width, strip}, kBarColor);
    LONG x = 4;
    const LONG icon = std::max<LONG>(strip - 10, 6);
    for (const TrayIconView& t : TrayIcons()) {
        (void)t;
        Fill(dc, RECT{x, 5, x + icon, 5 + icon}, RGB(90, 170, 250));
        x += icon + 4;
    }
    for (const BubbleView& b : Bubbles()) {
        (void)b;
        Fill(dc, RECT{x, 5, x + icon, 5 + icon}, RGB(250, 200, 60));
        x += icon + 4;
    }
    // A light with cycleAdjust -1 shows a ~ when on; any other light shows a green dot when on.
    // Each light takes one icon width.
    for (const LightView& l : Lights()) {
        if (l.cycleAdjust == -1)
            Text(dc, l.state ? u"~" : u"", RECT{x, 0, x + icon, strip}, DT_SINGLELINE | DT_VCENTER,
                 kBarText);
        else if (l.state)
            Fill(dc, RECT{x + icon / 4, strip / 2 - 3, x + icon / 4 + 6, strip / 2 + 3},
                 RGB(40, 220, 80));
        x += icon;
    }
    if (WaitCursorShown())
        Text(dc, u"\u231B", RECT{x, 0, x + icon + 4, strip}, DT_SINGLELINE | DT_VCENTER, kBarText);
    // The clock from the wall time, in UTC hours and minutes.
    const ULONGLONG ft = WallFileTime();
    // Seconds since the Unix epoch from the file time; e.g. 3725 seconds past a midnight prints
    // 01:02.
    const long long secs = static_cast<long long>((ft - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond);
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02lld:%02lld", (secs / 3600) % 24, (secs / 60) % 60);
    Text(dc, Utf8ToWide(clock), RECT{0, 0, width - 4, strip}, DT_SINGLELINE | DT_VCENTER | DT_RIGHT,
         kBarText);
}

void DrawMenuBar(HDC dc, LONG width, LONG height, LONG strip, const BubbleView* bubble)
{
    const MenuBarView bar = CurrentMenuBar();
    const RECT r{0, height - strip, width, height};
    Fill(dc, r, kBarColor);
    std::u16string left, right;
    bool leftGrey = false, rightGrey = false;
    // A shown bubble's softkey labels replace the menu bar's, and then nothing is greyed and no
    // input panel button is drawn.
    if (bubble) {
        left = bubble->softkeys[0];
        right = bubble->softkeys[1];
    } else if (bar.present) {
        left = bar.keys[0].label;
        right = bar.keys[1].label;
        leftGrey = bar.keys[0].greyed;
        rightGrey = bar.keys[1].greyed;
    }
    // Each label stays clear of a strip-wide gap at the center, where the input panel button goes.
    Text(dc, left, RECT{4, r.top, width / 2 - strip / 2, r.bottom}, DT_SINGLELINE | DT_VCENTER,
         leftGrey ? kGreyText : kBarText);
    Text(dc, right, RECT{width / 2 + strip / 2, r.top, width - 4, r.bottom},
         DT_SINGLELINE | DT_VCENTER | DT_RIGHT, rightGrey ? kGreyText : kBarText);
    if (!bubble && bar.present && bar.sipButton)
        Fill(dc, RECT{width / 2 - strip / 3, r.top + strip / 4, width / 2 + strip / 3, r.bottom - strip / 4},
             RGB(220, 220, 220));
}

void DrawPopup(HDC dc)
{
    const PopupView p = CurrentPopup();
    if (!p.open)
        return;
    const RECT r = PopupRect();
    const LONG row = PopupRowHeight();
    Fill(dc, r, RGB(80, 80, 80));
    for (size_t i = 0; i < p.labels.size(); ++i) {
        // Row i spans row pixels from r.top; the first starts one pixel lower and each row is
        // inset one pixel at the sides, so the dark fill shows as a border.
        RECT item{r.left + 1, r.top + static_cast<LONG>(i) * row + (i == 0 ? 1 : 0), r.right - 1,
                  r.top + static_cast<LONG>(i + 1) * row};
        const bool high = static_cast<INT>(i) == p.highlighted;
        Fill(dc, item, high ? kHighlight : kPopupColor);
        item.left += 6;
        Text(dc, p.labels[i], item, DT_SINGLELINE | DT_VCENTER,
             p.greyed[i] ? kGreyText : (high ? RGB(255, 255, 255) : RGB(0, 0, 0)));
    }
}

void DrawInputPanel(HDC dc)
{
    const SipView sip = CurrentSip();
    if (!sip.shown)
        return;
    const RECT r = sip.panel;
    Fill(dc, r, kPanelColor);
    // A drawn keyboard: four rows of keys (typing comes from the desktop keyboard).
    const LONG rows = 4, cols = 10;
    // Example: a 240 by 80 panel gives 24 by 20 pixel cells, each drawn one pixel smaller on every
    // side.
    const LONG kh = (r.bottom - r.top) / rows, kw = (r.right - r.left) / cols;
    for (LONG y = 0; y < rows; ++y)
        for (LONG x = 0; x < cols; ++x)
            Fill(dc, RECT{r.left + x * kw + 1, r.top + y * kh + 1, r.left + (x + 1) * kw - 1,
                          r.top + (y + 1) * kh - 1},
                 RGB(250, 250, 250));
}

void DrawBubble(HDC dc, const BubbleView& b)
{
    const RECT r = BubbleRect();
    Fill(dc, r, RGB(0, 0, 0));
    Fill(dc, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, kBubbleColor);
    Text(dc, b.title, RECT{r.left + 6, r.top + 4, r.right - 6, r.top + 22},
         DT_SINGLELINE | DT_END_ELLIPSIS, RGB(0, 0, 0), true);
    const BubbleBody body = RenderBubbleHtml(b.html);
    LONG y = r.top + 24;
    for (const BubbleParagraph& p : body.paragraphs) {
        // A paragraph is drawn as one string, bold or in link color when any of its runs is.
        std::u16string line;
        bool bold = false;
        bool link = false;
        for (const BubbleRun& run : p.runs) {
            line += run.text;
            bold = bold || run.bold;
            link = link || run.link >= 0;
        }
        RECT lr{r.left + 6, y, r.right - 6, r.bottom - 4};
        // Stops once the next paragraph would begin at or below the bubble's inner bottom.
        if (lr.top >= lr.bottom)
            break;
        RECT calc = lr;
        SelectObject(dc, ChromeFont(bold));
        // DT_CALCRECT only measures: calc gets the wrapped height, so the next paragraph starts 2
        // pixels below this one.
        DrawText(dc, line.c_str(), static_cast<INT>(line.size()), &calc, DT_WORDBREAK | DT_CALCRECT);
        Text(dc, line, lr, DT_WORDBREAK | (p.alignRight ? DT_RIGHT : DT_LEFT),
             link ? RGB(0, 0, 238) : RGB(0, 0, 0), bold);
        y = calc.bottom + 2;
    }
}

// The Today window of the shell (it draws nothing itself): the date and a line per
// tray icon, under every other window.
void DrawToday(HDC dc, const RECT& r)
{
    Fill(dc, r, RGB(0, 70, 140));
    const LONG strip = ShellStripHeight();
    const ULONGLONG ft = WallFileTime();
    // The date is formatted in UTC, like the taskbar clock.
    const time_t secs = static_cast<time_t>((ft - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%A, %d %B %Y", &utc);
    const LONG top = std::max(r.top, strip);  // below the taskbar, which is drawn over it
    Text(dc, Utf8ToWide(date), RECT{r.left + 8, top + 4, r.right - 8, top + strip},
         DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS, kBarText, true);
    LONG y = top + strip + 4;
    // One row per tray icon, a square and its tip text, until the next row would pass the window's
    // bottom.
    for (const TrayIconView& t : TrayIcons()) {
        if (y + strip > r.bottom)
            break;
        Fill(dc, RECT{r.left + 8, y + 4, r.left + 8 + strip - 8, y + strip - 4}, RGB(90, 170, 250));
        Text(dc, t.tip, RECT{r.left + strip + 8, y, r.right - 8, y + strip},
             DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS, kBarText);
        y += strip;
    }
}

// The system message box over everything: a caption band, the wrapped text and OK.
void DrawSystemBox(HDC dc)
{
    const SystemMessageBoxView box = CurrentSystemMessageBox();
    if (!box.shown)
        return;
    const RECT r = SystemMessageBoxRect();
    const RECT ok = SystemMessageBoxOkRect();
    const LONG strip = ShellStripHeight();
    // Drawn in order: black outline, light body, caption band, the wrapped text above the OK
    // button, then the button with its own outline.
    Fill(dc, r, RGB(0, 0, 0));
    Fill(dc, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, kPopupColor);
    const RECT band{r.left + 1, r.top + 1, r.right - 1, r.top + strip};
    Fill(dc, band, kBarColor);
    Text(dc, box.caption, RECT{band.left + 6, band.top, band.right - 6, band.bottom},
         DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS, kBarText, true);
    Text(dc, box.text, RECT{r.left + 6, band.bottom + 4, r.right - 6, ok.top - 4}, DT_WORDBREAK | DT_LEFT,
         RGB(0, 0, 0));
    Fill(dc, ok, RGB(0, 0, 0));
    Fill(dc, RECT{ok.left + 1, ok.top + 1, ok.right - 1, ok.bottom - 1}, kHighlight);
    Text(dc, u"OK", ok, DT_SINGLELINE | DT_CENTER | DT_VCENTER, kBarText, true);
}

// Passed through WithWindowSurface's void pointer: the frame to blit into, the window's screen
// position, and the list that gathers the window's texts moved to frame coordinates.
struct ComposeContext {
    SDL_Surface* frame;
    LONG x, y;
    std::vector<TextRecord>* texts;
};

}  // namespace

RECT BubbleRect()
{
    const SIZE d = GetDisplaySize();
    const LONG strip = ShellStripHeight();
    // At most half the display height, otherwise six strips. Example: a 320-pixel display with
    // 26-pixel strips gives min(160, 156) = 156, so the bubble spans y 26 to 182.
    const LONG height = std::min<LONG>(d.cy / 2, strip * 6);
    return RECT{4, strip, d.cx - 4, strip + height};
}

SDL_Surface* ComposeFrame(std::vector<TextRecord>* texts)
{
    // Starts from a black frame the size of the display; returns null when the surface couldn't be
    // made.
    const SIZE d = GetDisplaySize();
    auto frame = gdi::MakeSurface(d.cx, d.cy);
    if (!frame->pixels)
        return nullptr;
    SDL_FillRect(frame->pixels, nullptr, SDL_MapRGBA(frame->pixels->format, 0, 0, 0, 255));
    // The list is reversed so the walk goes bottom up and each later blit covers the windows
    // beneath it.
    std::vector<HWND> windows = TopLevelWindows();
    std::reverse(windows.begin(), windows.end());  // bottom first
    const HWND today = TodayWindow();
    for (HWND h : windows) {
        if (!IsWindowVisible(h))
            continue;
        RECT wr{};
        GetWindowRect(h, &wr);
        // The Today window is painted by DrawToday straight onto the frame instead of being
        // blitted from a window surface.
        if (h == today) {
            gdi::CoverTexts(*frame, wr);
            HDC todayDc = gdi::DcForSurface(frame);
            DrawToday(todayDc, wr);
            DeleteDC(todayDc);
            continue;
        }
        ComposeContext ctx{frame->pixels, wr.left, wr.top, &frame->texts};
        // A window on top covers the texts under it.
        gdi::CoverTexts(*frame, wr);
        WithWindowSurface(
            h,
            [](SDL_Surface* s, const std::vector<TextRecord>& list, void* p) {
                auto* c = static_cast<ComposeContext*>(p);
                SDL_Rect to{c->x, c->y, s->w, s->h};
                SDL_SetSurfaceBlendMode(s, SDL_BLENDMODE_NONE);
                SDL_BlitSurface(s, nullptr, c->frame, &to);
                // Each text record is copied and shifted by the window's position, so the list
                // ends up in frame coordinates.
                for (TextRecord t : list) {
                    t.rect.left += c->x;
                    t.rect.right += c->x;
                    t.rect.top += c->y;
                    t.rect.bottom += c->y;
                    c->texts->push_back(std::move(t));
                }
            },
            &ctx);
    }
    // The chrome, drawn over the windows through a DC on the frame.
    HDC dc = gdi::DcForSurface(frame);
    const LONG strip = ShellStripHeight();
    const BubbleView* shown = nullptr;
    const std::vector<BubbleView> bubbles = Bubbles();
    // If several bubbles are shown, the last one in the list is drawn.
    for (const BubbleView& b : bubbles)
        if (b.shown)
            shown = &b;
    // Later draws cover earlier ones, so the popup lies over the bars and the system message box
    // over everything.
    DrawInputPanel(dc);
    DrawTaskbar(dc, d.cx, strip);
    DrawMenuBar(dc, d.cx, d.cy, strip, shown);
    DrawPopup(dc);
    if (shown)
        DrawBubble(dc, *shown);
    DrawSystemBox(dc);
    DeleteDC(dc);
    if (texts)
        *texts = frame->texts;
    // The caller owns the returned surface and frees it with SDL_FreeSurface, as FrameTexts and
    // SaveSnapshot do.
    SDL_Surface* out = frame->pixels;
    frame->pixels = nullptr;  // handed to the caller
    return out;
}

std::vector<TextRecord> FrameTexts()
{
    // Composes a whole frame only to collect its texts, then frees the pixels.
    std::vector<TextRecord> texts;
    if (SDL_Surface* s = ComposeFrame(&texts))
        SDL_FreeSurface(s);
    return texts;
}

std::string TextsToJson(const std::vector<TextRecord>& texts)
{
    auto esc = [](const std::u16string& w) {
        std::string out = "\"";
        for (unsigned char c : WideToUtf8(w)) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out + "\"";
    };
    std::string json = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        const TextRecord& t = texts[i];
        char rect[96];
        std::snprintf(rect, sizeof rect, "[%d,%d,%d,%d]", t.rect.left, t.rect.top, t.rect.right,
                      t.rect.bottom);
        char color[16];
        // The color as a #RRGGBB string.
        std::snprintf(color, sizeof color, "\"#%02X%02X%02X\"", GetRValue(t.color), GetGValue(t.color),
                      GetBValue(t.color));
        // One object per line after the opening bracket, holding text, rect as
        // [left,top,right,bottom], face, height, weight and color.
        json += std::string(i ? ",\n " : "\n ") + "{\"text\":" + esc(t.text) + ",\"rect\":" + rect +
                ",\"face\":" + esc(t.face) + ",\"height\":" + std::to_string(t.height) +
                ",\"weight\":" + std::to_string(t.weight) + ",\"color\":" + color + "}";
    }
    return json + "\n]\n";
}

bool SaveSnapshot(const std::string& path)
{
    std::vector<TextRecord> texts;
    SDL_Surface* frame = ComposeFrame(&texts);
    if (!frame)
        return false;
    const bool png = IMG_SavePNG(frame, path.c_str()) == 0;
    SDL_FreeSurface(frame);
    std::string jsonPath = path;
    // The JSON goes next to the PNG: shot.png gives shot.json, and a path without .png just gets
    // .json appended.
    if (jsonPath.size() > 4 && jsonPath.compare(jsonPath.size() - 4, 4, ".png") == 0)
        jsonPath.resize(jsonPath.size() - 4);
    jsonPath += ".json";
    // The JSON is written even when the PNG failed; the result is true only when both succeeded.
    std::ofstream out(jsonPath, std::ios::trunc);
    out << TextsToJson(texts);
    return png && out.good();
}

}  // namespace plat
