/*
 * Drives one account's synchronisation engine as a state machine. The runner steps it through
 * Execute when the due tick set by SetInterval has passed or the semaphore is signalled. Other
 * threads never change the state directly: SetMode, UpdateAccount and the OnNotify overloads leave
 * a request under m_modeLock or m_queueLock, or in an atomic, and call Wake. Execute then takes,
 * in order, private-data requests, a pending account update, a mode change and one step of the
 * current state. The folder tree is created lazily by the factory and published under m_ftLock.
 * Control records (version, capabilities, password, wipe) travel through QueuePD and
 * TakeReceivedPD, and status changes go to the dispatcher through Report.
 */
#include "kavrolib/src/EngineController.h"

#include <algorithm>
#include <cstring>

#include "Common/RMUtils.h"
#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "Items/DBItem.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"
#include "Platform/Clock.h"
#include "kavrolib/FolderTree/src/PrivateData.h"
#include "kavrolib/src/EngineLock.h"
#include "kavrolib/src/Settings.h"

namespace {

constexpr MA_ACCOUNT_TYPE kDataSourceType = MA_ACCOUNT_TYPE_DEFAULT;  // GetDataSource's type value 8
// Compared with GetExternalSocket's result when a communication error decides whether a
// server-mode engine drops to EC_NETWORK_ERROR.
constexpr unsigned kNoExternalSocket = 0xFFFFFFFFu;
// Transport results of a failed connection that have messages of their own.
constexpr DWORD kNtwProxyAuthRequired = 4005;
// Each of these two transport results gets its own error code from ConnectFailureCode; every other
// failure gives -3.
constexpr DWORD kNtwConnectFailed = 4007;
// A bit of the dispatcher's client mode mask. When it is set, a network error keeps waiting
// instead of reconnecting, a communication error becomes fatal, and a fatal server-mode engine
// waits up to kFatalWaitMs before it finishes.
constexpr unsigned kModeMaskNoReconnect = 0x2;
// Intervals in milliseconds: a 200 ms step, a 2-minute schedule check, a 1-minute busy pause, a
// 10-minute fatal wait, 15 s after synchronising and 5 s without a peer.
constexpr DWORD kRunInterval = 200;
constexpr DWORD kScheduleCheckMs = 120000;
constexpr DWORD kBusyPauseMs = 60000;
constexpr DWORD kFatalWaitMs = 600000;
constexpr DWORD kSynchronisedMs = 15000;
constexpr DWORD kNoPeerMs = 5000;

// Mode requests.
constexpr int kModeNone = 0;
// Values of m_modeRequest; kModeNone means no request is waiting.
constexpr int kModeOnline = 1;
constexpr int kModeOffline = 2;

// Account type -> the peer's mail-system kind, when the server names none.
constexpr HOVRA_MAPI_TYPE kMapiOfAccountType[] = {
    static_cast<HOVRA_MAPI_TYPE>(1), static_cast<HOVRA_MAPI_TYPE>(2), static_cast<HOVRA_MAPI_TYPE>(5),
    static_cast<HOVRA_MAPI_TYPE>(6), static_cast<HOVRA_MAPI_TYPE>(0), static_cast<HOVRA_MAPI_TYPE>(0),
    static_cast<HOVRA_MAPI_TYPE>(6), static_cast<HOVRA_MAPI_TYPE>(0), static_cast<HOVRA_MAPI_TYPE>(0),
};

// The millisecond tick that every interval and due time is measured against; it wraps, so
// differences are taken in 32 bits.
DWORD Tick() { return CRMUtils::GetSystemTime(); }

// Seconds since the epoch, in the same form as m_lastSyncTime.
DWORD NowTimeT()
{
    const ULONGLONG ft = plat::WallFileTime();
    return CRMUtils::TimeTFromFt(static_cast<DWORD>(ft & 0xFFFFFFFFu), static_cast<DWORD>(ft >> 32));
}

// Little-endian: the bytes 01 02 00 00 give 0x201 (513).
DWORD ReadU32(const unsigned char* p)
{
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

// Stores v least significant byte first, the layout ReadU32 reads back.
void WriteU32(unsigned char* p, DWORD v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Two notifications are for the same slot when item, parent, type and state all match; the remote
// key is not compared, so a newer notification replaces the queued one.
bool SameSlot(const CDBFTItem* a, const CDBFTItem* b)
{
    return a->Descr.Local == b->Descr.Local && a->Descr.Parent == b->Descr.Parent &&
           a->Descr.Type == b->Descr.Type && a->Descr.State == b->Descr.State;
}

// A descriptor-only copy: the attached item stays with the original.
CDBFTItem* DescriptorCopy(const CDBFTItem& item)
{
    // Copies the descriptor fields and then clears m_pItem, so deleting the copy cannot free the
    // original's item.
    auto* copy = new CDBFTItem(item);
    copy->m_pItem = nullptr;
    return copy;
}

}  // namespace

// For an account descriptor the attached item is left alone, because it belongs to the folder
// tree; for any other type it is freed together with the descriptor.
void DeleteItemNotification(CDBFTItem* item)
{
    if (!item)
        return;
    if (item->Descr.Type != ITEM_TYPE_ACCOUNT) {
        delete item->m_pItem;
        item->m_pItem = nullptr;
    }
    delete item;
}

// --- construction --------------------------------------------------------------------

CMAEngineController::CMAEngineController(DbgLogger* logger, IMAEngineDispatcher* dispatcher, CDBFTItem* account,
                                         const CRMString& dataDir, CItemBase* login, FolderTreeFactory factory)
    : m_pLogger(logger),
      m_pDispatcher(dispatcher),
      m_factory(factory),
      m_dataDir(dataDir),
      m_pAccount(account),
      m_accountLocal(account ? account->Descr.Local : UNDEFINED_KEY),
      m_pLogin(login),
      m_dueTick(Tick() + kRunInterval)
{
    // Adds the cleaners unless the dispatcher reports server mode at this point.
    m_cleanUp.Init(this);
}

// The tree is unpublished under m_ftLock before it is deleted, so a call from another thread that
// holds the lock sees either the live tree or null.
CMAEngineController::~CMAEngineController()
{
    IFolderTreeControl* tree = m_pFolderTree;
    PublishFolderTree(nullptr);
    delete tree;
    delete m_pAccount;  // never its m_pItem: that was the folder tree's account object
    delete m_pending.exchange(nullptr);
    delete m_pLogin;
    for (int i = 0; i < m_queue.GetSize(); ++i)
        DeleteItemNotification(m_queue[i]);
    m_queue.RemoveAll();
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_DEBUG, __FILE__, __LINE__) << "CMAEngineController OK" << "\r\n";
}

// Every change of m_pFolderTree goes through here so that readers holding m_ftLock never see a
// half-changed pointer.
void CMAEngineController::PublishFolderTree(IFolderTreeControl* tree)
{
    CRMLockScope lock(m_ftLock);
    m_pFolderTree = tree;
}

// --- IController -----------------------------------------------------------------------

void CMAEngineController::AssignSema(CRMSemaphore* sema)
{
    // The semaphore is stored before the tree is checked. A tree created later gets it from
    // DoInit, so the tree receives it whichever comes first.
    m_pSema.store(sema);
    CRMLockScope lock(m_ftLock);
    if (m_pFolderTree)
        m_pFolderTree->SetReadableWaiter(sema);
}

LONG CMAEngineController::Interval()
{
    // A signed difference copes with tick wrap: due 1000 and now 1200 gives -200, which is
    // returned as 0.
    const int32_t left = static_cast<int32_t>(m_dueTick.load() - Tick());
    return left > 0 ? left : 0;
}

void CMAEngineController::SetInterval(DWORD ms)
{
    // Due times wrap with the tick; Interval and Execute compare them as signed differences.
    m_dueTick.store(Tick() + ms);
}

void CMAEngineController::Wake()
{
    // Releases one waiter of the runner's semaphore, if one has been assigned, so that Execute
    // runs before its wait ends.
    if (CRMSemaphore* sema = m_pSema.load())
        sema->Unlock(1);
}

// Example of an early run: due 5000 at tick 4900 gives 100 > 0. Such a run handles requests,
// updates and mode changes but does not step the state unless the engine is connected and not in a
// busy pause.
void CMAEngineController::Execute()
{
    // An early run: the runner was woken before the wait it was told to make ended.
    const bool early = static_cast<int32_t>(m_dueTick.load() - Tick()) > 0;

    // Without a dispatcher nothing else can run; the engine goes fatal and retries every 5 s.
    if (!m_pDispatcher) {
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "no dispatcher..." << "\r\n";
        SetState(EC_FATAL_ERROR);
        SetInterval(5000);
        return;
    }

    // The busy pause is a wait, not a sleep, so that Release never blocks for it.
    // The run after the full pause skips the busy test once.
    bool inBusyPause = m_bBusyPause;
    // A run that arrives after the full pause clears the flag and skips the busy test this once.
    // An early run during the pause keeps the flag and stops at the early-run test further down.
    if (inBusyPause && !early) {
        m_bBusyPause = false;
        inBusyPause = false;
    } else if (!inBusyPause && m_pDispatcher->IsConnectionBusy()) {
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "Connection is Busy..." << "\r\n";
        // The flag makes later early runs within the 60 s still count as inside the pause.
        m_bBusyPause = true;
        SetInterval(kBusyPauseMs);
        return;
    }

    // Requests are handled before everything else, even during a busy pause or a pending update.
    ProcessRequests();

    // A pending update takes the whole run; the state steps on the next one.
    if (m_pending.load()) {
        DoUpdateAccount();
        return;
    }

    bool modePending;
    {
        // Only reads whether a request is waiting; DoSetMode takes and clears it under the same
        // lock.
        CRMLockScope lock(m_modeLock);
        modePending = m_modeRequest != kModeNone;
    }
    // The settings file is read on every run, so a changed logger level applies without a restart.
    CurrentSettings settings;
    if (ReadCurrentSettings(settings, m_dataDir) && m_pLogger)
        m_pLogger->SetGlobalLevel(settings.LoggerLevel);
    if (modePending) {
        DoSetMode();
        // Outside server mode the step waits for the next run, which DoSetMode often makes due at
        // once with a 1 ms interval.
        if (!IsServerMode())
            return;
    }

    // Woken early: only a connected engine outside a busy pause steps now; every
    // other wait keeps its full length.
    if ((early || inBusyPause) && (State() != EC_CONNECTED || inBusyPause))
        return;

    // The default interval for the next run; each case below may replace it.
    SetInterval(kRunInterval);
    switch (State()) {
    case EC_INIT:
        DoInit();
        break;
    case EC_CONNECTED:
        DoConnectedStep();
        break;
    case EC_CONNECT:
        DoConnect();
        break;
    case EC_SLEEP:
        // A sleeping engine checks its schedule every 2 minutes, or 1 ms later once sync is due.
        if (NeedToSyncAccount()) {
            SetState(EC_CONNECT);
            SetInterval(1);
        } else {
            SetInterval(kScheduleCheckMs);
        }
        break;
    case EC_WAIT_ACTIVE:
        // Waits in 2-minute steps until the folder tree's account becomes active.
        if (IsAccountActive()) {
            SetState(EC_CONNECT);
            SetInterval(1);
        } else {
            SetInterval(kScheduleCheckMs);
        }
        break;
    case EC_FATAL_ERROR:
        ProcessStatus_EC_FATAL_ERROR();
        break;
    case EC_NETWORK_ERROR:
        // With the no-reconnect bit set the engine stays here, polling every 5 s. Server mode goes
        // fatal. A client reconnects after 5 s.
        if (m_pDispatcher->GetClientModeMask() & kModeMaskNoReconnect) {
            SetInterval(5000);
        } else if (IsServerMode()) {
            SetState(EC_FATAL_ERROR);
            SetInterval(1);
        } else {
            SetState(EC_CONNECT);
            SetInterval(5000);
        }
        break;
    case EC_FINISHED:
        SetInterval(kScheduleCheckMs);
        break;
    // Nothing is done here; a password request handled in ProcessRequests moves the engine back to
    // EC_CONNECTED.
    case EC_PWD_REQUIRED:
        break;
    // Any unknown state is treated as fatal and reported with -1.
    default:
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "FATAL: bad state" << "\r\n";
        SetState(EC_FATAL_ERROR);
        Report(MA_STATUS_ERROR, -1);
        break;
    }
}

// The tree is created only once. When Init fails the state stays EC_INIT and the next run retries
// Init on the same tree.
void CMAEngineController::DoInit()
{
    // A failed initialisation is retried on the same folder tree.
    if (!m_pFolderTree) {
        // A missing factory and a factory that returns null both end in the fatal state with -9.
        IFolderTreeControl* tree = m_factory ? m_factory(m_pLogger, m_dataDir) : nullptr;
        if (!tree) {
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "FATAL: no memory" << "\r\n";
            SetState(EC_FATAL_ERROR);
            Report(MA_STATUS_ERROR, -9);
            return;
        }
        // The semaphore is handed over before publishing, so the tree never runs without its
        // waiter.
        tree->SetReadableWaiter(m_pSema.load());
        PublishFolderTree(tree);
    }
    const FT_RET r = m_pFolderTree->Init(m_pDispatcher, m_pAccount, m_pLogin);
    if (r == FT_RET_OK) {
        // The login object now belongs to the tree and must not be deleted here or in the
        // destructor.
        m_pLogin = nullptr;  // the folder tree's now
        SetState(EC_CONNECT);
        SetInterval(1);
        return;
    }
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "error encountered " << static_cast<unsigned>(r)
                                                              << "\r\n";
    // The state is left unchanged, so the next run in EC_INIT retries.
    Report(MA_STATUS_ERROR, -10);
}

void CMAEngineController::DisconnectFolderTree()
{
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "Will be Disconnect" << "\r\n";
    // Passes false where DisconnectAfterFailure passes true.
    if (m_pFolderTree)
        m_pFolderTree->Disconnect(false);
}

void CMAEngineController::DisconnectAfterFailure()
{
    if (m_pFolderTree)
        m_pFolderTree->Disconnect(true);
}

void CMAEngineController::DoConnect()
{
    // Outside the sync window the engine disconnects and sleeps; only an active account reports
    // the sleep.
    if (!NeedToSyncAccount()) {
        DisconnectFolderTree();
        SetInterval(kScheduleCheckMs);
        SetState(EC_SLEEP);
        if (IsAccountActive())
            Report(MA_STATUS_SLEEP, 0);
        return;
    }
    // A new connection starts at phase 0 with the log-in not yet reported, so the first phase
    // change in DoConnectedStep also reports MA_STATUS_LOGGED_IN.
    m_lastPhase = 0;
    Report(MA_STATUS_CONNECTING, 0);
    m_bPhaseReported = false;
    // No tree counts as a failed connect. The failure code comes from the transport's last result,
    // and EC_NETWORK_ERROR decides what happens next.
    if (!m_pFolderTree || m_pFolderTree->Connect() != FT_RET_OK) {
        const int code = ConnectFailureCode();
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "error encountered " << code << "\r\n";
        SetInterval(1);
        Report(MA_STATUS_ERROR, code);
        SetState(EC_NETWORK_ERROR);
        return;
    }
    SetInterval(1);
    SetState(EC_CONNECTED);
    const bool client = !IsServerMode();
    if (client)
        Report(MA_STATUS_CONNECTED, 100);
    // The version record is queued right after connecting. If queueing fails the engine goes
    // fatal, but a client still queues its capabilities.
    const int r = PostVersion();
    if (r != 0) {
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "error encountered " << r << "\r\n";
        SetState(EC_FATAL_ERROR);
        Report(MA_STATUS_ERROR, r);
    }
    if (client)
        PostCapabilities();
}

int CMAEngineController::ConnectFailureCode()
{
    // Example: 4005 gives -25, and 4007 with a non-zero proxy mode in the settings gives -21; 4007
    // without a proxy, and any other result, gives -3.
    const DWORD transport = m_pFolderTree ? m_pFolderTree->GetLastConnectResult() : 0;
    if (transport == kNtwProxyAuthRequired)
        return -25;
    if (transport == kNtwConnectFailed) {
        CurrentSettings settings;
        // When there is no settings file ProxyMode keeps its default, so a direct connection
        // failure maps to -3.
        ReadCurrentSettings(settings, m_dataDir);  // defaults when there is no file
        if (settings.ProxyMode != 0)
            return -21;
    }
    return -3;
}

void CMAEngineController::DoConnectedStep()
{
    // Leaving the sync window while connected disconnects and checks again after 1 s.
    if (!NeedToSyncAccount()) {
        DisconnectFolderTree();
        SetInterval(1000);
        SetState(EC_SLEEP);
        if (IsAccountActive())
            Report(MA_STATUS_SLEEP, 0);
        return;
    }

    DWORD flags = 0;
    // Received private-data records are processed before any work; a fatal one stops the engine.
    const int pdResult = CheckPD(flags);
    if (pdResult != 0) {
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "error encountered " << pdResult << "\r\n";
        SetState(EC_FATAL_ERROR);
        Report(MA_STATUS_ERROR, pdResult);
        return;
    }
    // While the peer wants a password, no items are handed over and no work is done until the
    // password is sent.
    if (flags & kPDFlagPasswordRequired) {
        SetState(EC_PWD_REQUIRED);
        Report(MA_STATUS_PWD_REQUIRED, 0);
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "MA_STATUS_PWD_REQUIRED" << "\r\n";
        return;
    }

    // Queued notifications are handed over first so that this Work round includes them.
    HandOverQueuedItems();

    DWORD phase = 0;
    // Work reports a phase: 0 and 3 mean no peer, 1 synchronising and 2 synchronised, as the
    // reports below show.
    const FT_RET r = m_pFolderTree->Work(phase);
    if (r != FT_RET_OK) {
        switch (r) {
        // Reported only outside server mode; the state does not change, so the next step tries
        // again.
        case FT_RET_NTW_4011:
            if (!IsServerMode())
                Report(MA_STATUS_ERROR, -41);
            break;
        case FT_RET_COMM_ERROR:
            // With the no-reconnect bit set a communication error is fatal. Otherwise it is
            // reported with -5, and only a server-mode engine on an external socket drops to
            // EC_NETWORK_ERROR.
            if (m_pDispatcher->GetClientModeMask() & kModeMaskNoReconnect) {
                SetState(EC_FATAL_ERROR);
            } else {
                Report(MA_STATUS_ERROR, -5);
                if (m_pLogger)
                    m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "FT communication error encountered "
                                                                          << static_cast<unsigned>(r) << "\r\n";
                if (m_pDispatcher->GetExternalSocket() != kNoExternalSocket && IsServerMode())
                    SetState(EC_NETWORK_ERROR);
            }
            break;
        case FT_RET_ACCOUNT_REJECTED:
            // A refused account backs off as the add-account refusal says instead of
            // reconnecting every few seconds for ever.
            Report(MA_STATUS_ERROR, -37);
            // EC_NETWORK_ERROR backs off 5 s before reconnecting, or stays put with the
            // no-reconnect bit.
            SetState(EC_NETWORK_ERROR);
            break;
        case FT_RET_ITEM_REJECTED:
            // A rejected item is only a warning; the connection keeps working.
            Report(MA_STATUS_WARNING, -40);
            break;
        default:
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "FT error encountered "
                                                                      << static_cast<unsigned>(r) << "\r\n";
            SetState(EC_FATAL_ERROR);
            // FT_RET_NTW_4008 is the transport's invalid user name or password and becomes -12;
            // any other result becomes -10.
            Report(MA_STATUS_ERROR, r == FT_RET_NTW_4008 ? -12 : -10);
            break;
        }
        return;
    }

    // Without a peer the engine polls every 5 s.
    if (phase == 3) {
        SetInterval(kNoPeerMs);
    } else if (phase == 2) {
        m_lastSyncTime = NowTimeT();
        SetInterval(kSynchronisedMs);
        // Clearing sync-now returns NeedToSyncAccount to the schedule after a successful round,
        // and m_lastSyncTime starts the next period.
        m_syncNow.store(0);
        // The clean-up runs here whenever phase 2 is seen and the period has passed, whether or
        // not the phase changed.
        if (m_cleanUp.IsTimeOutCleanUpLeft())
            m_cleanUp.Do();
    }

    // Status reports are made only when the phase changes, so a steady phase reports nothing.
    if (phase != m_lastPhase) {
        if (!m_bPhaseReported) {
            Report(MA_STATUS_LOGGED_IN, 0);
            m_bPhaseReported = true;
        }
        switch (phase) {
        case 1:
            Report(MA_STATUS_SYNCHRONIZING, 0);
            break;
        case 2:
            Report(MA_STATUS_SYNCHRONIZED, 0);
            if (m_cleanUp.IsTimeOutCleanUpLeft()) {
                if (m_pLogger)
                    m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "&&& Call AccountCleanUp " << "\r\n";
                m_cleanUp.Do();
            }
            break;
        case 3:
            Report(MA_STATUS_NO_PEER, 0);
            break;
        case 0:
            if (m_lastPhase == 3) {
                // Coming back from no peer (3) to phase 0 sends the version record again.
                const int v = PostVersion();
                if (v != 0) {
                    SetState(EC_FATAL_ERROR);
                    Report(MA_STATUS_ERROR, v);
                }
            }
            Report(MA_STATUS_NO_PEER, 0);
            break;
        default:
            break;
        }
        m_lastPhase = phase;
    }
}

void CMAEngineController::ProcessStatus_EC_FATAL_ERROR()
{
    // Client mode stays fatal and checks every 5 s; only server mode can move on to EC_FINISHED.
    if (IsServerMode()) {
        const DWORD now = Tick();
        // 0 means the fatal time has not been noted, so a tick of 0 is stored as 1.
        if (m_fatalTime == 0)
            m_fatalTime = now ? now : 1;
        const eTypeServer type = m_pDispatcher->GetTypeServer();
        // Server mode finishes at once unless the no-reconnect bit is set. With it set, the engine
        // waits 600,000 ms (fatal at tick 1000 finishes from tick 601000), except for server types
        // 2 and 3.
        if (!(m_pDispatcher->GetClientModeMask() & kModeMaskNoReconnect) ||
            static_cast<DWORD>(now - m_fatalTime) >= kFatalWaitMs || type == TYPE_SERVER_2 ||
            type == TYPE_SERVER_3) {
            Report(MA_STATUS_FINISHED, 0);
            SetState(EC_FINISHED);
        }
    }
    SetInterval(5000);
}

// --- schedule --------------------------------------------------------------------------

bool CMAEngineController::IsServerMode()
{
    return m_pDispatcher && m_pDispatcher->IsServer() != 0;
}

bool CMAEngineController::IsAccountActive()
{
    // Uses the folder tree's account, so with no tree or no account item the account counts as
    // inactive.
    CMAAccount* account = m_pFolderTree ? m_pFolderTree->GetAccount() : nullptr;
    return account && account->GetActive();
}

CMAAccount* CMAEngineController::GetAccountItem() const
{
    // Null when there is no descriptor or its item is not a CMAAccount.
    return m_pAccount ? dynamic_cast<CMAAccount*>(m_pAccount->m_pItem) : nullptr;
}

bool CMAEngineController::NeedToSyncAccount()
{
    // Server mode and a pending sync-now request always sync, regardless of the schedule.
    if (IsServerMode() || m_syncNow.load() != 0)
        return true;
    CMAAccount* account = m_pFolderTree ? m_pFolderTree->GetAccount() : nullptr;
    // Without an account item the engine goes ahead and connects.
    if (!account)
        return true;
    if (!account->GetActive())
        return false;
    SYSTEMTIME local{};
    CRMUtils::GetLocalTime(&local);
    // Bit n of the week-day mask enables wDayOfWeek n; the % 7 keeps the shift below 7.
    if (!(account->GetWeekDaysMask() & (1u << (local.wDayOfWeek % 7))))
        return false;
    const uint32_t minute = static_cast<uint32_t>(local.wHour) * 60u + local.wMinute;
    const uint32_t start = account->GetStartMin();
    const uint32_t end = account->GetEndMin();
    // Example: start 1320 (22:00), end 360 (06:00) wraps midnight, so 00:30 (minute 30) is inside
    // and 12:00 (720) is outside. Both ends are included.
    const bool inside = start <= end ? (minute >= start && minute <= end)
                                     : (minute >= start || minute <= end);  // wraps midnight
    if (!inside)
        return false;
    const uint32_t period = account->GetPeriodMin();
    // A period of 0 syncs on every check inside the window; 0xFFFFFFFF never syncs by period, only
    // through sync-now or server mode.
    if (period == 0)
        return true;
    if (period == 0xFFFFFFFFu)
        return false;
    const int64_t now = NowTimeT();
    const int64_t last = m_lastSyncTime;
    if (last > now)
        return true;  // the clock was set back
    // Example: a period of 15 minutes needs 900 seconds since the last sync. A last time of 0
    // always passes.
    return now - last >= static_cast<int64_t>(period) * 60;
}

// --- requests from other threads -------------------------------------------------------

int CMAEngineController::SetMode(int mode)
{
    {
        // A newer request overwrites one the runner has not taken yet.
        CRMLockScope lock(m_modeLock);
        if (mode != 0) {
            m_modeRequest = kModeOnline;
            const DWORD now = Tick();
            // Online also requests an immediate sync; the tick is stored as 1 when it is 0,
            // because 0 means no request.
            m_syncNow.store(now ? now : 1);
        } else {
            m_modeRequest = kModeOffline;
        }
    }
    Wake();
    return 0;
}

void CMAEngineController::DoSetMode()
{
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_DEBUG, __FILE__, __LINE__) << "CMAEngineController::DoSetMode <=" << "\r\n";
    int mode;
    {
        // Taking and clearing the request under the lock means a request that arrives later is
        // kept for the next run.
        CRMLockScope lock(m_modeLock);
        mode = m_modeRequest;
        m_modeRequest = kModeNone;
    }
    const _ECtrlStates state = State();
    // A request that reaches EC_INIT is dropped, as is a client request in any state other than
    // sleep or connected.
    if (state != EC_INIT && mode != kModeNone) {
        bool toConnect = false;
        if (!IsServerMode()) {
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "DoSetMode state = "
                                                                     << static_cast<int>(state) << "\r\n";
            if (state == EC_SLEEP && mode == kModeOnline) {
                // Sync now: connect at once instead of at the next schedule check.
                SetState(EC_CONNECT);
                SetInterval(1);
            } else if (state == EC_CONNECTED) {
                // A connected client drops the connection on either mode; an active account
                // reports it and waits 60 s before reconnecting.
                if (IsAccountActive()) {
                    Report(MA_STATUS_DISCONNECTED, -3);
                    SetInterval(60000);
                }
                toConnect = true;
            }
        } else if (mode == kModeOffline) {
            // Offline in server mode disconnects and leaves the reconnect to EC_NETWORK_ERROR's
            // rules.
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "state changed to network error" << "\r\n";
            DisconnectFolderTree();
            SetState(EC_NETWORK_ERROR);
        } else {
            toConnect = true;
        }
        if (toConnect) {
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "state changed to disconnected" << "\r\n";
            SetState(EC_CONNECT);
            // Clearing the fatal time restarts the server-mode fatal wait if the engine fails
            // again.
            m_fatalTime = 0;
            DisconnectFolderTree();
        }
    }
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_DEBUG, __FILE__, __LINE__) << "CMAEngineController::DoSetMode =>" << "\r\n";
}

