// CMAAccount, CMASyncRules and CHVStatistics: defaults, versioned bodies,
// layouts, truncation and comparisons.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "Items/Account.h"
#include "Items/AccountFolder.h"
#include "item_io.h"

using namespace itemtest;

namespace {

// Each numeric word is the seed plus its own offset from 1 to 8, so fields and seeds can be told
// apart; strings 1 gets one string and strings 3 gets "s3" twice, and the other lists stay empty.
CMASyncRules SampleRules(uint32_t seed)
{
    CMASyncRules r;
    r.m_nDaysAhead = seed + 1;
    r.m_nDaysBack = seed + 2;
    r.m_nTruncateSize = seed + 3;
    r.m_bUnreadOnly = 1;
    r.m_bDeleteOnMobileOnly = 0;
    r.m_nKeepLast = seed + 4;
    r.m_nCleanupDays = seed + 5;
    r.m_nOptionA = seed + 6;
    r.m_nMaxAttachSize = seed + 7;
    r.m_nAttachSize = seed + 8;
    r.m_bSyncBody = 0;
    CRMString s(u"s1");
    r.m_aStrings1.Add(s);
    s = u"s3";
    r.m_aStrings3.Add(s);
    r.m_aStrings3.Add(s);
    return r;
}

// The rules for kind i come from seed 10 × i, so no two kinds match; the statistics are changed so
// that a parse that drops them shows up as a difference.
CMAAccount SampleAccount()
{
    CMAAccount a;
    a.SetType(MA_ACCOUNT_TYPE_GMAIL);
    a.SetName(CRMString(u"Work"));
    a.SetLocal(0x0000000100010000ull);
    a.SetUser(CRMString(u"user"));
    a.SetPwd(CRMString(u"secret"));
    a.SetExtIdentifier(CRMString(u"ext"));
    a.SetDomain(CRMString(u"dom"));
    a.SetURL(CRMString(u"https://x"));
    a.SetWeekDaysMask(0x3E);
    a.SetStartMin(480);
    a.SetEndMin(1080);
    a.SetPeriodMin(15);
    a.SetActive(0);
    int flags[11] = {0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 0};
    a.SetFolderTypesToSync(flags);
    for (uint32_t i = 0; i < 11; ++i) a.SetRulesForFolderType(static_cast<FOLDER_TYPE>(i), SampleRules(i * 10));
    a.SetServer(CRMString(u"sync.example"));
    a.SetPort(8443);
    a.SetIncomingServer(CRMString(u"in"));
    a.SetOutgoingServer(CRMString(u"out"));
    a.SetMailProtoType(ACC_INC_SRV_PROTO_IMAP);
    a.SetEmail(CRMString(u"me@example"));
    a.SetIncomingPort(993);
    a.SetOutgoingPort(587);
    a.SetIncomingSSL(1);
    a.SetOutgoingSSL(2);
    a.SetIncUser(CRMString(u"iu"));
    a.SetIncPwd(CRMString(u"ip"));
    a.SetOutUser(CRMString(u"ou"));
    a.SetOutPwd(CRMString(u"op"));
    a.SetScheduleCleanUpMin(30);
    a.SetShowAlert(1);
    a.SetFlags(0);
    a.SetLockRules(1);
    a.SetMaxNumberOfItemsToSync(500);
    a.GetStatistics().m_nRecvKB = 77;
    a.GetStatistics().m_aTotal[3] = 5;
    return a;
}

// The account body built field by field.
Bytes ExpectedAccount(const CMAAccount& a, uint32_t version)
{
    // Each rule body comes from CMASyncRules' own Serialize, so this checks the account's framing
    // around the rules, not their layout; the count 11 comes before the eleven flags.
    Builder b;
    b.U32(version).U32(a.GetType()).Str(a.GetName()).U64(a.GetLocal());
    for (const CRMString* s : {&a.GetUser(), &a.GetPwd(), &a.GetExtIdentifier(), &a.GetDomain(), &a.GetURL()})
        b.Str(*s);
    b.U32(a.GetWeekDaysMask()).U32(a.GetStartMin()).U32(a.GetEndMin()).U32(a.GetPeriodMin())
        .U32(static_cast<uint32_t>(a.GetActive()));
    int flags[11];
    a.GetFolderTypesToSync(flags);
    b.U32(11);
    for (int f : flags) b.U32(static_cast<uint32_t>(f));
    for (uint32_t i = 0; i < 11; ++i) {
        CMASyncRules r;
        a.GetRulesForFolderType(static_cast<FOLDER_TYPE>(i), r);
        b.Raw(Serialize(r));
    }
    b.Str(a.GetServer()).U32(a.GetPort()).Str(a.GetIncomingServer()).Str(a.GetOutgoingServer())
        .U32(a.GetMailProtoType()).Str(a.GetEmail());
    b.U32(a.GetIncomingPort()).U32(a.GetOutgoingPort()).U32(a.GetIncomingSSL()).U32(a.GetOutgoingSSL());
    b.Str(a.GetIncUser()).Str(a.GetIncPwd()).Str(a.GetOutUser()).Str(a.GetOutPwd());
    b.U32(a.GetScheduleCleanUpMin()).U32(static_cast<uint32_t>(a.GetShowAlert())).U32(a.GetFlags());
    // The statistics block is a fixed 140 bytes, 35 words: 14 totals, 6 scalars, 14 recent
    // counters and the reset time.
    Bytes stats(140);
    a.GetStatistics().Serialize(stats.data());
    b.Raw(stats).U32(static_cast<uint32_t>(a.GetLockRules()));
    // Only versions above 5 end with the item limit, so version 6 and 7 bodies are 4 bytes longer
    // than a version 5 body.
    if (version > 5) b.U32(a.GetMaxNumberOfItemsToSync());
    return b.bytes;
}

}  // namespace

