// The deterministic mail generator: RFC 5322 messages for a Maildir, the same bytes
// for the same arguments on every machine. It uses its own PRNG (SplitMix64) and its
// own mapping to ranges (the standard library's distributions differ between
// implementations); file names come from the seed and the index only.
//
// Profile "anchor" (the benchmark's reference set): plain-text bodies of 1-8 KB of
// Zipf-weighted words, two Received: headers, senders from a pool, Date in
// 2025-2026, about a third replies (In-Reply-To/References to earlier messages),
// some RFC 2047 subjects, 9.3 % multipart/mixed with one 20-60 KB binary attachment
// (base64), flags 70 % S, 10 % RS, 3 % F, the rest none; LF line ends.
// Profile "small" (demo, tests) adds HTML alternatives, an inline image, a
// message/rfc822 part and a subfolder ".Archive".
// Every message has a distinct (topmost Received: second, subject) pair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mailgen {

enum class Profile { Anchor, Small };

class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : m_state(seed) {}
    uint64_t Next();
    // Uniform in [0, n) by rejection (no modulo bias); n > 0.
    uint64_t Below(uint64_t n);
    // Uniform in [0, 1) with 53 bits.
    double Unit();

private:
    uint64_t m_state;
};

struct Message {
    std::string folder;    // "" for the root (Inbox), ".Archive" for the subfolder
    std::string fileName;  // without the flag suffix
    std::string flags;     // "", "S", "RS", "F"
    std::string text;      // the whole message, LF line ends
    bool multipart = false;
};

// Message `index` (0-based) of the set `seed`.
Message Generate(uint64_t seed, uint64_t index, Profile profile);

// Writes `count` messages into `maildir` (cur/ with flags, or new/ without);
// creates cur/, new/, tmp/ (and the subfolder for "small"). Each file is written
// into tmp/ and renamed. False with `error` on a write failure.
bool WriteMaildir(const std::string& maildir, uint64_t count, uint64_t seed, Profile profile, bool intoNew,
                  std::string& error);

}  // namespace mailgen
