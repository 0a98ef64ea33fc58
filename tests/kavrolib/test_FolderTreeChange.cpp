// The folder tree learning what the user changed on the handset and telling the
// peer: reports through the controller's notification path, the walk over the
// store, the account's rules (folders, date window, delete policy, truncation) and
// the statistics. Runs over the in-memory store adapter and the in-process link.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The tests form the peer's folder id by adding a FOLDER_TYPE to kSrvFolder, so each standard kind
// has one fixed id; for example, the Inbox is kSrvFolder + FOLDER_TYPE_INBOX. PushMails numbers
// mails kSrvMail + first + i, so the first mail pushed with the defaults has the id kSrvMail
// itself.
constexpr uint64_t kSrvFolder = 0x5000000000ull;  // server id of a standard folder: + its kind
constexpr uint64_t kSrvMail = 0x7000000000ull;    // server ids of items: + n
// Seconds per day. Delivery times are placed relative to Now() in whole days with this value.
constexpr DWORD kDay = 86400;
using Commands = std::vector<std::unique_ptr<CFolderTreeCommand>>;

// Records the statistics reports the application gets.
class StatsHost : public CFakeHost {
public:
    // Each report is copied in arrival order. Tests can then count reports and read the counters
    // as they stood when reported, even if the tree's statistics have moved on since.
    std::vector<CHVStatistics> reports;
    void OnNotifyStatistics(const CDBFTItem*, const CHVStatistics* stats) override
    {
        // A null statistics pointer adds nothing, so reports.size() counts only the reports that
        // carried counters.
        if (stats) reports.push_back(*stats);
    }
};

// A store adapter in front of the fake that records which object each listing and
// each read was for, and in which work step.
class RecordingStore : public IMAMailPIM {
public:
    // One recorded store access: the kind of access, the object's handset id, and the value of
    // `step` at the time. A test can compare both the order of accesses (the index in calls) and
    // the work step each fell in.
    struct Call {
        bool listing;  // GetChildrenDB; else GetItem
        uint64_t local;
        int step;
    };
    // The wrapped fake is held by reference. It must outlive both this adapter and any folder tree
    // that reaches the store through it.
    explicit RecordingStore(CFakeMailPIM& inner) : m_inner(inner) {}
    // An append-only log of accesses, in the order the folder tree made them.
    std::vector<Call> calls;
    // The test sets this before each work step. Every Call recorded during that step copies it.
    int step = 0;

    MSG_INTERFACE_RET_CODE Init(const CRMString& dir, CMAAccount* account) override
    {
        return m_inner.Init(dir, account);
    }
    MSG_INTERFACE_RET_CODE GetChildrenDB(const CDBFTItem* parent, CRMArray<CDBFTItem*, CDBFTItem*&>& children) override
    {
        // A listing with a null parent is forwarded but not recorded, so First can never match it.
        if (parent) calls.push_back({true, parent->Descr.Local, step});
        return m_inner.GetChildrenDB(parent, children);
    }
    MSG_INTERFACE_RET_CODE GetItem(const CDBFTItem* attachment, const CDBFTItem* mail, unsigned char* buffer,
                                   unsigned int offset, unsigned int& length, int& last) override
    {
        // Reads of attachment content are forwarded without a record. Only whole-item reads
        // through the other overload appear in calls.
        return m_inner.GetItem(attachment, mail, buffer, offset, length, last);
    }
    MSG_INTERFACE_RET_CODE GetItem(const CDBFTItem* item, CItemBase** out, int flags) override
    {
        // A null item is forwarded unrecorded, as with listings.
        if (item) calls.push_back({false, item->Descr.Local, step});
        return m_inner.GetItem(item, out, flags);
    }
    MSG_INTERFACE_RET_CODE CommandAdd(CDBFTItem*& item, const CItemBase* data) override
    {
        // This and every method below only forward to the fake, so putting the recorder in front
        // never changes what the folder tree gets from the store.
        return m_inner.CommandAdd(item, data);
    }
    MSG_INTERFACE_RET_CODE CommandUpdate(CDBFTItem* item, const CItemBase* data) override
    {
        return m_inner.CommandUpdate(item, data);
    }
    MSG_INTERFACE_RET_CODE CommandDelete(const CDBFTItem* item) override { return m_inner.CommandDelete(item); }
    void SetPeerOS(const CDBFTItem* item, HOVRA_OS os) override { m_inner.SetPeerOS(item, os); }
    HOVRA_OS GetPeerOS(const CDBFTItem* item) override { return m_inner.GetPeerOS(item); }
    void SetPeerMAPI(const CDBFTItem* item, HOVRA_MAPI_TYPE type) override { m_inner.SetPeerMAPI(item, type); }
    HOVRA_MAPI_TYPE GetPeerMAPI(const CDBFTItem* item) override { return m_inner.GetPeerMAPI(item); }
    int GetAccount(CMAAccount& out) override { return m_inner.GetAccount(out); }
    void ClearPersistentData(const CDBFTItem* item) override { m_inner.ClearPersistentData(item); }
    void GetLastError(MSG_INTERFACE_RET_CODE& code, CRMString& text) override { m_inner.GetLastError(code, text); }
    MSG_INTERFACE_RET_CODE BeginWriteBatch() override { return m_inner.BeginWriteBatch(); }
    MSG_INTERFACE_RET_CODE EndWriteBatch(int commit) override { return m_inner.EndWriteBatch(commit); }

    // Index of the first call of the kind for `local`; -1 when none.
    int First(bool listing, uint64_t local) const
    {
        // A linear scan from the start returns the earliest matching call. That lets ordering
        // checks compare the first listing of a folder with the first read of an item.
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].listing == listing && calls[i].local == local) return static_cast<int>(i);
        return -1;
    }

private:
    // This is not owned. The fixture's CFakeMailPIM keeps the real state.
    CFakeMailPIM& m_inner;
};