TEST(SyncRules, DefaultsAndLayout)
{
    CMASyncRules r;
    EXPECT_EQ(ITEM_TYPE_RULES, r.GetItemType());
    const Bytes expected = Builder()
                               .U32(6)
                               .U32(21).U32(1).U32(7).U32(1048576).U32(0).U32(1).U32(100).U32(21).U32(1)
                               .U32(1048576).U32(0)
                               .U32(0).U32(0).U32(0).U32(0).U32(0)
                               .bytes;
    // 68 = 4 for the version, plus 11 words of 4 = 44, plus five empty string-list counts of 4 =
    // 20.
    EXPECT_EQ(68u, r.NeedSerializeSpace());
    EXPECT_EQ(expected, Serialize(r));
}

TEST(SyncRules, SyncBodyTravelsSecond)
{
    CMASyncRules r = SampleRules(100);
    const Bytes bytes = Serialize(r);
    // The version fills bytes 0..3, so the last of the 11 words starts at 4 + 4 × 10 = 44, and the
    // first string list's count starts at 48.
    EXPECT_EQ(101u, ReadU32(bytes, 4));  // days ahead
    EXPECT_EQ(0u, ReadU32(bytes, 8));    // sync body
    EXPECT_EQ(102u, ReadU32(bytes, 12)); // days back
    EXPECT_EQ(108u, ReadU32(bytes, 44)); // attachment size, the last word
    EXPECT_EQ(1u, ReadU32(bytes, 48));   // strings 1: one string
}

TEST(SyncRules, RoundTripTruncationAndEquality)
{
    const CMASyncRules r = SampleRules(3);
    const Bytes bytes = Serialize(r);
    CMASyncRules back;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(back, bytes));
    EXPECT_TRUE(back == r);
    EXPECT_EQ(bytes, Serialize(back));
    EXPECT_EQ(2, back.m_aStrings3.GetSize());
    ExpectEveryTruncationFails(bytes, [] { return std::make_unique<CMASyncRules>(); });
    ExpectEveryShortRoomFails(r);

    // Only the string lists differ here, so equality must still hold.
    CMASyncRules stringsOnly(r);
    stringsOnly.m_aStrings1.RemoveAll();
    CRMString s(u"other");
    stringsOnly.m_aStrings5.Add(s);
    EXPECT_TRUE(stringsOnly == r);  // the string lists are not compared

    uint32_t CMASyncRules::*words[] = {
        &CMASyncRules::m_nDaysAhead,  &CMASyncRules::m_nDaysBack,          &CMASyncRules::m_nTruncateSize,
        &CMASyncRules::m_bUnreadOnly, &CMASyncRules::m_bDeleteOnMobileOnly, &CMASyncRules::m_nKeepLast,
        &CMASyncRules::m_nCleanupDays, &CMASyncRules::m_nOptionA,          &CMASyncRules::m_nMaxAttachSize,
        &CMASyncRules::m_nAttachSize, &CMASyncRules::m_bSyncBody};
    // Raising any one of the 11 words by one must break equality on its own.
    for (auto w : words) {
        CMASyncRules changed(r);
        changed.*w += 1;
        EXPECT_FALSE(changed == r);
    }
}

