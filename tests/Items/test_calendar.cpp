// Appointments: the recurrence block and its exceptions, versions 2, 3 and 6,
// truncation and hostile counts, digests, equality, assignment and merge notes.

#include <gtest/gtest.h>

#include <string>

#include "Items/Attachment.h"
#include "Items/Calendar.h"
#include "item_io.h"

using namespace itemtest;

namespace {

// Builds a CExField from a brace list. An empty list passes a null pointer with size 0, and the
// round-trip test expects that field to come back with null data. Only the low 16 bits of the tag
// are written: 0x51234 goes out as 0x1234.
CExField Field(unsigned int id, std::initializer_list<unsigned char> data, unsigned int tag = 0)
{
    std::vector<unsigned char> bytes(data);
    CExField f(id, bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size()));
    f.SetTag(tag);
    return f;
}

// The exception keeps the given base date and gets a 14:00 to 15:00 slot on that day. Kind 0x10002
// goes out as the 16-bit value 0x0002 and is read back as 2.
CRecException Exception(const SYSTEMTIME& base, const char16_t* text, std::vector<CExField> fields)
{
    CRecException e;
    e.SetBaseDate(base);
    e.SetExStart(Date(base.wYear, base.wMonth, base.wDay, 14, 0));
    e.SetExEnd(Date(base.wYear, base.wMonth, base.wDay, 15, 0));
    e.SetText(text);
    e.SetKind(0x10002);  // only the low 16 bits travel
    for (CExField& f : fields) e.GetExFields().Add(f);
    return e;
}

// The exception is taken by value, and Add stores it in the recurrence's own array.
void AddException(CRecurrence& r, CRecException e)
{
    r.GetExceptions().Add(e);
}

// Shared rule fixture: interval 2, weekday mask 0x2A, ending after 10 occurrences. It has two
// exceptions. One has text, a three-byte field and an empty field. The other has empty text and no
// fields, so layout and round-trip tests cover both the filled and the empty paths.
CRecurrence WeeklyRule()
{
    CRecurrence r;
    r.SetRecurrent(1);
    r.SetRecType(REC_TYPE_WEEKLY);
    r.SetWeekDaysMask(0x2A);
    r.SetInterval(2);
    r.SetWeekNo(0);
    r.SetTermType(REC_TERMINATE_BY_COUNT);
    r.SetOccNo(10);
    r.SetStartMin(600);
    r.SetEndMin(660);
    r.SetStartDate(Date(2008, 3, 3));
    r.SetEndDate(Date(2008, 5, 5));
    r.SetDayOfMonth(0);
    r.SetMonthOfYear(0);
    AddException(r, Exception(Date(2008, 3, 4, 10, 0), u"moved", {Field(7, {1, 2, 3}, 0x1234), Field(8, {})}));
    AddException(r, Exception(Date(2008, 3, 11), u"", {}));
    return r;
}

// Sets every member the serializer writes, including the original remote id and the categories,
// which equality skips. The version argument picks the wire layout; the tests use 2, 3 and 6.
CCalendar FullAppointment(unsigned int version = 6)
{
    CCalendar c;
    c.SetVersionFlags(version);
    c.SetSummary(u"Review");
    c.SetDescription(u"Bring the numbers");
    c.SetLocation(u"Room 4");
    c.SetStartDate(Date(2008, 3, 3, 10, 0));
    c.SetEndDate(Date(2008, 3, 3, 11, 0));
    c.SetRecurrence(WeeklyRule());
    c.SetAllDayEvent(0);
    c.SetSensitivity(SENSITIVITY_PRIVATE);
    c.SetBusyStatus(BUSY_TENTATIVE);
    c.SetIntendedBusyStatus(BUSY_OUT_OF_OFFICE);
    // Only the nine bytes themselves matter: they travel as the global object id's count and
    // payload and must come back unchanged.
    const unsigned char id[] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00, 0x74};
    c.SetGlobaObjectId(id, sizeof(id));
    c.SetMeetingStatus(CCalendar::MEETING_STATUS_RECEIVED);
    c.SetRequested(1);
    c.SetOrganizer(CRecipient(u"Ann", u"ann@x.org", 0, 0));
    CRecipientArray attendees;
    CRecipient bob(u"Bob", u"bob@x.org", 1, 2);
    CRecipient room(u"Room 4", u"room4@x.org", 3, 0);
    attendees.Add(bob);
    attendees.Add(room);
    c.SetAttendees(attendees);
    CAttachment attachment;
    const unsigned char data[] = {'h', 'i'};
    attachment.Add(u"agenda.txt", u"text/plain", data, sizeof(data));
    c.GetAttachments().Add(attachment);
    c.SetOrigRemoteId(0x1122334455667788ull);
    c.SetReminderMinutes(15);
    CRMStringArray categories;
    CRMString work(u"Work"), team(u"Team");
    categories.Add(work);
    categories.Add(team);
    c.SetCategories(categories);
    return c;
}

// Members that equality leaves out, checked by hand.
void ExpectSameUncompared(const CCalendar& a, const CCalendar& b)
{
    EXPECT_EQ(a.GetOrigRemoteId(), b.GetOrigRemoteId());
    CRMStringArray ca, cb;
    a.GetCategories(ca);
    b.GetCategories(cb);
    ASSERT_EQ(ca.GetSize(), cb.GetSize());
    for (int i = 0; i < ca.GetSize(); ++i) EXPECT_EQ(ca[i], cb[i]);
    // Each exception is compared on its own because recurrence equality counts exceptions without
    // looking at their contents.
    CRecurrence ra, rb;
    a.GetRecurrence(ra);
    b.GetRecurrence(rb);
    ASSERT_EQ(ra.GetExceptions().GetSize(), rb.GetExceptions().GetSize());
    for (int i = 0; i < ra.GetExceptions().GetSize(); ++i)
        EXPECT_TRUE(ra.GetExceptions()[i] == rb.GetExceptions()[i]) << "exception " << i;
}