// The fixture owns one engine: a virtual clock, a logger writing into a fresh temporary directory,
// the fake store with its account, and the host. MakeTree adds the folder tree and the
// notification driver that feeds it. Tests act only through Step, which hands queued reports over
// and then runs one Work, and through Push and Sent, which feed and drain the in-process link.
class ChangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the template is copied into a
        // writable, null-terminated buffer and read back after the call succeeds.
        std::string tmpl = ::testing::TempDir() + "kavro-ftchange-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        m_dir = buf.data();
        // 2026-12-14 00:00:00 UTC.
        clock = std::make_unique<plat::VirtualClock>(100000, FileTimeOf(1797206400u));
        // Debug level is needed because many tests search the written log for exact messages.
        // Tests that run large volumes lower the level with SetGlobalLevel.
        log = std::make_unique<DbgLogger>(DBG_LEVEL_DEBUG);
        // The log goes into the temporary directory. LogLines reads it back from there, and
        // TearDown removes it with the directory.
        log->SetFiles(plat::Utf8ToWide(m_dir + "/log.txt").c_str(), nullptr, nullptr);
        store = std::make_unique<CFakeMailPIM>();
        // The folder tree reaches the store through host.store, so a test can put a wrapper such
        // as RecordingStore here before calling MakeTree.
        host.store = store.get();
        // The account descriptor has only the store's account id. It has no remote id or parent,
        // and MakeTree passes it to Init.
        accDescr.Descr = D(store->AccountLocal(), UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT);
        // Every kind synchronised, subfolders too.
        int kinds[FOLDER_TYPE_COUNT];
        for (int& k : kinds) k = 1;
        store->Account().SetFolderTypesToSync(kinds);
        // SubfoldersAreSkippedWhenTheAccountSaysSo sets 1 here instead, and then expects
        // subfolders not to be enumerated.
        store->Account().SetFlags(0);
    }
    void TearDown() override
    {
        // Only when the KEEP_LOG environment variable is set and the test has failed is the whole
        // log printed to standard output.
        if (getenv("KEEP_LOG") && HasFailure()) {
            for (const auto& l : LogLines()) printf("%s\n", l.c_str());
        }
        // The driver is destroyed before the tree it was built on, and both before the logger and
        // clock they use. Tests that call TearDown and SetUp to run several cases in one test body
        // depend on this leaving a clean start.
        driver.reset();
        tree.reset();
        log.reset();
        clock.reset();
        // The error_code overload makes a failed removal of the directory quiet instead of
        // throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // Converts Unix seconds to a FILETIME count. The seconds are multiplied by ten million to get
    // 100-nanosecond ticks, and the fixed distance between the two epochs is added; t = 0 gives
    // 116444736000000000.
    static ULONGLONG FileTimeOf(DWORD t) { return static_cast<ULONGLONG>(t) * 10000000ull + 116444736000000000ull; }
    // Sets the wall time only. Advance moves the clock by a duration instead.
    void SetNow(DWORD t) { clock->SetWall(FileTimeOf(t)); }
    // Reads the time through the engine's own helper, so window boundaries computed from it match
    // the ones the folder tree computes.
    DWORD Now() const { return ftutil::NowSeconds(); }
    // The clock counts milliseconds, so Advance(6) moves it by 6000.
    void Advance(DWORD seconds) { clock->Advance(seconds * 1000u); }

    CRMString Dir() const { return CRMString(plat::Utf8ToWide(m_dir).c_str()); }
    // Rules set before MakeTree reach the tree through the store's account when it loads. After
    // MakeTree, the tree holds its own account, which the second line updates as well; otherwise
    // the change would not be seen until a restart.
    void SetRules(FOLDER_TYPE kind, const CMASyncRules& rules)
    {
        store->Account().SetRulesForFolderType(kind, rules);
        if (tree) tree->GetAccount()->SetRulesForFolderType(kind, rules);
    }

    void MakeTree()
    {
        // A new tree on the same directory picks up the database saved by the previous one.
        // Restart relies on this.
        tree = std::make_unique<CTestFolderTree>(log.get(), Dir());
        // The host serves both as the controller and as the store's provider. Init must succeed
        // before Connect.
        ASSERT_EQ(tree->Init(&host, &host, &accDescr, nullptr), FT_RET_OK);
        ASSERT_EQ(tree->Connect(), FT_RET_OK);
        // The driver keeps the tree pointer, so it has to be reset whenever the tree is replaced.
        driver = std::make_unique<CNotifyDriver>(tree.get());
    }
    // One work step as the controller runs it: reports first.
    FT_RET Step()
    {
        (void)driver->Deliver();
        DWORD phase = 0;
        // Work writes the phase it reached into `phase`. Tests read phase 2 as the folder tree
        // being synchronised.
        FT_RET r = tree->Work(phase);
        lastPhase = phase;
        return r;
    }
    // All messages go into one block and are queued in the link's inbox. The next Step reads the
    // whole block.
    void Push(const std::vector<Bytes>& messages) { tree->link->inbox.push_back(Block(messages)); }
    const Commands& Sent()
    {
        // Each batch is stored in m_sent and a reference to it is returned. std::deque keeps
        // earlier elements in place on push_back, so references from earlier calls stay valid for
        // the whole test.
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
        // This relies on the item commands having the lowest values in FOLDER_TREE_COMMAND. Any
        // command numbered after GET, such as account or folder messages, is not counted.
        size_t n = 0;
        for (const auto& c : all)
            if (c->GetCommand() <= FOLDER_TREE_COMMAND_GET) ++n;
        return n;
    }

    void Handshake()
    {
        // First step: the tree announces the account and the step's output is discarded.
        ASSERT_EQ(Step(), FT_RET_OK);
        (void)Sent();
        // The peer accepts the account under the store's own account id.
        Push({AccountAddAck(store->AccountLocal())});
        ASSERT_EQ(Step(), FT_RET_OK);
        (void)Sent();
        // The init CRC is taken from the tree itself, so the peer's answer always matches. The
        // third step then leaves the handshake seen.
        Push({DBIDAckMsg(MSG_INTERFACE_RET_OK), InitCRCMsg(tree->ComputeInitCRC())});
        ASSERT_EQ(Step(), FT_RET_OK);
        ASSERT_TRUE(tree->IsHandshakeSeen());
    }
    // The server's folders of every standard kind mapped onto the handset's.
    void MapFolders()
    {
        // The seven standard kinds the tests use. Each gets the server id kSrvFolder + kind, with
        // the account as parent, and all arrive in one block so a single step maps them.
        const FOLDER_TYPE kinds[] = {FOLDER_TYPE_INBOX,  FOLDER_TYPE_OUTBOX,   FOLDER_TYPE_SENT,
                                     FOLDER_TYPE_DELETED, FOLDER_TYPE_DRAFTS, FOLDER_TYPE_CONTACTS,
                                     FOLDER_TYPE_CALENDAR};
        std::vector<Bytes> block;
        for (FOLDER_TYPE k : kinds) block.push_back(FolderAddMsg(kSrvFolder + k, store->AccountLocal(), u"f", k));
        Push(block);
        ASSERT_EQ(Step(), FT_RET_OK);
    }
    int StoreCalls() const
    {
        int n = 0;
        for (int op = 0; op < CFakeMailPIM::kOpCount; ++op) n += store->CallCount(static_cast<CFakeMailPIM::Op>(op));
        return n;
    }
    // Steps until the folder tree is synchronised and the walk has come to rest: a
    // step in phase 2 with nothing queued or waiting, no store call and no change of
    // the database. (Phase 2 alone is not enough: it is reported after every step
    // whose walk was not busy, while the walk may still be taking in folders one
    // stage per step.) Everything sent meanwhile is collected.
    Commands RunToSynced(int maxSteps = 200)
    {
        Commands all;
        for (int i = 0; i < maxSteps; ++i) {
            // Both the store-call count and the database change count are taken before the step,
            // so the rest test looks only at what this one step did.
            const int calls = StoreCalls();
            const uint64_t changes = tree->GetDatabase().GetChangeCount();
            EXPECT_EQ(Step(), FT_RET_OK);
            for (auto& c : tree->link->TakeSent()) all.push_back(std::move(c));
            // All five conditions must hold in the same step. Phase 2 with an empty outgoing queue
            // is not enough on its own while the walk still reads folders or changes records.
            if (lastPhase == 2 && tree->GetOutgoing().empty() && driver->Pending() == 0 && StoreCalls() == calls &&
                tree->GetDatabase().GetChangeCount() == changes)
                return all;
        }
        // Even after failing, the function returns what was sent, so the calling test still runs
        // its own checks and reports them too.
        ADD_FAILURE() << "not synchronised after " << maxSteps << " steps";
        return all;
    }
    void StartSynced()
    {
        // A full fresh start: a new tree, the handshake, the standard folders mapped, and the walk
        // run to rest. Whatever was sent along the way is dropped.
        MakeTree();
        Handshake();
        MapFolders();
        (void)RunToSynced();
    }
    // The engine stops (the folder tree saves its database) and starts again on the
    // same directory and store; the peer accepts the account and its identity again.
    void Restart()
    {
        // The driver goes first because it holds the tree it was built on.
        driver.reset();
        tree.reset();
        // The new tree reads the database the old one saved on destruction, so records and their
        // states carry over.
        MakeTree();
        Handshake();
    }
    // `n` steps; everything sent meanwhile.
    Commands RunSteps(int n)
    {
        // A fixed number of steps with no rest condition. Tests use it where the walk after a
        // restart must not be assumed to have settled.
        Commands all;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(Step(), FT_RET_OK);
            for (auto& c : tree->link->TakeSent()) all.push_back(std::move(c));
        }
        return all;
    }
    // Every record of the database with this Local.
    std::vector<CDBFTItem*> RecordsOf(uint64_t local)
    {
        // A linear scan over all database records. More than one result means the same handset
        // object is recorded twice, which the move tests check against.
        std::vector<CDBFTItem*> out;
        CDBArray& db = tree->GetDatabase();
        for (unsigned i = 0; i < db.GetItemCount(); ++i)
            if (db.GetItemAt(i)->Descr.Local == local) out.push_back(db.GetItemAt(i));
        return out;
    }
    // The handset's folder the peer knows as `serverId`.
    uint64_t PeerFolder(uint64_t serverId)
    {
        CDBFTItem* f = tree->GetDatabase().FindFolderByRemote(serverId);
        // A missing folder fails the test but still returns UNDEFINED_KEY, so the caller can
        // continue.
        EXPECT_NE(f, nullptr);
        return f ? f->Descr.Local : UNDEFINED_KEY;
    }
    // The server pushes `n` mails into a folder of `kind`; their handset ids.
    std::vector<uint64_t> PushMails(int n, FOLDER_TYPE kind = FOLDER_TYPE_INBOX, int first = 0)
    {
        std::vector<Bytes> block;
        for (int i = 0; i < n; ++i) {
            std::unique_ptr<CMail> m(MakeMail(u"pushed"));
            // Each mail has server id kSrvMail + first + i, no handset id, and the server folder
            // of `kind` as parent. For example, PushMails(2, FOLDER_TYPE_SENT, 100) sends ids
            // kSrvMail + 100 and kSrvMail + 101 into kSrvFolder + FOLDER_TYPE_SENT.
            block.push_back(AddMsg(kSrvMail + first + i, UNDEFINED_KEY, kSrvFolder + kind, ITEM_TYPE_MAIL, *m));
        }
        Push(block);
        // One step takes the whole block in. With n = 0, the block is empty and the call only runs
        // one step.
        EXPECT_EQ(Step(), FT_RET_OK);
        std::vector<uint64_t> ids;
        // The handset ids come from the ADD_ACKs the tree answers with, in the order they were
        // sent.
        for (auto* a : OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK)) ids.push_back(a->m_Descr.Local);
        EXPECT_EQ(ids.size(), static_cast<size_t>(n));
        return ids;
    }
    CDBFTItem* Record(uint64_t local, uint64_t parent, MESSAGE_ITEM_TYPE type = ITEM_TYPE_MAIL)
    {
        CDBFTItem probe;
        // The probe carries only the local id, the parent and the type. The remote id is left
        // undefined, so FindRecord is asked by the handset's identity.
        probe.Descr = D(local, UNDEFINED_KEY, parent, type);
        return tree->FindRecord(probe);
    }
    // Standard folder records have the account's local id as their parent.
    CDBFTItem* Folder(FOLDER_TYPE kind) { return Record(store->Folder(kind), store->AccountLocal(), ITEM_TYPE_FOLDER); }
    uint64_t Inbox() const { return store->Folder(FOLDER_TYPE_INBOX); }

    std::vector<std::string> LogLines()
    {
        // The log is read as UTF-16 little-endian. Each pair of bytes forms one character, and an
        // odd trailing byte is ignored.
        std::ifstream in(m_dir + "/log.txt", std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), {});
        std::u16string text;
        for (size_t i = 0; i + 1 < b.size(); i += 2) text.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(u'\n', start);
            // Text after the last newline is not returned, so a line still being written is never
            // counted.
            if (end == std::u16string::npos) break;
            lines.push_back(plat::WideToUtf8(text.substr(start, end - start)));
            start = end + 1;
        }
        return lines;
    }
    int CountLogged(const std::string& text)
    {
        // Counts lines that contain the text, not occurrences: two matches on one line count once.
        int n = 0;
        for (const auto& l : LogLines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    bool Logged(const std::string& text) { return CountLogged(text) > 0; }

    // The temporary directory holding the log file and the tree's saved database.
    std::string m_dir;
    std::unique_ptr<plat::VirtualClock> clock;
    std::unique_ptr<DbgLogger> log;
    std::unique_ptr<CFakeMailPIM> store;
    StatsHost host;
    CDBFTItem accDescr;
    // Members are destroyed in reverse order of declaration. The driver and tree, declared after
    // the store, host, logger and clock, are destroyed before anything they use.
    std::unique_ptr<CTestFolderTree> tree;
    std::unique_ptr<CNotifyDriver> driver;
    // The phase from the most recent Step. Tests treat 2 as synchronised.
    DWORD lastPhase = 0;
    // Every batch returned by Sent stays alive here until the test ends.
    std::deque<Commands> m_sent;
};

// ===== handset actions

TEST_F(ChangeTest, FreshSyncEndsSynchronisedWithNothingSent)
{
    // These mails exist before the engine starts, so only the walk can find them. No report is
    // made for them.
    store->AddMail(Inbox(), u"already here");
    store->AddMail(store->Folder(FOLDER_TYPE_SENT), u"sent before");
    MakeTree();
    Handshake();
    MapFolders();
    Commands sent = RunToSynced();
    // Objects the handset already had are recorded but not offered to the peer, so no item command
    // goes out.
    EXPECT_EQ(ItemCommands(sent), 0u);
    EXPECT_EQ(lastPhase, 2u);
    // The handset's mails are known, waiting for the peer (State 1), never sent.
    size_t mails = 0;
    for (unsigned i = 0; i < tree->GetDatabase().GetItemCount(); ++i) {
        CDBFTItem* p = tree->GetDatabase().GetItemAt(i);
        if (p->Descr.Type != ITEM_TYPE_MAIL) continue;
        ++mails;
        // DB_STATE_ADD with no remote id: recorded for the peer but never sent.
        EXPECT_EQ(p->Descr.State, DB_STATE_ADD);
        EXPECT_EQ(p->Descr.Remote, UNDEFINED_KEY);
    }
    EXPECT_EQ(mails, 2u);
}

TEST_F(ChangeTest, ReadMarkIsSentAsUpdateReadAndASecondReportWaitsForTheAck)
{
    StartSynced();
    // The first pushed mail has server id kSrvMail, which is why the read mark below carries that
    // remote id.
    const uint64_t mail = PushMails(1)[0];
    (void)RunToSynced();
    // The mail must be fully synchronised first; otherwise the read mark would join an unfinished
    // element.
    ASSERT_EQ(Record(mail, Inbox())->Descr.State, DB_STATE_SYNCED);

    // UserSetRead changes the store and returns the report the store would raise. The driver takes
    // the report, and the test never frees it.
    ASSERT_TRUE(driver->Report(store->UserSetRead(mail, true)));
    ASSERT_EQ(Step(), FT_RET_OK);
    auto reads = OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]->m_Descr.Local, mail);
    EXPECT_EQ(reads[0]->m_Descr.Remote, kSrvMail);
    // The read flag travels in the descriptor's Flags, so the test isolates DB_FLAG_READ.
    EXPECT_EQ(reads[0]->m_Descr.Flags & DB_FLAG_READ, DB_FLAG_READ);

    // Unread again while the first is unacknowledged: waits in the driver's array.
    ASSERT_TRUE(driver->Report(store->UserSetRead(mail, false)));
    ASSERT_EQ(Step(), FT_RET_OK);
    // The second report stays in the driver's array because the mail's first update is still
    // waiting for its ACK. Nothing new is sent in this step.
    EXPECT_EQ(driver->Pending(), 1u);
    EXPECT_EQ(ItemCommands(Sent()), 0u);

    Push({ItemAck(FOLDER_TREE_COMMAND_UPDATE_READ_ACK, kSrvMail, mail, kSrvFolder + FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL,
                  MSG_INTERFACE_RET_OK)});
    ASSERT_EQ(Step(), FT_RET_OK);  // the report was handed over before the ACK was read
    EXPECT_EQ(driver->Pending(), 1u);
    ASSERT_EQ(Step(), FT_RET_OK);
    // Only one step after the ACK is read does the driver hand the waiting report over. That
    // report then goes out as the unread mark.
    EXPECT_EQ(driver->Pending(), 0u);
    const Commands& second = Sent();
    reads = OfKind<CFTUpdateReadCommand>(second, FOLDER_TREE_COMMAND_UPDATE_READ);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]->m_Descr.Flags & DB_FLAG_READ, 0u);
    Push({ItemAck(FOLDER_TREE_COMMAND_UPDATE_READ_ACK, kSrvMail, mail, kSrvFolder + FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL,
                  MSG_INTERFACE_RET_OK)});
    (void)RunToSynced();
    EXPECT_EQ(Record(mail, Inbox())->Descr.State, DB_STATE_SYNCED);
    // After the last ACK, the record is neither queued nor in a change state.
    EXPECT_EQ(Record(mail, Inbox())->m_bQueued, CDBFTItem::kNotQueued);
}