MSG_INTERFACE_RET_CODE CMAEngineController::UpdateAccount(CDBFTItem* account)
{
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__)
            << "update account requested " << (account ? account->Descr.Local : UNDEFINED_KEY) << "\r\n";
    // On both failures the descriptor is not taken and stays the caller's.
    if (!account)
        return MSG_INTERFACE_RET_FAILED;
    if (State() == EC_FATAL_ERROR)
        return MSG_INTERFACE_RET_ENGINE_STOPPED;
    // An older update not yet taken by the runner is replaced.
    delete m_pending.exchange(account);
    // Shortens a long wait: with more than 5 s left, the next run comes in 200 ms.
    if (Interval() > 5000)
        SetInterval(kRunInterval);
    const DWORD now = Tick();
    // Marks sync-now so that the updated account connects without waiting for its schedule.
    m_syncNow.store(now ? now : 1);
    Wake();
    return MSG_INTERFACE_RET_OK;
}

// Runs only on the runner. On success the new descriptor replaces m_pAccount; on failure it is
// freed and the old account stays. The result is returned but not reported.
MSG_INTERFACE_RET_CODE CMAEngineController::DoUpdateAccount()
{
    // An update arriving from now on waits for the next run.
    CDBFTItem* update = m_pending.exchange(nullptr);
    if (!update)
        return MSG_INTERFACE_RET_OK;
    // Error counters start again for the updated account.
    m_errors.clear();
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "update account - performing "
                                                             << update->Descr.Local << "\r\n";
    MSG_INTERFACE_RET_CODE result = MSG_INTERFACE_RET_FAILED;
    if (m_pFolderTree && m_pFolderTree->UpdateAccount(update) == FT_RET_OK) {
        result = MSG_INTERFACE_RET_OK;
        // The folder tree only dropped the old descriptor from its database.
        delete m_pAccount;
        m_pAccount = update;
        m_accountLocal.store(update->Descr.Local);
        update = nullptr;
        // The tree's account is now the updated one, so this tests the new active flag.
        if (!IsAccountActive()) {
            CRMArray<CDBFTItem*, CDBFTItem*&> dropped;
            {
                // Queued notifications are moved out under the lock and freed outside it.
                CRMLockScope lock(m_queueLock);
                for (int i = 0; i < m_queue.GetSize(); ++i)
                    dropped.Add(m_queue[i]);
                m_queue.RemoveAll();
            }
            for (int i = 0; i < dropped.GetSize(); ++i)
                DeleteItemNotification(dropped[i]);
            DisconnectFolderTree();
            Report(MA_STATUS_DISCONNECTED, 0);
            // With sync-now cleared and the account inactive, the next DoConnect sees no need to
            // sync and goes to sleep.
            SetState(EC_CONNECT);
            m_syncNow.store(0);
        } else {
            // With a last sync time of 0 the period test in NeedToSyncAccount passes at once.
            m_lastSyncTime = 0;  // the period test passes
        }
    }
    // Null on success, so this frees only a rejected update.
    delete update;
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "update account - Ok" << "\r\n";
    return result;
}

