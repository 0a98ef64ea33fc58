// Tasks ("IPM.Task") and notes ("IPM.StickyNote") as messages of the account's
// message store, in the folder the server names.
#include <cstring>
#include <new>
#include <vector>

#include "Items/TaskNote.h"
#include "MAPI/src/pimstore/mapi_helpers.h"
#include "MAPI/src/pimstore/mapi_impl.h"

using namespace plat;
using namespace pimimpl;

namespace {

// The task property set {00062003-0000-0000-C000-000000000046}.
const GUID kTaskSet = {0x00062003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The note property set {0006200E-0000-0000-C000-000000000046}.
const GUID kNoteSet = {0x0006200E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The task's named properties of one store, with their types.
struct TaskTags {
    ULONG due = 0, start = 0, completed = 0, status = 0, percent = 0, complete = 0;
};

// Resolves named properties of a set (created when missing); false when the store
// cannot give every id.
bool Resolve(IMAPIProp* object, const GUID& set, const LONG* names, const ULONG* types, ULONG count, ULONG* tags)
{
    // Each request names one numbered property of `set`; `ids` owns the request records and
    // `pointers` is the pointer array that GetIDsFromNames expects, so both must outlive the call.
    std::vector<MAPINAMEID> ids(count);
    std::vector<LPMAPINAMEID> pointers(count);
    for (ULONG i = 0; i < count; ++i) {
        ids[i].lpguid = const_cast<LPGUID>(&set);
        ids[i].ulKind = MNID_ID;
        ids[i].Kind.lID = names[i];
        pointers[i] = &ids[i];
    }
    LPSPropTagArray resolved = nullptr;
    const HRESULT hr = object->GetIDsFromNames(count, pointers.data(), MAPI_CREATE, &resolved);
    // A partial result (MAPI_W_ERRORS_RETURNED), a missing array or a count different from `count`
    // all fail the whole lookup, so callers never see a half-filled `tags`.
    bool ok = SUCCEEDED(hr) && hr != MAPI_W_ERRORS_RETURNED && resolved && resolved->cValues == count;
    for (ULONG i = 0; ok && i < count; ++i) {
        // A returned id of zero marks a name the store could not map; it stops the loop and leaves
        // the remaining `tags` entries untouched.
        if (PROP_ID(resolved->aulPropTag[i]) == 0)
            ok = false;
        else
            tags[i] = PROP_TAG(types[i], PROP_ID(resolved->aulPropTag[i]));
    }
    // The returned array is freed on every path, including failure, since `tags` already holds
    // copies of the values needed.
    if (resolved)
        MAPIFreeBuffer(resolved);
    return ok;
}

bool ResolveTask(IMAPIProp* object, TaskTags& t)
{
    // Position matters: entry i of `names` pairs with entry i of `types` and lands in the TaskTags
    // field assigned from `tags[i]` below, so all three orders must change together.
    static const LONG names[] = {0x8105, 0x8104, 0x810F, 0x8101, 0x8102, 0x811C};
    static const ULONG types[] = {PT_SYSTIME, PT_SYSTIME, PT_SYSTIME, PT_LONG, PT_DOUBLE, PT_BOOLEAN};
    ULONG tags[6] = {};
    if (!Resolve(object, kTaskSet, names, types, 6, tags))
        return false;
    t.due = tags[0];
    t.start = tags[1];
    t.completed = tags[2];
    t.status = tags[3];
    t.percent = tags[4];
    t.complete = tags[5];
    return true;
}

// Only asks the store to create or resolve the note names; the resulting tags are discarded when
// the function returns.
bool ResolveNote(IMAPIProp* object)
{
    static const LONG names[] = {0x8B00, 0x8B02, 0x8B03};
    static const ULONG types[] = {PT_LONG, PT_LONG, PT_LONG};
    ULONG tags[3] = {};
    return Resolve(object, kNoteSet, names, types, 3, tags);
}

// The later of two dates compared as whole dates (the fields in order).
const SYSTEMTIME& Later(const SYSTEMTIME& a, const SYSTEMTIME& b)
{
    // Fields run from most to least significant, so the first unequal field decides: with equal
    // years and months 3 against 5, `b` is returned; fully equal dates return `a`.
    const WORD fa[] = {a.wYear, a.wMonth, a.wDay, a.wHour, a.wMinute, a.wSecond, a.wMilliseconds};
    const WORD fb[] = {b.wYear, b.wMonth, b.wDay, b.wHour, b.wMinute, b.wSecond, b.wMilliseconds};
    for (size_t i = 0; i < sizeof fa / sizeof fa[0]; ++i)
        if (fa[i] != fb[i])
            return fa[i] > fb[i] ? a : b;
    return a;
}

// A value-initialised SYSTEMTIME is all zero, so a date counts as set once its year or month is
// nonzero.
bool DateSet(const SYSTEMTIME& st) { return st.wYear != 0 || st.wMonth != 0; }

// Adds a message to `folder` with `write`; a message whose writing fails is deleted
// again. On success the descriptor takes its id, entry id and modification time.
template <class Write>
MSG_INTERFACE_RET_CODE AddMessage(IMAPIFolder* folder, MAPIItem& item, Write&& write)
{
    Ref<IMessage> message;
    if (!folder || FAILED(folder->CreateMessage(nullptr, 0, message.out())) || !message)
        return MSG_INTERFACE_RET_STORE_ERROR;
    ULONG n = 0;
    Block<SPropValue> eid;
    // The entry id is read before `write` runs so that a failed write can still name this message
    // for deletion.
    if (FAILED(GetProps(message.get(), Tags{PR_ENTRYID}, &n, eid)) || n != 1 || eid[0].ulPropTag != PR_ENTRYID) {
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    const mapi_TEntryid entryId(eid[0]);
    SBinary bin{entryId.size(), const_cast<BYTE*>(entryId.bytes())};
    ENTRYLIST list{1, &bin};
    // `list` points into `entryId`, which must stay alive until the possible DeleteMessages below.
    const MSG_INTERFACE_RET_CODE r = write(message.get(), entryId);
    if (r != MSG_INTERFACE_RET_OK) {
        // The message is released before the folder deletes it; the deletion's own result is
        // ignored and the write's error code is returned.
        message.reset();
        folder->DeleteMessages(&list, 0, nullptr, 0);
        return r;
    }
    // The descriptor is filled only after a successful write, so a failure leaves `item`
    // unchanged.
    item.m_EntryID = entryId;
    item.Descr.Local = MapiObjectId(entryId);
    ULONG m = 0;
    Block<SPropValue> vals;
    // If the modification time cannot be read, `m_timestamp` keeps its previous value while the
    // add still reports success.
    if (SUCCEEDED(GetProps(message.get(), Tags{PR_LAST_MODIFICATION_TIME}, &m, vals)) && m == 1)
        item.m_timestamp = StoreTimeT(&vals[0]);
    return MSG_INTERFACE_RET_OK;
}

}  // namespace

// ------------------------------------------------------------------ tasks

MSG_INTERFACE_RET_CODE CMapiImpl::GetTask(IUnknown* unknown, CItemBase** out)
{
    auto* message = static_cast<IMessage*>(unknown);
    if (!message || !out)
        return MSG_INTERFACE_RET_FAILED;
    TaskTags t;
    if (!ResolveTask(message, t))
        return MSG_INTERFACE_RET_STORE_ERROR;
    ULONG n = 0;
    Block<SPropValue> vals;
    // Only subject, body, due date, start date and status are read; the other resolved task tags
    // are not requested here.
    const HRESULT hr = GetProps(message, Tags{PR_SUBJECT, PR_BODY, t.due, t.start, t.status}, &n, vals);
    // Missing properties arrive as MAPI_W_ERRORS_RETURNED and are tolerated; any other non-S_OK
    // success code is treated as a store error.
    if (FAILED(hr) || (hr != S_OK && hr != MAPI_W_ERRORS_RETURNED))
        return MSG_INTERFACE_RET_STORE_ERROR;
    auto* task = new (std::nothrow) CTask;
    if (!task)
        return MSG_INTERFACE_RET_NO_MEMORY;
    if (const SPropValue* v = FindProp(vals.get(), n, PR_SUBJECT))
        task->SetSummary(PropText(v));
    if (const SPropValue* v = FindProp(vals.get(), n, PR_BODY))
        task->SetDescription(PropText(v));
    if (const SPropValue* v = FindProp(vals.get(), n, t.due))
        task->SetDueDate(StoreDate(v));
    if (const SPropValue* v = FindProp(vals.get(), n, t.start))
        task->SetStartDate(StoreDate(v));
    // The stored status maps to complete only when it equals 2; every other value reads back as
    // open.
    if (const SPropValue* v = FindProp(vals.get(), n, t.status))
        task->SetStatus(v->Value.l == 2 ? TASK_STATUS_COMPLETE : TASK_STATUS_OPEN);
    *out = task;
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMapiImpl::SetTask(IUnknown* unknown, const CItemBase* data)
{
    auto* message = static_cast<IMessage*>(unknown);
    const auto* task = dynamic_cast<const CTask*>(data);
    if (!message || !task)
        return MSG_INTERFACE_RET_FAILED;
    TaskTags t;
    if (!ResolveTask(message, t))
        return MSG_INTERFACE_RET_STORE_ERROR;
    // Only TASK_STATUS_COMPLETE counts as complete, which writes status 2 and a true flag; every
    // other status writes 0 and false.
    const bool complete = task->GetStatus() == TASK_STATUS_COMPLETE;
    SYSTEMTIME due{}, start{};
    task->GetDueDate(due);
    task->GetStartDate(start);
    std::vector<SPropValue> props;
    props.push_back(TextProp(PR_MESSAGE_CLASS, u"IPM.Task"));
    props.push_back(TextProp(PR_SUBJECT, task->GetSummary()));
    props.push_back(TextProp(PR_BODY, task->GetDescription()));
    props.push_back(LongProp(t.status, complete ? 2 : 0));
    props.push_back(BoolProp(t.complete, complete));
    // `ft` is reused for each conversion; a date that is unset or fails ToFileTime is simply left
    // out of `props`.
    FILETIME ft{};
    if (DateSet(due) && ToFileTime(due, ft))
        props.push_back(TimeProp(t.due, ft));
    if (DateSet(start) && ToFileTime(start, ft))
        props.push_back(TimeProp(t.start, ft));
    if (complete && (DateSet(due) || DateSet(start))) {
        // The completion date is the later of due and start when both are set, otherwise whichever
        // one is set; with neither set, no percentage or completion date is written.
        const SYSTEMTIME& done = DateSet(due) && DateSet(start) ? Later(due, start) : DateSet(due) ? due : start;
        SPropValue percent{};
        percent.ulPropTag = t.percent;
        percent.Value.dbl = 1.0;
        props.push_back(percent);
        if (ToFileTime(done, ft))
            props.push_back(TimeProp(t.completed, ft));
    }
    if (!SetPropsChecked(message, static_cast<ULONG>(props.size()), props.data()))
        return MSG_INTERFACE_RET_STORE_ERROR;
    // KEEP_OPEN_READWRITE keeps the message usable after saving, which AddMessage relies on when
    // it reads the modification time afterwards.
    return SUCCEEDED(message->SaveChanges(KEEP_OPEN_READWRITE)) ? MSG_INTERFACE_RET_OK
                                                                 : MSG_INTERFACE_RET_STORE_ERROR;
}

MSG_INTERFACE_RET_CODE CMapiImpl::AddTask(IMAPIFolder* folder, MAPIItem& item, const CItemBase* data)
{
    // The type is checked before AddMessage so a wrong item type never creates an empty message in
    // the folder.
    if (!dynamic_cast<const CTask*>(data))
        return MSG_INTERFACE_RET_FAILED;
    return AddMessage(
        folder, item,
        [&](IMessage* message, const mapi_TEntryid& entryId) {
            // The scope object is keyed by the new entry id and lives only for the duration of
            // SetTask's write.
            SuppressScope suppress(this, entryId);
            return SetTask(message, data);
        });
}

// ------------------------------------------------------------------ notes

MSG_INTERFACE_RET_CODE CMapiImpl::GetNote(IUnknown* unknown, CItemBase** out)
{
    auto* message = static_cast<IMessage*>(unknown);
    if (!message || !out)
        return MSG_INTERFACE_RET_FAILED;
    ULONG n = 0;
    Block<SPropValue> vals;
    const HRESULT hr = GetProps(message, Tags{PR_BODY}, &n, vals);
    // Unlike GetTask, any success code is accepted here; a missing body just leaves the note's
    // text unset.
    if (FAILED(hr))
        return MSG_INTERFACE_RET_STORE_ERROR;
    auto* note = new (std::nothrow) CNote;
    if (!note)
        return MSG_INTERFACE_RET_NO_MEMORY;
    if (const SPropValue* v = FindProp(vals.get(), n, PR_BODY))
        note->SetText(PropText(v));
    *out = note;
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMapiImpl::SetNote(IUnknown* unknown, const CItemBase* data)
{
    auto* message = static_cast<IMessage*>(unknown);
    const auto* note = dynamic_cast<const CNote*>(data);
    if (!message || !note)
        return MSG_INTERFACE_RET_FAILED;
    // The lookup's result is ignored, so a store that cannot resolve the note names still gets
    // class and body written.
    ResolveNote(message);  // the set is made known to the store; its values are not used
    SPropValue props[2] = {TextProp(PR_MESSAGE_CLASS, u"IPM.StickyNote"), TextProp(PR_BODY, note->GetText())};
    if (!SetPropsChecked(message, 2, props))
        return MSG_INTERFACE_RET_STORE_ERROR;
    return SUCCEEDED(message->SaveChanges(KEEP_OPEN_READWRITE)) ? MSG_INTERFACE_RET_OK
                                                                 : MSG_INTERFACE_RET_STORE_ERROR;
}

MSG_INTERFACE_RET_CODE CMapiImpl::AddNote(IMAPIFolder* folder, MAPIItem& item, const CItemBase* data)
{
    if (!dynamic_cast<const CNote*>(data))
        return MSG_INTERFACE_RET_FAILED;
    return AddMessage(
        folder, item,
        [&](IMessage* message, const mapi_TEntryid& entryId) {
            // As with tasks, the scope lasts just for the SetNote call on the newly created
            // message.
            SuppressScope suppress(this, entryId);
            return SetNote(message, data);
        });
}
