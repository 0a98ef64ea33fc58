// Fakes for the engine controller and dispatcher tests: a scripted folder tree
// behind IFolderTreeControl that checks the seam's rules, an application (UI
// access and plug-in manager) that records reports by value, a manual runner that
// lets the test turn Execute itself, an in-memory account source / store adapter,
// a counting item class, and a fixture with a virtual clock and a readable log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/RMThread.h"
#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "Items/DBItem.h"
#include "Items/Directory.h"
#include "FakeMailPIM.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"
#include "Platform/Clock.h"
#include "Platform/CodePage.h"
#include "kavrolib/FolderTree/src/PrivateData.h"
#include "kavrolib/src/EngineController.h"
#include "kavrolib/src/EngineDispatcher.h"
#include "kavrolib/src/FolderTreeControl.h"

namespace enginetest {

inline std::string Utf8(const CRMString& s)
{
    return plat::WideToUtf8(std::u16string(static_cast<const WCHAR*>(s), s.GetLength()));
}

// FILETIME of a time_t.
inline ULONGLONG FileTimeOf(int64_t t)
{
    return static_cast<ULONGLONG>(t + 11644473600LL) * 10000000ULL;
}

// An item whose constructions and destructions are counted, to show every
// attached item is deleted exactly once.
class CountedItem : public CItemBase {
public:
    static std::atomic<int> alive;
    static std::atomic<int> destroyed;
    CountedItem() : CItemBase(ITEM_TYPE_MAIL, 0) { ++alive; }
    ~CountedItem() override
    {
        --alive;
        ++destroyed;
    }
    unsigned int NeedSerializeSpace() const override { return 0; }
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char*, unsigned int*) override { return MESSAGE_ITEM_RET_OK; }
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char*, unsigned int*) const override { return MESSAGE_ITEM_RET_OK; }
};

inline CDBFTItem* MakeDescr(MESSAGE_ITEM_TYPE type, uint64_t local, uint32_t state = 0, uint64_t parent = UNDEFINED_KEY)
{
    auto* d = new CDBFTItem();
    d->Descr.Type = type;
    d->Descr.Local = local;
    d->Descr.State = state;
    d->Descr.Parent = parent;
    return d;
}

// A scripted folder tree. Every instance made through Factory registers itself
// in a process-wide list the test reads; Configure (if set) prepares each one.
class FakeFolderTree : public IFolderTreeControl {
public:
    struct WorkResult {
        FT_RET result;
        DWORD phase;
    };

    static std::mutex s_mutex;
    static std::vector<FakeFolderTree*> s_trees;
    static std::function<void(FakeFolderTree&)> s_configure;
    static int s_failCreations;  // this many factory calls return null
    static std::atomic<int> s_resetDBTotal;
    static std::atomic<int> s_wrongThreadTotal;  // runner operations from a second thread, all trees

