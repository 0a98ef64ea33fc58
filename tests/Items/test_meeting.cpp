// Meeting requests and responses: version rules, layouts of the meeting
// members, round trips, truncation, digests, equality and assignment.

#include <gtest/gtest.h>

#include "Items/Meeting.h"
#include "item_io.h"

using namespace itemtest;

namespace {

// Fills the appointment fields both meeting items carry: text fields, times, a 5-byte global
// object id, a received meeting status, the organizer, one attendee and a counted recurrence with
// one exception. The layouts and round trips therefore cover nested records.
void FillAppointment(CCalendar& c)
{
    c.SetSummary(u"Planning");
    c.SetDescription(u"Quarterly");
    c.SetLocation(u"Hall");
    c.SetStartDate(Date(2008, 4, 1, 9, 0));
    c.SetEndDate(Date(2008, 4, 1, 10, 0));
    const unsigned char id[] = {0x10, 0x20, 0x30, 0x40, 0x50};
    c.SetGlobaObjectId(id, sizeof(id));
    c.SetMeetingStatus(CCalendar::MEETING_STATUS_RECEIVED);
    c.SetOrganizer(CRecipient(u"Org", u"org@x.org"));
    CRecipient attendee(u"Me", u"me@x.org", 1, 0);
    c.GetAttendees().Add(attendee);
    CRecurrence r;
    r.SetRecurrent(1);
    r.SetOccNo(3);
    r.SetTermType(REC_TERMINATE_BY_COUNT);
    CRecException e;
    e.SetBaseDate(Date(2008, 4, 8));
    e.SetText(u"off");
    r.GetExceptions().Add(e);
    c.SetRecurrence(r);
}

// The version argument lets the version rules run on an otherwise identical request; 6 is also the
// version a new item reports.
CMeetingReq FullRequest(unsigned int version = 6)
{
    CMeetingReq m;
    FillAppointment(m);
    m.SetVersionFlags(version);
    m.SetDeliveryDate(Date(2008, 3, 20, 8, 15, 0, 0, 4));
    // The sender's two trailing words, 0 and 0, are written after its name and address.
    m.SetSender(CRecipient(u"Org", u"org@x.org", 0, 0));
    return m;
}

CMeetingResponse FullResponse(unsigned int version = 6)
{
    CMeetingResponse m;
    FillAppointment(m);
    m.SetVersionFlags(version);
    m.SetResponseStatus(CMeetingResponse::RESPONSE_TENTATIVE);
    m.SetProposedStartTime(Date(2008, 4, 1, 13, 0));
    m.SetProposedEndTime(Date(2008, 4, 1, 14, 0));
    m.SetDeliveryDate(Date(2008, 3, 21, 7, 0));
    m.SetSender(CRecipient(u"Me", u"me@x.org", 1, 1));
    return m;
}

// The appointment part of a meeting item, serialized on its own.
Bytes AppointmentPart(const CCalendar& meeting)
{
    // Assigning into a plain CCalendar keeps only the appointment members. The remote id is set
    // separately so these bytes match the prefix the meeting item writes.
    CCalendar c;
    c = meeting;
    c.SetOrigRemoteId(meeting.GetOrigRemoteId());
    return Serialize(c);
}

}  // namespace

TEST(MeetingRequest, TypeAndDefaults)
{
    CMeetingReq m;
    EXPECT_EQ(ITEM_TYPE_MEETING_REQUEST, m.GetItemType());
    EXPECT_EQ(6u, m.GetVersionFlags());
    SYSTEMTIME delivery;
    m.GetDeliveryDate(delivery);
    // An unset delivery date has year 0.
    EXPECT_EQ(0, delivery.wYear);
    EXPECT_EQ(BUSY_BUSY, m.GetBusyStatus());
}

TEST(MeetingRequest, LayoutIsTheAppointmentThenDeliveryAndSender)
{
    const CMeetingReq m = FullRequest();
    // A request is laid out as the appointment bytes, the 16-byte delivery date, the sender's name
    // and address strings, and then the sender's two words.
    const Bytes expected = Builder()
                               .Raw(AppointmentPart(m))
                               .Date(Date(2008, 3, 20, 8, 15, 0, 0, 4))
                               .Str(u"Org")
                               .Str(u"org@x.org")
                               .U32(0)
                               .U32(0)
                               .Get();
    EXPECT_EQ(expected, Serialize(m));
}

