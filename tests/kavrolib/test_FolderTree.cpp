// The folder tree over the in-memory store adapter and the in-process link: the
// handshake, every command of the peer with its acknowledgement, the store's
// faults and the write batch, downloads, PDs and the lifecycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DbgLogger/DbgLogger.h"
#include "FtHarness.h"
#include "Items/Account.h"
#include "Items/DBArray.h"
#include "Items/Directory.h"
#include "Items/Mail.h"
#include "Platform/Clock.h"
#include "Platform/CodePage.h"

using namespace ftharness;

namespace {

// Server-side ids that the simulated peer uses for its Inbox and Outbox. They serve as parents for
// every pushed mail and are mapped onto the store's own folders by MapFolders.
constexpr uint64_t kSrvInbox = 0x5000000001ull;
constexpr uint64_t kSrvOutbox = 0x5000000002ull;
constexpr uint64_t kSrvMail = 0x7000000000ull;  // server ids of mails: kSrvMail + n
constexpr DWORD kPeerDbId = 0x1234;

// Each test gets a fresh temporary directory, virtual clock, logger, fake store and host. The tree
// itself is built only by MakeTree, so a test can first put mails into the store and have the tree
// find them when it loads.
class FolderTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp needs a writable, NUL-terminated template ending in XXXXXX and replaces those
        // characters in place. The template is therefore copied into a vector with an explicit
        // terminator, and the directory name is read back from the same buffer.
        std::string tmpl = ::testing::TempDir() + "kavro-ftree-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        m_dir = buf.data();
        // The clock is virtual, so the timed behaviour tested below (resends, saves, give-ups) is
        // driven by Advance instead of real waiting.
        clock = std::make_unique<plat::VirtualClock>(100000, 133000000000000000ull);
        log = std::make_unique<DbgLogger>(DBG_LEVEL_DEBUG);
        // Every test writes its debug log into its own temporary directory; LogLines and Logged
        // read that file back to check that a message was written.
        log->SetFiles(plat::Utf8ToWide(m_dir + "/log.txt").c_str(), nullptr, nullptr);
        store = std::make_unique<CFakeMailPIM>();
        host.store = store.get();
        // The account descriptor is owned by the fixture, not by the tree. It carries the store's
        // account id with no remote id and no parent. Tests compare database entries against its
        // address, and UpdateAccount replaces it.
        accDescr.Descr = D(store->AccountLocal(), UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT);
    }
    void TearDown() override
    {
        // The tree is destroyed first because its destructor still saves and logs (see
        // BadRecordFailsTheSaveStepButDestructionStillSaves), so the logger and clock must outlive
        // it. The error_code overload keeps a failed directory removal from throwing inside
        // TearDown.
        tree.reset();
        log.reset();
        clock.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    CRMString Dir() const { return CRMString(plat::Utf8ToWide(m_dir).c_str()); }

    // The host object is passed twice to Init, and the fixture's account descriptor is passed by
    // address. Connect follows immediately, so every test starts with a connected link and nothing
    // yet sent. ASSERT failures here return only from this helper.
    void MakeTree()
    {
        tree = std::make_unique<CTestFolderTree>(log.get(), Dir());
        ASSERT_EQ(tree->Init(&host, &host, &accDescr, nullptr), FT_RET_OK);
        ASSERT_EQ(tree->Connect(), FT_RET_OK);
    }

    // Runs one Work call and keeps the phase it reported. The tests read lastPhase as follows: 1
    // after a step that stored items, 2 when nothing more was queued, and 3 while the peer is
    // disconnected.
    FT_RET Step()
    {
        DWORD phase = 0;
        FT_RET r = tree->Work(phase);
        lastPhase = phase;
        return r;
    }
    // All given messages form one block in the link's inbox, so the next Step receives them
    // together. The batching tests depend on this: a single commit covers the whole block.
    void Push(const std::vector<Bytes>& messages) { tree->link->inbox.push_back(Block(messages)); }
    // What the handset sent since the last call, parsed. The commands live as long
    // as the test, so pointers taken from them stay valid.
    const std::vector<std::unique_ptr<CFolderTreeCommand>>& Sent()
    {
        // m_sent is a deque, and push_back on a deque does not move existing elements. References
        // returned by earlier calls therefore stay valid while later calls add more batches.
        m_sent.push_back(tree->link->TakeSent());
        return m_sent.back();
    }
    // The sent commands of one id.
    template <class T>
    static std::vector<T*> OfKind(const std::vector<std::unique_ptr<CFolderTreeCommand>>& all, FOLDER_TREE_COMMAND id)
    {
        // The result keeps the order in which the commands were sent, and tests index
        // acknowledgements by that order. The static_cast relies on the caller pairing T with the
        // matching command id.
        std::vector<T*> out;
        for (const auto& c : all)
            if (c->GetCommand() == id) out.push_back(static_cast<T*>(c.get()));
        return out;
    }

    // Account announced and accepted, a new identity agreed, equal checksums.
    void Handshake()
    {
        // The handshake needs three steps. First the account ADD goes out. After the account is
        // acknowledged, the DBID goes out and its id is stored in dbid for restart checks. Finally
        // the DBID acknowledgement and checksum are consumed and the handshake flag is set.
        ASSERT_EQ(Step(), FT_RET_OK);
        const auto& first = Sent();
        auto adds = OfKind<CFTAddCommand>(first, FOLDER_TREE_COMMAND_ADD);
        ASSERT_EQ(adds.size(), 1u);
        EXPECT_EQ(adds[0]->m_Descr.Type, ITEM_TYPE_ACCOUNT);
        Push({AccountAddAck(store->AccountLocal())});
        ASSERT_EQ(Step(), FT_RET_OK);
        const auto& second = Sent();
        auto dbids = OfKind<CFTDBIDCommand>(second, FOLDER_TREE_COMMAND_DBID);
        ASSERT_EQ(dbids.size(), 1u);
        dbid = dbids[0]->m_nID;
        // The tree's own ComputeInitCRC is returned as the peer's checksum, so the two sides agree
        // and no INIT pair exchange is started during the handshake.
        Push({DBIDAckMsg(MSG_INTERFACE_RET_OK), InitCRCMsg(tree->ComputeInitCRC())});
        ASSERT_EQ(Step(), FT_RET_OK);
        EXPECT_TRUE(tree->IsHandshakeSeen());
        (void)Sent();
    }

    // The server's Inbox and Outbox mapped onto the handset's.
    void MapFolders()
    {
        // Both folders are announced under the account's local id. The first acknowledgement must
        // name the store's Inbox as Local and kSrvInbox as Remote, so each server folder is
        // matched to the existing folder of the same type instead of a new one being made.
        Push({FolderAddMsg(kSrvInbox, store->AccountLocal(), u"Inbox", FOLDER_TYPE_INBOX),
              FolderAddMsg(kSrvOutbox, store->AccountLocal(), u"Outbox", FOLDER_TYPE_OUTBOX)});
        ASSERT_EQ(Step(), FT_RET_OK);
        auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
        ASSERT_EQ(acks.size(), 2u);
        EXPECT_EQ(acks[0]->m_Descr.Local, store->Folder(FOLDER_TYPE_INBOX));
        EXPECT_EQ(acks[0]->m_Descr.Remote, kSrvInbox);
        EXPECT_EQ(acks[1]->m_Descr.Local, store->Folder(FOLDER_TYPE_OUTBOX));
    }

    // Makes the folder tree load the Inbox's children (through an update of an
    // object it does not know).
    void LoadInbox()
    {
        // The server id kSrvMail + 999 is never added by any test, so the update names an object
        // the tree does not know under kSrvInbox. Its acknowledgement is discarded; only the side
        // effect of loading the Inbox's children matters to callers.
        Push({UpdateReadMsg(kSrvMail + 999, 0xABCDEF, kSrvInbox, true)});
        ASSERT_EQ(Step(), FT_RET_OK);
        (void)Sent();
    }

    // The probe holds only the local id, parent and type, with no remote id. Lookup therefore
    // works for records the peer has not yet paired. A null result means no record with that local
    // id exists under that parent.
    CDBFTItem* Record(uint64_t local, uint64_t parent, MESSAGE_ITEM_TYPE type = ITEM_TYPE_MAIL)
    {
        CDBFTItem probe;
        probe.Descr = D(local, UNDEFINED_KEY, parent, type);
        return tree->FindRecord(probe);
    }
    // This scans only item records, not folders, and returns the first record whose Remote
    // matches. Tests use it as an index-free cross-check of the database's own lookups.
    CDBFTItem* RecordByRemote(uint64_t remote)
    {
        CDBArray& db = tree->GetDatabase();
        for (unsigned i = 0; i < db.GetItemCount(); ++i)
            if (db.GetItemAt(i)->Descr.Remote == remote) return db.GetItemAt(i);
        return nullptr;
    }

    // The log is read as little-endian UTF-16: each pair of bytes becomes one unit, low byte
    // first. For example, 0x41 0x00 0x0A 0x00 gives the line "A". A trailing odd byte is dropped,
    // and text after the last newline is not returned.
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
    // The file is read again on every call, so a check sees everything logged up to that moment.
    // Matching is by substring, so a prefix of a log message is enough.
    bool Logged(const std::string& text)
    {
        for (const auto& l : LogLines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    std::string m_dir;
    std::unique_ptr<plat::VirtualClock> clock;
    std::unique_ptr<DbgLogger> log;
    std::unique_ptr<CFakeMailPIM> store;
    CFakeHost host;
    CDBFTItem accDescr;  // the controller's
    std::unique_ptr<CTestFolderTree> tree;
    DWORD lastPhase = 0;
    DWORD dbid = 0;
    std::deque<std::vector<std::unique_ptr<CFolderTreeCommand>>> m_sent;
};

// HTML mails (odd i) and plain mails (even i) arrive in one block of 20; mail 7 also carries a
// 20000-byte attachment with no data. The block must cost exactly one store commit and produce 20
// OK acknowledgements in push order, each naming a store object under the Inbox.
TEST_F(FolderTreeTest, FreshSyncWritesPushedMailsInOneBatchAndAcknowledgesEach)
{
    MakeTree();
    Handshake();
    MapFolders();
    const uint64_t inbox = store->Folder(FOLDER_TYPE_INBOX);

    std::vector<Bytes> block;
    for (int i = 0; i < 20; ++i) {
        // For i = 1, 3, …, 19 the body is HTML. That gives the 10 "html mail" subjects counted at
        // the end.
        std::unique_ptr<CMail> m(MakeMail(i % 2 ? u"html mail" : u"plain mail", i % 2 == 1));
        if (i == 7) {
            CAttachmentArray atts;
            CAttachment a(0, 77);
            (void)a.Add(CRMString(u"big.pdf"), CRMString(u"application/pdf"), nullptr, 20000);
            atts.Add(a);
            m->SetAttachments(atts);
        }
        // The HTML form sets the wire type (7); the descriptor says mail.
        block.push_back(AddMsg(kSrvMail + i, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *m));
    }
    Push(block);
    const int commitsBefore = store->Commits();
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(store->Commits(), commitsBefore + 1) << "one batch for the block";
    EXPECT_EQ(store->CountItems(inbox), 20u);
    auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_EQ(acks.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(acks[i]->m_Result, MSG_INTERFACE_RET_OK);
        EXPECT_EQ(acks[i]->m_Descr.Remote, kSrvMail + i);
        const CFakeMailPIM::Object* o = store->Find(acks[i]->m_Descr.Local);
        ASSERT_NE(o, nullptr) << "ack " << i << " names the handset's id";
        EXPECT_EQ(o->descr.Parent, inbox);
        CDBFTItem* rec = Record(acks[i]->m_Descr.Local, inbox);
        ASSERT_NE(rec, nullptr);
        // The record also drops its item after storing (m_pItem is null), so the in-memory
        // database keeps only descriptors for the 20 mails.
        EXPECT_EQ(rec->Descr.Type, ITEM_TYPE_MAIL) << "mails stay type 0 on the handset";
        EXPECT_EQ(rec->Descr.State, DB_STATE_SYNCED);
        EXPECT_EQ(rec->m_pItem, nullptr);
    }
    EXPECT_EQ(store->CountSubject(u"html mail"), 10u);

    // A second step with nothing pushed must report phase 2, confirming that the previous step
    // left no queued work.
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(lastPhase, 2u);

    // The file holds the identity and every record.
    const CRMString path = tree->GetDbPath();
    // The total count is read before destruction, which saves the file. The file is then loaded
    // into a separate array to confirm that the identity and every record were written.
    const unsigned total = tree->GetDatabase().GetTotalCount();
    tree.reset();
    CDBArray loaded;
    ASSERT_NE(loaded.LoadDB(path), 0);
    EXPECT_EQ(loaded.GetDBID(), dbid);
    EXPECT_EQ(loaded.GetTotalCount(), total);
    // The test frees each loaded record itself and then empties the array, so the records are not
    // touched again when the array goes out of scope.
    for (unsigned i = 0; i < loaded.GetItemCount(); ++i) delete loaded.GetItemAt(i);
    for (unsigned i = 0; i < loaded.GetFolderCount(); ++i) delete loaded.GetFolderAt(i);
    loaded.RemoveAllItems();
}

// "Synchronised" must come after the last stored item: a host waits for it to know
// that everything pushed so far is in the store.
TEST_F(FolderTreeTest, AStepThatStoresItemsReportsSynchronisingAndTheNextQuietStepSynchronised)
{
    // Two rounds show that the pattern repeats rather than happening only once. In each round one
    // pushed mail gives phase 1 and an empty step after it gives phase 2.
    MakeTree();
    Handshake();
    MapFolders();
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(lastPhase, 2u) << "nothing queued: synchronised";

    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<CMail> m(MakeMail(u"pushed", false));
        Push({AddMsg(kSrvMail + 100 + round, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *m)});
        ASSERT_EQ(Step(), FT_RET_OK);
        EXPECT_EQ(lastPhase, 1u) << "round " << round << ": the step stored a mail";
        EXPECT_EQ(store->CountSubject(u"pushed"), static_cast<size_t>(round + 1));
        ASSERT_EQ(Step(), FT_RET_OK);
        EXPECT_EQ(lastPhase, 2u) << "round " << round << ": nothing more arrived";
    }
}

// A second tree over the same directory loads the saved database. It announces the account and
// offers the stored dbid with m_bNew 0. With matching checksums, neither INIT nor a resend of the
// already synced mail follows.
TEST_F(FolderTreeTest, RestartWithEqualChecksumSendsNoInitAndNothingAgain)
{
    MakeTree();
    Handshake();
    MapFolders();
    Push({AddMsg(kSrvMail, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"one")))});
    ASSERT_EQ(Step(), FT_RET_OK);
    (void)Sent();
    tree.reset();

    MakeTree();
    ASSERT_EQ(Step(), FT_RET_OK);
    ASSERT_EQ(OfKind<CFTAddCommand>(Sent(), FOLDER_TREE_COMMAND_ADD).size(), 1u);
    Push({AccountAddAck(store->AccountLocal())});
    ASSERT_EQ(Step(), FT_RET_OK);
    auto dbids = OfKind<CFTDBIDCommand>(Sent(), FOLDER_TREE_COMMAND_DBID);
    ASSERT_EQ(dbids.size(), 1u);
    EXPECT_EQ(dbids[0]->m_nID, dbid) << "the identity survives the restart";
    EXPECT_EQ(dbids[0]->m_bNew, 0);
    Push({DBIDAckMsg(MSG_INTERFACE_RET_OK), InitCRCMsg(tree->ComputeInitCRC())});
    ASSERT_EQ(Step(), FT_RET_OK);
    // The extra step gives the tree a chance to send anything it still holds after the handshake;
    // none must appear.
    ASSERT_EQ(Step(), FT_RET_OK);
    const auto& after = Sent();
    EXPECT_TRUE(OfKind<CFTInitCommand>(after, FOLDER_TREE_COMMAND_INIT).empty());
    EXPECT_TRUE(OfKind<CFTAddCommand>(after, FOLDER_TREE_COMMAND_ADD).empty());
    EXPECT_EQ(lastPhase, 2u);
    EXPECT_EQ(store->CountSubject(u"one"), 1u);
}

