/*
 * Generates random GUIDs from the kernel random source and writes a GUID's braced text into a
 * caller's wide buffer. CoCreateGuid fills 16 bytes, packs the first eight little-endian into the
 * numeric fields, copies the rest, then stamps the version and variant bits.
 */
#include "Platform/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "Platform/Provisioning.h"

namespace plat {

HRESULT CoCreateGuid(GUID* guid)
{
    if (!guid)
        return E_INVALIDARG;
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or fail with EINTR, so the loop refills until
    // all 16 bytes are in; any other error gives E_FAIL and leaves *guid untouched.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return E_FAIL;
        }
        got += static_cast<size_t>(n);
    }
    GUID g{};
    g.Data1 = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
              static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
    g.Data2 = static_cast<WORD>(bytes[4] | bytes[5] << 8);
    // Keeps the low 12 bits and sets the top nibble to 4, so 0xABCD becomes 0x4BCD.
    g.Data3 = static_cast<WORD>(((bytes[6] | bytes[7] << 8) & 0x0FFF) | 0x4000);
    std::memcpy(g.Data4, bytes + 8, 8);
    g.Data4[0] = static_cast<BYTE>((g.Data4[0] & 0x3F) | 0x80);
    *guid = g;
    return S_OK;
}

INT StringFromGUID2(const GUID& guid, LPWSTR buffer, INT max)
{
    const std::u16string text = FormatBracedGuid(guid);
    const INT needed = static_cast<INT>(text.size()) + 1;
    // A buffer too small for the text plus its terminator gets nothing written, and 0 is returned
    // instead of the count.
    if (!buffer || max < needed)
        return 0;
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return needed;
}

}  // namespace plat
