// The application object, folders, item collections and notifications of the
// contacts/calendar database (see Platform/Poom.h).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/ComClasses.h"
#include "Platform/PoomFaults.h"
#include "PoomImpl.h"

namespace plat {
namespace poom {

namespace {

// Shared AddRef/Release for the COM classes below. The count starts at 1 for the creator's
// reference, and Release deletes the object when the count reaches 0. This is why the destructors
// are private and objects are never deleted directly.
#define KAVRO_COM_REFCOUNT                      \
    ULONG AddRef() override { return ++m_ref; } \
    ULONG Release() override                    \
    {                                           \
        ULONG r = --m_ref;                      \
        if (r == 0)                             \
            delete this;                        \
        return r;                               \
    }                                           \
    std::atomic<ULONG> m_ref{1};

// Reads a 4-byte little-endian value; for example, bytes 2A 00 00 00 give 42. Any other size, or a
// null pointer, gives 0, which OnNotify treats as no id.
DWORD Le32(const void* p, ULONG cb)
{
    if (!p || cb != 4)
        return 0;
    const BYTE* b = static_cast<const BYTE*>(p);
    return static_cast<DWORD>(b[0]) | (static_cast<DWORD>(b[1]) << 8) |
           (static_cast<DWORD>(b[2]) << 16) | (static_cast<DWORD>(b[3]) << 24);
}

// The calendar folder maps to slot 0 of Notifier::flags, and every other folder number falls into
// slot 1.
int FolderSlot(INT folder) { return folder == olFolderCalendar ? 0 : 1; }

}  // namespace

// Which folders report to which window. Lock order: the database mutex may be held
// when the notifier's mutex is taken, never the other way round; the notifier's
// mutex is never held while the notification hub is called to unadvise (the hub
// waits for a running OnNotify, which takes this mutex).
class Notifier {
public:
    // Guards hwnd, flags and connection. Post takes it on the notification thread, and the other
    // members take it on the callers' threads.
    std::mutex mutex;
    // Used to read the change-log position and the store path when a sink is advised.
    std::shared_ptr<Db> db;
    HWND hwnd = nullptr;
    // Per-folder flags indexed by FolderSlot. Only PIMFOLDERNOTIFICATION_REMOTE or 0 is ever
    // stored, because SetFolderFlags rejects any other bit before writing.
    ULONG flags[2] = {0, 0};
    // Hub connection id, with 0 meaning not advised. SetFolderFlags keeps a connection only while
    // a window is set and some slot has flags.
    ULONG connection = 0;

    HRESULT SetFolderFlags(const std::shared_ptr<Notifier>& self, INT folder, ULONG value);
    ULONG FolderFlags(INT folder)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return flags[FolderSlot(folder)];
    }
    // Clears the window and takes the connection under the mutex, then unadvises outside it, as
    // the lock order requires. An event still in flight then reaches Post, finds no hwnd and is
    // dropped.
    void Stop()
    {
        ULONG conn = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            hwnd = nullptr;
            conn = connection;
            connection = 0;
        }
        if (conn)
            mstore::UnadviseStore(conn);
    }
    // WPARAM carries the OID and LPARAM the folder number. Events other than create, delete and
    // modify are ignored, as are folders other than calendar and contacts, and any folder whose
    // remote flag is clear.
    void Post(ULONG event, DWORD oid, INT folder)
    {
        UINT message = 0;
        if (event == fnevObjectCreated)
            message = PIM_ITEM_CREATED_REMOTE;
        else if (event == fnevObjectDeleted)
            message = PIM_ITEM_DELETED_REMOTE;
        else if (event == fnevObjectModified)
            message = PIM_ITEM_CHANGED_REMOTE;
        // Checked before FolderSlot, which would otherwise fold an unrelated folder number into
        // the contacts slot.
        if (!message || (folder != olFolderCalendar && folder != olFolderContacts))
            return;
        std::lock_guard<std::mutex> lock(mutex);
        // hwnd is read under the mutex because Stop may have cleared it after the notification
        // arrived.
        if (hwnd && (flags[FolderSlot(folder)] & PIMFOLDERNOTIFICATION_REMOTE))
            PostMessage(hwnd, message, static_cast<WPARAM>(oid), static_cast<LPARAM>(folder));
    }
};