// Each of five commands names a parent the tree has never seen: ADD, DELETE, UPDATE_WHOLE,
// UPDATE_READ and GET. Each must get exactly one negative acknowledgement of its own kind, and the
// sixth, valid ADD in the same block must still be stored.
TEST_F(FolderTreeTest, UnknownParentIsAnsweredOnceAndTheBlockGoesOn)
{
    MakeTree();
    Handshake();
    MapFolders();
    const uint64_t unknown = 0xDEAD00000001ull;
    std::unique_ptr<CMail> m(MakeMail(u"lost"));
    Push({AddMsg(kSrvMail, UNDEFINED_KEY, unknown, ITEM_TYPE_MAIL, *m),
          DeleteMsg(kSrvMail + 1, 5, unknown, ITEM_TYPE_MAIL),
          UpdateWholeMsg(kSrvMail + 2, 6, unknown, ITEM_TYPE_MAIL, *m),
          UpdateReadMsg(kSrvMail + 3, 7, unknown, true),
          GetMsg(kSrvMail + 4, 8, unknown, ITEM_TYPE_ATTACHMENT, 0),
          AddMsg(kSrvMail + 5, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"found")))});
    ASSERT_EQ(Step(), FT_RET_OK);
    const auto& sent = Sent();
    auto addAcks = OfKind<CFTAddAckCommand>(sent, FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_EQ(addAcks.size(), 2u);
    // The acknowledgements are in push order: the failed ADD with the unknown parent comes first,
    // and the valid one under kSrvInbox comes last.
    EXPECT_EQ(addAcks[0]->m_Result, MSG_INTERFACE_RET_FAILED);
    EXPECT_EQ(addAcks[1]->m_Result, MSG_INTERFACE_RET_OK);
    // A one-field table, so each acknowledgement kind can be counted and named in the failure
    // message.
    const struct {
        FOLDER_TREE_COMMAND id;
    } kinds[] = {{FOLDER_TREE_COMMAND_DELETE_ACK},
                 {FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK},
                 {FOLDER_TREE_COMMAND_UPDATE_READ_ACK},
                 {FOLDER_TREE_COMMAND_GET_ACK}};
    for (const auto& k : kinds) {
        size_t n = 0;
        for (const auto& c : sent)
            if (c->GetCommand() == k.id) ++n;
        EXPECT_EQ(n, 1u) << "one negative acknowledgement of kind " << k.id;
    }
    EXPECT_EQ(store->CountSubject(u"found"), 1u);
    EXPECT_EQ(store->CountSubject(u"lost"), 0u);
}

// The fault count of 1 makes only the first add attempt answer RETRY_LATER. The element stays in
// the incoming queue with no acknowledgement. The next step stores it and acknowledges once, and
// the third step checks that no second acknowledgement follows.
TEST_F(FolderTreeTest, StoreBusyKeepsTheElementAndAcknowledgesOnceLater)
{
    MakeTree();
    Handshake();
    MapFolders();
    store->SetFault(CFakeMailPIM::kAdd, MSG_INTERFACE_RET_RETRY_LATER, 1);
    Push({AddMsg(kSrvMail, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"later")))});
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_TRUE(OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK).empty());
    EXPECT_EQ(tree->GetIncoming().size(), 1u);
    ASSERT_EQ(Step(), FT_RET_OK);
    auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->m_Result, MSG_INTERFACE_RET_OK);
    EXPECT_EQ(store->CountSubject(u"later"), 1u);
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_TRUE(OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK).empty());
}

// STORE_ERROR is treated differently from RETRY_LATER. The step itself returns FT_RET_STORE_ERROR,
// the peer gets an acknowledgement carrying the same code, and the element is removed from the
// incoming queue instead of being retried.
TEST_F(FolderTreeTest, StoreErrorOnAddIsAcknowledgedWithIt)
{
    MakeTree();
    Handshake();
    MapFolders();
    store->SetFault(CFakeMailPIM::kAdd, MSG_INTERFACE_RET_STORE_ERROR, 1);
    Push({AddMsg(kSrvMail, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"bad")))});
    EXPECT_EQ(Step(), FT_RET_STORE_ERROR);
    auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->m_Result, MSG_INTERFACE_RET_STORE_ERROR);
    EXPECT_TRUE(Logged("MAPI error 1004 while adding"));
    EXPECT_TRUE(tree->GetIncoming().empty());
}

// The first update attempt is refused as busy. The queued element must keep the new body from the
// message: when the retry runs, the store must end with "v2" and no "v1". That shows the retry
// applied the held mail.
TEST_F(FolderTreeTest, UpdateWholeKeepsItsBodyWhenTheStoreIsBusy)
{
    MakeTree();
    Handshake();
    MapFolders();
    Push({AddMsg(kSrvMail, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"v1")))});
    ASSERT_EQ(Step(), FT_RET_OK);
    auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_EQ(acks.size(), 1u);
    const uint64_t local = acks[0]->m_Descr.Local;

    store->SetFault(CFakeMailPIM::kUpdate, MSG_INTERFACE_RET_RETRY_LATER, 1);
    Push({UpdateWholeMsg(kSrvMail, local, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"v2")))});
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_TRUE(OfKind<CFTUpdateWholeAckCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK).empty());
    EXPECT_EQ(store->CountSubject(u"v1"), 1u);
    EXPECT_EQ(tree->GetIncoming().size(), 1u);
    ASSERT_EQ(Step(), FT_RET_OK);
    auto updAcks = OfKind<CFTUpdateWholeAckCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK);
    ASSERT_EQ(updAcks.size(), 1u);
    EXPECT_EQ(updAcks[0]->m_Result, MSG_INTERFACE_RET_OK);
    EXPECT_EQ(store->CountSubject(u"v2"), 1u) << "the retry applied the body, not a null item";
    EXPECT_EQ(store->CountSubject(u"v1"), 0u);
}

// Setting and clearing the read flag in turn, the store's object must reflect each value. The
// GetItem call count must stay unchanged, so the read state is changed without loading the mail.
TEST_F(FolderTreeTest, UpdateReadSetsAndClearsTheReadStateWithoutFetching)
{
    MakeTree();
    Handshake();
    MapFolders();
    Push({AddMsg(kSrvMail, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"r")))});
    ASSERT_EQ(Step(), FT_RET_OK);
    const uint64_t local = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK).at(0)->m_Descr.Local;
    for (bool read : {true, false}) {
        const int fetches = store->CallCount(CFakeMailPIM::kGetItem);
        Push({UpdateReadMsg(kSrvMail, local, kSrvInbox, read)});
        ASSERT_EQ(Step(), FT_RET_OK);
        EXPECT_EQ((store->Find(local)->descr.Flags & DB_FLAG_READ) != 0, read);
        EXPECT_EQ(store->CallCount(CFakeMailPIM::kGetItem), fetches);
        auto acks = OfKind<CFTUpdateReadAckCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ_ACK);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0]->m_Result, MSG_INTERFACE_RET_OK);
    }
}

