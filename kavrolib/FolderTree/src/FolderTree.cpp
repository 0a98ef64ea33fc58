// CFolderTree: construction, initialisation, connection, the work step and its
// timers, saving, resets and destruction. The command handling and the queues
// are in FolderTreeWork.cpp.
#include "kavrolib/FolderTree/src/FolderTree.h"

#include <mutex>
#include <new>

#include "Common/RMFile.h"
#include "Common/RMSync.h"
#include "Items/Account.h"
#include "Items/AccountFolder.h"
#include "Items/Statistics.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"
#include "Platform/Clock.h"
#include "Platform/Time.h"
#include "kavrolib/FolderTree/src/FolderTreeUtils.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "kavrolib/src/EngineInterfaces.h"

using ftutil::DescrLine;
using ftutil::NowSeconds;

namespace {
// The database identity set when none is known: the constructor sets it before any load, CheckDB
// sets it on a bad record, and ResetDB sets it before saving an empty database.
constexpr DWORD kNoDBID = 0xFFFFFFFFu;
// Bit of the plug-in manager's client mode mask. When it is set, ResetConnectionState keeps the
// incoming queue across a reconnect instead of clearing it.
constexpr unsigned kClientModeKeepIncoming = 0x2;
// Local id and type given to GetDataSource to reach the store from which Init and UpdateAccount
// read the account.
constexpr ULONGLONG kSourceAccountList = 0;
constexpr MA_ACCOUNT_TYPE kSourceAccountListType = static_cast<MA_ACCOUNT_TYPE>(8);
}  // namespace

// Returns null instead of throwing when memory runs out; the caller owns the result.
IFolderTreeControl* CreateFolderTree(DbgLogger* logger, const CRMString& dataDir)
{
    return new (std::nothrow) CFolderTree(logger, dataDir);
}

// All three directories start as the engine's data directory; LoadDatabase later points m_dataDir
// at the account's own subfolder.
CFolderTree::CFolderTree(DbgLogger* logger, const CRMString& dataDir)
    : CFolderTreeNtw(logger), m_baseDir(dataDir), m_dataDir(dataDir), m_netDir(dataDir), m_DataBase(logger)
{
    // The database has no identity until LoadDB reads one from a file.
    m_DataBase.SetDBID(kNoDBID);
}

CFolderTree::~CFolderTree()
{
    FreeOutBuffer();
    m_aPD.clear();
    ClearIncoming();
    // The transport is detached from the CFolderTreeNtw base before it is destroyed, so the base
    // never holds a pointer to a freed object.
    SetNtw(nullptr);
    m_pNetObj.reset();
    (void)CheckDB();
    // CheckDB just above forgets the database identity when a record has a bad m_bQueued, so the
    // file saved here then carries no identity. The save is forced and happens only once
    // LoadDatabase has set a path.
    if (m_dbPath.GetLength() > 0) {
        FT_LOG(DBG_LEVEL_DEBUG) << "saving DB destroy before ... count " << m_DataBase.GetTotalCount()
                                << " DBID = " << m_DataBase.GetDBID() << "\r\n";
        (void)SaveDB(true, nullptr);
        FT_LOG(DBG_LEVEL_DEBUG) << "saving DB destroy after ... count " << m_DataBase.GetTotalCount()
                                << " DBID = " << m_DataBase.GetDBID() << "\r\n";
    }
    FT_LOG(DBG_LEVEL_DEBUG) << "DeleteDBItems begin\r\n";
    // DeleteAllRecords adds the account descriptor back, which is why the block below removes it
    // again.
    DeleteAllRecords();
    FT_LOG(DBG_LEVEL_DEBUG) << "DeleteDBItems OK\r\n";
    // The controller's descriptor leaves the database and forgets the account
    // object before that object goes.
    if (m_pAccDescr) {
        (void)m_DataBase.Remove(m_pAccDescr->Descr);
        // The descriptor is the controller's and is not deleted. Its item pointer is cleared only
        // if it still points at the account object deleted below.
        if (m_pAccDescr->m_pItem == m_pAccount) m_pAccDescr->m_pItem = nullptr;
        m_pAccDescr->m_bQueued = CDBFTItem::kNotQueued;
    }
    // ClearOutgoing(false) also drops the account's element, which DeleteAllRecords kept.
    ClearOutgoing(false);
    // The statistics lock guards the statistics inside the account object, so deleting that object
    // happens under it.
    std::lock_guard<std::mutex> g(m_statsLock);
    delete m_pAccount;
    m_pAccount = nullptr;
    m_pStats.reset();
}

