// The handset's printf rules, shared by every Format/sprintf-style function.
//
// Wide formats: %s and %ls are wide strings, %S and %hs narrow ones (ANSI code
// page), %c a wide character, %C/%hc a narrow one. Narrow formats: %s/%hs narrow,
// %S/%ls wide, %c narrow, %C/%lc wide. Everywhere: flags "-+ #0", width and
// precision (also as '*'), size prefixes h, hh, l, ll, L, z, j, t, I, I32, I64;
// conversions d i u o x X c s S e E f F g G a A p n(not written: ignored) and %%.
// A null string argument prints "(null)". The result is never truncated.
#pragma once

#include <cstdarg>
#include <string>

#include "Platform/PlatformTypes.h"

namespace plat {

std::u16string FormatWideV(const WCHAR* format, va_list args);
std::u16string FormatWide(const WCHAR* format, ...);
std::string FormatNarrowV(const char* format, va_list args);
std::string FormatNarrow(const char* format, ...);

}  // namespace plat