// A delete from the Inbox, an add of an equal mail into the Outbox, and a delete of a local id
// (424242) that no record has all arrive in one block. The mail must end up once, in the Outbox.
// Both deletes are acknowledged OK, and the unknown one is logged.
TEST_F(FolderTreeTest, DeleteKnownAndUnknownAndAMoveLeaveTheMailOnce)
{
    MakeTree();
    Handshake();
    MapFolders();
    Push({AddMsg(kSrvMail, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"moving")))});
    ASSERT_EQ(Step(), FT_RET_OK);
    const uint64_t local = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK).at(0)->m_Descr.Local;
    // A server-side move: DELETE here, ADD there.
    Push({DeleteMsg(kSrvMail, local, kSrvInbox, ITEM_TYPE_MAIL),
          AddMsg(kSrvMail + 1, UNDEFINED_KEY, kSrvOutbox, ITEM_TYPE_MAIL,
                 *std::unique_ptr<CMail>(MakeMail(u"moving"))),
          DeleteMsg(kSrvMail + 9, 424242, kSrvInbox, ITEM_TYPE_MAIL)});
    ASSERT_EQ(Step(), FT_RET_OK);
    const auto& sent = Sent();
    auto delAcks = OfKind<CFTDeleteAckCommand>(sent, FOLDER_TREE_COMMAND_DELETE_ACK);
    ASSERT_EQ(delAcks.size(), 2u);
    EXPECT_EQ(delAcks[0]->m_Result, MSG_INTERFACE_RET_OK);
    EXPECT_EQ(delAcks[1]->m_Result, MSG_INTERFACE_RET_OK) << "unknown: acknowledged";
    EXPECT_EQ(store->CountSubject(u"moving"), 1u);
    EXPECT_EQ(store->CountItems(store->Folder(FOLDER_TYPE_OUTBOX)), 1u);
    EXPECT_EQ(Record(local, store->Folder(FOLDER_TYPE_INBOX)), nullptr);
    EXPECT_TRUE(Logged("delete to nonexistent item"));
}

// The same ADD bytes are pushed twice. The second acknowledgement must name the local id from the
// first, and the store must still hold one "twice" mail.
TEST_F(FolderTreeTest, AddOfAPresentMailCreatesNothing)
{
    MakeTree();
    Handshake();
    MapFolders();
    const Bytes add =
        AddMsg(kSrvMail, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"twice")));
    Push({add});
    ASSERT_EQ(Step(), FT_RET_OK);
    const uint64_t local = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK).at(0)->m_Descr.Local;
    Push({add});
    ASSERT_EQ(Step(), FT_RET_OK);
    auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->m_Result, MSG_INTERFACE_RET_OK);
    EXPECT_EQ(acks[0]->m_Descr.Local, local);
    EXPECT_EQ(store->CountSubject(u"twice"), 1u);
}

// The mail is put into the store before the tree exists, so the tree knows it only as an unpaired
// handset record. An ADD with identical content is then paired with it by digest: the
// acknowledgement names the existing local id, and the record takes kSrvMail as Remote.
TEST_F(FolderTreeTest, AHandsetMailUnknownToThePeerIsMergedByDigest)
{
    const uint64_t inbox = store->Folder(FOLDER_TYPE_INBOX);
    const uint64_t local = store->AddMail(inbox, u"same mail");
    MakeTree();
    Handshake();
    MapFolders();
    // The exact stored item is fetched back from the store and sent as the peer's ADD, so its
    // digest matches the handset record.
    std::unique_ptr<CItemBase> copy;
    {
        CItemBase* out = nullptr;
        CDBFTItem probe;
        probe.Descr = D(local, UNDEFINED_KEY, inbox, ITEM_TYPE_MAIL);
        ASSERT_EQ(store->GetItem(&probe, &out, 0), MSG_INTERFACE_RET_OK);
        copy.reset(out);
    }
    Push({AddMsg(kSrvMail, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *copy)});
    ASSERT_EQ(Step(), FT_RET_OK);
    auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->m_Descr.Local, local);
    EXPECT_EQ(store->CountSubject(u"same mail"), 1u);
    CDBFTItem* rec = Record(local, inbox);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Descr.Remote, kSrvMail);
    EXPECT_EQ(rec->Descr.State, DB_STATE_SYNCED);
    EXPECT_TRUE(Logged("item will be merged to"));
}

// The database's lookups by the peer's id and by content follow every record through
// adds, a merge, an update that renames the peer's id, a delete and a reload after a
// failed commit; the filing invariant holds after every step.
TEST_F(FolderTreeTest, IndexedLookupsFollowTheRecordsThroughTheSync)
{
    // The handset-only mail gets a record only once LoadInbox has made the tree read the Inbox's
    // children. Its digest is captured so the later merge can be checked.
    const uint64_t inbox = store->Folder(FOLDER_TYPE_INBOX);
    const uint64_t handsetMail = store->AddMail(inbox, u"handset only");
    MakeTree();
    Handshake();
    MapFolders();
    LoadInbox();
    CDBArray& db = tree->GetDatabase();
    ASSERT_TRUE(db.LookupsAreRight());
    ASSERT_NE(db.FindFolderByRemote(kSrvInbox), nullptr);
    EXPECT_EQ(db.FindFolderByRemote(kSrvInbox)->Descr.Local, inbox);
    CDBFTItem* unpaired = Record(handsetMail, inbox);
    ASSERT_NE(unpaired, nullptr);
    ASSERT_NE(unpaired->m_Digest.Type(), ITEM_TYPE_UNKNOWN) << "the store reports digests";
    const CItemDigest handsetDigest = unpaired->m_Digest;
    // Before pairing, the digest lookup must return exactly this one record as a candidate.
    EXPECT_EQ(db.FindUnpairedMailsByDigest(inbox, handsetDigest), std::vector<CDBFTItem*>{unpaired});

    std::vector<Bytes> block;
    for (int i = 0; i < 5; ++i)
        block.push_back(AddMsg(kSrvMail + i, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL,
                               *std::unique_ptr<CMail>(MakeMail(i % 2 ? u"odd" : u"even", i % 2 == 1))));
    std::unique_ptr<CItemBase> copy;
    {
        CItemBase* out = nullptr;
        CDBFTItem probe;
        probe.Descr = D(handsetMail, UNDEFINED_KEY, inbox, ITEM_TYPE_MAIL);
        ASSERT_EQ(store->GetItem(&probe, &out, 0), MSG_INTERFACE_RET_OK);
        copy.reset(out);
    }
    // The sixth ADD carries a copy of the handset mail, so acks[5] must be a merge with the
    // existing record rather than a new store object.
    block.push_back(AddMsg(kSrvMail + 100, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *copy));
    Push(block);
    ASSERT_EQ(Step(), FT_RET_OK);
    ASSERT_TRUE(db.LookupsAreRight());
    auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_EQ(acks.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        CDBFTItem* rec = db.FindByRemoteAndParent(kSrvMail + i, inbox, false);
        ASSERT_NE(rec, nullptr) << i;
        EXPECT_EQ(rec->Descr.Local, acks[i]->m_Descr.Local);
        EXPECT_EQ(db.FindItemByRemote(kSrvMail + i), rec);
    }
    EXPECT_EQ(acks[5]->m_Descr.Local, handsetMail) << "merged, not added";
    EXPECT_EQ(db.FindItemByRemote(kSrvMail + 100), Record(handsetMail, inbox));
    EXPECT_TRUE(db.FindUnpairedMailsByDigest(inbox, handsetDigest).empty()) << "a paired mail is no candidate";

    // The peer renames its id of mail 0 in an update; deletes mail 1.
    const uint64_t local0 = acks[0]->m_Descr.Local;
    const uint64_t local1 = acks[1]->m_Descr.Local;
    // The update carries a new server id (kSrvMail + 50) for the handset's local0. Afterwards the
    // lookup by the old Remote must fail and the one by the new Remote must find the same local.
    // The delete must remove mail 1's record and its remote entry.
    Push({UpdateWholeMsg(kSrvMail + 50, local0, kSrvInbox, ITEM_TYPE_MAIL,
                         *std::unique_ptr<CMail>(MakeMail(u"renamed"))),
          DeleteMsg(kSrvMail + 1, local1, kSrvInbox, ITEM_TYPE_MAIL)});
    ASSERT_EQ(Step(), FT_RET_OK);
    (void)Sent();
    ASSERT_TRUE(db.LookupsAreRight());
    EXPECT_EQ(db.FindItemByRemote(kSrvMail), nullptr);
    ASSERT_NE(db.FindItemByRemote(kSrvMail + 50), nullptr);
    EXPECT_EQ(db.FindItemByRemote(kSrvMail + 50)->Descr.Local, local0);
    EXPECT_EQ(db.FindItemByRemote(kSrvMail + 1), nullptr);
    EXPECT_EQ(Record(local1, inbox), nullptr);

    // A failed commit reloads the database: new record objects, filed again.
    store->FailNextCommit();
    Push({AddMsg(kSrvMail + 9, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"lost")))});
    EXPECT_EQ(Step(), FT_RET_COMM_ERROR);
    CDBArray& reloaded = tree->GetDatabase();
    ASSERT_TRUE(reloaded.LookupsAreRight());
    EXPECT_EQ(reloaded.FindItemByRemote(kSrvMail + 9), nullptr);
    for (uint64_t remote : {kSrvMail + 50, kSrvMail + 2, kSrvMail + 3, kSrvMail + 4, kSrvMail + 100}) {
        CDBFTItem* rec = reloaded.FindByRemoteAndParent(remote, inbox, false);
        ASSERT_NE(rec, nullptr) << remote;
        EXPECT_EQ(rec, RecordByRemote(remote));
    }
    EXPECT_EQ(reloaded.FindFolderByRemote(kSrvOutbox)->Descr.Local, store->Folder(FOLDER_TYPE_OUTBOX));
}

// The failed commit must leave no trace: no acknowledgement on the link, no stored mail and the
// same record count. Then a full reconnect and handshake follow, with the same ADD bytes resent in
// the block after the handshake replies. The mail is stored and acknowledged exactly once.
TEST_F(FolderTreeTest, FailedCommitWithdrawsTheStepAndTheResendIsAppliedOnce)
{
    MakeTree();
    Handshake();
    MapFolders();
    const unsigned before = tree->GetDatabase().GetTotalCount();
    const Bytes add =
        AddMsg(kSrvMail, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"commit")));
    store->FailNextCommit();
    Push({add});
    EXPECT_EQ(Step(), FT_RET_COMM_ERROR);
    EXPECT_TRUE(Sent().empty()) << "no acknowledgement leaves before the commit";
    EXPECT_EQ(store->CountSubject(u"commit"), 0u);
    EXPECT_EQ(tree->GetDatabase().GetTotalCount(), before);

    ASSERT_EQ(tree->Connect(), FT_RET_OK);
    ASSERT_EQ(Step(), FT_RET_OK);  // the account is announced again
    Push({AccountAddAck(store->AccountLocal())});
    ASSERT_EQ(Step(), FT_RET_OK);
    // The resent ADD shares a block with the DBID acknowledgement and the checksum. Two steps are
    // run so the add is handled whether or not it is applied in the same step that completes the
    // handshake.
    Push({DBIDAckMsg(MSG_INTERFACE_RET_OK), InitCRCMsg(tree->ComputeInitCRC()), add});
    ASSERT_EQ(Step(), FT_RET_OK);
    ASSERT_EQ(Step(), FT_RET_OK);
    auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->m_Result, MSG_INTERFACE_RET_OK);
    EXPECT_EQ(store->CountSubject(u"commit"), 1u);
}

