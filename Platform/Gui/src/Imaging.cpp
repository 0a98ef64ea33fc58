// Pictures through SDL_image (see Platform/Gui/Imaging.h).
#include "Platform/Gui/Imaging.h"

#include <SDL_image.h>

#include <atomic>

#include "Platform/ComClasses.h"
#include "Platform/Gui/src/GdiState.h"
#include "Platform/Modules.h"

namespace plat {

namespace {

constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);

// Decodes an encoded picture held in memory into a new ARGB8888 surface that the caller must free.
// It returns null on null or empty input or when any SDL step fails. The decoded surface in its
// original format is freed on every path.
SDL_Surface* Decode(const void* bytes, UINT size)
{
    if (!bytes || size == 0)
        return nullptr;
    SDL_RWops* rw = SDL_RWFromConstMem(bytes, static_cast<int>(size));
    if (!rw)
        return nullptr;
    // The second argument makes IMG_Load_RW close the memory stream itself, whether decoding
    // succeeds or not, so rw is never closed here.
    SDL_Surface* raw = IMG_Load_RW(rw, 1);
    if (!raw)
        return nullptr;
    SDL_Surface* argb = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(raw);
    return argb;
}

// A reference-counted picture that owns its surface. It starts with one reference, held by whoever
// created it, and the Release that drops the count to zero deletes the object, which frees the
// surface.
class Image final : public IImage {
public:
    explicit Image(SDL_Surface* pixels) : m_pixels(pixels) {}
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    // Draws the whole picture scaled into dst, which is in the DC's coordinates and is shifted by
    // the DC origin into surface coordinates. A non-null source rectangle is refused, so only
    // whole-picture draws are accepted. Alpha is blended onto the target.
    HRESULT Draw(HDC h, const RECT* dst, const RECT* src) override
    {
        gdi::Dc* dc = gdi::ToDc(h);
        if (!dc || !dst || src)
            return kInvalidArg;
        const RECT device{dc->origin.x + dst->left, dc->origin.y + dst->top,
                          dc->origin.x + dst->right, dc->origin.y + dst->bottom};
        // Nothing is drawn outside the DC's clip. A draw lying wholly outside the clip still
        // returns success without touching the surface or taking its lock.
        const RECT clipped = gdi::Intersect(device, dc->state.clip);
        if (gdi::IsEmpty(clipped))
            return 0;
        // The surface mutex is held across setting the clip, the blit and the clip reset, so no
        // other holder of the lock sees the temporary clip rectangle.
        std::lock_guard<std::mutex> lock(dc->surface->mutex);
        SDL_Surface* p = dc->surface->pixels;
        SDL_Rect clip = gdi::ToSdl(clipped);
        SDL_SetClipRect(p, &clip);
        SDL_Rect to = gdi::ToSdl(device);
        SDL_SetSurfaceBlendMode(m_pixels, SDL_BLENDMODE_BLEND);
        SDL_BlitScaled(m_pixels, nullptr, p, &to);
        SDL_SetClipRect(p, nullptr);
        // The clipped area actually drawn is handed to gdi::CoverTexts while the surface is still
        // locked.
        gdi::CoverTexts(*dc->surface, clipped);
        return 0;
    }
    HRESULT GetImageInfo(ImageInfo* info) override
    {
        if (!info)
            return kInvalidArg;
        *info = ImageInfo{};
        info->Width = static_cast<UINT>(m_pixels->w);
        info->Height = static_cast<UINT>(m_pixels->h);
        // The DPI is a fixed 96 in both directions whatever the encoded picture says; every other
        // field stays zeroed from the reset above.
        info->Xdpi = info->Ydpi = 96.0;
        return 0;
    }

private:
    ~Image() override { SDL_FreeSurface(m_pixels); }
    SDL_Surface* m_pixels;
    std::atomic<ULONG> m_refs{1};
};

class Factory final : public IImagingFactory {
public:
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    // The flags argument is ignored. After the argument check, *image is null on failure; on
    // success it holds a new picture with one reference, owned by the caller.
    HRESULT CreateImageFromBuffer(const void* buffer, UINT size, DWORD, IImage** image) override
    {
        if (!image || !buffer || size == 0)
            return kInvalidArg;
        *image = nullptr;
        SDL_Surface* pixels = Decode(buffer, size);
        if (!pixels)
            return kFail;
        *image = new Image(pixels);
        return 0;
    }

private:
    ~Factory() override = default;
    std::atomic<ULONG> m_refs{1};
};

}  // namespace

// Each call makes a separate factory holding one reference, which the caller releases.
HRESULT CreateImagingFactory(IImagingFactory** factory)
{
    if (!factory)
        return kInvalidArg;
    *factory = new Factory;
    return 0;
}

namespace {

// Class-factory callback for the COM registry. Any interface ID other than the imaging factory's
// gets E_NOINTERFACE, and *ppv is then left unset.
HRESULT CreateFactoryObject(REFIID riid, void** ppv)
{
    if (!(riid == IID_IImagingFactory))
        return E_NOINTERFACE;
    IImagingFactory* factory = nullptr;
    const HRESULT hr = CreateImagingFactory(&factory);
    *ppv = factory;
    return hr;
}

}  // namespace

bool RegisterImagingClasses()
{
    // A function-local static, so RegisterComClass runs only on the first call and later calls
    // return that first result.
    static const bool registered = RegisterComClass(CLSID_ImagingFactory, CreateFactoryObject);
    return registered;
}

// Decodes the bytes into a new bitmap of the picture's size. It returns null if decoding or bitmap
// creation fails, and the temporary surface is freed either way.
HBITMAP CreateBitmapFromBytes(const void* bytes, UINT size)
{
    SDL_Surface* pixels = Decode(bytes, size);
    if (!pixels)
        return nullptr;
    HBITMAP bitmap = CreateCompatibleBitmap(nullptr, pixels->w, pixels->h);
    if (bitmap) {
        gdi::Object* o = gdi::ToObject(bitmap);
        // With blending off, the ARGB values, alpha included, are copied as they are instead of
        // being mixed over the fresh bitmap's contents.
        SDL_SetSurfaceBlendMode(pixels, SDL_BLENDMODE_NONE);
        SDL_BlitSurface(pixels, nullptr, o->bitmap->pixels, nullptr);
    }
    SDL_FreeSurface(pixels);
    return bitmap;
}

// Loads a resource of kBitmapType from the module and decodes it; null when no such resource is
// found.
HBITMAP LoadBitmap(HINSTANCE module, LPCWSTR name)
{
    HRSRC r = FindResource(module, name, kBitmapType);
    if (!r)
        return nullptr;
    return CreateBitmapFromBytes(LockResource(LoadResource(module, r)), SizeofResource(module, r));
}

}  // namespace plat