// Serializes a recurrence alone through a CCalendar host. It sizes the buffer with
// GetSerializeSpace and then checks that Serialize reports writing exactly that many bytes.
// Failures are non-fatal, so the buffer is still returned for the caller's byte comparison.
Bytes RecurrenceBytes(const CRecurrence& r)
{
    CCalendar host;
    const unsigned int need = host.GetSerializeSpace(r);
    Bytes buf(need);
    unsigned int n = need;
    EXPECT_EQ(MESSAGE_ITEM_RET_OK, host.Serialize(r, buf.data(), &n));
    EXPECT_EQ(need, n);
    return buf;
}

}  // namespace

// The fixed part is nine 32-bit words, two 16-byte dates, two more words and a 16-bit exception
// count: 36 + 32 + 8 + 2 = 78 bytes. Yearly encodes as 3 and never-terminating as 2.
TEST(RecurrenceBlock, FixedPartLayout)
{
    CRecurrence r;
    r.SetRecurrent(1);
    r.SetRecType(REC_TYPE_YEARLY);
    r.SetWeekDaysMask(0x41);
    r.SetInterval(3);
    r.SetWeekNo(5);
    r.SetTermType(REC_TERMINATE_NEVER);
    r.SetOccNo(12);
    r.SetStartMin(90);
    r.SetEndMin(1440);
    // All eight date members are set, including milliseconds and day of week, so the byte match
    // shows that every one is written.
    r.SetStartDate(Date(2008, 2, 29, 1, 2, 3, 4, 5));
    r.SetEndDate(Date(2009, 12, 31, 23, 59, 58, 999, 4));
    r.SetDayOfMonth(29);
    r.SetMonthOfYear(2);
    const Bytes bytes = RecurrenceBytes(r);
    const Bytes expected = Builder()
                               .U32(1)
                               .U32(3)
                               .U32(0x41)
                               .U32(3)
                               .U32(5)
                               .U32(2)
                               .U32(12)
                               .U32(90)
                               .U32(1440)
                               .Date(Date(2008, 2, 29, 1, 2, 3, 4, 5))
                               .Date(Date(2009, 12, 31, 23, 59, 58, 999, 4))
                               .U32(29)
                               .U32(2)
                               .U16(0)
                               .Get();
    ASSERT_EQ(78u, bytes.size());
    EXPECT_EQ(expected, bytes);
    EXPECT_EQ(bytes.size(), static_cast<size_t>(itemwire::kRecHeaderSize));

    // WriteFixedPart covers the first 76 bytes and leaves out the exception count. ReadFixedPart
    // on those bytes must give back a rule equal to the original.
    unsigned char fixed[76];
    r.WriteFixedPart(fixed);
    EXPECT_EQ(0, std::memcmp(fixed, bytes.data(), 76));
    CRecurrence back;
    back.ReadFixedPart(fixed);
    EXPECT_TRUE(back == r);
}

// Each exception is three 16-byte dates, a 16-bit kind, a 32-bit text length in bytes, the UTF-16
// text with its terminator and a 16-bit field count. Each field then follows as a 32-bit id, a
// 32-bit size, a 16-bit tag and its data. A field with no data writes size 0, tag 0 and nothing
// after them.
TEST(RecurrenceBlock, ExceptionAndFieldLayout)
{
    CRecurrence r;
    AddException(r, Exception(Date(2008, 3, 4, 10, 0), u"ab", {Field(7, {0xA, 0xB, 0xC}, 0x51234), Field(9, {})}));
    const Bytes bytes = RecurrenceBytes(r);
    const Bytes expected = Builder()
                               .Zeros(76)
                               .U16(1)
                               .Date(Date(2008, 3, 4, 10, 0))
                               .Date(Date(2008, 3, 4, 14, 0))
                               .Date(Date(2008, 3, 4, 15, 0))
                               .U16(0x0002)
                               .U32(6)  // "ab" and its terminating 0
                               .U16(u'a')
                               .U16(u'b')
                               .U16(0)
                               .U16(2)
                               .U32(7)
                               .U32(3)
                               .U16(0x1234)
                               .U8(0xA)
                               .U8(0xB)
                               .U8(0xC)
                               .U32(9)
                               .U32(0)
                               .U16(0)
                               .Get();
    EXPECT_EQ(expected, bytes);
    // The 56 fixed bytes are 48 for the dates, 2 for the kind, 4 for the length and 2 for the
    // field count. "ab" adds 6 bytes. Field 7 takes 4 + 4 + 2 + 3 = 13 bytes and the empty field 9
    // takes 10.
    EXPECT_EQ(56u + 6 + 13 + 10, r.GetExceptions()[0].GetSerializeSize());

    CRecException empty;
    EXPECT_EQ(56u, empty.GetSerializeSize());
    // The buffer is prefilled with 0xEE so that any byte ToBuffer left unwritten would show in the
    // comparison.
    Bytes out(56, 0xEE);
    EXPECT_EQ(56u, empty.ToBuffer(out.data(), 56));
    EXPECT_EQ(Bytes(56, 0), out) << "an empty text has length 0 and no terminator";
    // ToBuffer returns the number of bytes written and returns 0 for a buffer one byte short or a
    // null buffer, so callers must treat 0 as failure.
    EXPECT_EQ(0u, empty.ToBuffer(out.data(), 55));
    EXPECT_EQ(0u, empty.ToBuffer(nullptr, 56));
}

