// The HTTP-tunnelled link: login, the handshake in each answer mode, keep-alive
// GETs and the requests that are refused.
#include <gtest/gtest.h>

#include <cstring>

#include "ServerHarness.h"
#include "tools/kavro-server/HttpLink.h"

using kstest::Bytes;
using kstest::CRawPeer;
using kstest::CScriptedHandset;
using kstest::CServerHarness;

namespace {

// The login block that is sent raw inside each POST body; the program test sends the same bytes
// with no HTTP around them.
const char kGoldenLogin[] =
    "000000022042684275427542684241426c42344268427442774273426c4175426a42764274101112131415161718191a1b1c1d1e1f"
    "a64e7b5aa976f5961fe24c94afb94edc00000000";

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

std::string AsText(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// Wraps the login block in a minimal HTTP/1.1 POST whose Content-Length is the block's byte count,
// so the server's reader sees exactly one complete request; target lets a test choose the origin
// form or the absolute form.
Bytes LoginPost(const std::string& target = "/")
{
    const Bytes block = kstest::FromHex(kGoldenLogin);
    Bytes out = Text("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(block.size()) +
                     "\r\n\r\n");
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

TEST(ServerHttp, HandshakeInEveryAnswerMode)
{
    struct Case {
        const char* name;
        kserver::HttpAnswers answers;
        kserver::HttpPush push;
    };
    // Covers every pairing of the two answer framings with the two push modes; each case builds
    // its own harness, so one case's config never carries into the next.
    const Case cases[] = {
        {"chunked, push", kserver::HttpAnswers::Chunked, kserver::HttpPush::Push},
        {"length, push", kserver::HttpAnswers::Length, kserver::HttpPush::Push},
        {"chunked, paired", kserver::HttpAnswers::Chunked, kserver::HttpPush::Paired},
        {"length, paired", kserver::HttpAnswers::Length, kserver::HttpPush::Paired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CServerHarness harness([&](kserver::ServerConfig& config) {
            config.httpAnswers = c.answers;
            config.httpPush = c.push;
        });
        CScriptedHandset handset(harness.Port(), kstest::kUser, kstest::kPassword, true);
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
        // The handshake is expected to answer 1000, followed by an init CRC command.
        EXPECT_EQ(1000u, handset.Handshake(7, 0x61, true));
        auto crc = handset.NextAs<CFTInitCRCCommand>();
        ASSERT_TRUE(crc);
        // A device logging in for the first time has no confirmed mappings yet, so the checksum it
        // receives is expected to be 0.
        EXPECT_EQ(0u, crc->m_CRC);
        // The log line has to tag the login as one that arrived over HTTP.
        EXPECT_NE(std::string::npos, harness.LogText().find("login ok user=anna@example.com http"));
        EXPECT_EQ(std::string::npos, harness.Events().find("violation"));
    }
}

TEST(ServerHttp, BadCredentialsGet401)
{
    CServerHarness harness;
    // The wrong password is tried once through the scripted handset, then once more below as raw
    // bytes, so the exact refusal text can be compared.
    CScriptedHandset handset(harness.Port(), kstest::kUser, "wrong", true);
    EXPECT_EQ(NTW_INTERFACE_RET_AUTH_FAILED, handset.Login());

    CRawPeer peer(harness.Port());
    Bytes post = LoginPost();
    post[post.size() - 10] ^= 1;   // the digest no longer matches
    ASSERT_TRUE(peer.Write(post));
    // The server must send exactly the kHttpUnauthorized text, with nothing after it, and then
    // close the connection.
    EXPECT_EQ(std::string(kserver::kHttpUnauthorized), AsText(peer.Read(std::strlen(kserver::kHttpUnauthorized))));
    EXPECT_TRUE(peer.ClosedByPeer());
}

TEST(ServerHttp, LoginAnswerAndKeepAliveGetInBothForms)
{
    for (auto mode : {kserver::HttpAnswers::Chunked, kserver::HttpAnswers::Length}) {
        CServerHarness harness([&](kserver::ServerConfig& c) { c.httpAnswers = mode; });
        // Both the origin form "/" and the absolute form with a host and port must be accepted as
        // the login target.
        for (const char* target : {"/", "http://127.0.0.1:443/"}) {
            SCOPED_TRACE(target);
            CRawPeer peer(harness.Port());
            ASSERT_TRUE(peer.Write(LoginPost(target)));
            // The expected reply is built by the server's own HttpOk over the 8-byte login answer,
            // so this checks the framing for each mode rather than literal header text.
            const Bytes expected = kserver::HttpOk(mode, {0, 2, 0, 0, 0, 0, 0, 0});
            const Bytes answer = peer.Read(expected.size());
            EXPECT_EQ(AsText(expected), AsText(answer));
            if (mode == kserver::HttpAnswers::Length) {
                EXPECT_EQ(std::string::npos, AsText(answer).find("chunked"));
                EXPECT_NE(std::string::npos, AsText(answer).find("Content-Length: 8\r\n"));
            }
            // After a login, the same connection stays open for keep-alive GETs of this one
            // target, and each GET is answered with the no-content reply.
            ASSERT_TRUE(peer.Write(Text("GET /docs/hovra.oct HTTP/1.1\r\nHost: x\r\n\r\n")));
            EXPECT_EQ(std::string(kserver::kHttpNoContent),
                      AsText(peer.Read(std::strlen(kserver::kHttpNoContent))));
        }
    }
}

TEST(ServerHttp, RefusedRequests)
{
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"keep-alive before a login", "GET /docs/hovra.oct HTTP/1.1\r\n\r\n"},
        {"another target", "GET /index.html HTTP/1.1\r\n\r\n"},
        {"no length", "POST / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"body above the largest frame", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"},
        {"head above 16 KiB", "POST / HTTP/1.1\r\nX: " + std::string(17000, 'a') + "\r\n\r\n"},
    };
    // One harness serves all the cases, but each case uses a new connection, because a refused
    // request closes its connection.
    CServerHarness harness;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRawPeer peer(harness.Port());
        ASSERT_TRUE(peer.Write(Text(c.request)));
        // 12 bytes is exactly the length of "HTTP/1.1 400"; the 3000 ms limit stops a server that
        // stays silent from hanging the test.
        const std::string answer = AsText(peer.Read(12, 3000));
        EXPECT_TRUE(answer == "HTTP/1.1 400" || answer == "HTTP/1.1 401") << answer;
        EXPECT_TRUE(peer.ClosedByPeer());
    }
}

TEST(ServerHttp, RequestReaderTable)
{
    struct Case {
        const char* name;
        std::string text;
        kserver::HttpParse expected;
    };
    // Header names match regardless of case, and HTTP/1.0 with an absolute-form GET still counts
    // as complete. A chunked body, a missing version, another method or a signed length makes the
    // request Bad.
    const Case cases[] = {
        {"incomplete head", "POST / HTTP/1.1\r\nContent-Length: 3\r\n", kserver::HttpParse::NeedMore},
        {"incomplete body", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", kserver::HttpParse::NeedMore},
        {"whole", "POST / HTTP/1.1\r\ncontent-length: 3\r\n\r\nabcNEXT", kserver::HttpParse::Complete},
        {"keep-alive", "GET http://h/docs/hovra.oct HTTP/1.0\r\n\r\n", kserver::HttpParse::Complete},
        {"other method", "PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kserver::HttpParse::Bad},
        {"no version", "POST /\r\nContent-Length: 0\r\n\r\n", kserver::HttpParse::Bad},
        {"chunked request", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", kserver::HttpParse::Bad},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", kserver::HttpParse::Bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kserver::HttpRequest r;
        const Bytes data = Text(c.text);
        EXPECT_EQ(c.expected, kserver::ParseHttpRequest(data.data(), data.size(), r));
        if (std::string(c.name) == "whole") {
            EXPECT_EQ("abc", AsText(r.body));
            // r.size counts only the bytes this request used, so the 4 trailing bytes "NEXT" are
            // left for the next request: size is the text length minus 4.
            EXPECT_EQ(c.text.size() - 4, r.size);
        }
    }
}

}  // namespace