IMAMailPIM* CFolderTree::GetStore()
{
    if (!m_pPlugIns || !m_pAccount) return nullptr;
    // The data source is chosen by the account's local id and type. The result is null before Init
    // has set the plug-in manager or while there is no account.
    return m_pPlugIns->GetDataSource(m_pAccount->GetLocal(), m_pAccount->GetType());
}

void CFolderTree::ReportStatus(MA_STATUC_CODE status, int value, const CRMString& text)
{
    if (m_pUI) m_pUI->OnStatusChange(m_pAccDescr, status, value, text);
}

// ----- initialisation

FT_RET CFolderTree::Init(IMAEngineDispatcher* dispatcher, CDBFTItem* accountDescr, CItemBase* login)
{
    // Both faces come from the same dispatcher. A null dispatcher leads to FT_RET_FATAL below,
    // because the plug-in manager is required.
    if (!dispatcher) return Init(static_cast<IMAUIAccess*>(nullptr), nullptr, accountDescr, login);
    return Init(static_cast<IMAUIAccess*>(dispatcher), static_cast<IPlugInManager*>(dispatcher), accountDescr,
                login);
}

FT_RET CFolderTree::Init(IMAUIAccess* ui, IPlugInManager* plugIns, CDBFTItem* accountDescr, CItemBase* login)
{
    if (!plugIns) {
        FT_LOG(DBG_LEVEL_ERROR) << "no PlugInManager\r\n";
        return FT_RET_FATAL;
    }
    m_pUI = ui;
    m_pPlugIns = plugIns;

    // The account is read into a temporary: the folder tree's account object
    // changes (in place) only once the new one is there.
    CMAAccount* given = dynamic_cast<CMAAccount*>(login);
    // Holds an account fetched from the store when the caller passed a descriptor but no account;
    // it is freed on every return.
    std::unique_ptr<CMAAccount> read;
    if (accountDescr && !given) {
        IMAMailPIM* store = m_pPlugIns->GetDataSource(kSourceAccountList, kSourceAccountListType);
        if (!store) {
            FT_LOG(DBG_LEVEL_ERROR) << "no IMAMailPIM\r\n";
            return FT_RET_FATAL;
        }
        CItemBase* out = nullptr;
        MSG_INTERFACE_RET_CODE r = store->GetItem(accountDescr, &out, 1);
        read.reset(dynamic_cast<CMAAccount*>(out));
        // GetItem may return an item that is not an account; read did not take it, so it is
        // deleted here.
        if (!read && out) delete out;
        if (r != MSG_INTERFACE_RET_OK || !read) {
            FT_LOG(DBG_LEVEL_ERROR) << "could not retrieve account\r\n";
            return FT_RET_STORE_ERROR;
        }
    }
    // A given account wins over a read one. With neither, the current account object stays, and
    // LoadDatabase fails with FT_RET_FATAL if there is none.
    const CMAAccount* source = given ? given : read.get();
    if (source) {
        if (!ReplaceAccount(*source, false)) return FT_RET_TRY_LATER;
    }

    // LoadDatabase needs the account to name the data folder.
    FT_RET r = LoadDatabase();
    if (r != FT_RET_OK) {
        FT_LOG(DBG_LEVEL_ERROR) << "init tree failed\r\n";
        return r;
    }
    // This runs after the load because it must replace any record of the account that the file
    // held.
    r = PrepareAccountDescr(accountDescr);
    if (r != FT_RET_OK) return r;
    // SyncStep applies and sends nothing until this flag is set.
    m_bDbReady = true;

    // The old transport is detached before the reset below destroys it.
    SetNtw(nullptr);
    m_pNetObj.reset(CreateTransport());
    if (!m_pNetObj) return FT_RET_TRY_LATER;
    SetNtw(m_pNetObj.get());
    // A waiter set earlier reaches the new transport.
    ApplyReadableWaiter();
    if (AllocOutBuffer() != FT_RET_OK) return FT_RET_TRY_LATER;
    // All three timers start now, so the first timed save, store check and statistics report each
    // wait a full interval.
    m_lastSave = m_lastStoreCheck = m_lastStatsReport = NowSeconds();

    // The caller's account became the folder tree's: its content lives on in the
    // folder tree's own object.
    delete given;
    return FT_RET_OK;
}

