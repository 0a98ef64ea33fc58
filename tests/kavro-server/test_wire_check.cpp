// The independent wire checker: golden frames made outside this code base,
// faults it must name, HTTP answers at every split, and the server's own
// traffic relayed through it both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Items/Mail.h"
#include "ServerHarness.h"
#include "WireCheck.h"
#include "WireRelay.h"
#include "kavrolib/Ntw/src/EncComp.h"
#include "kavrolib/Ntw/src/NtwFormat.h"

using kstest::Bytes;
using kstest::CScriptedHandset;
using kstest::CServerHarness;
using kstest::FromHex;
using wirecheck::CWireCheck;
using wirecheck::EFlow;
using wirecheck::ELink;
using wirecheck::EUnit;
namespace fs = std::filesystem;

namespace {

// The five passwords of the golden frames; kGolden refers to them by index, and the wrong-password
// check takes the next index, wrapping from 4 to 0.
const char* const kPasswords[] = {"", "abc", "fourteen-bytes", "fifteen--bytes!", "twenty-bytes-long-pw"};

// Made outside this code base (python3: zlib.compress at the default level,
// AES-128-ECB from the "cryptography" package, CRC-32 with start 0 and no
// inversion as ~zlib.crc32(data, 0xFFFFFFFF)): server data messages of three
// folder-tree blocks under each password, key = password bytes then the fill
// cycle "K7v#Rq2m!Xp9@Lz" up to 15 bytes, byte 15 zero. Blocks: empty; one PD
// ACK of id 0x01020304 (12 bytes); one DBID 0x11223344 new 1 (13 bytes).
struct Golden {
    // An index into kPasswords, the Payload selector and the expected frame in hex.
    int password;
    int payload;
    const char* hex;
};
const Golden kGolden[] = {
    {0, 0, "010100000000001c6557dc7e7b08867b080000007eb6f07b17d527e78b61f95205f9bd94"},
    {0, 1, "010100000000002cc9670558c311d4081200000056bda1f73f7204fb8a70c2dabcd56962a4bff908459fc9d3f5c04b814602e3a3"},
    {0, 2, "010100000000002cc9670558fd256b31130000004211246aeed0d3ba5e359e4ffede6255ee35b08b954b39054036c31c93ff719b"},
    {1, 0, "010100000000001c6557dc7e3f51e32208000000d83cd0e594403ee31f3e1cff49176a99"},
    {1, 1, "010100000000002cc9670558f99860381200000081a50107d1829d0c3c5fe5e6e6e0c0651a1b08fe9f598c5ffe5bd26c043e0e1d"},
    {1, 2, "010100000000002cc9670558f2e5ff41130000003ad7141c60e6fe86b4839a230140ed5c932984d7d9a09aa20f86bb36a9035402"},
    {2, 0, "010100000000001c6557dc7e3984936408000000d60e86661d2ec5bf7bd217b8cd78184f"},
    {2, 1, "010100000000002cc96705581522d7371200000038f10eb2f3e5152fa5569cdd99e3a4f53145a595c9b52bd0ad0792a77e22d3fd"},
    {2, 2, "010100000000002cc9670558282869e81300000018bafd1e31f5adaddce7a034ee6f5c0bd0bede9f1289dfb381e6137b65c30139"},
    {3, 0, "010100000000001c6557dc7e1337736108000000084e4942068ec6cebb5f9377581e49c9"},
    {3, 1, "010100000000002cc9670558ecce0c74120000002265b605a28acf74c31251ca419b8f7b470701b72bf9f107dd570be82341c572"},
    {3, 2, "010100000000002cc9670558588df12213000000c02bee30ed44a27640930904597f184421ab43bc36daa1fbae7a543573e1093e"},
    {4, 0, "010100000000001c6557dc7e185f4dbf08000000c7d1487f41a1c39ca74ea34b092403c6"},
    {4, 1, "010100000000002cc9670558a87ec38e12000000c85a016d3a4484307eee4c0333ae7bfcefe3705d2bce18e39bd0b5b3c52380df"},
    {4, 2, "010100000000002cc96705585be77fe0130000003166b6c6cc6bc960bf64c0d34a1cd233e36aff00cdbe5d0fe0afafcb05ff06ea"},
};

// The same login block as the login check's golden vector (python3 hashlib).
const char kGoldenLogin[] =
    "000000022042684275427542684241426c42344268427442774273426c4175426a42764274101112131415161718191a1b1c1d1e1f"
    "a64e7b5aa976f5961fe24c94afb94edc00000000";

// Appends v little-endian, lowest byte first: 0x01020304 is appended as 04 03 02 01.
void Put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A 64-bit value is written as its low word, then its high word, each little-endian.
void Put64(Bytes& b, uint64_t v)
{
    Put32(b, static_cast<uint32_t>(v));
    Put32(b, static_cast<uint32_t>(v >> 32));
}

// Builds the plain blocks of the golden frames: 1 gives a message of length 8 with command 11 and
// id 0x01020304 (12 bytes), 2 one of length 9 with command 13, 0x11223344 and the byte 1 (13
// bytes); 0 or any other value gives an empty block.
Bytes Payload(int which)
{
    Bytes b;
    if (which == 1) {
        Put32(b, 8);
        Put32(b, 11);
        Put32(b, 0x01020304);
    } else if (which == 2) {
        Put32(b, 9);
        Put32(b, 13);
        Put32(b, 0x11223344);
        b.push_back(1);
    }
    return b;
}

// One message with its length in front.
Bytes Framed(const Bytes& message)
{
    Bytes b;
    Put32(b, static_cast<uint32_t>(message.size()));
    b.insert(b.end(), message.begin(), message.end());
    return b;
}

// Lays out a 40-byte descriptor message: a 4-byte command, three 8-byte ids, then three 4-byte
// fields.
Bytes Descriptor(uint32_t command, uint64_t local, uint64_t remote, uint64_t parent, uint32_t type, uint32_t state,
                 uint32_t flags)
{
    Bytes b;
    Put32(b, command);
    Put64(b, local);
    Put64(b, remote);
    Put64(b, parent);
    Put32(b, type);
    Put32(b, state);
    Put32(b, flags);
    return b;
}

// Frames a plain block as a server data message, using the password converted to Windows-1252, the
// fixed fill cycle and sender byte 1.
Bytes ServerFrame(const std::string& password, const Bytes& plain)
{
    return wirecheck::EncodeDataMessage(wirecheck::ToWindows1252(password), "K7v#Rq2m!Xp9@Lz", 1, plain);
}

// Feeds all bytes at once and calls Finish, so a stream that ends inside a unit is also reported,
// then returns the checker for inspection.
CWireCheck Decode(EFlow flow, const std::string& password, const Bytes& bytes, ELink link = ELink::Unknown)
{
    wirecheck::SOptions o;
    o.password = password;
    o.link = link;
    CWireCheck check(flow, o);
    check.Feed(bytes);
    check.Finish();
    return check;
}

// Ends every line with a newline, so one text search covers all reported faults.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines)
        s += l + "\n";
    return s;
}

}  // namespace

