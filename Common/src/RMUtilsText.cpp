// CRMUtils: memory, narrow and wide strings, characters and numbers, formatting,
// code pages and byte order.
#include "Common/RMUtils.h"

#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <system_error>

#include "Common/src/RMAllocFaults.h"
#include "Platform/CodePage.h"
#include "Platform/Format.h"
#include "Platform/WideChar.h"

// ----- memory -----

namespace rmalloc {
namespace {

// Threads that armed a fault or counting; while none did, allocations skip the
// thread's record.
std::atomic<int> g_armedThreads{0};

// Per-thread fault plan: skip allocations pass, then times allocations fail, and count tallies
// allocation calls while counting is on.
struct ThreadSeam {
    bool armed = false;
    bool counting = false;
    unsigned skip = 0;
    unsigned times = 0;
    unsigned long count = 0;
};

thread_local ThreadSeam t_seam;

// Each thread adds itself to g_armedThreads once, however often it arms.
void Arm(ThreadSeam& s)
{
    if (!s.armed) {
        s.armed = true;
        g_armedThreads.fetch_add(1, std::memory_order_relaxed);
    }
}

// True when this allocation is to fail.
bool Fails()
{
    if (g_armedThreads.load(std::memory_order_relaxed) == 0)
        return false;
    ThreadSeam& s = t_seam;
    if (!s.armed)
        return false;
    // Counting sees every call while armed, the failing ones included.
    if (s.counting)
        ++s.count;
    // skip is used up before times: ArmFault(2, 1) lets two allocations through, fails the third
    // and lets the rest succeed.
    if (s.skip > 0) {
        --s.skip;
        return false;
    }
    if (s.times > 0) {
        --s.times;
        return true;
    }
    return false;
}

}  // namespace

void ArmFault(unsigned skip, unsigned times)
{
    ThreadSeam& s = t_seam;
    Arm(s);
    s.skip = skip;
    s.times = times;
}

void StartCounting()
{
    ThreadSeam& s = t_seam;
    Arm(s);
    s.counting = true;
    s.count = 0;
}

unsigned long StopCounting()
{
    ThreadSeam& s = t_seam;
    // Counting stops but the thread stays armed until DisarmFaults.
    s.counting = false;
    return s.count;
}

void DisarmFaults()
{
    ThreadSeam& s = t_seam;
    if (s.armed)
        g_armedThreads.fetch_sub(1, std::memory_order_relaxed);
    // The reset also clears counting and any unused skip or times.
    s = ThreadSeam{};
}

}  // namespace rmalloc

// Fails is asked first, so a thread whose plan says fail gets null without reaching std::malloc;
// free never consults the plan.
void* CRMUtils::malloc(size_t size) { return rmalloc::Fails() ? nullptr : std::malloc(size); }
void* CRMUtils::calloc(size_t count, size_t size)
{
    return rmalloc::Fails() ? nullptr : std::calloc(count, size);
}
void* CRMUtils::realloc(void* block, size_t size)
{
    return rmalloc::Fails() ? nullptr : std::realloc(block, size);
}
void CRMUtils::free(void* block) { std::free(block); }
// The usable size can exceed the size that was asked for.
size_t CRMUtils::msize(void* block) { return block ? ::malloc_usable_size(block) : 0; }

void* CRMUtils::memcpy(void* dest, const void* src, size_t count)
{
    // A zero count returns dest without calling the C function, so null pointers with no bytes are
    // accepted.
    return count ? std::memcpy(dest, src, count) : dest;
}

void* CRMUtils::memmove(void* dest, const void* src, size_t count)
{
    return count ? std::memmove(dest, src, count) : dest;
}

void* CRMUtils::memset(void* dest, int value, size_t count)
{
    return count ? std::memset(dest, value, count) : dest;
}

int CRMUtils::memcmp(const void* a, const void* b, size_t count)
{
    return count ? std::memcmp(a, b, count) : 0;
}

