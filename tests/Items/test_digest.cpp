// CItemDigest: data ownership, equality, flat form and printable form.
#include <gtest/gtest.h>

#include <string>

#include "Common/RMUtils.h"
#include "Items/ItemDigest.h"
#include "item_io.h"

using namespace itemtest;

namespace {

// Copies a digest's payload into a byte vector through GetRO. A null data pointer yields an empty
// vector, and size is only used when a pointer came back, which is how these tests observe that a
// digest has no data.
Bytes DataOf(const CItemDigest& d)
{
    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    d.GetRO(type, data, size);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // A null pointer becomes an empty vector instead of a range built from null, so "no data" and
    // "zero bytes" look the same to the checks below.
    return p ? Bytes(p, p + size) : Bytes();
}

// Builds the UTF-16 text with an explicit length taken from GetLength, so the result does not stop
// at an embedded NUL.
std::u16string Wide(const CRMString& s) { return std::u16string(static_cast<const char16_t*>(s), s.GetLength()); }

}  // namespace

// A default digest has type unknown, both identifiers 0x00000000FFFFFFFF and no data. The byte
// constructor, the copy constructor and assignment each must hold their own copy of the payload.
TEST(Digest, DefaultsAndOwnedCopy)
{
    CItemDigest d;
    EXPECT_EQ(ITEM_TYPE_UNKNOWN, d.Type());
    EXPECT_EQ(0x00000000FFFFFFFFull, d.Local());
    EXPECT_EQ(0x00000000FFFFFFFFull, d.Parent());
    EXPECT_TRUE(DataOf(d).empty());

    unsigned char source[3] = {1, 2, 3};
    CItemDigest e(ITEM_TYPE_MAIL, source, 3);
    // Changing the caller's array after construction must not show through, because the digest
    // copied the three bytes instead of keeping the pointer.
    source[0] = 9;
    EXPECT_EQ((Bytes{1, 2, 3}), DataOf(e));

    CItemDigest copy(e);
    // Local() is written through here, so it returns a writable reference. Changing it on the copy
    // must leave the copied payload intact.
    copy.Local() = 5;
    EXPECT_EQ((Bytes{1, 2, 3}), DataOf(copy));
    CItemDigest assigned;
    assigned = e;
    EXPECT_EQ(ITEM_TYPE_MAIL, assigned.Type());
    EXPECT_EQ((Bytes{1, 2, 3}), DataOf(assigned));
}

// Set always takes the new type. It copies data only for a non-null pointer with a positive size,
// and otherwise leaves the digest with no data instead of keeping the old bytes.
TEST(Digest, SetReplacesOrEmpties)
{
    CItemDigest d(ITEM_TYPE_MAIL, "abc", 3);
    // A null pointer with size 5 still switches the type to TASK, and the earlier "abc" is
    // dropped.
    d.Set(ITEM_TYPE_TASK, nullptr, 5, 1);
    EXPECT_EQ(ITEM_TYPE_TASK, d.Type());
    EXPECT_TRUE(DataOf(d).empty());
    d.Set(ITEM_TYPE_NOTE, "xy", 0, 1);
    EXPECT_TRUE(DataOf(d).empty());
    d.Set(ITEM_TYPE_NOTE, "xy", 2, 1);
    EXPECT_EQ((Bytes{'x', 'y'}), DataOf(d));
}

// Equality looks only at type and payload. Local and Parent are set to differ on the two sides in
// every case, so the equal case shows they are not compared.
TEST(Digest, EqualityIgnoresIdentifiers)
{
    const struct {
        const char* name;
        MESSAGE_ITEM_TYPE typeB;
        Bytes dataB;
        bool equal;
    } cases[] = {
        {"same type and bytes", ITEM_TYPE_MAIL, {1, 2, 3, 4}, true},
        {"other type", ITEM_TYPE_TASK, {1, 2, 3, 4}, false},
        {"other bytes", ITEM_TYPE_MAIL, {1, 2, 3, 5}, false},
        {"other size", ITEM_TYPE_MAIL, {1, 2, 3}, false},
    };
    const Bytes dataA{1, 2, 3, 4};
    for (const auto& c : cases) {
        CItemDigest a(ITEM_TYPE_MAIL, dataA.data(), 4);
        CItemDigest b(c.typeB, c.dataB.data(), static_cast<unsigned int>(c.dataB.size()));
        a.Local() = 1;
        a.Parent() = 2;
        b.Local() = 3;
        b.Parent() = 4;
        EXPECT_EQ(c.equal, a == b) << c.name;
    }
}

