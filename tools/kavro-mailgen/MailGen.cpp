/*
 * Builds synthetic RFC 5322 messages and stores them as Maildir files, with every byte derived
 * from the seed, the message index and the profile. Generate draws the choices for one message
 * from a SplitMix64 stream made by StreamFor(seed, index, 0). Subjects come from a separate
 * purpose-1 stream, so a reply can rebuild an earlier message's subject without replaying that
 * message. Words come from a Zipf-weighted table, dates are formatted by integer arithmetic, and
 * attachments and encoded subjects go through the local Base64. WriteMaildir creates the folders,
 * calls Generate for indices 0 to count-1, and moves each finished file from tmp/ into new/ or
 * cur/.
 */
#include "tools/kavro-mailgen/MailGen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mailgen {
namespace {

constexpr int64_t kFirstSecond = 1735689600;  // 2025-01-01T00:00:00Z
constexpr int64_t kSpanSeconds = 730 * 86400;  // to the end of 2026
constexpr uint64_t kStep = 6271;               // prime to kSpanSeconds: distinct seconds

// Ordered by rank: entry i gets weight 1/(i+1) in ZipfTable, so earlier words are drawn more
// often, and reordering or inserting words changes every generated body and subject.
const char* const kWords[] = {
    "the", "of", "and", "to", "a", "in", "for", "is", "on", "that", "by", "this", "with", "you", "it", "not", "or",
    "be", "are", "from", "at", "as", "your", "all", "have", "new", "more", "an", "was", "we", "will", "home", "can",
    "us", "about", "if", "page", "my", "has", "search", "free", "but", "our", "one", "other", "do", "no", "information",
    "time", "they", "site", "he", "up", "may", "what", "which", "their", "news", "out", "use", "any", "there", "see",
    "only", "so", "his", "when", "contact", "here", "business", "who", "web", "also", "now", "help", "get", "view",
    "online", "first", "been", "would", "how", "were", "me", "services", "some", "these", "click", "its", "like",
    "service", "than", "find", "price", "date", "back", "top", "people", "had", "list", "name", "just", "over", "state",
    "year", "day", "into", "email", "two", "health", "world", "next", "used", "go", "work", "last", "most", "products",
    "music", "buy", "data", "make", "them", "should", "product", "system", "post", "her", "city", "add", "policy",
    "number", "such", "please", "available", "copyright", "support", "message", "after", "best", "software", "then",
    "jan", "good", "video", "well", "where", "info", "rights", "public", "books", "high", "school", "through", "each",
    "links", "she", "review", "years", "order", "very", "privacy", "book", "items", "company", "read", "group", "need",
    "many", "user", "said", "does", "set", "under", "general", "research", "university", "january", "mail", "full",
    "map", "reviews", "program", "life", "know", "games", "way", "days", "management", "part", "could", "great",
    "united", "hotel", "real", "item", "international", "center", "ebay", "must", "store", "travel", "comments",
    "made", "development", "report", "off", "member", "details", "line", "terms", "before", "hotels", "did", "send",
    "right", "type", "because", "local", "those", "using", "results", "office", "education", "national", "car",
    "design", "take", "posted", "internet", "address", "community", "within", "states", "area", "want", "phone",
    "shipping", "reserved", "subject", "between", "forum", "family", "long", "based", "code", "show", "even", "black",
    "check", "special", "prices", "website", "index", "being", "women", "much", "sign", "file", "link", "open",
    "today", "technology", "south", "case", "project", "same", "pages", "version", "section", "own", "found",
    "sports", "house", "related", "security", "both", "county", "american", "photo", "game", "members", "power",
    "while", "care", "network", "down", "computer", "systems", "three", "total", "place", "end", "following",
    "download", "him", "without", "per", "access", "think", "north", "resources", "current", "posts", "big", "media",
    "law", "control", "water", "history", "pictures", "size", "art", "personal", "since", "including", "guide",
    "shop", "directory", "board", "location", "change", "white", "text", "small", "rating", "rate", "government"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Generate picks first name, last name and domain from one sender number in 0..59 using sender%20,
// sender*7%15 and sender%5, so the array sizes 20, 15 and 5 are built into those expressions.
const char* const kFirst[] = {"Anna",  "Bert",  "Carla", "David", "Elena", "Frank", "Greta", "Hugo",  "Ines", "Jonas",
                              "Karin", "Lars",  "Maria", "Nils",  "Olga",  "Paul",  "Quinn", "Rosa",  "Sven", "Tina"};
const char* const kLast[] = {"Adler", "Berger", "Conti",  "Dietz",  "Engel", "Fuchs",  "Graf",  "Hahn",
                             "Iske",  "Jung",   "Keller", "Lorenz", "Mayer", "Neumann", "Otto"};
const char* const kDomains[] = {"example.com", "example.net", "example.org", "mail.example", "corp.example"};
// SubjectOf picks from this with Below(8), so it must hold exactly eight entries; the strings are
// UTF-8, which is why such subjects are sent as an encoded word.
const char* const kAccented[] = {"Grüße", "café", "naïve", "Übersicht", "Führung", "déjà", "señal", "Øre"};

const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 was a Thursday
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A 1x1 PNG for the inline image of the small profile.
const unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
                              0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Cumulative Zipf weights 1/(rank+1), computed once in a fixed order.
const std::vector<double>& ZipfTable()
{
    // The table is built on the first call through a function-local static, which C++ initializes
    // once even under concurrent calls. Entry i holds the sum 1/1 + ... + 1/(i+1), so t[0]=1,
    // t[1]=1.5 and t[2]≈1.833.
    static const std::vector<double> table = [] {
        std::vector<double> t(kWordCount);
        double sum = 0;
        for (size_t i = 0; i < kWordCount; ++i) {
            sum += 1.0 / static_cast<double>(i + 1);
            t[i] = sum;
        }
        return t;
    }();
    return table;
}

// Draws x uniformly in [0, total weight) and binary-searches for the first entry whose cumulative
// weight exceeds x, so rank r is chosen with probability proportional to 1/(r+1). For example, x =
// 1.2 passes t[0]=1 but not t[1]=1.5, which gives index 1, "of".
const char* Word(SplitMix64& rng)
{
    const auto& t = ZipfTable();
    const double x = rng.Unit() * t.back();
    // hi starts at the last index, so an x that rounds up to t.back() still yields the last word
    // instead of running past the table.
    size_t lo = 0, hi = t.size() - 1;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (t[mid] <= x)
            lo = mid + 1;
        else
            hi = mid;
    }
    return kWords[lo];
}

// Standard base64 with '=' padding. With wrap set, a newline follows every 19 groups (76
// characters) and also ends a shorter last line, so wrapped output ends in a newline unless the
// input is empty.
std::string Base64(const unsigned char* data, size_t n, bool wrap)
{
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t col = 0;
    for (size_t i = 0; i < n; i += 3) {
        // Packs up to three bytes big-endian into 24 bits; missing trailing bytes count as zero
        // and their output characters become '='. For example, the single byte 0x4D gives
        // v=0x4D0000, which is emitted as "TQ==".
        const uint32_t v = (uint32_t(data[i]) << 16) | (i + 1 < n ? uint32_t(data[i + 1]) << 8 : 0) |
                           (i + 2 < n ? uint32_t(data[i + 2]) : 0);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < n ? abc[v & 63] : '=';
        col += 4;
        if (wrap && col >= 76) {
            out += '\n';
            col = 0;
        }
    }
    if (wrap && col > 0)
        out += '\n';
    return out;
}

// Formats second t as an RFC 2822 date at a fixed offset given in minutes east of UTC, shifting t
// first so that every calendar field is local. The offset is printed as a sign plus hours and
// minutes; for example, -90 gives "-0130".
std::string Rfc2822Date(int64_t t, int offsetMinutes)
{
    const int64_t local = t + offsetMinutes * 60;
    int64_t days = local / 86400;
    int64_t secs = local % 86400;
    const char* dayName = kDays[days % 7];
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    // The shift by 719468 days moves day zero to the start of a March-based 400-year cycle, so
    // each era holds 146097 days and February, with its leap day, is the last month of each
    // counted year.
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    // Year of era, 0..399: the three corrections remove the leap days of every 4th, 100th and
    // 400th year before dividing by 365.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March: mp 0..11 stands for March..February, and 153 days cover each run
    // of five months with lengths 31/30/31/30/31.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year in the March-based count.
    if (m <= 2)
        ++y;
    char buf[64];
    const int off = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", dayName, int(d), kMonths[m - 1], int(y),
                  int(secs / 3600), int(secs / 60 % 60), int(secs % 60), offsetMinutes < 0 ? '-' : '+', off / 60,
                  off % 60);
    return buf;
}

