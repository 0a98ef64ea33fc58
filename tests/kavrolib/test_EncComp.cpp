// Compression and encryption of message bodies, the key and the password form.
//
// The known-answer vectors below were computed outside this code base, with
// commands anyone can rerun:
//   key(pw) = first min(len,15) bytes of pw, then "K7v#Rq2m!Xp9@Lz"[0 .. 15-len), then 0x00
//     (python3, written out by hand from that definition)
//   block  = struct.pack("<I", N) + `openssl enc -aes-128-ecb -nopad -K <key hex>` of
//            struct.pack("<I", L) + body + zero fill to a multiple of 16,
//     where body is the payload itself (N = L) or python3's zlib.compress(payload)
//     at the default level (N = its length).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CodePage.h"
#include "kavrolib/Ntw/src/EncComp.h"

namespace {

// Reads two hex digits at a time, so "6162" gives {0x61, 0x62}. The i + 1 < size test drops an odd
// trailing digit. std::stoul throws on a pair that is not hex, so malformed vectors fail the test
// loudly.
std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes lower-case digits, high nibble first, so 0x4b becomes "4b". Lower case is needed because
// the results are compared as strings with the lower-case vectors below.
std::string ToHex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Little-endian like struct.pack("<I"), which the vectors were made with: 1000 becomes e8 03 00
// 00.
void PutLE32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Builds a block independently of CEncComp: N, then AES-128-ECB (EVP, no
// padding) of `plain` (L field + payload, zero-filled here to 16).
std::vector<unsigned char> SealBlock(const unsigned char key[16], uint32_t n, std::vector<unsigned char> plain)
{
    // Rounds up to whole 16-byte AES blocks with zero fill. 4 + 109 = 113 becomes 128, and an
    // empty body's 4 becomes 16. Since the input is then an exact multiple of 16 with padding off,
    // the update call alone writes every ciphertext byte and no final call is made.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    // The block is the 4-byte N in front of a ciphertext exactly as long as the padded plain text.
    std::vector<unsigned char> block(4 + plain.size());
    PutLE32(block.data(), n);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int out = 0;
    // ECB takes no IV, hence the null last argument; the key is the 16-byte AES-128 key.
    EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr));
    // With padding off no extra block is appended, matching openssl's -nopad in the file comment.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, block.data() + 4, &out, plain.data(), static_cast<int>(plain.size())));
    EVP_CIPHER_CTX_free(ctx);
    return block;
}

// L is written independently of the body's size, so a caller can build blocks whose L and N
// disagree with the bytes that follow.
std::vector<unsigned char> PlainOf(uint32_t l, const std::vector<unsigned char>& body)
{
    std::vector<unsigned char> plain(4 + body.size());
    PutLE32(plain.data(), l);
    std::copy(body.begin(), body.end(), plain.begin() + 4);
    return plain;
}

// Every block sealed below with kKeyAbc must open under this password, because both come from the
// same key.
const CRMString kPassword(u"abc");
// Key of "abc" under the default cycle (see the file comment).
const char* const kKeyAbc = "6162634b3776235271326d2158703900";
// 109 characters long, so an uncompressed block holds 4 + 109 = 113 plain bytes, padded to 128,
// and is 132 bytes with N.
const std::string kPayload =
    "Kavro test payload: the quick brown fox jumps over the lazy dog, the quick brown fox jumps over the lazy dog.";

struct KeyCase {
    const char* password;
    const char* keyHex;
};

// The parameter pairs a password with the expected 16 key bytes in hex.
class KeyVectors : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyVectors, KeyBytesArePasswordThenCycleThenZero)
{
    unsigned char key[16];
    // Pre-filling with 0xCC makes any key byte the function leaves unwritten show up as "cc" in
    // the hex, including the final zero byte.
    std::memset(key, 0xCC, sizeof(key));
    // The two-argument form uses the default fill cycle.
    ASSERT_EQ(0, aes_key_from_password(GetParam().password, key));
    EXPECT_EQ(GetParam().keyHex, ToHex(key, 16));
}

