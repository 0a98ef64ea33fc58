/*
 * An in-memory mail and PIM store that the engine reads and writes in tests: objects are kept by
 * local id, each with a descriptor, an optional item, times, a listing override and an insertion
 * sequence number. Test helpers (AddFolder, AddMail, the User methods) build the store and return
 * change descriptors. GetChildrenDB, both GetItem overloads and the Command methods serve the
 * engine, and each passes through Enter, which logs the call and may inject a fault result. A
 * recursive mutex guards the store so that helpers can call one another, and the event sink has
 * its own mutex. Between BeginWriteBatch and EndWriteBatch, Touch snapshots each object before its
 * first change so that an aborted or failed commit can roll back.
 */
#include "FakeMailPIM.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "Common/Crc32.h"
#include "Items/Calendar.h"
#include "Items/Contact.h"
#include "Items/Directory.h"
#include "Items/Mail.h"
#include "kavrolib/FolderTree/src/FolderTreeUtils.h"
#include "kavrolib/src/EngineController.h"
#include "kavrolib/src/EngineInterfaces.h"

namespace ftharness {

namespace {

// Counts the fake's own time into `ns`.
class OwnTimer {
public:
    // Starts the clock at construction; methods declare it after taking the lock, so time spent
    // waiting for the mutex is not counted.
    explicit OwnTimer(long long& ns) : m_ns(ns), m_start(std::chrono::steady_clock::now()) {}
    // Adds the elapsed time when the scope ends. Several timers may add to the same counter in
    // turn.
    ~OwnTimer()
    {
        m_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_start)
                    .count();
    }

private:
    long long& m_ns;
    std::chrono::steady_clock::time_point m_start;
};

// The data byte at `offset` of a generated attachment: recognisable and
// different for every attachment.
unsigned char AttachmentByte(uint64_t id, unsigned int offset)
{
    // The offset>>8 term keeps bytes 256 apart from repeating. Example: id 1 gives 31 at offset 0
    // and (31 + 1792 + 1) & 0xFF = 32 at offset 256.
    return static_cast<unsigned char>((id * 31 + offset * 7 + (offset >> 8)) & 0xFF);
}

using Live = std::shared_ptr<std::atomic<int>>;

// Objects handed out that count themselves alive in the fake's shared counter.
struct TrackedDescr : CDBFTItem {
    // Each tracked object adds one to the shared counter while it lives, so the counter equals the
    // number of handed-out objects not yet destroyed. Holding a shared_ptr keeps the counter valid
    // even after the fake itself is gone.
    explicit TrackedDescr(Live l) : live(std::move(l)) { ++*live; }
    TrackedDescr(const CDBFTItem& d, Live l) : CDBFTItem(d), live(std::move(l)) { ++*live; }
    ~TrackedDescr() override { --*live; }
    Live live;
};
// Same counting as TrackedDescr, for folder items returned by GetItem.
struct TrackedDirectory : CDirectory {
    TrackedDirectory(const CDirectory& d, Live l) : CDirectory(d), live(std::move(l)) { ++*live; }
    ~TrackedDirectory() override { --*live; }
    Live live;
};
// Same counting, for the account copy returned by GetItem.
struct TrackedAccount : CMAAccount {
    TrackedAccount(const CMAAccount& a, Live l) : CMAAccount(a), live(std::move(l)) { ++*live; }
    ~TrackedAccount() override { --*live; }
    Live live;
};

}  // namespace

// Leaves the store empty, with no account and no folders, and lists children in insertion order.
CFakeMailPIM::CFakeMailPIM(EmptyStore) : m_order(kInsertion) {}

// Creates the account at root level (Parent UNDEFINED_KEY), then seven standard folders under it,
// each with a fresh id from NewId.
CFakeMailPIM::CFakeMailPIM(uint64_t accountLocal)
{
    m_account.SetLocal(accountLocal);
    m_account.SetName(CRMString(u"fake"));
    m_account.SetUser(CRMString(u"user"));
    Object acc;
    acc.descr.Local = accountLocal;
    acc.descr.Parent = UNDEFINED_KEY;
    acc.descr.Type = ITEM_TYPE_ACCOUNT;
    Insert(std::move(acc));
    AddFolder(accountLocal, u"Inbox", FOLDER_TYPE_INBOX);
    AddFolder(accountLocal, u"Outbox", FOLDER_TYPE_OUTBOX);
    AddFolder(accountLocal, u"Sent Items", FOLDER_TYPE_SENT);
    AddFolder(accountLocal, u"Deleted Items", FOLDER_TYPE_DELETED);
    AddFolder(accountLocal, u"Drafts", FOLDER_TYPE_DRAFTS);
    AddFolder(accountLocal, u"Contacts", FOLDER_TYPE_CONTACTS);
    AddFolder(accountLocal, u"Calendar", FOLDER_TYPE_CALENDAR);
}

