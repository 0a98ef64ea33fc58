// CMAEngineController: the synchronisation engine of one account.
//
// Its runner (a CRMOsThread) calls Execute again and again and waits Interval()
// milliseconds in between, or until the controller's wake semaphore is released.
// Execute is a state machine (_ECtrlStates) that creates the account's folder tree
// through the factory it was given, decides from the account's schedule whether to
// be connected, connects and disconnects, exchanges control messages (PDs) with
// the server, and reports every change of condition to the dispatcher
// (IMAEngineDispatcher::OnStatusChange). Error reports pass the dispatcher's error
// policy, which calls OnError on this controller from inside the report.
//
// Timed waits: whenever the interval is set, the controller notes the tick at
// which that wait ends; Interval() returns the time left. A run that starts before
// that tick (the runner was woken: data on the connection, a queued change, a
// request) does the dispatcher check, the busy test, the pending account update,
// the mode request and the queued PD requests, then steps the folder tree only
// when connected and outside a busy pause; otherwise it returns with the time
// left. So back-offs and schedule checks keep their full length while a connected
// engine reacts at once.
//
// Ownership: the controller owns its account descriptor (never its m_pItem, the
// folder tree's account object), a pending update, the login item until the folder
// tree's Init succeeds, its folder tree, and every queued item notification with
// its m_pItem.
//
// Threads: Execute, OnError and the clean-up run on the runner thread only.
// SetMode, UpdateAccount and the three OnNotify entries come from other threads;
// ResetStatistics and GetLastStatisticsResetTime from the application's thread.
// State, the due tick, the sync-now time, the pending update and the semaphore are
// atomics; the item queue and the PD requests are guarded by the queue lock, the
// mode request by the mode lock, and the publication of the folder-tree pointer by
// the folder-tree lock (held by OnNotify around IsOwnItem and by the statistics
// calls around theirs). No lock of the controller is held while it calls the
// dispatcher, an adapter or the application. Lock order: queue -> folder tree ->
// the folder tree's database; the mode lock is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "Common/RMArray.h"
#include "Common/RMString.h"
#include "Common/RMSync.h"
#include "Common/RMThread.h"
#include "kavrolib/src/CleanupItems.h"
#include "kavrolib/src/EngineInterfaces.h"
#include "kavrolib/src/FolderTreeControl.h"
#include "kavrolib/src/HVErrors.h"

class CDBFTItem;
class CItemBase;
class CMAAccount;
class CPrivateData;
class DbgLogger;

enum _ECtrlStates : int32_t {
    EC_INIT = 0,           // folder tree not yet created
    EC_CONNECTED = 1,      // connected; the folder tree is stepped on every Execute
    EC_CONNECT = 2,        // decide whether to connect, and connect
    EC_SLEEP = 3,          // disconnected because the schedule says so
    EC_WAIT_ACTIVE = 4,    // waiting for the account to become active
    EC_FATAL_ERROR = 5,    // stopped after an error
    EC_NETWORK_ERROR = 6,  // waiting to reconnect after a network failure
    EC_FINISHED = 7,       // ended (server mode)
    EC_PWD_REQUIRED = 8,   // waiting for the user's password
};

// PD types the controller sends and receives.
enum : DWORD {
    PD_TYPE_VERSION = 0,
    PD_TYPE_EXCHANGE_PWD = 6,
    PD_TYPE_PASSWORD = 8,
    PD_TYPE_MAPI_RESULT = 11,
    PD_TYPE_CAPABILITIES = 12,
    PD_TYPE_WIPE_AND_BLOCK = 14,
    PD_TYPE_WIPE_AND_BLOCK_ACK = 15,
    PD_TYPE_WIPE_AND_BLOCK_ACK_RECEIVED = 16,
};

// Version record (little-endian), 32 bytes sent, at least 28 required:
//
//   0  u32 product                          1
//   4  u32 minimum supported major          2
//   8  u32 minimum supported minor          0
//   12 u32 minimum supported build          1
//   16 u8  OS (HOVRA_OS)                    2
//   17 u8  reserved                         0
//   18 u8  MAPI type (HOVRA_MAPI_TYPE)      1
//   19 u8  reserved                         0
//   20 u32 encryption/compression flags     0x08000001 (bits 0 and 27)
//   24 8 bytes reserved                     0
namespace pdversion {
constexpr DWORD kSentSize = 32;
constexpr DWORD kMinSize = 28;
constexpr DWORD kProductOffset = 0;
constexpr DWORD kMajorOffset = 4;
constexpr DWORD kMinorOffset = 8;
constexpr DWORD kBuildOffset = 12;
constexpr DWORD kOSOffset = 16;
constexpr DWORD kMapiOffset = 18;
constexpr DWORD kFlagsOffset = 20;
constexpr DWORD kRequiredFlags = 0x08000001u;
}  // namespace pdversion

