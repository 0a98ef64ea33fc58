// Sessions, stores, folders, messages and attachments.
#include "MessageStoreObjects.h"

#include <atomic>
#include <cstring>
#include <random>

#include "Platform/Clock.h"
#include "Platform/CodePage.h"
#include "Platform/DeviceRoot.h"
#include "Platform/WideChar.h"

namespace plat {
namespace mstore {

namespace {

using sql::Stmt;
using sql::Txn;

// Copies the raw bytes of an entry id into a buffer from MAPIAllocateBuffer and hands out its size
// and pointer. If the allocation fails, neither out parameter is written and the failure code is
// returned as is.
HRESULT CopyEntryId(const std::string& id, ULONG* cb, LPENTRYID* out)
{
    void* p = nullptr;
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(id.size()), &p);
    if (FAILED(hr))
        return hr;
    std::memcpy(p, id.data(), id.size());
    *cb = static_cast<ULONG>(id.size());
    *out = static_cast<LPENTRYID>(p);
    return S_OK;
}

// Upper-cases every UTF-16 unit of a copy taken by value, giving the key that folder names are
// compared by. For example, "Inbox" and "INBOX" both fold to "INBOX", so they count as the same
// name.
std::u16string Fold(std::u16string s)
{
    for (auto& c : s)
        c = ToUpper(c);
    return s;
}

// Builds one notification record. The source is the owning store's uid, and objType is MAPI_FOLDER
// for folders and MAPI_MESSAGE for every other kind. Entry ids are filled for the object and for
// each parent pointer given; a null parent leaves that field at its Change default.
Change MakeChange(StoreDb& db, ULONG event, const StoreDb::Obj& o, const StoreDb::Obj* parent,
                  const StoreDb::Obj* oldParent)
{
    Change c;
    c.source = db.StoreUid(o.store);
    c.event = event;
    c.objType = o.kind == kFolder ? MAPI_FOLDER : MAPI_MESSAGE;
    c.entryId = db.EntryIdOf(o);
    if (parent)
        c.parentId = db.EntryIdOf(*parent);
    if (oldParent)
        c.oldParentId = db.EntryIdOf(*oldParent);
    return c;
}

// Wraps a FILETIME count as a PT_SYSTIME value, kept in the integer slot of Value.
Value TimeValue(ULONGLONG ft)
{
    Value v;
    v.type = PT_SYSTIME;
    v.i = static_cast<int64_t>(ft);
    return v;
}

// Stores text as its UTF-16 bytes tagged PT_UNICODE, the form CreateFolder also decodes with
// BytesUtf16.
Value TextValue(const std::u16string& s)
{
    Value v;
    v.type = PT_UNICODE;
    v.bytes = Utf16Bytes(s);
    return v;
}

// Stores a number as PT_LONG in the integer slot; CreateFolder uses it for PR_FOLDER_TYPE.
Value LongValue(int64_t n)
{
    Value v;
    v.type = PT_LONG;
    v.i = n;
    return v;
}

// Resolves every entry id of a list to a message of `folder`; MAPI_E_NOT_FOUND when
// one is not there.
HRESULT MessagesOf(StoreDb& db, int64_t folder, LPENTRYLIST list, std::vector<StoreDb::Obj>* out)
{
    // A null list, or a nonzero count with no array, is rejected before any lookup. An empty list
    // yields S_OK and appends nothing.
    if (!list || (list->cValues && !list->lpbin))
        return MAPI_E_INVALID_PARAMETER;
    for (ULONG i = 0; i < list->cValues; ++i) {
        StoreDb::Obj o;
        // An id that resolves to a non-message, or to a message of another folder, counts as
        // missing. Entries resolved before the failing one are already in out when the error
        // returns.
        if (!db.FindByEntryId(list->lpbin[i].cb, list->lpbin[i].lpb, &o) || o.kind != kMessage ||
            o.parent != folder)
            return MAPI_E_NOT_FOUND;
        out->push_back(o);
    }
    return S_OK;
}

}  // namespace

// Shared QueryInterface: scans the listed IIDs and, on the first match, adds a reference and
// returns self. *ppv is cleared first, so a miss leaves it null alongside E_NOINTERFACE.
HRESULT QueryFor(IUnknown* self, REFIID riid, void** ppv,
                 std::initializer_list<const IID*> supported)
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    for (const IID* iid : supported) {
        if (riid == *iid) {
            self->AddRef();
            *ppv = self;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

// Wraps a loaded row in a new COM object chosen by kind (store, folder or message). Any other
// kind, such as kAttachment or kRecipient, gives MAPI_E_NOT_FOUND. objType is optional; unknown
// must be non-null, which every caller here checks first.
HRESULT OpenObject(const std::shared_ptr<StoreDb>& db, const StoreDb::Obj& o, ULONG* objType,
                   LPUNKNOWN* unknown)
{
    IUnknown* obj = nullptr;
    ULONG type = 0;
    switch (o.kind) {
    case kStore:
        // new(nothrow) turns an allocation failure into MAPI_E_NOT_ENOUGH_MEMORY instead of an
        // exception leaving a COM method.
        obj = new (std::nothrow) MsgStoreImpl(db, o.id);
        type = MAPI_STORE;
        break;
    case kFolder:
        obj = new (std::nothrow) FolderImpl(db, o.id);
        type = MAPI_FOLDER;
        break;
    case kMessage:
        obj = new (std::nothrow) MessageImpl(db, o.id);
        type = MAPI_MESSAGE;
        break;
    default:
        return MAPI_E_NOT_FOUND;
    }
    if (!obj)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    if (objType)
        *objType = type;
    *unknown = obj;
    return S_OK;
}

// ------------------------------------------------------------------ store

HRESULT MsgStoreImpl::QueryInterface(REFIID riid, void** ppv)
{
    return QueryFor(this, riid, ppv, {&IID_IUnknown, &IID_IMAPIProp, &IID_IMsgStore});
}

HRESULT MsgStoreImpl::Advise(ULONG cbEntryID, LPENTRYID, ULONG eventMask, IMAPIAdviseSink* sink,
                             ULONG* connection)
{
    if (!sink || !connection)
        return MAPI_E_INVALID_PARAMETER;
    // The argument check comes before CheckCall, so this refusal is returned even when CheckCall
    // would fail.
    if (cbEntryID)
        return MAPI_E_NO_SUPPORT;  // the whole store only
    HRESULT hr = CheckCall(MapiOp::Advise);
    if (FAILED(hr))
        return hr;
    std::string uid;
    int64_t seq = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
        StoreDb::Obj o;
        if (!m_db->LoadObj(m_obj, &o))
            return MAPI_E_OBJECT_DELETED;
        uid = m_db->StoreUid(o.store);
        // Records the changelog position at the moment of the call and passes it to AdviseStore.
        // ifnull makes an empty log start at 0.
        Stmt s(m_db->db, "SELECT ifnull(max(seq), 0) FROM changelog");
        if (s.Step() == SQLITE_ROW)
            seq = s.Int(0);
    }
    // AdviseStore is called after the lock scope has closed; only the uid and seq read under the
    // lock are passed on.
    return AdviseStore(m_db->path, uid, eventMask, sink, seq, connection);
}

HRESULT MsgStoreImpl::Unadvise(ULONG connection)
{
    HRESULT hr = CheckCall(MapiOp::Unadvise);
    if (FAILED(hr))
        return hr;
    return UnadviseStore(connection);
}

HRESULT MsgStoreImpl::OpenEntry(ULONG cbEntryID, LPENTRYID entryID, LPCIID, ULONG, ULONG* objType,
                                LPUNKNOWN* unknown)
{
    if (!unknown)
        return MAPI_E_INVALID_PARAMETER;
    *unknown = nullptr;
    HRESULT hr = CheckCall(MapiOp::OpenEntry);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
    StoreDb::Obj self;
    if (!m_db->LoadObj(m_obj, &self))
        return MAPI_E_OBJECT_DELETED;
    StoreDb::Obj o;
    if (!cbEntryID) {
        // No entry id: the store's root folder (its IPM subtree).
        Stmt s(m_db->db, "SELECT id FROM object WHERE parent = ?1 AND kind = 1 ORDER BY pos LIMIT 1");
        // Takes the folder child of the store object with the lowest pos, which is where
        // CreateMsgStore places the IPM_SUBTREE folder.
        s.Bind(1, m_obj);
        if (s.Step() != SQLITE_ROW || !m_db->LoadObj(s.Int(0), &o))
            return MAPI_E_NOT_FOUND;
    } else {
        std::string uid;
        uint32_t counter = 0;
        // Parsing comes first so that malformed bytes give MAPI_E_INVALID_ENTRYID rather than
        // NOT_FOUND. The parsed uid and counter are not used further.
        if (!StoreDb::ParseEntryId(cbEntryID, entryID, &uid, &counter))
            return MAPI_E_INVALID_ENTRYID;
        // Ids of other stores in the same database are refused, even though FindByEntryId can
        // resolve them.
        if (!m_db->FindByEntryId(cbEntryID, entryID, &o) || o.store != self.store)
            return MAPI_E_NOT_FOUND;
    }
    return OpenObject(m_db, o, objType, unknown);
}

HRESULT MsgStoreImpl::CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG,
                                      ULONG* result)
{
    if (!result || (cb1 && !id1) || (cb2 && !id2))
        return MAPI_E_INVALID_PARAMETER;
    HRESULT hr = CheckCall(MapiOp::CompareEntryIDs);
    if (FAILED(hr))
        return hr;
    *result = cb1 == cb2 && (cb1 == 0 || std::memcmp(id1, id2, cb1) == 0);
    return S_OK;
}

// ------------------------------------------------------------------ folder

HRESULT FolderImpl::QueryInterface(REFIID riid, void** ppv)
{
    return QueryFor(this, riid, ppv,
                    {&IID_IUnknown, &IID_IMAPIProp, &IID_IMAPIContainer, &IID_IMAPIFolder});
}

HRESULT FolderImpl::GetHierarchyTable(ULONG, IMAPITable** table)
{
    if (!table)
        return MAPI_E_INVALID_PARAMETER;
    *table = nullptr;
    HRESULT hr = CheckCall(MapiOp::GetHierarchyTable);
    if (FAILED(hr))
        return hr;
    // Immediate children only, also with CONVENIENT_DEPTH: callers walk the tree
    // themselves and would otherwise meet every deep folder twice.
    return NewTable(m_db, kHierarchyTable, m_obj, table);
}

HRESULT FolderImpl::GetContentsTable(ULONG, IMAPITable** table)
{
    if (!table)
        return MAPI_E_INVALID_PARAMETER;
    *table = nullptr;
    HRESULT hr = CheckCall(MapiOp::GetContentsTable);
    if (FAILED(hr))
        return hr;
    // The table lists this folder's messages. NewTable takes the database, the table kind and the
    // folder's object id.
    return NewTable(m_db, kContentsTable, m_obj, table);
}

HRESULT FolderImpl::CreateMessage(LPCIID, ULONG, IMessage** message)
{
    if (!message)
        return MAPI_E_INVALID_PARAMETER;
    *message = nullptr;
    HRESULT hr = CheckCall(MapiOp::CreateMessage);
    if (FAILED(hr))
        return hr;
    std::vector<Change> changes;
    int64_t id = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
        // The folder is looked up inside the write transaction: one lock round instead
        // of two, and no other process can delete it in between.
        Txn txn(m_db->db);
        if (!txn.Ok())
            return MAPI_E_CALL_FAILED;
        StoreDb::Obj self;
        if (!m_db->LoadObj(m_obj, &self))
            return MAPI_E_OBJECT_DELETED;
        // Creates the message row under this folder in the folder's store. Both the insert and the
        // reload below run inside the open transaction.
        id = m_db->InsertObject(self.store, kMessage, m_obj, true, 0);
        StoreDb::Obj o;
        if (!id || !m_db->LoadObj(id, &o))
            return MAPI_E_DISK_ERROR;
        // A single clock read feeds both timestamps, so a new message's creation and modification
        // times are equal.
        const ULONGLONG now = WallFileTime();
        if (!m_db->WriteProp(id, PROP_ID(PR_CREATION_TIME), TimeValue(now)) ||
            !m_db->WriteProp(id, PROP_ID(PR_LAST_MODIFICATION_TIME), TimeValue(now)))
            return MAPI_E_DISK_ERROR;
        changes.push_back(MakeChange(*m_db, fnevObjectCreated, o, &self, nullptr));
        // The change is logged inside the transaction, and Publish runs only after Commit
        // succeeds. No listener hears of a message whose transaction did not commit.
        if (!m_db->LogChanges(changes, m_session) || !txn.Commit())
            return MAPI_E_DISK_ERROR;
    }
    m_db->Publish(changes);
    auto* m = new (std::nothrow) MessageImpl(m_db, id);
    if (!m)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    *message = m;
    return S_OK;
}

