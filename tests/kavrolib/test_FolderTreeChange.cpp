// The folder tree learning what the user changed on the handset and telling the
// peer: reports through the controller's notification path, the walk over the
// store, the account's rules (folders, date window, delete policy, truncation) and
// the statistics. Runs over the in-memory store adapter and the in-process link.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/RMUtils.h"
#include "DbgLogger/DbgLogger.h"
#include "FtHarness.h"
#include "Items/Account.h"
#include "Items/Calendar.h"
#include "Items/Contact.h"
#include "Items/DBArray.h"
#include "Items/Directory.h"
#include "Items/Mail.h"
#include "Items/Statistics.h"
#include "Platform/Clock.h"
#include "Platform/CodePage.h"

using namespace ftharness;

namespace {

constexpr uint64_t kSrvFolder = 0x5000000000ull;  // server id of a standard folder: + its kind
constexpr uint64_t kSrvMail = 0x7000000000ull;    // server ids of items: + n
constexpr DWORD kDay = 86400;
using Commands = std::vector<std::unique_ptr<CFolderTreeCommand>>;

// Records the statistics reports the application gets.
class StatsHost : public CFakeHost {
public:
    std::vector<CHVStatistics> reports;
    void OnNotifyStatistics(const CDBFTItem*, const CHVStatistics* stats) override
    {
        if (stats) reports.push_back(*stats);
    }
};

class ChangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "kavro-ftchange-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        m_dir = buf.data();
        // 2026-12-14 00:00:00 UTC.
        clock = std::make_unique<plat::VirtualClock>(100000, FileTimeOf(1797206400u));
        log = std::make_unique<DbgLogger>(DBG_LEVEL_DEBUG);
        log->SetFiles(plat::Utf8ToWide(m_dir + "/log.txt").c_str(), nullptr, nullptr);
        store = std::make_unique<CFakeMailPIM>();
        host.store = store.get();
        accDescr.Descr = D(store->AccountLocal(), UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT);
        // Every kind synchronised, subfolders too.
        int kinds[FOLDER_TYPE_COUNT];
        for (int& k : kinds) k = 1;
        store->Account().SetFolderTypesToSync(kinds);
        store->Account().SetFlags(0);
    }
    void TearDown() override
    {
        if (getenv("KEEP_LOG") && HasFailure()) {
            for (const auto& l : LogLines()) printf("%s\n", l.c_str());
        }
        driver.reset();
        tree.reset();
        log.reset();
        clock.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    static ULONGLONG FileTimeOf(DWORD t) { return static_cast<ULONGLONG>(t) * 10000000ull + 116444736000000000ull; }
    void SetNow(DWORD t) { clock->SetWall(FileTimeOf(t)); }
    DWORD Now() const { return ftutil::NowSeconds(); }
    void Advance(DWORD seconds) { clock->Advance(seconds * 1000u); }

    CRMString Dir() const { return CRMString(plat::Utf8ToWide(m_dir).c_str()); }
    void SetRules(FOLDER_TYPE kind, const CMASyncRules& rules)
    {
        store->Account().SetRulesForFolderType(kind, rules);
        if (tree) tree->GetAccount()->SetRulesForFolderType(kind, rules);
    }

    void MakeTree()
    {
        tree = std::make_unique<CTestFolderTree>(log.get(), Dir());
        ASSERT_EQ(tree->Init(&host, &host, &accDescr, nullptr), FT_RET_OK);
        ASSERT_EQ(tree->Connect(), FT_RET_OK);
        driver = std::make_unique<CNotifyDriver>(tree.get());
    }
    // One work step as the controller runs it: reports first.
    FT_RET Step()
    {
        (void)driver->Deliver();
        DWORD phase = 0;
        FT_RET r = tree->Work(phase);
        lastPhase = phase;
        return r;
    }
    void Push(const std::vector<Bytes>& messages) { tree->link->inbox.push_back(Block(messages)); }
    const Commands& Sent()
    {
        m_sent.push_back(tree->link->TakeSent());
        return m_sent.back();
    }
    template <class T>
    static std::vector<T*> OfKind(const Commands& all, FOLDER_TREE_COMMAND id)
    {
        std::vector<T*> out;
        for (const auto& c : all)
            if (c->GetCommand() == id) out.push_back(static_cast<T*>(c.get()));
        return out;
    }
    // Item commands (ADD to GET) only.
    static size_t ItemCommands(const Commands& all)
    {
        size_t n = 0;
        for (const auto& c : all)
            if (c->GetCommand() <= FOLDER_TREE_COMMAND_GET) ++n;
        return n;
    }

    void Handshake()
    {
        ASSERT_EQ(Step(), FT_RET_OK);
        (void)Sent();
        Push({AccountAddAck(store->AccountLocal())});
        ASSERT_EQ(Step(), FT_RET_OK);
        (void)Sent();
        Push({DBIDAckMsg(MSG_INTERFACE_RET_OK), InitCRCMsg(tree->ComputeInitCRC())});
        ASSERT_EQ(Step(), FT_RET_OK);
        ASSERT_TRUE(tree->IsHandshakeSeen());
    }
    // The server's folders of every standard kind mapped onto the handset's.
    void MapFolders()
    {
        const FOLDER_TYPE kinds[] = {FOLDER_TYPE_INBOX,  FOLDER_TYPE_OUTBOX,   FOLDER_TYPE_SENT,
                                     FOLDER_TYPE_DELETED, FOLDER_TYPE_DRAFTS, FOLDER_TYPE_CONTACTS,
                                     FOLDER_TYPE_CALENDAR};
        std::vector<Bytes> block;
        for (FOLDER_TYPE k : kinds) block.push_back(FolderAddMsg(kSrvFolder + k, store->AccountLocal(), u"f", k));
        Push(block);
        ASSERT_EQ(Step(), FT_RET_OK);
    }
    // Steps until the folder tree calls itself synchronised with nothing queued;
    // everything sent meanwhile is collected.
    Commands RunToSynced(int maxSteps = 200)
    {
        Commands all;
        for (int i = 0; i < maxSteps; ++i) {
            EXPECT_EQ(Step(), FT_RET_OK);
            for (auto& c : tree->link->TakeSent()) all.push_back(std::move(c));
            if (lastPhase == 2 && tree->GetOutgoing().empty() && driver->Pending() == 0) return all;
        }
        ADD_FAILURE() << "not synchronised after " << maxSteps << " steps";
        return all;
    }
    void StartSynced()
    {
        MakeTree();
        Handshake();
        MapFolders();
        (void)RunToSynced();
    }
    // The server pushes `n` mails into a folder of `kind`; their handset ids.
    std::vector<uint64_t> PushMails(int n, FOLDER_TYPE kind = FOLDER_TYPE_INBOX, int first = 0)
    {
        std::vector<Bytes> block;
        for (int i = 0; i < n; ++i) {
            std::unique_ptr<CMail> m(MakeMail(u"pushed"));
            block.push_back(AddMsg(kSrvMail + first + i, UNDEFINED_KEY, kSrvFolder + kind, ITEM_TYPE_MAIL, *m));
        }
        Push(block);
        EXPECT_EQ(Step(), FT_RET_OK);
        std::vector<uint64_t> ids;
        for (auto* a : OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK)) ids.push_back(a->m_Descr.Local);
        EXPECT_EQ(ids.size(), static_cast<size_t>(n));
        return ids;
    }
    CDBFTItem* Record(uint64_t local, uint64_t parent, MESSAGE_ITEM_TYPE type = ITEM_TYPE_MAIL)
    {
        CDBFTItem probe;
        probe.Descr = D(local, UNDEFINED_KEY, parent, type);
        return tree->FindRecord(probe);
    }
    CDBFTItem* Folder(FOLDER_TYPE kind) { return Record(store->Folder(kind), store->AccountLocal(), ITEM_TYPE_FOLDER); }
    uint64_t Inbox() const { return store->Folder(FOLDER_TYPE_INBOX); }

    std::vector<std::string> LogLines()
    {
        std::ifstream in(m_dir + "/log.txt", std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), {});
        std::u16string text;
        for (size_t i = 0; i + 1 < b.size(); i += 2) text.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(u'\n', start);
            if (end == std::u16string::npos) break;
            lines.push_back(plat::WideToUtf8(text.substr(start, end - start)));
            start = end + 1;
        }
        return lines;
    }
    int CountLogged(const std::string& text)
    {
        int n = 0;
        for (const auto& l : LogLines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    bool Logged(const std::string& text) { return CountLogged(text) > 0; }

    std::string m_dir;
    std::unique_ptr<plat::VirtualClock> clock;
    std::unique_ptr<DbgLogger> log;
    std::unique_ptr<CFakeMailPIM> store;
    StatsHost host;
    CDBFTItem accDescr;
    std::unique_ptr<CTestFolderTree> tree;
    std::unique_ptr<CNotifyDriver> driver;
    DWORD lastPhase = 0;
    std::deque<Commands> m_sent;
};

// ===== handset actions

TEST_F(ChangeTest, FreshSyncEndsSynchronisedWithNothingSent)
{
    store->AddMail(Inbox(), u"already here");
    store->AddMail(store->Folder(FOLDER_TYPE_SENT), u"sent before");
    MakeTree();
    Handshake();
    MapFolders();
    Commands sent = RunToSynced();
    EXPECT_EQ(ItemCommands(sent), 0u);
    EXPECT_EQ(lastPhase, 2u);
    // The handset's mails are known, waiting for the peer (State 1), never sent.
    size_t mails = 0;
    for (unsigned i = 0; i < tree->GetDatabase().GetItemCount(); ++i) {
        CDBFTItem* p = tree->GetDatabase().GetItemAt(i);
        if (p->Descr.Type != ITEM_TYPE_MAIL) continue;
        ++mails;
        EXPECT_EQ(p->Descr.State, DB_STATE_ADD);
        EXPECT_EQ(p->Descr.Remote, UNDEFINED_KEY);
    }
    EXPECT_EQ(mails, 2u);
}

TEST_F(ChangeTest, ReadMarkIsSentAsUpdateReadAndASecondReportWaitsForTheAck)
{
    StartSynced();
    const uint64_t mail = PushMails(1)[0];
    (void)RunToSynced();
    ASSERT_EQ(Record(mail, Inbox())->Descr.State, DB_STATE_SYNCED);

    ASSERT_TRUE(driver->Report(store->UserSetRead(mail, true)));
    ASSERT_EQ(Step(), FT_RET_OK);
    auto reads = OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]->m_Descr.Local, mail);
    EXPECT_EQ(reads[0]->m_Descr.Remote, kSrvMail);
    EXPECT_EQ(reads[0]->m_Descr.Flags & DB_FLAG_READ, DB_FLAG_READ);

    // Unread again while the first is unacknowledged: waits in the driver's array.
    ASSERT_TRUE(driver->Report(store->UserSetRead(mail, false)));
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(driver->Pending(), 1u);
    EXPECT_EQ(ItemCommands(Sent()), 0u);

    Push({ItemAck(FOLDER_TREE_COMMAND_UPDATE_READ_ACK, kSrvMail, mail, kSrvFolder + FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL,
                  MSG_INTERFACE_RET_OK)});
    ASSERT_EQ(Step(), FT_RET_OK);  // the report was handed over before the ACK was read
    EXPECT_EQ(driver->Pending(), 1u);
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(driver->Pending(), 0u);
    const Commands& second = Sent();
    reads = OfKind<CFTUpdateReadCommand>(second, FOLDER_TREE_COMMAND_UPDATE_READ);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]->m_Descr.Flags & DB_FLAG_READ, 0u);
    Push({ItemAck(FOLDER_TREE_COMMAND_UPDATE_READ_ACK, kSrvMail, mail, kSrvFolder + FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL,
                  MSG_INTERFACE_RET_OK)});
    (void)RunToSynced();
    EXPECT_EQ(Record(mail, Inbox())->Descr.State, DB_STATE_SYNCED);
    EXPECT_EQ(Record(mail, Inbox())->m_bQueued, CDBFTItem::kNotQueued);
}

