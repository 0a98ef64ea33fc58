// CFolderTree: the queues, the store calls, the messages of the peer with their
// acknowledgements, the handshake and the PDs.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Items/Account.h"
#include "Items/Attachment.h"
#include "Items/Calendar.h"
#include "Items/Directory.h"
#include "Items/ItemDigest.h"
#include "Items/Mail.h"
#include "Items/Statistics.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"
#include "Platform/Clock.h"
#include "kavrolib/FolderTree/src/FolderTree.h"
#include "kavrolib/FolderTree/src/FolderTreeUtils.h"
#include "kavrolib/src/EngineInterfaces.h"

using ftutil::DescrLine;
using ftutil::NowSeconds;

namespace {

// Marks a database that has no identity. SendDBID never issues this value as a fresh id.
constexpr DWORD kNoDBID = 0xFFFFFFFFu;
// This type and the priority below belong to the PD that CheckStoreResult queues when the store
// reports a login from another device. SendDuePDs sends only PDs of the highest priority that is
// waiting.
constexpr DWORD kPdTypeMapiResult = 11;
constexpr DWORD kPdPriorityMapiResult = 50;
// The status code HandleAddAck reports, together with the peer's text, when a mail in a folder of
// type 2 is refused.
constexpr int kWarningSendFailed = -38;
// Written into that PD as little-endian UTF-16, terminator included.
const WCHAR kLoginElsewhereText[] =
    u"The system detected that you logged in from another device, click OK to connect again from this device.";

// Selects the store command in StoreCall. Any other value leaves the result at
// MSG_INTERFACE_RET_FAILED.
enum StoreOp { kOpAdd = 0, kOpUpdate = 1, kOpDelete = 2, kOpFetch = 3 };

// Folders and the account keep their item in memory. DropContent skips them, and the senders send
// a copy of their item instead of moving it into the command.
bool IsFolderRecord(const ItemDescriptor& d)
{
    return d.Type == ITEM_TYPE_FOLDER || d.Type == ITEM_TYPE_ACCOUNT;
}

// Covers both the plain and the HTML wire type of a mail. IsAttachmentType below does the same for
// attachments.
bool IsMailType(MESSAGE_ITEM_TYPE t)
{
    return t == ITEM_TYPE_MAIL || t == ITEM_TYPE_HTML_MAIL;
}

bool IsAttachmentType(MESSAGE_ITEM_TYPE t)
{
    return t == ITEM_TYPE_ATTACHMENT || t == ITEM_TYPE_HTML_ATTACHMENT;
}

// The handset keeps mails as type 0 and attachments as 6 whatever the wire used.
DWORD NormalType(DWORD t)
{
    if (t == ITEM_TYPE_HTML_MAIL) return ITEM_TYPE_MAIL;
    if (t == ITEM_TYPE_HTML_ATTACHMENT) return ITEM_TYPE_ATTACHMENT;
    return t;
}

// A GET with this flag asks for the whole mail in one answer. Any other GET is an attachment
// download served in chunks.
bool IsWholeMailRequest(const ItemDescriptor& d)
{
    return IsMailType(d.Type) && (d.Flags & DB_FLAG_WHOLE_REQUESTED) != 0;
}

// A pair key of the handshake: type, handset id, peer id.
struct PairKey {
    DWORD type;
    // HandleInit keys the peer's pairs with the peer's Remote as local. This lets a handset record
    // and its peer pair meet under one key.
    uint64_t local;
    uint64_t remote;
    // Equality compares all three fields, so the same ids under different types are different
    // keys.
    bool operator==(const PairKey& o) const = default;
};
struct PairKeyHash {
    size_t operator()(const PairKey& k) const
    {
        // Mixes the two ids and the type into one word. Equal keys always give equal hashes, which
        // is all unordered_map needs.
        uint64_t h = k.local * 0x9E3779B97F4A7C15ull;
        h ^= (k.remote + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
        h ^= static_cast<uint64_t>(k.type) << 59;
        return static_cast<size_t>(h ^ (h >> 31));
    }
};

CRMString Utf16Text(const std::vector<unsigned char>& bytes)
{
    CRMString text;
    // Reads little-endian 16-bit units and stops at the first zero unit. An odd last byte is
    // ignored. For example, bytes 41 00 42 00 00 00 give the two units 0x41 and 0x42.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const WCHAR c = static_cast<WCHAR>(bytes[i] | (bytes[i + 1] << 8));
        if (c == 0) break;
        text += c;
    }
    return text;
}

}  // namespace

// ===== queues =====

void CFolderTree::QueueOutgoing(CDBFTItem* record, bool atHead)
{
    FT_LOG(DBG_LEVEL_DEBUG) << "Add in m_aOutgoing item: " << DescrLine{record->Descr} << "\r\n";
    QueueElement e;
    e.record = record;
    // The kQueued mark is what the walk and AcceptNotifications test to skip records that are
    // already waiting. Only EraseOutgoing and ClearOutgoing clear it.
    record->m_bQueued = CDBFTItem::kQueued;
    // PrepareOutgoingQueue puts the account descriptor at the head, so it goes before anything
    // queued earlier.
    if (atHead) {
        m_aOutgoing.push_front(std::move(e));
    } else {
        m_aOutgoing.push_back(std::move(e));
    }
}

CFolderTree::Queue::iterator CFolderTree::FindOutgoing(const ItemDescriptor& d)
{
    // Matches by Parent and Local only, not by type, and returns the first such element or end().
    return std::find_if(m_aOutgoing.begin(), m_aOutgoing.end(), [&](const QueueElement& e) {
        return e.record->Descr.Parent == d.Parent && e.record->Descr.Local == d.Local;
    });
}

// Matches by pointer identity, so a record that shares its ids with another is still told apart.
CFolderTree::Queue::iterator CFolderTree::FindOutgoingRecord(const CDBFTItem* record)
{
    return std::find_if(m_aOutgoing.begin(), m_aOutgoing.end(),
                        [&](const QueueElement& e) { return e.record == record; });
}

// The record's content is dropped, which sets dbPresent back to 1 so it is loaded again when
// needed. The mark is cleared before the element goes. The iterator after it is returned for loops
// that erase as they go.
CFolderTree::Queue::iterator CFolderTree::EraseOutgoing(Queue::iterator it)
{
    CDBFTItem* record = it->record;
    DropContent(record);
    record->m_bQueued = CDBFTItem::kNotQueued;
    return m_aOutgoing.erase(it);
}

// Acks that arrive for elements already removed only log here.
void CFolderTree::RemoveFromOutgoing(const ItemDescriptor& d)
{
    auto it = FindOutgoing(d);
    if (it == m_aOutgoing.end()) {
        FT_LOG(DBG_LEVEL_DEBUG) << "not found in queue " << DescrLine{d} << "\r\n";
        return;
    }
    EraseOutgoing(it);
    FT_LOG(DBG_LEVEL_DEBUG) << "removed from queue " << DescrLine{d} << "\r\n";
}

// Unlike EraseOutgoing, content is kept. With keepAccount, the account descriptor's element stays
// where it is.
void CFolderTree::ClearOutgoing(bool keepAccount)
{
    for (auto it = m_aOutgoing.begin(); it != m_aOutgoing.end();) {
        if (keepAccount && it->record == m_pAccDescr) {
            ++it;
            continue;
        }
        it->record->m_bQueued = CDBFTItem::kNotQueued;
        it = m_aOutgoing.erase(it);
    }
}

// Incoming records are not in the database, so both the record and its item are freed here. The
// one exception is the account object, which stays alive as m_pAccount.
void CFolderTree::FreeIncomingRecord(CDBFTItem* record)
{
    if (!record) return;
    if (record->m_pItem != m_pAccount) delete record->m_pItem;
    record->m_pItem = nullptr;
    delete record;
}

void CFolderTree::ClearIncoming()
{
    for (QueueElement& e : m_aIncoming) FreeIncomingRecord(e.record);
    m_aIncoming.clear();
}

// Folders and the account keep their item. Any other record loses its content and returns to stage
// 1, where content is still to be loaded.
void CFolderTree::DropContent(CDBFTItem* record)
{
    if (!record || !record->m_pItem || IsFolderRecord(record->Descr)) return;
    if (record->m_pItem != m_pAccount) delete record->m_pItem;
    record->m_pItem = nullptr;
    record->dbPresent = 1;
}

// The account descriptor is never destroyed. A queued record leaves the queue first, so no element
// is left pointing at freed memory.
void CFolderTree::DestroyRecord(CDBFTItem* record)
{
    if (!record || record == m_pAccDescr) return;
    if (record->m_bQueued == CDBFTItem::kQueued) {
        auto it = FindOutgoingRecord(record);
        if (it != m_aOutgoing.end()) EraseOutgoing(it);
    }
    // Take out exactly this record (another one may share Local and Parent).
    std::vector<CDBFTItem*> others;
    // Remove by descriptor may hand back another record with the same key. Those are collected and
    // added back after the loop, so only this pointer leaves the database. If the record is not
    // there, Remove gives null and the loop ends.
    for (;;) {
        CDBFTItem* got = m_DataBase.Remove(record->Descr);
        if (!got || got == record) break;
        others.push_back(got);
    }
    for (CDBFTItem* o : others) (void)m_DataBase.Add(o);
    if (record->m_pItem != m_pAccount) delete record->m_pItem;
    record->m_pItem = nullptr;
    delete record;
}

// Sets the record in step with the peer and drops any pending element. Through EraseOutgoing this
// also drops its content.
void CFolderTree::SetSynced(CDBFTItem* record)
{
    record->Descr.State = DB_STATE_SYNCED;
    if (record->m_bQueued == CDBFTItem::kQueued) {
        auto it = FindOutgoingRecord(record);
        if (it != m_aOutgoing.end()) EraseOutgoing(it);
    }
}

void CFolderTree::DropContentRequests()
{
    // The requests are collected first, because DestroyRecord changes the database and indexing it
    // while destroying would skip or repeat records.
    std::vector<CDBFTItem*> requests;
    const unsigned n = m_DataBase.GetItemCount();
    for (unsigned i = 0; i < n; ++i) {
        CDBFTItem* p = m_DataBase.GetItemAt(i);
        if (p && p->Descr.State == DB_STATE_GET) requests.push_back(p);
    }
    // A pending attachment download is dropped whole. A whole-mail request loses its flag and the
    // mail stays as stored. Records of other types in State GET are left alone.
    for (CDBFTItem* p : requests) {
        if (p->Descr.Type == ITEM_TYPE_ATTACHMENT) {
            DestroyRecord(p);
        } else if (IsMailType(p->Descr.Type)) {
            p->Descr.Flags &= ~DB_FLAG_WHOLE_REQUESTED;
            SetSynced(p);
        }
    }
}

// Deleting an attachment destroys just that record. Deleting a mail destroys the attachment
// records named in its cells, which are looked up with the mail's Local as parent. Other types
// have no attachment records.
void CFolderTree::RemoveAttachmentRecords(CDBFTItem* record)
{
    if (record->Descr.Type == ITEM_TYPE_ATTACHMENT) {
        DestroyRecord(record);
        return;
    }
    if (!IsMailType(record->Descr.Type)) return;
    // The locals are copied first, so the loop below only reads the database while records are
    // destroyed.
    std::vector<uint64_t> locals;
    for (int i = 0; i < record->m_attachCells.GetSize(); ++i) locals.push_back(record->m_attachCells[i].Local);
    for (uint64_t local : locals) {
        ItemDescriptor d;
        d.Local = local;
        d.Parent = record->Descr.Local;
        d.Type = ITEM_TYPE_ATTACHMENT;
        CDBFTItem* a = m_DataBase.GetByLocalId(d);
        // The check against record and the type check keep a lookup that returns the mail itself,
        // or a non-attachment, from being destroyed.
        if (a && a != record && a->Descr.Type == ITEM_TYPE_ATTACHMENT) DestroyRecord(a);
    }
}

CDBFTItem* CFolderTree::FindFolder(uint64_t local)
{
    // A linear scan over every folder by Local that returns the first match, so its cost grows
    // with the folder count.
    const unsigned n = m_DataBase.GetFolderCount();
    for (unsigned i = 0; i < n; ++i) {
        CDBFTItem* p = m_DataBase.GetFolderAt(i);
        if (p && p->Descr.Local == local) return p;
    }
    return nullptr;
}

CDBFTItem* CFolderTree::FindFolderByRemote(uint64_t remote)
{
    return m_DataBase.FindFolderByRemote(remote);
}

CDBFTItem* CFolderTree::FindItemByRemote(uint64_t remote, const MESSAGE_ITEM_TYPE* type)
{
    return m_DataBase.FindItemByRemote(remote, type);
}

CDBFTItem* CFolderTree::FindItemByRemoteAndParent(uint64_t remote, uint64_t parent, bool folder)
{
    return m_DataBase.FindByRemoteAndParent(remote, parent, folder);
}

CDBFTItem* CFolderTree::FindParentRecord(const ItemDescriptor& d)
{
    if (d.Type == ITEM_TYPE_ATTACHMENT) {
        // An attachment's parent is a mail-like item. The types are tried in this order, and the
        // first record of exactly that type with Local = d.Parent wins. For any other type, the
        // parent is a folder.
        static const MESSAGE_ITEM_TYPE kOrder[] = {ITEM_TYPE_MAIL, ITEM_TYPE_HTML_MAIL, ITEM_TYPE_CALENDAR,
                                                   ITEM_TYPE_MEETING_REQUEST, ITEM_TYPE_MEETING_RESPONSE};
        for (MESSAGE_ITEM_TYPE t : kOrder) {
            ItemDescriptor q;
            q.Local = d.Parent;
            q.Parent = UNDEFINED_KEY;
            q.Type = t;
            CDBFTItem* p = m_DataBase.GetByLocalId(q);
            if (p && p->Descr.Type == t) return p;
        }
        return nullptr;
    }
    return FindFolder(d.Parent);
}

// ===== store calls =====