    static IFolderTreeControl* Factory(DbgLogger*, const CRMString&)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_failCreations > 0) {
            --s_failCreations;
            return nullptr;
        }
        auto* tree = new FakeFolderTree();
        if (s_configure)
            s_configure(*tree);
        s_trees.push_back(tree);
        return tree;
    }
    static FakeFolderTree* Last()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_trees.empty() ? nullptr : s_trees.back();
    }
    static int Count()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return static_cast<int>(s_trees.size());
    }
    static void ResetAll()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_trees.clear();
        s_configure = nullptr;
        s_failCreations = 0;
        s_resetDBTotal = 0;
        s_wrongThreadTotal = 0;
    }

    ~FakeFolderTree() override
    {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_trees.erase(std::remove(s_trees.begin(), s_trees.end(), this), s_trees.end());
        }
        s_wrongThreadTotal += wrongThreadCalls.load();
        for (CDBFTItem* item : accepted)
            DeleteItemNotification(item);
        delete account;
    }

    // --- script ---
    std::deque<FT_RET> initResults;     // empty: FT_RET_OK
    std::deque<FT_RET> connectResults;  // empty: FT_RET_OK
    std::deque<WorkResult> workResults; // empty: {FT_RET_OK, phase}
    DWORD phase = 0;
    FT_RET queuePDResult = FT_RET_OK;
    FT_RET updateResult = FT_RET_OK;
    FT_RET statisticsResult = FT_RET_OK;
    bool testConnectionResult = true;
    int acceptPerCall = -1;  // items taken per AcceptNotifications (-1 all)
    std::function<bool(CDBFTItem*)> isOwn = [](CDBFTItem*) { return true; };
    std::function<void()> onWork;  // runs inside Work (an engine calling out from its step)
    CMAAccount* account = nullptr;  // owned; null: GetAccount returns null
    std::vector<std::unique_ptr<CDBFTItem>> records;
    DWORD capabilities = 0;
    DWORD lastConnectResult = 0;  // GetLastConnectResult

    // --- record ---
    std::vector<std::string> calls;  // runner-thread operations in order
    std::vector<CPrivateData> sent;
    std::deque<CPrivateData> received;
    std::vector<CDBFTItem*> accepted;  // owned
    std::vector<bool> disconnects;     // skipSoftDisconnect of each Disconnect
    CDBFTItem* accountDescr = nullptr;
    CItemBase* login = nullptr;        // taken when Init succeeded
    std::atomic<CRMSyncObject*> waiter{nullptr};
    DWORD peerCapabilities = 0;
    HOVRA_OS peerOS = HOVRA_OS_UNKNOWN;
    HOVRA_MAPI_TYPE peerMapi = HOVRA_MAPI_UNKNOWN;
    std::atomic<int> resetDBCalls{0};
    std::atomic<int> isOwnCalls{0};
    std::atomic<int> wrongThreadCalls{0};

    void QueueReceived(DWORD type, const std::vector<unsigned char>& data)
    {
        CPrivateData pd;
        pd.m_nCmdTypeID = type;
        pd.m_nDirection = CPrivateData::kReceived;
        if (!data.empty())
            pd.SetData(data.data(), static_cast<DWORD>(data.size()));
        received.push_back(pd);
    }
    CMAAccount& Account()
    {
        if (!account)
            account = new CMAAccount();
        return *account;
    }
    int CallCount(const std::string& name) const { return static_cast<int>(std::count(calls.begin(), calls.end(), name)); }

    // --- IFolderTreeControl ---
    FT_RET Init(IMAEngineDispatcher*, CDBFTItem* descr, CItemBase* loginItem) override
    {
        Runner("Init");
        accountDescr = descr;
        FT_RET r = Pop(initResults, FT_RET_OK);
        if (r == FT_RET_OK) {
            delete login;
            login = loginItem;
            if (descr && account && !descr->m_pItem)
                descr->m_pItem = account;  // as the real initialisation attaches its account object
        }
        return r;
    }
    FT_RET Connect() override
    {
        Runner("Connect");
        return Pop(connectResults, FT_RET_OK);
    }
    DWORD GetLastConnectResult() override { return lastConnectResult; }
    bool Disconnect(bool skipSoft) override
    {
        Runner("Disconnect");
        disconnects.push_back(skipSoft);
        return true;
    }
    FT_RET Work(DWORD& outPhase) override
    {
        Runner("Work");
        if (onWork)
            onWork();
        WorkResult w{FT_RET_OK, phase};
        if (!workResults.empty()) {
            w = workResults.front();
            workResults.pop_front();
        }
        outPhase = w.phase;
        return w.result;
    }
    FT_RET QueuePD(const CPrivateData& pd) override
    {
        Runner("QueuePD");
        if (queuePDResult == FT_RET_OK)
            sent.push_back(pd);
        return queuePDResult;
    }
    bool TakeReceivedPD(CPrivateData& pd) override
    {
        Runner("TakeReceivedPD");
        if (received.empty())
            return false;
        pd = received.front();
        received.pop_front();
        return true;
    }
    FT_RET AcceptNotifications(CRMArray<CDBFTItem*, CDBFTItem*&>& items) override
    {
        Runner("AcceptNotifications");
        int n = acceptPerCall < 0 ? items.GetSize() : std::min(acceptPerCall, items.GetSize());
        for (int i = 0; i < n; ++i)
            accepted.push_back(items[i]);
        items.RemoveAt(0, n);
        return FT_RET_OK;
    }
    bool IsOwnItem(CDBFTItem* item) override
    {
        ++isOwnCalls;
        return isOwn(item);
    }
    FT_RET UpdateAccount(CDBFTItem* descr) override
    {
        Runner("UpdateAccount");
        // The old descriptor must still be alive here (ASan reports a freed one).
        if (accountDescr) {
            EXPECT_NE(accountDescr->m_bQueued, CDBFTItem::kDestroyed);
        }
        if (updateResult == FT_RET_OK) {
            if (descr && accountDescr)
                descr->m_pItem = accountDescr->m_pItem;
            accountDescr = descr;
        }
        return updateResult;
    }
    // Only while the runner is stopped, from the thread that stopped it.
    void ResetDB() override
    {
        calls.push_back("ResetDB");
        ++resetDBCalls;
        ++s_resetDBTotal;
    }
    FT_RET ResetStatistics() override { return statisticsResult; }
    FT_RET GetLastStatisticsResetTime(SYSTEMTIME& t) override
    {
        t = SYSTEMTIME{};
        t.wYear = 2026;
        return statisticsResult;
    }
    bool TestConnection() override
    {
        Runner("TestConnection");
        return testConnectionResult;
    }
    CMAAccount* GetAccount() override { return account; }
    CDBFTItem* FindRecord(const CDBFTItem& d) override
    {
        for (auto& r : records)
            if (r->Descr.Local == d.Descr.Local && r->Descr.Parent == d.Descr.Parent && r->Descr.Type == d.Descr.Type)
                return r.get();
        return nullptr;
    }
    DWORD GetCapabilities() override { return capabilities; }
    void SetPeerCapabilities(DWORD c) override { peerCapabilities = c; }
    void SetPeer(HOVRA_OS os, HOVRA_MAPI_TYPE mapi) override
    {
        peerOS = os;
        peerMapi = mapi;
    }
    void SetReadableWaiter(CRMSyncObject* w) override { waiter.store(w); }