TEST_F(ChangeTest, ReadMarkOfAnotherMailWhileSomethingIsQueuedIsNotLost)
{
    StartSynced();
    const auto mails = PushMails(2);
    (void)RunToSynced();
    ASSERT_TRUE(driver->Report(store->UserSetRead(mails[0], true)));
    ASSERT_EQ(Step(), FT_RET_OK);  // queued and sent; no ACK: the folder tree is synchronising
    EXPECT_EQ(OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ).size(), 1u);
    ASSERT_NE(lastPhase, 2u);
    ASSERT_TRUE(driver->Report(store->UserSetRead(mails[1], true)));
    ASSERT_EQ(Step(), FT_RET_OK);
    auto reads = OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]->m_Descr.Local, mails[1]);
}

TEST_F(ChangeTest, SameTimestampAndFlagsChangeNothingDifferentFlagsAreAnUpdate)
{
    StartSynced();
    const uint64_t mail = PushMails(1)[0];
    (void)RunToSynced();
    // The store's report of the state the record already has (a late echo).
    CDBFTItem* echo = store->UserSetRead(mail, false);
    ASSERT_TRUE(driver->Report(echo));
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(ItemCommands(Sent()), 0u);
    EXPECT_EQ(Record(mail, Inbox())->Descr.State, DB_STATE_SYNCED);
    ASSERT_TRUE(driver->Report(store->UserSetRead(mail, true)));
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_TRUE(Logged("%%%--- Dirty Flags different DFlafs0"));
    EXPECT_EQ(OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ).size(), 1u);
}