namespace {

// Receives other processes' changes from the notification thread.
class Sink final : public IMAPIAdviseSink {
public:
    // Holds the Notifier by shared_ptr, so the Notifier stays alive for as long as the hub keeps
    // this sink, even after Logoff.
    explicit Sink(std::shared_ptr<Notifier> n) : m_n(std::move(n)) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!(riid == IID_IUnknown || riid == IID_IMAPIAdviseSink))
            return E_NOINTERFACE;
        *ppv = static_cast<IMAPIAdviseSink*>(this);
        AddRef();
        return S_OK;
    }
    KAVRO_COM_REFCOUNT
    ULONG OnNotify(ULONG count, LPNOTIFICATION notes) override
    {
        // Entry and parent ids are the 4-byte little-endian values that Db::Save and Db::Delete
        // log; the parent id is the folder number. An entry whose id is the wrong size or zero is
        // skipped.
        for (ULONG i = 0; i < count; ++i) {
            const OBJECT_NOTIFICATION& o = notes[i].info.obj;
            const DWORD oid = Le32(o.lpEntryID, o.cbEntryID);
            if (oid == 0)
                continue;
            m_n->Post(notes[i].ulEventType, oid,
                      static_cast<INT>(Le32(o.lpParentID, o.cbParentID)));
        }
        // Every batch returns 0, including one where entries were skipped.
        return 0;
    }

private:
    ~Sink() = default;
    std::shared_ptr<Notifier> m_n;
};

}  // namespace

// Writes one folder's flags, then adds or drops the hub registration so that one exists only while
// hwnd is set and a slot is nonzero. self is handed to the Sink so it can keep this Notifier
// alive.
HRESULT Notifier::SetFolderFlags(const std::shared_ptr<Notifier>& self, INT folder, ULONG value)
{
    if (value & ~PIMFOLDERNOTIFICATION_REMOTE)
        return E_NOTIMPL;  // only other processes' changes are reported
    // LastChange takes the database mutex, so it runs before the notifier mutex is locked to keep
    // the lock order. Its result is the change-log position AdviseStore starts from.
    const int64_t startSeq = db->LastChange();
    ULONG drop = 0;
    std::unique_lock<std::mutex> lock(mutex);
    flags[FolderSlot(folder)] = value;
    // Example: with hwnd set and flags {REMOTE, 0}, want is true and a sink is advised. Setting
    // the calendar slot back to 0 makes want false and drops the connection.
    const bool want = hwnd && (flags[0] | flags[1]);
    if (want && !connection) {
        Sink* sink = new Sink(self);
        HRESULT hr = mstore::AdviseStore(db->store->path, kPoomSource,
                                         fnevObjectCreated | fnevObjectDeleted | fnevObjectModified,
                                         sink, startSeq, &connection);
        sink->Release();  // the hub holds its own reference
        // On failure the new flag stays stored but connection is reset to 0, so the next
        // SetFolderFlags call tries to advise again.
        if (FAILED(hr)) {
            connection = 0;
            return hr;
        }
    } else if (!want && connection) {
        drop = connection;
        connection = 0;
    }
    // Released before unadvising, because the hub waits for a running OnNotify, and OnNotify needs
    // this mutex.
    lock.unlock();
    if (drop)
        mstore::UnadviseStore(drop);  // never under this mutex (see the class comment)
    return S_OK;
}