// For payload sizes 1, 8, 12 and 300, the flat form is a 24-byte header followed by the raw
// payload. The header holds the total length, the type word (1 for CONTACT), then Local and Parent
// as 64-bit values. Size 300 gives flatSize 324.
TEST(DigestFlat, RoundTripAndLayout)
{
    for (unsigned int size : {1u, 8u, 12u, 300u}) {
        Bytes data(size);
        for (unsigned int i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
        CItemDigest d(ITEM_TYPE_CONTACT, data.data(), size);
        d.Local() = 0x1122334455667788ull;
        d.Parent() = 0x0102030405060708ull;
        unsigned char* flat = nullptr;
        unsigned int flatSize = 0;
        ASSERT_EQ(1, d.SerializeAlloc(flat, flatSize));
        ASSERT_EQ(size + 24, flatSize);
        const Bytes bytes(flat, flat + flatSize);
        // SerializeAlloc hands the buffer to the caller, who releases it with CRMUtils::free once
        // it has been copied into bytes.
        CRMUtils::free(flat);
        const Bytes expected = Builder().U32(size + 24).U32(1).U64(0x1122334455667788ull).U64(0x0102030405060708ull).Raw(data).bytes;
        EXPECT_EQ(expected, bytes);

        // The target starts as an unrelated MAIL digest holding "old", so a passing comparison
        // shows Assign replaces type, payload and both identifiers.
        CItemDigest back(ITEM_TYPE_MAIL, "old", 3);
        auto heap = HeapCopy(bytes.data(), bytes.size());
        ASSERT_EQ(1, back.Assign(heap.get(), flatSize));
        EXPECT_TRUE(back == d);
        EXPECT_EQ(d.Local(), back.Local());
        EXPECT_EQ(d.Parent(), back.Parent());
    }
}

// With no data, SerializeAlloc returns 0 and clears both out parameters. flat starts as a non-null
// pointer (the digest's own address) and flatSize as 7, so the reset to null and 0 is visible.
TEST(DigestFlat, NothingToWriteWithoutData)
{
    CItemDigest d;
    unsigned char* flat = reinterpret_cast<unsigned char*>(&d);
    unsigned int flatSize = 7;
    EXPECT_EQ(0, d.SerializeAlloc(flat, flatSize));
    EXPECT_EQ(nullptr, flat);
    EXPECT_EQ(0u, flatSize);
}

// Every malformed input must return 0 and leave the target untouched. The length word L must be at
// least 24 and no larger than the bytes given, and the input must hold the length word itself.
TEST(DigestFlat, AssignRejectsBadLengths)
{
    // L is 26: the 24-byte header plus the two payload bytes 0xAB and 0xCD.
    const Bytes good = Builder().U32(26).U32(0).U64(1).U64(2).U8(0xAB).U8(0xCD).bytes;
    const struct {
        const char* name;
        Bytes bytes;
        unsigned int inSize;
    } cases[] = {
        {"L below 24", Builder().U32(23).U32(0).U64(1).U64(2).bytes, 24},
        {"L beyond the input", good, 25},
        {"input shorter than the length word", Bytes{26, 0, 0}, 3},
        {"L = 0", Builder().U32(0).U32(0).U64(1).U64(2).bytes, 24},
        {"L huge", Builder().U32(0xFFFFFFFF).U32(0).U64(1).U64(2).bytes, 24},
    };
    // Each case starts from NOTE "keep". After the failed Assign, both the type and the four bytes
    // must be unchanged.
    for (const auto& c : cases) {
        CItemDigest d(ITEM_TYPE_NOTE, "keep", 4);
        // Only inSize bytes are handed over. So "L beyond the input" passes 25 of good's 26 bytes
        // while its length word still says 26.
        auto heap = HeapCopy(c.bytes.data(), c.inSize);
        EXPECT_EQ(0, d.Assign(heap.get(), c.inSize)) << c.name;
        EXPECT_EQ((Bytes{'k', 'e', 'e', 'p'}), DataOf(d)) << c.name;
        EXPECT_EQ(ITEM_TYPE_NOTE, d.Type()) << c.name;
    }
    CItemDigest d;
    // A null input fails even when a nonzero size is given.
    EXPECT_EQ(0, d.Assign(nullptr, 100));

    // L exactly 24: no data; L within a longer input: the rest is ignored.
    const Bytes header = Builder().U32(24).U32(3).U64(7).U64(8).U8(0xFF).bytes;
    auto heap = HeapCopy(header.data(), header.size());
    ASSERT_EQ(1, d.Assign(heap.get(), static_cast<unsigned int>(header.size())));
    // Type word 3 reads back as ITEM_TYPE_TASK and Local as 7. The trailing 0xFF past L = 24 is
    // not taken as data.
    EXPECT_EQ(ITEM_TYPE_TASK, d.Type());
    EXPECT_EQ(7u, d.Local());
    EXPECT_TRUE(DataOf(d).empty());
}

// Payload bytes map to Base64 text with '=' padding, both through GetPrintable and through the
// const WCHAR* conversion. Building a digest from that CRMString decodes it again.
TEST(DigestPrintable, Base64Vectors)
{
    const struct {
        const char* data;
        const char16_t* text;
    } cases[] = {
        {"f", u"Zg=="}, {"fo", u"Zm8="}, {"foo", u"Zm9v"}, {"foob", u"Zm9vYg=="}, {"fooba", u"Zm9vYmE="},
        {"foobar", u"Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        const std::string s(c.data);
        CItemDigest d(ITEM_TYPE_MAIL, s.data(), static_cast<unsigned int>(s.size()));
        EXPECT_EQ(std::u16string(c.text), Wide(d.GetPrintable()));
        EXPECT_EQ(std::u16string(c.text), std::u16string(static_cast<const WCHAR*>(d)));
        // Text carries only the payload, so a digest built from it has type unknown and the
        // default Local value.
        CItemDigest back{CRMString(c.text)};
        EXPECT_EQ(ITEM_TYPE_UNKNOWN, back.Type());
        EXPECT_EQ(0x00000000FFFFFFFFull, back.Local());
        EXPECT_EQ(Bytes(s.begin(), s.end()), DataOf(back)) << s;
    }
    // No data gives empty text, not a padded group.
    EXPECT_TRUE(CItemDigest().GetPrintable().IsEmpty());
}

// All 256 byte values, in descending order, must come back unchanged after encoding to text and
// decoding.
TEST(DigestPrintable, AllByteValuesRoundTrip)
{
    Bytes data(256);
    for (int i = 0; i < 256; ++i) data[i] = static_cast<unsigned char>(255 - i);
    CItemDigest d(ITEM_TYPE_MAIL, data.data(), 256);
    CItemDigest back(d.GetPrintable());
    EXPECT_EQ(data, DataOf(back));
}

// Decoding is lenient. CR and LF are skipped, a padded group ends the input, unknown characters
// read as 0, and an unpadded tail of 3 or 2 characters still gives 2 or 1 bytes. A lone trailing
// character gives none.
TEST(DigestPrintable, DecodingRules)
{
    const struct {
        const char* name;
        const char16_t* text;
        Bytes data;
    } cases[] = {
        {"CR LF between groups is skipped", u"Zm9v\r\nYmFy", {'f', 'o', 'o', 'b', 'a', 'r'}},
        {"CR LF at the start is skipped", u"\r\nZm9v", {'f', 'o', 'o'}},
        {"decoding stops after a padded group", u"Zg==Zm9v", {'f'}},
        {"a character outside the alphabet counts as 0", u"Z*9v", {0x64, 0x0F, 0x6F}},
        {"a last group of three gives two bytes", u"Zm9vYmE", {'f', 'o', 'o', 'b', 'a'}},
        {"a last group of two gives one byte", u"Zm9vYg", {'f', 'o', 'o', 'b'}},
        {"a single trailing character gives nothing", u"Zm9vY", {'f', 'o', 'o'}},
        {"empty text", u"", {}},
    };
    // For "Z*9v": Z is 25, '*' counts as 0, 9 is 61 and v is 47. The bits 011001 000000 111101
    // 101111 regroup as 0x64 0x0F 0x6F.
    for (const auto& c : cases) {
        CItemDigest d{CRMString(c.text)};
        EXPECT_EQ(c.data, DataOf(d)) << c.name;
    }
}
