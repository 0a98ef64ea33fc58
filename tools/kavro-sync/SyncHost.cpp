/*
 * Runs each account's engine on a thread of its own that has a message queue. Start spawns
 * ThreadMain, which creates and initialises the dispatcher and passes the result back through a
 * condition variable. The thread then pumps messages and runs the calls queued by PostToHost. On
 * kStopHost it deletes the engine first, then the adapter and the engine threads it handed out.
 * The engine asks AccountHost for its data source: a SyncAdapter over the store, or a LoginTestPIM
 * for a login test. The adapter and the status callbacks forward stored items, counts, status and
 * statistics to the RunSink.
 */
#include "tools/kavro-sync/SyncHost.h"

#include "Items/Mail.h"
#include "Platform/StringResources.h"
#include "Platform/Thread.h"
#include "Platform/WindowMessages.h"
#include "tools/kavro-sync/AccountStore.h"
#include "tools/kavro-sync/LoginTestPIM.h"

namespace ksync {
namespace {

// A host-thread message: run the queued calls.
constexpr UINT kRunQueued = 0x8000 + 0x51;  // WM_APP range
constexpr UINT kStopHost = 0x8000 + 0x52;

// The module of kavro-sync's texts for the adapter (LoadString).
plat::HINSTANCE TextModule()
{
    // The static's address serves only as the module handle. The static initialiser makes
    // RegisterStringTable run once, on the first call.
    static int anchor;
    static const bool registered = [] {
        plat::RegisterStringTable(reinterpret_cast<plat::HINSTANCE>(&anchor),
                                  {{1, u"[kavro has removed attachments]"},
                                   {2, u"I use kavro as my mobile"},
                                   {3, u"Sent by kavro push mail."}});
        return true;
    }();
    (void)registered;
    return reinterpret_cast<plat::HINSTANCE>(&anchor);
}

}  // namespace

SyncAdapter::SyncAdapter(AccountHost* host, DbgLogger* logger, MAccountWacher* watcher, const WCHAR* dataPath)
    : CMapiImpl(logger, watcher, dataPath), m_pHost(host)
{
}

MSG_INTERFACE_RET_CODE SyncAdapter::AddMail(plat::IMAPIFolder* folder, MAPIItem& item, const CItemBase* data,
                                            FOLDER_TYPE folderType)
{
    // The base store writes first. Only a successful add is reported, with the subject when the
    // data is a CMail and an empty subject otherwise.
    const MSG_INTERFACE_RET_CODE r = CMapiImpl::AddMail(folder, item, data, folderType);
    if (r == MSG_INTERFACE_RET_OK) {
        const auto* mail = dynamic_cast<const CMail*>(data);
        m_pHost->ReportStored(folderType, mail ? Utf8(mail->GetSubject()) : std::string(), item.Descr.Local);
    }
    return r;
}

MSG_INTERFACE_RET_CODE SyncAdapter::AddMeetingRequest(MAPIItem& item, const CItemBase* data)
{
    const MSG_INTERFACE_RET_CODE r = CMapiImpl::AddMeetingRequest(item, data);
    if (r == MSG_INTERFACE_RET_OK)
        m_pHost->ReportStored(FOLDER_TYPE_INBOX, std::string(), item.Descr.Local);
    return r;
}

MSG_INTERFACE_RET_CODE SyncAdapter::AddMeetingResponse(MAPIItem& item, const CItemBase* data)
{
    const MSG_INTERFACE_RET_CODE r = CMapiImpl::AddMeetingResponse(item, data);
    if (r == MSG_INTERFACE_RET_OK)
        m_pHost->ReportStored(FOLDER_TYPE_INBOX, std::string(), item.Descr.Local);
    return r;
}

MSG_INTERFACE_RET_CODE SyncAdapter::CommandUpdate(CDBFTItem* item, const CItemBase* data)
{
    const MSG_INTERFACE_RET_CODE r = CMapiImpl::CommandUpdate(item, data);
    // A successful update of an attachment counts as a fetched attachment, and one of a mail or an
    // HTML mail as an updated mail; other item types are not counted.
    if (r == MSG_INTERFACE_RET_OK && item) {
        if (item->Descr.Type == ITEM_TYPE_ATTACHMENT)
            m_pHost->CountAttachment();
        else if (item->Descr.Type == ITEM_TYPE_MAIL || item->Descr.Type == ITEM_TYPE_HTML_MAIL)
            m_pHost->CountUpdated();
    }
    return r;
}

MSG_INTERFACE_RET_CODE SyncAdapter::CommandDelete(const CDBFTItem* item)
{
    const MSG_INTERFACE_RET_CODE r = CMapiImpl::CommandDelete(item);
    if (r == MSG_INTERFACE_RET_OK && item &&
        (item->Descr.Type == ITEM_TYPE_MAIL || item->Descr.Type == ITEM_TYPE_HTML_MAIL))
        m_pHost->CountDeleted();
    return r;
}

AccountHost::AccountHost(size_t index, const CMAAccount& account, const AccountOptions& options,
                         const CRMString& dataDir, DbgLogger* logger, RunSink* sink)
    : m_index(index),
      m_account(account),
      m_options(options),
      m_dataDir(dataDir),
      m_pLogger(logger),
      m_pSink(sink),
      m_startStatistics(account.GetStatistics())
{
}

RunCounts AccountHost::Counts()
{
    RunCounts counts;
    // The three adapter counters are atomics and are read without the lock. The statistics part
    // needs m_mutex because OnNotifyStatistics replaces m_lastStatistics; until the first report,
    // sent, contacts, appointments and traffic stay 0.
    counts.updated = m_updated.load();
    counts.deleted = m_deleted.load();
    counts.attachments = m_attachments.load();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_haveStatistics)
        AddStatisticsCounts(m_startStatistics, m_lastStatistics, counts);
    return counts;
}

