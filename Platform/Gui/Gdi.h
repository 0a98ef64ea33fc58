// The small GDI of the handset over SDL surfaces: device contexts of windows and of
// memory bitmaps, brushes, pens, fonts, text, blits and the display list.
//
// Surfaces: each top-level window draws into a surface of its own size (its
// children draw into their top-level window's surface, clipped to themselves);
// the presenter composes the surfaces in z-order with the chrome on top. A memory
// bitmap is a surface too.
//
// Display list: every text drawn is recorded with its rectangle, font and colour on
// the surface it was drawn on. Painting over a recorded text's rectangle (a fill, a
// blit, another text) removes it; a blit carries the texts of its source with it.
// So a surface's list holds exactly the texts visible on it.
//
// Text is UTF-16 until the one call into SDL_ttf (UTF-8; a lone surrogate becomes
// U+FFFD). "&" is drawn as it is.
//
// Threads: a window's DC is used only by the window's thread. Objects (bitmaps,
// brushes, fonts) may be made on any thread but a DC and the objects selected into
// it are used by one thread at a time. The font and run caches are locked.
//
// Ownership: the caller deletes what it creates (DeleteDC, DeleteObject); stock
// objects are never deleted; an object selected into a DC is not deleted until it
// is selected out.
#pragma once

#include <string>
#include <vector>

#include "Platform/WindowTree.h"

struct SDL_Surface;

namespace plat {

typedef DWORD COLORREF;  // 0x00BBGGRR
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b)
{
    return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) |
           (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }

struct HDC__;
typedef HDC__* HDC;
struct HGDIOBJ__;
typedef HGDIOBJ__* HGDIOBJ;
typedef HGDIOBJ HBITMAP;
typedef HGDIOBJ HBRUSH;
typedef HGDIOBJ HPEN;
typedef HGDIOBJ HFONT;

constexpr INT TRANSPARENT = 1;
constexpr INT OPAQUE = 2;

constexpr INT WHITE_BRUSH = 0;
constexpr INT BLACK_BRUSH = 4;
constexpr INT NULL_BRUSH = 5;
constexpr INT WHITE_PEN = 6;
constexpr INT BLACK_PEN = 7;
constexpr INT NULL_PEN = 8;
constexpr INT SYSTEM_FONT = 13;
HGDIOBJ GetStockObject(INT object);

constexpr INT PS_SOLID = 0;
constexpr INT PS_NULL = 5;

constexpr DWORD SRCCOPY = 0x00CC0020;

constexpr UINT DT_TOP = 0x0000;
constexpr UINT DT_LEFT = 0x0000;
constexpr UINT DT_CENTER = 0x0001;
constexpr UINT DT_RIGHT = 0x0002;
constexpr UINT DT_VCENTER = 0x0004;
constexpr UINT DT_BOTTOM = 0x0008;
constexpr UINT DT_WORDBREAK = 0x0010;
constexpr UINT DT_SINGLELINE = 0x0020;
constexpr UINT DT_NOCLIP = 0x0100;
constexpr UINT DT_CALCRECT = 0x0400;
constexpr UINT DT_NOPREFIX = 0x0800;
constexpr UINT DT_END_ELLIPSIS = 0x00008000;

constexpr UINT ETO_OPAQUE = 0x0002;
constexpr UINT ETO_CLIPPED = 0x0004;

constexpr LONG FW_NORMAL = 400;
constexpr LONG FW_SEMIBOLD = 600;
constexpr LONG FW_BOLD = 700;
constexpr BYTE DEFAULT_CHARSET = 1;
constexpr BYTE CLEARTYPE_QUALITY = 5;
constexpr BYTE VARIABLE_PITCH = 2;
constexpr BYTE FF_SWISS = 0x20;

struct LOGFONT {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[32];
};

struct TEXTMETRIC {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
};

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
};

// ---- device contexts -------------------------------------------------------------

// Validates the update region and returns a DC clipped to it.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// A DC for the whole client area (nullptr: the screen is not drawable; returns null).
HDC GetDC(HWND hwnd);
INT ReleaseDC(HWND hwnd, HDC dc);
// A memory DC with a 1×1 bitmap selected until the caller selects its own.
HDC CreateCompatibleDC(HDC dc);
bool DeleteDC(HDC dc);
HBITMAP CreateCompatibleBitmap(HDC dc, INT width, INT height);
// Returns the previously selected object of the same kind; nullptr on failure.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
bool DeleteObject(HGDIOBJ object);
// Saves the DC's selections, colours, modes and clip; RestoreDC(dc, -1) the last.
INT SaveDC(HDC dc);
bool RestoreDC(HDC dc, INT saved);

COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF SetBkColor(HDC dc, COLORREF color);
INT SetBkMode(HDC dc, INT mode);

// ---- objects ---------------------------------------------------------------------

HBRUSH CreateSolidBrush(COLORREF color);
HPEN CreatePen(INT style, INT width, COLORREF color);
// Every face maps to DejaVu Sans (weight >= 600: DejaVu Sans Bold). A negative height
// is the em size in pixels; a positive one the cell height (the largest size whose
// line height fits); 0 the default (12 px).
HFONT CreateFontIndirect(const LOGFONT* font);
bool GetBitmapSize(HBITMAP bitmap, SIZE* size);

// ---- drawing ----------------------------------------------------------------------

INT FillRect(HDC dc, const RECT* rect, HBRUSH brush);
bool MoveToEx(HDC dc, INT x, INT y, POINT* previous);
bool LineTo(HDC dc, INT x, INT y);
// Outline with the pen, inside with the brush.
bool Rectangle(HDC dc, INT left, INT top, INT right, INT bottom);
bool BitBlt(HDC dst, INT x, INT y, INT width, INT height, HDC src, INT sx, INT sy, DWORD rop);
bool StretchBlt(HDC dst, INT x, INT y, INT width, INT height, HDC src, INT sx, INT sy, INT sw,
                INT sh, DWORD rop);
// Copies with one colour of the source left out.
bool TransparentImage(HDC dst, INT x, INT y, INT width, INT height, HDC src, INT sx, INT sy,
                      INT sw, INT sh, COLORREF transparent);
// Returns the text height; with DT_CALCRECT measures into rect and draws nothing.
INT DrawText(HDC dc, LPCWSTR text, INT count, RECT* rect, UINT format);
bool ExtTextOut(HDC dc, INT x, INT y, UINT options, const RECT* rect, LPCWSTR text, UINT count,
                const INT* dx);
bool GetTextExtentPoint32(HDC dc, LPCWSTR text, INT count, SIZE* size);
bool GetTextMetrics(HDC dc, TEXTMETRIC* metrics);

// ---- the display list -------------------------------------------------------------

struct TextRecord {
    std::u16string text;
    RECT rect{0, 0, 0, 0};  // device pixels on the frame (surface pixels before compose)
    std::u16string face;
    LONG height = 0;
    LONG weight = 0;
    COLORREF color = 0;
    HWND hwnd = nullptr;
};

// The surface a top-level window draws into and its texts (window coordinates);
// nullptr when it has none yet. For the compositor; the window's thread must be idle
// or the caller must accept a frame in the middle of a paint.
SDL_Surface* WindowSurface(HWND topLevel);
std::vector<TextRecord> WindowTexts(HWND topLevel);
// Runs f with the window's surface and texts locked against drawing.
void WithWindowSurface(HWND topLevel, void (*f)(SDL_Surface*, const std::vector<TextRecord>&, void*),
                       void* context);

// Fonts: the file behind a face and weight (KAVRO_FONT_DIR overrides the folder).
std::string FontFileFor(LONG weight);

}  // namespace plat