// A DBID with the new flag replaces the identity (0x7777). It clears every record and folder
// except the fixture's account descriptor, which remains the only folder with dbPresent 2, and it
// is acknowledged OK.
TEST_F(FolderTreeTest, NewPeerIdentityClearsTheHandsetDatabaseButTheAccount)
{
    MakeTree();
    Handshake();
    MapFolders();
    ASSERT_GE(tree->GetDatabase().GetFolderCount(), 2u);
    Push({DBIDMsg(0x7777, true)});
    ASSERT_EQ(Step(), FT_RET_OK);
    auto acks = OfKind<CFTDBIDAckCommand>(Sent(), FOLDER_TREE_COMMAND_DBID_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->m_Payload, MSG_INTERFACE_RET_OK);
    EXPECT_EQ(tree->GetDatabase().GetDBID(), 0x7777u);
    EXPECT_EQ(tree->GetDatabase().GetFolderCount(), 1u);
    // Address comparison: the account descriptor is kept as the same object rather than reloaded.
    EXPECT_EQ(tree->GetDatabase().GetFolderAt(0), &accDescr);
    EXPECT_EQ(accDescr.dbPresent, 2);
    EXPECT_TRUE(Logged("Database was cleared DB (It is new)"));

    // Another identity without the flag: cleared and refused.
    Push({DBIDMsg(0x8888, false)});
    ASSERT_EQ(Step(), FT_RET_OK);
    acks = OfKind<CFTDBIDAckCommand>(Sent(), FOLDER_TREE_COMMAND_DBID_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->m_Payload, MSG_INTERFACE_RET_FAILED);
}

// Once the handshake is done, a refused DBID acknowledgement makes the tree send a fresh DBID
// marked new (m_bNew 1) and reduce the database to the account folder.
TEST_F(FolderTreeTest, RefusedIdentityResetsItAndSendsANewOne)
{
    MakeTree();
    Handshake();
    MapFolders();
    Push({DBIDAckMsg(MSG_INTERFACE_RET_FAILED)});
    ASSERT_EQ(Step(), FT_RET_OK);
    auto dbids = OfKind<CFTDBIDCommand>(Sent(), FOLDER_TREE_COMMAND_DBID);
    ASSERT_EQ(dbids.size(), 1u);
    EXPECT_EQ(dbids[0]->m_bNew, 1);
    EXPECT_TRUE(Logged("!!!!!!! DBID RESET !!!!!!!!"));
    EXPECT_EQ(tree->GetDatabase().GetFolderCount(), 1u);
}

// Three mails are synced, and mail 2's record is then marked DELETE locally. The peer's list
// contains both folders, mail 0 and an unknown pair. The reply must hold two pairs: the unknown
// pair first, then mail 1, which the peer lost and the handset still has.
TEST_F(FolderTreeTest, PairExchangeResendsWhatThePeerLostAndAnswersItsRest)
{
    MakeTree();
    Handshake();
    MapFolders();
    std::vector<Bytes> block;
    for (int i = 0; i < 3; ++i)
        block.push_back(AddMsg(kSrvMail + i, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL,
                               *std::unique_ptr<CMail>(MakeMail(u"pair"))));
    Push(block);
    ASSERT_EQ(Step(), FT_RET_OK);
    auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_EQ(acks.size(), 3u);
    // Mail 2 is marked deleted on the handset.
    CDBFTItem* deleted = RecordByRemote(kSrvMail + 2);
    ASSERT_NE(deleted, nullptr);
    deleted->Descr.State = DB_STATE_DELETE;

    // The peer knows mail 0 and a pair the handset does not have; it lost 1 and 2.
    const uint64_t inbox = store->Folder(FOLDER_TYPE_INBOX);
    // Peer pairs are written as server id, handset id, type. The reply pairs come back handset id
    // first, which is why the unknown pair {0x99, 0x98} returns as {0x98, 0x99}.
    std::vector<FTInitPair> peer = {{kSrvInbox, inbox, ITEM_TYPE_FOLDER},
                                    {kSrvOutbox, store->Folder(FOLDER_TYPE_OUTBOX), ITEM_TYPE_FOLDER},
                                    {kSrvMail, acks[0]->m_Descr.Local, ITEM_TYPE_MAIL},
                                    {0x99, 0x98, ITEM_TYPE_MAIL}};
    Push({InitMsg(peer)});
    ASSERT_EQ(Step(), FT_RET_OK);
    auto replies = OfKind<CFTInitAckCommand>(Sent(), FOLDER_TREE_COMMAND_INIT_ACK);
    ASSERT_EQ(replies.size(), 1u);
    const auto& pairs = replies[0]->m_aPairs;
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (FTInitPair{0x98, 0x99, ITEM_TYPE_MAIL})) << "the peer's rest, swapped";
    EXPECT_EQ(pairs[1], (FTInitPair{acks[1]->m_Descr.Local, kSrvMail + 1, ITEM_TYPE_MAIL}));
    // Mail 1 is returned to state ADD with no Remote, so it will be announced to the peer again.
    // Mail 2, already marked deleted, is removed outright instead of being resent.
    CDBFTItem* lost = Record(acks[1]->m_Descr.Local, inbox);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->Descr.State, DB_STATE_ADD);
    EXPECT_EQ(lost->Descr.Remote, UNDEFINED_KEY);
    EXPECT_EQ(Record(acks[2]->m_Descr.Local, inbox), nullptr) << "a deleted record the peer lost is gone";
    CDBFTItem* kept = Record(acks[0]->m_Descr.Local, inbox);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->Descr.State, DB_STATE_SYNCED);
}

// Ten thousand synced records are added directly with distinct local ids: for example, i = 1 gives
// local 0x100000 + 7919 and remote kSrvMail + 1. The peer lists only even i. The 5000 odd records
// are the ones the peer lost, so the reply must name exactly 5000 pairs.
TEST_F(FolderTreeTest, PairExchangeOfTenThousandPairs)
{
    MakeTree();
    Handshake();
    MapFolders();
    const uint64_t inbox = store->Folder(FOLDER_TYPE_INBOX);
    std::vector<FTInitPair> peer = {{kSrvInbox, inbox, ITEM_TYPE_FOLDER},
                                    {kSrvOutbox, store->Folder(FOLDER_TYPE_OUTBOX), ITEM_TYPE_FOLDER}};
    for (uint64_t i = 0; i < 10000; ++i) {
        auto* r = new CDBFTItem();
        r->Descr = D(0x100000 + i * 7919, kSrvMail + i, inbox, ITEM_TYPE_MAIL);
        r->dbPresent = 1;
        ASSERT_NE(tree->GetDatabase().Add(r), 0);
        if (i % 2 == 0) peer.push_back(FTInitPair{kSrvMail + i, 0x100000 + i * 7919, ITEM_TYPE_MAIL});
    }
    Push({InitMsg(peer)});
    ASSERT_EQ(Step(), FT_RET_OK);
    auto replies = OfKind<CFTInitAckCommand>(Sent(), FOLDER_TREE_COMMAND_INIT_ACK);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]->m_aPairs.size(), 5000u);
}

// An Outbox mail in state ADD is queued by hand and sent. The peer then refuses it with result
// 1001 and a UTF-16LE text. The step must return ITEM_REJECTED and keep the record unpaired as ADD
// with one retry used. The refusal must reach the host as a warning carrying the text.
TEST_F(FolderTreeTest, NegativeAddAckOfAnOutboxMailReportsTheFailedSend)
{
    MakeTree();
    Handshake();
    MapFolders();
    const uint64_t outbox = store->Folder(FOLDER_TYPE_OUTBOX);
    const uint64_t local = store->AddMail(outbox, u"to send");
    auto* rec = new CDBFTItem();
    rec->Descr = D(local, UNDEFINED_KEY, outbox, ITEM_TYPE_MAIL, DB_STATE_ADD);
    rec->dbPresent = 1;
    ASSERT_NE(tree->GetDatabase().Add(rec), 0);
    tree->QueueForSend(rec);
    ASSERT_EQ(Step(), FT_RET_OK);
    auto adds = OfKind<CFTAddCommand>(Sent(), FOLDER_TREE_COMMAND_ADD);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0]->m_Descr.Local, local);

    const std::u16string text = u"refused";
    Bytes payload;
    // Each UTF-16 unit is written low byte first; for example, 'r' (0x72) becomes 0x72 0x00. The
    // trailing 0x41 makes the payload length odd, and the status text must still equal "refused"
    // exactly.
    for (char16_t c : text) {
        payload.push_back(static_cast<unsigned char>(c & 0xFF));
        payload.push_back(static_cast<unsigned char>(c >> 8));
    }
    payload.push_back(0x41);  // an odd byte is ignored
    Push({ItemAck(FOLDER_TREE_COMMAND_ADD_ACK, 0x55, local, kSrvOutbox, ITEM_TYPE_MAIL, 1001, payload)});
    EXPECT_EQ(Step(), FT_RET_ITEM_REJECTED);
    // Besides losing one retry, the record leaves the send queue (kNotQueued), so it is not sent
    // again within the same step.
    EXPECT_EQ(rec->m_retriesLeft, 2);
    EXPECT_EQ(rec->Descr.State, DB_STATE_ADD);
    EXPECT_EQ(rec->Descr.Remote, UNDEFINED_KEY);
    EXPECT_EQ(rec->m_bQueued, CDBFTItem::kNotQueued);
    ASSERT_FALSE(host.statuses.empty());
    EXPECT_EQ(host.statuses.back().status, MA_STATUS_WARNING);
    EXPECT_EQ(host.statuses.back().value, -38);
    EXPECT_EQ(host.statuses.back().text, text);
}

