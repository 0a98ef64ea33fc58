// The transport's wire format: the MTP header, data and status messages, the
// login block, the HTTP request heads of each proxy mode and the SOCKS requests,
// with the small pure rules around them (redirect targets, time-outs). Both the
// transport (CNtwImpl) and test peers build and read the bytes through these
// names, so each layout is written down once.
//
// Data message (little-endian unless marked):
//   0   4  MTP header: byte 0 sender (1 server mode, 0 client) or status code,
//          byte 1 kind (NTW_KIND_*), bytes 2-3 J2ME mark (kinds 1, 2) or the
//          16-bit little-endian error code (kind 4, 0 = soft disconnect)
//   4   4  length, big-endian: everything after offset 8 (the two CRC fields and
//          the body), so the body is length - 8; a length below 8 is broken
//   8   4  header CRC: CRC-32 (table of CCrc32, start 0, no inversion) of bytes 0-7
//   12  4  body CRC: the same CRC over the whole encrypted block (its N field
//          included); a J2ME peer's connection tag instead
//   16  n  encrypted block (EncComp.h)
//
// Status message: MTP header of kind 2 whose byte 0 is the status, then a 4-byte
// field. For status 5 (redirect) the field is the big-endian length of the host
// name that follows; otherwise it is read and discarded.
//
// Login block: 0 sender, 1 0, 2 0, 3 account type, 4 L (<= 100), 5 the encoded
// user name (L bytes), 5+L 16-byte challenge, 21+L MD5(encoded user, challenge,
// encoded password), 37+L 4 zero bytes. Each ANSI byte of the user name and the
// password becomes two Base64 alphabet characters: byte / 64 then byte % 64;
// the text stops at 100 characters.
//
// Threads: everything here is re-entrant.
#pragma once

#include <cstddef>

#include "Platform/PlatformTypes.h"
#include "kavrolib/Ntw/src/EncComp.h"

