/*
 * Watches message-store table notifications and turns the few that matter into folder-tree reports
 * for the adapter. OnNotify sorts each notification by event type and folder: a message moved into
 * the outbox, a message moved from the inbox to deleted items, or an inbox message whose first
 * changed property is its flags or its status. Each case opens the message through the session the
 * sink holds a reference on and builds heap MAPIItem reports, some filled with the adapter's item
 * details. OnNotify then hands every report to the adapter's Report. While a folder id is empty,
 * no notification matches that folder.
 */
#include "MAPI/src/pimstore/MAPITableAdviseSink.h"

#include "Items/ItemDigest.h"
#include "Items/Mail.h"
#include "MAPI/src/pimstore/mapi_helpers.h"
#include "MAPI/src/pimstore/mapi_impl.h"

using namespace plat;
using namespace pimimpl;

namespace {

// A zero size or a null pointer gives an empty id, which callers treat as no object.
mapi_TEntryid ToEntryId(ULONG cb, LPENTRYID id)
{
    mapi_TEntryid e;
    if (cb && id)
        e.set(cb, id);
    return e;
}

// The digest takes the report's local and parent ids, not the item's own, so it describes the item
// where the report places it.
void StoreDigest(MAPIItem& report, const CItemBase& item)
{
    CItemDigest digest;
    item.GetDigest(digest);
    digest.Local() = report.Descr.Local;
    digest.Parent() = report.Descr.Parent;
    report.m_Digest = digest;
}

}  // namespace

// The adapter's session is held with a reference of the sink's own for its whole lifetime and
// released in the destructor.
MAPITableAdviseSink::MAPITableAdviseSink(DbgLogger* logger, CMapiImpl* adapter)
    : m_pSession(adapter->GetSession()), m_pLogger(logger), m_pAdapter(adapter)
{
    if (m_pSession)
        m_pSession->AddRef();
}

MAPITableAdviseSink::~MAPITableAdviseSink()
{
    if (m_pSession)
        m_pSession->Release();
}

// Only IUnknown and IMAPIAdviseSink are offered; a successful query adds a reference that the
// caller must release.
HRESULT MAPITableAdviseSink::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
        AddRef();
        *ppv = static_cast<IMAPIAdviseSink*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG MAPITableAdviseSink::AddRef()
{
    return ++m_cRef;
}

ULONG MAPITableAdviseSink::Release()
{
    // The last Release deletes the sink, so nothing may use it once the count reaches zero.
    const ULONG left = --m_cRef;
    if (left == 0)
        delete this;
    return left;
}

// Returns false whenever either id is missing, so an unset folder id matches nothing. Equality is
// decided through the session.
bool MAPITableAdviseSink::SameFolder(const mapi_TEntryid& folder, ULONG cb, LPENTRYID id) const
{
    if (folder.isempty() || !cb || !id)
        return false;
    return folder.isequal(m_pSession, ToEntryId(cb, id));
}

ULONG MAPITableAdviseSink::OnNotify(ULONG count, LPNOTIFICATION notifications)
{
    // Reports are gathered first and handed to the adapter only after the whole batch is sorted;
    // notifications without an entry id are ignored.
    std::vector<CDBFTItem*> reports;
    for (ULONG i = 0; notifications && i < count; ++i) {
        const NOTIFICATION& n = notifications[i];
        const OBJECT_NOTIFICATION& o = n.info.obj;
        const mapi_TEntryid entryId = ToEntryId(o.cbEntryID, o.lpEntryID);
        if (entryId.isempty())
            continue;
        // A move is an outgoing mail when its new parent is the outbox. Otherwise only a move from
        // the inbox to deleted items counts, and only when the adapter is not suppressing that
        // message.
        if (n.ulEventType == fnevObjectMoved) {
            if (SameFolder(m_OutboxId, o.cbParentID, o.lpParentID))
                NewOutgoing(entryId, reports);  // reported even while the adapter writes
            else if (SameFolder(m_InboxId, o.cbOldParentID, o.lpOldParentID) &&
                     SameFolder(m_DeletedId, o.cbParentID, o.lpParentID) && !m_pAdapter->IsSuppressed(entryId))
                InboxDeleted(entryId, reports);
        } else if (n.ulEventType == fnevObjectModified && o.ulObjType == MAPI_MESSAGE &&
                   SameFolder(m_InboxId, o.cbParentID, o.lpParentID) && o.lpPropTagArray &&
                   o.lpPropTagArray->cValues > 0 && !m_pAdapter->IsSuppressed(entryId)) {
            // Only the first changed property tag is inspected, and it is compared by property id,
            // so any property type matches. Flags mean a read-state change and status means a
            // download request; any other change produces nothing.
            const ULONG first = o.lpPropTagArray->aulPropTag[0];
            if (PROP_ID(first) == PROP_ID(PR_MESSAGE_FLAGS))
                ReadStateChanged(entryId, reports);
            else if (PROP_ID(first) == PROP_ID(PR_MSG_STATUS))
                DownloadRequested(entryId, reports);
        }
    }
    for (CDBFTItem* report : reports) {
        try {
            m_pAdapter->Report(report);
        } catch (...) {
            // An exception from one report is logged, and the remaining reports are still
            // delivered.
            PIMLOG(0) << "Exception on onNotify\r\n";
        }
    }
    return S_OK;
}

