// Layout choice and the layouts' fonts (see Layouts.h).
#include "Layouts.h"

#include <algorithm>

namespace kavro {

namespace {

struct ScreenSize {
    LONG width, height;
    int layout;
};

// Width 240 appears with four heights, and 320 x 400 shares layout 3 with 240 x 400.
constexpr ScreenSize kSizes[] = {
    {176, 220, 0}, {240, 240, 1}, {240, 320, 2},  {240, 400, 3},  {320, 400, 3},
    {320, 240, 4}, {320, 320, 5}, {400, 240, 6},  {440, 240, 7},  {480, 480, 8},
    {480, 640, 9}, {480, 800, 10}, {640, 480, 11}, {800, 480, 12},
};

HFONT MakeFont(const LAYOUT& l, LONG pixels, LONG weight)
{
    plat::LOGFONT lf{};
    // A negative height asks GDI for that character height in pixels. At most 31 characters go
    // into the zero-filled LOGFONT, so the face name stays terminated.
    lf.lfHeight = -pixels;
    lf.lfWeight = weight;
    lf.lfCharSet = plat::DEFAULT_CHARSET;
    lf.lfQuality = plat::CLEARTYPE_QUALITY;
    lf.lfPitchAndFamily = plat::VARIABLE_PITCH | plat::FF_SWISS;
    std::u16string face = l.faceName;
    std::copy_n(face.begin(), std::min<size_t>(face.size(), 31), lf.lfFaceName);
    return plat::CreateFontIndirect(&lf);
}

// The main window's fonts per layout, kept for the process's life like the layouts'.
LayoutFonts g_mainFonts[kLayoutCount];

}  // namespace

// 240 x 320 gives 2; 240 x 360 keeps the previous layout, or 2 when that is out of range; 300 x
// 300 gives 2 whatever came before.
int ChooseLayout(LONG width, LONG height, int previous)
{
    bool widthListed = false;
    for (const ScreenSize& s : kSizes) {
        if (s.width != width)
            continue;
        widthListed = true;
        if (s.height == height)
            return s.layout;
    }
    if (!widthListed)
        return kStartLayout;
    return previous >= 0 && previous < kLayoutCount ? previous : kStartLayout;
}

int EnsureLayoutFonts(int layout, LayoutFonts* mainFonts)
{
    if (layout < 0 || layout >= kLayoutCount)
        return 0;
    LAYOUT& l = g_Layouts[layout];
    int made = 0;
    // The two main-window fonts are made only in the pass that makes a missing bold font. The
    // first call for a layout creates five fonts; later calls create none and return the stored
    // pair. An out-of-range layout returns 0 and leaves *mainFonts untouched.
    if (!l.boldLarge || !l.boldNormal || !l.boldSmall) {
        if (!l.boldLarge) {
            l.boldLarge = MakeFont(l, l.fontLarge, plat::FW_BOLD);
            ++made;
        }
        if (!l.boldNormal) {
            l.boldNormal = MakeFont(l, l.fontNormal, plat::FW_BOLD);
            ++made;
        }
        if (!l.boldSmall) {
            l.boldSmall = MakeFont(l, l.fontSmall, plat::FW_BOLD);
            ++made;
        }
        g_mainFonts[layout].regular = MakeFont(l, l.fontNormal, plat::FW_NORMAL);
        g_mainFonts[layout].bold = MakeFont(l, l.fontSmall, plat::FW_BOLD);
        made += 2;
    }
    if (mainFonts)
        *mainFonts = g_mainFonts[layout];
    return made;
}

}  // namespace kavro
