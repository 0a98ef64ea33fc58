// The server's reader of the handset's login block and its credential check,
// written independently of the client's builder so that a fault in one does not
// pass unseen through the other.
//
// Login block (all bytes as sent):
//   0      1  sender: 0 (a handset)
//   1      2  0, 0
//   3      1  account type (only logged)
//   4      1  L: length of the encoded user, at most 100, even
//   5      L  encoded user: each byte of the Windows-1252 user name as two
//             characters of the Base64 alphabet, byte / 64 then byte % 64
//   5+L   16  challenge (the client's choice)
//   21+L  16  MD5(encoded user || challenge || encoded password)
//   37+L   4  zero
// The password is encoded like the user, from its Windows-1252 form, cut at 100
// characters (50 bytes).
//
// Threads: re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kserver {

constexpr size_t kLoginPrefix = 5;
constexpr size_t kLoginMaxText = 100;
constexpr size_t kLoginChallenge = 16;
constexpr size_t kLoginDigest = 16;
constexpr size_t kLoginTail = 4;
constexpr size_t kLoginMaxBlock = kLoginPrefix + kLoginMaxText + kLoginChallenge + kLoginDigest + kLoginTail;

enum class LoginParse {
    NeedMore,   // fewer bytes than the block needs
    Bad,        // not a valid block (the same answer as a wrong password)
    Complete,
};

struct LoginBlock {
    uint8_t accountType = 0;
    std::string encodedUser;   // as sent
    std::string user;          // decoded, converted from Windows-1252 to UTF-8
    uint8_t challenge[kLoginChallenge] = {};
    uint8_t digest[kLoginDigest] = {};
    size_t size = 0;           // bytes of the block
};

// Reads a login block from the first `n` bytes of `data`. Bad: byte 0..2 not
// 0, L above 100 or odd, a character outside the alphabet, a non-zero tail.
LoginParse ParseLoginBlock(const uint8_t* data, size_t n, LoginBlock& out);

// The login text of a UTF-8 string: Windows-1252 bytes (characters it lacks
// become '?'), two alphabet characters a byte, cut at 100 characters.
std::string EncodeLoginText(const std::string& utf8);

// True when the block's digest is the one `password` (UTF-8) gives; compared in
// constant time. False also when the digest cannot be computed.
bool CheckLoginPassword(const LoginBlock& block, const std::string& password);

}  // namespace kserver