INtwInterface* CFolderTree::CreateTransport()
{
    // The transport keeps m_pAccount, which is why the account object keeps its address when it is
    // replaced.
    return new (std::nothrow) CNtwImpl(m_pLogger, m_pPlugIns, m_pUI, m_dataDir, m_netDir, m_pAccount, this);
}

FT_RET CFolderTree::LoadDatabase()
{
    if (!m_pAccount) return FT_RET_FATAL;
    // Init again: everything of the previous load goes first.
    ClearOutgoing(false);
    ClearIncoming();
    if (m_pAccDescr) {
        (void)m_DataBase.Remove(m_pAccDescr->Descr);
        m_pAccDescr = nullptr;
    }
    DeleteAllRecords();

    // The path is the base directory, a backslash, and a folder name derived from the account's
    // local id. A failure to create the directory surfaces only when loading or saving.
    m_dataDir = m_baseDir + u"\\" + AccountFolderName(m_pAccount->GetLocal());
    (void)CRMFile::CreateDirectoryW(m_dataDir);
    {
        std::lock_guard<std::mutex> g(m_statsLock);
        // A failed allocation is reported as FT_RET_TRY_LATER only after the lock is released.
        m_pStats.reset(new (std::nothrow) CHVStatistics());
        if (m_pStats) *m_pStats = m_pAccount->GetStatistics();
    }
    if (!m_pStats) return FT_RET_TRY_LATER;
    m_dbPath = m_dataDir + u"\\" + CRMString(u"hvdb.bin");
    // A failed load is only warned about; Init goes on and still reports the database as loaded.
    const bool loaded = m_DataBase.LoadDB(m_dbPath) != 0;
    if (loaded) {
        FT_LOG(DBG_LEVEL_DEBUG) << "loading DB from " << m_dbPath << ", count=" << m_DataBase.GetTotalCount()
                                << "\r\n";
    } else {
        FT_LOG(DBG_LEVEL_WARNING) << "failed to load DB from " << m_dbPath << "\r\n";
    }
    ReportStatus(MA_STATUS_DB_LOADED, 100, CRMString());
    return FT_RET_OK;
}

FT_RET CFolderTree::PrepareAccountDescr(CDBFTItem* descr)
{
    m_pAccDescr = descr;
    if (!descr) return FT_RET_OK;
    descr->dbPresent = 2;
    descr->m_pItem = m_pAccount;
    descr->Descr.State = DB_STATE_ADD;
    // Remote is set equal to Local, and State ADD marks the account to be announced.
    descr->Descr.Remote = descr->Descr.Local;
    descr->m_bQueued = CDBFTItem::kNotQueued;
    // A record of the account read from the file is the folder tree's.
    if (CDBFTItem* old = m_DataBase.GetByLocalId(descr->Descr)) {
        if (old != descr) {
            (void)m_DataBase.Remove(old->Descr);
            if (old->m_pItem != m_pAccount) delete old->m_pItem;
            old->m_pItem = nullptr;
            delete old;
        }
    }
    // If the add fails, the descriptor is forgotten so no path treats it as stored; the controller
    // still owns it.
    if (!m_DataBase.Add(descr)) {
        m_pAccDescr = nullptr;
        return FT_RET_TRY_LATER;
    }
    return FT_RET_OK;
}

// ----- connection

void CFolderTree::ResetConnectionState()
{
    m_bHandshakeSeen = false;
    m_phase = 0;
    m_aPD.clear();
    // Without a plug-in manager the incoming queue is always cleared.
    if (!m_pPlugIns || (m_pPlugIns->GetClientModeMask() & kClientModeKeepIncoming) == 0) ClearIncoming();
    ResetConnection();
}