CFakeMailPIM::~CFakeMailPIM() = default;

// Ids are the CRC-32 of the incrementing counter's bytes, so they look scattered but come out the
// same on every run. The loop skips 0, 0xFFFFFFFF and any id already in the store, for example one
// placed with Put.
uint64_t CFakeMailPIM::NewId()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (;;) {
        ++m_counter;
        const DWORD id = CCrc32::Update(0xFFFFFFFFu, &m_counter, sizeof(m_counter)) ^ 0xFFFFFFFFu;
        if (id != 0xFFFFFFFFu && id != 0 && m_objects.find(id) == m_objects.end()) return id;
    }
}

// Takes no lock, so callers must hold it. Touch runs before the slot is overwritten so that a
// batch keeps the previous state. The new seq is given even when the id replaces an existing
// object, which moves that object to the end of insertion-ordered listings.
CFakeMailPIM::Object& CFakeMailPIM::Insert(Object o)
{
    const uint64_t local = o.descr.Local;
    Touch(local);
    o.seq = ++m_seq;
    Object& stored = m_objects[local];
    stored = std::move(o);
    return stored;
}

// The test chooses the id, and any object already stored under it is replaced entirely, item
// included.
CFakeMailPIM::Object& CFakeMailPIM::Put(uint64_t local, uint64_t parent, MESSAGE_ITEM_TYPE type)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Object o;
    o.descr.Local = local;
    o.descr.Parent = parent;
    o.descr.Type = type;
    return Insert(std::move(o));
}

CFakeMailPIM::Object& CFakeMailPIM::PutFolder(uint64_t local, uint64_t parent, FOLDER_TYPE type)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Object& o = Put(local, parent, ITEM_TYPE_FOLDER);
    // Without a CDirectory item, Folder() and GetItem would not treat the object as a folder.
    auto* dir = new CDirectory();
    dir->SetFolderType(type);
    o.item.reset(dir);
    return o;
}

// Removes only root-level accounts, then adds bare account objects with no item. Folders under a
// removed account stay in the store.
void CFakeMailPIM::SetAccounts(const std::vector<uint64_t>& locals)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto it = m_objects.begin(); it != m_objects.end();) {
        if (it->second.descr.Type == ITEM_TYPE_ACCOUNT && it->second.descr.Parent == UNDEFINED_KEY) {
            Touch(it->first);
            it = m_objects.erase(it);
        } else {
            ++it;
        }
    }
    for (uint64_t local : locals) (void)Put(local, UNDEFINED_KEY, ITEM_TYPE_ACCOUNT);
}

void CFakeMailPIM::Clear()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Each object is touched first so that a running batch can bring it back.
    for (const auto& [local, o] : m_objects) Touch(local);
    m_objects.clear();
}

void CFakeMailPIM::SetListOrder(ListOrder order)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_order = order;
}

// listedUnder overrides Parent for listings only. Example: with Parent A and listedUnder B, the
// object is listed under B, while Folder and CountItems still see it under A.
bool CFakeMailPIM::IsListedUnder(const Object& o, uint64_t parent) const
{
    return (o.listedUnder != UNDEFINED_KEY ? o.listedUnder : o.descr.Parent) == parent;
}

std::vector<uint64_t> CFakeMailPIM::Deleted() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_deleted;
}

void CFakeMailPIM::ClearDeleted()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_deleted.clear();
}

uint64_t CFakeMailPIM::Folder(FOLDER_TYPE type) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const auto& [local, o] : m_objects) {
        // Only folders directly under the account count. If two share a type, the lowest id wins
        // (map order).
        if (o.descr.Type != ITEM_TYPE_FOLDER || o.descr.Parent != AccountLocal()) continue;
        auto* dir = dynamic_cast<const CDirectory*>(o.item.get());
        if (dir && dir->GetFolderType() == type) return local;
    }
    return UNDEFINED_KEY;
}

uint64_t CFakeMailPIM::AddFolder(uint64_t parent, const char16_t* name, FOLDER_TYPE type)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Object o;
    o.descr.Local = NewId();
    o.descr.Parent = parent;
    o.descr.Type = ITEM_TYPE_FOLDER;
    auto* dir = new CDirectory();
    dir->SetName(CRMString(name));
    dir->SetFolderType(type);
    dir->SetLocalSharing(1);
    o.item.reset(dir);
    const uint64_t local = o.descr.Local;
    Insert(std::move(o));
    return local;
}

