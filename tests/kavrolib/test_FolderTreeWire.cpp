// The folder tree over the real transport: CFolderTree with its own CNtwImpl logs in
// to the fake sync server, sees the peer connected, runs the handshake, stores a
// pushed mail and follows a redirect. The test plays the peer: it reads the blocks
// the handset sent (the server's decrypted payloads) and cues the answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeFtPeer.h"
#include "FtHarness.h"
#include "Platform/CodePage.h"
#include "tests/kavrolib/FakeSyncServer.h"

using namespace ftharness;

namespace {

constexpr uint64_t kSrvInbox = 0x5000000001ull;
constexpr uint64_t kSrvMail = 0x7000000000ull;

class FolderTreeWireTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<ntwtest::CFakeSyncServer>();
        ASSERT_TRUE(server->Start());
        box.WriteInit(server->Port());
        // The account the store reports logs in with the sandbox's credentials; the
        // transport reads its settings from the account's folder.
        const uint64_t local = store.AccountLocal();
        store.Account() = box.Account();
        store.Account().SetLocal(local);
        const std::filesystem::path accountDir = std::filesystem::path(box.Dir()) / std::to_string(local);
        std::filesystem::create_directories(accountDir);
        for (const auto& e : std::filesystem::directory_iterator(box.Dir())) {
            if (e.is_regular_file())
                std::filesystem::copy_file(e.path(), accountDir / e.path().filename(),
                                           std::filesystem::copy_options::overwrite_existing);
        }
        host.store = &store;
        accDescr.Descr = D(local, UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT);
        tree.reset(static_cast<CFolderTree*>(CreateFolderTree(&box.Logger(), box.DirW())));
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(tree->Init(&host, &host, &accDescr, nullptr), FT_RET_OK);
    }
    void TearDown() override
    {
        tree.reset();
        server.reset();
    }

    // Steps the tree until `want` names a command the handset sent (bounded: 10 s).
    // Returns the commands sent meanwhile.
    std::vector<std::unique_ptr<CFolderTreeCommand>> StepUntilSent(FOLDER_TREE_COMMAND want)
    {
        std::vector<std::unique_ptr<CFolderTreeCommand>> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            DWORD phase = 0;
            const FT_RET r = tree->Work(phase);
            if (r == FT_RET_COMM_ERROR) (void)tree->Connect();
            bool seen = false;
            for (auto& c : TakeSent()) {
                seen = seen || c->GetCommand() == want;
                got.push_back(std::move(c));
            }
            if (seen) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "command " << want << " was not sent within 10 s";
        return got;
    }

    // The commands in the blocks the server received since the last call.
    std::vector<std::unique_ptr<CFolderTreeCommand>> TakeSent()
    {
        std::vector<std::unique_ptr<CFolderTreeCommand>> out;
        const std::vector<Bytes> blocks = server->Received();
        for (; taken < blocks.size(); ++taken) {
            const Bytes& b = blocks[taken];
            size_t at = 0;
            while (at + 4 <= b.size()) {
                const DWORD n = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<DWORD>(b[at + 3]) << 24);
                if (n > b.size() - at - 4) break;
                CFolderTreeCommand* c = nullptr;
                DWORD id = 0;
                MESSAGE_ITEM_RET_CODE code = MESSAGE_ITEM_RET_OK;
                if (CFolderTreeCommand::Parse(b.data() + at + 4, n, &c, id, code) == FT_PARSE_OK) out.emplace_back(c);
                at += 4 + n;
            }
        }
        return out;
    }

    static bool Has(const std::vector<std::unique_ptr<CFolderTreeCommand>>& all, FOLDER_TREE_COMMAND id)
    {
        for (const auto& c : all)
            if (c->GetCommand() == id) return true;
        return false;
    }

    // The policy-driven peer on the server's side: what the server received since
    // the last call is read by the peer, and its answers are cued into the server.
    void PumpPeer()
    {
        const std::vector<Bytes> blocks = server->Received();
        for (; pumped < blocks.size(); ++pumped) {
            Bytes answer = peer.Receive(blocks[pumped]);
            if (!answer.empty()) server->CueData(answer);
        }
        Bytes cued = peer.Flush();
        if (!cued.empty()) server->CueData(cued);
    }

    // Login, "peer connected", account ADD and its ACK, DBID and its ACK, equal
    // checksums: the peer answers by its policy.
    void Handshake()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!tree->IsHandshakeSeen() && std::chrono::steady_clock::now() < end) {
            DWORD phase = 0;
            (void)tree->Work(phase);
            PumpPeer();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(tree->IsHandshakeSeen());
        EXPECT_TRUE(peer.AccountAnnounced()) << "the account is announced once the peer is connected";
        EXPECT_EQ(peer.Count(FOLDER_TREE_COMMAND_DBID), 1);
        EXPECT_EQ(peer.Count(FOLDER_TREE_COMMAND_INIT), 0) << "equal checksums";
        (void)TakeSent();
    }

    ntwtest::CTransportSandbox box;
    std::unique_ptr<ntwtest::CFakeSyncServer> server;
    CFakeMailPIM store;
    CFakeHost host;
    CDBFTItem accDescr;  // the controller's
    std::unique_ptr<CFolderTree> tree;
    size_t taken = 0;
    CFakeFtPeer peer{store.AccountLocal()};
    size_t pumped = 0;
};

