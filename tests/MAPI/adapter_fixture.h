// Shared fixture of the store adapter's tests: a fresh device root, an account, a
// recording engine sink, and an adapter initialised as the engine would (Init on the
// test thread, which pumps window messages when a test waits).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DbgLogger/DbgLogger.h"
#include "Items/Account.h"
#include "Items/Attachment.h"
#include "Items/Directory.h"
#include "Items/Mail.h"
#include "MAPI/src/pimstore/mapi_impl.h"
#include "Platform/DeviceRoot.h"
#include "Platform/MessageStore.h"
#include "Platform/MessageStoreFaults.h"
#include "Platform/PoomFaults.h"
#include "Platform/Registry.h"
#include "Platform/WindowMessages.h"
#include "kavrolib/src/EngineInterfaces.h"

namespace adaptertest {

using namespace plat;

// A copy of one report the sink received (the object itself is freed at once,
// unless the test wants it kept).
struct Received {
    // The descriptor and the three times are copied from the reported item before the item is
    // deleted.
    ItemDescriptor descr;
    uint32_t restrictTime = 0;
    uint32_t itemTime = 0;
    uint32_t timestamp = 0;
    // True when the reported digest had a non-zero size.
    bool hasDigest = false;
    CItemDigest digest;
    // Owns the content object taken from the item's m_pItem.
    std::unique_ptr<CItemBase> content;
    // Filled only when the report is a MAPIItem; otherwise it keeps its default value.
    mapi_TEntryid entryId;
};

// The engine's sink as the tests see it: keeps every report; can refuse, and can
// block inside OnNotify until released.
class RecordingSink : public IEngineSink {
public:
    // Both batch overloads always fail, so only reports sent one item at a time are recorded.
    MSG_INTERFACE_RET_CODE OnNotify(CDBFTItem*, const _SNotifyData&) override { return MSG_INTERFACE_RET_FAILED; }
    MSG_INTERFACE_RET_CODE OnNotify(const CRMArray<CDBFTItem*, CDBFTItem*>&) override
    {
        return MSG_INTERFACE_RET_FAILED;
    }
    MSG_INTERFACE_RET_CODE OnNotify(CDBFTItem* item) override
    {
        // The whole report runs under m_mutex: it counts the entry and wakes WaitEntered before it
        // may block, so a test can see that the adapter is inside OnNotify.
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_entered;
        m_changed.notify_all();
        // The wait releases m_mutex, which lets SetBlock(false) from another thread change m_block
        // and wake this call.
        m_changed.wait(lock, [this] { return !m_block; });
        // onReport runs while m_mutex is held, so it must not call Count, At, Clear or any other
        // member that locks the same non-recursive mutex.
        if (onReport)
            onReport();
        // A refused report is neither copied nor deleted, so the item stays with the caller.
        if (m_refuse) {
            ++m_refused;
            return MSG_INTERFACE_RET_FAILED;
        }
        auto r = std::make_unique<Received>();
        r->descr = item->Descr;
        r->restrictTime = item->m_restrictTime;
        r->itemTime = item->m_itemTime;
        r->timestamp = item->m_timestamp;
        MESSAGE_ITEM_TYPE t;
        const void* d = nullptr;
        unsigned int size = 0;
        item->m_Digest.GetRO(t, d, size);
        r->hasDigest = size > 0;
        r->digest = item->m_Digest;
        // From here Received owns the content; the sink then deletes the descriptor itself, so
        // accepting a report takes ownership of the item.
        r->content.reset(item->m_pItem);
        if (auto* m = dynamic_cast<MAPIItem*>(item))
            r->entryId = m->m_EntryID;
        delete item;
        m_reports.push_back(std::move(r));
        // Wakes WaitFor, which checks the report count again.
        m_changed.notify_all();
        return MSG_INTERFACE_RET_OK;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports.size();
    }
    // Waits (pumping the calling thread's window messages) until `n` reports arrived.
    bool WaitFor(size_t n, int ms = 10000)
    {
        // Measured on the steady clock, so changes to the wall clock do not stretch or cut short
        // the timeout.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            MSG msg;
            // The queue is drained before every check so that work posted to this thread's window
            // can run and produce the report being waited for.
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessage(&msg);
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_reports.size() >= n)
                    return true;
                // Each wait lasts at most 10 ms, so message pumping resumes even when no report
                // arrives; spurious wakeups only lead to another check.
                m_changed.wait_for(lock, std::chrono::milliseconds(10));
                if (m_reports.size() >= n)
                    return true;
            }
        }
        return false;
    }
    // The reference stays valid after the lock is released and while the vector grows, because
    // each record lives in its own unique_ptr; it dangles after Clear. An index past the end
    // throws std::out_of_range.
    Received& At(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return *m_reports.at(i);
    }
    // Only the records are dropped; the entered and refused counters keep counting.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
    }
    void SetRefuse(bool refuse)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refuse = refuse;
    }
    // Clearing the flag wakes every OnNotify blocked in its wait.
    void SetBlock(bool block)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_block = block;
        m_changed.notify_all();
    }
    // m_entered counts every call of the single-item OnNotify, including blocked and refused ones,
    // and is never reset, so n is a running total for the test.
    bool WaitEntered(int n, int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_entered >= n; });
    }
    int Refused()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_refused;
    }

    std::function<void()> onReport;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Received>> m_reports;
    bool m_refuse = false;
    bool m_block = false;
    int m_entered = 0;
    int m_refused = 0;
};

