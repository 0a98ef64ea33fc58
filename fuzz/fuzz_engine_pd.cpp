// The engine controller's handling of PDs received from the server.
//
// Input: an account type byte, then records {u8 PD type, u16 little-endian
// length, that many data bytes} until the input ends (a cut record takes what is
// left). The PDs are queued in a stand-in folder tree, each with a heap copy of
// exactly its data so any read past it is caught, and CheckPD runs until every
// PD was taken (it stops at a refused version record or a mail-system result).
// Only the flags the controller defines may come back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "Items/Account.h"
#include "Items/DBItem.h"
#include "kavrolib/FolderTree/src/PrivateData.h"
#include "kavrolib/src/EngineController.h"
#include "kavrolib/src/EngineDispatcher.h"

namespace {

class PDTree : public IFolderTreeControl {
public:
    static std::deque<CPrivateData>* s_received;
    static CMAAccount* s_account;

    static IFolderTreeControl* Make(DbgLogger*, const CRMString&) { return new PDTree(); }

    FT_RET Init(IMAEngineDispatcher*, CDBFTItem* descr, CItemBase*) override
    {
        if (descr)
            descr->m_pItem = s_account;
        return FT_RET_OK;
    }
    FT_RET Connect() override { return FT_RET_OK; }
    bool Disconnect(bool) override { return true; }
    FT_RET Work(DWORD& phase) override
    {
        phase = 0;
        return FT_RET_OK;
    }
    FT_RET QueuePD(const CPrivateData& pd) override
    {
        if (pd.m_nID != kControllerPDId)
            std::abort();
        return FT_RET_OK;
    }
    bool TakeReceivedPD(CPrivateData& pd) override
    {
        if (s_received->empty())
            return false;
        pd = s_received->front();
        s_received->pop_front();
        return true;
    }
    FT_RET AcceptNotifications(CRMArray<CDBFTItem*, CDBFTItem*&>&) override { return FT_RET_OK; }
    bool IsOwnItem(CDBFTItem*) override { return false; }
    FT_RET UpdateAccount(CDBFTItem*) override { return FT_RET_OK; }
    void ResetDB() override {}
    FT_RET ResetStatistics() override { return FT_RET_OK; }
    FT_RET GetLastStatisticsResetTime(SYSTEMTIME&) override { return FT_RET_OK; }
    bool TestConnection() override { return true; }
    CMAAccount* GetAccount() override { return s_account; }
    CDBFTItem* FindRecord(const CDBFTItem&) override { return nullptr; }
    DWORD GetCapabilities() override { return 0; }
    void SetPeerCapabilities(DWORD) override {}
    void SetPeer(HOVRA_OS, HOVRA_MAPI_TYPE) override {}
    void SetReadableWaiter(CRMSyncObject*) override {}
};

std::deque<CPrivateData>* PDTree::s_received = nullptr;
CMAAccount* PDTree::s_account = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    CMAAccount account;
    account.SetType(static_cast<MA_ACCOUNT_TYPE>(data[0]));
    std::deque<CPrivateData> received;
    PDTree::s_received = &received;
    PDTree::s_account = &account;

    size_t at = 1;
    while (at < size) {
        CPrivateData pd;
        pd.m_nCmdTypeID = data[at++];
        size_t length = 0;
        if (at + 2 <= size) {
            length = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
            at += 2;
        } else {
            at = size;
        }
        if (length > size - at)
            length = size - at;
        pd.SetData(length ? data + at : nullptr, static_cast<DWORD>(length));
        pd.m_nDirection = CPrivateData::kReceived;
        received.push_back(pd);
        at += length;
    }

    // A dispatcher without an application: reports are dropped, data sources absent.
    CMAEngineDispatcher dispatcher(nullptr);
    auto* descr = new CDBFTItem();
    descr->Descr.Type = ITEM_TYPE_ACCOUNT;
    descr->Descr.Local = 7;
    {
        CMAEngineController controller(nullptr, &dispatcher, descr, CRMString("/nonexistent-kavro-fuzz"), nullptr,
                                       PDTree::Make);
        controller.SetInterval(0);  // the first run is due now
        controller.Execute();       // creates and initialises the stand-in folder tree
        if (!controller.GetFolderTree())
            std::abort();
        while (!received.empty()) {
            DWORD flags = 0;
            const int r = controller.CheckPD(flags);
            if (r != 0 && r != -15 && r != -42)
                std::abort();
            if (flags & ~(kPDFlagVersionAccepted | kPDFlagPasswordRequired))
                std::abort();
        }
        descr->m_pItem = nullptr;  // the account object is this function's
    }
    return 0;
}
