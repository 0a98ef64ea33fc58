// Item base: type names, base part, primitive encoders, checksum, merge texts,
// and the type dispatch of equality and assignment.
#include <gtest/gtest.h>

#include <string>

#include "Items/Account.h"
#include "Items/ItemBase.h"
#include "Items/ItemDigest.h"
#include "Items/ItemWire.h"
#include "Items/Mail.h"
#include "Items/Meeting.h"
#include "Items/Recipient.h"
#include "item_io.h"

using namespace itemtest;

namespace {

// A bare base item: exposes the primitive encoders.
class CBareItem : public CItemBase {
public:
    // Passes ITEM_TYPE_UNKNOWN and ITEM_CURRENT_VERSION to the base and adds no fields, so
    // serializing it writes only the base part.
    CBareItem() : CItemBase(ITEM_TYPE_UNKNOWN, ITEM_CURRENT_VERSION) {}
};

// Length-bounded conversion, so embedded NULs stay in the resulting string.
std::u16string Wide(const CRMString& s) { return std::u16string(static_cast<const char16_t*>(s), s.GetLength()); }

}  // namespace

// Each type value maps to a fixed log name. 11, 14 and 0xFFFFFFFF all give UNKNOWN, and the two
// meeting types are spelled with a space.
TEST(ItemTypeName, EveryValueHasItsLogText)
{
    const struct {
        uint32_t type;
        const char16_t* name;
    } cases[] = {
        {0, u"MAIL"},        {1, u"CONTACT"},         {2, u"CALENDAR"}, {3, u"TASK"},
        {4, u"NOTE"},        {5, u"FOLDER"},          {6, u"ATTACHMENT"}, {7, u"HTML_MAIL"},
        {8, u"HTML_ATTACHMENT"}, {9, u"ACCOUNT"},     {10, u"RULES"},   {11, u"UNKNOWN"},
        {12, u"MEETING REQUEST"}, {13, u"MEETING RESPONSE"}, {14, u"UNKNOWN"}, {0xFFFFFFFF, u"UNKNOWN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::u16string(c.name), std::u16string(GetItemTypeName(static_cast<MESSAGE_ITEM_TYPE>(c.type))))
            << c.type;
}

// The base part is just the 32-bit version flags, written low byte first, so 0x04030201 becomes 01
// 02 03 04. Three bytes of room fail, and parsing needs all four bytes.
TEST(ItemBasePart, RoomAndInputOfFourBytes)
{
    CBareItem item;
    item.SetVersionFlags(0x04030201);
    unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    unsigned int n = 3;
    EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, item.SerializeItem(buf, &n));
    // On failure n still holds the room given (3) and buf[0] keeps 0xEE, so nothing was written.
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0xEE, buf[0]);
    n = 4;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, item.SerializeItem(buf, &n));
    EXPECT_EQ(4u, n);
    EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(buf, buf + 4));

    CBareItem other;
    ExpectEveryTruncationFails(Bytes(buf, buf + 4), [] { return std::make_unique<CBareItem>(); });
    unsigned int consumed = 0;
    // Five bytes are given but only four are consumed. The trailing 0x77 is left for whatever
    // follows the base part.
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(other, Bytes{9, 0, 0, 0, 0x77}, &consumed));
    EXPECT_EQ(4u, consumed);
    EXPECT_EQ(9u, other.GetVersionFlags());
    // NeedSerializeSpace reports those same four bytes.
    EXPECT_EQ(4u, other.NeedSerializeSpace());
}

