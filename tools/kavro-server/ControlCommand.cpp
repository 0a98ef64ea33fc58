/*
 * Turns one command line into a ControlAction. Trailing CR and spaces are dropped, an optional
 * trailing " user U" is split off into out.user, and the rest is split at its first space into
 * verb and argument. Argument-free verbs come from a small table; each other verb checks its
 * argument with the local number, hex or host parser and fills number, text or bytes. On failure,
 * error is set and false returned, and out may already hold the chosen kind.
 */
#include "tools/kavro-server/ControlCommand.h"

#include <cerrno>
#include <cstdlib>

namespace kserver {

namespace {

// Digits only and at most 20 characters, the length of UINT64_MAX. errno catches 20-digit values
// above that limit, and max caps the rest; for example, "65536" fails with max 65535. Leading
// zeros are accepted.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > max)
        return false;
    out = v;
    return true;
}

// Reads pairs of hex digits, high nibble first, in either case: "0aFF" gives 0x0A, 0xFF. On a bad
// digit, false is returned and the bytes before it stay in out.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = text[j];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return false;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// A host name or IPv4 address of letters, digits, '-' and '.', optionally :PORT.
bool IsHostTarget(const std::string& t)
{
    // Only the first colon splits, so a second colon makes the port non-numeric and it fails.
    // "host:" fails because an empty port is refused, and port 0 is refused too.
    const size_t colon = t.find(':');
    const std::string host = t.substr(0, colon);
    if (host.empty() || host.size() > 253 || host.find_first_not_of(
                                                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
                                                 std::string::npos)
        return false;
    if (colon == std::string::npos)
        return true;
    uint64_t port = 0;
    return ParseNumber(t.substr(colon + 1), 65535, port) && port > 0;
}

}  // namespace

bool ParseControlCommand(const std::string& input, ControlAction& out, std::string& error)
{
    std::string line = input;
    // Trimming first means that "push user " becomes "push user" and is not taken as a target with
    // an empty name.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    out = ControlAction{};
    // A trailing "user U" aims the action.
    const size_t userAt = line.rfind(" user ");
    // The suffix is only split off when the name has no further space: "push user alice" aims push
    // at alice, while "kick user a b" keeps every word as the kick text.
    if (userAt != std::string::npos && line.find(' ', userAt + 6) == std::string::npos) {
        out.user = line.substr(userAt + 6);
        line.resize(userAt);
    }
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    // The argument is everything after the first space, spaces included, so kick and password
    // texts may contain spaces.
    const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    struct Plain {
        const char* verb;
        ControlKind kind;
    };
    // Verbs that take no argument; any text after them is an error.
    static const Plain kPlain[] = {{"push", ControlKind::Push},
                                   {"drop", ControlKind::Drop},
                                   {"reset", ControlKind::Reset},
                                   {"wipe", ControlKind::Wipe}};
    for (const Plain& p : kPlain) {
        if (verb != p.verb)
            continue;
        if (!arg.empty()) {
            error = verb + " takes no argument";
            return false;
        }
        out.kind = p.kind;
        return true;
    }
    if (verb == "error") {
        out.kind = ControlKind::Error;
        if (!ParseNumber(arg, 0xFFFF, out.number)) {
            error = "error needs a code 0..65535";
            return false;
        }
        return true;
    }
    if (verb == "status") {
        out.kind = ControlKind::Status;
        if (arg != "0" && arg != "1") {
            error = "status needs 0 or 1";
            return false;
        }
        out.number = arg == "1" ? 1 : 0;
        return true;
    }
    if (verb == "redirect") {
        out.kind = ControlKind::Redirect;
        if (!IsHostTarget(arg)) {
            error = "redirect needs HOST[:PORT]";
            return false;
        }
        out.text = arg;
        return true;
    }
    if (verb == "password") {
        out.kind = ControlKind::Password;
        // Any text, including none, is accepted as the password.
        out.text = arg;
        return true;
    }
    if (verb == "kick") {
        out.kind = ControlKind::Kick;
        if (arg.empty()) {
            error = "kick needs a text";
            return false;
        }
        out.text = arg;
        return true;
    }
    if (verb == "send-block" || verb == "send-raw") {
        out.kind = verb == "send-block" ? ControlKind::SendBlock : ControlKind::SendRaw;
        if (!ParseHex(arg, out.bytes)) {
            error = verb + " needs hexadecimal bytes";
            return false;
        }
        return true;
    }
    if (verb == "delay-acks") {
        out.kind = ControlKind::DelayAcks;
        // At most 3600000 ms, which is one hour.
        if (!ParseNumber(arg, 3600000, out.number)) {
            error = "delay-acks needs milliseconds";
            return false;
        }
        return true;
    }
    if (verb == "reject-login") {
        out.kind = ControlKind::RejectLogin;
        if (arg != "on" && arg != "off") {
            error = "reject-login needs on or off";
            return false;
        }
        out.number = arg == "on" ? 1 : 0;
        return true;
    }
    if (verb == "read" || verb == "unread" || verb == "delete") {
        out.kind = verb == "read" ? ControlKind::Read : verb == "unread" ? ControlKind::Unread : ControlKind::Delete;
        // Server ids may be any 64-bit value.
        if (!ParseNumber(arg, UINT64_MAX, out.number)) {
            error = verb + " needs a server id";
            return false;
        }
        return true;
    }
    error = "unknown command: " + verb;
    return false;
}

}  // namespace kserver