namespace {

// Opens a message and reads a few columns of it; false when it is gone or unreadable.
bool OpenWithProps(ICEMAPISession* session, const mapi_TEntryid& entryId, Ref<IMessage>& message,
                   Block<SPropValue>& vals, ULONG* n)
{
    // Fails unless the entry opens as a message and all five requested properties come back (n
    // equals 5).
    ULONG objType = 0;
    if (FAILED(session->OpenEntry(entryId.size(), entryId.get(), nullptr, 0, &objType, message.outUnknown())) ||
        objType != MAPI_MESSAGE)
        return false;
    return SUCCEEDED(GetProps(message.get(),
                              Tags{PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS, PR_MESSAGE_DELIVERY_TIME, PR_MSG_STATUS,
                                   PR_LAST_MODIFICATION_TIME},
                              n, vals)) &&
           *n == 5;
}

// The time of a reported message: the delivery time of a mail, the modification
// time of a meeting item (none when its year is out of range).
DWORD ReportTime(const SPropValue* vals, ULONG n, MESSAGE_ITEM_TYPE type)
{
    // Mail uses its delivery time. A meeting item uses its modification time, or 0 when StoreDate
    // yields year 0.
    if (type == ITEM_TYPE_MAIL)
        return StoreTimeT(FindProp(vals, n, PR_MESSAGE_DELIVERY_TIME));
    const SPropValue* modified = FindProp(vals, n, PR_LAST_MODIFICATION_TIME);
    return StoreDate(modified).wYear ? StoreTimeT(modified) : 0;
}

}  // namespace

void MAPITableAdviseSink::NewOutgoing(const mapi_TEntryid& entryId, std::vector<CDBFTItem*>& reports)
{
    Ref<IMessage> message;
    Block<SPropValue> vals;
    ULONG n = 0;
    if (!OpenWithProps(m_pSession, entryId, message, vals, &n))
        return;
    // The message class decides the report type. Unknown classes are not reported, and meeting
    // items are built entirely by the adapter.
    const MESSAGE_ITEM_TYPE type = m_pAdapter->ReportedTypeOfClass(PropText(FindProp(vals.get(), n, PR_MESSAGE_CLASS)));
    if (type == ITEM_TYPE_UNKNOWN)
        return;
    if (type != ITEM_TYPE_MAIL) {
        if (CDBFTItem* meeting = m_pAdapter->PimOutgoingMeeting(message.get(), entryId, type))
            reports.push_back(meeting);
        return;
    }
    auto* report = new MAPIItem;
    report->m_EntryID = entryId;
    CItemBase* mail = nullptr;
    // On a failed call, a missing mail object or no local id, both the mail and the report are
    // freed and nothing is reported.
    if (m_pAdapter->GetOutBoxMsgDetails(m_OutboxId, message.get(), &mail, *report) != MSG_INTERFACE_RET_OK ||
        !mail || report->Descr.Local == UNDEFINED_KEY) {
        delete mail;
        delete report;
        return;
    }
    const DWORD delivery = StoreTimeT(FindProp(vals.get(), n, PR_MESSAGE_DELIVERY_TIME));
    report->m_restrictTime = delivery;
    report->m_itemTime = delivery;
    report->Descr.Type = ITEM_TYPE_MAIL;
    // On success the report carries the loaded mail in m_pItem, with its digest, as a new item in
    // the ADD state.
    report->Descr.State = DB_STATE_ADD;
    StoreDigest(*report, *mail);
    report->m_pItem = mail;
    reports.push_back(report);
}