AccountHost::~AccountHost()
{
    Stop();
}

void AccountHost::SetLoginTest()
{
    // The engine receives m_account's address at Init and GetDataSource reads m_loginTest, so this
    // must run before Start to affect the run.
    m_loginTest = true;
    m_account = LoginTestCopy(m_account);
}

int AccountHost::Start()
{
    // Start blocks until ThreadMain has stored the Init result. 0 means the engine runs; -9 comes
    // back when CreateEngine gave no dispatcher.
    m_thread = std::thread([this] { ThreadMain(); });
    std::unique_lock<std::mutex> lock(m_startMutex);
    m_started.wait(lock, [this] { return m_bStarted; });
    return m_initResult;
}

void AccountHost::Stop()
{
    if (!m_thread.joinable())
        return;
    const DWORD id = m_threadId.load();
    // If Init failed, the thread skips the message loop and ends by itself, so the join still
    // returns.
    if (id != 0)
        plat::PostThreadMessage(id, kStopHost, 0, 0);
    m_thread.join();
}

void AccountHost::ThreadMain()
{
    m_threadId = plat::GetCurrentThreadId();
    plat::MSG msg;
    // Peeking creates this thread's message queue before Init runs and before Start returns, so
    // messages posted by other threads have a queue to land in.
    plat::PeekMessage(&msg, nullptr, 0, 0, 0);  // makes this thread's queue

    m_pDispatcher = IMAEngineDispatcher::CreateEngine(m_pLogger);
    int result = -9;
    if (m_pDispatcher)
        result = m_pDispatcher->Init(this, this, m_dataDir, &m_account);
    {
        std::lock_guard<std::mutex> lock(m_startMutex);
        m_initResult = result;
        m_bStarted = true;
    }
    m_started.notify_all();

    if (result == 0) {
        for (;;) {
            const BOOL got = plat::GetMessage(&msg, nullptr, 0, 0);
            // GetMessage returns 0 on a quit message and -1 on an error; either ends the loop, as
            // kStopHost does.
            if (got <= 0 || msg.message == kStopHost)
                break;
            if (msg.message == kRunQueued) {
                // The queue is swapped out under the lock and the calls run outside it, so
                // PostToHost can keep queuing meanwhile and one kRunQueued message can run several
                // calls.
                std::vector<std::function<void()>> calls;
                {
                    std::lock_guard<std::mutex> lock(m_queueMutex);
                    calls.swap(m_queue);
                }
                for (auto& fn : calls)
                    fn();
                continue;
            }
            plat::TranslateMessage(&msg);
            plat::DispatchMessage(&msg);
        }
    }
    // DeleteEngine first (it stops and joins the engines: a soft disconnect), then
    // the host objects: the adapter and the runners.
    IMAEngineDispatcher::DeleteEngine(m_pDispatcher);
    m_pDispatcher = nullptr;
    // The members are moved out under m_mutex, so GetDataSource and StoreName see them gone before
    // they are deleted.
    std::vector<CRMOsThread*> runners;
    SyncAdapter* adapter;
    std::unique_ptr<IMAMailPIM> testSource;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        testSource = std::move(m_pTestSource);
        runners.swap(m_runners);
        adapter = m_pAdapter;
        m_pAdapter = nullptr;
    }
    if (adapter) {
        // The sink is cleared and the store name captured before the adapter is deleted, so
        // StoreName still answers after the thread has ended.
        adapter->SetEventSink(nullptr);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_storeName = Utf8(adapter->GetStoreName());
    }
    delete adapter;
    for (CRMOsThread* r : runners)
        delete r;
}