// The bytes are copied into a heap block of exactly their size, so a memory checker would flag any
// read past the end. Assign reports the bytes it consumed in n.
TEST(RecurrenceBlock, RoundTripKeepsExceptionsAndFields)
{
    const CRecurrence r = WeeklyRule();
    const Bytes bytes = RecurrenceBytes(r);
    CCalendar host;
    CRecurrence parsed;
    unsigned int n = static_cast<unsigned int>(bytes.size());
    std::unique_ptr<unsigned char[]> heap(new unsigned char[bytes.size()]);
    std::memcpy(heap.get(), bytes.data(), bytes.size());
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, host.Assign(parsed, heap.get(), &n));
    EXPECT_EQ(bytes.size(), n);
    EXPECT_TRUE(parsed == r);
    ASSERT_EQ(2, parsed.GetExceptions().GetSize());
    const CRecException& first = parsed.GetExceptions()[0];
    EXPECT_EQ(CRMString(u"moved"), first.GetText());
    // The kind was set to 0x10002, and only its low 16 bits, 2, survive the trip.
    EXPECT_EQ(2u, first.GetKind());
    ASSERT_EQ(2, first.GetExFields().GetSize());
    EXPECT_EQ(0x1234u, first.GetExFields()[0].GetTag());
    EXPECT_EQ(3u, first.GetExFields()[0].GetSize());
    EXPECT_EQ(3, first.GetExFields()[0].GetData()[2]);
    EXPECT_EQ(nullptr, first.GetExFields()[1].GetData());
    // Serializing the parsed rule must reproduce the input bytes. This covers exception text,
    // kinds and fields, which recurrence equality does not compare.
    EXPECT_EQ(bytes, RecurrenceBytes(parsed));
}

TEST(RecurrenceBlock, ParsesEveryLengthFromTheFixedPartOn)
{
    // The block needs its 78 header bytes and nothing beyond what its
    // exceptions announce; shorter inputs fail, never reading past them.
    const Bytes bytes = RecurrenceBytes(WeeklyRule());
    CCalendar host;
    // Every prefix from 0 to size - 1 bytes must fail with BUFFER_TOO_SMALL and leave n at k. Each
    // prefix gets its own exact-size heap copy so an overread is detectable.
    for (size_t k = 0; k < bytes.size(); ++k) {
        std::unique_ptr<unsigned char[]> heap(new unsigned char[k]);
        if (k) std::memcpy(heap.get(), bytes.data(), k);
        CRecurrence parsed;
        unsigned int n = static_cast<unsigned int>(k);
        EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, host.Assign(parsed, heap.get(), &n)) << k;
        EXPECT_EQ(k, n);
    }
    // A rule without exceptions is exactly the 78-byte header, and it parses from exactly 78
    // bytes.
    const Bytes bare = RecurrenceBytes(CRecurrence());
    CRecurrence parsed;
    unsigned int n = 78;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, host.Assign(parsed, bare.data(), &n));
    EXPECT_EQ(78u, n);
}

// Each case keeps the 76-byte fixed part zero, then announces one exception whose text length,
// field count or field size exceeds the bytes that follow. Zeros(48) stands for the three dates
// and U16(0) for the kind. "Just past the end" announces 4 text bytes with 2 present. "One past
// the end" announces 3 field bytes with 2 present. The 0xFFFFFFFF and 0xFFFFFFF0 sizes sit at the
// top of the 32-bit range.
TEST(RecurrenceBlock, HostileCountsAndLengthsAreRefused)
{
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"exception count beyond input", Builder().Zeros(76).U16(0xFFFF).Zeros(100).Get()},
        {"text length beyond input",
         Builder().Zeros(76).U16(1).Zeros(48).U16(0).U32(0xFFFFFFFF).Zeros(8).Get()},
        {"text length just past the end", Builder().Zeros(76).U16(1).Zeros(48).U16(0).U32(4).U16(0).Get()},
        {"field count beyond input", Builder().Zeros(76).U16(1).Zeros(48).U16(0).U32(0).U16(0xFFFF).Zeros(30).Get()},
        {"field size beyond input",
         Builder().Zeros(76).U16(1).Zeros(48).U16(0).U32(0).U16(1).U32(1).U32(0xFFFFFFF0).U16(0).Zeros(4).Get()},
        {"field size one past the end",
         Builder().Zeros(76).U16(1).Zeros(48).U16(0).U32(0).U16(1).U32(1).U32(3).U16(0).U8(1).U8(2).Get()},
    };
    CCalendar host;
    for (const Case& c : cases) {
        std::unique_ptr<unsigned char[]> heap(new unsigned char[c.bytes.size()]);
        std::memcpy(heap.get(), c.bytes.data(), c.bytes.size());
        CRecurrence parsed;
        unsigned int n = static_cast<unsigned int>(c.bytes.size());
        // Every case must be refused with BUFFER_TOO_SMALL rather than parsed.
        EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, host.Assign(parsed, heap.get(), &n)) << c.name;
    }
}

TEST(RecurrenceBlock, ExceptionFromBufferReadsTheTextUpToItsTerminator)
{
    // L = 8 bytes holding "x", the terminator and padding the server left.
    const Bytes bytes =
        Builder().Zeros(48).U16(3).U32(8).U16(u'x').U16(0).U16(u'y').U16(0).U16(0).Get();
    // FromBuffer consumes all L text bytes but keeps the text only up to its first zero character,
    // so "y" after the terminator is dropped. It consumes 48 + 2 + 4 + 8 + 2 = 64 bytes, the whole
    // input, and it returns 0 for null or one-byte-short input.
    CRecException e;
    EXPECT_EQ(bytes.size(), e.FromBuffer(bytes.data(), static_cast<unsigned int>(bytes.size())));
    EXPECT_EQ(CRMString(u"x"), e.GetText());
    EXPECT_EQ(3u, e.GetKind());
    EXPECT_EQ(0u, e.FromBuffer(nullptr, 100));
    EXPECT_EQ(0u, e.FromBuffer(bytes.data(), static_cast<unsigned int>(bytes.size() - 1)));
}