// The mail is in the store before the tree loads it, then paired by hand through SetRemote so the
// database's lookups stay filed. Each round asks for the whole mail and answers with a single last
// chunk. The record must remain the same object, end up synced and be out of the queue, whichever
// result is given.
TEST_F(FolderTreeTest, WholeMailDownloadAndItsFailureKeepTheRecord)
{
    const uint64_t inbox = store->Folder(FOLDER_TYPE_INBOX);
    const uint64_t mailLocal = store->AddMail(inbox, u"short");
    MakeTree();
    Handshake();
    MapFolders();
    LoadInbox();
    CDBFTItem* mail = Record(mailLocal, inbox);
    ASSERT_NE(mail, nullptr);
    tree->GetDatabase().SetRemote(mail, kSrvMail);  // as an acknowledgement does
    // Round 1000 must store the body as "whole". Round 1005 must raise one error status at the
    // host and leave the store unchanged, so the subject count stays at the 1 left by the first
    // round.
    for (DWORD result : {1000u, 1005u}) {
        SCOPED_TRACE(result);
        mail->Descr.State = DB_STATE_GET;
        mail->Descr.Flags |= DB_FLAG_WHOLE_REQUESTED;
        tree->QueueForSend(mail);
        ASSERT_EQ(Step(), FT_RET_OK);
        auto gets = OfKind<CFTGetCommand>(Sent(), FOLDER_TREE_COMMAND_GET);
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0]->m_Descr.Local, mailLocal);
        EXPECT_EQ(gets[0]->m_Offset, 0u);
        CFTGetAckCommand ack;
        ack.m_Descr = D(kSrvMail, mailLocal, kSrvInbox, ITEM_TYPE_MAIL);
        ack.m_Result = result;
        ack.m_LastChunk = 1;
        // m_LastChunk 1 makes this single acknowledgement the complete answer; no further GET is
        // expected.
        ack.SetItem(MakeMail(u"whole", false, u"the whole body"));
        const size_t statuses = host.statuses.size();
        Push({Pack(ack)});
        ASSERT_EQ(Step(), FT_RET_OK);
        ASSERT_EQ(Record(mailLocal, inbox), mail) << "the record stays";
        EXPECT_EQ(mail->Descr.State, DB_STATE_SYNCED);
        EXPECT_EQ(mail->m_bQueued, CDBFTItem::kNotQueued);
        EXPECT_TRUE(tree->GetOutgoing().empty());
        if (result == 1000) {
            EXPECT_EQ(store->CountSubject(u"whole"), 1u);
        } else {
            ASSERT_EQ(host.statuses.size(), statuses + 1);
            EXPECT_EQ(host.statuses.back().status, MA_STATUS_ERROR);
            EXPECT_EQ(store->CountSubject(u"whole"), 1u) << "the mail is left as it was";
        }
    }
}

// Two synced mails are marked UPDATE and queued. The first step sends two UPDATE_READ commands,
// which stay outgoing until acknowledged. The peer then answers with its own update of one mail
// and a delete of the other, and both queued local changes must be dropped.
TEST_F(FolderTreeTest, PeerUpdateWinsOverALocalChangeAndDeleteDropsAQueuedChange)
{
    MakeTree();
    Handshake();
    MapFolders();
    const uint64_t inbox = store->Folder(FOLDER_TYPE_INBOX);
    Push({AddMsg(kSrvMail, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"mine"))),
          AddMsg(kSrvMail + 1, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"gone")))});
    ASSERT_EQ(Step(), FT_RET_OK);
    auto acks = OfKind<CFTAddAckCommand>(Sent(), FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_EQ(acks.size(), 2u);
    CDBFTItem* changed = Record(acks[0]->m_Descr.Local, inbox);
    CDBFTItem* deleted = Record(acks[1]->m_Descr.Local, inbox);
    ASSERT_NE(changed, nullptr);
    ASSERT_NE(deleted, nullptr);
    for (CDBFTItem* r : {changed, deleted}) {
        r->Descr.State = DB_STATE_UPDATE;
        tree->QueueForSend(r);
    }
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(OfKind<CFTUpdateReadCommand>(Sent(), FOLDER_TREE_COMMAND_UPDATE_READ).size(), 2u);
    ASSERT_EQ(tree->GetOutgoing().size(), 2u);

    const uint64_t deletedLocal = deleted->Descr.Local;
    Push({UpdateWholeMsg(kSrvMail, changed->Descr.Local, kSrvInbox, ITEM_TYPE_MAIL,
                         *std::unique_ptr<CMail>(MakeMail(u"theirs"))),
          DeleteMsg(kSrvMail + 1, deletedLocal, kSrvInbox, ITEM_TYPE_MAIL)});
    ASSERT_EQ(Step(), FT_RET_OK);
    // The peer's update is applied over the pending local change: the record is synced, out of the
    // queue, and the store holds "theirs".
    EXPECT_EQ(changed->Descr.State, DB_STATE_SYNCED) << "the peer's version wins";
    EXPECT_EQ(changed->m_bQueued, CDBFTItem::kNotQueued);
    EXPECT_EQ(Record(deletedLocal, inbox), nullptr);
    EXPECT_TRUE(tree->GetOutgoing().empty());
    EXPECT_EQ(store->CountSubject(u"theirs"), 1u);
    EXPECT_EQ(store->CountSubject(u"gone"), 0u);
}

// An attachment request record and a whole-mail GET are queued but not yet sent when Connect runs
// again. Connect must call the store's ClearPersistent once, remove the request record, and return
// the mail to synced with nothing outgoing.
TEST_F(FolderTreeTest, ReconnectDropsPendingDownloads)
{
    const uint64_t inbox = store->Folder(FOLDER_TYPE_INBOX);
    // The mail is created with one attachment; its cell in the mail's record supplies the
    // attachment's local id used for the request.
    const uint64_t mailLocal = store->AddMail(inbox, u"pending", false, {5000});
    MakeTree();
    Handshake();
    MapFolders();
    LoadInbox();
    CDBFTItem* mail = Record(mailLocal, inbox);
    ASSERT_NE(mail, nullptr);
    const uint64_t attId = mail->m_attachCells[0].Local;
    auto* req = new CDBFTItem();
    req->Descr = D(attId, UNDEFINED_KEY, mailLocal, ITEM_TYPE_ATTACHMENT, DB_STATE_GET);
    ASSERT_NE(tree->GetDatabase().Add(req), 0);
    tree->QueueForSend(req);
    mail->Descr.State = DB_STATE_GET;
    mail->Descr.Flags |= DB_FLAG_WHOLE_REQUESTED;
    tree->QueueForSend(mail);
    const int clears = store->ClearPersistentCalls();
    ASSERT_EQ(tree->Connect(), FT_RET_OK);
    EXPECT_EQ(store->ClearPersistentCalls(), clears + 1);
    EXPECT_EQ(Record(attId, mailLocal, ITEM_TYPE_ATTACHMENT), nullptr);
    ASSERT_EQ(Record(mailLocal, inbox), mail);
    EXPECT_EQ(mail->Descr.State, DB_STATE_SYNCED);
    EXPECT_TRUE(tree->GetOutgoing().empty());
}

// A 250000-byte attachment is fetched in five chunks of 50000 at offsets 0, 50000, 100000, 150000
// and 200000. Each step sends the GET for the current offset, and the chunk pushed after it is
// consumed by the next step. The final step outside the loop stores the assembled data.
TEST_F(FolderTreeTest, AttachmentDownloadInChunksChecksOffsetsAndSize)
{
    const uint64_t inbox = store->Folder(FOLDER_TYPE_INBOX);
    const uint64_t mailLocal = store->AddMail(inbox, u"with attachment", false, {250000});
    MakeTree();
    Handshake();
    MapFolders();
    LoadInbox();
    // The mail is known to the peer; its attachment id there is 0xA77.
    CDBFTItem* mail = Record(mailLocal, inbox);
    ASSERT_NE(mail, nullptr);
    ASSERT_EQ(mail->m_attachCells.GetSize(), 1);
    const uint64_t attId = mail->m_attachCells[0].Local;
    // The peer's id of the attachment is set on the mail's attachment cell, and every GET must
    // carry it as Remote.
    mail->m_attachCells[0].Remote = 0xA77;
    tree->GetDatabase().SetRemote(mail, kSrvMail);  // as an acknowledgement does
    mail->Descr.State = DB_STATE_SYNCED;

    auto* req = new CDBFTItem();
    req->Descr = D(attId, UNDEFINED_KEY, mailLocal, ITEM_TYPE_ATTACHMENT, DB_STATE_GET);
    // The request carries a restricted attachment object that already knows the name, type and
    // full size; dbPresent 2 is set with it.
    auto* known = new CAttachment(CAttachment::kStateRestricted, attId);
    (void)known->Add(CRMString(u"file.bin"), CRMString(u"application/octet-stream"), nullptr, 250000);
    req->m_pItem = known;
    req->dbPresent = 2;
    ASSERT_NE(tree->GetDatabase().Add(req), 0);
    tree->QueueForSend(req);

    Bytes data(250000);
    // Byte i is (i * 13) truncated to a byte. The pattern repeats only every 256 bytes, so a chunk
    // placed at the wrong offset changes the compared content.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13);
    DWORD offset = 0;
    const DWORD chunk = 50000;
    for (int n = 0; n < 5; ++n) {
        ASSERT_EQ(Step(), FT_RET_OK);
        auto gets = OfKind<CFTGetCommand>(Sent(), FOLDER_TREE_COMMAND_GET);
        ASSERT_EQ(gets.size(), 1u) << "chunk " << n;
        EXPECT_EQ(gets[0]->m_Offset, offset);
        EXPECT_EQ(gets[0]->m_Descr.Remote, 0xA77u);
        // On the third chunk two bad answers arrive first. One is off by one byte. The other sits
        // at 0xFFFFFFF0, where adding its 100 bytes would pass 2^32. Both must be dropped without
        // sending another GET, and then the correct chunk continues the download.
        if (n == 2) {
            // A chunk at a wrong offset and one at the edge of 32 bits are dropped.
            Push({GetAckChunk(0xA77, attId, kSrvMail, offset + 1, Bytes(10), false),
                  GetAckChunk(0xA77, attId, kSrvMail, 0xFFFFFFF0u, Bytes(100), false)});
            ASSERT_EQ(Step(), FT_RET_OK);
            EXPECT_TRUE(OfKind<CFTGetCommand>(Sent(), FOLDER_TREE_COMMAND_GET).empty());
        }
        Bytes part(data.begin() + offset, data.begin() + offset + chunk);
        Push({GetAckChunk(0xA77, attId, kSrvMail, offset, part, n == 4)});
        offset += chunk;
    }
    ASSERT_EQ(Step(), FT_RET_OK);
    const CAttachment* stored = store->FindAttachment(mailLocal, attId);
    ASSERT_NE(stored, nullptr);
    CRMString name, mime;
    unsigned char* bytes = nullptr;
    unsigned int size = 0;
    ASSERT_EQ(stored->Get(name, mime, &bytes, &size), MESSAGE_ITEM_RET_OK);
    ASSERT_EQ(size, data.size());
    EXPECT_EQ(Bytes(bytes, bytes + size), data);
    // Once the data is stored, the request record and its queue entry must be gone.
    EXPECT_EQ(Record(attId, mailLocal, ITEM_TYPE_ATTACHMENT), nullptr) << "the request record is gone";
    EXPECT_TRUE(tree->GetOutgoing().empty());
}

// The attachment request gets no answer while the clock moves 241 s before each of four steps.
// Only two GETs may go out in total, after which the download is given up: the attachment is
// marked as failed in the store, the request record is removed and the attempt limit is logged.
TEST_F(FolderTreeTest, AttachmentRequestWithoutAnswerIsGivenUpAfterTwoGets)
{
    const uint64_t inbox = store->Folder(FOLDER_TYPE_INBOX);
    const uint64_t mailLocal = store->AddMail(inbox, u"slow", false, {1000});
    MakeTree();
    Handshake();
    MapFolders();
    LoadInbox();
    CDBFTItem* mail = Record(mailLocal, inbox);
    ASSERT_NE(mail, nullptr);
    const uint64_t attId = mail->m_attachCells[0].Local;
    mail->m_attachCells[0].Remote = 0xB00;
    auto* req = new CDBFTItem();
    req->Descr = D(attId, UNDEFINED_KEY, mailLocal, ITEM_TYPE_ATTACHMENT, DB_STATE_GET);
    ASSERT_NE(tree->GetDatabase().Add(req), 0);
    tree->QueueForSend(req);

    int gets = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(Step(), FT_RET_OK);
        gets += static_cast<int>(OfKind<CFTGetCommand>(Sent(), FOLDER_TREE_COMMAND_GET).size());
        clock->Advance(241 * 1000);
    }
    EXPECT_EQ(gets, 2);
    EXPECT_TRUE(store->FindAttachment(mailLocal, attId)->IsErrDwnload());
    EXPECT_EQ(Record(attId, mailLocal, ITEM_TYPE_ATTACHMENT), nullptr);
    EXPECT_TRUE(Logged("too many attempts to send attach"));
}