// On MSG_INTERFACE_RET_OK the queue owns item; on NOT_FOUND the caller still owns it.
MSG_INTERFACE_RET_CODE CMAEngineController::OnNotify(CDBFTItem* item)
{
    if (!item)
        return MSG_INTERFACE_RET_NOT_FOUND;
    CDBFTItem* replaced = nullptr;
    {
        // m_queueLock is taken before m_ftLock, the same order as the password overload.
        CRMLockScope queueLock(m_queueLock);
        bool own;
        {
            CRMLockScope treeLock(m_ftLock);
            own = m_pFolderTree && m_pFolderTree->IsOwnItem(item);
        }
        if (!own)
            return MSG_INTERFACE_RET_NOT_FOUND;
        // An older notification for the same slot is taken out, so the newer one is appended at
        // the end and the old one is freed outside the lock.
        for (int i = 0; i < m_queue.GetSize(); ++i) {
            if (SameSlot(m_queue[i], item)) {
                replaced = m_queue[i];
                m_queue.RemoveAt(i);
                break;
            }
        }
        m_queue.Add(item);
    }
    DeleteItemNotification(replaced);
    Wake();
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMAEngineController::OnNotify(const CRMArray<CDBFTItem*, CDBFTItem*>& items)
{
    for (int i = 0; i < items.GetSize(); ++i) {
        if (!items[i])
            continue;
        // Each item is copied without its attached item, so the caller's originals are left
        // untouched; a rejected copy is freed here.
        CDBFTItem* copy = DescriptorCopy(*items[i]);
        if (OnNotify(copy) != MSG_INTERFACE_RET_OK)
            delete copy;
    }
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMAEngineController::OnNotify(CDBFTItem* item, const _SNotifyData& data)
{
    // The item is freed whether or not the request is accepted.
    DeleteItemNotification(item);
    // A password needs non-empty text; the two wipe kinds need none. Any other kind is refused.
    const bool known = (data.kind == NOTIFY_KIND_PASSWORD && !data.text.IsEmpty()) ||
                       data.kind == NOTIFY_KIND_WIPE_DONE || data.kind == NOTIFY_KIND_WIPE_ACK_RECEIVED;
    if (!known)
        return MSG_INTERFACE_RET_FAILED;
    {
        CRMLockScope queueLock(m_queueLock);
        {
            CRMLockScope treeLock(m_ftLock);
            if (!m_pFolderTree)
                return MSG_INTERFACE_RET_FAILED;
        }
        // The request is sent on the runner by ProcessRequests, in arrival order.
        m_requests.push_back(PDRequest{data.kind, data.text});
    }
    Wake();
    return MSG_INTERFACE_RET_OK;
}

void CMAEngineController::ProcessRequests()
{
    std::vector<PDRequest> requests;
    {
        // Swapping under the lock lets sending happen outside it, while new requests collect in an
        // empty list.
        CRMLockScope lock(m_queueLock);
        requests.swap(m_requests);
    }
    for (const PDRequest& r : requests) {
        switch (r.kind) {
        case NOTIFY_KIND_PASSWORD:
            // A password that is queued successfully moves the engine back to EC_CONNECTED from
            // EC_PWD_REQUIRED.
            if (SendPassword(r.text) == 0)
                SetState(EC_CONNECTED);
            break;
        case NOTIFY_KIND_WIPE_DONE:
            SendWipeAck();
            break;
        case NOTIFY_KIND_WIPE_ACK_RECEIVED:
            SendWipeAckReceived();
            break;
        default:
            break;
        }
    }
}

void CMAEngineController::HandOverQueuedItems()
{
    CRMArray<CDBFTItem*, CDBFTItem*&> items;
    {
        // The queue is moved out under the lock, so AcceptNotifications runs without holding it.
        CRMLockScope lock(m_queueLock);
        for (int i = 0; i < m_queue.GetSize(); ++i)
            items.Add(m_queue[i]);
        m_queue.RemoveAll();
    }
    if (items.GetSize() == 0)
        return;
    // Takes what it accepts out of items; whatever remains is handed back.
    m_pFolderTree->AcceptNotifications(items);
    if (items.GetSize() == 0)
        return;
    // Leftovers go back to the front; one that a newer notification of the same
    // slot replaced meanwhile is dropped (the newer wins).
    CRMArray<CDBFTItem*, CDBFTItem*&> dropped;
    {
        CRMLockScope lock(m_queueLock);
        int at = 0;
        // Example: leftovers A and B, while the queue gained C and B2 (same slot as B). A goes in
        // at the front, giving A, C, B2. B matches B2 and is dropped.
        for (int i = 0; i < items.GetSize(); ++i) {
            CDBFTItem* left = items[i];
            bool newer = false;
            // The search starts at `at`, so it looks only at entries that arrived meanwhile, not
            // at leftovers already put back.
            for (int j = at; j < m_queue.GetSize(); ++j)
                if (SameSlot(m_queue[j], left)) {
                    newer = true;
                    break;
                }
            if (newer)
                dropped.Add(left);
            else
                m_queue.InsertAt(at++, left);
        }
    }
    for (int i = 0; i < dropped.GetSize(); ++i)
        DeleteItemNotification(dropped[i]);
}

int CMAEngineController::QueuedItemCount()
{
    CRMLockScope lock(m_queueLock);
    return m_queue.GetSize();
}

// --- PD exchanges ----------------------------------------------------------------------

int CMAEngineController::SendPD(DWORD type, DWORD priority, const unsigned char* data, DWORD length)
{
    // Returns 0 when queued, -1 without a tree, and -10 when the data cannot be set or the tree
    // refuses the record.
    if (!m_pFolderTree)
        return -1;
    CPrivateData pd;
    pd.m_nID = kControllerPDId;
    pd.m_nPriority = priority;
    pd.m_nCmdTypeID = type;
    if (!pd.SetData(data, length))
        return -10;
    // The record is only queued here; the folder tree sends it.
    return m_pFolderTree->QueuePD(pd) == FT_RET_OK ? 0 : -10;
}

int CMAEngineController::PostVersion()
{
    // All fields are little-endian at the pdversion offsets, and unused bytes stay zero.
    unsigned char record[pdversion::kSentSize] = {};
    WriteU32(record + pdversion::kProductOffset, 1);
    WriteU32(record + pdversion::kMajorOffset, 2);
    WriteU32(record + pdversion::kMinorOffset, 0);
    WriteU32(record + pdversion::kBuildOffset, 1);
    record[pdversion::kOSOffset] = 2;
    record[pdversion::kMapiOffset] = 1;
    // The same required flags that ParseVersion demands from a peer announcing the same minimum
    // version.
    WriteU32(record + pdversion::kFlagsOffset, pdversion::kRequiredFlags);
    if (m_pLogger) {
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__)
            << "Sending min. supported version " << ReadU32(record) << "." << ReadU32(record + 4) << "."
            << ReadU32(record + 8) << "." << ReadU32(record + 12) << "\r\n";
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__)
            << "nEncComp == " << ReadU32(record + pdversion::kFlagsOffset) << " nOS == "
            << static_cast<unsigned>(record[pdversion::kOSOffset]) << " nMapi == "
            << static_cast<unsigned>(record[pdversion::kMapiOffset]) << "\r\n";
    }
    // Priority 100, as for the wipe-ack-received record; capabilities, password and password
    // request use 50.
    return SendPD(PD_TYPE_VERSION, 100, record, sizeof(record));
}

