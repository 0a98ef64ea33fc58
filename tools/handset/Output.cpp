/*
 * Writes command results either as "key: value" text or as one JSON document, chosen by g_json,
 * and converts entry ids between raw bytes and hex. Record keeps each value already JSON-encoded
 * by JsonString, and Json joins those values into an object. The text printers turn string values
 * back into plain text with Unquote.
 */
#include "tools/handset/Output.h"

#include <cstdio>

namespace handset {

bool g_json = false;

// Writes the message to stderr and returns 1, the failure exit code that command functions pass
// straight back.
int Fail(const std::string& why)
{
    std::fprintf(stderr, "handset: %s\n", why.c_str());
    return 1;
}

std::string JsonString(const std::string& s)
{
    std::string o = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                o += buf;
            } else {
                o.push_back(static_cast<char>(c));
            }
        }
    }
    return o + "\"";
}

// A flat record printed as "key: value" lines or as a JSON object.

std::string Record::Json() const
{
    std::string o = "{";
    for (size_t i = 0; i < fields.size(); ++i)
        o += (i ? ", " : "") + JsonString(fields[i].first) + ": " + fields[i].second;
    return o + "}";
}

// A value that does not start with a quote, such as a number from Record::Number, comes back
// unchanged. After a backslash only the next character is kept, and n, r and t map back to their
// control characters.
std::string Unquote(const std::string& jsonValue)
{
    if (jsonValue.size() < 2 || jsonValue[0] != '"')
        return jsonValue;
    std::string o;
    for (size_t i = 1; i + 1 < jsonValue.size(); ++i) {
        // The bound i + 2 < size means the closing quote is never taken as an escaped character.
        if (jsonValue[i] == '\\' && i + 2 < jsonValue.size()) {
            const char n = jsonValue[++i];
            o.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n);
        } else {
            o.push_back(jsonValue[i]);
        }
    }
    return o;
}

// Prints records: text lines indented under `title`, or {"title": [...]}.
void PrintList(const std::string& title, const std::vector<Record>& records)
{
    if (g_json) {
        std::printf("{%s: [", JsonString(title).c_str());
        for (size_t i = 0; i < records.size(); ++i)
            std::printf("%s%s", i ? ", " : "", records[i].Json().c_str());
        std::printf("]}\n");
        return;
    }
    std::printf("%s: %zu\n", title.c_str(), records.size());
    for (const auto& r : records) {
        std::printf("-\n");
        for (const auto& f : r.fields)
            std::printf("  %s: %s\n", f.first.c_str(), Unquote(f.second).c_str());
    }
}

void PrintRecord(const Record& r)
{
    if (g_json) {
        std::printf("%s\n", r.Json().c_str());
        return;
    }
    for (const auto& f : r.fields)
        std::printf("%s: %s\n", f.first.c_str(), Unquote(f.second).c_str());
}

// Gives two lowercase digits per byte, high nibble first: the bytes 0x0a 0xff give "0aff".
std::string Hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : bytes) {
        o.push_back(d[c >> 4]);
        o.push_back(d[c & 15]);
    }
    return o;
}

// Both letter cases are accepted. On failure *out may still hold the bytes decoded before the bad
// pair.
bool Unhex(const std::string& hex, std::string* out)
{
    if (hex.empty() || hex.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto v = [](char c) {
            return c >= '0' && c <= '9' ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        const int hi = v(hex[i]), lo = v(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

}  // namespace handset