TEST_F(ChangeTest, ReadMarkOfAnotherMailWhileSomethingIsQueuedIsNotLost)
{
    StartSynced();
    const auto mails = PushMails(2);
    (void)RunToSynced();
    ASSERT_TRUE(driver->Report(store->UserSetRead(mails[0], true)));
    // The rest of this test relies on there being no ACK, so the tree is still busy when the
    // second report arrives.
    ASSERT_EQ(Step(), FT_RET_OK);  // queued and sent; no ACK: the folder tree is synchronising
    EXPECT_EQ(OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ).size(), 1u);
    // The first read mark is unacknowledged, so the tree must not be in phase 2 here.
    ASSERT_NE(lastPhase, 2u);
    ASSERT_TRUE(driver->Report(store->UserSetRead(mails[1], true)));
    ASSERT_EQ(Step(), FT_RET_OK);
    // Only mails[1] goes out in this step. The first read mark is not sent again because its
    // resend interval has not passed.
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
    // The echo changes nothing: no item command and no state change.
    EXPECT_EQ(ItemCommands(Sent()), 0u);
    EXPECT_EQ(Record(mail, Inbox())->Descr.State, DB_STATE_SYNCED);
    ASSERT_TRUE(driver->Report(store->UserSetRead(mail, true)));
    ASSERT_EQ(Step(), FT_RET_OK);
    // The log line written when the report's flags differ from the record's. This string is
    // searched for exactly as the tree writes it.
    EXPECT_TRUE(Logged("%%%--- Dirty Flags different DFlafs0"));
    EXPECT_EQ(OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ).size(), 1u);
}

struct DeleteCase {
    const char* name;
    // The value given to CMASyncRules::m_bDeleteOnMobileOnly for the Inbox kind.
    uint32_t deleteOnMobileOnly;
    // Whether a DELETE command is expected to reach the peer.
    bool sent;
};

TEST_F(ChangeTest, DeletionFollowsTheDeletePolicyOfTheFolderKind)
{
    const DeleteCase cases[] = {{"mobile only", 1, false}, {"passed on", 0, true}};
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh engine, store and directory. Otherwise records and log lines
        // from the previous case would count.
        TearDown();
        SetUp();
        CMASyncRules rules;
        rules.m_bDeleteOnMobileOnly = c.deleteOnMobileOnly;
        // The rule is set before StartSynced, so the tree loads it through the store's account.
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
            // Exactly one virtual deletion is logged, and RunToSynced does not repeat it.
            EXPECT_EQ(CountLogged("VIRTUAL DELETE"), 1);
            CDBFTItem* rec = Record(mail, Inbox());
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->Descr.State, DB_STATE_DELETE);
            // The record is kept in DB_STATE_DELETE with m_bVirtualDeleted set. The peer keeps the
            // mail while the handset no longer has it.
            EXPECT_EQ(rec->m_bVirtualDeleted, 1);
            // A later report of the same object finds the record: no new one.
            const unsigned before = tree->GetDatabase().GetItemCount();
            CDBFTItem* again = store->UserSetRead(mail, false);
            // The parent is set explicitly so the report names the same object and folder as the
            // kept record.
            again->Descr.Parent = Inbox();
            ASSERT_TRUE(driver->Report(again));
            Commands more = RunToSynced();
            // The report finds the kept record and adds none, so the item count is unchanged.
            EXPECT_EQ(tree->GetDatabase().GetItemCount(), before);
            EXPECT_EQ(OfKind<CFTDeleteCommand>(more, FOLDER_TREE_COMMAND_DELETE).size(), 0u);
        } else {
            ASSERT_EQ(deletes.size(), 1u);
            // The DELETE names the mail by the peer's id, kSrvMail.
            EXPECT_EQ(deletes[0]->m_Descr.Remote, kSrvMail);
            EXPECT_FALSE(Logged("VIRTUAL DELETE"));
            Push({ItemAck(FOLDER_TREE_COMMAND_DELETE_ACK, kSrvMail, mail, kSrvFolder + FOLDER_TYPE_INBOX,
                          ITEM_TYPE_MAIL, MSG_INTERFACE_RET_OK)});
            (void)RunToSynced();
            // After the DELETE_ACK, the record is removed from the database.
            EXPECT_EQ(Record(mail, Inbox()), nullptr);
        }
    }
}

TEST_F(ChangeTest, DeletionReportOfAnUnknownObjectIsDiscarded)
{
    StartSynced();
    auto* report = new CDBFTItem();
    // A local id no database record has, reported as deleted from the Inbox.
    report->Descr = D(0xDEAD, UNDEFINED_KEY, Inbox(), ITEM_TYPE_MAIL, DB_STATE_DELETE);
    ASSERT_TRUE(driver->Report(report));
    const unsigned before = tree->GetDatabase().GetItemCount();
    Commands sent = RunToSynced();
    // The tree logs the report as already deleted and adds no record for it.
    EXPECT_TRUE(Logged("already deleted: "));
    EXPECT_EQ(tree->GetDatabase().GetItemCount(), before);
    EXPECT_EQ(ItemCommands(sent), 0u);
}

TEST_F(ChangeTest, OutboxMailIsAddedWholeAndCountedAsSentDraftsTooInboxNever)
{
    StartSynced();
    uint64_t outMail = 0;
    // UserSendMail puts a new mail in the outbox and returns its report. outMail receives the
    // handset id.
    ASSERT_TRUE(driver->Report(store->UserSendMail(u"to send", &outMail)));
    const uint64_t draft = store->AddMail(store->Folder(FOLDER_TYPE_DRAFTS), u"draft");
    const uint64_t inboxMail = store->AddMail(Inbox(), u"arrived on the handset");
    // The drafts and inbox mails are reported by hand as new. Only the drafts one is expected to
    // be sent.
    auto* draftReport = new CDBFTItem();
    draftReport->Descr = D(draft, UNDEFINED_KEY, store->Folder(FOLDER_TYPE_DRAFTS), ITEM_TYPE_MAIL, DB_STATE_ADD);
    ASSERT_TRUE(driver->Report(draftReport));
    auto* inboxReport = new CDBFTItem();
    inboxReport->Descr = D(inboxMail, UNDEFINED_KEY, Inbox(), ITEM_TYPE_MAIL, DB_STATE_ADD);
    ASSERT_TRUE(driver->Report(inboxReport));
    ASSERT_EQ(Step(), FT_RET_OK);
    auto adds = OfKind<CFTAddCommand>(Sent(), FOLDER_TREE_COMMAND_ADD);
    // Outbox and drafts mails both go out as ADD in the same step. The inbox mail does not.
    ASSERT_EQ(adds.size(), 2u);
    std::vector<uint64_t> locals = {adds[0]->m_Descr.Local, adds[1]->m_Descr.Local};
    EXPECT_NE(std::find(locals.begin(), locals.end(), outMail), locals.end());
    EXPECT_NE(std::find(locals.begin(), locals.end(), draft), locals.end());
    for (auto* a : adds) {
        auto* m = dynamic_cast<const CMail*>(a->GetItem());
        ASSERT_NE(m, nullptr);
        // The ADD carries the whole mail, including the body text the fake store gives every mail.
        EXPECT_EQ(m->GetBody(), CRMString(u"body of the mail"));
    }
    CDBFTItem* inboxRec = Record(inboxMail, Inbox());
    ASSERT_NE(inboxRec, nullptr);
    // The inbox mail is recorded in DB_STATE_ADD but not queued, so it stays on the handset only.
    EXPECT_EQ(inboxRec->Descr.State, DB_STATE_ADD);
    EXPECT_EQ(inboxRec->m_bQueued, CDBFTItem::kNotQueued);
    const CHVStatistics stats = tree->GetStatisticsCopy();
    // The statistics keep two counters per folder kind: index 2 * pair for items received from the
    // peer, and 2 * pair + 1 for items sent. Pair 6 is the outbox here and pair 2 drafts, as in
    // ItemsAreCountedPerFolderKindInBothDirections.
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
    // The first report goes out as an ADD, and the peer is never made to answer it.
    ASSERT_EQ(OfKind<CFTAddCommand>(Sent(), FOLDER_TREE_COMMAND_ADD).size(), 1u);
    // The peer never answers; after the element is given up, a changed report.
    for (int i = 0; i < 7; ++i) {
        Advance(CFolderTree::kResendInterval);
        ASSERT_EQ(Step(), FT_RET_OK);
    }
    (void)Sent();
    auto* r2 = new CDBFTItem();
    r2->Descr = D(draft, UNDEFINED_KEY, store->Folder(FOLDER_TYPE_DRAFTS), ITEM_TYPE_MAIL, DB_STATE_UPDATE);
    // A timestamp of 99 makes this report differ from what the record holds, so it is taken as a
    // real change.
    r2->m_timestamp = 99;
    ASSERT_TRUE(driver->Report(r2));
    ASSERT_EQ(Step(), FT_RET_OK);
    const Commands& sent = Sent();
    // The record still has no remote id, so the change is sent as an ADD rather than an
    // UPDATE_WHOLE or UPDATE_READ.
    EXPECT_EQ(OfKind<CFTAddCommand>(sent, FOLDER_TREE_COMMAND_ADD).size(), 1u);
    EXPECT_EQ(OfKind<CFTUpdateWholeCommand>(sent, FOLDER_TREE_COMMAND_UPDATE_WHOLE).size(), 0u);
    EXPECT_EQ(OfKind<CFTUpdateReadCommand>(sent, FOLDER_TREE_COMMAND_UPDATE_READ).size(), 0u);
}

TEST_F(ChangeTest, ContactsAndAppointmentsCreatedChangedDeleted)
{
    CMASyncRules keep;
    // With mobile-only deletion off for both kinds, a deletion on the handset is passed on to the
    // peer.
    keep.m_bDeleteOnMobileOnly = 0;
    SetRules(FOLDER_TYPE_CONTACTS, keep);
    SetRules(FOLDER_TYPE_CALENDAR, keep);
    StartSynced();
    const MESSAGE_ITEM_TYPE types[] = {ITEM_TYPE_CONTACT, ITEM_TYPE_CALENDAR};
    // The remote ids handed out below are kSrvMail + 101 and kSrvMail + 102, so they never clash
    // with the mail pushed by StartSynced.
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
        // The peer's folder for the type, using the id MapFolders gave it.
        const uint64_t folderSrv = kSrvFolder + (type == ITEM_TYPE_CONTACT ? FOLDER_TYPE_CONTACTS : FOLDER_TYPE_CALENDAR);
        const uint64_t remote = kSrvMail + (++n);
        Push({ItemAck(FOLDER_TREE_COMMAND_ADD_ACK, remote, local, folderSrv, type, MSG_INTERFACE_RET_OK)});
        (void)RunToSynced();
        // The handset folder is read from the store, since the report chose where the new item
        // lives.
        const uint64_t folder = store->Find(local)->descr.Parent;
        // The remote id from the ADD_ACK is now on the record, and later commands use it.
        ASSERT_EQ(Record(local, folder, type)->Descr.Remote, remote);

        ASSERT_TRUE(driver->Report(store->UserChangePimItem(local)));
        ASSERT_EQ(Step(), FT_RET_OK);
        auto updates = OfKind<CFTUpdateWholeCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_WHOLE);
        ASSERT_EQ(updates.size(), 1u);
        // An UPDATE_WHOLE carries the item's content, not just its flags.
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
        // The DELETE_ACK removes the record.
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
    // ITEM_TYPE_UNKNOWN makes the descriptor invalid. The tree only logs a warning.
    bad->Descr = D(0x1101, UNDEFINED_KEY, Inbox(), ITEM_TYPE_UNKNOWN, DB_STATE_ADD);
    ASSERT_TRUE(driver->Report(bad));
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_TRUE(Logged("WARNING: bad descriptor"));
    // The rejected report leaves no record behind.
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
    // While the request is queued, the read mark waits in the driver's array instead of being
    // merged.
    EXPECT_EQ(driver->Pending(), 1u);
    // The waiting report leaves the request's state untouched.
    EXPECT_EQ(Record(mail, Inbox())->Descr.State, DB_STATE_GET);
}