// The peer fetches a handset attachment of 250000 bytes, moving its offset forward by the size of
// each returned chunk. Three requests must cover it all, with only the third flagged last. Each
// chunk is at most kServeChunk, so three chunks totalling 250000 bytes need kServeChunk of at
// least 83334.
TEST_F(FolderTreeTest, PeerGetOfAHandsetAttachmentIsServedInChunks)
{
    const uint64_t inbox = store->Folder(FOLDER_TYPE_INBOX);
    const uint64_t mailLocal = store->AddMail(inbox, u"serve", false, {250000});
    MakeTree();
    Handshake();
    MapFolders();
    LoadInbox();
    CDBFTItem* mail = Record(mailLocal, inbox);
    ASSERT_NE(mail, nullptr);
    tree->GetDatabase().SetRemote(mail, kSrvMail);  // as an acknowledgement does
    const uint64_t attId = mail->m_attachCells[0].Local;

    DWORD offset = 0;
    size_t total = 0;
    for (int n = 0; n < 3; ++n) {
        Push({GetMsg(0xC00, attId, kSrvMail, ITEM_TYPE_ATTACHMENT, offset)});
        ASSERT_EQ(Step(), FT_RET_OK);
        auto acks = OfKind<CFTGetAckCommand>(Sent(), FOLDER_TREE_COMMAND_GET_ACK);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0]->m_Result, MSG_INTERFACE_RET_OK);
        EXPECT_EQ(acks[0]->m_Offset, offset);
        auto* a = dynamic_cast<CAttachment*>(acks[0]->GetItem());
        ASSERT_NE(a, nullptr);
        CRMString name, mime;
        unsigned char* bytes = nullptr;
        unsigned int size = 0;
        ASSERT_EQ(a->Get(name, mime, &bytes, &size), MESSAGE_ITEM_RET_OK);
        EXPECT_LE(size, CFolderTree::kServeChunk);
        total += size;
        offset += size;
        EXPECT_EQ(acks[0]->m_LastChunk != 0, n == 2);
    }
    EXPECT_EQ(total, 250000u);

    // Unknown attachment: 1001; the store busy: no answer until it is not.
    Push({GetMsg(0xC01, 0xFFFF1234, kSrvMail, ITEM_TYPE_ATTACHMENT, 0)});
    ASSERT_EQ(Step(), FT_RET_OK);
    auto acks = OfKind<CFTGetAckCommand>(Sent(), FOLDER_TREE_COMMAND_GET_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->m_Result, MSG_INTERFACE_RET_FAILED);
    store->SetFault(CFakeMailPIM::kGetChunk, MSG_INTERFACE_RET_RETRY_LATER, 1);
    Push({GetMsg(0xC00, attId, kSrvMail, ITEM_TYPE_ATTACHMENT, 0)});
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_TRUE(OfKind<CFTGetAckCommand>(Sent(), FOLDER_TREE_COMMAND_GET_ACK).empty());
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(OfKind<CFTGetAckCommand>(Sent(), FOLDER_TREE_COMMAND_GET_ACK).size(), 1u);
}

// Two queued PDs get consecutive ids and are sent in one step. After the first is acknowledged,
// the second is resent once after 121 s. Then up to 45 further steps, each 121 s apart, must end
// in COMM_ERROR once the resend limit logged as 40 attempts is reached.
TEST_F(FolderTreeTest, PDsGetIdsAreResentAndGiveUpAfterFortyAttempts)
{
    MakeTree();
    Handshake();
    CPrivateData pd;
    pd.m_nPriority = 80;
    pd.m_nCmdTypeID = 3;
    const unsigned char data[] = {1, 2, 3};
    ASSERT_TRUE(pd.SetData(data, sizeof(data)));
    ASSERT_EQ(tree->QueuePD(pd), FT_RET_OK);
    ASSERT_EQ(tree->QueuePD(pd), FT_RET_OK);
    ASSERT_EQ(tree->GetPDQueue().size(), 2u);
    EXPECT_EQ(tree->GetPDQueue()[1].m_nID, tree->GetPDQueue()[0].m_nID + 1);

    ASSERT_EQ(Step(), FT_RET_OK);
    auto pds = OfKind<CFTPDCommand>(Sent(), FOLDER_TREE_COMMAND_PD);
    ASSERT_EQ(pds.size(), 2u);
    // Acknowledge the first; the second is resent only after 120 s.
    Push({PDAckMsg(pds[0]->m_PD.m_nID)});
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_TRUE(OfKind<CFTPDCommand>(Sent(), FOLDER_TREE_COMMAND_PD).empty());
    EXPECT_EQ(tree->GetPDQueue().size(), 1u);
    clock->Advance(121 * 1000);
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(OfKind<CFTPDCommand>(Sent(), FOLDER_TREE_COMMAND_PD).size(), 1u);
    FT_RET r = FT_RET_OK;
    // The loop stops at the first non-OK step, so r holds the step that gave up; 45 leaves room
    // beyond the 40 attempts.
    for (int i = 0; i < 45 && r == FT_RET_OK; ++i) {
        clock->Advance(121 * 1000);
        r = Step();
    }
    EXPECT_EQ(r, FT_RET_COMM_ERROR);
    EXPECT_TRUE(Logged("We tried to send PD 40times without any response."));
}

// PD id 9 arrives twice and id 10 once. Every arrival is acknowledged (three acknowledgements),
// but id 9 is queued only once. TakeReceivedPD hands out priority 100 (id 10) before priority 50
// (id 9) and then reports an empty queue.
TEST_F(FolderTreeTest, ReceivedPDIsQueuedOnceAcknowledgedTwiceAndHandedOverByPriority)
{
    MakeTree();
    Handshake();
    Push({PDMsg(9, 50, 4, {1}), PDMsg(9, 50, 4, {1}), PDMsg(10, 100, 5, {2})});
    ASSERT_EQ(Step(), FT_RET_OK);
    auto acks = OfKind<CFTPDAckCommand>(Sent(), FOLDER_TREE_COMMAND_PD_ACK);
    ASSERT_EQ(acks.size(), 3u);
    EXPECT_EQ(acks[0]->m_nID, 9u);
    EXPECT_EQ(acks[1]->m_nID, 9u);
    CPrivateData out;
    ASSERT_TRUE(tree->TakeReceivedPD(out));
    EXPECT_EQ(out.m_nID, 10u);
    ASSERT_TRUE(tree->TakeReceivedPD(out));
    EXPECT_EQ(out.m_nID, 9u);
    EXPECT_FALSE(tree->TakeReceivedPD(out));
}

// The store answers the add with LOGIN_FROM_ANOTHER_SITE_DETECTED. The step still returns OK but
// queues one 520-byte PD: a 32-bit code at offset 0 and a text at offset 8. The mail stays in the
// incoming queue without an acknowledgement.
TEST_F(FolderTreeTest, LoginElsewhereQueuesTheMapiResultPd)
{
    MakeTree();
    Handshake();
    MapFolders();
    store->SetFault(CFakeMailPIM::kAdd, MSG_INTERFACE_RET_LOGIN_FROM_ANOTHER_SITE_DETECTED, 1);
    Push({AddMsg(kSrvMail, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL, *std::unique_ptr<CMail>(MakeMail(u"x")))});
    ASSERT_EQ(Step(), FT_RET_OK);
    ASSERT_EQ(tree->GetPDQueue().size(), 1u);
    const CPrivateData& pd = tree->GetPDQueue()[0];
    EXPECT_EQ(pd.m_nCmdTypeID, 11u);
    EXPECT_EQ(pd.m_nPriority, 50u);
    EXPECT_EQ(pd.GetLength(), 520u);
    DWORD code = 0;
    ASSERT_TRUE(pd.GetU32(0, code));
    EXPECT_EQ(code, 1024u);
    const CRMString text = pd.GetText(8);
    std::u16string t;
    // The text is copied unit by unit into a u16string so it can be checked as a prefix with rfind
    // at position 0.
    for (int i = 0; i < text.GetLength(); ++i) t.push_back(text[i]);
    EXPECT_EQ(t.rfind(u"The system detected that you logged in from another device", 0), 0u);
    // Only PDs move until it is acknowledged.
    ASSERT_EQ(Step(), FT_RET_OK);
    const auto& sent = Sent();
    EXPECT_EQ(OfKind<CFTPDCommand>(sent, FOLDER_TREE_COMMAND_PD).size(), 1u);
    EXPECT_TRUE(OfKind<CFTAddAckCommand>(sent, FOLDER_TREE_COMMAND_ADD_ACK).empty());
    EXPECT_EQ(tree->GetIncoming().size(), 1u);
}

// The data length is chosen so that the command's MessageSize is exactly 10000001 bytes: the PD
// header kPDHeader plus the data. SendCommand must refuse it, the flush must send nothing and the
// link must stay connected, as the PD acknowledgement that follows shows.
TEST_F(FolderTreeTest, OversizedCommandIsRefusedAndTheLinkStays)
{
    MakeTree();
    Handshake();
    auto* pd = new CFTPDCommand();
    pd->m_PD.m_nID = 1;
    Bytes data(10000001 - ftwire::kPDHeader, 0x5A);
    ASSERT_TRUE(pd->m_PD.SetData(data.data(), static_cast<DWORD>(data.size())));
    ASSERT_EQ(pd->MessageSize(), 10000001u);
    const size_t before = tree->link->sent.size();
    EXPECT_EQ(tree->SendCommand(pd), FT_RET_ITEM_REJECTED);
    EXPECT_EQ(tree->Flush(true), FT_RET_OK);
    EXPECT_EQ(tree->link->sent.size(), before) << "nothing sent";
    EXPECT_EQ(tree->link->disconnects, 0);
    // The link still carries the next message.
    Push({PDMsg(3, 50, 4, {1})});
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(OfKind<CFTPDAckCommand>(Sent(), FOLDER_TREE_COMMAND_PD_ACK).size(), 1u);
}

