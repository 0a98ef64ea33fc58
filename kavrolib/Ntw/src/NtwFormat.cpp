/*
 * Builds and checks the pieces of the network protocol's framing: the 16-byte data header with its
 * two CRCs, the login block with its MD5 challenge answer, redirect targets, the HTTP request
 * heads, and SOCKS4/4a and SOCKS5 requests. Most builders check the caller's buffer size and
 * return the bytes written, or 0, -1 or false when the room or the input is out of range.
 * BuildDataHeader and BuildLoginBlock write into buffers the caller must size. Nothing is kept
 * between calls. Two timing helpers derive a send timeout from a message size and decide from tick
 * counts whether a connection has stopped answering.
 */
#include "kavrolib/Ntw/src/NtwFormat.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "Common/Crc32.h"

namespace ntw {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void PutBigEndian(BYTE* out, DWORD v)
{
    out[0] = static_cast<BYTE>(v >> 24);
    out[1] = static_cast<BYTE>(v >> 16);
    out[2] = static_cast<BYTE>(v >> 8);
    out[3] = static_cast<BYTE>(v);
}

void PutLittleEndian(BYTE* out, DWORD v)
{
    out[0] = static_cast<BYTE>(v);
    out[1] = static_cast<BYTE>(v >> 8);
    out[2] = static_cast<BYTE>(v >> 16);
    out[3] = static_cast<BYTE>(v >> 24);
}

bool IsHostChar(char c)
{
    // Only ASCII letters, digits, '-' and '.' count as host characters: no underscore and no
    // brackets, so IPv6 literals are refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// snprintf that reports -1 instead of a cut text.
template <typename... Args>
int Emit(char* out, size_t size, const char* format, Args... args)
{
    int n = std::snprintf(out, size, format, args...);
    // snprintf returns the length it needed, so a value at or above size means the text was cut;
    // that case is reported as -1, like an encoding error.
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

}  // namespace

bool IsMtpHeader(const BYTE* header)
{
    const BYTE sender = header[0];
    const BYTE kind = header[1];
    // Senders 0 and 1 pass with any kind. The two status senders pass only when the kind lies in
    // the NTW_KIND_DATA..NTW_KIND_ERROR range.
    if (sender == 0 || sender == 1)
        return true;
    return (sender == NTW_STATUS_AUTH_FAILED || sender == NTW_STATUS_REDIRECT) && kind >= NTW_KIND_DATA &&
           kind <= NTW_KIND_ERROR;
}

DWORD HeaderCrc(const BYTE* first8)
{
    // CRC-32 over the first 8 header bytes, starting from 0.
    return CCrc32::Update(0, first8, 8);
}

bool BuildDataHeader(BYTE* out16, BYTE sender, BYTE j2meMark, const BYTE* block, DWORD blockLength)
{
    // The length field holds blockLength plus kLengthOverhead, so blocks whose sum would overflow
    // 32 bits are refused.
    if (blockLength > 0xFFFFFFFFu - kLengthOverhead)
        return false;
    out16[0] = sender;
    out16[1] = NTW_KIND_DATA;
    out16[2] = j2meMark;
    out16[3] = 0;
    // The length is big-endian while both CRCs are little-endian. The header CRC is taken after
    // bytes 0..7 are set, so it covers the length field.
    PutBigEndian(out16 + 4, blockLength + kLengthOverhead);
    PutLittleEndian(out16 + 8, HeaderCrc(out16));
    PutLittleEndian(out16 + 12, CCrc32::Update(0, block, blockLength));
    return true;
}

// Each input byte becomes two alphabet characters: its top two bits (index 0..3, 'A'..'D'), then
// its low six bits. 'a' (97) gives 97 / 64 = 1, 'B', and 97 % 64 = 33, 'h', so "Bh". Output stops
// at kMaxEncodedText characters, which can cut a byte's pair in half. out needs kMaxEncodedText +
// 1 bytes for the NUL, and a null input encodes as empty.
DWORD EncodeLoginText(const char* ansi, char* out)
{
    DWORD n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(ansi ? ansi : ""); *p && n < kMaxEncodedText;
         ++p) {
        out[n++] = kAlphabet[*p / 64];
        if (n < kMaxEncodedText)
            out[n++] = kAlphabet[*p % 64];
    }
    out[n] = '\0';
    return n;
}

bool Md5(const BYTE* const* parts, const size_t* lengths, int count, BYTE* digest16)
{
    // Hashes the parts in order as one stream, and fails unless the digest comes out exactly
    // kDigestSize bytes long.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    for (int i = 0; ok && i < count; ++i)
        ok = EVP_DigestUpdate(ctx, parts[i], lengths[i]) == 1;
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest16, &len) == 1 && len == kDigestSize;
    EVP_MD_CTX_free(ctx);
    return ok;
}