// Gives each (seed, index, purpose) its own stream. The three inputs are spread by different odd
// multipliers and XORed, then passed through one SplitMix64 step so that neighbouring indices
// start from unrelated states. index+1 gives index 0 a nonzero contribution.
SplitMix64 StreamFor(uint64_t seed, uint64_t index, uint64_t purpose)
{
    SplitMix64 mix(seed * 0x9E3779B97F4A7C15ull ^ (index + 1) * 0xBF58476D1CE4E5B9ull ^ purpose * 0x94D049BB133111EBull);
    return SplitMix64(mix.Next());
}

std::string SubjectOf(uint64_t seed, uint64_t index)
{
    // Purpose 1 is independent of Generate's purpose-0 stream, so the subject of any index can be
    // recomputed for a reply.
    SplitMix64 rng = StreamFor(seed, index, 1);
    const uint64_t words = 3 + rng.Below(6);
    std::string s;
    for (uint64_t w = 0; w < words; ++w) {
        std::string word = Word(rng);
        // Every entry of kWords starts with a lowercase ASCII letter, so this uppercases the
        // subject's first letter.
        if (w == 0)
            word[0] = static_cast<char>(word[0] - 'a' + 'A');
        s += (w ? " " : "") + word;
    }
    // About one subject in twelve becomes an RFC 2047 B encoded word carrying an accented word;
    // encoding without line wrap keeps it on the Subject line.
    if (rng.Below(12) == 0) {
        const std::string accented = s + " " + kAccented[rng.Below(8)];
        return "=?UTF-8?B?" + Base64(reinterpret_cast<const unsigned char*>(accented.data()), accented.size(), false) +
               "?=";
    }
    return s;
}

