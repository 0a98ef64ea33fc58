// The resource pack reader and writer (format in Platform/ResourcePack.h).
#include "Platform/ResourcePack.h"

#include <cstring>

namespace plat::respack {

namespace {

// Reads a little-endian value: the bytes 01 02 00 00 give 0x201, which is 513.
uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Writes the low byte first, the inverse of ReadU32.
void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Assigns *entries only after every entry has been checked, so a failed parse leaves the caller's
// vector as it was.
bool Parse(const uint8_t* data, size_t size, std::vector<Entry>* entries)
{
    if (!data || size < kHeaderSize || std::memcmp(data + kMagicOffset, kMagic, 4) != 0 ||
        ReadU32(data + kVersionOffset) != kVersion)
        return false;
    const uint64_t count = ReadU32(data + kCountOffset);
    // Dividing the remaining bytes, rather than multiplying count, keeps the bound check from
    // overflowing.
    if (count > (size - kHeaderSize) / kEntrySize)
        return false;  // the table would run past the end
    std::vector<Entry> parsed;
    parsed.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = data + kHeaderSize + i * kEntrySize;
        // The type field must hold a NUL within kTypeSize bytes; that NUL ends the type string.
        const void* nul = std::memchr(e, 0, kTypeSize);
        if (!nul)
            return false;
        Entry entry;
        entry.type.assign(reinterpret_cast<const char*>(e),
                          static_cast<const uint8_t*>(nul) - e);
        entry.id = ReadU32(e + kEntryIdOffset);
        entry.offset = ReadU32(e + kEntryDataOffset);
        entry.size = ReadU32(e + kEntryDataSizeOffset);
        // The 64-bit sum keeps offset plus size from wrapping past 2^32 and slipping under size.
        if (static_cast<uint64_t>(entry.offset) + entry.size > size)
            return false;
        parsed.push_back(std::move(entry));
    }
    *entries = std::move(parsed);
    return true;
}

std::vector<uint8_t> Build(const std::vector<Item>& items)
{
    std::vector<uint8_t> out(kMagic, kMagic + 4);
    PutU32(out, kVersion);
    PutU32(out, static_cast<uint32_t>(items.size()));
    // Data begins right after the table. Each entry's offset is the running total of the sizes
    // before it, so the blobs follow in item order.
    uint32_t offset = static_cast<uint32_t>(kHeaderSize + items.size() * kEntrySize);
    for (const Item& item : items) {
        char type[kTypeSize] = {};
        // Types are cut to kTypeSize - 1 bytes, so the field always keeps the NUL that Parse
        // requires.
        std::memcpy(type, item.type.data(), std::min(item.type.size(), kTypeSize - 1));
        out.insert(out.end(), type, type + kTypeSize);
        PutU32(out, item.id);
        PutU32(out, offset);
        PutU32(out, static_cast<uint32_t>(item.bytes.size()));
        offset += static_cast<uint32_t>(item.bytes.size());
    }
    for (const Item& item : items)
        out.insert(out.end(), item.bytes.begin(), item.bytes.end());
    return out;
}

}  // namespace plat::respack
