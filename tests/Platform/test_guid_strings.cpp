// CoCreateGuid (random version-4 GUIDs), StringFromGUID2 and the string-resource
// tables read by LoadString.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Platform/Guid.h"
#include "Platform/Provisioning.h"
#include "Platform/StringResources.h"

namespace {

using namespace plat;

TEST(CoCreateGuid, VersionFourFormAndDistinct)
{
    std::set<std::u16string> seen;
    int data1Bits = 0;
    for (int i = 0; i < 200; ++i) {
        GUID g{};
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        // The top nibble of Data3 holds version 4, and the top two bits of Data4[0] hold the
        // variant bits 10.
        EXPECT_EQ(g.Data3 & 0xF000, 0x4000);
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
        data1Bits |= static_cast<int>(g.Data1 & 0xFF);
        // Duplicates are detected on the braced text, so two equal GUIDs would collide in the set.
        EXPECT_TRUE(seen.insert(FormatBracedGuid(g)).second);
    }
    // Random bytes: every bit of the low byte shows up in 200 draws.
    EXPECT_EQ(data1Bits, 0xFF);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(CoCreateGuid, BracedTextRoundTrips)
{
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    WCHAR text[64];
    // A braced GUID is 38 characters, and 39 counts the terminating NUL. That is why a 38-unit
    // buffer is too small and gives 0.
    ASSERT_EQ(StringFromGUID2(g, text, 64), 39);
    GUID back{};
    ASSERT_TRUE(ParseBracedGuid(text, &back));
    EXPECT_TRUE(back == g);
    EXPECT_EQ(StringFromGUID2(g, text, 38), 0);
}

TEST(LoadString, TablePerModule)
{
    // These handles are never dereferenced here; they serve only as keys for the tables.
    auto* a = reinterpret_cast<HINSTANCE>(0x1000);
    auto* b = reinterpret_cast<HINSTANCE>(0x2000);
    RegisterStringTable(a, {{5010, u"removed"}, {5011, u"tag line"}});
    RegisterStringTable(b, {{5010, u"other module"}});
    WCHAR buf[32];
    struct Row {
        HINSTANCE module;
        UINT id;
        INT max;
        INT result;
        std::u16string text;
    } rows[] = {
        {a, 5010, 32, 7, u"removed"},
        {a, 5011, 32, 8, u"tag line"},
        {b, 5010, 32, 12, u"other module"},
        {a, 5012, 32, 0, u""},                         // unknown id
        {reinterpret_cast<HINSTANCE>(0x3000), 5010, 32, 0, u""},  // unknown module
        {a, 5010, 4, 3, u"rem"},                       // cut to max - 1
        {a, 5010, 1, 0, u""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        // The buffer is seeded with 'x' so that an empty expected text proves LoadString wrote a
        // terminating NUL even when it found nothing.
        buf[0] = u'x';
        EXPECT_EQ(LoadString(r.module, r.id, buf, r.max), r.result);
        EXPECT_EQ(std::u16string(buf), r.text);
    }
    // A null buffer or a zero size gives 0.
    EXPECT_EQ(LoadString(a, 5010, nullptr, 32), 0);
    EXPECT_EQ(LoadString(a, 5010, buf, 0), 0);
    RegisterStringTable(a, {{5010, u"replaced"}});
    EXPECT_EQ(LoadString(a, 5010, buf, 32), 8);
    EXPECT_EQ(std::u16string(buf), u"replaced");
    // Id 5011 from the first registration survives, so registering again updates the given ids
    // rather than replacing the whole table.
    EXPECT_EQ(LoadString(a, 5011, buf, 32), 8);
    UnregisterStringTable(a);
    // Unregistering drops every id of that module.
    EXPECT_EQ(LoadString(a, 5011, buf, 32), 0);
    UnregisterStringTable(b);
}

}  // namespace