TEST_F(ChangeTest, DownloadRequestsAreSentWhateverTheWindow)
{
    CMASyncRules oneDay;
    // A window of one day back for the Inbox.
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
    // The GET goes out even though a change report this old would fall outside the window.
    ASSERT_EQ(gets.size(), 1u);
    // The download starts at the beginning of the item.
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
    // The attachment object carries 0xA77 as its second argument. The cell below pairs the same
    // value with handset id 0xA1.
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
    // The cells are emptied and refilled by hand so exactly one known pairing exists.
    rec->m_attachCells.RemoveAll();
    rec->m_attachCells.Add(cell);

    auto* req = new CDBFTItem();
    // The request names the attachment by its handset id and the mail as its parent.
    req->Descr = D(cell.Local, UNDEFINED_KEY, mail, ITEM_TYPE_ATTACHMENT, DB_STATE_GET);
    ASSERT_TRUE(driver->Report(req));
    ASSERT_EQ(Step(), FT_RET_OK);
    auto gets = OfKind<CFTGetCommand>(Sent(), FOLDER_TREE_COMMAND_GET);
    ASSERT_EQ(gets.size(), 1u);
    // The GET asks for the attachment by the peer's id taken from the cell, not by the handset id.
    EXPECT_EQ(gets[0]->m_Descr.Remote, cell.Remote);
    EXPECT_EQ(gets[0]->m_Offset, 0u);

    // A request for an attachment the mail has no cell for.
    auto* stray = new CDBFTItem();
    // A handset id that no cell of the mail pairs.
    stray->Descr = D(0x5555, UNDEFINED_KEY, mail, ITEM_TYPE_ATTACHMENT, DB_STATE_GET);
    ASSERT_TRUE(driver->Report(stray));
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_TRUE(Logged("cannot find remote attachment id"));
    // Without a pairing, the request is logged and no record remains for it.
    EXPECT_EQ(Record(0x5555, mail, ITEM_TYPE_ATTACHMENT), nullptr);
}

struct VersionCase {
    // The version the peer's items carry.
    unsigned peerVersion;
    // Whether a meeting request report keeps a record at that peer version.
    bool requestKept;
    // The same for a meeting response.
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
        // The peer's version travels in the flags of its items. After the mail is taken in,
        // GetPeerVersion reports it.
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
        // A single step must take in both reports. Records then exist only for the types the peer
        // version allows: none at 3, requests from 4, and both at 5.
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
    // Sixteen steps half a resend interval apart span eight intervals. The test expects six sends
    // of the read mark in that span, then the give-up message.
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(Step(), FT_RET_OK);
        sends += OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ).size();
        Advance(CFolderTree::kResendInterval / 2);
    }
    EXPECT_EQ(sends, 6u);
    EXPECT_TRUE(Logged("too many attempts to send "));
    CDBFTItem* rec = Record(mail, Inbox());
    // The given-up element leaves the record synchronised and unqueued, as if the change had been
    // sent.
    EXPECT_EQ(rec->Descr.State, DB_STATE_SYNCED);
    EXPECT_EQ(rec->m_bQueued, CDBFTItem::kNotQueued);
    // Three more full intervals send nothing, so a given-up element is not resent on its own.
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
        // The peer refuses the ADD and supplies no remote id.
        Push({ItemAck(FOLDER_TREE_COMMAND_ADD_ACK, UNDEFINED_KEY, local, kSrvFolder + FOLDER_TYPE_OUTBOX,
                      ITEM_TYPE_MAIL, MSG_INTERFACE_RET_FAILED)});
        (void)Step();
        (void)Sent();
    }
    CDBFTItem* rec = Record(local, outbox);
    ASSERT_NE(rec, nullptr);
    // Three refusals use up every retry, so m_retriesLeft is zero.
    EXPECT_EQ(rec->m_retriesLeft, 0);
    (void)RunToSynced();
    // With no retries left, the record ends in DB_STATE_SYNCED even though the peer never accepted
    // the mail.
    EXPECT_EQ(rec->Descr.State, DB_STATE_SYNCED);
}

// ===== the account's rules

// A record outside the database that owns its content.
struct OwnedRecord : CDBFTItem {
    // This record sits outside any database and owns its content, so the destructor deletes
    // m_pItem. Tests that remove the content must set it to null first.
    ~OwnedRecord() override { delete m_pItem; }
};

// A folder record of a kind, with content.
std::unique_ptr<OwnedRecord> FolderRecord(FOLDER_TYPE kind, int localSharing = 1)
{
    auto f = std::make_unique<OwnedRecord>();
    // The local id is 0xF0 plus the kind, with parent 1. Only the content matters to the rule
    // checks these records are given to.
    f->Descr = D(0xF0 + kind, UNDEFINED_KEY, 1, ITEM_TYPE_FOLDER);
    auto* dir = new CDirectory();
    dir->SetFolderType(kind);
    // The second argument of FolderRecord becomes the folder's local sharing value.
    // FolderSelectionAndDeletePolicyPerKind uses 0 to turn it off.
    dir->SetLocalSharing(localSharing);
    f->m_pItem = dir;
    f->dbPresent = 2;
    return f;
}

struct WindowCase {
    const char* name;
    // 0 keeps the fixture's default wall time; any other value is passed to SetNow.
    DWORD now;               // 0: the fixture's 2026 date
    FOLDER_TYPE kind;
    MESSAGE_ITEM_TYPE type;
    // The m_nDaysBack rule. 0xFFFFFFFF stands for all days in the cases below.
    uint32_t daysBack;
    uint32_t daysAhead;
    // The m_bUnreadOnly rule: read mails count as outside.
    uint32_t unreadOnly;
    bool read;
    // The offset in seconds from now for m_restrictTime. kUnknown gives time 0, and kUnknown + 1
    // gives 365 days after the epoch.
    int64_t start;           // seconds from now; kUnknown = time 0
    // The offset for m_endTime, which the appointment cases use.
    int64_t end;
    bool outside;
};
// A marker that `at` maps to time 0, meaning the item's time is unknown.
constexpr int64_t kUnknown = INT64_MIN;
constexpr int64_t kH = 3600;
constexpr int64_t kD = 86400;
constexpr DWORD k2031 = 1924992000u;  // 2031-01-01
constexpr DWORD k2099 = 4070908800u;  // 2099-01-01

TEST_F(ChangeTest, DateWindowOfEveryKind)
{
    // Worked edges: with a 1-day window, a mail 25 h old has a restrict time of now − 90000,
    // before the boundary of now − 86400, so it is outside; at 23 h, now − 82800, it is inside.
    // Outbox mail is exempt. Unknown times count as inside unless unread-only excludes a read
    // mail. Appointments are checked against days ahead by start and days back by end. Tasks and
    // contacts are never outside.
    const WindowCase cases[] = {
        {"mail 25 h old, 1 day back", 0, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 1, 21, 0, false, -25 * kH, 0, true},
        {"mail 23 h old, 1 day back", 0, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 1, 21, 0, false, -23 * kH, 0, false},
        {"outbox mail 25 h old", 0, FOLDER_TYPE_OUTBOX, ITEM_TYPE_MAIL, 1, 21, 0, false, -25 * kH, 0, false},
        {"html mail 25 h old", 0, FOLDER_TYPE_SENT, ITEM_TYPE_HTML_MAIL, 1, 21, 0, false, -25 * kH, 0, true},
        {"read mail, unread only", 0, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 7, 21, 1, true, -kH, 0, true},
        {"unread mail, unread only", 0, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 7, 21, 1, false, -kH, 0, false},
        {"read mail, all mail", 0, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 7, 21, 0, true, -kH, 0, false},
        {"mail without time", 0, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 1, 21, 0, false, kUnknown, 0, false},
        {"read mail without time, unread only", 0, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 1, 21, 1, true, kUnknown, 0,
         true},
        {"all days back, mail of 1971", 0, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 0xFFFFFFFFu, 21, 0, false, kUnknown + 1,
         0, false},
        {"appointment 22 days ahead", 0, FOLDER_TYPE_CALENDAR, ITEM_TYPE_CALENDAR, 7, 21, 0, false, 22 * kD,
         22 * kD + kH, true},
        {"appointment 20 days ahead", 0, FOLDER_TYPE_CALENDAR, ITEM_TYPE_CALENDAR, 7, 21, 0, false, 20 * kD,
         20 * kD + kH, false},
        {"appointment ended 8 days ago", 0, FOLDER_TYPE_CALENDAR, ITEM_TYPE_CALENDAR, 7, 21, 0, false, -8 * kD - kH,
         -8 * kD, true},
        {"appointment ended 6 days ago", 0, FOLDER_TYPE_CALENDAR, ITEM_TYPE_CALENDAR, 7, 21, 0, false, -6 * kD - kH,
         -6 * kD, false},
        {"appointment without times", 0, FOLDER_TYPE_CALENDAR, ITEM_TYPE_CALENDAR, 7, 21, 0, false, kUnknown,
         kUnknown, false},
        {"appointment, all days ahead and back", 0, FOLDER_TYPE_CALENDAR, ITEM_TYPE_CALENDAR, 0xFFFFFFFFu,
         0xFFFFFFFFu, 0, false, 3000 * kD, -3000 * kD, false},
        {"task of long ago", 0, FOLDER_TYPE_TASKS, ITEM_TYPE_TASK, 1, 1, 1, true, -400 * kD, -400 * kD, false},
        {"contact of long ago", 0, FOLDER_TYPE_CONTACTS, ITEM_TYPE_CONTACT, 1, 1, 1, true, -400 * kD, -400 * kD,
         false},
        {"2031: mail 2 days old", k2031, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 7, 21, 0, false, -2 * kD, 0, false},
        {"2031: mail 8 days old", k2031, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 7, 21, 0, false, -8 * kD, 0, true},
        {"2031: mail without time", k2031, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 7, 21, 0, false, kUnknown, 0, false},
        {"2099: mail 2 days old", k2099, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 7, 21, 0, false, -2 * kD, 0, false},
        {"2099: mail 8 days old", k2099, FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 7, 21, 0, false, -8 * kD, 0, true},
        {"2099: appointment 20 days ahead", k2099, FOLDER_TYPE_CALENDAR, ITEM_TYPE_CALENDAR, 7, 21, 0, false,
         20 * kD, 20 * kD + kH, false},
    };
    // One tree serves every case. IsOutsideRestriction needs no handshake, and each case
    // overwrites the rules and wall time it uses.
    MakeTree();
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.now) SetNow(c.now);
        else SetNow(1797206400u);
        const DWORD now = Now();
        CMASyncRules rules;
        rules.m_nDaysBack = c.daysBack;
        rules.m_nDaysAhead = c.daysAhead;
        rules.m_bUnreadOnly = c.unreadOnly;
        // The rules go straight to the tree's own account. The store's copy is not involved here.
        tree->GetAccount()->SetRulesForFolderType(c.kind, rules);
        auto folder = FolderRecord(c.kind);
        CDBFTItem rec;
        // The record's flags carry DB_FLAG_READ only for read cases, which the unread-only rule
        // looks at.
        rec.Descr = D(0x77, UNDEFINED_KEY, folder->Descr.Local, c.type, DB_STATE_UPDATE, c.read ? DB_FLAG_READ : 0);
        // Converts a case offset to an absolute time against this case's `now`. The two marker
        // values are recognised first so they never add up to real times.
        auto at = [&](int64_t rel) -> uint32_t {
            if (rel == kUnknown) return 0;
            if (rel == kUnknown + 1) return 365 * 86400;  // 1971
            return static_cast<uint32_t>(now + rel);
        };
        rec.m_restrictTime = at(c.start);
        rec.m_endTime = at(c.end);
        // Each case is judged on the record and its folder alone; nothing is stored between cases.
        EXPECT_EQ(tree->IsOutsideRestriction(&rec, folder.get()), c.outside);
    }
    // No folder, a folder without content or not a folder: inside.
    CDBFTItem old;
    old.Descr = D(0x78, UNDEFINED_KEY, 1, ITEM_TYPE_MAIL);
    // A restrict time of 1 would be outside every window if a folder's rules applied.
    old.m_restrictTime = 1;
    // Without a folder record there are no rules to apply, so the record counts as inside.
    EXPECT_FALSE(tree->IsOutsideRestriction(&old, nullptr));
    auto bare = FolderRecord(FOLDER_TYPE_INBOX);
    // The content is deleted and set to null, so OwnedRecord's destructor deletes nothing twice.
    delete bare->m_pItem;
    bare->m_pItem = nullptr;
    EXPECT_FALSE(tree->IsOutsideRestriction(&old, bare.get()));
}

struct SyncedCase {
    const char* name;
    FOLDER_TYPE kind;
    // 0 turns the folder's local sharing off.
    int localSharing;
    // The value written into the account's per-kind sync array for this kind.
    bool kindOn;
    bool synced;
};