// Every golden frame must be produced byte for byte by both the checker's encoder and the
// transport's, and must decode to its plain block whether fed whole or one byte at a time.
TEST(WireCheck, GoldenFramesDecodeAndEqualBothEncoders)
{
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(std::string("password \"") + kPasswords[g.password] + "\" payload " + std::to_string(g.payload));
        const Bytes golden = FromHex(g.hex);
        const Bytes plain = Payload(g.payload);
        // The checker's own encoder.
        EXPECT_EQ(golden, ServerFrame(kPasswords[g.password], plain));
        // The transport's encoder (the server frames its messages with it).
        CEncComp enc;
        // The encrypted body is placed kDataHeaderSize bytes into out, and length, the plain size
        // on entry, is used afterwards as the body's size; BuildDataHeader then fills the header
        // in front of it.
        unsigned char* out = nullptr;
        LONG length = static_cast<LONG>(plain.size());
        ASSERT_EQ(ENC_COMP_OK, enc.CompressAndEncrypt(CRMString(kPasswords[g.password]), plain.data(), out,
                                                      ntw::kDataHeaderSize, length, 1));
        ASSERT_TRUE(ntw::BuildDataHeader(out, 1, 0, out + ntw::kDataHeaderSize, static_cast<DWORD>(length)));
        EXPECT_EQ(golden, Bytes(out, out + ntw::kDataHeaderSize + length));
        // Decoded whole and one byte at a time.
        for (bool bytewise : {false, true}) {
            wirecheck::SOptions o;
            o.password = kPasswords[g.password];
            o.link = ELink::Raw;
            CWireCheck check(EFlow::ServerToHandset, o);
            if (bytewise)
                for (uint8_t b : golden)
                    check.Feed(&b, 1);
            else
                check.Feed(golden);
            check.Finish();
            EXPECT_TRUE(check.Faults().empty()) << check.Describe();
            ASSERT_EQ(1u, check.Units().size());
            // A frame is one unit whose plain length is the payload's 0, 12 or 13 bytes; the empty
            // block yields no message.
            EXPECT_EQ(plain.size(), check.Units()[0].plainLength);
            const auto messages = check.Messages();
            ASSERT_EQ(g.payload == 0 ? 0u : 1u, messages.size());
            if (g.payload == 1) {
                EXPECT_EQ(wirecheck::kPdAck, messages[0].command);
                EXPECT_EQ(0x01020304u, messages[0].pdId);
            } else if (g.payload == 2) {
                EXPECT_EQ(wirecheck::kDbid, messages[0].command);
                EXPECT_EQ(0x11223344u, messages[0].value);
                EXPECT_EQ(1, messages[0].isNew);
            }
        }
        // Under another password the block does not decode.
        const CWireCheck wrong = Decode(EFlow::ServerToHandset, kPasswords[(g.password + 1) % 5], golden, ELink::Raw);
        EXPECT_FALSE(wrong.Faults().empty());
    }
    // Crc32 applies no final inversion, so inverting its result from start 0xFFFFFFFF must give
    // the standard CRC-32 check value of "123456789".
    EXPECT_EQ(0xCBF43926u, ~wirecheck::Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9, 0xFFFFFFFFu));
}

