// CMapiImpl: construction, Init (logon, store, folder walk, notifications), the
// report gate, the peer values and destruction.
#include "MAPI/src/pimstore/mapi_impl.h"

#include <algorithm>

#include "Common/RMUtils.h"
#include "DbgLogger/DbgLogger.h"
#include "MAPI/src/pimstore/MAPITableAdviseSink.h"
#include "MAPI/src/pimstore/mapi_helpers.h"
#include "Platform/Guid.h"
#include "Platform/Provisioning.h"
#include "Platform/Registry.h"
#include "Platform/StringResources.h"
#include "Platform/Thread.h"
#include "kavrolib/src/EngineInterfaces.h"

using namespace plat;
using namespace pimimpl;

namespace {

// Passed as the flags of CoInitializeEx in Init, whose failure log names the multithreaded model.
constexpr DWORD kCoInitMultithreaded = 0;
// Key under HKEY_LOCAL_MACHINE that WriteDefMailTransport creates when calendars are synced; it
// receives the store name.
constexpr const WCHAR* kDefMailTransportKey = u"Software\\Microsoft\\Calendar\\DefMailTransport";
// Read under HKEY_CURRENT_USER by AddAccount to get the owner name for the provisioning document.
constexpr const WCHAR* kOwnerKey = u"\\ControlPanel\\Owner";
// Byte capacity of the owner value buffer, which holds at most 384 UTF-16 units.
constexpr DWORD kOwnerBufferBytes = 768;
// Used by OpenMsgStore: open with no logon dialog and with the highest access the store grants.
constexpr ULONG kMsgStoreOpenFlags = MDB_NO_DIALOG | MAPI_BEST_ACCESS;  // 0x11

// The window procedures of every adapter run under this lock, and the destructor
// clears its window's data under it, so that a notice being handled never sees
// an adapter that is going away.
std::mutex& WindowDataLock()
{
    // A function-local static is built on first call, so every adapter shares this one mutex.
    static std::mutex m;
    return m;
}

// Reports this thread is making right now (per thread, any adapter).
thread_local int t_reportDepth = 0;

// One open level of a write batch: where its reports and its finished writes' ids
// start, and the folder records as they were when it began.
struct BatchLevel {
    // Index into HeldStore::deferred where this level's reports begin; a rolled-back level cuts
    // the list back to it.
    size_t reports = 0;
    // Index into HeldStore::batchSuppressed where this level's finished-write ids begin.
    size_t suppressed = 0;
    // Copy of m_Folders taken when the level opens, restored if the level is undone.
    std::vector<mapi_TFolderInfo> folders;
};

// The store locks this thread holds, per adapter, and the reports made meanwhile;
// with a write batch open, its levels and the entry ids of its finished writes (kept
// registered until the batch's notifications have been delivered).
struct HeldStore {
    // The adapter whose store lock this entry tracks; FindHeld matches on it.
    CMapiImpl* impl;
    // Nesting count of LockStore calls on this thread; the entry is erased when it falls back to
    // zero.
    int depth;
    // Reports held back while the lock is held, delivered in order by the outermost UnlockStore.
    std::vector<CDBFTItem*> deferred;
    // Open batch levels, innermost last; while this is non-empty, SuppressScope hands its ids to
    // batchSuppressed instead of removing them.
    std::vector<BatchLevel> batch;
    // Ids whose suppression outlives their scope; they are removed when their level is rolled back
    // or when the outermost batch ends.
    std::vector<std::string> batchSuppressed;
};
// Pointers into this vector, as FindHeld returns them, stay valid only until an entry is pushed or
// erased.
thread_local std::vector<HeldStore> t_heldStores;

// Linear search over this thread's entries. A null result means the thread holds no store lock of
// this adapter, so reports go out at once.
HeldStore* FindHeld(CMapiImpl* impl)
{
    for (auto& h : t_heldStores)
        if (h.impl == impl)
            return &h;
    return nullptr;
}

// The key compares entry ids byte for byte, unlike isequal in EnsureFolders, which compares
// through the session.
std::string IdKey(const mapi_TEntryid& id)
{
    return std::string(reinterpret_cast<const char*>(id.bytes()), id.size());
}

}  // namespace

// ------------------------------------------------------------------ construction

CMapiImpl::CMapiImpl(DbgLogger* logger, MAccountWacher* watcher, const WCHAR* dataPath)
    : m_pLogger(logger), m_pWatcher(watcher)
{
    // A null path leaves m_szDataPath as it was initialised.
    if (dataPath) {
        size_t n = 0;
        // Copies at most 260 characters and then writes the terminator at index n. A 300-character
        // path keeps only its first 260.
        while (dataPath[n] && n < 260) {
            m_szDataPath[n] = dataPath[n];
            ++n;
        }
        m_szDataPath[n] = 0;
    }
}

// Teardown runs in the reverse order of Init: notifications are cut off first, then the POOM side,
// the store, the session, and finally MAPI and COM.
CMapiImpl::~CMapiImpl()
{
    // No report may reach the engine from here on.
    SetEventSink(nullptr);
    // The advise connection is dropped while the store is still held, since Unadvise is a call on
    // the store.
    if (m_pMsgStore && m_ulAdviseConnection) {
        m_pMsgStore->Unadvise(m_ulAdviseConnection);
        m_ulAdviseConnection = 0;
    }
    // m_pAdviseSinkObject holds no reference of its own, so it is simply cleared along with the
    // interface pointer.
    if (m_pAdviseSink) {
        m_pAdviseSink->Release();
        m_pAdviseSink = nullptr;
        m_pAdviseSinkObject = nullptr;
    }
    // Runs before the store is released. It clears the window's data under the window-data lock,
    // so a POOM notice already being handled finishes first.
    ShutdownPoom();
    if (m_pMsgStore) {
        m_pMsgStore->Release();
        m_pMsgStore = nullptr;
    }
    if (m_pSession) {
        m_pSession->Logoff(0, 0, 0);
        m_pSession->Release();
        m_pSession = nullptr;
    }
    // Each flag is set only after its initialise call succeeded in Init, so a partial Init is
    // undone only as far as it got.
    if (m_bMapiInitialized)
        MAPIUninitialize();
    if (m_bComInitialized)
        CoUninitialize();
}