uint64_t CFakeMailPIM::AddMail(uint64_t folder, const char16_t* subject, bool html,
                               const std::vector<unsigned int>& attachments, bool read)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Object o;
    o.descr.Local = NewId();
    o.descr.Parent = folder;
    o.descr.Type = ITEM_TYPE_MAIL;
    o.descr.Flags = read ? DB_FLAG_READ : 0;
    // An HTML mail is a CHtmlMail that also carries an HTML body.
    CMail* m = html ? new CHtmlMail() : new CMail();
    m->SetSubject(CRMString(subject));
    m->SetBody(CRMString(u"body of the mail"));
    if (html) m->SetHtmlBody(CRMString(u"<p>body of the mail</p>"));
    CAttachmentArray atts;
    for (unsigned int size : attachments) {
        // Each attachment gets its own id from NewId. A null data pointer records only the size,
        // so GetItem generates the bytes with AttachmentByte.
        CAttachment a(0, NewId());
        (void)a.Add(CRMString(u"file.bin"), CRMString(u"application/octet-stream"), nullptr, size);
        atts.Add(a);
    }
    if (!attachments.empty()) m->SetAttachments(atts);
    o.item.reset(m);
    const uint64_t local = o.descr.Local;
    Insert(std::move(o));
    return local;
}

uint64_t CFakeMailPIM::AddPimItem(uint64_t folder, MESSAGE_ITEM_TYPE type, const char16_t* title)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Object o;
    o.descr.Local = NewId();
    o.descr.Parent = folder;
    o.descr.Type = type;
    // Any type other than calendar is stored as a contact.
    if (type == ITEM_TYPE_CALENDAR) {
        auto* c = new CCalendar();
        c->SetSummary(CRMString(title));
        o.item.reset(c);
    } else {
        auto* c = new CContact();
        c->SetFirstName(CRMString(title));
        o.item.reset(c);
    }
    const uint64_t local = o.descr.Local;
    Insert(std::move(o));
    return local;
}

void CFakeMailPIM::SetTimes(uint64_t local, uint32_t restrictTime, uint32_t endTime)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_objects.find(local);
    // An unknown id is ignored silently.
    if (it == m_objects.end()) return;
    Touch(local);
    it->second.restrictTime = restrictTime;
    it->second.endTime = endTime;
}

// Builds the synced descriptor, then overrides the state and parent. The caller owns the returned
// descriptor.
CDBFTItem* CFakeMailPIM::Report(const Object& o, uint32_t state, uint64_t parent) const
{
    CDBFTItem* d = MakeDescr(o);
    d->Descr.State = state;
    d->Descr.Parent = parent;
    return d;
}

CDBFTItem* CFakeMailPIM::UserSetRead(uint64_t mail, bool read)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_objects.find(mail);
    if (it == m_objects.end()) return nullptr;
    Touch(mail);
    Object& o = it->second;
    // The store changes only the read bit and keeps the other flags. The reported descriptor
    // carries the read bit alone.
    o.descr.Flags = read ? (o.descr.Flags | DB_FLAG_READ) : (o.descr.Flags & ~DB_FLAG_READ);
    CDBFTItem* d = Report(o, DB_STATE_UPDATE, o.descr.Parent);
    d->Descr.Flags = read ? DB_FLAG_READ : 0;
    return d;
}

CDBFTItem* CFakeMailPIM::UserDeleteInboxMail(uint64_t mail)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_objects.find(mail);
    if (it == m_objects.end()) return nullptr;
    // The parent is captured before the move so that the DELETE report names the inbox, while the
    // store actually moves the mail to Deleted Items (UNDEFINED_KEY if no such folder exists).
    const uint64_t inbox = it->second.descr.Parent;
    Touch(mail);
    it->second.descr.Parent = Folder(FOLDER_TYPE_DELETED);
    return Report(it->second, DB_STATE_DELETE, inbox);
}

CDBFTItem* CFakeMailPIM::UserSendMail(const char16_t* subject, uint64_t* local)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // If there is no Outbox, the mail is filed under UNDEFINED_KEY.
    const uint64_t id = AddMail(Folder(FOLDER_TYPE_OUTBOX), subject);
    if (local) *local = id;
    const Object& o = m_objects[id];
    CDBFTItem* d = Report(o, DB_STATE_ADD, o.descr.Parent);
    // The ADD report carries its own clone of the item, so the engine can send the content without
    // reading the store.
    d->m_pItem = ftutil::CloneItem(o.item.get());
    return d;
}

