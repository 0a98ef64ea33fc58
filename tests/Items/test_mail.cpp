// CMail, CHtmlMail and CAttachment: layouts, round trips, truncation, the
// checksum body, the digest and the shared attachment record.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Common/RMUtils.h"
#include "Items/Attachment.h"
#include "Items/ItemDigest.h"
#include "Items/Mail.h"
#include "item_io.h"

using namespace itemtest;

namespace {

// Clears the list before adding, so one CStringArray can be refilled for To, Cc and Bcc in turn.
// An empty initializer list leaves it empty, which gives the zero Bcc count seen in the layouts.
CStringArray& Fill(CStringArray& list, std::initializer_list<const char16_t*> texts)
{
    list.RemoveAll();
    for (const char16_t* t : texts) {
        CRMString s(t);
        list.Add(s);
    }
    return list;
}

// Add is given data here, so it marks the attachment downloaded (state flags 3, as AddAndGet
// shows), and the serialized record carries the data bytes after its size word. The id is set only
// after Add.
CAttachment Downloaded(const char16_t* name, const std::string& data, uint64_t id)
{
    CAttachment a;
    EXPECT_EQ(MESSAGE_ITEM_RET_OK, a.Add(CRMString(name), CRMString(u"text/plain"),
                                         reinterpret_cast<const unsigned char*>(data.data()),
                                         static_cast<unsigned int>(data.size())));
    a.SetId(id);
    return a;
}

// Add gets no data but a size, which it records as a restricted attachment (state flags 1). The
// size word is kept, but no data is ever written for it.
CAttachment Restricted(const char16_t* name, unsigned int size, uint64_t id)
{
    CAttachment a;
    EXPECT_EQ(MESSAGE_ITEM_RET_OK, a.Add(CRMString(name), CRMString(u"image/png"), nullptr, size));
    a.SetId(id);
    return a;
}

// A mail with every field set.
template <class MAIL>
void FillMail(MAIL& m)
{
    // The last Date argument, 3, is the only part EqualityFields later changes, to show that this
    // part does not count in ==.
    m.SetCreationDate(Date(2008, 1, 2, 3, 4, 5, 6, 3));
    m.SetModificationDate(Date(2008, 1, 3));
    m.SetSendDate(Date(2008, 1, 4, 12));
    m.SetDeliveryDate(Date(2008, 1, 5, 13, 14, 15));
    m.SetFrom(CRMString(u"\"Ann\" <ann@x.org>"));
    m.SetReplyTo(CRMString(u"reply@x.org"));
    m.SetSubject(CRMString(u"Subject \u00e9"));
    m.SetBody(CRMString(u"Body text\r\nline 2"));
    // The same list is refilled before each recipient setter, so the 2, 1 and 0 counts expected in
    // FullLayout hold only if each setter keeps its own entries.
    CStringArray list;
    m.SetTo(Fill(list, {u"a@x", u"b@x"}));
    m.SetCc(Fill(list, {u"c@x"}));
    m.SetBcc(Fill(list, {}));
    // Mixes named flags with an extra high bit. FullLayout expects the word written exactly as
    // set, and the checksum cases show that none of these bits reach MakeCrc.
    m.SetMailFlags(CMail::kMailRead | CMail::kMailHighImportance | 0x10000);
    m.SetOrigRemoteId(0x1122334455667788ull);
    // The trunk mode is the one byte that ends the serialized mail, 0x20 here as FullLayout
    // expects.
    m.SetTrunkMode(CMail::kTrunkBodyCut);
    CAttachmentArray attachments;
    // One downloaded attachment with 5 data bytes and one restricted 50000-byte attachment, so the
    // layout and round trip cover both record forms.
    attachments.Add(*std::make_unique<CAttachment>(Downloaded(u"a.txt", "hello", 1)));
    attachments.Add(*std::make_unique<CAttachment>(Restricted(u"b.png", 50000, 2)));
    m.SetAttachments(attachments);
}

}  // namespace