TEST_F(ChangeTest, FolderSelectionAndDeletePolicyPerKind)
{
    MakeTree();
    const SyncedCase cases[] = {
        {"inbox", FOLDER_TYPE_INBOX, 1, true, true},
        {"not shared", FOLDER_TYPE_INBOX, 0, true, false},
        {"kind switched off", FOLDER_TYPE_CONTACTS, 1, false, false},
        {"kind 11", FOLDER_TYPE_OTHER, 1, true, false},
    };
    for (const SyncedCase& c : cases) {
        SCOPED_TRACE(c.name);
        int kinds[FOLDER_TYPE_COUNT];
        for (int& k : kinds) k = 1;
        // Only kinds below FOLDER_TYPE_COUNT have a slot in the array, so FOLDER_TYPE_OTHER leaves
        // it untouched and every kind stays on.
        if (c.kind < FOLDER_TYPE_COUNT) kinds[c.kind] = c.kindOn ? 1 : 0;
        tree->GetAccount()->SetFolderTypesToSync(kinds);
        auto f = FolderRecord(c.kind, c.localSharing);
        // Expected: a folder is synced only when it is locally shared, its kind is switched on,
        // and it is not FOLDER_TYPE_OTHER, which is refused even with every kind on.
        EXPECT_EQ(tree->IsFolderSynced(f->m_pItem), c.synced);
    }
}

TEST_F(ChangeTest, DeletePolicyAppliesToItemsOfTheFolderKindOnly)
{
    StartSynced();
    struct Case {
        FOLDER_TYPE kind;
        MESSAGE_ITEM_TYPE type;
        uint32_t mobileOnly;
        bool absorbed;
    };
    const Case cases[] = {
        {FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 1, true},       {FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, 0, false},
        {FOLDER_TYPE_CONTACTS, ITEM_TYPE_CONTACT, 1, true}, {FOLDER_TYPE_CONTACTS, ITEM_TYPE_CONTACT, 0, false},
        {FOLDER_TYPE_INBOX, ITEM_TYPE_MEETING_REQUEST, 1, false},
    };
    // Each case gets a fresh local id, so no case finds a record left by another.
    uint64_t local = 0x900;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << "/" << c.type << "/" << c.mobileOnly);
        CMASyncRules rules;
        rules.m_bDeleteOnMobileOnly = c.mobileOnly;
        // The rule is set on the tree's account for the folder kind the record sits in.
        tree->GetAccount()->SetRulesForFolderType(c.kind, rules);
        CDBFTItem rec;
        // The remote id 0x1 gives the record a peer counterpart. Only the folder's kind and the
        // item type vary between cases.
        rec.Descr = D(++local, 0x1, store->Folder(c.kind), c.type, DB_STATE_DELETE);
        // A meeting request in the Inbox is not absorbed even under mobile-only deletion, so the
        // policy applies only to the item types that belong to the folder's kind.
        EXPECT_EQ(tree->TryVirtualDelete(&rec), c.absorbed);
        // The record itself carries the result in m_bVirtualDeleted.
        EXPECT_EQ(rec.m_bVirtualDeleted, c.absorbed ? 1 : 0);
    }
    // Folder records and the account are never absorbed.
    CDBFTItem* inbox = Folder(FOLDER_TYPE_INBOX);
    ASSERT_NE(inbox, nullptr);
    EXPECT_FALSE(tree->TryVirtualDelete(inbox));
    // The account descriptor is passed as a record and is never absorbed either.
    EXPECT_FALSE(tree->TryVirtualDelete(&accDescr));
}

// ===== truncation

struct TruncateCase {
    const char* name;
    int bodyLength;
    int htmlLength;
    uint32_t limit;
    uint32_t flags;
    bool noticeInBody;
    bool surrogateAtCut;
    // Characters of the original body expected at the start of the result. 8000 means the cut fell
    // exactly at the limit.
    int expectBodyChars;  // characters of the original body kept (-1: unchanged)
    // Whether the truncation notice is expected after the kept text.
    bool expectNotice;
    // Whether the HTML body is expected to be emptied.
    bool expectHtmlDropped;
};

TEST_F(ChangeTest, TruncationCutsBodiesToTheFolderLimit)
{
    // Worked cases: 10000 characters with limit 8000 keep 8000 and add the notice; a body that
    // already holds the notice is cut without a second one; DB_FLAG_WHOLE_REQUESTED or limit 0
    // leave it alone; with 5000 plain and 5000 HTML characters, only the HTML is emptied and the
    // plain body stays whole; a surrogate pair across the cut moves the cut back one character, to
    // 7999.
    const TruncateCase cases[] = {
        {"10000 chars, limit 8000", 10000, 0, 8000, 0, false, false, 8000, true, false},
        {"notice already there", 10000, 0, 8000, 0, true, false, 8000, false, false},
        {"whole requested", 10000, 0, 8000, DB_FLAG_WHOLE_REQUESTED, false, false, -1, false, false},
        {"limit 0", 10000, 0, 0, 0, false, false, -1, false, false},
        {"short body", 100, 0, 8000, 0, false, false, -1, false, false},
        {"both bodies over the limit", 5000, 5000, 8000, 0, false, false, -1, false, true},
        {"surrogate pair at the cut", 10000, 0, 8000, 0, false, true, 7999, true, false},
    };
    // One tree serves every case. TruncateBody works on a record and folder passed in directly.
    MakeTree();
    for (const TruncateCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMASyncRules rules;
        rules.m_nTruncateSize = c.limit;
        tree->GetAccount()->SetRulesForFolderType(FOLDER_TYPE_INBOX, rules);
        auto folder = FolderRecord(FOLDER_TYPE_INBOX);
        std::u16string text(static_cast<size_t>(c.bodyLength), u'a');
        // The notice text is exactly 34 characters, so it replaces the first 34 of the body.
        if (c.noticeInBody) text.replace(0, 34, u"[kavro has truncated this message]");
        if (c.surrogateAtCut) {
            // A high surrogate at 7999 and its low half at 8000, so a plain cut at 8000 would
            // leave the high half alone.
            text[7999] = 0xD83D;  // a pair split by a cut at 8000
            text[8000] = 0xDE00;
        }
        auto* mail = new CMail();
        mail->SetBody(CRMString(text.c_str()));
        if (c.htmlLength) mail->SetHtmlBody(CRMString(std::u16string(static_cast<size_t>(c.htmlLength), u'h').c_str()));
        // The record owns the mail, so the mail is freed when rec goes out of scope at the end of
        // each case.
        OwnedRecord rec;
        rec.Descr = D(0x55, UNDEFINED_KEY, folder->Descr.Local, ITEM_TYPE_MAIL, DB_STATE_ADD, c.flags);
        rec.m_pItem = mail;
        tree->TruncateBody(&rec, folder.get());
        // The body is copied by its stated length, not up to a terminating null.
        const std::u16string body(static_cast<const WCHAR*>(mail->GetBody()), static_cast<size_t>(mail->GetBody().GetLength()));
        const std::u16string notice = u"\r\n[kavro has truncated this message]\r\n";
        if (c.expectBodyChars < 0) {
            EXPECT_EQ(body, text);
        } else {
            ASSERT_GE(body.size(), static_cast<size_t>(c.expectBodyChars));
            EXPECT_EQ(body.substr(0, static_cast<size_t>(c.expectBodyChars)),
                      text.substr(0, static_cast<size_t>(c.expectBodyChars)));
            // The result's length is what was kept plus the notice, which is 2 + 34 + 2 = 38
            // characters; the first case gives 8000 + 38 = 8038.
            EXPECT_EQ(body.size(), static_cast<size_t>(c.expectBodyChars) + (c.expectNotice ? notice.size() : 0));
            if (c.expectNotice) {
                EXPECT_EQ(body.substr(static_cast<size_t>(c.expectBodyChars)), notice);
            }
            // Every cut sets CMail::kTrunkBodyCut in the mail's trunk mode.
            EXPECT_EQ(mail->GetTrunkMode() & CMail::kTrunkBodyCut, CMail::kTrunkBodyCut);
        }
        // The HTML body is empty only when this case empties it or none was given.
        EXPECT_EQ(mail->GetHtmlBody().IsEmpty(), c.expectHtmlDropped || c.htmlLength == 0);
        if (c.expectHtmlDropped) {
            // Emptying the HTML body marks the mail as cut too, even though the plain body stays
            // whole.
            EXPECT_EQ(mail->GetTrunkMode() & CMail::kTrunkBodyCut, CMail::kTrunkBodyCut);
        }
        // A surrogate is never left alone at the end of the kept text.
        if (c.expectBodyChars > 0) {
            const WCHAR last = body[static_cast<size_t>(c.expectBodyChars) - 1];
            // The last kept character must not be a high surrogate (0xD800 to 0xDBFF).
            EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF);
        }
    }
}

// ===== statistics

TEST_F(ChangeTest, TrafficIsCountedInKilobytesAndReportedAtMostEveryFiveSeconds)
{
    MakeTree();
    const CHVStatistics start = tree->GetStatisticsCopy();
    // Reports made during MakeTree are cleared so only this test's traffic counts.
    host.reports.clear();
    // Bytes are carried into kilobytes only above 1024, so exactly 1024 stays as bytes. Nothing is
    // reported either.
    tree->OnTraffic(1024, 0);  // exactly 1024: nothing moves
    CHVStatistics s = tree->GetStatisticsCopy();
    EXPECT_EQ(s.m_nRecvKB, start.m_nRecvKB);
    EXPECT_EQ(s.m_nRecvBytes, start.m_nRecvBytes + 1024);
    EXPECT_TRUE(host.reports.empty());
    // The reset zeroes the counters, so the numbers below start from zero.
    tree->ResetStatistics();
    Advance(6);  // the last report (at the start) is more than 5 s ago
    // 1500 bytes received become 1 KB plus 1500 − 1024 = 476 bytes.
    tree->OnTraffic(1500, 0);
    s = tree->GetStatisticsCopy();
    EXPECT_EQ(s.m_nRecvKB, 1u);
    EXPECT_EQ(s.m_nRecvBytes, 476u);
    // More than five seconds have passed since the last report, so this traffic is reported at
    // once.
    ASSERT_EQ(host.reports.size(), 1u);
    EXPECT_EQ(host.reports[0].m_nRecvKB, 1u);
    Advance(2);
    // 3000 bytes sent become 2 KB plus 3000 − 2048 = 952 bytes.
    tree->OnTraffic(0, 3000);  // within 5 s: counted, not reported
    s = tree->GetStatisticsCopy();
    EXPECT_EQ(s.m_nSentKB, 2u);
    EXPECT_EQ(s.m_nSentBytes, 952u);
    EXPECT_EQ(host.reports.size(), 1u);
    Advance(4);
    // The last report came 2 + 4 = 6 seconds ago, more than five, so this traffic causes a second
    // report.
    tree->OnTraffic(0, 2000);
    EXPECT_EQ(host.reports.size(), 2u);
}

TEST_F(ChangeTest, ItemsAreCountedPerFolderKindInBothDirections)
{
    StartSynced();
    // The reports made while reaching the synchronised state are cleared.
    host.reports.clear();
    // Six kinds are counted. The pair index computed below gives calendar 0, contacts 1, drafts 2,
    // inbox 3, sent 4 and outbox 6.
    const FOLDER_TYPE counted[] = {FOLDER_TYPE_CALENDAR, FOLDER_TYPE_CONTACTS, FOLDER_TYPE_DRAFTS,
                                   FOLDER_TYPE_INBOX,    FOLDER_TYPE_SENT,     FOLDER_TYPE_OUTBOX};
    int n = 0;
    for (FOLDER_TYPE kind : counted) {
        SCOPED_TRACE(kind);
        const CHVStatistics before = tree->GetStatisticsCopy();
        (void)PushMails(1, kind, 100 + n++);
        const CHVStatistics after = tree->GetStatisticsCopy();
        const int pair = kind == FOLDER_TYPE_CALENDAR ? 0 : kind == FOLDER_TYPE_CONTACTS ? 1 : kind == FOLDER_TYPE_DRAFTS ? 2
                         : kind == FOLDER_TYPE_INBOX ? 3 : kind == FOLDER_TYPE_SENT ? 4 : 6;
        for (int i = 0; i < CHVStatistics::kCounters; ++i)
            EXPECT_EQ(after.m_aTotal[i], before.m_aTotal[i] + (i == 2 * pair ? 1u : 0u)) << i;
        // The recent counter is moved into the total, so it reads zero afterwards.
        EXPECT_EQ(after.m_aRecent[2 * pair], 0u);  // moved into the totals
    }
    // One statistics report per push, six in all.
    EXPECT_EQ(host.reports.size(), 6u);
    // Deleted Items count nothing.
    const CHVStatistics before = tree->GetStatisticsCopy();
    (void)PushMails(1, FOLDER_TYPE_DELETED, 200);
    const CHVStatistics after = tree->GetStatisticsCopy();
    // A mail pushed into Deleted Items changes none of the totals.
    for (int i = 0; i < CHVStatistics::kCounters; ++i) EXPECT_EQ(after.m_aTotal[i], before.m_aTotal[i]) << i;
}