void MAPITableAdviseSink::InboxDeleted(const mapi_TEntryid& entryId, std::vector<CDBFTItem*>& reports)
{
    Ref<IMessage> message;
    Block<SPropValue> vals;
    ULONG n = 0;
    if (!OpenWithProps(m_pSession, entryId, message, vals, &n))
        return;
    const MESSAGE_ITEM_TYPE type = m_pAdapter->ReportedTypeOfClass(PropText(FindProp(vals.get(), n, PR_MESSAGE_CLASS)));
    if (type == ITEM_TYPE_UNKNOWN)
        return;
    auto* report = new MAPIItem;
    report->m_EntryID = entryId;
    CItemBase* mail = nullptr;
    MSG_INTERFACE_RET_CODE r;
    if (type == ITEM_TYPE_MAIL) {
        r = m_pAdapter->GetInBoxMsgDetails(m_InboxId, message.get(), &mail, *report);
    } else {
        // Meeting items get their local id from the entry id and their parent from the inbox
        // folder before the adapter loads them.
        report->Descr.Local = MapiObjectId(entryId);
        report->Descr.Parent = m_pAdapter->FolderIdOfKind(MAPI_FOLDER_INBOX);
        report->Descr.Remote = UNDEFINED_KEY;
        r = type == ITEM_TYPE_MEETING_REQUEST
                ? m_pAdapter->GetMeetingRequest(message.get(), &mail, *report, 0, FOLDER_TYPE_INBOX)
                : m_pAdapter->GetMeetingResponse(message.get(), &mail, *report, 0, FOLDER_TYPE_INBOX);
    }
    if (r != MSG_INTERFACE_RET_OK || !mail || report->Descr.Local == UNDEFINED_KEY) {
        delete mail;
        delete report;
        return;
    }
    const DWORD time = ReportTime(vals.get(), n, type);
    report->m_restrictTime = time;
    report->m_itemTime = time;
    report->Descr.Type = type;
    report->Descr.State = DB_STATE_DELETE;
    report->Descr.Flags = 0;
    // A delete report keeps only the digest; the loaded item is freed right after, and the flags
    // are cleared.
    StoreDigest(*report, *mail);
    delete mail;
    reports.push_back(report);
}

void MAPITableAdviseSink::ReadStateChanged(const mapi_TEntryid& entryId, std::vector<CDBFTItem*>& reports)
{
    Ref<IMessage> message;
    Block<SPropValue> vals;
    ULONG n = 0;
    if (!OpenWithProps(m_pSession, entryId, message, vals, &n))
        return;
    const MESSAGE_ITEM_TYPE type = m_pAdapter->ReportedTypeOfClass(PropText(FindProp(vals.get(), n, PR_MESSAGE_CLASS)));
    if (type == ITEM_TYPE_UNKNOWN)
        return;
    // A read-state report needs no loaded item: its ids come from the entry id and the inbox
    // folder. DB_FLAG_READ is set only when the store's MSGFLAG_READ bit is set.
    auto* report = new MAPIItem;
    report->m_EntryID = entryId;
    report->Descr.Local = MapiObjectId(entryId);
    report->Descr.Parent = m_pAdapter->FolderIdOfKind(MAPI_FOLDER_INBOX);
    report->Descr.Remote = UNDEFINED_KEY;
    report->Descr.Type = type;
    report->Descr.State = DB_STATE_UPDATE;
    if (PropLong(FindProp(vals.get(), n, PR_MESSAGE_FLAGS)) & MSGFLAG_READ)
        report->Descr.Flags |= DB_FLAG_READ;
    const DWORD time = ReportTime(vals.get(), n, type);
    report->m_restrictTime = time;
    report->m_itemTime = time;
    reports.push_back(report);
}

void MAPITableAdviseSink::DownloadRequested(const mapi_TEntryid& entryId, std::vector<CDBFTItem*>& reports)
{
    Ref<IMessage> message;
    Block<SPropValue> vals;
    ULONG n = 0;
    if (!OpenWithProps(m_pSession, entryId, message, vals, &n))
        return;
    // Only messages of class IPM.Note are handled here; any other class produces no download
    // report.
    if (PropText(FindProp(vals.get(), n, PR_MESSAGE_CLASS)).Compare(u"IPM.Note") != 0)
        return;
    const uint64_t id = MapiObjectId(entryId);
    const ULONG status = PropLong(FindProp(vals.get(), n, PR_MSG_STATUS));
    // A whole-message request is reported once. AddDownload records the id, so a repeat
    // notification while that download is pending finds IsAlreadyDownloading true.
    if ((status & CMapiImpl::kMsgWholeRequested) && !m_pAdapter->IsAlreadyDownloading(id, UNDEFINED_KEY)) {
        auto* report = new MAPIItem;
        report->m_EntryID = entryId;
        report->Descr.Local = id;
        report->Descr.Parent = m_pAdapter->FolderIdOfKind(MAPI_FOLDER_INBOX);
        report->Descr.Remote = UNDEFINED_KEY;
        report->Descr.Type = ITEM_TYPE_MAIL;
        report->Descr.State = DB_STATE_GET;
        report->Descr.Flags = DB_FLAG_WHOLE_REQUESTED;
        const DWORD delivery = StoreTimeT(FindProp(vals.get(), n, PR_MESSAGE_DELIVERY_TIME));
        report->m_restrictTime = delivery;
        report->m_itemTime = delivery;
        m_pAdapter->AddDownload(id, UNDEFINED_KEY);
        reports.push_back(report);
    }
    // Attachment requests are checked independently, so one notification can yield both a
    // whole-message report and attachment reports.
    if (status & CMapiImpl::kMsgAttachRequested) {
        std::vector<MAPIItem*> attachments;
        m_pAdapter->CollectAttachmentRequests(message.get(), id, attachments, true);
        reports.insert(reports.end(), attachments.begin(), attachments.end());
    }
}