namespace {

// Items of one kind, addressed by 1-based indexes into their OIDs in ascending order.
class ItemsImpl final : public IPOutlookItemCollection {
public:
    ItemsImpl(std::shared_ptr<Db> db, int kind) : m_db(std::move(db)), m_kind(kind) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!(riid == IID_IUnknown || riid == IID_IPOutlookItemCollection))
            return E_NOINTERFACE;
        *ppv = static_cast<IPOutlookItemCollection*>(this);
        AddRef();
        return S_OK;
    }
    KAVRO_COM_REFCOUNT
    HRESULT get_Count(INT* count) override
    {
        if (!count)
            return E_POINTER;
        // Counted by a fresh query on each call, separately from Item's OID list. A change by
        // another process between the two can therefore make them disagree.
        return m_db->Count(m_kind, count);
    }
    HRESULT Item(INT index, IUnknown** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (HRESULT fault = CheckOpFault(PoomOp::Item); FAILED(fault))
            return fault;
        // The database mutex guards m_oids, m_snapshot, m_snapshotChange and m_ahead. LastChange,
        // Oids and LoadMany lock it again, which the recursive mutex allows.
        std::lock_guard<std::recursive_mutex> lock(m_db->Mutex());
        // A walk Item(1)..Item(n) reads the kind's OIDs once: the list is kept until
        // the change log moves on (any save or delete of any process adds to it), so
        // the walk is linear and Item(i) still names the i-th item at the call.
        const int64_t change = m_db->LastChange();
        // A newer change-log sequence discards both the OID list and the read-ahead items, since
        // either may be stale.
        if (!m_snapshot || change != m_snapshotChange) {
            m_oids.clear();
            m_ahead.clear();
            HRESULT hr = m_db->Oids(m_kind, &m_oids);
            if (FAILED(hr))
                return hr;
            m_snapshot = true;
            m_snapshotChange = change;
        }
        // Example: with 3 OIDs, index 0 or 4 returns MAPI_E_NOT_FOUND, and index 1 reads
        // m_oids[0].
        if (index < 1 || static_cast<size_t>(index) > m_oids.size())
            return MAPI_E_NOT_FOUND;
        const DWORD oid = m_oids[static_cast<size_t>(index) - 1];
        auto it = m_ahead.find(oid);
        if (it == m_ahead.end()) {
            // Read this item and the next ones of the walk at once: a few statements
            // per batch instead of a few per item. Valid while the change log stays.
            const size_t first = static_cast<size_t>(index) - 1;
            // Example: with 300 OIDs and index 257, first is 256 and end is min(300, 512) = 300,
            // so items 257 to 300 load in one batch.
            const size_t end = std::min(m_oids.size(), first + kReadAhead);
            // LoadMany clears m_ahead first. Items read ahead but not yet handed out are dropped
            // and read again when asked for.
            HRESULT hr = m_db->LoadMany(
                std::vector<DWORD>(m_oids.begin() + static_cast<std::ptrdiff_t>(first),
                                   m_oids.begin() + static_cast<std::ptrdiff_t>(end)),
                &m_ahead);
            if (FAILED(hr)) {
                m_ahead.clear();
                return hr;
            }
            it = m_ahead.find(oid);
            // No poom_item row exists for this OID.
            if (it == m_ahead.end())
                return MAPI_E_NOT_FOUND;
        }
        // The item object owns its data from here on (it may change and save it).
        std::shared_ptr<ItemData> data = std::move(it->second);
        // Erased so the handed-out object is the only holder. Asking for the same index again
        // reloads the item and starts a new batch there.
        m_ahead.erase(it);
        return NewItemObject(m_db, std::move(data), out);
    }

private:
    ~ItemsImpl() = default;
    std::shared_ptr<Db> m_db;
    int m_kind;
    // The kind's OIDs in order and the change-log position they were read at (both
    // guarded by the database mutex).
    std::vector<DWORD> m_oids;
    bool m_snapshot = false;
    int64_t m_snapshotChange = 0;
    // Items read ahead for the walk and not handed out yet (same guard and validity).
    static constexpr size_t kReadAhead = 256;
    std::map<DWORD, std::shared_ptr<ItemData>> m_ahead;
};