int CMAEngineController::PostCapabilities()
{
    if (!m_pFolderTree)
        return -1;
    unsigned char word[4];
    WriteU32(word, m_pFolderTree->GetCapabilities());
    // The capability word is written little-endian, as CheckPD reads the peer's.
    return SendPD(PD_TYPE_CAPABILITIES, 50, word, sizeof(word));
}

int CMAEngineController::PostPwdReq()
{
    const unsigned char zeros[4] = {};
    // The request carries an empty four-byte body.
    const int r = SendPD(PD_TYPE_EXCHANGE_PWD, 50, zeros, sizeof(zeros));
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "PD_TYPE_EXCHANGE_PWD sent, result " << r << "\r\n";
    return r;
}

int CMAEngineController::SendPassword(const CRMString& text)
{
    // UTF-16LE with its terminator; the text itself is never logged.
    std::vector<unsigned char> data;
    // Example: "ab" becomes 61 00 62 00 00 00, six bytes including the terminator.
    data.reserve((static_cast<size_t>(text.GetLength()) + 1) * 2);
    for (int i = 0; i <= text.GetLength(); ++i) {
        const WCHAR ch = i < text.GetLength() ? text.GetAt(i) : WCHAR(0);
        data.push_back(static_cast<unsigned char>(ch & 0xFF));
        data.push_back(static_cast<unsigned char>(ch >> 8));
    }
    const int r = SendPD(PD_TYPE_PASSWORD, 50, data.data(), static_cast<DWORD>(data.size()));
    // The plain-text copy is zeroed once SendPD returns, whatever the result.
    std::fill(data.begin(), data.end(), 0);
    return r;
}