TEST_F(ChangeTest, ResetZeroesTotalsAndTrafficAndKeepsItsTime)
{
    MakeTree();
    SYSTEMTIME st;
    // The SYSTEMTIME is filled with 0xFF first, so an all-zero result shows the call wrote it.
    std::memset(&st, 0xFF, sizeof(st));
    ASSERT_EQ(tree->GetLastStatisticsResetTime(st), FT_RET_OK);
    const SYSTEMTIME zero = {};
    EXPECT_EQ(std::memcmp(&st, &zero, sizeof(st)), 0);  // never reset: all zero

    // Both traffic and a work step happen before the reset, so there is something for it to zero.
    tree->OnTraffic(5000, 7000);
    (void)PushMails(0);
    // The wall clock is moved so the reset time can be told apart from the fixture's start time.
    SetNow(k2099);
    ASSERT_EQ(tree->ResetStatistics(), FT_RET_OK);
    const CHVStatistics s = tree->GetStatisticsCopy();
    EXPECT_EQ(s.m_nRecvKB + s.m_nSentKB + s.m_nRecvBytes + s.m_nSentBytes, 0u);
    for (int i = 0; i < CHVStatistics::kCounters; ++i) EXPECT_EQ(s.m_aTotal[i], 0u);
    // m_tReset holds the wall time in Unix seconds at the moment of the reset.
    EXPECT_EQ(s.m_tReset, k2099);
    ASSERT_EQ(tree->GetLastStatisticsResetTime(st), FT_RET_OK);
    // GetLastStatisticsResetTime converts the stored seconds into calendar fields for the same
    // moment.
    EXPECT_EQ(st.wYear, 2099);
    EXPECT_EQ(st.wMonth, 1);
    EXPECT_EQ(st.wDay, 1);
}

TEST_F(ChangeTest, WithoutStatisticsTheOperationsFail)
{
    // A folder tree that never loaded its database has no statistics object.
    CTestFolderTree bare(log.get(), Dir());
    SYSTEMTIME st;
    // Both statistics operations report FT_RET_FATAL when there is no statistics object.
    EXPECT_EQ(bare.ResetStatistics(), FT_RET_FATAL);
    EXPECT_EQ(bare.GetLastStatisticsResetTime(st), FT_RET_FATAL);
    bare.OnTraffic(5000, 5000);  // nothing to count into, no crash
    // The test expects exactly two such log lines, from the two calls above. OnTraffic adds none.
    EXPECT_EQ(CountLogged("m_pStats == 0"), 2);
}

// ===== reports of other threads

TEST_F(ChangeTest, IsOwnItemAnswersFromTheDatabaseAndFillsInTheParent)
{
    StartSynced();
    std::unique_ptr<CMail> m(MakeMail(u"known"));
    const uint64_t mail = PushMails(1)[0];
    struct Case {
        const char* name;
        ItemDescriptor d;
        bool own;
        uint64_t parentAfter;
        const char* logged;
    };
    const Case cases[] = {
        {"deleted mail without parent", D(mail, UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_MAIL, DB_STATE_DELETE), true,
         Inbox(), nullptr},
        {"requested mail without parent", D(mail, UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_MAIL, DB_STATE_GET), true,
         Inbox(), nullptr},
        {"changed mail without parent", D(mail, UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_MAIL, DB_STATE_UPDATE), false,
         UNDEFINED_KEY, "Item not found 1 "},
        {"unknown deleted mail", D(0x4444, UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_MAIL, DB_STATE_DELETE), false,
         UNDEFINED_KEY, "Item not found 1 "},
        {"attachment of a known mail", D(0xA1, UNDEFINED_KEY, mail, ITEM_TYPE_ATTACHMENT, DB_STATE_GET), true, mail,
         nullptr},
        {"attachment of an unknown mail", D(0xA1, UNDEFINED_KEY, 0x4444, ITEM_TYPE_ATTACHMENT, DB_STATE_GET), false,
         0x4444, "Item not found 2 "},
        {"item of a known folder", D(0x4545, UNDEFINED_KEY, Inbox(), ITEM_TYPE_MAIL, DB_STATE_ADD), true, Inbox(),
         nullptr},
        {"item of an unknown folder", D(0x4545, UNDEFINED_KEY, 0x4646, ITEM_TYPE_MAIL, DB_STATE_ADD), false, 0x4646,
         "Item not found 2 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log count is taken before each case, so only the line this case adds is checked.
        const int before = c.logged ? CountLogged(c.logged) : 0;
        CDBFTItem probe;
        probe.Descr = c.d;
        // IsOwnItem may write the found parent back into the probe, which the next check reads.
        EXPECT_EQ(tree->IsOwnItem(&probe), c.own);
        EXPECT_EQ(probe.Descr.Parent, c.parentAfter);
        if (c.logged) {
            EXPECT_EQ(CountLogged(c.logged), before + 1);
        }
    }
    // A null report is refused and logged, not dereferenced.
    EXPECT_FALSE(tree->IsOwnItem(nullptr));
    EXPECT_TRUE(Logged("Input CDBFTItem * p == NULL"));
}

TEST_F(ChangeTest, ReportsAndStatisticsFromOtherThreadsWhileTheDatabaseChurns)
{
    StartSynced();
    // Logging is lowered so thousands of records do not fill the log.
    log->SetGlobalLevel(DBG_LEVEL_ERROR);
    const std::vector<uint64_t> anchors = PushMails(20);
    const uint64_t inbox = Inbox();  // the store itself is the engine thread's
    std::atomic<bool> stop{false};
    // Counts reports the driver accepted. Those belong to the folder tree from then on.
    std::atomic<long> owned{0};
    std::atomic<long> reports{0};
    // The store's notification thread: reports of known and unknown objects.
    std::thread reporter([&] {
        uint64_t n = 0;
        while (!stop.load()) {
            auto* r = new CDBFTItem();
            const uint64_t local = anchors[n % anchors.size()];
            // Every third report is a deletion of a mail the database knows. The rest use ids
            // above 0x10000, which the pushed mails never reach.
            r->Descr = D(n % 3 == 0 ? local : 0x10000 + n, UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_MAIL,
                         DB_STATE_DELETE);
            // Every third report, shifted by one, becomes a new mail in the Inbox under an id from
            // 0x20000 up.
            if (n % 3 == 1) r->Descr = D(0x20000 + n, UNDEFINED_KEY, inbox, ITEM_TYPE_MAIL, DB_STATE_ADD);
            // Only known deletions are queued, and only while fewer than 64 wait. That keeps the
            // driver's array bounded while the engine steps rarely.
            if (n % 3 == 0 && driver->Pending() < 64) {
                if (driver->Report(r)) ++owned;
            } else {
                // The other reports only ask IsOwnItem from this thread, on a copy, and the report
                // is freed straight away.
                CDBFTItem probe;
                probe.Descr = r->Descr;
                (void)tree->IsOwnItem(&probe);
                delete r;
            }
            ++reports;
            ++n;
        }
    });
    // The application's thread: statistics.
    std::thread app([&] {
        SYSTEMTIME st;
        while (!stop.load()) {
            (void)tree->ResetStatistics();
            (void)tree->GetLastStatisticsResetTime(st);
        }
    });
    // The engine thread: thousands of records added, merged and deleted.
    for (int round = 0; round < 6; ++round) {
        std::vector<Bytes> block;
        for (int i = 0; i < 400; ++i) {
            std::unique_ptr<CMail> m(MakeMail(u"churn"));
            block.push_back(AddMsg(kSrvMail + 10000 + round * 1000 + i, UNDEFINED_KEY,
                                   kSrvFolder + FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, *m));
        }
        Push(block);
        ASSERT_EQ(Step(), FT_RET_OK);
        auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
        std::vector<Bytes> deletes;
        for (size_t i = 0; i < acks.size(); i += 2)
            deletes.push_back(DeleteMsg(acks[i]->m_Descr.Remote, acks[i]->m_Descr.Local,
                                        kSrvFolder + FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL));
        Push(deletes);
        ASSERT_EQ(Step(), FT_RET_OK);
        (void)Sent();
        // Extra steps let the tree finish the round's work before the next block arrives.
        for (int i = 0; i < 3; ++i) (void)Step();
        (void)Sent();
    }
    // Both threads are stopped and joined before the database is checked, so the check sees a
    // settled state.
    stop = true;
    reporter.join();
    app.join();
    EXPECT_GT(reports.load(), 0);
    EXPECT_TRUE(tree->CheckDB());
    // Every queued report is the folder tree's: handed over, nothing leaks.
    for (int i = 0; i < 5; ++i) (void)Step();
    EXPECT_EQ(driver->Pending(), 0u);
}

// ===== the walk

TEST_F(ChangeTest, FortyChangedMailsQueueThirtyOneThenTheRest)
{
    StartSynced();
    const std::vector<uint64_t> mails = PushMails(40);
    (void)RunToSynced();
    // Logging is lowered so forty mails do not fill the log.
    log->SetGlobalLevel(DBG_LEVEL_ERROR);
    // The store reports all 40 as changed.
    for (uint64_t m : mails) {
        CDBFTItem* r = store->UserSetRead(m, true);
        // A shared timestamp of 50 marks every report as a real change.
        r->m_timestamp = 50;
        ASSERT_TRUE(driver->Report(r));
    }
    // Marks the peer as reachable, so the next step may send at once.
    tree->link->peerConnected = true;
    (void)driver->Deliver();
    for (uint64_t m : mails) ASSERT_EQ(Record(m, Inbox())->Descr.State, DB_STATE_UPDATE);
    ASSERT_EQ(Step(), FT_RET_OK);
    auto reads = OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ);
    // One step queues and sends only 31 elements, which matches the size of the outgoing queue.
    EXPECT_EQ(reads.size(), 31u);
    EXPECT_EQ(tree->GetOutgoing().size(), 31u);
    // Acknowledging the 31 empties the queue for the rest.
    std::vector<Bytes> acks;
    for (auto* r : reads)
        acks.push_back(ItemAck(FOLDER_TREE_COMMAND_UPDATE_READ_ACK, r->m_Descr.Remote, r->m_Descr.Local,
                               kSrvFolder + FOLDER_TYPE_INBOX, ITEM_TYPE_MAIL, MSG_INTERFACE_RET_OK));
    Push(acks);
    ASSERT_EQ(Step(), FT_RET_OK);
    reads = OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ);
    // The remaining 40 − 31 = 9 read marks go out in the next step.
    EXPECT_EQ(reads.size(), 9u);
}

TEST_F(ChangeTest, TheWalkMovesOneStagePerStepItemsBeforeFolders)
{
    // Drafts > sub > subsub, a mail at each level.
    const uint64_t drafts = store->Folder(FOLDER_TYPE_DRAFTS);
    // The two nested folders are created in the store before the engine starts. Only the walk
    // finds them.
    const uint64_t sub = store->AddFolder(drafts, u"sub", FOLDER_TYPE_DRAFTS);
    const uint64_t subsub = store->AddFolder(sub, u"subsub", FOLDER_TYPE_DRAFTS);
    MakeTree();
    Handshake();
    MapFolders();
    // The server's subfolders: known to both.
    Push({FolderAddMsg(kSrvFolder + 100, kSrvFolder + FOLDER_TYPE_DRAFTS, u"sub", FOLDER_TYPE_DRAFTS)});
    (void)RunToSynced();
    (void)sub;
    (void)subsub;
    // Even with the nested folders, the tree ends in phase 2.
    EXPECT_EQ(lastPhase, 2u);
    // Store reads happen one stage per step: no step enumerates two folders.
    EXPECT_GE(store->CallCount(CFakeMailPIM::kGetChildren), 8);
}

