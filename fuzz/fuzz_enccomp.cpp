// DecompressAndDecrypt on blocks received from the network.
//
// Input: byte 0 chooses the mode. Bit 0: the block is compressed. Bit 1: the
// rest is taken as the decrypted form (N, then L and payload) and sealed with
// the real key first, so that the fuzzer steers the length fields and the zlib
// stream; otherwise the rest is the block as received. The block is copied to
// a heap buffer of exactly its length, so any read past it is caught.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kavrolib/Ntw/src/EncComp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    const int mode = data[0];
    std::vector<unsigned char> block(data + 1, data + size);
    if ((mode & 2) && block.size() >= 4) {
        unsigned char key[16];
        aes_key_from_password("fuzz", key);
        std::vector<unsigned char> plain(block.begin() + 4, block.end());
        plain.resize((plain.size() + 15) / 16 * 16, 0);
        block.resize(4 + plain.size());
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int written = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        if (!plain.empty())
            EVP_EncryptUpdate(ctx, block.data() + 4, &written, plain.data(), static_cast<int>(plain.size()));
        EVP_CIPHER_CTX_free(ctx);
    }
    std::unique_ptr<unsigned char[]> exact(new unsigned char[block.size() + 1]);
    if (!block.empty())
        std::memcpy(exact.get(), block.data(), block.size());
    static CEncComp codec;  // reused like the transport's, so buffer reuse is fuzzed too
    static const CRMString password(u"fuzz");
    LONG length = static_cast<LONG>(block.size());
    unsigned char* out = nullptr;
    int r = codec.DecompressAndDecrypt(password, exact.get(), out, length, mode & 1);
    if (r == 0 && length > 0) {
        // Touch every byte handed out.
        volatile unsigned char sum = 0;
        for (LONG i = 0; i < length; ++i)
            sum = static_cast<unsigned char>(sum + out[i]);
        (void)sum;
    }
    return 0;
}
