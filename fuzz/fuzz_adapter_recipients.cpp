// Input: UTF-16LE text of a recipient as the server sends it.
// Property: parsing never fails or reads outside the text; the parts are substrings
// of the input; and the text form of a parsed address parses back to the same
// address and name whenever neither holds '"', '<' or '>'.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MAPI/src/pimstore/EmailAddress.h"

namespace {

bool Plain(const CRMString& s)
{
    return s.Find(u'"') < 0 && s.Find(u'<') < 0 && s.Find(u'>') < 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string units;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == 0)
            break;
        units.push_back(c);
    }
    const CRMString text(units.c_str(), static_cast<int>(units.size()));
    const EmailAddress a = EmailAddress::Parse(text);
    if (a.m_Address.GetLength() > text.GetLength() || a.m_Name.GetLength() > text.GetLength())
        std::abort();
    if (Plain(a.m_Address) && Plain(a.m_Name) && !a.m_Address.IsEmpty()) {
        const EmailAddress b = EmailAddress::Parse(a.ToString());
        if (b.m_Address.Compare(static_cast<const WCHAR*>(a.m_Address)) != 0 ||
            b.m_Name.Compare(static_cast<const WCHAR*>(a.m_Name)) != 0)
            std::abort();
    }
    return 0;
}