// PD_TYPE_MAPI_RESULT data: u32 result code, u32 byte length of the text, text.
namespace pdmapiresult {
constexpr DWORD kLengthOffset = 4;
constexpr DWORD kTextOffset = 8;
}  // namespace pdmapiresult

// The first word of every PD the controller sends (the folder tree replaces it).
constexpr DWORD kControllerPDId = 13;

// CheckPD flags.
constexpr DWORD kPDFlagVersionAccepted = 0x2000;
constexpr DWORD kPDFlagPasswordRequired = 0x8000;

// The Local of the service account.
constexpr uint64_t kServiceAccountLocal = 0x0000FFFFull;

// Deletes a notified descriptor: an item notification (type other than 9) with its
// attached item, an account descriptor without (its m_pItem is the folder tree's).
void DeleteItemNotification(CDBFTItem* item);

// The factory the dispatcher uses unless a test replaced it.
IFolderTreeControl* CreateDefaultFolderTree(DbgLogger* logger, const CRMString& dataDir);

class CMAEngineController : public IController, public IEngineSink {
public:
    // Takes `account` and `login` (either may be null). `factory` makes the folder
    // tree (null: none can be made).
    CMAEngineController(DbgLogger* logger, IMAEngineDispatcher* dispatcher, CDBFTItem* account,
                        const CRMString& dataDir, CItemBase* login,
                        FolderTreeFactory factory = CreateDefaultFolderTree);
    ~CMAEngineController() override;
    CMAEngineController(const CMAEngineController&) = delete;
    CMAEngineController& operator=(const CMAEngineController&) = delete;

    // IController.
    void AssignSema(CRMSemaphore* sema) override;
    void Execute() override;
    // Milliseconds left until the wait set last ends (0 when it has passed).
    LONG Interval() override;
    void Reset() override { AssignSema(nullptr); }

    // IEngineSink. Slot 1: always takes `item`; queues the request for the runner.
    // 1000 when queued (a folder tree exists; kind 0 with a text, 1 or 2), else 1001.
    MSG_INTERFACE_RET_CODE OnNotify(CDBFTItem* item, const _SNotifyData& data) override;
    // Slot 2: each element offered as a descriptor-only copy; the array and its
    // items stay the caller's. 1000.
    MSG_INTERFACE_RET_CODE OnNotify(const CRMArray<CDBFTItem*, CDBFTItem*>& items) override;
    // Slot 3: 1000 when the folder tree recognises the item as its account's (the
    // controller then owns it, m_pItem included); 1005 otherwise (the caller keeps it).
    MSG_INTERFACE_RET_CODE OnNotify(CDBFTItem* item) override;

    _ECtrlStates State() const { return static_cast<_ECtrlStates>(m_state.load()); }
    // The account descriptor; runner thread only (other threads use GetAccountLocal).
    CDBFTItem* GetAccDescr() const { return m_pAccount; }
    // The account's Local (UNDEFINED_KEY without an account); any thread.
    uint64_t GetAccountLocal() const { return m_accountLocal.load(); }

    // Records an online (non-zero) or offline (0) request and wakes the runner. 0.
    int SetMode(int mode);
    // Keeps `account` as the pending update (an older one not yet taken is
    // deleted) and wakes the runner: 1000, the controller owns it. 1016 in
    // EC_FATAL_ERROR (the caller keeps it).
    MSG_INTERFACE_RET_CODE UpdateAccount(CDBFTItem* account);
    // A connection test with a temporary folder tree: 0, -3, -9 or -10.
    int TryConnect();
    // Resets and deletes the folder tree. Only while the runner is stopped.
    void ResetDB();
    // -1 without a folder tree, -10 when it fails, else 0.
    int ResetStatistics();
    int GetLastStatisticsResetTime(SYSTEMTIME& time);
    // The error policy: registers one occurrence; true when it is to be shown.
    bool OnError(int code);