HRESULT FolderImpl::CopyMessages(LPENTRYLIST msgList, LPCIID, void* destFolder, ULONG, void*,
                                 ULONG flags)
{
    // destFolder arrives untyped and must be a FolderImpl over this same StoreDb instance;
    // anything else, including a folder of another database, is rejected.
    auto* dest = dynamic_cast<FolderImpl*>(static_cast<IMAPIFolder*>(destFolder));
    if (!dest || dest->Db() != m_db)
        return MAPI_E_INVALID_PARAMETER;
    if (!msgList || (msgList->cValues && !msgList->lpbin))
        return MAPI_E_INVALID_PARAMETER;
    HRESULT hr = CheckFault(MapiOp::CopyMessages);
    if (FAILED(hr))
        return hr;
    std::vector<Change> changes;
    {
        std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
        SlowPoint(MapiOp::CopyMessages);
        // Every object is looked up inside the write transaction, so a message that
        // another process deletes meanwhile is reported missing, never "moved".
        Txn txn(m_db->db);
        if (!txn.Ok())
            return MAPI_E_CALL_FAILED;
        StoreDb::Obj self, target;
        if (!m_db->LoadObj(m_obj, &self) || !m_db->LoadObj(dest->ObjectId(), &target))
            return MAPI_E_OBJECT_DELETED;
        std::vector<StoreDb::Obj> msgs;
        if (FAILED(hr = MessagesOf(*m_db, m_obj, msgList, &msgs)))
            return hr;
        // A move within one store only rewrites parent and pos, so the row keeps its id and
        // counter. For example, moving a message from folder A to folder B gives it a new pos from
        // the store's NextPos and records one fnevObjectMoved with B as parent and A as old
        // parent.
        const bool move = (flags & MESSAGE_MOVE) != 0;
        for (const auto& m : msgs) {
            if (move && target.store == self.store) {
                // Moving a message into the folder it is already in does nothing and records no
                // change.
                if (target.id == self.id)
                    continue;  // already there
                int64_t pos = 0;
                Stmt s(m_db->db, "UPDATE object SET parent = ?1, pos = ?2 WHERE id = ?3");
                if (!m_db->NextPos(self.store, &pos))
                    return MAPI_E_DISK_ERROR;
                s.Bind(1, target.id).Bind(2, pos).Bind(3, m.id);
                if (!s.Run() || !m_db->Stamp(m.id))
                    return MAPI_E_DISK_ERROR;
                changes.push_back(MakeChange(*m_db, fnevObjectMoved, m, &target, &self));
                continue;
            }
            int64_t copy = 0;
            StoreDb::Obj c;
            // Copies, and moves to another store, duplicate the whole message subtree under the
            // target. On a move the copy is also stamped, the same as the in-store branch does.
            if (!m_db->CopyObjectTree(m.id, target.store, target.id, &copy) ||
                !m_db->LoadObj(copy, &c) || (move && !m_db->Stamp(copy)))
                return MAPI_E_DISK_ERROR;
            Change ch = MakeChange(*m_db, fnevObjectCopied, c, &target, &self);
            // oldId lets listeners tie the copy back to the message it came from.
            ch.oldId = m_db->EntryIdOf(m);
            changes.push_back(std::move(ch));
            if (move) {
                // Another store: the copy has that store's ids; the original goes.
                Stmt d(m_db->db, "DELETE FROM object WHERE id = ?1");
                d.Bind(1, m.id);
                if (!d.Run())
                    return MAPI_E_DISK_ERROR;
                // The deleted record names this folder as parent, following the copy record pushed
                // just before it.
                changes.push_back(MakeChange(*m_db, fnevObjectDeleted, m, &self, nullptr));
            }
        }
        // Every message in the list shares one transaction, one LogChanges and one Publish. An
        // error partway returns before Commit and Publish.
        if (!m_db->LogChanges(changes, m_session) || !txn.Commit())
            return MAPI_E_DISK_ERROR;
    }
    m_db->Publish(changes);
    return S_OK;
}

