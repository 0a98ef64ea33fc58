/*
 * Keeps one engine, a runner thread plus a controller, for each account, and routes store
 * notifications, application requests and engine reports between them. Init stores the plug-in
 * manager and UI access. It then creates either a single account-less engine in server mode, or
 * one engine for each account the data source lists. Account notifications add, rebuild or remove
 * engines under the change lock, while other items are offered to every engine in turn under the
 * list lock. Engines leave the list only while the change lock is held. Destroy detaches the event
 * sink first, then joins and frees every engine.
 */
#include "kavrolib/src/EngineDispatcher.h"

#include <new>

#include "Common/RMThread.h"
#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "Items/DBItem.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"
#include "kavrolib/src/EngineController.h"
#include "kavrolib/src/EngineLock.h"

namespace {

// Type handed with account id 0 to GetDataSource in CreateEngines; the source it yields lists the
// accounts as the children of an empty descriptor.
constexpr MA_ACCOUNT_TYPE kAccountListType = MA_ACCOUNT_TYPE_DEFAULT;  // GetDataSource(0, 8)

// Whatever m_pItem the copy constructor brought over is dropped, so the copy never refers to the
// original's attached item; the caller owns the returned copy.
CDBFTItem* DescriptorCopy(const CDBFTItem& item)
{
    auto* copy = new CDBFTItem(item);
    copy->m_pItem = nullptr;
    return copy;
}

}  // namespace

IMAEngineDispatcher* IMAEngineDispatcher::CreateEngine(DbgLogger* logger)
{
    // Allocation failure yields null instead of an exception.
    return new (std::nothrow) CMAEngineDispatcher(logger);
}

void IMAEngineDispatcher::DeleteEngine(IMAEngineDispatcher* engine)
{
    // The destructor runs Destroy, so deleting is enough to stop all engines.
    delete engine;
}

CMAEngineDispatcher::CMAEngineDispatcher(DbgLogger* logger)
    : m_pLogger(logger), m_factory(CreateDefaultFolderTree)
{
}

CMAEngineDispatcher::~CMAEngineDispatcher()
{
    // Destroy may already have run after a failed Init; a second call finds an empty list and null
    // pointers, so it does nothing harmful.
    Destroy();
}

// --- start and stop --------------------------------------------------------------------

int CMAEngineDispatcher::Init(IPlugInManager* plugInManager, IMAUIAccess* uiAccess, const CRMString& dataDir,
                              const CMAAccount* serverAccount)
{
    // A null plug-in manager is rejected before any member is touched; -6 shows as the
    // internal-error text in FormatError.
    if (!plugInManager) {
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "invalid parameter" << "\r\n";
        return -6;
    }
    int result;
    {
        // Held across engine creation, so account notifications that arrive once the sink is set
        // wait until the initial engines are listed.
        CRMLockScope change(m_changeLock);
        m_dataDir = dataDir;
        m_pPlugInManager.store(plugInManager);
        m_pUIAccess.store(uiAccess);
        // A null server account keeps any earlier copy; a new one replaces and frees the old.
        if (serverAccount) {
            delete m_pServerAccount;
            m_pServerAccount = new CMAAccount(*serverAccount);
        }
        // IsServer asks the manager stored just above; server mode runs one engine with no account
        // descriptor and does not need UI access.
        if (IsServer()) {
            result = CreateSingleEngine(nullptr, nullptr);
        } else if (!uiAccess) {
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "invalid parameter" << "\r\n";
            result = -6;
        } else {
            result = CreateEngines();
        }
    }
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "Dispatcher initialization " << result << "\r\n";
    // Any failure tears everything down, including engines already started for earlier accounts
    // and the event sink.
    if (result != 0)
        Destroy();
    return result;
}