FT_RET CFolderTree::Connect()
{
    return Reconnect() ? FT_RET_OK : FT_RET_COMM_ERROR;
}

bool CFolderTree::Reconnect()
{
    // The order is: connection state reset, the store's persistent data for the account cleared,
    // content requests dropped, and a transport made if it is missing.
    ResetConnectionState();
    if (IMAMailPIM* store = GetStore()) store->ClearPersistentData(m_pAccDescr);
    DropContentRequests();
    if (!m_pNetObj) {
        m_pNetObj.reset(CreateTransport());
        SetNtw(m_pNetObj.get());
        ApplyReadableWaiter();
    }
    if (!m_pNetObj) {
        FT_LOG(DBG_LEVEL_ERROR) << "no NtwIntrf\r\n";
        return false;
    }
    // m_lastConnectResult ends up holding the connect result if that failed, or the login result
    // otherwise.
    m_bAuthenticated = false;
    NTW_INTERFACE_RET r = m_pNetObj->Connect(nullptr);
    m_lastConnectResult = r;
    if (r != NTW_INTERFACE_RET_OK) return false;
    // The account is announced again on every new connection.
    if (m_pAccDescr) m_pAccDescr->Descr.State = DB_STATE_ADD;
    {
        std::lock_guard<std::mutex> g(m_statsLock);
        if (m_pStats) m_pStats->m_tConnect = NowSeconds();
    }
    r = m_pNetObj->SendAuthHeader();
    m_lastConnectResult = r;
    // Only a successful login authenticates.
    m_bAuthenticated = r == NTW_INTERFACE_RET_OK;
    return m_bAuthenticated;
}

bool CFolderTree::OnRedirect()
{
    return Reconnect();
}

bool CFolderTree::Disconnect(bool skipSoftDisconnect)
{
    m_bAuthenticated = false;
    // Without a transport the database is marked not ready, so SyncStep neither applies nor sends
    // until Init runs again.
    if (!m_pNetObj) {
        m_bDbReady = false;
        return false;
    }
    return m_pNetObj->Disconnect(skipSoftDisconnect) == NTW_INTERFACE_RET_OK;
}

bool CFolderTree::TestConnection()
{
    if (!Reconnect()) {
        Disconnect(true);
        return false;
    }
    // The 20000 ms default applies when the transport is not a CNtwImpl.
    DWORD timeout = 20000;
    if (auto* impl = dynamic_cast<CNtwImpl*>(m_pNetObj.get())) timeout = impl->GetResponseTimeout();
    const DWORD start = plat::TickCount();
    bool connected = m_pNetObj->IsPeerConnected();
    // Unsigned subtraction survives tick wrap-around: a start of 0xFFFFFF00 and a now of 0x100
    // give 0x200 elapsed.
    while (!connected && static_cast<DWORD>(plat::TickCount() - start) < timeout) {
        unsigned char* data = nullptr;
        DWORD length = 0;
        NTW_INTERFACE_RET r = m_pNetObj->GetMessage(data, length);
        if (r == NTW_INTERFACE_RET_OK && data) m_pNetObj->ReleaseMessage();
        // Any result other than OK, no message or status ends the wait early.
        if (r != NTW_INTERFACE_RET_OK && r != NTW_INTERFACE_RET_NO_MESSAGE && r != NTW_INTERFACE_RET_STATUS) break;
        connected = m_pNetObj->IsPeerConnected();
        // The loop sleeps 50 ms only when nothing arrived, so messages that are pending are
        // drained at once.
        if (!connected && r == NTW_INTERFACE_RET_NO_MESSAGE) plat::SleepMs(50);
    }
    // The connection is always closed after the test, whether or not the peer answered.
    Disconnect(false);
    return connected;
}

void CFolderTree::SetReadableWaiter(CRMSyncObject* waiter)
{
    // The waiter is kept so that a transport made later by Init or Reconnect also gets it.
    m_pReadableWaiter = waiter;
    ApplyReadableWaiter();
}

void CFolderTree::ApplyReadableWaiter()
{
    // A transport that is not a CNtwImpl gets no waiter.
    if (auto* impl = dynamic_cast<CNtwImpl*>(m_pNetObj.get())) impl->SetReadableWaiter(m_pReadableWaiter);
}