MSG_INTERFACE_RET_CODE CFolderTree::CheckStoreResult(MSG_INTERFACE_RET_CODE code)
{
    // Only the login-from-another-site code is rewritten. It queues a PD and becomes RETRY_LATER,
    // so callers handle it like a busy store.
    if (code != MSG_INTERFACE_RET_LOGIN_FROM_ANOTHER_SITE_DETECTED) return code;
    FT_LOG(DBG_LEVEL_DEBUG) << "Send MSG_INTERFACE_RET_LOGIN_FROM_ANOTHER_SITE_DETECTED\r\n";
    // Layout of the PD data: 4 bytes of code, 4 bytes of text length, then the text as
    // little-endian UTF-16. Bytes after the text stay zero.
    unsigned char data[kLoginElsewherePdSize] = {};
    const size_t chars = sizeof(kLoginElsewhereText) / sizeof(WCHAR);  // with the terminator
    // Two bytes per UTF-16 unit; for example, 10 units with the terminator give 20.
    const DWORD textBytes = static_cast<DWORD>(chars * 2);
    auto put32 = [&](size_t at, DWORD v) {
        for (int i = 0; i < 4; ++i) data[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put32(0, MSG_INTERFACE_RET_LOGIN_FROM_ANOTHER_SITE_DETECTED);
    put32(4, textBytes);
    // The copy stops at the buffer's end, while the length field still gives the whole text's
    // size.
    for (size_t i = 0; i < chars && 8 + 2 * i + 1 < sizeof(data); ++i) {
        data[8 + 2 * i] = static_cast<unsigned char>(kLoginElsewhereText[i] & 0xFF);
        data[8 + 2 * i + 1] = static_cast<unsigned char>(kLoginElsewhereText[i] >> 8);
    }
    CPrivateData pd;
    pd.m_nCmdTypeID = kPdTypeMapiResult;
    pd.m_nPriority = kPdPriorityMapiResult;
    // If SetData refuses the data, nothing is queued, but the caller still gets RETRY_LATER.
    if (pd.SetData(data, sizeof(data))) (void)QueuePD(pd);
    return MSG_INTERFACE_RET_RETRY_LATER;
}

namespace {

// "dd.mm.yyyy hh:mm", each field given at least its width in digits.
std::string DateAndTime(const SYSTEMTIME& t)
{
    char text[40];
    // %.2d pads to at least two digits, so day 3 prints as 03. Wider values are printed in full,
    // and snprintf cuts the text at 40 bytes.
    std::snprintf(text, sizeof text, "%.2d.%.2d.%.4d %.2d:%.2d", t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute);
    return text;
}

}  // namespace

// Runs one store command and passes its code through CheckStoreResult. record is taken by
// reference because the adapter may replace the descriptor; ApplyAdd compares the pointer
// afterwards.
MSG_INTERFACE_RET_CODE CFolderTree::StoreCall(int op, IMAMailPIM* store, CDBFTItem*& record, CItemBase** out,
                                              int flags)
{
    const uint64_t parent = record->Descr.Parent;
    const bool calendar = record->Descr.Type == ITEM_TYPE_CALENDAR;
    const CItemBase* written = op == kOpAdd ? record->m_pItem : nullptr;  // the caller's: alive after the call
    MSG_INTERFACE_RET_CODE r = MSG_INTERFACE_RET_FAILED;
    switch (op) {
    case kOpAdd:
        r = store->CommandAdd(record, record->m_pItem);
        break;
    case kOpUpdate:
        r = store->CommandUpdate(record, record->m_pItem);
        break;
    case kOpDelete:
        r = store->CommandDelete(record);
        break;
    case kOpFetch:
        r = store->GetItem(record, out, flags);
        break;
    default:
        break;
    }
    r = CheckStoreResult(r);
    // Calendar results are only logged, with title and dates. A fetch logs the fetched item and an
    // add logs the written one. Update and delete leave item null, so the cast fails and nothing
    // is logged.
    if (calendar && r == MSG_INTERFACE_RET_OK) {
        const CItemBase* item = op == kOpFetch && out ? *out : written;
        if (const auto* appointment = dynamic_cast<const CCalendar*>(item)) {
            SYSTEMTIME start{}, end{};
            appointment->GetStartDate(start);
            appointment->GetEndDate(end);
            FT_LOG(DBG_LEVEL_DEBUG) << "Title of calendar " << appointment->GetSummary()
                                    << " StartDate = " << DateAndTime(start).c_str()
                                    << " EndDate = " << DateAndTime(end).c_str() << "\r\n";
        }
    }
    // Refile re-indexes the record under the ids the call left it with. Its return value is
    // ignored.
    if (record) {
        record->Descr.Parent = parent;  // the adapter cannot move a record
        (void)m_DataBase.Refile(record);  // but may have given it the peer's id
    }
    return r;
}

MSG_INTERFACE_RET_CODE CFolderTree::LoadItem(IMAMailPIM* store, CDBFTItem* record, CItemBase** out, int flags)
{
    // A record at dbPresent 4 is not asked again. Any failure other than busy, 1019 or 1020 sets 4
    // below, after which the walk skips loading its content.
    if (record->dbPresent == 4) return MSG_INTERFACE_RET_FAILED;
    MSG_INTERFACE_RET_CODE r = StoreCall(kOpFetch, store, record, out, flags);
    if (r != MSG_INTERFACE_RET_OK && r != MSG_INTERFACE_RET_RETRY_LATER && r != 1019 && r != 1020)
        record->dbPresent = 4;
    return r;
}

// Folder content is fetched with flags 1. Success needs both OK and an item. Otherwise any item is
// freed and *content ends null; a busy store maps to STORE_BUSY and anything else to STORE_ERROR.
FT_RET CFolderTree::LoadFolderContent(IMAMailPIM* store, CDBFTItem* node, CItemBase** content)
{
    *content = nullptr;
    const MSG_INTERFACE_RET_CODE r = LoadItem(store, node, content, 1);
    if (r == MSG_INTERFACE_RET_OK && *content)
        return FT_RET_OK;
    delete *content;
    *content = nullptr;
    if (r == MSG_INTERFACE_RET_RETRY_LATER)
        return FT_RET_STORE_BUSY;
    FT_LOG(DBG_LEVEL_WARNING) << "MAPI error " << static_cast<DWORD>(r) << " while getting " << DescrLine{node->Descr}
                              << "\r\n";
    return FT_RET_STORE_ERROR;
}

// Does the walk's two stages in one call, with no check that the folder is synced. ApplyElement
// uses it so an incoming command finds its parent's children in the database.
FT_RET CFolderTree::LoadChildren(CDBFTItem* node)
{
    IMAMailPIM* store = GetStore();
    if (!store) {
        FT_LOG(DBG_LEVEL_WARNING) << "no MAPI\r\n";
        return FT_RET_STORE_ERROR;
    }
    // Stages 0, 1 and 4 load the content. At stage 4, LoadItem answers FAILED at once, so this
    // call returns FT_RET_STORE_ERROR.
    if (node->dbPresent <= 1 || node->dbPresent == 4) {
        CItemBase* content = nullptr;
        if (const FT_RET loaded = LoadFolderContent(store, node, &content); loaded != FT_RET_OK)
            return loaded;
        // The account descriptor keeps the object that m_pAccount points to; the freshly loaded
        // copy is freed instead.
        if (node == m_pAccDescr || node->m_pItem == m_pAccount) {
            delete content;  // the account object keeps its address
        } else {
            delete node->m_pItem;
            node->m_pItem = content;
        }
        node->dbPresent = 2;
    }
    if (node->dbPresent == 2) {
        CRMArray<CDBFTItem*, CDBFTItem*&> children;
        MSG_INTERFACE_RET_CODE r = CheckStoreResult(store->GetChildrenDB(node, children));
        if (r != MSG_INTERFACE_RET_OK) {
            // As in the walk, a listing that is not whole merges nothing. The children it did
            // return are owned here and freed.
            for (int i = 0; i < children.GetSize(); ++i) {
                if (children[i]) delete children[i]->m_pItem;
                delete children[i];
            }
            if (r == MSG_INTERFACE_RET_RETRY_LATER) return FT_RET_STORE_BUSY;
            FT_LOG(DBG_LEVEL_WARNING) << "MAPI error " << static_cast<DWORD>(r) << " while getting children of "
                                      << DescrLine{node->Descr} << "\r\n";
            return FT_RET_STORE_ERROR;
        }
        // Stage 3 means the children are merged. ApplyElement tests for it to skip this load the
        // next time.
        node->dbPresent = 3;
        for (int i = 0; i < children.GetSize(); ++i) {
            if (children[i]) IntegrateChange(children[i]);
        }
    }
    return FT_RET_OK;
}

void CFolderTree::IntegrateChange(CDBFTItem* p)
{
    // Takes ownership of p. By the end, p is either in the database or freed through this lambda.
    auto discard = [&]() {
        delete p->m_pItem;
        p->m_pItem = nullptr;
        delete p;
    };
    const DWORD version = GetPeerVersion();
    // Meeting requests need peer version 4 and meeting responses version 5. For an older peer such
    // reports are dropped.
    if ((p->Descr.Type == ITEM_TYPE_MEETING_REQUEST && version < 4) ||
        (p->Descr.Type == ITEM_TYPE_MEETING_RESPONSE && version < 5)) {
        discard();
        return;
    }
    // A report that carries content starts at stage 2 (content loaded); one without starts at
    // stage 1.
    p->dbPresent = p->m_pItem ? 2 : 1;
    p->m_bQueued = CDBFTItem::kNotQueued;
    if (p->Descr.Type == ITEM_TYPE_UNKNOWN) {
        FT_LOG(DBG_LEVEL_WARNING) << "WARNING: bad descriptor\r\n";
        discard();
        return;
    }
    CDBFTItem* old = m_DataBase.GetByLocalId(p->Descr);
    if (!old && IsMailType(p->Descr.Type) && p->Descr.Parent != UNDEFINED_KEY) {
        // A mail the user moved to another folder (the store reports no such move):
        // the record under its old folder, not found there in this run, is the same
        // object. It follows the mail instead of becoming a deletion beside a new
        // record that the peer would never hear of.
        ItemDescriptor any = p->Descr;
        // Asks for the same Local under any parent, as the parentless lookups elsewhere in this
        // file do.
        any.Parent = UNDEFINED_KEY;
        CDBFTItem* moved = m_DataBase.GetByLocalId(any);
        // A record is taken as the moved mail only if it was not seen in this run (dbPresent 0),
        // sits under another parent, and is not a folder.
        if (moved && moved->dbPresent == 0 && moved->Descr.Parent != p->Descr.Parent && !IsFolderRecord(moved->Descr)) {
            FT_LOG(DBG_LEVEL_DEBUG) << "moved from " << moved->Descr.Parent << ": " << DescrLine{p->Descr} << "\r\n";
            old = moved;
        }
    }
    if (old == m_pAccDescr && old) {
        // The controller's descriptor is never replaced by a report.
        discard();
        return;
    }
    // The record is new to the database. A reported deletion of something unknown is dropped.
    // Anything else except an attachment becomes an add with no peer id.
    if (!old) {
        if (p->Descr.State == DB_STATE_DELETE) {
            FT_LOG(DBG_LEVEL_DEBUG) << "already deleted: " << DescrLine{p->Descr} << "\r\n";
            discard();
            return;
        }
        if (p->Descr.Type != ITEM_TYPE_ATTACHMENT) {
            p->Descr.State = DB_STATE_ADD;
            p->Descr.Remote = UNDEFINED_KEY;
        }
    } else {
        // A time of 0 or an unknown digest in the report means the value was not given, so the old
        // value is kept. Retries and the peer id always come from the old record.
        if (p->m_restrictTime == 0) p->m_restrictTime = old->m_restrictTime;
        if (p->m_itemTime == 0) p->m_itemTime = old->m_itemTime;
        if (p->m_endTime == 0) p->m_endTime = old->m_endTime;
        p->m_retriesLeft = old->m_retriesLeft;
        p->Descr.Remote = old->Descr.Remote;
        if (p->m_Digest.Type() == ITEM_TYPE_UNKNOWN) p->m_Digest = old->m_Digest;
        const DWORD reported = p->Descr.State;
        // A reported delete or get keeps its state. Otherwise, a record the peer never learnt is
        // an add, and a paired one takes its state from the old record's state.
        if (reported != DB_STATE_DELETE && reported != DB_STATE_GET) {
            if (p->Descr.Remote == UNDEFINED_KEY) {
                p->Descr.State = DB_STATE_ADD;
            } else {
                // Old SYNCED with a newer report timestamp becomes UPDATE; for example, old 100
                // and new 150 give UPDATE. An older or equal timestamp stays SYNCED and clears the
                // whole-mail flag, and an old timestamp of 0 leaves the reported state. A pending
                // ADD or UPDATE stays pending. A pending DELETE whose item is reported again
                // becomes SYNCED.
                switch (old->Descr.State) {
                case DB_STATE_SYNCED:
                    if (old->m_timestamp == 0) {
                    } else if (old->m_timestamp < p->m_timestamp) {
                        p->Descr.State = DB_STATE_UPDATE;
                        FT_LOG(DBG_LEVEL_WARNING) << "%%%--- State ITEM_CHANGED m_timestamp=" << old->m_timestamp
                                                  << "\r\n";
                    } else {
                        p->Descr.State = DB_STATE_SYNCED;
                        p->Descr.Flags &= ~DIRTY_FLAG_MAIL_WHOLE;
                    }
                    break;
                case DB_STATE_ADD:
                    p->Descr.State = DB_STATE_ADD;
                    break;
                case DB_STATE_UPDATE:
                    p->Descr.State = DB_STATE_UPDATE;
                    FT_LOG(DBG_LEVEL_WARNING) << "%%%--- GetWithImaginaryParent m_timestamp=" << old->m_timestamp
                                              << "\r\n";
                    break;
                case DB_STATE_DELETE:
                    p->Descr.State = DB_STATE_SYNCED;
                    break;
                default:
                    break;
                }
                // A change the store reports is one whatever the phase: while an
                // element is unacknowledged the phase is 1, and a read mark made
                // meanwhile must not be lost.
                const bool reportedChange = m_bMergingReport && reported == DB_STATE_UPDATE;
                // A flag difference, such as a read mark, counts in phase 2 or while
                // AcceptNotifications merges a reported update. It only ever turns a SYNCED result
                // into UPDATE.
                if ((m_phase == 2 || reportedChange) && old->Descr.Flags != p->Descr.Flags &&
                    p->Descr.State == DB_STATE_SYNCED) {
                    p->Descr.State = DB_STATE_UPDATE;
                    FT_LOG(DBG_LEVEL_WARNING) << "%%%--- Dirty Flags different DFlafs" << old->Descr.Flags << "\r\n";
                }
            }
        }
        // Virtual deletion and the attachment cells carry over, so downloads still find the
        // attachments' remote ids.
        p->m_bVirtualDeleted = old->m_bVirtualDeleted;
        p->m_attachCells.RemoveAll();
        for (int i = 0; i < old->m_attachCells.GetSize(); ++i) p->m_attachCells.Add(old->m_attachCells[i]);
        // Destroying the old record also removes its queue element. The new record enters
        // unqueued, as set above.
        DestroyRecord(old);
    }
    FT_LOG(DBG_LEVEL_DEBUG) << "to database: " << DescrLine{p->Descr} << " dbPresent "
                            << static_cast<unsigned>(p->dbPresent) << "\r\n";
    // Folder changes are not sent: a folder that comes out as UPDATE goes back to SYNCED.
    if (p->Descr.Type == ITEM_TYPE_FOLDER && p->Descr.State == DB_STATE_UPDATE) {
        FT_LOG(DBG_LEVEL_WARNING) << "FOLDER STATE CHANGED\n";
        p->Descr.State = DB_STATE_SYNCED;
    }
    // An add carries the whole item anyway, so the whole-mail dirty flag is dropped.
    if (p->Descr.State == DB_STATE_ADD) p->Descr.Flags &= ~DIRTY_FLAG_MAIL_WHOLE;
    // If the database refuses the record, the record and its item are freed here.
    if (!m_DataBase.Add(p)) discard();
}

FT_RET CFolderTree::AcceptNotifications(CRMArray<CDBFTItem*, CDBFTItem*&>& items)
{
    // Without an account nothing is merged, and the caller is told the store is busy.
    if (!m_pAccount) return FT_RET_STORE_BUSY;
    // Entries taken here are removed from items and owned from then on. Entries whose record is
    // queued stay in items, so they remain the caller's.
    for (int i = 0; i < items.GetSize();) {
        CDBFTItem* p = items[i];
        if (!p) {
            items.RemoveAt(i);
            continue;
        }
        CDBFTItem* rec = m_DataBase.GetByLocalId(p->Descr);
        if (rec && rec->m_bQueued == CDBFTItem::kQueued) {
            ++i;
            continue;
        }
        items.RemoveAt(i);
        // A record waiting for a download keeps its state. The report is freed instead of merged,
        // because merging would reset that state.
        if (rec && rec->Descr.State == DB_STATE_GET) {
            delete p->m_pItem;
            p->m_pItem = nullptr;
            delete p;
        } else {
            // The flag is raised only around this merge. This lets IntegrateChange count a
            // reported flag change as an update in any phase.
            m_bMergingReport = true;
            IntegrateChange(p);
            m_bMergingReport = false;
        }
    }
    return FT_RET_OK;
}

bool CFolderTree::IsOwnItem(CDBFTItem* item)
{
    // Called on the store's notification threads while the engine thread works: it
    // asks only the database's by-value owner copies (their lock is innermost and
    // held only inside the query) and touches no record, queue or other member.
    if (!item) {
        FT_LOG(DBG_LEVEL_DEBUG) << "Input CDBFTItem * p == NULL\r\n";
        return false;
    }
    ItemDescriptor& d = item->Descr;
    // A descriptor with no parent arrives from a notification that did not give one.
    if (d.Parent == UNDEFINED_KEY) {
        if ((d.State == DB_STATE_DELETE || d.State == DB_STATE_GET) &&
            (IsMailType(d.Type) || d.Type == ITEM_TYPE_MEETING_REQUEST || d.Type == ITEM_TYPE_MEETING_RESPONSE)) {
            // A deleted or requested mail-like item takes the parent of the first owner copy with
            // its Local and type. That parent is written back into the caller's descriptor.
            const uint32_t types[] = {d.Type};
            uint64_t parent = UNDEFINED_KEY;
            if (m_DataBase.FindOwnerCopy(d.Local, types, 1, &parent)) {
                d.Parent = parent;
                return true;
            }
        } else if (d.Type == ITEM_TYPE_ATTACHMENT) {
            const uint32_t types[] = {ITEM_TYPE_MAIL};
            if (m_DataBase.FindOwnerCopy(d.Parent, types, 1, nullptr)) return true;
            FT_LOG(DBG_LEVEL_DEBUG) << "m_DataBase.GetByLocalId(Descr) not found " << DescrLine{d} << "\r\n";
            return false;
        }
        FT_LOG(DBG_LEVEL_DEBUG) << "Item not found 1 " << DescrLine{d} << "\r\n";
        return false;
    }
    // With a parent given, the item is one of ours when a record with that Local exists of a
    // mail-like type (for an attachment) or of a folder-like type (for anything else). The counts
    // 5 and 2 passed below are these arrays' lengths.
    static const uint32_t kMailOwners[] = {ITEM_TYPE_MAIL, ITEM_TYPE_HTML_MAIL, ITEM_TYPE_CALENDAR,
                                           ITEM_TYPE_MEETING_REQUEST, ITEM_TYPE_MEETING_RESPONSE};
    static const uint32_t kFolderOwners[] = {ITEM_TYPE_FOLDER, ITEM_TYPE_ACCOUNT};
    const bool found = d.Type == ITEM_TYPE_ATTACHMENT
                           ? m_DataBase.FindOwnerCopy(d.Parent, kMailOwners, 5, nullptr)
                           : m_DataBase.FindOwnerCopy(d.Parent, kFolderOwners, 2, nullptr);
    if (found) return true;
    FT_LOG(DBG_LEVEL_DEBUG) << "Item not found 2 " << DescrLine{d} << "\r\n";
    return false;
}

// ===== outgoing =====

FT_RET CFolderTree::PrepareOutgoingQueue()
{
    // Without an account the engine cannot go on, so the result is FATAL.
    if (!m_pAccount || !m_pAccDescr) {
        FT_LOG(DBG_LEVEL_WARNING) << "no account\r\n";
        return FT_RET_FATAL;
    }
    // A queue already over kQueueLimit is not grown; sending must drain it first.
    if (!m_aOutgoing.empty() && m_aOutgoing.size() > kQueueLimit) return FT_RET_OK;
    // Until the account itself is in step, only its element goes out, at the head, and no walk
    // runs.
    if (m_pAccDescr->Descr.State != DB_STATE_SYNCED) {
        if (m_pAccDescr->m_bQueued != CDBFTItem::kQueued) QueueOutgoing(m_pAccDescr, true);
        return FT_RET_OK;
    }
    m_phase = 1;
    m_walkDepth = 0;
    // The walk waits for the peer's handshake (INIT or INIT_CRC). Phase 2 is reached only after a
    // pass that did not find the store busy and left both queues empty. In that phase
    // IntegrateChange counts flag differences as updates.
    if (m_bHandshakeSeen) {
        const FT_RET walk = WalkPass();
        if (walk != FT_RET_STORE_BUSY && m_aOutgoing.empty() && m_aIncoming.empty()) m_phase = 2;
    }
    return FT_RET_OK;
}

// Removes the element. Any record except the account is marked in step and set to dbPresent 4, so
// neither the walk nor LoadItem tries its content again. The account keeps its state, so
// PrepareOutgoingQueue queues it again.
CFolderTree::Queue::iterator CFolderTree::GiveUp(Queue::iterator it, const char* why)
{
    CDBFTItem* rec = it->record;
    FT_LOG(DBG_LEVEL_WARNING) << why << DescrLine{rec->Descr} << "\r\n";
    auto next = EraseOutgoing(it);
    if (rec != m_pAccDescr) {
        rec->Descr.State = DB_STATE_SYNCED;
        DropContent(rec);
        // This is set after DropContent, which would otherwise have left dbPresent at 1.
        rec->dbPresent = 4;
    }
    return next;
}

// Builds and sends the command for one element according to its record's state. When the element
// is erased here, removed is set and next holds the iterator to go on from. Otherwise the caller
// does the bookkeeping.
FT_RET CFolderTree::SendElement(QueueElement& e, bool& removed, Queue::iterator& next, Queue::iterator it)
{
    CDBFTItem* rec = e.record;
    IMAMailPIM* store = GetStore();
    removed = false;
    switch (rec->Descr.State) {
    case DB_STATE_ADD: {
        CItemBase* item = nullptr;
        if (rec == m_pAccDescr) {
            // The account is sent as a copy of the live object, never as the object itself.
            item = ftutil::CloneItem(m_pAccount);
        } else {
            // Content not in memory is fetched first. A busy store leaves the element for a later
            // round, with no attempt counted.
            if (!rec->m_pItem && store) {
                CItemBase* content = nullptr;
                MSG_INTERFACE_RET_CODE r = StoreCall(kOpFetch, store, rec, &content, 0);
                if (r == MSG_INTERFACE_RET_RETRY_LATER) {
                    delete content;
                    return FT_RET_STORE_BUSY;
                }
                if (r == MSG_INTERFACE_RET_OK && content) {
                    rec->m_pItem = content;
                } else {
                    delete content;
                }
            }
            // With no content, nothing can be sent: the element goes and the record is marked in
            // step at stage 1.
            if (!rec->m_pItem) {
                FT_LOG(DBG_LEVEL_ERROR) << "item is empty\r\n";
                next = EraseOutgoing(it);
                rec->dbPresent = 1;
                rec->Descr.State = DB_STATE_SYNCED;
                removed = true;
                return FT_RET_OK;
            }
            // A folder keeps its item and sends a copy. Any other item moves into the command, and
            // its record returns to stage 1, so the store is asked again next time.
            if (IsFolderRecord(rec->Descr)) {
                item = ftutil::CloneItem(rec->m_pItem);
            } else {
                item = rec->m_pItem;  // moves into the command
                rec->m_pItem = nullptr;
                rec->dbPresent = 1;
            }
        }
        // A failed copy returns FATAL, which SendOutgoing treats as giving the element up.
        if (!item) return FT_RET_FATAL;
        auto* cmd = new (std::nothrow) CFTAddCommand();
        if (!cmd) {
            delete item;
            // When memory runs out, the element stays for a later round.
            return FT_RET_TRY_LATER;
        }
        cmd->m_Descr = rec->Descr;
        cmd->SetItem(item);
        const FT_RET sent = SendCommand(cmd);
        // Only a successful send of a handset record calls CountItem, here with 1. ApplyAdd calls
        // it with 0 for records the peer adds.
        if (sent == FT_RET_OK && rec != m_pAccDescr) CountItem(FindParentRecord(rec->Descr), rec->Descr, 1);
        return sent;
    }
    case DB_STATE_UPDATE: {
        // A mail without the whole-mail dirty flag changed only its flags, so only the descriptor
        // goes, as an update-read.
        if (IsMailType(rec->Descr.Type) && (rec->Descr.Flags & DIRTY_FLAG_MAIL_WHOLE) == 0) {
            auto* cmd = new (std::nothrow) CFTUpdateReadCommand();
            if (!cmd) return FT_RET_TRY_LATER;
            cmd->m_Descr = rec->Descr;
            return SendCommand(cmd);
        }
        CItemBase* item = nullptr;
        if (rec == m_pAccDescr) {
            item = ftutil::CloneItem(m_pAccount);
        } else {
            if (!rec->m_pItem && store) {
                CItemBase* content = nullptr;
                MSG_INTERFACE_RET_CODE r;
                if (IsMailType(rec->Descr.Type)) {
                    // Mail is fetched whole (flags 1) when the whole-mail flag is set. LoadItem
                    // also marks a hard failure with dbPresent 4.
                    r = LoadItem(store, rec, &content, (rec->Descr.Flags & DIRTY_FLAG_MAIL_WHOLE) ? 1 : 0);
                } else {
                    r = StoreCall(kOpFetch, store, rec, &content, 0);
                }
                if (r == MSG_INTERFACE_RET_RETRY_LATER) {
                    delete content;
                    return FT_RET_STORE_BUSY;
                }
                if (r != MSG_INTERFACE_RET_OK || !content) {
                    delete content;
                    return FT_RET_ITEM_REJECTED;  // can never be had: given up
                }
                rec->m_pItem = content;
            }
            if (!rec->m_pItem) return FT_RET_ITEM_REJECTED;
            if (IsFolderRecord(rec->Descr)) {
                item = ftutil::CloneItem(rec->m_pItem);
            } else {
                item = rec->m_pItem;
                rec->m_pItem = nullptr;
                rec->dbPresent = 1;
            }
        }
        if (!item) return FT_RET_FATAL;
        auto* cmd = new (std::nothrow) CFTUpdateWholeCommand();
        if (!cmd) {
            delete item;
            return FT_RET_TRY_LATER;
        }
        cmd->m_Descr = rec->Descr;
        cmd->SetItem(item);
        return SendCommand(cmd);
    }
    case DB_STATE_DELETE: {
        // A delete carries only the descriptor, so nothing has to be loaded.
        auto* cmd = new (std::nothrow) CFTDeleteCommand();
        if (!cmd) return FT_RET_TRY_LATER;
        cmd->m_Descr = rec->Descr;
        return SendCommand(cmd);
    }
    case DB_STATE_GET: {
        // A whole-mail request always asks from offset 0. An attachment request below asks from
        // e.bytes, the bytes already received, so the download resumes where it stopped.
        if (IsWholeMailRequest(rec->Descr)) {
            auto* cmd = new (std::nothrow) CFTGetCommand();
            if (!cmd) return FT_RET_TRY_LATER;
            cmd->m_Descr = rec->Descr;
            cmd->m_Offset = 0;
            cmd->m_Mode = 0;
            return SendCommand(cmd);
        }
        if (rec->Descr.Type == ITEM_TYPE_ATTACHMENT) {
            CDBFTItem* mail = FindParentRecord(rec->Descr);
            if (!mail) {
                FT_LOG(DBG_LEVEL_WARNING) << "inconsistent attachment get\r\n";
                next = EraseOutgoing(it);
                removed = true;
                DestroyRecord(rec);
                return FT_RET_COMM_ERROR;
            }
            // The attachment's peer id is kept in the owning mail's cells and is set on the record
            // before sending.
            bool found = false;
            for (int i = 0; i < mail->m_attachCells.GetSize(); ++i) {
                if (mail->m_attachCells[i].Local == rec->Descr.Local) {
                    m_DataBase.SetRemote(rec, mail->m_attachCells[i].Remote);
                    found = true;
                    break;
                }
            }
            // Without a matching cell the request cannot be addressed, so both the element and the
            // record go.
            if (!found) {
                m_DataBase.SetRemote(rec, UNDEFINED_KEY);
                FT_LOG(DBG_LEVEL_WARNING) << "cannot find remote attachment id\r\n";
                next = EraseOutgoing(it);
                removed = true;
                DestroyRecord(rec);
                return FT_RET_OK;
            }
            auto* cmd = new (std::nothrow) CFTGetCommand();
            if (!cmd) return FT_RET_TRY_LATER;
            cmd->m_Descr = rec->Descr;
            cmd->m_Offset = e.bytes;
            cmd->m_Mode = 0;
            return SendCommand(cmd);
        }
        // A GET on any type other than a whole mail or an attachment is malformed, and its record
        // is destroyed.
        FT_LOG(DBG_LEVEL_ERROR) << "UNKNOWN pItem->Descr.State " << rec->Descr.State << "\r\n";
        next = EraseOutgoing(it);
        removed = true;
        DestroyRecord(rec);
        return FT_RET_COMM_ERROR;
    }
    default: {
        FT_LOG(DBG_LEVEL_WARNING) << "inconsistent out message!!!!!!!!\r\n";
        FT_LOG(DBG_LEVEL_WARNING) << "adr p->m_pItem" << static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(rec))
                                  << "\r\n";
        FT_LOG(DBG_LEVEL_WARNING) << "Descr p->m_pItem" << DescrLine{rec->Descr} << "\r\n";
        // Any other state is malformed; the element goes first, and the record then depends on its
        // state.
        next = EraseOutgoing(it);
        removed = true;
        // A record in State 0 is in step with the peer: only its element goes.
        if (rec->Descr.State != DB_STATE_SYNCED) DestroyRecord(rec);
        return FT_RET_OK;
    }
    }
}

// Makes one pass over the outgoing queue, sending each element whose resend interval has passed,
// then flushes. Each send counts one attempt. Reaching kMaxSends, or kMaxAttachmentSends for
// downloads, ends the element on its next due turn.
FT_RET CFolderTree::SendOutgoing()
{
    if (m_aOutgoing.empty()) return FT_RET_OK;
    const DWORD now = NowSeconds();
    for (auto it = m_aOutgoing.begin(); it != m_aOutgoing.end();) {
        QueueElement& e = *it;
        CDBFTItem* rec = e.record;
        // lastSend 0 means never sent. Otherwise an element sent at L waits while L +
        // kResendInterval > now. The widening cast keeps that sum from wrapping.
        if (static_cast<uint64_t>(e.lastSend) + kResendInterval > now && e.lastSend != 0) {
            ++it;
            continue;
        }
        const bool attachRequest = rec->Descr.Type == ITEM_TYPE_ATTACHMENT && rec->Descr.State == DB_STATE_GET;
        if (e.attempts >= (attachRequest ? kMaxAttachmentSends : kMaxSends)) {
            // Given up one resend interval after the last send.
            if (attachRequest) {
                FT_LOG(DBG_LEVEL_WARNING) << "too many attempts to send attach " << DescrLine{rec->Descr} << "\r\n";
                // A download that is given up is written to the store as an attachment in the
                // error state, and then its record is destroyed.
                if (IMAMailPIM* store = GetStore()) {
                    CAttachment failed(CAttachment::kErrDownload, rec->Descr.Local);
                    (void)store->CommandUpdate(rec, &failed);
                }
                it = EraseOutgoing(it);
                DestroyRecord(rec);
            } else {
                it = GiveUp(it, "too many attempts to send ");
            }
            continue;
        }
        bool removed = false;
        // next is preset for SendElement, which overwrites it only when it erases the element.
        Queue::iterator next = std::next(it);
        FT_RET r = SendElement(e, removed, next, it);
        if (removed) {
            it = next;
            // Even when the element was erased, a non-OK result still ends the round.
            if (r != FT_RET_OK) return r;
            continue;
        }
        // After a successful send, the time and attempt are recorded. A busy store leaves the
        // element untouched with no attempt counted. REJECTED and FATAL give the element up. Any
        // other result, TRY_LATER included, ends the round as COMM_ERROR.
        if (r == FT_RET_OK) {
            // 0 is reserved for never sent, so a clock reading of 0 is stored as 1.
            e.lastSend = now ? now : 1;
            ++e.attempts;
        } else if (r == FT_RET_STORE_BUSY) {
        } else if (r == FT_RET_ITEM_REJECTED || r == FT_RET_FATAL) {
            // Content that can never be had, or a message that cannot be built or
            // is too large to travel: give the element up instead of retrying it
            // (or reconnecting) for ever.
            it = GiveUp(it, "too many attempts to send ");
            continue;
        } else {
            return FT_RET_COMM_ERROR;
        }
        ++it;
        (void)FlushIfDue();
    }
    // The commands built in this round are flushed in one go.
    return Flush(true);
}

// ===== incoming =====

FT_RET CFolderTree::ProcessReceived()
{
    // Drains received commands until none is left or a step fails. Each command is held by a
    // unique_ptr, so it is freed however the loop is left.
    for (;;) {
        CFolderTreeCommand* raw = nullptr;
        bool got = false;
        FT_RET r = GetNextCommand(raw, got);
        if (r != FT_RET_OK) return r;
        if (!got) return FT_RET_OK;
        std::unique_ptr<CFolderTreeCommand> command(raw);
        // A command that IsCommandAllowed refuses is dropped without any answer.
        if (!IsCommandAllowed(command.get())) continue;
        const DWORD id = command->GetCommand();
        FT_LOG(DBG_LEVEL_DEBUG) << "@@@ incoming queue cmd = " << id << "\r\n";
        // FlushIfDue runs before each command is handled. If it fails, processing stops before
        // handling this command.
        r = FlushIfDue();
        if (r != FT_RET_OK) {
            FT_LOG(DBG_LEVEL_DEBUG) << "@@@ incoming queue timer is finished " << id << "\r\n";
            return r;
        }
        FT_LOG(DBG_LEVEL_DEBUG) << "^^^ incoming queue cmd = " << id << "\r\n";
        r = HandleCommand(command.get());
        if (r != FT_RET_OK) return r;
    }
}

FT_RET CFolderTree::HandleCommand(CFolderTreeCommand* command)
{
    // Dispatches on the command id and casts to the class that id carries. Account descriptors go
    // to the account handlers. Unknown ids are ignored.
    switch (command->GetCommand()) {
    case FOLDER_TREE_COMMAND_ADD: {
        auto* c = static_cast<CFTItemCommand*>(command);
        if (c->m_Descr.Type == ITEM_TYPE_ACCOUNT) return HandleAccountAdd(c);
        return HandleItemCommand(c);
    }
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE: {
        auto* c = static_cast<CFTItemCommand*>(command);
        if (c->m_Descr.Type == ITEM_TYPE_ACCOUNT) return HandleAccountUpdate(c);
        return HandleItemCommand(c);
    }
    case FOLDER_TREE_COMMAND_UPDATE_READ:
    case FOLDER_TREE_COMMAND_DELETE:
    case FOLDER_TREE_COMMAND_GET:
        return HandleItemCommand(static_cast<CFTDescrCommand*>(command));
    case FOLDER_TREE_COMMAND_ADD_ACK:
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK: {
        auto* c = static_cast<CFTPayloadAckCommand*>(command);
        if (c->m_Descr.Type == ITEM_TYPE_ACCOUNT) return HandleAccountAck(c);
        if (command->GetCommand() == FOLDER_TREE_COMMAND_ADD_ACK) return HandleAddAck(c);
        return HandleUpdateAck(c, true);
    }
    case FOLDER_TREE_COMMAND_UPDATE_READ_ACK:
        return HandleUpdateAck(static_cast<CFTDescrCommand*>(command), false);
    case FOLDER_TREE_COMMAND_DELETE_ACK:
        return HandleDeleteAck(static_cast<CFTResultAckCommand*>(command));
    case FOLDER_TREE_COMMAND_GET_ACK:
        return HandleGetAck(static_cast<CFTGetAckCommand*>(command));
    case FOLDER_TREE_COMMAND_PD:
        return HandlePD(static_cast<CFTPDCommand*>(command));
    case FOLDER_TREE_COMMAND_PD_ACK:
        HandlePDAck(static_cast<CFTPDAckCommand*>(command));
        return FT_RET_OK;
    case FOLDER_TREE_COMMAND_INIT:
        // Either handshake command releases the walk, which PrepareOutgoingQueue holds until then,
        // and stamps the last sync time.
        m_bHandshakeSeen = true;
        if (m_pStats) m_pStats->m_tLastSync = NowSeconds();
        return HandleInit(static_cast<CFTPairListCommand*>(command));
    case FOLDER_TREE_COMMAND_INIT_CRC:
        m_bHandshakeSeen = true;
        if (m_pStats) m_pStats->m_tLastSync = NowSeconds();
        return HandleInitCRC(static_cast<CFTInitCRCCommand*>(command));
    case FOLDER_TREE_COMMAND_INIT_ACK:
        return HandleInitAck(static_cast<CFTPairListCommand*>(command));
    case FOLDER_TREE_COMMAND_DBID:
        return HandleDBID(static_cast<CFTDBIDCommand*>(command));
    case FOLDER_TREE_COMMAND_DBID_ACK:
        return HandleDBIDAck(static_cast<CFTDBIDAckCommand*>(command));
    default:
        return FT_RET_OK;
    }
}

namespace {

// A new acknowledgement of the given kind carrying `d` and `result`; null when memory
// runs out.
template <class Ack>
CFolderTreeCommand* MakeAck(const ItemDescriptor& d, DWORD result)
{
    auto* c = new (std::nothrow) Ack();
    if (c) {
        c->m_Descr = d;
        c->m_Result = result;
    }
    return c;
}

}  // namespace

FT_RET CFolderTree::SendAck(FOLDER_TREE_COMMAND kind, const ItemDescriptor& d, DWORD result)
{
    CFolderTreeCommand* cmd = nullptr;
    // A request kind and its ack kind select the same acknowledgement, so handlers may pass either
    // one.
    switch (kind) {
    case FOLDER_TREE_COMMAND_ADD:
    case FOLDER_TREE_COMMAND_ADD_ACK:
        cmd = MakeAck<CFTAddAckCommand>(d, result);
        break;
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE:
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK:
        cmd = MakeAck<CFTUpdateWholeAckCommand>(d, result);
        break;
    case FOLDER_TREE_COMMAND_UPDATE_READ:
    case FOLDER_TREE_COMMAND_UPDATE_READ_ACK:
        cmd = MakeAck<CFTUpdateReadAckCommand>(d, result);
        break;
    case FOLDER_TREE_COMMAND_DELETE:
    case FOLDER_TREE_COMMAND_DELETE_ACK:
        cmd = MakeAck<CFTDeleteAckCommand>(d, result);
        break;
    case FOLDER_TREE_COMMAND_GET:
    case FOLDER_TREE_COMMAND_GET_ACK:
        // A GET ack here is a single last chunk at offset 0 with no item.
        return SendGetAck(d, 0, 1, result, nullptr);
    default:
        return FT_RET_OK;
    }
    if (!cmd) return FT_RET_TRY_LATER;
    return SendCommand(cmd);
}

// Takes ownership of item. It is freed when the command cannot be allocated; otherwise it is
// handed to the command.
FT_RET CFolderTree::SendGetAck(const ItemDescriptor& d, DWORD offset, DWORD last, DWORD result, CItemBase* item)
{
    auto* c = new (std::nothrow) CFTGetAckCommand();
    if (!c) {
        delete item;
        return FT_RET_TRY_LATER;
    }
    c->m_Descr = d;
    c->m_Offset = offset;
    c->m_LastChunk = last;
    c->m_Result = result;
    c->SetItem(item);
    return SendCommand(c);
}

// Turns a descriptor from the peer's view into the handset's. Local and Remote swap, and the
// peer's parent id becomes the local id of the matching folder, or item for attachments. Accounts
// need no parent. If no parent is known, a FAILED ack is sent and false returned.
bool CFolderTree::PrepareIncoming(CDBFTItem* record, FOLDER_TREE_COMMAND kind)
{
    ItemDescriptor& d = record->Descr;
    std::swap(d.Local, d.Remote);
    if (d.Type == ITEM_TYPE_ACCOUNT) return true;
    CDBFTItem* parent = IsAttachmentType(d.Type) ? FindItemByRemote(d.Parent) : FindFolderByRemote(d.Parent);
    if (!parent) {
        FT_LOG(DBG_LEVEL_WARNING) << "item rejected - parent not found.\r\n";
        (void)SendAck(kind, d, MSG_INTERFACE_RET_FAILED);
        return false;
    }
    d.Parent = parent->Descr.Local;
    return true;
}

// Turns an item command into a record on the incoming queue without touching the store.
// ApplyIncoming applies it later.
FT_RET CFolderTree::HandleItemCommand(CFTDescrCommand* command)
{
    const FOLDER_TREE_COMMAND kind = command->GetCommand();
    auto* record = new (std::nothrow) CDBFTItem();
    if (!record) return FT_RET_TRY_LATER;
    record->Descr = command->m_Descr;
    record->Descr.Type = static_cast<MESSAGE_ITEM_TYPE>(NormalType(record->Descr.Type));
    DWORD offset = 0;
    switch (kind) {
    case FOLDER_TREE_COMMAND_ADD:
        record->Descr.State = DB_STATE_ADD;
        // The item is detached from the command, so the record owns it from here.
        record->m_pItem = static_cast<CFTItemCommand*>(command)->DetachItem();
        break;
    case FOLDER_TREE_COMMAND_UPDATE_WHOLE:
        record->Descr.State = DB_STATE_UPDATE;
        record->m_pItem = static_cast<CFTItemCommand*>(command)->DetachItem();
        break;
    case FOLDER_TREE_COMMAND_UPDATE_READ:
        record->Descr.State = DB_STATE_UPDATE;
        break;
    case FOLDER_TREE_COMMAND_DELETE:
        record->Descr.State = DB_STATE_DELETE;
        break;
    default:  // GET
        record->Descr.State = DB_STATE_GET;
        // The GET's offset is kept in e.bytes, from which ServeAttachment reads.
        offset = static_cast<CFTGetCommand*>(command)->m_Offset;
        break;
    }
    // A command refused for an unknown parent is consumed: its record is freed and the result is
    // OK.
    if (!PrepareIncoming(record, kind)) {
        FreeIncomingRecord(record);
        return FT_RET_OK;
    }
    QueueElement e;
    e.record = record;
    e.bytes = offset;
    e.kind = kind;
    record->m_bQueued = CDBFTItem::kQueued;
    m_aIncoming.push_back(std::move(e));
    return FT_RET_OK;
}

bool CFolderTree::TakeAccountPayload(const std::vector<unsigned char>& payload)
{
    if (payload.empty() || !m_pAccount) return false;
    CMAAccount received;
    unsigned int size = static_cast<unsigned int>(payload.size());
    // size goes in as the payload length and comes out as the bytes parsed. A parse that claims
    // more than the payload is refused.
    if (received.AssignItem(payload.data(), &size) != MESSAGE_ITEM_RET_OK || size > payload.size()) {
        FT_LOG(DBG_LEVEL_WARNING) << "account payload does not parse, ignored\r\n";
        return false;
    }
    (void)ReplaceAccount(received, true);  // the account's directory and records stay its own
    return true;
}

FT_RET CFolderTree::HandleAccountAdd(CFTItemCommand* command)
{
    auto* received = dynamic_cast<CMAAccount*>(command->GetItem());
    ItemDescriptor d = command->ReceivedDescr();
    if (!received) return SendAck(FOLDER_TREE_COMMAND_ADD, d, MSG_INTERFACE_RET_FAILED);
    // With an account present, the received settings replace it and are written to the store. If
    // the account then has no e-mail address while the stored one has, the address is copied in
    // and the ack carries the whole serialised account. Otherwise a plain ack carries the store's
    // result.
    if (m_pAccount) {
        (void)ReplaceAccount(*received, true);
        IMAMailPIM* store = GetStore();
        if (!store) {
            FT_LOG(DBG_LEVEL_ERROR) << "no IMAMailPIM\r\n";
            return SendAck(FOLDER_TREE_COMMAND_ADD, d, MSG_INTERFACE_RET_FAILED);
        }
        MSG_INTERFACE_RET_CODE r = CheckStoreResult(store->CommandUpdate(m_pAccDescr, m_pAccount));
        CMAAccount stored;
        const bool haveStored = store->GetAccount(stored) != 0;
        if (r == MSG_INTERFACE_RET_OK && m_pAccount->GetEmail().GetLength() == 0 && haveStored &&
            stored.GetEmail().GetLength() > 0) {
            m_pAccount->SetEmail(stored.GetEmail());
            auto* ack = new (std::nothrow) CFTAddAckCommand();
            if (!ack) return FT_RET_TRY_LATER;
            ack->m_Descr = d;
            ack->m_Result = MSG_INTERFACE_RET_OK;
            const unsigned int need = m_pAccount->NeedSerializeSpace();
            ack->m_Payload.resize(need);
            unsigned int size = need;
            if (m_pAccount->SerializeItem(ack->m_Payload.data(), &size) == MESSAGE_ITEM_RET_OK) {
                ack->m_Payload.resize(size);
            } else {
                // If serialisation fails, the ack still goes, with an empty payload.
                ack->m_Payload.clear();
            }
            FT_LOG(DBG_LEVEL_DEBUG) << "Send to client site account with email\r\n";
            FT_RET s = SendCommand(ack);
            if (s != FT_RET_OK) return s;
            // Of the flush's results, only COMM_ERROR is passed on.
            return Flush(true) == FT_RET_COMM_ERROR ? FT_RET_COMM_ERROR : FT_RET_OK;
        }
        return SendAck(FOLDER_TREE_COMMAND_ADD, d, r);
    }
    // No account yet (server-side use): the received one becomes the folder tree's.
    FT_LOG(DBG_LEVEL_WARNING) << "MaxNumberOfItemsToSync: " << received->GetMaxNumberOfItemsToSync() << "\r\n";
    if (!ReplaceAccount(*received, false)) return FT_RET_TRY_LATER;
    DWORD status = MSG_INTERFACE_RET_FAILED;
    if (IMAMailPIM* store = GetStore()) {
        // The status is OK when the store's Init succeeds. Otherwise it is FAILED when the account
        // has a nonzero local id, and NOT_FOUND when it has none.
        status = store->Init(m_dataDir, m_pAccount) == MSG_INTERFACE_RET_OK
                     ? MSG_INTERFACE_RET_OK
                     : (m_pAccount->GetLocal() != 0 ? MSG_INTERFACE_RET_FAILED : MSG_INTERFACE_RET_NOT_FOUND);
    }
    FT_LOG(DBG_LEVEL_WARNING) << "TEMP ADD ACCOUNT STATUS: " << status << "\r\n";
    return SendAck(FOLDER_TREE_COMMAND_ADD, d, status);
}

FT_RET CFolderTree::HandleAccountUpdate(CFTItemCommand* command)
{
    ItemDescriptor d = command->ReceivedDescr();
    auto* received = dynamic_cast<CMAAccount*>(command->GetItem());
    // When not ready the peer gets a refusal, but a missing store below is FATAL.
    if (!m_pAccDescr || !m_pAccount || !received) {
        // Nothing the peer sends stops the engine: it is refused instead.
        FT_LOG(DBG_LEVEL_WARNING) << "MAPI not initialized\r\n";
        return SendAck(FOLDER_TREE_COMMAND_UPDATE_WHOLE, d, MSG_INTERFACE_RET_FAILED);
    }
    IMAMailPIM* store = GetStore();
    if (!store) {
        FT_LOG(DBG_LEVEL_ERROR) << "no IMAMailPIM\r\n";
        return FT_RET_FATAL;
    }
    (void)ReplaceAccount(*received, true);
    MSG_INTERFACE_RET_CODE r = CheckStoreResult(store->CommandUpdate(m_pAccDescr, m_pAccount));
    FT_RET s = SendAck(FOLDER_TREE_COMMAND_UPDATE_WHOLE, d, r);
    if (s != FT_RET_OK) return s;
    // The flush happens only when the store took the update.
    if (r == MSG_INTERFACE_RET_OK) (void)Flush(true);
    return FT_RET_OK;
}

// ----- applying the incoming queue

FT_RET CFolderTree::ApplyIncoming()
{
    // Applies queued incoming commands in order, inside one store write batch when the store opens
    // one. Output made meanwhile is held. A failed commit drops that output and reloads the
    // database from the file saved just before, so no ack announces a change the store did not
    // keep.
    if (m_aIncoming.empty()) return FT_RET_OK;
    IMAMailPIM* store = GetStore();
    if (!store) {
        FT_LOG(DBG_LEVEL_ERROR) << "no IMAMailPIM\r\n";
        return FT_RET_FATAL;
    }
    // The file holds the state before the batch, for a failed commit to return to.
    (void)SaveDB(false, nullptr);
    const bool batch = store->BeginWriteBatch() == MSG_INTERFACE_RET_OK;
    if (batch) HoldOutput();

    FT_RET result = FT_RET_OK;
    for (auto it = m_aIncoming.begin(); it != m_aIncoming.end();) {
        bool remove = false;
        FT_RET r = ApplyElement(store, *it, remove);
        // A finished element's record is freed. ApplyAdd clears e.record when the database takes
        // ownership of it.
        if (remove) {
            FreeIncomingRecord(it->record);
            it = m_aIncoming.erase(it);
        } else {
            ++it;
        }
        // The first non-OK result stops the loop and becomes the result, after the batch is
        // closed.
        if (r != FT_RET_OK) {
            result = r;
            break;
        }
        // Held output beyond kBatchOutputLimit ends the batch early. The remaining elements wait
        // for the next call.
        if (batch && HeldBytes() > kBatchOutputLimit) break;
        (void)FlushIfDue();
    }

    if (batch) {
        const MSG_INTERFACE_RET_CODE c = store->EndWriteBatch(1);
        if (c != MSG_INTERFACE_RET_OK) {
            FT_LOG(DBG_LEVEL_WARNING) << "store commit failed " << static_cast<DWORD>(c)
                                      << ", the step is withdrawn\r\n";
            RewindOutput();
            ReloadDatabase();
            return FT_RET_COMM_ERROR;
        }
        // A committed batch lets the held output go out.
        ReleaseOutput();
    }
    return result;
}

FT_RET CFolderTree::ApplyElement(IMAMailPIM* store, QueueElement& e, bool& remove)
{
    CDBFTItem* rec = e.record;
    ItemDescriptor& d = rec->Descr;
    // remove starts true, so the element goes unless a busy store asks for a retry.
    remove = true;
    if (d.Type == ITEM_TYPE_ACCOUNT) {
        auto* account = dynamic_cast<CMAAccount*>(rec->m_pItem);
        if (d.State == DB_STATE_UPDATE && account && m_pAccount) {
            (void)ReplaceAccount(*account, true);
        } else {
            FT_LOG(DBG_LEVEL_WARNING) << "bad incoming account " << DescrLine{d} << "\r\n";
        }
        return FT_RET_OK;
    }
    const FOLDER_TREE_COMMAND kind = e.kind;

    CDBFTItem* parent = d.Type == ITEM_TYPE_ATTACHMENT ? FindParentRecord(d) : FindFolder(d.Parent);
    if (!parent) {
        FT_LOG(DBG_LEVEL_WARNING) << "item rejected - parent not found.\r\n";
        return SendAck(kind, d, MSG_INTERFACE_RET_FAILED);
    }
    CDBFTItem* loadNode = parent;
    // An attachment's siblings are listed under its mail's folder, so that folder is the one
    // loaded.
    if (d.Type == ITEM_TYPE_ATTACHMENT) {
        loadNode = FindFolder(parent->Descr.Parent);
        if (!loadNode) {
            FT_LOG(DBG_LEVEL_WARNING) << "item rejected - parent not found.\r\n";
            return SendAck(FOLDER_TREE_COMMAND_GET_ACK, d, MSG_INTERFACE_RET_FAILED);
        }
    }
    // The parent's children must be in the database before the lookups in ApplyAdd, ApplyUpdate
    // and ApplyDelete.
    if (loadNode->dbPresent != 3) {
        FT_RET r = LoadChildren(loadNode);
        if (r == FT_RET_STORE_BUSY) {
            remove = false;
            return FT_RET_STORE_BUSY;
        }
        if (r != FT_RET_OK) {
            FT_LOG(DBG_LEVEL_WARNING) << "could not load children\r\n";
            // Any other failure drops the element without an ack.
            return FT_RET_OK;
        }
    }
    // Sharing settings are mirrored, because the peer's local side is the handset's remote side.
    if (auto* dir = dynamic_cast<CDirectory*>(rec->m_pItem)) {
        const int local = dir->GetLocalSharing();
        dir->SetLocalSharing(dir->GetRemoteSharing());
        dir->SetRemoteSharing(local);
    }
    FT_RET r = FT_RET_OK;
    switch (d.State) {
    case DB_STATE_ADD:
        // The store assigns the new Local; until then it is UNDEFINED_KEY.
        d.Local = UNDEFINED_KEY;
        r = ApplyAdd(store, e);
        break;
    case DB_STATE_UPDATE:
        r = ApplyUpdate(store, e);
        break;
    case DB_STATE_DELETE:
        r = ApplyDelete(store, e);
        break;
    case DB_STATE_GET:
        if (IsWholeMailRequest(d)) return ServeWholeMail(store, e, remove);
        return ServeAttachment(store, e, remove);
    default:
        return FT_RET_OK;
    }
    if (r == FT_RET_STORE_BUSY) remove = false;
    return r;
}

FT_RET CFolderTree::ApplyAdd(IMAMailPIM* store, QueueElement& e)
{
    CDBFTItem* rec = e.record;
    const bool folder = IsFolderRecord(rec->Descr);
    // A record already paired with this peer id under this parent means the add was applied
    // before, for example by a resent command. It is acked again with the stored descriptor.
    if (CDBFTItem* dup = FindItemByRemoteAndParent(rec->Descr.Remote, rec->Descr.Parent, folder)) {
        FT_LOG(DBG_LEVEL_DEBUG) << "item already present\r\n";
        return SendAck(FOLDER_TREE_COMMAND_ADD_ACK, dup->Descr, MSG_INTERFACE_RET_OK);
    }
    // The same mail already on the handset, not yet known to the peer: merge.
    // Mail digests compare byte for byte: the candidates are the unpaired mails of the
    // parent with the incoming mail's digest.
    CItemDigest incoming;
    if (IsMailType(rec->Descr.Type) && rec->m_pItem && rec->m_pItem->GetDigest(incoming) == MESSAGE_ITEM_RET_OK) {
        for (CDBFTItem* p : m_DataBase.FindUnpairedMailsByDigest(rec->Descr.Parent, incoming)) {
            if (!rec->m_pItem->IsItemTheSame(p->m_Digest, DIGEST_COMPARE_DEFAULT)) continue;
            FT_LOG(DBG_LEVEL_DEBUG) << "item will be merged to " << DescrLine{p->Descr} << "\r\n";
            // The handset mail takes the peer id and goes in step, with no new record made.
            m_DataBase.SetRemote(p, rec->Descr.Remote);
            SetSynced(p);
            p->m_attachCells.RemoveAll();
            const CAttachmentArray& atts = rec->m_pItem->GetAttachments();
            for (int k = 0; k < atts.GetSize(); ++k) {
                DbAttachCell cell;
                // Each cell pairs position k in the incoming list with the peer's id for that
                // attachment.
                cell.Local = static_cast<uint64_t>(k);
                cell.Remote = atts[k].GetId();
                p->m_attachCells.Add(cell);
            }
            return SendAck(FOLDER_TREE_COMMAND_ADD_ACK, p->Descr, MSG_INTERFACE_RET_OK);
        }
    }

    CDBFTItem* added = rec;
    CItemBase* item = rec->m_pItem;
    MSG_INTERFACE_RET_CODE r = StoreCall(kOpAdd, store, added, nullptr, 0);
    if (added != rec) {
        // The adapter made a new descriptor: the folder tree owns both.
        if (r == MSG_INTERFACE_RET_OK) {
            if (added->m_pItem != item) delete added->m_pItem;
            added->m_pItem = item;
            rec->m_pItem = nullptr;
        } else {
            if (added && added->m_pItem != item) delete added->m_pItem;
            if (added) added->m_pItem = nullptr;
            delete added;
            added = rec;
        }
    }
    // A busy store leaves the element and its item for a retry.
    if (r == MSG_INTERFACE_RET_RETRY_LATER) return FT_RET_STORE_BUSY;
    if (r != MSG_INTERFACE_RET_OK || !added) {
        FT_LOG(DBG_LEVEL_WARNING) << "MAPI error " << static_cast<DWORD>(r) << " while adding "
                                  << DescrLine{rec->Descr} << "\r\n";
        FT_RET s = SendAck(FOLDER_TREE_COMMAND_ADD_ACK, rec->Descr, r);
        return s != FT_RET_OK ? s : FT_RET_STORE_ERROR;
    }
    if (added == rec) e.record = nullptr;  // moves into the database (or is deleted below)
    else {
        FreeIncomingRecord(rec);
        e.record = nullptr;
    }

    ItemDescriptor q = added->Descr;
    // After the store call, another record may already sit under the new Local. It takes the peer
    // id, and no duplicate record is made.
    CDBFTItem* existing = m_DataBase.GetByLocalId(q);
    if (existing && existing != m_pAccDescr &&
        (IsFolderRecord(existing->Descr) == IsFolderRecord(added->Descr))) {
        FT_LOG(DBG_LEVEL_DEBUG) << "reassignment " << DescrLine{added->Descr} << "\r\n";
        m_DataBase.SetRemote(existing, added->Descr.Remote);
        existing->Descr.Flags = added->Descr.Flags & ~DIRTY_FLAG_MAIL_WHOLE;
        SetSynced(existing);
        const ItemDescriptor ackDescr = existing->Descr;
        FreeIncomingRecord(added);
        return SendAck(FOLDER_TREE_COMMAND_ADD_ACK, ackDescr, MSG_INTERFACE_RET_OK);
    }
    // The new record enters in step at stage 1, with no content except for folders, which keep
    // their item.
    added->dbPresent = 1;
    added->Descr.State = DB_STATE_SYNCED;
    added->Descr.Flags &= ~DIRTY_FLAG_MAIL_WHOLE;
    added->m_bQueued = CDBFTItem::kNotQueued;
    // The digest is kept so later adds of the same mail can be merged by ApplyAdd.
    if (added->m_pItem && IsMailType(added->Descr.Type)) (void)added->m_pItem->GetDigest(added->m_Digest);
    if (!IsFolderRecord(added->Descr)) {
        delete added->m_pItem;
        added->m_pItem = nullptr;
    }
    const ItemDescriptor ackDescr = added->Descr;
    if (!m_DataBase.Add(added)) {
        // If the database refuses the record, it is freed and TRY_LATER returned. The element is
        // still removed, without an ack.
        FreeIncomingRecord(added);
        return FT_RET_TRY_LATER;
    }
    CountItem(FindParentRecord(ackDescr), ackDescr, 0);
    return SendAck(FOLDER_TREE_COMMAND_ADD_ACK, ackDescr, MSG_INTERFACE_RET_OK);
}

FT_RET CFolderTree::ApplyUpdate(IMAMailPIM* store, QueueElement& e)
{
    CDBFTItem* rec = e.record;
    const bool whole = e.kind == FOLDER_TREE_COMMAND_UPDATE_WHOLE;
    const FOLDER_TREE_COMMAND ackKind = whole ? FOLDER_TREE_COMMAND_UPDATE_WHOLE_ACK : FOLDER_TREE_COMMAND_UPDATE_READ_ACK;
    CDBFTItem* stored = m_DataBase.GetByLocalId(rec->Descr);
    // An update to an unknown record, or to the account descriptor, is acked OK without any store
    // call.
    if (!stored || stored == m_pAccDescr) {
        FT_LOG(DBG_LEVEL_WARNING) << "update to nonexistent item\r\n";
        return SendAck(ackKind, rec->Descr, MSG_INTERFACE_RET_OK);
    }
    const ItemDescriptor before = stored->Descr;
    CItemBase* oldItem = stored->m_pItem;
    // The stored record temporarily takes the peer's flags, state UPDATE and, for a whole update,
    // the received item, so the store writes them.
    m_DataBase.SetRemote(stored, rec->Descr.Remote);
    stored->Descr.Flags = rec->Descr.Flags & ~DIRTY_FLAG_MAIL_WHOLE;
    stored->Descr.State = DB_STATE_UPDATE;
    stored->m_pItem = whole ? rec->m_pItem : nullptr;
    CDBFTItem* target = stored;
    MSG_INTERFACE_RET_CODE r = StoreCall(kOpUpdate, store, target, nullptr, 0);
    if (r == MSG_INTERFACE_RET_RETRY_LATER) {
        // Left as it was; the element keeps the received item for the retry.
        stored->Descr = before;
        (void)m_DataBase.Refile(stored);
        stored->m_pItem = oldItem;
        return FT_RET_STORE_BUSY;
    }
    // For a whole update, the received item passes to the stored record and the old item is freed.
    // For a read update, the old item comes back.
    if (whole) {
        rec->m_pItem = nullptr;
        if (oldItem && oldItem != stored->m_pItem && oldItem != m_pAccount) delete oldItem;
    } else {
        stored->m_pItem = oldItem;
    }
    stored->Descr.State = before.State;
    if (before.State == DB_STATE_UPDATE) SetSynced(stored);  // the peer's version wins
    // Content is dropped unless the record is queued, because a queued element may still send it.
    if (!IsFolderRecord(stored->Descr) && stored->m_bQueued != CDBFTItem::kQueued) DropContent(stored);
    return SendAck(ackKind, stored->Descr, r);
}

FT_RET CFolderTree::ApplyDelete(IMAMailPIM* store, QueueElement& e)
{
    CDBFTItem* rec = e.record;
    CDBFTItem* stored = m_DataBase.GetByLocalId(rec->Descr);
    if (!stored || stored == m_pAccDescr) {
        FT_LOG(DBG_LEVEL_WARNING) << "delete to nonexistent item\r\n";
        return SendAck(FOLDER_TREE_COMMAND_DELETE_ACK, rec->Descr, MSG_INTERFACE_RET_OK);
    }
    // A busy store restores the state, and the element is retried.
    const DWORD before = stored->Descr.State;
    stored->Descr.State = DB_STATE_DELETE;
    CDBFTItem* target = stored;
    MSG_INTERFACE_RET_CODE r = StoreCall(kOpDelete, store, target, nullptr, 0);
    if (r == MSG_INTERFACE_RET_RETRY_LATER) {
        stored->Descr.State = before;
        return FT_RET_STORE_BUSY;
    }
    // The record goes whatever the store answered, and the ack carries that answer. The descriptor
    // is copied first because the record is freed before the ack is built.
    stored->Descr.State = DB_STATE_SYNCED;
    const ItemDescriptor ackDescr = stored->Descr;
    RemoveAttachmentRecords(stored);
    DestroyRecord(stored);
    return SendAck(FOLDER_TREE_COMMAND_DELETE_ACK, ackDescr, r);
}

FT_RET CFolderTree::ServeWholeMail(IMAMailPIM* store, QueueElement& e, bool& remove)
{
    CDBFTItem* rec = e.record;
    remove = true;
    CDBFTItem* stored = m_DataBase.GetByLocalId(rec->Descr);
    // The request must match the stored record's type and peer id; otherwise it is answered
    // NOT_FOUND.
    if (!stored || NormalType(stored->Descr.Type) != NormalType(rec->Descr.Type) ||
        stored->Descr.Remote != rec->Descr.Remote) {
        return SendGetAck(rec->Descr, 0, 1, MSG_INTERFACE_RET_NOT_FOUND, nullptr);
    }
    CItemBase* item = nullptr;
    MSG_INTERFACE_RET_CODE r =
        StoreCall(kOpFetch, store, stored, &item, (rec->Descr.Flags & DIRTY_FLAG_MAIL_WHOLE) ? 1 : 0);
    if (r == MSG_INTERFACE_RET_RETRY_LATER) {
        delete item;
        remove = false;
        return FT_RET_STORE_BUSY;
    }
    if (r == MSG_INTERFACE_RET_OK && item) return SendGetAck(stored->Descr, 0, 1, r, item);
    delete item;
    // OK with no item is answered FAILED.
    return SendGetAck(stored->Descr, 0, 1, r == MSG_INTERFACE_RET_OK ? MSG_INTERFACE_RET_FAILED : r, nullptr);
}

// The first call builds the attachment's name, mime and size from the mail, without data, and
// keeps it on the record. The store then reads up to kServeChunk bytes from offset e.bytes, and
// they are sent with the store's last-chunk mark.
FT_RET CFolderTree::ServeAttachment(IMAMailPIM* store, QueueElement& e, bool& remove)
{
    CDBFTItem* rec = e.record;
    remove = true;
    CDBFTItem* mail = FindParentRecord(rec->Descr);
    if (!mail) return SendGetAck(rec->Descr, e.bytes, 1, MSG_INTERFACE_RET_FAILED, nullptr);
    if (!dynamic_cast<CAttachment*>(rec->m_pItem)) {
        CItemBase* mailItem = nullptr;
        MSG_INTERFACE_RET_CODE r = StoreCall(kOpFetch, store, mail, &mailItem, 1);
        if (r == MSG_INTERFACE_RET_RETRY_LATER) {
            delete mailItem;
            remove = false;
            return FT_RET_STORE_BUSY;
        }
        CAttachment* found = nullptr;
        if (r == MSG_INTERFACE_RET_OK && mailItem) {
            CAttachmentArray& atts = mailItem->GetAttachments();
            for (int i = 0; i < atts.GetSize(); ++i) {
                if (atts[i].GetId() == rec->Descr.Local) {
                    found = new (std::nothrow) CAttachment(atts[i].GetStateFlags(), atts[i].GetId());
                    if (found) (void)found->Add(atts[i].GetName(), atts[i].GetMime(), nullptr, atts[i].GetSize());
                    break;
                }
            }
        }
        delete mailItem;
        if (!found) return SendGetAck(rec->Descr, e.bytes, 1, MSG_INTERFACE_RET_FAILED, nullptr);
        delete rec->m_pItem;
        rec->m_pItem = found;
    }
    auto* att = static_cast<CAttachment*>(rec->m_pItem);
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kServeChunk]);
    if (!buf) {
        remove = false;
        return FT_RET_TRY_LATER;
    }
    unsigned int length = kServeChunk;
    int last = 0;
    MSG_INTERFACE_RET_CODE r = CheckStoreResult(store->GetItem(rec, mail, buf.get(), e.bytes, length, last));
    if (r == MSG_INTERFACE_RET_RETRY_LATER) {
        remove = false;
        return FT_RET_STORE_BUSY;
    }
    if (r != MSG_INTERFACE_RET_OK) return SendGetAck(rec->Descr, e.bytes, 1, r, nullptr);
    // The length the store reports is never taken beyond the buffer.
    if (length > kServeChunk) length = kServeChunk;
    FT_LOG(DBG_LEVEL_DEBUG) << "After getItem FileName = " << att->GetName() << " Real Size = " << length
                            << " AttMime = " << att->GetMime() << "\r\n";
    auto* chunk = new (std::nothrow) CAttachment(CAttachment::kStateDownloaded, att->GetId());
    if (!chunk || chunk->Add(att->GetName(), att->GetMime(), buf.get(), length) != MESSAGE_ITEM_RET_OK) {
        delete chunk;
        remove = false;
        return FT_RET_TRY_LATER;
    }
    return SendGetAck(rec->Descr, e.bytes, last ? 1 : 0, MSG_INTERFACE_RET_OK, chunk);
}