int CMAEngineDispatcher::CreateEngines()
{
    // A missing source and a failed source Init both give -11.
    IMAMailPIM* source = GetDataSource(0, kAccountListType);
    if (!source || source->Init(m_dataDir, m_pServerAccount) != MSG_INTERFACE_RET_OK) {
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "could not Init MAPI" << "\r\n";
        return -11;
    }
    // Stored before the sink is set, so Destroy can find the source and detach it even if a later
    // step fails.
    m_pAccountSource.store(source);
    source->SetEventSink(this);

    CDBFTItem root;  // an empty descriptor: its children are the accounts
    CRMArray<CDBFTItem*, CDBFTItem*&> accounts;
    // Descriptors the call did return are still consumed by the loop below, even when it reports
    // failure.
    const MSG_INTERFACE_RET_CODE r = source->GetChildrenDB(&root, accounts);
    int result = 0;
    if (r != MSG_INTERFACE_RET_OK) {
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "GetChildrenDB failed, mret "
                                                                  << static_cast<unsigned>(r) << "\r\n";
        result = -11;
    }
    // Each descriptor is owned by CreateSingleEngine once passed, success or not. Example: three
    // accounts where the second fails with -36: the first runs, the second's descriptor is freed
    // inside the call, the third is deleted here, and Init then destroys the first.
    for (int i = 0; i < accounts.GetSize(); ++i) {
        // After the first failure the remaining descriptors are only deleted.
        if (result == 0)
            result = CreateSingleEngine(accounts[i], nullptr);
        else
            delete accounts[i];
    }
    // Only clears pointers; every element has already been handed on or deleted.
    accounts.RemoveAll();
    if (r == MSG_INTERFACE_RET_OK && m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "Engines created " << result << "\r\n";
    return result;
}

int CMAEngineDispatcher::CreateSingleEngine(CDBFTItem* account, CItemBase* login)
{
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "CMAEngineDispatcher::CreateSingleEngine Begin Ok "
                                                             << "\r\n";
    int result = 0;
    // May be null when there is no plug-in manager or it gives no runner; then `started` stays
    // false and the call fails with -36.
    CRMOsThread* runner = CreateEngineThread();
    auto* controller =
        new (std::nothrow) CMAEngineController(m_pLogger, this, account, m_dataDir, login, m_factory);
    auto* engine = controller ? new (std::nothrow) CEngine{runner, controller} : nullptr;
    // -9 is the out-of-memory code in FormatError.
    if (!controller || !engine) {
        if (controller)
            delete controller;  // takes account and login with it
        else {
            delete account;
            delete login;
        }
        result = -9;
    } else {
        // In the list before it runs, so that its first reports meet its error policy.
        {
            CRMLockScope list(m_listLock);
            m_engines.Add(engine);
        }
        // A runner still running (handed out again) is never started twice.
        bool called = false;
        bool started = false;
        // `called` records that CreateThread was attempted, so Release below only follows an
        // attempt.
        if (runner && !runner->IsRunning()) {
            called = true;
            // A zero return from CreateThread means the thread started.
            started = runner->CreateThread(0, controller, nullptr, 0) == 0;
        }
        if (!started) {
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "Failed to create thread" << "\r\n";
            {
                CRMLockScope list(m_listLock);
                // The engine is found by pointer identity and removed before its objects are
                // freed.
                for (int i = 0; i < m_engines.GetSize(); ++i)
                    if (m_engines[i] == engine) {
                        m_engines.RemoveAt(i);
                        break;
                    }
            }
            // A failed CreateThread keeps its reference: give it back.
            if (called)
                runner->Release();
            // Deleting the controller also frees the account and login it was given.
            delete controller;
            delete engine;
            // -36 has no entry of its own in FormatError and falls to the default text.
            result = -36;
        }
    }
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "CMAEngineDispatcher::CreateSingleEngine END Ok "
                                                             << "\r\n";
    return result;
}

void CMAEngineDispatcher::ReleaseEngine(CEngine* engine, bool resetDB)
{
    // The caller must already have removed the engine from the list. The runner is joined before
    // ResetDB and delete, so the controller is never destroyed while its thread still uses it.
    if (engine->runner)
        engine->runner->Release();  // joins: the controller's current Execute returns first
    if (resetDB)
        engine->controller->ResetDB();
    delete engine->controller;
    delete engine;
}

int CMAEngineDispatcher::Destroy()
{
    // The sink goes first, holding none of the dispatcher's locks: the source waits
    // for a report in progress, which may itself wait for the change lock.
    if (IMAMailPIM* source = m_pAccountSource.exchange(nullptr))
        source->SetEventSink(nullptr);

    // Holding the change lock keeps account notifications and TryLogin from adding engines while
    // the list is being emptied.
    CRMLockScope change(m_changeLock);
    CRMArray<CEngine*, CEngine*> engines;
    {
        CRMLockScope list(m_listLock);
        for (int i = 0; i < m_engines.GetSize(); ++i)
            engines.Add(m_engines[i]);
        m_engines.RemoveAll();
    }
    // Engines are released outside the list lock: a runner's own status report takes that lock,
    // and joining it while holding the lock could wait forever.
    for (int i = 0; i < engines.GetSize(); ++i)
        ReleaseEngine(engines[i], false);
    // Cleared only after every engine is joined; later relays through these pointers then do
    // nothing.
    m_pPlugInManager.store(nullptr);
    m_pUIAccess.store(nullptr);
    delete m_pServerAccount;
    m_pServerAccount = nullptr;
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_DEBUG, __FILE__, __LINE__) << "CMAEngineDispatcher::Destroy OK" << "\r\n";
    return 0;
}

