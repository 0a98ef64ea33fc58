// The handset's printf rules, shared by every Format/sprintf-style function.
//
// Wide formats: %s and %ls are wide strings, %S and %hs narrow ones (ANSI code
// page), %c a wide character, %C/%hc a narrow one. Narrow formats: %s/%hs narrow,
// %S/%ls wide, %c narrow, %C/%lc wide. Everywhere: flags "-+ #0", width and
// precision (also as '*'), size prefixes h, hh, l, ll, L, z, j, t, I, I32, I64;
// conversions d i u o x X c s S e E f F g G a A p n(not written: ignored) and %%.
// A null string argument prints "(null)". The result is never truncated.
//
// Details the callers may rely on:
// - Integer widths are the handset's: no prefix and 'l' read a 32-bit int (the
//   handset's `long` is 32 bits; pass LONG/DWORD, never a Linux `long`); h and hh
//   narrow the value; ll, I64 and L read 64 bits; z, t, j read size_t, ptrdiff_t,
//   intmax_t; a bare I reads a pointer-sized value; I32 reads 32 bits. 'w' is the
//   handset's other spelling of 'l' for characters and strings.
// - Characters and strings: 'h' always names a narrow argument, 'l'/'w' a wide one;
//   without a prefix the lower-case conversion (c, s) takes the format's own width and
//   the upper-case one (C, S) the other width. Narrow text is read and written in the
//   ANSI code page. Characters arrive promoted to int. Precision on a string counts
//   characters of the argument, which need not be terminated within the precision.
// - Width pads text with spaces, or with zeros under the '0' flag (as the handset's
//   runtime does); '-' pads on the right. A negative '*' width means '-' and its
//   absolute value; a negative '*' precision means none.
// - Numbers are printed by the C library's rules in the "C" locale (decimal point is
//   always '.'; exponents have at least two digits; infinities and NaNs print as
//   "inf"/"nan"). %p prints the pointer zero-padded to 16 upper-case hex digits (the
//   handset printed 8 for its 32-bit pointers).
// - An unknown conversion, or a conversion cut off by the end of the format, is copied to
//   the output as written and consumes no argument.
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
