// Automation strings and the identities of the contacts/calendar object model.
#include <cstdlib>
#include <cstring>

#include "Platform/PoomTypes.h"

namespace plat {

// The application's identities are the handset's; the other interfaces' are this
// platform's own.
const CLSID CLSID_Application = {0x05058F23, 0x20BE, 0x11D2,
                                 {0x8F, 0x18, 0x00, 0x00, 0xF8, 0x7A, 0x43, 0x35}};
// Differs from CLSID_Application only in its first field.
const IID IID_IPOutlookApp = {0x05058F22, 0x20BE, 0x11D2,
                              {0x8F, 0x18, 0x00, 0x00, 0xF8, 0x7A, 0x43, 0x35}};
// Defines one interface id per use; the ids differ only in the last byte, n.
#define KAVRO_POOM_IID(name, n) \
    const IID name = {0x6B617601, 0x706F, 0x6F6D, {0x80, 0, 0, 0, 0, 0, 0, n}};
KAVRO_POOM_IID(IID_IFolder, 1)
KAVRO_POOM_IID(IID_IPOutlookItemCollection, 2)
KAVRO_POOM_IID(IID_IContact, 3)
KAVRO_POOM_IID(IID_IAppointment, 4)
KAVRO_POOM_IID(IID_IRecurrencePattern, 5)
KAVRO_POOM_IID(IID_IExceptions, 6)
KAVRO_POOM_IID(IID_IException, 7)
KAVRO_POOM_IID(IID_IRecipients, 8)
KAVRO_POOM_IID(IID_IRecipient, 9)
KAVRO_POOM_IID(IID_IRecipient2, 10)
KAVRO_POOM_IID(IID_IItem, 11)
#undef KAVRO_POOM_IID

namespace {
// Each BSTR points just past this prefix, which holds the string's length in bytes without the
// terminator.
constexpr size_t kPrefix = sizeof(uint32_t);
// Longest BSTR handed out: its byte length must fit the 32-bit prefix.
constexpr UINT kMaxChars = 0x3FFFFFF0u;
}  // namespace

// Allocates the prefix, length characters and a 2-byte terminator. Example: length 3 allocates 4 +
// 8 bytes and stores 6 in the prefix. A null text gives a zero-filled string.
BSTR SysAllocStringLen(const WCHAR* text, UINT length)
{
    if (length > kMaxChars)
        return nullptr;
    char* block = static_cast<char*>(std::malloc(kPrefix + (static_cast<size_t>(length) + 1) * 2));
    if (!block)
        return nullptr;
    const uint32_t bytes = length * 2;
    std::memcpy(block, &bytes, kPrefix);
    BSTR s = reinterpret_cast<BSTR>(block + kPrefix);
    if (text)
        std::memcpy(s, text, bytes);
    else
        std::memset(s, 0, bytes);
    s[length] = 0;
    return s;
}

BSTR SysAllocString(LPCWSTR text)
{
    if (!text)
        return nullptr;
    UINT n = 0;
    // Stops at the terminator, or once n exceeds kMaxChars, in which case SysAllocStringLen
    // returns null.
    while (text[n] && n <= kMaxChars)
        ++n;
    return SysAllocStringLen(text, n);
}

void SysFreeString(BSTR s)
{
    if (s)
        std::free(reinterpret_cast<char*>(s) - kPrefix);
}

UINT SysStringLen(BSTR s)
{
    if (!s)
        return 0;
    uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<char*>(s) - kPrefix, kPrefix);
    // Characters are the stored byte count halved.
    return bytes / 2;
}

}  // namespace plat
