// Tasks and notes: byte layouts, round trips, truncation, the task digest.

#include <gtest/gtest.h>

#include "Items/ItemDigest.h"
#include "Items/TaskNote.h"
#include "item_io.h"

using namespace itemtest;

namespace {

// Each member is set away from its default, so every case in the equality test starts from a known
// value and changes one field; the status is written as 6 in the byte layout checked below.
CTask FilledTask()
{
    CTask task;
    task.SetSummary(u"Buy milk");
    task.SetDescription(u"two litres\r\n");
    task.SetDueDate(Date(2008, 5, 6, 17, 30, 0, 0, 2));
    task.SetStartDate(Date(2008, 5, 1, 8, 0));
    task.SetStatus(TASK_STATUS_COMPLETE);
    return task;
}

}  // namespace

TEST(NoteItem, AbSerializesToTheTwelveBytesAndBack)
{
    CNote note;
    note.SetText(u"ab");
    // A little-endian 6, then the length 2 counted in characters rather than bytes, then "a" and
    // "b" as UTF-16 little-endian units with no terminator: 4 + 4 + 4 = 12 bytes.
    const Bytes expected = {0x06, 0, 0, 0, 0x02, 0, 0, 0, 0x61, 0, 0x62, 0};
    EXPECT_EQ(expected, Serialize(note));

    CNote parsed;
    unsigned int consumed = 0;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(parsed, expected, &consumed));
    // Parsing must consume exactly the 12 bytes, so nothing such as a terminator is read after the
    // text.
    EXPECT_EQ(12u, consumed);
    EXPECT_EQ(CRMString(u"ab"), parsed.GetText());
    EXPECT_TRUE(parsed == note);
}

TEST(NoteItem, RoundTripsEveryTextShape)
{
    // The empty text, one character, text with a CRLF, and non-ASCII characters from the basic
    // multilingual plane.
    const char16_t* texts[] = {u"", u"x", u"line one\r\nline two", u"\u00e9\u20ac\u4e2d"};
    for (const char16_t* text : texts) {
        CNote note;
        note.SetText(text);
        const Bytes bytes = Serialize(note);
        // The layout is the same leading 6 followed by the counted string for every shape,
        // including the empty text, which is just 4 bytes of zero length.
        EXPECT_EQ(bytes, Builder().U32(6).Str(text).Get());
        CNote parsed;
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(parsed, bytes));
        EXPECT_TRUE(parsed == note) << Narrow(CRMString(text));
        // Each parse attempt gets a fresh note from the factory, so no attempt reads state left by
        // the one before it.
        ExpectEveryTruncationFails(bytes, [] { return std::make_unique<CNote>(); });
        ExpectEveryShortRoomFails(note);
    }
}

TEST(NoteItem, CopiesAndDiffers)
{
    CNote a;
    a.SetText(u"one");
    CNote b(a);
    EXPECT_TRUE(a == b);
    b.SetText(u"two");
    EXPECT_FALSE(a == b);
    b = a;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(ITEM_TYPE_NOTE, b.GetItemType());
}

TEST(TaskItem, NewTaskDefaultsAndLayout)
{
    CTask task;
    EXPECT_EQ(ITEM_TYPE_TASK, task.GetItemType());
    // The version flags of a new task are 6, the same value that leads the serialized bytes.
    EXPECT_EQ(6u, task.GetVersionFlags());
    EXPECT_EQ(0u, static_cast<uint32_t>(task.GetStatus()));
    // Two empty strings take 4 bytes each for their zero lengths, the two unset dates take 16 zero
    // bytes each, and the default status is written as 0.
    const Bytes expected = Builder().U32(6).Str(u"").Str(u"").Zeros(32).U32(0).Get();
    EXPECT_EQ(expected, Serialize(task));
    // NeedSerializeSpace must equal the written size exactly: 4 + 4 + 4 + 32 + 4 = 48 bytes.
    EXPECT_EQ(4u + 4 + 4 + 32 + 4, task.NeedSerializeSpace());
}