// A queued Outbox mail whose body has 5000001 characters is never sent. The tree gives it up
// instead: the record becomes synced with dbPresent 4, leaves the queue and drops its item. The
// link is not disconnected.
TEST_F(FolderTreeTest, AnItemTooLargeToSendIsGivenUpWithoutReconnecting)
{
    MakeTree();
    Handshake();
    MapFolders();
    const uint64_t outbox = store->Folder(FOLDER_TYPE_OUTBOX);
    const uint64_t local = store->AddMail(outbox, u"huge");
    auto* rec = new CDBFTItem();
    rec->Descr = D(local, UNDEFINED_KEY, outbox, ITEM_TYPE_MAIL, DB_STATE_ADD);
    rec->dbPresent = 2;
    CMail* big = MakeMail(u"huge", false, std::u16string(5000001, u'x').c_str());
    rec->m_pItem = big;
    ASSERT_NE(tree->GetDatabase().Add(rec), 0);
    tree->QueueForSend(rec);
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_TRUE(OfKind<CFTAddCommand>(Sent(), FOLDER_TREE_COMMAND_ADD).empty());
    EXPECT_TRUE(tree->GetOutgoing().empty());
    EXPECT_EQ(rec->Descr.State, DB_STATE_SYNCED);
    EXPECT_EQ(rec->dbPresent, 4);
    EXPECT_EQ(rec->m_bQueued, CDBFTItem::kNotQueued);
    EXPECT_EQ(rec->m_pItem, nullptr);
    EXPECT_EQ(tree->link->disconnects, 0);
}

// The Inbox folder record (folder index 1) is given the queue marker 3. After 301 s, which passes
// the 300 s save timer seen in SavesOnQueueChangesAndByTimerOnly, the step's database check logs
// the bad folder, returns FATAL and resets the identity to 0xFFFFFFFF.
TEST_F(FolderTreeTest, BadRecordFailsTheSaveStepButDestructionStillSaves)
{
    MakeTree();
    Handshake();
    MapFolders();
    CDBFTItem* inbox = tree->GetDatabase().GetFolderAt(1);
    ASSERT_NE(inbox, nullptr);
    inbox->m_bQueued = 3;
    clock->Advance(301 * 1000);
    EXPECT_EQ(Step(), FT_RET_FATAL);
    EXPECT_TRUE(Logged("*** WARNING *** bad folder in DB at 1"));
    EXPECT_EQ(tree->GetDatabase().GetDBID(), 0xFFFFFFFFu);
    const CRMString path = tree->GetDbPath();
    // Destruction must still log a save and write a file that loads with at least the account and
    // the Inbox.
    tree.reset();
    EXPECT_TRUE(Logged("saving DB destroy before ... count"));
    EXPECT_TRUE(Logged("DeleteDBItems OK"));
    CDBArray loaded;
    ASSERT_NE(loaded.LoadDB(path), 0);
    EXPECT_GE(loaded.GetFolderCount(), 2u);
    for (unsigned i = 0; i < loaded.GetFolderCount(); ++i) delete loaded.GetFolderAt(i);
    for (unsigned i = 0; i < loaded.GetItemCount(); ++i) delete loaded.GetItemAt(i);
    loaded.RemoveAllItems();
}

// The first step after MapFolders sets the baseline count. Two more steps with no queue change
// must not save. Advancing exactly 300 s is enough for the next step to save once by timer.
TEST_F(FolderTreeTest, SavesOnQueueChangesAndByTimerOnly)
{
    MakeTree();
    Handshake();
    MapFolders();
    ASSERT_EQ(Step(), FT_RET_OK);
    const DWORD saves = tree->GetSaveCount();
    ASSERT_EQ(Step(), FT_RET_OK);
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(tree->GetSaveCount(), saves) << "no change, no save within 300 s";
    clock->Advance(300 * 1000);
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(tree->GetSaveCount(), saves + 1);
    EXPECT_TRUE(Logged("saving DB by timer count"));
}

// The store reports STORE_ERROR as its last error. The first step still returns OK; only after the
// clock moves 300 s does a step return FATAL and log the store's error.
TEST_F(FolderTreeTest, StoreErrorStateStopsTheStepAtTheCheck)
{
    MakeTree();
    Handshake();
    store->SetLastError(MSG_INTERFACE_RET_STORE_ERROR);
    ASSERT_EQ(Step(), FT_RET_OK);
    clock->Advance(300 * 1000);
    EXPECT_EQ(Step(), FT_RET_FATAL);
    EXPECT_TRUE(Logged("MAPI error 1004"));
}

// After ResetDB and destruction, the saved file must hold one entry, the account, with identity
// 0xFFFFFFFF. This also checks that destroying the tree after a reset does not free records twice.
TEST_F(FolderTreeTest, ResetDBLeavesOnlyTheAccountWithoutIdentity)
{
    MakeTree();
    Handshake();
    MapFolders();
    tree->ResetDB();
    const CRMString path = tree->GetDbPath();
    tree.reset();  // destruction after the reset: no double free (ASan)
    CDBArray loaded;
    ASSERT_NE(loaded.LoadDB(path), 0);
    EXPECT_EQ(loaded.GetDBID(), 0xFFFFFFFFu);
    ASSERT_EQ(loaded.GetTotalCount(), 1u);
    EXPECT_EQ(loaded.GetFolderAt(0)->Descr.Type, ITEM_TYPE_ACCOUNT);
    delete loaded.GetFolderAt(0);
    loaded.RemoveAllItems();
}

// One tree object is initialised repeatedly. A missing host, a missing account descriptor, a store
// that cannot return the account and a missing store adapter each fail with the shown code. A
// given login is then accepted, and a second successful Init keeps the same account object.
TEST_F(FolderTreeTest, InitResults)
{
    tree = std::make_unique<CTestFolderTree>(log.get(), Dir());
    EXPECT_EQ(tree->Init(nullptr, nullptr, &accDescr, nullptr), FT_RET_FATAL);
    // No account at all.
    EXPECT_EQ(tree->Init(&host, &host, nullptr, nullptr), FT_RET_FATAL);
    // The store cannot give the account.
    store->SetFault(CFakeMailPIM::kGetItem, MSG_INTERFACE_RET_NOT_FOUND, 1);
    EXPECT_EQ(tree->Init(&host, &host, &accDescr, nullptr), FT_RET_STORE_ERROR);
    // After the failed account fetch, no account object is left on the tree.
    EXPECT_EQ(tree->GetAccount(), nullptr);
    // No adapter.
    host.store = nullptr;
    EXPECT_EQ(tree->Init(&host, &host, &accDescr, nullptr), FT_RET_FATAL);
    host.store = store.get();
    // A given login becomes the folder tree's on success (no leak under ASan).
    auto* login = new CMAAccount(store->Account());
    ASSERT_EQ(tree->Init(&host, &host, &accDescr, login), FT_RET_OK);
    ASSERT_NE(tree->GetAccount(), nullptr);
    EXPECT_EQ(tree->GetAccount()->GetLocal(), store->AccountLocal());
    EXPECT_EQ(accDescr.m_pItem, tree->GetAccount());
    // Init again on the same object.
    CMAAccount* account = tree->GetAccount();
    ASSERT_EQ(tree->Init(&host, &host, &accDescr, nullptr), FT_RET_OK);
    EXPECT_EQ(tree->GetAccount(), account) << "the account object keeps its address";
    EXPECT_EQ(tree->GetDatabase().GetFolderCount(), 1u);
    ASSERT_FALSE(host.statuses.empty());
    // The last status reported at the host is DB_LOADED with value 100, and it leaves only the
    // account folder.
    EXPECT_EQ(host.statuses.back().status, MA_STATUS_DB_LOADED);
    EXPECT_EQ(host.statuses.back().value, 100);
}

// After a normal sync every database file is damaged in the same way. The files live in a
// subdirectory named by the account's local id, and their names start with "hvdb". A fresh tree
// must still load, keep the fixture's account descriptor as its first or last folder, and step
// without error.
TEST_F(FolderTreeTest, DamagedDatabaseFileLoadsWhatItCan)
{
    MakeTree();
    Handshake();
    MapFolders();
    tree.reset();
    // Damage every copy of the file.
    int damaged = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(m_dir + "/" + std::to_string(store->AccountLocal()))) {
        if (entry.path().filename().string().rfind("hvdb", 0) != 0) continue;
        std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
        // 64 bytes of 0xFF overwrite the file from offset 20 onward; the file length stays the
        // same.
        f.seekp(20);
        const std::string junk(64, static_cast<char>(0xFF));
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        ++damaged;
    }
    ASSERT_GT(damaged, 0);
    MakeTree();
    EXPECT_GE(tree->GetDatabase().GetFolderCount(), 1u);
    EXPECT_EQ(tree->GetDatabase().GetFolderAt(0) == &accDescr ||
                  tree->GetDatabase().GetFolderAt(tree->GetDatabase().GetFolderCount() - 1) == &accDescr,
              true);
    ASSERT_EQ(Step(), FT_RET_OK);
}

// The account is queued and sent by the first step, before any handshake. UpdateAccount must take
// the old descriptor out of the queue and move the existing account object onto the new one. The
// next step then queues the new descriptor.
TEST_F(FolderTreeTest, UpdateAccountReplacesAQueuedDescriptor)
{
    MakeTree();
    ASSERT_EQ(Step(), FT_RET_OK);  // the account is queued and sent
    ASSERT_EQ(accDescr.m_bQueued, CDBFTItem::kQueued);
    CMAAccount* account = tree->GetAccount();
    auto fresh = std::make_unique<CDBFTItem>();
    fresh->Descr = accDescr.Descr;
    ASSERT_EQ(tree->UpdateAccount(fresh.get()), FT_RET_OK);
    EXPECT_EQ(accDescr.m_bQueued, CDBFTItem::kNotQueued);
    EXPECT_EQ(tree->GetAccountDescr(), fresh.get());
    EXPECT_EQ(fresh->m_pItem, account);
    EXPECT_EQ(tree->GetAccount(), account);
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(fresh->m_bQueued, CDBFTItem::kQueued);
    // The explicit reset destroys the tree while the local fresh descriptor still exists;
    // otherwise TearDown would destroy the tree after fresh is gone.
    tree.reset();  // the controller deletes its descriptors after the folder tree
}

// While the peer is marked disconnected, the step reports phase 3 and peer version 6. Once the
// peer is marked connected again, the account is announced anew with ITEM_TYPE_ACCOUNT and the
// handshake flag is cleared.
TEST_F(FolderTreeTest, PeerReconnectReannouncesTheAccount)
{
    MakeTree();
    Handshake();
    tree->link->peerConnected = false;
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(lastPhase, 3u);
    EXPECT_EQ(tree->GetPeerVersion(), 6u);
    tree->link->peerConnected = true;
    ASSERT_EQ(Step(), FT_RET_OK);
    auto adds = OfKind<CFTAddCommand>(Sent(), FOLDER_TREE_COMMAND_ADD);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0]->m_Descr.Type, ITEM_TYPE_ACCOUNT);
    EXPECT_FALSE(tree->IsHandshakeSeen());
}