TEST_F(FolderTreeWireTest, LogsInHandshakesAndStoresAPushedMail)
{
    ASSERT_EQ(tree->Connect(), FT_RET_OK);
    EXPECT_TRUE(ntwtest::CFakeSyncServer::WaitFor([&] { return server->GoodLogins() == 1; }));
    Handshake();
    if (HasFatalFailure()) return;

    server->CueData(Block({FolderAddMsg(kSrvInbox, store.AccountLocal(), u"Inbox", FOLDER_TYPE_INBOX)}));
    auto folderAcks = StepUntilSent(FOLDER_TREE_COMMAND_ADD_ACK);
    ASSERT_TRUE(Has(folderAcks, FOLDER_TREE_COMMAND_ADD_ACK));
    server->CueData(Block({AddMsg(kSrvMail, UNDEFINED_KEY, kSrvInbox, ITEM_TYPE_MAIL,
                                  *std::unique_ptr<CMail>(MakeMail(u"pushed over the wire")))}));
    auto sent = StepUntilSent(FOLDER_TREE_COMMAND_ADD_ACK);
    std::vector<CFTAddAckCommand*> acks;
    for (const auto& c : sent)
        if (c->GetCommand() == FOLDER_TREE_COMMAND_ADD_ACK) acks.push_back(static_cast<CFTAddAckCommand*>(c.get()));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->m_Result, MSG_INTERFACE_RET_OK);
    EXPECT_EQ(acks[0]->m_Descr.Remote, kSrvMail);
    EXPECT_EQ(store.CountSubject(u"pushed over the wire"), 1u);
    const CFakeMailPIM::Object* o = store.Find(acks[0]->m_Descr.Local);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->descr.Parent, store.Folder(FOLDER_TYPE_INBOX));
    EXPECT_EQ(server->BadFrames(), 0);
}

// A redirect from the server: the folder tree reconnects, logs in again and announces
// the account again on the new connection.
TEST_F(FolderTreeWireTest, ARedirectReconnectsAndAnnouncesTheAccountAgain)
{
    ASSERT_EQ(tree->Connect(), FT_RET_OK);
    Handshake();
    if (HasFatalFailure()) return;
    server->CueRedirect("127.0.0.1:" + std::to_string(server->Port()));
    auto sent = StepUntilSent(FOLDER_TREE_COMMAND_ADD);
    EXPECT_TRUE(Has(sent, FOLDER_TREE_COMMAND_ADD));
    EXPECT_GE(server->Connections(), 2);
    EXPECT_TRUE(ntwtest::CFakeSyncServer::WaitFor([&] { return server->GoodLogins() == 2; }));
    EXPECT_EQ(server->BadFrames(), 0);
}

}  // namespace