// Without an end date, a count-terminated rule adds occurrences times a fixed day count to the
// start and keeps the time of day. The day counts are weekly 7, daily 1, monthly 31 and yearly
// 366. For example, 3 weekly occurrences from Jan 1 give 21 days, so Jan 22. Two monthly
// occurrences from Jan 31 give 62 days, so Apr 2 in leap 2008. 200 yearly occurrences give 73200
// days, which reaches 2208-06-01, past the end of an unsigned 32-bit seconds count from 1970.
TEST(RecurrenceRule, CalcEndDate)
{
    struct Case {
        const char* name;
        E_REC_TERMINATE_TYPE term;
        E_REC_TYPE type;
        unsigned int occurrences;
        SYSTEMTIME start;
        SYSTEMTIME end;
        SYSTEMTIME expected;
    } cases[] = {
        {"weekly, 3 occurrences", REC_TERMINATE_BY_COUNT, REC_TYPE_WEEKLY, 3, Date(2008, 1, 1), {}, Date(2008, 1, 22)},
        {"daily across a leap day", REC_TERMINATE_BY_COUNT, REC_TYPE_DAILY, 10, Date(2008, 2, 25, 9, 30), {},
         Date(2008, 3, 6, 9, 30)},
        {"monthly counts 31 days", REC_TERMINATE_BY_COUNT, REC_TYPE_MONTHLY, 2, Date(2008, 1, 31, 10, 30), {},
         Date(2008, 4, 2, 10, 30)},
        {"yearly counts 366 days", REC_TERMINATE_BY_COUNT, REC_TYPE_YEARLY, 1, Date(2007, 3, 1), {}, Date(2008, 3, 1)},
        {"past 2106 without wrapping", REC_TERMINATE_BY_COUNT, REC_TYPE_YEARLY, 200, Date(2008, 1, 1), {},
         Date(2208, 6, 1)},
        {"huge count is clamped", REC_TERMINATE_BY_COUNT, REC_TYPE_YEARLY, 0xFFFFFFFFu, Date(2008, 1, 1), {},
         Date(4500, 12, 31, 23, 59)},
        {"unknown kind adds nothing", REC_TERMINATE_BY_COUNT, E_REC_TYPE(9), 5, Date(2008, 6, 1, 8, 0), {},
         Date(2008, 6, 1, 8, 0)},
        {"count with an end date", REC_TERMINATE_BY_COUNT, REC_TYPE_DAILY, 5, Date(2008, 6, 1), Date(2008, 7, 1, 12, 0),
         Date(2008, 7, 1, 12, 0)},
        {"by date", REC_TERMINATE_BY_DATE, REC_TYPE_DAILY, 5, Date(2008, 6, 1), Date(2009, 1, 2, 3, 4),
         Date(2009, 1, 2, 3, 4)},
        {"by date without date", REC_TERMINATE_BY_DATE, REC_TYPE_DAILY, 5, Date(2008, 6, 1), {}, {}},
        {"never", REC_TERMINATE_NEVER, REC_TYPE_DAILY, 5, Date(2008, 6, 1), Date(2009, 1, 1),
         Date(4500, 12, 31, 23, 59)},
        {"other termination", E_REC_TERMINATE_TYPE(7), REC_TYPE_DAILY, 5, Date(2008, 6, 1), {},
         Date(4500, 12, 31, 23, 59)},
    };
    // A huge count, never-termination and unknown termination kinds all give 4500-12-31 23:59. An
    // unknown rule kind adds 0 days. An end date wins over the count. By-date without a date
    // returns the all-zero date.
    for (const Case& c : cases) {
        CRecurrence r;
        r.SetTermType(c.term);
        r.SetRecType(c.type);
        r.SetOccNo(c.occurrences);
        // The interval is set to 4 so that the expected dates show it has no effect.
        r.SetInterval(4);  // never taken into account
        r.SetStartDate(c.start);
        r.SetEndDate(c.end);
        const SYSTEMTIME got = r.CalcEndDate();
        EXPECT_TRUE(ItemDatesEqual(c.expected, got))
            << c.name << ": " << got.wYear << "-" << got.wMonth << "-" << got.wDay << " " << got.wHour << ":"
            << got.wMinute;
    }
    // NoEndDate leaves day of week, seconds and milliseconds at zero.
    const SYSTEMTIME never = CRecurrence::NoEndDate();
    EXPECT_EQ(0, never.wDayOfWeek);
    EXPECT_EQ(0, never.wSecond);
    EXPECT_EQ(0, never.wMilliseconds);
}