TEST(Statistics, BlockLayoutAndRoundTrip)
{
    CHVStatistics s;
    for (int i = 0; i < 14; ++i) {
        s.m_aTotal[i] = 100 + i;
        s.m_aRecent[i] = 200 + i;
    }
    s.m_nRecvKB = 1;
    s.m_nSentKB = 2;
    s.m_nRecvBytes = 3;
    s.m_nSentBytes = 4;
    s.m_tConnect = 5;
    s.m_tLastSync = 6;
    s.m_tReset = 7;
    // The buffer has 141 bytes filled with 0xEE, and the last one must survive, which shows
    // Serialize writes no more than the 140 bytes it reports.
    Bytes block(141, 0xEE);
    EXPECT_EQ(140u, s.Serialize(block.data()));
    EXPECT_EQ(0xEE, block[140]);
    Builder b;
    for (uint32_t i = 0; i < 14; ++i) b.U32(100 + i);
    // After the 14 totals come received KB, sent KB, received bytes, sent bytes, connect time and
    // last sync, in that order, and then the recent counters and the reset time.
    b.U32(1).U32(2).U32(3).U32(4).U32(5).U32(6);
    for (uint32_t i = 0; i < 14; ++i) b.U32(200 + i);
    b.U32(7);
    EXPECT_EQ(b.bytes, Bytes(block.begin(), block.begin() + 140));

    CHVStatistics back;
    auto heap = HeapCopy(block.data(), 140);
    // Assign reads from an exactly sized copy and must report the same 140 bytes.
    EXPECT_EQ(140u, back.Assign(heap.get()));
    EXPECT_TRUE(back == s);
    CHVStatistics copy(s);
    EXPECT_TRUE(copy == s);
}

TEST(Statistics, CounterOperations)
{
    CHVStatistics s;
    s.ZeroStatistics(1234);
    EXPECT_EQ(1234u, s.m_tReset);
    EXPECT_EQ(1234u, s.m_tLastSync);
    EXPECT_EQ(0u, s.m_tConnect);
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(0u, s.m_aTotal[i]);
        EXPECT_EQ(0u, s.m_aRecent[i]);
    }
    for (int i = 0; i < 14; ++i) {
        s.m_aTotal[i] = i;
        s.m_aRecent[i] = 10 * i;
    }
    // Each total gains its recent counter: i + 10 × i = 11 × i, so slot 3 becomes 33.
    s.UpdateTotallParams();
    for (int i = 0; i < 14; ++i) EXPECT_EQ(static_cast<uint32_t>(11 * i), s.m_aTotal[i]);
    s.ResetRecentParams();
    for (int i = 0; i < 14; ++i) EXPECT_EQ(0u, s.m_aRecent[i]);
    s.ResetTotallParams();
    for (int i = 0; i < 14; ++i) EXPECT_EQ(0u, s.m_aTotal[i]);

    s.m_nRecvKB = s.m_nSentKB = s.m_nRecvBytes = s.m_nSentBytes = 9;
    s.m_tReset = 0;
    // Reset must clear the four traffic counters and set m_tReset to a non-zero value; starting
    // m_tReset at 0 makes that visible.
    s.Reset();
    EXPECT_EQ(0u, s.m_nRecvKB + s.m_nSentKB + s.m_nRecvBytes + s.m_nSentBytes);
    EXPECT_NE(0u, s.m_tReset);
}