// Counts account-change callbacks and keeps a copy of the last account passed in.
class RecordingWatcher : public MAccountWacher {
public:
    void OnAccountChanged(CMAAccount* account) override
    {
        ++calls;
        last = *account;
    }
    int calls = 0;
    CMAAccount last;
};

// The adapter with its protected parts reachable, and a submission failure that
// does not end the test process.
class TestAdapter : public CMapiImpl {
public:
    using CMapiImpl::CMapiImpl;
    using CMapiImpl::DownloadsDBLoad;
    using CMapiImpl::DownloadsDBSave;
    using CMapiImpl::m_TZIndex;
    using CMapiImpl::m_TimeZone;
    using CMapiImpl::m_MeetingQueue;
    // Counts restart requests instead of running the base adapter's restart.
    void SelfRestart() override { ++selfRestarts; }
    int selfRestarts = 0;
};

constexpr uint64_t kAccountLocal = 4000000001ull;  // above 2^31: printed unsigned

inline CMAAccount MakeAccount()
{
    CMAAccount a;
    a.SetType(MA_ACCOUNT_TYPE_OTHER_MAIL);
    a.SetLocal(kAccountLocal);
    a.SetUser(u"user");
    a.SetIncUser(u"kavro.user@example.com");
    a.SetEmail(u"Kavro.User@Example.com");
    // One flag per folder type, in the order of FOLDER_TYPE.
    int flags[FOLDER_TYPE_COUNT] = {0, 1, 1, 1, 1, 0, 1, 1, 0, 1, 0};
    a.SetFolderTypesToSync(flags);
    CMASyncRules rules;
    rules.m_nMaxAttachSize = 1048576;
    rules.m_nAttachSize = 1048576;
    // The same attachment limits apply to every folder type.
    for (unsigned t = 0; t < FOLDER_TYPE_COUNT; ++t)
        a.SetRulesForFolderType(static_cast<FOLDER_TYPE>(t), rules);
    return a;
}

