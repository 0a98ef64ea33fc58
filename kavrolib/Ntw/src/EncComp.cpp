/*
 * Derives the 16-byte AES key from a password and a fill cycle, Base64-codes stored passwords, and
 * turns message bodies into encrypted blocks and back. CompressAndEncrypt builds the key and
 * writes L and the compressed or copied payload after the caller's header room. It zero-fills up
 * to a whole cipher block, encrypts into the scratch buffer, puts N in front and copies the block
 * back into the send buffer. DecompressAndDecrypt reads N, decrypts into its scratch buffer,
 * checks N and L against the block, then inflates or copies the payload into the receive buffer.
 * The four buffers grow on demand and are reused across calls until freed.
 */
#include "kavrolib/Ntw/src/EncComp.h"

#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <zlib.h>

#include "Common/RMUtils.h"
#include "Platform/CodePage.h"

namespace {

using enccomp::kCipherBlock;
using enccomp::kKeyFillLength;
using enccomp::kKeySize;
using enccomp::kLengthField;

void PutLE32(BYTE* p, DWORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

DWORD GetLE32(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

// Runs AES-128-ECB without padding over `bytes` (a multiple of 16) bytes.
// Every 16-byte block is transformed on its own, exactly as the single-block
// AES calls would do it. false on any cipher failure.
bool AesEcb(const unsigned char key[kKeySize], bool encrypt, const BYTE* in, BYTE* out, DWORD bytes)
{
    // One context per call is enough: ECB carries no state between blocks, so chunks can be fed
    // one after another. The context is freed on success and failure alike.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    // EVP lengths are int: feed at most 1 GiB (a multiple of 16) at a time.
    DWORD done = 0;
    // Each chunk is capped at 0x40000000 bytes, itself a multiple of 16, so every chunk stays
    // block-aligned and the int length passed to EVP cannot overflow.
    while (ok && done < bytes) {
        DWORD step = bytes - done;
        if (step > 0x40000000u)
            step = 0x40000000u;
        int written = 0;
        // With padding off the cipher emits exactly as many bytes as it takes in, so any other
        // count is treated as a failure.
        ok = EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(step)) == 1 &&
             static_cast<DWORD>(written) == step;
        done += step;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool MakeKey(const CRMString& password, const char* cycle, unsigned char key[kKeySize])
{
    // The key is made from the password's bytes in the ANSI code page, and only the first 15 of
    // them reach the key.
    std::string ansi = plat::WideToAnsi(std::u16string_view(static_cast<const WCHAR*>(password),
                                                            static_cast<size_t>(password.GetLength())));
    bool ok = aes_key_from_password(ansi.c_str(), key, cycle) == 0;
    // The password's bytes do not outlive the call in this copy.
    OPENSSL_cleanse(ansi.data(), ansi.size());
    return ok;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;  // "=" and every character outside the alphabet
}

}  // namespace

// Walks exactly 15 characters and rejects any outside 0x21..0x7E, which includes a NUL before the
// 15th. It also rejects any character that repeats an earlier one.
bool IsValidKeyFillCycle(const char* cycle)
{
    if (!cycle)
        return false;
    for (DWORD i = 0; i < kKeyFillLength; ++i) {
        unsigned char c = static_cast<unsigned char>(cycle[i]);
        if (c < 0x21 || c > 0x7E)
            return false;  // also stops at an early NUL
        for (DWORD j = 0; j < i; ++j)
            if (cycle[j] == cycle[i])
                return false;
    }
    // A 16th character makes the cycle invalid: the text must end right after the 15th.
    return cycle[kKeyFillLength] == '\0';
}

// Example: password "abc" gives key bytes 'a', 'b', 'c', then cycle[0] to cycle[11], then 0. A
// password of 15 or more bytes uses only its first 15 and none of the cycle. An empty password
// gives the 15 cycle characters followed by 0.
int aes_key_from_password(const char* password, unsigned char* key, const char* fillCycle)
{
    if (!password || !key)
        return ENC_COMP_ERR_CIPHER;
    if (!fillCycle)
        fillCycle = enccomp::kDefaultKeyFillCycle;
    if (!IsValidKeyFillCycle(fillCycle))
        return ENC_COMP_ERR_CIPHER;
    size_t len = std::strlen(password);
    if (len > kKeyFillLength)
        len = kKeyFillLength;
    for (size_t i = 0; i < kKeyFillLength; ++i)
        key[i] = i < len ? static_cast<unsigned char>(password[i]) : static_cast<unsigned char>(fillCycle[i - len]);
    key[kKeyFillLength] = 0;
    return ENC_COMP_OK;
}

CRMString EncodePassword(const CRMString& password)
{
    std::string ansi = plat::WideToAnsi(std::u16string_view(static_cast<const WCHAR*>(password),
                                                            static_cast<size_t>(password.GetLength())));
    std::string out;
    // Four characters are reserved per started group of three bytes: 5 bytes reserve (5 + 2) / 3 *
    // 4 = 8.
    out.reserve((ansi.size() + 2) / 3 * 4);
    for (size_t i = 0; i < ansi.size(); i += 3) {
        DWORD b0 = static_cast<unsigned char>(ansi[i]);
        DWORD b1 = i + 1 < ansi.size() ? static_cast<unsigned char>(ansi[i + 1]) : 0;
        DWORD b2 = i + 2 < ansi.size() ? static_cast<unsigned char>(ansi[i + 2]) : 0;
        // In a short last group the missing bytes read as 0 and their characters become '='. So
        // "ab" (0x61 0x62) makes the triple 0x616200 and encodes as "YWI=".
        DWORD triple = (b0 << 16) | (b1 << 8) | b2;
        out += kBase64Alphabet[(triple >> 18) & 63];
        out += kBase64Alphabet[(triple >> 12) & 63];
        out += i + 1 < ansi.size() ? kBase64Alphabet[(triple >> 6) & 63] : '=';
        out += i + 2 < ansi.size() ? kBase64Alphabet[triple & 63] : '=';
    }
    return CRMString(out.c_str(), static_cast<int>(out.size()));
}

CRMString DecodePassword(const CRMString& encoded)
{
    std::string text = plat::WideToAnsi(std::u16string_view(static_cast<const WCHAR*>(encoded),
                                                             static_cast<size_t>(encoded.GetLength())));
    std::string bytes;
    size_t pos = 0;
    while (true) {
        // A CR LF pair is skipped only between groups, never before the first one.
        if (pos > 0 && pos + 1 < text.size() && text[pos] == '\r' && text[pos + 1] == '\n')
            pos += 2;
        if (text.size() - pos < 4)
            break;
        const unsigned char* g = reinterpret_cast<const unsigned char*>(text.data() + pos);
        DWORD triple = (static_cast<DWORD>(Base64Value(g[0])) << 18) | (static_cast<DWORD>(Base64Value(g[1])) << 12) |
                       (static_cast<DWORD>(Base64Value(g[2])) << 6) | static_cast<DWORD>(Base64Value(g[3]));
        int fill = 0;
        // Counts the trailing '=' of the group, which Base64Value already turned into 0 in the
        // triple. One '=' keeps two bytes, two keep one, three or four keep none, so "YWI=" yields
        // 'a' and 'b'.
        while (fill < 4 && g[3 - fill] == '=')
            ++fill;
        int count = fill >= 3 ? 0 : 3 - fill;
        for (int k = 0; k < count; ++k)
            bytes += static_cast<char>((triple >> (16 - 8 * k)) & 0xFF);
        pos += 4;
        // A padded group ends the text, and anything after it is ignored.
        if (fill > 0)
            break;
    }
    // Bytes from the first NUL on are dropped, so a decoded NUL ends the password.
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos)
        bytes.resize(nul);
    return CRMString(bytes.c_str(), static_cast<int>(bytes.size()));
}

CEncComp::CEncComp()
{
    std::memcpy(m_szFillCycle, enccomp::kDefaultKeyFillCycle, sizeof(m_szFillCycle));
}

CEncComp::~CEncComp()
{
    FreeEncBuffers();
    FreeDecBuffers();
}

// The buffer pointers keep their null defaults here; only the fill cycle is taken from the other
// object.
CEncComp::CEncComp(const CEncComp& other)
{
    std::memcpy(m_szFillCycle, other.m_szFillCycle, sizeof(m_szFillCycle));
}

// Keeps this object's own buffers and their allocation; only the cycle is replaced.
CEncComp& CEncComp::operator=(const CEncComp& other)
{
    if (this != &other)
        std::memcpy(m_szFillCycle, other.m_szFillCycle, sizeof(m_szFillCycle));
    return *this;
}

bool CEncComp::SetKeyFillCycle(const char* cycle)
{
    if (!IsValidKeyFillCycle(cycle))
        return false;
    std::memcpy(m_szFillCycle, cycle, sizeof(m_szFillCycle));
    return true;
}

void CEncComp::FreeEncBuffers()
{
    CRMUtils::FreeBuffer(m_pEncOut, m_nEncOutSize);
    CRMUtils::FreeBuffer(m_pEncScratch, m_nEncScratchSize);
}

void CEncComp::FreeDecBuffers()
{
    CRMUtils::FreeBuffer(m_pDecScratch, m_nDecScratchSize);
    CRMUtils::FreeBuffer(m_pDecOut, m_nDecOutSize);
}

int CEncComp::CompressAndEncrypt(const CRMString& password, const unsigned char* input, unsigned char*& output,
                                 LONG headerRoom, LONG& length, int compress)
{
    // Negative sizes, and a null input with bytes to read, are rejected before anything is
    // allocated.
    if (length < 0 || headerRoom < 0 || (!input && length > 0))
        return ENC_COMP_ERR_CIPHER;
    const DWORD inLen = static_cast<DWORD>(length);
    const DWORD room = static_cast<DWORD>(headerRoom);

    unsigned char key[kKeySize];
    if (!MakeKey(password, m_szFillCycle, key))
        return ENC_COMP_ERR_CIPHER;

    // Newer zlib versions promise a slightly larger bound than the classic one;
    // take the larger so that incompressible input always fits.
    ULONGLONG bound = enccomp::compressBound(inLen);
    ULONGLONG zbound = ::compressBound(inLen);
    if (zbound > bound)
        bound = zbound;
    // The 36 spare bytes cover what a block adds around N payload bytes: 4 for N, 4 for L and up
    // to 15 of fill, 23 at most. The total is checked against 32 bits before the buffer grows.
    ULONGLONG need = room + bound + 36;
    if (need > 0xFFFFFFFFull || !CRMUtils::ReallocBuffer(m_pEncOut, m_nEncOutSize, static_cast<DWORD>(need), false)) {
        OPENSSL_cleanse(key, sizeof(key));
        return ENC_COMP_ERR_MEMORY;
    }

    BYTE* plain = m_pEncOut + room;  // L, then the payload
    DWORD n = 0;
    if (compress) {
        // compress2 may use all of the buffer after the header room and L; destLen comes back as
        // the compressed length N.
        uLongf destLen = static_cast<uLongf>(m_nEncOutSize - room - kLengthField);
        int z = compress2(plain + kLengthField, &destLen, input, inLen, Z_DEFAULT_COMPRESSION);
        if (z != Z_OK) {
            OPENSSL_cleanse(key, sizeof(key));
            // zlib's out-of-memory result maps to -9, and every other zlib error maps to -8.
            return z == Z_MEM_ERROR ? ENC_COMP_ERR_MEMORY : ENC_COMP_ERR_CIPHER;
        }
        n = static_cast<DWORD>(destLen);
    } else {
        if (inLen > 0)
            std::memcpy(plain + kLengthField, input, inLen);
        n = inLen;
    }
    // L is the input length in both modes. It is written before the payload so that it is
    // encrypted together with it.
    PutLE32(plain, inLen);

    // Example: N = 10 gives BlockLength (10 + 4 + 15) / 16 * 16 + 4 = 20, so 16 cipher bytes
    // holding L, 10 payload bytes and 2 fill bytes.
    const DWORD cipherBytes = static_cast<DWORD>(enccomp::BlockLength(n)) - kLengthField;
    // Zero fill, so that equal inputs give equal blocks.
    std::memset(plain + kLengthField + n, 0, cipherBytes - kLengthField - n);

    // The block is N followed by the cipher text, 4 bytes longer than the plain bytes. It is built
    // in scratch and then copied over the plain bytes at the header room.
    if (!CRMUtils::ReallocBuffer(m_pEncScratch, m_nEncScratchSize, cipherBytes + kLengthField, false)) {
        OPENSSL_cleanse(key, sizeof(key));
        return ENC_COMP_ERR_MEMORY;
    }
    bool ok = AesEcb(key, true, plain, m_pEncScratch + kLengthField, cipherBytes);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok)
        return ENC_COMP_ERR_CIPHER;
    PutLE32(m_pEncScratch, n);
    std::memcpy(plain, m_pEncScratch, cipherBytes + kLengthField);

    output = m_pEncOut;
    // The length returned is the block alone, BlockLength(N); the header room before it is not
    // counted.
    length = static_cast<LONG>(cipherBytes + kLengthField);
    return ENC_COMP_OK;
}

int CEncComp::DecompressAndDecrypt(const CRMString& password, const unsigned char* block, unsigned char*& output,
                                   LONG& length, int compressed)
{
    // The block layout fixes the only lengths that can be real: anything else
    // would make the cipher run past the bytes received.
    if (!block || length < static_cast<LONG>(enccomp::kMinBlockLength) ||
        (static_cast<DWORD>(length) - kLengthField) % kCipherBlock != 0)
        return ENC_COMP_ERR_CIPHER;
    const DWORD blockLen = static_cast<DWORD>(length);
    const DWORD cipherBytes = blockLen - kLengthField;

    unsigned char key[kKeySize];
    if (!MakeKey(password, m_szFillCycle, key))
        return ENC_COMP_ERR_CIPHER;
    // The scratch buffer only has to hold the cipherBytes decrypted bytes, and blockLen + 12 is
    // more than that.
    if (!CRMUtils::ReallocBuffer(m_pDecScratch, m_nDecScratchSize, blockLen + 12, false)) {
        OPENSSL_cleanse(key, sizeof(key));
        return ENC_COMP_ERR_MEMORY;
    }
    // N comes from the clear prefix and is relied on only after the check against the decrypted
    // size below.
    const DWORD n = GetLE32(block);
    bool ok = AesEcb(key, false, block + kLengthField, m_pDecScratch, cipherBytes);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok)
        return ENC_COMP_ERR_CIPHER;