// A default folder exposed as both IFolder and IItem. Its only property is the notification flags,
// which live in the shared Notifier rather than in the database.
class FolderImpl final : public IFolder, public IItem {
public:
    FolderImpl(std::shared_ptr<Db> db, std::shared_ptr<Notifier> n, INT folder)
        : m_db(std::move(db)), m_n(std::move(n)), m_folder(folder)
    {
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IFolder)
            *ppv = static_cast<IFolder*>(this);
        else if (riid == IID_IItem)
            *ppv = static_cast<IItem*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    KAVRO_COM_REFCOUNT
    HRESULT get_Items(IPOutlookItemCollection** out) override
    {
        if (!out)
            return E_POINTER;
        *out = new ItemsImpl(m_db, Kind());
        return S_OK;
    }
    HRESULT get_DefaultItemType(INT* type) override
    {
        if (!type)
            return E_POINTER;
        *type = Kind();
        return S_OK;
    }
    // Returns one CEPROPVAL per requested id in a single MAPIAllocateBuffer block. Ids other than
    // PIMPR_FOLDERNOTIFICATIONS come back with CEDB_PROPNOTFOUND. A count of 0 still allocates one
    // zeroed entry, so *values is set whenever the call succeeds.
    HRESULT GetProps(const CEPROPID* ids, ULONG, WORD count, CEPROPVAL** values,
                     ULONG* cbBuffer) override
    {
        if (!values || (count && !ids))
            return E_POINTER;
        const size_t size = sizeof(CEPROPVAL) * (count ? count : 1);
        void* block = nullptr;
        if (MAPIAllocateBuffer(static_cast<ULONG>(size), &block) != S_OK)
            return E_OUTOFMEMORY;
        std::memset(block, 0, size);
        CEPROPVAL* out = static_cast<CEPROPVAL*>(block);
        for (WORD i = 0; i < count; ++i) {
            out[i].propid = ids[i];
            if (ids[i] == PIMPR_FOLDERNOTIFICATIONS)
                out[i].val.ulVal = m_n->FolderFlags(m_folder);
            else
                out[i].wFlags = CEDB_PROPNOTFOUND;
        }
        if (cbBuffer)
            *cbBuffer = static_cast<ULONG>(size);
        *values = out;
        return S_OK;
    }
    // All ids are checked before any value is applied, so one unknown id changes nothing. Values
    // are then applied in order: a repeated id ends with the last value, and a failed
    // SetFolderFlags leaves earlier values applied.
    HRESULT SetProps(ULONG, WORD count, CEPROPVAL* values) override
    {
        if (count && !values)
            return E_POINTER;
        for (WORD i = 0; i < count; ++i)
            if (values[i].propid != PIMPR_FOLDERNOTIFICATIONS)
                return E_INVALIDARG;
        for (WORD i = 0; i < count; ++i) {
            HRESULT hr = m_n->SetFolderFlags(m_n, m_folder, values[i].val.ulVal);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }
    HRESULT Save() override { return S_OK; }  // folder properties apply at once
    HRESULT Delete() override { return E_NOTIMPL; }
    HRESULT get_Oid(LONG* oid) override
    {
        if (!oid)
            return E_POINTER;
        *oid = m_folder;
        return S_OK;
    }

private:
    ~FolderImpl() = default;
    // Any folder other than the calendar maps to contacts; GetDefaultFolder creates only these
    // two.
    int Kind() const { return m_folder == olFolderCalendar ? olAppointmentItem : olContactItem; }
    std::shared_ptr<Db> m_db;
    std::shared_ptr<Notifier> m_n;
    INT m_folder;
};

// Logon opens the database and creates the Notifier, and Logoff releases both. Folders and items
// hold their own shared_ptr to the Db, so a Db they hold stays open after Logoff.
class AppImpl final : public IPOutlookApp {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!(riid == IID_IUnknown || riid == IID_IPOutlookApp))
            return E_NOINTERFACE;
        *ppv = static_cast<IPOutlookApp*>(this);
        AddRef();
        return S_OK;
    }
    KAVRO_COM_REFCOUNT

    HRESULT Logon(HWND hwnd) override
    {
        if (HRESULT fault = CheckOpFault(PoomOp::Logon); FAILED(fault))
            return fault;
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second Logon without a Logoff in between fails with E_FAIL and keeps the open
        // database.
        if (m_db)
            return E_FAIL;
        HRESULT hr = S_OK;
        auto db = Db::Open(&hr);
        if (!db)
            return hr;
        // Remote changes are posted to this window once some folder's flags are set.
        m_notifier = std::make_shared<Notifier>();
        m_notifier->db = db;
        m_notifier->hwnd = hwnd;
        m_db = std::move(db);
        return S_OK;
    }
    HRESULT Logoff() override
    {
        std::shared_ptr<Notifier> n;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_db)
                return E_FAIL;
            // Moved out under m_mutex but stopped after the lock is released. Stop unadvises,
            // which can wait for OnNotify.
            n = std::move(m_notifier);
            m_db.reset();
        }
        // Folders created earlier still share this Notifier. Because its hwnd is now null, their
        // later flag changes advise nothing.
        n->Stop();
        return S_OK;
    }
    HRESULT GetDefaultFolder(INT folder, IFolder** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (HRESULT fault = CheckOpFault(PoomOp::GetDefaultFolder); FAILED(fault))
            return fault;
        if (folder != olFolderCalendar && folder != olFolderContacts)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_db)
            return E_FAIL;
        *out = new FolderImpl(m_db, m_notifier, folder);
        return S_OK;
    }
    HRESULT CreateItem(INT itemType, IUnknown** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (HRESULT fault = CheckOpFault(PoomOp::CreateItem); FAILED(fault))
            return fault;
        if (itemType != olAppointmentItem && itemType != olContactItem)
            return E_INVALIDARG;
        // CurrentDb copies the pointer under m_mutex, so the database stays open for this call
        // even if Logoff runs at the same time.
        std::shared_ptr<Db> db = CurrentDb();
        if (!db)
            return E_FAIL;
        // The oid stays 0, which tells Db::Save to insert a new row.
        auto data = std::make_shared<ItemData>();
        data->kind = itemType;
        return NewItemObject(db, std::move(data), out);
    }
    HRESULT GetItemFromOid(LONG oid, IUnknown** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (HRESULT fault = CheckOpFault(PoomOp::GetItemFromOid); FAILED(fault))
            return fault;
        std::shared_ptr<Db> db = CurrentDb();
        if (!db)
            return E_FAIL;
        const DWORD id = static_cast<DWORD>(oid);
        // Neither 0 nor kPoomNoOid names a stored item, so both fail without querying.
        if (id == 0 || id == kPoomNoOid)
            return MAPI_E_NOT_FOUND;
        auto data = std::make_shared<ItemData>();
        HRESULT hr = db->Load(id, data.get());
        return FAILED(hr) ? hr : NewItemObject(db, std::move(data), out);
    }
    HRESULT GetTimeZoneInformationFromIndex(INT index, TIME_ZONE_INFORMATION* tz) override
    {
        if (!tz)
            return E_POINTER;
        if (HRESULT fault = CheckOpFault(PoomOp::GetTimeZoneInformationFromIndex); FAILED(fault))
            return fault;
        // Negative indexes are rejected before the cast to DWORD.
        if (index < 0 || !TimeZoneInformationFromIndex(static_cast<DWORD>(index), tz))
            return E_INVALIDARG;
        return S_OK;
    }
    HRESULT GetIDsFromNames(ULONG count, const LPCWSTR* names, ULONG flags,
                            CEPROPID* ids) override
    {
        if (HRESULT fault = CheckOpFault(PoomOp::GetIDsFromNames); FAILED(fault))
            return fault;
        std::shared_ptr<Db> db = CurrentDb();
        if (!db)
            return E_FAIL;
        return db->NamedIds(count, names, flags, ids);
    }