int CMAEngineController::SendWipeAck()
{
    const unsigned char zeros[4] = {};
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "PD_TYPE_WIPE_AND_BLOCK_ACK Client hase delete all data"
                                                             << "\r\n";
    // Sent by this side after the application reports the wipe done; the peer answers with the
    // ack-received record.
    return SendPD(PD_TYPE_WIPE_AND_BLOCK_ACK, 80, zeros, sizeof(zeros));
}

int CMAEngineController::SendWipeAckReceived()
{
    const unsigned char zeros[4] = {};
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__)
            << "PD_TYPE_WIPE_AND_BLOCK_ACK_RECEIVED was Sent to Client" << "\r\n";
    return SendPD(PD_TYPE_WIPE_AND_BLOCK_ACK_RECEIVED, 100, zeros, sizeof(zeros));
}

int CMAEngineController::CheckPD(DWORD& flags)
{
    // With no tree there is nothing to read, which counts as success.
    if (!m_pFolderTree)
        return 0;
    CPrivateData pd;
    // Drains every received record in one call, except that a version failure or a MAPI result
    // returns at once and ends the loop.
    while (m_pFolderTree->TakeReceivedPD(pd)) {
        if (!pd.HasData()) {
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "internal error" << "\r\n";
            continue;
        }
        switch (pd.m_nCmdTypeID) {
        case PD_TYPE_VERSION: {
            const int r = ParseVersion(pd.GetData(), pd.GetLength());
            if (r != 0) {
                if (m_pLogger)
                    m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "ParseVersion failed, nRes == " << r
                                                                          << "\r\n";
                // Any version failure is reported to the caller as -15, whatever ParseVersion
                // returned.
                return -15;
            }
            flags |= kPDFlagVersionAccepted;
            break;
        }
        case PD_TYPE_EXCHANGE_PWD:
            flags |= kPDFlagPasswordRequired;
            break;
        case PD_TYPE_PASSWORD:
            // A password record from the peer also asks for a password, and its text is passed on
            // with the status.
            flags |= kPDFlagPasswordRequired;
            Report(MA_STATUS_PWD_REQUIRED, 0, pd.GetText(0));
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "received PD with password" << "\r\n";
            break;
        case PD_TYPE_MAPI_RESULT: {
            CRMString text;
            DWORD declared = 0;
            // Example: when the declared length is 100 but only 12 bytes follow the text offset,
            // only 12 are read; a body too short for the header gives empty text.
            if (pd.GetLength() >= pdmapiresult::kTextOffset && pd.GetU32(pdmapiresult::kLengthOffset, declared))
                text = pd.GetText(pdmapiresult::kTextOffset,
                                  std::min<DWORD>(declared, pd.GetLength() - pdmapiresult::kTextOffset));
            Report(MA_STATUS_ERROR, -42, text);
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "received PD with MAPI result" << "\r\n";
            // A MAPI result is reported and ends the step with -42, which DoConnectedStep treats
            // as fatal.
            return -42;
        }
        case PD_TYPE_CAPABILITIES: {
            unsigned char word[4] = {};
            // A short body is zero-padded: two bytes 01 02 give 0x201.
            std::memcpy(word, pd.GetData(), std::min<DWORD>(pd.GetLength(), sizeof(word)));
            m_pFolderTree->SetPeerCapabilities(ReadU32(word));
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "received PD with capabilities size="
                                                                     << pd.GetLength() << "\r\n";
            break;
        }
        case PD_TYPE_WIPE_AND_BLOCK:
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "received PD_TYPE_WIPE_AND_BLOCK" << "\r\n";
            Report(MA_STATUS_WIPE_REQUESTED, 0, CRMString("Need delete data"));
            break;
        case PD_TYPE_WIPE_AND_BLOCK_ACK:
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "received PD_TYPE_WIPE_AND_BLOCK_ACK"
                                                                     << "\r\n";
            Report(MA_STATUS_WIPE_DONE, 0, CRMString("Data was deleted"));
            // Confirms the peer's wipe by sending the ack-received record back.
            SendWipeAckReceived();
            break;
        case PD_TYPE_WIPE_AND_BLOCK_ACK_RECEIVED:
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "received ENDT_DATA_ERASED_RECEIVED"
                                                                     << "\r\n";
            Report(MA_STATUS_EXIT_REQUESTED, 0, CRMString("Need exit from client"));
            break;
        default:
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_WARNING, __FILE__, __LINE__) << "unknown PD received type = "
                                                                        << pd.m_nCmdTypeID << "\r\n";
            break;
        }
    }
    return 0;
}