// ----- acknowledgements of what the handset sent

CDBFTItem* CFolderTree::ConvertAck(ItemDescriptor& d)
{
    // Maps an ack's descriptor to the local record and rewrites d in place. It returns null, after
    // logging, when the parent or record is unknown or the record is the account.
    std::swap(d.Local, d.Remote);
    d.Type = static_cast<MESSAGE_ITEM_TYPE>(NormalType(d.Type));
    CDBFTItem* parent = IsAttachmentType(d.Type) ? FindItemByRemote(d.Parent) : FindFolderByRemote(d.Parent);
    if (!parent) {
        FT_LOG(DBG_LEVEL_WARNING) << "ACK to nonexistent parent\r\n";
        return nullptr;
    }
    d.Parent = parent->Descr.Local;
    CDBFTItem* rec = m_DataBase.GetByLocalId(d);
    if (!rec || rec == m_pAccDescr) {
        FT_LOG(DBG_LEVEL_WARNING) << "ACK to nonexistent item\r\n";
        return nullptr;
    }
    return rec;
}

FT_RET CFolderTree::HandleAddAck(CFTPayloadAckCommand* ack)
{
    ItemDescriptor d = ack->m_Descr;
    CDBFTItem* rec = ConvertAck(d);
    // The element goes whatever the result, and before the record is checked.
    RemoveFromOutgoing(d);
    if (!rec) return FT_RET_OK;
    // A positive ack stores the peer id. Only a record still in ADD becomes SYNCED, so a change
    // made meanwhile stays pending.
    if (ack->m_Result == MSG_INTERFACE_RET_OK) {
        m_DataBase.SetRemote(rec, d.Remote);
        if (rec->Descr.State == DB_STATE_ADD) {
            rec->Descr.State = DB_STATE_SYNCED;
            rec->Descr.Flags &= ~DIRTY_FLAG_MAIL_WHOLE;
        }
        return FT_RET_OK;
    }
    FT_LOG(DBG_LEVEL_INFO) << "negative ack on " << DescrLine{rec->Descr} << " " << ack->m_Result << "\r\n";
    // Folders and rules are not counted down. At 0 the walk marks the record SYNCED instead of
    // queueing it.
    if (!IsFolderRecord(rec->Descr) && rec->Descr.Type != ITEM_TYPE_RULES && rec->m_retriesLeft > 0)
        --rec->m_retriesLeft;
    if (IsMailType(rec->Descr.Type)) {
        CDBFTItem* folder = FindFolder(rec->Descr.Parent);
        if (folder && !folder->m_pItem) {
            if (IMAMailPIM* store = GetStore()) {
                CItemBase* content = nullptr;
                if (LoadItem(store, folder, &content, 1) == MSG_INTERFACE_RET_OK && content) {
                    folder->m_pItem = content;
                } else {
                    delete content;
                }
            }
        }
        auto* dir = folder ? dynamic_cast<CDirectory*>(folder->m_pItem) : nullptr;
        if (!dir) {
            FT_LOG(DBG_LEVEL_ERROR) << "FindLocalParent == NULL\r\n";
            return FT_RET_ITEM_REJECTED;
        }
        // A refused mail in a folder of type 2 is reported as a send warning, together with the
        // peer's text.
        if (dir->GetFolderType() == static_cast<FOLDER_TYPE>(2)) {
            ReportStatus(MA_STATUS_WARNING, kWarningSendFailed, Utf16Text(ack->m_Payload));
        }
    }
    // Every negative ack returns ITEM_REJECTED, whether or not it was reported.
    return FT_RET_ITEM_REJECTED;
}