struct DeleteCase {
    const char* name;
    uint32_t deleteOnMobileOnly;
    bool sent;
};

TEST_F(ChangeTest, DeletionFollowsTheDeletePolicyOfTheFolderKind)
{
    const DeleteCase cases[] = {{"mobile only", 1, false}, {"passed on", 0, true}};
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        CMASyncRules rules;
        rules.m_bDeleteOnMobileOnly = c.deleteOnMobileOnly;
        SetRules(FOLDER_TYPE_INBOX, rules);
        StartSynced();
        const uint64_t mail = PushMails(1)[0];
        (void)RunToSynced();
        ASSERT_TRUE(driver->Report(store->UserDeleteInboxMail(mail)));
        ASSERT_EQ(Step(), FT_RET_OK);
        auto deletes = OfKind<CFTDeleteCommand>(Sent(), FOLDER_TREE_COMMAND_DELETE);
        if (!c.sent) {
            EXPECT_EQ(deletes.size(), 0u);
            (void)RunToSynced();
            EXPECT_EQ(CountLogged("VIRTUAL DELETE"), 1);
            CDBFTItem* rec = Record(mail, Inbox());
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->Descr.State, DB_STATE_DELETE);
            EXPECT_EQ(rec->m_bVirtualDeleted, 1);
            // A later report of the same object finds the record: no new one.
            const unsigned before = tree->GetDatabase().GetItemCount();
            CDBFTItem* again = store->UserSetRead(mail, false);
            again->Descr.Parent = Inbox();
            ASSERT_TRUE(driver->Report(again));
            Commands more = RunToSynced();
            EXPECT_EQ(tree->GetDatabase().GetItemCount(), before);
            EXPECT_EQ(OfKind<CFTDeleteCommand>(more, FOLDER_TREE_COMMAND_DELETE).size(), 0u);
        } else {
            ASSERT_EQ(deletes.size(), 1u);
            EXPECT_EQ(deletes[0]->m_Descr.Remote, kSrvMail);
            EXPECT_FALSE(Logged("VIRTUAL DELETE"));
            Push({ItemAck(FOLDER_TREE_COMMAND_DELETE_ACK, kSrvMail, mail, kSrvFolder + FOLDER_TYPE_INBOX,
                          ITEM_TYPE_MAIL, MSG_INTERFACE_RET_OK)});
            (void)RunToSynced();
            EXPECT_EQ(Record(mail, Inbox()), nullptr);
        }
    }
}

