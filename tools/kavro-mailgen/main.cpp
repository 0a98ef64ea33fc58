// kavro-mailgen MAILDIR [--count N] [--seed S] [--profile anchor|small] [--new]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/kavro-mailgen/MailGen.h"

namespace {

// Parses a whole decimal string into out. Text with trailing characters is refused, and so is a
// leading '-', because strtoull accepts a minus sign and negates the value.
bool Number(const char* text, uint64_t& out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    return *end == 0 && text[0] != '-';
}

// Exit status 2 marks a usage error; --help prints the same text but exits with 0.
int Usage()
{
    std::fprintf(stderr, "usage: kavro-mailgen MAILDIR [--count N] [--seed S] [--profile anchor|small] [--new]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir;
    // Defaults: 100 messages, seed 1, the anchor profile, and files placed into cur/.
    uint64_t count = 100, seed = 1;
    mailgen::Profile profile = mailgen::Profile::Anchor;
    bool intoNew = false;
    // An option whose value is missing at the end falls through to the final else and fails. The
    // first non-option argument is the maildir, and a second one is an error.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--count" && i + 1 < argc) {
            if (!Number(argv[++i], count))
                return Usage();
        } else if (a == "--seed" && i + 1 < argc) {
            if (!Number(argv[++i], seed))
                return Usage();
        } else if (a == "--profile" && i + 1 < argc) {
            const std::string p = argv[++i];
            if (p == "anchor")
                profile = mailgen::Profile::Anchor;
            else if (p == "small")
                profile = mailgen::Profile::Small;
            else
                return Usage();
        } else if (a == "--new") {
            intoNew = true;
        } else if (a == "-h" || a == "--help") {
            Usage();
            return 0;
        } else if (!a.empty() && a[0] != '-' && dir.empty()) {
            dir = a;
        } else {
            return Usage();
        }
    }
    if (dir.empty())
        return Usage();
    std::string error;
    if (!mailgen::WriteMaildir(dir, count, seed, profile, intoNew, error)) {
        std::fprintf(stderr, "kavro-mailgen: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