CDBFTItem* CFakeMailPIM::UserRequestWholeMail(uint64_t mail)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_objects.find(mail);
    if (it == m_objects.end()) return nullptr;
    CDBFTItem* d = Report(it->second, DB_STATE_GET, it->second.descr.Parent);
    // The type is forced to mail and every flag is replaced by the whole-mail request.
    d->Descr.Type = ITEM_TYPE_MAIL;
    d->Descr.Flags = DB_FLAG_WHOLE_REQUESTED;
    return d;
}

CDBFTItem* CFakeMailPIM::UserRequestAttachment(uint64_t mail, int number)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_objects.find(mail);
    // static_cast assumes the stored item derives from CItemBase.
    if (it == m_objects.end() || !it->second.item) return nullptr;
    const CAttachmentArray& atts = static_cast<const CItemBase*>(it->second.item.get())->GetAttachments();
    // Returns null for an out-of-range number, negatives included.
    if (number < 0 || number >= atts.GetSize()) return nullptr;
    CDBFTItem* d = NewDescr();
    d->Descr.Local = atts[number].GetId();
    d->Descr.Remote = UNDEFINED_KEY;
    d->Descr.Parent = mail;
    d->Descr.Type = ITEM_TYPE_ATTACHMENT;
    d->Descr.State = DB_STATE_GET;
    // The descriptor's item repeats only the size, with no bytes.
    auto* a = new CAttachment(0, atts[number].GetId());
    (void)a->Add(CRMString(u"file.bin"), CRMString(u"application/octet-stream"), nullptr, atts[number].GetSize());
    d->m_pItem = a;
    return d;
}

CDBFTItem* CFakeMailPIM::UserAddPimItem(MESSAGE_ITEM_TYPE type, const char16_t* title, uint64_t* local)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Only a calendar goes to the Calendar folder; any other type goes to Contacts.
    const uint64_t folder = Folder(type == ITEM_TYPE_CALENDAR ? FOLDER_TYPE_CALENDAR : FOLDER_TYPE_CONTACTS);
    const uint64_t id = AddPimItem(folder, type, title);
    if (local) *local = id;
    return Report(m_objects[id], DB_STATE_ADD, folder);
}

CDBFTItem* CFakeMailPIM::UserChangePimItem(uint64_t local)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_objects.find(local);
    if (it == m_objects.end()) return nullptr;
    Touch(local);
    // The timestamp and one field both change, so the report differs by timestamp and by digest.
    ++it->second.timestamp;
    if (auto* c = dynamic_cast<CContact*>(it->second.item.get())) c->SetLastName(CRMString(u"changed"));
    if (auto* c = dynamic_cast<CCalendar*>(it->second.item.get())) c->SetLocation(CRMString(u"changed"));
    return Report(it->second, DB_STATE_UPDATE, it->second.descr.Parent);
}

CDBFTItem* CFakeMailPIM::UserDeletePimItem(uint64_t local)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_objects.find(local);
    if (it == m_objects.end()) return nullptr;
    // The report is built before the erase because Report reads the stored object.
    CDBFTItem* d = Report(it->second, DB_STATE_DELETE, it->second.descr.Parent);
    Touch(local);
    m_objects.erase(local);
    return d;
}

// Changes the parent without any report, so the engine learns of the move only from a later
// listing.
void CFakeMailPIM::UserMove(uint64_t local, uint64_t folder)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_objects.find(local);
    if (it == m_objects.end()) return;
    Touch(local);
    it->second.descr.Parent = folder;
}

// Removes the object with no report and no entry in Deleted(), unlike CommandDelete.
void CFakeMailPIM::UserVanish(uint64_t local)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Touch(local);
    m_objects.erase(local);
}

const CFakeMailPIM::Object* CFakeMailPIM::Find(uint64_t local) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_objects.find(local);
    // The pointer stays valid until that id is erased or replaced. The lock is released on return.
    return it == m_objects.end() ? nullptr : &it->second;
}

std::vector<const CFakeMailPIM::Object*> CFakeMailPIM::Children(uint64_t parent) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<const Object*> out;
    // Example: folder id 9 with seq 5 and mail id 3 with seq 2. Insertion order gives mail then
    // folder; the other order gives folder then mail.
    if (m_order == kInsertion) {
        for (const auto& [local, o] : m_objects)
            if (IsListedUnder(o, parent)) out.push_back(&o);
        std::sort(out.begin(), out.end(), [](const Object* a, const Object* b) { return a->seq < b->seq; });
        return out;
    }
    // Folders come first, then everything else, each group in ascending id.
    for (const auto& [local, o] : m_objects)
        if (IsListedUnder(o, parent) && o.descr.Type == ITEM_TYPE_FOLDER) out.push_back(&o);
    for (const auto& [local, o] : m_objects)
        if (IsListedUnder(o, parent) && o.descr.Type != ITEM_TYPE_FOLDER) out.push_back(&o);
    return out;
}