private:
    // Stops notifications when the object is released without a Logoff.
    ~AppImpl()
    {
        if (m_notifier)
            m_notifier->Stop();
    }
    std::shared_ptr<Db> CurrentDb()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_db;
    }

    std::mutex m_mutex;
    std::shared_ptr<Db> m_db;
    std::shared_ptr<Notifier> m_notifier;
};

// ------------------------------------------------------------ creation faults

struct CreateFault {
    // While set, the first skip calls succeed and each later call returns hr. A times of 0 keeps
    // failing until cleared; otherwise the fault clears itself after times failures.
    std::mutex mutex;
    bool set = false;
    HRESULT hr = S_OK;
    ULONG times = 0, skip = 0;
};

CreateFault& TheFault()
{
    // Never destroyed, so it stays valid during static destruction.
    static CreateFault* f = new CreateFault;
    return *f;
}

// Example: with skip 1 and times 2, the first call returns S_OK, the second and third return hr,
// and the fourth returns S_OK.
HRESULT CheckCreateFault()
{
    CreateFault& f = TheFault();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (!f.set)
        return S_OK;
    if (f.skip) {
        --f.skip;
        return S_OK;
    }
    HRESULT hr = f.hr;
    if (f.times && --f.times == 0)
        f.set = false;
    return hr;
}