bool CRMUtils::ReallocBuffer(BYTE*& buffer, DWORD& size, DWORD newSize, bool keepContents)
{
    // Only grows: a buffer already as large is left as it is and reported as success.
    if (size >= newSize)
        return true;
    // Goes through CRMUtils::malloc, so armed faults apply; on failure buffer and size keep their
    // old values.
    BYTE* fresh = static_cast<BYTE*>(malloc(newSize));
    if (!fresh)
        return false;
    // Without keepContents the new bytes are uninitialized. Example: size 16 to 64 with
    // keepContents copies 16 bytes and leaves 48 unset.
    if (buffer) {
        if (keepContents && size > 0)
            std::memcpy(fresh, buffer, size);
        free(buffer);
    }
    buffer = fresh;
    size = newSize;
    return true;
}

void CRMUtils::FreeBuffer(BYTE*& buffer, DWORD& size)
{
    free(buffer);
    buffer = nullptr;
    size = 0;
}

// ----- narrow strings -----

size_t CRMUtils::strlen(const char* s) { return s ? std::strlen(s) : 0; }
char* CRMUtils::strcpy(char* dest, const char* src) { return std::strcpy(dest, src); }
char* CRMUtils::strncpy(char* dest, const char* src, size_t count) { return std::strncpy(dest, src, count); }
char* CRMUtils::strcat(char* dest, const char* src) { return std::strcat(dest, src); }
char* CRMUtils::strncat(char* dest, const char* src, size_t count) { return std::strncat(dest, src, count); }
// A null string compares as empty.
int CRMUtils::strcmp(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }

int CRMUtils::strncmp(const char* a, const char* b, size_t count)
{
    return std::strncmp(a ? a : "", b ? b : "", count);
}

int CRMUtils::stricmp(const char* a, const char* b)
{
    return strnicmp(a, b, SIZE_MAX);
}