TEST(Mail, EmptyMailIs113Bytes)
{
    CMail m;
    // 113 = 4 version + four dates of 16 + four empty strings of 4 + 4 mail flags + 8 remote id +
    // three list counts of 4 + 4 attachment count + 1 trunk byte.
    EXPECT_EQ(113u, m.NeedSerializeSpace());
    ExpectEveryShortRoomFails(m);
    const Bytes bytes = Serialize(m);
    // An unset remote id goes out as 0xFFFFFFFF in a 64-bit field, the same default OrigRemoteId
    // reports in DefaultsAndTrunkMode.
    const Bytes expected = Builder()
                               .U32(6)
                               .Time(SYSTEMTIME{})
                               .Time(SYSTEMTIME{})
                               .Time(SYSTEMTIME{})
                               .Time(SYSTEMTIME{})
                               .Str(u"").Str(u"").Str(u"").Str(u"")
                               .U32(0)
                               .U64(0xFFFFFFFFull)
                               .U32(0).U32(0).U32(0)
                               .U32(0)
                               .U8(0)
                               .bytes;
    EXPECT_EQ(expected, bytes);
}

TEST(Mail, FullLayout)
{
    CMail m;
    FillMail(m);
    // The HTML body is set only to show that CMail's layout leaves it out; the expected bytes have
    // no field for it.
    m.SetHtmlBody(CRMString(u"<b>not on the wire</b>"));
    const CAttachment& a0 = m.GetAttachments()[0];
    const CAttachment& a1 = m.GetAttachments()[1];
    // Each attachment's own serialization appears unchanged after the attachment count, so the
    // mail layout is checked against the attachment layout rather than restating it.
    const Bytes att0 = Serialize(a0);
    const Bytes att1 = Serialize(a1);
    // Order on the wire: version, the creation, modification, send and delivery dates, From,
    // Reply-To, Subject, Body, mail flags, remote id, then To, Cc and Bcc each as a count followed
    // by strings, attachments as a count followed by records, and the trunk byte.
    const Bytes expected = Builder()
                               .U32(6)
                               .Time(m.GetCreationDate())
                               .Time(m.GetModificationDate())
                               .Time(m.GetSendDate())
                               .Time(m.GetDeliveryDate())
                               .Str(u"\"Ann\" <ann@x.org>").Str(u"reply@x.org").Str(u"Subject \u00e9")
                               .Str(u"Body text\r\nline 2")
                               .U32(CMail::kMailRead | CMail::kMailHighImportance | 0x10000)
                               .U64(0x1122334455667788ull)
                               .U32(2).Str(u"a@x").Str(u"b@x")
                               .U32(1).Str(u"c@x")
                               .U32(0)
                               .U32(2).Raw(att0).Raw(att1)
                               .U8(0x20)
                               .bytes;
    EXPECT_EQ(expected, Serialize(m));
}

TEST(Mail, RoundTripAndEveryTruncation)
{
    CMail m;
    FillMail(m);
    const Bytes bytes = Serialize(m);
    CMail back;
    unsigned int consumed = 0;
    // A trailing 0x99 byte checks that Parse stops at the end of the mail: consumed must equal the
    // mail's own length, not the buffer's.
    Bytes withTail = bytes;
    withTail.push_back(0x99);
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(back, withTail, &consumed));
    EXPECT_EQ(bytes.size(), consumed);
    // == does not compare trunk mode (see EqualityFields), so the trunk mode is checked on its
    // own.
    EXPECT_TRUE(back == m);
    EXPECT_EQ(m.GetTrunkMode(), back.GetTrunkMode());
    EXPECT_EQ(0x1122334455667788ull, back.OrigRemoteId());
    // Serializing the parsed mail again must give the same bytes, which also covers the fields ==
    // skips.
    EXPECT_EQ(bytes, Serialize(back));
    ASSERT_EQ(2, back.GetAttachments().GetSize());
    // The restricted attachment keeps its 50000-byte size after parsing, although none of its data
    // was written.
    EXPECT_TRUE(back.GetAttachments()[1].IsRestricted());
    EXPECT_EQ(50000u, back.GetAttachments()[1].GetSize());

    ExpectEveryTruncationFails(bytes, [] { return std::make_unique<CMail>(); });
    ExpectEveryShortRoomFails(m);
}

