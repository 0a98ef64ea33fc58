// CMapiImpl: the engine's commands (GetChildrenDB, GetItem, CommandAdd,
// CommandUpdate, CommandDelete, ClearPersistentData), the pending-download list and
// downloads.bin.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Common/RMFile.h"
#include "Common/RMSafeFile.h"
#include "Items/AccountFolder.h"
#include "Items/Attachment.h"
#include "Items/Directory.h"
#include "Items/Mail.h"
#include "MAPI/src/pimstore/mapi_helpers.h"
#include "MAPI/src/pimstore/mapi_impl.h"
#include "Platform/Clock.h"
#include "Platform/CodePage.h"

using namespace plat;
using namespace pimimpl;

namespace {

// downloads.bin after the safe file's framing: N (i32, records minus one, -1 for
// none), then N + 1 records of message id (u64) and attachment id (u64).
constexpr size_t kDownloadCountSize = 4;
// Each record is two 8-byte fields: the message id, then the attachment id.
constexpr size_t kDownloadRecordSize = 16;

// Writes little-endian, least significant byte first. For example, 0x0102 gives p[0]=0x02,
// p[1]=0x01 and zeros in p[2..7].
void PutU64(BYTE* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}

// The inverse of PutU64: it starts from p[7] and shifts each lower byte in, so PutU64 followed by
// GetU64 returns the same value.
uint64_t GetU64(const BYTE* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

// ------------------------------------------------------------------ helpers

HRESULT CMapiImpl::OpenFolder(const mapi_TEntryid& entryId, bool writable, IMAPIFolder** folder)
{
    *folder = nullptr;
    // Folders are opened through the message store, while OpenMessage goes through the session. An
    // empty id gives MAPI_E_NOT_FOUND without any store call.
    if (!m_pMsgStore || entryId.isempty())
        return MAPI_E_NOT_FOUND;
    ULONG objType = 0;
    Ref<IUnknown> object;
    const HRESULT hr = m_pMsgStore->OpenEntry(entryId.size(), entryId.get(), nullptr, writable ? MAPI_MODIFY : 0,
                                              &objType, object.out());
    if (FAILED(hr))
        return hr;
    // If the entry id names something other than a folder, the call returns MAPI_E_INVALID_OBJECT
    // and *folder stays null.
    if (objType != MAPI_FOLDER)
        return MAPI_E_INVALID_OBJECT;
    *folder = static_cast<IMAPIFolder*>(object.release());
    return S_OK;
}

HRESULT CMapiImpl::OpenMessage(const mapi_TEntryid& entryId, bool writable, IMessage** message)
{
    *message = nullptr;
    // The same shape as OpenFolder, but it needs the session instead of the store and accepts only
    // MAPI_MESSAGE objects.
    if (!m_pSession || entryId.isempty())
        return MAPI_E_NOT_FOUND;
    ULONG objType = 0;
    Ref<IUnknown> object;
    const HRESULT hr = m_pSession->OpenEntry(entryId.size(), entryId.get(), nullptr, writable ? MAPI_MODIFY : 0,
                                             &objType, object.out());
    if (FAILED(hr))
        return hr;
    if (objType != MAPI_MESSAGE)
        return MAPI_E_INVALID_OBJECT;
    *message = static_cast<IMessage*>(object.release());
    return S_OK;
}

// Builds a synced folder descriptor with no remote key and both sharing flags on. The caller owns
// the returned object, and it owns the CDirectory in m_pItem.
MAPIItem* CMapiImpl::NewFolderDescriptor(const mapi_TFolderInfo& record, uint64_t parentId)
{
    auto* d = new MAPIItem;
    d->Descr.Type = ITEM_TYPE_FOLDER;
    d->Descr.Local = record.id;
    d->Descr.Remote = UNDEFINED_KEY;
    d->Descr.Parent = parentId;
    d->Descr.State = DB_STATE_SYNCED;
    d->m_EntryID = record.entryId;
    auto* dir = new CDirectory;
    dir->SetFolderType(MapFolderType(record.kind));
    dir->SetName(record.name);
    dir->SetPath(record.path);
    dir->SetLocalSharing(1);
    dir->SetRemoteSharing(1);
    d->m_pItem = dir;
    return d;
}

void CMapiImpl::UpdateMTime(IMAPIProp* message, CDBItem& item)
{
    ULONG n = 0;
    Block<SPropValue> vals;
    // The timestamp changes only when the read succeeds and yields exactly one value. Otherwise
    // the item keeps its old time.
    if (SUCCEEDED(GetProps(message, Tags{PR_LAST_MODIFICATION_TIME}, &n, vals)) && n == 1)
        item.m_timestamp = StoreTimeT(&vals[0]);
}

// ------------------------------------------------------------------ GetChildrenDB

MSG_INTERFACE_RET_CODE CMapiImpl::GetChildrenDB(const CDBFTItem* parent, CRMArray<CDBFTItem*, CDBFTItem*&>& children)
{
    if (!parent)
        return MSG_INTERFACE_RET_FAILED;
    uint64_t accountLocal;
    {
        // The account's local id is copied under the account lock, so the checks below work on one
        // value without holding that lock.
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        accountLocal = m_Account.GetLocal();
    }
    // A parent with no local id is the root. Its only child is the account descriptor, answered
    // without taking the store lock.
    if (parent->Descr.Local == UNDEFINED_KEY) {
        CDBFTItem* account = new MAPIItem;
        account->Descr.Type = ITEM_TYPE_ACCOUNT;
        account->Descr.Local = accountLocal;
        account->Descr.Remote = UNDEFINED_KEY;
        children.Add(account);
        PIMLOG(3) << "GetChildrenDB() has returned from pParent->Descr.Local == UNDEFINED_KEY\r\n";
        return MSG_INTERFACE_RET_OK;
    }
    StoreLock store(this);
    if (parent->Descr.Type == ITEM_TYPE_ACCOUNT && parent->Descr.Local == accountLocal) {
        PIMLOG(3) << "GetChildrenDB + FOLDERS\r\n";
        {
            std::lock_guard<std::recursive_mutex> lock(m_accountLock);
            // m_Folders is also changed under m_accountLock (AddFolder, SetFolder), so this call
            // takes that lock too.
            RemoveDuplicateFolders();
        }
        for (const auto& f : m_Folders) {
            // Only top-level records become children of the account, and only the seven kinds
            // tested next. Any other kind is left out.
            if (f.depth != 0)
                continue;
            const mapi_TFolderType k = f.kind;
            if (k != MAPI_FOLDER_INBOX && k != MAPI_FOLDER_OUTBOX && k != MAPI_FOLDER_SENT && k != MAPI_FOLDER_DELETED &&
                k != MAPI_FOLDER_CALENDAR && k != MAPI_FOLDER_CONTACTS && k != MAPI_FOLDER_DRAFTS)
                continue;
            CDBFTItem* d = NewFolderDescriptor(f, accountLocal);
            children.Add(d);
            PIMLOG(3) << "this = " << reinterpret_cast<uintptr_t>(this) << " FOLDER '" << f.name << "' id = " << f.id
                      << "\r\n";
        }
        PIMLOG(3) << "GetChildrenDB - FOLDERS\r\n";
        return MSG_INTERFACE_RET_OK;
    }
    // A parent that is neither the account nor a folder has no children. That is reported as OK
    // with nothing added.
    if (parent->Descr.Type != ITEM_TYPE_FOLDER)
        return MSG_INTERFACE_RET_OK;
    const mapi_TFolderInfo* record = FindFolder(parent->Descr.Local);
    if (!record)
        return MSG_INTERFACE_RET_OK;
    // Contacts and calendar folders are listed by PimListFolder, not through this folder's
    // contents table.
    if (record->kind == MAPI_FOLDER_CONTACTS || record->kind == MAPI_FOLDER_CALENDAR)
        return PimListFolder(record->id, children);

    // first marks where this call's additions start, so undo removes only those and keeps whatever
    // the caller's array already held.
    const int first = children.GetSize();
    auto undo = [&]() { DropAppended(children, first); };
    for (const auto& f : m_Folders) {
        // Subfolders come first: records below the top level whose parentId is this folder's id.
        if (f.depth > 0 && f.parentId == record->id) {
            CDBFTItem* d = NewFolderDescriptor(f, record->id);
            children.Add(d);
        }
    }
    Ref<IMAPIFolder> folder;
    if (FAILED(OpenFolder(record->entryId, false, folder.out()))) {
        undo();
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    std::vector<MAPIItem> items;
    const MSG_INTERFACE_RET_CODE r = GetFolderDB(folder.get(), record->kind, record->id, items, 0);
    if (r != MSG_INTERFACE_RET_OK) {
        undo();
        return r;
    }
    for (const MAPIItem& i : items) {
        // Each message is copied into a new heap descriptor that the children array then holds.
        CDBFTItem* d = new MAPIItem(i);
        children.Add(d);
    }
    return MSG_INTERFACE_RET_OK;
}

// ------------------------------------------------------------------ GetItem

MSG_INTERFACE_RET_CODE CMapiImpl::GetItem(const CDBFTItem* item, CItemBase** out, int flags)
{
    if (!out) {
        PIMLOG(0) << "GetItem: invalid ppItem\r\n";
        return MSG_INTERFACE_RET_FAILED;
    }
    *out = nullptr;
    if (!item)
        return MSG_INTERFACE_RET_FAILED;
    switch (item->Descr.Type) {
    case ITEM_TYPE_CALENDAR:
        PIMLOG(3) << "Get calendar ID = " << item->Descr.Local << "\r\n";
        return PimGetItem(item, out, flags);
    case ITEM_TYPE_CONTACT:
        PIMLOG(3) << "Get contact ID = " << item->Descr.Local << "\r\n";
        return PimGetItem(item, out, flags);
    case ITEM_TYPE_ACCOUNT: {
        auto* copy = new CMAAccount;
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        *copy = m_Account;
        // A copy whose type is 1 is handed out with type 0. The adapter's own m_Account keeps 1.
        // The caller owns the copy.
        if (copy->GetType() == 1)
            copy->SetType(static_cast<MA_ACCOUNT_TYPE>(0));
        PIMLOG(3) << "Returned updated account " << ComputeStoreName(m_Account) << "\r\n";
        *out = copy;
        return MSG_INTERFACE_RET_OK;
    }
    case ITEM_TYPE_FOLDER: {
        StoreLock store(this);
        const mapi_TFolderInfo* record = FindFolder(item->Descr.Local);
        if (!record)
            return MSG_INTERFACE_RET_NOT_FOUND;
        auto* dir = new CDirectory;
        dir->SetLocalSharing(1);
        dir->SetRemoteSharing(1);
        // Contacts and calendar folders get fixed names and paths. Other folders take the record's
        // name and path.
        if (record->kind == MAPI_FOLDER_CONTACTS) {
            dir->SetName(u"Contacts");
            dir->SetPath(u"Contacts");
            dir->SetFolderType(FOLDER_TYPE_CONTACTS);
        } else if (record->kind == MAPI_FOLDER_CALENDAR) {
            dir->SetName(u"Calendar");
            dir->SetPath(u"Calendar");
            dir->SetFolderType(FOLDER_TYPE_CALENDAR);
        } else {
            const FOLDER_TYPE type = MapFolderType(record->kind);
            dir->SetName(record->name);
            dir->SetPath(record->path);
            dir->SetFolderType(type);
            const uint32_t os = GetPeerOS(item);
            // Sharing is turned off by folder type and peer OS value. Sent, tasks and notes are
            // unshared for OS 3, 4, 5, 6 and 8; for OS 7 only sent and notes are. For example, a
            // tasks folder with OS 7 stays shared.
            const bool notShared =
                ((type == FOLDER_TYPE_SENT || type == FOLDER_TYPE_TASKS || type == FOLDER_TYPE_NOTES) &&
                 (os == 3 || os == 4 || os == 5 || os == 6 || os == 8)) ||
                ((type == FOLDER_TYPE_SENT || type == FOLDER_TYPE_NOTES) && os == 7);
            if (notShared) {
                dir->SetLocalSharing(0);
                dir->SetRemoteSharing(0);
            }
        }
        *out = dir;
        return MSG_INTERFACE_RET_OK;
    }
    case ITEM_TYPE_TASK:
    case ITEM_TYPE_NOTE:
    case ITEM_TYPE_MEETING_REQUEST:
    case ITEM_TYPE_MEETING_RESPONSE:
        return PimGetItem(item, out, flags);
    default:
        break;
    }
    // What is left, mail in particular, is looked up through its parent folder's record.
    StoreLock store(this);
    const mapi_TFolderInfo* record = FindFolder(item->Descr.Parent);
    if (!record)
        return MSG_INTERFACE_RET_NOT_FOUND;
    Ref<IMAPIFolder> folder;
    if (FAILED(OpenFolder(record->entryId, false, folder.out())))
        return MSG_INTERFACE_RET_STORE_ERROR;
    return GetItemByFolder(folder.get(), item, out, flags, MapFolderType(record->kind));
}

// Reads the folder's contents table in batches of kContentsBatch rows. It turns each row's entry
// id into an id with MapiObjectId and opens the first match for writing. The cost grows with the
// folder's size.
MSG_INTERFACE_RET_CODE CMapiImpl::FindMessageById(IMAPIFolder* folder, FOLDER_TYPE, uint64_t id, IMessage** message)
{
    *message = nullptr;
    Ref<IMAPITable> table;
    if (FAILED(folder->GetContentsTable(MAPI_UNICODE, table.out())))
        return MSG_INTERFACE_RET_STORE_ERROR;
    if (FAILED(table->SetColumns(Tags{PR_ENTRYID}.get(), 0)))
        return MSG_INTERFACE_RET_STORE_ERROR;
    while (true) {
        Rows rows;
        // Each QueryRows call moves the table's cursor on, so the loop reads successive batches.
        // An empty batch means the table ended without a match.
        if (FAILED(table->QueryRows(kContentsBatch, 0, rows.out())))
            return MSG_INTERFACE_RET_STORE_ERROR;
        if (rows.count() == 0)
            return MSG_INTERFACE_RET_NOT_FOUND;
        for (ULONG i = 0; i < rows.count(); ++i) {
            const SPropValue* eid = FindProp(rows[i], PR_ENTRYID);
            // Rows without an entry id cannot be matched and are skipped.
            if (!eid)
                continue;
            const mapi_TEntryid entryId(*eid);
            if (MapiObjectId(entryId) != id)
                continue;
            const HRESULT hr = OpenMessage(entryId, true, message);
            if (hr == MAPI_E_NOT_FOUND)
                return MSG_INTERFACE_RET_NOT_FOUND;
            return FAILED(hr) ? MSG_INTERFACE_RET_STORE_ERROR : MSG_INTERFACE_RET_OK;
        }
    }
}

MSG_INTERFACE_RET_CODE CMapiImpl::GetItemByFolder(IMAPIFolder* folder, const CDBFTItem* item, CItemBase** out,
                                                  int flags, FOLDER_TYPE folderType)
{
    PIMLOG(3) << "strat: GetItemByFolder\r\n";
    MAPIItem descriptor;
    // Only the base fields are copied. The entry id and instance key come along only when item
    // really is a MAPIItem, and m_pItem is nulled so the descriptor carries no content.
    static_cast<CDBFTItem&>(descriptor) = *item;
    if (const auto* m = dynamic_cast<const MAPIItem*>(item)) {
        descriptor.m_EntryID = m->m_EntryID;
        descriptor.m_InstanceKey = m->m_InstanceKey;
    }
    descriptor.m_pItem = nullptr;
    Ref<IMessage> message;
    MSG_INTERFACE_RET_CODE r;
    if (!descriptor.m_EntryID.isempty()) {
        // A known entry id opens the message directly and read-only. MAPI_E_NOT_FOUND maps to
        // NOT_FOUND, and any other failure maps to a store error.
        const HRESULT hr = OpenMessage(descriptor.m_EntryID, false, message.out());
        r = hr == MAPI_E_NOT_FOUND ? MSG_INTERFACE_RET_NOT_FOUND
                                   : (FAILED(hr) ? MSG_INTERFACE_RET_STORE_ERROR : MSG_INTERFACE_RET_OK);
    } else {
        // A record of the engine's database carries no entry id: the folder's
        // contents give the message by its id.
        r = FindMessageById(folder, folderType, item->Descr.Local, message.out());
    }
    if (r == MSG_INTERFACE_RET_OK) {
        // Only mail is built here. Any other type found in a folder ends as FAILED.
        if (item->Descr.Type == ITEM_TYPE_MAIL)
            r = GetMail(message.get(), out, descriptor, static_cast<unsigned>(flags), folderType);
        else
            r = MSG_INTERFACE_RET_FAILED;
    }
    PIMLOG(3) << "end: GetItemByFolder\r\n";
    return r;
}

// ------------------------------------------------------------------ CommandAdd

MSG_INTERFACE_RET_CODE CMapiImpl::CommandAdd(CDBFTItem*& item, const CItemBase* data)
{
    if (!data || !item)
        return MSG_INTERFACE_RET_FAILED;
    // item is made to point at a new MAPIItem holding a copy of Descr before anything is tried, so
    // the caller sees the new object on failure too.
    auto* added = new MAPIItem;
    added->Descr = item->Descr;
    item = added;
    // Each add is a batch level of its own (inside the engine's batch when one is
    // open): the item appears whole or not at all, also when the process is killed,
    // and a failed add is undone by the level's rollback. A lone add keeps the store's
    // usual durability; the engine's batch commit is the durable one.
    if (OpenBatchLevel() != MSG_INTERFACE_RET_OK)
        return MSG_INTERFACE_RET_STORE_ERROR;
    MSG_INTERFACE_RET_CODE result = AddInBatch(added, data);
    // A successful add whose level fails to close is reported as a store error. A failed add keeps
    // its own code whatever the close returns.
    const MSG_INTERFACE_RET_CODE ended = CloseBatchLevel(result == MSG_INTERFACE_RET_OK, false);
    if (result == MSG_INTERFACE_RET_OK && ended != MSG_INTERFACE_RET_OK)
        result = MSG_INTERFACE_RET_STORE_ERROR;
    return result;
}

MSG_INTERFACE_RET_CODE CMapiImpl::AddInBatch(MAPIItem* added, const CItemBase* data)
{
    // The store lock is held for the whole add, including the folder mapping and the record copies
    // below.
    StoreLock store(this);
    uint64_t accountLocal;
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        accountLocal = m_Account.GetLocal();
    }
    const MESSAGE_ITEM_TYPE type = added->Descr.Type;
    // A folder under the account creates nothing in the store. It is mapped onto an existing
    // record, and the loop returns at the first record that matches.
    if (type == ITEM_TYPE_FOLDER && added->Descr.Parent == accountLocal) {
        const auto* dir = dynamic_cast<const CDirectory*>(data);
        if (!dir)
            return MSG_INTERFACE_RET_FAILED;
        for (const auto& f : m_Folders) {
            uint64_t id = UNDEFINED_KEY;
            auto firstOfKind = [&](mapi_TFolderType kind) {
                for (const auto& g : m_Folders)
                    if (g.kind == kind)
                        return g.id;
                return UNDEFINED_KEY;
            };
            // For calendar or contacts, the first top-level record decides, and Local becomes the
            // id of the first folder of that kind anywhere in the list. If there is none, the id
            // is UNDEFINED_KEY, giving FAILED.
            if (f.depth == 0 && dir->GetFolderType() == FOLDER_TYPE_CALENDAR)
                id = firstOfKind(MAPI_FOLDER_CALENDAR);
            else if (f.depth == 0 && dir->GetFolderType() == FOLDER_TYPE_CONTACTS)
                id = firstOfKind(MAPI_FOLDER_CONTACTS);
            else if (f.path.Compare(static_cast<const WCHAR*>(dir->GetPath())) == 0 ||
                     (f.depth == 0 && MapFolderType(f.kind) == dir->GetFolderType()))
                id = f.id;
            else
                continue;
            added->Descr.Local = id;
            added->m_EntryID = f.entryId;
            return id == UNDEFINED_KEY ? MSG_INTERFACE_RET_FAILED : MSG_INTERFACE_RET_OK;
        }
        return MSG_INTERFACE_RET_FAILED;
    }
    switch (type) {
    case ITEM_TYPE_FOLDER:
    case ITEM_TYPE_MAIL:
    case ITEM_TYPE_TASK:
    case ITEM_TYPE_NOTE: {
        const mapi_TFolderInfo* record = FindFolder(added->Descr.Parent);
        // Mail, tasks, notes and subfolders need a parent record with an entry id. They cannot go
        // into contacts or calendar folders.
        if (!record || record->kind == MAPI_FOLDER_CONTACTS || record->kind == MAPI_FOLDER_CALENDAR ||
            record->entryId.isempty())
            return MSG_INTERFACE_RET_FAILED;
        // The record is copied because AddFolder appends to m_Folders, which may reallocate and
        // leave the pointer dangling.
        const mapi_TFolderInfo parent = *record;
        Ref<IMAPIFolder> folder;
        if (FAILED(OpenFolder(parent.entryId, true, folder.out())))
            return MSG_INTERFACE_RET_STORE_ERROR;
        if (type == ITEM_TYPE_MAIL)
            return AddMail(folder.get(), *added, data, MapFolderType(parent.kind));
        if (type == ITEM_TYPE_FOLDER)
            return AddFolder(folder.get(), *added, data);
        // Tasks and notes are written into the opened folder by PimCommandAdd.
        PIMLOG(2) << (type == ITEM_TYPE_TASK ? "Received Task" : "Received Note") << "\r\n";
        return PimCommandAdd(*added, data, folder.get());
    }
    // Contacts and calendar items are added with no folder handed over.
    case ITEM_TYPE_CONTACT:
        PIMLOG(2) << "Received Contact\r\n";
        return PimCommandAdd(*added, data, nullptr);
    case ITEM_TYPE_CALENDAR:
        PIMLOG(2) << "Received Calendar\r\n";
        return PimCommandAdd(*added, data, nullptr);
    case ITEM_TYPE_MEETING_REQUEST:
        PIMLOG(2) << "Received Meeting req\r\n";
        return AddMeetingRequest(*added, data);
    case ITEM_TYPE_MEETING_RESPONSE:
        PIMLOG(2) << "Received Meeting response\r\n";
        return AddMeetingResponse(*added, data);
    default:
        PIMLOG(0) << "CommandAdd: Unkown Item type\r\n";
        return MSG_INTERFACE_RET_FAILED;
    }
}

MSG_INTERFACE_RET_CODE CMapiImpl::AddFolder(IMAPIFolder* parent, MAPIItem& item, const CItemBase* data)
{
    const auto* dir = dynamic_cast<const CDirectory*>(data);
    const mapi_TFolderInfo* parentRecord = FindFolder(item.Descr.Parent);
    if (!dir || !parentRecord)
        return MSG_INTERFACE_RET_FAILED;
    const mapi_TFolderInfo parentInfo = *parentRecord;
    Ref<IMAPIFolder> folder;
    const CRMString& name = dir->GetName();
    // The name is tried as Unicode first.
    HRESULT hr = parent->CreateFolder(FOLDER_GENERIC, const_cast<WCHAR*>(static_cast<const WCHAR*>(name)), nullptr,
                                      nullptr, MAPI_UNICODE, folder.out());
    if (hr == MAPI_E_BAD_CHARWIDTH) {
        // If the store rejects the character width, the name is converted to ANSI, cut to 259
        // bytes, and passed through the wide pointer with flags 0, so the store reads it as narrow
        // text.
        std::string narrow = WideToAnsi(std::u16string_view(name, static_cast<size_t>(name.GetLength())));
        if (narrow.size() > 259)
            narrow.resize(259);
        hr = parent->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPWSTR>(narrow.data()), nullptr, nullptr, 0,
                                  folder.out());
    }
    if (FAILED(hr) || !folder)
        return MSG_INTERFACE_RET_STORE_ERROR;
    ULONG n = 0;
    Block<SPropValue> vals;
    // The folder must save and then yield exactly two values, the entry id first. On any failure,
    // the created folder is deleted when its entry id was read.
    if (FAILED(folder->SaveChanges(KEEP_OPEN_READWRITE)) ||
        FAILED(GetProps(folder.get(), Tags{PR_ENTRYID, PR_LAST_MODIFICATION_TIME}, &n, vals)) || n != 2 ||
        vals[0].ulPropTag != PR_ENTRYID) {
        // Undo the half-made folder.
        if (n >= 1 && vals.get() && vals[0].ulPropTag == PR_ENTRYID)
            parent->DeleteFolder(vals[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(vals[0].Value.bin.lpb), 0, nullptr,
                                 0);
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    mapi_TFolderInfo rec;
    // Depth is one below the parent. The path joins the parent's path with a backslash, so Inbox
    // and Work give Inbox\Work. The kind is inherited, so a subfolder of the inbox counts as inbox
    // kind.
    rec.depth = parentInfo.depth + 1;
    rec.name = name;
    rec.path = parentInfo.path + u"\\" + name;
    rec.kind = parentInfo.kind;
    rec.entryId = vals[0];
    rec.parentEntryId = parentInfo.entryId;
    rec.parentId = parentInfo.id;
    // The id is derived from the new entry id and the parent's id, and the same value goes into
    // the descriptor and the record.
    rec.id = MapiSubfolderId(rec.entryId, parentInfo.id);
    item.Descr.Local = rec.id;
    item.m_EntryID = rec.entryId;
    item.m_timestamp = StoreTimeT(&vals[1]);
    {
        // The new folder takes mail at once (no restart needed).
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        m_Folders.push_back(rec);
    }
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMapiImpl::SetFolder(IMAPIFolder* folder, CDBFTItem* item, const CItemBase* data)
{
    const auto* dir = dynamic_cast<const CDirectory*>(data);
    if (!folder || !dir)
        return MSG_INTERFACE_RET_FAILED;
    // Only the display name is written to the store. The path exists only in the adapter's list.
    SPropValue v = TextProp(PR_DISPLAY_NAME, dir->GetName());
    if (FAILED(folder->SetProps(1, &v, nullptr)) || FAILED(folder->SaveChanges(KEEP_OPEN_READWRITE)))
        return MSG_INTERFACE_RET_STORE_ERROR;
    UpdateMTime(folder, *item);
    // The list follows the new name (and so do the paths below it).
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    for (auto& f : m_Folders) {
        if (f.id != item->Descr.Local)
            continue;
        const CRMString oldPath = f.path;
        f.name = dir->GetName();
        // For example, renaming Inbox\Work to Jobs: cut is 5, so the path becomes Inbox\Jobs. A
        // child Inbox\Work\Old then becomes Inbox\Jobs plus \Old.
        const int cut = oldPath.ReverseFind(u'\\');
        f.path = cut >= 0 ? oldPath.Left(cut + 1) + f.name : f.name;
        // The trailing backslash keeps a sibling such as Inbox\Workshop from matching the renamed
        // folder's prefix.
        const CRMString prefix = oldPath + u"\\";
        for (auto& g : m_Folders)
            if (g.path.Left(prefix.GetLength()).Compare(static_cast<const WCHAR*>(prefix)) == 0)
                g.path = f.path + g.path.Mid(oldPath.GetLength());
        break;
    }
    return MSG_INTERFACE_RET_OK;
}

// ------------------------------------------------------------------ CommandUpdate

MSG_INTERFACE_RET_CODE CMapiImpl::CommandUpdate(CDBFTItem* item, const CItemBase* data)
{
    if (!item)
        return MSG_INTERFACE_RET_FAILED;
    if (item->Descr.Type == ITEM_TYPE_ACCOUNT) {
        CMAAccount copy;
        bool writeReply = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_accountLock);
            // Null data only resets the lock rules to 0. A CMAAccount replaces the account but
            // keeps the old local id when the new one is 0. Other data changes nothing, but the
            // watcher is still told.
            if (!data) {
                m_Account.SetLockRules(0);
            } else if (const auto* account = dynamic_cast<const CMAAccount*>(data)) {
                const uint64_t local = m_Account.GetLocal();
                m_Account = *account;
                if (m_Account.GetLocal() == 0)
                    m_Account.SetLocal(local);
            }
            // The reply address is written once the email is known and the flag is set. The write
            // happens outside the account lock, using the copy.
            writeReply = m_bReplyAddrMissing && !m_Account.GetEmail().IsEmpty();
            copy = m_Account;
        }
        if (writeReply)
            UpdateReplyAddr(copy.GetEmail());
        // The watcher is called with no adapter lock held, on a stack copy that lives only for
        // this call.
        if (m_pWatcher)
            m_pWatcher->OnAccountChanged(&copy);
        return MSG_INTERFACE_RET_OK;
    }
    if (item->Descr.Type == ITEM_TYPE_ATTACHMENT)
        return AttachmentArrived(item, data);
    // Items without a parent have nothing in the store to update and are answered OK.
    if (item->Descr.Parent == UNDEFINED_KEY)
        return MSG_INTERFACE_RET_OK;
    if (item->Descr.Type == ITEM_TYPE_CALENDAR || item->Descr.Type == ITEM_TYPE_CONTACT)
        return PimCommandUpdate(item, data);

    StoreLock store(this);
    // A folder update is a rename through SetFolder, looked up by the folder's own id, not its
    // parent.
    if (item->Descr.Type == ITEM_TYPE_FOLDER) {
        const mapi_TFolderInfo* record = FindFolder(item->Descr.Local);
        if (!record || record->entryId.isempty())
            return MSG_INTERFACE_RET_FAILED;
        Ref<IMAPIFolder> folder;
        if (FAILED(OpenFolder(record->entryId, true, folder.out())))
            return MSG_INTERFACE_RET_STORE_ERROR;
        return SetFolder(folder.get(), item, data);
    }
    const mapi_TFolderInfo* record = FindFolder(item->Descr.Parent);
    if (!record || record->entryId.isempty())
        return MSG_INTERFACE_RET_FAILED;
    const FOLDER_TYPE folderType = MapFolderType(record->kind);
    Ref<IMAPIFolder> folder;
    if (FAILED(OpenFolder(record->entryId, true, folder.out())))
        return MSG_INTERFACE_RET_STORE_ERROR;
    Ref<IMessage> message;
    MSG_INTERFACE_RET_CODE r = MSG_INTERFACE_RET_OK;
    const auto* known = dynamic_cast<const MAPIItem*>(item);
    // A known entry id opens the message directly. Without one, the message is found in its parent
    // folder by id.
    if (known && !known->m_EntryID.isempty()) {
        const HRESULT hr = OpenMessage(known->m_EntryID, true, message.out());
        if (FAILED(hr))
            r = hr == MAPI_E_NOT_FOUND ? MSG_INTERFACE_RET_NOT_FOUND : MSG_INTERFACE_RET_STORE_ERROR;
    } else {
        r = FindMessageById(folder.get(), folderType, item->Descr.Local, message.out());
    }
    if (r != MSG_INTERFACE_RET_OK)
        return r;
    ULONG n = 0;
    Block<SPropValue> vals;
    // The entry id is read from the opened message itself, so the SuppressScope covers the message
    // also when it was found by id rather than by a known entry id.
    if (FAILED(GetProps(message.get(), Tags{PR_ENTRYID}, &n, vals)) || n != 1 || vals[0].ulPropTag != PR_ENTRYID)
        return MSG_INTERFACE_RET_STORE_ERROR;
    SuppressScope suppress(this, mapi_TEntryid(vals[0]));
    if (item->Descr.Type == ITEM_TYPE_MAIL)
        r = SetMail(message.get(), *item, data, folderType, 0);
    else
        r = PimRewriteMessage(message.get(), item, data);
    // The modification time is refreshed only after a successful write.
    if (r == MSG_INTERFACE_RET_OK)
        UpdateMTime(message.get(), *item);
    return r;
}

// ------------------------------------------------------------------ CommandDelete

MSG_INTERFACE_RET_CODE CMapiImpl::CommandDelete(const CDBFTItem* item)
{
    if (!item)
        return MSG_INTERFACE_RET_FAILED;
    if (item->Descr.Parent == UNDEFINED_KEY)
        return MSG_INTERFACE_RET_OK;
    if (item->Descr.Type == ITEM_TYPE_CALENDAR || item->Descr.Type == ITEM_TYPE_CONTACT)
        return PimCommandDelete(item);
    StoreLock store(this);
    const mapi_TFolderInfo* found = FindFolder(item->Descr.Parent);
    if (!found || found->entryId.isempty())
        return MSG_INTERFACE_RET_FAILED;
    // The record is copied, so DeleteMessage gets a value that does not depend on m_Folders
    // staying unchanged.
    const mapi_TFolderInfo record = *found;
    Ref<IMAPIFolder> folder;
    if (FAILED(OpenFolder(record.entryId, true, folder.out())))
        return MSG_INTERFACE_RET_STORE_ERROR;
    // Folder deletes are answered OK without changing the store, after the parent folder has
    // opened.
    if (item->Descr.Type == ITEM_TYPE_FOLDER)
        return MSG_INTERFACE_RET_OK;
    return DeleteMessage(folder.get(), record, item);
}

MSG_INTERFACE_RET_CODE CMapiImpl::DeleteMessage(IMAPIFolder* folder, const mapi_TFolderInfo& record,
                                                const CDBFTItem* item)
{
    mapi_TEntryid entryId;
    if (const auto* m = dynamic_cast<const MAPIItem*>(item))
        entryId = m->m_EntryID;
    if (entryId.isempty()) {
        // With neither an entry id nor a local id there is nothing to find, and the delete counts
        // as done.
        if (item->Descr.Local == UNDEFINED_KEY)
            return MSG_INTERFACE_RET_OK;
        // A record of the engine's database: find the message by its id.
        Ref<IMessage> message;
        const MSG_INTERFACE_RET_CODE r =
            FindMessageById(folder, MapFolderType(record.kind), item->Descr.Local, message.out());
        if (r != MSG_INTERFACE_RET_OK)
            return r;
        ULONG n = 0;
        Block<SPropValue> vals;
        if (FAILED(GetProps(message.get(), Tags{PR_ENTRYID}, &n, vals)) || n != 1 || vals[0].ulPropTag != PR_ENTRYID)
            return MSG_INTERFACE_RET_STORE_ERROR;
        entryId = vals[0];
    }
    SuppressScope suppress(this, entryId);
    SBinary bin{entryId.size(), const_cast<BYTE*>(entryId.bytes())};
    ENTRYLIST list{1, &bin};
    HRESULT hr;
    // A meeting request in the inbox is deleted outright. Anything else is moved: from the Outbox
    // to Sent Items, from other folders to Deleted Items.
    if (item->Descr.Type == ITEM_TYPE_MEETING_REQUEST && record.kind == MAPI_FOLDER_INBOX) {
        hr = folder->DeleteMessages(&list, 0, nullptr, 0);
    } else {
        const mapi_TEntryid& targetId = record.kind == MAPI_FOLDER_OUTBOX ? m_SentId : m_DeletedId;
        Ref<IMAPIFolder> target;
        // When the target cannot be opened (an empty target id gives NOT_FOUND in OpenFolder), the
        // message is deleted instead of moved.
        if (SUCCEEDED(OpenFolder(targetId, true, target.out())))
            hr = folder->CopyMessages(&list, nullptr, target.get(), 0, nullptr, MESSAGE_MOVE);
        else
            hr = folder->DeleteMessages(&list, 0, nullptr, 0);
    }
    // A message already gone is reported as NOT_FOUND, apart from other store errors.
    if (hr == MAPI_E_NOT_FOUND)
        return MSG_INTERFACE_RET_NOT_FOUND;
    return FAILED(hr) ? MSG_INTERFACE_RET_STORE_ERROR : MSG_INTERFACE_RET_OK;
}

// ------------------------------------------------------------------ attachments asked for

MSG_INTERFACE_RET_CODE CMapiImpl::AttachmentArrived(CDBFTItem* item, const CItemBase* data)
{
    // Every path returns OK. Failures only skip the store write, and the pending download stays
    // listed only when the message itself was not found.
    StoreLock store(this);
    Ref<IMessage> message;
    if (GetMail(item->Descr.Parent, message.out(), nullptr) != MSG_INTERFACE_RET_OK)
        return MSG_INTERFACE_RET_OK;
    // The attachment's local id is its number within the message. The download leaves the pending
    // list before any write is tried.
    const ULONG number = static_cast<ULONG>(item->Descr.Local);
    RemoveDownload(item->Descr.Parent, item->Descr.Local);
    ULONG n = 0;
    Block<SPropValue> eid;
    if (FAILED(GetProps(message.get(), Tags{PR_ENTRYID}, &n, eid)) || n != 1 || eid[0].ulPropTag != PR_ENTRYID)
        return MSG_INTERFACE_RET_OK;
    SuppressScope suppress(this, mapi_TEntryid(eid[0]));
    Ref<IAttach> attach;
    if (FAILED(message->OpenAttach(number, nullptr, MAPI_MODIFY, attach.out())))
        return MSG_INTERFACE_RET_OK;
    bool stored = false;
    const auto* att = dynamic_cast<const CAttachment*>(data);
    if (att) {
        const unsigned flags = att->GetStateFlags();
        const bool failed = (flags & CAttachment::kErrDownload) != 0;
        // Nothing is stored when the download failed, or when bit 0x1 is set without bit 0x2.
        const bool restricted = (flags & 0x1) && !(flags & 0x2);
        CRMString name, mime;
        unsigned char* bytes = nullptr;
        unsigned int size = 0;
        if (!failed && !restricted && att->Get(name, mime, &bytes, &size) == MESSAGE_ITEM_RET_OK) {
            SPropValue method = LongProp(PR_ATTACH_METHOD, ATTACH_BY_VALUE);
            HRESULT commit = S_OK;
            // The attachment becomes by-value and its data is streamed in. A full medium is only
            // logged.
            if (SUCCEEDED(attach->SetProps(1, &method, nullptr)) &&
                WriteStream(attach.get(), PR_ATTACH_DATA_BIN, bytes, size, &commit)) {
                stored = true;
            } else if (commit == STG_E_MEDIUMFULL) {
                PIMLOG(0) << "IStream cannot store attachment.\r\n";
            }
        }
    }
    // This runs whether or not data was stored, so the attachment's request flag is always
    // cleared. A failed store leaves it marked as having no data.
    RemoveDownloadFlagAttacment(message.get(), attach.get(), number, stored);
    return MSG_INTERFACE_RET_OK;
}

bool CMapiImpl::RemoveDownloadFlagAttacment(IMessage* message, IAttach* attach, ULONG number, bool stored)
{
    // The attachment's status becomes 0 when its data was stored, and kAttNoData otherwise.
    SPropValue status = LongProp(PR_MSG_STATUS, stored ? 0 : kAttNoData);
    if (FAILED(attach->SetProps(1, &status, nullptr)))
        return false;
    std::vector<TAttacmentInfo> rows;
    if (!GetMailAttachments(message, rows))
        return false;
    bool anyRequested = false, anyMissing = false;
    for (const auto& r : rows) {
        // The attachment just handled is judged by stored, not by its row.
        if (r.number == number)
            continue;
        anyRequested |= (r.status & kAttRequested) != 0;
        anyMissing |= (r.status & kAttNoData) != 0;
    }
    ULONG n = 0;
    Block<SPropValue> vals;
    if (FAILED(GetProps(message, Tags{PR_MSG_STATUS}, &n, vals)) || n != 1)
        return false;
    ULONG msgStatus = PropLong(&vals[0]);
    const ULONG before = msgStatus;
    // The message's requested flag is cleared only when no other attachment is still requested.
    // The missing flag is cleared only when this one was stored and no other lacks data. For
    // example, if a second attachment still carries kAttRequested, the flag stays.
    if (!anyRequested)
        msgStatus &= ~kMsgAttachRequested;
    if (!anyMissing && stored)
        msgStatus &= ~kMsgAttachMissing;
    // The message is written only when a flag actually changed.
    if (msgStatus == before)
        return true;
    SPropValue v = LongProp(PR_MSG_STATUS, msgStatus);
    return SUCCEEDED(message->SetProps(1, &v, nullptr));
}

MSG_INTERFACE_RET_CODE CMapiImpl::GetMail(uint64_t id, IMessage** message, mapi_TFolderInfo* where)
{
    *message = nullptr;
    // Folders are tried in list order, each scanned in full by FindMessageById. The first hit
    // wins, and folders without an entry id or that fail to open are skipped.
    for (const auto& f : m_Folders) {
        if (f.entryId.isempty())
            continue;
        Ref<IMAPIFolder> folder;
        if (FAILED(OpenFolder(f.entryId, false, folder.out())))
            continue;
        if (FindMessageById(folder.get(), MapFolderType(f.kind), id, message) == MSG_INTERFACE_RET_OK) {
            if (where)
                *where = f;
            return MSG_INTERFACE_RET_OK;
        }
    }
    return MSG_INTERFACE_RET_NOT_FOUND;
}

// ------------------------------------------------------------------ chunked attachment reads

MSG_INTERFACE_RET_CODE CMapiImpl::GetItem(const CDBFTItem* attachment, const CDBFTItem* mail, unsigned char* buffer,
                                          unsigned int offset, unsigned int& length, int& last)
{
    // last is cleared first, so it reads 0 on every failure.
    last = 0;
    const auto* m = dynamic_cast<const MAPIItem*>(mail);
    if (!attachment || !m || !buffer || m->Descr.Type != ITEM_TYPE_MAIL || m->m_EntryID.isempty())
        return MSG_INTERFACE_RET_FAILED;
    StoreLock store(this);
    Ref<IMessage> message;
    if (FAILED(OpenMessage(m->m_EntryID, false, message.out())))
        return MSG_INTERFACE_RET_FAILED;
    std::vector<TAttacmentInfo> rows;
    if (!GetMailAttachments(message.get(), rows))
        return MSG_INTERFACE_RET_FAILED;
    const TAttacmentInfo* wanted = nullptr;
    // The engine's attachment id is matched against MapiAttachmentSendId of each attachment's
    // identity and number. The first match wins.
    for (const auto& r : rows)
        if (MapiAttachmentSendId(r.identity, r.number) == attachment->Descr.Local) {
            wanted = &r;
            break;
        }
    if (!wanted)
        return MSG_INTERFACE_RET_FAILED;
    Ref<IAttach> attach;
    Ref<IStream> stream;
    if (FAILED(message->OpenAttach(wanted->number, nullptr, 0, attach.out())) ||
        FAILED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, stream.outUnknown())))
        return MSG_INTERFACE_RET_FAILED;
    STATSTG stat{};
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)))
        return MSG_INTERFACE_RET_FAILED;
    const ULONGLONG size = stat.cbSize.QuadPart;
    // Reading at or past the end gives no bytes, with last set. For example, offset 100 on a
    // 100-byte stream.
    if (offset >= size) {
        length = 0;
        last = 1;
        return MSG_INTERFACE_RET_OK;
    }
    LARGE_INTEGER move{};
    move.QuadPart = offset;
    if (FAILED(stream->Seek(move, STREAM_SEEK_SET, nullptr)))
        return MSG_INTERFACE_RET_FAILED;
    // The read is clamped to what remains. For example, with size 100, offset 80 and length 50, it
    // asks for 20 bytes.
    const ULONG want = static_cast<ULONG>(std::min<ULONGLONG>(length, size - offset));
    ULONG got = 0;
    if (FAILED(stream->Read(buffer, want, &got)))
        return MSG_INTERFACE_RET_FAILED;
    length = got;
    // last is set once the bytes read reach the end. In the example, 80 + 20 = 100 ends the
    // stream, while a shorter read leaves last at 0.
    if (offset + static_cast<ULONGLONG>(got) >= size)
        last = 1;
    return MSG_INTERFACE_RET_OK;
}

