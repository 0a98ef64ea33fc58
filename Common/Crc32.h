// CCrc32: the IEEE 802.3 CRC-32 (reflected polynomial 0xEDB88320, 256-entry table).
//
// The functions work on a caller-held 32-bit register; the start value and whether
// to invert the result are the caller's business (except StringCrc32, see below).
// Stateless and safe to call from any thread.
#pragma once

#include <cstddef>

#include "Platform/PlatformTypes.h"

class CCrc32 {
public:
    // One byte step: crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF].
    static void CalcCrc32(unsigned char byte, DWORD& crc);
    // crc = CRC of the low byte of every character up to the terminator, started
    // at 0xFFFFFFFF and inverted at the end (a null text counts as empty).
    static void StringCrc32(const WCHAR* text, DWORD& crc);
    // The StringCrc32 value of *text (0 when text or *text is null).
    static DWORD crc32String(const WCHAR** text);
    // The register after feeding `len` bytes one by one through CalcCrc32, starting
    // from `crc`, without inversion; fast enough for whole messages and files.
    static DWORD Update(DWORD crc, const void* data, size_t len);
    // The 256-entry table.
    static const DWORD* Table();
};