// Fields that are not set, such as milliseconds and the day of the week, stay zero.
inline SYSTEMTIME Date(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0)
{
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    return st;
}

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory name combines the process id and the test name, so concurrent test
        // processes and the tests within one run never share files.
        m_root = std::filesystem::temp_directory_path() /
                 ("kavro-adapter-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left from an earlier run that had the same process id and test name
        // before the data directory is created.
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root / "data");
        SetDeviceRoot(m_root.string());
        // Faults are cleared before each test so that one injected by an earlier test cannot
        // affect this one.
        ClearMapiFaults();
        ClearPoomFaults();
        m_account = MakeAccount();
    }
    void TearDown() override
    {
        // The adapter is destroyed first, while the device root and directory it uses still exist;
        // the removal passes an error_code so a failure does not throw out of TearDown.
        Destroy();
        ClearMapiFaults();
        ClearPoomFaults();
        SetDeviceRoot("");
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    std::u16string DataPath() const
    {
        const std::string s = (m_root / "data").string();
        // Each byte is widened on its own, which gives the right UTF-16 text only for ASCII paths.
        return std::u16string(s.begin(), s.end());
    }
    // Creates and initialises the adapter; the sink is attached on success.
    MSG_INTERFACE_RET_CODE Start(CMAAccount* account = nullptr, bool attachSink = true)
    {
        m_adapter = std::make_unique<TestAdapter>(&m_logger, &m_watcher, DataPath().c_str());
        // The local string keeps the text alive while Init reads the CRMString built from it.
        const std::u16string data = DataPath();
        const MSG_INTERFACE_RET_CODE r =
            m_adapter->Init(CRMString(data.c_str()), account ? account : &m_account);
        // Reports sent during Init are not recorded, because the sink is attached only after Init
        // succeeds and only when the caller asks for it.
        if (r == MSG_INTERFACE_RET_OK && attachSink)
            m_adapter->SetEventSink(&m_sink);
        return r;
    }
    void Destroy()
    {
        // Detaches the sink so the adapter no longer refers to m_sink, the reverse of Start.
        if (m_adapter)
            m_adapter->SetEventSink(nullptr);
        m_adapter.reset();
    }

    uint64_t FolderId(mapi_TFolderType kind) { return m_adapter->FolderIdOfKind(kind); }

    // A CommandAdd of `mail` into the folder `folderId`; the new descriptor in *added.
    MSG_INTERFACE_RET_CODE AddMail(const CMail& mail, uint64_t folderId, std::unique_ptr<CDBFTItem>* added = nullptr)
    {
        CDBFTItem original;
        original.Descr.Type = ITEM_TYPE_MAIL;
        original.Descr.Parent = folderId;
        CDBFTItem* item = &original;
        const MSG_INTERFACE_RET_CODE r = m_adapter->CommandAdd(item, &mail);
        // CommandAdd may replace the pointer with a new descriptor for the added item; when it
        // does, this helper owns it and either hands it to the caller or deletes it.
        if (item != &original) {
            if (added)
                added->reset(item);
            else
                delete item;
        }
        return r;
    }

    std::unique_ptr<CMail> ReadMail(const CDBFTItem& descriptor, int flags = 0)
    {
        CItemBase* out = nullptr;
        const MSG_INTERFACE_RET_CODE r = m_adapter->GetItem(&descriptor, &out, flags);
        EXPECT_EQ(r, MSG_INTERFACE_RET_OK);
        // Null when GetItem gives nothing or the item is not a CMail.
        return std::unique_ptr<CMail>(dynamic_cast<CMail*>(out));
    }

    // Every descriptor GetChildrenDB gives for `parent` (owned).
    std::vector<std::unique_ptr<CDBFTItem>> Children(const CDBFTItem& parent, MSG_INTERFACE_RET_CODE* result = nullptr)
    {
        CRMArray<CDBFTItem*, CDBFTItem*&> children;
        const MSG_INTERFACE_RET_CODE r = m_adapter->GetChildrenDB(&parent, children);
        if (result)
            *result = r;
        std::vector<std::unique_ptr<CDBFTItem>> out;
        for (int i = 0; i < children.GetSize(); ++i) {
            // Only the descriptors are kept: each content object is deleted and its pointer
            // cleared before the vector takes ownership.
            delete children[i]->m_pItem;
            children[i]->m_pItem = nullptr;
            out.emplace_back(children[i]);
        }
        return out;
    }
    std::vector<std::unique_ptr<CDBFTItem>> FolderChildren(uint64_t folderId, MSG_INTERFACE_RET_CODE* result = nullptr)
    {
        CDBFTItem parent;
        // A folder descriptor whose Local is the folder id stands as the parent.
        parent.Descr.Type = ITEM_TYPE_FOLDER;
        parent.Descr.Local = folderId;
        return Children(parent, result);
    }

    std::filesystem::path m_root;
    DbgLogger m_logger{-1};
    RecordingWatcher m_watcher;
    RecordingSink m_sink;
    CMAAccount m_account;
    // Declared last so it is destroyed before the logger, watcher and sink whose addresses it
    // holds.
    std::unique_ptr<TestAdapter> m_adapter;
};

inline CMail SampleMail()
{
    CMail m;
    // The three dates differ, so a test can tell which one a conversion used.
    m.SetCreationDate(Date(2026, 3, 1, 8, 0, 0));
    m.SetDeliveryDate(Date(2026, 3, 1, 9, 30, 15));
    m.SetSendDate(Date(2026, 3, 1, 9, 30, 0));
    m.SetFrom(u"\"Ann Sender\" <ann@example.com>");
    m.SetSubject(u"Quarterly figures");
    m.SetBody(u"Hello,\r\nthe figures are attached.\r\n");
    CStringArray to;
    CRMString bob(u"\"Bob\" <bob@example.com>");
    to.Add(bob);
    m.SetTo(to);
    return m;
}

}  // namespace adaptertest
