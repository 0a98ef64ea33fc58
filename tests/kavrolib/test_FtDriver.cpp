// The driver that plays the controller for folder-tree tests: start, bounded
// steps, PDs both ways, reconnect on a communication error, restart on the same
// directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FakeFtPeer.h"
#include "FtDriver.h"
#include "Platform/Clock.h"

using namespace ftharness;

namespace {

constexpr uint64_t kSrvInbox = 0x5000000001ull;

class FtDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp needs a writable, NUL-terminated buffer whose last six characters are X's, which
        // it replaces in place; that is why the template is copied into a vector instead of
        // passing the string's own data.
        std::string tmpl = ::testing::TempDir() + "kavro-ftdriver-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        // Built here rather than in a member initializer because it needs the directory that was
        // just created.
        driver = std::make_unique<CFtDriver>(&log, dir, store, host);
    }
    void TearDown() override
    {
        // The driver goes first, so it no longer uses the directory when remove_all runs; the
        // error_code overload reports a failed removal instead of throwing.
        driver.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Drains the link's sent commands into `seen` on each call and searches the whole accumulated
    // list, so a command sent during an earlier step still counts; as a StepUntil condition it
    // drains once per step.
    static bool Sent(std::vector<std::unique_ptr<CFolderTreeCommand>>& seen, CTestFolderTree* tree,
                     FOLDER_TREE_COMMAND kind)
    {
        for (auto& c : tree->link->TakeSent()) seen.push_back(std::move(c));
        for (const auto& c : seen)
            if (c->GetCommand() == kind) return true;
        return false;
    }
    // Account accepted, identity agreed, equal checksums, the Inbox mapped.
    void Handshake()
    {
        std::vector<std::unique_ptr<CFolderTreeCommand>> seen;
        // Each answer goes into the link's inbox only after the command it answers has been seen,
        // the way a peer replies to requests.
        ASSERT_TRUE(driver->StepUntil([&] { return Sent(seen, driver->Tree(), FOLDER_TREE_COMMAND_ADD); }));
        driver->Tree()->link->inbox.push_back(Block({AccountAddAck(store.AccountLocal())}));
        ASSERT_TRUE(driver->StepUntil([&] { return Sent(seen, driver->Tree(), FOLDER_TREE_COMMAND_DBID); }));
        // One block with three messages: the DBID acknowledgement, a checksum copied from the
        // tree's own so the checksums are equal and no INIT follows, and the server's Inbox for
        // the handset to map onto the store's Inbox.
        driver->Tree()->link->inbox.push_back(Block({DBIDAckMsg(MSG_INTERFACE_RET_OK),
                                                     InitCRCMsg(driver->Tree()->ComputeInitCRC()),
                                                     FolderAddMsg(kSrvInbox, store.AccountLocal(), u"Inbox",
                                                                  FOLDER_TYPE_INBOX)}));
        ASSERT_TRUE(driver->StepUntil([&] { return driver->Tree()->IsHandshakeSeen(); }));
        // The handshake flag can be set before the whole block is read; an empty inbox shows the
        // folder message was consumed too, before tests look it up in the database.
        ASSERT_TRUE(driver->StepUntil([&] { return driver->Tree()->link->inbox.empty(); }));
    }

    plat::VirtualClock clock{100000, 133000000000000000ull};
    DbgLogger log{0};
    CFakeMailPIM store;
    CFakeHost host;
    std::string dir;
    std::unique_ptr<CFtDriver> driver;
};

