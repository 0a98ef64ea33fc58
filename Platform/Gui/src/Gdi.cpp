// Device contexts, objects, fills, lines and blits over SDL surfaces (see
// Platform/Gui/Gdi.h). Text lives in GdiText.cpp.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "Platform/Gui/src/GdiState.h"

namespace plat {
namespace gdi {

// Implements GDI-style drawing on SDL surfaces. Each top-level window gets one ARGB surface, held
// in a mutex-guarded map keyed by window and remade when its client size changes, while memory DCs
// draw into bitmap objects that own their surfaces. A Dc pairs a surface with an origin, which
// turns client coordinates into surface coordinates, and a clip in surface coordinates. Fills,
// lines and blits intersect with that clip, lock the surface's mutex, and then call CoverTexts so
// the surface's text records drop whatever was painted over. Blits carry text records across along
// with the pixels, and handles are raw Dc and Object pointers cast to and from the handle types.
Surface::~Surface()
{
    if (pixels)
        SDL_FreeSurface(pixels);
}

// Sizes below 1 are raised to 1 so SDL always gets a valid size. A new surface starts opaque white
// with blending off, so blits out of it copy rather than composite. On allocation failure the
// Surface is still returned with null pixels, which callers check.
std::shared_ptr<Surface> MakeSurface(LONG width, LONG height)
{
    auto s = std::make_shared<Surface>();
    s->pixels = SDL_CreateRGBSurfaceWithFormat(0, std::max<LONG>(width, 1), std::max<LONG>(height, 1),
                                               32, SDL_PIXELFORMAT_ARGB8888);
    if (s->pixels) {
        SDL_SetSurfaceBlendMode(s->pixels, SDL_BLENDMODE_NONE);
        SDL_FillRect(s->pixels, nullptr, SDL_MapRGBA(s->pixels->format, 255, 255, 255, 255));
    }
    return s;
}

Object* ToObject(HGDIOBJ h)
{
    return reinterpret_cast<Object*>(h);
}

Dc* ToDc(HDC h)
{
    return reinterpret_cast<Dc*>(h);
}

// Alpha is always 255; the three COLORREF channels are mapped into the surface's pixel format.
Uint32 MapColor(SDL_Surface* s, COLORREF c)
{
    return SDL_MapRGBA(s->format, GetRValue(c), GetGValue(c), GetBValue(c), 255);
}

// Negative widths or heights are clamped to 0, so an inverted RECT becomes an empty SDL rectangle
// instead of a negative one.
SDL_Rect ToSdl(const RECT& r)
{
    return SDL_Rect{r.left, r.top, std::max<LONG>(r.right - r.left, 0),
                    std::max<LONG>(r.bottom - r.top, 0)};
}

// The result is inverted when the rectangles do not overlap, so callers test it with IsEmpty
// before using it.
RECT Intersect(const RECT& a, const RECT& b)
{
    return RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
}

bool IsEmpty(const RECT& r)
{
    return r.right <= r.left || r.bottom <= r.top;
}

// A record is removed only when the overlap is at least half its own area. For a 100x20 text (area
// 2000), a 60x20 strip covers 1200, and 2400 >= 2000 removes it; a 40x20 strip covers 800, and
// 1600 < 2000 keeps it.
void CoverTexts(Surface& s, const RECT& painted)
{
    std::erase_if(s.texts, [&](const TextRecord& t) {
        const RECT in = Intersect(t.rect, painted);
        if (IsEmpty(in))
            return false;
        const long area = static_cast<long>(t.rect.right - t.rect.left) * (t.rect.bottom - t.rect.top);
        const long covered = static_cast<long>(in.right - in.left) * (in.bottom - in.top);
        return area <= 0 || covered * 2 >= area;
    });
}

namespace {

// The mutex guards only the map; each surface has its own lock for its pixels and texts.
struct WindowSurfaces {
    std::mutex mutex;
    std::map<HWND, std::shared_ptr<Surface>> surfaces;
};

WindowSurfaces& Surfaces()
{
    // Allocated once and never destroyed, so the map stays usable even during static destruction.
    static WindowSurfaces* w = new WindowSurfaces;
    return *w;
}

// The table is filled once through call_once, and every entry is marked stock so DeleteObject
// refuses it. Indices outside 0..13, indices 1, 2 and 3, and anything past NULL_PEN other than
// SYSTEM_FONT all give nullptr.
Object* Stock(INT which)
{
    static Object stock[14];
    static std::once_flag once;
    std::call_once(once, [] {
        for (Object& o : stock)
            o.stock = true;
        auto set = [](Object& o, Kind kind, bool isNull, COLORREF color) {
            o.kind = kind;
            o.nullObject = isNull;
            o.color = color;
        };
        set(stock[WHITE_BRUSH], Kind::Brush, false, RGB(255, 255, 255));
        set(stock[BLACK_BRUSH], Kind::Brush, false, RGB(0, 0, 0));
        set(stock[NULL_BRUSH], Kind::Brush, true, 0);
        set(stock[WHITE_PEN], Kind::Pen, false, RGB(255, 255, 255));
        set(stock[BLACK_PEN], Kind::Pen, false, RGB(0, 0, 0));
        set(stock[NULL_PEN], Kind::Pen, true, 0);
        Object& font = stock[SYSTEM_FONT];
        font.kind = Kind::Font;
        font.stock = true;
        font.face = u"Tahoma";
        font.height = -12;
        font.weight = FW_NORMAL;
    });
    if (which < 0 || which >= 14 || which == 1 || which == 2 || which == 3 ||
        (which > NULL_PEN && which != SYSTEM_FONT))
        return nullptr;
    return &stock[which];
}

// Every new DC starts with the white brush, black pen and system font selected and the given clip.
DcState DefaultState(const RECT& clip)
{
    DcState s;
    s.brush = Stock(WHITE_BRUSH);
    s.pen = Stock(BLACK_PEN);
    s.font = Stock(SYSTEM_FONT);
    s.clip = clip;
    return s;
}

// Draws into the surface of the outermost ancestor. origin is the window's client origin relative
// to that ancestor's client origin. A child whose client area is at screen (150, 80), inside a top
// window whose client is at (100, 50), gets origin (50, 30), and its clip starts as its client
// rect shifted there. Returns nullptr when no surface can be made.
HDC WindowDc(HWND hwnd, const RECT* clientClip)
{
    HWND top = hwnd;
    while (GetParent(top))
        top = GetParent(top);
    std::shared_ptr<Surface> surface = SurfaceOfWindow(top, true);
    if (!surface || !surface->pixels)
        return nullptr;
    RECT client{};
    GetClientRect(hwnd, &client);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    POINT topOrigin{0, 0};
    ClientToScreen(top, &topOrigin);
    origin.x -= topOrigin.x;
    origin.y -= topOrigin.y;
    RECT clip{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
    // Clipped to every ancestor too.
    for (HWND p = GetParent(hwnd); p; p = GetParent(p)) {
        RECT pr{};
        // Window rects are in screen coordinates, so they are shifted by the top window's client
        // origin to reach surface coordinates.
        GetWindowRect(p, &pr);
        clip = Intersect(clip, RECT{pr.left - topOrigin.x, pr.top - topOrigin.y,
                                    pr.right - topOrigin.x, pr.bottom - topOrigin.y});
    }
    // clientClip is in client coordinates, as BeginPaint's update rect is, so it is shifted by
    // origin before it narrows the clip.
    if (clientClip)
        clip = Intersect(clip, RECT{origin.x + clientClip->left, origin.y + clientClip->top,
                                    origin.x + clientClip->right, origin.y + clientClip->bottom});
    // The caller owns the DC until DeleteDC. Its shared_ptr keeps the surface alive even if a
    // resize replaces it in the map.
    auto* dc = new Dc;
    dc->surface = surface;
    dc->hwnd = hwnd;
    dc->origin = origin;
    dc->state = DefaultState(clip);
    return reinterpret_cast<HDC>(dc);
}

// Adds the DC's origin to turn client coordinates into surface coordinates.
RECT DeviceRect(const Dc& dc, LONG l, LONG t, LONG r, LONG b)
{
    return RECT{dc.origin.x + l, dc.origin.y + t, dc.origin.x + r, dc.origin.y + b};
}

// The rectangle is clipped before locking. Pixels and text records then change under the same
// lock, so a reader holding it never sees one updated without the other.
void Fill(Dc& dc, const RECT& deviceRect, COLORREF color)
{
    const RECT r = Intersect(deviceRect, dc.state.clip);
    if (IsEmpty(r))
        return;
    std::lock_guard<std::mutex> lock(dc.surface->mutex);
    SDL_Rect sr = ToSdl(r);
    SDL_FillRect(dc.surface->pixels, &sr, MapColor(dc.surface->pixels, color));
    CoverTexts(*dc.surface, r);
}

// Retargets the DC to the bitmap's own surface; the clip becomes the whole bitmap and origin is
// left unchanged.
void BindBitmap(Dc& dc, Object* bitmap)
{
    dc.state.bitmap = bitmap;
    dc.surface = bitmap->bitmap;
    SDL_Surface* p = bitmap->bitmap->pixels;
    dc.state.clip = RECT{0, 0, p ? p->w : 0, p ? p->h : 0};
}

// Copies (scaled when the sizes differ) with the source's texts; transparent: the
// colour left out, or -1 for none.
bool Blit(HDC dstH, INT x, INT y, INT w, INT h, HDC srcH, INT sx, INT sy, INT sw, INT sh,
          long transparent)
{
    // Returns false for a missing DC or surface and for any non-positive size. A destination
    // wholly outside the clip counts as success with nothing drawn.
    Dc* dst = ToDc(dstH);
    Dc* src = ToDc(srcH);
    if (!dst || !src || !dst->surface || !src->surface || w <= 0 || h <= 0 || sw <= 0 || sh <= 0)
        return false;
    const RECT dr = DeviceRect(*dst, x, y, x + w, y + h);
    const RECT clipped = Intersect(dr, dst->state.clip);
    if (IsEmpty(clipped))
        return true;
    // srect is the source rectangle in the source surface's coordinates.
    const RECT srect{src->origin.x + sx, src->origin.y + sy, src->origin.x + sx + sw,
                     src->origin.y + sy + sh};
    // Take the source's pixels and texts first (the two may be the same surface).
    SDL_Surface* copy = nullptr;
    std::vector<TextRecord> texts;
    {
        // The source is copied into a private surface under its own lock, which is released before
        // the destination lock is taken. No two surface locks are ever held at once, and a blit
        // within one surface never reads pixels it is writing.
        std::lock_guard<std::mutex> lock(src->surface->mutex);
        SDL_Surface* sp = src->surface->pixels;
        copy = SDL_CreateRGBSurfaceWithFormat(0, sw, sh, 32, SDL_PIXELFORMAT_ARGB8888);
        if (!copy)
            return false;
        // With blending off, the source's pixels, alpha included, are copied as they are rather
        // than composited onto the copy.
        SDL_SetSurfaceBlendMode(sp, SDL_BLENDMODE_NONE);
        SDL_Rect from = ToSdl(srect);
        SDL_BlitSurface(sp, &from, copy, nullptr);
        // A text record travels with the pixels only if its centre, found with integer division,
        // lies inside the source rectangle.
        for (const TextRecord& t : src->surface->texts) {
            const long cx = (t.rect.left + t.rect.right) / 2, cy = (t.rect.top + t.rect.bottom) / 2;
            if (cx >= srect.left && cx < srect.right && cy >= srect.top && cy < srect.bottom)
                texts.push_back(t);
        }
    }
    // -1 means no key, and any COLORREF fits as a non-negative long. With a key, pixels of exactly
    // that colour in the copy are skipped, so the destination shows through.
    if (transparent >= 0) {
        SDL_SetColorKey(copy, SDL_TRUE, MapColor(copy, static_cast<COLORREF>(transparent)));
    }
    SDL_SetSurfaceBlendMode(copy, SDL_BLENDMODE_NONE);
    {
        std::lock_guard<std::mutex> lock(dst->surface->mutex);
        SDL_Surface* dp = dst->surface->pixels;
        SDL_Rect clip = ToSdl(clipped);
        // The SDL clip rect limits writes to the clipped area. It is reset afterwards because
        // other DCs share this surface.
        SDL_SetClipRect(dp, &clip);
        SDL_Rect to = ToSdl(dr);
        // Equal sizes take a plain copy; otherwise SDL scales the copy to fill the whole target
        // rectangle, giving a scale of w/sw by h/sh.
        if (sw == w && sh == h)
            SDL_BlitSurface(copy, nullptr, dp, &to);
        else
            SDL_BlitScaled(copy, nullptr, dp, &to);
        SDL_SetClipRect(dp, nullptr);
        // Only an opaque blit covers the destination's texts across the whole area; with a colour
        // key, only each copied record covers what it lands on.
        if (transparent < 0)
            CoverTexts(*dst->surface, clipped);
        for (TextRecord t : texts) {
            // Record edges scale like the pixels. With srect.left 0, sw 100 and w 200, a left edge
            // at 10 lands at dr.left + 20.
            auto mapX = [&](LONG v) { return dr.left + static_cast<LONG>((v - srect.left) * static_cast<long>(w) / sw); };
            auto mapY = [&](LONG v) { return dr.top + static_cast<LONG>((v - srect.top) * static_cast<long>(h) / sh); };
            t.rect = RECT{mapX(t.rect.left), mapY(t.rect.top), mapX(t.rect.right), mapY(t.rect.bottom)};
            const long cx = (t.rect.left + t.rect.right) / 2, cy = (t.rect.top + t.rect.bottom) / 2;
            // A scaled record whose centre falls outside the destination clip is dropped.
            if (cx < clipped.left || cx >= clipped.right || cy < clipped.top || cy >= clipped.bottom)
                continue;
            // Records copied into a window's surface take that window as owner; copies into DCs
            // without a window keep the source's hwnd.
            if (dst->hwnd)
                t.hwnd = dst->hwnd;
            CoverTexts(*dst->surface, t.rect);
            dst->surface->texts.push_back(std::move(t));
        }
    }
    SDL_FreeSurface(copy);
    return true;
}

}  // namespace

// Each call first drops entries for windows that IsWindow rejects. A stored surface is returned
// when its size matches the client size, raised to at least 1 as MakeSurface does. On a mismatch
// the old surface is still returned when create is false; otherwise it is replaced.
std::shared_ptr<Surface> SurfaceOfWindow(HWND top, bool create)
{
    WindowSurfaces& ws = Surfaces();
    std::lock_guard<std::mutex> lock(ws.mutex);
    // Forget the surfaces of windows that are gone.
    for (auto it = ws.surfaces.begin(); it != ws.surfaces.end();)
        it = IsWindow(it->first) ? std::next(it) : ws.surfaces.erase(it);
    RECT r{};
    if (!GetClientRect(top, &r))
        return nullptr;
    auto it = ws.surfaces.find(top);
    if (it != ws.surfaces.end()) {
        SDL_Surface* p = it->second->pixels;
        if (p && p->w == std::max<LONG>(r.right, 1) && p->h == std::max<LONG>(r.bottom, 1))
            return it->second;
        if (!create)
            return it->second;
        // Resized: a new surface keeping what fits of the old picture. The old one is
        // held here until its lock is released: the map's reference may be its last.
        auto fresh = MakeSurface(r.right, r.bottom);
        const std::shared_ptr<Surface> old = it->second;
        {
            std::lock_guard<std::mutex> slock(old->mutex);
            // The old picture is copied to the new surface's top-left, cut to its size. Text
            // records are copied unchanged, including any that now lie outside.
            if (p && fresh->pixels)
                SDL_BlitSurface(p, nullptr, fresh->pixels, nullptr);
            fresh->texts = old->texts;
        }
        // DCs that still hold the old surface keep drawing into it; only DCs made after this see
        // fresh.
        it->second = fresh;
        return fresh;
    }
    if (!create)
        return nullptr;
    auto s = MakeSurface(r.right, r.bottom);
    ws.surfaces[top] = s;
    return s;
}

// origin is zero, the clip is the whole surface, and hwnd stays null, so text records blitted in
// keep their source window.
HDC DcForSurface(const std::shared_ptr<Surface>& surface)
{
    if (!surface || !surface->pixels)
        return nullptr;
    auto* dc = new Dc;
    dc->surface = surface;
    dc->state = DefaultState(RECT{0, 0, surface->pixels->w, surface->pixels->h});
    return reinterpret_cast<HDC>(dc);
}

}  // namespace gdi

using namespace gdi;

// Returns nullptr for every index Stock rejects.
HGDIOBJ GetStockObject(INT object)
{
    return reinterpret_cast<HGDIOBJ>(Stock(object));
}

// Falls back to the whole client area when there is no update rect. The window is validated at
// once, and the DC is clipped to the update rectangle; fErase is always reported as TRUE.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps)
{
    RECT update{};
    if (!GetUpdateRect(hwnd, &update, false))
        GetClientRect(hwnd, &update);
    ValidateRect(hwnd, nullptr);
    HDC dc = WindowDc(hwnd, &update);
    if (ps) {
        *ps = PAINTSTRUCT{};
        ps->hdc = dc;
        ps->rcPaint = update;
        ps->fErase = TRUE;
    }
    return dc;
}

// The window handle is unused; the DC stored in ps is freed.
bool EndPaint(HWND, const PAINTSTRUCT* ps)
{
    return ps && DeleteDC(ps->hdc);
}

HDC GetDC(HWND hwnd)
{
    if (!IsWindow(hwnd))
        return nullptr;
    return WindowDc(hwnd, nullptr);
}

// Returns 1 on success and 0 for a null DC.
INT ReleaseDC(HWND, HDC dc)
{
    return DeleteDC(dc) ? 1 : 0;
}

// The reference DC is ignored. The new DC owns a 1x1 white bitmap through defaultBitmap, so it can
// draw before any SelectObject, and DeleteDC frees it. BindBitmap replaces the placeholder clip.
HDC CreateCompatibleDC(HDC)
{
    auto* dc = new Dc;
    dc->memory = true;
    auto* bitmap = new Object;
    bitmap->kind = Kind::Bitmap;
    bitmap->bitmap = MakeSurface(1, 1);
    dc->defaultBitmap = bitmap;
    dc->state = DefaultState(RECT{0, 0, 1, 1});
    BindBitmap(*dc, bitmap);
    return reinterpret_cast<HDC>(dc);
}

// Besides the Dc itself, only its own default bitmap is freed.
bool DeleteDC(HDC h)
{
    Dc* dc = ToDc(h);
    if (!dc)
        return false;
    delete dc->defaultBitmap;
    delete dc;
    return true;
}

// Each side must be 1..8192; nullptr is returned when SDL cannot allocate the pixels.
HBITMAP CreateCompatibleBitmap(HDC, INT width, INT height)
{
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192)
        return nullptr;
    auto* o = new Object;
    o->kind = Kind::Bitmap;
    o->bitmap = MakeSurface(width, height);
    if (!o->bitmap->pixels) {
        delete o;
        return nullptr;
    }
    return reinterpret_cast<HBITMAP>(o);
}

bool GetBitmapSize(HBITMAP bitmap, SIZE* size)
{
    Object* o = ToObject(bitmap);
    if (!o || o->kind != Kind::Bitmap || !o->bitmap || !o->bitmap->pixels || !size)
        return false;
    *size = SIZE{o->bitmap->pixels->w, o->bitmap->pixels->h};
    return true;
}

// Returns the object previously selected for that kind so the caller can restore it. A bitmap is
// accepted only on a memory DC; otherwise nullptr comes back and nothing changes.
HGDIOBJ SelectObject(HDC h, HGDIOBJ object)
{
    Dc* dc = ToDc(h);
    Object* o = ToObject(object);
    if (!dc || !o)
        return nullptr;
    Object* old = nullptr;
    switch (o->kind) {
    case Kind::Brush:
        old = dc->state.brush;
        dc->state.brush = o;
        break;
    case Kind::Pen:
        old = dc->state.pen;
        dc->state.pen = o;
        break;
    case Kind::Font:
        old = dc->state.font;
        dc->state.font = o;
        break;
    case Kind::Bitmap:
        if (!dc->memory)
            return nullptr;
        old = dc->state.bitmap;
        BindBitmap(*dc, o);
        break;
    }
    return reinterpret_cast<HGDIOBJ>(old);
}

// Stock objects are refused.
bool DeleteObject(HGDIOBJ object)
{
    Object* o = ToObject(object);
    if (!o || o->stock)
        return false;
    delete o;
    return true;
}

// Returns the new depth, which is also the 1-based index RestoreDC accepts. The current position
// and origin are not part of the saved state.
INT SaveDC(HDC h)
{
    Dc* dc = ToDc(h);
    if (!dc)
        return 0;
    dc->saved.push_back(dc->state);
    return static_cast<INT>(dc->saved.size());
}

bool RestoreDC(HDC h, INT saved)
{
    Dc* dc = ToDc(h);
    if (!dc || dc->saved.empty())
        return false;
    const INT n = static_cast<INT>(dc->saved.size());
    // Positive values are 1-based indices; negatives count back from the newest. With three saved
    // states, -1 and 3 both pick index 2 and 1 picks index 0. The chosen state and every state
    // saved after it are removed.
    const INT index = saved < 0 ? n + saved : saved - 1;
    if (index < 0 || index >= n)
        return false;
    const DcState state = dc->saved[static_cast<size_t>(index)];
    dc->saved.resize(static_cast<size_t>(index));
    // A different saved bitmap is bound first so the surface follows it; the assignment then puts
    // back the saved clip over the one BindBitmap set.
    if (state.bitmap && state.bitmap != dc->state.bitmap)
        BindBitmap(*dc, state.bitmap);
    dc->state = state;
    return true;
}

// Each of these setters swaps, so the previous value is returned; a null DC gives 0.
COLORREF SetTextColor(HDC h, COLORREF color)
{
    Dc* dc = ToDc(h);
    if (!dc)
        return 0;
    std::swap(dc->state.text, color);
    return color;
}

COLORREF SetBkColor(HDC h, COLORREF color)
{
    Dc* dc = ToDc(h);
    if (!dc)
        return 0;
    std::swap(dc->state.bk, color);
    return color;
}

INT SetBkMode(HDC h, INT mode)
{
    Dc* dc = ToDc(h);
    if (!dc)
        return 0;
    std::swap(dc->state.bkMode, mode);
    return mode;
}

HBRUSH CreateSolidBrush(COLORREF color)
{
    auto* o = new Object;
    o->kind = Kind::Brush;
    o->color = color;
    return reinterpret_cast<HBRUSH>(o);
}

HPEN CreatePen(INT style, INT width, COLORREF color)
{
    auto* o = new Object;
    o->kind = Kind::Pen;
    o->color = color;
    o->penWidth = std::max(width, 1);
    o->nullObject = style == PS_NULL;
    return reinterpret_cast<HPEN>(o);
}

// rect is in the DC's client coordinates. A null brush draws nothing but still reports success
// (1).
INT FillRect(HDC h, const RECT* rect, HBRUSH brush)
{
    Dc* dc = ToDc(h);
    Object* b = ToObject(brush);
    if (!dc || !rect || !b || b->kind != Kind::Brush)
        return 0;
    if (!b->nullObject)
        Fill(*dc, DeviceRect(*dc, rect->left, rect->top, rect->right, rect->bottom), b->color);
    return 1;
}

// Only moves the current position; nothing is drawn.
bool MoveToEx(HDC h, INT x, INT y, POINT* previous)
{
    Dc* dc = ToDc(h);
    if (!dc)
        return false;
    if (previous)
        *previous = dc->pos;
    dc->pos = POINT{x, y};
    return true;
}

// The position moves to (x, y) even when a null pen draws nothing.
bool LineTo(HDC h, INT x, INT y)
{
    Dc* dc = ToDc(h);
    if (!dc)
        return false;
    const POINT from = dc->pos;
    dc->pos = POINT{x, y};
    Object* pen = dc->state.pen;
    if (!pen || pen->nullObject)
        return true;
    // Horizontal and vertical lines are what the client draws; others step in pixels.
    const int steps = std::max(std::abs(x - from.x), std::abs(y - from.y));
    // steps is the larger axis distance, and i stops one short of it, so the end point is not
    // drawn: (0, 0) to (3, 0) fills x = 0, 1 and 2. Each point is a penWidth square with its
    // top-left at the point, filled and locked separately.
    for (int i = 0; i < steps; ++i) {
        const LONG px = from.x + (x - from.x) * i / std::max(steps, 1);
        const LONG py = from.y + (y - from.y) * i / std::max(steps, 1);
        Fill(*dc, DeviceRect(*dc, px, py, px + pen->penWidth, py + pen->penWidth), pen->color);
    }
    return true;
}

// The brush fills first, then the pen outlines. Because LineTo stops short of its end point, the
// edges run to right - 1 and bottom - 1 and the final LineTo back to the start closes the last
// corner. The current position is restored afterwards.
bool Rectangle(HDC h, INT left, INT top, INT right, INT bottom)
{
    Dc* dc = ToDc(h);
    if (!dc)
        return false;
    if (dc->state.brush && !dc->state.brush->nullObject)
        Fill(*dc, DeviceRect(*dc, left, top, right, bottom), dc->state.brush->color);
    POINT saved = dc->pos;
    MoveToEx(h, left, top, nullptr);
    LineTo(h, right - 1, top);
    LineTo(h, right - 1, bottom - 1);
    LineTo(h, left, bottom - 1);
    LineTo(h, left, top);
    dc->pos = saved;
    return true;
}

// Source and destination share one size; the raster operation is ignored.
bool BitBlt(HDC dst, INT x, INT y, INT width, INT height, HDC src, INT sx, INT sy, DWORD)
{
    return Blit(dst, x, y, width, height, src, sx, sy, width, height, -1);
}

// The source rectangle is scaled to the destination's size; the raster operation is ignored.
bool StretchBlt(HDC dst, INT x, INT y, INT width, INT height, HDC src, INT sx, INT sy, INT sw,
                INT sh, DWORD)
{
    return Blit(dst, x, y, width, height, src, sx, sy, sw, sh, -1);
}

bool TransparentImage(HDC dst, INT x, INT y, INT width, INT height, HDC src, INT sx, INT sy,
                      INT sw, INT sh, COLORREF transparent)
{
    return Blit(dst, x, y, width, height, src, sx, sy, sw, sh, static_cast<long>(transparent));
}

// Looks up the surface without creating or resizing it. Returns nullptr when the window has no
// surface or its client rect cannot be read.
SDL_Surface* WindowSurface(HWND topLevel)
{
    auto s = SurfaceOfWindow(topLevel, false);
    return s ? s->pixels : nullptr;
}

// Returns a copy taken under the surface lock, so the caller can use it without holding the lock.
std::vector<TextRecord> WindowTexts(HWND topLevel)
{
    auto s = SurfaceOfWindow(topLevel, false);
    if (!s)
        return {};
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->texts;
}

// f runs with the surface locked, so it sees pixels and texts in step. f must not call anything
// that locks the same surface, because std::mutex is not recursive.
void WithWindowSurface(HWND topLevel,
                       void (*f)(SDL_Surface*, const std::vector<TextRecord>&, void*), void* context)
{
    auto s = SurfaceOfWindow(topLevel, false);
    if (!s)
        return;
    std::lock_guard<std::mutex> lock(s->mutex);
    f(s->pixels, s->texts, context);
}

}  // namespace plat