DWORD BuildLoginBlock(BYTE* out, BYTE sender, BYTE accountType, const char* ansiUser, const char* ansiPassword,
                      const BYTE* challenge16)
{
    // Layout: sender, two zero bytes, the account type, the encoded user's length, the encoded
    // user, the challenge, the MD5 of encoded user + challenge + encoded password, then four zero
    // bytes. The encoded password itself is never written. Returns the block length, or 0 when
    // hashing fails.
    char user[kMaxEncodedText + 1];
    char password[kMaxEncodedText + 1];
    const DWORD userLen = EncodeLoginText(ansiUser, user);
    const DWORD passwordLen = EncodeLoginText(ansiPassword, password);
    out[0] = sender;
    out[1] = 0;
    out[2] = 0;
    out[3] = accountType;
    out[4] = static_cast<BYTE>(userLen);
    std::memcpy(out + 5, user, userLen);
    std::memcpy(out + 5 + userLen, challenge16, kChallengeSize);
    const BYTE* parts[3] = {reinterpret_cast<const BYTE*>(user), challenge16,
                            reinterpret_cast<const BYTE*>(password)};
    const size_t lengths[3] = {userLen, kChallengeSize, passwordLen};
    // The digest sits right after the copied challenge, so out must hold 5 + user length +
    // challenge + digest + 4 bytes.
    BYTE* digest = out + 5 + userLen + kChallengeSize;
    if (!Md5(parts, lengths, 3, digest))
        return 0;
    std::memset(digest + kDigestSize, 0, 4);
    // The encoded password is key material: do not leave it on the stack.
    std::memset(password, 0, sizeof(password));
    return 5 + userLen + kChallengeSize + kDigestSize + 4;
}

bool IsValidRedirectTarget(const char* text, size_t length)
{
    if (!text || length == 0)
        return false;
    // The text is host[:port], split at the first colon; without a colon the whole text is the
    // host.
    size_t hostLen = length;
    if (const void* colon = std::memchr(text, ':', length)) {
        hostLen = static_cast<size_t>(static_cast<const char*>(colon) - text);
        const char* port = text + hostLen + 1;
        const size_t portLen = length - hostLen - 1;
        // The port takes 1 to 5 digits only, so "a:0080" passes as 80 and a second colon fails the
        // digit test. The value must be 1..65535.
        if (portLen == 0 || portLen > 5)
            return false;
        DWORD value = 0;
        for (size_t i = 0; i < portLen; ++i) {
            if (port[i] < '0' || port[i] > '9')
                return false;
            value = value * 10 + static_cast<DWORD>(port[i] - '0');
        }
        if (value == 0 || value > 65535)
            return false;
    }
    // The host must be 1..kMaxHostChars characters that all pass IsHostChar, so an empty host such
    // as ":80" is refused.
    if (hostLen == 0 || hostLen > kMaxHostChars)
        return false;
    for (size_t i = 0; i < hostLen; ++i)
        if (!IsHostChar(text[i]))
            return false;
    return true;
}

ULONGLONG LargeMessageTimeout(ULONGLONG size)
{
    // size is at most what one write can carry (32 bits), so the product fits.
    return size * 32000ull / 8192ull;
}

bool IsConnectionDead(DWORD lastKeepAliveTicks, DWORD lastResponseTicks, DWORD responseTimeout,
                      DWORD keepAlivePeriod)
{
    // The tick difference is read as a signed 32-bit value, so it stays right across counter wrap:
    // a keep-alive at 0x10 and a response at 0xFFFFFFF0 are 32 apart. A response newer than the
    // keep-alive gives a negative distance and never counts as dead. The limit is summed in 64
    // bits, so it cannot overflow.
    const int32_t distance = static_cast<int32_t>(lastKeepAliveTicks - lastResponseTicks);
    return static_cast<LONGLONG>(distance) >
           static_cast<LONGLONG>(responseTimeout) + static_cast<LONGLONG>(keepAlivePeriod);
}