TEST(MeetingRequest, RoundTripPerVersion)
{
    // Versions 4 and 6 both write and read the full body, and each must round-trip byte for byte.
    for (unsigned int version : {4u, 6u}) {
        const CMeetingReq m = FullRequest(version);
        const Bytes bytes = Serialize(m);
        CMeetingReq parsed;
        unsigned int consumed = 0;
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(parsed, bytes, &consumed)) << version;
        EXPECT_EQ(bytes.size(), consumed);
        EXPECT_TRUE(parsed == m);
        SYSTEMTIME delivery;
        parsed.GetDeliveryDate(delivery);
        // The delivery date is checked with ItemDatesEqual against a date built without the last
        // argument FullRequest passes.
        EXPECT_TRUE(ItemDatesEqual(Date(2008, 3, 20, 8, 15), delivery));
        EXPECT_TRUE(parsed.GetSender() == m.GetSender());
        EXPECT_EQ(bytes, Serialize(parsed));
        ExpectEveryTruncationFails(bytes, [] { return std::make_unique<CMeetingReq>(); });
        ExpectEveryShortRoomFails(m);
    }
}

TEST(MeetingRequest, BelowVersionFourTheBodyIsEmpty)
{
    // Versions 0, 1 and 3 are below 4, where a request writes and reads nothing.
    for (unsigned int version : {0u, 1u, 3u}) {
        const CMeetingReq m = FullRequest(version);
        EXPECT_EQ(0u, m.NeedSerializeSpace());
        unsigned char byte = 0xAB;
        unsigned int n = 1;
        // SerializeItem reports 0 bytes written and leaves the one-byte buffer at 0xAB.
        EXPECT_EQ(MESSAGE_ITEM_RET_OK, m.SerializeItem(&byte, &n));
        EXPECT_EQ(0u, n);
        EXPECT_EQ(0xAB, byte);

        // An object of that version reads nothing.
        CMeetingReq old;
        old.SetVersionFlags(version);
        const Bytes some = Serialize(FullRequest(6));
        // consumed starts at 99, so the 0 afterwards shows that Parse set it. The summary stays
        // empty because nothing is read.
        unsigned int consumed = 99;
        EXPECT_EQ(MESSAGE_ITEM_RET_OK, Parse(old, some, &consumed));
        EXPECT_EQ(0u, consumed);
        EXPECT_TRUE(old.GetSummary().IsEmpty());
    }
}

TEST(MeetingRequest, DigestCarriesTypeTwelveAndComparesTheClass)
{
    const CMeetingReq m = FullRequest();
    CItemDigest digest;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, m.GetDigest(digest));
    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    digest.GetRO(type, data, size);
    EXPECT_EQ(ITEM_TYPE_MEETING_REQUEST, type);
    ASSERT_EQ(8u, size);
    const Bytes bytes(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + 8);
    // The digest is 8 bytes: a first word of 1 here, then the CRC of the global object id.
    EXPECT_EQ(1u, ReadU32(bytes, 0));
    EXPECT_EQ(m.GlobalObjectIdCrc(), ReadU32(bytes, 4));

    EXPECT_EQ(1, FullRequest().IsItemTheSame(digest, DIGEST_COMPARE_DEFAULT));
    CMeetingReq canceled = FullRequest();
    // A canceled meeting status alone is enough to make the match fail.
    canceled.SetMeetingStatus(CCalendar::MEETING_STATUS_CANCELED_RECEIVED);
    EXPECT_EQ(0, canceled.IsItemTheSame(digest, DIGEST_COMPARE_DEFAULT)) << "the meeting class counts";
    // The mode is not used: mode 4 still compares the id.
    CMeetingReq otherSubject = FullRequest();
    otherSubject.SetSummary(u"Other");
    EXPECT_EQ(1, otherSubject.IsItemTheSame(digest, DIGEST_COMPARE_START_AND_SUBJECT));
    // The same 8 bytes under the calendar type are refused.
    EXPECT_EQ(0, m.IsItemTheSame(CItemDigest(ITEM_TYPE_CALENDAR, data, 8), DIGEST_COMPARE_DEFAULT));

    // Without an id: start and subject.
    CMeetingReq plain;
    plain.SetSummary(u"Sync");
    plain.SetStartDate(Date(2008, 4, 2, 9, 0));
    CItemDigest plainDigest;
    plain.GetDigest(plainDigest);
    CMeetingReq sameStart;
    sameStart.SetSummary(u"SYNC");
    sameStart.SetStartDate(Date(2008, 4, 2, 9, 0));
    // "SYNC" matches "Sync", so the subject is compared without case, while a start one minute
    // later fails.
    EXPECT_EQ(1, sameStart.IsItemTheSame(plainDigest, DIGEST_COMPARE_DEFAULT));
    sameStart.SetStartDate(Date(2008, 4, 2, 9, 1));
    EXPECT_EQ(0, sameStart.IsItemTheSame(plainDigest, DIGEST_COMPARE_DEFAULT));
}

