// Input: UTF-16LE text of a recipient as the server sends it.
// Property: parsing never fails or reads outside the text; the parts are substrings
// of the input; and the text form of a parsed address parses back to the same
// address and name whenever neither holds '"', '<' or '>'. The organizer/attendee
// splitting ("Name <address>") either declines or gives an address that lies between
// a '<' and the next '>' of the text and a name that is a prefix of it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MAPI/src/pimstore/EmailAddress.h"
#include "MAPI/src/pimstore/pim_helpers.h"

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
    CRMString name, address;
    if (pimimpl::SplitNameAddress(text, name, address)) {
        const int lt = text.Find(u'<');
        if (lt < 0 || name.GetLength() > lt || text.Left(name.GetLength()).Compare(static_cast<const WCHAR*>(name)) != 0 ||
            text.Mid(lt + 1, address.GetLength()).Compare(static_cast<const WCHAR*>(address)) != 0 ||
            text.GetLength() <= lt + 1 + address.GetLength() || text[lt + 1 + address.GetLength()] != u'>')
            std::abort();
    }
    return 0;
}