// Returns 0 when accepted, -1 without a record, and -15 when it is too short or the required flags
// are missing.
int CMAEngineController::ParseVersion(const unsigned char* record, DWORD length)
{
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "ParseVersion start" << "\r\n";
    if (!record)
        return -1;
    if (length < pdversion::kMinSize)
        return -15;
    const DWORD product = ReadU32(record + pdversion::kProductOffset);
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "peer product " << product << "\r\n";
    // A product above 2 is accepted without reading its other fields, and the peer OS and MAPI
    // stay as they were.
    if (product > 2)
        return 0;
    m_peerOS = static_cast<HOVRA_OS>(record[pdversion::kOSOffset]);
    m_peerMAPI = static_cast<HOVRA_MAPI_TYPE>(record[pdversion::kMapiOffset]);
    if (m_pLogger) {
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "peer OS " << static_cast<unsigned>(m_peerOS)
                                                             << "\r\n";
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "peer MAPI " << static_cast<unsigned>(m_peerMAPI)
                                                             << "\r\n";
    }
    // Only a client replaces an unknown MAPI type, using the account's type as an index into the
    // table.
    if (!IsServerMode() && m_peerMAPI == HOVRA_MAPI_UNKNOWN) {
        if (const CMAAccount* account = GetAccountItem()) {
            const MA_ACCOUNT_TYPE type = account->GetType();
            // Types outside the table leave the MAPI type unknown.
            if (type < sizeof(kMapiOfAccountType) / sizeof(kMapiOfAccountType[0])) {
                m_peerMAPI = kMapiOfAccountType[type];
                if (m_pLogger)
                    m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__)
                        << "peer MAPI changed to " << static_cast<unsigned>(m_peerMAPI) << "\r\n";
            }
        }
    }
    if (m_pAccount && m_pDispatcher) {
        // The peer values are pushed to the data source, and then to the tree, so both see the
        // same peer.
        if (IMAMailPIM* source = m_pDispatcher->GetDataSource(m_pAccount->Descr.Local, kDataSourceType)) {
            source->SetPeerMAPI(m_pAccount, m_peerMAPI);
            source->SetPeerOS(m_pAccount, m_peerOS);
        }
    }
    if (m_pFolderTree)
        m_pFolderTree->SetPeer(m_peerOS, m_peerMAPI);

    const DWORD major = ReadU32(record + pdversion::kMajorOffset);
    const DWORD minor = ReadU32(record + pdversion::kMinorOffset);
    const DWORD build = ReadU32(record + pdversion::kBuildOffset);
    if (m_pLogger) {
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "peer min. supported Major " << major << "\r\n";
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "peer min. supported Minor " << minor << "\r\n";
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "peer min. supported Build " << build << "\r\n";
    }
    // Only a peer whose minimum is exactly 2.0.1 has its flags checked; any other minimum passes.
    if (major == 2 && minor == 0 && build == 1) {
        const DWORD flags = ReadU32(record + pdversion::kFlagsOffset);
        if ((flags & pdversion::kRequiredFlags) != pdversion::kRequiredFlags)
            return -15;
    }
    return 0;
}