// ------------------------------------------------------------------ ClearPersistentData

void CMapiImpl::ClearPersistentData(const CDBFTItem*)
{
    StoreLock store(this);
    // The store writes happen without the download lock: the notifications they
    // cause are delivered while the writer waits, and their handlers read the list.
    const std::vector<TDowloadInfo> pending = GetDownloads();
    // A whole-message download clears kMsgWholeRequested. An attachment download goes through
    // RemoveDownloadFlagAttacment with stored false, which marks the attachment as having no data.
    // Entries whose message cannot be found are skipped.
    for (const TDowloadInfo& d : pending) {
        Ref<IMessage> message;
        if (GetMail(d.message, message.out(), nullptr) != MSG_INTERFACE_RET_OK)
            continue;
        ULONG n = 0;
        Block<SPropValue> vals;
        if (FAILED(GetProps(message.get(), Tags{PR_ENTRYID, PR_MSG_STATUS}, &n, vals)) || n != 2 ||
            vals[0].ulPropTag != PR_ENTRYID)
            continue;
        SuppressScope suppress(this, mapi_TEntryid(vals[0]));
        if (d.attachment == UNDEFINED_KEY) {
            SPropValue v = LongProp(PR_MSG_STATUS, PropLong(&vals[1]) & ~kMsgWholeRequested);
            message->SetProps(1, &v, nullptr);
        } else {
            Ref<IAttach> attach;
            if (SUCCEEDED(message->OpenAttach(static_cast<ULONG>(d.attachment), nullptr, MAPI_MODIFY, attach.out())))
                RemoveDownloadFlagAttacment(message.get(), attach.get(), static_cast<ULONG>(d.attachment), false);
        }
    }
    // The list is emptied and the file rewritten even when some store writes failed or were
    // skipped.
    std::lock_guard<std::recursive_mutex> lock(m_downloadLock);
    m_Downloads.clear();
    DownloadsDBSave();
}

