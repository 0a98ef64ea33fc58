// CMAEngineDispatcher: the engine library's public object.
//
// It starts one engine per account (a CMAEngineController driven by a runner the
// application's plug-in manager hands out), routes account changes and item
// notifications from the store adapter to the engines, and relays the engines'
// status reports to the application, turning error codes into user messages and
// passing them through each engine's error policy.
//
// Locks: the change lock serialises account notifications, engine creation
// (Init, TryLogin) and Destroy; the list lock guards only the engine list. Under
// the list lock the dispatcher only finds, appends or takes out engines and makes
// calls that never block. An engine leaving is first taken out of the list; then,
// under the change lock alone, its runner is released (joined), its database reset
// when asked, and its controller deleted. Relays find the engine under the list
// lock and call OnError and the application after releasing it. Engine threads
// never take the change lock. Lock order: change -> list -> the controller's locks.
//
// Threads: see EngineInterfaces.h. The plug-in manager and UI access are atomic
// pointers because relays read them on engine threads.
#pragma once

#include <atomic>

#include "Common/RMArray.h"
#include "Common/RMString.h"
#include "Common/RMSync.h"
#include "kavrolib/src/EngineInterfaces.h"
#include "kavrolib/src/FolderTreeControl.h"

class CMAEngineController;
class CRMOsThread;

class CMAEngineDispatcher : public IMAEngineDispatcher {
public:
    explicit CMAEngineDispatcher(DbgLogger* logger);
    // Runs Destroy.
    ~CMAEngineDispatcher() override;
    CMAEngineDispatcher(const CMAEngineDispatcher&) = delete;
    CMAEngineDispatcher& operator=(const CMAEngineDispatcher&) = delete;

    // Replaces the folder-tree factory handed to every controller; before Init.
    void SetFolderTreeFactory(FolderTreeFactory factory) { m_factory = factory; }

    // IMAUISink / IMAUIAccess: relays from the engines to the application.
    void OnNotifyStatistics(const CDBFTItem* account, const CHVStatistics* stats) override;
    void OnStatusChange(const CDBFTItem* account, MA_STATUC_CODE status, int value, const CRMString& text) override;
    int ConnectWireless(void*& connection, ULONGLONG id) override;
    int DisconnectWireless(ULONGLONG id) override;
    int IsConnectionBusy() override;

    // IMAEngineDispatcher.
    int Init(IPlugInManager* plugInManager, IMAUIAccess* uiAccess, const CRMString& dataDir,
             const CMAAccount* serverAccount) override;
    // Clears the account-list sink, stops and deletes every engine (no database
    // reset), forgets the application's interfaces. May run more than once. 0.
    int Destroy() override;
    int SetMode(int mode) override;
    int ResetStatistics(const CDBFTItem* account) override;
    int GetLastStatisticsResetTime(const CDBFTItem* account, SYSTEMTIME& time) override;
    unsigned SelectLogLevel(unsigned level) override;
    CRMString FormatError(unsigned code) override;
    int TryLogin(CDBFTItem* account, CItemBase* login) override;
    int TryConnect() override;

    // IEngineSink (ownership as EngineInterfaces.h says).
    MSG_INTERFACE_RET_CODE OnNotify(CDBFTItem* item, const _SNotifyData& data) override;
    MSG_INTERFACE_RET_CODE OnNotify(const CRMArray<CDBFTItem*, CDBFTItem*>& items) override;
    MSG_INTERFACE_RET_CODE OnNotify(CDBFTItem* item) override;

    // IPlugInManager: relays to the application's plug-in manager.
    int IsServer() override;
    eTypeServer GetTypeServer() override;
    unsigned GetExternalSocket() override;
    void GetKavroUserData(_SKavroUserData& data) override;
    IMAMailPIM* GetDataSource(ULONGLONG accountId, MA_ACCOUNT_TYPE type) override;
    CRMOsThread* CreateEngineThread() override;
    unsigned GetClientModeMask() override;
    void SetClientModeMask(unsigned mask) override;
    void SetServerAccount(CMAAccount* account) override;
    void GetServerAccount(CMAAccount& account) override;

    // The number of engines (for tests and diagnostics).
    int GetEngineCount();

private:
    struct CEngine {
        CRMOsThread* runner;  // the plug-in manager's: released, never deleted
        CMAEngineController* controller;
    };

    int CreateEngines();
    // Change lock held. Takes `account` and `login` on every path.
    int CreateSingleEngine(CDBFTItem* account, CItemBase* login);
    // Change lock held, list lock not: joins the runner, resets when asked,
    // deletes the controller and the engine.
    void ReleaseEngine(CEngine* engine, bool resetDB);
    // List lock held: the index of the engine of `local`; for UNDEFINED_KEY the
    // first engine in EC_FATAL_ERROR. -1 when none.
    int FindEngineIndex(uint64_t local, bool undefinedMatchesFatal);
    // Change lock held: takes the engine at `index` out of the list.
    CEngine* TakeEngine(int index);
    MSG_INTERFACE_RET_CODE OnAccountNotify(CDBFTItem* item);
    MSG_INTERFACE_RET_CODE OfferItem(CDBFTItem* item);

    DbgLogger* m_pLogger;
    std::atomic<IPlugInManager*> m_pPlugInManager{nullptr};
    std::atomic<IMAUIAccess*> m_pUIAccess{nullptr};
    std::atomic<IMAMailPIM*> m_pAccountSource{nullptr};  // the sink's source, from CreateEngines
    CRMString m_dataDir;
    CRMArray<CEngine*, CEngine*> m_engines;  // under m_listLock
    CRMCriticalSection m_changeLock;
    CRMCriticalSection m_listLock;
    CMAAccount* m_pServerAccount = nullptr;  // under m_changeLock
    FolderTreeFactory m_factory;
};
