// Test support for the item tests: exact-size serialization, parsing from
// exactly sized heap copies (AddressSanitizer then reports any read past the
// input), truncation walks, a reference CRC and a builder of expected layouts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/RMString.h"
#include "Items/ItemBase.h"
#include "Platform/PlatformTypes.h"

namespace itemtest {

using Bytes = std::vector<unsigned char>;

// The optional day of week defaults to 0 and is stored in the field that Builder::Time writes
// third.
inline SYSTEMTIME Date(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0, WORD dow = 0)
{
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDayOfWeek = dow;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

inline std::string Narrow(const CRMString& s)
{
    std::string out;
    // Each UTF-16 unit below 0x80 is kept and any other unit becomes '?', so "né" gives "n?"; this
    // is used for readable failure messages.
    for (int i = 0; i < s.GetLength(); ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return out;
}

// A heap block of exactly `len` bytes holding `data`.
inline std::unique_ptr<unsigned char[]> HeapCopy(const unsigned char* data, size_t len)
{
    // new[] of exactly len bytes leaves nothing after the data for a parser to read; when len is 0
    // the copy is skipped, so data may be null in that case.
    std::unique_ptr<unsigned char[]> heap(new unsigned char[len]);
    if (len) std::memcpy(heap.get(), data, len);
    return heap;
}

// Serializes into exactly NeedSerializeSpace() bytes; checks the reported size.
inline Bytes Serialize(const CItemBase& item)
{
    const unsigned int need = item.NeedSerializeSpace();
    // A zero need still gets one byte so that data() points at storage; n goes in as the room and
    // must come back equal to the need before the buffer is cut back to it.
    Bytes buf(need ? need : 1);
    unsigned int n = need;
    EXPECT_EQ(MESSAGE_ITEM_RET_OK, item.SerializeItem(buf.data(), &n));
    EXPECT_EQ(need, n);
    buf.resize(need);
    return buf;
}

inline MESSAGE_ITEM_RET_CODE Parse(CItemBase& item, const unsigned char* data, size_t len,
                                   unsigned int* consumed = nullptr)
{
    auto heap = HeapCopy(data, len);
    unsigned int n = static_cast<unsigned int>(len);
    // n goes in as the input length and comes back as AssignItem reports it, which is what
    // consumed receives.
    const MESSAGE_ITEM_RET_CODE rc = item.AssignItem(heap.get(), &n);
    if (consumed) *consumed = n;
    return rc;
}

inline MESSAGE_ITEM_RET_CODE Parse(CItemBase& item, const Bytes& bytes, unsigned int* consumed = nullptr)
{
    return Parse(item, bytes.data(), bytes.size(), consumed);
}

// Every proper prefix fails with 2003 and leaves the reported size alone.
inline void ExpectEveryTruncationFails(const Bytes& bytes, const std::function<std::unique_ptr<CItemBase>()>& make)
{
    for (size_t k = 0; k < bytes.size(); ++k) {
        // A new item for each prefix keeps a half-parsed earlier attempt from affecting the next;
        // k runs from 0 to size - 1, so the full input is never tried here.
        std::unique_ptr<CItemBase> fresh = make();
        unsigned int consumed = static_cast<unsigned int>(k);
        EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, Parse(*fresh, bytes.data(), k, &consumed))
            << "prefix of " << k << " of " << bytes.size() << " bytes";
        EXPECT_EQ(k, consumed);
    }
}

// Every room below the need fails with 2003 and writes nothing.
inline void ExpectEveryShortRoomFails(const CItemBase& item)
{
    const unsigned int need = item.NeedSerializeSpace();
    for (unsigned int room = 0; room < need; ++room) {
        // The buffer is one byte larger than the room and filled with 0xA5, so any write,
        // including one into the first byte past the room, changes it.
        Bytes buf(room + 1, 0xA5);
        unsigned int n = room;
        EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, item.SerializeItem(buf.data(), &n)) << "room " << room;
        EXPECT_EQ(room, n);
        EXPECT_EQ(Bytes(room + 1, 0xA5), buf) << "room " << room;
    }
}

// Bit-by-bit CRC-32 register (reflected 0xEDB88320), no start/final inversion.
inline uint32_t ReferenceCrc(const unsigned char* p, size_t n, uint32_t crc = 0)
{
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only on a set bit; with n 0 the seed comes back unchanged, which
        // lets calls chain over pieces.
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

inline uint32_t ReferenceTextCrc(const char16_t* text)
{
    Bytes bytes;
    for (; *text; ++text) {
        // Each UTF-16 unit is hashed low byte first, and the terminator is not hashed.
        bytes.push_back(static_cast<unsigned char>(*text & 0xFF));
        bytes.push_back(static_cast<unsigned char>(*text >> 8));
    }
    return ReferenceCrc(bytes.data(), bytes.size());
}

inline uint32_t ReadU32(const Bytes& b, size_t off)
{
    // Little-endian; at() throws on a short buffer instead of reading past it.
    return static_cast<uint32_t>(b.at(off)) | (static_cast<uint32_t>(b.at(off + 1)) << 8) |
           (static_cast<uint32_t>(b.at(off + 2)) << 16) | (static_cast<uint32_t>(b.at(off + 3)) << 24);
}

inline uint16_t ReadU16(const Bytes& b, size_t off)
{
    return static_cast<uint16_t>(b.at(off) | (b.at(off + 1) << 8));
}

// Little-endian builder for expected layouts.
struct Builder {
    Bytes bytes;
    Builder& U8(uint8_t v) { bytes.push_back(v); return *this; }
    Builder& U16(uint16_t v) { U8(v & 0xFF); return U8(v >> 8); }
    Builder& U32(uint32_t v) { for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i))); return *this; }
    Builder& U64(uint64_t v) { U32(static_cast<uint32_t>(v)); return U32(static_cast<uint32_t>(v >> 32)); }
    Builder& Str(const CRMString& s) { return Str(static_cast<const char16_t*>(s)); }
    Builder& Str(const char16_t* s)
    {
        // Writes a 32-bit count of UTF-16 units and then the units, with no terminator, so u"Work"
        // takes 4 + 4 × 2 = 12 bytes.
        size_t n = 0;
        while (s[n]) ++n;
        U32(static_cast<uint32_t>(n));
        for (size_t i = 0; i < n; ++i) U16(s[i]);
        return *this;
    }
    Builder& Time(const SYSTEMTIME& st)
    {
        // Eight 16-bit fields, 16 bytes in all, with the day of week in third place.
        return U16(st.wYear).U16(st.wMonth).U16(st.wDayOfWeek).U16(st.wDay).U16(st.wHour).U16(st.wMinute)
            .U16(st.wSecond).U16(st.wMilliseconds);
    }
    Builder& Date(const SYSTEMTIME& st) { return Time(st); }
    Builder& Raw(const Bytes& b)
    {
        for (uint8_t c : b) U8(c);
        return *this;
    }
    Builder& Zeros(size_t n) { bytes.insert(bytes.end(), n, 0); return *this; }
    const Bytes& Get() const { return bytes; }
};

}  // namespace itemtest
