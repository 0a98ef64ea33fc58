/*
 * Keeps per-module string tables in one process-wide map guarded by a single mutex, so strings
 * registered under a module handle can later be copied out by id into caller buffers. Registering
 * merges into any table the module already has, with a later text replacing an earlier one for the
 * same id; unregistering drops the module's whole table.
 */
#include "Platform/StringResources.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace plat {

namespace {

std::mutex& TablesMutex()
{
    static std::mutex m;
    return m;
}

std::map<HINSTANCE, std::map<UINT, std::u16string>>& Tables()
{
    // Heap-allocated and never deleted, so the map is never destroyed at exit and stays usable for
    // calls made late in shutdown.
    static auto* tables = new std::map<HINSTANCE, std::map<UINT, std::u16string>>;
    return *tables;
}

}  // namespace

void RegisterStringTable(HINSTANCE module, const std::vector<std::pair<UINT, std::u16string>>& table)
{
    std::lock_guard<std::mutex> lock(TablesMutex());
    auto& texts = Tables()[module];
    for (const auto& [id, text] : table)
        texts[id] = text;
}

void UnregisterStringTable(HINSTANCE module)
{
    std::lock_guard<std::mutex> lock(TablesMutex());
    Tables().erase(module);
}

INT LoadString(HINSTANCE module, UINT id, LPWSTR buffer, INT max)
{
    if (!buffer || max < 1)
        return 0;
    buffer[0] = 0;
    std::lock_guard<std::mutex> lock(TablesMutex());
    const auto table = Tables().find(module);
    if (table == Tables().end())
        return 0;
    const auto text = table->second.find(id);
    if (text == table->second.end())
        return 0;
    // Truncates so the terminator still fits: with max 4 and a 10-character text, 3 characters are
    // copied and 3 is returned.
    const size_t n = std::min(text->second.size(), static_cast<size_t>(max - 1));
    std::memcpy(buffer, text->second.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    return static_cast<INT>(n);
}

}  // namespace plat