TEST(Mail, ListCountsTheInputCannotHoldFail)
{
    // A mail body cut after the remote id, with a To count that claims more
    // strings than the rest could hold.
    CMail m;
    Bytes bytes = Serialize(m);
    // 96 = 4 version + 64 for four dates + 16 for four empty strings + 4 mail flags + 8 remote id;
    // in an empty mail the To count starts there.
    const size_t toCountAt = 4 + 64 + 16 + 4 + 8;
    // 13 bytes follow the To count: 3 strings at most.
    for (uint32_t count : {4u, 0x40000000u, 0xFFFFFFFFu}) {
        // 4 is the smallest count that cannot fit at 4 bytes per empty string. Multiplied by 4 in
        // 32 bits, 0x40000000 wraps to 0 and 0xFFFFFFFF to 0xFFFFFFFC, so these two exercise the
        // large end.
        Bytes bad = bytes;
        // Writes the count low byte first over the four bytes of the To count.
        bad[toCountAt] = static_cast<unsigned char>(count);
        bad[toCountAt + 1] = static_cast<unsigned char>(count >> 8);
        bad[toCountAt + 2] = static_cast<unsigned char>(count >> 16);
        bad[toCountAt + 3] = static_cast<unsigned char>(count >> 24);
        CMail back;
        EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, Parse(back, bad)) << count;
        // A failed parse must leave the To list empty rather than partly filled.
        EXPECT_EQ(0, back.GetTo().GetSize()) << count;
    }
    // An attachment count that claims more attachments than 28-byte minimums fit.
    Bytes bad = bytes;
    // The attachment count sits 5 bytes from the end, just before the single trunk byte.
    const size_t attCountAt = bytes.size() - 5;
    // Only the low byte changes, which makes the count 1.
    bad[attCountAt] = 1;
    bad.insert(bad.end() - 1, 26, 0);  // 27 bytes follow the count: one short of an attachment
    CMail back;
    // 28 bytes is the smallest attachment record: 4 version + 4 state + 8 id + two empty strings
    // of 4 + 4 size.
    EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, Parse(back, bad));
    EXPECT_EQ(0, back.GetAttachments().GetSize());
}

TEST(Mail, ChecksumLeavesOutTheVolatileFields)
{
    CMail base;
    FillMail(base);
    const unsigned int crc = base.MakeCrc();

    // The checksum is the register over the body without modification date and mail flags.
    Bytes full = Serialize(base);
    // Keeps the version and creation date (bytes 0 to 19) and drops the 16-byte modification date
    // that fills bytes 20 to 35.
    Bytes crcBody(full.begin(), full.begin() + 20);
    crcBody.insert(crcBody.end(), full.begin() + 36, full.end());
    // Offset of the mail flags in the shortened body: 4 + 64 for the dates, plus From, Reply-To,
    // Subject and Body at 2 × (length + 2) bytes each (17, 11, 9 and 17 characters give 38, 26, 22
    // and 38), minus the 16 bytes already removed, giving 176.
    const size_t flagsAt = 4 + 64 + (2 * (17 + 2)) + (2 * (11 + 2)) + (2 * (9 + 2)) + (2 * (17 + 2)) - 16;
    crcBody.erase(crcBody.begin() + flagsAt, crcBody.begin() + flagsAt + 4);
    // MakeCrc must equal ReferenceCrc over what is left. Everything else in the serialized mail,
    // attachments and trunk byte included, therefore feeds the checksum.
    EXPECT_EQ(ReferenceCrc(crcBody.data(), crcBody.size()), crc);

    const struct {
        const char* name;
        std::function<void(CMail&)> change;
        bool crcChanges;
    } cases[] = {
        {"read flag", [](CMail& m) { m.SetMailFlags(m.GetMailFlags() & ~CMail::kMailRead); }, false},
        {"any mail flag", [](CMail& m) { m.SetMailFlags(0); }, false},
        {"modification date", [](CMail& m) { m.SetModificationDate(Date(2030, 5, 5)); }, false},
        {"truncated attachment size", [](CMail& m) { m.SetTrunkedAttachSize(1234); }, false},
        {"subject", [](CMail& m) { m.SetSubject(CRMString(u"other")); }, true},
        {"send date", [](CMail& m) { m.SetSendDate(Date(2009, 1, 1)); }, true},
        {"creation date", [](CMail& m) { m.SetCreationDate(Date(2009, 1, 1)); }, true},
        {"body", [](CMail& m) { m.SetBody(CRMString(u"x")); }, true},
        {"trunk mode", [](CMail& m) { m.SetTrunkMode(0); }, true},
    };
    // Each case changes one field on a copy. Only fields still in crcBody change the checksum, and
    // the truncated attachment size is not among the serialized fields at all.
    for (const auto& c : cases) {
        CMail changed(base);
        c.change(changed);
        EXPECT_EQ(c.crcChanges, changed.MakeCrc() != crc) << c.name;
    }
}