void CFolderTree::SetPeer(HOVRA_OS os, HOVRA_MAPI_TYPE mapi)
{
    m_peerOS = os;
    m_peerMapi = mapi;
}

// ----- the work step

FT_RET CFolderTree::Work(DWORD& phase)
{
    // Reports the phase at entry; the branches below overwrite it when they change the phase.
    phase = m_phase;
    FT_RET r = ProcessReceived();
    if (r != FT_RET_OK) return r;
    if (!m_pNetObj) return FT_RET_FATAL;
    if (m_pNetObj->KeepAlive() != NTW_INTERFACE_RET_OK) return FT_RET_COMM_ERROR;

    // Phase 3 marks a lost peer, and the peer's version is forgotten.
    if (!m_pNetObj->IsPeerConnected()) {
        phase = m_phase = 3;
        ResetPeerVersion();
        return FT_RET_OK;
    }
    if (m_phase == 3) {
        // A new connection: the account is announced again and everything queued
        // goes out again at once.
        phase = m_phase = 0;
        m_bHandshakeSeen = false;
        if (m_pAccDescr) m_pAccDescr->Descr.State = DB_STATE_ADD;
        // A lastSend of 0 makes every element due at once.
        for (QueueElement& e : m_aOutgoing) e.lastSend = 0;
    }
    bool pdWaits = false;
    // While any PD waits to be sent, the sync step is skipped: PDs go out first.
    for (const CPrivateData& pd : m_aPD) {
        if (pd.m_nDirection == CPrivateData::kToSend) {
            pdWaits = true;
            break;
        }
    }
    if (!pdWaits) {
        r = SyncStep();
        phase = m_phase;
        return r;
    }
    // Only a failed PD send counts as a communication error; the flush result is ignored.
    r = SendDuePDs();
    if (r != FT_RET_OK) {
        FT_LOG(DBG_LEVEL_WARNING) << "**** failed to send PD\r\n";
        return FT_RET_COMM_ERROR;
    }
    (void)Flush(false);
    return FT_RET_OK;
}

FT_RET CFolderTree::SyncStep()
{
    // The sum of both queue sizes. A different sum after the step triggers a save; for example,
    // 3+2 before and 2+2 after saves.
    const size_t before = m_aIncoming.size() + m_aOutgoing.size();
    // A step that stores what the peer sent reports synchronising; the next quiet
    // step reports synchronised again, so "synchronised" always follows the last
    // item stored.
    const bool applied = !m_aIncoming.empty();
    FT_RET r = ApplyIncoming();
    // A busy store still gets its output flushed, and the step is retried on the next Work.
    if (r == FT_RET_STORE_BUSY) {
        (void)Flush(false);
        return FT_RET_OK;
    }
    // Without an account or a ready database, nothing is prepared or sent, and ApplyIncoming's
    // result is returned.
    if (!m_pAccount || !m_bDbReady) {
        (void)Flush(false);
        return r;
    }
    if (r == FT_RET_OK) {
        r = PrepareOutgoingQueue();
        if (r == FT_RET_STORE_BUSY) {
            (void)Flush(false);
            return FT_RET_OK;
        }
        if (r == FT_RET_OK) r = SendOutgoing();
        if (applied && m_phase == 2) m_phase = 1;
    }

    const DWORD now = NowSeconds();
    const size_t after = m_aIncoming.size() + m_aOutgoing.size();
    // A timed save happens every kSaveInterval (300) seconds. A bad record returns FT_RET_FATAL
    // without saving.
    if (after != before || now - m_lastSave >= kSaveInterval) {
        if (!CheckDB()) return FT_RET_FATAL;
        (void)SaveDB(false, "saving DB by timer count ");
        m_lastSave = now;
    }
    if (now - m_lastStoreCheck >= kStoreCheckInterval) {
        m_lastStoreCheck = now;
        FT_RET check = CheckStoreError();
        if (check != FT_RET_OK) return check;
    }
    FT_RET f = Flush(false);
    // A flush communication error is reported only when the step itself succeeded; an earlier
    // error wins.
    if (r == FT_RET_OK && f == FT_RET_COMM_ERROR) return f;
    return r;
}