TEST(Account, Defaults)
{
    CMAAccount a;
    EXPECT_EQ(ITEM_TYPE_ACCOUNT, a.GetItemType());
    EXPECT_EQ(6u, a.GetVersionFlags());
    EXPECT_EQ(MA_ACCOUNT_TYPE_DEFAULT, a.GetType());
    EXPECT_EQ(0x7Fu, a.GetWeekDaysMask());
    EXPECT_EQ(0u, a.GetStartMin());
    EXPECT_EQ(1439u, a.GetEndMin());
    EXPECT_EQ(1, a.GetActive());
    EXPECT_EQ(443u, a.GetPort());
    EXPECT_EQ(110u, a.GetIncomingPort());
    EXPECT_EQ(25u, a.GetOutgoingPort());
    EXPECT_EQ(60u, a.GetScheduleCleanUpMin());
    EXPECT_EQ(1u, a.GetFlags());
    EXPECT_EQ(0, a.GetLockRules());
    EXPECT_EQ(u"1", std::u16string(static_cast<const char16_t*>(a.GetEmailLEDNotificationTime())));
    EXPECT_EQ(0xFFFFFFFFu, a.GetMaxNumberOfItemsToSync());
    int flags[11];
    a.GetFolderTypesToSync(flags);
    for (int f : flags) EXPECT_EQ(0, f);
    CMASyncRules r = SampleRules(1);
    // r starts as sample rules, so equality with default rules proves that the getter overwrote
    // it.
    a.GetRulesForFolderType(FOLDER_TYPE_CALENDAR, r);
    EXPECT_TRUE(r == CMASyncRules());
}

TEST(Account, LayoutForEachVersion)
{
    for (uint32_t version : {1u, 5u, 6u, 7u}) {
        CMAAccount a = SampleAccount();
        // Version 7 follows the same path as version 6, because ExpectedAccount only tests version
        // > 5.
        a.SetVersionFlags(version);
        const Bytes expected = ExpectedAccount(a, version);
        EXPECT_EQ(expected.size(), a.NeedSerializeSpace()) << version;
        EXPECT_EQ(expected, Serialize(a)) << version;
    }
}

TEST(Account, RoundTripForEachVersion)
{
    for (uint32_t version : {5u, 6u}) {
        CMAAccount a = SampleAccount();
        a.SetVersionFlags(version);
        const Bytes bytes = Serialize(a);

        CMAAccount back;
        // Preset to 321: a version 5 body has no limit word, so the parse must leave it alone; it
        // is set to 500 afterwards so that the accounts can be compared.
        back.SetMaxNumberOfItemsToSync(321);  // a version-5 body leaves this alone
        unsigned int consumed = 0;
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(back, bytes, &consumed));
        EXPECT_EQ(bytes.size(), consumed);
        EXPECT_EQ(version, back.GetVersionFlags());
        EXPECT_EQ(version > 5 ? 500u : 321u, back.GetMaxNumberOfItemsToSync());
        if (version <= 5) back.SetMaxNumberOfItemsToSync(500);
        EXPECT_TRUE(back == a) << version;
        EXPECT_EQ(a.GetScheduleCleanUpMin(), back.GetScheduleCleanUpMin());
        EXPECT_EQ(a.GetShowAlert(), back.GetShowAlert());
        EXPECT_EQ(a.GetFlags(), back.GetFlags());
        EXPECT_EQ(a.GetLockRules(), back.GetLockRules());
        EXPECT_EQ(u"secret", std::u16string(static_cast<const char16_t*>(back.GetPwd())));
        // The block is consumed but not kept, yet Serialize(back) keeps its size because the block
        // is always 140 bytes.
        EXPECT_TRUE(back.GetStatistics() == CHVStatistics());  // serialized statistics are skipped
        EXPECT_EQ(bytes.size(), Serialize(back).size());

        ExpectEveryTruncationFails(bytes, [] { return std::make_unique<CMAAccount>(); });
        ExpectEveryShortRoomFails(a);
    }
}

