// IMAMailPIM: the one interface through which the synchronisation engine reads from
// and writes to the handset's stores (the message store, and the contacts/calendar
// database). The engine never touches a store directly; the only implementation is
// the store adapter CMapiImpl of this library.
//
// The class is header-only (every base body inline), so the engine library, which
// calls it only through its virtual slots, never links this library.
//
// Slot order is part of the contract (slot 0 the destructor, then the operations in
// the order below); add nothing in between. The only data member is the sink.
//
// Results: MSG_INTERFACE_RET_OK (1000) success; FAILED (1001) a required pointer is
// null, the item type is not handled, or an unclassified store write failure;
// NO_MEMORY (1003); STORE_ERROR (1004) a store call failed; NOT_FOUND (1005) the item
// does not exist in the store. An implementation returns no other value.
//
// Ownership: descriptors returned (GetChildrenDB, CommandAdd) and items returned
// (GetItem) are new heap objects the caller owns; descriptors are MAPIItems freed
// through CDBFTItem's virtual destructor. Arguments stay the caller's. The sink is not
// owned and must outlive its registration (clear it with SetEventSink(nullptr)
// before the sink goes away).
//
// Threads: the engine calls from its threads; after SetEventSink the implementation
// may call the sink at any time from the store's notification threads.
#pragma once

#include <cstdint>

#include "Common/RMArray.h"
#include "Common/RMString.h"
#include "Platform/PlatformTypes.h"
#include "kavrolib/src/EngineTypes.h"

class CDBFTItem;
class CItemBase;
class CMAAccount;
class IEngineSink;

// The peer's operating system and mail-system kind as the server's version message
// gives them (32-bit; the numbers are the protocol's).
enum HOVRA_OS : uint32_t { HOVRA_OS_UNKNOWN = 0 };
enum HOVRA_MAPI_TYPE : uint32_t { HOVRA_MAPI_UNKNOWN = 0 };

class IMAMailPIM {
public:
    IMAMailPIM() = default;
    IMAMailPIM(const IMAMailPIM&) = delete;
    IMAMailPIM& operator=(const IMAMailPIM&) = delete;

    // Slot 0.
    virtual ~IMAMailPIM() = default;
    // 1. Logs on to the stores for `account` (kept as a copy). Called once, before
    // anything else; only MSG_INTERFACE_RET_OK makes the adapter usable.
    virtual MSG_INTERFACE_RET_CODE Init(const CRMString& dataDir, CMAAccount* account) = 0;
    // 2. Appends the children of `parent` as new heap descriptors: for a parent whose
    // Descr.Local is UNDEFINED_KEY exactly the account; for the account its folders;
    // for a folder its subfolders, then its items. Descr.State is 0 in each.
    virtual MSG_INTERFACE_RET_CODE GetChildrenDB(const CDBFTItem* parent,
                                                 CRMArray<CDBFTItem*, CDBFTItem*&>& children) = 0;
    // 3. Reads at most `length` bytes of a local attachment's data from `offset`
    // into `buffer`; `length` becomes the count read, `last` non-zero at the end.
    virtual MSG_INTERFACE_RET_CODE GetItem(const CDBFTItem* attachment, const CDBFTItem* mail,
                                           unsigned char* buffer, unsigned int offset,
                                           unsigned int& length, int& last) = 0;
    // 4. A new heap item of the class Descr.Type names, in *out.
    virtual MSG_INTERFACE_RET_CODE GetItem(const CDBFTItem* item, CItemBase** out, int flags) = 0;
    // 5. Writes a new item from the server. `item` is replaced by a new heap MAPIItem
    // with the old Descr and the id under which the handset now knows the item; the
    // old object is not freed.
    virtual MSG_INTERFACE_RET_CODE CommandAdd(CDBFTItem*& item, const CItemBase* data) = 0;
    // 6. Rewrites an existing item from the server's version.
    virtual MSG_INTERFACE_RET_CODE CommandUpdate(CDBFTItem* item, const CItemBase* data) = 0;
    // 7. Changes are pushed through the sink; the base returns MSG_INTERFACE_RET_OK.
    virtual MSG_INTERFACE_RET_CODE GetChanges() { return MSG_INTERFACE_RET_OK; }
    // 8. Removes an item the server deleted.
    virtual MSG_INTERFACE_RET_CODE CommandDelete(const CDBFTItem* item) = 0;
    // 9. Stores the sink (null: no more notifications).
    virtual void SetEventSink(IEngineSink* sink) { m_pSink = sink; }
    // 10-13. The peer's OS and mail-system kind.
    virtual void SetPeerOS(const CDBFTItem* item, HOVRA_OS os) = 0;
    virtual HOVRA_OS GetPeerOS(const CDBFTItem* item) = 0;
    virtual void SetPeerMAPI(const CDBFTItem* item, HOVRA_MAPI_TYPE type) = 0;
    virtual HOVRA_MAPI_TYPE GetPeerMAPI(const CDBFTItem* item) = 0;
    // 14. Copies the adapter's account into `out` and returns 1; the base returns 0.
    virtual int GetAccount(CMAAccount& /*out*/) { return 0; }
    // 15. The base does nothing.
    virtual void SetAccount(CMAAccount& /*account*/) {}
    // 16. The base does nothing.
    virtual void ClearPersistentData(const CDBFTItem* /*item*/) {}
    // 17. The base sets `code` to MSG_INTERFACE_RET_OK and leaves `text`.
    virtual void GetLastError(MSG_INTERFACE_RET_CODE& code, CRMString& /*text*/) { code = MSG_INTERFACE_RET_OK; }
    // 18. Opens a write batch: the store writes that follow (CommandAdd, CommandUpdate,
    // CommandDelete) may be held until EndWriteBatch. The base does nothing and
    // returns MSG_INTERFACE_RET_OK.
    virtual MSG_INTERFACE_RET_CODE BeginWriteBatch() { return MSG_INTERFACE_RET_OK; }
    // 19. Closes the batch: `commit` non-zero makes every held write durable, zero
    // drops them. After a commit only MSG_INTERFACE_RET_OK means the writes are in the
    // store; on any other result none of them is to be taken as stored. After a drop,
    // MSG_INTERFACE_RET_OK says it was dropped. The base does nothing and returns
    // MSG_INTERFACE_RET_OK.
    virtual MSG_INTERFACE_RET_CODE EndWriteBatch(int /*commit*/) { return MSG_INTERFACE_RET_OK; }

protected:
    IEngineSink* m_pSink = nullptr;
};