// Each case builds a stream with one defect and expects the checker's text for it among the
// faults; edited changes bytes of a valid frame, while block frames a bad message correctly so
// only the message is wrong.
TEST(WireCheck, BrokenFramesAndMessagesAreNamed)
{
    const std::string pw = "secret";
    const Bytes good = ServerFrame(pw, Payload(1));
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* fault;
    };
    // Returns a maker that copies the valid frame and applies the edit each time it runs.
    auto edited = [&](std::function<void(Bytes&)> edit) {
        return [=] {
            Bytes b = good;
            edit(b);
            return b;
        };
    };
    auto block = [&](std::function<Bytes()> plain) { return [=] { return ServerFrame(pw, plain()); }; };
    // The size cases start from the 40-byte Descriptor: popping one byte leaves 39, resizing pads
    // with zeros to 42 or 48, and the ADD ACK with result 1000 names a 4-byte payload it never
    // carries.
    const Case cases[] = {
        {"header CRC", edited([](Bytes& b) { b[8] ^= 1; }), "wrong header CRC"},
        {"body CRC", edited([](Bytes& b) { b[30] ^= 1; }), "wrong body CRC"},
        {"sender byte",
         [&] { return wirecheck::EncodeDataMessage(wirecheck::ToWindows1252(pw), "K7v#Rq2m!Xp9@Lz", 0, Payload(1)); },
         "sender byte 0"},
        {"cut short", edited([](Bytes& b) { b.pop_back(); }), "stream ends inside a unit"},
        {"wrong key", [&] { return ServerFrame("other", Payload(1)); }, "does not decrypt"},
        {"N beyond the cipher text", edited([](Bytes& b) { b[16] = 200; const uint32_t c = wirecheck::Crc32(b.data() + 16, b.size() - 16);
                                                            // The CRC of bytes 16 onward is recomputed into
                                                            // bytes 12 to 15 after byte 16 is set to 200, so the
                                                            // body CRC still holds and the checker reaches the
                                                            // length it must reject.
                                                            std::memcpy(b.data() + 12, &c, 4); }), "does not match"},
        {"DELETE of 39 bytes", block([] { Bytes d = Descriptor(1, 5, 6, 7, 0, 3, 0); d.pop_back(); return Framed(d); }),
         "DELETE of 39 bytes"},
        {"UPDATE READ of 42 bytes", block([] { Bytes d = Descriptor(3, 5, 6, 7, 0, 2, 2); d.resize(42); return Framed(d); }),
         "UPDATE READ of 42 bytes"},
        {"DELETE ACK of 48 bytes", block([] { Bytes d = Descriptor(6, 5, 6, 7, 0, 3, 0); d.resize(48); return Framed(d); }),
         "DELETE ACK of 48 bytes"},
        {"ADD ACK payload length", block([] { Bytes d = Descriptor(5, 5, 6, 7, 0, 1, 0); Put32(d, 1000); Put32(d, 4);
                                              return Framed(d); }), "payload length 4"},
        {"GET ACK body without 1000", block([] { Bytes d = Descriptor(9, 5, 6, 7, 6, 4, 0); Put32(d, 0); Put32(d, 1);
                                                 Put32(d, 1005); Put32(d, 6); return Framed(d); }), "a body with result 1005"},
        {"item version 5", block([] { Bytes d = Descriptor(0, 5, 0xFFFFFFFF, 7, 0, 1, 0); Put32(d, 5); return Framed(d); }),
         "version 5"},
        {"ADD with UNDEF id", block([] { Bytes d = Descriptor(0, 0xFFFFFFFF, 0xFFFFFFFF, 7, 0, 1, 0); Put32(d, 6);
                                         return Framed(d); }), "UNDEF"},
        {"PD without data", block([] { Bytes d; Put32(d, 10); Put32(d, 1); Put32(d, 100); Put32(d, 0); return Framed(d); }),
         "PD without data"},
        {"INIT ACK length", block([] { Bytes d; Put32(d, 16); Put32(d, 2); d.resize(48); return Framed(d); }),
         "2 pairs need 52"},
        {"DBID new flag", block([] { Bytes d; Put32(d, 13); Put32(d, 1); d.push_back(2); return Framed(d); }),
         "new flag 2"},
        {"unknown command", block([] { Bytes d; Put32(d, 17); Put32(d, 0); return Framed(d); }), "unknown command id 17"},
        {"message past the end", block([] { Bytes d = Framed(Payload(1)); d[0] = 40; return d; }),
         "runs past the block's end"},
    };
    // Every case is decoded as raw server-to-handset traffic under the same password.
    for (const Case& c : cases) {
        const CWireCheck check = Decode(EFlow::ServerToHandset, pw, c.make(), ELink::Raw);
        EXPECT_NE(std::string::npos, Joined(check.Faults()).find(c.fault)) << c.name << "\n" << check.Describe();
    }
    // Exact sizes are accepted: INIT ACK with two pairs (52), UPDATE WHOLE ACK of 44.
    Bytes init;
    Put32(init, 16);
    Put32(init, 2);
    init.resize(52);
    Bytes uwAck = Descriptor(7, 5, 6, 7, 1, 2, 0);
    Put32(uwAck, 1000);
    Bytes both = Framed(init);
    const Bytes second = Framed(uwAck);
    both.insert(both.end(), second.begin(), second.end());
    const CWireCheck ok = Decode(EFlow::ServerToHandset, pw, ServerFrame(pw, both), ELink::Raw);
    EXPECT_TRUE(ok.Faults().empty()) << ok.Describe();
    ASSERT_EQ(2u, ok.Messages().size());
    EXPECT_EQ(2u, ok.Messages()[0].pairs.size());
}

