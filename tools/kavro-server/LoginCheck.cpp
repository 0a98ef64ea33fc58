/*
 * Parses a login block and checks its password. ParseLoginBlock validates the fixed layout,
 * decodes the user text (two characters per byte) from Windows-1252 into UTF-8, and copies out the
 * challenge and digest. CheckLoginPassword recomputes an MD5 digest over the encoded user, the
 * challenge and the password, encoded the same way by EncodeLoginText, and compares it with the
 * one received.
 */
#include "tools/kavro-server/LoginCheck.h"

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace kserver {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int AlphabetIndex(char c)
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
    return -1;
}

// Unconvertible characters become "?", and a failed conversion yields an empty string.
std::string Convert(const std::string& text, const char* to, const char* from)
{
    gsize written = 0;
    char* out = g_convert_with_fallback(text.data(), static_cast<gssize>(text.size()), to, from, "?", nullptr,
                                        &written, nullptr);
    if (!out)
        return std::string();
    std::string result(out, written);
    g_free(out);
    return result;
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

LoginParse ParseLoginBlock(const uint8_t* data, size_t n, LoginBlock& out)
{
    if (n < kLoginPrefix)
        return LoginParse::NeedMore;
    if (data[0] != 0 || data[1] != 0 || data[2] != 0)
        return LoginParse::Bad;
    const size_t length = data[4];
    // Each byte of the user text takes two characters, so the length must be even.
    if (length > kLoginMaxText || length % 2 != 0)
        return LoginParse::Bad;
    const size_t total = kLoginPrefix + length + kLoginChallenge + kLoginDigest + kLoginTail;
    if (n < total)
        return LoginParse::NeedMore;
    const uint8_t* text = data + kLoginPrefix;
    std::string ansi;
    for (size_t i = 0; i < length; i += 2) {
        const int hi = AlphabetIndex(static_cast<char>(text[i]));
        const int lo = AlphabetIndex(static_cast<char>(text[i + 1]));
        // The two characters give the byte value hi * 64 + lo, so hi must be 0 to 3 for the result
        // to fit in a byte. For example, "BB" decodes to 1 * 64 + 1 = 65.
        if (hi < 0 || lo < 0 || hi > 3)
            return LoginParse::Bad;
        ansi += static_cast<char>(hi * 64 + lo);
    }
    // Four zero bytes must follow the digest.
    const uint8_t* tail = text + length + kLoginChallenge + kLoginDigest;
    if (tail[0] != 0 || tail[1] != 0 || tail[2] != 0 || tail[3] != 0)
        return LoginParse::Bad;
    out.accountType = data[3];
    out.encodedUser.assign(reinterpret_cast<const char*>(text), length);
    out.user = Convert(ansi, "UTF-8", "WINDOWS-1252");
    std::memcpy(out.challenge, text + length, kLoginChallenge);
    std::memcpy(out.digest, text + length + kLoginChallenge, kLoginDigest);
    out.size = total;
    return LoginParse::Complete;
}

std::string EncodeLoginText(const std::string& utf8)
{
    const std::string ansi = Convert(utf8, "WINDOWS-1252", "UTF-8");
    std::string out;
    for (unsigned char b : ansi) {
        // Stops before exceeding kLoginMaxText, so a long password is hashed truncated, matching
        // the cap ParseLoginBlock puts on the user text.
        if (out.size() + 2 > kLoginMaxText)
            break;
        out += kAlphabet[b / 64];
        out += kAlphabet[b % 64];
    }
    return out;
}

bool CheckLoginPassword(const LoginBlock& block, const std::string& password)
{
    std::string encoded = EncodeLoginText(password);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The digest covers the encoded user text as received, then the challenge, then the encoded
    // password. Any OpenSSL failure, or a digest size other than kLoginDigest, counts as no match.
    const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx.get(), block.encodedUser.data(), block.encodedUser.size()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), block.challenge, kLoginChallenge) == 1 &&
                    EVP_DigestUpdate(ctx.get(), encoded.data(), encoded.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), digest, &size) == 1 && size == kLoginDigest;
    // The encoded password and the digest buffer are wiped once used. CRYPTO_memcmp compares
    // without stopping at the first differing byte.
    OPENSSL_cleanse(encoded.data(), encoded.size());
    const bool match = ok && CRYPTO_memcmp(digest, block.digest, kLoginDigest) == 0;
    OPENSSL_cleanse(digest, sizeof(digest));
    return match;
}

}  // namespace kserver