HRESULT FolderImpl::DeleteMessages(LPENTRYLIST msgList, ULONG, void*, ULONG)
{
    if (!msgList || (msgList->cValues && !msgList->lpbin))
        return MAPI_E_INVALID_PARAMETER;
    HRESULT hr = CheckFault(MapiOp::DeleteMessages);
    if (FAILED(hr))
        return hr;
    std::vector<Change> changes;
    {
        std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
        SlowPoint(MapiOp::DeleteMessages);
        Txn txn(m_db->db);  // (lookups inside it: see CopyMessages)
        if (!txn.Ok())
            return MAPI_E_CALL_FAILED;
        StoreDb::Obj self;
        if (!m_db->LoadObj(m_obj, &self))
            return MAPI_E_OBJECT_DELETED;
        std::vector<StoreDb::Obj> msgs;
        if (FAILED(hr = MessagesOf(*m_db, m_obj, msgList, &msgs)))
            return hr;
        for (const auto& m : msgs) {
            // The change is built before the DELETE, while the row can still be read to form its
            // entry id.
            changes.push_back(MakeChange(*m_db, fnevObjectDeleted, m, &self, nullptr));
            Stmt d(m_db->db, "DELETE FROM object WHERE id = ?1");
            d.Bind(1, m.id);
            if (!d.Run())
                return MAPI_E_DISK_ERROR;
        }
        if (!m_db->LogChanges(changes, m_session) || !txn.Commit())
            return MAPI_E_DISK_ERROR;
    }
    m_db->Publish(changes);
    return S_OK;
}