// Maps (seed, index) to k in [0, span) and then to kFirstSecond + k*kStep mod span. Multiplying by
// a step coprime to the span permutes the residues, so within one seed any two indices below the
// span get different seconds, spread over the whole range. k*kStep stays far below 2^64.
int64_t ReceivedSecond(uint64_t seed, uint64_t index)
{
    const uint64_t k = (seed * 7919ull + index) % static_cast<uint64_t>(kSpanSeconds);
    return kFirstSecond + static_cast<int64_t>((k * kStep) % static_cast<uint64_t>(kSpanSeconds));
}

// Fills lines of at most 72 characters with Zipf words until at least `bytes` characters exist.
// The result can overshoot by one word and its separator, plus the final newline.
std::string BodyText(SplitMix64& rng, size_t bytes)
{
    std::string body;
    size_t line = 0;
    while (body.size() < bytes) {
        const std::string w = Word(rng);
        if (line + w.size() + 1 > 72) {
            body += '\n';
            line = 0;
            // One line break in eight adds an empty line, which splits the text into paragraphs.
            if (rng.Below(8) == 0)
                body += '\n';
        } else if (line > 0) {
            body += ' ';
            ++line;
        }
        body += w;
        line += w.size();
    }
    return body + "\n";
}

}  // namespace

// Adds the fixed odd increment to the state, then scrambles the sum with two xor-shift-multiply
// rounds. The state moves by the same increment on each call, so the sequence depends only on the
// seed.
uint64_t SplitMix64::Next()
{
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// limit is the largest multiple of n not above UINT64_MAX; draws at or above it are redrawn so
// that each residue covers the same number of values. For n = 6, UINT64_MAX % 6 is 3, so the top
// four values are redrawn.
uint64_t SplitMix64::Below(uint64_t n)
{
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    uint64_t v;
    do
        v = Next();
    while (v >= limit);
    return v % n;
}

double SplitMix64::Unit()
{
    // Keeps the top 53 bits and scales them by 2^-53, the mantissa width of a double, so every
    // value is exact and below 1.
    return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0);
}