// One server-to-handset HTTP stream holds six answers; it is cut at every position from 0 to its
// full length and fed in two parts, and each cut must give the same six units.
TEST(WireCheck, HttpAnswersDecodeTheSameAtEverySplit)
{
    const std::string pw = "secret";
    const Bytes connected = FromHex("0002000000000000");
    const Bytes frame = ServerFrame(pw, Payload(1));
    std::string s = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    Bytes stream(s.begin(), s.end());
    auto add = [&](const std::string& text) { stream.insert(stream.end(), text.begin(), text.end()); };
    auto addBytes = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
    // Two chunks: the status and the first bytes of the frame, then the rest.
    char size[16];
    // The first chunk holds the 8 status bytes and the frame's first 5 bytes, so its size is 13,
    // written as lowercase hex "d".
    std::snprintf(size, sizeof(size), "%zx\r\n", connected.size() + 5);
    add(size);
    addBytes(connected);
    addBytes(Bytes(frame.begin(), frame.begin() + 5));
    // The leading CRLF closes the first chunk; the second size is written in uppercase hex, so
    // both letter cases are read.
    std::snprintf(size, sizeof(size), "\r\n%zX\r\n", frame.size() - 5);
    add(size);
    addBytes(Bytes(frame.begin() + 5, frame.end()));
    add("\r\n0\r\n\r\n");
    // Then follow a 204 without body, the whole frame under Content-Length, a 500 whose reason is
    // the code 4011 and a 302 whose Location names the host.
    add("HTTP/1.1 204 No Content\r\n\r\n");
    add("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(frame.size()) +
        "\r\n\r\n");
    addBytes(frame);
    add("HTTP/1.1 500 4011\r\nContent-Length: 0\r\n\r\n");
    add("HTTP/1.1 302 Found\r\nLocation: other.example:444\r\nContent-Length: 0\r\n\r\n");
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        wirecheck::SOptions o;
        o.password = pw;
        o.link = ELink::Http;
        CWireCheck check(EFlow::ServerToHandset, o);
        check.Feed(stream.data(), cut);
        check.Feed(stream.data() + cut, stream.size() - cut);
        check.Finish();
        ASSERT_TRUE(check.Faults().empty()) << cut << "\n" << check.Describe();
        const auto& u = check.Units();
        ASSERT_EQ(6u, u.size()) << cut << "\n" << check.Describe();
        EXPECT_EQ(EUnit::Status, u[0].kind);
        EXPECT_EQ(EUnit::Data, u[1].kind);
        EXPECT_EQ(1u, u[1].messages.size());
        EXPECT_EQ(EUnit::HttpEmpty, u[2].kind);
        EXPECT_EQ(EUnit::Data, u[3].kind);
        EXPECT_EQ(4011, u[4].code);
        EXPECT_EQ("other.example:444", u[5].host);
    }
    // Heads the handset's proxies or reader would misread.
    struct Bad {
        std::string text;
        const char* fault;
    };
    // Each bad answer is decoded alone and must be reported with the text beside it.
    const std::string frameText(frame.begin(), frame.end());
    const Bad bad[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Note: chunked\r\nContent-Length: " +
             std::to_string(frame.size()) + "\r\n\r\n" + frameText,
         "contains \"chunked\""},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n", "without an MTP message"},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(frame.size()) + "\r\n\r\n" +
             frameText,
         "Content-Type"},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 9\r\n\r\n" + frameText.substr(0, 9),
         "ends inside an MTP unit"},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", "is not a code"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "status 404"},
    };
    for (const Bad& b : bad) {
        const CWireCheck check = Decode(EFlow::ServerToHandset, pw, Bytes(b.text.begin(), b.text.end()), ELink::Http);
        EXPECT_NE(std::string::npos, Joined(check.Faults()).find(b.fault)) << b.text << "\n" << check.Describe();
    }
}

