// The one formatter with the handset's printf rules, for wide and narrow formats.
//
// The format is parsed here; each numeric conversion is handed to snprintf with a
// rebuilt narrow conversion (flags, '*' width and precision, the C size prefix that
// matches the value read) under the "C" locale, so numbers come out exactly as the
// C library prints them and never with a locale's decimal comma. Strings and
// characters are padded here, so that the handset's %s/%S rules and its counting
// of precision in characters hold for both text widths.
#include "Platform/Format.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <locale.h>

#include "Platform/CodePage.h"
#include "Platform/WideChar.h"

namespace plat {
namespace {

// va_list wrapped so that it can be passed by reference on every ABI.
struct ArgList {
    va_list ap;
};

locale_t CLocale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// Switches the calling thread to the "C" locale for the lifetime of the object.
class CLocaleScope {
public:
    CLocaleScope()
    {
        if (CLocale())
            m_old = uselocale(CLocale());
    }
    ~CLocaleScope()
    {
        if (m_old)
            uselocale(m_old);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t m_old = static_cast<locale_t>(0);
};

enum class Size { None, HH, H, L, LL, BigL, Z, J, T, I, I32, I64, W };

struct Conversion {
    bool minus = false, plus = false, space = false, hash = false, zero = false;
    int width = 0;       // 0: none
    int precision = -1;  // -1: none
    Size size = Size::None;
};

// Runs snprintf with a rebuilt conversion and returns the text; never truncates.
template <typename T>
std::string SnprintfOne(const Conversion& s, const char* lengthMod, char conv, T value)
{
    char conversion[24];
    char* p = conversion;
    *p++ = '%';
    if (s.minus) *p++ = '-';
    if (s.plus) *p++ = '+';
    if (s.space) *p++ = ' ';
    if (s.hash) *p++ = '#';
    if (s.zero) *p++ = '0';
    *p++ = '*';
    *p++ = '.';
    *p++ = '*';
    for (const char* m = lengthMod; *m; ++m)
        *p++ = *m;
    *p++ = conv;
    *p = '\0';

    char small[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(small, sizeof small, conversion, s.width, s.precision, value);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), conversion, s.width, s.precision, value);
#pragma GCC diagnostic pop
    big.resize(static_cast<size_t>(n));
    return big;
}

template <typename Ch>
void AppendAscii(std::basic_string<Ch>& out, const std::string& text)
{
    for (char c : text)
        out.push_back(static_cast<Ch>(static_cast<unsigned char>(c)));
}

// Appends already-converted text padded to the conversion's width. The '0' flag pads text
// with zeros as the handset's runtime does; '-' wins over '0'.
template <typename Ch>
void AppendPadded(std::basic_string<Ch>& out, const Ch* text, size_t len, const Conversion& s)
{
    const size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
    const size_t pad = width > len ? width - len : 0;
    if (!s.minus)
        out.append(pad, static_cast<Ch>(s.zero ? '0' : ' '));
    out.append(text, len);
    if (s.minus)
        out.append(pad, static_cast<Ch>(' '));
}

template <typename Ch>
constexpr bool kWide = sizeof(Ch) == 2;

// Length of a string argument, reading at most `limit` units when a precision is given
// (the argument need not be terminated within the precision).
template <typename T>
size_t BoundedLength(const T* s, int precision)
{
    size_t n = 0;
    if (precision < 0) {
        while (s[n] != 0)
            ++n;
    } else {
        const size_t limit = static_cast<size_t>(precision);
        while (n < limit && s[n] != 0)
            ++n;
    }
    return n;
}

template <typename Ch>
void AppendString(std::basic_string<Ch>& out, const Conversion& s, bool wideArg, const void* arg)
{
    std::basic_string<Ch> text;
    if (!arg) {
        static const char kNull[] = "(null)";
        const size_t n = BoundedLength(kNull, s.precision);
        for (size_t i = 0; i < n; ++i)
            text.push_back(static_cast<Ch>(kNull[i]));
    } else if (wideArg) {
        const auto* w = static_cast<const WCHAR*>(arg);
        const size_t n = BoundedLength(w, s.precision);
        if constexpr (kWide<Ch>)
            text.assign(w, n);
        else
            text = WideToAnsi(std::u16string_view(w, n));
    } else {
        const auto* a = static_cast<const char*>(arg);
        const size_t n = BoundedLength(a, s.precision);
        if constexpr (kWide<Ch>)
            text = AnsiToWide(std::string_view(a, n));
        else
            text.assign(a, n);
    }
    AppendPadded(out, text.data(), text.size(), s);
}

template <typename Ch>
void AppendChar(std::basic_string<Ch>& out, const Conversion& s, bool wideArg, int value)
{
    Ch c;
    if (wideArg) {
        const auto w = static_cast<WCHAR>(value);
        if constexpr (kWide<Ch>)
            c = w;
        else
            c = static_cast<char>(WideToAnsiByte(w));
    } else {
        const auto b = static_cast<unsigned char>(value);
        if constexpr (kWide<Ch>)
            c = AnsiByteToWide(b);
        else
            c = static_cast<char>(b);
    }
    AppendPadded(out, &c, 1, s);
}

// Reads an integer argument of the width the size prefix names. On the handset `long`
// is 32 bits, so 'l' reads an int; ll/I64/L read 64 bits; z/t/j/I read size_t,
// ptrdiff_t, intmax_t and a pointer-sized value.
bool ReadSigned(ArgList& a, Size size, long long* v)
{
    switch (size) {
    case Size::None:
    case Size::L:
    case Size::I32:
    case Size::W: *v = va_arg(a.ap, int); return true;
    case Size::H: *v = static_cast<short>(va_arg(a.ap, int)); return true;
    case Size::HH: *v = static_cast<signed char>(va_arg(a.ap, int)); return true;
    case Size::LL:
    case Size::BigL:
    case Size::I64: *v = va_arg(a.ap, long long); return true;
    case Size::Z: *v = static_cast<long long>(static_cast<ptrdiff_t>(va_arg(a.ap, size_t))); return true;
    case Size::T:
    case Size::I: *v = static_cast<long long>(va_arg(a.ap, ptrdiff_t)); return true;
    case Size::J: *v = static_cast<long long>(va_arg(a.ap, intmax_t)); return true;
    }
    return false;
}

bool ReadUnsigned(ArgList& a, Size size, unsigned long long* v)
{
    switch (size) {
    case Size::None:
    case Size::L:
    case Size::I32:
    case Size::W: *v = va_arg(a.ap, unsigned int); return true;
    case Size::H: *v = static_cast<unsigned short>(va_arg(a.ap, unsigned int)); return true;
    case Size::HH: *v = static_cast<unsigned char>(va_arg(a.ap, unsigned int)); return true;
    case Size::LL:
    case Size::BigL:
    case Size::I64: *v = va_arg(a.ap, unsigned long long); return true;
    case Size::Z:
    case Size::I: *v = static_cast<unsigned long long>(va_arg(a.ap, size_t)); return true;
    case Size::T: *v = static_cast<unsigned long long>(va_arg(a.ap, ptrdiff_t)); return true;
    case Size::J: *v = static_cast<unsigned long long>(va_arg(a.ap, uintmax_t)); return true;
    }
    return false;
}

// Parses decimal digits, saturating instead of overflowing.
template <typename Ch>
int ParseNumber(const Ch*& p)
{
    long long n = 0;
    while (*p >= '0' && *p <= '9') {
        if (n < 0x7FFFFFFF)
            n = n * 10 + (*p - '0');
        ++p;
    }
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
}

template <typename Ch>
std::basic_string<Ch> FormatImpl(const Ch* format, ArgList& args)
{
    std::basic_string<Ch> out;
    if (!format)
        return out;
    CLocaleScope cLocale;

    const Ch* p = format;
    while (*p) {
        if (*p != '%') {
            const Ch* start = p;
            while (*p && *p != '%')
                ++p;
            out.append(start, static_cast<size_t>(p - start));
            continue;
        }
        const Ch* conversionStart = p;
        ++p;  // '%'
        Conversion s;
        for (;; ++p) {
            if (*p == '-') s.minus = true;
            else if (*p == '+') s.plus = true;
            else if (*p == ' ') s.space = true;
            else if (*p == '#') s.hash = true;
            else if (*p == '0') s.zero = true;
            else break;
        }
        if (*p == '*') {
            ++p;
            int w = va_arg(args.ap, int);
            if (w < 0) {
                s.minus = true;
                w = w == INT32_MIN ? INT32_MAX : -w;
            }
            s.width = w;
        } else {
            s.width = ParseNumber(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                const int prec = va_arg(args.ap, int);
                s.precision = prec < 0 ? -1 : prec;
            } else {
                s.precision = ParseNumber(p);
            }
        }
        switch (*p) {
        case 'h':
            ++p;
            if (*p == 'h') { ++p; s.size = Size::HH; } else s.size = Size::H;
            break;
        case 'l':
            ++p;
            if (*p == 'l') { ++p; s.size = Size::LL; } else s.size = Size::L;
            break;
        case 'L': ++p; s.size = Size::BigL; break;
        case 'z': ++p; s.size = Size::Z; break;
        case 'j': ++p; s.size = Size::J; break;
        case 't': ++p; s.size = Size::T; break;
        case 'w': ++p; s.size = Size::W; break;
        case 'I':
            ++p;
            if (p[0] == '6' && p[1] == '4') { p += 2; s.size = Size::I64; }
            else if (p[0] == '3' && p[1] == '2') { p += 2; s.size = Size::I32; }
            else s.size = Size::I;
            break;
        default: break;
        }

        const Ch conv = *p;
        if (conv == 0) {
            // A conversion cut off by the end of the format is copied as it stands.
            out.append(conversionStart, static_cast<size_t>(p - conversionStart));
            break;
        }
        ++p;

        // For text: 'h' names a narrow argument, 'l'/'w' a wide one; otherwise the
        // lower-case conversion takes the format's own width and the upper-case one
        // the other width.
        auto wideArgument = [&](bool upper) {
            if (s.size == Size::H || s.size == Size::HH) return false;
            if (s.size == Size::L || s.size == Size::W) return true;
            return kWide<Ch> != upper;
        };

        switch (conv) {
        case '%': out.push_back(static_cast<Ch>('%')); break;
        case 'd':
        case 'i': {
            long long v = 0;
            ReadSigned(args, s.size, &v);
            AppendAscii(out, SnprintfOne(s, "ll", static_cast<char>(conv), v));
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v = 0;
            ReadUnsigned(args, s.size, &v);
            AppendAscii(out, SnprintfOne(s, "ll", static_cast<char>(conv), v));
            break;
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
            if (s.size == Size::BigL) {
                const long double v = va_arg(args.ap, long double);
                AppendAscii(out, SnprintfOne(s, "L", static_cast<char>(conv), v));
            } else {
                const double v = va_arg(args.ap, double);
                AppendAscii(out, SnprintfOne(s, "", static_cast<char>(conv), v));
            }
            break;
        }
        case 'c':
        case 'C': AppendChar(out, s, wideArgument(conv == 'C'), va_arg(args.ap, int)); break;
        case 's':
        case 'S': AppendString(out, s, wideArgument(conv == 'S'), va_arg(args.ap, const void*)); break;
        case 'p': {
            // The handset prints a pointer as 8 upper-case hex digits (its pointers are
            // 32-bit); here the full 64-bit value is printed as 16 digits.
            const void* ptr = va_arg(args.ap, const void*);
            char hex[24];
            std::snprintf(hex, sizeof hex, "%016llX",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ptr)));
            std::basic_string<Ch> text;
            AppendAscii(text, std::string(hex));
            Conversion padConversion = s;
            padConversion.zero = false;
            AppendPadded(out, text.data(), text.size(), padConversion);
            break;
        }
        case 'n':
            // The count is never written: the pointer is consumed and ignored.
            (void)va_arg(args.ap, void*);
            break;
        default:
            // Unknown conversion: copied as written, no argument consumed.
            out.append(conversionStart, static_cast<size_t>(p - conversionStart));
            break;
        }
    }
    return out;
}

}  // namespace

std::u16string FormatWideV(const WCHAR* format, va_list args)
{
    ArgList a;
    va_copy(a.ap, args);
    std::u16string r = FormatImpl<char16_t>(format, a);
    va_end(a.ap);
    return r;
}

std::u16string FormatWide(const WCHAR* format, ...)
{
    ArgList a;
    va_start(a.ap, format);
    std::u16string r = FormatImpl<char16_t>(format, a);
    va_end(a.ap);
    return r;
}

std::string FormatNarrowV(const char* format, va_list args)
{
    ArgList a;
    va_copy(a.ap, args);
    std::string r = FormatImpl<char>(format, a);
    va_end(a.ap);
    return r;
}

std::string FormatNarrow(const char* format, ...)
{
    ArgList a;
    va_start(a.ap, format);
    std::string r = FormatImpl<char>(format, a);
    va_end(a.ap);
    return r;
}

}  // namespace plat