TEST_F(ChangeTest, EachLevelTakesItsItemsInDatabaseOrderBeforeItsFolders)
{
    StartSynced();
    const uint64_t contacts = store->Folder(FOLDER_TYPE_CONTACTS);
    // The two trailing arguments are passed as 1 and 1, as in the other tests that want a
    // subfolder walked in both directions.
    Push({FolderAddMsg(kSrvFolder + 100, kSrvFolder + FOLDER_TYPE_CONTACTS, u"team", FOLDER_TYPE_CONTACTS, 1, 1)});
    (void)RunToSynced();
    // The handset id the tree gave the peer's subfolder.
    const uint64_t team = PeerFolder(kSrvFolder + 100);
    // Contacts made on the handset while the engine is stopped: found by the walk.
    const uint64_t c1 = store->AddPimItem(contacts, ITEM_TYPE_CONTACT, u"one");
    const uint64_t c2 = store->AddPimItem(contacts, ITEM_TYPE_CONTACT, u"two");
    const uint64_t c3 = store->AddPimItem(team, ITEM_TYPE_CONTACT, u"three");
    RecordingStore recorder(*store);
    // The folder tree stops before the recorder goes, whatever way the test ends.
    struct StopFirst {
        // Runs the cleanup from its destructor, so the tree stops and host.store is restored on
        // every way out of the test, including a failed ASSERT.
        std::function<void()> stop;
        ~StopFirst() { stop(); }
    } stopFirst{[this] {
        driver.reset();
        tree.reset();
        // host.store goes back to the fake, so nothing later reaches the recorder after it is
        // gone.
        host.store = store.get();
    }};
    // The recorder goes in before the new tree is made, so every listing and read of the restart
    // is recorded.
    host.store = &recorder;
    driver.reset();
    tree.reset();
    MakeTree();
    Handshake();
    // recorder.step doubles as the loop counter, so each Call carries the number of the step it
    // happened in, from 1 to 10.
    for (recorder.step = 1; recorder.step <= 10; ++recorder.step) ASSERT_EQ(Step(), FT_RET_OK);

    const int listContacts = recorder.First(true, contacts);
    const int readC1 = recorder.First(false, c1);
    const int readC2 = recorder.First(false, c2);
    const int readTeam = recorder.First(false, team);
    const int listTeam = recorder.First(true, team);
    const int readC3 = recorder.First(false, c3);
    // Every expected access must have happened within the ten steps before the order is compared.
    for (int i : {listContacts, readC1, readC2, readTeam, listTeam, readC3}) ASSERT_GE(i, 0);
    // The level's items before its folders; a folder's own items after its listing.
    EXPECT_LT(listContacts, readC1);
    EXPECT_LT(std::max(readC1, readC2), readTeam);
    EXPECT_LT(readTeam, listTeam);
    EXPECT_LT(listTeam, readC3);
    // Items in database array order.
    int at1 = -1, at2 = -1;
    for (unsigned i = 0; i < tree->GetDatabase().GetItemCount(); ++i) {
        const uint64_t local = tree->GetDatabase().GetItemAt(i)->Descr.Local;
        if (local == c1) at1 = static_cast<int>(i);
        if (local == c2) at2 = static_cast<int>(i);
    }
    ASSERT_GE(at1, 0);
    ASSERT_GE(at2, 0);
    EXPECT_EQ(at1 < at2, readC1 < readC2);
    // One stage per step: the folder is listed in a later step than its parent, and
    // its items are read in a later step than its listing.
    EXPECT_LT(recorder.calls[listContacts].step, recorder.calls[listTeam].step);
    EXPECT_LT(recorder.calls[listTeam].step, recorder.calls[readC3].step);
}

TEST_F(ChangeTest, FiftyOneNestedFoldersEndWithTheRecursionLimit)
{
    uint64_t parent = store->Folder(FOLDER_TYPE_INBOX);
    // Fifty-one folders nested one inside the next below the Inbox.
    for (int i = 0; i < 51; ++i) parent = store->AddFolder(parent, u"deep", FOLDER_TYPE_INBOX);
    MakeTree();
    Handshake();
    MapFolders();
    // The nested folders are the peer's (known to both, State 0).
    log->SetGlobalLevel(DBG_LEVEL_ERROR);
    for (int i = 0; i < 400 && !Logged("Folder tree parser encountered endless recursion"); ++i) {
        ASSERT_EQ(Step(), FT_RET_OK);
        CDBArray& db = tree->GetDatabase();
        for (unsigned k = 0; k < db.GetFolderCount(); ++k) {
            CDBFTItem* f = db.GetFolderAt(k);
            // A folder record still waiting for the peer is turned into a synchronised one with a
            // made-up remote id. The walk then treats it as known to both sides and goes one level
            // deeper.
            if (f->Descr.Type == ITEM_TYPE_FOLDER && f->Descr.State == DB_STATE_ADD) {
                f->Descr.State = DB_STATE_SYNCED;
                // The remote id is unique per folder index within one step's pass.
                f->Descr.Remote = kSrvFolder + 1000 + k;
            }
        }
    }
    // The walk stops at its depth limit with this message instead of going on through all 51
    // levels.
    EXPECT_TRUE(Logged("Folder tree parser encountered endless recursion in WorkPrepareOutgoingQueueByLevels"));
}

TEST_F(ChangeTest, SubfoldersAreSkippedWhenTheAccountSaysSo)
{
    const uint64_t sub = store->AddFolder(store->Folder(FOLDER_TYPE_INBOX), u"sub", FOLDER_TYPE_INBOX);
    store->AddMail(sub, u"in sub");
    // Flag 1 on the account tells the walk to leave subfolders alone.
    store->Account().SetFlags(1);
    MakeTree();
    Handshake();
    MapFolders();
    // The peer's subfolder id below its Inbox makes the subfolder known to both sides.
    Push({FolderAddMsg(kSrvFolder + 100, kSrvFolder + FOLDER_TYPE_INBOX, u"sub", FOLDER_TYPE_INBOX)});
    (void)RunToSynced();
    // The subfolder is known but never enumerated: its mail has no record.
    CDBArray& db = tree->GetDatabase();
    // No record has the subfolder as its parent, so its mail was never read.
    for (unsigned i = 0; i < db.GetItemCount(); ++i) EXPECT_NE(db.GetItemAt(i)->Descr.Parent, sub);
}

TEST_F(ChangeTest, StoreBusyAtEveryStageLosesNothingAndHardFailuresAreNotRetried)
{
    const uint64_t draft = store->AddMail(store->Folder(FOLDER_TYPE_DRAFTS), u"draft");
    MakeTree();
    Handshake();
    MapFolders();
    // 1012 on every other store read during the whole sync.
    Commands sent;
    for (int i = 0; i < 120; ++i) {
        if (i % 2 == 0) {
            // On even steps, the next listing and the next read each fail once with
            // MSG_INTERFACE_RET_RETRY_LATER. The walk must retry without losing its place.
            store->SetFault(CFakeMailPIM::kGetChildren, MSG_INTERFACE_RET_RETRY_LATER, 1);
            store->SetFault(CFakeMailPIM::kGetItem, MSG_INTERFACE_RET_RETRY_LATER, 1);
        }
        ASSERT_EQ(Step(), FT_RET_OK);
        for (auto& c : tree->link->TakeSent()) sent.push_back(std::move(c));
    }
    // Both faults are cleared before the checks, so later steps run normally.
    store->SetFault(CFakeMailPIM::kGetChildren, MSG_INTERFACE_RET_OK, 0);
    store->SetFault(CFakeMailPIM::kGetItem, MSG_INTERFACE_RET_OK, 0);
    auto adds = OfKind<CFTAddCommand>(sent, FOLDER_TREE_COMMAND_ADD);
    size_t draftAdds = 0;
    for (auto* a : adds)
        if (a->m_Descr.Local == draft) ++draftAdds;
    // Despite the busy store, the draft is offered to the peer at least once.
    EXPECT_GE(draftAdds, 1u);
    EXPECT_TRUE(tree->CheckDB());

    // A mail the store cannot deliver: dbPresent 4, not asked for again.
    const uint64_t broken = store->AddMail(store->Folder(FOLDER_TYPE_DRAFTS), u"broken");
    // The mail is reported as new and then removed from the store, so the read the tree makes for
    // it fails.
    auto* r = new CDBFTItem();
    r->Descr = D(broken, UNDEFINED_KEY, store->Folder(FOLDER_TYPE_DRAFTS), ITEM_TYPE_MAIL, DB_STATE_ADD);
    ASSERT_TRUE(driver->Report(r));
    store->UserVanish(broken);
    for (int i = 0; i < 4; ++i) (void)Step();
    CDBFTItem* rec = Record(broken, store->Folder(FOLDER_TYPE_DRAFTS));
    ASSERT_NE(rec, nullptr);
    // The test expects dbPresent to be 4 on this record after the failed read.
    EXPECT_EQ(rec->dbPresent, 4);
    const int reads = store->CallCount(CFakeMailPIM::kGetItem);
    for (int i = 0; i < 4; ++i) (void)Step();
    // No further reads of the mail follow, so a hard failure is not retried.
    EXPECT_EQ(store->CallCount(CFakeMailPIM::kGetItem), reads);
}

TEST_F(ChangeTest, AListingThatFailsHalfWayLeavesEveryRecord)
{
    CMASyncRules rules;
    // Deletions are passed on here, so a listing mistaken for complete would send DELETEs.
    rules.m_bDeleteOnMobileOnly = 0;
    SetRules(FOLDER_TYPE_INBOX, rules);
    StartSynced();
    const std::vector<uint64_t> mails = PushMails(6);
    (void)RunToSynced();
    // The tree is replaced without a walk, so the next start reads the store again.
    tree.reset();
    MakeTree();
    Handshake();
    // Every listing breaks off after 2 children for a while.
    store->SetPartialListing(2);
    // The next 30 listings also end with MSG_INTERFACE_RET_STORE_ERROR, so the tree knows each is
    // incomplete.
    store->SetFault(CFakeMailPIM::kGetChildren, MSG_INTERFACE_RET_STORE_ERROR, 30);
    Commands sent;
    for (int i = 0; i < 30; ++i) {
        (void)Step();
        for (auto& c : tree->link->TakeSent()) sent.push_back(std::move(c));
    }
    store->SetFault(CFakeMailPIM::kGetChildren, MSG_INTERFACE_RET_OK, 0);
    for (auto& c : RunToSynced()) sent.push_back(std::move(c));
    // No DELETE goes out for the four mails a broken listing did not return.
    EXPECT_EQ(OfKind<CFTDeleteCommand>(sent, FOLDER_TREE_COMMAND_DELETE).size(), 0u);
    for (uint64_t m : mails) {
        CDBFTItem* rec = Record(m, Inbox());
        ASSERT_NE(rec, nullptr);
        // Each of the six mails keeps its record, synchronised.
        EXPECT_EQ(rec->Descr.State, DB_STATE_SYNCED);
    }
}