// The lengths 0, 3, 14, 15 and 20 sit on both sides of the 15-byte cut, where the fill shrinks
// from the whole cycle to one byte and then to none.
INSTANTIATE_TEST_SUITE_P(
    EncComp, KeyVectors,
    ::testing::Values(KeyCase{"", "4b3776235271326d21587039404c7a00"},                   // 0 bytes: all cycle
                      KeyCase{"abc", "6162634b3776235271326d2158703900"},                // 3 bytes
                      KeyCase{"fourteen-bytes", "666f75727465656e2d62797465734b00"},     // 14: one fill byte
                      KeyCase{"fifteen-bytes!!", "6669667465656e2d6279746573212100"},    // 15: no fill
                      KeyCase{"twenty-byte-password", "7477656e74792d627974652d70617300"}));  // cut to 15

// One code, -8, covers a null password, a null key buffer and a rejected cycle.
TEST(EncCompKey, NullArgumentsAndBadCyclesGiveMinus8)
{
    unsigned char key[16];
    EXPECT_EQ(-8, aes_key_from_password(nullptr, key));
    EXPECT_EQ(-8, aes_key_from_password("abc", nullptr));
    // Each entry differs from the default cycle in one way: empty, one character short, one
    // character long, the last character replaced by the cycle's first, a space, a control byte,
    // or a byte above 0x7F.
    const char* bad[] = {"", "K7v#Rq2m!Xp9@L", "K7v#Rq2m!Xp9@Lzz", "K7v#Rq2m!Xp9@LK", "K7v#Rq2m Xp9@Lz",
                         "K7v#Rq2m\x01Xp9@Lz", "K7v#Rq2m\xe9Xp9@Lz"};
    for (const char* cycle : bad) {
        EXPECT_FALSE(IsValidKeyFillCycle(cycle)) << cycle;
        // The validator and the key function must agree on every cycle, so a cycle that fails the
        // check also fails key derivation.
        EXPECT_EQ(-8, aes_key_from_password("abc", key, cycle)) << cycle;
    }
    EXPECT_FALSE(IsValidKeyFillCycle(nullptr));
}

// The fill starts at the cycle's first character whatever the password length: "xy" takes 13
// characters of the cycle to reach 15 bytes.
TEST(EncCompKey, AnotherCycleFillsFromItsStart)
{
    unsigned char key[16];
    ASSERT_TRUE(IsValidKeyFillCycle("ABCDEFGHIJKLMNO"));
    ASSERT_EQ(0, aes_key_from_password("xy", key, "ABCDEFGHIJKLMNO"));
    EXPECT_EQ(std::string("xyABCDEFGHIJKLM"), std::string(reinterpret_cast<char*>(key), 15));
    EXPECT_EQ(0, key[15]);

    CEncComp a;
    // A rejected cycle leaves the default in place, as the following check shows.
    EXPECT_FALSE(a.SetKeyFillCycle("short"));
    EXPECT_STREQ(enccomp::kDefaultKeyFillCycle, a.GetKeyFillCycle());
    EXPECT_TRUE(a.SetKeyFillCycle("ABCDEFGHIJKLMNO"));
    // A block sealed under one cycle does not open under another.
    CEncComp b;
    // sizeof counts the terminating NUL, so the payload is 16 bytes.
    const unsigned char payload[] = "sixteen bytes!!";
    LONG length = sizeof(payload);
    unsigned char* out = nullptr;
    // Header room 0 and compression on. length goes in as the payload size and comes back as the
    // block size.
    ASSERT_EQ(0, a.CompressAndEncrypt(kPassword, payload, out, 0, length, 1));
    // Copies exactly the returned block, so the decrypt calls read only those bytes.
    std::vector<unsigned char> block(out, out + length);
    unsigned char* plain = nullptr;
    // len is in/out for decryption: the block length in, the payload length out. It is therefore
    // reset before each call.
    LONG len = length;
    // b still has the default cycle, so it derives a different key; any non-zero result passes.
    EXPECT_NE(0, b.DecompressAndDecrypt(kPassword, block.data(), plain, len, 1));
    len = length;
    ASSERT_EQ(0, a.DecompressAndDecrypt(kPassword, block.data(), plain, len, 1));
    EXPECT_EQ(0, std::memcmp(payload, plain, sizeof(payload)));
}

// compress is passed unchanged to both calls. blockHex is the block alone, without header room.
struct BlockCase {
    const char* name;
    const char* password;
    std::string payload;
    int compress;
    const char* blockHex;
};

