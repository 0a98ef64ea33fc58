// MAPIItem: the store adapter's folder-tree descriptor. A CDBFTItem that also carries
// the message-store entry id of its message or folder and, for a message listed
// from a folder, the PR_INSTANCE_KEY of its contents-table row.
//
// Both ids are empty for objects that do not live in the message store (contacts and
// appointments, the two folders the contacts/calendar database stands for) and for
// notifications that carry no message.
//
// Ownership: MAPIItems cross IMAMailPIM and IEngineSink as heap objects typed
// CDBFTItem*; the receiver frees them through the virtual destructor. Copies copy
// the CDBFTItem part as CDBFTItem does (m_pItem is shared, never owned) and deep-copy
// both ids. Not safe for concurrent use.
#pragma once

#include "Items/DBItem.h"
#include "MAPI/src/pimstore/mapi_TEntryid.h"

class MAPIItem : public CDBFTItem {
public:
    MAPIItem() = default;
    MAPIItem(const MAPIItem& other) = default;
    MAPIItem& operator=(const MAPIItem& other) = default;
    ~MAPIItem() override;

    mapi_TEntryid m_EntryID;      // the message's or folder's entry id
    mapi_TEntryid m_InstanceKey;  // PR_INSTANCE_KEY of its contents-table row
};
