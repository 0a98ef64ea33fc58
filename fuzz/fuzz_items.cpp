// The first byte picks a wire type, the rest is an item body. ItemFactory +
// AssignItem must never crash or read past the input; an item that parses
// must serialize to exactly NeedSerializeSpace() bytes that parse back to an
// item with the same bytes and the same equality.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Items/ItemBase.h"
#include "fuzz/AllocationBudget.h"
#include "Items/ItemFactory.h"

namespace {

constexpr size_t kBudgetFactor = 16;
constexpr size_t kBudgetConstant = 16 * 1024;

std::vector<unsigned char> Write(const CItemBase& item)
{
    const unsigned int need = item.NeedSerializeSpace();
    if (need == 0xFFFFFFFFu) abort();
    std::vector<unsigned char> out(need ? need : 1);
    unsigned int written = need;
    if (item.SerializeItem(out.data(), &written) != MESSAGE_ITEM_RET_OK || written != need) abort();
    out.resize(need);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 20) return 0;
    const uint32_t wireType = data[0] % 15;  // 0..14: every type and one beyond
    // An exactly sized heap copy so that over-reads are caught.
    const unsigned int len = static_cast<unsigned int>(size - 1);
    std::unique_ptr<unsigned char[]> body(new unsigned char[len ? len : 1]);
    if (len) std::memcpy(body.get(), data + 1, len);

    MESSAGE_ITEM_TYPE type = static_cast<MESSAGE_ITEM_TYPE>(wireType);
    std::unique_ptr<CItemBase> item(ItemFactory(type));
    if (!item) return 0;
    unsigned int consumed = len;
    fuzzbudget::Reset();
    const MESSAGE_ITEM_RET_CODE parsed = item->AssignItem(body.get(), &consumed);
    // A parse holds at most a small multiple of its input, whatever the lengths
    // and counts inside claim.
    fuzzbudget::Check(len, kBudgetFactor, kBudgetConstant, "AssignItem");
    if (parsed != MESSAGE_ITEM_RET_OK) return 0;
    if (consumed > len) abort();

    const std::vector<unsigned char> first = Write(*item);
    // A meeting request or response whose body carried a version below its
    // form's (4 or 5) writes an empty body, which a fresh object does not read
    // back: those forms exist only between peers of the same version.
    if (first.empty()) return 0;
    MESSAGE_ITEM_TYPE again = static_cast<MESSAGE_ITEM_TYPE>(wireType);
    std::unique_ptr<CItemBase> back(ItemFactory(again));
    std::unique_ptr<unsigned char[]> copy(new unsigned char[first.size() ? first.size() : 1]);
    if (!first.empty()) std::memcpy(copy.get(), first.data(), first.size());
    unsigned int n = static_cast<unsigned int>(first.size());
    if (back->AssignItem(copy.get(), &n) != MESSAGE_ITEM_RET_OK || n != first.size()) abort();
    if (!(*back == *item)) abort();
    if (Write(*back) != first) abort();
    item->MakeCrc();
    return 0;
}
