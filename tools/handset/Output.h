// Output of the handset simulator: readable "key: value" text by default, one JSON
// document with --json, so that tests can parse either. Also the hex form of entry ids.
#pragma once

#include <string>
#include <vector>

namespace handset {

// Set by --json before any command runs.
extern bool g_json;

// Prints "handset: why" to stderr; returns the "failed" exit code 1.
int Fail(const std::string& why);
// Prints the usage text to stderr; returns the "bad command line" exit code 2.
int Usage();

std::string JsonString(const std::string& s);
// The text a JSON string value stands for (only what JsonString writes).
std::string Unquote(const std::string& jsonValue);

// A flat record printed as "key: value" lines or as a JSON object. Values are kept
// in their JSON form.
struct Record {
    std::vector<std::pair<std::string, std::string>> fields;
    void Text(const std::string& k, const std::string& v) { fields.push_back({k, JsonString(v)}); }
    void Number(const std::string& k, unsigned long long v) { fields.push_back({k, std::to_string(v)}); }
    void SignedNumber(const std::string& k, long long v) { fields.push_back({k, std::to_string(v)}); }
    std::string Json() const;
};

// Records as text lines indented under `title` (with the count), or {"title": [...]}.
void PrintList(const std::string& title, const std::vector<Record>& records);
void PrintRecord(const Record& r);

std::string Hex(const std::string& bytes);
// False for an empty or odd-length text or a non-hex digit.
bool Unhex(const std::string& hex, std::string* out);

}  // namespace handset