TEST(HtmlMail, LayoutRoundTripTruncationAndChecksum)
{
    CHtmlMail h;
    FillMail(h);
    h.SetHtmlBody(CRMString(u"<p>hi</p>"));
    // A CHtmlMail starts with Flags() 1, where a CMail starts with 0.
    EXPECT_EQ(1u, h.Flags());
    const Bytes bytes = Serialize(h);

    CMail plain;
    FillMail(plain);
    // The HTML mail's bytes are the plain mail's bytes with the same fields, followed by a 32-bit
    // 1 and the HTML body string.
    const Bytes expected = Builder().Raw(Serialize(plain)).U32(1).Str(u"<p>hi</p>").bytes;
    EXPECT_EQ(expected, bytes);

    CHtmlMail back;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(back, bytes));
    EXPECT_TRUE(back == h);
    EXPECT_EQ(u"<p>hi</p>", std::u16string(static_cast<const char16_t*>(back.GetHtmlBody())));
    ExpectEveryTruncationFails(bytes, [] { return std::make_unique<CHtmlMail>(); });
    ExpectEveryShortRoomFails(h);

    CHtmlMail other(h);
    other.SetHtmlBody(CRMString(u"<p>completely different</p>"));
    // Changing only the HTML body leaves MakeCrc unchanged, and the HTML mail's checksum equals
    // that of a plain mail with the same fields.
    EXPECT_EQ(h.MakeCrc(), other.MakeCrc());
    EXPECT_EQ(plain.MakeCrc(), h.MakeCrc());
}

TEST(MailDigest, DeliveryTimeAndSubjectCrc)
{
    const struct {
        SYSTEMTIME delivery;
        const char16_t* subject;
    } cases[] = {
        {Date(1970, 1, 1), u""},
        {Date(2008, 1, 5, 13, 14, 15), u"Hello"},
        {Date(2031, 6, 1), u"after 2030"},  // the widened time_t range: real seconds, not 0xFFFFFFFF
        {Date(2100, 1, 1), u"\u00e9\u20ac"},
    };
    // For each case the digest is 8 bytes: the delivery time in seconds from SystemTime2TimeT,
    // then the CRC of the subject text. The 1970 case gives time 0 and an empty subject.
    for (const auto& c : cases) {
        CMail m;
        m.SetDeliveryDate(c.delivery);
        m.SetSubject(CRMString(c.subject));
        CItemDigest d;
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, m.GetDigest(d));
        MESSAGE_ITEM_TYPE type;
        const void* data;
        unsigned int size;
        d.GetRO(type, data, size);
        ASSERT_EQ(ITEM_TYPE_MAIL, type);
        ASSERT_EQ(8u, size);
        const Bytes bytes(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + 8);
        const DWORD expectedTime = CRMUtils::SystemTime2TimeT(c.delivery);
        // The 2031 and 2100 dates must convert to real seconds. 2100-01-01 is 4102444800 seconds,
        // still below 2^32 = 4294967296.
        EXPECT_NE(0xFFFFFFFFu, expectedTime);
        EXPECT_EQ(expectedTime, ReadU32(bytes, 0));
        EXPECT_EQ(ReferenceTextCrc(c.subject), ReadU32(bytes, 4));
        // A mail matches its own digest in both compare modes.
        EXPECT_EQ(1, m.IsItemTheSame(d, DIGEST_COMPARE_DEFAULT));
        EXPECT_EQ(1, m.IsItemTheSame(d, DIGEST_COMPARE_START_AND_SUBJECT));
    }
}