TEST(MeetingRequest, EqualityAndAssignment)
{
    const CMeetingReq m = FullRequest();
    CMeetingReq otherMeetingMembers = FullRequest();
    otherMeetingMembers.SetDeliveryDate(Date(2001, 1, 1));
    otherMeetingMembers.SetSender(CRecipient(u"x", u"y"));
    // == compares only the appointment part, so a different delivery date and sender still match.
    EXPECT_TRUE(otherMeetingMembers == m) << "a request compares as an appointment";
    CMeetingReq otherSummary = FullRequest();
    otherSummary.SetSummary(u"x");
    EXPECT_FALSE(otherSummary == m);

    CMeetingReq target;
    target.SetDeliveryDate(Date(1999, 9, 9));
    // Assigning a request copies the sender but keeps the target's delivery date, 1999 rather than
    // 2008.
    target = m;
    SYSTEMTIME delivery;
    target.GetDeliveryDate(delivery);
    EXPECT_EQ(1999, delivery.wYear) << "assignment keeps the delivery date";
    EXPECT_TRUE(target.GetSender() == m.GetSender());
    EXPECT_TRUE(target == m);

    CMeetingReq fromAppointment;
    fromAppointment.SetSender(CRecipient(u"keep", u"keep@x"));
    CCalendar appointment;
    FillAppointment(appointment);
    // Assigning a plain appointment copies its appointment fields, keeps the target's sender and
    // leaves the type a meeting request.
    fromAppointment = appointment;
    EXPECT_EQ(CRMString(u"keep"), fromAppointment.GetSender().GetName());
    EXPECT_EQ(CRMString(u"Planning"), fromAppointment.GetSummary());
    EXPECT_EQ(ITEM_TYPE_MEETING_REQUEST, fromAppointment.GetItemType());

    // Copy construction, unlike assignment, carries over the 2008 delivery date.
    const CMeetingReq copy(m);
    copy.GetDeliveryDate(delivery);
    EXPECT_EQ(2008, delivery.wYear);
}

TEST(MeetingResponse, LayoutOfTheMeetingMembers)
{
    const CMeetingResponse m = FullResponse();
    // After the appointment come the status word (1 for the tentative status set here), the
    // proposed start and end, a zero Reserved word, the delivery date and the sender.
    const Bytes expected = Builder()
                               .Raw(AppointmentPart(m))
                               .U32(1)
                               .Date(Date(2008, 4, 1, 13, 0))
                               .Date(Date(2008, 4, 1, 14, 0))
                               .U32(0)
                               .Date(Date(2008, 3, 21, 7, 0))
                               .Str(u"Me")
                               .Str(u"me@x.org")
                               .U32(1)
                               .U32(1)
                               .Get();
    EXPECT_EQ(expected, Serialize(m));
    // Appointment + 40 + 16 + the sender ("Me" 8 bytes, "me@x.org" 20, kind and status 8).
    EXPECT_EQ(AppointmentPart(m).size() + 40 + 16 + 36, static_cast<size_t>(m.NeedSerializeSpace()));
}

TEST(MeetingResponse, RoundTripPerVersionKeepsReserved)
{
    for (unsigned int version : {5u, 6u}) {
        const CMeetingResponse m = FullResponse(version);
        Bytes bytes = Serialize(m);
        // Set Reserved, which has no accessor, in the bytes.
        const size_t reservedAt = AppointmentPart(m).size() + 4 + 32;
        // Reserved starts after the 4-byte status and the two 16-byte proposed times. Setting its
        // first and last bytes gives a word of 0x12000078 when read low byte first.
        bytes.at(reservedAt) = 0x78;
        bytes.at(reservedAt + 3) = 0x12;
        CMeetingResponse parsed;
        unsigned int consumed = 0;
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(parsed, bytes, &consumed)) << version;
        EXPECT_EQ(bytes.size(), consumed);
        EXPECT_EQ(bytes, Serialize(parsed));
        // Parsing keeps the edited Reserved word, so the parsed response writes the edited bytes
        // and no longer equals m.
        EXPECT_FALSE(parsed == m) << "Reserved is compared";
        CMeetingResponse copy;
        copy = parsed;
        EXPECT_TRUE(copy == parsed);
        EXPECT_EQ(bytes, Serialize(copy)) << "assignment copies everything";
        ExpectEveryTruncationFails(bytes, [] { return std::make_unique<CMeetingResponse>(); });
        ExpectEveryShortRoomFails(m);
    }
}