int CMAEngineDispatcher::GetEngineCount()
{
    CRMLockScope list(m_listLock);
    return m_engines.GetSize();
}

// The caller must hold the list lock, as every caller here does. It returns the first match. With
// UNDEFINED_KEY it matches only the first engine in EC_FATAL_ERROR, and only when the flag is set;
// with the flag clear an undefined key always gives -1.
int CMAEngineDispatcher::FindEngineIndex(uint64_t local, bool undefinedMatchesFatal)
{
    for (int i = 0; i < m_engines.GetSize(); ++i) {
        CMAEngineController* c = m_engines[i]->controller;
        if (local == UNDEFINED_KEY) {
            if (undefinedMatchesFatal && c->State() == EC_FATAL_ERROR)
                return i;
        } else if (c->GetAccountLocal() == local) {
            return i;
        }
    }
    return -1;
}

CMAEngineDispatcher::CEngine* CMAEngineDispatcher::TakeEngine(int index)
{
    CRMLockScope list(m_listLock);
    // The index must come from FindEngineIndex under the change lock, which keeps it valid, since
    // removals need that lock.
    CEngine* engine = m_engines[index];
    m_engines.RemoveAt(index);
    return engine;
}

// --- notifications from the store adapter ----------------------------------------------

MSG_INTERFACE_RET_CODE CMAEngineDispatcher::OnNotify(CDBFTItem* item)
{
    // A null item is rejected without being consumed; on every other path the item is owned from
    // here on.
    if (!item)
        return MSG_INTERFACE_RET_FAILED;
    if (item->Descr.Type != ITEM_TYPE_ACCOUNT)
        return OfferItem(item);
    return OnAccountNotify(item);
}

