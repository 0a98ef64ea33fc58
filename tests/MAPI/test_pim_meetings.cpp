// Meeting messages: the named properties of the public-strings set and the
// repetition of a meeting written into its message.
#include <map>
#include <set>

#include "MAPI/src/pimstore/mapi_meeting_props.h"
#include "Platform/Clock.h"
#include "pim_fixture.h"
#include "store_helper.h"

namespace adaptertest {
namespace {

// What one repetition writes: each named property's value, absent when missing.
using Written = std::map<MRProp, LONG>;

// Fixture that writes a calendar item's repetition into a fresh store message and reads it back.
// m_store is created on first use by NewMessage, and m_kind, set through SetMeetingKind, is the
// kind passed to SetRecurency.
class PimMeetings : public PimTest {
protected:
    void TearDown() override
    {
        // The store helper is dropped before the base fixture tears down, so its messages and
        // folders are released first.
        m_store.reset();
        PimTest::TearDown();
    }
    // A fresh Inbox message of the account's store.
    IMessage* NewMessage()
    {
        // Created once per test and then reused, so every message of a test lands in the same
        // store.
        if (!m_store)
            m_store = std::make_unique<StoreHelper>(u"kavro.user@example.com");
        IMAPIFolder* inbox = m_store->FolderByTag(PR_CE_IPM_INBOX_ENTRYID);
        // A missing inbox records a failure but does not stop the test; callers get nullptr and
        // must check for it.
        EXPECT_NE(inbox, nullptr);
        if (!inbox)
            return nullptr;
        const std::string id = StoreHelper::MakeMessage(inbox, u"meeting");
        // The inbox is needed only to create the message; the message is then reopened by its id
        // through the store.
        inbox->Release();
        return m_store->Message(id);
    }
    // SetRecurency of a calendar item into a new message, read back through the
    // resolved names.
    Written WriteRepetition(const CCalendar& item)
    {
        Written out;
        IMessage* message = NewMessage();
        EXPECT_NE(message, nullptr);
        if (!message)
            return out;
        // Ids are resolved on this message, so the read-back below uses the same tags that
        // SetRecurency writes with.
        CMRNamedProps names;
        EXPECT_TRUE(names.Resolve(message));
        EXPECT_EQ(SetRecurency(message, &item, names, m_adapter->m_TZIndex, m_kind), S_OK);
        // Reads start at MR_IS_RECURRING, so named properties ordered before it in the enum never
        // appear in the result.
        for (unsigned i = MR_IS_RECURRING; i < MR_COUNT; ++i) {
            const MRProp p = static_cast<MRProp>(i);
            EXPECT_NE(names[p], 0u) << i;
            // Each GetProps call asks for one property.
            SizedSPropTagArray(1, ask) = {1, {names[p]}};
            ULONG n = 0;
            LPSPropValue v = nullptr;
            message->GetProps(reinterpret_cast<LPSPropTagArray>(&ask), 0, &n, &v);
            // A property the message lacks comes back with an error-typed tag, fails this check
            // and stays out of the map; that is how "absent" is expressed. Booleans are folded to
            // 0 or 1 so they match the expectations, and every other type is read as a 32-bit
            // long.
            if (v && v[0].ulPropTag == names[p])
                out[p] = PROP_TYPE(names[p]) == PT_BOOLEAN ? LONG(v[0].Value.b != 0) : v[0].Value.l;
            MAPIFreeBuffer(v);
        }
        message->Release();
        return out;
    }
    void SetMeetingKind(int kind)
    {
        // The stored kind and the fixture's kind are set together, so SetRecurency and the adapter
        // see the same value.
        m_kind = kind;
        SetKind(static_cast<uint32_t>(kind));
    }
    std::unique_ptr<StoreHelper> m_store;
    // Kind 2 writes rule times as given, as the UTC-peer test checks.
    int m_kind = 2;
};

// Builds a 2008-03-03 09:00-10:00 meeting whose rule repeats 5 times from that day. The arguments
// fill the rule's type, interval, weekday mask, week number, day of month and month; 0 goes in any
// field a type does not use.
CCalendar Meeting(E_REC_TYPE type, unsigned interval, unsigned dow, unsigned weekNo, unsigned dayOfMonth,
                  unsigned month)
{
    CCalendar c;
    c.SetSummary(u"Review");
    c.SetStartDate(Date(2008, 3, 3, 9, 0));
    c.SetEndDate(Date(2008, 3, 3, 10, 0));
    CRecurrence r;
    r.SetRecurrent(1);
    r.SetRecType(type);
    r.SetInterval(interval);
    r.SetWeekDaysMask(dow);
    r.SetWeekNo(weekNo);
    r.SetDayOfMonth(dayOfMonth);
    r.SetMonthOfYear(month);
    r.SetStartDate(Date(2008, 3, 3, 9, 0));
    r.SetTermType(REC_TERMINATE_BY_COUNT);
    r.SetOccNo(5);
    // Rule times are minutes after midnight: 540 = 9 × 60 is 09:00 and 600 = 10 × 60 is 10:00.
    r.SetStartMin(540);
    r.SetEndMin(600);
    c.SetRecurrence(r);
    return c;
}

// The fields every repeating row shares (start 2008-03-03 09:00-10:00, 5 times).
Written Common(Written specific, LONG zone)
{
    // specific arrives by value, so a row's own expectations stay untouched; keys set here
    // override the same keys in the row.
    specific[MR_IS_RECURRING] = 1;
    specific[MR_TIME_ZONE] = zone;
    specific[MR_DOW_PREF] = 0;
    // Worked: 2008 × 16 + 3 = 32131, and 32131 × 32 + 3 = 1028195.
    specific[MR_START_RECUR_DATE] = 1028195;  // (2008 x 16 + 3) x 32 + 3
    specific[MR_OCCURRENCES] = 5;
    // 9 × 4096 = 36864, and 10 × 4096 gives the 40960 below.
    specific[MR_START_RECUR_TIME] = 36864;  // 09:00
    specific[MR_END_RECUR_TIME] = 40960;    // 10:00
    return specific;
}

// The name and type table is static, so no store or adapter needs to be started.
TEST(PimMeetingNames, TheTableResolvesInOrderWithItsTypes)
{
    EXPECT_EQ(std::u16string(CMRNamedProps::Name(MR_GLOBAL_OBJID)), u"PR_SPLUS_GLOBAL_OBJID");
    EXPECT_EQ(std::u16string(CMRNamedProps::Name(MR_OCCURRENCES)), u"Meeting:Occurences");
    EXPECT_EQ(std::u16string(CMRNamedProps::Name(MR_END_RECUR_TIME)), u"PR_SPLUS_END_RECUR_TIME");
    EXPECT_EQ(CMRNamedProps::Type(MR_GLOBAL_OBJID), PT_BINARY);
    EXPECT_EQ(CMRNamedProps::Type(MR_WHERE), PT_UNICODE);
    EXPECT_EQ(CMRNamedProps::Type(MR_ALL_DAY), PT_BOOLEAN);
    EXPECT_EQ(CMRNamedProps::Type(MR_OWNER_CRITICAL_CHANGE), PT_SYSTIME);
    EXPECT_EQ(CMRNamedProps::Type(MR_RECUR_TYPE), PT_LONG);
}

TEST_F(PimMeetings, NamesResolveToDistinctIdsAndRefusalLeavesThemZero)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    IMessage* message = NewMessage();
    ASSERT_NE(message, nullptr);
    CMRNamedProps names, again;
    // Resolving twice on one message must give the same ids; the loop checks this against again.
    ASSERT_TRUE(names.Resolve(message));
    ASSERT_TRUE(again.Resolve(message));
    std::set<ULONG> ids;
    for (unsigned i = 0; i < MR_COUNT; ++i) {
        const MRProp p = static_cast<MRProp>(i);
        // Named property ids lie at 0x8000 or above, and each tag carries the type the table gives
        // for its name.
        EXPECT_GE(PROP_ID(names[p]), 0x8000u) << i;
        EXPECT_EQ(PROP_TYPE(names[p]), CMRNamedProps::Type(p)) << i;
        EXPECT_EQ(names[p], again[p]) << "the same name gives the same id";
        ids.insert(PROP_ID(names[p]));
    }
    // As many distinct ids as names means no two names share an id.
    EXPECT_EQ(ids.size(), size_t(MR_COUNT));
    // The fault hits the next GetIDsFromNames call once. Resolve must then fail and leave every
    // tag zero rather than partly filled.
    InjectMapiFault(MapiOp::GetIDsFromNames, MAPI_E_NO_ACCESS, 1);
    CMRNamedProps refused;
    EXPECT_FALSE(refused.Resolve(message));
    ClearMapiFaults();
    for (unsigned i = 0; i < MR_COUNT; ++i)
        EXPECT_EQ(refused[static_cast<MRProp>(i)], 0u);
    message->Release();
}

// One table case: its trace label, the item to write, and the properties expected beyond those
// Common adds.
struct RepetitionRow {
    const char* name;
    CCalendar item;
    Written expected;  // besides the common fields
};

TEST_F(PimMeetings, RepetitionCodesMasksAndIntervals)
{
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    SetMeetingKind(2);
    // This is the same index that WriteRepetition passes to SetRecurency.
    const LONG zone = m_adapter->m_TZIndex;
    // Per the row names, weekday bit 1 is Monday: 0x0A is Monday and Wednesday, 0x3E is Monday to
    // Friday. Day and month masks set bit n - 1, so day 15 gives 0x4000 and March gives 0x4. Day
    // 32 or 40 and month 0 or 13 give 0. Daily on weekdays is written as weekly every week, and a
    // week number goes into MR_WEEK_INTERVAL.
    const RepetitionRow rows[] = {
        {"weekly Mon+Wed every 2", Meeting(REC_TYPE_WEEKLY, 2, 0x0A, 0, 0, 0),
         {{MR_RECUR_TYPE, 0x30}, {MR_WEEK_INTERVAL, 2}, {MR_DOW_MASK, 0x0A}}},
        {"daily every 3", Meeting(REC_TYPE_DAILY, 3, 0, 0, 0, 0), {{MR_RECUR_TYPE, 0x40}, {MR_DAY_INTERVAL, 3}}},
        {"daily on weekdays", Meeting(REC_TYPE_DAILY, 0, 0x3E, 0, 0, 0),
         {{MR_RECUR_TYPE, 0x30}, {MR_WEEK_INTERVAL, 1}, {MR_DOW_MASK, 0x3E}}},
        {"monthly on the 15th", Meeting(REC_TYPE_MONTHLY, 1, 0, 0, 15, 0),
         {{MR_RECUR_TYPE, 0x0C}, {MR_MONTH_INTERVAL, 1}, {MR_DOM_MASK, 0x4000}}},
        {"monthly on the second Tuesday", Meeting(REC_TYPE_MONTHLY, 1, 0x04, 2, 0, 0),
         {{MR_RECUR_TYPE, 0x38}, {MR_MONTH_INTERVAL, 1}, {MR_DOW_MASK, 0x04}, {MR_WEEK_INTERVAL, 2}}},
        {"monthly day 1", Meeting(REC_TYPE_MONTHLY, 2, 0, 0, 1, 0),
         {{MR_RECUR_TYPE, 0x0C}, {MR_MONTH_INTERVAL, 2}, {MR_DOM_MASK, 0x1}}},
        {"monthly day 31", Meeting(REC_TYPE_MONTHLY, 1, 0, 0, 31, 0),
         {{MR_RECUR_TYPE, 0x0C}, {MR_MONTH_INTERVAL, 1}, {MR_DOM_MASK, 0x40000000}}},
        {"monthly day 32", Meeting(REC_TYPE_MONTHLY, 1, 0, 0, 32, 0),
         {{MR_RECUR_TYPE, 0x0C}, {MR_MONTH_INTERVAL, 1}, {MR_DOM_MASK, 0}}},
        {"monthly day 40", Meeting(REC_TYPE_MONTHLY, 1, 0, 0, 40, 0),
         {{MR_RECUR_TYPE, 0x0C}, {MR_MONTH_INTERVAL, 1}, {MR_DOM_MASK, 0}}},
        {"yearly on March 3", Meeting(REC_TYPE_YEARLY, 1, 0, 0, 3, 3),
         {{MR_RECUR_TYPE, 0x07}, {MR_YEAR_INTERVAL, 1}, {MR_MOY_MASK, 0x4}, {MR_DOM_MASK, 0x4}}},
        {"yearly month 1", Meeting(REC_TYPE_YEARLY, 1, 0, 0, 3, 1),
         {{MR_RECUR_TYPE, 0x07}, {MR_YEAR_INTERVAL, 1}, {MR_MOY_MASK, 0x1}, {MR_DOM_MASK, 0x4}}},
        {"yearly month 12", Meeting(REC_TYPE_YEARLY, 1, 0, 0, 3, 12),
         {{MR_RECUR_TYPE, 0x07}, {MR_YEAR_INTERVAL, 1}, {MR_MOY_MASK, 0x800}, {MR_DOM_MASK, 0x4}}},
        {"yearly month 0", Meeting(REC_TYPE_YEARLY, 1, 0, 0, 3, 0),
         {{MR_RECUR_TYPE, 0x07}, {MR_YEAR_INTERVAL, 1}, {MR_MOY_MASK, 0}, {MR_DOM_MASK, 0x4}}},
        {"yearly month 13", Meeting(REC_TYPE_YEARLY, 1, 0, 0, 3, 13),
         {{MR_RECUR_TYPE, 0x07}, {MR_YEAR_INTERVAL, 1}, {MR_MOY_MASK, 0}, {MR_DOM_MASK, 0x4}}},
        {"yearly first Monday of March", Meeting(REC_TYPE_YEARLY, 1, 0x02, 1, 0, 3),
         {{MR_RECUR_TYPE, 0x33}, {MR_YEAR_INTERVAL, 1}, {MR_MOY_MASK, 0x4}, {MR_DOW_MASK, 0x02},
          {MR_WEEK_INTERVAL, 1}}},
    };
    for (const RepetitionRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The whole map is compared, so any extra or missing property fails the row.
        EXPECT_EQ(WriteRepetition(row.item), Common(row.expected, zone));
    }

    // Ends: by date writes the last day's code instead of a count; never writes neither.
    CCalendar byDate = Meeting(REC_TYPE_DAILY, 1, 0, 0, 0, 0);
    // r is reused below; after the by-date and never cases it still holds a daily rule with no
    // end.
    CRecurrence r;
    byDate.GetRecurrence(r);
    r.SetTermType(REC_TERMINATE_BY_DATE);
    r.SetEndDate(Date(2008, 4, 30, 0, 0));
    byDate.SetRecurrence(r);
    Written expected = Common({{MR_RECUR_TYPE, 0x40}, {MR_DAY_INTERVAL, 1}}, zone);
    // Ending by date writes MR_END_RECUR_DATE instead of the count. For 2008-04-30 that is (2008 ×
    // 16 + 4) × 32 + 30 = 1028254.
    expected.erase(MR_OCCURRENCES);
    expected[MR_END_RECUR_DATE] = (2008 * 16 + 4) * 32 + 30;
    EXPECT_EQ(WriteRepetition(byDate), expected);
    // With no end, neither the count nor the end date is written.
    r.SetTermType(REC_TERMINATE_NEVER);
    byDate.SetRecurrence(r);
    expected.erase(MR_END_RECUR_DATE);
    EXPECT_EQ(WriteRepetition(byDate), expected);

    // A meeting that does not repeat writes only that it does not.
    CCalendar single = Meeting(REC_TYPE_WEEKLY, 1, 0x02, 0, 0, 0);
    // The single meeting's weekly rule is replaced by r marked not recurrent. None of r's other
    // fields may reach the message.
    r.SetRecurrent(0);
    single.SetRecurrence(r);
    EXPECT_EQ(WriteRepetition(single), (Written{{MR_IS_RECURRING, 0}}));
}

// For a peer that keeps rule times in UTC the time codes are local times on the
// rule's first day, whatever the wall clock's season.
TEST_F(PimMeetings, TimeCodesOfAUtcPeerFollowTheRulesFirstDay)
{
    // Berlin is UTC+1 in January and UTC+2 in July, so an 08:00 UTC start becomes 09:00 or 10:00
    // local.
    TzScope tz("Europe/Berlin");
    ASSERT_EQ(Start(), MSG_INTERFACE_RET_OK);
    const ULONGLONG kSummer = 133643088000000000ull;  // 2024-07-01 12:00 UTC
    const ULONGLONG kWinter = 133497936000000000ull;  // 2024-01-15 12:00 UTC
    struct {
        unsigned month;
        LONG start, end;  // codes of 08:00/09:00 UTC in Berlin
    } days[] = {{1, MeetingTimeCode(9, 0), MeetingTimeCode(10, 0)}, {7, MeetingTimeCode(10, 0), MeetingTimeCode(11, 0)}};
    // Both wall clocks are tried, to show that the result follows the rule's first day and not the
    // current season.
    for (ULONGLONG wall : {kSummer, kWinter}) {
        VirtualClock clock(1000, wall);
        for (const auto& d : days) {
            SCOPED_TRACE(d.month);
            CCalendar c = Meeting(REC_TYPE_WEEKLY, 1, 0x02, 0, 0, 0);
            CRecurrence r;
            c.GetRecurrence(r);
            // The rule starts on the 6th of the row's month, 08:00-09:00 as StartMin 480 and
            // EndMin 540.
            r.SetStartDate(Date(2026, d.month, 6, 8, 0));
            r.SetStartMin(480);
            r.SetEndMin(540);
            c.SetRecurrence(r);
            // Kind 5 is the peer that keeps rule times in UTC.
            SetMeetingKind(5);
            Written w = WriteRepetition(c);
            EXPECT_EQ(w[MR_START_RECUR_TIME], d.start);
            EXPECT_EQ(w[MR_END_RECUR_TIME], d.end);
            // Kind 2 is restored before the next row and before the outer loop repeats.
            SetMeetingKind(2);
            w = WriteRepetition(c);
            EXPECT_EQ(w[MR_START_RECUR_TIME], MeetingTimeCode(8, 0)) << "other kinds write the minutes as given";
        }
    }
}

}  // namespace
}  // namespace adaptertest