TEST(MailDigest, RecognitionNeedsTypeSizeAndBothWords)
{
    CMail m;
    m.SetDeliveryDate(Date(2008, 1, 5));
    m.SetSubject(CRMString(u"Hello"));
    CItemDigest good;
    m.GetDigest(good);
    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    good.GetRO(type, data, size);
    Bytes bytes(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);

    // A 9-byte digest is refused even though its first 8 bytes match, so the size must be exactly
    // 8.
    Bytes nine = bytes;
    nine.push_back(0);
    EXPECT_EQ(0, m.IsItemTheSame(CItemDigest(ITEM_TYPE_MAIL, nine.data(), 9), DIGEST_COMPARE_DEFAULT));
    // The same bytes under the HTML mail type do not match, and neither does an empty digest.
    EXPECT_EQ(0, m.IsItemTheSame(CItemDigest(ITEM_TYPE_HTML_MAIL, bytes.data(), 8), DIGEST_COMPARE_DEFAULT));
    EXPECT_EQ(0, m.IsItemTheSame(CItemDigest(), DIGEST_COMPARE_DEFAULT));
    Bytes otherTime = bytes;
    // Flipping the low bit of byte 0, in the time word, or of byte 7, in the subject CRC word,
    // each breaks the match, so both words are compared.
    otherTime[0] ^= 1;
    EXPECT_EQ(0, m.IsItemTheSame(CItemDigest(ITEM_TYPE_MAIL, otherTime.data(), 8), DIGEST_COMPARE_DEFAULT));
    Bytes otherCrc = bytes;
    otherCrc[7] ^= 1;
    EXPECT_EQ(0, m.IsItemTheSame(CItemDigest(ITEM_TYPE_MAIL, otherCrc.data(), 8), DIGEST_COMPARE_DEFAULT));

    CMail changed(m);
    // One added character in the subject changes the CRC word, so the copy no longer matches the
    // original's digest.
    changed.SetSubject(CRMString(u"Hello!"));
    EXPECT_EQ(0, changed.IsItemTheSame(good, DIGEST_COMPARE_DEFAULT));
}

TEST(Mail, EqualityFields)
{
    CMail base;
    FillMail(base);
    const struct {
        const char* name;
        std::function<void(CMail&)> change;
        bool equal;
    } cases[] = {
        {"send date is not compared", [](CMail& m) { m.SetSendDate(Date(2020, 1, 1)); }, true},
        {"trunk mode is not compared", [](CMail& m) { m.SetTrunkMode(0); }, true},
        {"day of week is not compared", [](CMail& m) { m.SetCreationDate(Date(2008, 1, 2, 3, 4, 5, 6, 0)); }, true},
        {"creation date", [](CMail& m) { m.SetCreationDate(Date(2020, 1, 1)); }, false},
        {"modification date", [](CMail& m) { m.SetModificationDate(Date(2020, 1, 1)); }, false},
        {"delivery date", [](CMail& m) { m.SetDeliveryDate(Date(2020, 1, 1)); }, false},
        {"from", [](CMail& m) { m.SetFrom(CRMString(u"x")); }, false},
        {"reply-to", [](CMail& m) { m.SetReplyTo(CRMString(u"x")); }, false},
        {"subject case", [](CMail& m) { m.SetSubject(CRMString(u"SUBJECT \u00e9")); }, false},
        {"body", [](CMail& m) { m.SetBody(CRMString(u"x")); }, false},
        {"html body", [](CMail& m) { m.SetHtmlBody(CRMString(u"x")); }, false},
        {"mail flags", [](CMail& m) { m.SetMailFlags(0); }, false},
        {"orig remote id", [](CMail& m) { m.SetOrigRemoteId(1); }, false},
        {"to entry", [](CMail& m) { m.GetTo()[1] = CRMString(u"z@x"); }, false},
        {"cc count", [](CMail& m) { m.GetCc().RemoveAll(); }, false},
        {"bcc count", [](CMail& m) { CRMString s(u"q"); m.GetBcc().Add(s); }, false},
        {"attachment id", [](CMail& m) { m.GetAttachments()[0].SetId(77); }, false},
        {"attachment count", [](CMail& m) { m.GetAttachments().RemoveAt(1); }, false},
    };
    // Each case changes one field of a copy of the full mail. == skips the send date, the trunk
    // mode and the last Date argument. It compares the subject with case, and it counts the HTML
    // body, list entries and counts, and attachment ids and counts.
    for (const auto& c : cases) {
        CMail other(base);
        c.change(other);
        EXPECT_EQ(c.equal, other == base) << c.name;
    }
}