FT_RET CFolderTree::CheckStoreError()
{
    IMAMailPIM* store = GetStore();
    if (!store) {
        FT_LOG(DBG_LEVEL_ERROR) << "no IMAMailPIM\r\n";
        return FT_RET_FATAL;
    }
    MSG_INTERFACE_RET_CODE code = MSG_INTERFACE_RET_OK;
    CRMString text;
    store->GetLastError(code, text);
    // Any error the store reports for its last call is fatal.
    if (code != MSG_INTERFACE_RET_OK) {
        FT_LOG(DBG_LEVEL_ERROR) << "MAPI error " << static_cast<DWORD>(code) << "\r\n";
        return FT_RET_FATAL;
    }
    return FT_RET_OK;
}

bool CFolderTree::SaveDB(bool force, const char* why)
{
    // Without a path (before LoadDatabase) nothing is saved and the count stays. m_saveCount
    // counts failed saves too.
    if (m_dbPath.GetLength() == 0) return false;
    const bool ok = m_DataBase.SaveDB(m_dbPath, force) != 0;
    ++m_saveCount;
    if (why) {
        FT_LOG(DBG_LEVEL_DEBUG) << why << m_DataBase.GetTotalCount() << " DBID = " << m_DataBase.GetDBID()
                                << "\r\n";
    }
    return ok;
}

// ----- the database

bool CFolderTree::CheckDB()
{
    const unsigned items = m_DataBase.GetItemCount();
    for (unsigned i = 0; i < items; ++i) {
        CDBFTItem* p = m_DataBase.GetItemAt(i);
        // Items are checked before folders, and the check stops at the first bad record.
        if (p && p->m_bQueued > CDBFTItem::kQueued) {
            FT_LOG(DBG_LEVEL_WARNING) << "*** WARNING *** bad item in DB at " << i << "\r\n";
            m_DataBase.SetDBID(kNoDBID);
            return false;
        }
    }
    const unsigned folders = m_DataBase.GetFolderCount();
    for (unsigned i = 0; i < folders; ++i) {
        CDBFTItem* p = m_DataBase.GetFolderAt(i);
        if (p && p->m_bQueued > CDBFTItem::kQueued) {
            FT_LOG(DBG_LEVEL_WARNING) << "*** WARNING *** bad folder in DB at " << i << "\r\n";
            m_DataBase.SetDBID(kNoDBID);
            return false;
        }
    }
    return true;
}

void CFolderTree::DeleteAllRecords()
{
    // The account's element is kept because its descriptor survives this call.
    ClearOutgoing(true);
    // The pointers are collected first because RemoveAllItems empties the arrays they come from.
    std::vector<CDBFTItem*> records;
    const unsigned items = m_DataBase.GetItemCount();
    const unsigned folders = m_DataBase.GetFolderCount();
    records.reserve(items + folders);
    for (unsigned i = 0; i < items; ++i) {
        CDBFTItem* p = m_DataBase.GetItemAt(i);
        if (!p) {
            FT_LOG(DBG_LEVEL_WARNING) << "DbItem was freed from ItemArr without remove from DBArray\n";
            continue;
        }
        records.push_back(p);
    }
    for (unsigned i = 0; i < folders; ++i) {
        CDBFTItem* p = m_DataBase.GetFolderAt(i);
        if (!p) {
            FT_LOG(DBG_LEVEL_WARNING) << "DbItem was freed from FolderArr without remove from DBArray\n";
            continue;
        }
        records.push_back(p);
    }
    m_DataBase.RemoveAllItems();
    for (CDBFTItem* p : records) {
        // The descriptor is the controller's, and the account object belongs to m_pAccount;
        // neither is deleted here.
        if (p == m_pAccDescr) continue;
        if (p->m_pItem != m_pAccount) delete p->m_pItem;
        p->m_pItem = nullptr;
        delete p;
    }
    // The database always holds the account descriptor again afterwards.
    if (m_pAccDescr) (void)m_DataBase.Add(m_pAccDescr);
}