TEST(Account, ZeroItemLimitReadsAsNoLimit)
{
    CMAAccount a = SampleAccount();
    a.SetMaxNumberOfItemsToSync(0);
    Bytes bytes = Serialize(a);
    // A version 6 body ends with the limit, so the last 4 bytes hold the 0 as written; parsing
    // turns that 0 into 0xFFFFFFFF.
    EXPECT_EQ(0u, ReadU32(bytes, bytes.size() - 4));
    CMAAccount back;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(back, bytes));
    EXPECT_EQ(0xFFFFFFFFu, back.GetMaxNumberOfItemsToSync());

    CMAAccount fresh;
    const Bytes defaults = Serialize(fresh);
    EXPECT_EQ(0xFFFFFFFFu, ReadU32(defaults, defaults.size() - 4));
}

TEST(Account, FolderKindCount)
{
    // A count below 11 reads that many flags and rules; above 11 is capped.
    CMAAccount a = SampleAccount();
    const Bytes full = Serialize(a);
    // Offset of the count: version, type, name, local, five strings, five words.
    size_t at = 4 + 4 + (4 + 2 * 4) + 8;
    // The start is 4 + 4 + 12 + 8 = 28 bytes; the five strings below add 12 + 16 + 10 + 10 + 22 =
    // 70 and the five words 20, so the count sits at 118.
    for (const char16_t* s : {u"user", u"secret", u"ext", u"dom", u"https://x"}) {
        size_t n = 0;
        while (s[n]) ++n;
        at += 4 + 2 * n;
    }
    at += 20;
    ASSERT_EQ(11u, ReadU32(full, at));

    // Count 2: two flags and two rules follow, then the server string.
    Builder b;
    // The copied prefix is followed by count 2, two flags of 1 and two rule bodies, and then by
    // the part of the original that comes after its own count, flags and rules.
    b.Raw(Bytes(full.begin(), full.begin() + at)).U32(2).U32(1).U32(1);
    b.Raw(Serialize(SampleRules(500))).Raw(Serialize(SampleRules(600)));
    // Every sample rule body has the same size whatever its seed: 68, plus 8 for one two-unit
    // string, plus 16 for two more, gives 92 bytes. The skip is therefore 4 + 44 + 11 × 92 = 1060
    // bytes from the count.
    const size_t rulesEnd = at + 4 + 44 + 11 * Serialize(SampleRules(0)).size();
    b.Raw(Bytes(full.begin() + rulesEnd, full.end()));
    CMAAccount two;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(two, b.bytes));
    int flags[11];
    two.GetFolderTypesToSync(flags);
    EXPECT_EQ(1, flags[0]);
    EXPECT_EQ(1, flags[1]);
    EXPECT_EQ(0, flags[2]);  // untouched default
    CMASyncRules r;
    two.GetRulesForFolderType(FOLDER_TYPE_INBOX, r);
    // The second body, seed 600, must land in kind 1, so the bodies go to kinds in order from 0; a
    // kind past the count keeps its default rules.
    EXPECT_TRUE(r == SampleRules(600));
    two.GetRulesForFolderType(FOLDER_TYPE_OUTBOX, r);
    EXPECT_TRUE(r == CMASyncRules());
    // The server string that follows the rules parses correctly only if the skip length above was
    // right.
    EXPECT_EQ(u"sync.example", std::u16string(static_cast<const char16_t*>(two.GetServer())));

    // Count 0xFFFFFFFF: capped at 11, the body reads as written.
    Bytes capped = full;
    // Only the count bytes change, while the eleven flags and rules stay, so a read capped at 11
    // parses the rest exactly as written.
    capped[at] = capped[at + 1] = capped[at + 2] = capped[at + 3] = 0xFF;
    CMAAccount back;
    ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(back, capped));
    EXPECT_TRUE(back == a);
}