TEST(MeetingResponse, BelowVersionFiveTheBodyIsEmpty)
{
    for (unsigned int version : {3u, 4u}) {
        const CMeetingResponse m = FullResponse(version);
        EXPECT_EQ(0u, m.NeedSerializeSpace());
        unsigned int n = 0;
        // With version 3 or 4, SerializeItem accepts a null buffer and writes 0 bytes, since the
        // body is empty below version 5.
        EXPECT_EQ(MESSAGE_ITEM_RET_OK, m.SerializeItem(nullptr, &n));
        EXPECT_EQ(0u, n);
        CMeetingResponse old;
        old.SetVersionFlags(version);
        const Bytes some = Serialize(FullResponse());
        // consumed starts at 7 and must come back as 0.
        unsigned int consumed = 7;
        EXPECT_EQ(MESSAGE_ITEM_RET_OK, Parse(old, some, &consumed));
        EXPECT_EQ(0u, consumed);
    }
}

TEST(MeetingResponse, EqualityCoversOnlyTheAnswer)
{
    const CMeetingResponse base = FullResponse();
    CMeetingResponse otherAppointment = FullResponse();
    otherAppointment.SetSummary(u"changed");
    otherAppointment.SetStartDate(Date(2010, 1, 1));
    otherAppointment.SetSender(CRecipient(u"x", u"y"));
    otherAppointment.SetDeliveryDate(Date(2010, 1, 1));
    // Response == ignores the summary, start, sender and delivery date; only the answer fields and
    // the global object id count.
    EXPECT_TRUE(otherAppointment == base);

    struct Case {
        const char* name;
        std::function<void(CMeetingResponse&)> change;
    } cases[] = {
        {"status", [](CMeetingResponse& m) { m.SetResponseStatus(CMeetingResponse::RESPONSE_DECLINED); }},
        {"proposed start", [](CMeetingResponse& m) { m.SetProposedStartTime(Date(2008, 4, 1, 13, 30)); }},
        {"proposed end", [](CMeetingResponse& m) { m.SetProposedEndTime(Date(2008, 4, 1, 14, 30)); }},
        {"global id length", [](CMeetingResponse& m) { m.SetGlobaObjectId(nullptr, 0); }},
        {"global id bytes",
         [](CMeetingResponse& m) {
             const unsigned char id[] = {0x10, 0x20, 0x30, 0x40, 0x51};
             m.SetGlobaObjectId(id, 5);
         }},
    };
    // Each case changes one answer field or the global id. Clearing the id and changing its last
    // byte both break equality, so the id's length and its bytes are both compared.
    for (const Case& c : cases) {
        CMeetingResponse changed = FullResponse();
        c.change(changed);
        EXPECT_FALSE(changed == base) << c.name;
    }
}

TEST(MeetingResponse, InheritsTheAppointmentDigestAndMerge)
{
    const CMeetingResponse m = FullResponse();
    EXPECT_EQ(ITEM_TYPE_MEETING_RESPONSE, m.GetItemType());
    CItemDigest digest;
    m.GetDigest(digest);
    // The response reuses the appointment digest, so the digest type is CALENDAR rather than the
    // response type.
    EXPECT_EQ(ITEM_TYPE_CALENDAR, digest.Type());
    EXPECT_EQ(1, m.IsItemTheSame(digest, DIGEST_COMPARE_DEFAULT));

    CMeetingResponse here = FullResponse();
    CMeetingResponse incoming = FullResponse();
    incoming.SetLocation(u"Annex");
    // Merging takes the incoming location and appends a note to the description naming the field
    // and its previous device value.
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, here.Merge(&incoming, 1, 0));
    EXPECT_EQ(CRMString(u"Annex"), here.GetLocation());
    EXPECT_NE(-1, here.GetDescription().Find(u"\r\nField: Location\r\nPrevious device value: Hall"));

    CMeetingResponse target = FullResponse();
    CCalendar appointment;
    appointment.SetSummary(u"only this");
    // Assigning a plain appointment replaces the appointment fields but keeps the response status.
    target = appointment;
    EXPECT_EQ(CRMString(u"only this"), target.GetSummary());
    EXPECT_EQ(CMeetingResponse::RESPONSE_TENTATIVE, target.GetResponseStatus()) << "meeting members kept";
}