// ------------------------------------------------------------------ pending downloads

void CMapiImpl::AddDownload(uint64_t message, uint64_t attachment)
{
    // The pair is appended even when it is already listed; IsAlreadyDownloading is the check for
    // that. Each change is saved to the file at once.
    std::lock_guard<std::recursive_mutex> lock(m_downloadLock);
    m_Downloads.push_back(TDowloadInfo{message, attachment});
    DownloadsDBSave();
}

void CMapiImpl::RemoveDownload(uint64_t message, uint64_t attachment)
{
    // Only the first matching pair is removed, and the file is written only when something was
    // removed.
    std::lock_guard<std::recursive_mutex> lock(m_downloadLock);
    for (auto it = m_Downloads.begin(); it != m_Downloads.end(); ++it)
        if (it->message == message && it->attachment == attachment) {
            m_Downloads.erase(it);
            DownloadsDBSave();
            return;
        }
}

bool CMapiImpl::IsAlreadyDownloading(uint64_t message, uint64_t attachment)
{
    std::lock_guard<std::recursive_mutex> lock(m_downloadLock);
    for (const auto& d : m_Downloads)
        if (d.message == message && d.attachment == attachment)
            return true;
    return false;
}

std::vector<TDowloadInfo> CMapiImpl::GetDownloads()
{
    // Returns a copy, so callers such as ClearPersistentData can walk it without holding the
    // download lock.
    std::lock_guard<std::recursive_mutex> lock(m_downloadLock);
    return m_Downloads;
}