TEST(Account, EqualityLeavesOutNotificationAndBookkeepingFields)
{
    const CMAAccount base = SampleAccount();
    const struct {
        const char* name;
        std::function<void(CMAAccount&)> change;
        bool equal;
    } cases[] = {
        {"ShowAlert", [](CMAAccount& a) { a.SetShowAlert(0); }, true},
        {"Flags", [](CMAAccount& a) { a.SetFlags(7); }, true},
        {"statistics", [](CMAAccount& a) { a.GetStatistics().m_nSentKB = 99; }, true},
        {"ScheduleCleanUpMin", [](CMAAccount& a) { a.SetScheduleCleanUpMin(1); }, true},
        {"NotificationAlertTone", [](CMAAccount& a) { a.SetNotificationAlertTone(CRMString(u"x.wav")); }, true},
        {"LockRules", [](CMAAccount& a) { a.SetLockRules(0); }, true},
        {"EmailLEDNotificationTime", [](CMAAccount& a) { a.SetEmailLEDNotificationTime(CRMString(u"5")); }, true},
        {"rules strings only",
         [](CMAAccount& a) {
             CMASyncRules r;
             a.GetRulesForFolderType(FOLDER_TYPE_INBOX, r);
             r.m_aStrings2.RemoveAll();
             CRMString s(u"z");
             r.m_aStrings2.Add(s);
             a.SetRulesForFolderType(FOLDER_TYPE_INBOX, r);
         },
         true},
        {"Type", [](CMAAccount& a) { a.SetType(MA_ACCOUNT_TYPE_AOL); }, false},
        {"Name", [](CMAAccount& a) { a.SetName(CRMString(u"x")); }, false},
        {"Local", [](CMAAccount& a) { a.SetLocal(1); }, false},
        {"Pwd", [](CMAAccount& a) { a.SetPwd(CRMString(u"x")); }, false},
        {"PeriodMin", [](CMAAccount& a) { a.SetPeriodMin(1); }, false},
        {"Port", [](CMAAccount& a) { a.SetPort(1); }, false},
        {"MailProtoType", [](CMAAccount& a) { a.SetMailProtoType(ACC_INC_SRV_PROTO_POP3); }, false},
        {"OutgoingSSL", [](CMAAccount& a) { a.SetOutgoingSSL(0); }, false},
        {"OutPwd", [](CMAAccount& a) { a.SetOutPwd(CRMString(u"x")); }, false},
        {"MaxNumberOfItemsToSync", [](CMAAccount& a) { a.SetMaxNumberOfItemsToSync(1); }, false},
        {"folder flag",
         [](CMAAccount& a) {
             int f[11];
             a.GetFolderTypesToSync(f);
             f[10] = 1;
             a.SetFolderTypesToSync(f);
         },
         false},
        {"rules word",
         [](CMAAccount& a) {
             CMASyncRules r;
             a.GetRulesForFolderType(FOLDER_TYPE_NOTES, r);
             r.m_nKeepLast += 1;
             a.SetRulesForFolderType(FOLDER_TYPE_NOTES, r);
         },
         false},
    };
    for (const auto& c : cases) {
        CMAAccount other(base);
        c.change(other);
        // Each case changes one field of a copy, and equal says whether operator== must still
        // report a match; the true rows are the fields that the comparison leaves out.
        EXPECT_EQ(c.equal, other == base) << c.name;
    }
}

TEST(Account, RulesOfFolderTypesAboveTenAreIgnored)
{
    CMAAccount a = SampleAccount();
    CMASyncRules r = SampleRules(42);
    // The getter leaves r as passed for FOLDER_TYPE_OTHER, and the setters for 11 and 0xFFFFFFFF
    // below must leave the account equal to a fresh sample.
    a.GetRulesForFolderType(FOLDER_TYPE_OTHER, r);
    EXPECT_TRUE(r == SampleRules(42));
    a.SetRulesForFolderType(static_cast<FOLDER_TYPE>(11), CMASyncRules());
    a.SetRulesForFolderType(static_cast<FOLDER_TYPE>(0xFFFFFFFF), CMASyncRules());
    EXPECT_TRUE(a == SampleAccount());
}