FT_RET CFolderTree::HandleAccountAck(CFTPayloadAckCommand* ack)
{
    if (!m_pAccDescr) {
        FT_LOG(DBG_LEVEL_INFO) << "account for udated no found\r\n";
        return FT_RET_OK;
    }
    if (m_pAccDescr->m_bQueued == CDBFTItem::kQueued) {
        auto it = FindOutgoingRecord(m_pAccDescr);
        if (it != m_aOutgoing.end()) EraseOutgoing(it);
    }
    const bool add = ack->GetCommand() == FOLDER_TREE_COMMAND_ADD_ACK;
    // A refused add is ACCOUNT_REJECTED. Otherwise the account is in step, and any payload
    // replaces its settings.
    if (add && ack->m_Result != MSG_INTERFACE_RET_OK) {
        FT_LOG(DBG_LEVEL_INFO) << "negative ack on account\r\n";
        return FT_RET_ACCOUNT_REJECTED;
    }
    m_pAccDescr->Descr.State = DB_STATE_SYNCED;
    const bool took = TakeAccountPayload(ack->m_Payload);
    if (add) {
        FT_LOG(DBG_LEVEL_INFO) << "account accepted by server\r\n";
        // An accepted add tells the store even without a payload, passing a null item, and then
        // goes on to SendDBID.
        if (IMAMailPIM* store = GetStore()) (void)store->CommandUpdate(m_pAccDescr, took ? m_pAccount : nullptr);
        return SendDBID();
    }
    if (took) {
        if (IMAMailPIM* store = GetStore()) (void)store->CommandUpdate(m_pAccDescr, m_pAccount);
    }
    return FT_RET_OK;
}