HRESULT FolderImpl::CreateFolder(ULONG folderType, LPWSTR folderName, LPWSTR, LPCIID, ULONG flags,
                                 IMAPIFolder** folder)
{
    if (!folder || !folderName)
        return MAPI_E_INVALID_PARAMETER;
    *folder = nullptr;
    HRESULT hr = CheckFault(MapiOp::CreateFolder);
    if (FAILED(hr))
        return hr;
    // Without MAPI_UNICODE the name is narrow text in the ANSI code page.
    const std::u16string name = (flags & MAPI_UNICODE)
                                    ? std::u16string(folderName)
                                    : AnsiToWide(reinterpret_cast<const char*>(folderName));
    // The emptiness check runs on the converted name, so narrow text that converts to nothing is
    // also refused.
    if (name.empty())
        return MAPI_E_INVALID_PARAMETER;
    std::vector<Change> changes;
    int64_t id = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
        SlowPoint(MapiOp::CreateFolder);
        // The sibling names are checked inside the write transaction, so two processes
        // creating the same name cannot both succeed.
        Txn txn(m_db->db);
        if (!txn.Ok())
            return MAPI_E_CALL_FAILED;
        StoreDb::Obj self;
        if (!m_db->LoadObj(m_obj, &self))
            return MAPI_E_OBJECT_DELETED;
        // Names are unique among siblings, compared without case.
        Stmt s(m_db->db, "SELECT o.id, p.type, coalesce(p.value, (SELECT b.value FROM bigvalue b"
                         " WHERE b.key = p.object * 65536 + p.id)) FROM object o"
                         " JOIN prop p ON p.object = o.id WHERE o.parent = ?1 AND o.kind = 1 AND p.id = ?2");
        s.Bind(1, m_obj).Bind(2, PROP_ID(PR_DISPLAY_NAME));
        const std::u16string folded = Fold(name);
        while (s.Step() == SQLITE_ROW) {
            // PT_STRING8 values are ANSI bytes and are widened; everything else is decoded as
            // UTF-16 before folding.
            std::u16string existing = static_cast<ULONG>(s.Int(1)) == PT_STRING8
                                          ? AnsiToWide(s.Blob(2))
                                          : BytesUtf16(s.Blob(2));
            if (Fold(existing) == folded) {
                // With OPEN_IF_EXISTS the existing folder is returned and nothing is written or
                // published. The transaction is left without Commit.
                if (!(flags & OPEN_IF_EXISTS))
                    return MAPI_E_COLLISION;
                auto* f = new (std::nothrow) FolderImpl(m_db, s.Int(0));
                if (!f)
                    return MAPI_E_NOT_ENOUGH_MEMORY;
                *folder = f;
                return S_OK;
            }
        }
        id = m_db->InsertObject(self.store, kFolder, m_obj, true, 0);
        StoreDb::Obj o;
        if (!id || !m_db->LoadObj(id, &o))
            return MAPI_E_DISK_ERROR;
        const ULONGLONG now = WallFileTime();
        // All four properties are written inside the transaction; a failure in any of them returns
        // before LogChanges and Commit.
        if (!m_db->WriteProp(id, PROP_ID(PR_DISPLAY_NAME), TextValue(name)) ||
            !m_db->WriteProp(id, PROP_ID(PR_FOLDER_TYPE), LongValue(folderType)) ||
            !m_db->WriteProp(id, PROP_ID(PR_CREATION_TIME), TimeValue(now)) ||
            !m_db->WriteProp(id, PROP_ID(PR_LAST_MODIFICATION_TIME), TimeValue(now)))
            return MAPI_E_DISK_ERROR;
        changes.push_back(MakeChange(*m_db, fnevObjectCreated, o, &self, nullptr));
        if (!m_db->LogChanges(changes, m_session) || !txn.Commit())
            return MAPI_E_DISK_ERROR;
    }
    m_db->Publish(changes);
    auto* f = new (std::nothrow) FolderImpl(m_db, id);
    if (!f)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    *folder = f;
    return S_OK;
}