size_t CFakeMailPIM::CountItems(uint64_t folder, MESSAGE_ITEM_TYPE type) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& [local, o] : m_objects)
        if (o.descr.Parent == folder && o.descr.Type == type) ++n;
    return n;
}

size_t CFakeMailPIM::CountSubject(const char16_t* subject) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    size_t n = 0;
    const CRMString s(subject);
    for (const auto& [local, o] : m_objects) {
        auto* m = dynamic_cast<const CMail*>(o.item.get());
        // Counts mails with that subject across the whole store.
        if (m && m->GetSubject() == s) ++n;
    }
    return n;
}

const CAttachment* CFakeMailPIM::FindAttachment(uint64_t mail, uint64_t id) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Object* o = Find(mail);
    if (!o || !o->item) return nullptr;
    const CAttachmentArray& atts = static_cast<const CItemBase*>(o->item.get())->GetAttachments();
    for (int i = 0; i < atts.GetSize(); ++i)
        if (atts[i].GetId() == id) return &atts[i];
    return nullptr;
}

void CFakeMailPIM::SetResult(Op op, MSG_INTERFACE_RET_CODE result)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // OK turns the fault off (count 0). Any other result fails every later call (count -1).
    m_faults[op].result = result;
    m_faults[op].count = result == MSG_INTERFACE_RET_OK ? 0 : -1;
}

void CFakeMailPIM::SetFault(Op op, MSG_INTERFACE_RET_CODE result, int count)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A count n > 0 fails the next n calls and then stops. -1 fails forever, and 0 is off.
    m_faults[op].result = result;
    m_faults[op].count = count;
}

// Takes no lock, so callers hold it. Every call is logged and counted, even when no fault fires.
// Example: count 2 fires on two calls and then reaches 0. A negative count is never decremented.
bool CFakeMailPIM::Enter(Op op, const char* name, MSG_INTERFACE_RET_CODE& result)
{
    m_calls.emplace_back(name);
    ++m_count[op];
    Fault& f = m_faults[op];
    if (f.count == 0) return false;
    if (f.count > 0) --f.count;
    result = f.result;
    return true;
}

CDBFTItem* CFakeMailPIM::NewDescr() const
{
    return new TrackedDescr(m_live);
}

CDBFTItem* CFakeMailPIM::MakeDescr(const Object& o) const
{
    CDBFTItem* d = NewDescr();
    d->Descr = o.descr;
    d->m_bVirtualDeleted = o.virtualDeleted;
    // Handed-out descriptors never carry a remote id and always start as synced. The item time
    // mirrors restrictTime.
    d->Descr.Remote = UNDEFINED_KEY;
    d->Descr.State = DB_STATE_SYNCED;
    d->m_timestamp = o.timestamp;
    d->m_restrictTime = o.restrictTime;
    d->m_itemTime = o.restrictTime;
    d->m_endTime = o.endTime;
    if (o.item) (void)o.item->GetDigest(d->m_Digest);
    if (o.item) {
        const CAttachmentArray& atts = static_cast<const CItemBase*>(o.item.get())->GetAttachments();
        // One attach cell per attachment, carrying its local id and no remote id.
        for (int i = 0; i < atts.GetSize(); ++i) {
            DbAttachCell cell;
            cell.Local = atts[i].GetId();
            cell.Remote = UNDEFINED_KEY;
            d->m_attachCells.Add(cell);
        }
    }
    return d;
}