FT_RET CFolderTree::HandleUpdateAck(CFTDescrCommand* ack, bool whole)
{
    ItemDescriptor d = ack->m_Descr;
    CDBFTItem* rec = ConvertAck(d);
    RemoveFromOutgoing(d);
    if (!rec) return FT_RET_OK;
    m_DataBase.SetRemote(rec, d.Remote);
    // Only a record still in UPDATE becomes SYNCED. A whole ack also clears the whole-mail flag.
    if (rec->Descr.State == DB_STATE_UPDATE) {
        rec->Descr.State = DB_STATE_SYNCED;
        if (whole) rec->Descr.Flags &= ~DIRTY_FLAG_MAIL_WHOLE;
    }
    return FT_RET_OK;
}

FT_RET CFolderTree::HandleDeleteAck(CFTResultAckCommand* ack)
{
    ItemDescriptor d = ack->m_Descr;
    CDBFTItem* rec = ConvertAck(d);
    RemoveFromOutgoing(d);
    if (!rec) return FT_RET_OK;
    RemoveAttachmentRecords(rec);
    if (rec->Descr.Type != ITEM_TYPE_ATTACHMENT) DestroyRecord(rec);
    return FT_RET_OK;
}

FT_RET CFolderTree::HandleGetAck(CFTGetAckCommand* ack)
{
    ItemDescriptor d = ack->m_Descr;
    CDBFTItem* rec = ConvertAck(d);
    if (!rec) return FT_RET_OK;
    auto it = FindOutgoingRecord(rec);
    // An ack that matches no queued request is ignored. The element, if any, is sent again after
    // the interval.
    if (it == m_aOutgoing.end() || rec->Descr.State != DB_STATE_GET) {
        FT_LOG(DBG_LEVEL_WARNING) << "GET ACK for a request that is not queued " << DescrLine{rec->Descr} << "\r\n";
        return FT_RET_OK;
    }
    QueueElement& e = *it;
    IMAMailPIM* store = GetStore();
    DWORD result = ack->m_Result;

    if (IsWholeMailRequest(rec->Descr)) {
        // A whole-mail answer must carry a mail; anything else counts as FAILED.
        if (result == MSG_INTERFACE_RET_OK && !dynamic_cast<CMail*>(ack->GetItem())) result = MSG_INTERFACE_RET_FAILED;
        if (result == MSG_INTERFACE_RET_OK && store) {
            CItemBase* item = ack->DetachItem();
            CItemBase* old = rec->m_pItem;
            rec->m_pItem = item;
            CDBFTItem* target = rec;
            // The received mail is written through the record only for this call. Then the
            // record's own item comes back and the received one is freed.
            MSG_INTERFACE_RET_CODE r = StoreCall(kOpUpdate, store, target, nullptr, 0);
            rec->m_pItem = old;
            delete item;
            if (r == MSG_INTERFACE_RET_RETRY_LATER) return FT_RET_OK;  // asked again after the interval
            rec->Descr.Flags &= ~DB_FLAG_WHOLE_REQUESTED;
            SetSynced(rec);
            return FT_RET_OK;
        }
        // The download failed: the mail stays as it was.
        ReportStatus(MA_STATUS_ERROR, -1, CRMString());
        rec->Descr.Flags &= ~DB_FLAG_WHOLE_REQUESTED;
        SetSynced(rec);
        return FT_RET_OK;
    }

    // A failed download is reported and written as an attachment in the error state. The record is
    // destroyed, and OK is returned so processing goes on.
    auto fail = [&](DWORD code) {
        FT_LOG(DBG_LEVEL_WARNING) << "attachment negative ack " << code << "\r\n";
        ReportStatus(MA_STATUS_ERROR, static_cast<int>(code), CRMString());
        DWORD r = MSG_INTERFACE_RET_FAILED;
        if (store) {
            CAttachment failed(CAttachment::kErrDownload, rec->Descr.Local);
            r = store->CommandUpdate(rec, &failed);
        }
        FT_LOG(DBG_LEVEL_DEBUG) << "neg ack:attachment updated " << r << "\r\n";
        DestroyRecord(rec);
        return FT_RET_OK;
    };
    auto* chunk = dynamic_cast<CAttachment*>(ack->GetItem());
    if (result != MSG_INTERFACE_RET_OK) return fail(result);
    if (!chunk) return fail(MSG_INTERFACE_RET_FAILED);
    // Chunks must come in order. One at another offset is dropped, and the request is sent again
    // after the interval.
    if (ack->m_Offset != e.bytes) {
        FT_LOG(DBG_LEVEL_WARNING) << "GET ACK chunk at offset " << ack->m_Offset << ", expected " << e.bytes
                                  << ", dropped\r\n";
        return FT_RET_OK;
    }
    CRMString name, mime;
    unsigned char* data = nullptr;
    unsigned int size = 0;
    if (chunk->Get(name, mime, &data, &size) != MESSAGE_ITEM_RET_OK) size = 0;
    if (!data) size = 0;
    // offset + size may not exceed the announced size, or kMaxDownloadSize when that is unknown or
    // 0. For example, announced 1000 with offset 900 and 200 bytes fails.
    uint64_t announced = kMaxDownloadSize;
    if (auto* known = dynamic_cast<CAttachment*>(rec->m_pItem)) {
        if (known->GetSize() > 0) announced = known->GetSize();
    }
    if (static_cast<uint64_t>(ack->m_Offset) + size > announced) return fail(MSG_INTERFACE_RET_FAILED);
    try {
        e.buffer.insert(e.buffer.end(), data, data + size);
    } catch (const std::bad_alloc&) {
        // When memory runs out the element keeps its state, and the same chunk is asked for after
        // the interval.
        return FT_RET_TRY_LATER;
    }
    e.bytes += size;
    // Progress resets the attempts, so only chunks that never arrive count toward
    // kMaxAttachmentSends.
    e.attempts = 0;
    if (!ack->m_LastChunk) {
        e.lastSend = 0;  // the next GET asks for the following bytes at once
        return FT_RET_OK;
    }
    // The last chunk writes the collected bytes as one downloaded attachment, and the record goes.
    CAttachment whole(CAttachment::kStateDownloaded, rec->Descr.Local);
    (void)whole.Add(name, mime, e.buffer.empty() ? nullptr : e.buffer.data(),
                    static_cast<unsigned int>(e.buffer.size()));
    DWORD r = MSG_INTERFACE_RET_FAILED;
    if (store) r = CheckStoreResult(store->CommandUpdate(rec, &whole));
    FT_LOG(DBG_LEVEL_DEBUG) << "attachment updated " << r << "\r\n";
    DestroyRecord(rec);
    return FT_RET_OK;
}