int FormatRequestHead(char* out, size_t size, int mode, HeadKind kind, const char* host, DWORD port,
                      const char* basic, DWORD contentLength, const char* dateLine)
{
    // Returns the head's length without the NUL, or -1 for null arguments, a kind the mode does
    // not handle, or a head that does not fit in size. dateLine is followed by CR LF, so it is
    // passed without one.
    if (!out || size == 0 || !host || !dateLine)
        return -1;
    const bool post = kind == HeadKind::Post;
    // Modes 0, 4 and 5 use plain paths and never send Proxy-Authorization. Mode 1 sends HTTP/1.0
    // absolute URLs with keep-alive headers, mode 2 sends the same in HTTP/1.1 with a Host line,
    // and mode 3 builds CONNECT heads.
    switch (mode) {
    case 0:
    case 4:
    case 5:
        if (post)
            return Emit(out, size,
                        "POST /cgi-bin/hovra HTTP/1.1\r\nHost: %s:%u\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: %u\r\nCache-Control: no-cache\r\n%s\r\n\r\n",
                        host, port, contentLength, dateLine);
        if (kind == HeadKind::Get)
            return Emit(out, size, "GET /docs/hovra.oct HTTP/1.1\r\nHost: %s:%u\r\n%s\r\n\r\n", host, port, dateLine);
        // The Connect kinds are not valid in these modes and give -1.
        return -1;
    case 1:
        if (post && basic)
            return Emit(out, size,
                        "POST http://%s:%u/cgi-bin/hovra HTTP/1.0\r\nProxy-Authorization: Basic %s\r\n"
                        "Content-Type: application/octet-stream\r\nContent-Length: %u\r\nPragma: no-cache\r\n%s\r\n"
                        "Proxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n\r\n",
                        host, port, basic, contentLength, dateLine);
        if (post)
            return Emit(out, size,
                        "POST http://%s:%u/cgi-bin/hovra HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: %u\r\nPragma: no-cache\r\n%s\r\nProxy-Connection: Keep-Alive\r\n"
                        "Connection: Keep-Alive\r\n\r\n",
                        host, port, contentLength, dateLine);
        if (kind == HeadKind::Get && basic)
            return Emit(out, size,
                        "GET http://%s:%u/docs/hovra.oct HTTP/1.0\r\nProxy-Authorization: Basic %s\r\n%s\r\n"
                        "Pragma: no-cache\r\nProxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n\r\n",
                        host, port, basic, dateLine);
        if (kind == HeadKind::Get)
            return Emit(out, size,
                        "GET http://%s:%u/docs/hovra.oct HTTP/1.0\r\n%s\r\nPragma: no-cache\r\n"
                        "Proxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n\r\n",
                        host, port, dateLine);
        return -1;
    case 2:
        if (post && basic)
            return Emit(out, size,
                        "POST http://%s:%u/cgi-bin/hovra HTTP/1.1\r\nHost: %s:%u\r\nProxy-Authorization: Basic %s\r\n"
                        "Content-Type: application/octet-stream\r\nContent-Length: %u\r\nCache-Control: no-cache\r\n"
                        "%s\r\nProxy-Connection: Keep-Alive\r\n\r\n",
                        host, port, host, port, basic, contentLength, dateLine);
        if (post)
            return Emit(out, size,
                        "POST http://%s:%u/cgi-bin/hovra HTTP/1.1\r\nHost: %s:%u\r\n"
                        "Content-Type: application/octet-stream\r\nContent-Length: %u\r\nCache-Control: no-cache\r\n"
                        "%s\r\nProxy-Connection: Keep-Alive\r\n\r\n",
                        host, port, host, port, contentLength, dateLine);
        if (kind == HeadKind::Get && basic)
            return Emit(out, size,
                        "GET http://%s:%u/docs/hovra.oct HTTP/1.1\r\nHost: %s:%u\r\nProxy-Authorization: Basic %s\r\n"
                        "%s\r\nCache-Control: no-cache\r\nProxy-Connection: Keep-Alive\r\n\r\n",
                        host, port, host, port, basic, dateLine);
        if (kind == HeadKind::Get)
            return Emit(out, size,
                        "GET http://%s:%u/docs/hovra.oct HTTP/1.1\r\nHost: %s:%u\r\n%s\r\nCache-Control: no-cache\r\n"
                        "Proxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n\r\n",
                        host, port, host, port, dateLine);
        return -1;
    case 3:
        // Only Connect and ConnectAndPost carry the credentials on the CONNECT line; the plain
        // Post and Get heads carry no Proxy-Authorization.
        switch (kind) {
        case HeadKind::Connect:
            if (basic)
                return Emit(out, size, "CONNECT %s:%u HTTP/1.1\r\nProxy-Authorization: Basic %s\r\n\r\n", host, port,
                            basic);
            return Emit(out, size, "CONNECT %s:%u HTTP/1.1\r\n\r\n", host, port);
        case HeadKind::ConnectAndPost:
            // ConnectAndPost puts the CONNECT request and the POST head into one text, so both are
            // formatted and sized together.
            if (basic)
                return Emit(out, size,
                            "CONNECT %s:%u HTTP/1.1\r\nProxy-Authorization: Basic %s\r\n\r\n"
                            "POST /cgi-bin/hovra HTTP/1.1\r\nHost: %s:%u\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Length: %u\r\nPragma: no-cache\r\n%s\r\n\r\n",
                            host, port, basic, host, port, contentLength, dateLine);
            return Emit(out, size,
                        "CONNECT %s:%u HTTP/1.1\r\n\r\nPOST /cgi-bin/hovra HTTP/1.1\r\nHost: %s:%u\r\n"
                        "Content-Type: application/octet-stream\r\nContent-Length: %u\r\nPragma: no-cache\r\n%s\r\n\r\n",
                        host, port, host, port, contentLength, dateLine);
        case HeadKind::Post:
            return Emit(out, size,
                        "POST /cgi-bin/hovra HTTP/1.1\r\nHost: %s:%u\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: %u\r\nCache-Control: no-cache\r\n%s\r\nProxy-Connection: Keep-Alive\r\n\r\n",
                        host, port, contentLength, dateLine);
        case HeadKind::Get:
            return Emit(out, size, "GET /docs/hovra.oct HTTP/1.1\r\nHost: %s:%u\r\n%s\r\n\r\n", host, port, dateLine);
        }
        return -1;
    default:
        return -1;
    }
}