private:
    // Runner-thread operations: all from one thread (the first caller's).
    void Runner(const char* name)
    {
        const std::thread::id self = std::this_thread::get_id();
        if (m_runner == std::thread::id())
            m_runner = self;
        else if (m_runner != self)
            ++wrongThreadCalls;
        calls.push_back(name);
    }
    template <typename T>
    static T Pop(std::deque<T>& q, T fallback)
    {
        if (q.empty())
            return fallback;
        T v = q.front();
        q.pop_front();
        return v;
    }
    std::thread::id m_runner;
};

// A runner the test turns by hand: CreateThread only records the controller and
// assigns it the runner's semaphore.
class ManualRunner : public CRMOsThread {
public:
    ManualRunner() { m_sema.Create(0, 1000); }
    using CRMThread::CreateThread;
    LONG CreateThread(DWORD, IController* controller, void*, DWORD) override
    {
        m_controller = controller;
        controller->AssignSema(&m_sema);
        ++m_creates;
        return failStart ? 1 : 0;
    }
    LONG Release() override
    {
        ++m_releases;
        if (m_controller)
            m_controller->AssignSema(nullptr);
        m_controller = nullptr;
        return 0;
    }
    // Whether the controller woke the runner since the last call (consumes one wake).
    bool Woken() { return m_sema.Lock(0) == RM_LOCK_SIGNALLED; }
    IController* Controller() const { return m_controller; }
    int Releases() const { return m_releases; }
    int Creates() const { return m_creates; }
    bool failStart = false;

private:
    CRMSemaphore m_sema;
    IController* m_controller = nullptr;
    int m_releases = 0;
    int m_creates = 0;
};

struct Report {
    bool hasAccount;
    uint64_t local;
    MA_STATUC_CODE status;
    int value;
    std::string text;
};