TEST(RecurrenceRule, FindBaseDateIgnoresTheTimeOfDay)
{
    // FindBaseDate matches year, month and day only and returns the first match. The two Mar 4
    // exceptions, at 10:00 and 18:00, both match a Mar 4 query, which yields index 0. A differing
    // day, month or year yields -1, as does an empty list.
    CRecurrence r;
    AddException(r, Exception(Date(2008, 3, 4, 10, 0), u"", {}));
    AddException(r, Exception(Date(2008, 3, 5, 0, 0), u"", {}));
    AddException(r, Exception(Date(2008, 3, 4, 18, 0), u"later same day", {}));
    struct Case {
        SYSTEMTIME date;
        int index;
    } cases[] = {
        {Date(2008, 3, 4), 0},
        {Date(2008, 3, 4, 23, 59, 59, 999, 6), 0},
        {Date(2008, 3, 5, 12, 0), 1},
        {Date(2008, 3, 6), -1},
        {Date(2008, 4, 4), -1},
        {Date(2009, 3, 4), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.index, r.FindBaseDate(c.date)) << c.date.wMonth << "/" << c.date.wDay;
    EXPECT_EQ(-1, CRecurrence().FindBaseDate(Date(2008, 3, 4)));
}

// Recurrence equality covers the fixed-part members and the exception count. Exception text and
// the start date's day of week are ignored. Each of the 13 cases below changes one fixed member
// and must break equality.
TEST(RecurrenceRule, EqualityComparesTheExceptionCountOnly)
{
    const CRecurrence base = WeeklyRule();
    CRecurrence otherText = WeeklyRule();
    otherText.GetExceptions()[0].SetText(u"different");
    EXPECT_TRUE(otherText == base);
    CRecurrence fewer = WeeklyRule();
    fewer.GetExceptions().RemoveAt(1);
    EXPECT_FALSE(fewer == base);
    CRecurrence otherWeekday = WeeklyRule();
    // This date differs from the fixture's start only in its day-of-week member.
    otherWeekday.SetStartDate(Date(2008, 3, 3, 0, 0, 0, 0, 1));
    EXPECT_TRUE(otherWeekday == base);

    struct Case {
        const char* name;
        std::function<void(CRecurrence&)> change;
    } cases[] = {
        {"recurrent", [](CRecurrence& r) { r.SetRecurrent(0); }},
        {"type", [](CRecurrence& r) { r.SetRecType(REC_TYPE_DAILY); }},
        {"mask", [](CRecurrence& r) { r.SetWeekDaysMask(1); }},
        {"interval", [](CRecurrence& r) { r.SetInterval(1); }},
        {"week", [](CRecurrence& r) { r.SetWeekNo(2); }},
        {"termination", [](CRecurrence& r) { r.SetTermType(REC_TERMINATE_NEVER); }},
        {"count", [](CRecurrence& r) { r.SetOccNo(11); }},
        {"start minute", [](CRecurrence& r) { r.SetStartMin(601); }},
        {"end minute", [](CRecurrence& r) { r.SetEndMin(661); }},
        {"start", [](CRecurrence& r) { r.SetStartDate(Date(2008, 3, 4)); }},
        {"end", [](CRecurrence& r) { r.SetEndDate(Date(2008, 5, 6)); }},
        {"day of month", [](CRecurrence& r) { r.SetDayOfMonth(3); }},
        {"month", [](CRecurrence& r) { r.SetMonthOfYear(3); }},
    };
    for (const Case& c : cases) {
        CRecurrence changed = WeeklyRule();
        c.change(changed);
        EXPECT_FALSE(changed == base) << c.name;
    }
}

// The copy outlives its source, so it must hold its own exceptions and field bytes.
TEST(RecurrenceRule, CopiesCarryExceptionsAndFieldData)
{
    CRecurrence copy;
    {
        const CRecurrence original = WeeklyRule();
        copy = original;
    }
    ASSERT_EQ(2, copy.GetExceptions().GetSize());
    ASSERT_EQ(3u, copy.GetExceptions()[0].GetExFields()[0].GetSize());
    EXPECT_EQ(2, copy.GetExceptions()[0].GetExFields()[0].GetData()[1]);
    CExField a = Field(1, {5, 6});
    CExField b(a);
    // Init on the source resets its size and tag, and the copy made before must keep its two
    // bytes.
    a.Init(2, nullptr, 0);
    ASSERT_EQ(2u, b.GetSize());
    EXPECT_EQ(6, b.GetData()[1]);
    EXPECT_EQ(0u, a.GetSize());
    EXPECT_EQ(0u, a.GetTag());
}

// Each empty string takes 4 bytes and each date 16. The recurrence block is 78 zero bytes. Busy
// and intended busy both default to 2, and the original remote id defaults to 0xFFFFFFFF in a
// 64-bit slot.
TEST(AppointmentItem, NewAppointmentLayout)
{
    CCalendar c;
    EXPECT_EQ(ITEM_TYPE_CALENDAR, c.GetItemType());
    const Bytes expected = Builder()
                               .U32(6)
                               .Str(u"")
                               .Str(u"")
                               .Str(u"")
                               .Zeros(32)
                               .U32(0)   // all day
                               .U32(0)   // sensitivity
                               .U32(2)   // busy
                               .Zeros(78)
                               .U32(0)   // global object id
                               .U32(0)   // flags
                               .U32(2)   // intended busy status
                               .Zeros(16)  // organizer
                               .U32(0)   // attendees
                               .U32(0)   // attachments
                               .U64(0x00000000FFFFFFFFull)
                               .U32(0)   // reminder
                               .U32(0)   // categories
                               .Get();
    EXPECT_EQ(expected, Serialize(c));
}

TEST(AppointmentItem, RoundTripPerVersion)
{
    // Version 2 stops after the recurrence block. Versions 3 and 6 write the same members, so
    // their sizes match.
    for (unsigned int version : {2u, 3u, 6u}) {
        const CCalendar c = FullAppointment(version);
        const Bytes bytes = Serialize(c);
        CCalendar parsed;
        unsigned int consumed = 0;
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(parsed, bytes, &consumed)) << version;
        EXPECT_EQ(bytes.size(), consumed);
        EXPECT_EQ(version, parsed.GetVersionFlags());
        EXPECT_EQ(bytes, Serialize(parsed)) << version;
        if (version >= 3) {
            EXPECT_TRUE(parsed == c) << version;
            ExpectSameUncompared(parsed, c);
        } else {
            // Version 2 ends after the recurrence block: the later members
            // keep their defaults.
            const unsigned char* id = nullptr;
            EXPECT_EQ(0u, parsed.GetGlobaObjectId(id));
            EXPECT_EQ(0, parsed.GetAttendees().GetSize());
            EXPECT_EQ(0, parsed.GetAttachments().GetSize());
            EXPECT_EQ(BUSY_BUSY, parsed.GetIntendedBusyStatus());
            EXPECT_EQ(0xFFFFFFFFull, parsed.GetOrigRemoteId());
            EXPECT_EQ(CRMString(u"Review"), parsed.GetSummary());
            EXPECT_EQ(SENSITIVITY_PRIVATE, parsed.GetSensitivity());
            CRecurrence r;
            parsed.GetRecurrence(r);
            EXPECT_TRUE(r == WeeklyRule());
            // With both sides at version 6, equality compares the members version 2 never carried,
            // and those still differ.
            CCalendar common = c;
            common.SetVersionFlags(6);
            CCalendar parsed6 = parsed;
            parsed6.SetVersionFlags(6);
            EXPECT_FALSE(parsed6 == common) << "the version-3 members were left out";
        }
    }
    EXPECT_LT(FullAppointment(2).NeedSerializeSpace(), FullAppointment(3).NeedSerializeSpace());
    EXPECT_EQ(FullAppointment(3).NeedSerializeSpace(), FullAppointment(6).NeedSerializeSpace());
}

