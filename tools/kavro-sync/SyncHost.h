// The host of one account's engine, as the client's engine link does it: a
// dispatcher made with CreateEngine, started with Init(plug-ins, UI access,
// application directory, account) on a thread of its own that afterwards runs a
// window-message loop for the life of the engine (the store adapter's hidden window
// lives there), and ended with DeleteEngine before the host objects go.
//
// The host is the account's IPlugInManager (not a server, no external socket, the
// account's adapter created on the first GetDataSource, a fresh runner for every
// CreateEngineThread, client mode mask 1), its IMAUIAccess (status and statistics
// go to the RunSink; no connection manager: ConnectWireless gives a null handle and
// 1) and the adapter's account watcher (the server-changed fields are copied into
// the stored account and the accounts file is saved on the host thread).
//
// Requests from the server (password, wipe) and account saves are posted to the
// host thread, never handled on an engine thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/RMThread.h"
#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "Items/Statistics.h"
#include "MAPI/src/pimstore/mapi_impl.h"
#include "kavrolib/src/EngineInterfaces.h"
#include "tools/kavro-sync/RunCounts.h"
#include "tools/kavro-sync/SyncOptions.h"

namespace ksync {

// What the hosts report to the run (called from engine and adapter threads).
class RunSink {
public:
    virtual ~RunSink() = default;
    virtual void OnStatus(size_t account, int status, int value, const std::string& text) = 0;
    // The account's statistics changed (repeated equal reports are not passed on).
    virtual void OnStatistics(size_t account, const CHVStatistics& stats) = 0;
    virtual void OnStored(size_t account, unsigned folderKind, const std::string& subject, uint64_t handsetId) = 0;
    // The server changed the account; `changed` is valid for the call only.
    virtual void OnAccountChanged(size_t account, const CMAAccount& changed) = 0;
};

class AccountHost;

// The adapter of a headless host: the base adapter whose mail and meeting writes
// are counted (a result of 1000 only) and reported as stored items.
class SyncAdapter : public CMapiImpl {
public:
    SyncAdapter(AccountHost* host, DbgLogger* logger, MAccountWacher* watcher, const WCHAR* dataPath);
    MSG_INTERFACE_RET_CODE AddMail(plat::IMAPIFolder* folder, MAPIItem& item, const CItemBase* data,
                                   FOLDER_TYPE folderType) override;
    MSG_INTERFACE_RET_CODE AddMeetingRequest(MAPIItem& item, const CItemBase* data) override;
    MSG_INTERFACE_RET_CODE AddMeetingResponse(MAPIItem& item, const CItemBase* data) override;
    // Counted for the summary when the base reports 1000: mail updates, fetched
    // attachments and mail deletions.
    MSG_INTERFACE_RET_CODE CommandUpdate(CDBFTItem* item, const CItemBase* data) override;
    MSG_INTERFACE_RET_CODE CommandDelete(const CDBFTItem* item) override;

private:
    AccountHost* m_pHost;
};

class AccountHost : public IPlugInManager, public IMAUIAccess, public MAccountWacher {
public:
    // `dataDir` is the application directory as a handset path.
    AccountHost(size_t index, const CMAAccount& account, const AccountOptions& options, const CRMString& dataDir,
                DbgLogger* logger, RunSink* sink);
    ~AccountHost() override;

    // Makes this host a login test (before Start): the engine runs with
    // LoginTestCopy(account) and a LoginTestPIM as its data source, so it logs in
    // and stores nothing.
    void SetLoginTest();
    // Starts the host thread; returns the dispatcher's Init result (0 or negative).
    int Start();
    // Ends the engine (DeleteEngine: a soft disconnect), the adapter and the runners;
    // joins the host thread. Safe to call twice.
    void Stop();

    // Posted to the host thread.
    void AnswerPassword(const std::string& password);
    void ConfirmWipe();
    void CallOnHostThread(std::function<void()> fn);

    size_t Index() const { return m_index; }
    const CMAAccount& Account() const { return m_account; }
    std::string StoreName();
    SyncAdapter* Adapter() { return m_pAdapter; }

    // ----- IPlugInManager
    int IsServer() override { return 0; }
    eTypeServer GetTypeServer() override { return TYPE_SERVER_DEFAULT; }
    unsigned GetExternalSocket() override { return 0xFFFFFFFFu; }
    void GetKavroUserData(_SKavroUserData&) override {}
    IMAMailPIM* GetDataSource(ULONGLONG accountId, MA_ACCOUNT_TYPE type) override;
    CRMOsThread* CreateEngineThread() override;
    unsigned GetClientModeMask() override { return 1; }
    void SetClientModeMask(unsigned) override {}
    void SetServerAccount(CMAAccount*) override {}
    void GetServerAccount(CMAAccount&) override {}

    // ----- IMAUIAccess
    void OnNotifyStatistics(const CDBFTItem* account, const CHVStatistics* stats) override;
    void OnStatusChange(const CDBFTItem* account, MA_STATUC_CODE status, int value, const CRMString& text) override;
    int ConnectWireless(void*& connection, ULONGLONG) override
    {
        connection = nullptr;
        return 1;
    }
    int DisconnectWireless(ULONGLONG) override { return 1; }

    // ----- MAccountWacher
    void OnAccountChanged(CMAAccount* account) override;

    // Called by the adapter.
    void ReportStored(unsigned folderKind, const std::string& subject, uint64_t handsetId);
    void CountUpdated() { ++m_updated; }
    void CountDeleted() { ++m_deleted; }
    void CountAttachment() { ++m_attachments; }

    // What this run did so far (received is the caller's).
    RunCounts Counts();

private:
    void ThreadMain();
    void PostToHost(std::function<void()> fn);

    size_t m_index;
    CMAAccount m_account;
    AccountOptions m_options;
    CRMString m_dataDir;
    DbgLogger* m_pLogger;
    RunSink* m_pSink;

    std::mutex m_mutex;
    SyncAdapter* m_pAdapter = nullptr;
    bool m_loginTest = false;
    std::unique_ptr<IMAMailPIM> m_pTestSource;
    std::vector<CRMOsThread*> m_runners;
    IMAEngineDispatcher* m_pDispatcher = nullptr;
    std::string m_storeName;
    CHVStatistics m_startStatistics;
    CHVStatistics m_lastStatistics;
    bool m_haveStatistics = false;
    std::atomic<uint64_t> m_updated{0};
    std::atomic<uint64_t> m_deleted{0};
    std::atomic<uint64_t> m_attachments{0};

    std::thread m_thread;
    std::atomic<DWORD> m_threadId{0};
    std::mutex m_startMutex;
    std::condition_variable m_started;
    bool m_bStarted = false;
    int m_initResult = 0;
    std::mutex m_queueMutex;
    std::vector<std::function<void()>> m_queue;
};

}  // namespace ksync
