// Properties of store objects: reading (with computed identity properties), writing,
// deleting, saving, streams and named properties.
#include <algorithm>
#include <cstring>
#include <map>

#include "MessageStoreObjects.h"

namespace plat {
namespace mstore {

namespace {

using sql::Stmt;
using sql::Txn;

// Ids the system uses with fixed numbers inside the named range; never handed out to
// a named property.
constexpr ULONG kReservedNamedIds[] = {0x800F, 0x8106, 0x8107, 0x8112, 0x8113,
                                       0x8118, 0x8119, 0x811A, 0x811B};

// Linear search of the reserved list; GetIDsFromNames skips every id for which this returns true
// when it hands out a new named id.
bool IsReservedNamedId(ULONG id)
{
    return std::find(std::begin(kReservedNamedIds), std::end(kReservedNamedIds), id) !=
           std::end(kReservedNamedIds);
}

// Properties the store computes; they cannot be written.
bool IsComputed(ULONG propId)
{
    // SetProps and DeleteProps refuse these ids with MAPI_E_NO_ACCESS, and FillProps never reads
    // them from stored values. PR_ATTACH_SIZE is not listed, so a caller can write it and have it
    // stored.
    switch (propId) {
    case PROP_ID(PR_ENTRYID):
    case PROP_ID(PR_INSTANCE_KEY):
    case PROP_ID(PR_RECORD_KEY):
    case PROP_ID(PR_PARENT_ENTRYID):
    case PROP_ID(PR_STORE_ENTRYID):
    case PROP_ID(PR_OBJECT_TYPE):
    case PROP_ID(PR_SUBFOLDERS):
    case PROP_ID(PR_CONTENT_COUNT):
    case PROP_ID(PR_ROWID):
    case PROP_ID(PR_ATTACH_NUM):
        return true;
    default:
        return false;
    }
}

// Every kind not listed, kAttachment included, maps to MAPI_ATTACH.
ULONG ObjTypeOf(int kind)
{
    switch (kind) {
    case kStore:
        return MAPI_STORE;
    case kFolder:
        return MAPI_FOLDER;
    case kMessage:
        return MAPI_MESSAGE;
    case kRecipient:
        return MAPI_MAILUSER;
    default:
        return MAPI_ATTACH;
    }
}

Value Binary(const std::string& b)
{
    Value v;
    v.type = PT_BINARY;
    v.bytes = b;
    return v;
}

// The type defaults to PT_LONG; PR_SUBFOLDERS passes PT_BOOLEAN and uses the same integer field.
Value Long(int64_t n, ULONG type = PT_LONG)
{
    Value v;
    v.type = type;
    v.i = n;
    return v;
}

// A computed property of o, when propId names one that applies to o's kind.
bool Computed(StoreDb& db, RowContext& ctx, const StoreDb::Obj& o, ULONG propId,
              const std::map<ULONG, Value>& stored, Value* v)
{
    // Returns false when the property does not apply to o's kind; FillProps then falls back to the
    // stored value, but only for ids that IsComputed does not list.
    switch (propId) {
    case PROP_ID(PR_ENTRYID):
    case PROP_ID(PR_INSTANCE_KEY):
    case PROP_ID(PR_RECORD_KEY): {
        // For an object with a counter all three keys are its entry id, except the store's record
        // key, which is the store uid.
        if (o.hasCounter) {
            if (propId == PROP_ID(PR_RECORD_KEY) && o.kind == kStore)
                *v = Binary(db.StoreUid(o.store));
            else
                *v = Binary(ctx.EntryId(db, o));
            return true;
        }
        // Without a counter only PR_INSTANCE_KEY exists. It is eight bytes of the row id, least
        // significant first, so id 0x0102 gives the bytes 02 01 00 00 00 00 00 00.
        if (propId != PROP_ID(PR_INSTANCE_KEY))
            return false;
        std::string key(8, '\0');
        for (int i = 0; i < 8; ++i)
            key[i] = static_cast<char>((static_cast<uint64_t>(o.id) >> (8 * i)) & 0xFF);
        *v = Binary(key);
        return true;
    }
    case PROP_ID(PR_PARENT_ENTRYID): {
        if (o.kind != kFolder && o.kind != kMessage)
            return false;
        // Parent entry ids are cached in the RowContext by parent row id, so the parent row is
        // loaded once per context. An empty cached string records a parent that is not a folder or
        // has no entry id, and makes this return false.
        auto it = ctx.parentIds.find(o.parent);
        if (it == ctx.parentIds.end()) {
            StoreDb::Obj p;
            std::string id;
            if (db.LoadObj(o.parent, &p) && p.kind == kFolder)
                id = ctx.EntryId(db, p);
            it = ctx.parentIds.emplace(o.parent, id).first;
        }
        if (it->second.empty())
            return false;
        *v = Binary(it->second);
        return true;
    }
    // Built from the store uid with counter 0, for an object of any kind.
    case PROP_ID(PR_STORE_ENTRYID):
        *v = Binary(StoreDb::MakeEntryId(db.StoreUid(o.store), 0));
        return true;
    case PROP_ID(PR_OBJECT_TYPE):
        *v = Long(ObjTypeOf(o.kind));
        return true;
    case PROP_ID(PR_SUBFOLDERS): {
        if (o.kind != kFolder)
            return false;
        // EXISTS yields 0 or 1 for rows whose kind column is 1. A failed step counts as false.
        Stmt s(db.db, "SELECT EXISTS(SELECT 1 FROM object WHERE parent = ?1 AND kind = 1)");
        s.Bind(1, o.id);
        *v = Long(s.Step() == SQLITE_ROW && s.Int(0), PT_BOOLEAN);
        return true;
    }
    case PROP_ID(PR_CONTENT_COUNT): {
        if (o.kind != kFolder)
            return false;
        // Counts the child rows whose kind column is 2; a failed step gives 0.
        Stmt s(db.db, "SELECT count(*) FROM object WHERE parent = ?1 AND kind = 2");
        s.Bind(1, o.id);
        *v = Long(s.Step() == SQLITE_ROW ? s.Int(0) : 0);
        return true;
    }
    // Recipients and attachments expose their per-parent number o.num, each under its own
    // property.
    case PROP_ID(PR_ROWID):
        if (o.kind != kRecipient)
            return false;
        *v = Long(o.num);
        return true;
    case PROP_ID(PR_ATTACH_NUM):
        if (o.kind != kAttachment)
            return false;
        *v = Long(o.num);
        return true;
    case PROP_ID(PR_ATTACH_SIZE): {
        // A written size is kept as written (restricted attachments have no data);
        // otherwise it is the size of the data.
        if (o.kind != kAttachment || stored.count(propId))
            return false;
        // Only the length field of the stored data value is used. StoredIdsFor adds the data id
        // and marks it as lengthOnly when the size was asked for without the data.
        auto data = stored.find(PROP_ID(PR_ATTACH_DATA_BIN));
        if (data == stored.end())
            return false;
        *v = Long(static_cast<int64_t>(data->second.length));
        return true;
    }
    default:
        return false;
    }
}

// Allocates nothing when the caller passed no out pointer or there were no problems, so *out keeps
// the nullptr that the calling method set. The buffer holds the header plus n entries, for example
// offsetof(aProblem) + 2 * sizeof(SPropProblem) for two problems, and the caller frees it with
// MAPIFreeBuffer.
HRESULT MakeProblems(const std::vector<SPropProblem>& probs, LPSPropProblemArray* out)
{
    if (!out || probs.empty())
        return S_OK;
    void* p = nullptr;
    const ULONG n = static_cast<ULONG>(probs.size());
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(offsetof(SPropProblemArray, aProblem) +
                                                       sizeof(SPropProblem) * n),
                                    &p);
    if (FAILED(hr))
        return hr;
    auto arr = static_cast<LPSPropProblemArray>(p);
    arr->cProblem = n;
    for (ULONG i = 0; i < n; ++i)
        arr->aProblem[i] = probs[i];
    *out = arr;
    return S_OK;
}

}  // namespace

// Caches store uids per store for the life of the context. An object without a counter, or a store
// uid whose size is not kUidSize, gives an empty string.
std::string RowContext::EntryId(StoreDb& db, const StoreDb::Obj& o)
{
    if (!o.hasCounter)
        return std::string();
    auto it = storeUids.find(o.store);
    if (it == storeUids.end())
        it = storeUids.emplace(o.store, db.StoreUid(o.store)).first;
    return it->second.size() == kUidSize ? StoreDb::MakeEntryId(it->second, o.counter)
                                         : std::string();
}

// Turns the wanted tags into distinct stored ids and drops computed ones. For example, want
// {PR_ATTACH_SIZE} gives the ids {size id, data id} and *lengthOnly = data id. The size id is
// kept, so that Computed can tell a written size from one derived from the data.
std::vector<ULONG> StoredIdsFor(const std::vector<ULONG>& want, ULONG* lengthOnly)
{
    std::vector<ULONG> ids;
    bool size = false, data = false;
    for (ULONG tag : want) {
        const ULONG id = PROP_ID(tag);
        size = size || id == PROP_ID(PR_ATTACH_SIZE);
        data = data || id == PROP_ID(PR_ATTACH_DATA_BIN);
        if (!IsComputed(id) && std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    *lengthOnly = 0;
    if (size && !data) {
        ids.push_back(PROP_ID(PR_ATTACH_DATA_BIN));
        *lengthOnly = PROP_ID(PR_ATTACH_DATA_BIN);
    }
    return ids;
}

// Fills out[i] for each want[i] in order: a computed value comes first, then the stored one. A
// missing value becomes a PT_ERROR of MAPI_E_NOT_FOUND, and a value marked unread one of
// MAPI_E_NOT_ENOUGH_MEMORY. Any PT_ERROR entry sets *errors, while a failed conversion aborts with
// its code.
HRESULT FillProps(StoreDb& db, RowContext& ctx, const StoreDb::Obj& o,
                  const std::vector<ULONG>& want, const std::map<ULONG, Value>& stored,
                  void* block, SPropValue* out, bool* errors)
{
    for (size_t i = 0; i < want.size(); ++i) {
        const ULONG id = PROP_ID(want[i]);
        Value computed;
        const Value* v = nullptr;
        if (Computed(db, ctx, o, id, stored, &computed)) {
            v = &computed;
        } else if (!IsComputed(id)) {
            auto it = stored.find(id);
            if (it != stored.end())
                v = &it->second;
        }
        if (!v) {
            SetError(want[i], MAPI_E_NOT_FOUND, &out[i]);
        } else if (v->unread) {
            SetError(want[i], MAPI_E_NOT_ENOUGH_MEMORY, &out[i]);
        } else {
            HRESULT hr = FromValue(*v, want[i], block, &out[i]);
            if (FAILED(hr))
                return hr;
        }
        if (PROP_TYPE(out[i].ulPropTag) == PT_ERROR)
            *errors = true;
    }
    return S_OK;
}

// Without a tag list, every stored property is returned under its stored type, preceded by
// PR_ENTRYID for an object with a counter. Other computed properties appear only when a caller
// asks for them.
HRESULT GetObjectProps(StoreDb& db, const StoreDb::Obj& o, LPSPropTagArray tags, ULONG,
                       ULONG* cValues, LPSPropValue* props)
{
    std::map<ULONG, Value> stored;
    std::vector<ULONG> want;
    if (tags) {
        // Only the asked properties are read, whole (an explicit read of a long value
        // is how a caller gets it outside a stream).
        want.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
        ULONG lengthOnly = 0;
        PropsByObject read;
        if (!db.ReadProps({o.id}, StoredIdsFor(want, &lengthOnly), 0, lengthOnly, &read))
            return MAPI_E_DISK_ERROR;
        // operator[] yields an empty map when the row had none of the ids, so every asked stored
        // property then comes back as not found.
        stored = std::move(read[o.id]);
    } else {
        for (auto& p : db.AllProps(o.id))
            stored.emplace(p.first, std::move(p.second));
        if (o.hasCounter)
            want.push_back(PR_ENTRYID);
        for (auto& s : stored)
            want.push_back(PROP_TAG(s.second.type, s.first));
    }
    const ULONG n = static_cast<ULONG>(want.size());
    void* block = nullptr;
    // At least one entry is allocated, so an empty request still gets a buffer while *cValues
    // reports 0.
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (n ? n : 1)), &block);
    if (FAILED(hr))
        return hr;
    auto out = static_cast<LPSPropValue>(block);
    bool errors = false;
    RowContext ctx;
    // On failure the buffer is freed and the outputs keep the 0 and nullptr that GetProps set.
    if (FAILED(hr = FillProps(db, ctx, o, want, stored, block, out, &errors))) {
        MAPIFreeBuffer(block);
        return hr;
    }
    *cValues = n;
    *props = out;
    // The array is returned even when some entries are PT_ERROR; the warning tells the caller to
    // check them.
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// An attachment's change is reported as a modification of its parent message, carrying the
// attachment's tags. Every other kind except messages and folders reports nothing (false). The
// parent entry id is set only when the target's parent row is a folder.
template <class Base>
bool PropObject<Base>::ChangeFor(const StoreDb::Obj& o, const std::vector<ULONG>& tags, Change* c)
{
    StoreDb::Obj target = o;
    if (o.kind == kAttachment && !m_db->LoadObj(o.parent, &target))
        return false;
    if (target.kind != kMessage && target.kind != kFolder)
        return false;
    StoreDb::Obj parent;
    c->source = m_db->StoreUid(target.store);
    c->event = fnevObjectModified;
    c->objType = ObjTypeOf(target.kind);
    c->entryId = m_db->EntryIdOf(target);
    if (m_db->LoadObj(target.parent, &parent) && parent.kind == kFolder)
        c->parentId = m_db->EntryIdOf(parent);
    c->tags = tags;
    return true;
}

template <class Base>
HRESULT PropObject<Base>::GetProps(LPSPropTagArray tags, ULONG flags, ULONG* cValues,
                                   LPSPropValue* props)
{
    // The outputs are cleared before CheckCall, so every failure path leaves 0 and nullptr.
    if (!cValues || !props)
        return MAPI_E_INVALID_PARAMETER;
    *cValues = 0;
    *props = nullptr;
    HRESULT hr = CheckCall(MapiOp::GetProps);
    if (FAILED(hr))
        return hr;
    // A recursive mutex, so a thread that already holds the store lock can call in again.
    std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
    StoreDb::Obj o;
    if (!m_db->LoadObj(m_obj, &o))
        return MAPI_E_OBJECT_DELETED;
    return GetObjectProps(*m_db, o, tags, flags, cValues, props);
}

template <class Base>
HRESULT PropObject<Base>::SetProps(ULONG cValues, LPSPropValue props, LPSPropProblemArray* problems)
{
    if (problems)
        *problems = nullptr;
    // A count of 0 with null props is accepted. It writes nothing, yet for a folder or message it
    // still logs and publishes a change with an empty tag list.
    if (cValues && !props)
        return MAPI_E_INVALID_PARAMETER;
    HRESULT hr = CheckCall(MapiOp::SetProps);
    if (FAILED(hr))
        return hr;
    std::vector<Change> changes;
    {
        std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
        // The object is looked up inside the write transaction: one lock round instead
        // of two, and no other process can delete it in between.
        Txn txn(m_db->db);
        if (!txn.Ok())
            return MAPI_E_CALL_FAILED;
        StoreDb::Obj o;
        if (!m_db->LoadObj(m_obj, &o))
            return MAPI_E_OBJECT_DELETED;
        std::vector<SPropProblem> probs;
        std::vector<ULONG> tags;
        bool mtimeGiven = false;
        // Each value is checked and written in turn. A computed or unconvertible one becomes a
        // problem entry with its index, and the rest still go through. A failed write returns at
        // once, and the Txn destructor rolls back every write of this call.
        for (ULONG i = 0; i < cValues; ++i) {
            const ULONG tag = props[i].ulPropTag;
            // Every tag goes into the reported change, including ones rejected below.
            tags.push_back(tag);
            Value v;
            if (IsComputed(PROP_ID(tag))) {
                probs.push_back({i, tag, MAPI_E_NO_ACCESS});
                continue;
            }
            if (!ToValue(props[i], &v)) {
                probs.push_back({i, tag, MAPI_E_INVALID_PARAMETER});
                continue;
            }
            if (PROP_ID(tag) == PROP_ID(PR_LAST_MODIFICATION_TIME))
                mtimeGiven = true;
            if (!m_db->WriteProp(m_obj, PROP_ID(tag), v))
                return MAPI_E_DISK_ERROR;
        }
        // Kept on the object until the next successful SaveChanges, which then skips its own
        // stamp.
        if (mtimeGiven)
            m_mtimeWritten = true;
        Change c;
        if (ChangeFor(o, tags, &c))
            changes.push_back(std::move(c));
        // The change log is written in the same transaction as the values, so both are committed
        // or neither is.
        if (!m_db->LogChanges(changes, m_session) || !txn.Commit())
            return MAPI_E_DISK_ERROR;
        hr = MakeProblems(probs, problems);
    }
    // Publishing happens after the lock scope ends and only after a successful commit.
    m_db->Publish(changes);
    return hr;
}

template <class Base>
HRESULT PropObject<Base>::DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems)
{
    if (problems)
        *problems = nullptr;
    // Unlike SetProps, a null tag list is always rejected here.
    if (!tags)
        return MAPI_E_INVALID_PARAMETER;
    HRESULT hr = CheckCall(MapiOp::DeleteProps);
    if (FAILED(hr))
        return hr;
    std::vector<Change> changes;
    {
        std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
        // The object is looked up inside the write transaction: one lock round instead
        // of two, and no other process can delete it in between.
        Txn txn(m_db->db);
        if (!txn.Ok())
            return MAPI_E_CALL_FAILED;
        StoreDb::Obj o;
        if (!m_db->LoadObj(m_obj, &o))
            return MAPI_E_OBJECT_DELETED;
        std::vector<SPropProblem> probs;
        std::vector<ULONG> list(tags->aulPropTag, tags->aulPropTag + tags->cValues);
        // The same pattern as SetProps: computed ids become problems, and a failed delete returns
        // and rolls back the whole call.
        for (ULONG i = 0; i < tags->cValues; ++i) {
            if (IsComputed(PROP_ID(list[i]))) {
                probs.push_back({i, list[i], MAPI_E_NO_ACCESS});
                continue;
            }
            if (!m_db->DeleteProp(m_obj, PROP_ID(list[i])))
                return MAPI_E_DISK_ERROR;
        }
        Change c;
        // The reported change lists every asked tag, including rejected ones.
        if (ChangeFor(o, list, &c))
            changes.push_back(std::move(c));
        if (!m_db->LogChanges(changes, m_session) || !txn.Commit())
            return MAPI_E_DISK_ERROR;
        hr = MakeProblems(probs, problems);
    }
    m_db->Publish(changes);
    return hr;
}

template <class Base>
HRESULT PropObject<Base>::SaveChanges(ULONG)
{
    HRESULT hr = CheckCall(MapiOp::SaveChanges);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
    // Every write persisted at once; the save stamps the modification time of this
    // folder or message once (also when nothing changed since the last save), unless
    // the caller wrote the time itself in this cycle. An attachment's save stamps
    // nothing: its message's save does.
    Txn txn(m_db->db);
    if (!txn.Ok())
        return MAPI_E_CALL_FAILED;
    StoreDb::Obj o;
    if (!m_db->LoadObj(m_obj, &o))
        return MAPI_E_OBJECT_DELETED;
    // Store and attachment rows are never stamped. A failed stamp returns, and the Txn destructor
    // rolls back.
    if ((o.kind == kMessage || o.kind == kFolder) && !m_mtimeWritten && !m_db->Stamp(o.id))
        return MAPI_E_DISK_ERROR;
    if (!txn.Commit())
        return MAPI_E_DISK_ERROR;
    // Cleared only after a successful commit, so a failed save keeps the caller's written time for
    // the next attempt.
    m_mtimeWritten = false;
    return S_OK;
}

template <class Base>
HRESULT PropObject<Base>::OpenProperty(ULONG propTag, LPCIID iid, ULONG interfaceOptions,
                                       ULONG flags, LPUNKNOWN* unknown)
{
    if (!unknown)
        return MAPI_E_INVALID_PARAMETER;
    *unknown = nullptr;
    HRESULT hr = CheckCall(MapiOp::OpenProperty);
    if (FAILED(hr))
        return hr;
    // A null iid is taken as a request for IStream.
    if (iid && !(*iid == IID_IStream))
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    const ULONG type = PROP_TYPE(propTag);
    // Only binary and string properties can be opened as streams; every other type gets
    // MAPI_E_NO_SUPPORT.
    if (type != PT_BINARY && type != PT_UNICODE && type != PT_STRING8)
        return MAPI_E_NO_SUPPORT;
    const bool create = (flags & MAPI_CREATE) != 0;
    // The stream is writable when it is created, when MAPI_MODIFY is given, or when the interface
    // options ask for STGM_WRITE or STGM_READWRITE; otherwise it is read-only.
    const bool writable = create || (flags & MAPI_MODIFY) ||
                          (interfaceOptions & (STGM_WRITE | STGM_READWRITE));
    return NewPropStream(m_db, m_obj, propTag, create, writable, unknown);
}

template <class Base>
HRESULT PropObject<Base>::GetIDsFromNames(ULONG cNames, LPMAPINAMEID* names, ULONG flags,
                                          LPSPropTagArray* tags)
{
    if (!tags)
        return MAPI_E_INVALID_PARAMETER;
    *tags = nullptr;
    if (!cNames || !names)
        return MAPI_E_NO_SUPPORT;  // listing every name is not offered
    HRESULT hr = CheckCall(MapiOp::GetIDsFromNames);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::recursive_mutex> lock(m_db->mutex);
    StoreDb::Obj o;
    if (!m_db->LoadObj(m_obj, &o))
        return MAPI_E_OBJECT_DELETED;
    void* block = nullptr;
    // CbNewSPropTagArray sizes the array header plus cNames tags, and the caller frees the result
    // with MAPIFreeBuffer.
    if (FAILED(hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(cNames)), &block)))
        return hr;
    auto out = static_cast<LPSPropTagArray>(block);
    out->cValues = cNames;
    // One transaction covers all lookups and allocations, so the next_named counter and the named
    // rows it hands out are committed together.
    Txn txn(m_db->db);
    if (!txn.Ok()) {
        MAPIFreeBuffer(block);
        return MAPI_E_CALL_FAILED;
    }
    bool missing = false;
    for (ULONG i = 0; i < cNames; ++i) {
        // Each slot starts as PROP_TAG(PT_ERROR, 0) and stays that way for a malformed or unmapped
        // name. The loop goes on, and the call ends with MAPI_W_ERRORS_RETURNED.
        out->aulPropTag[i] = PROP_TAG(PT_ERROR, 0);
        const MAPINAMEID* n = names[i];
        if (!n || !n->lpguid || (n->ulKind != MNID_ID && n->ulKind != MNID_STRING) ||
            (n->ulKind == MNID_STRING && !n->Kind.lpwstrName)) {
            missing = true;
            continue;
        }
        const std::string guid(reinterpret_cast<const char*>(n->lpguid), sizeof(GUID));
        // The lookup key holds the raw GUID bytes. It fills the unused half with lid -1 or an
        // empty name, so each kind matches only rows of its own kind.
        const int64_t lid = n->ulKind == MNID_ID ? static_cast<int64_t>(n->Kind.lID) : -1;
        const std::string name =
            n->ulKind == MNID_STRING ? Utf16Bytes(std::u16string_view(n->Kind.lpwstrName)) : "";
        ULONG id = 0;
        {
            Stmt s(m_db->db, "SELECT propid FROM named WHERE store = ?1 AND guid = ?2 AND"
                             " kind = ?3 AND lid = ?4 AND name = ?5");
            s.Bind(1, o.store).BindBlob(2, guid).Bind(3, n->ulKind).Bind(4, lid).BindBlob(5, name);
            if (s.Step() == SQLITE_ROW)
                id = static_cast<ULONG>(s.Int(0));
        }
        // New ids are handed out only when MAPI_CREATE is given; without it an unknown name stays
        // an error.
        if (!id && (flags & MAPI_CREATE)) {
            int64_t next = 0;
            {
                Stmt s(m_db->db, "SELECT next_named FROM store WHERE id = ?1");
                s.Bind(1, o.store);
                if (s.Step() == SQLITE_ROW)
                    next = s.Int(0);
            }
            // Steps past reserved ids upward from the store's counter; for example, a counter at
            // 0x8106 moves past 0x8106 and 0x8107 to 0x8108.
            while (next >= kFirstNamedPropId && next <= 0xFFFE &&
                   IsReservedNamedId(static_cast<ULONG>(next)))
                ++next;
            // A counter past 0xFFFE leaves the name unmapped instead of wrapping around.
            if (next >= kFirstNamedPropId && next <= 0xFFFE) {
                Stmt ins(m_db->db, "INSERT INTO named(store, guid, kind, lid, name, propid)"
                                   " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
                ins.Bind(1, o.store).BindBlob(2, guid).Bind(3, n->ulKind).Bind(4, lid);
                ins.BindBlob(5, name).Bind(6, next);
                Stmt upd(m_db->db, "UPDATE store SET next_named = ?1 WHERE id = ?2");
                // The counter moves to one past the id just handed out, so reserved ids skipped
                // now are not checked again next time.
                upd.Bind(1, next + 1).Bind(2, o.store);
                // On a failed insert or update the buffer is freed, and the Txn destructor rolls
                // back the rows already added in this call.
                if (!ins.Run() || !upd.Run()) {
                    MAPIFreeBuffer(block);
                    return MAPI_E_DISK_ERROR;
                }
                id = static_cast<ULONG>(next);
            }
        }
        // PT_UNSPECIFIED leaves the property type for the caller to combine with the returned id.
        if (id)
            out->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, id);
        else
            missing = true;
    }
    // When the commit fails nothing is returned: the buffer is freed and *tags stays nullptr.
    if (!txn.Commit()) {
        MAPIFreeBuffer(block);
        return MAPI_E_DISK_ERROR;
    }
    *tags = out;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// The template members are defined only in this file, so each interface base used by the object
// classes must be instantiated here.
template class PropObject<IMsgStore>;
template class PropObject<IMAPIFolder>;
template class PropObject<IMessage>;
template class PropObject<IAttach>;

}  // namespace mstore
}  // namespace plat