namespace ntw {

enum : BYTE {
    NTW_KIND_DATA = 1,
    NTW_KIND_STATUS = 2,
    NTW_KIND_KEEP_ALIVE = 3,
    NTW_KIND_ERROR = 4,
};

enum : BYTE {
    NTW_STATUS_PEER_CONNECTED = 0,
    NTW_STATUS_PEER_DISCONNECTED = 1,
    NTW_STATUS_AUTH_FAILED = 4,
    NTW_STATUS_REDIRECT = 5,
};

constexpr DWORD kMtpHeaderSize = 4;
constexpr DWORD kDataHeaderSize = 16;         // MTP header, length, two CRCs
constexpr DWORD kJ2meExtraSize = 8;           // the value 1 and an IPv4 address
constexpr DWORD kLengthOverhead = 8;          // the CRC fields the length counts
constexpr DWORD kStatusFieldSize = 4;
constexpr DWORD kReadPiece = 10240;           // body bytes read at a time
constexpr DWORD kChallengeSize = 16;
constexpr DWORD kDigestSize = 16;
constexpr DWORD kMaxEncodedText = 100;
constexpr DWORD kLoginBlockMax = 5 + kMaxEncodedText + kChallengeSize + kDigestSize + 4;
constexpr DWORD kMaxRedirectHost = 259;       // bytes of a redirect target kept
constexpr DWORD kMaxRedirectField = 4096;     // a longer declared target is broken
constexpr DWORD kMaxHostChars = 253;
constexpr DWORD kDefaultResponseTimeout = 20000;
constexpr DWORD kDefaultKeepAlivePeriod = 360000;   // when the settings give 0
constexpr DWORD kServerKeepAliveSeconds = 61;
constexpr DWORD kServerKeepAlivePeriod = 60000;
constexpr DWORD kLargeMessageThreshold = 20001;
// Largest encrypted block a receiver accepts: the block of the largest payload
// CEncComp decrypts (its plain-length limit), compressed at zlib's worst case.
constexpr ULONGLONG kMaxBodyLength =
    enccomp::BlockLength(enccomp::compressBound(static_cast<DWORD>(enccomp::kMaxPlainLength)));

// An MTP header at the start of a direct link: byte 0 a sender or status code
// (0, 1, 4, 5) with a known kind (1..4) in byte 1, or byte 0 of 0 or 1 (an
// unknown kind is then reported by the reader). An HTTP head never starts so.
bool IsMtpHeader(const BYTE* header);

// CRC-32 of the 8 bytes MTP header + length.
DWORD HeaderCrc(const BYTE* first8);

// Writes the 16-byte data header for an encrypted block of blockLength bytes.
// sender: 1 in server mode; j2meMark: byte 2. false when the length does not fit.
bool BuildDataHeader(BYTE* out16, BYTE sender, BYTE j2meMark, const BYTE* block, DWORD blockLength);

// The login text of an ANSI byte string: two alphabet characters a byte, cut at
// 100 characters. out holds kMaxEncodedText + 1 bytes; returns the length.
DWORD EncodeLoginText(const char* ansi, char* out);

// Builds the login block into out (kLoginBlockMax bytes); returns its length.
DWORD BuildLoginBlock(BYTE* out, BYTE sender, BYTE accountType, const char* ansiUser, const char* ansiPassword,
                      const BYTE* challenge16);

// MD5 of data (libcrypto EVP); false when the digest cannot be computed.
bool Md5(const BYTE* const* parts, const size_t* lengths, int count, BYTE* digest16);

// A redirect target this client accepts: a host name or IPv4 address of
// letters, digits, "-" and "." (1..253 characters), optionally ":port" with a
// port 1..65535. Anything else came from the network and is refused.
bool IsValidRedirectTarget(const char* text, size_t length);

// Response time-out after writing `size` bytes: size * 32000 / 8192 ms, in 64 bits.
ULONGLONG LargeMessageTimeout(ULONGLONG size);

// The dead-connection rule on 32-bit ticks that may wrap: the signed distance
// from the last response to the last keep-alive exceeds time-out + period.
bool IsConnectionDead(DWORD lastKeepAliveTicks, DWORD lastResponseTicks, DWORD responseTimeout,
                      DWORD keepAlivePeriod);

// ----- HTTP request heads -----
enum class HeadKind {
    Post,            // a message (Content-Length = its length)
    Get,             // a keep-alive
    Connect,         // mode 3: the tunnel opening
    ConnectAndPost,  // mode 3: the opening and the first message's head together
};

// Formats the head of `kind` for proxy mode 0..5 (4 and 5 use the mode-0 forms;
// mode 3's later messages use its own Post/Get forms). basic: the Base64
// credentials or null; dateLine: the "Date: ..." text. Returns the length
// written (terminated), or -1 when the kind does not exist for the mode or
// the head does not fit in size bytes.
int FormatRequestHead(char* out, size_t size, int mode, HeadKind kind, const char* host, DWORD port,
                      const char* basic, DWORD contentLength, const char* dateLine);

// Standard Base64 (RFC 4648, "=" fill) of "user:password"; false when out (size
// bytes) is too small.
bool BasicCredentials(const char* user, const char* password, char* out, size_t size);

// ----- SOCKS requests; each returns the length written or 0 when out (size
// bytes) is too small or a field is too long -----
// SOCKS4 connect: ip in network order. ip 0 makes it a SOCKS4a request: the
// address field carries 0.0.0.1 (the protocol's mark for "a host name follows";
// an all-zero address is not one, and proxies refuse it) and host follows the
// user name.
DWORD BuildSocks4Request(BYTE* out, DWORD size, DWORD ipNetOrder, WORD port, const char* user, const char* host);
// SOCKS5 greeting: "no authentication", plus "user name/password" when withAuth.
DWORD BuildSocks5Greeting(BYTE* out, DWORD size, bool withAuth);
// RFC 1929 sub-negotiation; user and password 1..255 bytes.
DWORD BuildSocks5Auth(BYTE* out, DWORD size, const char* user, const char* password);
// SOCKS5 connect: address type 1 with ip (network order) when not 0, else type 3 with host.
DWORD BuildSocks5Connect(BYTE* out, DWORD size, DWORD ipNetOrder, const char* host, WORD port);

}  // namespace ntw