void CFolderTree::ReloadDatabase()
{
    ClearOutgoing(false);
    ClearIncoming();
    // The descriptor is taken out so DeleteAllRecords neither keeps nor re-adds it;
    // PrepareAccountDescr puts it back after the load, replacing any copy from the file.
    CDBFTItem* descr = m_pAccDescr;
    if (descr) (void)m_DataBase.Remove(descr->Descr);
    m_pAccDescr = nullptr;
    DeleteAllRecords();
    if (m_DataBase.LoadDB(m_dbPath) == 0) {
        FT_LOG(DBG_LEVEL_WARNING) << "failed to load DB from " << m_dbPath << "\r\n";
    }
    (void)PrepareAccountDescr(descr);
}

FT_RET CFolderTree::UpdateAccount(CDBFTItem* accountDescr)
{
    if (!accountDescr || !m_pPlugIns) return FT_RET_FATAL;
    IMAMailPIM* store = m_pPlugIns->GetDataSource(kSourceAccountList, kSourceAccountListType);
    if (!store) {
        FT_LOG(DBG_LEVEL_ERROR) << "no IMAMailPIM\r\n";
        return FT_RET_FATAL;
    }
    CItemBase* out = nullptr;
    MSG_INTERFACE_RET_CODE r = store->GetItem(accountDescr, &out, 1);
    std::unique_ptr<CMAAccount> read(dynamic_cast<CMAAccount*>(out));
    if (!read && out) delete out;
    if (r != MSG_INTERFACE_RET_OK || !read) {
        FT_LOG(DBG_LEVEL_ERROR) << "could not retrieve account\r\n";
        return FT_RET_STORE_ERROR;
    }
    if (!ReplaceAccount(*read, false)) return FT_RET_TRY_LATER;
    // UPDATE is used only when logged in and the current descriptor is not still waiting to be
    // added; otherwise ADD.
    DWORD state = m_bAuthenticated ? DB_STATE_UPDATE : DB_STATE_ADD;
    if (m_pAccDescr) {
        if (m_pAccDescr->Descr.State == DB_STATE_ADD) state = DB_STATE_ADD;
        // The element goes before the record leaves the database, as a queued record must not
        // outlive it.
        if (m_pAccDescr->m_bQueued == CDBFTItem::kQueued) RemoveFromOutgoing(m_pAccDescr->Descr);
        (void)m_DataBase.Remove(m_pAccDescr->Descr);
        // The old descriptor is the controller's; only its pointer to the account object is
        // cleared.
        if (m_pAccDescr->m_pItem == m_pAccount) m_pAccDescr->m_pItem = nullptr;
    }
    accountDescr->m_pItem = m_pAccount;
    accountDescr->Descr.State = state;
    accountDescr->Descr.Remote = accountDescr->Descr.Local;
    accountDescr->dbPresent = 2;
    accountDescr->m_bQueued = CDBFTItem::kNotQueued;
    // A record of the same account from the file is the folder tree's.
    if (CDBFTItem* old = m_DataBase.GetByLocalId(accountDescr->Descr)) {
        if (old != accountDescr) {
            (void)m_DataBase.Remove(old->Descr);
            delete old;
        }
    }
    (void)m_DataBase.Add(accountDescr);
    m_pAccDescr = accountDescr;
    return FT_RET_OK;
}

void CFolderTree::ResetDB()
{
    // The identity is forgotten and every record but the account descriptor is deleted; the forced
    // save then writes that state to the file.
    m_DataBase.SetDBID(kNoDBID);
    DeleteAllRecords();
    (void)SaveDB(true, nullptr);
}

CDBFTItem* CFolderTree::FindRecord(const CDBFTItem& descr)
{
    ItemDescriptor d = descr.Descr;
    CDBFTItem* p = m_DataBase.GetByLocalId(d);
    // The lookup is by local id, and the type must match. A stored ITEM_TYPE_MAIL also answers a
    // request for ITEM_TYPE_HTML_MAIL.
    if (p && p->Descr.Type != d.Type && !(p->Descr.Type == ITEM_TYPE_MAIL && d.Type == ITEM_TYPE_HTML_MAIL)) {
        return nullptr;
    }
    return p;
}