TEST(AppointmentItem, ShortVersionTwoBodyParses)
{
    // A plain version-2 appointment ends with the 78-byte recurrence block.
    CCalendar c;
    // The expected size is 4 for the version, 12 for three empty strings, 32 for two dates, 12 for
    // all-day, sensitivity and busy, and 78 for the recurrence block: 138 bytes.
    c.SetVersionFlags(2);
    const Bytes bytes = Serialize(c);
    EXPECT_EQ(4u + 12 + 32 + 12 + 78, bytes.size());
    CCalendar parsed;
    EXPECT_EQ(MESSAGE_ITEM_RET_OK, Parse(parsed, bytes));
    EXPECT_TRUE(parsed == c);
}

TEST(AppointmentItem, EveryTruncationFails)
{
    // Versions 2 and 6 end at different members, so both layouts are checked.
    for (unsigned int version : {2u, 6u}) {
        const CCalendar c = FullAppointment(version);
        ExpectEveryTruncationFails(Serialize(c), [] { return std::make_unique<CCalendar>(); });
        ExpectEveryShortRoomFails(c);
    }
}

TEST(AppointmentItem, HostileCountsAreRefused)
{
    CCalendar plain;
    const Bytes bytes = Serialize(plain);
    // Offset of the global object id count in a new appointment.
    const size_t idAt = 4 + 12 + 32 + 12 + 78;
    const size_t attendeesAt = idAt + 4 + 4 + 4 + 16;
    const size_t attachmentsAt = attendeesAt + 4;
    const size_t categoriesAt = attachmentsAt + 4 + 8 + 4;
    struct Case {
        const char* name;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"global object id", idAt, 0xFFFFFFF0u},
        {"global object id one too long", idAt, static_cast<uint32_t>(bytes.size() - idAt - 4 + 1)},
        {"attendees", attendeesAt, 0x10000000u},
        {"attachments", attachmentsAt, 0x01000000u},
        {"categories", categoriesAt, 0x40000000u},
    };
    for (const Case& c : cases) {
        Bytes hostile = bytes;
        // Writes the value least significant byte first, overwriting the count in place.
        for (int i = 0; i < 4; ++i) hostile.at(c.at + i) = static_cast<unsigned char>(c.value >> (8 * i));
        CCalendar parsed;
        EXPECT_EQ(MESSAGE_ITEM_RET_BUFFER_TOO_SMALL, Parse(parsed, hostile)) << c.name;
    }
}

TEST(AppointmentItem, FlagAccessorsShareOneWord)
{
    CCalendar c;
    // From the expected word: read is bit 0, importance starts at bit 4 (high is 2), meeting
    // status starts at bit 8 (canceled-organizer is 7) and requested is 0x1000.
    c.SetRead(1);
    c.SetGetImportance(CCalendar::IMPORTANCE_HIGH);
    c.SetMeetingStatus(CCalendar::MEETING_STATUS_CANCELED_ORGANIZER);
    c.SetRequested(1);
    EXPECT_EQ(0x1u | (2u << 4) | (7u << 8) | 0x1000u, c.GetFlags());
    EXPECT_EQ(1, c.GetRead());
    EXPECT_EQ(CCalendar::IMPORTANCE_HIGH, c.GetImportance());
    EXPECT_EQ(CCalendar::MEETING_STATUS_CANCELED_ORGANIZER, c.GetMeetingStatus());
    EXPECT_NE(0u, c.GetRequested());
    // Clearing read and requested and setting received (3) leaves importance alone: 0x20 | 0x300.
    c.SetRequested(0);
    c.SetRead(0);
    c.SetMeetingStatus(CCalendar::MEETING_STATUS_RECEIVED);
    EXPECT_EQ((2u << 4) | (3u << 8), c.GetFlags());
    EXPECT_EQ(0u, c.GetRequested());
}

TEST(AppointmentItem, EqualityRules)
{
    // A trailing CRLF on the description is ignored, as are the remote id and categories. All-day
    // compares as a boolean, so 1 and 7 are equal. Every change below must break equality. Moving
    // the first attendee to the end counts, so attendees compare in order.
    const CCalendar base = FullAppointment();
    CCalendar trailing = FullAppointment();
    trailing.SetDescription(u"Bring the numbers\r\n");
    EXPECT_TRUE(trailing == base) << "a trailing line break does not count";
    CCalendar notCompared = FullAppointment();
    notCompared.SetOrigRemoteId(5);
    notCompared.SetCategories(CRMStringArray());
    EXPECT_TRUE(notCompared == base);
    CCalendar allDay = FullAppointment();
    allDay.SetAllDayEvent(1);
    CCalendar allDay2 = FullAppointment();
    allDay2.SetAllDayEvent(7);
    EXPECT_TRUE(allDay == allDay2) << "all-day compares as a boolean";

    struct Case {
        const char* name;
        std::function<void(CCalendar&)> change;
    } cases[] = {
        {"summary", [](CCalendar& c) { c.SetSummary(u"review"); }},
        {"description", [](CCalendar& c) { c.SetDescription(u"Bring"); }},
        {"location", [](CCalendar& c) { c.SetLocation(u"Room 5"); }},
        {"start", [](CCalendar& c) { c.SetStartDate(Date(2008, 3, 3, 10, 1)); }},
        {"end", [](CCalendar& c) { c.SetEndDate(Date(2008, 3, 3, 11, 1)); }},
        {"all day", [](CCalendar& c) { c.SetAllDayEvent(1); }},
        {"sensitivity", [](CCalendar& c) { c.SetSensitivity(SENSITIVITY_NONE); }},
        {"busy", [](CCalendar& c) { c.SetBusyStatus(BUSY_FREE); }},
        {"intended busy", [](CCalendar& c) { c.SetIntendedBusyStatus(BUSY_FREE); }},
        {"recurrence", [](CCalendar& c) { c.SetRecurrence(CRecurrence()); }},
        {"global id", [](CCalendar& c) { c.SetGlobaObjectId(reinterpret_cast<const unsigned char*>("x"), 1); }},
        {"flags", [](CCalendar& c) { c.SetRead(1); }},
        {"organizer", [](CCalendar& c) { c.SetOrganizer(CRecipient(u"Ann", u"ann@x.org", 0, 1)); }},
        {"attendees", [](CCalendar& c) { c.GetAttendees().RemoveAt(0); }},
        {"attendee order",
         [](CCalendar& c) {
             CRecipient first = c.GetAttendees()[0];
             c.GetAttendees().RemoveAt(0);
             c.GetAttendees().Add(first);
         }},
        {"attachments", [](CCalendar& c) { c.GetAttachments().RemoveAll(); }},
        {"reminder", [](CCalendar& c) { c.SetReminderMinutes(16); }},
    };
    for (const Case& c : cases) {
        CCalendar changed = FullAppointment();
        c.change(changed);
        EXPECT_FALSE(changed == base) << c.name;
    }
}

