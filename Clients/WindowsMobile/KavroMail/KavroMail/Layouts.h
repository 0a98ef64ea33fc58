// The 13 display layouts: one record of 30 values per layout, chosen by the screen
// size in pixels, with the layout's fonts created once and kept for the process's
// life.
//
// Choice: an exact width × height from the table gives its layout; a width that is
// not in the table at all gives layout 2; a listed width with an unlisted height
// keeps the layout chosen before (2 at start).
//
// Threads: the main (UI) thread only.
#pragma once

#include "Platform/Gui/Gdi.h"

namespace kavro {

using plat::COLORREF;
using plat::HFONT;


constexpr int kLayoutCount = 13;
constexpr int kStartLayout = 2;
// Height of the scroll bands of lists and pages (every layout).
constexpr LONG kScrollBand = 10;

struct LAYOUT {
    LONG titleImageLeft;   // 1  title image position
    LONG titleImageTop;    // 2
    LONG iconWidth;        // 3  list icons
    LONG iconHeight;       // 4
    LONG rowTextLeft;      // 5  left margin of row text
    LONG titleBarHeight;   // 6  where every list and page begins
    LONG referenceWidth;   // 7  the layout's screen size
    LONG referenceHeight;  // 8
    LONG fontLarge;        // 9  font heights in pixels
    LONG fontNormal;       // 10
    LONG fontSmall;        // 11
    LONG rowHeight;        // 12
    LONG iconTextGap;      // 13
    LONG valueRightMargin; // 14
    LONG titleTextGap;     // 15 title image to title text
    LONG pageLabelHeight;  // 16
    LONG pageEditHeight;   // 17
    LONG pageFieldGap;     // 18
    LONG progressTextTop;  // 19
    LONG progressAnimTop;  // 20
    LONG splashBandHeight; // 21
    const char16_t* faceName;  // 22 "Tahoma"
    COLORREF background;       // 23 the five colours, the same in every layout
    COLORREF titleBand;        // 24
    COLORREF text;             // 25
    COLORREF selection;        // 26
    COLORREF selectionText;    // 27
    HFONT boldLarge;           // 28 the three bold fonts, made at run time
    HFONT boldNormal;          // 29
    HFONT boldSmall;           // 30
};

constexpr COLORREF kBackground = plat::RGB(176, 224, 234);
constexpr COLORREF kTitleBand = plat::RGB(16, 64, 128);
constexpr COLORREF kText = plat::RGB(0, 0, 0);
constexpr COLORREF kSelection = plat::RGB(49, 106, 197);
constexpr COLORREF kSelectionText = plat::RGB(255, 255, 255);

#define KAVRO_LAYOUT_COLOURS u"Tahoma", kBackground, kTitleBand, kText, kSelection, kSelectionText, \
                             nullptr, nullptr, nullptr

// The one table. Columns 1-21 as in LAYOUT; small layouts 26 px icons and a 37 px
// title bar, middle ones 32 px and 58 px, large ones 64 px and 99 px.
inline LAYOUT g_Layouts[kLayoutCount] = {
    // 0: 176 x 220
    {4, 5, 26, 26, 34, 37, 176, 220, 20, 15, 14, 30, 4, 4, 4, 16, 20, 4, 60, 100, 40, KAVRO_LAYOUT_COLOURS},
    // 1: 240 x 240
    {4, 5, 26, 26, 34, 37, 240, 240, 20, 15, 14, 30, 4, 4, 4, 16, 20, 4, 60, 100, 40, KAVRO_LAYOUT_COLOURS},
    // 2: 240 x 320
    {6, 13, 32, 32, 44, 58, 240, 320, 24, 15, 14, 38, 6, 6, 6, 18, 22, 6, 90, 140, 56, KAVRO_LAYOUT_COLOURS},
    // 3: 240 x 400 (and 320 x 400)
    {6, 13, 32, 32, 44, 58, 240, 400, 24, 15, 14, 38, 6, 6, 6, 18, 22, 6, 110, 170, 56, KAVRO_LAYOUT_COLOURS},
    // 4: 320 x 240
    {4, 5, 26, 26, 34, 37, 320, 240, 20, 15, 14, 30, 4, 4, 4, 16, 20, 4, 60, 100, 40, KAVRO_LAYOUT_COLOURS},
    // 5: 320 x 320
    {6, 13, 32, 32, 44, 58, 320, 320, 24, 15, 14, 38, 6, 6, 6, 18, 22, 6, 90, 140, 56, KAVRO_LAYOUT_COLOURS},
    // 6: 400 x 240
    {4, 5, 26, 26, 34, 37, 400, 240, 20, 15, 14, 30, 4, 4, 4, 16, 20, 4, 60, 100, 40, KAVRO_LAYOUT_COLOURS},
    // 7: 440 x 240
    {4, 5, 26, 26, 34, 37, 440, 240, 20, 15, 14, 30, 4, 4, 4, 16, 20, 4, 60, 100, 40, KAVRO_LAYOUT_COLOURS},
    // 8: 480 x 480
    {12, 17, 64, 64, 86, 99, 480, 480, 40, 27, 25, 72, 10, 12, 12, 32, 40, 10, 150, 240, 100, KAVRO_LAYOUT_COLOURS},
    // 9: 480 x 640
    {12, 17, 64, 64, 86, 99, 480, 640, 42, 27, 25, 72, 10, 12, 12, 32, 40, 10, 190, 300, 100, KAVRO_LAYOUT_COLOURS},
    // 10: 480 x 800
    {12, 17, 64, 64, 86, 99, 480, 800, 42, 27, 25, 72, 10, 12, 12, 32, 40, 10, 230, 360, 100, KAVRO_LAYOUT_COLOURS},
    // 11: 640 x 480
    {12, 17, 64, 64, 86, 99, 640, 480, 40, 27, 25, 72, 10, 12, 12, 32, 40, 10, 150, 240, 100, KAVRO_LAYOUT_COLOURS},
    // 12: 800 x 480
    {12, 17, 64, 64, 86, 99, 800, 480, 40, 27, 25, 72, 10, 12, 12, 32, 40, 10, 150, 240, 100, KAVRO_LAYOUT_COLOURS},
};
#undef KAVRO_LAYOUT_COLOURS

// The layout for a screen size given the one chosen before.
int ChooseLayout(LONG width, LONG height, int previous);
// Whether the layout's images are the large set (layouts 8-12).
inline bool IsLargeLayout(int layout) { return layout >= 8; }

// Fonts of the main window and of the layouts, created when missing.
struct LayoutFonts {
    HFONT regular = nullptr;  // the main window's regular font (normal height, 400)
    HFONT bold = nullptr;     // the main window's bold font (small height, 700)
};
// Creates the layout's three bold fonts and the main window's two fonts when they do
// not exist yet; returns how many fonts it created (0 when all were there).
int EnsureLayoutFonts(int layout, LayoutFonts* mainFonts);

}  // namespace kavro
