// Test support for the contact, appointment, meeting, task, note and folder
// items: serialize into an exactly sized buffer, parse from an exactly sized
// heap copy (so AddressSanitizer reports any read past the input), walk every
// truncation point of a body, and build expected byte layouts field by field.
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

namespace items33 {

using Bytes = std::vector<unsigned char>;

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
    for (int i = 0; i < s.GetLength(); ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return out;
}

// Serializes `item` into a buffer of exactly NeedSerializeSpace() bytes and
// checks that it reports that many bytes written.
inline Bytes Serialize(const CItemBase& item)
{
    const unsigned int need = item.NeedSerializeSpace();
    Bytes buf(need ? need : 1);
    unsigned int n = need;
    EXPECT_EQ(MESSAGE_ITEM_RET_OK, item.SerializeItem(buf.data(), &n));
    EXPECT_EQ(need, n);
    buf.resize(need);
    return buf;
}

// Parses `len` bytes from an exactly sized heap copy into `item`.
inline MESSAGE_ITEM_RET_CODE Parse(CItemBase& item, const unsigned char* data, size_t len, unsigned int* consumed)
{
    std::unique_ptr<unsigned char[]> heap(new unsigned char[len]);
    if (len) std::memcpy(heap.get(), data, len);
    unsigned int n = static_cast<unsigned int>(len);
    const MESSAGE_ITEM_RET_CODE rc = item.AssignItem(heap.get(), &n);
    if (consumed) *consumed = n;
    return rc;
}

inline MESSAGE_ITEM_RET_CODE Parse(CItemBase& item, const Bytes& bytes, unsigned int* consumed = nullptr)
{
    return Parse(item, bytes.data(), bytes.size(), consumed);
}

// Every proper prefix of `bytes` fails to parse with 2003 into a fresh item.
inline void ExpectEveryTruncationFails(const Bytes& bytes, const std::function<std::unique_ptr<CItemBase>()>& make)
{
    for (size_t k = 0; k < bytes.size(); ++k) {
        std::unique_ptr<CItemBase> fresh = make();
        unsigned int consumed = 0xDEADu;
        EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, Parse(*fresh, bytes.data(), k, &consumed))
            << "prefix of " << k << " of " << bytes.size() << " bytes";
        EXPECT_EQ(static_cast<unsigned int>(k), consumed) << "size must stay unchanged on failure, prefix " << k;
    }
}

// A room one byte short fails with 2003 and leaves the buffer untouched.
inline void ExpectShortRoomRefused(const CItemBase& item)
{
    const unsigned int need = item.NeedSerializeSpace();
    ASSERT_GT(need, 0u);
    Bytes buf(need, 0xAA);
    unsigned int n = need - 1;
    EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, item.SerializeItem(buf.data(), &n));
    EXPECT_EQ(need - 1, n);
    for (unsigned char b : buf) ASSERT_EQ(0xAA, b) << "a refused serialization wrote into the buffer";
}

// Builds an expected byte layout field by field, little-endian.
class LayoutBuilder {
public:
    LayoutBuilder& U8(uint8_t v)
    {
        m_bytes.push_back(v);
        return *this;
    }
    LayoutBuilder& U16(uint16_t v)
    {
        U8(static_cast<uint8_t>(v));
        return U8(static_cast<uint8_t>(v >> 8));
    }
    LayoutBuilder& U32(uint32_t v)
    {
        U16(static_cast<uint16_t>(v));
        return U16(static_cast<uint16_t>(v >> 16));
    }
    LayoutBuilder& U64(uint64_t v)
    {
        U32(static_cast<uint32_t>(v));
        return U32(static_cast<uint32_t>(v >> 32));
    }
    LayoutBuilder& Str(const char16_t* s)
    {
        std::u16string text(s);
        U32(static_cast<uint32_t>(text.size()));
        for (char16_t c : text) U16(c);
        return *this;
    }
    LayoutBuilder& Date(const SYSTEMTIME& st)
    {
        return U16(st.wYear).U16(st.wMonth).U16(st.wDayOfWeek).U16(st.wDay).U16(st.wHour).U16(st.wMinute)
            .U16(st.wSecond).U16(st.wMilliseconds);
    }
    LayoutBuilder& Raw(const Bytes& b)
    {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    LayoutBuilder& Zeros(size_t n)
    {
        m_bytes.insert(m_bytes.end(), n, 0);
        return *this;
    }
    const Bytes& Get() const { return m_bytes; }

private:
    Bytes m_bytes;
};

inline uint32_t ReadU32(const Bytes& b, size_t off)
{
    return static_cast<uint32_t>(b.at(off)) | (static_cast<uint32_t>(b.at(off + 1)) << 8) |
           (static_cast<uint32_t>(b.at(off + 2)) << 16) | (static_cast<uint32_t>(b.at(off + 3)) << 24);
}

inline uint16_t ReadU16(const Bytes& b, size_t off)
{
    return static_cast<uint16_t>(b.at(off) | (b.at(off + 1) << 8));
}

}  // namespace items33
