// The graphics part of the resources holder: the graphics resource library loaded as
// data, the image factory, the shared background bitmap and the image table.
//
// Image lookup: an image index 0-22 and a layout give a "GIF" resource id from the
// table (small pictures for layouts 0-7, large ones for 8-12; image 0 is 192 / 186);
// any other index gives 10003; a missing resource gives no picture. Without the
// library there are no pictures, no tray icon and no class icon; everything else
// works.
//
// Threads: the main thread. Ownership: the holder owns the library, the factory
// and the bitmap; an image handed out belongs to the caller (Release).
#pragma once

#include "Platform/Gui/Imaging.h"
#include "Platform/Modules.h"

namespace kavro {

constexpr int kImageCount = 23;
constexpr DWORD kMissingImageResource = 10003;
constexpr DWORD kIconGroup = 2050;
constexpr DWORD kProgressBitmap = 1150;  // four frames side by side
constexpr int kMessageBoxTemplate = 194;
constexpr char16_t kGraphicsLibrary[] = u"GraphicsDLL.dll";
constexpr char16_t kImageType[] = u"GIF";

// The resource id of an image index in a layout.
DWORD ImageResourceId(int index, int layout);
// Every resource id the table names (small and large sets) and the placeholder.
std::vector<DWORD> AllImageResourceIds();

class CResources {
public:
    // Loads the graphics library by its bare name (another name only in tests).
    explicit CResources(const char16_t* library = kGraphicsLibrary);
    ~CResources();
    CResources(const CResources&) = delete;
    CResources& operator=(const CResources&) = delete;

    bool HasLibrary() const { return m_library != nullptr; }
    plat::HMODULE Library() const { return m_library; }
    // The icon group 2050 (class, tray and bubble icon); nullptr without the library.
    plat::HICON AppIcon() const;
    // A decoded picture of an image index in a layout; nullptr when there is none.
    plat::IImage* LoadImage(int index, int layout);
    // The screen-sized background bitmap in the layout's colours, drawn anew when the
    // size or the layout changed.
    plat::HBITMAP Background(LONG width, LONG height, int layout);
    // How many pictures were decoded so far (for tests of the decode rule).
    int DecodeCount() const { return m_decodes; }

private:
    plat::HMODULE m_library = nullptr;
    plat::IImagingFactory* m_factory = nullptr;
    plat::HBITMAP m_background = nullptr;
    LONG m_bgWidth = 0, m_bgHeight = 0;
    int m_bgLayout = -1;
    int m_decodes = 0;
};

}  // namespace kavro