MSG_INTERFACE_RET_CODE CMAEngineDispatcher::OfferItem(CDBFTItem* item)
{
    // Every engine after one that accepted gets a descriptor-only copy: the item
    // attached to the original belongs to the engine that took the original.
    CDBFTItem* offer = item;
    {
        CRMLockScope list(m_listLock);
        for (int i = 0; i < m_engines.GetSize(); ++i) {
            // Trace with engines A, B, C: A declines, so its copy is deleted. B takes the
            // original, so `offer` becomes B's copy of it. C declines its copy of that copy. The
            // loop ends with `offer` being B's copy, which is freed below.
            CDBFTItem* next = DescriptorCopy(*offer);  // before the engine may free `offer`
            if (m_engines[i]->controller->OnNotify(offer) == MSG_INTERFACE_RET_OK)
                offer = next;
            else
                delete next;
        }
    }
    DeleteItemNotification(offer);  // the original with its item only when nobody took it
    // Always reports success, whether or not any engine took the item.
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMAEngineDispatcher::OnAccountNotify(CDBFTItem* item)
{
    // Serialises account add, update and delete with Init, Destroy and TryLogin, so `index` stays
    // valid through the switch.
    CRMLockScope change(m_changeLock);
    const uint64_t local = item->Descr.Local;
    int index;
    {
        CRMLockScope list(m_listLock);
        // For an undefined key this finds the first engine that stopped with a fatal error.
        index = FindEngineIndex(local, true);
    }
    // Engines leave the list only under the change lock, which is held here.
    CEngine* engine = index >= 0 ? m_engines[index] : nullptr;

    switch (item->Descr.State) {
    // A duplicate add is consumed and rejected; otherwise the item becomes the new engine's
    // account descriptor.
    case DB_STATE_ADD:
        if (engine) {
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "account " << local << " already exists"
                                                                     << "\r\n";
            delete item;
            return MSG_INTERFACE_RET_ALREADY_EXISTS;
        }
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "adding account " << local << "\r\n";
        return CreateSingleEngine(item, nullptr) == 0 ? MSG_INTERFACE_RET_OK : MSG_INTERFACE_RET_FAILED;

    // An unknown account is consumed and reported as not found.
    case DB_STATE_UPDATE: {
        if (!engine) {
            delete item;
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "account " << local << " does not exist"
                                                                     << "\r\n";
            return MSG_INTERFACE_RET_NOT_FOUND;
        }
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "updating account " << local << "\r\n";
        CMAEngineController* controller = engine->controller;
        // With a defined key the controller keeps the item on success; on failure it is freed
        // here.
        if (local != UNDEFINED_KEY) {
            const MSG_INTERFACE_RET_CODE r = controller->UpdateAccount(item);
            if (r != MSG_INTERFACE_RET_OK)
                delete item;
            return r;
        }
        // An undefined key is only a signal to rebuild a fatal engine; the item itself is not
        // needed.
        delete item;
        // The engine's state is checked again here, and a non-fatal engine is left running.
        if (controller->State() != EC_FATAL_ERROR)
            return MSG_INTERFACE_RET_OK;
        // A stopped engine is made anew for its account.
        const uint64_t engineLocal = controller->GetAccountLocal();
        // A fresh descriptor carries just the type, state and account key, because the old
        // engine's descriptor goes with its controller.
        auto* descr = new CDBFTItem();
        descr->Descr.Type = ITEM_TYPE_ACCOUNT;
        descr->Descr.State = DB_STATE_UPDATE;
        descr->Descr.Local = engineLocal;
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "Need recreate engine (thread status=" << 2
                                                                 << ") for account " << engineLocal << "\r\n";
        // Removed, joined, then freed without ResetDB, so the account's database is kept for the
        // new engine.
        CEngine* old = TakeEngine(index);
        if (old->runner)
            old->runner->Release();
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "removing account: Engine release Ok " << "\r\n";
        delete old->controller;
        delete old;
        if (m_pLogger) {
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "removing account: Engine deleted Ok " << "\r\n";
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "removing account: Engine RemoveAt Ok "
                                                                 << "\r\n";
        }
        // The engine of kServiceAccountLocal is removed but not recreated.
        if (engineLocal == kServiceAccountLocal) {
            delete descr;
            return MSG_INTERFACE_RET_OK;
        }
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "CreateSingleEngine " << "\r\n";
        return CreateSingleEngine(descr, nullptr) == 0 ? MSG_INTERFACE_RET_OK : MSG_INTERFACE_RET_FAILED;
    }

    // Unlike the rebuild above, deletion calls ResetDB after the join and before the controller is
    // freed.
    case DB_STATE_DELETE: {
        if (!engine) {
            if (m_pLogger)
                m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "account " << local << " does not exist"
                                                                     << "\r\n";
            delete item;
            return MSG_INTERFACE_RET_NOT_FOUND;
        }
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "removing account " << local << "\r\n";
        CEngine* old = TakeEngine(index);
        if (old->runner)
            old->runner->Release();
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "removing account: Engine release Ok " << "\r\n";
        old->controller->ResetDB();
        delete old->controller;
        delete old;
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "removing account: Engine deleted Ok " << "\r\n";
        delete item;
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "removing account Ok" << "\r\n";
        return MSG_INTERFACE_RET_OK;
    }

    // Other states are consumed and ignored.
    default:
        delete item;
        return MSG_INTERFACE_RET_OK;
    }
}

MSG_INTERFACE_RET_CODE CMAEngineDispatcher::OnNotify(const CRMArray<CDBFTItem*, CDBFTItem*>& items)
{
    // Entries are copied as descriptors without their items, so the caller's array and items are
    // left untouched; null entries are skipped, and the result is always success.
    for (int i = 0; i < items.GetSize(); ++i)
        if (items[i])
            OnNotify(DescriptorCopy(*items[i]));
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE CMAEngineDispatcher::OnNotify(CDBFTItem* item, const _SNotifyData& data)
{
    if (!item)
        return MSG_INTERFACE_RET_FAILED;
    // Only account items with a defined key are routed; the engine handles it while the list lock
    // is held.
    if (item->Descr.Type == ITEM_TYPE_ACCOUNT && item->Descr.Local != UNDEFINED_KEY) {
        CRMLockScope list(m_listLock);
        const int index = FindEngineIndex(item->Descr.Local, false);
        if (index >= 0)
            return m_engines[index]->controller->OnNotify(item, data);  // takes the item
    }
    // Unrouted items are freed here and reported as failed.
    DeleteItemNotification(item);
    return MSG_INTERFACE_RET_FAILED;
}

// --- application requests --------------------------------------------------------------

int CMAEngineDispatcher::SetMode(int mode)
{
    // Broadcast under the list lock, so no engine is removed mid-loop; always returns 0.
    CRMLockScope list(m_listLock);
    for (int i = 0; i < m_engines.GetSize(); ++i)
        m_engines[i]->controller->SetMode(mode);
    return 0;
}

int CMAEngineDispatcher::ResetStatistics(const CDBFTItem* account)
{
    // A null account gives -1, while an account with no engine gives 0. An undefined key never
    // matches, since the fatal flag is off.
    if (!account)
        return -1;
    CRMLockScope list(m_listLock);
    const int index = FindEngineIndex(account->Descr.Local, false);
    return index >= 0 ? m_engines[index]->controller->ResetStatistics() : 0;
}

int CMAEngineDispatcher::GetLastStatisticsResetTime(const CDBFTItem* account, SYSTEMTIME& time)
{
    // Same rules as ResetStatistics: -1 for null, 0 with `time` untouched when no engine matches.
    if (!account)
        return -1;
    CRMLockScope list(m_listLock);
    const int index = FindEngineIndex(account->Descr.Local, false);
    return index >= 0 ? m_engines[index]->controller->GetLastStatisticsResetTime(time) : 0;
}

unsigned CMAEngineDispatcher::SelectLogLevel(unsigned level)
{
    // Without a logger nothing changes, and a fixed value is returned in place of a previous
    // level.
    if (!m_pLogger)
        return 42;
    const unsigned previous = static_cast<unsigned>(m_pLogger->GetGlobalLevel());
    m_pLogger->SetGlobalLevel(static_cast<int>(level));
    return previous;
}

int CMAEngineDispatcher::TryLogin(CDBFTItem* account, CItemBase* login)
{
    // Taken like an account add; the new controller owns both account and login, even on failure.
    CRMLockScope change(m_changeLock);
    return CreateSingleEngine(account, login);
}

int CMAEngineDispatcher::TryConnect()
{
    // A temporary controller with no account, not listed and given no runner; TryConnect is called
    // on the caller's thread and the controller is freed right after.
    auto* controller =
        new (std::nothrow) CMAEngineController(m_pLogger, this, nullptr, m_dataDir, nullptr, m_factory);
    if (!controller)
        return -9;
    const int r = controller->TryConnect();
    delete controller;
    return r;
}

CRMString CMAEngineDispatcher::FormatError(unsigned code)
{
    const bool server = IsServer() != 0;
    // Codes arrive unsigned; the cast restores their sign, so -9 routed through OnStatusChange's
    // unsigned cast comes back as -9 and gets the out-of-memory text.
    switch (static_cast<int32_t>(code)) {
    case -1:
    case -4:
    case -6:
    case -8:
        return CRMString("Internal error found, please try again");
    case -2:
        return CRMString("File not found");
    case -3:
        return CRMString("Connection problem");
    case -5:
        return CRMString("Connection lost, please try again");
    case -9:
        return CRMString("Out of memory, please close some applications");
    case -10:
        // Codes -10, -11, -16 and -17 pick wording by server mode; -16 and -17 point to opposite
        // sides.
        return CRMString(server ? "Database must be resynchronized, please restart the application"
                                : "Database must be resynchronized, please restart your mobile device");
    case -11:
        return CRMString(server ? "Data soure access, please restart the application"
                                : "Connection error, please restart your mobile device");
    case -12:
        return CRMString("Login error, check your user name and password");
    case -13:
        return CRMString("No valid SSL Certificate, check that the mobile device clock is set to the correct time");
    case -15:
    case -18:
        return CRMString("Server version is not compatible with mobile device, please check");
    case -16:
        return CRMString(server ? "New version available, please upgrade your server software"
                                : "New version available, please update kavro on your mobile device");
    case -17:
        return CRMString(server ? "New version available, please update kavro on your mobile device"
                                : "New version available, please upgrade your server software");
    case -19:
    case -20:
        return CRMString("Internet connection is being used by another application");
    case -21:
        return CRMString("Connection error with proxy server, please contact your System Admin");
    case -22:
        return CRMString("Valid Outlook or Lotus Notes profile not found, please check");
    case -23:
        return CRMString("Please choose an account to work with");
    case -24:
        return CRMString("Redirect to another server");
    case -25:
        return CRMString("kavro does not support this proxy server, please contact your system admin");
    case -26:
    case -30:
    case -31:
        return CRMString("Server not found, please contact kavro support");
    case -32:
        return CRMString("Internet connection not found, please check");
    case -34:
    case -35:
        return CRMString("Unable to connect to your OWA/Gmail server");
    case -37:
        return CRMString("Login failed.");
    case -38:
        return CRMString("Sending mail has failed. kavro will attempt to re-send in 5 minutes");
    case -40:
        return CRMString("Item failed to sync");
    case -42:
        return CRMString("Warning: logged in from another device");
    default:  // -36 and every code not listed
        return CRMString("Please contact kavro support");
    }
}

// --- relays to the application ---------------------------------------------------------

void CMAEngineDispatcher::OnStatusChange(const CDBFTItem* account, MA_STATUC_CODE status, int value,
                                         const CRMString& text)
{
    if (m_pLogger)
        m_pLogger->Start(DBG_LEVEL_DEBUG, __FILE__, __LINE__) << "status " << static_cast<int>(status) << " value "
                                                              << value << "\r\n";
    // Loaded once and used throughout, so a concurrent Destroy clearing it cannot leave a null
    // pointer mid-call.
    IMAUIAccess* ui = m_pUIAccess.load();
    if (!ui)
        return;
    // Errors and warnings replace the text with the FormatError message for `value`, and any
    // original text is appended after " \t".
    const bool isError = status == MA_STATUS_ERROR || status == MA_STATUS_WARNING;
    CRMString shown = text;
    if (isError) {
        shown = FormatError(static_cast<unsigned>(value));
        if (!text.IsEmpty())
            shown = shown + CRMString(" \t") + text;
    }
    if (isError && account && account->Descr.Type == ITEM_TYPE_ACCOUNT) {
        CMAEngineController* controller = nullptr;
        {
            CRMLockScope list(m_listLock);
            const int index = FindEngineIndex(account->Descr.Local, false);
            if (index >= 0)
                controller = m_engines[index]->controller;
        }
        // The report comes from that engine's own runner, which nobody can join
        // while it is inside the report: the controller stays alive.
        if (controller && !controller->OnError(value)) {
            if (IsServer())
                return;
            ui->OnStatusChange(account, status, 0, shown);
            return;
        }
        ui->OnStatusChange(account, status, value, shown);
        return;
    }
    // A disconnect with no account is reported as finished.
    if (status == MA_STATUS_DISCONNECTED && !account) {
        ui->OnStatusChange(nullptr, MA_STATUS_FINISHED, value, shown);
        return;
    }
    // Reached for server-mode errors only when the account is null or not an account item, since
    // those cases are handled above.
    if (IsServer() && (status == MA_STATUS_DISCONNECTED || status == MA_STATUS_ERROR)) {
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_INFO, __FILE__, __LINE__) << "We set status MA_STATUS_FINISHED" << "\r\n";
        ui->OnStatusChange(account, MA_STATUS_FINISHED, value, shown);
        return;
    }
    ui->OnStatusChange(account, status, value, shown);
}

void CMAEngineDispatcher::OnNotifyStatistics(const CDBFTItem* account, const CHVStatistics* stats)
{
    // Does nothing once Destroy has cleared the UI access.
    if (IMAUIAccess* ui = m_pUIAccess.load())
        ui->OnNotifyStatistics(account, stats);
}

int CMAEngineDispatcher::ConnectWireless(void*& connection, ULONGLONG id)
{
    IMAUIAccess* ui = m_pUIAccess.load();
    // Without UI access this returns 0, and the same holds for the next two relays.
    return ui ? ui->ConnectWireless(connection, id) : 0;
}

int CMAEngineDispatcher::DisconnectWireless(ULONGLONG id)
{
    IMAUIAccess* ui = m_pUIAccess.load();
    return ui ? ui->DisconnectWireless(id) : 0;
}

int CMAEngineDispatcher::IsConnectionBusy()
{
    IMAUIAccess* ui = m_pUIAccess.load();
    return ui ? ui->IsConnectionBusy() : 0;
}

int CMAEngineDispatcher::IsServer()
{
    IPlugInManager* pm = m_pPlugInManager.load();
    // Without a manager the dispatcher counts as a client.
    return pm ? pm->IsServer() : 0;
}

eTypeServer CMAEngineDispatcher::GetTypeServer()
{
    IPlugInManager* pm = m_pPlugInManager.load();
    return pm ? pm->GetTypeServer() : TYPE_SERVER_DEFAULT;
}

unsigned CMAEngineDispatcher::GetExternalSocket()
{
    IPlugInManager* pm = m_pPlugInManager.load();
    // Without a manager this returns the all-ones value.
    return pm ? pm->GetExternalSocket() : 0xFFFFFFFFu;
}

void CMAEngineDispatcher::GetKavroUserData(_SKavroUserData& data)
{
    if (IPlugInManager* pm = m_pPlugInManager.load())
        pm->GetKavroUserData(data);
}

IMAMailPIM* CMAEngineDispatcher::GetDataSource(ULONGLONG accountId, MA_ACCOUNT_TYPE type)
{
    // Null is returned with an error log; CreateEngines turns a null source into -11.
    IPlugInManager* pm = m_pPlugInManager.load();
    if (!pm) {
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "no PM" << "\r\n";
        return nullptr;
    }
    return pm->GetDataSource(accountId, type);
}

CRMOsThread* CMAEngineDispatcher::CreateEngineThread()
{
    IPlugInManager* pm = m_pPlugInManager.load();
    // A null runner makes CreateSingleEngine fail with -36.
    return pm ? pm->CreateEngineThread() : nullptr;
}

unsigned CMAEngineDispatcher::GetClientModeMask()
{
    IPlugInManager* pm = m_pPlugInManager.load();
    // Without a manager this logs and returns 1.
    if (!pm) {
        if (m_pLogger)
            m_pLogger->Start(DBG_LEVEL_ERROR, __FILE__, __LINE__) << "no PM" << "\r\n";
        return 1;
    }
    return pm->GetClientModeMask();
}

void CMAEngineDispatcher::SetClientModeMask(unsigned mask)
{
    // This setter, and the two server-account calls below, are silently ignored without a manager.
    if (IPlugInManager* pm = m_pPlugInManager.load())
        pm->SetClientModeMask(mask);
}

void CMAEngineDispatcher::SetServerAccount(CMAAccount* account)
{
    if (IPlugInManager* pm = m_pPlugInManager.load())
        pm->SetServerAccount(account);
}

void CMAEngineDispatcher::GetServerAccount(CMAAccount& account)
{
    if (IPlugInManager* pm = m_pPlugInManager.load())
        pm->GetServerAccount(account);
}