bool BasicCredentials(const char* user, const char* password, char* out, size_t size)
{
    // Base64 of "user:password" for a Basic header, where a null user or password counts as empty.
    // need counts the NUL: "a" and "b" give "a:b", which is 3 bytes and 4 characters "YTpi" plus
    // the NUL, so size must be at least 5.
    const size_t userLen = user ? std::strlen(user) : 0;
    const size_t passwordLen = password ? std::strlen(password) : 0;
    const size_t plainLen = userLen + 1 + passwordLen;
    const size_t need = (plainLen + 2) / 3 * 4 + 1;
    if (!out || size < need)
        return false;
    // Reads the "user:password" text by index without building it in memory.
    auto byteAt = [&](size_t i) -> unsigned {
        if (i < userLen)
            return static_cast<unsigned char>(user[i]);
        if (i == userLen)
            return ':';
        return static_cast<unsigned char>(password[i - userLen - 1]);
    };
    size_t o = 0;
    for (size_t i = 0; i < plainLen; i += 3) {
        const size_t left = plainLen - i;
        // Bytes past the end read as 0, and their characters become '='.
        const unsigned triple = (byteAt(i) << 16) | (left > 1 ? byteAt(i + 1) << 8 : 0u) | (left > 2 ? byteAt(i + 2) : 0u);
        out[o++] = kAlphabet[(triple >> 18) & 63];
        out[o++] = kAlphabet[(triple >> 12) & 63];
        out[o++] = left > 1 ? kAlphabet[(triple >> 6) & 63] : '=';
        out[o++] = left > 2 ? kAlphabet[triple & 63] : '=';
    }
    out[o] = '\0';
    return true;
}

