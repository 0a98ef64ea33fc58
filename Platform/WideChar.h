// Locale-independent classification and case mapping of UTF-16 code units.
//
// The process locale never changes these results. Surrogate code units map to
// themselves (the handset's case mapping works per code unit as well).
#pragma once

#include <cstddef>

#include "Platform/PlatformTypes.h"

namespace plat {

WCHAR ToUpper(WCHAR c);
WCHAR ToLower(WCHAR c);
bool IsSpace(WCHAR c);  // the handset's iswspace: U+0009..U+000D, U+0020, and Unicode spaces
bool IsDigit(WCHAR c);  // '0'..'9' only

// Narrow counterparts on single bytes of the ANSI code page ("C" locale rules).
char ToUpperA(char c);
char ToLowerA(char c);
bool IsSpaceA(char c);
bool IsDigitA(char c);

// Length of a NUL-terminated UTF-16 string; 0 for nullptr.
size_t WideLength(const WCHAR* s);

}  // namespace plat
