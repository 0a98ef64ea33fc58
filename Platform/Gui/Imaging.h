// The imaging factory: pictures decoded from memory (GIF and PNG through SDL_image;
// the format is sniffed from the bytes) and drawn scaled, with transparency, into a
// device context.
//
// Ownership: COM-style reference counts; CreateImagingFactory and
// CreateImageFromBuffer hand out one reference that the caller Releases. An image
// keeps its own decoded copy: the buffer need not outlive the call.
// Threads: an image may be drawn from one thread at a time.
#pragma once

#include "Platform/Gui/Gdi.h"
#include "Platform/MapiTypes.h"

namespace plat {

struct ImageInfo {
    GUID RawDataFormat;
    UINT PixelFormat;
    UINT Width;
    UINT Height;
    UINT TileWidth;
    UINT TileHeight;
    double Xdpi;
    double Ydpi;
    UINT Flags;
};

class IImage {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // Draws the whole picture (src must be nullptr) scaled into dst (client units of
    // the DC), blending its transparent pixels.
    virtual HRESULT Draw(HDC dc, const RECT* dst, const RECT* src) = 0;
    virtual HRESULT GetImageInfo(ImageInfo* info) = 0;

protected:
    virtual ~IImage() = default;
};

constexpr DWORD BufferDisposalFlagNone = 0;

class IImagingFactory {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // E_INVALIDARG for no bytes, E_FAIL (0x80004005) for bytes that do not decode.
    virtual HRESULT CreateImageFromBuffer(const void* buffer, UINT size, DWORD disposal,
                                          IImage** image) = 0;

protected:
    virtual ~IImagingFactory() = default;
};

// {327ABDA8-072B-11D3-9D7B-0000F81EF32E}
constexpr GUID CLSID_ImagingFactory{0x327ABDA8, 0x072B, 0x11D3,
                                    {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

// {327ABDA7-072B-11D3-9D7B-0000F81EF32E}: the factory's one interface.
constexpr IID IID_IImagingFactory{0x327ABDA7, 0x072B, 0x11D3,
                                  {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

// The factory the class id above names.
HRESULT CreateImagingFactory(IImagingFactory** factory);
// Enters CLSID_ImagingFactory into CoCreateInstance's class table
// (Platform/ComClasses.h), so CoCreateInstance(CLSID_ImagingFactory, nullptr,
// CLSCTX_INPROC_SERVER, IID_IImagingFactory, &p) gives a factory; another interface
// id gives E_NOINTERFACE. Idempotent, any thread; StartPresenter and the client's
// resources holder call it.
bool RegisterImagingClasses();

// A picture as a GDI bitmap (for the program's bitmaps, LoadBitmap): nullptr when
// the bytes do not decode.
HBITMAP CreateBitmapFromBytes(const void* bytes, UINT size);
// The program's bitmap resource (Platform/Modules.h RegisterProgramResource).
HBITMAP LoadBitmap(HINSTANCE module, LPCWSTR name);

}  // namespace plat