// A string is a 32-bit little-endian count of UTF-16 code units, then the units, low byte first.
// For example, "ab" is 02 00 00 00 61 00 62 00, eight bytes, and the euro sign is written AC 20.
TEST(StringEncoder, WireBytes)
{
    const struct {
        const char16_t* text;
        Bytes wire;
    } cases[] = {
        {u"", {0, 0, 0, 0}},
        {u"ab", {2, 0, 0, 0, 0x61, 0, 0x62, 0}},
        {u"\u00e9\u20ac", {2, 0, 0, 0, 0xE9, 0, 0xAC, 0x20}},
        {u"\U0001F600", {2, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE}},  // a surrogate pair stays two code units
    };
    CBareItem item;
    for (const auto& c : cases) {
        const CRMString text(c.text);
        // GetSerializeSpace must equal the wire size exactly: 4 plus 2 bytes per code unit.
        EXPECT_EQ(c.wire.size(), item.GetSerializeSpace(text));
        Bytes buf(c.wire.size());
        unsigned int n = static_cast<unsigned int>(buf.size());
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, item.Serialize(text, buf.data(), &n));
        EXPECT_EQ(c.wire.size(), n);
        EXPECT_EQ(c.wire, buf);

        // Room one short fails and writes nothing.
        Bytes shortBuf(c.wire.size(), 0xA5);
        n = static_cast<unsigned int>(c.wire.size() - 1);
        EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, item.Serialize(text, shortBuf.data(), &n));
        EXPECT_EQ(Bytes(c.wire.size(), 0xA5), shortBuf);

        // The target starts as "old", so a passing check shows Assign replaces the string instead
        // of appending to it.
        CRMString back(u"old");
        auto heap = HeapCopy(c.wire.data(), c.wire.size());
        n = static_cast<unsigned int>(c.wire.size());
        // n goes in as the input size and comes out as the number of bytes consumed.
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, item.Assign(back, heap.get(), &n));
        EXPECT_EQ(c.wire.size(), n);
        EXPECT_EQ(std::u16string(c.text), Wide(back));
    }
}

// A count of 3 with a NUL unit in the middle gives a string of length 3. Writing it reproduces the
// same ten bytes, so neither direction stops at the NUL.
TEST(StringEncoder, EmbeddedNulSurvivesTheRoundTrip)
{
    CBareItem item;
    const Bytes wire{3, 0, 0, 0, 'a', 0, 0, 0, 'b', 0};
    CRMString s;
    auto heap = HeapCopy(wire.data(), wire.size());
    unsigned int n = static_cast<unsigned int>(wire.size());
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, item.Assign(s, heap.get(), &n));
    EXPECT_EQ(3, s.GetLength());
    Bytes out(wire.size());
    n = static_cast<unsigned int>(out.size());
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, item.Serialize(s, out.data(), &n));
    EXPECT_EQ(wire, out);
}

// Whenever the count needs more bytes than remain, Assign returns BUFFER_TOO_SMALL, leaves n at
// the input size and keeps "keep". For counts 0xFFFFFFFF and 0x80000000, twice the count does not
// fit in 32 bits.
TEST(StringEncoder, CountBeyondTheInputFailsAndConsumesNothing)
{
    const struct {
        const char* name;
        Bytes wire;
    } cases[] = {
        {"no count", {}},
        {"three bytes of count", {1, 0, 0}},
        {"one unit announced, none there", {1, 0, 0, 0}},
        {"two announced, one and a half there", {2, 0, 0, 0, 'a', 0, 'b'}},
        {"huge count", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}},
        {"count 0x80000000", {0, 0, 0, 0x80, 'a', 0}},
    };
    CBareItem item;
    for (const auto& c : cases) {
        CRMString s(u"keep");
        auto heap = HeapCopy(c.wire.data(), c.wire.size());
        unsigned int n = static_cast<unsigned int>(c.wire.size());
        EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, item.Assign(s, heap.get(), &n)) << c.name;
        EXPECT_EQ(c.wire.size(), n) << c.name;
        EXPECT_EQ(u"keep", Wide(s)) << c.name;
    }
}

// A SYSTEMTIME is its eight 16-bit fields in declaration order. Year 2008 becomes D8 07, then
// month 3, day of week 2 and day 4, giving 16 bytes.
TEST(DateEncoder, SixteenBytesInFieldOrder)
{
    CBareItem item;
    const SYSTEMTIME st = Date(2008, 3, 4, 10, 20, 30, 400, 2);
    const Bytes wire = Builder().Time(st).bytes;
    ASSERT_EQ(16u, wire.size());
    EXPECT_EQ((Bytes{0xD8, 0x07, 3, 0, 2, 0, 4, 0}), Bytes(wire.begin(), wire.begin() + 8));
    EXPECT_EQ(16u, item.GetSerializeSpace(st));
    Bytes out(16);
    unsigned int n = 16;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, item.Serialize(st, out.data(), &n));
    EXPECT_EQ(wire, out);
    n = 15;
    EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, item.Serialize(st, out.data(), &n));

    // Every input length from 0 to 15 must fail. Only the full 16 bytes restore the value, byte
    // for byte.
    for (size_t len = 0; len <= 16; ++len) {
        SYSTEMTIME back{};
        auto heap = HeapCopy(wire.data(), len);
        n = static_cast<unsigned int>(len);
        const MESSAGE_ITEM_RET_CODE rc = item.Assign(back, heap.get(), &n);
        if (len < 16) {
            EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, rc) << len;
        } else {
            ASSERT_EQ(MESSAGE_ITEM_RET_OK, rc);
            EXPECT_EQ(0, std::memcmp(&st, &back, sizeof(st)));
        }
    }
}

