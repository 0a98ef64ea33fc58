// CHTTPClient::ParseResponse and SkipChunkHeaders on byte-exact wire input:
// SOCKS4 and SOCKS5 replies, HTTP heads and their status rules, the NTLM
// challenge, chunked transfer coding split at every position, and one pass
// over a real loopback connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common/HTTPClient.h"
#include "Common/RMSocket.h"

namespace {

using namespace std::string_literals;

// Serves a fixed byte string through Read and Peek, at most `segment` bytes a
// Read, as a socket delivering it in pieces would. Reading past the end fails.
class ScriptedClient : public CHTTPClient {
public:
    // Defaults to no proxy, an empty stream and a 1 MiB segment, so unless a test passes a smaller
    // segment each Read hands over everything left in one call.
    explicit ScriptedClient(LONG proxy = HTTP_PROXY_NONE, std::string bytes = "", size_t segment = 1 << 20)
        : CHTTPClient(proxy, HTTP_VERSION_1_0, CONNECTION_TYPE_DEFAULT), m_data(std::move(bytes)), m_segment(segment)
    {
    }
    // Copies the smallest of the requested size, the segment and what is left, then moves the
    // position on. Example: 10 bytes left, segment 3, size 4 gives 3 bytes. An empty rest or a
    // zero size returns false, which is how a cut-short reply shows up to ParseResponse.
    bool Read(char* buffer, DWORD size, LONG* read) override
    {
        if (m_pos >= m_data.size() || size == 0)
            return false;
        size_t n = std::min<size_t>({size, m_segment, m_data.size() - m_pos});
        std::memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        *read = static_cast<LONG>(n);
        return true;
    }
    // Reports the unread byte count without consuming anything.
    DWORD Peek() override { return static_cast<DWORD>(m_data.size() - m_pos); }
    // Adds bytes behind those not yet read, as if more arrived later; the read position stays
    // where it is.
    void Append(const std::string& more) { m_data += more; }
    // What ParseResponse left unread; tests compare it to the bytes that must be left for the body
    // reads.
    std::string Rest() const { return m_data.substr(m_pos); }
    // Takes everything left, as the transport's body reads would.
    std::string TakeRest()
    {
        std::string rest = Rest();
        m_pos = m_data.size();
        return rest;
    }
    // Parse passes this as ParseResponse's available count unless a test gives its own.
    LONG Available() const { return static_cast<LONG>(m_data.size() - m_pos); }

private:
    std::string m_data;
    size_t m_segment;
    size_t m_pos = 0;
};

// The return value of ParseResponse plus the three values it writes back through references.
struct Outcome {
    bool result;
    LONG flags;
    DWORD consumed;
    LONG stage;
};

// Always parses as a POST. Stage goes in and comes back through the same field.
Outcome Parse(ScriptedClient& c, LONG stage, unsigned char* mtp, char* location = nullptr, DWORD* code = nullptr,
              LONG available = -1)
{
    Outcome o{};
    o.stage = stage;
    // Preset to a value no case expects, so a check of flags also proves ParseResponse wrote them,
    // even where 0 is expected.
    o.flags = 0x7777;
    o.result = c.ParseResponse(REQUEST_TYPE_POST, mtp, available < 0 ? c.Available() : available, o.stage, o.flags,
                               location, o.consumed, code);
    return o;
}

// The s suffix keeps the embedded zero bytes; built from a plain char pointer the string would
// stop at the first zero and hold one byte.
const std::string kMtp = "\x01\x00\x00\x00"s;  // a data message header

TEST(HTTPClientParse, DirectConnectionTakesTheMtpHeader)
{
    // Stage 1 on a direct connection still takes four bytes as the message header and ends at
    // stage 0, leaving "rest" for the body.
    ScriptedClient c(HTTP_PROXY_NONE, "\x00\x01\x00\x00rest"s);
    unsigned char mtp[4] = {9, 9, 9, 9};
    Outcome o = Parse(c, 1, mtp);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(0, o.flags);
    EXPECT_EQ(4u, o.consumed);
    EXPECT_EQ(0, o.stage);
    EXPECT_EQ(0, std::memcmp(mtp, "\x00\x01\x00\x00", 4));
    EXPECT_EQ("rest", c.Rest());
}

TEST(HTTPClientParse, NothingWaitingOutsideChunkedModeIsFalse)
{
    ScriptedClient c(HTTP_PROXY_NONE, "");
    unsigned char mtp[4];
    EXPECT_FALSE(Parse(c, 0, mtp).result);
}

// An eight-byte reply: 0x5A in its second byte moves to stage 4, 0x5B fails and keeps stage 1.
// Both consume exactly eight bytes and leave "after" unread; a three-byte reply fails after
// consuming those three.
TEST(HTTPClientParse, Socks4Replies)
{
    struct Case {
        const char* name;
        std::string reply;
        bool result;
        LONG stage;
        DWORD consumed;
        std::string behind;
    } cases[] = {
        {"granted", "\x00\x5A\x01\xBB\x7F\x00\x00\x01"s, true, 4, 8, "after"},
        {"rejected", "\x00\x5B\x00\x00\x00\x00\x00\x00"s, false, 1, 8, "after"},
        {"cut short", "\x00\x5A\x01"s, false, 1, 3, ""},
    };
    // Segments of 1, 3 and 100 feed the reply a byte at a time, in thirds and whole; every case
    // must come out the same.
    for (size_t segment : {size_t(1), size_t(3), size_t(100)}) {
        for (const Case& c : cases) {
            ScriptedClient client(HTTP_PROXY_SOCKS4, c.reply + c.behind, segment);
            unsigned char mtp[4];
            Outcome o = Parse(client, 1, mtp);
            EXPECT_EQ(c.result, o.result) << c.name;
            EXPECT_EQ(c.stage, o.stage) << c.name;
            EXPECT_EQ(0, o.flags) << c.name;
            EXPECT_EQ(c.consumed, o.consumed) << c.name;
            EXPECT_EQ(c.behind, client.Rest()) << c.name;
        }
    }
}

// Stage 1 takes the method reply (no authentication leads to stage 3, user/password to stage 2),
// stage 2 the login reply (a refusal sets flag 0x1), stage 3 the connect reply. The connect
// reply's length follows its address type: 4+4+2 bytes for IPv4, 4+1+3+2 for the three-letter
// domain, 4+16+2 for IPv6, after which only kMtp is left. An unknown type 0x09 still succeeds at
// stage 4 but leaves nothing unread.
TEST(HTTPClientParse, Socks5EveryStage)
{
    struct Case {
        const char* name;
        LONG stageIn;
        std::string reply;
        bool result;
        LONG stageOut;
        LONG flags;
        std::string rest;
    } cases[] = {
        {"no authentication chosen", 1, "\x05\x00"s, true, 3, 0, ""},
        {"user/password chosen", 1, "\x05\x02"s, true, 2, 0, ""},
        {"no acceptable method", 1, "\x05\xFF"s, false, 1, 0, ""},
        {"wrong version", 1, "\x04\x00"s, false, 1, 0, ""},
        {"method reply cut", 1, "\x05"s, false, 1, 0, ""},
        {"login accepted", 2, "\x01\x00"s, true, 3, 0, ""},
        {"login refused", 2, "\x01\x01"s, false, 2, 0x1, ""},
        {"login reply cut", 2, "\x01"s, false, 2, 0x1, ""},
        {"connect IPv4", 3, "\x05\x00\x00\x01\x7F\x00\x00\x01\x01\xBB"s + kMtp, true, 4, 0, kMtp},
        {"connect domain", 3, "\x05\x00\x00\x03\x03" "abc\x01\xBB"s + kMtp, true, 4, 0, kMtp},
        {"connect IPv6", 3, "\x05\x00\x00\x04"s + std::string(16, '\x00') + "\x01\xBB"s + kMtp, true, 4, 0, kMtp},
        {"connect refused", 3, "\x05\x05\x00\x01"s, false, 3, 0, ""},
        {"connect reply cut", 3, "\x05\x00\x00\x01\x7F"s, false, 4, 0, ""},
        {"unknown address type drops what waits", 3, "\x05\x00\x00\x09xyz"s, true, 4, 0, ""},
    };
    for (size_t segment : {size_t(1), size_t(2), size_t(100)}) {
        for (const Case& c : cases) {
            ScriptedClient client(HTTP_PROXY_SOCKS5, c.reply, segment);
            unsigned char mtp[4];
            Outcome o = Parse(client, c.stageIn, mtp);
            EXPECT_EQ(c.result, o.result) << c.name;
            EXPECT_EQ(c.stageOut, o.stage) << c.name;
            EXPECT_EQ(c.flags, o.flags) << c.name;
            // Only successful cases state what must stay unread.
            if (c.result) {
                EXPECT_EQ(c.rest, client.Rest()) << c.name;
            }
        }
    }
}

// At stage 4 the next four bytes are a message header, and the stage drops back to 0.
TEST(HTTPClientParse, Socks5StageFourParsesTheNextMessage)
{
    ScriptedClient client(HTTP_PROXY_SOCKS5, kMtp);
    unsigned char mtp[4] = {};
    Outcome o = Parse(client, 4, mtp);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(0, o.stage);
    EXPECT_EQ(0, std::memcmp(mtp, kMtp.data(), 4));
}

// One HTTP head and what ParseResponse must report for it.
struct HeadCase {
    const char* name;
    std::string head;
    bool result;
    LONG flags;
    DWORD serverCode;        // checked when not 0xFFFF
    const char* location;    // checked when not null
    bool mtpFollows;
};

class HttpHeads : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HttpHeads, StatusRules)
{
    const HeadCase& c = GetParam();
    // kMtp is appended only for heads after which a message header is expected.
    ScriptedClient client(HTTP_PROXY_NONE, c.head + (c.mtpFollows ? kMtp : ""));
    unsigned char mtp[4] = {};
    char location[260];
    // Filled with 'Z' so EXPECT_STREQ fails unless a terminated string was written.
    std::memset(location, 'Z', sizeof(location));
    // Preset to the same 0xFFFF the table uses for "not checked".
    DWORD code = 0xFFFF;
    Outcome o = Parse(client, 0, mtp, location, &code);
    EXPECT_EQ(c.result, o.result);
    EXPECT_EQ(c.flags, o.flags);
    if (c.serverCode != 0xFFFF) {
        EXPECT_EQ(c.serverCode, code);
    }
    if (c.location) {
        EXPECT_STREQ(c.location, location);
    }
    // When a message follows, consumed counts the head plus its four header bytes; otherwise the
    // head alone.
    if (c.mtpFollows) {
        EXPECT_EQ(0, std::memcmp(mtp, kMtp.data(), 4));
        EXPECT_EQ(c.head.size() + 4, o.consumed);
    } else {
        EXPECT_EQ(c.head.size(), o.consumed);
    }
}