TEST(Mail, DefaultsAndTrunkMode)
{
    CMail m;
    EXPECT_EQ(ITEM_TYPE_MAIL, m.GetItemType());
    EXPECT_EQ(6u, m.GetVersionFlags());
    EXPECT_EQ(0xFFFFFFFFull, m.OrigRemoteId());
    EXPECT_EQ(0u, m.Flags());
    EXPECT_EQ(0u, m.GetMailFlags());
    // SetTrunkMode ORs a nonzero mode into the current one, so 0x20 then 0x01 gives 0x21, while 0
    // clears it.
    m.SetTrunkMode(0x20);
    m.SetTrunkMode(0x01);
    EXPECT_EQ(0x21u, m.GetTrunkMode());
    m.SetTrunkMode(0);
    EXPECT_EQ(0u, m.GetTrunkMode());
    m.SetTrunkedAttachSize(99);
    EXPECT_EQ(99u, m.GetTrunkedAttachSize());
    CHtmlMail h;
    // CHtmlMail reports the same item type as CMail; here only Flags() tells them apart.
    EXPECT_EQ(ITEM_TYPE_MAIL, h.GetItemType());
    EXPECT_EQ(1u, h.Flags());
}

TEST(Attachment, LayoutOfDownloadedAndRestricted)
{
    const CAttachment d = Downloaded(u"a.txt", "hello", 0x0102030405060708ull);
    // An attachment reports no item type of its own.
    EXPECT_EQ(ITEM_TYPE_UNKNOWN, d.GetItemType());
    // The record is version 6, state flags 3, the 64-bit id, name, MIME type, size word 5, then
    // the 5 data bytes.
    const Bytes dExpected = Builder()
                                .U32(6).U32(3).U64(0x0102030405060708ull)
                                .Str(u"a.txt").Str(u"text/plain").U32(5)
                                .Raw(Bytes{'h', 'e', 'l', 'l', 'o'})
                                .bytes;
    EXPECT_EQ(dExpected, Serialize(d));

    const CAttachment r = Restricted(u"big.bin", 50000, 9);
    // The restricted record ends at its size word: 50000 is kept, but no data follows.
    const Bytes rExpected = Builder().U32(6).U32(1).U64(9).Str(u"big.bin").Str(u"image/png").U32(50000).bytes;
    EXPECT_EQ(rExpected, Serialize(r));

    CAttachment back;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(back, rExpected));
    EXPECT_TRUE(back.IsRestricted());
    EXPECT_EQ(50000u, back.GetSize());
    ASSERT_NE(nullptr, back.GetInfoStruct());
    // Parsing a restricted record gives a record with a null data pointer, while GetSize still
    // returns 50000.
    EXPECT_EQ(nullptr, back.GetInfoStruct()->data);
    EXPECT_TRUE(back == r);

    CAttachment back2;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(back2, dExpected));
    EXPECT_TRUE(back2 == d);
    EXPECT_TRUE(back2.IsDownloaded());

    ExpectEveryTruncationFails(dExpected, [] { return std::make_unique<CAttachment>(); });
    ExpectEveryTruncationFails(rExpected, [] { return std::make_unique<CAttachment>(); });
    ExpectEveryShortRoomFails(d);
}

TEST(Attachment, DataBytesTravelExactlyWhenNotRestricted)
{
    // A restricted attachment whose record still holds data sends no data; a
    // downloaded-marked one without data says 0 bytes. Either way the reader
    // stays aligned with the writer.
    CAttachment restrictedWithData = Downloaded(u"x", "abc", 1);
    // Restricting an attachment that holds data sets its state to 1. Serialization then writes the
    // size 3 but none of the data bytes.
    restrictedWithData.SetResticted(true);
    const Bytes r = Serialize(restrictedWithData);
    EXPECT_EQ(Builder().U32(6).U32(1).U64(1).Str(u"x").Str(u"text/plain").U32(3).bytes, r);

    CAttachment markedWithoutData = Restricted(u"y", 70, 2);
    // The opposite mismatch writes a size of 0 in place of 70, since there is no data to count.
    markedWithoutData.SetDownloaded(true);
    const Bytes d = Serialize(markedWithoutData);
    EXPECT_EQ(Builder().U32(6).U32(3).U64(2).Str(u"y").Str(u"image/png").U32(0).bytes, d);

    // In both cases Parse consumes exactly the written length and serializes back to the same
    // bytes.
    for (const Bytes* bytes : {&r, &d}) {
        CAttachment back;
        unsigned int consumed = 0;
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(back, *bytes, &consumed));
        EXPECT_EQ(bytes->size(), consumed);
        EXPECT_EQ(*bytes, Serialize(back));
    }
}

