// The handset's ANSI code page (Windows-1252) and UTF-8 for file-system paths.
//
// One 256-entry table maps bytes to UTF-16; the reverse direction is derived from
// it. Characters the table cannot represent become '?'. The table can be switched
// in one place (SetAnsiCodePage) so that the client and the reference server
// always agree on the bytes that cross the wire.
#pragma once

#include <string>
#include <string_view>

#include "Platform/PlatformTypes.h"

namespace plat {

// Replaces the active byte -> UTF-16 table. Passing nullptr restores Windows-1252.
// Not thread-safe against concurrent conversions; call at start-up only.
void SetAnsiCodePage(const char16_t table[256]);

WCHAR AnsiByteToWide(unsigned char b);
// Returns '?' for a character outside the code page; *mapped (if given) tells which.
unsigned char WideToAnsiByte(WCHAR c, bool* mapped = nullptr);

// MultiByteToWideChar-style conversion.
// srcBytes == -1: the source is NUL-terminated and the terminator is converted too
// (and counted in the result). destChars == 0: returns the count the result needs,
// writing nothing. Otherwise returns the count written, or 0 when dest is too small
// (dest contents are then unspecified) or src is null.
// Failures set the last error: ERROR_INSUFFICIENT_BUFFER_CODE when dest is too small,
// ERROR_INVALID_PARAMETER_CODE for a null src, srcBytes 0 or below -1, a negative
// destChars, or a null dest with destChars > 0. One byte is one UTF-16 code unit.
int MultiByteToWide(const char* src, int srcBytes, WCHAR* dest, int destChars);
// WideCharToMultiByte-style conversion, same contract, byte counts on the narrow side.
// Each UTF-16 code unit becomes one byte (a surrogate pair becomes "??").
int WideToMultiByte(const WCHAR* src, int srcChars, char* dest, int destBytes);

std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide);

// UTF-8 <-> UTF-16 (file-system paths, logs for humans). Invalid input is replaced
// by U+FFFD rather than rejected.
std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);

}  // namespace plat