MSG_INTERFACE_RET_CODE CFakeMailPIM::Init(const CRMString&, CMAAccount* account)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ++m_initCalls;
    // A failed Init leaves the stored account unchanged. Init bypasses Enter, so it is never
    // logged or faulted.
    if (m_initResult != MSG_INTERFACE_RET_OK) return m_initResult;
    if (account) m_account = *account;
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CFakeMailPIM::GetChildrenDB(const CDBFTItem* parent,
                                                  CRMArray<CDBFTItem*, CDBFTItem*&>& children)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    OwnTimer t(m_ownNs);
    MSG_INTERFACE_RET_CODE r = MSG_INTERFACE_RET_OK;
    if (Enter(kGetChildren, "GetChildrenDB", r)) {
        // With an injected fault and a positive m_partialListing, the first N children are
        // returned together with the fault result, imitating a listing cut short. This path does
        // not filter accounts under the root.
        if (parent && m_partialListing > 0) {
            int n = 0;
            for (const Object* o : Children(parent->Descr.Local)) {
                // n++ >= limit: with limit 2, exactly the first two children are added.
                if (n++ >= m_partialListing) break;
                CDBFTItem* d = MakeDescr(*o);
                children.Add(d);
            }
        }
        return r;
    }
    // Fails only when no fault was injected; a fault returns before this check.
    if (!parent) return MSG_INTERFACE_RET_FAILED;
    // The root descriptor (Local UNDEFINED_KEY) lists only account objects among the root-level
    // entries.
    if (parent->Descr.Local == UNDEFINED_KEY) {
        // The root lists the accounts.
        for (const Object* o : Children(UNDEFINED_KEY)) {
            if (o->descr.Type != ITEM_TYPE_ACCOUNT) continue;
            CDBFTItem* d = MakeDescr(*o);
            children.Add(d);
        }
        return MSG_INTERFACE_RET_OK;
    }
    for (const Object* o : Children(parent->Descr.Local)) {
        CDBFTItem* d = MakeDescr(*o);
        children.Add(d);
    }
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CFakeMailPIM::GetItem(const CDBFTItem* attachment, const CDBFTItem* mail,
                                            unsigned char* buffer, unsigned int offset, unsigned int& length,
                                            int& last)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    OwnTimer t(m_ownNs);
    MSG_INTERFACE_RET_CODE r = MSG_INTERFACE_RET_OK;
    if (Enter(kGetChunk, "GetChunk", r)) return r;
    if (!attachment || !mail || !buffer) return MSG_INTERFACE_RET_FAILED;
    const CAttachment* a = FindAttachment(mail->Descr.Local, attachment->Descr.Local);
    if (!a) return MSG_INTERFACE_RET_NOT_FOUND;
    const unsigned int size = a->GetSize();
    // offset == size is accepted and yields an empty last chunk.
    if (offset > size) return MSG_INTERFACE_RET_FAILED;
    // Example: size 10, offset 8, length 4 gives n = 2 and last = 1.
    const unsigned int n = std::min(length, size - offset);
    CRMString name, mime;
    unsigned char* data = nullptr;
    unsigned int have = 0;
    // Stored bytes are used only when the attachment holds data of its full size; otherwise the
    // bytes are generated.
    const bool stored = a->Get(name, mime, &data, &have) == MESSAGE_ITEM_RET_OK && data && have == size;
    for (unsigned int i = 0; i < n; ++i) buffer[i] = stored ? data[offset + i] : AttachmentByte(a->GetId(), offset + i);
    length = n;
    last = offset + n >= size ? 1 : 0;
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CFakeMailPIM::GetItem(const CDBFTItem* item, CItemBase** out, int)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    OwnTimer t(m_ownNs);
    MSG_INTERFACE_RET_CODE r = MSG_INTERFACE_RET_OK;
    if (Enter(kGetItem, "GetItem", r)) return r;
    if (!item || !out) return MSG_INTERFACE_RET_FAILED;
    *out = nullptr;
    // Any account-type descriptor gets a copy of the stored account, whatever its Local is.
    if (item->Descr.Type == ITEM_TYPE_ACCOUNT) {
        *out = new TrackedAccount(m_account, m_live);
        return MSG_INTERFACE_RET_OK;
    }
    const Object* o = Find(item->Descr.Local);
    if (!o || !o->item) return MSG_INTERFACE_RET_NOT_FOUND;
    if (auto* dir = dynamic_cast<const CDirectory*>(o->item.get())) {
        *out = new TrackedDirectory(*dir, m_live);
        return MSG_INTERFACE_RET_OK;
    }
    *out = ftutil::CloneItem(o->item.get());
    // A null clone is reported as NO_MEMORY.
    return *out ? MSG_INTERFACE_RET_OK : MSG_INTERFACE_RET_NO_MEMORY;
}

