// Random bytes to the string parser, the flat digest parser and the printable
// digest decoder. None may read past the input; whatever parses must come
// back unchanged through its writer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Common/RMUtils.h"
#include "Items/ItemBase.h"
#include "Items/ItemDigest.h"

namespace {

class CFuzzItem : public CItemBase {
public:
    CFuzzItem() : CItemBase(ITEM_TYPE_UNKNOWN, ITEM_CURRENT_VERSION) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20) return 0;
    const unsigned int len = static_cast<unsigned int>(size);

    // String: parse, and a parsed string writes back the bytes it consumed.
    CFuzzItem item;
    CRMString text;
    unsigned int consumed = len;
    if (item.Assign(text, data, &consumed) == MESSAGE_ITEM_RET_OK) {
        if (consumed > len) abort();
        std::vector<unsigned char> out(item.GetSerializeSpace(text));
        unsigned int written = static_cast<unsigned int>(out.size());
        if (item.Serialize(text, out.data(), &written) != MESSAGE_ITEM_RET_OK) abort();
        if (written != consumed || std::memcmp(out.data(), data, consumed) != 0) abort();
    }

    // Flat digest: a parsed digest writes back its first L bytes.
    CItemDigest digest;
    if (digest.Assign(data, len)) {
        unsigned char* flat = nullptr;
        unsigned int flatSize = 0;
        if (digest.SerializeAlloc(flat, flatSize)) {
            if (flatSize > len || std::memcmp(flat, data, flatSize) != 0) abort();
            CRMUtils::free(flat);
        }
        // Its printable form decodes to the same bytes.
        CItemDigest decoded(digest.GetPrintable());
        decoded.Type() = digest.Type();
        if (!(decoded == digest)) abort();
    }

    // Printable digest: any text decodes without failing; re-encoding and
    // decoding again is stable.
    CRMString printable(reinterpret_cast<const char*>(data), static_cast<int>(len));
    CItemDigest fromText(printable);
    CItemDigest again(fromText.GetPrintable());
    if (!(again == fromText)) abort();
    return 0;
}
