/*
 * Checks CCrc32 against a one-byte-at-a-time reference loop and the standard CRC-32 figures: the
 * check value for "123456789", table entries of the reflected polynomial, string CRCs that keep
 * only each character's low byte, and bulk updates over many lengths, start registers and offsets.
 * ByteLoop is the reference that the later tests compare against. Null strings give 0.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>
#include <string>

#include "Common/Crc32.h"

namespace {

// Reference CRC: CalcCrc32 updates crc in place one byte at a time and does no start value or
// final inversion, so callers supply both.
DWORD ByteLoop(DWORD crc, const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        CCrc32::CalcCrc32(p[i], crc);
    return crc;
}

TEST(Crc32, CheckValueWithStandardStartAndInversion)
{
    const unsigned char text[] = "123456789";
    // The standard check value needs both the 0xFFFFFFFF start and the final ~; the length 9
    // leaves out the array's terminating null.
    EXPECT_EQ(~ByteLoop(0xFFFFFFFFu, text, 9), 0xCBF43926u);
    EXPECT_EQ(~CCrc32::Update(0xFFFFFFFFu, text, 9), 0xCBF43926u);
}

TEST(Crc32, TableIsTheReflectedPolynomial)
{
    const DWORD* t = CCrc32::Table();
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], 0x77073096u);
    // Entry 128 is the reflected polynomial itself.
    EXPECT_EQ(t[128], 0xEDB88320u);
    EXPECT_EQ(t[255], 0x2D02EF8Du);
}

TEST(Crc32, StringCrcUsesTheLowByteOfEveryCharacter)
{
    struct Case {
        const WCHAR* text;
        const char* bytes;
    };
    const Case cases[] = {
        {u"123456789", "123456789"},
        {u"", ""},
        {u"\u0131\u0232", "\x31\x32"},  // high bytes are dropped
    };
    for (const Case& c : cases) {
        // The 12345 is overwritten, so StringCrc32 must not fold in the incoming value.
        DWORD crc = 12345;  // output only
        CCrc32::StringCrc32(c.text, crc);
        const std::string bytes(c.bytes);
        // The expected value already includes the start value and inversion, so StringCrc32 and
        // crc32String apply both themselves.
        const DWORD expected =
            ~ByteLoop(0xFFFFFFFFu, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EXPECT_EQ(crc, expected);
        const WCHAR* p = c.text;
        EXPECT_EQ(CCrc32::crc32String(&p), expected);
    }
    DWORD crc = 1;
    CCrc32::StringCrc32(nullptr, crc);
    EXPECT_EQ(crc, 0u);
    const WCHAR* none = nullptr;
    EXPECT_EQ(CCrc32::crc32String(&none), 0u);
    EXPECT_EQ(CCrc32::crc32String(nullptr), 0u);
}

TEST(Crc32, BulkUpdateEqualsTheByteLoop)
{
    // A fixed seed keeps the buffer and offsets the same on every run.
    std::mt19937 rng(20240607u);
    std::vector<unsigned char> buffer(70000);
    for (auto& b : buffer)
        b = static_cast<unsigned char>(rng());
    const size_t lengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 4096, 4097, 70000};
    const DWORD starts[] = {0u, 0xFFFFFFFFu, 0x12345678u, 0x80000000u, 1u};
    for (size_t len : lengths) {
        for (DWORD start : starts) {
            // The offset keeps the slice inside the buffer. For example, len 4096 draws an offset
            // from 0 to 65904, and len 70000 can only start at 0.
            const size_t offset = len < buffer.size() ? rng() % (buffer.size() - len + 1) : 0;
            const unsigned char* p = buffer.data() + offset;
            EXPECT_EQ(CCrc32::Update(start, p, len), ByteLoop(start, p, len)) << len << " from " << start;
        }
    }
    // Feeding in pieces gives the same register as one call.
    DWORD pieces = 0x5555AAAAu;
    pieces = CCrc32::Update(pieces, buffer.data(), 1000);
    pieces = CCrc32::Update(pieces, buffer.data() + 1000, 3);
    pieces = CCrc32::Update(pieces, buffer.data() + 1003, 5000);
    EXPECT_EQ(pieces, ByteLoop(0x5555AAAAu, buffer.data(), 6003));
    // Zero bytes with null data must return the start register unchanged.
    EXPECT_EQ(CCrc32::Update(0xDEADBEEFu, nullptr, 0), 0xDEADBEEFu);
}

}  // namespace