// Flags per status as the table expects: 0x1 Basic proxy authentication (even when an NTLM line
// comes first), 0x2 NTLM only, 0x40 any other scheme, 0x20 for 401, 0x100 for 409 and 500, 0x10
// for a redirect with a Location line. A 500 whose phrase is a number reports that number as the
// code ("17" gives 17), a text phrase gives 0. The Location value loses its leading spaces and is
// lowercased: "Other.EXAMPLE:4443" becomes "other.example:4443". A 204, or a head naming
// "/docs/hovra.oct" in a header or a request line, gives 0x4 and no message.
INSTANTIATE_TEST_SUITE_P(
    HTTPClient, HttpHeads,
    ::testing::Values(
        HeadCase{"Ok", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n", true, 0, 0xFFFF, nullptr, true},
        HeadCase{"BasicProxyAuth",
                 "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n", false,
                 0x1, 0xFFFF, nullptr, false},
        HeadCase{"BasicWinsOverNtlm",
                 "HTTP/1.1 407 Denied\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
                 false, 0x1, 0xFFFF, nullptr, false},
        HeadCase{"NtlmProxyAuth", "HTTP/1.1 407 Denied\r\nProxy-Authenticate: NTLM\r\n\r\n", false, 0x2, 0xFFFF,
                 nullptr, false},
        HeadCase{"OtherProxyAuth", "HTTP/1.0 407 Denied\r\nProxy-Authenticate: Digest realm=\"x\"\r\n\r\n", false,
                 0x40, 0xFFFF, nullptr, false},
        HeadCase{"Unauthorized", "HTTP/1.1 401 Unauthorized\r\n\r\n", false, 0x20, 0xFFFF, nullptr, false},
        HeadCase{"Conflict", "HTTP/1.1 409 Conflict\r\n\r\n", false, 0x100, 60, nullptr, false},
        HeadCase{"ServerErrorWithCode", "HTTP/1.1 500 17\r\n\r\n", false, 0x100, 17, nullptr, false},
        HeadCase{"ServerErrorWithPhrase", "HTTP/1.1 500 Internal Server Error\r\n\r\n", false, 0x100, 0, nullptr,
                 false},
        HeadCase{"Redirect302", "HTTP/1.1 302 Found\r\nLocation:    Other.EXAMPLE:4443\r\n\r\n", false, 0x10, 0xFFFF,
                 "other.example:4443", false},
        HeadCase{"Redirect301AtHeadEnd", "HTTP/1.1 301 Moved\r\nlocation: b\n\n", false, 0x10, 0xFFFF, "b", false},
        HeadCase{"RedirectWithoutLocationLine", "HTTP/1.1 302 Found\r\n\r\n", false, 0, 0xFFFF, nullptr, false},
        HeadCase{"NotFound", "HTTP/1.1 404 Not Found\r\n\r\n", false, 0, 0xFFFF, nullptr, false},
        HeadCase{"Informational", "HTTP/1.1 100 Continue\r\n\r\n", false, 0, 0xFFFF, nullptr, false},
        HeadCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", true, 0x4, 0xFFFF, nullptr, false},
        HeadCase{"KeepAliveAnswer", "HTTP/1.1 200 OK\r\nX-Path: /docs/hovra.oct\r\n\r\n", true, 0x4, 0xFFFF, nullptr,
                 false},
        HeadCase{"RequestNamingKeepAlive", "GET /docs/hovra.oct HTTP/1.1\r\nHost: h\r\n\r\n", true, 0x4, 0xFFFF,
                 nullptr, false},
        HeadCase{"UnreadableStatusGoesOn", "HTTP/x OK\r\n\r\n", true, 0, 0xFFFF, nullptr, true},
        HeadCase{"LfOnlyHead", "HTTP/1.0 200 OK\n\n", true, 0, 0xFFFF, nullptr, true}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

// The last argument caps the Location copy at 10 bytes: nine characters and the terminator, so
// location[10] keeps its 'Z' fill. A GET with a null message buffer still reports the redirect.
TEST(HTTPClientParse, RedirectTargetIsCutToTheCallersBuffer)
{
    ScriptedClient client(HTTP_PROXY_NONE, "HTTP/1.1 302 Found\r\nLocation: " + std::string(400, 'h') + "\r\n\r\n");
    char location[300];
    std::memset(location, 'Z', sizeof(location));
    LONG stage = 0, flags = 0;
    DWORD consumed = 0;
    EXPECT_FALSE(client.ParseResponse(REQUEST_TYPE_GET, nullptr, client.Available(), stage, flags, location, consumed,
                                      nullptr, 10));
    EXPECT_EQ(0x10, flags);
    EXPECT_STREQ("hhhhhhhhh", location);
    EXPECT_EQ('Z', location[10]);
}

// Only the head is consumed in each case. Fewer than four bytes behind it give 0x80, a full
// message header behind it gives 0x4, and the bytes behind are never read.
TEST(HTTPClientParse, ConnectionEstablishedWithAndWithoutDataBehind)
{
    const std::string head = "HTTP/1.0 200 Connection established\r\n\r\n";
    struct Case {
        const char* name;
        std::string behind;
        LONG flags;
    } cases[] = {
        {"nothing behind", "", 0x80},
        {"two bytes behind", "ab", 0x80},
        {"a message behind", kMtp + "more", 0x4},
    };
    for (const Case& c : cases) {
        ScriptedClient client(HTTP_PROXY_NONE, head + c.behind);
        unsigned char mtp[4];
        Outcome o = Parse(client, 0, mtp);
        EXPECT_TRUE(o.result) << c.name;
        EXPECT_EQ(c.flags, o.flags) << c.name;
        EXPECT_EQ(head.size(), o.consumed) << c.name;
        EXPECT_EQ(c.behind, client.Rest()) << c.name;
    }
}

// With no head end in sight, reading stops after 1024 bytes: success with flag 0x4, consumed 1024,
// and the remaining 1003 bytes still unread.
TEST(HTTPClientParse, AHeadOf1024BytesWithoutItsEndStopsThere)
{
    std::string head = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(2000, 'f');
    ScriptedClient client(HTTP_PROXY_NONE, head);
    unsigned char mtp[4];
    Outcome o = Parse(client, 0, mtp);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(0x4, o.flags);
    EXPECT_EQ(1024u, o.consumed);
    EXPECT_EQ(head.substr(1024), client.Rest());

    // A head of exactly 1024 bytes that ends there is complete.
    std::string exact = "HTTP/1.1 200 OK\r\nX-Filler: ";
    // The prefix is 27 bytes, so 1024 - 27 - 4 = 993 fill bytes plus the four-byte head end make
    // exactly 1024. Consumed is then 1024 plus the four header bytes, 1028.
    exact += std::string(1024 - exact.size() - 4, 'f') + "\r\n\r\n";
    ASSERT_EQ(1024u, exact.size());
    ScriptedClient whole(HTTP_PROXY_NONE, exact + kMtp);
    o = Parse(whole, 0, mtp);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(0, o.flags);
    EXPECT_EQ(1028u, o.consumed);
}

// A stream ending inside the head fails, and so does a complete head followed by only two of the
// four header bytes.
TEST(HTTPClientParse, HeadReadFailsWhenTheStreamEnds)
{
    ScriptedClient client(HTTP_PROXY_NONE, "HTTP/1.1 200 OK\r\n");
    unsigned char mtp[4];
    EXPECT_FALSE(Parse(client, 0, mtp).result);
    ScriptedClient noMtp(HTTP_PROXY_NONE, "HTTP/1.1 200 OK\r\n\r\n\x01\x00"s);
    EXPECT_FALSE(Parse(noMtp, 0, mtp).result);
}

// An NTLM challenge message of `size` bytes whose server challenge (offset 24)
// is 1..8; Base64 computed with python3's base64.b64encode.
const char* const kChallenge40 = "TlRMTVNTUAACAAAAAAAAACgAAAABggAAAQIDBAUGBwgAAAAAAAAAAA==";
// The shorter token, used by the "too short" case.
const char* const kChallenge30 = "TlRMTVNTUAACAAAAAAAAACgAAAABggAAAQIDBAUG";

// Every reply is a 407 with NTLM, so the result is false and the flags 0x2 whatever happens to the
// token. Armed with a bad token (too short, three fill characters, fill inside, a character
// outside the alphabet, a partial group), the nonce comes back as eight zero bytes. Unarmed, it
// keeps its 0x55 fill.
TEST(HTTPClientParse, NtlmChallengeIsTakenOnlyWhenArmedAndWellFormed)
{
    struct Case {
        const char* name;
        bool armed;
        std::string token;
        std::string nonce;
    } cases[] = {
        {"armed", true, kChallenge40, "\x01\x02\x03\x04\x05\x06\x07\x08"s},
        {"not armed", false, kChallenge40, std::string(8, '\x00')},
        {"too short", true, kChallenge30, std::string(8, '\x00')},
        {"three fill characters", true, std::string(kChallenge40, 52) + "A===", std::string(8, '\x00')},
        {"fill inside", true, "TlRM=VNTUAACAAAAAAAAACgAAAABggAAAQIDBAUGBwgAAAAAAAAAAA==", std::string(8, '\x00')},
        {"outside the alphabet", true, "TlRM*VNTUAACAAAAAAAAACgAAAABggAAAQIDBAUGBwgAAAAAAAAAAA==", std::string(8, '\x00')},
        {"partial group", true, std::string(kChallenge40) + "AB", std::string(8, '\x00')},
    };
    for (const Case& c : cases) {
        ScriptedClient client(HTTP_PROXY_NONE,
                              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM  " + c.token +
                                  "\r\nContent-Length: 0\r\n\r\n");
        // The 0x55 fill shows whether the nonce was written at all.
        std::memset(client.GetNonce(), 0x55, CHTTPClient::kNonceSize);
        if (c.armed)
            client.SetParseChallenge();
        unsigned char mtp[4];
        Outcome o = Parse(client, 0, mtp);
        EXPECT_FALSE(o.result) << c.name;
        EXPECT_EQ(0x2, o.flags) << c.name;
        if (c.armed)
            EXPECT_EQ(c.nonce, std::string(client.GetNonce(), 8)) << c.name;
        else
            EXPECT_EQ(std::string(8, '\x55'), std::string(client.GetNonce(), 8)) << c.name;
    }
}

// Two identical challenges are parsed after one SetParseChallenge. The first is taken; the 'q'
// written afterwards survives the second, so taking a challenge disarms the capture until it is
// armed again.
TEST(HTTPClientParse, TakingAChallengeDisarmsTheCapture)
{
    std::string reply = "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM "s + kChallenge40 + "\r\n\r\n";
    ScriptedClient client(HTTP_PROXY_NONE, reply + reply);
    client.SetParseChallenge();
    unsigned char mtp[4];
    Parse(client, 0, mtp);
    client.GetNonce()[0] = 'q';
    Parse(client, 0, mtp);
    EXPECT_EQ('q', client.GetNonce()[0]);
}

// Outside chunked mode, a call with count 99 succeeds, sets count to the size given (10) and
// leaves the data as it was. The same call fails when count comes in as 1, and with a null buffer.
TEST(HTTPClientChunks, SkipChunkHeadersOutsideChunkedModeOnlySetsCount)
{
    ScriptedClient client;
    unsigned char data[] = "ab\r\n1a\r\ncd";
    DWORD count = 99;
    EXPECT_TRUE(client.SkipChunkHeaders(data, 10, count));
    EXPECT_EQ(10u, count);
    EXPECT_EQ(0, std::memcmp(data, "ab\r\n1a\r\ncd", 10));
    count = 1;
    EXPECT_FALSE(client.SkipChunkHeaders(data, 10, count));
    count = 5;
    EXPECT_FALSE(client.SkipChunkHeaders(nullptr, 10, count));
}

// A head that switches the client into chunked mode, as the IsChunked check below shows.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The message header takes four of the six chunk bytes, so "ab" is still inside the chunk.
// SkipChunkHeaders then cuts "\r\n1a\r\n" out in place and slides "cd" up behind it: 10 bytes
// become "abcd", count 4.
TEST(HTTPClientChunks, ChunkEndAndNextSizeLineAreRemoved)
{
    // A 6-byte chunk: the MTP header and "ab"; then a chunk of 0x1a bytes.
    ScriptedClient client(HTTP_PROXY_NONE, kChunkedHead + "6\r\n" + kMtp + "ab\r\n1a\r\ncd");
    unsigned char mtp[4];
    Outcome o = Parse(client, 0, mtp);
    ASSERT_TRUE(o.result);
    EXPECT_TRUE(client.IsChunked());
    EXPECT_EQ(0, std::memcmp(mtp, kMtp.data(), 4));
    unsigned char data[10];
    std::memcpy(data, "ab\r\n1a\r\ncd", 10);
    DWORD count = 10;
    EXPECT_TRUE(client.SkipChunkHeaders(data, 10, count));
    EXPECT_EQ(4u, count);
    EXPECT_EQ(0, std::memcmp(data, "abcd", 4));
}

// Faults in the size line (no hex digits, nine digits, CR without LF) fail ParseResponse itself.
// Faults after the chunk's data pass the parse, which ends exactly at the data's end, and are
// refused by the next SkipChunkHeaders call on the bytes that follow.
TEST(HTTPClientChunks, MalformedFramingIsRefused)
{
    struct Case {
        const char* name;
        std::string stream;
        bool parsed;       // the fault lies behind the MTP header
        std::string next;  // what the transport then reads
    } cases[] = {
        {"no digits", kChunkedHead + "zz\r\n", false, ""},
        {"size too long", kChunkedHead + "123456789\r\n", false, ""},
        {"size line without LF", kChunkedHead + "4\rx", false, ""},
        {"data not followed by CR LF", kChunkedHead + "4\r\n" + kMtp, true, "x"},
        {"CR without LF after data", kChunkedHead + "4\r\n" + kMtp, true, "\rx"},
    };
    for (const Case& c : cases) {
        ScriptedClient client(HTTP_PROXY_NONE, c.stream);
        unsigned char mtp[4];
        Outcome o = Parse(client, 0, mtp);
        EXPECT_EQ(c.parsed, o.result) << c.name;
        if (c.parsed) {
            std::vector<unsigned char> next(c.next.begin(), c.next.end());
            DWORD count = 2;
            EXPECT_FALSE(client.SkipChunkHeaders(next.data(), static_cast<LONG>(next.size()), count)) << c.name;
        }
    }
}

// Frames `payload` as chunks of the given sizes (cycled) with extensions on
// some size lines, then the last chunk with a trailer.
std::string Chunked(const std::string& payload, const std::vector<size_t>& sizes)
{
    // Chunk sizes cycle through the given list, and the last chunk holds whatever is left.
    // Example: 10 payload bytes with sizes {5, 1, 7} give lines "5", "1;ext=1" and "4". For every
    // k where k % 3 == 1 the size line is upper-case hex with an extension.
    std::string out;
    size_t pos = 0;
    for (size_t k = 0; pos < payload.size(); ++k) {
        size_t n = std::min(sizes[k % sizes.size()], payload.size() - pos);
        char line[32];
        std::snprintf(line, sizeof(line), k % 3 == 1 ? "%zX;ext=1\r\n" : "%zx\r\n", n);
        out += line;
        out += payload.substr(pos, n);
        out += "\r\n";
        pos += n;
    }
    return out + "0\r\nX-Trailer: t\r\n\r\n";
}

// A body that looks like framing: CR LF runs and hex after them.
std::string TrickyBody()
{
    // Data that looks like chunk framing, so a parser that hunted for CR LF or hex in the payload
    // instead of counting bytes would mangle it. Then 40 bytes of (i * 37) & 0xFF, which include a
    // zero byte and high values; the whole body is 21 + 40 = 61 bytes.
    std::string body = "\r\n1a\r\n\r\n\r\n0\r\n\r\nbinary";
    for (int i = 0; i < 40; ++i)
        body += static_cast<char>((i * 37) & 0xFF);
    return body;
}

// Every chunk-size pattern, and every place the transport's reads could be split.
TEST(HTTPClientChunks, BodiesSplitAcrossReadsAtEveryPositionComeOutIntact)
{
    const std::string body = TrickyBody();
    const std::string message = kMtp + body;
    for (const std::vector<size_t>& sizes : {std::vector<size_t>{1000}, std::vector<size_t>{5, 1, 7},
                                             std::vector<size_t>{2}, std::vector<size_t>{3, 17}}) {
        const std::string wire = Chunked(message, sizes);
        for (size_t split = 0; split <= wire.size(); ++split) {
            ScriptedClient client(HTTP_PROXY_NONE, kChunkedHead + wire);
            unsigned char mtp[4] = {};
            Outcome o = Parse(client, 0, mtp);
            ASSERT_TRUE(o.result);
            ASSERT_EQ(0, std::memcmp(mtp, kMtp.data(), 4));
            // What the transport does: read raw pieces, strip the framing.
            std::string raw = client.Rest();
            // afterHeader is what the parse consumed past the HTTP head; a split inside that
            // region clamps to 0. Example with sizes {1000}: the 65-byte message gives size line
            // "41\r\n", so afterHeader is 4 + 4 = 8; split 3 gives cut 0 and split 20 gives cut
            // 12.
            size_t afterHeader = o.consumed - kChunkedHead.size();
            size_t cut = std::max(split, afterHeader) - afterHeader;
            cut = std::min(cut, raw.size());
            std::string got;
            for (const std::string& piece : {raw.substr(0, cut), raw.substr(cut)}) {
                std::vector<unsigned char> buf(piece.begin(), piece.end());
                DWORD count = 2;
                // A cut at 0 or at the end leaves one piece empty, and an empty piece is not
                // passed on.
                if (buf.empty())
                    continue;
                ASSERT_TRUE(client.SkipChunkHeaders(buf.data(), static_cast<LONG>(buf.size()), count))
                    << "split " << split;
                got.append(reinterpret_cast<char*>(buf.data()), count);
            }
            ASSERT_EQ(body, got) << "split " << split;
        }
    }
}

TEST(HTTPClientChunks, ChunkEndsBetweenMessagesAndTheNextHead)
{
    const std::string first = kMtp + "AAAA";
    const std::string second = "\x01\x00\x00\x07"s + "BBBBBB";
    // One chunk holds the first message and the start of the second.
    std::string wire = kChunkedHead + "a\r\n" + first + second.substr(0, 2) + "\r\n8\r\n" + second.substr(2) + "\r\n";
    // A three-byte segment forces the four body bytes to arrive in more than one read.
    ScriptedClient client(HTTP_PROXY_NONE, wire, 3);
    unsigned char mtp[4];
    ASSERT_TRUE(Parse(client, 0, mtp).result);
    unsigned char body[4];
    ASSERT_EQ(0, std::memcmp(mtp, kMtp.data(), 4));
    LONG got = 0;
    DWORD count = 2;
    std::string b;
    // Reads and strips until the four body bytes of the first message are in hand; count comes
    // back as the data left after framing.
    while (b.size() < 4) {
        ASSERT_TRUE(client.Read(reinterpret_cast<char*>(body), static_cast<DWORD>(4 - b.size()), &got));
        ASSERT_TRUE(client.SkipChunkHeaders(body, got, count));
        b.append(reinterpret_cast<char*>(body), count);
    }
    EXPECT_EQ("AAAA", b);
    // The second message starts inside the chunk and runs across its end.
    Outcome o = Parse(client, 0, mtp);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(0, o.flags);
    EXPECT_EQ(0, std::memcmp(mtp, second.data(), 4));
    // Parsing starts at the two header bytes left in the first chunk, strips the chunk end and the
    // "8" size line, and then takes two more header bytes.
    EXPECT_EQ(2u + 5u + 2u, o.consumed);  // 2 data, CR LF "8" CR LF, 2 data
    std::string rest = client.TakeRest();
    std::vector<unsigned char> buf(rest.begin(), rest.end());
    count = 2;
    ASSERT_TRUE(client.SkipChunkHeaders(buf.data(), static_cast<LONG>(buf.size()), count));
    EXPECT_EQ("BBBBBB", std::string(reinterpret_cast<char*>(buf.data()), count));

    // The end of the body: the last chunk, then a new response head.
    client.Append("0\r\n\r\n");
    o = Parse(client, 0, mtp);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(0x8, o.flags);
    EXPECT_EQ(5u, o.consumed);
    client.Append("HTTP/1.1 204 No Content\r\n\r\n");
    o = Parse(client, 0, mtp);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(0x4, o.flags);
}

TEST(HTTPClientChunks, ChunkEndWithMoreWaitingGoesOnToTheMessage)
{
    // Two chunks, each exactly one message header. The second parse consumes the first chunk's end
    // and the next size line (5 bytes) and then the header (4 bytes).
    ScriptedClient client(HTTP_PROXY_NONE, kChunkedHead + "4\r\n" + kMtp + "\r\n4\r\n" + kMtp + "\r\n");
    unsigned char mtp[4];
    ASSERT_TRUE(Parse(client, 0, mtp).result);
    Outcome o = Parse(client, 0, mtp);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(0, o.flags);
    EXPECT_EQ(5u + 4u, o.consumed);
    EXPECT_EQ(0, std::memcmp(mtp, kMtp.data(), 4));
    // Only the chunk end waits: consumed, then 0x8.
    o = Parse(client, 0, mtp);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(0x8, o.flags);
}

TEST(HTTPClientChunks, AnEmptyChunkedBodyCarriesNoMessage)
{
    // A chunked body that is only the last chunk reports 0x4, as a 204 does.
    ScriptedClient client(HTTP_PROXY_NONE, kChunkedHead + "0\r\n\r\n");
    unsigned char mtp[4];
    Outcome o = Parse(client, 0, mtp);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(0x4, o.flags);
}

// Binding port 0 lets the system choose a free port, which GetSockName then reports for Connect.
// The accepted socket is owned by the unique_ptr below.
TEST(HTTPClientLoopback, ParsesAProxyReplyFromARealSocket)
{
    CRMSocket listener;
    ASSERT_TRUE(listener.Open(RM_SOCKET_STREAM));
    ASSERT_TRUE(listener.Bind(0, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen());
    char host[16];
    DWORD port = 0;
    ASSERT_TRUE(listener.GetSockName(host, port));
    CHTTPClient client(HTTP_PROXY_NONE, HTTP_VERSION_1_1, CONNECTION_TYPE_DEFAULT);
    EXPECT_STREQ("1.1", client.GetHttpVersion());
    ASSERT_TRUE(client.Open(nullptr));
    ASSERT_TRUE(client.Connect("127.0.0.1", 0, port, nullptr));
    CRMSocket* accepted = nullptr;
    ASSERT_TRUE(listener.Accept(accepted));
    std::unique_ptr<CRMSocket> peer(accepted);
    const std::string reply = kChunkedHead + "6\r\n" + kMtp + "xy\r\n";
    ASSERT_EQ(static_cast<int>(reply.size()), peer->Send(reply.data(), static_cast<DWORD>(reply.size())));

    unsigned char mtp[4] = {};
    LONG stage = 0, flags = 0;
    DWORD consumed = 0;
    // Available is given as 1, yet the whole head, the size line and the header are read from the
    // socket. Consumed is the head plus "6\r\n" (3) plus the four header bytes.
    ASSERT_TRUE(client.ParseResponse(REQUEST_TYPE_POST, mtp, 1, stage, flags, nullptr, consumed, nullptr));
    EXPECT_EQ(0, std::memcmp(mtp, kMtp.data(), 4));
    EXPECT_EQ(kChunkedHead.size() + 3 + 4, consumed);
    char rest[2];
    LONG got = 0;
    // The two bytes still in the chunk; its CR LF stays in the socket, and SkipChunkHeaders leaves
    // "xy" as it is.
    ASSERT_TRUE(client.Read(rest, 2, &got));
    ASSERT_EQ(2, got);
    DWORD count = 2;
    ASSERT_TRUE(client.SkipChunkHeaders(reinterpret_cast<unsigned char*>(rest), got, count));
    EXPECT_EQ("xy", std::string(rest, count));
}

}  // namespace