class BlockVectors : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockVectors, EncryptGivesTheKnownBlockAndDecryptGivesThePayload)
{
    const BlockCase& c = GetParam();
    CEncComp enc;
    // The block starts headerRoom bytes into the returned buffer, and the returned length counts
    // only the block.
    const LONG headerRoom = 7;
    LONG length = static_cast<LONG>(c.payload.size());
    unsigned char* out = nullptr;
    // The password's UTF-16 text goes through CRMString, as the product code receives it.
    ASSERT_EQ(0, enc.CompressAndEncrypt(CRMString(c.password), reinterpret_cast<const unsigned char*>(c.payload.data()),
                                        out, headerRoom, length, c.compress));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(c.blockHex, ToHex(out + headerRoom, static_cast<size_t>(length)));

    // Decryption works on the published vector rather than on enc's output, so both directions are
    // checked against the independent computation.
    std::vector<unsigned char> block = FromHex(c.blockHex);
    // A separate codec, so nothing left in enc can help the decryption.
    CEncComp dec;
    LONG blockLen = static_cast<LONG>(block.size());
    unsigned char* plain = nullptr;
    ASSERT_EQ(0, dec.DecompressAndDecrypt(CRMString(c.password), block.data(), plain, blockLen, c.compress));
    ASSERT_EQ(static_cast<LONG>(c.payload.size()), blockLen);
    EXPECT_EQ(c.payload, std::string(reinterpret_cast<char*>(plain), static_cast<size_t>(blockLen)));
}