void AccountHost::PostToHost(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Calls run on the host thread in the order they were queued.
        m_queue.push_back(std::move(fn));
    }
    const DWORD id = m_threadId.load();
    if (id != 0)
        plat::PostThreadMessage(id, kRunQueued, 0, 0);
}

void AccountHost::CallOnHostThread(std::function<void()> fn)
{
    PostToHost(std::move(fn));
}

void AccountHost::AnswerPassword(const std::string& password)
{
    // The password is captured by value, so the caller's string may go away before the host thread
    // runs the call. A call that runs after the engine is gone does nothing.
    PostToHost([this, password] {
        if (!m_pDispatcher)
            return;
        auto* descr = new CDBFTItem;
        descr->Descr.Type = ITEM_TYPE_ACCOUNT;
        descr->Descr.Local = m_account.GetLocal();
        _SNotifyData data;
        data.kind = NOTIFY_KIND_PASSWORD;
        data.text = Wide(password);
        m_pDispatcher->OnNotify(descr, data);
    });
}

void AccountHost::ConfirmWipe()
{
    PostToHost([this] {
        if (!m_pDispatcher)
            return;
        auto* descr = new CDBFTItem;
        descr->Descr.Type = ITEM_TYPE_ACCOUNT;
        descr->Descr.Local = m_account.GetLocal();
        _SNotifyData data;
        data.kind = NOTIFY_KIND_WIPE_DONE;
        m_pDispatcher->OnNotify(descr, data);
    });
}

std::string AccountHost::StoreName()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // While the adapter lives, the name is read fresh; afterwards the name saved in ThreadMain is
    // returned.
    if (m_pAdapter)
        m_storeName = Utf8(m_pAdapter->GetStoreName());
    return m_storeName;
}

IMAMailPIM* AccountHost::GetDataSource(ULONGLONG, MA_ACCOUNT_TYPE)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A login test gets one LoginTestPIM, created on the first request and reused after that. A
    // normal run likewise gets a single SyncAdapter.
    if (m_loginTest) {
        if (!m_pTestSource)
            m_pTestSource = std::make_unique<LoginTestPIM>(m_account);
        return m_pTestSource.get();
    }
    if (!m_pAdapter) {
        m_pAdapter = new SyncAdapter(this, m_pLogger, this, static_cast<const WCHAR*>(m_dataDir));
        // The ids 1, 2 and 3 are the strings that TextModule registers.
        m_pAdapter->SetSignatreIDs(TextModule(), 1, 2, 3);
        if (!m_options.signature.empty()) {
            const CRMString sig = Wide(m_options.signature);
            m_pAdapter->SetSignature(sig);
        }
    }
    return m_pAdapter;
}

CRMOsThread* AccountHost::CreateEngineThread()
{
    auto* runner = new CRMOsThread;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Runners are kept so that ThreadMain can delete them once the engine is gone.
    m_runners.push_back(runner);
    return runner;
}

void AccountHost::OnNotifyStatistics(const CDBFTItem*, const CHVStatistics* stats)
{
    if (!stats)
        return;
    {
        // Engines report their statistics at every step; only a change counts.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Repeated identical reports are dropped, so the sink's OnStatistics sees only changes.
        if (m_haveStatistics && m_lastStatistics == *stats)
            return;
        m_lastStatistics = *stats;
        m_haveStatistics = true;
    }
    // The sink is called outside the lock, so it can call Counts, which takes the same
    // non-recursive mutex, without deadlocking.
    m_pSink->OnStatistics(m_index, *stats);
}

void AccountHost::OnStatusChange(const CDBFTItem*, MA_STATUC_CODE status, int value, const CRMString& text)
{
    m_pSink->OnStatus(m_index, static_cast<int>(status), value, Utf8(text));
}

void AccountHost::OnAccountChanged(CMAAccount* account)
{
    if (account)
        m_pSink->OnAccountChanged(m_index, *account);
}

void AccountHost::ReportStored(unsigned folderKind, const std::string& subject, uint64_t handsetId)
{
    m_pSink->OnStored(m_index, folderKind, subject, handsetId);
}

}  // namespace ksync