TEST_F(ChangeTest, DeletionReportOfAnUnknownObjectIsDiscarded)
{
    StartSynced();
    auto* report = new CDBFTItem();
    report->Descr = D(0xDEAD, UNDEFINED_KEY, Inbox(), ITEM_TYPE_MAIL, DB_STATE_DELETE);
    ASSERT_TRUE(driver->Report(report));
    const unsigned before = tree->GetDatabase().GetItemCount();
    Commands sent = RunToSynced();
    EXPECT_TRUE(Logged("already deleted: "));
    EXPECT_EQ(tree->GetDatabase().GetItemCount(), before);
    EXPECT_EQ(ItemCommands(sent), 0u);
}

TEST_F(ChangeTest, OutboxMailIsAddedWholeAndCountedAsSentDraftsTooInboxNever)
{
    StartSynced();
    uint64_t outMail = 0;
    ASSERT_TRUE(driver->Report(store->UserSendMail(u"to send", &outMail)));
    const uint64_t draft = store->AddMail(store->Folder(FOLDER_TYPE_DRAFTS), u"draft");
    const uint64_t inboxMail = store->AddMail(Inbox(), u"arrived on the handset");
    auto* draftReport = new CDBFTItem();
    draftReport->Descr = D(draft, UNDEFINED_KEY, store->Folder(FOLDER_TYPE_DRAFTS), ITEM_TYPE_MAIL, DB_STATE_ADD);
    ASSERT_TRUE(driver->Report(draftReport));
    auto* inboxReport = new CDBFTItem();
    inboxReport->Descr = D(inboxMail, UNDEFINED_KEY, Inbox(), ITEM_TYPE_MAIL, DB_STATE_ADD);
    ASSERT_TRUE(driver->Report(inboxReport));
    ASSERT_EQ(Step(), FT_RET_OK);
    auto adds = OfKind<CFTAddCommand>(Sent(), FOLDER_TREE_COMMAND_ADD);
    ASSERT_EQ(adds.size(), 2u);
    std::vector<uint64_t> locals = {adds[0]->m_Descr.Local, adds[1]->m_Descr.Local};
    EXPECT_NE(std::find(locals.begin(), locals.end(), outMail), locals.end());
    EXPECT_NE(std::find(locals.begin(), locals.end(), draft), locals.end());
    for (auto* a : adds) {
        auto* m = dynamic_cast<const CMail*>(a->GetItem());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->GetBody(), CRMString(u"body of the mail"));
    }
    CDBFTItem* inboxRec = Record(inboxMail, Inbox());
    ASSERT_NE(inboxRec, nullptr);
    EXPECT_EQ(inboxRec->Descr.State, DB_STATE_ADD);
    EXPECT_EQ(inboxRec->m_bQueued, CDBFTItem::kNotQueued);
    const CHVStatistics stats = tree->GetStatisticsCopy();
    EXPECT_EQ(stats.m_aTotal[2 * 6 + 1], 1u);  // outbox, sent
    EXPECT_EQ(stats.m_aTotal[2 * 2 + 1], 1u);  // drafts, sent
}

