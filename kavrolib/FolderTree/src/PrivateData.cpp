/*
 * Keeps its own copy of a byte buffer and reads little-endian values out of it: UTF-16 text that
 * stops at a zero unit or a byte limit, and 32-bit integers at a byte offset. SetData replaces the
 * buffer, and each reader checks bounds against the current size, giving an empty string or false
 * when out of range.
 */
#include "kavrolib/FolderTree/src/PrivateData.h"

#include <new>

bool CPrivateData::SetData(const unsigned char* data, DWORD length)
{
    // Null data or a zero length empties the buffer and still reports success.
    if (!data || length == 0) {
        m_data.clear();
        return true;
    }
    try {
        m_data.assign(data, data + length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

CRMString CPrivateData::GetText(DWORD offset, DWORD maxBytes) const
{
    const uint64_t size = m_data.size();
    if (offset >= size) return CRMString();
    // Example: size 10, offset 4, maxBytes 100 gives 6 bytes, so 3 characters; an odd trailing
    // byte is dropped.
    uint64_t bytes = size - offset;
    if (bytes > maxBytes) bytes = maxBytes;
    const uint64_t units = bytes / 2;
    // The text cannot be longer than the data, and the data came from one message,
    // so the count fits an int; the string type counts characters in int.
    if (units > 0x3FFFFFFFu) return CRMString();
    std::vector<WCHAR> text;
    try {
        text.reserve(static_cast<size_t>(units));
    } catch (const std::bad_alloc&) {
        return CRMString();
    }
    const unsigned char* p = m_data.data() + offset;
    for (uint64_t i = 0; i < units; ++i) {
        // The low byte comes first, as in little-endian UTF-16.
        WCHAR ch = static_cast<WCHAR>(p[2 * i] | (p[2 * i + 1] << 8));
        if (ch == 0) break;
        text.push_back(ch);
    }
    if (text.empty()) return CRMString();
    return CRMString(text.data(), static_cast<int>(text.size()));
}

bool CPrivateData::GetU32(DWORD offset, DWORD& value) const
{
    // Widening to 64 bits stops offset + 4 from wrapping near the DWORD maximum.
    if (static_cast<uint64_t>(offset) + 4 > m_data.size()) return false;
    const unsigned char* p = m_data.data() + offset;
    value = static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
            (static_cast<DWORD>(p[3]) << 24);
    return true;
}
