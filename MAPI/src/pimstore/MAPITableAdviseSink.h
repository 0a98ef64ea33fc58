// MAPITableAdviseSink: the store adapter's receiver of the message store's change
// notifications. It turns the user's changes of mail into reports for the engine:
//
//   moved into the Outbox                   a new outgoing message, State 1 (always)
//   moved from the Inbox to Deleted Items   State 3
//   Inbox message, first changed tag
//     PR_MESSAGE_FLAGS                      read state changed, State 2
//     PR_MSG_STATUS                         a download request, State 4
//
// The last three are ignored for messages the adapter itself is writing
// (CMapiImpl::IsSuppressed). A batch is read first and reported afterwards, each
// report through the adapter's gate.
//
// Reference counted (atomic); QueryInterface answers IUnknown and IMAPIAdviseSink.
// The sink holds a reference on the session. OnNotify runs on the store's
// notification thread and takes no adapter store lock. The adapter unregisters the
// sink (IMsgStore::Unadvise waits for a batch in flight) before it goes away.
#pragma once

#include <atomic>
#include <vector>

#include "MAPI/src/pimstore/MAPIItem.h"
#include "MAPI/src/pimstore/mapi_TEntryid.h"
#include "Platform/MessageStore.h"

class CMapiImpl;
class DbgLogger;

class MAPITableAdviseSink : public plat::IMAPIAdviseSink {
public:
    MAPITableAdviseSink(DbgLogger* logger, CMapiImpl* adapter);
    MAPITableAdviseSink(const MAPITableAdviseSink&) = delete;
    MAPITableAdviseSink& operator=(const MAPITableAdviseSink&) = delete;

    HRESULT QueryInterface(plat::REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    ULONG OnNotify(ULONG count, plat::LPNOTIFICATION notifications) override;

    mapi_TEntryid m_InboxId;
    mapi_TEntryid m_OutboxId;
    mapi_TEntryid m_SentId;
    mapi_TEntryid m_DeletedId;

private:
    ~MAPITableAdviseSink() override;

    bool SameFolder(const mapi_TEntryid& folder, ULONG cb, plat::LPENTRYID id) const;
    void NewOutgoing(const mapi_TEntryid& entryId, std::vector<CDBFTItem*>& reports);
    void InboxDeleted(const mapi_TEntryid& entryId, std::vector<CDBFTItem*>& reports);
    void ReadStateChanged(const mapi_TEntryid& entryId, std::vector<CDBFTItem*>& reports);
    void DownloadRequested(const mapi_TEntryid& entryId, std::vector<CDBFTItem*>& reports);

    std::atomic<ULONG> m_cRef{0};
    plat::ICEMAPISession* m_pSession;
    DbgLogger* m_pLogger;
    CMapiImpl* m_pAdapter;
};