// ------------------------------------------------------------------ the report gate

void CMapiImpl::SetEventSink(IEngineSink* sink)
{
    // m_gateMutex guards both the sink pointer and the in-flight count that ReportNow updates.
    std::unique_lock<std::mutex> lock(m_gateMutex);
    m_pSink = sink;
    // Setting a sink never waits. Clearing it waits for every report already handed to the old
    // sink. The exception is a thread that is itself inside OnNotify of any adapter: its own
    // report counts as in flight, so its wait would never end.
    if (sink || t_reportDepth > 0)
        return;
    // The predicate is rechecked after each wake. ReportNow notifies when the count reaches zero,
    // and no new report can start because m_pSink is now null.
    m_gateIdle.wait(lock, [this] { return m_nReportsInFlight == 0; });
}

// Pairs LockStore with UnlockStore for a scope, so the lock is released and deferred reports are
// delivered on every return path.
CMapiImpl::StoreLock::StoreLock(CMapiImpl* impl) : m_pImpl(impl)
{
    impl->LockStore();
}

CMapiImpl::StoreLock::~StoreLock()
{
    m_pImpl->UnlockStore();
}

void CMapiImpl::LockStore()
{
    // The mutex is taken before the thread-local entry is touched.
    m_storeLock.lock();
    // Nested locking by the same thread only raises the depth; the first lock creates the entry
    // with empty report, batch and suppression lists.
    if (HeldStore* held = FindHeld(this))
        ++held->depth;
    else
        t_heldStores.push_back(HeldStore{this, 1, {}, {}, {}});
}

void CMapiImpl::UnlockStore()
{
    HeldStore* held = FindHeld(this);
    std::vector<CDBFTItem*> deferred;
    // Only the outermost unlock takes the deferred reports. They are swapped out before the erase,
    // because erase invalidates held.
    if (held && --held->depth == 0) {
        deferred.swap(held->deferred);
        t_heldStores.erase(t_heldStores.begin() + (held - t_heldStores.data()));
    }
    // Reports are delivered after the mutex is released, so the sink runs while this thread holds
    // no store lock and may call back into the adapter.
    m_storeLock.unlock();
    for (CDBFTItem* report : deferred)
        ReportNow(report);
}

// ------------------------------------------------------------------ the write batch

MSG_INTERFACE_RET_CODE CMapiImpl::BeginWriteBatch()
{
    // Each call opens one nesting level. The level must be closed by EndWriteBatch on the same
    // thread, since the batch state lives in this thread's HeldStore.
    return OpenBatchLevel();
}

MSG_INTERFACE_RET_CODE CMapiImpl::EndWriteBatch(int commit)
{
    // What the engine acknowledges after the batch must be on disk.
    return CloseBatchLevel(commit != 0, true);
}

MSG_INTERFACE_RET_CODE CMapiImpl::OpenBatchLevel()
{
    // The store lock taken here stays held until CloseBatchLevel, so the batch keeps the store for
    // its thread throughout.
    LockStore();
    HeldStore* held = FindHeld(this);
    // A missing session or a batch the store refuses undoes the lock taken above before returning.
    if (!m_pSession || !held || FAILED(HrBeginWriteBatch(m_pSession))) {
        PIMLOG(1) << "BeginWriteBatch: the store cannot open a batch\r\n";
        UnlockStore();
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    // Records where this level's reports and suppressed ids start, plus a copy of the folder list,
    // so a rollback can cut back to exactly this point.
    held->batch.push_back(BatchLevel{held->deferred.size(), held->batchSuppressed.size(), m_Folders});
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMapiImpl::CloseBatchLevel(bool commit, bool durable)
{
    // With no tracked entry or no open level, this thread has no batch, and the store lock is left
    // untouched.
    HeldStore* held = FindHeld(this);
    if (!held || held->batch.empty())
        return MSG_INTERFACE_RET_FAILED;  // no batch of this thread
    // Levels close innermost first.
    BatchLevel level = std::move(held->batch.back());
    held->batch.pop_back();
    // The outermost end delivers the batch's store notifications before it returns,
    // while the ids of the adapter's writes are still registered.
    const HRESULT hr = HrEndWriteBatch(m_pSession, commit ? TRUE : FALSE, durable ? TRUE : FALSE);
    // A failed end is taken as undone (the store undoes a failed commit; a durable
    // commit whose sync failed is reported as failed too, and the engine sends again).
    const bool kept = commit && SUCCEEDED(hr);
    // A rollback, or a commit the store reported as failed, discards only this level's part. For
    // example, with 3 reports deferred before the level opened and 5 now, reports 3 and 4 are
    // freed; ids from level.suppressed on are unregistered and the folders revert.
    if (!kept) {
        if (commit)
            PIMLOG(1) << "EndWriteBatch: commit failed " << hr << "\r\n";
        // Undone writes must reach no sink, so their reports and items are freed here instead of
        // being delivered.
        for (size_t i = level.reports; i < held->deferred.size(); ++i) {
            CDBFTItem* report = held->deferred[i];
            delete report->m_pItem;
            report->m_pItem = nullptr;
            delete report;
        }
        held->deferred.resize(level.reports);
        // Undone writes notify nothing: their ids need no registration.
        for (size_t i = level.suppressed; i < held->batchSuppressed.size(); ++i)
            SuppressRemove(held->batchSuppressed[i]);
        held->batchSuppressed.resize(level.suppressed);
        // Folder records made during the level are dropped with it.
        m_Folders = std::move(level.folders);
    }
    // Once no level remains open, the store has delivered the batch's notifications, so the ids
    // kept for them can go.
    if (held->batch.empty()) {
        for (const std::string& id : held->batchSuppressed)
            SuppressRemove(id);
        held->batchSuppressed.clear();
    }
    // This balances the LockStore of OpenBatchLevel.
    UnlockStore();  // the outermost one hands the kept reports to the sink
    // A kept commit and a successful rollback return OK. For example, commit 0 with a successful
    // end gives OK, while commit 1 with a failing end gives STORE_ERROR, as does a rollback the
    // store failed.
    if (kept || (!commit && SUCCEEDED(hr)))
        return MSG_INTERFACE_RET_OK;
    return MSG_INTERFACE_RET_STORE_ERROR;
}

// Takes ownership of report and its item; a null report is ignored.
void CMapiImpl::Report(CDBFTItem* report)
{
    if (!report)
        return;
    // While this thread holds the store lock, reports are queued until the outermost unlock.
    // Within a batch, a rollback frees them instead.
    if (HeldStore* held = FindHeld(this)) {
        held->deferred.push_back(report);
        return;
    }
    ReportNow(report);
}

void CMapiImpl::ReportNow(CDBFTItem* report)
{
    // The sink is read and the in-flight count raised under the gate. A concurrent
    // SetEventSink(nullptr) therefore either counts this report or leaves this call with no sink.
    IEngineSink* sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_gateMutex);
        sink = m_pSink;
        if (sink)
            ++m_nReportsInFlight;
    }
    MSG_INTERFACE_RET_CODE result = MSG_INTERFACE_RET_FAILED;
    // OnNotify runs outside the gate mutex, and t_reportDepth marks this thread as reporting
    // meanwhile, so a SetEventSink(nullptr) from inside the sink returns without waiting.
    if (sink) {
        ++t_reportDepth;
        result = sink->OnNotify(report);
        --t_reportDepth;
        std::lock_guard<std::mutex> lock(m_gateMutex);
        // The last report to finish wakes any SetEventSink waiting to clear the sink.
        if (--m_nReportsInFlight == 0)
            m_gateIdle.notify_all();
    }
    // Without a sink, or when the sink does not return OK, the report and its item are freed here;
    // on OK this function frees nothing.
    if (result != MSG_INTERFACE_RET_OK) {
        delete report->m_pItem;
        report->m_pItem = nullptr;
        delete report;
    }
}