TEST_F(FtDriverTest, HandshakesHandsPDsBothWaysAndRestartsOnTheSameDirectory)
{
    // Start creates the tree over the test link; Handshake then answers it step by step, since
    // nothing arrives in the link's inbox unless the test pushes it.
    ASSERT_EQ(driver->Start(), FT_RET_OK);
    Handshake();
    if (HasFatalFailure()) return;
    // The folder pushed during the handshake is found by its server id and paired with the store's
    // own Inbox.
    CDBFTItem* inbox = driver->Tree()->GetDatabase().FindFolderByRemote(kSrvInbox);
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(inbox->Descr.Local, store.Folder(FOLDER_TYPE_INBOX));

    // A PD of the peer reaches the driver with its type and data.
    driver->Tree()->link->inbox.push_back(Block({PDMsg(77, 80, 14, Bytes{1, 2, 3, 4})}));
    // An empty inbox shows the PD message was processed before the received PDs are taken.
    ASSERT_TRUE(driver->StepUntil([&] { return driver->Tree()->link->inbox.empty(); }));
    const std::vector<CPrivateData> got = driver->TakeReceivedPDs();
    ASSERT_EQ(got.size(), 1u);
    // The third argument of PDMsg is the one that arrives as the command type.
    EXPECT_EQ(got[0].m_nCmdTypeID, 14u);
    DWORD word = 0;
    ASSERT_TRUE(got[0].GetU32(0, word));
    // Bytes 1, 2, 3, 4 read as one 32-bit value at offset 0 give 0x04030201, so GetU32 puts the
    // first byte lowest.
    EXPECT_EQ(word, 0x04030201u);
    EXPECT_TRUE(driver->TakeReceivedPDs().empty()) << "taken once";

    // A PD handed over goes to the peer.
    CPrivateData pd;
    pd.m_nID = 13;
    pd.m_nPriority = 50;
    pd.m_nCmdTypeID = 8;
    // Two 16-bit little-endian characters and a 16-bit zero terminator: six bytes in all.
    const Bytes text{'p', 0, 'w', 0, 0, 0};
    ASSERT_TRUE(pd.SetData(text.data(), static_cast<DWORD>(text.size())));
    ASSERT_EQ(driver->HandPD(pd), FT_RET_OK);
    // A fresh list, so commands left over from the handshake cannot satisfy the search.
    std::vector<std::unique_ptr<CFolderTreeCommand>> seen;
    ASSERT_TRUE(driver->StepUntil([&] { return Sent(seen, driver->Tree(), FOLDER_TREE_COMMAND_PD); }));
    for (const auto& c : seen) {
        if (c->GetCommand() == FOLDER_TREE_COMMAND_PD) {
            EXPECT_EQ(static_cast<const CFTPDCommand&>(*c).m_PD.m_nCmdTypeID, 8u);
        }
    }

    // A restart on the same directory loads the saved database: the Inbox is still paired.
    ASSERT_EQ(driver->Restart(), FT_RET_OK);
    // Finding the pair again after the restart shows the database was saved in the directory and
    // loaded from it.
    CDBFTItem* again = driver->Tree()->GetDatabase().FindFolderByRemote(kSrvInbox);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Descr.Local, store.Folder(FOLDER_TYPE_INBOX));
}

TEST_F(FtDriverTest, ReconnectsOnACommunicationErrorAndBoundsItsSteps)
{
    ASSERT_EQ(driver->Start(), FT_RET_OK);
    Handshake();
    if (HasFatalFailure()) return;
    // Kept so the reconnect is measured against the connects the handshake already made.
    const int connects = driver->Tree()->link->connects;
    // With the keep-alive failing, one step returns a communication error, and the driver connects
    // again within that same step, as the next two checks show.
    driver->Tree()->link->keepAliveResult = NTW_INTERFACE_RET_ERROR;
    EXPECT_EQ(driver->Step(), FT_RET_COMM_ERROR);
    EXPECT_EQ(driver->Reconnects(), 1);
    EXPECT_EQ(driver->Tree()->link->connects, connects + 1) << "connected again";
    driver->Tree()->link->keepAliveResult = NTW_INTERFACE_RET_OK;
    EXPECT_NE(driver->Step(), FT_RET_COMM_ERROR);
    EXPECT_EQ(driver->Reconnects(), 1) << "no reconnect after a good step";

    int asked = 0;
    // The condition turns true only on its 1001st call, far past the limit of seven steps, so
    // StepUntil must give up and return false.
    EXPECT_FALSE(driver->StepUntil([&] { return ++asked > 1000; }, 7));
    EXPECT_EQ(asked, 8) << "seven steps, the condition asked before each and once after";
}

// ----- the driver against the policy-driven peer

