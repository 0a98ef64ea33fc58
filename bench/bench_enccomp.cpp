// CEncComp::CompressAndEncrypt / DecompressAndDecrypt on 64 KiB text-like
// bodies, beside the raw compress2 + AES-128-ECB (EVP) + uncompress doing the
// same work on the same data. The overhead of CEncComp is the difference
// between each pair.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavrolib/Ntw/src/EncComp.h"

namespace {

// Every benchmark here reports throughput against this uncompressed size, whatever the compressed
// length.
constexpr size_t kBodySize = 64 * 1024;

// Mail-like text: words from a small vocabulary, lines of varying length.
const std::vector<unsigned char>& Body()
{
    // Built once on first call; the fixed seed makes the text the same on every run and for every
    // benchmark.
    static const std::vector<unsigned char> body = [] {
        static const char* words[] = {"the",     "meeting", "is",   "moved", "to",        "Thursday", "please",
                                      "confirm", "regards", "from", "sent",  "attachment", "report",   "quarter",
                                      "numbers", "and",     "see",  "you",   "tomorrow",  "2024-05-17"};
        std::vector<unsigned char> out;
        uint32_t seed = 12345;
        size_t column = 0;
        while (out.size() < kBodySize) {
            // A linear congruential step; its upper bits pick the word and the line length.
            seed = seed * 1103515245u + 12345u;
            const char* w = words[(seed >> 16) % (sizeof(words) / sizeof(words[0]))];
            out.insert(out.end(), w, w + std::strlen(w));
            column += std::strlen(w) + 1;
            // seed >> 28 is 0 to 15, so a line breaks once it passes 61 to 76 columns, with CRLF
            // endings.
            if (column > 60 + (seed >> 28)) {
                out.push_back('\r');
                out.push_back('\n');
                column = 0;
            } else {
                out.push_back(' ');
            }
        }
        // The loop can overshoot by up to one word plus a separator, so the body is cut to exactly
        // 64 KiB, possibly mid-word.
        out.resize(kBodySize);
        return out;
    }();
    return body;
}

const CRMString kPassword(u"bench-password");

// Callers pass whole 16-byte blocks, which the update call writes out in full with padding off, so
// no final call is made.
void RawAes(const unsigned char* key, bool encrypt, const unsigned char* in, unsigned char* out, int bytes)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out, &written, in, bytes);
    EVP_CIPHER_CTX_free(ctx);
}

void BM_CEncComp_CompressAndEncrypt(benchmark::State& state)
{
    const auto& body = Body();
    CEncComp codec;
    for (auto _ : state) {
        LONG length = static_cast<LONG>(body.size());
        unsigned char* out = nullptr;
        // A non-zero return is taken as failure and marks the run with an error.
        if (codec.CompressAndEncrypt(kPassword, body.data(), out, 16, length, 1) != 0)
            state.SkipWithError("CompressAndEncrypt failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
}

void BM_Raw_Compress2AndAes(benchmark::State& state)
{
    const auto& body = Body();
    unsigned char key[16];
    aes_key_from_password("bench-password", key);
    // Room for the compressed data, a 4-byte length in front of it and rounding up to a whole AES
    // block.
    std::vector<unsigned char> plain(compressBound(kBodySize) + 36);
    std::vector<unsigned char> cipher(plain.size());
    for (auto _ : state) {
        // compress2 writes after the 4-byte prefix and gets the space left as its limit; on return
        // n holds the compressed length.
        uLongf n = plain.size() - 4;
        compress2(plain.data() + 4, &n, body.data(), body.size(), Z_DEFAULT_COMPRESSION);
        std::memcpy(plain.data(), &n, 4);
        // Rounds prefix plus data up to a multiple of 16: for n = 20,000, (20,004 + 15) / 16 * 16
        // = 20,016 bytes are encrypted.
        int bytes = static_cast<int>((n + 4 + 15) / 16 * 16);
        RawAes(key, true, plain.data(), cipher.data(), bytes);
        benchmark::DoNotOptimize(cipher.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
}

std::vector<unsigned char> SealedBody()
{
    CEncComp codec;
    LONG length = static_cast<LONG>(Body().size());
    unsigned char* out = nullptr;
    // Sealed once as input for both decrypt benchmarks; length is read back afterwards as the
    // sealed size.
    codec.CompressAndEncrypt(kPassword, Body().data(), out, 0, length, 1);
    return std::vector<unsigned char>(out, out + length);
}

void BM_CEncComp_DecompressAndDecrypt(benchmark::State& state)
{
    const std::vector<unsigned char> block = SealedBody();
    CEncComp codec;
    for (auto _ : state) {
        LONG length = static_cast<LONG>(block.size());
        unsigned char* out = nullptr;
        // Success also needs the output length to equal the original 64 KiB.
        if (codec.DecompressAndDecrypt(kPassword, block.data(), out, length, 1) != 0 ||
            length != static_cast<LONG>(kBodySize))
            state.SkipWithError("DecompressAndDecrypt failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
}

void BM_Raw_AesAndUncompress(benchmark::State& state)
{
    const std::vector<unsigned char> block = SealedBody();
    unsigned char key[16];
    aes_key_from_password("bench-password", key);
    std::vector<unsigned char> plain(block.size());
    std::vector<unsigned char> out(compressBound(kBodySize));
    uint32_t n = 0;
    // The sealed block's first four bytes are read once as n, the compressed length the uncompress
    // call is given.
    std::memcpy(&n, block.data(), 4);
    for (auto _ : state) {
        // Decrypts everything after the four-byte header; the decrypted data again starts with
        // four bytes, skipped before inflating.
        RawAes(key, false, block.data() + 4, plain.data(), static_cast<int>(block.size() - 4));
        uLongf outLen = out.size();
        if (uncompress(out.data(), &outLen, plain.data() + 4, n) != Z_OK || outLen != kBodySize)
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
}

BENCHMARK(BM_CEncComp_CompressAndEncrypt)->UseRealTime();
BENCHMARK(BM_Raw_Compress2AndAes)->UseRealTime();
BENCHMARK(BM_CEncComp_DecompressAndDecrypt)->UseRealTime();
BENCHMARK(BM_Raw_AesAndUncompress)->UseRealTime();

}  // namespace