// --- other operations ------------------------------------------------------------------

void CMAEngineController::Report(MA_STATUC_CODE status, int value, const CRMString& text)
{
    // Reports carry the current account descriptor, which DoUpdateAccount may have replaced.
    if (m_pDispatcher)
        m_pDispatcher->OnStatusChange(m_pAccount, status, value, text);
}

int CMAEngineController::TryConnect()
{
    // A separate tree without account or login, used only for the test and deleted on every path;
    // the engine's own tree is not touched.
    IFolderTreeControl* tree = m_factory ? m_factory(m_pLogger, m_dataDir) : nullptr;
    if (!tree)
        return -9;
    const FT_RET r = tree->Init(m_pDispatcher, nullptr, nullptr);
    if (r != FT_RET_OK) {
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "error encountered "
                                                                  << static_cast<unsigned>(r) << "\r\n";
        delete tree;
        return -10;
    }
    // Returns 0 on success, -9 when no tree can be made, -10 when Init fails and -3 when the test
    // connection fails.
    const bool ok = tree->TestConnection();
    delete tree;
    return ok ? 0 : -3;
}

void CMAEngineController::ResetDB()
{
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "CMAEngineController::ResetDB <=" << "\r\n";
    // The database is reset before the tree is unpublished and deleted; the controller then has no
    // tree until DoInit makes one.
    IFolderTreeControl* tree = m_pFolderTree;
    if (tree) {
        tree->ResetDB();
        PublishFolderTree(nullptr);
        delete tree;
    }
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "CMAEngineController::ResetDB =>" << "\r\n";
}