TEST(Attachment, AddAndGet)
{
    CAttachment a;
    CRMString name, mime;
    unsigned char* data = nullptr;
    unsigned int size = 0;
    // Without a record, Get returns NO_DATA. Null out-pointers return BAD_ARGUMENT even then, so
    // the argument check comes first.
    EXPECT_EQ(MESSAGE_ITEM_RET_NO_DATA, a.Get(name, mime, &data, &size));
    EXPECT_EQ(MESSAGE_ITEM_RET_BAD_ARGUMENT, a.Get(name, mime, nullptr, &size));
    EXPECT_EQ(MESSAGE_ITEM_RET_BAD_ARGUMENT, a.Get(name, mime, &data, nullptr));

    const unsigned char bytes[3] = {7, 8, 9};
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, a.Add(CRMString(), CRMString(u"application/x"), bytes, 3));
    // An empty name is replaced by "noname.bin", and Add with data gives state 3.
    EXPECT_EQ(u"noname.bin", std::u16string(static_cast<const char16_t*>(a.GetName())));
    EXPECT_EQ(3u, a.GetStateFlags());
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, a.Get(name, mime, &data, &size));
    EXPECT_EQ(3u, size);
    EXPECT_EQ(Bytes(bytes, bytes + 3), Bytes(data, data + 3));
    // Get hands back a different buffer from the one passed to Add, holding the same 3 bytes.
    EXPECT_NE(bytes, data);
    EXPECT_EQ(u"application/x", std::u16string(static_cast<const char16_t*>(mime)));

    // A second Add with null data on the same attachment switches it to restricted (state 1). Get
    // then reports a null pointer with size 1000.
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, a.Add(CRMString(u"r.bin"), CRMString(), nullptr, 1000));
    EXPECT_EQ(1u, a.GetStateFlags());
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, a.Get(name, mime, &data, &size));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(1000u, size);

    a.SetMime(CRMString(u"text/html"));
    EXPECT_EQ(u"text/html", std::u16string(static_cast<const char16_t*>(a.GetMime())));
}

TEST(Attachment, CopiesShareOneRecord)
{
    auto first = std::make_unique<CAttachment>(Downloaded(u"s.txt", "shared", 5));
    // Copy construction and assignment both share the first attachment's record. The count reaches
    // 3, and CanIDeleteInfoStruct is false while others hold the record.
    CAttachment second(*first);
    CAttachment third;
    third = second;
    EXPECT_EQ(first->GetInfoStruct(), second.GetInfoStruct());
    EXPECT_EQ(first->GetInfoStruct(), third.GetInfoStruct());
    EXPECT_EQ(3u, third.GetRefCnt());
    EXPECT_FALSE(third.CanIDeleteInfoStruct());
    EXPECT_EQ(5u, third.GetId());

    // Destroying one holder drops the count to 2, and the data stays readable through the others.
    first.reset();
    EXPECT_EQ(2u, second.GetRefCnt());
    CRMString name, mime;
    unsigned char* data = nullptr;
    unsigned int size = 0;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, second.Get(name, mime, &data, &size));
    EXPECT_EQ("shared", std::string(reinterpret_cast<char*>(data), size));

    // Deleting the record through one holder leaves it to the other.
    third.DeleteInfoStruct();
    EXPECT_EQ(nullptr, third.GetInfoStruct());
    // The count falls to 1, and the remaining holder may now delete the record.
    EXPECT_EQ(1u, second.GetRefCnt());
    EXPECT_TRUE(second.CanIDeleteInfoStruct());
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, second.Get(name, mime, &data, &size));
    EXPECT_EQ("shared", std::string(reinterpret_cast<char*>(data), size));

    third = third;  // self-assignment keeps nothing and frees nothing
    second = second;
    // Self-assignment must leave the count at 1.
    EXPECT_EQ(1u, second.GetRefCnt());
}