// ------------------------------------------------------------------ suppression

CMapiImpl::SuppressScope::SuppressScope(CMapiImpl* impl, const mapi_TEntryid& entryId) : m_pImpl(impl)
{
    // Registers the id for the scope's life, so IsSuppressed reports this write's object while the
    // scope is open.
    Add(entryId);
}

void CMapiImpl::SuppressScope::Add(const mapi_TEntryid& entryId)
{
    // Empty ids are never registered, matching IsSuppressed, which treats them as not suppressed.
    if (entryId.isempty())
        return;
    // The key is kept in m_ids so the destructor removes exactly what was added.
    m_ids.push_back(IdKey(entryId));
    m_pImpl->SuppressAdd(m_ids.back());
}

CMapiImpl::SuppressScope::~SuppressScope()
{
    // Inside a write batch the write's notification comes after the batch's commit:
    // the id stays registered until then.
    HeldStore* held = FindHeld(m_pImpl);
    // Each id is either handed to the open batch for later removal or unregistered now.
    for (const std::string& id : m_ids) {
        if (held && !held->batch.empty())
            held->batchSuppressed.push_back(id);
        else
            m_pImpl->SuppressRemove(id);
    }
}

void CMapiImpl::SuppressAdd(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_suppressLock);
    m_Suppressed.insert(id);
}

void CMapiImpl::SuppressRemove(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_suppressLock);
    // Erasing through the found iterator removes one entry; an id not present is ignored.
    const auto it = m_Suppressed.find(id);
    if (it != m_Suppressed.end())
        m_Suppressed.erase(it);
}

bool CMapiImpl::IsSuppressed(const mapi_TEntryid& entryId)
{
    if (entryId.isempty())
        return false;
    // The answer is whether any registration of this key remains.
    std::lock_guard<std::mutex> lock(m_suppressLock);
    return m_Suppressed.count(IdKey(entryId)) != 0;
}

// ------------------------------------------------------------------ small accessors

void CMapiImpl::SetPeerOS(const CDBFTItem*, HOVRA_OS os)
{
    // The item argument is not used: peer values are per adapter and guarded by m_accountLock.
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    m_PeerOS = os;
}

HOVRA_OS CMapiImpl::GetPeerOS(const CDBFTItem*)
{
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    return m_PeerOS;
}

void CMapiImpl::SetPeerMAPI(const CDBFTItem*, HOVRA_MAPI_TYPE type)
{
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    m_PeerMAPI = type;
}

HOVRA_MAPI_TYPE CMapiImpl::GetPeerMAPI(const CDBFTItem*)
{
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    return m_PeerMAPI;
}

int CMapiImpl::GetAccount(CMAAccount& out)
{
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    out = m_Account;
    // Always returns 1 after copying the account under the lock.
    return 1;
}

void CMapiImpl::SetAccount(const CMAAccount& account)
{
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    // The log names the store the new account resolves to, through ComputeStoreName.
    PIMLOG(2) << "UPDATING ACCOUNT " << ComputeStoreName(account) << "\r\n";
    m_Account = account;
}

void CMapiImpl::SetSignature(const WCHAR* text)
{
    {
        // The text is stored and the account lock released before the store lock is taken, so this
        // method never holds both locks at once.
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        m_Signature = text;
    }
    // The store is updated only once it is open; otherwise the text waits for OpenAccountStore,
    // which calls UpdateSignature.
    StoreLock store(this);
    if (m_pMsgStore)
        UpdateSignature();
}

void CMapiImpl::SetSignatreIDs(HINSTANCE module, int removedNoticeId, int tagLineId, int tagLine2Id)
{
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    m_hStringModule = module;
    m_nRemovedNoticeId = removedNoticeId;
    m_nTagLineId = tagLineId;
    m_nTagLine2Id = tagLine2Id;
}

CRMString CMapiImpl::LoadAppString(int id)
{
    // The module is copied under the lock and used after the lock is released.
    HINSTANCE module = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        module = m_hStringModule;
    }
    // A negative id yields an empty string without calling LoadString.
    if (id < 0)
        return CRMString();
    WCHAR buffer[512];
    // LoadString returns the number of characters copied and truncates to the 512-character
    // buffer. It returns 0 when no string is found, which gives an empty result.
    const INT n = LoadString(module, static_cast<UINT>(id), buffer, 512);
    return CRMString(buffer, n);
}