// ===== handshake =====

FT_RET CFolderTree::SendDBID()
{
    // A database with no identity, or with fewer than two folders, counts as new. It gets a fresh
    // id from the tick count, saved before the announcement.
    const bool isNew = m_DataBase.GetDBID() == kNoDBID || m_DataBase.GetFolderCount() < 2;
    if (isNew) {
        if (m_DataBase.GetDBID() != kNoDBID) {
            FT_LOG(DBG_LEVEL_WARNING) << "!!!!!!! DBID RESET !!!!!!!!\r\n";
        }
        DWORD id = plat::TickCount();
        // kNoDBID is never issued, so a tick count equal to it becomes the value one below.
        if (id == kNoDBID) id = kNoDBID - 1;
        m_DataBase.SetDBID(id);
        (void)SaveDB(true, nullptr);
    }
    auto* c = new (std::nothrow) CFTDBIDCommand();
    if (!c) return FT_RET_TRY_LATER;
    c->m_nID = m_DataBase.GetDBID();
    c->m_bNew = isNew ? 1 : 0;
    return SendCommand(c);
}

void CFolderTree::ClearForNewIdentity(const char* why, DWORD peerId)
{
    FT_LOG(DBG_LEVEL_DEBUG) << why << m_DataBase.GetItemCount() << " pDB->m_nID = " << peerId
                            << " m_DataBase.GetDBID() = " << m_DataBase.GetDBID() << "\r\n";
    // Every record goes, but the account stays at stage 2 so the walk lists its children again.
    DeleteAllRecords();
    if (m_pAccDescr) m_pAccDescr->dbPresent = 2;
    m_bHandshakeSeen = false;  // the walk waits for the handshake of the new identity
    (void)SaveDB(true, nullptr);
}

