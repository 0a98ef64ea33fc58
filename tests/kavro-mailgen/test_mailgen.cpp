// The mail generator: the same arguments give the same bytes, another seed other
// bytes; the anchor profile's shape; every message parses; the handset's digest
// pairs (topmost Received: second, subject) are distinct.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/kavro-mailgen/MailGen.h"

namespace fs = std::filesystem;
using namespace mailgen;

namespace {

// Maps each regular file's path, relative to root, to its full contents read in binary mode, so
// two trees compare equal only when the same names hold the same bytes. Directories are walked but
// not recorded, so the 40 expected entries are messages only.
std::map<std::string, std::string> ReadTree(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            files[fs::relative(e.path(), root).string()] = ss.str();
        }
    return files;
}

struct TempDir {
    fs::path path;
    // The process id in the name keeps concurrent test processes apart, and removing the path
    // first clears whatever an earlier run with the same id left behind.
    explicit TempDir(const std::string& name)
        : path(fs::temp_directory_path() / ("kavro-mailgen-" + std::to_string(::getpid()) + "-" + name))
    {
        fs::remove_all(path);
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of a destructor.
        fs::remove_all(path, ec);
    }
};

// Builds a message from the string through a GMime memory stream; a failed parse gives null. The
// caller owns the returned message and must unref it.
GMimeMessage* Parse(const std::string& text)
{
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    return message;
}

}  // namespace

TEST(MailGen, SameArgumentsGiveTheSameFilesAndAnotherSeedOthers)
{
    for (Profile profile : {Profile::Anchor, Profile::Small}) {
        TempDir a("a"), b("b"), c("c");
        std::string error;
        // Count 40, seed 7; the boolean is false here, while the test below shows that true puts
        // every message into new/ without flags.
        ASSERT_TRUE(WriteMaildir(a.path.string(), 40, 7, profile, false, error)) << error;
        ASSERT_TRUE(WriteMaildir(b.path.string(), 40, 7, profile, false, error)) << error;
        ASSERT_TRUE(WriteMaildir(c.path.string(), 40, 8, profile, false, error)) << error;
        const auto fa = ReadTree(a.path), fb = ReadTree(b.path), fc = ReadTree(c.path);
        EXPECT_EQ(fa.size(), 40u);
        EXPECT_EQ(fa, fb) << "byte-identical files under identical names";
        // Compares every pair across the two trees (40 × 40 = 1600 comparisons), so a single
        // message shared by seeds 7 and 8 fails the test.
        size_t same = 0;
        for (const auto& [name, text] : fc)
            for (const auto& [n2, t2] : fa)
                same += text == t2;
        EXPECT_EQ(same, 0u) << "another seed shares no message";
    }
}

TEST(MailGen, NewMailsGoIntoNewWithoutFlags)
{
    TempDir d("new");
    std::string error;
    ASSERT_TRUE(WriteMaildir(d.path.string(), 12, 9001, Profile::Anchor, true, error)) << error;
    size_t inNew = 0;
    for (const auto& e : fs::directory_iterator(d.path / "new")) {
        ++inNew;
        // In a maildir file name the flags follow a ':', so a name without a colon carries no
        // flags.
        EXPECT_EQ(e.path().filename().string().find(':'), std::string::npos);
    }
    EXPECT_EQ(inNew, 12u);
    EXPECT_TRUE(fs::is_empty(d.path / "cur"));
    EXPECT_TRUE(fs::is_empty(d.path / "tmp")) << "no file left behind in tmp/";
}