TEST(TaskItem, FilledTaskLayoutRoundTripAndTruncation)
{
    const CTask task = FilledTask();
    const Bytes expected = Builder()
                               .U32(6)
                               .Str(u"Buy milk")
                               .Str(u"two litres\r\n")
                               .Date(Date(2008, 5, 6, 17, 30, 0, 0, 2))
                               .Date(Date(2008, 5, 1, 8, 0))
                               .U32(6)
                               .Get();
    const Bytes bytes = Serialize(task);
    EXPECT_EQ(expected, bytes);

    CTask parsed;
    unsigned int consumed = 0;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(parsed, bytes, &consumed));
    EXPECT_EQ(bytes.size(), consumed);
    EXPECT_TRUE(parsed == task);
    // Serializing the parsed copy gives identical bytes, which shows that a round trip through
    // Parse drops no field.
    EXPECT_EQ(bytes, Serialize(parsed));
    ExpectEveryTruncationFails(bytes, [] { return std::make_unique<CTask>(); });
    ExpectEveryShortRoomFails(task);
}

TEST(TaskItem, EqualityCoversEveryMember)
{
    // Each case changes exactly one member of a filled task, so a member that operator== ignores
    // shows up by the case's name.
    struct Case {
        const char* name;
        std::function<void(CTask&)> change;
    } cases[] = {
        {"summary", [](CTask& t) { t.SetSummary(u"Buy bread"); }},
        {"description", [](CTask& t) { t.SetDescription(u"one litre"); }},
        {"due date", [](CTask& t) { t.SetDueDate(Date(2008, 5, 7, 17, 30)); }},
        {"start date", [](CTask& t) { t.SetStartDate(Date(2008, 5, 1, 8, 0, 0, 1)); }},
        {"status", [](CTask& t) { t.SetStatus(TASK_STATUS_OPEN); }},
    };
    for (const Case& c : cases) {
        CTask changed = FilledTask();
        c.change(changed);
        EXPECT_FALSE(changed == FilledTask()) << c.name;
    }
    CTask otherWeekday = FilledTask();
    otherWeekday.SetDueDate(Date(2008, 5, 6, 17, 30, 0, 0, 5));
    EXPECT_TRUE(otherWeekday == FilledTask()) << "the day of the week does not count";
}

TEST(TaskItem, DigestRecognisesAnEqualBodyOnly)
{
    const CTask task = FilledTask();
    CItemDigest digest;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, task.GetDigest(digest));
    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    // The digest reports its item type, a pointer to its bytes and their count.
    digest.GetRO(type, data, size);
    EXPECT_EQ(ITEM_TYPE_TASK, type);
    ASSERT_EQ(4u, size);

    // The digest is the checksum of the whole body.
    uint32_t value;
    // Copying the bytes out avoids reading a uint32_t through a pointer that may not be aligned.
    std::memcpy(&value, data, 4);
    EXPECT_EQ(task.MakeCrc(), value);

    CTask same = FilledTask();
    // IsItemTheSame returns 1 for a task whose body checksum matches, and 0 once any member that
    // feeds the checksum changes.
    EXPECT_EQ(1, same.IsItemTheSame(digest, DIGEST_COMPARE_DEFAULT));
    CTask changed = FilledTask();
    changed.SetStatus(TASK_STATUS_OPEN);
    EXPECT_EQ(0, changed.IsItemTheSame(digest, DIGEST_COMPARE_DEFAULT));

    // The same four bytes under the note type do not match, so the type is compared as well as the
    // bytes.
    CItemDigest wrongType(ITEM_TYPE_NOTE, data, 4);
    EXPECT_EQ(0, task.IsItemTheSame(wrongType, DIGEST_COMPARE_DEFAULT));
    unsigned char five[5] = {};
    std::memcpy(five, data, 4);
    // Five bytes whose first four are the correct checksum still do not match, so the size must be
    // exactly 4.
    CItemDigest wrongSize(ITEM_TYPE_TASK, five, 5);
    EXPECT_EQ(0, task.IsItemTheSame(wrongSize, DIGEST_COMPARE_DEFAULT));
    // An empty default digest never matches.
    EXPECT_EQ(0, task.IsItemTheSame(CItemDigest(), DIGEST_COMPARE_DEFAULT));
}

TEST(TaskItem, MergeIsNotSupported)
{
    CTask a = FilledTask();
    CTask b;
    // Merge refuses with NOT_SUPPORTED rather than combining the two tasks.
    EXPECT_EQ(MESSAGE_ITEM_RET_NOT_SUPPORTED, a.Merge(&b, 1, 1));
}