MSG_INTERFACE_RET_CODE CFakeMailPIM::CommandAdd(CDBFTItem*& item, const CItemBase* data)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The callback runs before the fault check and outside the timer, so it sees every add,
    // including failing ones.
    if (OnAdd && item) OnAdd(*item, data);
    OwnTimer t(m_ownNs);
    MSG_INTERFACE_RET_CODE r = MSG_INTERFACE_RET_OK;
    if (Enter(kAdd, "CommandAdd", r)) {
        // With m_replaceOnFailure set, even a failed add overwrites the caller's pointer with a
        // new tracked copy that has no item.
        if (m_replaceOnFailure && item) {
            auto* fresh = new TrackedDescr(*item, m_live);
            fresh->m_pItem = nullptr;
            item = fresh;
        }
        return r;
    }
    if (!item) return MSG_INTERFACE_RET_FAILED;
    // The returned descriptor is always a new tracked copy whose m_pItem is cleared.
    auto* fresh = new TrackedDescr(*item, m_live);
    fresh->m_pItem = nullptr;
    // A top-level folder of the server maps onto the handset's folder of its kind.
    auto* dir = dynamic_cast<const CDirectory*>(data);
    if (dir && item->Descr.Type == ITEM_TYPE_FOLDER && item->Descr.Parent == AccountLocal()) {
        const uint64_t existing = Folder(dir->GetFolderType());
        // A standard top-level folder that already exists gets the existing id and no new object.
        // FOLDER_TYPE_OTHER always creates a new folder.
        if (existing != UNDEFINED_KEY && dir->GetFolderType() != FOLDER_TYPE_OTHER) {
            fresh->Descr.Local = existing;
            item = fresh;
            return MSG_INTERFACE_RET_OK;
        }
    }
    Object o;
    o.descr = item->Descr;
    o.descr.Local = NewId();
    // An HTML mail is stored as type mail; the item stays a clone of the sent data.
    o.descr.Type = static_cast<MESSAGE_ITEM_TYPE>(item->Descr.Type == ITEM_TYPE_HTML_MAIL ? ITEM_TYPE_MAIL
                                                                                         : item->Descr.Type);
    o.item.reset(ftutil::CloneItem(data));
    fresh->Descr.Local = o.descr.Local;
    fresh->m_timestamp = o.timestamp;  // as the store knows the written item
    Insert(std::move(o));
    item = fresh;
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CFakeMailPIM::CommandUpdate(CDBFTItem* item, const CItemBase* data)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    OwnTimer t(m_ownNs);
    MSG_INTERFACE_RET_CODE r = MSG_INTERFACE_RET_OK;
    if (Enter(kUpdate, "CommandUpdate", r)) return r;
    if (!item) return MSG_INTERFACE_RET_FAILED;
    // The account is replaced only when the data really is an account, and OK is returned either
    // way.
    if (item->Descr.Type == ITEM_TYPE_ACCOUNT) {
        if (auto* a = dynamic_cast<const CMAAccount*>(data)) m_account = *a;
        return MSG_INTERFACE_RET_OK;
    }
    // An attachment update finds the mail through the descriptor's Parent and the attachment
    // through its Local. An unknown mail or attachment gives NOT_FOUND.
    if (auto* att = dynamic_cast<const CAttachment*>(data)) {
        Object* mail = nullptr;
        auto it = m_objects.find(item->Descr.Parent);
        if (it != m_objects.end()) mail = &it->second;
        if (!mail || !mail->item) return MSG_INTERFACE_RET_NOT_FOUND;
        // The mail is touched before its array changes so that a batch can restore the old
        // attachments.
        Touch(item->Descr.Parent);
        CAttachmentArray& atts = mail->item->GetAttachments();
        for (int i = 0; i < atts.GetSize(); ++i) {
            if (atts[i].GetId() != item->Descr.Local) continue;
            // An error flag marks the attachment without touching its stored bytes.
            if (att->IsErrDwnload()) {
                atts[i].SetErrDwnload(true);
            } else {
                CRMString name, mime;
                unsigned char* bytes = nullptr;
                unsigned int size = 0;
                if (att->Get(name, mime, &bytes, &size) != MESSAGE_ITEM_RET_OK) return MSG_INTERFACE_RET_FAILED;
                (void)atts[i].Add(name, mime, bytes, size);
            }
            return MSG_INTERFACE_RET_OK;
        }
        return MSG_INTERFACE_RET_NOT_FOUND;
    }
    auto it = m_objects.find(item->Descr.Local);
    if (it == m_objects.end()) return MSG_INTERFACE_RET_NOT_FOUND;
    Touch(item->Descr.Local);
    Object& o = it->second;
    // Without data, only the read bit is copied from the descriptor. With data, the whole item is
    // replaced. The timestamp rises in both cases.
    if (!data) {
        // The read state only.
        o.descr.Flags = (o.descr.Flags & ~DB_FLAG_READ) | (item->Descr.Flags & DB_FLAG_READ);
    } else {
        o.item.reset(ftutil::CloneItem(data));
    }
    ++o.timestamp;
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CFakeMailPIM::CommandDelete(const CDBFTItem* item)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    OwnTimer t(m_ownNs);
    MSG_INTERFACE_RET_CODE r = MSG_INTERFACE_RET_OK;
    // The id is recorded before the fault check, so Deleted() also lists deletes that failed.
    if (item) m_deleted.push_back(item->Descr.Local);
    if (Enter(kDelete, "CommandDelete", r)) return r;
    if (!item) return MSG_INTERFACE_RET_FAILED;
    Touch(item->Descr.Local);
    // erase returns the number removed, so an unknown id gives NOT_FOUND.
    return m_objects.erase(item->Descr.Local) ? MSG_INTERFACE_RET_OK : MSG_INTERFACE_RET_NOT_FOUND;
}