// Every random choice comes from rng in one fixed order, so adding, removing or reordering a draw
// changes the bytes of all later fields for every seed. The small-profile extras depend only on
// index arithmetic and draw nothing, so anchor and small messages share header fields and plain
// body.
Message Generate(uint64_t seed, uint64_t index, Profile profile)
{
    SplitMix64 rng = StreamFor(seed, index, 0);
    Message m;
    char name[96];
    // The name is the seed, the index padded to seven digits, and a fixed tag; for example, seed 1
    // and index 42 give "1.0000042.kavro-mailgen". WriteMaildir appends the flag suffix.
    std::snprintf(name, sizeof name, "%llu.%07llu.kavro-mailgen", static_cast<unsigned long long>(seed),
                  static_cast<unsigned long long>(index));
    m.fileName = name;
    const uint64_t f = rng.Below(1000);
    // Out of 1000 outcomes: 0-699 give "S", 700-799 "RS", 800-829 "F", and 830-999 no flag.
    m.flags = f < 700 ? "S" : f < 800 ? "RS" : f < 830 ? "F" : "";

    const int64_t received = ReceivedSecond(seed, index);
    // Sent lies 5 to 604 seconds before received.
    const int64_t sent = received - 5 - static_cast<int64_t>(rng.Below(600));
    // Whole-hour offsets from -720 to +720 minutes, printed as -1200 to +1200.
    const int offset = static_cast<int>(rng.Below(25)) * 60 - 12 * 60;
    // 20 and 15 have a least common multiple of 60 and 7 is coprime to 15, so each of the 60
    // values gives a different first/last name pair.
    const uint64_t sender = rng.Below(60);
    const std::string first = kFirst[sender % 20];
    const std::string last = kLast[(sender * 7) % 15];
    std::string address = first + "." + last + "@" + kDomains[sender % 5];
    for (auto& c : address)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');

    std::string subject = SubjectOf(seed, index);
    std::string replyHeaders;
    // Only index>0 draws here, because a reply needs an earlier message. The reply points at a
    // random earlier index and rebuilds that message's subject and its Message-ID, using the same
    // format as below.
    if (index > 0 && rng.Below(3) == 0) {
        const uint64_t to = rng.Below(index);
        subject = "Re: " + SubjectOf(seed, to);
        char ref[96];
        std::snprintf(ref, sizeof ref, "<%llu.%llu@mailgen.example>", static_cast<unsigned long long>(seed),
                      static_cast<unsigned long long>(to));
        replyHeaders = std::string("In-Reply-To: ") + ref + "\nReferences: " + ref + "\n";
    }

    std::string h;
    // The topmost Received: carries the received second in UTC; the ESMTP id consumes one draw.
    h += "Received: from mx" + std::to_string(sender % 4 + 1) + ".example.net (mx" + std::to_string(sender % 4 + 1) +
         ".example.net [192.0.2." + std::to_string(sender % 250 + 1) + "])\n\tby mail.example.org with ESMTP id " +
         std::to_string(rng.Next() % 100000000) + "\n\tfor <me@example.org>; " + Rfc2822Date(received, 0) + "\n";
    // The inner hop is stamped two seconds after Date, in the sender's offset.
    h += "Received: from " + std::string(kDomains[sender % 5]) + " by mx" + std::to_string(sender % 4 + 1) +
         ".example.net; " + Rfc2822Date(sent + 2, offset) + "\n";
    h += "From: \"" + first + " " + last + "\" <" + address + ">\n";
    h += "To: \"Me\" <me@example.org>\n";
    h += "Subject: " + subject + "\n";
    h += "Date: " + Rfc2822Date(sent, offset) + "\n";
    char mid[96];
    std::snprintf(mid, sizeof mid, "<%llu.%llu@mailgen.example>", static_cast<unsigned long long>(seed),
                  static_cast<unsigned long long>(index));
    h += std::string("Message-ID: ") + mid + "\n" + replyHeaders + "MIME-Version: 1.0\n";

    // Body 1-8 KB, a little heavier in the upper half (whole messages: median about
    // 5.7 KB). Only exactly rounded operations, so every machine gives the same size.
    const double u = rng.Unit();
    // v maps [0,1) onto [0,1) with a slope that rises toward the top, which moves weight to larger
    // sizes. For example, u = 0.5 gives v = 0.425 + 0.15*0.75 = 0.5375, and 1024 + 3852 = 4876
    // bytes.
    const double v = 0.85 * u + 0.15 * (1.0 - (1.0 - u) * (1.0 - u));
    const size_t bodyBytes = 1024 + static_cast<size_t>(7168.0 * v);
    const std::string body = BodyText(rng, bodyBytes);
    // 93 of 1000 draws ask for an attachment; m.multipart is set true again later whenever any
    // part exists.
    m.multipart = rng.Below(1000) < 93;

    const bool small = profile == Profile::Small;
    // Small-profile extras are chosen by index residues; for example, index 1 gets an HTML
    // alternative and index 3 an inline image.
    const bool html = small && index % 4 == 1;
    const bool image = small && index % 7 == 3;
    const bool embedded = small && index % 11 == 5;
    if (small && index % 5 == 2)
        m.folder = ".Archive";

    std::string boundary = "=_kavro_" + std::to_string(seed) + "_" + std::to_string(index);
    // textPart starts with its own Content-Type lines. In a single-part message these complete the
    // header block, and their blank line separates the headers from the body.
    std::string textPart = "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" + body;
    if (html) {
        std::string htmlBody = "<html><body><p>" + body.substr(0, body.size() / 2) + "</p></body></html>\n";
        // Both alternatives are nested under the outer boundary plus "_alt", so this boundary
        // differs from the mixed one.
        textPart = "Content-Type: multipart/alternative; boundary=\"" + boundary + "_alt\"\n\n--" + boundary +
                   "_alt\n" + textPart + "--" + boundary + "_alt\nContent-Type: text/html; charset=utf-8\n"
                   "Content-Transfer-Encoding: 8bit\n\n" + htmlBody + "--" + boundary + "_alt--\n";
    }
    std::vector<std::string> parts;
    if (m.multipart) {
        // The attachment is 20000 to 60000 bytes, filled eight bytes per draw in little-endian
        // order; a last partial word uses only its low bytes.
        const size_t size = 20000 + static_cast<size_t>(rng.Below(40001));
        std::vector<unsigned char> data(size);
        for (size_t i = 0; i < size; i += 8) {
            const uint64_t v = rng.Next();
            for (size_t b = 0; b < 8 && i + b < size; ++b)
                data[i + b] = static_cast<unsigned char>(v >> (8 * b));
        }
        parts.push_back("Content-Type: application/octet-stream; name=\"file-" + std::to_string(index) +
                        ".bin\"\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"file-" +
                        std::to_string(index) + ".bin\"\n\n" + Base64(data.data(), data.size(), true));
    }
    if (image)
        parts.push_back("Content-Type: image/png; name=\"dot.png\"\nContent-Transfer-Encoding: base64\n"
                        "Content-Disposition: inline; filename=\"dot.png\"\nContent-ID: <dot" + std::to_string(index) +
                        "@mailgen.example>\n\n" + Base64(kPng, sizeof kPng, true));
    // A forwarded message dated one day before the outer sent time, attached as message/rfc822
    // without transfer encoding.
    if (embedded)
        parts.push_back("Content-Type: message/rfc822\nContent-Disposition: attachment; filename=\"forwarded.eml\"\n\n"
                        "From: \"Old Sender\" <old@example.com>\nTo: me@example.org\nSubject: Forwarded " +
                        std::to_string(index) + "\nDate: " + Rfc2822Date(sent - 86400, 0) +
                        "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\nThe forwarded text.\n");
    // With no parts, the message is the header block plus the text part. Otherwise it is
    // multipart/mixed with a preamble, each part opened by "--boundary" and the whole closed by
    // "--boundary--". Each part already ends in a newline, so every delimiter starts its own line.
    if (parts.empty()) {
        m.text = h + textPart;
    } else {
        m.multipart = true;
        std::string out = h + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n\nThis is a multi-part "
                          "message in MIME format.\n--" + boundary + "\n" + textPart;
        for (const auto& p : parts)
            out += "--" + boundary + "\n" + p;
        out += "--" + boundary + "--\n";
        m.text = out;
    }
    return m;
}

