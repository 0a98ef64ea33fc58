/*
 * Serves the engine a data source that exposes only the test copy of one account. GetChildrenDB
 * lists that account under the root, and GetItem(item, out) hands out a fresh copy of it. The
 * attachment read and the add, update and delete calls all return
 * MSG_INTERFACE_RET_ENGINE_STOPPED. LoginTestCopy prepares the copy before the source is built.
 */
#include "tools/kavro-sync/LoginTestPIM.h"

#include "MAPI/src/pimstore/MAPIItem.h"

namespace ksync {

LoginTestPIM::LoginTestPIM(const CMAAccount& testCopy) : m_account(testCopy) {}

MSG_INTERFACE_RET_CODE LoginTestPIM::Init(const CRMString&, CMAAccount*)
{
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE LoginTestPIM::GetChildrenDB(const CDBFTItem* parent,
                                                   CRMArray<CDBFTItem*, CDBFTItem*&>& children)
{
    // Only the root, whose Local is UNDEFINED_KEY, has a child; asking for the children of any
    // other parent is refused.
    if (!parent || parent->Descr.Local != UNDEFINED_KEY)
        return MSG_INTERFACE_RET_ENGINE_STOPPED;
    // The new item goes to the caller through `children`; this class keeps no pointer to it.
    CDBFTItem* account = new MAPIItem;
    account->Descr.Type = ITEM_TYPE_ACCOUNT;
    account->Descr.State = 0;
    account->Descr.Local = m_account.GetLocal();
    account->Descr.Remote = UNDEFINED_KEY;
    children.Add(account);
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE LoginTestPIM::GetItem(const CDBFTItem*, const CDBFTItem*, unsigned char*, unsigned int,
                                             unsigned int& length, int& last)
{
    length = 0;
    last = 1;
    return MSG_INTERFACE_RET_ENGINE_STOPPED;
}

MSG_INTERFACE_RET_CODE LoginTestPIM::GetItem(const CDBFTItem* item, CItemBase** out, int)
{
    if (!item || !out || item->Descr.Type != ITEM_TYPE_ACCOUNT)
        return MSG_INTERFACE_RET_ENGINE_STOPPED;
    *out = new CMAAccount(m_account);
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE LoginTestPIM::CommandAdd(CDBFTItem*&, const CItemBase*)
{
    return MSG_INTERFACE_RET_ENGINE_STOPPED;
}

MSG_INTERFACE_RET_CODE LoginTestPIM::CommandUpdate(CDBFTItem*, const CItemBase*)
{
    return MSG_INTERFACE_RET_ENGINE_STOPPED;
}

MSG_INTERFACE_RET_CODE LoginTestPIM::CommandDelete(const CDBFTItem*)
{
    return MSG_INTERFACE_RET_ENGINE_STOPPED;
}

void LoginTestPIM::SetPeerOS(const CDBFTItem*, HOVRA_OS) {}

HOVRA_OS LoginTestPIM::GetPeerOS(const CDBFTItem*)
{
    return static_cast<HOVRA_OS>(2);
}

void LoginTestPIM::SetPeerMAPI(const CDBFTItem*, HOVRA_MAPI_TYPE type)
{
    m_peerMapi = static_cast<uint32_t>(type);
}

HOVRA_MAPI_TYPE LoginTestPIM::GetPeerMAPI(const CDBFTItem*)
{
    return static_cast<HOVRA_MAPI_TYPE>(m_peerMapi.load());
}

CMAAccount LoginTestCopy(const CMAAccount& account)
{
    CMAAccount copy(account);
    copy.SetLocal(kLoginTestLocal);
    // An account of type 1 is tested as type 0; every other type is kept as it is.
    if (copy.GetType() == 1)
        copy.SetType(static_cast<MA_ACCOUNT_TYPE>(0));
    return copy;
}

}  // namespace ksync
