/*
 * Computes the reflected CRC-32 (polynomial 0xEDB88320) from a table built at compile time.
 * CalcCrc32 and Update advance a raw register with no inversion, so callers can chain them.
 * StringCrc32 adds the all-ones start and the final inversion around that register.
 */
#include "Common/Crc32.h"

#include <array>
#include <climits>
#include <zlib.h>

namespace {

constexpr std::array<DWORD, 256> MakeTable()
{
    std::array<DWORD, 256> table{};
    // Each entry is the register after shifting its index through eight bit steps, so one lookup
    // later does eight steps at once.
    for (DWORD n = 0; n < 256; ++n) {
        DWORD c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}

constexpr std::array<DWORD, 256> kTable = MakeTable();

}  // namespace

const DWORD* CCrc32::Table()
{
    return kTable.data();
}

void CCrc32::CalcCrc32(unsigned char byte, DWORD& crc)
{
    crc = (crc >> 8) ^ kTable[(crc ^ byte) & 0xFFu];
}

void CCrc32::StringCrc32(const WCHAR* text, DWORD& crc)
{
    // Any value the caller passes in is overwritten; a null text yields ~0xFFFFFFFF, which is 0.
    crc = 0xFFFFFFFFu;
    if (text) {
        for (const WCHAR* p = text; *p; ++p)
            CalcCrc32(static_cast<unsigned char>(*p & 0xFFu), crc);
    }
    crc = ~crc;
}

DWORD CCrc32::crc32String(const WCHAR** text)
{
    if (!text || !*text)
        return 0;
    DWORD crc = 0;
    StringCrc32(*text, crc);
    return crc;
}

DWORD CCrc32::Update(DWORD crc, const void* data, size_t len)
{
    // zlib computes ~step(~c) over the bytes, so step(c) = ~zlib(~c).
    if (!data)
        return crc;
    const Bytef* p = static_cast<const Bytef*>(data);
    uLong state = static_cast<uLong>(~crc);
    while (len > 0) {
        // zlib takes a uInt length, so inputs longer than UINT_MAX are fed in pieces; the register
        // carries over between calls, so the result does not depend on the split.
        const uInt chunk = len > UINT_MAX ? UINT_MAX : static_cast<uInt>(len);
        state = ::crc32(state, p, chunk);
        p += chunk;
        len -= chunk;
    }
    return ~static_cast<DWORD>(state);
}