CRMString CMapiImpl::DownloadsPath() const
{
    return CRMString(m_szDataPath) + u"/" + AccountFolderName(m_AccountLocal.load()) + u"/downloads.bin";
}

// Reads m_Downloads without taking the lock itself; every shown caller already holds
// m_downloadLock.
bool CMapiImpl::DownloadsDBSave()
{
    const CRMString path = DownloadsPath();
    const int cut = path.ReverseFind(u'/');
    CRMFile::CreateDirectoryW(path.Left(cut));  // the account's folder, when missing
    std::vector<BYTE> data(kDownloadCountSize + kDownloadRecordSize * m_Downloads.size());
    // The count field stores the number of records minus one. Two downloads give 1 and a 36-byte
    // body; none give -1, written as four 0xFF bytes.
    const int32_t n = static_cast<int32_t>(m_Downloads.size()) - 1;
    for (size_t i = 0; i < 4; ++i)
        data[i] = static_cast<BYTE>(static_cast<uint32_t>(n) >> (8 * i));
    for (size_t i = 0; i < m_Downloads.size(); ++i) {
        PutU64(&data[kDownloadCountSize + i * kDownloadRecordSize], m_Downloads[i].message);
        PutU64(&data[kDownloadCountSize + i * kDownloadRecordSize + 8], m_Downloads[i].attachment);
    }
    CRMSafeFile file;
    // Success needs the open, a full-length write and the flush.
    const bool ok = file.Open(path, RM_FILE_PROXY_SAVE) &&
                    file.Write(data.data(), static_cast<unsigned>(data.size())) == data.size() && file.Flush();
    if (!ok)
        PIMLOG(0) << "Cannot save " << path << "\r\n";
    return ok;
}