bool CMapiImpl::IsFolderWatched(FOLDER_TYPE type)
{
    // Out-of-range types are never watched, which also keeps the index inside the flags array.
    if (type >= FOLDER_TYPE_COUNT)
        return false;
    int flags[FOLDER_TYPE_COUNT] = {};
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    // The account fills one flag per folder type; a non-zero flag means that type is synchronised.
    m_Account.GetFolderTypesToSync(flags);
    return flags[type] != 0;
}

bool CMapiImpl::IsHtmlSupported()
{
    // True from OS version 5.2 on, using the values Init read: 5.1 gives false, while 5.2 and 6.0
    // give true.
    return m_nOsMajor > 5 || (m_nOsMajor == 5 && m_nOsMinor >= 2);
}

uint64_t CMapiImpl::FolderIdOfKind(mapi_TFolderType kind)
{
    // Returns the first folder of the kind, or UNDEFINED_KEY when there is none. Init adds
    // fallback contacts and calendar entries when the walk found none.
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    for (const auto& f : m_Folders)
        if (f.kind == kind)
            return f.id;
    return UNDEFINED_KEY;
}

std::vector<mapi_TFolderInfo> CMapiImpl::GetFolders()
{
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    // Returns a copy, so later changes to the list do not reach the caller's copy.
    return m_Folders;
}

CRMString CMapiImpl::GetStoreName()
{
    std::lock_guard<std::recursive_mutex> lock(m_accountLock);
    return ComputeStoreName(m_Account);
}

// Takes no lock. The pointer points into m_Folders and stays valid only until the list next
// changes.
const mapi_TFolderInfo* CMapiImpl::FindFolder(uint64_t id) const
{
    for (const auto& f : m_Folders)
        if (f.id == id)
            return &f;
    return nullptr;
}

// ------------------------------------------------------------------ Init

CRMString CMapiImpl::ComputeStoreName(const CMAAccount& account) const
{
    const MA_ACCOUNT_TYPE type = account.GetType();
    if (type == 0 || type == 1)
        return account.GetUser();
    if (!account.GetIncUser().IsEmpty())
        return account.GetIncUser();
    if (!account.GetEmail().IsEmpty())
        return account.GetEmail();
    return account.GetUser();
}

