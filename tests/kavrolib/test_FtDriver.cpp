// The driver that plays the controller for folder-tree tests: start, bounded
// steps, PDs both ways, reconnect on a communication error, restart on the same
// directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FtDriver.h"
#include "Platform/Clock.h"

using namespace ftharness;

namespace {

constexpr uint64_t kSrvInbox = 0x5000000001ull;

class FtDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "kavro-ftdriver-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        driver = std::make_unique<CFtDriver>(&log, dir, store, host);
    }
    void TearDown() override
    {
        driver.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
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
        ASSERT_TRUE(driver->StepUntil([&] { return Sent(seen, driver->Tree(), FOLDER_TREE_COMMAND_ADD); }));
        driver->Tree()->link->inbox.push_back(Block({AccountAddAck(store.AccountLocal())}));
        ASSERT_TRUE(driver->StepUntil([&] { return Sent(seen, driver->Tree(), FOLDER_TREE_COMMAND_DBID); }));
        driver->Tree()->link->inbox.push_back(Block({DBIDAckMsg(MSG_INTERFACE_RET_OK),
                                                     InitCRCMsg(driver->Tree()->ComputeInitCRC()),
                                                     FolderAddMsg(kSrvInbox, store.AccountLocal(), u"Inbox",
                                                                  FOLDER_TYPE_INBOX)}));
        ASSERT_TRUE(driver->StepUntil([&] { return driver->Tree()->IsHandshakeSeen(); }));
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
    ASSERT_EQ(driver->Start(), FT_RET_OK);
    Handshake();
    if (HasFatalFailure()) return;
    CDBFTItem* inbox = driver->Tree()->GetDatabase().FindFolderByRemote(kSrvInbox);
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(inbox->Descr.Local, store.Folder(FOLDER_TYPE_INBOX));

    // A PD of the peer reaches the driver with its type and data.
    driver->Tree()->link->inbox.push_back(Block({PDMsg(77, 80, 14, Bytes{1, 2, 3, 4})}));
    ASSERT_TRUE(driver->StepUntil([&] { return driver->Tree()->link->inbox.empty(); }));
    const std::vector<CPrivateData> got = driver->TakeReceivedPDs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].m_nCmdTypeID, 14u);
    DWORD word = 0;
    ASSERT_TRUE(got[0].GetU32(0, word));
    EXPECT_EQ(word, 0x04030201u);
    EXPECT_TRUE(driver->TakeReceivedPDs().empty()) << "taken once";

    // A PD handed over goes to the peer.
    CPrivateData pd;
    pd.m_nID = 13;
    pd.m_nPriority = 50;
    pd.m_nCmdTypeID = 8;
    const Bytes text{'p', 0, 'w', 0, 0, 0};
    ASSERT_TRUE(pd.SetData(text.data(), static_cast<DWORD>(text.size())));
    ASSERT_EQ(driver->HandPD(pd), FT_RET_OK);
    std::vector<std::unique_ptr<CFolderTreeCommand>> seen;
    ASSERT_TRUE(driver->StepUntil([&] { return Sent(seen, driver->Tree(), FOLDER_TREE_COMMAND_PD); }));
    for (const auto& c : seen) {
        if (c->GetCommand() == FOLDER_TREE_COMMAND_PD) {
            EXPECT_EQ(static_cast<const CFTPDCommand&>(*c).m_PD.m_nCmdTypeID, 8u);
        }
    }

    // A restart on the same directory loads the saved database: the Inbox is still paired.
    ASSERT_EQ(driver->Restart(), FT_RET_OK);
    CDBFTItem* again = driver->Tree()->GetDatabase().FindFolderByRemote(kSrvInbox);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Descr.Local, store.Folder(FOLDER_TYPE_INBOX));
}

TEST_F(FtDriverTest, ReconnectsOnACommunicationErrorAndBoundsItsSteps)
{
    ASSERT_EQ(driver->Start(), FT_RET_OK);
    Handshake();
    if (HasFatalFailure()) return;
    const int connects = driver->Tree()->link->connects;
    driver->Tree()->link->keepAliveResult = NTW_INTERFACE_RET_ERROR;
    EXPECT_EQ(driver->Step(), FT_RET_COMM_ERROR);
    EXPECT_EQ(driver->Reconnects(), 1);
    EXPECT_EQ(driver->Tree()->link->connects, connects + 1) << "connected again";
    driver->Tree()->link->keepAliveResult = NTW_INTERFACE_RET_OK;
    EXPECT_NE(driver->Step(), FT_RET_COMM_ERROR);
    EXPECT_EQ(driver->Reconnects(), 1) << "no reconnect after a good step";

    int asked = 0;
    EXPECT_FALSE(driver->StepUntil([&] { return ++asked > 1000; }, 7));
    EXPECT_EQ(asked, 8) << "seven steps, the condition asked before each and once after";
}

}  // namespace