class FakeUI : public IMAUIAccess {
public:
    void OnNotifyStatistics(const CDBFTItem*, const CHVStatistics*) override { ++statistics; }
    void OnStatusChange(const CDBFTItem* account, MA_STATUC_CODE status, int value, const CRMString& text) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        reports.push_back(Report{account != nullptr, account ? account->Descr.Local : 0, status, value, Utf8(text)});
    }
    int ConnectWireless(void*&, ULONGLONG) override { return 7; }
    int DisconnectWireless(ULONGLONG) override { return 8; }
    int IsConnectionBusy() override { return busy.load(); }

    std::vector<Report> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Report> out;
        out.swap(reports);
        return out;
    }
    std::vector<MA_STATUC_CODE> TakeStatuses()
    {
        std::vector<MA_STATUC_CODE> out;
        for (const Report& r : Take())
            out.push_back(r.status);
        return out;
    }

    std::atomic<int> busy{0};
    std::atomic<int> statistics{0};

private:
    std::mutex m_mutex;
    std::vector<Report> reports;
};

// The in-memory store adapter of every engine test: the shared fake, empty and
// listing in insertion order (the account list and each account's store).
using FakePIM = ftharness::CFakeMailPIM;

class FakePM : public IPlugInManager {
public:
    ~FakePM() override
    {
        for (CRMOsThread* r : runners)
            delete r;
    }
    int IsServer() override { return server.load(); }
    eTypeServer GetTypeServer() override { return typeServer; }
    unsigned GetExternalSocket() override { return externalSocket; }
    void GetKavroUserData(_SKavroUserData&) override {}
    IMAMailPIM* GetDataSource(ULONGLONG id, MA_ACCOUNT_TYPE) override
    {
        if (id == 0)
            return accountList;
        return source;
    }
    CRMOsThread* CreateEngineThread() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (nullRunner || (nullRunnerFrom >= 0 && m_handedOut >= nullRunnerFrom))
            return nullptr;
        ++m_handedOut;
        if (reuseRunner && !runners.empty())
            return runners.back();
        CRMOsThread* r = manual ? static_cast<CRMOsThread*>(new ManualRunner()) : new CRMOsThread();
        runners.push_back(r);
        return r;
    }
    unsigned GetClientModeMask() override { return modeMask.load(); }
    void SetClientModeMask(unsigned m) override { modeMask = m; }
    void SetServerAccount(CMAAccount*) override {}
    void GetServerAccount(CMAAccount&) override {}

    // The i-th manual runner that currently drives a controller.
    ManualRunner* Manual(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (CRMOsThread* r : runners) {
            auto* m = dynamic_cast<ManualRunner*>(r);
            if (m && m->Controller() && i-- == 0)
                return m;
        }
        return nullptr;
    }

    std::atomic<int> server{0};
    eTypeServer typeServer = TYPE_SERVER_DEFAULT;
    unsigned externalSocket = 0xFFFFFFFFu;
    std::atomic<unsigned> modeMask{0};
    IMAMailPIM* accountList = nullptr;
    IMAMailPIM* source = nullptr;
    bool manual = true;
    bool nullRunner = false;
    int nullRunnerFrom = -1;  // runners from this count on are null
    bool reuseRunner = false;
    std::vector<CRMOsThread*> runners;  // owned; deleted after the dispatcher

private:
    std::mutex m_mutex;
    int m_handedOut = 0;
};

// A virtual clock at a fixed local time (TZ=UTC in CTest), a logger writing to a
// scratch file whose new lines the test reads, and a clean fake registry.
class EngineFixture : public ::testing::Test {
protected:
    // Sunday 2026-12-13 12:00:00 UTC.
    static constexpr int64_t kStartTimeT = 1797163200;

