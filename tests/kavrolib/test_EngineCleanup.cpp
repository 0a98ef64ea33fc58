// The account clean-up over an in-memory store: which mails and appointments go,
// how their records are marked, when the clean-up is due, and that every
// descriptor and item the store hands out is released.
#include <gtest/gtest.h>

#include "EngineFakes.h"
#include "Items/SyncRules.h"

using namespace enginetest;

namespace {

constexpr uint64_t kAcc = 77;
constexpr uint64_t kInbox = 900;  // every Local of the store is unique: folders apart from the mails
constexpr uint64_t kSub = 910;
constexpr uint64_t kCalendar = 200;
constexpr uint64_t kSent = 300;
constexpr int64_t kNow = 1797163200;  // the fixture's wall clock
// Seconds in a day; ages and end times are counted in seconds back from kNow.
constexpr uint32_t kDay = 86400;

// The helpers fill the fake store and the engine's database records. CleanMail and CleanCalendar
// run a single cleaner directly instead of the whole account clean-up.
class CleanupTest : public EngineHarness {
protected:
    // A connected engine whose store holds a Sent folder, the Inbox and the calendar.
    CMAEngineController* StartWith(uint32_t cleanupDays, uint32_t keepLast, uint32_t scheduleMin = 60)
    {
        CMASyncRules rules;
        // A cleanup age of 0 disables a cleaner entirely, as AgeZeroLeavesEveryMail and the
        // calendar case show; keep-last caps how many mails survive.
        rules.m_nCleanupDays = cleanupDays;
        rules.m_nKeepLast = keepLast;
        store.Account().SetRulesForFolderType(FOLDER_TYPE_INBOX, rules);
        store.Account().SetRulesForFolderType(FOLDER_TYPE_CALENDAR, rules);
        // The Sent folder sits beside the Inbox, not under it, so its mails must never be reached
        // by the Inbox cleaner.
        store.PutFolder(kSent, kAcc, FOLDER_TYPE_SENT);
        store.PutFolder(kInbox, kAcc, FOLDER_TYPE_INBOX);
        store.PutFolder(kCalendar, kAcc, FOLDER_TYPE_CALENDAR);
        // The clean-up schedule is set through the configure callback before the engine starts; it
        // defaults to 60 minutes.
        EXPECT_EQ(Start({kAcc}, [scheduleMin](FakeFolderTree& t) { t.Account().SetScheduleCleanUpMin(scheduleMin); }),
                  0);
        CMAEngineController* c = Ctrl(0);
        Run(c);
        // Clears the start-up log lines so later Has checks see only the clean-up's own.
        NewLines();
        return c;
    }
    // A mail `ageSeconds` old (time 0 when ageSeconds is negative), with a record.
    void AddMail(CMAEngineController* c, uint64_t folder, uint64_t local, int64_t ageSeconds, bool record = true,
                 MESSAGE_ITEM_TYPE type = ITEM_TYPE_MAIL)
    {
        FakePIM::Object& o = store.Put(local, folder, type);
        // A negative age stores 0, the unknown time. Otherwise kNow - age, so 3600 means one hour
        // before the fixture's clock.
        o.restrictTime = ageSeconds < 0 ? 0 : static_cast<uint32_t>(kNow - ageSeconds);
        // Without a record the cleaner leaves the mail alone, as
        // DeletingMarksTheRecordFirstAndLogsIt checks.
        if (record)
            AddRecord(c, o.descr);
    }
    void AddAppointment(CMAEngineController* c, uint64_t local, int64_t endedAgo, uint8_t virtualDeleted = 0)
    {
        FakePIM::Object& o = store.Put(local, kCalendar, ITEM_TYPE_CALENDAR);
        // Appointments are judged by their end time; a negative value stores 0, the unknown end.
        o.endTime = endedAgo < 0 ? 0 : static_cast<uint32_t>(kNow - endedAgo);
        o.virtualDeleted = virtualDeleted;
        AddRecord(c, o.descr);
    }
    void AddRecord(CMAEngineController* c, const ItemDescriptor& d)
    {
        auto r = std::make_unique<CDBFTItem>();
        r->Descr = d;
        // The tree owns the records through unique_ptr; Record hands out raw pointers into that
        // list.
        Tree(c)->records.push_back(std::move(r));
    }
    CDBFTItem* Record(CMAEngineController* c, uint64_t local)
    {
        // Linear search by Local, returning null when no record has that Local.
        for (auto& r : Tree(c)->records)
            if (r->Descr.Local == local)
                return r.get();
        return nullptr;
    }
    // Index 0 is the Inbox cleaner and 1 the calendar cleaner, as CleanersOfAClientAndOfAServer
    // checks.
    void CleanMail(CMAEngineController* c) { c->GetCleanUp().GetCleaner(0)->Do(); }
    void CleanCalendar(CMAEngineController* c) { c->GetCleanUp().GetCleaner(1)->Do(); }
};

TEST_F(CleanupTest, CleanersOfAClientAndOfAServer)
{
    // Age 30, keep 100.
    CMAEngineController* c = StartWith(30, 100);
    ASSERT_EQ(c->GetCleanUp().GetCleanerCount(), 2);
    EXPECT_EQ(c->GetCleanUp().GetCleaner(0)->GetFolderType(), FOLDER_TYPE_INBOX);
    EXPECT_EQ(c->GetCleanUp().GetCleaner(1)->GetFolderType(), FOLDER_TYPE_CALENDAR);
    EXPECT_TRUE(c->GetCleanUp().GetCleaner(0)->IsEnabled());
    Stop();
    // A server engine started without accounts gets no cleaners at all; pm.server is set back to
    // client mode afterwards.
    pm.server = 1;
    ASSERT_EQ(Start({}), 0);
    EXPECT_EQ(Ctrl(0)->GetCleanUp().GetCleanerCount(), 0);
    pm.server = 0;
}

TEST_F(CleanupTest, AgeZeroLeavesEveryMail)
{
    CMAEngineController* c = StartWith(0, 10);
    // These mails are 400 days old and far over keep-last 10, yet none is deleted: age 0 turns off
    // keep-last too.
    for (uint64_t i = 1; i <= 130; ++i)
        AddMail(c, kInbox, i, 400LL * kDay);
    CleanMail(c);
    EXPECT_TRUE(store.Deleted().empty());
    // LiveObjects 0 means every descriptor and item the store handed out was released.
    EXPECT_EQ(store.LiveObjects(), 0);
}

TEST_F(CleanupTest, KeepLastDeletesTheOldest)
{
    CMAEngineController* c = StartWith(30, 100);
    // Locals 1..130, newest first in the adapter's order: 1 is an hour old, 130 is 130 hours old.
    for (uint64_t i = 1; i <= 130; ++i)
        AddMail(c, kInbox, i, static_cast<int64_t>(i) * 3600);
    CleanMail(c);
    std::vector<uint64_t> expected;
    for (uint64_t i = 130; i > 100; --i)
        expected.push_back(i);
    EXPECT_EQ(store.Deleted(), expected) << "the 30 oldest, oldest first";
    EXPECT_EQ(store.LiveObjects(), 0);
}

TEST_F(CleanupTest, AgeThenKeepLast)
{
    CMAEngineController* c = StartWith(10, 15);
    for (uint64_t i = 1; i <= 20; ++i)
        AddMail(c, kInbox, i, static_cast<int64_t>(i) * 3600);          // newer than 10 days
    for (uint64_t i = 21; i <= 25; ++i)
        AddMail(c, kInbox, i, (11 + static_cast<int64_t>(i)) * kDay);   // older than 10 days
    AddMail(c, kInbox, 26, 10LL * kDay);                                // exactly the age: kept by age
    CleanMail(c);
    // By age 25..21 (oldest first), then down to 15 of the remaining 21: 26, 20..16.
    EXPECT_EQ(store.Deleted(), (std::vector<uint64_t>{25, 24, 23, 22, 21, 26, 20, 19, 18, 17, 16}));
}

// Age 5 days. Local 1 (Inbox) and 2 (sub-folder, HTML mail) are deleted at 6 days. Local 3 is one
// day old and kept. Local 4 is in Sent and the stray is another folder's child, so both are kept.
TEST_F(CleanupTest, SubFoldersUseTheInboxRules)
{
    CMAEngineController* c = StartWith(5, 100);
    store.PutFolder(kSub, kInbox, FOLDER_TYPE_OTHER);
    AddMail(c, kInbox, 1, 6LL * kDay);
    AddMail(c, kSub, 2, 6LL * kDay, true, ITEM_TYPE_HTML_MAIL);
    AddMail(c, kSub, 3, 1LL * kDay);
    AddMail(c, kSent, 4, 60LL * kDay);  // not under the Inbox
    // A child listed under the Inbox that names another parent is not the Inbox's.
    FakePIM::Object& stray = store.Put(5, 999, ITEM_TYPE_MAIL);
    stray.listedUnder = kInbox;
    // Time 1 is far older than 5 days, so only the parent check keeps the stray.
    stray.restrictTime = 1;
    AddRecord(c, stray.descr);
    CleanMail(c);
    std::vector<uint64_t> deleted = store.Deleted();
    // Sorted because the order across folders is not asserted.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(store.LiveObjects(), 0);
}

TEST_F(CleanupTest, UnknownTimeIsNeverOldButCountsForKeepLast)
{
    // Age 1 day, keep 100: only local 2 is old enough; local 1 with time 0 is kept.
    CMAEngineController* c = StartWith(1, 100);
    AddMail(c, kInbox, 1, -1);           // time 0
    AddMail(c, kInbox, 2, 5LL * kDay);   // old
    AddMail(c, kInbox, 3, 3600);         // new
    CleanMail(c);
    EXPECT_EQ(store.Deleted(), std::vector<uint64_t>{2});
    Stop();
    // Both the deletion log and the store are emptied before restarting, so the second run sees
    // only its own three mails.
    store.ClearDeleted();
    store.Clear();

    c = StartWith(1, 1);
    AddMail(c, kInbox, 1, -1);
    AddMail(c, kInbox, 2, 5LL * kDay);
    AddMail(c, kInbox, 3, 3600);
    // Age deletes local 2. Of the remaining locals 1 and 3 only one may stay, and time 0 counts as
    // oldest.
    CleanMail(c);
    EXPECT_EQ(store.Deleted(), (std::vector<uint64_t>{2, 1})) << "time 0 sorts first for keep-last";
}

TEST_F(CleanupTest, EqualTimesKeepTheAdaptersOrder)
{
    CMAEngineController* c = StartWith(30, 2);
    // Five mails with the same time; keep-last 2 deletes the first three in the adapter's order,
    // so equal times do not reorder.
    for (uint64_t i = 1; i <= 5; ++i)
        AddMail(c, kInbox, i, 3600);
    CleanMail(c);
    EXPECT_EQ(store.Deleted(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(CleanupTest, DeletingMarksTheRecordFirstAndLogsIt)
{
    CMAEngineController* c = StartWith(1, 100);
    AddMail(c, kInbox, 7, 5LL * kDay);
    AddMail(c, kInbox, 8, 6LL * kDay, false);  // no database record: left alone
    // Flags and Remote are set so the log line can be checked for them.
    Record(c, 7)->Descr.Flags = 2;
    Record(c, 7)->Descr.Remote = 4000;
    CleanMail(c);
    EXPECT_EQ(store.Deleted(), std::vector<uint64_t>{7});
    EXPECT_EQ(Record(c, 7)->m_bVirtualDeleted, 1);
    // The record is marked virtually deleted with state 3 as part of the deletion.
    EXPECT_EQ(Record(c, 7)->Descr.State, 3u);
    EXPECT_TRUE(Has(NewLines(), "Clean up deleted item MAIL, local 7, remote 4000, parent 900, state 3, flags 2"));

    // Store deletions now fail; the attempt is still logged, with the "can't" wording.
    store.SetResult(FakePIM::kDelete, MSG_INTERFACE_RET_STORE_ERROR);
    AddMail(c, kInbox, 9, 7LL * kDay);
    CleanMail(c);
    // HasPart because the line goes on after the state. Local 9's record never had its Remote set
    // here.
    EXPECT_TRUE(HasPart(NewLines(), "Clean up can't deleted item MAIL, local 9, remote 4294967295, parent 900, state 3"));
    EXPECT_EQ(store.LiveObjects(), 0);
}

TEST_F(CleanupTest, CalendarByEndTime)
{
    // Age 3 days, keep 1.
    CMAEngineController* c = StartWith(3, 1);
    AddAppointment(c, 1, 5LL * kDay);
    AddAppointment(c, 2, 10LL * kDay, 1);  // virtually deleted: skipped
    AddAppointment(c, 3, 1LL * kDay);
    AddAppointment(c, 4, 4LL * kDay);
    AddAppointment(c, 5, -1);              // end unknown
    CleanCalendar(c);
    // Local 3 (one day) and local 5 (unknown end) survive although keep-last is 1, so keep-last is
    // not applied to appointments.
    EXPECT_EQ(store.Deleted(), (std::vector<uint64_t>{1, 4})) << "oldest first; no keep-last for appointments";
    EXPECT_EQ(store.LiveObjects(), 0);
    Stop();
    store.ClearDeleted();
    store.Clear();
    // Age 0 disables the calendar cleaner just as it does the mail cleaner.
    c = StartWith(0, 1);
    AddAppointment(c, 1, 500LL * kDay);
    CleanCalendar(c);
    EXPECT_TRUE(store.Deleted().empty());
}

TEST_F(CleanupTest, NothingWithoutSourceOrFolder)
{
    CMAEngineController* c = StartWith(1, 1);
    AddMail(c, kInbox, 1, 5LL * kDay);
    pm.source = nullptr;
    // Do runs the whole account clean-up; with no source nothing is deleted.
    c->GetCleanUp().Do();
    EXPECT_TRUE(store.Deleted().empty());
    pm.source = &store;
    store.Clear();
    store.PutFolder(kSent, kAcc, FOLDER_TYPE_SENT);
    // Only the Sent folder exists now, so there is no Inbox to clean.
    c->GetCleanUp().Do();
    EXPECT_TRUE(store.Deleted().empty());
    EXPECT_EQ(store.LiveObjects(), 0);
}

TEST_F(CleanupTest, DeepFolderChainStopsAtTheLimit)
{
    CMAEngineController* c = StartWith(1, 100);
    uint64_t parent = kInbox;
    // Builds a 60-level chain of folders, each holding one 5-day-old mail.
    for (uint64_t i = 0; i < 60; ++i) {
        store.PutFolder(1000 + i, parent, FOLDER_TYPE_OTHER);
        AddMail(c, 1000 + i, 5000 + i, 5LL * kDay);
        parent = 1000 + i;
    }
    CleanMail(c);
    // Depth 1..50 below the Inbox are cleaned; deeper ones are not reached.
    EXPECT_EQ(store.Deleted().size(), 50u);
    EXPECT_EQ(store.LiveObjects(), 0);
}

TEST_F(CleanupTest, TimeOut)
{
    // A schedule of 1 minute makes the time-out 60000 ms.
    CMAEngineController* c = StartWith(1, 1, 1);
    CAccountCleanUp& cu = c->GetCleanUp();
    cu.Do();  // last clean-up now
    clock->Advance(60000);
    EXPECT_FALSE(cu.IsTimeOutCleanUpLeft()) << "exactly the time-out";
    clock->Advance(1);
    EXPECT_TRUE(cu.IsTimeOutCleanUpLeft());
    // Once reported, the time-out restarts from the moment it was noticed.
    EXPECT_FALSE(cu.IsTimeOutCleanUpLeft()) << "the time was noted";

    // Tick wrap.
    clock->SetTick(0xFFFFFFFFu - 100);
    cu.Do();
    clock->Advance(60001);
    // 60001 ms later the tick has wrapped, and the elapsed time is still measured correctly.
    EXPECT_TRUE(cu.IsTimeOutCleanUpLeft());

    // A schedule of 0xFFFFFFFF minutes, and then 0, never makes the clean-up due, even after a
    // 2^31 - 1 ms advance.
    Tree(c)->Account().SetScheduleCleanUpMin(0xFFFFFFFFu);
    clock->Advance(0x7FFFFFFF);
    EXPECT_FALSE(cu.IsTimeOutCleanUpLeft());
    Tree(c)->Account().SetScheduleCleanUpMin(0);
    clock->Advance(0x7FFFFFFF);
    EXPECT_FALSE(cu.IsTimeOutCleanUpLeft());

    Tree(c)->Account().SetScheduleCleanUpMin(1);
    pm.server = 1;
    clock->Advance(120000);
    // Server mode never reports the time-out.
    EXPECT_FALSE(cu.IsTimeOutCleanUpLeft()) << "server mode";
    pm.server = 0;
    c->GetAccDescr()->m_pItem = nullptr;
    EXPECT_FALSE(cu.IsTimeOutCleanUpLeft()) << "no account item";
}

}  // namespace