    // --- used by the error handlers and the clean-up (runner thread) ---
    bool IsServerMode();
    bool IsServiceAccount() const { return GetAccountLocal() == kServiceAccountLocal; }
    void SetState(_ECtrlStates state) { m_state.store(state); }
    // Sets the wait before the next run to `ms` from now.
    void SetInterval(DWORD ms);
    // Closes the folder tree's connection without the goodbye to the peer.
    void DisconnectAfterFailure();
    // The folder tree's record of `descr`, or null.
    CDBFTItem* FindRecord(const CDBFTItem& descr);
    IMAEngineDispatcher* GetDispatcher() const { return m_pDispatcher; }
    DbgLogger* GetLogger() const { return m_pLogger; }
    // The account object the descriptor carries (the folder tree's), or null.
    CMAAccount* GetAccountItem() const;

    // --- the steps of Execute, public for the tests (runner thread) ---
    bool NeedToSyncAccount();
    int CheckPD(DWORD& flags);
    int ParseVersion(const unsigned char* record, DWORD length);
    int PostVersion();
    int PostCapabilities();
    int PostPwdReq();
    MSG_INTERFACE_RET_CODE DoUpdateAccount();
    void DoSetMode();

    DWORD GetLastSyncTime() const { return m_lastSyncTime; }
    DWORD GetSyncNowTime() const { return m_syncNow.load(); }
    HOVRA_OS GetPeerOS() const { return m_peerOS; }
    HOVRA_MAPI_TYPE GetPeerMAPI() const { return m_peerMAPI; }
    int QueuedItemCount();
    CAccountCleanUp& GetCleanUp() { return m_cleanUp; }
    // The folder tree, or null; runner thread (or while the runner is stopped).
    IFolderTreeControl* GetFolderTree() const { return m_pFolderTree; }

private:
    struct PDRequest {
        int32_t kind;
        CRMString text;
    };

    void Report(MA_STATUC_CODE status, int value, const CRMString& text = CRMString());
    void Wake();
    bool IsAccountActive();
    // Steps of the state machine.
    void DoInit();
    void DoConnect();
    void DoConnectedStep();
    // The error of a failed connection: -25 when the proxy asked for an
    // authentication that cannot be given, -21 when the TCP connection failed while
    // a proxy is configured, else -3.
    int ConnectFailureCode();
    void ProcessStatus_EC_FATAL_ERROR();
    void ProcessRequests();
    void HandOverQueuedItems();
    // The disconnect of the schedule and the mode changes.
    void DisconnectFolderTree();
    // Builds and queues a PD: 0 accepted, -10 refused, -1 without a folder tree.
    int SendPD(DWORD type, DWORD priority, const unsigned char* data, DWORD length);
    int SendPassword(const CRMString& text);
    int SendWipeAck();
    int SendWipeAckReceived();
    void PublishFolderTree(IFolderTreeControl* tree);

    DbgLogger* m_pLogger;
    IMAEngineDispatcher* m_pDispatcher;
    FolderTreeFactory m_factory;
    CRMString m_dataDir;

    CDBFTItem* m_pAccount;                     // runner thread
    std::atomic<uint64_t> m_accountLocal;
    std::atomic<CDBFTItem*> m_pending{nullptr};
    CItemBase* m_pLogin;                       // until the folder tree takes it
    std::atomic<CRMSemaphore*> m_pSema{nullptr};

    std::atomic<int32_t> m_state{EC_INIT};
    std::atomic<DWORD> m_dueTick;
    std::atomic<DWORD> m_syncNow{0};
    bool m_bBusyPause = false;                 // runner thread

    IFolderTreeControl* m_pFolderTree = nullptr;  // written by the runner under m_ftLock
    CRMCriticalSection m_ftLock;

    CRMCriticalSection m_queueLock;
    CRMArray<CDBFTItem*, CDBFTItem*&> m_queue;  // under m_queueLock
    std::vector<PDRequest> m_requests;          // under m_queueLock

    CRMCriticalSection m_modeLock;
    int m_modeRequest = 0;                      // 0 none, 1 online, 2 offline; under m_modeLock

    // Runner thread.
    HOVRA_OS m_peerOS = HOVRA_OS_UNKNOWN;
    HOVRA_MAPI_TYPE m_peerMAPI = HOVRA_MAPI_UNKNOWN;
    DWORD m_lastSyncTime = 0;   // seconds since 1970; 0 never
    DWORD m_fatalTime = 0;      // tick; 0 not yet
    DWORD m_lastPhase = 0;
    bool m_bPhaseReported = false;
    std::deque<CErrorItem> m_errors;  // a deque: a handler's nested report may append
    CAccountCleanUp m_cleanUp;
};