HRESULT FolderImpl::DeleteFolder(ULONG cbEntryID, LPENTRYID entryID, ULONG, void*, ULONG)
{
    // The id must be exactly kEntryIdSize bytes. This is checked before CheckFault, so a bad size
    // is reported even when a fault is armed.
    if (!entryID || cbEntryID != kEntryIdSize)
        return MAPI_E_INVALID_ENTRYID;
    HRESULT hr = CheckFault(MapiOp::DeleteFolder);
    if (FAILED(hr))
        return hr;
    std::vector<Change> changes;
    {
        std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
        SlowPoint(MapiOp::DeleteFolder);
        Txn txn(m_db->db);  // (lookups inside it: see CopyMessages)
        if (!txn.Ok())
            return MAPI_E_CALL_FAILED;
        StoreDb::Obj self, o;
        if (!m_db->LoadObj(m_obj, &self))
            return MAPI_E_OBJECT_DELETED;
        // Only a folder whose direct parent is this folder can be deleted here; deeper descendants
        // give MAPI_E_NOT_FOUND.
        if (!m_db->FindByEntryId(cbEntryID, entryID, &o) || o.kind != kFolder || o.parent != m_obj)
            return MAPI_E_NOT_FOUND;
        changes.push_back(MakeChange(*m_db, fnevObjectDeleted, o, &self, nullptr));
        // Only the deleted folder itself gets a change record; the cascaded descendants get none.
        Stmt d(m_db->db, "DELETE FROM object WHERE id = ?1");  // the subtree cascades
        d.Bind(1, o.id);
        if (!d.Run() || !m_db->LogChanges(changes, m_session) || !txn.Commit())
            return MAPI_E_DISK_ERROR;
    }
    m_db->Publish(changes);
    return S_OK;
}

// ------------------------------------------------------------------ message

HRESULT MessageImpl::QueryInterface(REFIID riid, void** ppv)
{
    return QueryFor(this, riid, ppv, {&IID_IUnknown, &IID_IMAPIProp, &IID_IMessage});
}

HRESULT MessageImpl::GetAttachmentTable(ULONG, IMAPITable** table)
{
    if (!table)
        return MAPI_E_INVALID_PARAMETER;
    *table = nullptr;
    HRESULT hr = CheckCall(MapiOp::GetAttachmentTable);
    if (FAILED(hr))
        return hr;
    return NewTable(m_db, kAttachmentTable, m_obj, table);
}

HRESULT MessageImpl::GetRecipientTable(ULONG, IMAPITable** table)
{
    if (!table)
        return MAPI_E_INVALID_PARAMETER;
    *table = nullptr;
    HRESULT hr = CheckCall(MapiOp::GetRecipientTable);
    if (FAILED(hr))
        return hr;
    return NewTable(m_db, kRecipientTable, m_obj, table);
}

HRESULT MessageImpl::OpenAttach(ULONG attachNum, LPCIID, ULONG, IAttach** attach)
{
    if (!attach)
        return MAPI_E_INVALID_PARAMETER;
    *attach = nullptr;
    HRESULT hr = CheckCall(MapiOp::OpenAttach);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
    // Attachments are rows of kind 4 under the message, found by their num, which is the number
    // CreateAttach handed out.
    Stmt s(m_db->db, "SELECT id FROM object WHERE parent = ?1 AND kind = 4 AND num = ?2");
    s.Bind(1, m_obj).Bind(2, attachNum);
    if (s.Step() != SQLITE_ROW)
        return MAPI_E_NOT_FOUND;
    auto* a = new (std::nothrow) AttachImpl(m_db, s.Int(0));
    if (!a)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    *attach = a;
    return S_OK;
}

HRESULT MessageImpl::CreateAttach(LPCIID, ULONG, ULONG* attachNum, IAttach** attach)
{
    if (!attach)
        return MAPI_E_INVALID_PARAMETER;
    *attach = nullptr;
    HRESULT hr = CheckCall(MapiOp::CreateAttach);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
    Txn txn(m_db->db);  // (the message is looked up inside it: see CreateMessage)
    if (!txn.Ok())
        return MAPI_E_CALL_FAILED;
    StoreDb::Obj self;
    if (!m_db->LoadObj(m_obj, &self))
        return MAPI_E_OBJECT_DELETED;
    // Numbers come from a per-message counter, so a deleted number is never reused.
    // (A read and a plain update: see StoreDb::NextPos.)
    int64_t num = 0;
    {
        // next_child is read and then stored plus one, inside the transaction. For example,
        // next_child 3 gives the new attachment number 3 and leaves 4. If attachment 3 is later
        // deleted, the next one still gets 4.
        Stmt n(m_db->db, "SELECT next_child FROM object WHERE id = ?1");
        n.Bind(1, m_obj);
        if (n.Step() != SQLITE_ROW)
            return MAPI_E_DISK_ERROR;
        num = n.Int(0);
    }
    {
        Stmt u(m_db->db, "UPDATE object SET next_child = ?1 WHERE id = ?2");
        u.Bind(1, num + 1).Bind(2, m_obj);
        if (!u.Run())
            return MAPI_E_DISK_ERROR;
    }
    const int64_t id = m_db->InsertObject(self.store, kAttachment, m_obj, false, num);
    // Attachment creation commits without LogChanges or Publish, so it produces no change record.
    if (!id || !txn.Commit())
        return MAPI_E_DISK_ERROR;
    auto* a = new (std::nothrow) AttachImpl(m_db, id);
    if (!a)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    if (attachNum)
        *attachNum = static_cast<ULONG>(num);
    *attach = a;
    return S_OK;
}

HRESULT MessageImpl::DeleteAttach(ULONG attachNum, ULONG, void*, ULONG)
{
    HRESULT hr = CheckCall(MapiOp::DeleteAttach);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
    Txn txn(m_db->db);
    if (!txn.Ok())
        return MAPI_E_CALL_FAILED;
    Stmt d(m_db->db, "DELETE FROM object WHERE parent = ?1 AND kind = 4 AND num = ?2");
    d.Bind(1, m_obj).Bind(2, attachNum);
    if (!d.Run())
        return MAPI_E_DISK_ERROR;
    // Changes counts the rows hit by the DELETE. Zero means there is no attachment with that
    // number, and the transaction is left without Commit.
    if (m_db->db.Changes() == 0)
        return MAPI_E_NOT_FOUND;
    if (!txn.Commit())
        return MAPI_E_DISK_ERROR;
    return S_OK;
}