FT_RET CFolderTree::HandleDBID(CFTDBIDCommand* c)
{
    // A new peer identity is adopted. Local records are cleared unless the local database is
    // itself new. An existing peer identity different from ours clears everything and is answered
    // FAILED. An equal one marks the database ready.
    const bool localNew = m_DataBase.GetFolderCount() < 2;
    FT_LOG(DBG_LEVEL_DEBUG) << "DBIDs Remote " << c->m_nID << "(new flag " << static_cast<unsigned>(c->m_bNew)
                            << "), local " << m_DataBase.GetDBID() << "(new flag " << (localNew ? 1 : 0) << ")\r\n";
    DWORD payload = MSG_INTERFACE_RET_OK;
    if (c->m_bNew) {
        m_bDbReady = true;
        const DWORD old = m_DataBase.GetDBID();
        m_DataBase.SetDBID(c->m_nID);
        if (!localNew) {
            // The old id is put back only so the clear's log line shows it. The peer's id is then
            // set and saved.
            m_DataBase.SetDBID(old);
            ClearForNewIdentity("Database was cleared DB (It is new) m_DataBase.Size = ", c->m_nID);
            m_DataBase.SetDBID(c->m_nID);
            (void)SaveDB(true, nullptr);
        }
    } else if (c->m_nID != m_DataBase.GetDBID()) {
        ClearForNewIdentity("Database was cleared m_DataBase.Size = ", c->m_nID);
        payload = MSG_INTERFACE_RET_FAILED;
    } else {
        m_bDbReady = true;
    }
    auto* ack = new (std::nothrow) CFTDBIDAckCommand();
    if (!ack) return FT_RET_TRY_LATER;
    ack->m_Payload = payload;
    FT_RET r = SendCommand(ack);
    // A FAILED answer is flushed at once.
    if (r == FT_RET_OK && payload != MSG_INTERFACE_RET_OK) (void)Flush(true);
    return r;
}

FT_RET CFolderTree::HandleDBIDAck(CFTDBIDAckCommand* c)
{
    if (c->m_Payload == MSG_INTERFACE_RET_OK) return FT_RET_OK;
    FT_LOG(DBG_LEVEL_DEBUG) << "Database was cleared (pDBAck->m_Payload != MSG_INTERFACE_RET_OK) m_DataBase.Size = "
                            << m_DataBase.GetItemCount() << "\r\n";
    DeleteAllRecords();
    if (m_pAccDescr) m_pAccDescr->dbPresent = 2;
    // The handshake was about the records just dropped: the walk waits for the
    // peer's next one.
    m_bHandshakeSeen = false;
    (void)SaveDB(true, nullptr);
    // SendDBID finds the cleared database new and logs the reset of the identity.
    return SendDBID();
}