    // L is the first decrypted word. A value with the top bit set turns negative as LONG and is
    // rejected with -9, like anything over 10,000,000.
    const LONG plainLen = static_cast<LONG>(GetLE32(m_pDecScratch));
    if (plainLen < 0 || plainLen > enccomp::kMaxPlainLength)
        return ENC_COMP_ERR_MEMORY;
    // N counts payload bytes after L inside the decrypted bytes.
    if (n > cipherBytes - kLengthField)
        return ENC_COMP_ERR_CIPHER;
    const DWORD l = static_cast<DWORD>(plainLen);
    // Uncompressed, the payload is copied straight out of the N bytes, so L may not exceed them.
    if (!compressed && l > n)
        return ENC_COMP_ERR_CIPHER;

    // compressBound(L) is at least L, which is enough for either the copy or the inflated payload.
    if (!CRMUtils::ReallocBuffer(m_pDecOut, m_nDecOutSize, enccomp::compressBound(l), false))
        return ENC_COMP_ERR_MEMORY;
    const BYTE* payload = m_pDecScratch + kLengthField;
    if (compressed) {
        // uncompress may fill the whole buffer, and its result must be exactly L bytes. A payload
        // that inflates to more or fewer bytes is rejected with -8.
        uLongf destLen = static_cast<uLongf>(m_nDecOutSize);
        int z = uncompress(m_pDecOut, &destLen, payload, n);
        if (z == Z_MEM_ERROR)
            return ENC_COMP_ERR_MEMORY;
        if (z != Z_OK || destLen != l)
            return ENC_COMP_ERR_CIPHER;
    } else if (l > 0) {
        std::memcpy(m_pDecOut, payload, l);
    }
    output = m_pDecOut;
    length = plainLen;
    return ENC_COMP_OK;
}