DWORD BuildSocks4Request(BYTE* out, DWORD size, DWORD ipNetOrder, WORD port, const char* user, const char* host)
{
    const size_t userLen = user ? std::strlen(user) : 0;
    const size_t hostLen = host ? std::strlen(host) : 0;
    if (ipNetOrder == 0 && hostLen == 0)
        return 0;
    const size_t need = 8 + userLen + 1 + (ipNetOrder == 0 ? hostLen + 1 : 0);
    if (!out || need > size || userLen > 255 || hostLen > 255)
        return 0;
    out[0] = 4;
    out[1] = 1;
    out[2] = static_cast<BYTE>(port >> 8);
    out[3] = static_cast<BYTE>(port);
    std::memcpy(out + 4, &ipNetOrder, 4);
    if (ipNetOrder == 0)
        out[7] = 1;  // SOCKS4a: 0.0.0.1, the name follows
    std::memcpy(out + 8, user ? user : "", userLen);
    out[8 + userLen] = 0;
    if (ipNetOrder == 0) {
        std::memcpy(out + 9 + userLen, host, hostLen);
        out[9 + userLen + hostLen] = 0;
    }
    return static_cast<DWORD>(need);
}

DWORD BuildSocks5Greeting(BYTE* out, DWORD size, bool withAuth)
{
    // SOCKS5 greeting offering method 0 (no authentication) and, with withAuth, also method 2
    // (user/password); it is 3 or 4 bytes long.
    const DWORD need = withAuth ? 4 : 3;
    if (!out || size < need)
        return 0;
    out[0] = 5;
    out[1] = withAuth ? 2 : 1;
    out[2] = 0;
    if (withAuth)
        out[3] = 2;
    return need;
}

DWORD BuildSocks5Auth(BYTE* out, DWORD size, const char* user, const char* password)
{
    // Username/password sub-negotiation, version 1: the length-prefixed user, then the
    // length-prefixed password, each 1..255 bytes. An empty or longer value gives 0.
    const size_t userLen = user ? std::strlen(user) : 0;
    const size_t passwordLen = password ? std::strlen(password) : 0;
    if (userLen == 0 || userLen > 255 || passwordLen == 0 || passwordLen > 255)
        return 0;
    const size_t need = 3 + userLen + passwordLen;
    if (!out || need > size)
        return 0;
    out[0] = 1;
    out[1] = static_cast<BYTE>(userLen);
    std::memcpy(out + 2, user, userLen);
    out[2 + userLen] = static_cast<BYTE>(passwordLen);
    std::memcpy(out + 3 + userLen, password, passwordLen);
    return static_cast<DWORD>(need);
}

DWORD BuildSocks5Connect(BYTE* out, DWORD size, DWORD ipNetOrder, const char* host, WORD port)
{
    // SOCKS5 CONNECT. With a nonzero ipNetOrder it uses address type 1 and the 4 address bytes;
    // otherwise address type 3 and a length-prefixed name of 1..255 bytes. The port comes last,
    // big-endian. Example: the name "h" needs 4 + 1 + 1 + 2 = 8 bytes.
    const size_t hostLen = host ? std::strlen(host) : 0;
    size_t need = 0;
    if (ipNetOrder != 0)
        need = 4 + 4 + 2;
    else if (hostLen > 0 && hostLen <= 255)
        need = 4 + 1 + hostLen + 2;
    else
        return 0;
    if (!out || need > size)
        return 0;
    out[0] = 5;
    out[1] = 1;
    out[2] = 0;
    size_t o = 4;
    if (ipNetOrder != 0) {
        out[3] = 1;
        std::memcpy(out + o, &ipNetOrder, 4);
        o += 4;
    } else {
        out[3] = 3;
        out[o++] = static_cast<BYTE>(hostLen);
        std::memcpy(out + o, host, hostLen);
        o += hostLen;
    }
    out[o++] = static_cast<BYTE>(port >> 8);
    out[o++] = static_cast<BYTE>(port);
    // o ends equal to need in both branches.
    return static_cast<DWORD>(o);
}

}  // namespace ntw