// A recipient is two strings followed by two 32-bit numbers. "Ann" and "a@x" take 4 + 6 bytes each
// and the numbers 8, so 28 bytes in all.
TEST(RecipientEncoder, LayoutRoundTripAndEveryTruncation)
{
    CBareItem item;
    const CRecipient r(CRMString(u"Ann"), CRMString(u"a@x"), 2, 3);
    const Bytes wire = Builder().Str(u"Ann").Str(u"a@x").U32(2).U32(3).bytes;
    EXPECT_EQ((3u + 3u + 8u) * 2u, item.GetSerializeSpace(r));
    Bytes out(wire.size());
    unsigned int n = static_cast<unsigned int>(out.size());
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, item.Serialize(r, out.data(), &n));
    EXPECT_EQ(wire, out);

    CRecipient back;
    auto heap = HeapCopy(wire.data(), wire.size());
    n = static_cast<unsigned int>(wire.size());
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, item.Assign(back, heap.get(), &n));
    EXPECT_EQ(wire.size(), n);
    EXPECT_TRUE(back == r);

    // Every strict prefix must fail, including cuts inside a count, a string body or a number.
    for (size_t len = 0; len < wire.size(); ++len) {
        CRecipient partial;
        auto cut = HeapCopy(wire.data(), len);
        n = static_cast<unsigned int>(len);
        EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, item.Assign(partial, cut.get(), &n)) << len;
    }
    // Every output room below 28 bytes must fail.
    for (unsigned int room = 0; room < wire.size(); ++room) {
        n = room;
        EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, item.Serialize(r, out.data(), &n)) << room;
    }
}

// Recipient equality compares name, address and both numbers, and the text fields are compared
// case-sensitively.
TEST(RecipientEquality, AllFourFieldsCaseSensitive)
{
    const CRecipient base(CRMString(u"Ann"), CRMString(u"a@x"), 1, 2);
    EXPECT_TRUE(base == CRecipient(CRMString(u"Ann"), CRMString(u"a@x"), 1, 2));
    EXPECT_FALSE(base == CRecipient(CRMString(u"ann"), CRMString(u"a@x"), 1, 2));
    EXPECT_FALSE(base == CRecipient(CRMString(u"Ann"), CRMString(u"A@x"), 1, 2));
    EXPECT_FALSE(base == CRecipient(CRMString(u"Ann"), CRMString(u"a@x"), 3, 2));
    EXPECT_FALSE(base == CRecipient(CRMString(u"Ann"), CRMString(u"a@x"), 1, 0));
}

TEST(ListEncoders, CountsTheInputCannotHoldFailBeforeSizing)
{
    // Each count announces more elements than the rest could hold at the
    // element's smallest size; none may be sized, all fail with 2003.
    CBareItem item;
    const Bytes tooMany = Builder().U32(3).U32(0).U32(0).bytes;  // 3 strings need 12 bytes, 8 there
    CStringArray strings;
    auto heap = HeapCopy(tooMany.data(), tooMany.size());
    unsigned int n = static_cast<unsigned int>(tooMany.size());
    EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, item.Assign(strings, heap.get(), &n));
    // The failed count leaves the array empty, so no element was added.
    EXPECT_EQ(0, strings.GetSize());

    // A count of 0xFFFFFFFF with only 4 bytes left must fail with the array still empty.
    const Bytes huge = Builder().U32(0xFFFFFFFF).U32(0).bytes;
    CRMArray<CRecipient, CRecipient&> recipients;
    heap = HeapCopy(huge.data(), huge.size());
    n = static_cast<unsigned int>(huge.size());
    EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, item.Assign(recipients, heap.get(), &n));
    EXPECT_EQ(0, recipients.GetSize());

    const Bytes oneRecipientShort = Builder().U32(1).U32(0).U32(0).U32(0).bytes;  // 12 of 16 bytes
    heap = HeapCopy(oneRecipientShort.data(), oneRecipientShort.size());
    n = static_cast<unsigned int>(oneRecipientShort.size());
    // The smallest recipient is 16 bytes (two empty strings of 4 and two numbers of 4), so one
    // announced recipient with 12 bytes left fails.
    EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, item.Assign(recipients, heap.get(), &n));

    CAttachmentArray attachments;
    const Bytes attachmentCount = Builder().U32(1).Raw(Bytes(27, 0)).bytes;  // 27 of 28 bytes
    heap = HeapCopy(attachmentCount.data(), attachmentCount.size());
    n = static_cast<unsigned int>(attachmentCount.size());
    EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, item.Assign(attachments, heap.get(), &n));
    EXPECT_EQ(0, attachments.GetSize());
}