TEST(Account, IsChangedMainSettings)
{
    const CMAAccount base = SampleAccount();
    const struct {
        const char* name;
        std::function<void(CMAAccount&)> change;
        uint32_t device;
        int changed;
    } cases[] = {
        {"nothing", [](CMAAccount&) {}, 0, 0},
        {"flag of kind 0 is not a main setting",
         [](CMAAccount& a) {
             int f[11];
             a.GetFolderTypesToSync(f);
             f[0] = 1;
             a.SetFolderTypesToSync(f);
         },
         0, 0},
        {"flag of kind 10",
         [](CMAAccount& a) {
             int f[11];
             a.GetFolderTypesToSync(f);
             f[10] = 1;
             a.SetFolderTypesToSync(f);
         },
         2, 1},
        {"days back of kind 1",
         [](CMAAccount& a) {
             CMASyncRules r;
             a.GetRulesForFolderType(FOLDER_TYPE_INBOX, r);
             r.m_nDaysBack += 1;
             a.SetRulesForFolderType(FOLDER_TYPE_INBOX, r);
         },
         1, 1},
        {"days ahead of kind 7",
         [](CMAAccount& a) {
             CMASyncRules r;
             a.GetRulesForFolderType(FOLDER_TYPE_CALENDAR, r);
             r.m_nDaysAhead += 1;
             a.SetRulesForFolderType(FOLDER_TYPE_CALENDAR, r);
         },
         0, 1},
        {"other device kind",
         [](CMAAccount& a) {
             CMASyncRules r;
             a.GetRulesForFolderType(FOLDER_TYPE_CALENDAR, r);
             r.m_nDaysAhead += 1;
             a.SetRulesForFolderType(FOLDER_TYPE_CALENDAR, r);
         },
         3, 0},
        {"other rule word",
         [](CMAAccount& a) {
             CMASyncRules r;
             a.GetRulesForFolderType(FOLDER_TYPE_INBOX, r);
             r.m_nTruncateSize += 1;
             a.SetRulesForFolderType(FOLDER_TYPE_INBOX, r);
         },
         0, 0},
        {"days back of kind 0",
         [](CMAAccount& a) {
             CMASyncRules r;
             a.GetRulesForFolderType(FOLDER_TYPE_RESERVED_0, r);
             r.m_nDaysBack += 1;
             a.SetRulesForFolderType(FOLDER_TYPE_RESERVED_0, r);
         },
         0, 0},
    };
    for (const auto& c : cases) {
        CMAAccount other(base);
        c.change(other);
        // The third column is the device kind passed in. The same days-ahead change to kind 7
        // counts for device 0 but not for device 3, while truncate size and the days back of kind
        // 0 count in none of these rows.
        EXPECT_EQ(c.changed, base.IsChangedMainSettings(other, static_cast<E_TYPE_DEVICE>(c.device))) << c.name;
    }
}

TEST(Account, IsPermitUpdateWholeItem)
{
    const struct {
        uint32_t accountType;
        uint32_t folder;
        uint32_t itemType;
        int permit;
    } cases[] = {
        {7, 1, 0, 1},  {7, 1, 7, 1},  {7, 2, 0, 0},  {7, 1, 1, 0},  {7, 1, 12, 0},
        {3, 1, 0, 0},  {3, 1, 7, 0},  {3, 1, 12, 0}, {3, 1, 13, 0}, {3, 9, 1, 1},
        {3, 7, 2, 1},  {8, 1, 5, 1},
    };
    // The columns are account type, folder type, item type and the expected result; for example,
    // account type 7 permits folder 1 with item type 0, but it does not permit folder 2.
    for (const auto& c : cases) {
        CMAAccount a;
        a.SetType(static_cast<MA_ACCOUNT_TYPE>(c.accountType));
        EXPECT_EQ(c.permit, a.IsPermitUpdateWholeItem(static_cast<FOLDER_TYPE>(c.folder),
                                                      static_cast<MESSAGE_ITEM_TYPE>(c.itemType)))
            << c.accountType << " " << c.folder << " " << c.itemType;
    }
}

namespace {

// The account's directory name is its Local in unsigned decimal across the whole range
// (a Local above 2^31 or 2^63 never turns negative).
TEST(AccountFolder, NameIsTheLocalInUnsignedDecimal)
{
    const struct {
        uint64_t local;
        const char16_t* name;
    } cases[] = {
        {0, u"0"},
        {7, u"7"},
        {4000000001ull, u"4000000001"},
        {9223372036854775808ull, u"9223372036854775808"},
        {18446744073709551615ull, u"18446744073709551615"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(AccountFolderName(c.local) == CRMString(c.name)) << c.local;
}

}  // namespace
