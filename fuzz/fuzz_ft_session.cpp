// A folder tree after a completed handshake, over the in-memory store and the
// in-process link, fed what a peer might send.
//
// Input: records until the input ends, each starting with a control byte c:
//   c % 8 < 4   a block: u16 little-endian length L, then L bytes (a cut record
//               takes what is left), received by the handset, then one work step;
//   c % 8 == 4  a store fault for the next calls: operation (next byte), result
//               (next byte, from 1001, 1004, 1005, 1012, 1024), 1 to 3 calls;
//   c % 8 == 5  the store's next commit fails;
//   c % 8 == 6  the clocks advance by (next byte) * 2 seconds;
//   c % 8 == 7  one work step without a block.
// A step that reports a communication error is followed by a reconnect, as the
// controller does. After every step: the database check passes; every queued
// element's record is in the database with m_bQueued 1 and no other record has it;
// incoming records are not in the database; every record is filed under its
// current Remote and digest; no step reports FT_RET_FATAL (nothing the peer sends
// may stop the engine). A violation aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "DbgLogger/DbgLogger.h"
#include "FtHarness.h"
#include "Items/DBArray.h"
#include "fuzz/ScratchDir.h"
#include "Platform/Clock.h"
#include "Platform/CodePage.h"

using namespace ftharness;

namespace {

constexpr uint64_t kSrvInbox = 0x5000000001ull;
constexpr uint64_t kSrvOutbox = 0x5000000002ull;

void Check(bool ok)
{
    if (!ok) std::abort();
}

class Session {
public:
    explicit Session(const std::string& dir)
        : m_dir(dir),
          m_clock(100000, 133000000000000000ull),
          m_log(DBG_LEVEL_ERROR)  // the shipped level; no log file
    {
        m_host.store = &m_store;
        m_accDescr.Descr = D(m_store.AccountLocal(), UNDEFINED_KEY, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT);
        (void)m_store.AddMail(m_store.Folder(FOLDER_TYPE_INBOX), u"on the handset");
        m_tree = std::make_unique<CTestFolderTree>(&m_log, CRMString(plat::Utf8ToWide(dir).c_str()));
        Check(m_tree->Init(&m_host, &m_host, &m_accDescr, nullptr) == FT_RET_OK);
        Check(m_tree->Connect() == FT_RET_OK);
        // Account announced and accepted, identity agreed, equal checksums, the
        // Inbox and Outbox mapped.
        Step(false);
        Push({AccountAddAck(m_store.AccountLocal())});
        Step(false);
        Push({DBIDAckMsg(MSG_INTERFACE_RET_OK), InitCRCMsg(m_tree->ComputeInitCRC())});
        Step(false);
        Push({FolderAddMsg(kSrvInbox, m_store.AccountLocal(), u"Inbox", FOLDER_TYPE_INBOX),
              FolderAddMsg(kSrvOutbox, m_store.AccountLocal(), u"Outbox", FOLDER_TYPE_OUTBOX)});
        Step(false);
        Check(m_tree->IsHandshakeSeen());
    }
    ~Session()
    {
        m_tree.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir + "/" + std::to_string(m_store.AccountLocal()), ec);
    }

    void Run(const uint8_t* data, size_t size)
    {
        size_t at = 0;
        auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
        while (at < size) {
            const uint8_t c = next();
            switch (c % 8) {
            case 4: {
                static const MSG_INTERFACE_RET_CODE kResults[] = {
                    MSG_INTERFACE_RET_FAILED, MSG_INTERFACE_RET_STORE_ERROR, MSG_INTERFACE_RET_NOT_FOUND,
                    MSG_INTERFACE_RET_RETRY_LATER, MSG_INTERFACE_RET_LOGIN_FROM_ANOTHER_SITE_DETECTED};
                const auto op = static_cast<CFakeMailPIM::Op>(next() % CFakeMailPIM::kOpCount);
                const MSG_INTERFACE_RET_CODE r = kResults[next() % 5];
                m_store.SetFault(op, r, 1 + c / 8 % 3);
                break;
            }
            case 5:
                m_store.FailNextCommit();
                break;
            case 6:
                m_clock.Advance(static_cast<DWORD>(next()) * 2000);
                break;
            case 7:
                Step(true);
                break;
            default: {
                size_t n = next();
                n |= static_cast<size_t>(next()) << 8;
                n = std::min(n, size - at);
                m_tree->link->inbox.emplace_back(data + at, data + at + n);
                at += n;
                Step(true);
                break;
            }
            }
        }
    }

private:
    void Push(const std::vector<Bytes>& messages) { m_tree->link->inbox.push_back(Block(messages)); }

    void Step(bool check)
    {
        DWORD phase = 0;
        const FT_RET r = m_tree->Work(phase);
        Check(r != FT_RET_FATAL);
        if (r == FT_RET_COMM_ERROR) Check(m_tree->Connect() == FT_RET_OK);
        // The peer acknowledges every PD so that items keep moving.
        for (const auto& cmd : m_tree->link->TakeSent()) {
            if (cmd->GetCommand() == FOLDER_TREE_COMMAND_PD)
                Push({PDAckMsg(static_cast<CFTPDCommand*>(cmd.get())->m_PD.m_nID)});
        }
        CPrivateData pd;
        while (m_tree->TakeReceivedPD(pd)) {
        }
        if (check) CheckInvariants();
    }

    void CheckInvariants()
    {
        Check(m_tree->CheckDB());
        CDBArray& db = m_tree->GetDatabase();
        Check(db.LookupsAreRight());
        std::vector<CDBFTItem*> all;
        for (unsigned i = 0; i < db.GetItemCount(); ++i) all.push_back(db.GetItemAt(i));
        for (unsigned i = 0; i < db.GetFolderCount(); ++i) all.push_back(db.GetFolderAt(i));
        std::sort(all.begin(), all.end());
        size_t queued = 0;
        for (CDBFTItem* p : all)
            if (p->m_bQueued == CDBFTItem::kQueued) ++queued;
        for (const auto& e : m_tree->GetOutgoing()) {
            Check(std::binary_search(all.begin(), all.end(), e.record));
            Check(e.record->m_bQueued == CDBFTItem::kQueued);
        }
        Check(queued == m_tree->GetOutgoing().size());
        for (const auto& e : m_tree->GetIncoming()) {
            Check(!std::binary_search(all.begin(), all.end(), e.record));
            Check(e.record->m_bQueued == CDBFTItem::kQueued);
        }
    }

    std::string m_dir;
    plat::VirtualClock m_clock;
    DbgLogger m_log;
    CFakeMailPIM m_store;
    CFakeHost m_host;
    CDBFTItem m_accDescr;  // the controller's
    std::unique_ptr<CTestFolderTree> m_tree;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Session session(fuzz::ScratchDir("ftsession"));
    session.Run(data, size);
    return 0;
}