TEST(AppointmentItem, AssignmentKeepsTheTargetsOrigRemoteId)
{
    // Assignment copies categories and attachments, but the target keeps its own original remote
    // id of 42. The copy constructor does copy the id.
    const CCalendar source = FullAppointment();
    CCalendar target;
    target.SetOrigRemoteId(42);
    target = source;
    EXPECT_EQ(42u, target.GetOrigRemoteId());
    EXPECT_TRUE(target == source);
    CRMStringArray categories;
    target.GetCategories(categories);
    ASSERT_EQ(2, categories.GetSize());
    EXPECT_EQ(CRMString(u"Team"), categories[1]);
    ASSERT_EQ(1, target.GetAttachments().GetSize());
    EXPECT_EQ(CRMString(u"agenda.txt"), target.GetAttachments()[0].GetName());

    const CCalendar copy(source);
    EXPECT_EQ(source.GetOrigRemoteId(), copy.GetOrigRemoteId()) << "a copy is whole";
}

TEST(AppointmentDigest, StartAndSubjectWithoutGlobalId)
{
    CCalendar c;
    c.SetSummary(u"Lunch");
    c.SetStartDate(Date(2040, 1, 1));
    CItemDigest digest;
    // Without a global id, the 8-byte digest is the start time in seconds, then SummaryCrc.
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, c.GetDigest(digest));
    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    digest.GetRO(type, data, size);
    EXPECT_EQ(ITEM_TYPE_CALENDAR, type);
    ASSERT_EQ(8u, size);
    const Bytes bytes(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + 8);
    // 2040-01-01 is 25567 days of 86400 seconds after 1970-01-01, which is 2208988800. That
    // exceeds the signed 32-bit maximum, so the word is read as unsigned.
    EXPECT_EQ(2208988800u, ReadU32(bytes, 0)) << "2040 lies inside the widened 32-bit range";
    EXPECT_EQ(c.SummaryCrc(), ReadU32(bytes, 4));

    CCalendar upper;
    upper.SetSummary(u"LUNCH");
    upper.SetStartDate(Date(2040, 1, 1));
    // The subject match ignores case, so "LUNCH" matches "Lunch". A start one second later, or
    // another subject, does not match.
    EXPECT_EQ(1, upper.IsItemTheSame(digest, DIGEST_COMPARE_DEFAULT));
    CCalendar later;
    later.SetSummary(u"Lunch");
    later.SetStartDate(Date(2040, 1, 1, 0, 0, 1));
    EXPECT_EQ(0, later.IsItemTheSame(digest, DIGEST_COMPARE_DEFAULT));
    CCalendar otherSubject;
    otherSubject.SetSummary(u"Dinner");
    otherSubject.SetStartDate(Date(2040, 1, 1));
    EXPECT_EQ(0, otherSubject.IsItemTheSame(digest, DIGEST_COMPARE_DEFAULT));
}

TEST(AppointmentDigest, GlobalIdAndMeetingClass)
{
    struct Case {
        // With a global id, the first digest word is a meeting class: none is 0, organizer and
        // received are 1, and both canceled states are 2. The second word is GlobalObjectIdCrc.
        CCalendar::EMeetingStatus status;
        uint32_t meetingClass;
    } cases[] = {
        {CCalendar::MEETING_STATUS_NONE, 0},
        {CCalendar::MEETING_STATUS_ORGANIZER, 1},
        {CCalendar::MEETING_STATUS_RECEIVED, 1},
        {CCalendar::MEETING_STATUS_CANCELED_RECEIVED, 2},
        {CCalendar::MEETING_STATUS_CANCELED_ORGANIZER, 2},
    };
    const unsigned char id[] = {9, 8, 7};
    for (const Case& c : cases) {
        CCalendar a;
        a.SetGlobaObjectId(id, 3);
        a.SetMeetingStatus(c.status);
        CItemDigest digest;
        a.GetDigest(digest);
        MESSAGE_ITEM_TYPE type;
        const void* data;
        unsigned int size;
        digest.GetRO(type, data, size);
        ASSERT_EQ(8u, size);
        const Bytes bytes(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + 8);
        EXPECT_EQ(c.meetingClass, ReadU32(bytes, 0)) << c.status;
        EXPECT_EQ(a.GlobalObjectIdCrc(), ReadU32(bytes, 4));
        // The class is not compared for appointments.
        CCalendar other;
        other.SetGlobaObjectId(id, 3);
        other.SetSummary(u"anything");
        EXPECT_EQ(1, other.IsItemTheSame(digest, DIGEST_COMPARE_DEFAULT)) << c.status;
    }
    CCalendar a;
    a.SetGlobaObjectId(id, 3);
    CItemDigest digest;
    a.GetDigest(digest);
    CCalendar otherId;
    const unsigned char id2[] = {9, 8, 6};
    otherId.SetGlobaObjectId(id2, 3);
    // Changing one id byte from 7 to 6 changes the CRC, so the items no longer match.
    EXPECT_EQ(0, otherId.IsItemTheSame(digest, DIGEST_COMPARE_DEFAULT));
}

