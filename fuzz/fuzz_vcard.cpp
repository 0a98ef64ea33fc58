// Any bytes as a vCard file: reading never crashes or reads past the input; what it
// reads is written again and that text must read back to the same contacts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/handset/VCard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    handset::VCardImport first;
    std::string why;
    if (!handset::ParseVCards(text, &first, &why))
        return 0;
    const std::string written = handset::WriteVCards(first.contacts);
    handset::VCardImport second;
    if (!handset::ParseVCards(written, &second, &why))
        abort();  // our own output must read
    if (second.contacts.size() != first.contacts.size())
        abort();
    if (handset::WriteVCards(second.contacts) != written)
        abort();  // and stay the same from then on
    return 0;
}