void CMapiImpl::DownloadsDBLoad()
{
    // The list is emptied first, so a missing, short or unreadable file leaves no pending
    // downloads.
    m_Downloads.clear();
    CRMSafeFile file;
    if (!file.Open(DownloadsPath(), RM_FILE_PROXY_LOAD))
        return;
    const unsigned size = file.GetSize();
    std::vector<BYTE> data(size);
    if (size && file.Read(data.data(), size) != size)
        return;
    if (size < kDownloadCountSize) {
        PIMLOG(0) << "downloads.bin: no record count\r\n";
        return;
    }
    // The count is assembled little-endian and read as signed, so four 0xFF bytes give -1.
    const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
    // Whole records only: trailing bytes shorter than 16 are ignored. A 40-byte body holds 2
    // records.
    const size_t present = (size - kDownloadCountSize) / kDownloadRecordSize;
    size_t take = present;
    // A count below -1, or one claiming more records than present, is logged and all present
    // records are kept. For example, count 5 with 2 present keeps 2, while count 0 with 2 present
    // takes only the first.
    if (n < -1 || static_cast<int64_t>(n) + 1 > static_cast<int64_t>(present)) {
        PIMLOG(0) << "downloads.bin: count " << n << " does not match the " << static_cast<unsigned>(present)
                  << " records present; keeping those\r\n";
    } else {
        take = static_cast<size_t>(n + 1);
    }
    for (size_t i = 0; i < take; ++i) {
        const BYTE* p = &data[kDownloadCountSize + i * kDownloadRecordSize];
        m_Downloads.push_back(TDowloadInfo{GetU64(p), GetU64(p + 8)});
    }
}

// ------------------------------------------------------------------ self restart

void CMapiImpl::SelfRestart()
{
    PIMLOG(0) << "App. Self Restart by mapi failed\r\n";
    // After the log and a two-second wait, _exit ends the process with status 0 without running
    // atexit handlers or static destructors.
    SleepMs(2000);
    ::_exit(0);
}
