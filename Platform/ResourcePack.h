// The resource pack: the file format of a resource library loaded as data (the
// pictures of "GraphicsDLL.dll"). Written by the build's picture generator, read by
// LoadLibraryEx(..., LOAD_LIBRARY_AS_DATAFILE). All numbers little-endian.
//
//   offset  size            field
//   0       4               magic "KVRP"
//   4       4               version (1)
//   8       4               entry count N
//   12      N * 28          entries:
//                             0  16  type name, ASCII, NUL-padded ("GIF", "GROUP_ICON")
//                             16  4  resource id
//                             20  4  data offset from the start of the file
//                             24  4  data size
//   ...                     data
//
// A reader checks, before it uses anything: the file holds the header; N entries fit
// in the file (computed without overflow); every entry's offset + size lies inside
// the file; type names are NUL-terminated within their 16 bytes. A pack that fails
// any check is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat::respack {

constexpr char kMagic[4] = {'K', 'V', 'R', 'P'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 4;
constexpr size_t kCountOffset = 8;
constexpr size_t kEntrySize = 28;
constexpr size_t kTypeSize = 16;
constexpr size_t kEntryIdOffset = 16;
constexpr size_t kEntryDataOffset = 20;
constexpr size_t kEntryDataSizeOffset = 24;

struct Entry {
    std::string type;
    uint32_t id = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
};

// Parses a whole pack; false (entries untouched) when any check fails.
bool Parse(const uint8_t* data, size_t size, std::vector<Entry>* entries);

// Builds a pack from (type, id, bytes) records, in the order given.
struct Item {
    std::string type;
    uint32_t id = 0;
    std::vector<uint8_t> bytes;
};
std::vector<uint8_t> Build(const std::vector<Item>& items);

}  // namespace plat::respack