// Incremented by CoInitializeEx and decremented by CoUninitialize.
std::atomic<int> g_comInit{0};

// The registered classes (Platform/ComClasses.h); a handful at most, so a list.
struct ComClass {
    CLSID clsid;
    ComClassCreator create;
};

struct ComClassTable {
    std::mutex mutex;
    std::vector<ComClass> classes;
};

ComClassTable& Classes()
{
    static ComClassTable* table = new ComClassTable;  // usable during static destruction
    return *table;
}

// A linear scan under the table mutex. The creator is returned by value, so CoCreateInstance calls
// it without the lock held.
ComClassCreator FindClass(REFCLSID clsid)
{
    ComClassTable& t = Classes();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const ComClass& c : t.classes)
        if (c.clsid == clsid)
            return c.create;
    return nullptr;
}

}  // namespace
}  // namespace poom

// Replaces any earlier creation fault. It applies only to CoCreateInstance of CLSID_Application.
void InjectPoomCreateFault(HRESULT hr, ULONG times, ULONG skip)
{
    poom::CreateFault& f = poom::TheFault();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.set = true;
    f.hr = hr;
    f.times = times;
    f.skip = skip;
}

// Clears the per-operation faults as well as the creation fault.
void ClearPoomFaults()
{
    poom::ClearOpFaults();
    poom::CreateFault& f = poom::TheFault();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.set = false;
}

HRESULT CoInitializeEx(void*, DWORD)
{
    ++poom::g_comInit;
    return S_OK;
}

void CoUninitialize()
{
    --poom::g_comInit;
}

// Only CLSID_Application is built here, subject to the creation fault; every other clsid goes to
// its registered creator. Aggregation is refused for all classes.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    if (!(clsid == CLSID_Application)) {
        ComClassCreator create = poom::FindClass(clsid);
        if (!create)
            return REGDB_E_CLASSNOTREG;
        const HRESULT created = create(riid, ppv);
        // Cleared so a creator that fails after writing *ppv leaves no pointer behind.
        if (FAILED(created))
            *ppv = nullptr;
        return created;
    }
    HRESULT hr = poom::CheckCreateFault();
    if (FAILED(hr))
        return hr;
    auto* app = new poom::AppImpl;
    // The object starts at count 1. QueryInterface adds the caller's reference and Release drops
    // the initial one, so an unsupported riid frees the object.
    hr = app->QueryInterface(riid, ppv);
    app->Release();
    return hr;
}

bool RegisterComClass(REFCLSID clsid, ComClassCreator create)
{
    // CLSID_Application cannot be registered. Registering a clsid again replaces its creator and
    // still returns true.
    if (!create || clsid == CLSID_Application)
        return false;
    poom::ComClassTable& t = poom::Classes();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (poom::ComClass& c : t.classes) {
        if (c.clsid == clsid) {
            c.create = create;
            return true;
        }
    }
    t.classes.push_back({clsid, create});
    return true;
}

// Returns false when clsid is not registered.
bool UnregisterComClass(REFCLSID clsid)
{
    poom::ComClassTable& t = poom::Classes();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto it = t.classes.begin(); it != t.classes.end(); ++it) {
        if (it->clsid == clsid) {
            t.classes.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace plat