class FtPeerTest : public FtDriverTest {
protected:
    // One step, then the peer reads what the tree sent and its answers go into the link.
    bool StepAndPump()
    {
        (void)driver->Step();
        // Pump's return value is not needed here; StepAndPump always reports true.
        peer.Pump(*driver->Tree());
        return true;
    }
    // Asks `done` before each step and once more after the last, so it is asked at most maxSteps +
    // 1 times and returns true without stepping when it already holds.
    bool RunUntil(const std::function<bool()>& done, int maxSteps = 60)
    {
        for (int i = 0; i < maxSteps; ++i) {
            if (done()) return true;
            StepAndPump();
        }
        return done();
    }
    // The tree is idle: every message answered, nothing left to send.
    bool Settled()
    {
        // Checking pumps the peer itself, so Settled can cue answers as a side effect; the tree
        // only counts as settled when that pump had nothing to deliver.
        return driver->Tree()->IsHandshakeSeen() && driver->Tree()->link->inbox.empty() &&
               !peer.Pump(*driver->Tree());
    }
    // The peer pushes its Inbox; the handset maps it onto its own and acknowledges.
    void MapInbox()
    {
        // Only queued here; the message reaches the tree on a later pump inside RunUntil.
        peer.Cue(FolderAddMsg(kSrvInbox, store.AccountLocal(), u"Inbox", FOLDER_TYPE_INBOX));
        ASSERT_TRUE(RunUntil([&] { return Settled() && peer.ByServer(kSrvInbox); }));
    }
    uint64_t ServerInbox() const
    {
        // The peer's own record of the handset's Inbox, or UNDEFINED_KEY when the peer holds no
        // pair for it.
        const CFakeFtPeer::Pair* p = peer.ByHandset(store.Folder(FOLDER_TYPE_INBOX));
        return p ? p->server : UNDEFINED_KEY;
    }

    CFakeFtPeer peer{store.AccountLocal()};
};