int CRMUtils::strnicmp(const char* a, const char* b, size_t count)
{
    if (!a)
        a = "";
    if (!b)
        b = "";
    // Bytes are lowered with ToLowerA and compared unsigned; the result is only -1, 0 or 1, and a
    // shared terminator ends the loop before count.
    for (size_t i = 0; i < count; ++i) {
        const unsigned char x = static_cast<unsigned char>(plat::ToLowerA(a[i]));
        const unsigned char y = static_cast<unsigned char>(plat::ToLowerA(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            break;
    }
    return 0;
}

char* CRMUtils::strchr(const char* s, int ch) { return s ? const_cast<char*>(std::strchr(s, ch)) : nullptr; }
char* CRMUtils::strrchr(const char* s, int ch) { return s ? const_cast<char*>(std::strrchr(s, ch)) : nullptr; }

char* CRMUtils::strstr(const char* text, const char* sub)
{
    return text && sub ? const_cast<char*>(std::strstr(text, sub)) : nullptr;
}

char* CRMUtils::stristr(const char* text, const char* sub)
{
    if (!text || !sub)
        return nullptr;
    if (char* exact = strstr(text, sub))
        return exact;
    // Case folding keeps every offset, so searching the folded texts finds the same
    // offset in `text`.
    const size_t n = std::strlen(sub);
    for (const char* p = text; *p; ++p) {
        size_t i = 0;
        while (i < n && p[i] && plat::ToUpperA(p[i]) == plat::ToUpperA(sub[i]))
            ++i;
        if (i == n)
            return const_cast<char*>(p);
    }
    return nullptr;
}

char* CRMUtils::strpbrk(const char* s, const char* set)
{
    return s && set ? const_cast<char*>(std::strpbrk(s, set)) : nullptr;
}

size_t CRMUtils::strspn(const char* s, const char* set) { return s && set ? std::strspn(s, set) : 0; }
// A null set matches nothing, so the whole length is returned.
size_t CRMUtils::strcspn(const char* s, const char* set) { return s ? std::strcspn(s, set ? set : "") : 0; }

char* CRMUtils::strlwr(char* s)
{
    for (char* p = s; p && *p; ++p)
        *p = plat::ToLowerA(*p);
    return s;
}

char* CRMUtils::strupr(char* s)
{
    for (char* p = s; p && *p; ++p)
        *p = plat::ToUpperA(*p);
    return s;
}

char* CRMUtils::strdup(const char* s)
{
    if (!s)
        return nullptr;
    const size_t n = std::strlen(s) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (copy)
        std::memcpy(copy, s, n);
    return copy;
}

char* CRMUtils::strnset(char* s, int ch, size_t count)
{
    // Stops at the terminator, so a count beyond the string's length writes nothing past it.
    for (size_t i = 0; s && i < count && s[i]; ++i)
        s[i] = static_cast<char>(ch);
    return s;
}

// Steps one character with no null or end check.
char* CRMUtils::strinc(const char* s) { return const_cast<char*>(s + 1); }

char* CRMUtils::strtok(char* text, const char* delimiters)
{
    // Uses the C library's own hidden position; the overload with a context keeps the position in
    // the caller's variable instead.
    return std::strtok(text, delimiters);
}

char* CRMUtils::strtok(char*& context, char* text, const char* delimiters)
{
    if (text)
        context = text;
    if (!context)
        return nullptr;
    // A 256-bit set: byte b sets bit b & 31 of word b >> 5, e.g. ',' (44) is bit 12 of word 1.
    uint32_t map[8] = {};
    for (const unsigned char* d = reinterpret_cast<const unsigned char*>(delimiters ? delimiters : ""); *d; ++d)
        map[*d >> 5] |= 1u << (*d & 31);
    auto isDelimiter = [&map](char c) {
        const unsigned char b = static_cast<unsigned char>(c);
        return (map[b >> 5] >> (b & 31)) & 1u;
    };
    char* p = context;
    while (*p && isDelimiter(*p))
        ++p;
    // With no token left the context rests on the terminator, so further calls keep returning
    // null.
    if (!*p) {
        context = p;
        return nullptr;
    }
    char* token = p;
    while (*p && !isDelimiter(*p))
        ++p;
    // The delimiter after the token becomes a terminator and the next search starts behind it.
    if (*p) {
        *p = 0;
        context = p + 1;
    } else {
        context = p;
    }
    return token;
}

// ----- wide strings -----

size_t CRMUtils::wcslen(const WCHAR* s) { return plat::WideLength(s); }

WCHAR* CRMUtils::wcscpy(WCHAR* dest, const WCHAR* src)
{
    WCHAR* d = dest;
    while ((*d++ = *src++) != 0) {
    }
    return dest;
}

WCHAR* CRMUtils::wcsncpy(WCHAR* dest, const WCHAR* src, size_t count)
{
    size_t i = 0;
    for (; i < count && src[i]; ++i)
        dest[i] = src[i];
    // Pads with zeros up to count; when src has count or more characters no terminator is written.
    for (; i < count; ++i)
        dest[i] = 0;
    return dest;
}

WCHAR* CRMUtils::wcscat(WCHAR* dest, const WCHAR* src)
{
    wcscpy(dest + wcslen(dest), src);
    return dest;
}

WCHAR* CRMUtils::wcsncat(WCHAR* dest, const WCHAR* src, size_t count)
{
    WCHAR* d = dest + wcslen(dest);
    size_t i = 0;
    for (; i < count && src[i]; ++i)
        d[i] = src[i];
    // The result is terminated in every case, so dest needs room for count + 1 more characters.
    d[i] = 0;
    return dest;
}

int CRMUtils::wcscmp(const WCHAR* a, const WCHAR* b)
{
    return wcsncmp(a, b, SIZE_MAX);
}

int CRMUtils::wcsncmp(const WCHAR* a, const WCHAR* b, size_t count)
{
    if (!a)
        a = u"";
    if (!b)
        b = u"";
    // A null string reads as empty; the result is only -1, 0 or 1.
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0)
            break;
    }
    return 0;
}