// CItemSpace clamps to ITEM_SIZE_OVERFLOW when a sum passes 32 bits. 0xFFFFFFF0 + 0x20 would wrap
// to 0x10, while 0xFFFFFFF0 + 0x0E = 0xFFFFFFFE still fits.
TEST(SizeSpace, SaturatesInsteadOfWrapping)
{
    itemwire::CItemSpace space(0xFFFFFFF0u);
    space += 0x20;
    EXPECT_EQ(itemwire::ITEM_SIZE_OVERFLOW, space.Get());
    itemwire::CItemSpace fits(0xFFFFFFF0u);
    fits += 0x0E;
    EXPECT_EQ(0xFFFFFFFEu, fits.Get());
}

// MakeCrc must equal ReferenceCrc over the serialized body, which here is the four bytes of
// version flags 6. Setting the flags to 5 changes the body, so the checksum no longer matches.
TEST(MakeCrc, RegisterOverTheSerializedBody)
{
    CBareItem item;
    item.SetVersionFlags(6);
    const Bytes body{6, 0, 0, 0};
    EXPECT_EQ(ReferenceCrc(body.data(), body.size()), item.MakeCrc());
    item.SetVersionFlags(5);
    EXPECT_NE(ReferenceCrc(body.data(), body.size()), item.MakeCrc());
}

// When there is nothing to serialize, the checksum is 0.
TEST(MakeCrc, EmptySerializationGivesZero)
{
    CMeetingReq request;  // below version 4 a meeting request has an empty body
    request.SetVersionFlags(3);
    ASSERT_EQ(0u, request.NeedSerializeSpace());
    EXPECT_EQ(0u, request.MakeCrc());
}

// The base item returns OK from GetDigest without touching the digest. Both IsItemTheSame forms
// report 0, Merge reports NOT_SUPPORTED, and the truncated-attachment size is not stored.
TEST(BaseDefaults, DigestMergeAndRecognitionDoNothing)
{
    CBareItem item;
    CItemDigest digest(ITEM_TYPE_NOTE, "xy", 2);
    EXPECT_EQ(MESSAGE_ITEM_RET_OK, item.GetDigest(digest));
    EXPECT_EQ(ITEM_TYPE_NOTE, digest.Type());
    EXPECT_EQ(0, item.IsItemTheSame(digest, DIGEST_COMPARE_DEFAULT));
    EXPECT_EQ(0, item.IsItemTheSame(&item, 0));
    EXPECT_EQ(MESSAGE_ITEM_RET_NOT_SUPPORTED, item.Merge(&item, 0, 0));
    item.SetTrunkedAttachSize(77);
    EXPECT_EQ(0u, item.GetTrunkedAttachSize());
}

// A second SetAttachments replaces the three-element list with the one-element list; the two lists
// are not joined.
TEST(BaseAttachments, SetAttachmentsReplacesTheList)
{
    CBareItem item;
    CAttachmentArray first;
    first.SetSize(3);
    item.SetAttachments(first);
    CAttachmentArray second;
    second.SetSize(1);
    second[0].SetId(42);
    item.SetAttachments(second);
    ASSERT_EQ(1, item.GetAttachments().GetSize());
    EXPECT_EQ(42u, item.GetAttachments()[0].GetId());
}

// MergeStr takes the other side when one is empty and otherwise the next value. A real difference
// appends a warning naming the field, labelled "device" when fromDevice is nonzero and "PC" when
// it is 0.
TEST(MergeStr, Rules)
{
    const struct {
        const char16_t* previous;
        const char16_t* next;
        int fromDevice;
        const char16_t* merged;
        const char16_t* conflict;
    } cases[] = {
        {u"", u"x", 1, u"x", u""},
        {u"x", u"", 1, u"x", u""},
        {u"same", u"same", 0, u"same", u""},
        {u"a", u"b", 1, u"b", u"\r\nField: Summary\r\nPrevious device value: a\r\nNew device value: b"},
        {u"a", u"b", 0, u"b", u"\r\nField: Summary\r\nPrevious PC value: a\r\nNew PC value: b"},
    };
    for (const auto& c : cases) {
        CRMString conflicts;
        const CRMString merged =
            CItemBase::MergeStr(u"Summary", CRMString(c.previous), CRMString(c.next), c.fromDevice, conflicts);
        EXPECT_EQ(std::u16string(c.merged), Wide(merged));
        EXPECT_EQ(std::u16string(c.conflict), Wide(conflicts));
    }
}