HRESULT MessageImpl::ModifyRecipients(ULONG flags, LPADRLIST mods)
{
    if (!mods)
        return MAPI_E_INVALID_PARAMETER;
    HRESULT hr = CheckFault(MapiOp::ModifyRecipients);
    if (FAILED(hr))
        return hr;
    // A limit of 0 means no limit, and the limit is checked only for MODRECIP_ADD calls.
    const ULONG limit = RecipientLimit();
    if (limit && (flags & MODRECIP_ADD) && mods->cEntries > limit)
        return MAPI_E_TOO_BIG;
    std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
    SlowPoint(MapiOp::ModifyRecipients);
    Txn txn(m_db->db);  // (the message is looked up inside it: see CopyMessages)
    if (!txn.Ok())
        return MAPI_E_CALL_FAILED;
    StoreDb::Obj self;
    if (!m_db->LoadObj(m_obj, &self))
        return MAPI_E_NOT_FOUND;
    // Finds PR_ROWID by its full tag and returns false when the entry has none.
    auto rowIdOf = [](const ADRENTRY& e, int64_t* rowId) {
        for (ULONG k = 0; k < e.cValues; ++k)
            if (e.rgPropVals && e.rgPropVals[k].ulPropTag == PR_ROWID) {
                *rowId = e.rgPropVals[k].Value.l;
                return true;
            }
        return false;
    };
    // PR_ROWID is skipped by id because the row id is the recipient's num, not a stored property.
    // Values that ToValue cannot convert are skipped without error.
    auto writeProps = [&](int64_t recip, const ADRENTRY& e) {
        for (ULONG k = 0; k < e.cValues; ++k) {
            const SPropValue& pv = e.rgPropVals[k];
            if (PROP_ID(pv.ulPropTag) == PROP_ID(PR_ROWID))
                continue;
            Value v;
            if (ToValue(pv, &v) && !m_db->WriteProp(recip, PROP_ID(pv.ulPropTag), v))
                return false;
        }
        return true;
    };
    auto removeRow = [&](int64_t rowId) {
        // Recipients are rows of kind 3 under this message, identified by num, which holds the row
        // id.
        Stmt d(m_db->db, "DELETE FROM object WHERE parent = ?1 AND kind = 3 AND num = ?2");
        d.Bind(1, m_obj).Bind(2, rowId);
        return d.Run();
    };
    // With no flags the list replaces all recipients: every existing row is deleted, then each
    // entry is added with a fresh row id.
    if (flags == 0) {
        Stmt d(m_db->db, "DELETE FROM object WHERE parent = ?1 AND kind = 3");
        d.Bind(1, m_obj);
        if (!d.Run())
            return MAPI_E_DISK_ERROR;
    }
    for (ULONG i = 0; i < mods->cEntries; ++i) {
        const ADRENTRY& e = mods->aEntries[i];
        if (e.cValues && !e.rgPropVals)
            return MAPI_E_INVALID_PARAMETER;
        int64_t rowId = 0;
        // Removal takes precedence over the other flags; entries without PR_ROWID are skipped.
        if (flags & MODRECIP_REMOVE) {
            if (rowIdOf(e, &rowId) && !removeRow(rowId))
                return MAPI_E_DISK_ERROR;
            continue;
        }
        // A modify deletes the row and re-creates it under the same row id, so only the properties
        // in the entry survive.
        if (flags & MODRECIP_MODIFY) {
            if (!rowIdOf(e, &rowId))
                return MAPI_E_INVALID_PARAMETER;
            if (!removeRow(rowId))
                return MAPI_E_DISK_ERROR;
        } else {
            // Row ids come from a per-message counter (never below the rows there,
            // which covers databases written before the counter existed), so an id is
            // not handed out again after its row was removed.
            Stmt n(m_db->db, "SELECT max(next_row, (SELECT ifnull(max(num), -1) + 1 FROM object"
                             " WHERE parent = ?1 AND kind = 3)) FROM object WHERE id = ?1");
            // For example, if next_row is 0 but rows 0 to 4 exist, max(0, 4 + 1) gives 5. The new
            // row gets 5 and next_row becomes 6.
            n.Bind(1, m_obj);
            if (n.Step() != SQLITE_ROW)
                return MAPI_E_DISK_ERROR;
            rowId = n.Int(0);
            Stmt u(m_db->db, "UPDATE object SET next_row = ?1 WHERE id = ?2");
            u.Bind(1, rowId + 1).Bind(2, m_obj);
            if (!u.Run())
                return MAPI_E_DISK_ERROR;
        }
        // Each recipient is a new object row in the message's store, carrying the row id as num.
        const int64_t recip = m_db->InsertObject(self.store, kRecipient, m_obj, false, rowId);
        if (!recip || !writeProps(recip, e))
            return MAPI_E_DISK_ERROR;
    }
    if (!txn.Commit())
        return MAPI_E_DISK_ERROR;
    return S_OK;
}

HRESULT MessageImpl::SubmitMessage(ULONG)
{
    HRESULT hr = CheckCall(MapiOp::SubmitMessage);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
    // Only a row of kind 2 with this id is marked. Zero changed rows is reported as the message
    // being gone.
    Stmt s(m_db->db, "UPDATE object SET submitted = 1 WHERE id = ?1 AND kind = 2");
    s.Bind(1, m_obj);
    if (!s.Run())
        return MAPI_E_DISK_ERROR;
    return m_db->db.Changes() ? S_OK : MAPI_E_OBJECT_DELETED;
}

HRESULT AttachImpl::QueryInterface(REFIID riid, void** ppv)
{
    return QueryFor(this, riid, ppv, {&IID_IUnknown, &IID_IMAPIProp, &IID_IAttachment});
}

// ------------------------------------------------------------------ session