TEST_F(ChangeTest, ChangedReportWithoutRemoteBecomesAnAdd)
{
    StartSynced();
    const uint64_t draft = store->AddMail(store->Folder(FOLDER_TYPE_DRAFTS), u"draft");
    auto* r1 = new CDBFTItem();
    r1->Descr = D(draft, UNDEFINED_KEY, store->Folder(FOLDER_TYPE_DRAFTS), ITEM_TYPE_MAIL, DB_STATE_ADD);
    ASSERT_TRUE(driver->Report(r1));
    ASSERT_EQ(Step(), FT_RET_OK);
    ASSERT_EQ(OfKind<CFTAddCommand>(Sent(), FOLDER_TREE_COMMAND_ADD).size(), 1u);
    // The peer never answers; after the element is given up, a changed report.
    for (int i = 0; i < 7; ++i) {
        Advance(CFolderTree::kResendInterval);
        ASSERT_EQ(Step(), FT_RET_OK);
    }
    (void)Sent();
    auto* r2 = new CDBFTItem();
    r2->Descr = D(draft, UNDEFINED_KEY, store->Folder(FOLDER_TYPE_DRAFTS), ITEM_TYPE_MAIL, DB_STATE_UPDATE);
    r2->m_timestamp = 99;
    ASSERT_TRUE(driver->Report(r2));
    ASSERT_EQ(Step(), FT_RET_OK);
    const Commands& sent = Sent();
    EXPECT_EQ(OfKind<CFTAddCommand>(sent, FOLDER_TREE_COMMAND_ADD).size(), 1u);
    EXPECT_EQ(OfKind<CFTUpdateWholeCommand>(sent, FOLDER_TREE_COMMAND_UPDATE_WHOLE).size(), 0u);
    EXPECT_EQ(OfKind<CFTUpdateReadCommand>(sent, FOLDER_TREE_COMMAND_UPDATE_READ).size(), 0u);
}