// Sizes: Plain gives the 132-byte block worked out above. EmptyUnderFullPassword gives 4 + 16 = 20
// bytes, the smallest block. The lambda names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    EncComp, BlockVectors,
    ::testing::Values(
        BlockCase{"Plain", "abc", kPayload, 0,
                  "6d000000cc68a12193abaad265439110c6e3eb2ed6e171b9cb25d708e3a0822d17df87002ed83c37c20e8f47b7ed1bf8"
                  "d007d68e64be000df08f81eff5bb41e6a0ddff53f9f70097f4cd2ffcf8449727b45c344f5866702fe8d65e3ab714af"
                  "d7bcdbbaea645d6d06486eaa687a91e7b4a06d255eaf804c04bd5583c5f87b2a62ba626ba9"},
        BlockCase{"Compressed", "abc", kPayload, 1,
                  "480000009b6afd879cfc8e2ad7e1ca01c48853c6b223d6203b82b729d18960d886d329c1e96284fc1bf8ad2239c278c6"
                  "dc344faa56d5c05c28906d3e9258e1b47003c9402df78cfae52df6cea3a641ab5b90751a"},
        BlockCase{"EmptyUnderFullPassword", "fifteen-bytes!!", "", 0, "00a09183a2476b74308a5327a36806e32a76b242"}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

struct SizeCase {
    size_t payload;
    int compress;
    // For the uncompressed rows the block is 4 + the 16-rounded 4 + L. For example, 12 gives 20,
    // 13 gives 36, 29 gives 52 and 65536 gives 65556.
    LONG blockLength;  // 0: only checked to be a valid block length
};

class BlockSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BlockSizes, RoundTripWithTheBlockCountDerivedFromN)
{
    const SizeCase& c = GetParam();
    // Zero-initialised, then filled below.
    std::vector<unsigned char> payload(c.payload);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>("line of text\r\n"[i % 14] + (i / 997) % 3);
    CEncComp codec;
    LONG length = static_cast<LONG>(payload.size());
    unsigned char* out = nullptr;
    ASSERT_EQ(0, codec.CompressAndEncrypt(kPassword, payload.data(), out, 0, length, c.compress));
    // Compressed rows carry 0 because their size depends on zlib's output.
    if (c.blockLength) {
        EXPECT_EQ(c.blockLength, length);
    }
    // 20 is N's 4 bytes plus one 16-byte cipher block.
    ASSERT_GE(length, 20);
    EXPECT_EQ(0, (length - 4) % 16);
    // The top byte is widened to uint32_t before the 24-bit shift; shifting the int-promoted byte
    // could overflow a signed int once it is 0x80 or more.
    uint32_t n = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<uint32_t>(out[3]) << 24);
    // The whole block length must follow from N alone; for uncompressed blocks N equals L, so N =
    // 12 must give 20 and N = 13 must give 36.
    EXPECT_EQ(static_cast<LONG>(enccomp::BlockLength(n)), length);

    std::vector<unsigned char> block(out, out + length);  // exactly the block: ASan sees any over-read
    unsigned char* plain = nullptr;
    // length is reused in/out: the block length goes in and the payload length comes out.
    ASSERT_EQ(0, codec.DecompressAndDecrypt(kPassword, block.data(), plain, length, c.compress));
    ASSERT_EQ(static_cast<LONG>(payload.size()), length);
    // With an empty payload plain may be null, and memcmp on a null pointer is undefined even for
    // zero bytes.
    if (length > 0) {
        EXPECT_EQ(0, std::memcmp(payload.data(), plain, payload.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(EncComp, BlockSizes,
                         ::testing::Values(SizeCase{0, 0, 20}, SizeCase{12, 0, 20}, SizeCase{13, 0, 36},
                                           SizeCase{28, 0, 36}, SizeCase{29, 0, 52}, SizeCase{0, 1, 0},
                                           SizeCase{1, 1, 0}, SizeCase{65536, 1, 0}, SizeCase{65536, 0, 65556},
                                           SizeCase{300000, 1, 0}));

TEST(EncCompBlock, HeaderRoomIsLeftInFrontAndBuffersAreReused)
{
    CEncComp codec;
    std::vector<unsigned char> payload(1000, 'x');
    LONG length = 1000;
    unsigned char* first = nullptr;
    // 12 bytes of header room, no compression.
    ASSERT_EQ(0, codec.CompressAndEncrypt(kPassword, payload.data(), first, 12, length, 0));
    // Only the low two bytes of N are read, which is enough because 1000 is below 65536.
    EXPECT_EQ(1000, first[12] | (first[13] << 8));  // N = L = 1000 at headerRoom
    length = 1000;
    unsigned char* second = nullptr;
    ASSERT_EQ(0, codec.CompressAndEncrypt(kPassword, payload.data(), second, 12, length, 0));
    // A second call with the same sizes hands back the same buffer rather than a new one.
    EXPECT_EQ(first, second);
    codec.FreeEncBuffers();

    // A negative payload length, negative header room and a null payload are each refused with -8.
    LONG bad = -1;
    EXPECT_EQ(-8, codec.CompressAndEncrypt(kPassword, payload.data(), second, 0, bad, 0));
    bad = 5;
    EXPECT_EQ(-8, codec.CompressAndEncrypt(kPassword, payload.data(), second, -1, bad, 0));
    EXPECT_EQ(-8, codec.CompressAndEncrypt(kPassword, nullptr, second, 0, bad, 0));
}

TEST(EncCompBlock, CopiesOwnTheirBuffers)
{
    CEncComp a;
    unsigned char* out = nullptr;
    LONG length = 3;
    ASSERT_EQ(0, a.CompressAndEncrypt(kPassword, reinterpret_cast<const unsigned char*>("abc"), out, 0, length, 0));
    {
        // Both the copy constructor and assignment are exercised; b and c are destroyed at the
        // closing brace.
        CEncComp b(a);
        CEncComp c;
        c = a;
        unsigned char* outB = nullptr;
        LONG lengthB = 3;
        ASSERT_EQ(0, b.CompressAndEncrypt(kPassword, reinterpret_cast<const unsigned char*>("xyz"), outB, 0, lengthB, 0));
        // b's output lies in a buffer of its own, not in a's.
        EXPECT_NE(out, outB);
    }
    // If the copies had taken a's buffer with them, this read would touch freed memory, which ASan
    // reports.
    EXPECT_EQ(3, out[0]);  // a's buffer is still alive and holds N = 3
}

// Blocks built by hand around the code under test, keyed like "abc".
class CraftedBlocks : public ::testing::Test {
protected:
    // The raw key bytes of "abc", so blocks sealed here by SealBlock open under kPassword.
    std::vector<unsigned char> key = FromHex(kKeyAbc);
    CEncComp codec;

    // Returns the decryption result and, when asked, the length the call leaves in len. That is
    // the payload length on success.
    int Open(std::vector<unsigned char> block, int compressed, LONG* length = nullptr)
    {
        LONG len = static_cast<LONG>(block.size());
        // Exactly sized heap copy: a read past the block is an ASan error.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[block.size()]);
        std::memcpy(exact.get(), block.data(), block.size());
        unsigned char* out = nullptr;
        int r = codec.DecompressAndDecrypt(kPassword, exact.get(), out, len, compressed);
        if (length)
            *length = len;
        return r;
    }
};

TEST_F(CraftedBlocks, MalformedBlockLengthsAreRejectedWithoutReadingPastThem)
{
    struct Case {
        size_t length;
    } cases[] = {{1}, {4}, {8}, {19}, {21}, {35}, {37}, {51}, {99}, {117}};
    for (const Case& c : cases) {
        std::vector<unsigned char> block(c.length, 0);
        EXPECT_EQ(-8, Open(block, 0)) << c.length;
        EXPECT_EQ(-8, Open(block, 1)) << c.length;
    }
    unsigned char* out = nullptr;
    LONG len = 20;
    // A null block is refused even with a plausible length.
    EXPECT_EQ(-8, codec.DecompressAndDecrypt(kPassword, nullptr, out, len, 0));
    // A negative length is refused even though the buffer is real.
    len = -16;
    unsigned char some[20] = {};
    EXPECT_EQ(-8, codec.DecompressAndDecrypt(kPassword, some, out, len, 0));
}

TEST_F(CraftedBlocks, LengthFieldsBeyondTheDecryptedBytesAreRejected)
{
    // Every case seals L plus 12 body bytes, exactly one 16-byte AES block. That leaves 12
    // decrypted bytes after L for N to fit into.
    struct Case {
        const char* name;
        uint32_t n;
        uint32_t l;
        size_t bodyBytes;
        int compressed;
        int expected;
    } cases[] = {
        {"N fills one block exactly", 12, 12, 12, 0, 0},
        {"N one past one block", 13, 12, 12, 0, -8},
        {"N huge", 0xFFFFFFF0u, 4, 12, 0, -8},
        {"L above N uncompressed", 4, 5, 12, 0, -8},
        {"L below N uncompressed", 12, 3, 12, 0, 0},
        {"L at the limit plus one", 12, 10000001, 12, 0, -9},
        {"L negative", 12, 0x80000000u, 12, 0, -9},
        {"L at the limit, N too short", 12, 10000000, 12, 0, -8},
        {"compressed garbage", 12, 12, 12, 1, -8},
    };
    for (const Case& c : cases) {
        // Worked case: "N one past one block" claims 13 bytes where only 12 exist, giving -8. "L
        // at the limit plus one" gives -9, not -8, so 10000000 is the largest L accepted. At that
        // limit N = 12 is too short, which gives -8 again.
        std::vector<unsigned char> body(c.bodyBytes, 'q');
        std::vector<unsigned char> block = SealBlock(key.data(), c.n, PlainOf(c.l, body));
        LONG len = 0;
        EXPECT_EQ(c.expected, Open(block, c.compressed, &len)) << c.name;
        if (c.expected == 0) {
            // On success the reported length is L, not N; "L below N uncompressed" yields 3.
            EXPECT_EQ(static_cast<LONG>(c.l), len) << c.name;
        }
    }
}

TEST_F(CraftedBlocks, CompressedPayloadMustInflateToExactlyL)
{
    // Ten million equal bytes compress to a short stream, so the block stays small while L sits at
    // the limit.
    std::vector<unsigned char> data(10000000, 'z');
    uLongf zlen = compressBound(data.size());
    std::vector<unsigned char> z(zlen);
    ASSERT_EQ(Z_OK, compress2(z.data(), &zlen, data.data(), data.size(), Z_DEFAULT_COMPRESSION));
    z.resize(zlen);
    // N is the compressed length, so the sealed body is exactly the zlib stream.
    const uint32_t n = static_cast<uint32_t>(zlen);

    struct Case {
        const char* name;
        uint32_t l;
        int expected;
    } cases[] = {
        {"exact, at the limit", 10000000, 0},
        {"L one short", 9999999, -8},
        {"L far short", 100, -8},
        {"L one more", 10000001, -9},
    };
    // L one short or far short fails with -8 because the stream inflates past L. L above the limit
    // gives the separate -9.
    for (const Case& c : cases) {
        LONG len = 0;
        EXPECT_EQ(c.expected, Open(SealBlock(key.data(), n, PlainOf(c.l, z)), 1, &len)) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(10000000, len);
        }
    }
    // A stream that inflates to fewer bytes than L.
    std::vector<unsigned char> small(50, 'z');
    uLongf slen = compressBound(small.size());
    std::vector<unsigned char> zs(slen);
    ASSERT_EQ(Z_OK, compress2(zs.data(), &slen, small.data(), small.size(), Z_DEFAULT_COMPRESSION));
    zs.resize(slen);
    // The stream yields 50 bytes; claiming 51 is refused, and claiming exactly 50 opens.
    EXPECT_EQ(-8, Open(SealBlock(key.data(), static_cast<uint32_t>(slen), PlainOf(51, zs)), 1));
    EXPECT_EQ(0, Open(SealBlock(key.data(), static_cast<uint32_t>(slen), PlainOf(50, zs)), 1));
}

struct Base64Case {
    const char16_t* password;
    const char16_t* encoded;
};

class PasswordForms : public ::testing::TestWithParam<Base64Case> {};

// The encoded form must equal the standard Base64 of the password's single-byte text, and decoding
// that form must give back the same password.
TEST_P(PasswordForms, EncodeGivesStandardBase64AndDecodeRestores)
{
    CRMString password(GetParam().password);
    CRMString encoded = EncodePassword(password);
    // On mismatch the UTF-16 result is narrowed with WideToAnsi so the failure message is
    // readable.
    EXPECT_EQ(0, encoded.Compare(GetParam().encoded)) << plat::WideToAnsi(std::u16string_view(encoded, encoded.GetLength()));
    CRMString decoded = DecodePassword(encoded);
    EXPECT_EQ(0, decoded.Compare(password));
}

// Expected forms: RFC 4648 section 10 test vectors; the last two are the
// Windows-1252 bytes (E9, 80) encoded by hand.
INSTANTIATE_TEST_SUITE_P(EncComp, PasswordForms,
                         ::testing::Values(Base64Case{u"", u""}, Base64Case{u"f", u"Zg=="}, Base64Case{u"fo", u"Zm8="},
                                           Base64Case{u"foo", u"Zm9v"}, Base64Case{u"foob", u"Zm9vYg=="},
                                           Base64Case{u"fooba", u"Zm9vYmE="}, Base64Case{u"foobar", u"Zm9vYmFy"},
                                           Base64Case{u"p@ss w0rd+/?", u"cEBzcyB3MHJkKy8/"},
                                           Base64Case{u"\u00e9", u"6Q=="}, Base64Case{u"\u20ac\u00e9", u"gOk="}));

TEST(PasswordDecode, ReadingRules)
{
    // Decoded bytes above 0x7F come back through the same code page as the encoding side, so 89
    // and 85 reappear as U+2030 and U+2026.
    struct Case {
        const char16_t* encoded;
        const char16_t* password;
    } cases[] = {
        {u"Zm9v\r\nYmFy", u"foobar"},     // CR LF between groups is skipped
        {u"Zg==Zm9v", u"f"},              // stops after the group ending with "="
        {u"Zm9vYm", u"foo"},              // a trailing partial group is ignored
        {u"Zm9v\nYmFy", u"foo\u0001\u2030\u2026"},  // a lone LF is data: "\nYmF" counts it as 0 (01 89 85)
        {u"AGZv", u""},                   // leading NUL byte ends the text
        {u"Zm8AYmFy", u"fo"},             // NUL inside ends the text
        {u"Z!9v", u"d\u000fo"},           // "!" counts as 0: bytes 64 0F 6F
    };
    for (const Case& c : cases) {
        // Compare returns 0 on equal text, so each case checks the whole decoded password.
        CRMString out = DecodePassword(CRMString(c.encoded));
        EXPECT_EQ(0, out.Compare(c.password)) << plat::WideToAnsi(std::u16string_view(out, out.GetLength()));
    }
}

}  // namespace