// New warnings are appended after the existing text.
TEST(MergeStr, WarningsAccumulate)
{
    CRMString conflicts(u"earlier");
    CItemBase::MergeStr(u"A", CRMString(u"1"), CRMString(u"2"), 1, conflicts);
    EXPECT_EQ(u"earlier\r\nField: A\r\nPrevious device value: 1\r\nNew device value: 2", Wide(conflicts));
}

// Values are shown only when each is at most 4096 characters. If either is longer, one "too large"
// line replaces both.
TEST(MergeConflict, ValuesLongerThan4096CharactersAreNotShown)
{
    const struct {
        int previousChars;
        int nextChars;
        bool shown;
    } cases[] = {{4096, 4096, true}, {4097, 1, false}, {1, 4097, false}, {4097, 4097, false}};
    for (const auto& c : cases) {
        const CRMString previous(u'p', c.previousChars);
        const CRMString next(u'n', c.nextChars);
        CRMString conflicts;
        CItemBase::MergeStr(u"Notes", previous, next, 0, conflicts);
        if (c.shown) {
            const std::u16string expected = u"\r\nField: Notes\r\nPrevious PC value: " + Wide(previous) +
                                            u"\r\nNew PC value: " + Wide(next);
            EXPECT_EQ(expected, Wide(conflicts));
        } else {
            EXPECT_EQ(u"\r\nField: Notes\r\nValues are too large to display.", Wide(conflicts));
        }
    }
}

TEST(MergeConflict, Header)
{
    EXPECT_EQ(u"\r\n\r\nMerge conflict occured:", Wide(CItemBase::MakeConflictHeader()));
}

// A zeroed SYSTEMTIME counts as empty, and the other side is taken without a warning. Differing
// dates take the next value and print both in the "Sat, 1 Jan 2000 00:00:00 GMT" form.
TEST(MergeDates, EmptyYearAndFormattedWarning)
{
    const SYSTEMTIME empty{};
    const SYSTEMTIME a = Date(2000, 1, 1);
    const SYSTEMTIME b = Date(2001, 2, 3, 4, 5, 6);
    CRMString conflicts;
    SYSTEMTIME m = CItemBase::MergeDates(u"StartDate", empty, b, 1, conflicts);
    EXPECT_EQ(0, std::memcmp(&m, &b, sizeof(m)));
    m = CItemBase::MergeDates(u"StartDate", a, empty, 1, conflicts);
    EXPECT_EQ(0, std::memcmp(&m, &a, sizeof(m)));
    m = CItemBase::MergeDates(u"StartDate", a, a, 1, conflicts);
    EXPECT_EQ(0, std::memcmp(&m, &a, sizeof(m)));
    EXPECT_TRUE(conflicts.IsEmpty());
    m = CItemBase::MergeDates(u"StartDate", a, b, 1, conflicts);
    EXPECT_EQ(0, std::memcmp(&m, &b, sizeof(m)));
    EXPECT_EQ(u"\r\nField: StartDate\r\nPrevious device value: Sat, 1 Jan 2000 00:00:00 GMT"
              u"\r\nNew device value: Sat, 3 Feb 2001 04:05:06 GMT",
              Wide(conflicts));
}

TEST(MergeDates, DiffersInAnyOfTheSixteenBytes)
{
    // Equal means all 16 bytes equal: a day-of-week difference is a conflict.
    const SYSTEMTIME a = Date(2000, 1, 1, 0, 0, 0, 0, 6);
    const SYSTEMTIME b = Date(2000, 1, 1, 0, 0, 0, 0, 0);
    CRMString conflicts;
    CItemBase::MergeDates(u"EndDate", a, b, 0, conflicts);
    EXPECT_FALSE(conflicts.IsEmpty());
}