class SessionImpl : public ComObject<IMAPISession> {
public:
    // Holds the StoreDb from logon; every store, folder and message opened through the session
    // shares this pointer, which is what CopyMessages compares.
    explicit SessionImpl(std::shared_ptr<StoreDb> db) : m_db(std::move(db)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryFor(this, riid, ppv, {&IID_IUnknown, &IID_IMAPISession});
    }

    HRESULT GetMsgStoresTable(ULONG, IMAPITable** table) override
    {
        if (!table)
            return MAPI_E_INVALID_PARAMETER;
        *table = nullptr;
        HRESULT hr = CheckCall(MapiOp::GetMsgStoresTable);
        if (FAILED(hr))
            return hr;
        return NewTable(m_db, kStoresTable, 0, table);
    }

    HRESULT OpenMsgStore(ULONG, ULONG cbEntryID, LPENTRYID entryID, LPCIID, ULONG,
                         IMsgStore** store) override
    {
        if (!store)
            return MAPI_E_INVALID_PARAMETER;
        *store = nullptr;
        HRESULT hr = CheckCall(MapiOp::OpenMsgStore);
        if (FAILED(hr))
            return hr;
        std::string uid;
        uint32_t counter = 0;
        // Store entry ids carry counter 0, and any other counter is refused here before the
        // database is touched.
        if (!StoreDb::ParseEntryId(cbEntryID, entryID, &uid, &counter) || counter != 0)
            return MAPI_E_INVALID_ENTRYID;
        std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
        StoreDb::Obj o;
        // The id must resolve to a store row; ids of folders or messages give MAPI_E_NOT_FOUND.
        if (!m_db->FindByEntryId(cbEntryID, entryID, &o) || o.kind != kStore)
            return MAPI_E_NOT_FOUND;
        auto* s = new (std::nothrow) MsgStoreImpl(m_db, o.id);
        if (!s)
            return MAPI_E_NOT_ENOUGH_MEMORY;
        *store = s;
        return S_OK;
    }

    HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID entryID, LPCIID, ULONG, ULONG* objType,
                      LPUNKNOWN* unknown) override
    {
        if (!unknown)
            return MAPI_E_INVALID_PARAMETER;
        *unknown = nullptr;
        HRESULT hr = CheckCall(MapiOp::OpenEntry);
        if (FAILED(hr))
            return hr;
        std::string uid;
        uint32_t counter = 0;
        if (!StoreDb::ParseEntryId(cbEntryID, entryID, &uid, &counter))
            return MAPI_E_INVALID_ENTRYID;
        std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
        StoreDb::Obj o;
        if (!m_db->FindByEntryId(cbEntryID, entryID, &o))
            return MAPI_E_NOT_FOUND;
        // Unlike MsgStoreImpl::OpenEntry, any store in the database may be reached, and the opened
        // object's kind decides the returned type.
        return OpenObject(m_db, o, objType, unknown);
    }

    HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG,
                            ULONG* result) override
    {
        if (!result || (cb1 && !id1) || (cb2 && !id2))
            return MAPI_E_INVALID_PARAMETER;
        HRESULT hr = CheckCall(MapiOp::CompareEntryIDs);
        if (FAILED(hr))
            return hr;
        *result = cb1 == cb2 && (cb1 == 0 || std::memcmp(id1, id2, cb1) == 0);
        return S_OK;
    }

    // Logoff only runs CheckCall; m_db stays held by the session object.
    HRESULT Logoff(ULONG, ULONG, ULONG) override { return CheckCall(MapiOp::Logoff); }

    HRESULT CreateMsgStore(LPCWSTR displayName, ULONG* cbEntryID, LPENTRYID* entryID) override
    {
        if (!displayName || !cbEntryID || !entryID)
            return MAPI_E_INVALID_PARAMETER;
        *cbEntryID = 0;
        *entryID = nullptr;
        HRESULT hr = CheckCall(MapiOp::CreateMsgStore);
        if (FAILED(hr))
            return hr;
        // Fills a random uid of kUidSize bytes four at a time, low byte first. For example, r =
        // 0x11223344 writes 44 33 22 11. kUidSize must be a multiple of 4 for the loop to stay
        // within the string.
        std::string uid(kUidSize, '\0');
        std::random_device rd;
        for (size_t i = 0; i < kUidSize; i += 4) {
            const uint32_t r = rd();
            for (size_t k = 0; k < 4; ++k)
                uid[i + k] = static_cast<char>((r >> (8 * k)) & 0xFF);
        }
        std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
        Txn txn(m_db->db);
        if (!txn.Ok())
            return MAPI_E_CALL_FAILED;
        Stmt s(m_db->db, "INSERT INTO store(uid, next_counter, next_named, next_pos)"
                         " VALUES(?1, 1, ?2, 0)");
        // A new store starts with next_counter 1, next_named at kFirstNamedPropId and next_pos 0.
        s.BindBlob(1, uid).Bind(2, kFirstNamedPropId);
        if (!s.Run())
            return MAPI_E_DISK_ERROR;
        const int64_t store = m_db->db.LastInsertId();
        // The store object carries counter 0, outside the range of its folders and
        // messages.
        Stmt o(m_db->db, "INSERT INTO object(store, kind, parent, counter) VALUES(?1, 0, NULL, 0)");
        o.Bind(1, store);
        if (!o.Run())
            return MAPI_E_DISK_ERROR;
        const int64_t storeObj = m_db->db.LastInsertId();
        // The root folder is the store object's first folder child, which MsgStoreImpl::OpenEntry
        // returns for an empty entry id.
        const int64_t root = m_db->InsertObject(store, kFolder, storeObj, true, 0);
        StoreDb::Obj rootObj;
        if (!root || !m_db->LoadObj(root, &rootObj))
            return MAPI_E_DISK_ERROR;
        const ULONGLONG now = WallFileTime();
        Value rootId;
        rootId.type = PT_BINARY;
        // The store records its root folder's entry id as PR_IPM_SUBTREE_ENTRYID.
        rootId.bytes = m_db->EntryIdOf(rootObj);
        if (!m_db->WriteProp(storeObj, PROP_ID(PR_DISPLAY_NAME), TextValue(displayName)) ||
            !m_db->WriteProp(storeObj, PROP_ID(PR_IPM_SUBTREE_ENTRYID), rootId) ||
            !m_db->WriteProp(root, PROP_ID(PR_DISPLAY_NAME), TextValue(u"IPM_SUBTREE")) ||
            !m_db->WriteProp(root, PROP_ID(PR_FOLDER_TYPE), LongValue(FOLDER_ROOT)) ||
            !m_db->WriteProp(root, PROP_ID(PR_CREATION_TIME), TimeValue(now)) ||
            !m_db->WriteProp(root, PROP_ID(PR_LAST_MODIFICATION_TIME), TimeValue(now)) ||
            !txn.Commit())
            return MAPI_E_DISK_ERROR;
        // Returns the store's id built with counter 0, the form OpenMsgStore and DeleteMsgStore
        // accept.
        return CopyEntryId(StoreDb::MakeEntryId(uid, 0), cbEntryID, entryID);
    }

    HRESULT DeleteMsgStore(ULONG cbEntryID, LPENTRYID entryID) override
    {
        std::string uid;
        uint32_t counter = 0;
        // The id is validated before CheckCall. Deletion writes no changelog entry and publishes
        // nothing.
        if (!StoreDb::ParseEntryId(cbEntryID, entryID, &uid, &counter) || counter != 0)
            return MAPI_E_INVALID_ENTRYID;
        HRESULT hr = CheckCall(MapiOp::DeleteMsgStore);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
        Stmt d(m_db->db, "DELETE FROM store WHERE uid = ?1");  // objects and names cascade
        d.BindBlob(1, uid);
        if (!d.Run())
            return MAPI_E_DISK_ERROR;
        // Zero deleted rows means no store has that uid.
        return m_db->db.Changes() ? S_OK : MAPI_E_NOT_FOUND;
    }

    HRESULT OpenAddressBook(ULONG, LPCIID iid, ULONG, LPADRBOOK* book) override
    {
        if (!book)
            return MAPI_E_INVALID_PARAMETER;
        *book = nullptr;
        // A null iid is accepted; otherwise only IID_IAddrBook or IID_IUnknown is allowed.
        if (iid && !(*iid == IID_IAddrBook) && !(*iid == IID_IUnknown))
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        HRESULT hr = CheckCall(MapiOp::OpenAddressBook);
        if (FAILED(hr))
            return hr;
        return NewAddressBook(m_db, book);
    }

    HRESULT CreateAddressBookEntry(LPCWSTR displayName, LPCWSTR addrType, LPCWSTR address,
                                   ULONG cProxies, LPCWSTR* proxies, ULONG* cbEntryID,
                                   LPENTRYID* entryID) override
    {
        HRESULT hr = CheckCall(MapiOp::CreateAddressBookEntry);
        if (FAILED(hr))
            return hr;
        return CreateAbEntry(*m_db, displayName, addrType, address, cProxies, proxies, cbEntryID,
                             entryID);
    }

    // Gives the write-batch helpers below access to the session's database.
    StoreDb& Db() const { return *m_db; }