TEST_F(FtPeerTest, FreshSyncByPolicyLeavesBothSidesWithTheSameMap)
{
    ASSERT_EQ(driver->Start(), FT_RET_OK);
    ASSERT_TRUE(RunUntil([&] { return Settled(); }));
    EXPECT_TRUE(peer.AccountAnnounced());
    EXPECT_EQ(peer.Count(FOLDER_TREE_COMMAND_DBID), 1);
    EXPECT_EQ(peer.Count(FOLDER_TREE_COMMAND_INIT), 0) << "an empty map and a new database agree";
    MapInbox();
    if (HasFatalFailure()) return;
    const uint64_t inbox = ServerInbox();
    ASSERT_NE(inbox, UNDEFINED_KEY);
    EXPECT_EQ(driver->Tree()->GetDatabase().FindFolderByRemote(inbox)->Descr.Local, store.Folder(FOLDER_TYPE_INBOX));

    // 20 pushed mails, every fourth with an HTML body (the body's class makes the wire
    // type), are stored once and acknowledged.
    for (uint64_t i = 0; i < 20; ++i) {
        // Subjects end in the letters a to t, so all twenty differ; the flag is true for i = 0, 4,
        // 8, 12 and 16, giving five HTML mails.
        std::unique_ptr<CMail> m(MakeMail((u"pushed " + std::u16string(1, u'a' + i)).c_str(), i % 4 == 0));
        // Each mail gets its own server id and no handset id yet.
        peer.Cue(AddMsg(0x7100000000ull + i, UNDEFINED_KEY, inbox, ITEM_TYPE_MAIL, *m));
    }
    // Baseline, since mapping the Inbox already produced an ADD ACK.
    const int acksBefore = peer.Count(FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_TRUE(RunUntil([&] { return Settled() && peer.Count(FOLDER_TREE_COMMAND_ADD_ACK) - acksBefore >= 20; }));
    EXPECT_EQ(peer.Count(FOLDER_TREE_COMMAND_ADD_ACK) - acksBefore, 20);
    EXPECT_EQ(store.CountItems(store.Folder(FOLDER_TYPE_INBOX)), 20u);
    for (uint64_t i = 0; i < 20; ++i) {
        const CFakeFtPeer::Pair* p = peer.ByServer(0x7100000000ull + i);
        // Built only for the failure message: every ADD ACK the peer received for this mail, with
        // its result and descriptor.
        std::string acks;
        for (const auto& c : peer.Received())
            if (c->GetCommand() == FOLDER_TREE_COMMAND_ADD_ACK) {
                const auto& a = static_cast<const CFTPayloadAckCommand&>(*c);
                if (a.m_Descr.Remote == 0x7100000000ull + i)
                    acks += " result " + std::to_string(a.m_Result) + " local " + std::to_string(a.m_Descr.Local) +
                            " type " + std::to_string(a.m_Descr.Type) + " parent " + std::to_string(a.m_Descr.Parent);
            }
        ASSERT_NE(p, nullptr) << i << ": the handset's acknowledgements:" << acks;
        ASSERT_NE(store.Find(p->handset), nullptr) << "the acknowledged handset id is the stored mail's";
        EXPECT_EQ(store.Find(p->handset)->descr.Parent, store.Folder(FOLDER_TYPE_INBOX));
        // A mail sent with an HTML body must be stored as CHtmlMail and every other mail must not.
        EXPECT_EQ(dynamic_cast<const CHtmlMail*>(store.Find(p->handset)->item.get()) != nullptr, i % 4 == 0) << i;
    }
    EXPECT_EQ(peer.InitCRC(), driver->Tree()->ComputeInitCRC()) << "both sides hold the same pairs";
}

TEST_F(FtPeerTest, ReconnectWithAnEqualChecksumExchangesNoPairsAndALostPairComesBack)
{
    ASSERT_EQ(driver->Start(), FT_RET_OK);
    ASSERT_TRUE(RunUntil([&] { return Settled(); }));
    MapInbox();
    if (HasFatalFailure()) return;
    const uint64_t inbox = ServerInbox();
    ASSERT_EQ(inbox, kSrvInbox);
    std::unique_ptr<CMail> m(MakeMail(u"kept"));
    peer.Cue(AddMsg(0x7200000000ull, UNDEFINED_KEY, inbox, ITEM_TYPE_MAIL, *m));
    ASSERT_TRUE(RunUntil([&] { return Settled() && peer.ByServer(0x7200000000ull); }));
    // The pair count before anything is lost, to check that Forget drops exactly one.
    const size_t pairs = peer.PairCount();

    // Restart on the same directory: equal checksums, nothing exchanged or re-sent.
    const int adds = peer.Count(FOLDER_TREE_COMMAND_ADD);
    const int dbids = peer.Count(FOLDER_TREE_COMMAND_DBID);
    ASSERT_EQ(driver->Restart(), FT_RET_OK);
    // Settled may already hold before the restarted tree starts its handshake; a further DBID
    // shows the new handshake ran.
    ASSERT_TRUE(RunUntil([&] { return peer.Count(FOLDER_TREE_COMMAND_DBID) > dbids && Settled(); }));
    EXPECT_EQ(peer.Count(FOLDER_TREE_COMMAND_INIT), 0);
    EXPECT_EQ(peer.Count(FOLDER_TREE_COMMAND_ADD) - adds, 1) << "only the account is announced again";
    EXPECT_EQ(store.CountSubject(u"kept"), 1u);

    // The peer loses the Inbox's pair: the checksums differ, the handset sends its
    // pairs, and the peer's INIT ACK names the lost one: the handset's record of it
    // comes back as not yet known to the peer (State 1, no server id).
    peer.Forget(inbox);
    ASSERT_EQ(peer.PairCount(), pairs - 1);
    // The checksums must differ, or the handset would not send its pairs.
    ASSERT_NE(peer.InitCRC(), driver->Tree()->ComputeInitCRC());
    ASSERT_EQ(driver->Restart(), FT_RET_OK);
    ASSERT_TRUE(RunUntil([&] { return peer.Count(FOLDER_TREE_COMMAND_INIT) > 0 && Settled(); }));
    EXPECT_EQ(peer.Count(FOLDER_TREE_COMMAND_INIT), 1);
    CDBArray& db = driver->Tree()->GetDatabase();
    const CDBFTItem* lost = nullptr;
    // Searched by the local id because the lost folder no longer has a remote id to search by.
    for (unsigned i = 0; i < db.GetFolderCount(); ++i)
        if (db.GetFolderAt(i) && db.GetFolderAt(i)->Descr.Local == store.Folder(FOLDER_TYPE_INBOX))
            lost = db.GetFolderAt(i);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->Descr.State, static_cast<uint32_t>(DB_STATE_ADD));
    EXPECT_EQ(lost->Descr.Remote, UNDEFINED_KEY);
    EXPECT_EQ(db.FindFolderByRemote(inbox), nullptr);
    // The mail's pair was not forgotten, so it stays paired and synced.
    const CDBFTItem* kept = db.FindItemByRemote(0x7200000000ull);
    ASSERT_NE(kept, nullptr) << "the pair both sides still hold stays";
    EXPECT_EQ(kept->Descr.State, static_cast<uint32_t>(DB_STATE_SYNCED));
    EXPECT_EQ(store.CountSubject(u"kept"), 1u) << "nothing stored twice";
}

}  // namespace