TEST_F(ChangeTest, ContactsAndAppointmentsCreatedChangedDeleted)
{
    CMASyncRules keep;
    keep.m_bDeleteOnMobileOnly = 0;
    SetRules(FOLDER_TYPE_CONTACTS, keep);
    SetRules(FOLDER_TYPE_CALENDAR, keep);
    StartSynced();
    const MESSAGE_ITEM_TYPE types[] = {ITEM_TYPE_CONTACT, ITEM_TYPE_CALENDAR};
    uint64_t n = 100;
    for (MESSAGE_ITEM_TYPE type : types) {
        SCOPED_TRACE(type);
        uint64_t local = 0;
        ASSERT_TRUE(driver->Report(store->UserAddPimItem(type, u"new", &local)));
        ASSERT_EQ(Step(), FT_RET_OK);
        auto adds = OfKind<CFTAddCommand>(Sent(), FOLDER_TREE_COMMAND_ADD);
        ASSERT_EQ(adds.size(), 1u);
        EXPECT_EQ(adds[0]->m_Descr.Local, local);
        EXPECT_EQ(adds[0]->m_Descr.Type, type);
        const uint64_t folderSrv = kSrvFolder + (type == ITEM_TYPE_CONTACT ? FOLDER_TYPE_CONTACTS : FOLDER_TYPE_CALENDAR);
        const uint64_t remote = kSrvMail + (++n);
        Push({ItemAck(FOLDER_TREE_COMMAND_ADD_ACK, remote, local, folderSrv, type, MSG_INTERFACE_RET_OK)});
        (void)RunToSynced();
        const uint64_t folder = store->Find(local)->descr.Parent;
        ASSERT_EQ(Record(local, folder, type)->Descr.Remote, remote);

        ASSERT_TRUE(driver->Report(store->UserChangePimItem(local)));
        ASSERT_EQ(Step(), FT_RET_OK);
        auto updates = OfKind<CFTUpdateWholeCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_WHOLE);
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_NE(updates[0]->GetItem(), nullptr);
        Push({ItemAck(FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK, remote, local, folderSrv, type, MSG_INTERFACE_RET_OK)});
        (void)RunToSynced();

        ASSERT_TRUE(driver->Report(store->UserDeletePimItem(local)));
        ASSERT_EQ(Step(), FT_RET_OK);
        auto deletes = OfKind<CFTDeleteCommand>(Sent(), FOLDER_TREE_COMMAND_DELETE);
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(deletes[0]->m_Descr.Remote, remote);
        Push({ItemAck(FOLDER_TREE_COMMAND_DELETE_ACK, remote, local, folderSrv, type, MSG_INTERFACE_RET_OK)});
        (void)RunToSynced();
        EXPECT_EQ(Record(local, folder, type), nullptr);
    }
}

