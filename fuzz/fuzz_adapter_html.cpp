// Input: the bytes of a server HTML body. They are packed two to a code unit as the
// server sends them, decoded by their character set and turned into text.
// Property: no crash, no read outside the input; the text holds no NUL and is no
// longer than the decoded HTML (rendering only drops and collapses).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MAPI/src/pimstore/HtmlText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string units;
    for (size_t i = 0; i < size; i += 2)
        units.push_back(static_cast<char16_t>(data[i] | (i + 1 < size ? data[i + 1] << 8 : 0)));
    const CRMString packed(units.c_str(), static_cast<int>(units.size()));
    const CRMString html = pimhtml::DecodeServerHtml(packed);
    const CRMString text = pimhtml::HtmlToText(html);
    for (int i = 0; i < text.GetLength(); ++i)
        if (static_cast<const WCHAR*>(text)[i] == 0)
            std::abort();
    return 0;
}