private:
    std::shared_ptr<StoreDb> m_db;
};

namespace {
// Counts outstanding MAPIInitialize calls; MAPILogonEx refuses to run while it is zero.
std::atomic<int> g_initCount{0};
}  // namespace

}  // namespace mstore

HRESULT MAPIInitialize(void*)
{
    HRESULT hr = mstore::CheckCall(MapiOp::Initialize);
    if (FAILED(hr))
        return hr;
    // Each successful call adds one, and each MAPIUninitialize removes one, never going below
    // zero.
    ++mstore::g_initCount;
    return S_OK;
}

void MAPIUninitialize()
{
    if (mstore::g_initCount > 0)
        --mstore::g_initCount;
}

HRESULT MAPILogonEx(ULONG, LPWSTR, LPWSTR, FLAGS, IMAPISession** session)
{
    if (!session)
        return MAPI_E_INVALID_PARAMETER;
    *session = nullptr;
    // Logon needs at least one MAPIInitialize not yet matched by MAPIUninitialize.
    if (mstore::g_initCount <= 0)
        return MAPI_E_NOT_INITIALIZED;
    HRESULT hr = mstore::CheckCall(MapiOp::Logon);
    if (FAILED(hr))
        return hr;
    // StoreDb::Open reports its failure code through hr, which is returned unchanged when no
    // database comes back.
    auto db = mstore::StoreDb::Open(DeviceRoot() + "/" + kMessageStoreFileName, &hr);
    if (!db)
        return hr;
    auto* s = new (std::nothrow) mstore::SessionImpl(std::move(db));
    if (!s)
        return MAPI_E_NOT_ENOUGH_MEMORY;
    *session = s;
    return S_OK;
}

HRESULT HrBeginWriteBatch(IMAPISession* session)
{
    // Only sessions from MAPILogonEx qualify; any other IMAPISession gives
    // MAPI_E_INVALID_PARAMETER.
    auto* s = dynamic_cast<mstore::SessionImpl*>(session);
    if (!s)
        return MAPI_E_INVALID_PARAMETER;
    return mstore::BeginBatch(s->Db());
}

HRESULT HrEndWriteBatch(IMAPISession* session, BOOL commit, BOOL durable)
{
    auto* s = dynamic_cast<mstore::SessionImpl*>(session);
    if (!s)
        return MAPI_E_INVALID_PARAMETER;
    // The BOOL flags are turned into bool by comparing with FALSE, so any nonzero value counts as
    // true.
    return mstore::EndBatch(s->Db(), commit != FALSE, durable != FALSE);
}

}  // namespace plat
