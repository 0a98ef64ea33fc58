// Folders: defaults, byte layout, round trip, truncation and equality.

#include <gtest/gtest.h>

#include "Items/Directory.h"
#include "item_io.h"

using namespace itemtest;

// A new folder is ITEM_TYPE_FOLDER with FOLDER_TYPE_OTHER (value 11) and both sharing values 1.
// Its wire form is version flags 6, folder type, local sharing and remote sharing as 32-bit words,
// then the name and the path as strings, both empty here.
TEST(DirectoryItem, NewFolderDefaultsAndLayout)
{
    CDirectory folder;
    EXPECT_EQ(ITEM_TYPE_FOLDER, folder.GetItemType());
    EXPECT_EQ(FOLDER_TYPE_OTHER, folder.GetFolderType());
    EXPECT_EQ(11u, static_cast<uint32_t>(folder.GetFolderType()));
    EXPECT_EQ(1, folder.GetLocalSharing());
    EXPECT_EQ(1, folder.GetRemoteSharing());
    EXPECT_EQ(Builder().U32(6).U32(11).U32(1).U32(1).Str(u"").Str(u"").Get(), Serialize(folder));
}

TEST(DirectoryItem, LayoutRoundTripAndTruncation)
{
    // The FOLDER_TYPE(42) case shows that a type outside the named values is written and read back
    // as it is.
    struct Case {
        FOLDER_TYPE type;
        int local, remote;
        const char16_t* name;
        const char16_t* path;
    } cases[] = {
        {FOLDER_TYPE_INBOX, 1, 1, u"Inbox", u"\\Inbox"},
        {FOLDER_TYPE_CALENDAR, 0, 1, u"Calendar", u""},
        {FOLDER_TYPE_OTHER, 1, 0, u"", u"\\Top\\Sub\\Deeper"},
        {FOLDER_TYPE_OUTBOX, 0, 0, u"Outbox", u"\\Outbox"},
        {FOLDER_TYPE(42), 1, 1, u"carried", u"\\x"},
    };
    for (const Case& c : cases) {
        CDirectory folder;
        folder.SetFolderType(c.type);
        folder.SetLocalSharing(c.local);
        folder.SetRemoteSharing(c.remote);
        folder.SetName(c.name);
        folder.SetPath(c.path);
        // The bytes must match the layout field by field. Parsing them must then consume every
        // byte and give an equal folder.
        const Bytes bytes = Serialize(folder);
        EXPECT_EQ(Builder()
                      .U32(6)
                      .U32(c.type)
                      .U32(static_cast<uint32_t>(c.local))
                      .U32(static_cast<uint32_t>(c.remote))
                      .Str(c.name)
                      .Str(c.path)
                      .Get(),
                  bytes);
        CDirectory parsed;
        unsigned int consumed = 0;
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(parsed, bytes, &consumed));
        EXPECT_EQ(bytes.size(), consumed);
        EXPECT_TRUE(parsed == folder) << Narrow(CRMString(c.name));
        // Sharing is also read back directly, because equality treats it only as true or false.
        // These checks confirm that 0 and 1 return as the same numbers.
        EXPECT_EQ(c.local, parsed.GetLocalSharing());
        EXPECT_EQ(c.remote, parsed.GetRemoteSharing());
        // Every strict prefix of the bytes must fail to parse, each time into a fresh CDirectory
        // from the lambda. The next call checks that every output buffer too small for the folder
        // fails.
        ExpectEveryTruncationFails(bytes, [] { return std::make_unique<CDirectory>(); });
        ExpectEveryShortRoomFails(folder);
    }
}

// A name count of 0x7FFFFFFF with a single character present must not be read past. Parsing
// returns MESSAGE_ITEM_RET_BUFFER_TOO_SMALL.
TEST(DirectoryItem, NameCountBeyondTheInputFailsAtThePath)
{
    // A name that announces more characters than remain.
    const Bytes bytes = Builder().U32(6).U32(1).U32(1).U32(1).U32(0x7FFFFFFF).U16(u'a').Get();
    CDirectory folder;
    EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, Parse(folder, bytes));
}

// Sharing values compare as booleans, so 5 and -1 match the default 1 while 0 does not. Type,
// remote sharing, name (case-sensitive) and path each break equality on their own.
TEST(DirectoryItem, EqualityTakesSharingAsBooleans)
{
    CDirectory a;
    a.SetName(u"Inbox");
    CDirectory b(a);
    b.SetLocalSharing(5);
    b.SetRemoteSharing(-1);
    EXPECT_TRUE(a == b);
    b.SetLocalSharing(0);
    EXPECT_FALSE(a == b);

    struct Case {
        const char* name;
        std::function<void(CDirectory&)> change;
    } cases[] = {
        {"type", [](CDirectory& d) { d.SetFolderType(FOLDER_TYPE_SENT); }},
        {"remote", [](CDirectory& d) { d.SetRemoteSharing(0); }},
        {"name", [](CDirectory& d) { d.SetName(u"inbox"); }},
        {"path", [](CDirectory& d) { d.SetPath(u"\\x"); }},
    };
    for (const Case& c : cases) {
        CDirectory changed(a);
        c.change(changed);
        EXPECT_FALSE(changed == a) << c.name;
        // Assigning a back must undo each change, so operator= copies every field that equality
        // compares.
        changed = a;
        EXPECT_TRUE(changed == a) << c.name;
    }
}
