// The server's own login block reader and credential check.
#include <gtest/gtest.h>

#include <cstring>

#include "ServerHarness.h"
#include "tools/kavro-server/LoginCheck.h"

using kstest::Bytes;
using kstest::FromHex;

namespace {

// Made outside this code base (python3): user "anna@example.com", password
// "Pässwörd€" in Windows-1252, each byte as two Base64-alphabet characters,
// challenge 10..1f, digest hashlib.md5(user || challenge || password), type 2.
const char kGoldenLogin[] =
    "000000022042684275427542684241426c42344268427442774273426c4175426a42764274101112131415161718191a1b1c1d1e1f"
    "a64e7b5aa976f5961fe24c94afb94edc00000000";

TEST(LoginCheck, GoldenBlockParsesAndMatchesItsPassword)
{
    const Bytes block = FromHex(kGoldenLogin);
    kserver::LoginBlock login;
    // Complete needs every byte of the block; login.size then reports how many bytes the parse
    // used, here all of them.
    ASSERT_EQ(kserver::LoginParse::Complete, kserver::ParseLoginBlock(block.data(), block.size(), login));
    EXPECT_EQ("anna@example.com", login.user);
    EXPECT_EQ(2, login.accountType);
    EXPECT_EQ(block.size(), login.size);
    EXPECT_EQ(0x10, login.challenge[0]);
    EXPECT_TRUE(kserver::CheckLoginPassword(login, kstest::kPassword));
    // The password without its last character must fail, so the check covers the whole text and
    // not just a prefix of it.
    EXPECT_FALSE(kserver::CheckLoginPassword(login, "P\xc3\xa4ssw\xc3\xb6rd"));
    EXPECT_FALSE(kserver::CheckLoginPassword(login, ""));
    // The encoded form of kPassword is fixed here, so any change to the encoding shows up at once.
    EXPECT_EQ("BQWfNsDsD9V4SkXoNF", kserver::EncodeLoginText(kstest::kPassword));
}

TEST(LoginCheck, EveryPrefixOfTheBlockNeedsMore)
{
    const Bytes block = FromHex(kGoldenLogin);
    // Every shorter length, zero included, must ask for more and never report Bad or Complete, so
    // a block that arrives split across reads is never refused early.
    for (size_t n = 0; n < block.size(); ++n) {
        kserver::LoginBlock login;
        EXPECT_EQ(kserver::LoginParse::NeedMore, kserver::ParseLoginBlock(block.data(), n, login)) << n;
    }
}

TEST(LoginCheck, MalformedBlocksAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
    };
    // Each edit breaks one rule of the golden block, and the edits show its layout: bytes 0 and 1
    // must be zero, byte 4 counts the text's characters starting at byte 5, 36 bytes follow the
    // text, and the last four must be zero. The over-long case pads to the size a 102-character
    // text needs and zeroes the tail, so only the length is wrong; 'E' is in the alphabet but its
    // value 4 is too high for a first character.
    const Case cases[] = {
        {"nonzero sender", [](Bytes& b) { b[0] = 1; }},
        {"nonzero byte 1", [](Bytes& b) { b[1] = 1; }},
        {"odd length", [](Bytes& b) { b[4] = 31; }},
        {"length above 100", [](Bytes& b) { b[4] = 102; b.resize(5 + 102 + 36, 'A'); std::memset(b.data() + b.size() - 4, 0, 4); }},
        {"character outside the alphabet", [](Bytes& b) { b[5] = '-'; }},
        {"first character above 3", [](Bytes& b) { b[5] = 'E'; }},
        {"nonzero tail", [](Bytes& b) { b.back() = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block = FromHex(kGoldenLogin);
        c.edit(block);
        kserver::LoginBlock login;
        EXPECT_EQ(kserver::LoginParse::Bad, kserver::ParseLoginBlock(block.data(), block.size(), login));
    }
}

TEST(LoginCheck, LongPasswordsAreCutAtOneHundredCharacters)
{
    // Two characters per byte cap the text at 100 characters, so 80 bytes are cut to their first
    // 50 and encode exactly as 50 bytes do.
    const std::string encoded = kserver::EncodeLoginText(std::string(80, 'x'));
    EXPECT_EQ(100u, encoded.size());
    EXPECT_EQ(encoded, kserver::EncodeLoginText(std::string(50, 'x')));
}

}  // namespace