// The acknowledgement's payload is a serialized copy of the account with a different email. The
// tree must update its existing account object in place: the same address, the new email and the
// statistics value 77 set earlier. The descriptor becomes synced.
TEST_F(FolderTreeTest, AccountAckWithPayloadIsAssignedInPlace)
{
    MakeTree();
    ASSERT_EQ(Step(), FT_RET_OK);
    CMAAccount* account = tree->GetAccount();
    account->GetStatistics().m_nRecvKB = 77;
    CMAAccount changed(*account);
    changed.SetEmail(CRMString(u"user@example.org"));
    // NeedSerializeSpace sizes the buffer; SerializeItem writes into it and reports the bytes
    // used, and the payload is cut to that length.
    Bytes payload(changed.NeedSerializeSpace());
    unsigned int size = static_cast<unsigned int>(payload.size());
    ASSERT_EQ(changed.SerializeItem(payload.data(), &size), MESSAGE_ITEM_RET_OK);
    payload.resize(size);
    Push({AccountAddAck(store->AccountLocal(), MSG_INTERFACE_RET_OK, payload)});
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(tree->GetAccount(), account);
    EXPECT_EQ(account->GetEmail(), CRMString(u"user@example.org"));
    EXPECT_EQ(account->GetStatistics().m_nRecvKB, 77u) << "statistics kept";
    EXPECT_EQ(accDescr.Descr.State, DB_STATE_SYNCED);

    // A refused account.
    tree->link->peerConnected = false;
    ASSERT_EQ(Step(), FT_RET_OK);
    tree->link->peerConnected = true;
    ASSERT_EQ(Step(), FT_RET_OK);
    Push({AccountAddAck(store->AccountLocal(), MSG_INTERFACE_RET_FAILED)});
    EXPECT_EQ(Step(), FT_RET_ACCOUNT_REJECTED);
}

// The next receive returns REDIRECT. The step must reconnect exactly once and still receive the
// pushed PD, which is acknowledged. A later connect that fails returns COMM_ERROR and keeps the
// link's result for GetLastConnectResult.
TEST_F(FolderTreeTest, RedirectReconnectsAndReceivesAgain)
{
    MakeTree();
    Handshake();
    const int connects = tree->link->connects;
    tree->link->receiveResults.push_back(NTW_INTERFACE_RET_REDIRECT);
    Push({PDMsg(4, 50, 4, {1})});
    ASSERT_EQ(Step(), FT_RET_OK);
    EXPECT_EQ(tree->link->connects, connects + 1);
    EXPECT_EQ(OfKind<CFTPDAckCommand>(Sent(), FOLDER_TREE_COMMAND_PD_ACK).size(), 1u);
    tree->link->connectResult = NTW_INTERFACE_RET_CONNECT_FAILED;
    EXPECT_EQ(tree->Connect(), FT_RET_COMM_ERROR);
    EXPECT_EQ(tree->GetLastConnectResult(), static_cast<DWORD>(NTW_INTERFACE_RET_CONNECT_FAILED));
}

}  // namespace

namespace {

// Blocks of valid, damaged and reordered messages over a small id space, with
// store faults, failed commits and clock jumps between them: no step returns
// FT_RET_FATAL and the queues and the database keep their invariants.
class FolderTreeRobustnessTest : public FolderTreeTest {
protected:
    // This is a 32-bit xorshift with shifts 13, 17 and 5. A non-zero state never becomes zero, and
    // a fixed seed gives the same sequence each run, so a failing round can be repeated.
    uint32_t Next()
    {
        m_rng ^= m_rng << 13;
        m_rng ^= m_rng >> 17;
        m_rng ^= m_rng << 5;
        return m_rng;
    }
    uint64_t Pick(const std::vector<uint64_t>& ids) { return ids[Next() % ids.size()]; }

    // Ids are drawn from small sets (four mail ids plus 0xA77, five parents including an unknown
    // one and the account) so that messages collide with existing records. Handset ids are
    // UNDEFINED_KEY, 0x42 and the locals of up to the first six records.
    Bytes RandomMessage()
    {
        const std::vector<uint64_t> serverIds = {kSrvMail, kSrvMail + 1, kSrvMail + 2, kSrvMail + 3, 0xA77};
        const std::vector<uint64_t> parents = {kSrvInbox, kSrvOutbox, kSrvMail, 0xDEAD, store->AccountLocal()};
        std::vector<uint64_t> handsetIds = {UNDEFINED_KEY, 0x42};
        CDBArray& db = tree->GetDatabase();
        for (unsigned i = 0; i < db.GetItemCount() && i < 6; ++i) handsetIds.push_back(db.GetItemAt(i)->Descr.Local);
        const MESSAGE_ITEM_TYPE types[] = {ITEM_TYPE_MAIL, ITEM_TYPE_HTML_MAIL, ITEM_TYPE_ATTACHMENT, ITEM_TYPE_FOLDER};
        const MESSAGE_ITEM_TYPE type = types[Next() % 4];
        std::unique_ptr<CMail> mail(MakeMail(Next() % 2 ? u"a" : u"b", Next() % 3 == 0));
        Bytes m;
        // Values 0 and 1 both produce an ADD, so adds are twice as likely as other kinds. Only 15
        // reaches the default, an account acknowledgement.
        switch (Next() % 16) {
        case 0:
        case 1:
            // A folder type drawn for an ADD is replaced by mail, so the type list can serve the
            // other cases as well.
            m = AddMsg(Pick(serverIds), Pick(handsetIds), Pick(parents), type == ITEM_TYPE_FOLDER ? ITEM_TYPE_MAIL : type,
                       *mail);
            break;
        case 2:
            m = FolderAddMsg(Pick(serverIds), Pick(parents), u"f", static_cast<FOLDER_TYPE>(Next() % 12));
            break;
        case 3:
            m = UpdateWholeMsg(Pick(serverIds), Pick(handsetIds), Pick(parents), ITEM_TYPE_MAIL, *mail);
            break;
        case 4:
            m = UpdateReadMsg(Pick(serverIds), Pick(handsetIds), Pick(parents), Next() % 2);
            break;
        case 5:
            m = DeleteMsg(Pick(serverIds), Pick(handsetIds), Pick(parents), type);
            break;
        case 6:
            m = GetMsg(Pick(serverIds), Pick(handsetIds), Pick(parents), type, Next() % 300000,
                       Next() % 2 ? DB_FLAG_WHOLE_REQUESTED : 0);
            break;
        case 7:
            m = GetAckChunk(Pick(serverIds), Pick(handsetIds), Pick(parents), Next() % 3 ? 0 : Next(),
                            Bytes(Next() % 2000, 1), Next() % 2, Next() % 4 ? 1000 : 1001);
            break;
        case 8:
            m = ItemAck(static_cast<FOLDER_TREE_COMMAND>(5 + Next() % 4), Pick(serverIds), Pick(handsetIds),
                        Pick(parents), type, Next() % 3 ? 1000 : 1004, Bytes(Next() % 9, 0x41));
            break;
        case 9:
            m = PDMsg(Next() % 5, 50 + Next() % 3 * 25, Next() % 12, Bytes(1 + Next() % 40, 7));
            break;
        case 10:
            m = PDAckMsg(Next());
            break;
        case 11:
            // Two draws out of three reuse the agreed dbid; the rest send a random identity,
            // flagged new one time in four.
            m = DBIDMsg(Next() % 3 ? dbid : Next(), Next() % 4 == 0);
            break;
        case 12:
            m = DBIDAckMsg(Next() % 5 ? 1000 : 1001);
            break;
        case 13:
            m = InitCRCMsg(Next() % 2 ? tree->ComputeInitCRC() : Next());
            break;
        case 14: {
            std::vector<FTInitPair> pairs;
            for (uint32_t i = Next() % 5; i > 0; --i)
                pairs.push_back(FTInitPair{Pick(serverIds), Pick(handsetIds), static_cast<DWORD>(type)});
            m = Next() % 2 ? InitMsg(pairs) : InitAckMsg(pairs);
            break;
        }
        default:
            m = AccountAddAck(store->AccountLocal(), Next() % 6 ? 1000 : 1001, Bytes(Next() % 3 ? 0 : 20, 3));
            break;
        }
        // Damage: flip bytes or cut the message short.
        if (!m.empty() && Next() % 6 == 0) m[Next() % m.size()] ^= static_cast<unsigned char>(1 + Next() % 255);
        if (!m.empty() && Next() % 10 == 0) m.resize(Next() % m.size());
        return m;
    }

    // Checks the database (CheckDB and the lookups) and the queue marking. Each outgoing entry's
    // record must be in the database and marked queued, and no other database record may be marked
    // queued. Incoming entries must be marked queued but must not be in the database.
    void CheckInvariants()
    {
        ASSERT_TRUE(tree->CheckDB());
        CDBArray& db = tree->GetDatabase();
        ASSERT_TRUE(db.LookupsAreRight()) << "every record filed under its current Remote and digest";
        std::vector<CDBFTItem*> all;
        for (unsigned i = 0; i < db.GetItemCount(); ++i) all.push_back(db.GetItemAt(i));
        for (unsigned i = 0; i < db.GetFolderCount(); ++i) all.push_back(db.GetFolderAt(i));
        size_t queuedInDb = 0;
        for (CDBFTItem* p : all)
            if (p->m_bQueued == CDBFTItem::kQueued) ++queuedInDb;
        for (const auto& e : tree->GetOutgoing()) {
            ASSERT_NE(std::find(all.begin(), all.end(), e.record), all.end()) << "a queued record is in the database";
            ASSERT_EQ(e.record->m_bQueued, CDBFTItem::kQueued);
        }
        EXPECT_EQ(queuedInDb, tree->GetOutgoing().size()) << "no other record is marked queued";
        for (const auto& e : tree->GetIncoming()) {
            ASSERT_EQ(std::find(all.begin(), all.end(), e.record), all.end());
            ASSERT_EQ(e.record->m_bQueued, CDBFTItem::kQueued);
        }
    }

    uint32_t m_rng = 0x9E3779B9u;
};

// In 400 rounds, before each block of one to six random messages, one round in ten injects a store
// fault: a random operation and code for one to three calls. One in ten fails the next commit and
// one in ten jumps the clock by up to 399 s. No step may return FATAL, and after each round the
// invariants must hold.
TEST_F(FolderTreeRobustnessTest, RandomBlocksKeepTheInvariants)
{
    MakeTree();
    Handshake();
    MapFolders();
    for (int round = 0; round < 400; ++round) {
        switch (Next() % 10) {
        case 0:
            store->SetFault(static_cast<CFakeMailPIM::Op>(Next() % CFakeMailPIM::kOpCount),
                            std::vector<MSG_INTERFACE_RET_CODE>{MSG_INTERFACE_RET_FAILED, MSG_INTERFACE_RET_STORE_ERROR,
                                                                MSG_INTERFACE_RET_NOT_FOUND,
                                                                MSG_INTERFACE_RET_RETRY_LATER,
                                                                MSG_INTERFACE_RET_LOGIN_FROM_ANOTHER_SITE_DETECTED}[Next() % 5],
                            1 + Next() % 3);
            break;
        case 1:
            store->FailNextCommit();
            break;
        case 2:
            clock->Advance((Next() % 400) * 1000);
            break;
        default:
            break;
        }
        std::vector<Bytes> block;
        for (uint32_t i = 1 + Next() % 6; i > 0; --i) block.push_back(RandomMessage());
        Push(block);
        FT_RET r = Step();
        ASSERT_NE(r, FT_RET_FATAL) << "round " << round;
        // A COMM_ERROR step is followed by Connect, as a host would do, so later rounds keep
        // running on a connected link.
        if (r == FT_RET_COMM_ERROR) {
            ASSERT_EQ(tree->Connect(), FT_RET_OK);
        }
        // Drain what the peer would see and acknowledge PDs so that items move.
        for (const auto& c : Sent()) {
            if (c->GetCommand() == FOLDER_TREE_COMMAND_PD)
                Push({PDAckMsg(static_cast<CFTPDCommand*>(c.get())->m_PD.m_nID)});
        }
        CheckInvariants();
        // ASSERT failures inside CheckInvariants return only from that helper, so the round loop
        // must stop here itself.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