int CMAEngineController::ResetStatistics()
{
    // Holding m_ftLock means the tree cannot be unpublished and deleted during the call, because
    // PublishFolderTree waits for the lock.
    CRMLockScope lock(m_ftLock);
    if (!m_pFolderTree)
        return -1;
    return m_pFolderTree->ResetStatistics() == FT_RET_OK ? 0 : -10;
}

int CMAEngineController::GetLastStatisticsResetTime(SYSTEMTIME& time)
{
    CRMLockScope lock(m_ftLock);
    if (!m_pFolderTree)
        return -1;
    return m_pFolderTree->GetLastStatisticsResetTime(time) == FT_RET_OK ? 0 : -10;
}

// Used by the cleaners' DeleteOne; null when there is no tree.
CDBFTItem* CMAEngineController::FindRecord(const CDBFTItem& descr)
{
    return m_pFolderTree ? m_pFolderTree->FindRecord(descr) : nullptr;
}

bool CMAEngineController::OnError(int code)
{
    // One CErrorItem per code; a repeated code is registered on its existing entry with the
    // current tick.
    for (CErrorItem& item : m_errors)
        if (item.GetCode() == code)
            return item.Register(Tick());
    CErrorItem::AccountKind kind = CErrorItem::kOtherAccount;
    // A service account takes precedence; otherwise the account type picks the kind, and anything
    // else counts as another account.
    if (IsServiceAccount()) {
        kind = CErrorItem::kServiceAccount;
    } else if (const CMAAccount* account = GetAccountItem()) {
        if (account->GetType() == MA_ACCOUNT_TYPE_OWA)
            kind = CErrorItem::kAccountType2;
        else if (account->GetType() == MA_ACCOUNT_TYPE_ENTERPRISE)
            kind = CErrorItem::kAccountType0;
    }
    // The entry is created for the code and registered at once, so its first occurrence counts
    // too.
    m_errors.emplace_back(code, kind, this, m_pLogger);
    return m_errors.back().Register(Tick());
}