// The shape of the benchmark's reference set (computed without writing files).
TEST(MailGen, AnchorProfileMatchesTheReferenceSet)
{
    const uint64_t n = 10000;
    std::vector<size_t> sizes;
    size_t multipart = 0, total = 0;
    std::map<std::string, size_t> flags;
    for (uint64_t i = 0; i < n; ++i) {
        // Seed 1 and indexes 0 to 9999 are generated in memory; no files are written.
        const Message m = Generate(1, i, Profile::Anchor);
        sizes.push_back(m.text.size());
        total += m.text.size();
        multipart += m.multipart;
        ++flags[m.flags];
        ASSERT_EQ(m.text.find('\r'), std::string::npos) << "LF line ends";
        ASSERT_TRUE(m.folder.empty());
    }
    std::sort(sizes.begin(), sizes.end());
    // With n = 10000, the median is element 5000 of the sorted sizes.
    const double median = static_cast<double>(sizes[n / 2]);
    // 105e6 over 10000 messages is a mean near 10,500 bytes, nearly twice the median, so a few
    // large messages carry much of the total.
    EXPECT_NEAR(static_cast<double>(total), 105e6, 105e6 * 0.05);
    EXPECT_NEAR(median, 5700, 570);
    EXPECT_NEAR(100.0 * multipart / n, 9.3, 1.0);
    // The four expected shares add up to 70 + 10 + 3 + 17 = 100 percent, so these flag strings
    // should cover almost every message.
    EXPECT_NEAR(100.0 * flags["S"] / n, 70, 1.5);
    EXPECT_NEAR(100.0 * flags["RS"] / n, 10, 1.5);
    EXPECT_NEAR(100.0 * flags["F"] / n, 3, 1.5);
    EXPECT_NEAR(100.0 * flags[""] / n, 17, 1.5);
}

TEST(MailGen, EveryMessageParsesAndTheDigestPairsAreDistinct)
{
    // GMime has to be initialised before the first parse.
    g_mime_init();
    for (Profile profile : {Profile::Anchor, Profile::Small}) {
        std::set<std::pair<long, std::string>> pairs;
        size_t replies = 0, encoded = 0, html = 0, rfc822 = 0, archived = 0;
        const uint64_t n = profile == Profile::Anchor ? 2000 : 200;
        for (uint64_t i = 0; i < n; ++i) {
            const Message m = Generate(3, i, profile);
            GMimeMessage* msg = Parse(m.text);
            ASSERT_NE(msg, nullptr) << "message " << i;
            const char* subject = g_mime_message_get_subject(msg);
            ASSERT_NE(subject, nullptr);
            GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(msg));
            // This looks up the Received header by name; per the file's heading it is the topmost
            // one that forms the digest pair.
            GMimeHeader* received = g_mime_header_list_get_header(headers, "Received");
            ASSERT_NE(received, nullptr);
            const std::string value = g_mime_header_get_value(received);
            // The date follows the last ';'. Without a ';', rfind gives npos and npos + 1 wraps to
            // 0, so the whole value is parsed as a date.
            const std::string date = value.substr(value.rfind(';') + 1);
            GDateTime* when = g_mime_utils_header_decode_date(date.c_str());
            ASSERT_NE(when, nullptr) << date;
            EXPECT_GE(g_date_time_get_year(when), 2025);
            EXPECT_LE(g_date_time_get_year(when), 2026);
            // The set drops duplicates, so the size check after the loop proves every (second,
            // subject) pair distinct.
            pairs.emplace(static_cast<long>(g_date_time_to_unix(when)), subject);
            g_date_time_unref(when);
            replies += g_mime_object_get_header(GMIME_OBJECT(msg), "In-Reply-To") != nullptr;
            encoded += m.text.find("Subject: =?UTF-8?B?") != std::string::npos;
            html += m.text.find("text/html") != std::string::npos;
            rfc822 += m.text.find("message/rfc822") != std::string::npos;
            archived += m.folder == ".Archive";
            g_object_unref(msg);
        }
        EXPECT_EQ(pairs.size(), n) << "(Received second, subject) pairs are distinct";
        // About a third (the small set of 200 varies more).
        EXPECT_NEAR(static_cast<double>(replies) / n, 1.0 / 3, n >= 2000 ? 0.05 : 0.1);
        EXPECT_GT(encoded, 0u);
        if (profile == Profile::Small) {
            EXPECT_GT(html, 0u);
            EXPECT_GT(rfc822, 0u);
            EXPECT_GT(archived, 0u);
        } else {
            // The anchor profile must contain no HTML parts, no message/rfc822 parts and no
            // .Archive folder.
            EXPECT_EQ(html + rfc822 + archived, 0u);
        }
    }
}