// Each message is written into tmp/ of its folder and renamed into place, so a reader scanning
// new/ or cur/ sees only complete files. The loop stops at the first failure, and messages already
// moved stay in place.
bool WriteMaildir(const std::string& maildir, uint64_t count, uint64_t seed, Profile profile, bool intoNew,
                  std::string& error)
{
    auto makeDirs = [&](const std::string& base) {
        ::mkdir(base.c_str(), 0700);
        for (const char* sub : {"/cur", "/new", "/tmp"})
            if (::mkdir((base + sub).c_str(), 0700) != 0 && errno != EEXIST) {
                error = "cannot create " + base + sub + ": " + std::strerror(errno);
                return false;
            }
        return true;
    };
    if (!makeDirs(maildir))
        return false;
    if (profile == Profile::Small && !makeDirs(maildir + "/.Archive"))
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        const Message m = Generate(seed, i, profile);
        const std::string base = maildir + (m.folder.empty() ? "" : "/" + m.folder);
        const std::string tmp = base + "/tmp/" + m.fileName;
        const std::string dest =
            intoNew ? base + "/new/" + m.fileName : base + "/cur/" + m.fileName + ":2," + m.flags;
        // O_TRUNC overwrites a leftover tmp file of the same name from an earlier run.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "cannot write " + tmp + ": " + std::strerror(errno);
            return false;
        }
        size_t done = 0;
        // write may accept only part of the buffer, so the loop repeats until everything is
        // written; a zero or negative result ends with an error.
        while (done < m.text.size()) {
            const ssize_t n = ::write(fd, m.text.data() + done, m.text.size() - done);
            if (n <= 0) {
                ::close(fd);
                error = "cannot write " + tmp + ": " + std::strerror(errno);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        // rename replaces an existing file of the same name, so rerunning with the same arguments
        // overwrites the same messages.
        if (::rename(tmp.c_str(), dest.c_str()) != 0) {
            error = "cannot rename into " + dest + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace mailgen
