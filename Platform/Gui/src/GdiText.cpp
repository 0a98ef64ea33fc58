// Fonts and text: the fixed face table, the font and run caches, DrawText and
// ExtTextOut with their display-list records (see Platform/Gui/Gdi.h).
#include <algorithm>
#include <cstdlib>
#include <list>
#include <map>
#include <tuple>

#include "Platform/CodePage.h"
#include "Platform/Gui/src/GdiState.h"

namespace plat {
namespace gdi {

namespace {

// Resolves font objects to SDL_ttf fonts, measures and renders text, and draws it onto a DC's
// surface, adding a TextRecord for each drawn run. One process-wide cache, guarded by a single
// mutex, holds opened fonts by file and pixel size, rendered runs in least-recently-used order,
// and measured widths. DrawText splits and aligns lines and ExtTextOut places one run; both end in
// DrawRun, which measures and renders under the cache lock before locking the surface, so the two
// locks are never nested. kDefaultPixels serves both a LOGFONT height of 0 and the line height
// when there is no font.
constexpr int kDefaultPixels = 12;
// Once the run list grows past this count, the least recently used surface is freed.
constexpr size_t kRunCacheLimit = 1024;

// runIndex maps each key to its list node, so a hit can be moved to the front without searching
// the list.
struct FontCache {
    std::mutex mutex;
    bool ttfReady = false;
    std::map<std::pair<std::string, int>, TTF_Font*> fonts;
    // Rendered runs: (font, colour, text) -> surface; least recently used dropped.
    using RunKey = std::tuple<TTF_Font*, COLORREF, std::string>;
    std::list<std::pair<RunKey, SDL_Surface*>> runs;
    std::map<RunKey, std::list<std::pair<RunKey, SDL_Surface*>>::iterator> runIndex;
    // Measured widths: (font, text) -> pixels; dropped whole when it grows too big.
    std::map<std::pair<TTF_Font*, std::u16string>, LONG> widths;
};

// When the width map reaches this size, it is cleared entirely rather than trimmed.
constexpr size_t kWidthCacheLimit = 8192;

FontCache& Cache()
{
    static FontCache* c = new FontCache;  // fonts stay for the process's life
    return *c;
}

// Cache lock held.
bool EnsureTtf(FontCache& c)
{
    // Success is latched and not checked again; TTF_WasInit also accepts an initialisation done
    // elsewhere.
    if (!c.ttfReady)
        c.ttfReady = TTF_WasInit() || TTF_Init() == 0;
    return c.ttfReady;
}

}  // namespace

// Sizes are clamped to 1..400 before lookup, so out-of-range requests share entries. The function
// takes the cache lock itself, so callers must not hold it.
TTF_Font* OpenFont(const std::string& file, int px)
{
    FontCache& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!EnsureTtf(c))
        return nullptr;
    px = std::clamp(px, 1, 400);
    auto key = std::make_pair(file, px);
    auto it = c.fonts.find(key);
    if (it != c.fonts.end())
        return it->second;
    TTF_Font* f = TTF_OpenFont(file.c_str(), px);
    c.fonts[key] = f;  // a missing file is remembered as nullptr too
    return f;
}

// A negative height is a pixel size, so -12 gives 12, and 0 gives kDefaultPixels. A positive
// height is a cell height: sizes are tried downward from it until the line skip fits, so height 16
// tries 16, 15 and so on. Each probe opens and caches a font, and 1 is the fallback.
int PixelSizeFor(const std::string& file, LONG height)
{
    if (height < 0)
        return static_cast<int>(-height);
    if (height == 0)
        return kDefaultPixels;
    // The cell height: the largest size whose line height fits.
    for (int px = static_cast<int>(height); px > 1; --px) {
        TTF_Font* f = OpenFont(file, px);
        if (f && TTF_FontLineSkip(f) <= height)
            return px;
    }
    return 1;
}

namespace {

// A font object that resolved its TTF at creation uses that font. Others, such as the stock system
// font, are resolved from weight and height on every call, with the cache making repeats cheap.
TTF_Font* FontOf(const Object* font)
{
    if (!font)
        return nullptr;
    if (font->ttf)
        return font->ttf;
    const std::string file = FontFileFor(font->weight);
    return OpenFont(file, PixelSizeFor(file, font->height));
}

// A rendered run (owned by the cache); nullptr for empty text or a missing font.
SDL_Surface* Run(TTF_Font* font, COLORREF color, const std::string& utf8)
{
    if (!font || utf8.empty())
        return nullptr;
    FontCache& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    FontCache::RunKey key{font, color, utf8};
    // A hit is spliced to the front of the list, marking it most recently used.
    auto it = c.runIndex.find(key);
    if (it != c.runIndex.end()) {
        c.runs.splice(c.runs.begin(), c.runs, it->second);
        return it->second->second;
    }
    // Alpha is fixed at 255; blended rendering gives the run per-pixel alpha at glyph edges.
    SDL_Color sc{GetRValue(color), GetGValue(color), GetBValue(color), 255};
    SDL_Surface* s = TTF_RenderUTF8_Blended(font, utf8.c_str(), sc);
    if (!s)
        return nullptr;
    // A new run goes to the front; if that pushes the list past the limit, the back entry is
    // erased and its surface freed. Returned surfaces stay owned by the cache.
    c.runs.emplace_front(key, s);
    c.runIndex[key] = c.runs.begin();
    if (c.runs.size() > kRunCacheLimit) {
        SDL_FreeSurface(c.runs.back().second);
        c.runIndex.erase(c.runs.back().first);
        c.runs.pop_back();
    }
    return s;
}

// Measures the UTF-8 conversion, and a failed measure is cached as 0. A null font or empty text
// returns 0 without touching the cache.
LONG Width(TTF_Font* font, const std::u16string& text)
{
    if (!font || text.empty())
        return 0;
    FontCache& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto key = std::make_pair(font, text);
    auto it = c.widths.find(key);
    if (it != c.widths.end())
        return it->second;
    int w = 0, h = 0;
    TTF_SizeUTF8(font, WideToUtf8(text).c_str(), &w, &h);
    if (c.widths.size() >= kWidthCacheLimit)
        c.widths.clear();
    c.widths.emplace(std::move(key), w);
    return w;
}

// Without a font, kDefaultPixels stands in for the line skip.
LONG LineHeight(TTF_Font* font)
{
    if (!font)
        return kDefaultPixels;
    std::lock_guard<std::mutex> lock(Cache().mutex);
    return TTF_FontLineSkip(font);
}

// Draws one run at a device position, clipped, and records it.
void DrawRun(Dc& dc, TTF_Font* font, const std::u16string& text, LONG x, LONG y, const RECT& clip)
{
    // The box is the measured width by the line height at (x, y), in surface coordinates. Only its
    // part inside both the caller's clip and the DC clip is drawn and recorded.
    if (text.empty())
        return;
    const LONG w = Width(font, text);
    const LONG h = LineHeight(font);
    const RECT box{x, y, x + w, y + h};
    const RECT visible = Intersect(Intersect(box, clip), dc.state.clip);
    if (IsEmpty(visible))
        return;
    // The run is rendered before the surface lock is taken, keeping the cache lock outside it.
    SDL_Surface* run = Run(font, dc.state.text, WideToUtf8(text));
    std::lock_guard<std::mutex> lock(dc.surface->mutex);
    SDL_Surface* p = dc.surface->pixels;
    SDL_Rect sclip = ToSdl(visible);
    SDL_SetClipRect(p, &sclip);
    // In OPAQUE mode the background fills the whole box, but the SDL clip set above limits it to
    // the visible part.
    if (dc.state.bkMode == OPAQUE) {
        SDL_Rect bg = ToSdl(box);
        SDL_FillRect(p, &bg, MapColor(p, dc.state.bk));
    }
    if (run) {
        SDL_SetSurfaceBlendMode(run, SDL_BLENDMODE_BLEND);
        SDL_Rect to{x, y, run->w, run->h};
        SDL_BlitSurface(run, nullptr, p, &to);
    }
    SDL_SetClipRect(p, nullptr);
    // The new record displaces texts it covers by half or more. It stores the visible rect, not
    // the full box, and the font as asked (face, LOGFONT height, weight) rather than the resolved
    // pixel size.
    CoverTexts(*dc.surface, visible);
    TextRecord rec;
    rec.text = text;
    rec.rect = visible;
    const Object* f = dc.state.font;
    rec.face = f ? f->face : u"";
    rec.height = f ? f->height : 0;
    rec.weight = f ? f->weight : FW_NORMAL;
    rec.color = dc.state.text;
    rec.hwnd = dc.hwnd;
    dc.surface->texts.push_back(std::move(rec));
}

// Splits into lines: at line feeds (carriage returns dropped) unless single-line,
// and at word boundaries to fit the width with DT_WORDBREAK.
std::vector<std::u16string> Lines(TTF_Font* font, const std::u16string& text, LONG width, UINT format)
{
    // In single-line mode CR and LF are removed and the text stays one paragraph. Otherwise each
    // LF ends a paragraph and CRs are dropped, so "a\r\nb" gives "a" and "b", and a trailing LF
    // yields a final empty paragraph.
    std::vector<std::u16string> paragraphs;
    if (format & DT_SINGLELINE) {
        std::u16string one;
        for (char16_t c : text)
            if (c != u'\r' && c != u'\n')
                one.push_back(c);
        paragraphs.push_back(one);
    } else {
        std::u16string cur;
        for (char16_t c : text) {
            if (c == u'\r')
                continue;
            if (c == u'\n') {
                paragraphs.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        paragraphs.push_back(cur);
    }
    // Wrapping happens only with DT_WORDBREAK and without DT_SINGLELINE.
    if (!(format & DT_WORDBREAK) || (format & DT_SINGLELINE))
        return paragraphs;
    std::vector<std::u16string> lines;
    for (const std::u16string& para : paragraphs) {
        std::u16string line;
        size_t i = 0;
        // An empty paragraph still yields one empty line, so blank lines keep their height.
        if (para.empty())
            lines.push_back(u"");
        while (i < para.size()) {
            // The next word with the spaces before it.
            size_t j = i;
            while (j < para.size() && para[j] == u' ')
                ++j;
            while (j < para.size() && para[j] != u' ')
                ++j;
            const std::u16string word = para.substr(i, j - i);
            const std::u16string candidate = line + word;
            // A word joins the line when it fits or when the line is empty, so every line takes at
            // least one word. Because words carry their leading spaces, a paragraph's leading
            // indentation stays on its first line.
            if (line.empty() || Width(font, candidate) <= width) {
                line = candidate;
                i = j;
                // A single word wider than the line is cut by characters.
                while (Width(font, line) > width && line.size() > 1) {
                    // Peeling stops at one character, so a single glyph wider than the line still
                    // forms a line. With 10-pixel characters and width 50, "abcdefghij" (100)
                    // shrinks until keep is 5, emits "abcde", and the remaining "fghij" fits.
                    size_t keep = line.size() - 1;
                    while (keep > 1 && Width(font, line.substr(0, keep)) > width)
                        --keep;
                    lines.push_back(line.substr(0, keep));
                    line = line.substr(keep);
                }
                continue;
            }
            // Otherwise the line is emitted and the loop restarts with an empty line, which then
            // takes the next word without a width check.
            lines.push_back(line);
            // The spaces that ended the line are dropped.
            size_t k = i;
            while (k < para.size() && para[k] == u' ')
                ++k;
            i = k;
            line.clear();
        }
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// Characters are dropped from the end until the text plus "..." fits. When nothing fits, the
// result is "..." alone, even if that is wider than width.
std::u16string Ellipsize(TTF_Font* font, const std::u16string& line, LONG width)
{
    if (Width(font, line) <= width)
        return line;
    const std::u16string dots = u"...";
    std::u16string cut = line;
    while (!cut.empty() && Width(font, cut + dots) > width)
        cut.pop_back();
    // Never leave half of a surrogate pair before the dots.
    if (!cut.empty() && cut.back() >= 0xD800 && cut.back() <= 0xDBFF)
        cut.pop_back();
    return cut + dots;
}

}  // namespace
}  // namespace gdi

using namespace gdi;

// A non-empty KAVRO_FONT_DIR replaces the default directory. Weights from FW_SEMIBOLD up pick the
// bold file; all others pick the regular one.
std::string FontFileFor(LONG weight)
{
    const char* env = std::getenv("KAVRO_FONT_DIR");
    const std::string dir = env && *env ? env : "/usr/share/fonts/truetype/dejavu";
    return dir + (weight >= FW_SEMIBOLD ? "/DejaVuSans-Bold.ttf" : "/DejaVuSans.ttf");
}

// The face name is copied up to its terminator, at most 31 characters, and weight 0 means
// FW_NORMAL. The TTF font is resolved now and is nullptr when the file is missing; FontOf then
// tries again on each use.
HFONT CreateFontIndirect(const LOGFONT* font)
{
    if (!font)
        return nullptr;
    auto* o = new Object;
    o->kind = Kind::Font;
    size_t n = 0;
    while (n < 31 && font->lfFaceName[n])
        ++n;
    o->face.assign(font->lfFaceName, n);
    o->height = font->lfHeight;
    o->weight = font->lfWeight == 0 ? FW_NORMAL : font->lfWeight;
    const std::string file = FontFileFor(o->weight);
    o->ttf = OpenFont(file, PixelSizeFor(file, o->height));
    return reinterpret_cast<HFONT>(o);
}

INT DrawText(HDC h, LPCWSTR text, INT count, RECT* rect, UINT format)
{
    Dc* dc = ToDc(h);
    if (!dc || !rect || !text)
        return 0;
    // A negative count means the text runs up to its terminating zero.
    size_t n = 0;
    if (count < 0)
        while (text[n])
            ++n;
    else
        n = static_cast<size_t>(count);
    const std::u16string all(text, n);
    TTF_Font* font = FontOf(dc->state.font);
    const LONG width = rect->right - rect->left;
    std::vector<std::u16string> lines = Lines(font, all, width, format);
    if (format & DT_END_ELLIPSIS)
        for (auto& line : lines)
            line = Ellipsize(font, line, width);
    const LONG lineHeight = LineHeight(font);
    const LONG total = lineHeight * static_cast<LONG>(lines.size());
    // DT_CALCRECT measures without drawing. bottom always becomes top plus the total height. right
    // is set from the widest line when not word-breaking, which may shrink it, or when that line
    // exceeds the width. The total height is returned in both paths.
    if (format & DT_CALCRECT) {
        LONG widest = 0;
        for (const auto& line : lines)
            widest = std::max(widest, Width(font, line));
        if (!(format & DT_WORDBREAK) || widest > width)
            rect->right = rect->left + widest;
        rect->bottom = rect->top + total;
        return total;
    }
    LONG y = rect->top;
    // Vertical placement applies only to single-line text: with top 0, bottom 30 and line height
    // 14, DT_VCENTER starts at 8. Multi-line text always starts at top.
    if ((format & DT_SINGLELINE) && (format & DT_VCENTER))
        y = rect->top + (rect->bottom - rect->top - lineHeight) / 2;
    else if ((format & DT_SINGLELINE) && (format & DT_BOTTOM))
        y = rect->bottom - lineHeight;
    const RECT device{dc->origin.x + rect->left, dc->origin.y + rect->top,
                      dc->origin.x + rect->right, dc->origin.y + rect->bottom};
    // DT_NOCLIP uses a very large box, so only the DC's own clip limits drawing.
    const RECT clip = (format & DT_NOCLIP) ? RECT{-100000, -100000, 100000, 100000} : device;
    for (const auto& line : lines) {
        const LONG w = Width(font, line);
        LONG x = rect->left;
        // Each line aligns on its own measured width, so a line wider than the rectangle gets a
        // negative offset under DT_CENTER.
        if (format & DT_CENTER)
            x = rect->left + (width - w) / 2;
        else if (format & DT_RIGHT)
            x = rect->right - w;
        DrawRun(*dc, font, line, dc->origin.x + x, dc->origin.y + y, clip);
        y += lineHeight;
    }
    return total;
}

bool ExtTextOut(HDC h, INT x, INT y, UINT options, const RECT* rect, LPCWSTR text, UINT count,
                const INT*)
{
    Dc* dc = ToDc(h);
    if (!dc)
        return false;
    // The opaque fill goes through a temporary brush and FillRect. It therefore takes client
    // coordinates and covers texts like any other fill.
    if ((options & ETO_OPAQUE) && rect) {
        HBRUSH bg = CreateSolidBrush(dc->state.bk);
        FillRect(h, rect, bg);
        DeleteObject(bg);
    }
    if (!text || count == 0)
        return true;
    // Without both ETO_CLIPPED and a rect, only the DC's clip applies. y is the top of the run's
    // box, and the per-character spacing argument is ignored.
    const RECT clip = (options & ETO_CLIPPED) && rect
                          ? RECT{dc->origin.x + rect->left, dc->origin.y + rect->top,
                                 dc->origin.x + rect->right, dc->origin.y + rect->bottom}
                          : RECT{-100000, -100000, 100000, 100000};
    DrawRun(*dc, FontOf(dc->state.font), std::u16string(text, count), dc->origin.x + x,
            dc->origin.y + y, clip);
    return true;
}

bool GetTextExtentPoint32(HDC h, LPCWSTR text, INT count, SIZE* size)
{
    Dc* dc = ToDc(h);
    // Negative counts are refused; a null text measures as width 0 but still reports the line
    // height.
    if (!dc || !size || count < 0)
        return false;
    TTF_Font* font = FontOf(dc->state.font);
    size->cx = Width(font, text ? std::u16string(text, static_cast<size_t>(count)) : u"");
    size->cy = LineHeight(font);
    return true;
}

bool GetTextMetrics(HDC h, TEXTMETRIC* tm)
{
    Dc* dc = ToDc(h);
    if (!dc || !tm)
        return false;
    // The structure is zeroed before the font check, so a missing font leaves zeros and returns
    // false.
    TTF_Font* font = FontOf(dc->state.font);
    *tm = TEXTMETRIC{};
    if (!font)
        return false;
    std::lock_guard<std::mutex> lock(Cache().mutex);
    tm->tmAscent = TTF_FontAscent(font);
    // SDL_ttf reports descent as negative, hence the sign change. External leading is line skip
    // minus height, clamped at 0.
    tm->tmDescent = -TTF_FontDescent(font);
    tm->tmHeight = TTF_FontHeight(font);
    tm->tmExternalLeading = std::max(0, TTF_FontLineSkip(font) - TTF_FontHeight(font));
    int minx, maxx, miny, maxy, advance;
    // Average width is the advance of 'x' and maximum width that of 'W'; each stays 0 if its glyph
    // lookup fails.
    if (TTF_GlyphMetrics(font, 'x', &minx, &maxx, &miny, &maxy, &advance) == 0)
        tm->tmAveCharWidth = advance;
    if (TTF_GlyphMetrics(font, 'W', &minx, &maxx, &miny, &maxy, &advance) == 0)
        tm->tmMaxCharWidth = advance;
    // The weight reported is the one asked for, not one measured from the face.
    tm->tmWeight = dc->state.font ? dc->state.font->weight : FW_NORMAL;
    return true;
}

}  // namespace plat