// Booleans compare by truth. 1 and 5 agree and keep the previous 1, while 0 against a nonzero
// value takes the next and prints true or false.
TEST(MergeBOOL, Rules)
{
    const struct {
        int previous, next, merged;
        const char16_t* conflict;
    } cases[] = {
        {0, 0, 0, u""},
        {1, 5, 1, u""},
        {0, 1, 1, u"\r\nField: AllDayEvent\r\nPrevious device value: false\r\nNew device value: true"},
        {2, 0, 0, u"\r\nField: AllDayEvent\r\nPrevious device value: true\r\nNew device value: false"},
    };
    for (const auto& c : cases) {
        CRMString conflicts;
        EXPECT_EQ(c.merged, CItemBase::MergeBOOL(u"AllDayEvent", c.previous, c.next, 1, conflicts));
        EXPECT_EQ(std::u16string(c.conflict), Wide(conflicts));
    }
}

// Both return the next value and print each side by name. Sensitivity 0 to 3 reads None, Personal,
// Private, Confidential, and busy status 0 to 3 reads Free, Tentative, Busy, Out of office.
TEST(MergeSensitivityAndBusy, NamesOfBothSides)
{
    const struct {
        uint32_t previous, next;
        const char16_t* sensitivity;
        const char16_t* busy;
    } cases[] = {
        {0, 0, u"", u""},
        {0, 1, u"\r\nField: F\r\nPrevious PC value: None\r\nNew PC value: Personal",
         u"\r\nField: F\r\nPrevious PC value: Free\r\nNew PC value: Tentative"},
        {2, 3, u"\r\nField: F\r\nPrevious PC value: Private\r\nNew PC value: Confidential",
         u"\r\nField: F\r\nPrevious PC value: Busy\r\nNew PC value: Out of office"},
        // Values outside the list are shown as numbers rather than read past it.
        {3, 7, u"\r\nField: F\r\nPrevious PC value: Confidential\r\nNew PC value: 7",
         u"\r\nField: F\r\nPrevious PC value: Out of office\r\nNew PC value: 7"},
    };
    for (const auto& c : cases) {
        CRMString s, b;
        EXPECT_EQ(c.next, static_cast<uint32_t>(CItemBase::MergeSensitivity(
                              u"F", static_cast<ECalSensitivity>(c.previous), static_cast<ECalSensitivity>(c.next), 0, s)));
        EXPECT_EQ(c.next, static_cast<uint32_t>(CItemBase::MergeBusyStatus(
                              u"F", static_cast<ECalBusyStatus>(c.previous), static_cast<ECalBusyStatus>(c.next), 0, b)));
        EXPECT_EQ(std::u16string(c.sensitivity), Wide(s));
        EXPECT_EQ(std::u16string(c.busy), Wide(b));
    }
}

// Base operator== dispatches on item type. Two accounts with different names still compare equal,
// mails compare by their own fields, and a mail against an account is unequal.
TEST(BaseEquality, DispatchByType)
{
    CMAAccount a, b;
    b.SetName(CRMString(u"different"));
    const CItemBase& ba = a;
    const CItemBase& bb = b;
    EXPECT_TRUE(ba == bb);  // types outside 0 to 5 compare equal through the base

    CMail m1, m2;
    m2.SetSubject(CRMString(u"x"));
    EXPECT_FALSE(static_cast<const CItemBase&>(m1) == static_cast<const CItemBase&>(m2));
    m2.SetSubject(CRMString());
    EXPECT_TRUE(static_cast<const CItemBase&>(m1) == static_cast<const CItemBase&>(m2));
    EXPECT_FALSE(static_cast<const CItemBase&>(m1) == ba);  // types differ
}

// Base assignment copies when the item types match. CHtmlMail reports item type 0 like CMail, so
// the subject is copied. An account keeps its name, and assigning an account to a mail changes
// nothing.
TEST(BaseAssignment, DispatchByType)
{
    CMail source;
    source.SetSubject(CRMString(u"copied"));
    CHtmlMail target;
    static_cast<CItemBase&>(target) = static_cast<const CItemBase&>(source);
    EXPECT_EQ(u"copied", Wide(target.GetSubject()));

    CMAAccount account;
    account.SetName(CRMString(u"kept"));
    CMAAccount other;
    other.SetName(CRMString(u"ignored"));
    static_cast<CItemBase&>(account) = static_cast<const CItemBase&>(other);
    EXPECT_EQ(u"kept", Wide(account.GetName()));
    static_cast<CItemBase&>(target) = static_cast<const CItemBase&>(account);  // types differ: nothing
    EXPECT_EQ(u"copied", Wide(target.GetSubject()));
}
