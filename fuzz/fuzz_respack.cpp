// Any bytes as a resource pack: Parse either refuses them or gives entries that all
// lie inside the buffer (read here, so a wrong bound shows as an overflow).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Platform/ResourcePack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);  // exact size, so reads past it are caught
    std::vector<plat::respack::Entry> entries;
    if (!plat::respack::Parse(copy.data(), copy.size(), &entries))
        return 0;
    unsigned sum = 0;
    for (const auto& e : entries) {
        if (static_cast<uint64_t>(e.offset) + e.size > copy.size())
            std::abort();
        for (uint32_t i = 0; i < e.size; ++i)
            sum += copy[e.offset + i];
    }
    return static_cast<int>(sum & 0);
}
