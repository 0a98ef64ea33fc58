// The GDI's objects and device contexts (internal to kgui).
//
// Lock order: a Surface's mutex is the innermost lock; the font cache's lock is
// never held while a surface is locked by the same call path.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Gui/Gdi.h"

namespace plat::gdi {

// Pixels and the texts visible on them.
struct Surface {
    std::mutex mutex;
    SDL_Surface* pixels = nullptr;
    std::vector<TextRecord> texts;
    ~Surface();
};
std::shared_ptr<Surface> MakeSurface(LONG width, LONG height);

enum class Kind { Brush, Pen, Font, Bitmap };

struct Object {
    Kind kind = Kind::Brush;
    bool stock = false;
    bool nullObject = false;  // NULL_BRUSH / NULL_PEN
    COLORREF color = 0;
    INT penWidth = 1;
    // Fonts
    std::u16string face;
    LONG height = 0;  // as asked (LOGFONT)
    LONG weight = FW_NORMAL;
    TTF_Font* ttf = nullptr;  // owned by the font cache
    // Bitmaps
    std::shared_ptr<Surface> bitmap;
};
Object* ToObject(HGDIOBJ h);

struct DcState {
    Object* brush = nullptr;
    Object* pen = nullptr;
    Object* font = nullptr;
    Object* bitmap = nullptr;
    COLORREF text = 0;
    COLORREF bk = 0x00FFFFFF;
    INT bkMode = OPAQUE;
    RECT clip{0, 0, 0, 0};  // surface coordinates
};

struct Dc {
    std::shared_ptr<Surface> surface;
    HWND hwnd = nullptr;
    bool memory = false;
    POINT origin{0, 0};  // client (0, 0) in surface coordinates
    DcState state;
    POINT pos{0, 0};
    std::vector<DcState> saved;
    Object* defaultBitmap = nullptr;  // memory DC's 1x1 bitmap
};
Dc* ToDc(HDC h);

// The surface of a top-level window (made or remade at its size).
std::shared_ptr<Surface> SurfaceOfWindow(HWND topLevel, bool create);

// Surface lock held: removes texts whose rectangle the painted rectangle covers at
// least half of.
void CoverTexts(Surface& s, const RECT& painted);

// The font cache: a TTF font for a face file at a pixel size.
TTF_Font* OpenFont(const std::string& file, int px);
// The pixel size for a LOGFONT height.
int PixelSizeFor(const std::string& file, LONG height);

Uint32 MapColor(SDL_Surface* s, COLORREF c);
SDL_Rect ToSdl(const RECT& r);
RECT Intersect(const RECT& a, const RECT& b);
bool IsEmpty(const RECT& r);

}  // namespace plat::gdi

namespace plat::gdi {

// A DC drawing onto a surface of the caller's (the compositor's frame); the caller
// deletes it with DeleteDC before the surface goes.
HDC DcForSurface(const std::shared_ptr<Surface>& surface);

}  // namespace plat::gdi