int CRMUtils::_wcsicmp(const WCHAR* a, const WCHAR* b)
{
    return _wcsnicmp(a, b, SIZE_MAX);
}

int CRMUtils::_wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count)
{
    if (!a)
        a = u"";
    if (!b)
        b = u"";
    for (size_t i = 0; i < count; ++i) {
        const WCHAR x = plat::ToLower(a[i]);
        const WCHAR y = plat::ToLower(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            break;
    }
    return 0;
}

WCHAR* CRMUtils::wcschr(const WCHAR* s, WCHAR ch)
{
    if (!s)
        return nullptr;
    for (;; ++s) {
        // The terminator itself can be searched for: ch 0 returns a pointer to it.
        if (*s == ch)
            return const_cast<WCHAR*>(s);
        if (*s == 0)
            return nullptr;
    }
}

WCHAR* CRMUtils::wcsrchr(const WCHAR* s, WCHAR ch)
{
    if (!s)
        return nullptr;
    const WCHAR* found = nullptr;
    for (;; ++s) {
        // The last match wins; searching for 0 also returns the terminator.
        if (*s == ch)
            found = s;
        if (*s == 0)
            return const_cast<WCHAR*>(found);
    }
}

namespace {

template <class Same>
WCHAR* SearchWide(const WCHAR* text, const WCHAR* sub, Same same)
{
    if (!text || !sub)
        return nullptr;
    const size_t n = plat::WideLength(sub);
    // An empty sub matches at the start of text; the terminator position is tested before the scan
    // ends, so text is read at most once to its end.
    for (const WCHAR* p = text;; ++p) {
        size_t i = 0;
        while (i < n && p[i] && same(p[i], sub[i]))
            ++i;
        if (i == n)
            return const_cast<WCHAR*>(p);
        if (!*p)
            return nullptr;
    }
}

}  // namespace

WCHAR* CRMUtils::wcsstr(const WCHAR* text, const WCHAR* sub)
{
    return SearchWide(text, sub, [](WCHAR a, WCHAR b) { return a == b; });
}

WCHAR* CRMUtils::wcsistr(const WCHAR* text, const WCHAR* sub)
{
    if (WCHAR* exact = wcsstr(text, sub))
        return exact;
    // Case folding keeps every offset: the folded search maps back one to one.
    return SearchWide(text, sub, [](WCHAR a, WCHAR b) { return plat::ToUpper(a) == plat::ToUpper(b); });
}

WCHAR* CRMUtils::wcspbrk(const WCHAR* s, const WCHAR* set)
{
    if (!s || !set)
        return nullptr;
    // The scan stops at the terminator, so it is never looked up in set.
    for (; *s; ++s)
        if (wcschr(set, *s) && *s)
            return const_cast<WCHAR*>(s);
    return nullptr;
}

size_t CRMUtils::wcsspn(const WCHAR* s, const WCHAR* set)
{
    if (!s || !set)
        return 0;
    size_t n = 0;
    while (s[n] && wcschr(set, s[n]))
        ++n;
    return n;
}

size_t CRMUtils::wcscspn(const WCHAR* s, const WCHAR* set)
{
    if (!s)
        return 0;
    size_t n = 0;
    // A null set counts the whole string.
    while (s[n] && !(set && wcschr(set, s[n])))
        ++n;
    return n;
}

WCHAR* CRMUtils::_wcslwr(WCHAR* s)
{
    for (WCHAR* p = s; p && *p; ++p)
        *p = plat::ToLower(*p);
    return s;
}

WCHAR* CRMUtils::_wcsupr(WCHAR* s)
{
    for (WCHAR* p = s; p && *p; ++p)
        *p = plat::ToUpper(*p);
    return s;
}

WCHAR* CRMUtils::_wcsdup(const WCHAR* s)
{
    if (!s)
        return nullptr;
    const size_t n = (wcslen(s) + 1) * sizeof(WCHAR);
    WCHAR* copy = static_cast<WCHAR*>(malloc(n));
    if (copy)
        std::memcpy(copy, s, n);
    return copy;
}

WCHAR* CRMUtils::_wcsnset(WCHAR* s, WCHAR ch, size_t count)
{
    for (size_t i = 0; s && i < count && s[i]; ++i)
        s[i] = ch;
    return s;
}

WCHAR* CRMUtils::_wcsrev(WCHAR* s)
{
    if (!s)
        return s;
    size_t n = wcslen(s);
    // Swaps pairs from both ends; lengths 0 and 1 leave the string as it is.
    for (size_t i = 0; n > 1 && i < n / 2; ++i) {
        const WCHAR t = s[i];
        s[i] = s[n - 1 - i];
        s[n - 1 - i] = t;
    }
    return s;
}

WCHAR* CRMUtils::wcsinc(const WCHAR* s) { return const_cast<WCHAR*>(s + 1); }

WCHAR* CRMUtils::wcstok(WCHAR* text, const WCHAR* delimiters)
{
    // One position per thread, so threads do not disturb each other, though calls on one thread
    // still share it.
    thread_local WCHAR* context = nullptr;
    return wcstok(context, text, delimiters);
}

WCHAR* CRMUtils::wcstok(WCHAR*& context, WCHAR* text, const WCHAR* delimiters)
{
    if (text)
        context = text;
    if (!context)
        return nullptr;
    if (!delimiters)
        delimiters = u"";
    // Each character is checked against the whole delimiter list, a linear scan rather than the
    // narrow version's bitmap.
    auto isDelimiter = [delimiters](WCHAR c) {
        for (const WCHAR* d = delimiters; *d; ++d)
            if (*d == c)
                return true;
        return false;
    };
    WCHAR* p = context;
    while (*p && isDelimiter(*p))
        ++p;
    if (!*p) {
        context = p;
        return nullptr;
    }
    WCHAR* token = p;
    while (*p && !isDelimiter(*p))
        ++p;
    if (*p) {
        *p = 0;
        context = p + 1;
    } else {
        context = p;
    }
    return token;
}

// ----- characters and numbers -----

bool CRMUtils::rm_isspace(int ch) { return plat::IsSpaceA(static_cast<char>(ch)); }
bool CRMUtils::rm_iswspace(WCHAR ch) { return plat::IsSpace(ch); }
bool CRMUtils::rm_isdigit(int ch) { return plat::IsDigitA(static_cast<char>(ch)); }
bool CRMUtils::rm_iswdigit(WCHAR ch) { return plat::IsDigit(ch); }

namespace {

// Leading white space, optional sign, decimal digits; saturates at the type's limits.
template <class Char, class IsSpace>
long long ParseInteger(const Char* s, long long minValue, long long maxValue, IsSpace isSpace)
{
    if (!s)
        return 0;
    while (*s && isSpace(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    // A non-digit ends parsing, so " -12ab" gives -12 and text without digits gives 0.
    unsigned long long magnitude = 0;
    // The negative limit is the size of minValue, reached as -(minValue + 1) + 1 so minValue
    // itself is never negated: for INT_MIN that is 2147483647 + 1 = 2147483648.
    const unsigned long long limit = negative ? static_cast<unsigned long long>(-(minValue + 1)) + 1
                                              : static_cast<unsigned long long>(maxValue);
    bool overflow = false;
    for (; *s >= '0' && *s <= '9'; ++s) {
        const unsigned digit = static_cast<unsigned>(*s - '0');
        // True when magnitude * 10 + digit would pass limit. Example, int with "2147483648": at
        // the last digit magnitude 214748364 exceeds (2147483647 - 8) / 10 = 214748363, so INT_MAX
        // results. Later digits are still consumed.
        if (overflow || magnitude > (limit - digit) / 10) {
            overflow = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (overflow)
        return negative ? minValue : maxValue;
    // A magnitude equal to the size of minValue cannot always be negated as long long, so minValue
    // is returned directly; "-2147483648" gives INT_MIN.
    if (negative)
        return magnitude == static_cast<unsigned long long>(-(minValue + 1)) + 1 ? minValue
                                                                               : -static_cast<long long>(magnitude);
    return static_cast<long long>(magnitude);
}

template <class Char>
Char* IntegerToText(int value, Char* buffer, int radix)
{
    if (!buffer)
        return buffer;
    // An invalid radix gives an empty string.
    if (radix < 2 || radix > 36) {
        buffer[0] = 0;
        return buffer;
    }
    char digits[40];
    int n = 0;
    // Only radix 10 prints a sign; other radices print the unsigned bit pattern, so -1 in radix 16
    // is "ffffffff" with a 32-bit int.
    const bool negative = radix == 10 && value < 0;
    // 0u - value negates in unsigned arithmetic, so INT_MIN yields 2147483648 without overflow.
    unsigned int v = negative ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    do {
        const unsigned d = v % static_cast<unsigned>(radix);
        // Digits come out lowest first and are reversed while copying; letters are lowercase.
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= static_cast<unsigned>(radix);
    } while (v);
    int out = 0;
    if (negative)
        buffer[out++] = static_cast<Char>('-');
    while (n > 0)
        buffer[out++] = static_cast<Char>(digits[--n]);
    buffer[out] = 0;
    return buffer;
}

}  // namespace

int CRMUtils::atoi(const char* s)
{
    return static_cast<int>(ParseInteger(s, INT_MIN, INT_MAX, [](char c) { return plat::IsSpaceA(c); }));
}

int CRMUtils::wtoi(const WCHAR* s)
{
    return static_cast<int>(ParseInteger(s, INT_MIN, INT_MAX, [](WCHAR c) { return plat::IsSpace(c); }));
}

LONGLONG CRMUtils::atoi64(const char* s)
{
    return ParseInteger(s, LLONG_MIN, LLONG_MAX, [](char c) { return plat::IsSpaceA(c); });
}

LONGLONG CRMUtils::wtoi64(const WCHAR* s)
{
    return ParseInteger(s, LLONG_MIN, LLONG_MAX, [](WCHAR c) { return plat::IsSpace(c); });
}

double CRMUtils::atof(const char* s)
{
    if (!s)
        return 0.0;
    while (*s && plat::IsSpaceA(*s))
        ++s;
    // from_chars does not accept a leading '+', so it is skipped here.
    if (*s == '+')
        ++s;
    double value = 0.0;
    const char* end = s + std::strlen(s);
    const auto result = std::from_chars(s, end, value, std::chars_format::general);
    // An out-of-range result gives HUGE_VAL with the text's sign; text that is no number gives
    // 0.0.
    if (result.ec == std::errc::result_out_of_range)
        return *s == '-' ? -HUGE_VAL : HUGE_VAL;
    return result.ec == std::errc() ? value : 0.0;
}

char* CRMUtils::itoa(int value, char* buffer, int radix) { return IntegerToText(value, buffer, radix); }
WCHAR* CRMUtils::itow(int value, WCHAR* buffer, int radix) { return IntegerToText(value, buffer, radix); }
double CRMUtils::pow(double x, double y) { return std::pow(x, y); }

// ----- formatting -----

namespace {

template <class Char, class Text>
int CopyAll(Char* buffer, const Text& text)
{
    if (!buffer)
        return -1;
    // No bound: buffer must hold the whole text plus terminator. A null buffer gives -1.
    std::memcpy(buffer, text.data(), text.size() * sizeof(Char));
    buffer[text.size()] = 0;
    return text.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
}

template <class Char, class Text>
int CopyBounded(Char* buffer, size_t count, const Text& text)
{
    // A null buffer or zero count still reports success for an empty text.
    if (!buffer || count == 0)
        return text.empty() ? 0 : -1;
    // The text fits only with room left for the terminator. Example: count 6 and "hello" copy it
    // all and return 5; count 5 stores "hell" and returns -1.
    if (text.size() < count) {
        std::memcpy(buffer, text.data(), text.size() * sizeof(Char));
        buffer[text.size()] = 0;
        return text.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
    }
    std::memcpy(buffer, text.data(), (count - 1) * sizeof(Char));
    buffer[count - 1] = 0;
    return -1;
}

}  // namespace

int CRMUtils::vsprintf(char* buffer, const char* format, va_list args)
{
    // A null format returns -1 before any formatting.
    if (!format)
        return -1;
    return CopyAll(buffer, plat::FormatNarrowV(format, args));
}

int CRMUtils::vswprintf(WCHAR* buffer, const WCHAR* format, va_list args)
{
    if (!format)
        return -1;
    return CopyAll(buffer, plat::FormatWideV(format, args));
}

int CRMUtils::vsnprintf(char* buffer, size_t count, const char* format, va_list args)
{
    if (!format)
        return -1;
    return CopyBounded(buffer, count, plat::FormatNarrowV(format, args));
}

int CRMUtils::vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args)
{
    if (!format)
        return -1;
    return CopyBounded(buffer, count, plat::FormatWideV(format, args));
}

int CRMUtils::sprintf(char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int r = vsprintf(buffer, format, args);
    va_end(args);
    return r;
}

int CRMUtils::swprintf(WCHAR* buffer, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    const int r = vswprintf(buffer, format, args);
    va_end(args);
    return r;
}

int CRMUtils::snprintf(char* buffer, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int r = vsnprintf(buffer, count, format, args);
    va_end(args);
    return r;
}

int CRMUtils::snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    const int r = vsnwprintf(buffer, count, format, args);
    va_end(args);
    return r;
}

int CRMUtils::_usprintf(WCHAR* buffer, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    const int r = vswprintf(buffer, format, args);
    va_end(args);
    return r;
}

int CRMUtils::_usnprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    const int r = vsnwprintf(buffer, count, format, args);
    va_end(args);
    return r;
}

// ----- code pages -----

int CRMUtils::CharToUnicode(WCHAR* dest, const char* src, int destChars, int srcBytes)
{
    // The whole destination is zeroed first. srcBytes of -1 means a terminated source; 0 or
    // anything below -1 returns 0.
    if (dest && destChars > 0)
        std::memset(dest, 0, static_cast<size_t>(destChars) * sizeof(WCHAR));
    if (!src || srcBytes == 0 || srcBytes < -1)
        return 0;
    // A null destination is passed with size 0.
    return plat::MultiByteToWide(src, srcBytes, dest, dest ? destChars : 0);
}

int CRMUtils::UnicodeToChar(char* dest, const WCHAR* src, int destBytes, int srcChars)
{
    if (dest && destBytes > 0)
        std::memset(dest, 0, static_cast<size_t>(destBytes));
    if (!src || srcChars == 0 || srcChars < -1)
        return 0;
    return plat::WideToMultiByte(src, srcChars, dest, dest ? destBytes : 0);
}

// ----- byte order -----

DWORD CRMUtils::htonl(DWORD value) { return ::htonl(value); }
WORD CRMUtils::htons(WORD value) { return ::htons(value); }
DWORD CRMUtils::ntohl(DWORD value) { return ::ntohl(value); }
WORD CRMUtils::ntohs(WORD value) { return ::ntohs(value); }

DWORD CRMUtils::inet_addr(const char* address)
{
    // Null gives 0xFFFFFFFF, the value inet_addr returns for text it cannot parse.
    if (!address)
        return 0xFFFFFFFFu;
    return static_cast<DWORD>(::inet_addr(address));
}
