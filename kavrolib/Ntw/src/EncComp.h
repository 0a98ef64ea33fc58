// Compression and encryption of protocol message bodies, and the Base64 form in
// which account and proxy passwords are stored in the settings file.
//
// Encrypted block (little-endian), produced by CompressAndEncrypt and consumed by
// DecompressAndDecrypt:
//   offset 0, 4 bytes:  payload length N (compressed length, or the plain length
//                       when not compressed)
//   offset 4, 16 * ceil((N + 4) / 16) bytes: AES-128-ECB (no IV, no chaining, no
//                       padding scheme) of: plain length L (4 bytes), the N
//                       payload bytes, then zero fill up to a whole 16-byte block.
//                       The receiver does not interpret the fill.
//
// Key: 16 bytes. Byte i is the password byte (ANSI code page) for
// i < min(len, 15), fillCycle[i - len] for len <= i < 15, and 0 for i = 15.
// The fill cycle is 15 distinct printable ASCII characters, the same on client
// and server; kDefaultKeyFillCycle unless the initial settings name another
// (KeyFillCycle).
//
// Results: 0 on success, ENC_COMP_ERR_CIPHER (-8) for a cipher or compression
// failure or a malformed block, ENC_COMP_ERR_MEMORY (-9) for an allocation
// failure or an impossible plain length. On failure nothing is returned and the
// buffers keep their allocation.
//
// Threads: one object is used by one thread at a time. The free functions are
// re-entrant.
#pragma once

#include <cstdint>

#include "Common/RMString.h"
#include "Platform/PlatformTypes.h"

constexpr int ENC_COMP_OK = 0;
constexpr int ENC_COMP_ERR_CIPHER = -8;
constexpr int ENC_COMP_ERR_MEMORY = -9;

namespace enccomp {
constexpr DWORD kKeySize = 16;
constexpr DWORD kKeyFillLength = 15;                   // key bytes taken from password or cycle
constexpr DWORD kCipherBlock = 16;
constexpr DWORD kLengthField = 4;                      // N before the cipher text, L inside it
constexpr DWORD kMinBlockLength = kLengthField + kCipherBlock;   // an empty payload: 20
constexpr LONG kMaxPlainLength = 10000000;             // largest L a receiver accepts
constexpr const char kDefaultKeyFillCycle[] = "K7v#Rq2m!Xp9@Lz";
static_assert(sizeof(kDefaultKeyFillCycle) == kKeyFillLength + 1, "the cycle has 15 characters");

// zlib's classic bound for compress2 output: n + (n >> 12) + (n >> 14) + 11.
constexpr DWORD compressBound(DWORD n) { return n + (n >> 12) + (n >> 14) + 11; }
// Room a caller reserves for a whole encrypted block of an n-byte payload.
constexpr DWORD GetCompressBound(DWORD n) { return n + (n >> 12) + (n >> 14) + 35; }
// Block length for a payload of N bytes: 16 * ceil((N + 4) / 16) + 4.
constexpr ULONGLONG BlockLength(ULONGLONG n)
{
    return (n + kLengthField + kCipherBlock - 1) / kCipherBlock * kCipherBlock + kLengthField;
}
}  // namespace enccomp

// true when `cycle` is exactly 15 printable ASCII characters (0x21..0x7E), no two alike.
bool IsValidKeyFillCycle(const char* cycle);

// Fills key[16] from the NUL-terminated ANSI password and the fill cycle (null:
// kDefaultKeyFillCycle). 0, or -8 when password or key is null or the cycle is
// not valid.
int aes_key_from_password(const char* password, unsigned char* key, const char* fillCycle = nullptr);

// Base64 (RFC 4648 alphabet, "=" fill, no line breaks) of the password's ANSI bytes.
CRMString EncodePassword(const CRMString& password);
// Reverse of EncodePassword: decodes groups of four characters, skipping a CR LF
// pair between groups, stopping after the first group that ends with "=" (or
// when fewer than four characters are left); characters outside the alphabet
// count as 0. The decoded bytes up to the first NUL are the password (ANSI).
CRMString DecodePassword(const CRMString& encoded);

class CEncComp {
public:
    CEncComp();
    ~CEncComp();
    // Copies start with empty buffers (the buffers are scratch space) and the same
    // fill cycle; copying the pointers would free them twice.
    CEncComp(const CEncComp& other);
    CEncComp& operator=(const CEncComp& other);

    // Sets the key fill cycle; false (cycle unchanged) when it is not valid.
    bool SetKeyFillCycle(const char* cycle);
    const char* GetKeyFillCycle() const { return m_szFillCycle; }

    // Encrypts `length` input bytes (compressed first when `compress` is set).
    // `output` receives the start of the object's send buffer; the block starts
    // headerRoom bytes after it (room for the caller's message header) and
    // `length` becomes its length. The buffer stays the object's, valid until
    // the next call or FreeEncBuffers. input may be null only when length is 0;
    // a negative length or headerRoom gives -8.
    int CompressAndEncrypt(const CRMString& password, const unsigned char* input, unsigned char*& output,
                           LONG headerRoom, LONG& length, int compress);

    // Decrypts a block of `length` bytes (the object never reads past them) and
    // decompresses it when `compressed` is set. `output` receives the object's
    // receive buffer holding the payload and `length` its length L. The block
    // must be at least 20 bytes with (length - 4) a multiple of 16, N at most the
    // decrypted bytes less 4, and then: compressed, the payload must inflate to
    // exactly L bytes; not compressed, L <= N. L above 10,000,000 gives -9.
    int DecompressAndDecrypt(const CRMString& password, const unsigned char* block, unsigned char*& output,
                             LONG& length, int compressed);

    void FreeEncBuffers();
    void FreeDecBuffers();

private:
    BYTE* m_pEncOut = nullptr;
    DWORD m_nEncOutSize = 0;
    BYTE* m_pEncScratch = nullptr;
    DWORD m_nEncScratchSize = 0;
    BYTE* m_pDecScratch = nullptr;
    DWORD m_nDecScratchSize = 0;
    BYTE* m_pDecOut = nullptr;
    DWORD m_nDecOutSize = 0;
    char m_szFillCycle[enccomp::kKeyFillLength + 1];
};