    // Tests with real runners wait real time: they keep the real clocks.
    virtual bool UseVirtualClock() const { return true; }

    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "kavro-engine-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        FakeFolderTree::ResetAll();
        CountedItem::alive = 0;
        CountedItem::destroyed = 0;
        if (UseVirtualClock())
            clock = std::make_unique<plat::VirtualClock>(100000, FileTimeOf(kStartTimeT));
        log = std::make_unique<DbgLogger>(DBG_LEVEL_DEBUG);
        log->SetFiles(plat::Utf8ToWide(dir + "/log.txt").c_str(), nullptr, nullptr);
        m_seen = ReadAll().size();
    }
    void TearDown() override
    {
        log.reset();
        clock.reset();
        FakeFolderTree::ResetAll();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Messages of the lines logged since the last call.
    std::vector<std::string> NewLines()
    {
        std::vector<std::string> all = ReadAll();
        std::vector<std::string> out;
        for (size_t i = m_seen; i < all.size(); ++i) {
            const std::string& l = all[i];
            size_t close = l.find(") ");
            out.push_back(close == std::string::npos ? l : l.substr(close + 2));
        }
        m_seen = all.size();
        return out;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& text)
    {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    static bool HasPart(const std::vector<std::string>& lines, const std::string& text)
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    CRMString Dir() const { return CRMString(dir.c_str()); }

    std::string dir;
    std::unique_ptr<plat::VirtualClock> clock;
    std::unique_ptr<DbgLogger> log;

private:
    std::vector<std::string> ReadAll()
    {
        std::ifstream in(dir + "/log.txt", std::ios::binary);
        std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
        std::u16string text;
        for (size_t i = 0; i + 1 < b.size(); i += 2)
            text.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(u'\n', start);
            if (end == std::u16string::npos)
                break;
            std::u16string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == u'\r')
                line.pop_back();
            lines.push_back(plat::WideToUtf8(line));
            start = end + 1;
        }
        return lines;
    }
    size_t m_seen = 0;
};

// The real dispatcher over the fake application, account list and folder trees.
// Members are destroyed in reverse order: the dispatcher goes before the fakes it
// uses.
class EngineHarness : public EngineFixture {
protected:
    void TearDown() override
    {
        Stop();
        EngineFixture::TearDown();
    }

    // Starts a dispatcher with one engine per Local in `accounts`. `configure`
    // prepares every fake folder tree made from now on.
    int Start(std::vector<uint64_t> accounts, std::function<void(FakeFolderTree&)> configure = nullptr)
    {
        FakeFolderTree::s_configure = std::move(configure);
        pm.accountList = &list;
        pm.source = &store;
        list.SetAccounts(accounts);
        dispatcher = static_cast<CMAEngineDispatcher*>(IMAEngineDispatcher::CreateEngine(log.get()));
        dispatcher->SetFolderTreeFactory(FakeFolderTree::Factory);
        return dispatcher->Init(&pm, &ui, Dir(), nullptr);
    }
    void Stop()
    {
        IMAEngineDispatcher::DeleteEngine(dispatcher);
        dispatcher = nullptr;
    }
    CMAEngineController* Ctrl(size_t i)
    {
        ManualRunner* r = pm.Manual(i);
        return r ? static_cast<CMAEngineController*>(r->Controller()) : nullptr;
    }
    // One run after the whole wait the controller asked for.
    void Run(CMAEngineController* c)
    {
        clock->Advance(static_cast<DWORD>(c->Interval()));
        c->Execute();
    }
    // Runs until the controller is connected (EC_INIT -> EC_CONNECT -> EC_CONNECTED).
    void Connect(CMAEngineController* c)
    {
        for (int i = 0; i < 5 && c->State() != EC_CONNECTED; ++i)
            Run(c);
        ASSERT_EQ(c->State(), EC_CONNECTED);
    }
    FakeFolderTree* Tree(CMAEngineController* c) { return static_cast<FakeFolderTree*>(c->GetFolderTree()); }

    FakePM pm;
    FakeUI ui;
    FakePIM list{FakePIM::kEmpty};
    FakePIM store{FakePIM::kEmpty};
    CMAEngineDispatcher* dispatcher = nullptr;
};

}  // namespace enginetest