TEST(AppointmentDigest, ModeFourForcesStartAndSubject)
{
    CCalendar withoutId;
    withoutId.SetSummary(u"Standup");
    withoutId.SetStartDate(Date(2008, 3, 3, 9, 0));
    CItemDigest digest;
    // This digest holds start and subject because the item has no id.
    withoutId.GetDigest(digest);

    CCalendar withId(withoutId);
    const unsigned char id[] = {1, 2, 3, 4};
    withId.SetGlobaObjectId(id, 4);
    // START_AND_SUBJECT mode matches on start and subject even though withId has an id. The
    // default mode does not match it.
    EXPECT_EQ(1, withId.IsItemTheSame(digest, DIGEST_COMPARE_START_AND_SUBJECT));
    EXPECT_EQ(0, withId.IsItemTheSame(digest, DIGEST_COMPARE_DEFAULT));

    MESSAGE_ITEM_TYPE type;
    const void* data;
    unsigned int size;
    digest.GetRO(type, data, size);
    // A digest of another item type, one only 4 bytes long, or an empty one never matches.
    EXPECT_EQ(0, withoutId.IsItemTheSame(CItemDigest(ITEM_TYPE_MEETING_REQUEST, data, 8), DIGEST_COMPARE_DEFAULT));
    EXPECT_EQ(0, withoutId.IsItemTheSame(CItemDigest(ITEM_TYPE_CALENDAR, data, 4), DIGEST_COMPARE_DEFAULT));
    EXPECT_EQ(0, withoutId.IsItemTheSame(CItemDigest(), DIGEST_COMPARE_DEFAULT));
}

TEST(AppointmentMerge, ConflictsAlwaysGoToTheDescription)
{
    CCalendar here;
    here.SetSummary(u"Old");
    here.SetDescription(u"notes");
    here.SetLocation(u"Here");
    here.SetStartDate(Date(2000, 1, 1, 10, 0));
    here.SetAllDayEvent(0);
    here.SetSensitivity(SENSITIVITY_NONE);
    here.SetBusyStatus(BUSY_BUSY);
    CCalendar incoming;
    incoming.SetSummary(u"New");
    incoming.SetStartDate(Date(2000, 1, 2, 10, 0));
    incoming.SetAllDayEvent(1);
    incoming.SetSensitivity(SENSITIVITY_CONFIDENTIAL);
    incoming.SetBusyStatus(BUSY_OUT_OF_OFFICE);

    // Both appendConflicts values give the same note. With the second argument 1, the fields that
    // differ are listed in this order with "device" labels, and dates are shown as GMT text. The
    // incoming values win. The incoming empty location and description leave "Here" and "notes" in
    // place and add no Notes conflict.
    for (int appendConflicts : {0, 1}) {
        CCalendar merged(here);
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, merged.Merge(&incoming, 1, appendConflicts));
        const std::u16string expected =
            u"notes\r\n\r\nMerge conflict occured:"
            u"\r\nField: Summary\r\nPrevious device value: Old\r\nNew device value: New"
            u"\r\nField: StartDate\r\nPrevious device value: Sat, 1 Jan 2000 10:00:00 GMT"
            u"\r\nNew device value: Sun, 2 Jan 2000 10:00:00 GMT"
            u"\r\nField: AllDayEvent\r\nPrevious device value: false\r\nNew device value: true"
            u"\r\nField: Sensitivity\r\nPrevious device value: None\r\nNew device value: Confidential"
            u"\r\nField: BusyStatus\r\nPrevious device value: Busy\r\nNew device value: Out of office";
        EXPECT_EQ(CRMString(expected.c_str()), merged.GetDescription())
            << appendConflicts << ": " << Narrow(merged.GetDescription());
        EXPECT_EQ(CRMString(u"New"), merged.GetSummary());
        EXPECT_EQ(CRMString(u"Here"), merged.GetLocation());
        EXPECT_EQ(1, merged.GetAllDayEvent());
        EXPECT_EQ(BUSY_OUT_OF_OFFICE, merged.GetBusyStatus());
    }
}

TEST(AppointmentMerge, NotesConflictAndUntouchedMembers)
{
    // With the second argument 0, a differing description becomes the incoming text followed by a
    // Notes conflict with "PC" labels. Recurrence, attendees and intended busy stay as they were.
    CCalendar here = FullAppointment();
    CCalendar incoming;
    incoming.SetDescription(u"other notes");
    incoming.SetSummary(u"Review");
    incoming.SetLocation(u"Room 4");
    incoming.SetStartDate(Date(2008, 3, 3, 10, 0));
    incoming.SetEndDate(Date(2008, 3, 3, 11, 0));
    incoming.SetSensitivity(SENSITIVITY_PRIVATE);
    incoming.SetBusyStatus(BUSY_TENTATIVE);
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, here.Merge(&incoming, 0, 0));
    EXPECT_EQ(CRMString(u"other notes\r\n\r\nMerge conflict occured:\r\nField: Notes\r\nPrevious PC value: Bring the "
                        u"numbers\r\nNew PC value: other notes"),
              here.GetDescription());
    // Recurrence, meeting members and attendees are not merged.
    CRecurrence r;
    here.GetRecurrence(r);
    EXPECT_TRUE(r == WeeklyRule());
    EXPECT_EQ(2, here.GetAttendees().GetSize());
    EXPECT_EQ(BUSY_OUT_OF_OFFICE, here.GetIntendedBusyStatus());

    CCalendar same = FullAppointment();
    const CCalendar copy = FullAppointment();
    // Merging an identical copy leaves the description as it was. A null source returns NO_DATA.
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, same.Merge(&copy, 0, 1));
    EXPECT_EQ(CRMString(u"Bring the numbers"), same.GetDescription());
    EXPECT_EQ(MESSAGE_ITEM_RET_NO_DATA, same.Merge(nullptr, 0, 1));
}