// The same handset traffic, raw and inside HTTP requests, must decode alike, and Decode's default
// ELink::Unknown makes the checker detect the link type from the bytes.
TEST(WireCheck, HandsetStreamsRawAndInHttpRequests)
{
    const Bytes login = FromHex(kGoldenLogin);
    // The handset's message uses sender byte 0 and holds one UPDATE READ: a 40-byte descriptor
    // plus one zero byte, with remote id 2199023255553, that is 2^41 + 1, which needs more than 32
    // bits.
    const Bytes data = wirecheck::EncodeDataMessage(wirecheck::ToWindows1252(kstest::kPassword), "K7v#Rq2m!Xp9@Lz", 0,
                                                    Framed([] {
                                                        Bytes d = Descriptor(3, 9, 2199023255553ull, 4, 0, 2, 2);
                                                        d.push_back(0);
                                                        return d;
                                                    }()));
    const Bytes keepAlive = FromHex("00030000");
    const Bytes soft = FromHex("00040000");

    Bytes raw = login;
    for (const Bytes* b : {&data, &keepAlive, &soft})
        raw.insert(raw.end(), b->begin(), b->end());
    // The HTTP form carries the login and the data message in one POST body, followed by a GET
    // without body.
    std::string post = "POST /cgi-bin/hovra HTTP/1.1\r\nHost: h:443\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Length: " + std::to_string(login.size() + data.size()) + "\r\n\r\n";
    Bytes http(post.begin(), post.end());
    http.insert(http.end(), login.begin(), login.end());
    http.insert(http.end(), data.begin(), data.end());
    const std::string get = "GET http://h:443/docs/hovra.oct HTTP/1.0\r\nPragma: no-cache\r\n\r\n";
    http.insert(http.end(), get.begin(), get.end());

    for (const Bytes* stream : {&raw, &http}) {
        const CWireCheck check = Decode(EFlow::HandsetToServer, kstest::kPassword, *stream);
        EXPECT_TRUE(check.Faults().empty()) << check.Describe();
        EXPECT_EQ(stream == &raw ? ELink::Raw : ELink::Http, check.Link());
        const auto& u = check.Units();
        // The first three units are the login, the data message and the keep-alive; the login must
        // show the user, account type 2 and a digest that matches the password.
        ASSERT_GE(u.size(), 3u) << check.Describe();
        EXPECT_EQ(EUnit::Login, u[0].kind);
        EXPECT_EQ(kstest::kUser, u[0].user);
        EXPECT_EQ(2, u[0].accountType);
        EXPECT_TRUE(u[0].digestOk);
        ASSERT_EQ(1u, u[1].messages.size());
        EXPECT_EQ(wirecheck::kUpdateRead, u[1].messages[0].command);
        EXPECT_EQ(2199023255553ull, u[1].messages[0].descr.remote);
        EXPECT_EQ(EUnit::KeepAlive, u[2].kind);
    }
    // Another password: the digest does not match and the data does not decode.
    const CWireCheck other = Decode(EFlow::HandsetToServer, "P\xc3\xa4ssw\xc3\xb6rd", raw);
    EXPECT_FALSE(other.Units()[0].digestOk);
    EXPECT_FALSE(other.Faults().empty());
    // Login blocks the server must refuse are faults of the handset's side.
    Bytes tail = login;
    tail.back() = 1;
    EXPECT_NE(std::string::npos, Joined(Decode(EFlow::HandsetToServer, kstest::kPassword, tail).Faults()).find("tail"));
    Bytes foreign = login;
    foreign[5] = '-';
    EXPECT_NE(std::string::npos,
              Joined(Decode(EFlow::HandsetToServer, kstest::kPassword, foreign).Faults()).find("outside the alphabet"));
    const std::string connect = "CONNECT h:443 HTTP/1.1\r\n\r\n";
    EXPECT_NE(std::string::npos, Joined(Decode(EFlow::HandsetToServer, "", Bytes(connect.begin(), connect.end())).Faults())
                                     .find("starts neither"));
}