int CFakeMailPIM::GetAccount(CMAAccount& out)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    out = m_account;
    // Always reports success.
    return 1;
}

void CFakeMailPIM::ClearPersistentData(const CDBFTItem*)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Only counts the call; the store is kept.
    ++m_clearCalls;
}

void CFakeMailPIM::GetLastError(MSG_INTERFACE_RET_CODE& code, CRMString&)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The message argument is left unchanged.
    code = m_lastError;
}

void CFakeMailPIM::Touch(uint64_t local)
{
    // Outside a batch nothing is saved. Only the first touch of an id is kept, so a rollback
    // returns to the state at BeginWriteBatch. Takes no lock, so callers hold it.
    if (!m_inBatch || m_undo.count(local)) return;
    auto it = m_objects.find(local);
    if (it == m_objects.end()) {
        // An id absent at first touch is saved as nullopt, so a rollback erases whatever the batch
        // created under it.
        m_undo.emplace(local, std::nullopt);
        return;
    }
    const Object& o = it->second;
    Object before;
    before.descr = o.descr;
    before.timestamp = o.timestamp;
    before.restrictTime = o.restrictTime;
    before.endTime = o.endTime;
    before.virtualDeleted = o.virtualDeleted;
    before.listedUnder = o.listedUnder;
    before.seq = o.seq;
    // The item is deep-cloned, so later edits to the live object do not reach the snapshot.
    before.item.reset(ftutil::CloneItem(o.item.get()));
    m_undo.emplace(local, std::move(before));
}

void CFakeMailPIM::UndoBatch()
{
    // Objects never touched during the batch are left as they are.
    for (auto& [local, before] : m_undo) {
        if (before)
            m_objects[local] = std::move(*before);
        else
            m_objects.erase(local);
    }
    m_undo.clear();
    // The account is restored separately because account updates do not go through Touch.
    m_account = m_accountBefore;
}

MSG_INTERFACE_RET_CODE CFakeMailPIM::BeginWriteBatch()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    OwnTimer t(m_ownNs);
    m_calls.emplace_back("BeginWriteBatch");
    // A second Begin without End discards the earlier snapshots.
    m_undo.clear();
    m_accountBefore = m_account;
    m_inBatch = true;
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CFakeMailPIM::EndWriteBatch(int commit)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    OwnTimer t(m_ownNs);
    m_calls.emplace_back("EndWriteBatch");
    m_inBatch = false;
    // commit == 0 rolls back and returns OK. m_failCommit rolls back and returns STORE_ERROR, and
    // it fires only once because it is cleared here.
    if (m_failCommit || !commit) {
        const bool failed = m_failCommit;
        m_failCommit = false;
        UndoBatch();
        return failed ? MSG_INTERFACE_RET_STORE_ERROR : MSG_INTERFACE_RET_OK;
    }
    // A commit keeps the changes, drops the snapshots and is counted.
    m_undo.clear();
    ++m_commits;
    return MSG_INTERFACE_RET_OK;
}

void CFakeMailPIM::SetEventSink(IEngineSink* sink)
{
    // The sink has its own mutex, so notifying never needs the store lock.
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    m_pSink = sink;
}

// Without a sink, the descriptor is freed here and FAILED is returned. With one, OnNotify runs
// while m_sinkMutex is held, so the sink must not call SetEventSink or Sink on the same thread.
MSG_INTERFACE_RET_CODE CFakeMailPIM::Notify(CDBFTItem* item)
{
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    if (!m_pSink) {
        DeleteItemNotification(item);
        return MSG_INTERFACE_RET_FAILED;
    }
    return m_pSink->OnNotify(item);
}

MSG_INTERFACE_RET_CODE CFakeMailPIM::NotifyFromOwnThread(CDBFTItem* item)
{
    MSG_INTERFACE_RET_CODE result = MSG_INTERFACE_RET_FAILED;
    // Capturing by reference holds because join() finishes before result and item go out of scope.
    // The sink is called from a thread other than the caller's.
    std::thread notifier([&] { result = Notify(item); });
    notifier.join();
    return result;
}

IEngineSink* CFakeMailPIM::Sink()
{
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    // Returns the sink as it is at the time of the call; a later SetEventSink can replace it.
    return m_pSink;
}

}  // namespace ftharness