TEST_F(ChangeTest, ReportsThatAreDroppedOrDiscarded)
{
    StartSynced();
    const uint64_t mail = PushMails(1)[0];
    (void)RunToSynced();
    const unsigned before = tree->GetDatabase().GetItemCount();
    auto* bad = new CDBFTItem();
    bad->Descr = D(0x1101, UNDEFINED_KEY, Inbox(), ITEM_TYPE_UNKNOWN, DB_STATE_ADD);
    ASSERT_TRUE(driver->Report(bad));
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_TRUE(Logged("WARNING: bad descriptor"));
    EXPECT_EQ(tree->GetDatabase().GetItemCount(), before);
    // A report for a record whose download is pending (State 4) is dropped.
    ASSERT_TRUE(driver->Report(store->UserRequestWholeMail(mail)));
    ASSERT_EQ(Step(), FT_RET_OK);
    (void)Sent();
    CDBFTItem* rec = Record(mail, Inbox());
    ASSERT_EQ(rec->Descr.State, DB_STATE_GET);
    // Queued: the report waits; the request's element stays.
    ASSERT_TRUE(driver->Report(store->UserSetRead(mail, true)));
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(driver->Pending(), 1u);
    EXPECT_EQ(Record(mail, Inbox())->Descr.State, DB_STATE_GET);
}

TEST_F(ChangeTest, DownloadRequestsAreSentWhateverTheWindow)
{
    CMASyncRules oneDay;
    oneDay.m_nDaysBack = 1;
    SetRules(FOLDER_TYPE_INBOX, oneDay);
    StartSynced();
    const uint64_t mail = PushMails(1)[0];
    (void)RunToSynced();
    // The mail was delivered 3 days ago (outside the window of 1 day).
    store->SetTimes(mail, Now() - 3 * kDay);
    CDBFTItem* req = store->UserRequestWholeMail(mail);
    ASSERT_EQ(req->m_restrictTime, Now() - 3 * kDay);
    ASSERT_TRUE(driver->Report(req));
    ASSERT_EQ(Step(), FT_RET_OK);
    auto gets = OfKind<CFTGetCommand>(Sent(), FOLDER_TREE_COMMAND_GET);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]->m_Offset, 0u);
    EXPECT_EQ(gets[0]->m_Descr.Remote, kSrvMail);
    EXPECT_EQ(Record(mail, Inbox())->Descr.State, DB_STATE_GET);
}

TEST_F(ChangeTest, AttachmentRequestUsesTheRemoteIdOfItsCellOrIsRemoved)
{
    StartSynced();
    // A mail of the peer with one attachment (its cell carries the peer's id).
    std::unique_ptr<CMail> m(MakeMail(u"with attachment"));
    CAttachmentArray atts;
    CAttachment a(0, 0xA77);
    (void)a.Add(CRMString(u"a.bin"), CRMString(u"application/octet-stream"), nullptr, 5000);
    atts.Add(a);
    m->SetAttachments(atts);
    Push({AddMsg(kSrvMail, UNDEFINED_KEY, kSrvFolder + FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, *m)});
    ASSERT_EQ(Step(), FT_RET_OK);
    auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_EQ(acks.size(), 1u);
    const uint64_t mail = acks[0]->m_Descr.Local;
    (void)RunToSynced();
    CDBFTItem* rec = Record(mail, Inbox());
    ASSERT_NE(rec, nullptr);
    // The cell that pairs the attachment's handset id with the peer's.
    DbAttachCell cell;
    cell.Local = 0xA1;
    cell.Remote = 0xA77;
    rec->m_attachCells.RemoveAll();
    rec->m_attachCells.Add(cell);

    auto* req = new CDBFTItem();
    req->Descr = D(cell.Local, UNDEFINED_KEY, mail, ITEM_TYPE_ATTACHMENT, DB_STATE_GET);
    ASSERT_TRUE(driver->Report(req));
    ASSERT_EQ(Step(), FT_RET_OK);
    auto gets = OfKind<CFTGetCommand>(Sent(), FOLDER_TREE_COMMAND_GET);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]->m_Descr.Remote, cell.Remote);
    EXPECT_EQ(gets[0]->m_Offset, 0u);

    // A request for an attachment the mail has no cell for.
    auto* stray = new CDBFTItem();
    stray->Descr = D(0x5555, UNDEFINED_KEY, mail, ITEM_TYPE_ATTACHMENT, DB_STATE_GET);
    ASSERT_TRUE(driver->Report(stray));
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_TRUE(Logged("cannot find remote attachment id"));
    EXPECT_EQ(Record(0x5555, mail, ITEM_TYPE_ATTACHMENT), nullptr);
}