// ----- the server's traffic through the relay -----

namespace {

void MakeMaildir(const std::string& path)
{
    for (const char* sub : {"", "/cur", "/new", "/tmp"})
        fs::create_directories(path + sub);
}

// Writes a small mail whose Date lies ageSeconds in the past, with a Message-ID built from the
// subject and a UTF-8 plain-text Content-Type.
void WriteMessage(const std::string& path, const std::string& subject, int ageSeconds)
{
    const time_t t = ::time(nullptr) - ageSeconds;
    tm u{};
    ::gmtime_r(&t, &u);
    char date[64];
    std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S +0000", &u);
    std::ofstream(path, std::ios::binary) << "From: bob@example.com\r\nTo: anna@example.com\r\nSubject: " << subject
                                          << "\r\nDate: " << date << "\r\nMessage-ID: <" << subject
                                          << "@x>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n";
}

// One command the handset read: its id and, for ADD only, the local and remote ids; other commands
// keep 0 there, so they compare by command alone.
struct SGot {
    uint32_t command;
    uint64_t local, remote;
    bool operator==(const SGot&) const = default;
};

}  // namespace

class ServerWire : public ::testing::TestWithParam<bool> {};

// Runs a real sync through the relay, raw or over HTTP as the parameter says, then checks that
// both directions decoded cleanly, the server's handshake messages and that the handset's reads
// appear on the wire in order.
TEST_P(ServerWire, SyncTrafficIsWellFormedBothWaysAndMatchesWhatTheHandsetRead)
{
    const bool http = GetParam();
    // The callback creates the account's maildir with two mails before the server starts.
    CServerHarness h([](kserver::ServerConfig& c) {
        const std::string root = c.accounts[0].maildir;
        MakeMaildir(root);
        WriteMessage(root + "/new/100.a.host", "first", 7200);
        WriteMessage(root + "/cur/200.b.host:2,", "second", 3600);
    });
    wirecheck::SOptions options;
    options.password = kstest::kPassword;
    options.user = kstest::kUser;
    wirecheck::CWireRelay relay(h.Port(), options);
    ASSERT_TRUE(relay.Start());

    std::vector<SGot> got;
    {
        CScriptedHandset handset(relay.Port(), kstest::kUser, kstest::kPassword, http);
        ASSERT_EQ(NTW_INTERFACE_RET_STATUS, handset.Login());
        ASSERT_EQ(1000u, handset.Handshake(7, 0x61, true));
        uint64_t hid = 500;
        uint64_t mailSid = 0;
        size_t mails = 0;
        // Reads until two mail ADDs have arrived, recording every command and acknowledging each
        // ADD with a handset id from 500 up; mailSid keeps the server id of the latest mail.
        while (mails < 2) {
            std::unique_ptr<CFolderTreeCommand> c = handset.Next(5000);
            ASSERT_TRUE(c) << relay.Describe();
            auto* add = dynamic_cast<CFTAddCommand*>(c.get());
            got.push_back({static_cast<uint32_t>(c->GetCommand()), add ? add->m_Descr.Local : 0,
                           add ? add->m_Descr.Remote : 0});
            if (!add)
                continue;
            auto* ack = new CFTAddAckCommand;
            ack->m_Descr = add->ReceivedDescr();
            ack->m_Descr.Local = hid++;
            ack->m_Result = 1000;
            handset.Send(ack);
            if (add->m_Descr.Type == ITEM_TYPE_MAIL) {
                ++mails;
                mailSid = add->m_Descr.Local;
            }
        }
        auto* read = new CFTUpdateReadCommand;
        // hid - 1 is the handset id given to the last ADD, the second mail, since the loop stops
        // right after it; that mail's server id goes in the second field.
        read->m_Descr = ItemDescriptor{hid - 1, mailSid, 900, ITEM_TYPE_MAIL, DB_STATE_UPDATE, CMail::kMailRead};
        handset.Send(read);
        auto ack = handset.Next(5000);
        ASSERT_TRUE(ack);
        got.push_back({static_cast<uint32_t>(ack->GetCommand()), 0, 0});
    }
    // The handset's scope has closed its connection; waiting until the relay sees the close makes
    // both streams complete before they are inspected.
    EXPECT_TRUE(relay.WaitClosed());
    relay.Stop();

    // Exactly one relayed connection, index 0: its first down unit must be status 0, its first up
    // unit a login with a matching digest, and every down unit's http flag must equal the
    // parameter.
    EXPECT_EQ(1u, relay.Connections());
    EXPECT_TRUE(relay.Faults().empty()) << relay.Describe();
    const auto down = relay.Units(0, EFlow::ServerToHandset);
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(EUnit::Status, down[0].kind);
    EXPECT_EQ(0, down[0].status);
    for (const auto& u : down)
        EXPECT_EQ(http, u.http);
    const auto up = relay.Units(0, EFlow::HandsetToServer);
    ASSERT_FALSE(up.empty());
    EXPECT_EQ(EUnit::Login, up[0].kind);
    EXPECT_TRUE(up[0].digestOk);

    // The server's handshake: version PD (32 bytes, flags 0x08000001 at 20),
    // capabilities PD (priority 50, type 12, four zero bytes), INIT CRC right
    // after the DBID ACK 1000.
    const auto messages = relay.Messages(0, EFlow::ServerToHandset);
    bool version = false, caps = false;
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto& m = messages[i];
        if (m.command == wirecheck::kPd && m.pdType == 0) {
            version = true;
            ASSERT_EQ(32u, m.data.size());
            EXPECT_EQ(100u, m.pdPriority);
            // Bytes 20 to 23 of the version PD are 01 00 00 08, the little-endian form of
            // 0x08000001.
            EXPECT_EQ(Bytes({0x01, 0x00, 0x00, 0x08}), Bytes(m.data.begin() + 20, m.data.begin() + 24));
        }
        if (m.command == wirecheck::kPd && m.pdType == 12) {
            caps = true;
            EXPECT_EQ(50u, m.pdPriority);
            EXPECT_EQ(Bytes(4, 0), m.data);
        }
        if (m.command == wirecheck::kDbidAck) {
            EXPECT_EQ(1000u, m.value);
            // Asserts a message follows the DBID ACK before reading it, so a DBID ACK that ends
            // the stream fails instead of indexing past the vector.
            ASSERT_LT(i + 1, messages.size());
            EXPECT_EQ(wirecheck::kInitCrc, messages[i + 1].command);
        }
    }
    EXPECT_TRUE(version);
    EXPECT_TRUE(caps);
    // What the handset read after the handshake is, in order, what the checker
    // decoded from the wire.
    size_t at = 0;
    for (const SGot& g : got) {
        while (at < messages.size() &&
               !(SGot{messages[at].command, messages[at].command == wirecheck::kAdd ? messages[at].descr.local : 0,
                      messages[at].command == wirecheck::kAdd ? messages[at].descr.remote : 0} == g))
            ++at;
        ASSERT_LT(at, messages.size()) << "command " << g.command << " not on the wire\n" << relay.Describe();
        ++at;
    }
}

// Instantiates the test for raw links and for HTTP, naming the cases Raw and Http.
INSTANTIATE_TEST_SUITE_P(Links, ServerWire, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Http" : "Raw"; });
