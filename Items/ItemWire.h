// Binary conventions shared by every item body: field widths, the smallest
// serialized size of each list element, and bounds-checked little-endian
// readers and writers.
//
// Item bodies are flat, untagged and little-endian. Every parser reads through
// CItemReader, which refuses a field (returns false) before touching a byte
// that is not there; every writer goes through CItemWriter, which refuses a
// field that does not fit the room. Sizes are summed with CItemSpace in 64
// bits and saturate at ITEM_SIZE_OVERFLOW, a size no buffer can hold.
#pragma once

#include <cstdint>
#include <cstring>

namespace itemwire {

constexpr uint32_t kVersionSize = 4;       // m_versionFlags at the start of every body
constexpr uint32_t kU16Size = 2;
constexpr uint32_t kU32Size = 4;
constexpr uint32_t kU64Size = 8;
constexpr uint32_t kCountSize = 4;         // list counts and string character counts
constexpr uint32_t kSystemTimeSize = 16;   // eight u16 fields

// Smallest serialized size of a list element. A parser multiplies an announced
// count by this before it resizes a list, so no count makes it allocate more
// than the input could describe.
constexpr uint32_t kMinStringSize = 4;      // count only
constexpr uint32_t kMinRecipientSize = 16;  // two empty strings + two u32
constexpr uint32_t kMinAttachmentSize = 28; // version, flags, id, two empty strings, size

// A computed size that does not fit 32 bits. SerializeItem refuses it with
// MESSAGE_ITEM_RET_BUFFER_TOO_SMALL (no buffer can be that large).
constexpr uint32_t ITEM_SIZE_OVERFLOW = 0xFFFFFFFFu;

// Saturating size accumulator.
class CItemSpace {
public:
    CItemSpace() = default;
    explicit CItemSpace(uint64_t start) : m_total(start) {}
    CItemSpace& operator+=(uint64_t n)
    {
        m_total = (n > kLimit - m_total) ? kLimit : m_total + n;
        return *this;
    }
    // The sum, or ITEM_SIZE_OVERFLOW when it does not fit 32 bits.
    uint32_t Get() const
    {
        return m_total >= ITEM_SIZE_OVERFLOW ? ITEM_SIZE_OVERFLOW : static_cast<uint32_t>(m_total);
    }

private:
    static constexpr uint64_t kLimit = 0xFFFFFFFFFFFFull;
    uint64_t m_total = 0;
};

// Sequential reader over [data, data + available). Never reads past the end.
class CItemReader {
public:
    CItemReader(const unsigned char* data, uint32_t available)
        : m_data(data), m_avail(data ? available : 0)
    {
    }

    uint32_t Remaining() const { return m_avail - m_used; }
    uint32_t Consumed() const { return m_used; }
    const unsigned char* Cursor() const { return m_data + m_used; }

    bool Has(uint32_t n) const { return n <= Remaining(); }
    // True when the rest of the input can hold `count` elements of at least
    // `minSize` bytes each.
    bool CanHold(uint32_t count, uint32_t minSize) const
    {
        return static_cast<uint64_t>(count) * minSize <= Remaining();
    }
    // Marks n bytes as read by a nested parser; false when n is not there.
    bool Skip(uint32_t n)
    {
        if (!Has(n)) return false;
        m_used += n;
        return true;
    }

    bool U8(uint8_t& v)
    {
        if (!Has(1)) return false;
        v = m_data[m_used++];
        return true;
    }
    bool U16(uint16_t& v)
    {
        if (!Has(2)) return false;
        v = static_cast<uint16_t>(m_data[m_used] | (m_data[m_used + 1] << 8));
        m_used += 2;
        return true;
    }
    bool U32(uint32_t& v)
    {
        if (!Has(4)) return false;
        const unsigned char* p = m_data + m_used;
        v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
            (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        m_used += 4;
        return true;
    }
    bool I32(int32_t& v)
    {
        uint32_t u;
        if (!U32(u)) return false;
        v = static_cast<int32_t>(u);
        return true;
    }
    bool U64(uint64_t& v)
    {
        uint32_t lo = 0, hi = 0;
        if (!Has(8)) return false;
        U32(lo);
        U32(hi);
        v = (static_cast<uint64_t>(hi) << 32) | lo;
        return true;
    }
    bool Bytes(void* out, uint32_t n)
    {
        if (!Has(n)) return false;
        if (n) std::memcpy(out, m_data + m_used, n);
        m_used += n;
        return true;
    }

private:
    const unsigned char* m_data;
    uint32_t m_avail;
    uint32_t m_used = 0;
};

// Sequential writer into [data, data + room). Never writes past the end.
class CItemWriter {
public:
    CItemWriter(unsigned char* data, uint32_t room) : m_data(data), m_room(data ? room : 0) {}

    uint32_t Remaining() const { return m_room - m_used; }
    uint32_t Written() const { return m_used; }
    unsigned char* Cursor() const { return m_data + m_used; }
    bool Has(uint32_t n) const { return n <= Remaining(); }
    // Marks n bytes as written by a nested serializer; false when n does not fit.
    bool Skip(uint32_t n)
    {
        if (!Has(n)) return false;
        m_used += n;
        return true;
    }

    bool U8(uint8_t v)
    {
        if (!Has(1)) return false;
        m_data[m_used++] = v;
        return true;
    }
    bool U16(uint16_t v)
    {
        if (!Has(2)) return false;
        m_data[m_used++] = static_cast<unsigned char>(v);
        m_data[m_used++] = static_cast<unsigned char>(v >> 8);
        return true;
    }
    bool U32(uint32_t v)
    {
        if (!Has(4)) return false;
        for (int i = 0; i < 4; ++i) m_data[m_used++] = static_cast<unsigned char>(v >> (8 * i));
        return true;
    }
    bool I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
    bool U64(uint64_t v)
    {
        if (!Has(8)) return false;
        U32(static_cast<uint32_t>(v));
        U32(static_cast<uint32_t>(v >> 32));
        return true;
    }
    bool Bytes(const void* in, uint32_t n)
    {
        if (!Has(n)) return false;
        if (n) std::memcpy(m_data + m_used, in, n);
        m_used += n;
        return true;
    }

private:
    unsigned char* m_data;
    uint32_t m_room;
    uint32_t m_used = 0;
};

}  // namespace itemwire
