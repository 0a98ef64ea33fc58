// Locale-independent case mapping and classification through ICU's character
// properties (simple, one-to-one mappings; never the process locale).
#include "Platform/WideChar.h"

#include <unicode/uchar.h>

namespace plat {
namespace {

bool IsSurrogate(WCHAR c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

// Keeps ICU's mapping only when it is one BMP code unit outside the surrogate range; a negative
// result or one needing two code units falls back to the input, so the result always fits one
// WCHAR.
WCHAR BmpOrSelf(UChar32 mapped, WCHAR c)
{
    return (mapped >= 0 && mapped <= 0xFFFF && !(mapped >= 0xD800 && mapped <= 0xDFFF))
               ? static_cast<WCHAR>(mapped)
               : c;
}

}  // namespace

WCHAR ToUpper(WCHAR c)
{
    // ASCII is mapped without ICU, e.g. 'a' (0x61) minus 0x20 gives 'A' (0x41).
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 0x20) : c;
    // A lone surrogate half has no case of its own, so it is returned unchanged.
    if (IsSurrogate(c))
        return c;
    return BmpOrSelf(u_toupper(c), c);
}

WCHAR ToLower(WCHAR c)
{
    if (c < 0x80)
        return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 0x20) : c;
    if (IsSurrogate(c))
        return c;
    return BmpOrSelf(u_tolower(c), c);
}

bool IsSpace(WCHAR c)
{
    // ASCII whitespace is the space plus the control range 0x09 to 0x0D.
    if (c < 0x80)
        return c == u' ' || (c >= 0x09 && c <= 0x0D);
    if (IsSurrogate(c))
        return false;
    return u_isUWhiteSpace(c) != 0;
}

bool IsDigit(WCHAR c)
{
    return c >= u'0' && c <= u'9';
}

char ToUpperA(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}

char ToLowerA(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c;
}

bool IsSpaceA(char c)
{
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

bool IsDigitA(char c)
{
    return c >= '0' && c <= '9';
}

size_t WideLength(const WCHAR* s)
{
    // A null string counts as empty.
    if (!s)
        return 0;
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

}  // namespace plat
