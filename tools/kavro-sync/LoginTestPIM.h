// The data source of a login test: it lets the engine log in with a test copy of
// an account and nothing else. The engine sees exactly one item, the account
// (under the copy's Local), can read that account, and every other read or write
// is refused with MSG_INTERFACE_RET_ENGINE_STOPPED, so a test never stores or sends
// a thing. The peer's operating system reads back as 2; its mail-system kind is
// kept as set.
//
// Threads: called from the engine's threads; the account copy is fixed at
// construction and the peer kind is an atomic.
#pragma once

#include <atomic>

#include "Items/Account.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"

namespace ksync {

class LoginTestPIM final : public IMAMailPIM {
public:
    explicit LoginTestPIM(const CMAAccount& testCopy);

    MSG_INTERFACE_RET_CODE Init(const CRMString& dataDir, CMAAccount* account) override;
    MSG_INTERFACE_RET_CODE GetChildrenDB(const CDBFTItem* parent, CRMArray<CDBFTItem*, CDBFTItem*&>& children) override;
    MSG_INTERFACE_RET_CODE GetItem(const CDBFTItem* attachment, const CDBFTItem* mail, unsigned char* buffer,
                                   unsigned int offset, unsigned int& length, int& last) override;
    MSG_INTERFACE_RET_CODE GetItem(const CDBFTItem* item, CItemBase** out, int flags) override;
    MSG_INTERFACE_RET_CODE CommandAdd(CDBFTItem*& item, const CItemBase* data) override;
    MSG_INTERFACE_RET_CODE CommandUpdate(CDBFTItem* item, const CItemBase* data) override;
    MSG_INTERFACE_RET_CODE CommandDelete(const CDBFTItem* item) override;
    void SetPeerOS(const CDBFTItem* item, HOVRA_OS os) override;
    HOVRA_OS GetPeerOS(const CDBFTItem* item) override;
    void SetPeerMAPI(const CDBFTItem* item, HOVRA_MAPI_TYPE type) override;
    HOVRA_MAPI_TYPE GetPeerMAPI(const CDBFTItem* item) override;

private:
    const CMAAccount m_account;
    std::atomic<uint32_t> m_peerMapi{0};
};

// The copy a login test runs with: Local 65535 (so that its engine data lands in
// a folder of its own, removed after the test) and type 1 made 0.
CMAAccount LoginTestCopy(const CMAAccount& account);

// The Local of every login test's account copy.
constexpr uint64_t kLoginTestLocal = 65535;

}  // namespace ksync
