// The graphics part of the resources holder (see Resources.h).
#include "Resources.h"

#include "Layouts.h"
#include "Platform/Poom.h"

namespace kavro {

using namespace plat;

// Example: index 5 gives 197 in a small layout and 405 in a large one. Index 0 gives 192 or 186.
// Index -1 or 23 gives 10003.
DWORD ImageResourceId(int index, int layout)
{
    if (index < 0 || index >= kImageCount)
        return kMissingImageResource;
    if (IsLargeLayout(layout))
        return index == 0 ? 186u : 400u + static_cast<DWORD>(index);
    return 192u + static_cast<DWORD>(index);
}

std::vector<DWORD> AllImageResourceIds()
{
    std::vector<DWORD> ids;
    for (int i = 0; i < kImageCount; ++i) {
        // Layouts 0 and 8 stand for the small and large sets. The placeholder is appended once,
        // after all pairs.
        ids.push_back(ImageResourceId(i, 0));
        ids.push_back(ImageResourceId(i, 8));
    }
    ids.push_back(kMissingImageResource);
    return ids;
}

CResources::CResources(const char16_t* library)
{
    // The library is loaded as data, for its resources only. Each step that fails leaves its
    // member null, and later calls check for that.
    m_library = LoadLibraryEx(library, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    RegisterImagingClasses();
    void* factory = nullptr;
    if (CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IImagingFactory,
                         &factory) == S_OK)
        m_factory = static_cast<IImagingFactory*>(factory);
}

CResources::~CResources()
{
    if (m_background)
        DeleteObject(m_background);
    if (m_factory)
        m_factory->Release();
    if (m_library)
        FreeLibrary(m_library);
}

HICON CResources::AppIcon() const
{
    return m_library ? LoadIcon(m_library, MAKEINTRESOURCE(kIconGroup)) : nullptr;
}

IImage* CResources::LoadImage(int index, int layout)
{
    // The placeholder 10003 is tried before giving up on a missing id.
    if (!m_library || !m_factory)
        return nullptr;
    HRSRC r = FindResource(m_library, MAKEINTRESOURCE(ImageResourceId(index, layout)), kImageType);
    if (!r)
        r = FindResource(m_library, MAKEINTRESOURCE(kMissingImageResource), kImageType);
    if (!r)
        return nullptr;
    IImage* image = nullptr;
    // Counts decode attempts, failed ones included, because the count rises before the factory
    // call. A returned image belongs to the caller.
    ++m_decodes;
    if (m_factory->CreateImageFromBuffer(LockResource(LoadResource(m_library, r)),
                                         SizeofResource(m_library, r), BufferDisposalFlagNone,
                                         &image) != 0)
        return nullptr;
    return image;
}

HBITMAP CResources::Background(LONG width, LONG height, int layout)
{
    // Cached by size and layout. The size and layout are recorded even if creation fails, but the
    // next call rebuilds because m_background is null.
    if (m_background && width == m_bgWidth && height == m_bgHeight && layout == m_bgLayout)
        return m_background;
    if (m_background)
        DeleteObject(m_background);
    m_background = CreateCompatibleBitmap(nullptr, width, height);
    m_bgWidth = width;
    m_bgHeight = height;
    m_bgLayout = layout;
    if (!m_background)
        return nullptr;
    const LAYOUT& l = g_Layouts[layout];
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, m_background);
    HBRUSH bg = CreateSolidBrush(l.background);
    HBRUSH band = CreateSolidBrush(l.titleBand);
    RECT all{0, 0, width, height};
    FillRect(dc, &all, bg);
    // The title band spans the full width and titleBarHeight from the top, over the background
    // fill.
    RECT title{0, 0, width, l.titleBarHeight};
    FillRect(dc, &title, band);
    SelectObject(dc, old);
    DeleteObject(bg);
    DeleteObject(band);
    DeleteDC(dc);
    return m_background;
}

}  // namespace kavro
