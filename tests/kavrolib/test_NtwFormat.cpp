// The transport's wire format: request heads of each proxy mode, SOCKS
// requests, the login block, redirect targets and the time-out rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Crc32.h"
#include "kavrolib/Ntw/src/NtwFormat.h"

using ntw::HeadKind;

namespace {

// A fixed Date line is handed to the formatter instead of being read from a clock, so each
// expected head can be compared byte for byte. It is written without a line end and comes out
// followed by "\r\n".
const char kDate[] = "Date: Sun, 13 Dec 2026 17:00:00 GMT";

// One expected head: the proxy mode number, the request form, whether the Proxy-Authorization line
// with the encoded credentials is asked for, and the exact text the formatter must produce.
struct HeadCase {
    int mode;
    HeadKind kind;
    bool basic;
    const char* expected;
};

TEST(NtwFormat, RequestHeadsOfEveryModeAreByteExact)
{
    const HeadCase cases[] = {
        {0, HeadKind::Post, false,
         "POST /cgi-bin/hovra HTTP/1.1\r\nHost: sync.example:443\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: 1234\r\nCache-Control: no-cache\r\nDate: Sun, 13 Dec 2026 17:00:00 GMT\r\n\r\n"},
        {0, HeadKind::Get, false,
         "GET /docs/hovra.oct HTTP/1.1\r\nHost: sync.example:443\r\nDate: Sun, 13 Dec 2026 17:00:00 GMT\r\n\r\n"},
        {1, HeadKind::Post, false,
         "POST http://sync.example:443/cgi-bin/hovra HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: 1234\r\nPragma: no-cache\r\nDate: Sun, 13 Dec 2026 17:00:00 GMT\r\n"
         "Proxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n\r\n"},
        {1, HeadKind::Get, false,
         "GET http://sync.example:443/docs/hovra.oct HTTP/1.0\r\nDate: Sun, 13 Dec 2026 17:00:00 GMT\r\n"
         "Pragma: no-cache\r\nProxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n\r\n"},
        {1, HeadKind::Post, true,
         "POST http://sync.example:443/cgi-bin/hovra HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\n"
         "Content-Type: application/octet-stream\r\nContent-Length: 1234\r\nPragma: no-cache\r\n"
         "Date: Sun, 13 Dec 2026 17:00:00 GMT\r\nProxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n\r\n"},
        {1, HeadKind::Get, true,
         "GET http://sync.example:443/docs/hovra.oct HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\n"
         "Date: Sun, 13 Dec 2026 17:00:00 GMT\r\nPragma: no-cache\r\nProxy-Connection: Keep-Alive\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
        {2, HeadKind::Post, false,
         "POST http://sync.example:443/cgi-bin/hovra HTTP/1.1\r\nHost: sync.example:443\r\n"
         "Content-Type: application/octet-stream\r\nContent-Length: 1234\r\nCache-Control: no-cache\r\n"
         "Date: Sun, 13 Dec 2026 17:00:00 GMT\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        {2, HeadKind::Get, false,
         "GET http://sync.example:443/docs/hovra.oct HTTP/1.1\r\nHost: sync.example:443\r\n"
         "Date: Sun, 13 Dec 2026 17:00:00 GMT\r\nCache-Control: no-cache\r\nProxy-Connection: Keep-Alive\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
        {2, HeadKind::Post, true,
         "POST http://sync.example:443/cgi-bin/hovra HTTP/1.1\r\nHost: sync.example:443\r\n"
         "Proxy-Authorization: Basic dTpw\r\nContent-Type: application/octet-stream\r\nContent-Length: 1234\r\n"
         "Cache-Control: no-cache\r\nDate: Sun, 13 Dec 2026 17:00:00 GMT\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        {2, HeadKind::Get, true,
         "GET http://sync.example:443/docs/hovra.oct HTTP/1.1\r\nHost: sync.example:443\r\n"
         "Proxy-Authorization: Basic dTpw\r\nDate: Sun, 13 Dec 2026 17:00:00 GMT\r\nCache-Control: no-cache\r\n"
         "Proxy-Connection: Keep-Alive\r\n\r\n"},
        {3, HeadKind::Connect, false, "CONNECT sync.example:443 HTTP/1.1\r\n\r\n"},
        {3, HeadKind::Connect, true, "CONNECT sync.example:443 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
        {3, HeadKind::ConnectAndPost, false,
         "CONNECT sync.example:443 HTTP/1.1\r\n\r\nPOST /cgi-bin/hovra HTTP/1.1\r\nHost: sync.example:443\r\n"
         "Content-Type: application/octet-stream\r\nContent-Length: 1234\r\nPragma: no-cache\r\n"
         "Date: Sun, 13 Dec 2026 17:00:00 GMT\r\n\r\n"},
        {3, HeadKind::ConnectAndPost, true,
         "CONNECT sync.example:443 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\nPOST /cgi-bin/hovra HTTP/1.1\r\n"
         "Host: sync.example:443\r\nContent-Type: application/octet-stream\r\nContent-Length: 1234\r\n"
         "Pragma: no-cache\r\nDate: Sun, 13 Dec 2026 17:00:00 GMT\r\n\r\n"},
        {3, HeadKind::Post, false,
         "POST /cgi-bin/hovra HTTP/1.1\r\nHost: sync.example:443\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: 1234\r\nCache-Control: no-cache\r\nDate: Sun, 13 Dec 2026 17:00:00 GMT\r\n"
         "Proxy-Connection: Keep-Alive\r\n\r\n"},
        {3, HeadKind::Get, false,
         "GET /docs/hovra.oct HTTP/1.1\r\nHost: sync.example:443\r\nDate: Sun, 13 Dec 2026 17:00:00 GMT\r\n\r\n"},
        // SOCKS modes use the mode-0 forms after their exchange.
        {4, HeadKind::Get, false,
         "GET /docs/hovra.oct HTTP/1.1\r\nHost: sync.example:443\r\nDate: Sun, 13 Dec 2026 17:00:00 GMT\r\n\r\n"},
        {5, HeadKind::Post, false,
         "POST /cgi-bin/hovra HTTP/1.1\r\nHost: sync.example:443\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: 1234\r\nCache-Control: no-cache\r\nDate: Sun, 13 Dec 2026 17:00:00 GMT\r\n\r\n"},
    };
    // The credentials are built once with the function under test; "u" and "p" give "dTpw", the
    // value every Basic line in the table expects.
    char basic[32];
    ASSERT_TRUE(ntw::BasicCredentials("u", "p", basic, sizeof(basic)));
    ASSERT_STREQ("dTpw", basic);
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.expected);
        char out[1024];
        // A null credentials pointer leaves out the Proxy-Authorization line. The length 1234
        // appears only in POST forms, and the port is printed after the host in every form, even
        // 443.
        const int n = ntw::FormatRequestHead(out, sizeof(out), c.mode, c.kind, "sync.example", 443,
                                             c.basic ? basic : nullptr, 1234, kDate);
        // The return value is the length of the text without its NUL, so it must equal strlen of
        // the expected head.
        EXPECT_EQ(static_cast<int>(std::strlen(c.expected)), n);
        EXPECT_STREQ(c.expected, out);
    }
}

// Each call is refused with -1: CONNECT asked of mode 0, mode 6, a 20-byte buffer too small for
// any POST head, and a 2000-character host that cannot fit in 1024 bytes.
TEST(NtwFormat, RequestHeadRefusesUnknownFormsAndShortBuffers)
{
    char out[1024];
    EXPECT_EQ(-1, ntw::FormatRequestHead(out, sizeof(out), 0, HeadKind::Connect, "h", 1, nullptr, 0, kDate));
    EXPECT_EQ(-1, ntw::FormatRequestHead(out, sizeof(out), 6, HeadKind::Post, "h", 1, nullptr, 0, kDate));
    EXPECT_EQ(-1, ntw::FormatRequestHead(out, 20, 0, HeadKind::Post, "h", 1, nullptr, 0, kDate));
    const std::string longHost(2000, 'a');
    EXPECT_EQ(-1, ntw::FormatRequestHead(out, sizeof(out), 2, HeadKind::Get, longHost.c_str(), 1, nullptr, 0, kDate));
}

// The standard alphabet with "=" padding: "ab:c" is 4 bytes and so ends in two pads, and even an
// empty user and password encode the joining colon as "Og==".
TEST(NtwFormat, BasicCredentialsAreStandardBase64)
{
    const struct {
        const char* user;
        const char* password;
        const char* expected;
    } cases[] = {
        {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"", "", "Og=="},
        {"ab", "c", "YWI6Yw=="},
    };
    for (const auto& c : cases) {
        char out[64];
        ASSERT_TRUE(ntw::BasicCredentials(c.user, c.password, out, sizeof(out)));
        EXPECT_STREQ(c.expected, out);
    }
    // "Aladdin:x" encodes to 12 characters plus a NUL, well beyond 4 bytes, so the call reports
    // failure instead of truncating.
    char tiny[4];
    EXPECT_FALSE(ntw::BasicCredentials("Aladdin", "x", tiny, sizeof(tiny)));
}

TEST(NtwFormat, Socks4AndSocks4aRequests)
{
    BYTE out[64];
    // 127.0.0.1 in network order, port 443, user "bob".
    const BYTE ip[4] = {127, 0, 0, 1};
    // The address is copied as raw bytes, so the DWORD holds them in network order whatever the
    // host's byte order.
    DWORD ipNet = 0;
    std::memcpy(&ipNet, ip, 4);
    // Expected bytes: version 4, command 1, the port high byte first (443 = 0x01BB), the four
    // address bytes as stored, then the user id and its NUL.
    DWORD n = ntw::BuildSocks4Request(out, sizeof(out), ipNet, 443, "bob", "sync.example");
    const std::vector<BYTE> socks4{4, 1, 1, 0xBB, 127, 0, 0, 1, 'b', 'o', 'b', 0};
    EXPECT_EQ(socks4, std::vector<BYTE>(out, out + n));
    // Address 0: the host name follows (SOCKS4a, address 0.0.0.1).
    n = ntw::BuildSocks4Request(out, sizeof(out), 0, 8443, "", "h.ex");
    // 8443 = 0x20FB. The empty user id still takes its NUL byte, and the host name follows with a
    // NUL of its own.
    const std::vector<BYTE> socks4a{4, 1, 0x20, 0xFB, 0, 0, 0, 1, 0, 'h', '.', 'e', 'x', 0};
    EXPECT_EQ(socks4a, std::vector<BYTE>(out, out + n));
    // The plain request for "bob" needs 12 bytes, so a 10-byte buffer yields 0. A zero address
    // with an empty host has nothing to name, so the next call yields 0 too.
    EXPECT_EQ(0u, ntw::BuildSocks4Request(out, 10, ipNet, 443, "bob", nullptr));
    EXPECT_EQ(0u, ntw::BuildSocks4Request(out, sizeof(out), 0, 443, "", ""));
}

TEST(NtwFormat, Socks5Requests)
{
    BYTE out[600];
    // Greeting: version 5, the count of methods, then method 0 alone, or methods 0 and 2 when
    // credentials are to be offered.
    DWORD n = ntw::BuildSocks5Greeting(out, sizeof(out), false);
    EXPECT_EQ((std::vector<BYTE>{5, 1, 0}), std::vector<BYTE>(out, out + n));
    n = ntw::BuildSocks5Greeting(out, sizeof(out), true);
    EXPECT_EQ((std::vector<BYTE>{5, 2, 0, 2}), std::vector<BYTE>(out, out + n));

    // Sub-negotiation version 1, then the user and the password, each behind a one-byte length. An
    // empty user, or a 256-byte one whose length cannot fit that byte, yields 0.
    n = ntw::BuildSocks5Auth(out, sizeof(out), "bob", "pw");
    EXPECT_EQ((std::vector<BYTE>{1, 3, 'b', 'o', 'b', 2, 'p', 'w'}), std::vector<BYTE>(out, out + n));
    EXPECT_EQ(0u, ntw::BuildSocks5Auth(out, sizeof(out), "", "pw"));
    EXPECT_EQ(0u, ntw::BuildSocks5Auth(out, sizeof(out), std::string(256, 'u').c_str(), "pw"));

    const BYTE ip[4] = {10, 1, 2, 3};
    DWORD ipNet = 0;
    std::memcpy(&ipNet, ip, 4);
    // A non-zero address wins over the host name: address type 1 with the four bytes as stored,
    // then the port, high byte first.
    n = ntw::BuildSocks5Connect(out, sizeof(out), ipNet, "ignored", 443);
    EXPECT_EQ((std::vector<BYTE>{5, 1, 0, 1, 10, 1, 2, 3, 1, 0xBB}), std::vector<BYTE>(out, out + n));
    // With address 0 the request uses address type 3 with a length byte, 4 for "h.ex". A 256-byte
    // name cannot be described by one length byte, so that call yields 0.
    n = ntw::BuildSocks5Connect(out, sizeof(out), 0, "h.ex", 443);
    EXPECT_EQ((std::vector<BYTE>{5, 1, 0, 3, 4, 'h', '.', 'e', 'x', 1, 0xBB}), std::vector<BYTE>(out, out + n));
    EXPECT_EQ(0u, ntw::BuildSocks5Connect(out, sizeof(out), 0, std::string(256, 'h').c_str(), 443));
}

TEST(NtwFormat, LoginBlockCarriesEncodedUserChallengeAndDigest)
{
    BYTE challenge[16];
    for (int i = 0; i < 16; ++i)
        challenge[i] = static_cast<BYTE>(0xA0 + i);
    BYTE block[ntw::kLoginBlockMax];
    // "ab" / "c": each byte becomes alphabet[b / 64], alphabet[b % 64].
    const DWORD n = ntw::BuildLoginBlock(block, 0, 6, "ab", "c", challenge);
    // 'a' is 97 = 1 * 64 + 33, giving "Bh", and 'b' gives "Bi". The total of 45 is 5 leading
    // bytes, 4 user characters, the 16-byte challenge, the 16-byte digest and 4 trailing zero
    // bytes. The encoded password "Bj" is not written into the block; it only feeds the digest.
    ASSERT_EQ(5u + 4 + 16 + 16 + 4, n);
    // Byte 0 is the mode, the 6 passed after it lands in byte 3, and byte 4 holds the encoded
    // user's length.
    EXPECT_EQ((std::vector<BYTE>{0, 0, 0, 6, 4, 'B', 'h', 'B', 'i'}), std::vector<BYTE>(block, block + 9));
    EXPECT_EQ(0, std::memcmp(block + 9, challenge, 16));

    // MD5("BhBi" || challenge || "Bj"), computed here on its own.
    unsigned char expected[16];
    unsigned int len = 0;
    // The digest is recomputed directly through OpenSSL's EVP interface, independently of the code
    // under test.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, "BhBi", 4);
    EVP_DigestUpdate(ctx, challenge, 16);
    EVP_DigestUpdate(ctx, "Bj", 2);
    EVP_DigestFinal_ex(ctx, expected, &len);
    EVP_MD_CTX_free(ctx);
    // The digest takes bytes 25 to 40, right after the challenge that ends at byte 24, and bytes
    // 41 to 44 must be zero.
    EXPECT_EQ(0, std::memcmp(block + 25, expected, 16));
    EXPECT_EQ((std::vector<BYTE>{0, 0, 0, 0}), std::vector<BYTE>(block + 41, block + 45));

    // Server mode marks byte 0; a high byte encodes as "D/" (255 = 3 * 64 + 63).
    const DWORD m = ntw::BuildLoginBlock(block, 1, 0, "\xFF", "", challenge);
    // One user byte encodes to 2 characters and the empty password adds nothing to the block, so
    // the total is 5 + 2 + 16 + 16 + 4 = 43.
    EXPECT_EQ(5u + 2 + 36, m);
    EXPECT_EQ(1, block[0]);
    EXPECT_EQ('D', block[5]);
    EXPECT_EQ('/', block[6]);
}

TEST(NtwFormat, LoginTextStopsAtHundredCharacters)
{
    char out[ntw::kMaxEncodedText + 1];
    // Each input byte becomes two characters, so 80 bytes would need 160. The output stops at 100,
    // which is the first 50 bytes, and the returned count matches strlen of the NUL-terminated
    // output.
    EXPECT_EQ(100u, ntw::EncodeLoginText(std::string(80, 'x').c_str(), out));
    EXPECT_EQ(100u, std::strlen(out));
    // Empty and null input both give 0.
    EXPECT_EQ(0u, ntw::EncodeLoginText("", out));
    EXPECT_EQ(0u, ntw::EncodeLoginText(nullptr, out));
}

TEST(NtwFormat, DataHeaderFieldsAndCrcs)
{
    const BYTE block[20] = {1, 2, 3};
    BYTE h[16];
    ASSERT_TRUE(ntw::BuildDataHeader(h, 0, 0, block, sizeof(block)));
    // The first eight header bytes hold 0 and 1 in bytes 0 and 1, and 28 in byte 7, which is 8
    // more than the 20-byte block.
    EXPECT_EQ((std::vector<BYTE>{0, 1, 0, 0, 0, 0, 0, 28}), std::vector<BYTE>(h, h + 8));
    DWORD headerCrc = 0, bodyCrc = 0;
    // Both CRCs are read with memcpy in host order. Bytes 8 to 11 cover the first eight header
    // bytes, and bytes 12 to 15 cover the whole block, both from a register started at 0.
    std::memcpy(&headerCrc, h + 8, 4);
    std::memcpy(&bodyCrc, h + 12, 4);
    EXPECT_EQ(CCrc32::Update(0, h, 8), headerCrc);
    EXPECT_EQ(CCrc32::Update(0, block, sizeof(block)), bodyCrc);
}

TEST(NtwFormat, MtpHeaderRecognition)
{
    const struct {
        BYTE h[4];
        bool mtp;
    } cases[] = {
        {{0, 1, 0, 0}, true},   {{1, 3, 0, 0}, true},  {{0, 2, 0, 0}, true},  {{4, 2, 0, 0}, true},
        {{5, 2, 0, 0}, true},   {{4, 4, 0, 0}, true},  {{5, 0, 0, 0}, false}, {{4, 5, 0, 0}, false},
        {{'H', 'T', 'T', 'P'}, false}, {{2, 2, 0, 0}, false}, {{0, 9, 0, 0}, true},
    };
    // The table pins which leading byte pairs count as a transport header. HTTP text and pairs
    // such as (2, 2) or (5, 0) must not, and a mismatch prints the offending pair.
    for (const auto& c : cases)
        EXPECT_EQ(c.mtp, ntw::IsMtpHeader(c.h)) << int(c.h[0]) << "," << int(c.h[1]);
}

TEST(NtwFormat, RedirectTargets)
{
    // Accepted names use letters, digits, dots and hyphens, up to 253 of them, with an optional
    // port from 1 to 65535. The rejected cases mark the edges: 254 characters, an empty host or
    // port, port 0 or 65536, six digits, a letter in the port, a second colon, and any slash,
    // space, CRLF, '@', scheme or bracketed address.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"sync.example", true},
        {"10.0.0.1", true},
        {"a-b.c-d.example:8443", true},
        {"h:1", true},
        {"h:65535", true},
        {std::string(253, 'a'), true},
        {std::string(253, 'a') + ":443", true},
        {std::string(254, 'a'), false},
        {"", false},
        {"h:", false},
        {":443", false},
        {"h:0", false},
        {"h:65536", false},
        {"h:123456", false},
        {"h:44a", false},
        {"h:1:2", false},
        {"h/x", false},
        {"h x", false},
        {"h\r\nX", false},
        {"user@h", false},
        {"http://h", false},
        {"[::1]:443", false},
        {std::string("h\0x", 3), false},
    };
    // The length is passed explicitly, so the embedded NUL in the last case is inspected rather
    // than ending the text.
    for (const auto& c : cases)
        EXPECT_EQ(c.valid, ntw::IsValidRedirectTarget(c.text.data(), c.text.size())) << c.text;
    // A null pointer is refused even with a non-zero length.
    EXPECT_FALSE(ntw::IsValidRedirectTarget(nullptr, 3));
}

TEST(NtwFormat, LargeMessageTimeoutIsComputedIn64Bits)
{
    // The time-out is size * 32000 / 8192, truncated: 30000 * 32000 = 960000000, and 960000000 /
    // 8192 = 117187.5, so the result is 117187.
    EXPECT_EQ(117187u, ntw::LargeMessageTimeout(30000));
    EXPECT_EQ(0u, ntw::LargeMessageTimeout(0));
    // 200 MB: the product 6.4e12 does not fit 32 bits.
    EXPECT_EQ(781250000u, ntw::LargeMessageTimeout(200000000ull));
    // Even the largest 32-bit size gives an exact result once the product is taken in 64 bits.
    EXPECT_EQ(0xFFFFFFFFull * 32000 / 8192, ntw::LargeMessageTimeout(0xFFFFFFFFull));
}

TEST(NtwFormat, DeadConnectionRuleOnWrappingTicks)
{
    // The connection counts as dead when the signed 32-bit distance lastKeepAlive - lastResponse
    // exceeds time-out + period, here 20000 + 150000 = 170000. In the wrapped case, 5004 -
    // (0xFFFFFFFF - 164995) modulo 2^32 is 5004 + 164996 = 170000, exactly the limit, so it is
    // still alive.
    const struct {
        DWORD lastKeepAlive;
        DWORD lastResponse;
        bool dead;
    } cases[] = {
        {170000, 0, false},                              // exactly time-out + period
        {170001, 0, true},
        {5004, 0xFFFFFFFFu - 164995, false},             // wrapped, distance 170000
        {5005, 0xFFFFFFFFu - 164995, true},              // wrapped, distance 170001
        {1000, 2000, false},                             // response newer than the keep-alive
        {0xFFFFFFF0u, 0x10, false},                      // newer across the wrap: distance -32
        {0x80000000u, 0, false},                         // beyond the signed range: taken as newer
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.dead, ntw::IsConnectionDead(c.lastKeepAlive, c.lastResponse, 20000, 150000))
            << c.lastKeepAlive << " " << c.lastResponse;
    // A response time-out near the 32-bit limit does not overflow the sum.
    EXPECT_FALSE(ntw::IsConnectionDead(0x7FFFFFFF, 0, 0xFFFFFFFFu, 0xFFFFFFFFu));
}

}  // namespace