void CFolderTree::CollectHandshakeRecords(std::vector<CDBFTItem*>& out, bool logAttachments)
{
    // Counts records in states 0, 2, 3, 4 and 5. Among folders, only ITEM_TYPE_FOLDER counts, not
    // the account. Attachments never count.
    auto counts = [](const CDBFTItem* p) {
        const DWORD s = p->Descr.State;
        return s == 0 || s == 2 || s == 3 || s == 4 || s == 5;
    };
    const unsigned folders = m_DataBase.GetFolderCount();
    for (unsigned i = 0; i < folders; ++i) {
        CDBFTItem* p = m_DataBase.GetFolderAt(i);
        if (p && p->Descr.Type == ITEM_TYPE_FOLDER && counts(p)) out.push_back(p);
    }
    const unsigned items = m_DataBase.GetItemCount();
    for (unsigned i = 0; i < items; ++i) {
        CDBFTItem* p = m_DataBase.GetItemAt(i);
        if (!p) continue;
        if (p->Descr.Type == ITEM_TYPE_ATTACHMENT) {
            if (logAttachments) {
                FT_LOG(DBG_LEVEL_ERROR) << "Item is empty\r\n";
            }
            continue;
        }
        if (counts(p)) out.push_back(p);
    }
}

DWORD CFolderTree::ComputeInitCRC()
{
    std::vector<CDBFTItem*> records;
    CollectHandshakeRecords(records, true);
    DWORD sum = 0;
    for (const CDBFTItem* p : records) {
        // A wrapping 32-bit sum of type and the low halves of Local and Remote, so record order
        // does not matter. For example, records (1,10,20) and (0,5,7) give 43.
        sum += static_cast<DWORD>(p->Descr.Type) + static_cast<DWORD>(p->Descr.Local) +
               static_cast<DWORD>(p->Descr.Remote);
    }
    return sum;
}

FT_RET CFolderTree::HandleInitCRC(CFTInitCRCCommand* c)
{
    FT_LOG(DBG_LEVEL_DEBUG) << "$$$ ReceiveInitCRCCommand Cmd->m_CRC = " << c->m_CRC << "\r\n";
    const DWORD own = ComputeInitCRC();
    // Equal sums end the handshake here. Otherwise every counted record is sent as a pair.
    if (own == c->m_CRC) return FT_RET_OK;
    FT_LOG(DBG_LEVEL_DEBUG) << "Local init crc=" << own << " and remote crc=" << c->m_CRC
                            << " pair exchange started\r\n";
    auto* init = new (std::nothrow) CFTInitCommand();
    if (!init) return FT_RET_TRY_LATER;
    std::vector<CDBFTItem*> records;
    CollectHandshakeRecords(records, false);
    try {
        init->m_aPairs.reserve(records.size());
        for (const CDBFTItem* p : records) {
            init->m_aPairs.push_back(FTInitPair{p->Descr.Local, p->Descr.Remote, static_cast<DWORD>(p->Descr.Type)});
        }
    } catch (const std::bad_alloc&) {
        delete init;
        return FT_RET_TRY_LATER;
    }
    return SendCommand(init);
}

FT_RET CFolderTree::HandleInit(CFTPairListCommand* c)
{
    FT_LOG(DBG_LEVEL_DEBUG) << "### ReceiveInitCommand\r\n";
    std::unordered_map<PairKey, size_t, PairKeyHash> peer;
    std::vector<bool> matched(c->m_aPairs.size(), false);
    std::vector<FTInitPair> reply;
    std::vector<CDBFTItem*> toDelete;
    try {
        peer.reserve(c->m_aPairs.size());
        for (size_t i = 0; i < c->m_aPairs.size(); ++i) {
            const FTInitPair& p = c->m_aPairs[i];
            // The peer's pairs are keyed with their ids swapped, so each meets the key of the
            // handset record it names.
            peer.emplace(PairKey{NormalType(p.Type), p.Remote, p.Local}, i);
        }
        auto visit = [&](CDBFTItem* rec) {
            auto f = peer.find(PairKey{NormalType(rec->Descr.Type), rec->Descr.Local, rec->Descr.Remote});
            if (f != peer.end()) {
                matched[f->second] = true;
                return;
            }
            // An unmatched local record that is a pending delete is destroyed after the scan. Any
            // other unmatched record is reset to an unpaired ADD and listed in the reply.
            if (rec->Descr.State == DB_STATE_DELETE) {
                FT_LOG(DBG_LEVEL_DEBUG) << "Need delete item: \r\n";
                toDelete.push_back(rec);
            } else {
                FT_LOG(DBG_LEVEL_DEBUG) << "Need syncr item: \r\n";
                reply.push_back(FTInitPair{rec->Descr.Local, rec->Descr.Remote, static_cast<DWORD>(rec->Descr.Type)});
                rec->Descr.State = DB_STATE_ADD;
                m_DataBase.SetRemote(rec, UNDEFINED_KEY);
            }
            FT_LOG(DBG_LEVEL_DEBUG) << "It.Type = " << static_cast<DWORD>(rec->Descr.Type)
                                    << " It.Local = " << static_cast<unsigned long long>(rec->Descr.Local)
                                    << " It.Remote = " << static_cast<unsigned long long>(rec->Descr.Remote) << "\r\n";
        };
        const unsigned folders = m_DataBase.GetFolderCount();
        for (unsigned i = 0; i < folders; ++i) {
            CDBFTItem* p = m_DataBase.GetFolderAt(i);
            // A folder the peer never learnt (no Remote) has nothing to reconcile.
            if (p && p != m_pAccDescr && p->Descr.Type != ITEM_TYPE_ACCOUNT && p->Descr.Remote != UNDEFINED_KEY)
                visit(p);
        }
        const unsigned items = m_DataBase.GetItemCount();
        for (unsigned i = 0; i < items; ++i) {
            CDBFTItem* p = m_DataBase.GetItemAt(i);
            if (p && p->Descr.Remote != UNDEFINED_KEY) visit(p);
        }
    } catch (const std::bad_alloc&) {
        return FT_RET_TRY_LATER;
    }
    // Deletion waits until the scan is over, so the database is not changed while it is indexed.
    for (CDBFTItem* p : toDelete) DestroyRecord(p);

    auto* ack = new (std::nothrow) CFTInitAckCommand();
    if (!ack) return FT_RET_TRY_LATER;
    try {
        for (size_t i = 0; i < c->m_aPairs.size(); ++i) {
            if (matched[i]) continue;
            const FTInitPair& p = c->m_aPairs[i];
            // Peer pairs that matched nothing are returned swapped back into the peer's order,
            // followed by the handset's reset records.
            ack->m_aPairs.push_back(FTInitPair{p.Remote, p.Local, p.Type});
        }
        ack->m_aPairs.insert(ack->m_aPairs.end(), reply.begin(), reply.end());
    } catch (const std::bad_alloc&) {
        delete ack;
        return FT_RET_TRY_LATER;
    }
    return SendCommand(ack);
}

FT_RET CFolderTree::HandleInitAck(CFTPairListCommand* c)
{
    FT_LOG(DBG_LEVEL_DEBUG) << "*** ReceiveInitAckCommand\r\n";
    // Each pair names a record by (peer id, local id). A folder is found by a scan, and any other
    // record by Local under any parent. The record must also carry that peer id.
    for (const FTInitPair& p : c->m_aPairs) {
        const DWORD type = NormalType(p.Type);
        CDBFTItem* rec = nullptr;
        if (type == ITEM_TYPE_FOLDER || type == ITEM_TYPE_ACCOUNT) {
            const unsigned folders = m_DataBase.GetFolderCount();
            for (unsigned i = 0; i < folders && !rec; ++i) {
                CDBFTItem* f = m_DataBase.GetFolderAt(i);
                if (f && f->Descr.Type == type && f->Descr.Local == p.Remote && f->Descr.Remote == p.Local) rec = f;
            }
        } else {
            ItemDescriptor q;
            q.Local = p.Remote;
            q.Parent = UNDEFINED_KEY;
            q.Type = static_cast<MESSAGE_ITEM_TYPE>(type);
            CDBFTItem* f = m_DataBase.GetByLocalId(q);
            if (f && f->Descr.Remote == p.Local) rec = f;
        }
        if (!rec || rec == m_pAccDescr) continue;
        // A pending delete is destroyed. Anything else is reset to an unpaired ADD, so the walk
        // sends it again.
        if (rec->Descr.State == DB_STATE_DELETE) {
            FT_LOG(DBG_LEVEL_DEBUG) << "Need delete item: \r\n";
            FT_LOG(DBG_LEVEL_DEBUG) << "It.Type = " << static_cast<DWORD>(rec->Descr.Type) << " It.Local = "
                                    << static_cast<unsigned long long>(rec->Descr.Local) << " It.Remote = "
                                    << static_cast<unsigned long long>(rec->Descr.Remote) << "\r\n";
            DestroyRecord(rec);
        } else {
            FT_LOG(DBG_LEVEL_DEBUG) << "Need syncro item: \r\n";
            FT_LOG(DBG_LEVEL_DEBUG) << "It.Type = " << static_cast<DWORD>(rec->Descr.Type) << " It.Local = "
                                    << static_cast<unsigned long long>(rec->Descr.Local) << " It.Remote = "
                                    << static_cast<unsigned long long>(rec->Descr.Remote) << "\r\n";
            rec->Descr.State = DB_STATE_ADD;
            m_DataBase.SetRemote(rec, UNDEFINED_KEY);
        }
    }
    return FT_RET_OK;
}

// ===== PDs =====

FT_RET CFolderTree::QueuePD(const CPrivateData& pd)
{
    try {
        CPrivateData copy = pd;
        copy.m_nDirection = CPrivateData::kToSend;
        // Each queued PD gets a fresh id and starts with no attempts; lastSend 0 makes it due at
        // once.
        copy.m_nID = NextPdId();
        copy.m_nAttempts = 0;
        copy.m_nLastSend = 0;
        m_aPD.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        return FT_RET_TRY_LATER;
    }
    return FT_RET_OK;
}

FT_RET CFolderTree::SendDuePDs()
{
    bool any = false;
    DWORD top = 0;
    for (const CPrivateData& pd : m_aPD) {
        if (pd.m_nDirection != CPrivateData::kToSend) continue;
        // Only PDs of the highest waiting priority are sent; lower ones wait until those are
        // acked. For example, with 50 and 10 waiting, only the 50s go.
        if (!any || pd.m_nPriority > top) top = pd.m_nPriority;
        any = true;
    }
    if (!any) return FT_RET_OK;
    const DWORD now = NowSeconds();
    bool sent = false;
    for (CPrivateData& pd : m_aPD) {
        if (pd.m_nDirection != CPrivateData::kToSend || pd.m_nPriority != top) continue;
        // Unsigned subtraction: a PD sent at L is due again once now - L exceeds
        // kPdResendInterval.
        if (pd.m_nLastSend != 0 && now - pd.m_nLastSend <= kPdResendInterval) continue;
        // A PD still unacked after kPdMaxAttempts sends ends the connection with COMM_ERROR.
        if (pd.m_nAttempts > kPdMaxAttempts - 1) {
            FT_LOG(DBG_LEVEL_WARNING) << "Communication problem: We tried to send PD " << kPdMaxAttempts
                                      << "times without any response.\r\n";
            return FT_RET_COMM_ERROR;
        }
        ++pd.m_nAttempts;
        pd.m_nLastSend = now ? now : 1;
        auto* c = new (std::nothrow) CFTPDCommand();
        if (!c) return FT_RET_TRY_LATER;
        c->m_PD = pd;
        FT_RET r = SendCommand(c);
        if (r != FT_RET_OK) return r;
        sent = true;
    }
    if (sent) return Flush(true);
    return FT_RET_OK;
}

FT_RET CFolderTree::HandlePD(CFTPDCommand* c)
{
    FT_LOG(DBG_LEVEL_INFO) << "@@@ Received PD Command of Type : " << c->m_PD.m_nCmdTypeID << "\r\n";
    const DWORD id = c->m_PD.m_nID;
    // A repeated id is stored once but acked every time, so a lost ack does not leave the peer
    // resending.
    const bool duplicate = std::any_of(m_aPD.begin(), m_aPD.end(), [&](const CPrivateData& pd) {
        return pd.m_nDirection == CPrivateData::kReceived && pd.m_nID == id;
    });
    if (!duplicate) {
        try {
            CPrivateData copy = c->m_PD;
            copy.m_nDirection = CPrivateData::kReceived;
            m_aPD.push_back(std::move(copy));
        } catch (const std::bad_alloc&) {
            return FT_RET_TRY_LATER;
        }
    }
    auto* ack = new (std::nothrow) CFTPDAckCommand();
    if (!ack) return FT_RET_TRY_LATER;
    ack->m_nID = id;
    return SendCommand(ack);
}

void CFolderTree::HandlePDAck(CFTPDAckCommand* c)
{
    // The ack removes the first waiting PD with that id.
    auto it = std::find_if(m_aPD.begin(), m_aPD.end(), [&](const CPrivateData& pd) {
        return pd.m_nDirection == CPrivateData::kToSend && pd.m_nID == c->m_nID;
    });
    if (it != m_aPD.end()) m_aPD.erase(it);
}

bool CFolderTree::TakeReceivedPD(CPrivateData& out)
{
    auto best = m_aPD.end();
    for (auto it = m_aPD.begin(); it != m_aPD.end(); ++it) {
        if (it->m_nDirection != CPrivateData::kReceived) continue;
        // Strict > keeps the earliest of equal priorities, so PDs of one priority come out in
        // arrival order.
        if (best == m_aPD.end() || it->m_nPriority > best->m_nPriority) best = it;
    }
    if (best == m_aPD.end()) return false;
    out = *best;
    m_aPD.erase(best);
    return true;
}