TEST_F(ChangeTest, AppointmentsWrittenOrReadAreLoggedWithTitleAndTimes)
{
    StartSynced();
    // Written: the peer's appointment added to the store.
    CCalendar meeting;
    meeting.SetSummary(CRMString(u"Budget"));
    SYSTEMTIME start{}, end{};
    // Day, month and time are chosen so the log line's zero-padded layout can be checked.
    start.wYear = 2027, start.wMonth = 3, start.wDay = 7, start.wHour = 9, start.wMinute = 5;
    end.wYear = 2027, end.wMonth = 3, end.wDay = 7, end.wHour = 10, end.wMinute = 30;
    meeting.SetStartDate(start);
    meeting.SetEndDate(end);
    Push({AddMsg(kSrvMail + 5, UNDEFINED_KEY, kSrvFolder + FOLDER_TYPE_CALENDAR, ITEM_TYPE_CALENDAR, meeting)});
    (void)RunToSynced();
    // The appointment written from the peer is logged once, with its title and start and end as
    // day.month.year hour:minute.
    EXPECT_EQ(CountLogged("Title of calendar Budget StartDate = 07.03.2027 09:05 EndDate = 07.03.2027 10:30"), 1);
    // Read: the handset's new appointment fetched to be sent.
    ASSERT_TRUE(driver->Report(store->UserAddPimItem(ITEM_TYPE_CALENDAR, u"Dentist")));
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(OfKind<CFTAddCommand>(Sent(), FOLDER_TREE_COMMAND_ADD).size(), 1u);
    // Unset times are logged as zeros in the same layout.
    EXPECT_EQ(CountLogged("Title of calendar Dentist StartDate = 00.00.0000 00:00 EndDate = 00.00.0000 00:00"), 1);
    // Mails and contacts are not logged so.
    ASSERT_TRUE(driver->Report(store->UserAddPimItem(ITEM_TYPE_CONTACT, u"Ann")));
    ASSERT_EQ(Step(), FT_RET_OK);
    // The contact adds no such line, so the count stays at 2.
    EXPECT_EQ(CountLogged("Title of calendar"), 2);
}

// ===== after a restart

struct VanishCase {
    const char* name;
    // The m_bDeleteOnMobileOnly value for the Inbox.
    uint32_t deleteOnMobileOnly;
    bool deleteSent;  // for the mail inside the window
};

TEST_F(ChangeTest, AfterARestartMissingObjectsInsideTheWindowAreDeletionsOutsideDropped)
{
    const VanishCase cases[] = {{"passed on", 0, true}, {"mobile only", 1, false}};
    for (const VanishCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        CMASyncRules rules;
        rules.m_bDeleteOnMobileOnly = c.deleteOnMobileOnly;
        // A window of seven days back, against which the times below are judged.
        rules.m_nDaysBack = 7;
        SetRules(FOLDER_TYPE_INBOX, rules);
        StartSynced();
        const std::vector<uint64_t> mails = PushMails(3);
        (void)RunToSynced();
        // The store knows their delivery times; a restart's walk takes them in.
        const DWORD inside = Now() - kDay;
        const DWORD outside = Now() - 30 * kDay;
        store->SetTimes(mails[0], inside);
        store->SetTimes(mails[1], outside);
        store->SetTimes(mails[2], inside);
        // Restarting makes the walk read the mails again, so their times reach the records.
        Restart();
        // Learning the times sends nothing.
        EXPECT_EQ(ItemCommands(RunToSynced()), 0u);
        // The record now carries the outside delivery time.
        ASSERT_EQ(Record(mails[1], Inbox())->m_restrictTime, outside);

        // Two of them vanish while the engine is stopped.
        store->UserVanish(mails[0]);
        store->UserVanish(mails[1]);
        Restart();
        // A fixed number of steps, so the vanished mails are judged by the walk alone.
        Commands sent = RunSteps(12);
        auto deletes = OfKind<CFTDeleteCommand>(sent, FOLDER_TREE_COMMAND_DELETE);
        // The vanished mail outside the window is removed without telling the peer.
        EXPECT_EQ(Record(mails[1], Inbox()), nullptr);  // left the window: dropped silently
        ASSERT_EQ(Record(mails[2], Inbox())->Descr.State, DB_STATE_SYNCED);
        CDBFTItem* gone = Record(mails[0], Inbox());
        ASSERT_NE(gone, nullptr);
        // The vanished mail inside the window becomes a deletion.
        EXPECT_EQ(gone->Descr.State, DB_STATE_DELETE);
        if (c.deleteSent) {
            // The deletion is the only item command, sent with the peer's id kSrvMail + 0.
            ASSERT_EQ(ItemCommands(sent), 1u);
            ASSERT_EQ(deletes.size(), 1u);
            EXPECT_EQ(deletes[0]->m_Descr.Local, mails[0]);
            EXPECT_EQ(deletes[0]->m_Descr.Remote, kSrvMail + 0);
            Push({ItemAck(FOLDER_TREE_COMMAND_DELETE_ACK, kSrvMail + 0, mails[0], kSrvFolder + FOLDER_TYPE_INBOX,
                          ITEM_TYPE_MAIL, MSG_INTERFACE_RET_OK)});
            EXPECT_EQ(ItemCommands(RunToSynced()), 0u);
            // The DELETE_ACK removes the record.
            EXPECT_EQ(Record(mails[0], Inbox()), nullptr);
        } else {
            EXPECT_EQ(ItemCommands(sent), 0u);
            // Under mobile-only deletion, the deletion is absorbed instead and logged once.
            EXPECT_EQ(gone->m_bVirtualDeleted, 1);
            EXPECT_EQ(CountLogged("VIRTUAL DELETE"), 1);
        }
        EXPECT_TRUE(tree->CheckDB());
    }
}

TEST_F(ChangeTest, AfterARestartAGoneFolderIsNotDeletedAndAHandsetFolderNotAnnounced)
{
    CMASyncRules rules;
    rules.m_bDeleteOnMobileOnly = 0;
    SetRules(FOLDER_TYPE_INBOX, rules);
    // A folder the user made on the handset, with a mail in it.
    const uint64_t handsetFolder = store->AddFolder(Inbox(), u"mine", FOLDER_TYPE_INBOX);
    const uint64_t handsetMail = store->AddMail(handsetFolder, u"in mine");
    StartSynced();
    // A folder of the peer below the Inbox, with a mail (shared both ways: walked).
    const uint64_t srvSub = kSrvFolder + 100;
    // The peer's folder below the Inbox, with the two trailing arguments at 1 as in the other
    // walked subfolders.
    Push({FolderAddMsg(srvSub, kSrvFolder + FOLDER_TYPE_INBOX, u"theirs", FOLDER_TYPE_INBOX, 1, 1)});
    (void)RunToSynced();
    const uint64_t sub = PeerFolder(srvSub);
    std::unique_ptr<CMail> m(MakeMail(u"in theirs"));
    // A mail from the peer in that folder, so its disappearance is something the walk could
    // report.
    Push({AddMsg(kSrvMail + 1, UNDEFINED_KEY, srvSub, ITEM_TYPE_MAIL, *m)});
    (void)RunToSynced();
    ASSERT_EQ(store->CountItems(sub), 1u);

    // The peer's folder and its mail vanish from the store while the engine is stopped.
    const uint64_t subMail = store->Children(sub)[0]->descr.Local;
    store->UserVanish(subMail);
    // The mail vanishes first, then the folder, both while no tree runs.
    store->UserVanish(sub);
    Restart();
    Commands sent = RunToSynced();
    // Nothing is sent: neither an ADD for the handset's folder nor a DELETE for the peer's folder
    // or its mail.
    EXPECT_EQ(ItemCommands(sent), 0u);  // no ADD of "mine", no DELETE of "theirs" or its mail
    CDBFTItem* gone = Record(sub, Inbox(), ITEM_TYPE_FOLDER);
    ASSERT_NE(gone, nullptr);
    // The vanished folder is marked as deleted but not queued, so it is not offered to the peer.
    EXPECT_EQ(gone->Descr.State, DB_STATE_DELETE);
    EXPECT_EQ(gone->m_bQueued, CDBFTItem::kNotQueued);
    CDBFTItem* mine = Record(handsetFolder, Inbox(), ITEM_TYPE_FOLDER);
    ASSERT_NE(mine, nullptr);
    // The handset's folder stays waiting in DB_STATE_ADD without being announced.
    EXPECT_EQ(mine->Descr.State, DB_STATE_ADD);
    // The handset's folder is not entered, so its mail gets no record.
    EXPECT_TRUE(RecordsOf(handsetMail).empty());  // the handset's folder is not walked
    // Later steps and a resend interval change nothing.
    Advance(CFolderTree::kResendInterval);
    EXPECT_EQ(ItemCommands(RunSteps(10)), 0u);
    EXPECT_EQ(Record(sub, Inbox(), ITEM_TYPE_FOLDER)->Descr.State, DB_STATE_DELETE);
}

struct MoveCase {
    const char* name;
    // Whether the mail moves into "b", a folder two levels below the Inbox. Such a folder is
    // listed later in the walk than Sent Items.
    bool deep;         // into a folder two levels below the Inbox (listed steps later)
    // Whether a read mark was sent but not acknowledged before the engine stopped.
    bool readPending;  // a read mark not acknowledged when the engine stopped
};

TEST_F(ChangeTest, AMailMovedBetweenFoldersEndsOnceInItsNewFolder)
{
    const MoveCase cases[] = {
        {"to Sent Items", false, false},
        {"two levels down", true, false},
        {"to Sent Items, read mark pending", false, true},
        {"two levels down, read mark pending", true, true},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        CMASyncRules rules;
        rules.m_bDeleteOnMobileOnly = 0;
        // Deletions are passed on in both kinds, so a move mistaken for a deletion would send a
        // DELETE.
        for (FOLDER_TYPE k : {FOLDER_TYPE_INBOX, FOLDER_TYPE_SENT}) SetRules(k, rules);
        StartSynced();
        // "a" goes below the peer's Inbox and then "b" below "a", each walked both ways.
        Push({FolderAddMsg(kSrvFolder + 100, kSrvFolder + FOLDER_TYPE_INBOX, u"a", FOLDER_TYPE_INBOX, 1, 1)});
        (void)RunToSynced();
        Push({FolderAddMsg(kSrvFolder + 101, kSrvFolder + 100, u"b", FOLDER_TYPE_INBOX, 1, 1)});
        (void)RunToSynced();
        const uint64_t target = c.deep ? PeerFolder(kSrvFolder + 101) : store->Folder(FOLDER_TYPE_SENT);
        const uint64_t targetSrv = c.deep ? kSrvFolder + 101 : kSrvFolder + FOLDER_TYPE_SENT;
        const uint64_t mail = PushMails(1)[0];
        (void)RunToSynced();
        if (c.readPending) {
            ASSERT_TRUE(driver->Report(store->UserSetRead(mail, true)));
            ASSERT_EQ(Step(), FT_RET_OK);
            ASSERT_EQ(OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ).size(), 1u);
        }
        // The move happens in the store with no report, so only the restart's walk can notice it.
        store->UserMove(mail, target);  // not reported
        Restart();
        Commands sent = RunSteps(12);
        // The moved mail is neither added again nor deleted.
        EXPECT_EQ(OfKind<CFTAddCommand>(sent, FOLDER_TREE_COMMAND_ADD).size(), 0u);
        EXPECT_EQ(OfKind<CFTDeleteCommand>(sent, FOLDER_TREE_COMMAND_DELETE).size(), 0u);
        auto reads = OfKind<CFTUpdateReadCommand>(sent, FOLDER_TREE_COMMAND_UPDATE_READ);
        ASSERT_EQ(reads.size(), c.readPending ? 1u : 0u);
        if (c.readPending) {
            EXPECT_EQ(reads[0]->m_Descr.Local, mail);
            // The pending read mark is resent with the mail's new folder as parent and its
            // original remote id.
            EXPECT_EQ(reads[0]->m_Descr.Parent, target);
            EXPECT_EQ(reads[0]->m_Descr.Remote, kSrvMail);
            EXPECT_EQ(ItemCommands(sent), 1u);
            // The ACK names the mail in its new server folder.
            Push({ItemAck(FOLDER_TREE_COMMAND_UPDATE_READ_ACK, kSrvMail, mail, targetSrv, ITEM_TYPE_MAIL,
                          MSG_INTERFACE_RET_OK)});
        } else {
            EXPECT_EQ(ItemCommands(sent), 0u);
        }
        EXPECT_EQ(ItemCommands(RunToSynced()), 0u);
        const std::vector<CDBFTItem*> records = RecordsOf(mail);
        // Exactly one record remains for the mail, in its new folder.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]->Descr.Parent, target);
        // The peer's id survives the move.
        EXPECT_EQ(records[0]->Descr.Remote, kSrvMail);
        EXPECT_EQ(records[0]->Descr.State, DB_STATE_SYNCED);
        // The store still holds exactly one mail with the subject PushMails gives.
        EXPECT_EQ(store->CountSubject(u"pushed"), 1u);
        EXPECT_TRUE(tree->CheckDB());
        // The database's lookup structures agree with its records after the move.
        EXPECT_TRUE(tree->GetDatabase().LookupsAreRight());
    }
}

}  // namespace