MSG_INTERFACE_RET_CODE CMapiImpl::Init(const CRMString& dataDir, CMAAccount* account)
{
    // The store lock is held for the whole of Init, so any report produced meanwhile is delivered
    // only when Init returns.
    StoreLock store(this);
    PIMLOG(2) << "MAPI Init start\r\n";
    if (!account) {
        PIMLOG(0) << "Not valid Account\r\n";
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        // The account is copied; the caller keeps its own object.
        m_Account = *account;
    }
    m_AccountLocal = account->GetLocal();
    m_InitPath = dataDir;
    RM_OSVERSIONINFO version{};
    version.dwOSVersionInfoSize = sizeof version;
    // If the version cannot be read, m_nOsMajor and m_nOsMinor keep their previous values.
    if (CRMUtils::GetVersionExW(&version)) {
        m_nOsMajor = static_cast<int>(version.dwMajorVersion);
        m_nOsMinor = static_cast<int>(version.dwMinorVersion);
    }

    const MapiFunctions fns = ResolveMapiFunctions();
    // Every listed entry point must resolve, or Init stops before touching COM.
    if (!fns.MAPIInitialize || !fns.MAPILogonEx || !fns.MAPIUninitialize || !fns.MAPIFreeBuffer ||
        !fns.MAPIAllocateBuffer) {
        PIMLOG(0) << "Missing functions\r\n";
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    HRESULT hr = CoInitializeEx(nullptr, kCoInitMultithreaded);
    if (FAILED(hr)) {
        PIMLOG(0) << "Failed CoInitializeEx(NULL, COINIT_MULTITHREADED) " << hr << "\r\n";
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    // Each flag is set right after its call succeeds, so the destructor undoes exactly the
    // completed steps even when Init returns early.
    m_bComInitialized = true;
    hr = fns.MAPIInitialize(nullptr);
    if (FAILED(hr)) {
        PIMLOG(0) << "Failed MAPIInitialize(NULL)" << hr << "\r\n";
        return MSG_INTERFACE_RET_STORE_ERROR;
    }
    m_bMapiInitialized = true;
    hr = fns.MAPILogonEx(0, nullptr, nullptr, kLogonFlags, &m_pSession);
    // A failed logon leaves no session, so the destructor skips Logoff.
    if (FAILED(hr) || !m_pSession) {
        PIMLOG(0) << "Failed pMAPILogonEx(....)" << hr << "\r\n";
        m_pSession = nullptr;
        return MSG_INTERFACE_RET_STORE_ERROR;
    }

    const CRMString storeName = GetStoreName();
    // When the store cannot be opened, Init still returns OK. m_bInitialized stays as it was, and
    // no folders, notifications or POOM are set up.
    if (SUCCEEDED(OpenAccountStore(storeName))) {
        PIMLOG(2) << "Success: Selected message store has been opend successfully \r\n";
        // Missing standard folder ids abort Init, since the walk classifies top-level folders by
        // them.
        if (!ReadFolderIds())
            return MSG_INTERFACE_RET_STORE_ERROR;
        m_bInitialized = true;
        PIMLOG(2) << "Success: Able to read Inbox, Outbox, deleted and sentItems ID successfully\r\n";
        // Runs before the walk, so it removes duplicates only among records already in m_Folders,
        // keeping the first record of each id.
        RemoveDuplicateFolders();

        PIMLOG(2) << "before mapi_EnsureFolders\r\n";
        ULONG n = 0;
        Block<SPropValue> vals;
        Ref<IMAPIFolder> root;
        // The root is opened again here because OpenAccountStore only checks it and releases its
        // reference.
        hr = GetProps(m_pMsgStore, Tags{PR_IPM_SUBTREE_ENTRYID}, &n, vals);
        ULONG objType = 0;
        // The value must come back with the requested tag; an error value carries a different type
        // and counts as failure.
        if (SUCCEEDED(hr) && n == 1 && vals[0].ulPropTag == PR_IPM_SUBTREE_ENTRYID)
            hr = m_pMsgStore->OpenEntry(vals[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(vals[0].Value.bin.lpb),
                                        nullptr, 0, &objType, root.outUnknown());
        else
            hr = E_FAIL;
        if (SUCCEEDED(hr) && objType == MAPI_FOLDER) {
            const bool walked = EnsureFolders(root.get(), 0, CRMString(), MAPI_FOLDER_OTHER, UNDEFINED_KEY,
                                              mapi_TEntryid());
            // A failed walk is only logged, and records added before the failure stay in the list.
            if (walked)
                PIMLOG(2) << "Success: Folder initialized Successfully\r\n";
            else
                PIMLOG(0) << "Failed: Folder initialization failed\r\n";
        } else {
            PIMLOG(0) << "Failed: Folder initialization failed (ipmroot is Zero)\r\n";
        }
        PIMLOG(2) << "after mapi_EnsureFolders\r\n";

        bool haveContacts = false, haveCalendar = false;
        for (const auto& f : m_Folders) {
            haveContacts |= f.kind == MAPI_FOLDER_CONTACTS;
            haveCalendar |= f.kind == MAPI_FOLDER_CALENDAR;
        }
        // Fallback entries with fixed ids give POOM contact and calendar notices a parent id when
        // the store walk found no such folder.
        if (!haveContacts) {
            mapi_TFolderInfo f;
            f.name = u"Contacts";
            f.path = u"Contacts";
            f.kind = MAPI_FOLDER_CONTACTS;
            f.id = POOM_CONTACTS_FOLDER_ID;
            m_Folders.push_back(f);
        }
        if (!haveCalendar) {
            mapi_TFolderInfo f;
            f.name = u"Calendars";
            f.path = u"Calendars";
            f.kind = MAPI_FOLDER_CALENDAR;
            f.id = POOM_CALENDAR_FOLDER_ID;
            m_Folders.push_back(f);
        }

        // Notification and POOM failures are only logged; Init still returns OK without them.
        if (RegisterAdvise())
            PIMLOG(2) << "MAPI notifications registered successfully\r\n";
        else
            PIMLOG(0) << "Registraction of MAPI notification failed\r\n";
        if (!InitPoom())
            PIMLOG(0) << "POOM Initialization has been failed, now it will not support Calender and Contacts\r\n";
        {
            // The downloads database is loaded under m_downloadLock while the store lock is also
            // held.
            std::lock_guard<std::recursive_mutex> lock(m_downloadLock);
            DownloadsDBLoad();
        }
    }
    // Runs whenever calendars are synced, whether or not the store opened.
    if (IsFolderWatched(FOLDER_TYPE_CALENDAR))
        WriteDefMailTransport();
    return MSG_INTERFACE_RET_OK;
}

bool CMapiImpl::FindStore(const CRMString& storeName, mapi_TEntryid& entryId, CRMString& email)
{
    Ref<IMAPITable> table;
    if (FAILED(m_pSession->GetMsgStoresTable(MAPI_UNICODE, table.out())))
        return false;
    if (FAILED(table->SetColumns(Tags{PR_DISPLAY_NAME, PR_ENTRYID, PR_EMAIL_ADDRESS}.get(), 0)))
        return false;
    m_Stores.clear();
    bool found = false;
    // Rows are fetched one at a time until QueryRows fails or returns none. Every row is recorded
    // in m_Stores, not only the match.
    while (true) {
        Rows rows;
        if (FAILED(table->QueryRows(1, 0, rows.out())) || rows.count() == 0)
            break;
        const SRow& row = rows[0];
        mapi_TStoreInfo info;
        info.name = PropText(FindProp(row, PR_DISPLAY_NAME));
        if (const SPropValue* id = FindProp(row, PR_ENTRYID))
            info.entryId = *id;
        m_Stores.push_back(info);
        // The first row whose display name matches, ignoring case, wins; later duplicates are
        // listed but not chosen.
        if (!found && info.name.CompareNoCase(static_cast<const WCHAR*>(storeName)) == 0) {
            found = true;
            entryId = info.entryId;
            email = PropText(FindProp(row, PR_EMAIL_ADDRESS));
        }
    }
    // A matching store without an entry id counts as not found.
    return found && !entryId.isempty();
}

HRESULT CMapiImpl::OpenAccountStore(const CRMString& storeName)
{
    mapi_TEntryid entryId;
    CRMString email;
    // An unknown store is provisioned through AddAccount and searched for once more. AddAccount's
    // result is not checked; the second search decides.
    if (!FindStore(storeName, entryId, email)) {
        AddAccount(m_Account);
        if (!FindStore(storeName, entryId, email))
            return E_FAIL;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_accountLock);
        if (email.IsEmpty() || email.Compare(u"<>") == 0) {
            m_bReplyAddrMissing = true;
        } else {
            m_bReplyAddrMissing = false;
            m_ReplyAddress = email.GetLength() >= 2 ? email.Mid(1, email.GetLength() - 2) : CRMString();
        }
    }
    HRESULT hr = m_pSession->OpenMsgStore(0, entryId.size(), entryId.get(), nullptr, kMsgStoreOpenFlags,
                                          &m_pMsgStore);
    // On failure m_pMsgStore is reset, so later code and the destructor see no store; a success
    // code that yields no store becomes E_FAIL.
    if (FAILED(hr) || !m_pMsgStore) {
        m_pMsgStore = nullptr;
        return FAILED(hr) ? hr : E_FAIL;
    }
    UpdateSignature();
    ULONG n = 0;
    Block<SPropValue> vals;
    hr = GetProps(m_pMsgStore, Tags{PR_IPM_SUBTREE_ENTRYID}, &n, vals);
    if (FAILED(hr) || n != 1 || vals[0].ulPropTag != PR_IPM_SUBTREE_ENTRYID)
        return E_FAIL;
    ULONG objType = 0;
    Ref<IUnknown> root;
    hr = m_pMsgStore->OpenEntry(vals[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(vals[0].Value.bin.lpb), nullptr, 0,
                                &objType, root.out());
    // The root folder is only checked here; root releases it on return.
    if (FAILED(hr) || objType != MAPI_FOLDER)
        return E_FAIL;
    return S_OK;
}

bool CMapiImpl::ReadFolderIds()
{
    struct Want {
        ULONG tag;
        mapi_TEntryid* target;
        const char* failText;
    } wants[] = {
        {PR_CE_IPM_INBOX_ENTRYID, &m_InboxId, "Failed: InBox Entry ID"},
        {PR_IPM_OUTBOX_ENTRYID, &m_OutboxId, "Failed: Outbox Entry ID"},
        {PR_IPM_WASTEBASKET_ENTRYID, &m_DeletedId, "Failed: Deleted Entry ID"},
        {PR_IPM_SENTMAIL_ENTRYID, &m_SentId, "Failed: Deleted Entry ID"},
    };
    // Each standard folder id must come back as exactly one value with its own tag; the first
    // failure logs and aborts.
    for (const Want& w : wants) {
        ULONG n = 0;
        Block<SPropValue> vals;
        const HRESULT hr = GetProps(m_pMsgStore, Tags{w.tag}, &n, vals);
        if (FAILED(hr) || n != 1 || vals[0].ulPropTag != w.tag) {
            PIMLOG(0) << w.failText << "\r\n";
            return false;
        }
        *w.target = vals[0];
    }
    return true;
}

void CMapiImpl::RemoveDuplicateFolders()
{
    // Keeps the first record of each id, in the original order.
    std::vector<mapi_TFolderInfo> unique;
    for (const auto& f : m_Folders) {
        const bool seen = std::any_of(unique.begin(), unique.end(), [&](const mapi_TFolderInfo& u) { return u.id == f.id; });
        if (!seen)
            unique.push_back(f);
    }
    m_Folders.swap(unique);
}

// Walks the tree below folder and appends a record for every kept folder. Any failed call aborts
// the whole walk with false and leaves the records already appended.
bool CMapiImpl::EnsureFolders(IMAPIFolder* folder, int depth, const CRMString& parentPath,
                              mapi_TFolderType parentKind, uint64_t parentId, const mapi_TEntryid& parentEntryId)
{
    Ref<IMAPITable> table;
    // MAPI_UNICODE makes the display names come back as PT_UNICODE, which PropText reads.
    if (FAILED(folder->GetHierarchyTable(MAPI_UNICODE | CONVENIENT_DEPTH, table.out())))
        return false;
    Rows rows;
    if (FAILED(HrQueryAllRows(table.get(), Tags{PR_ENTRYID, PR_DISPLAY_NAME, PR_SUBFOLDERS}.get(), nullptr, nullptr, 0,
                              rows.out())))
        return false;
    for (ULONG i = 0; i < rows.count(); ++i) {
        const SRow& row = rows[i];
        const SPropValue* eid = FindProp(row, PR_ENTRYID);
        if (!eid)
            return false;
        ULONG objType = 0;
        Ref<IMAPIFolder> child;
        if (FAILED(m_pMsgStore->OpenEntry(eid->Value.bin.cb, reinterpret_cast<LPENTRYID>(eid->Value.bin.lpb), nullptr,
                                          0, &objType, child.outUnknown())))
            return false;
        // Entries that are not folders are skipped, and the walk goes on.
        if (objType != MAPI_FOLDER)
            continue;
        mapi_TFolderInfo rec;
        {
            ULONG n = 0;
            Block<SPropValue> own;
            // The entry id is read from the opened folder itself, not from the table row.
            if (FAILED(GetProps(child.get(), Tags{PR_ENTRYID}, &n, own)) || n != 1 || own[0].ulPropTag != PR_ENTRYID)
                return false;
            rec.entryId = own[0];
        }
        rec.depth = depth;
        rec.name = PropText(FindProp(row, PR_DISPLAY_NAME));
        rec.parentEntryId = parentEntryId;
        // A top-level folder gets its kind by comparing its entry id, through the session, with
        // the four standard ids. An unmatched folder named exactly "Drafts" becomes the drafts
        // folder.
        if (depth == 0) {
            rec.path = rec.name;
            rec.kind = MAPI_FOLDER_OTHER;
            const mapi_TEntryid* standard[] = {&m_InboxId, &m_OutboxId, &m_SentId, &m_DeletedId};
            const mapi_TFolderType kinds[] = {MAPI_FOLDER_INBOX, MAPI_FOLDER_OUTBOX, MAPI_FOLDER_SENT,
                                              MAPI_FOLDER_DELETED};
            for (int k = 0; k < 4; ++k)
                if (rec.entryId.isequal(m_pSession, *standard[k])) {
                    rec.kind = kinds[k];
                    break;
                }
            if (rec.kind == MAPI_FOLDER_OTHER && rec.name.Compare(u"Drafts") == 0)
                rec.kind = MAPI_FOLDER_DRAFTS;
            rec.parentId = UNDEFINED_KEY;
            rec.id = MapiObjectId(rec.entryId);
        } else {
            // A subfolder inherits its parent's kind, and its path and id derive from the parent.
            // "Work" under "Inbox" gets the path "Inbox\\Work", the inbox kind, and an id from
            // MapiSubfolderId with the inbox's id.
            rec.path = parentPath + u"\\" + rec.name;
            rec.kind = parentKind;
            rec.parentId = parentId;
            rec.id = MapiSubfolderId(rec.entryId, parentId);
        }
        const mapi_TFolderType k = rec.kind;
        // The top level keeps inbox, outbox, sent, deleted and drafts; below it the outbox kind is
        // not kept. A folder that is not kept is skipped along with its whole subtree, because the
        // recursion comes after this test.
        const bool keep = depth == 0 ? (k == MAPI_FOLDER_INBOX || k == MAPI_FOLDER_OUTBOX || k == MAPI_FOLDER_SENT ||
                                        k == MAPI_FOLDER_DELETED || k == MAPI_FOLDER_DRAFTS)
                                     : (k == MAPI_FOLDER_INBOX || k == MAPI_FOLDER_SENT || k == MAPI_FOLDER_DELETED ||
                                        k == MAPI_FOLDER_DRAFTS);
        if (!keep)
            continue;
        // The outbox record goes to the front of the list, ahead of every other folder in
        // GetFolders.
        if (k == MAPI_FOLDER_OUTBOX)
            m_Folders.insert(m_Folders.begin(), rec);
        else
            m_Folders.push_back(rec);
        const SPropValue* sub = FindProp(row, PR_SUBFOLDERS);
        // Recursion happens only when the row flags subfolders, and a failure below fails this
        // level too.
        if (sub && sub->Value.b) {
            if (!EnsureFolders(child.get(), depth + 1, rec.path, rec.kind, rec.id, rec.entryId))
                return false;
        }
    }
    return true;
}

bool CMapiImpl::RegisterAdvise()
{
    auto* sink = new MAPITableAdviseSink(m_pLogger, this);
    void* iface = nullptr;
    // On a failed QueryInterface, the AddRef/Release pair is the only cleanup of the new sink.
    if (FAILED(sink->QueryInterface(IID_IMAPIAdviseSink, &iface)) || !iface) {
        sink->AddRef();
        sink->Release();
        return false;
    }
    // m_pAdviseSink holds the reference from QueryInterface; m_pAdviseSinkObject is a plain
    // pointer to the same object, used to set its fields.
    m_pAdviseSink = static_cast<IMAPIAdviseSink*>(iface);
    m_pAdviseSinkObject = sink;
    sink->m_InboxId = m_InboxId;
    sink->m_OutboxId = m_OutboxId;
    sink->m_SentId = m_SentId;
    sink->m_DeletedId = m_DeletedId;
    // A null entry id subscribes to the whole store, for object-modified and object-moved events.
    if (FAILED(m_pMsgStore->Advise(0, nullptr, fnevObjectModified | fnevObjectMoved, m_pAdviseSink,
                                   &m_ulAdviseConnection))) {
        // On failure the reference is released and both pointers are cleared, so the destructor
        // has nothing left to undo.
        m_ulAdviseConnection = 0;
        m_pAdviseSink->Release();
        m_pAdviseSink = nullptr;
        m_pAdviseSinkObject = nullptr;
        return false;
    }
    return true;
}

bool CMapiImpl::InitPoom()
{
    void* app = nullptr;
    if (FAILED(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp, &app)) || !app) {
        PIMLOG(0) << "POOM initialization failed.\r\n";
        return false;
    }
    // The adapter owns the reference from CoCreateInstance until ShutdownPoom.
    m_pPoomApp = static_cast<IPOutlookApp*>(app);

    WNDCLASS wc{};
    wc.lpfnWndProc = &CMapiImpl::WndProcPOOMNotification;
    wc.lpszClassName = kNotificationWindowClass;
    RegisterClass(&wc);  // a second adapter finds the class registered
    // A 1x1 window that receives POOM's remote item messages through WndProcPOOMNotification.
    m_hWnd = CreateWindow(kNotificationWindowClass, u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (!m_hWnd) {
        PIMLOG(0) << "CreateWindow failed\r\n";
        // Without a window, POOM is logged on with no window to receive notices, yet InitPoom
        // still reports success.
        if (FAILED(m_pPoomApp->Logon(nullptr))) {
            m_pPoomApp->Release();
            m_pPoomApp = nullptr;
            return false;
        }
        PIMLOG(2) << "POOM has been initialized successfully. Subscrite to POOM notifications Failed\r\n";
        PimStartTimeZone();
        return true;
    }
    {
        // The pointer is stored under the same lock that the window procedure holds while reading
        // it.
        std::lock_guard<std::mutex> lock(WindowDataLock());
        SetWindowLongPtr(m_hWnd, GWL_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    // A failed logon tears down through ShutdownPoom, which clears the window data set just above.
    if (FAILED(m_pPoomApp->Logon(m_hWnd))) {
        ShutdownPoom();
        return false;
    }
    PIMLOG(2) << "POOM has been initialized successfully.\r\n";
    const struct {
        INT folder;
        const char* ok;
        const char* failed;
    } subscriptions[] = {
        {olFolderCalendar, "Subscribe to local and remote appointment notifications initialized successfully.",
         "Subscribe to local and remote appointment notifications Failed."},
        {olFolderContacts, "Subscribe to local and remote contact notifications initialized successfully.",
         "Subscribe to local and remote contact notifications Failed."},
    };
    // Each default folder is asked to post remote-change notices. A failure is only logged, and
    // the other folder still subscribes.
    for (const auto& s : subscriptions) {
        Ref<IFolder> folder;
        Ref<IItem> props;
        bool ok = SUCCEEDED(m_pPoomApp->GetDefaultFolder(s.folder, folder.out())) &&
                  SUCCEEDED(folder->QueryInterface(IID_IItem, props.outVoid()));
        if (ok) {
            CEPROPVAL v{};
            v.propid = PIMPR_FOLDERNOTIFICATIONS;
            v.val.ulVal = PIMFOLDERNOTIFICATION_REMOTE;
            ok = SUCCEEDED(props->SetProps(0, 1, &v));
        }
        PIMLOG(ok ? 2 : 0) << (ok ? s.ok : s.failed) << "\r\n";
    }
    PimStartTimeZone();
    return true;
}

void CMapiImpl::ShutdownPoom()
{
    // The window's data goes first: a notice being handled holds the window-data lock
    // and may use the application object released below; later notices see no adapter.
    if (m_hWnd) {
        std::lock_guard<std::mutex> lock(WindowDataLock());
        SetWindowLongPtr(m_hWnd, GWL_USERDATA, 0);
    }
    if (m_pPoomApp) {
        m_pPoomApp->Logoff();
        m_pPoomApp->Release();
        m_pPoomApp = nullptr;
    }
    if (m_hWnd) {
        // DestroyWindow works only on the window's own thread, so any other thread posts WM_CLOSE
        // instead.
        if (GetWindowThreadId(m_hWnd) == GetCurrentThreadId())
            DestroyWindow(m_hWnd);
        else
            PostMessage(m_hWnd, WM_CLOSE, 0, 0);
        m_hWnd = nullptr;
    }
}

void CMapiImpl::WriteDefMailTransport()
{
    const CRMString name = GetStoreName();
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kDefMailTransportKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                       nullptr) != ERROR_SUCCESS_CODE)
        return;
    // Stored as the REG_BINARY bytes of the UTF-16 name, including its terminator: "Mail" gives (4
    // + 1) * 2 = 10 bytes.
    RegSetValueEx(key, u"DefMailTransport", 0, REG_BINARY, reinterpret_cast<const BYTE*>(static_cast<const WCHAR*>(name)),
                  static_cast<DWORD>((name.GetLength() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

// ------------------------------------------------------------------ provisioning

long CMapiImpl::AddAccount(const CMAAccount& account)
{
    GUID guid{};
    CoCreateGuid(&guid);
    Email2Account doc;
    doc.guid = FormatBracedGuid(guid);
    const CRMString storeName = ComputeStoreName(account);
    doc.serviceName.assign(storeName, static_cast<size_t>(storeName.GetLength()));
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, kOwnerKey, 0, KEY_READ, &key) == ERROR_SUCCESS_CODE) {
        BYTE buffer[kOwnerBufferBytes] = {};
        DWORD bytes = sizeof buffer;
        DWORD type = 0;
        if (RegQueryValueEx(key, u"Owner", nullptr, &type, buffer, &bytes) == ERROR_SUCCESS_CODE) {
            // The owner value is read as little-endian UTF-16 pairs until a null unit or the
            // returned size; a trailing odd byte is dropped.
            for (DWORD i = 0; i + 1 < bytes; i += 2) {
                const WCHAR c = static_cast<WCHAR>(buffer[i] | buffer[i + 1] << 8);
                if (c == 0)
                    break;
                doc.ownerName.push_back(c);
            }
        }
        RegCloseKey(key);
    }
    CRMString email = account.GetEmail();
    email.MakeLower();
    doc.replyAddress.assign(email, static_cast<size_t>(email.GetLength()));
    HRESULT hr = E_FAIL;
    // The service types are tried in order, the first success stops the loop, and the last call's
    // result is returned.
    for (const WCHAR* serviceType : {u"Kavro", u"IMAP4"}) {
        doc.serviceType = serviceType;
        const std::u16string text = BuildEmail2AddDocument(doc);
        LPWSTR output = nullptr;
        hr = DMProcessConfigXML(text.c_str(), CFGFLAG_PROCESS, &output);
        PIMLOG(2) << "DMProcessConfigXML hr = " << hr << " wszOutput '" << (output ? output : u"") << "'\r\n";
        delete[] output;
        if (SUCCEEDED(hr))
            break;
    }
    return hr;
}

// ------------------------------------------------------------------ PIM seams


// AddMeetingRequest and AddMeetingResponse live with the meeting code
// (mapi_pim_meetings.cpp).

// ------------------------------------------------------------------ POOM notices

LRESULT CMapiImpl::WndProcPOOMNotification(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Only the three remote item messages are handled. Anything else, or an lParam naming neither
    // calendar nor contacts, goes to DefWindowProc.
    if (message != PIM_ITEM_CREATED_REMOTE && message != PIM_ITEM_DELETED_REMOTE && message != PIM_ITEM_CHANGED_REMOTE)
        return DefWindowProc(hwnd, message, wParam, lParam);
    MESSAGE_ITEM_TYPE type;
    mapi_TFolderType kind;
    FOLDER_TYPE folderType;
    if (lParam == olFolderCalendar) {
        type = ITEM_TYPE_CALENDAR;
        kind = MAPI_FOLDER_CALENDAR;
        folderType = FOLDER_TYPE_CALENDAR;
    } else if (lParam == olFolderContacts) {
        type = ITEM_TYPE_CONTACT;
        kind = MAPI_FOLDER_CONTACTS;
        folderType = FOLDER_TYPE_CONTACTS;
    } else {
        return DefWindowProc(hwnd, message, wParam, lParam);
    }
    // The window-data lock is held through the whole notice, so ShutdownPoom cannot release the
    // POOM application while it is used below.
    std::lock_guard<std::mutex> lock(WindowDataLock());
    auto* self = reinterpret_cast<CMapiImpl*>(GetWindowLongPtr(hwnd, GWL_USERDATA));
    // A cleared pointer means the adapter is shutting down, so the notice is dropped.
    if (!self)
        return 0;
    // Notices for unwatched folders are dropped before any report is allocated.
    if (!self->IsFolderWatched(folderType))
        return 0;
    // The object id is the low 32 bits of wParam, zero-extended.
    const uint64_t oid = static_cast<uint32_t>(wParam);
    auto* report = new MAPIItem;
    report->Descr.Local = oid;
    report->Descr.Remote = UNDEFINED_KEY;
    report->Descr.Type = type;
    // The parent is the id of the first folder of the matching kind, which may be Init's fallback
    // id.
    report->Descr.Parent = self->FolderIdOfKind(kind);
    // PIMLOG refers to m_pLogger by name, so this local lets the static procedure log through the
    // adapter's logger.
    DbgLogger* m_pLogger = self->m_pLogger;
    if (message == PIM_ITEM_CREATED_REMOTE) {
        report->Descr.State = DB_STATE_ADD;
        if (self->m_pPoomApp) {
            Ref<IUnknown> item;
            self->m_pPoomApp->GetItemFromOid(static_cast<LONG>(oid), item.out());
        }
        if (type == ITEM_TYPE_CALENDAR)
            self->PimDescribeAppointment(*report, message);
        PIMLOG(2) << "Addd ID = " << oid << "\r\n";
        // Report takes ownership of the report, deferring it if this thread holds the adapter's
        // store lock.
        self->Report(report);
        self->m_LastAddedOid = static_cast<int64_t>(oid);
    } else if (message == PIM_ITEM_CHANGED_REMOTE) {
        report->Descr.State = DB_STATE_UPDATE;
        if (type == ITEM_TYPE_CALENDAR)
            self->PimDescribeAppointment(*report, message);
        PIMLOG(2) << "Changed ID = " << oid << "\r\n";
        self->Report(report);
    } else {
        // Deletes carry only the id, type and parent, with no appointment description.
        report->Descr.State = DB_STATE_DELETE;
        PIMLOG(2) << "Deleted ID = " << oid << "\r\n";
        self->Report(report);
    }
    return 0;
}