TEST(Attachment, CreateInfoStruct)
{
    CAttachment a;
    EXPECT_EQ(0u, a.GetRefCnt());
    // On an attachment without a record, CreateInfoStruct makes one with a zero-filled 16-byte
    // data buffer and a count of 1.
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, a.CreateInfoStruct(16));
    EXPECT_EQ(1u, a.GetRefCnt());
    ASSERT_NE(nullptr, a.GetInfoStruct()->data);
    EXPECT_EQ(Bytes(16, 0), Bytes(a.GetInfoStruct()->data, a.GetInfoStruct()->data + 16));
    // AddRef and MinusRef return the count after the change.
    EXPECT_EQ(2u, a.AddRef());
    EXPECT_EQ(1u, a.MinusRef());
}

TEST(Attachment, StateFlags)
{
    const struct {
        const char* name;
        unsigned int start;
        std::function<void(CAttachment&)> op;
        unsigned int result;
    } cases[] = {
        {"restrict clears both bits first", 0x3 | 0x8, [](CAttachment& a) { a.SetResticted(true); }, 0x9},
        {"unrestrict ORs 11", 0x1, [](CAttachment& a) { a.SetResticted(false); }, 0x3},
        {"downloaded ORs 11", 0x4, [](CAttachment& a) { a.SetDownloaded(true); }, 0x7},
        {"not downloaded makes 01", 0x7, [](CAttachment& a) { a.SetDownloaded(false); }, 0x5},
        {"error flag on", 0x3, [](CAttachment& a) { a.SetErrDwnload(true); }, 0xB},
        {"error flag off", 0xB, [](CAttachment& a) { a.SetErrDwnload(false); }, 0x3},
    };
    // The low two state bits encode none 0, restricted 1 and downloaded 3. Restricting clears both
    // bits before setting 1, so 0xB becomes 0x9. Clearing downloaded turns 0x7 into 0x5 and keeps
    // bit 2. Bit 2 is from-storage and bit 3 the download error, and the other setters leave each
    // of them alone.
    for (const auto& c : cases) {
        CAttachment a(c.start, 0);
        c.op(a);
        EXPECT_EQ(c.result, a.GetStateFlags()) << c.name;
    }
    EXPECT_TRUE(CAttachment(0, 0).IsNone());
    EXPECT_TRUE(CAttachment(1, 0).IsRestricted());
    EXPECT_TRUE(CAttachment(3, 0).IsDownloaded());
    EXPECT_TRUE(CAttachment(4, 0).IsFromStorage());
    EXPECT_TRUE(CAttachment(8, 0).IsErrDwnload());
    // A value of 2 in the low bits does not count as restricted.
    EXPECT_FALSE(CAttachment(2, 0).IsRestricted());
}

TEST(Attachment, Equality)
{
    const CAttachment base = Downloaded(u"a.txt", "abc", 1);
    // Two empty attachments are equal.
    EXPECT_TRUE(CAttachment() == CAttachment());
    // An attachment without a record differs from one that has data.
    EXPECT_FALSE(base == CAttachment(3, 1));
    EXPECT_TRUE(base == Downloaded(u"a.txt", "abc", 1));
    // Data bytes, name, id and size each count in ==, but the MIME type does not.
    EXPECT_FALSE(base == Downloaded(u"a.txt", "abd", 1));
    EXPECT_FALSE(base == Downloaded(u"b.txt", "abc", 1));
    EXPECT_FALSE(base == Downloaded(u"a.txt", "abc", 2));
    EXPECT_FALSE(base == Downloaded(u"a.txt", "abcd", 1));
    CAttachment otherMime = Downloaded(u"a.txt", "abc", 1);
    otherMime.SetMime(CRMString(u"x/y"));
    EXPECT_TRUE(base == otherMime);  // the MIME type is not compared
    CAttachment noData(3, 1);
    noData.Add(CRMString(u"a.txt"), CRMString(), nullptr, 3);
    noData.SetStateFlags(3);
    // Same name, state and size but no data still differs from base, so the data itself is
    // compared.
    EXPECT_FALSE(base == noData);
}