struct VersionCase {
    unsigned peerVersion;
    bool requestKept;
    bool responseKept;
};

TEST_F(ChangeTest, MeetingItemsNeedThePeerVersionsThatCarryThem)
{
    const VersionCase cases[] = {{3, false, false}, {4, true, false}, {5, true, true}};
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.peerVersion);
        TearDown();
        SetUp();
        StartSynced();
        // The peer's items tell its version.
        std::unique_ptr<CMail> m(MakeMail(u"versioned"));
        m->SetVersionFlags(c.peerVersion);
        Push({AddMsg(kSrvMail, UNDEFINED_KEY, kSrvFolder + FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, *m)});
        (void)RunToSynced();
        ASSERT_EQ(tree->GetPeerVersion(), c.peerVersion);
        auto* request = new CDBFTItem();
        request->Descr = D(0x1201, UNDEFINED_KEY, Inbox(), ITEM_TYPE_MEETING_REQUEST, DB_STATE_UPDATE);
        auto* response = new CDBFTItem();
        response->Descr = D(0x1301, UNDEFINED_KEY, Inbox(), ITEM_TYPE_MEETING_RESPONSE, DB_STATE_UPDATE);
        ASSERT_TRUE(driver->Report(request));
        ASSERT_TRUE(driver->Report(response));
        ASSERT_EQ(Step(), FT_RET_OK);
        EXPECT_EQ(Record(0x1201, Inbox(), ITEM_TYPE_MEETING_REQUEST) != nullptr, c.requestKept);
        EXPECT_EQ(Record(0x1301, Inbox(), ITEM_TYPE_MEETING_RESPONSE) != nullptr, c.responseKept);
    }
}

// ===== resend and give-up

TEST_F(ChangeTest, UnansweredReadMarkIsSentSixTimesGivenUpAndSentAgainOnANewChange)
{
    StartSynced();
    const uint64_t mail = PushMails(1)[0];
    (void)RunToSynced();
    ASSERT_TRUE(driver->Report(store->UserSetRead(mail, true)));
    size_t sends = 0;
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(Step(), FT_RET_OK);
        sends += OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ).size();
        Advance(CFolderTree::kResendInterval / 2);
    }
    EXPECT_EQ(sends, 6u);
    EXPECT_TRUE(Logged("too many attempts to send "));
    CDBFTItem* rec = Record(mail, Inbox());
    EXPECT_EQ(rec->Descr.State, DB_STATE_SYNCED);
    EXPECT_EQ(rec->m_bQueued, CDBFTItem::kNotQueued);
    for (int i = 0; i < 3; ++i) {
        Advance(CFolderTree::kResendInterval);
        ASSERT_EQ(Step(), FT_RET_OK);
        EXPECT_EQ(ItemCommands(Sent()), 0u);
    }
    // A new change of the store: sent again.
    ASSERT_TRUE(driver->Report(store->UserSetRead(mail, false)));
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ).size(), 1u);
}

TEST_F(ChangeTest, ThreeRefusedAddsLeaveTheOutboxMailInStateZero)
{
    StartSynced();
    uint64_t local = 0;
    ASSERT_TRUE(driver->Report(store->UserSendMail(u"refused", &local)));
    const uint64_t outbox = store->Folder(FOLDER_TYPE_OUTBOX);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Step(), FT_RET_OK);
        ASSERT_EQ(OfKind<CFTAddCommand>(Sent(), FOLDER_TREE_COMMAND_ADD).size(), 1u) << i;
        Push({ItemAck(FOLDER_TREE_COMMAND_ADD_ACK, UNDEFINED_KEY, local, kSrvFolder + FOLDER_TYPE_OUTBOX,
                      ITEM_TYPE_MAIL, MSG_INTERFACE_RET_FAILED)});
        (void)Step();
        (void)Sent();
    }
    CDBFTItem* rec = Record(local, outbox);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->m_retriesLeft, 0);
    (void)RunToSynced();
    EXPECT_EQ(rec->Descr.State, DB_STATE_SYNCED);
}

}  // namespace
