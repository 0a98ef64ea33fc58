// The dispatcher's threading rules with real runners: engines wake at once when
// there is work; accounts come and go and the dispatcher is destroyed while
// engines step and report and notifier threads send items and requests. A
// deadlock fails the test (a watchdog aborts) instead of hanging; every attached
// item is deleted exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "EngineFakes.h"
#include "kavrolib/Ntw/src/NtwImpl.h"
#include "tests/kavrolib/FakeSyncServer.h"

using namespace enginetest;

namespace {

using Clock = std::chrono::steady_clock;

// Aborts the process when the scope is not left within `seconds`.
class Watchdog {
public:
    Watchdog(int seconds, const char* what) : m_thread([this, seconds, what] {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; })) {
            std::fprintf(stderr, "deadlock: %s did not finish within %d s\n", what, seconds);
            std::abort();
        }
    })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

class EngineThreadsTest : public EngineHarness {
protected:
    bool UseVirtualClock() const override { return false; }
    void SetUp() override
    {
        EngineHarness::SetUp();
        pm.manual = false;
    }
    // Waits up to 5 s for `pred`.
    template <typename Pred>
    static bool WaitFor(Pred pred)
    {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pred();
    }
};

// An engine waiting a long time (a connected engine after a synchronisation waits
// 15 s; here the folder tree asks for no-peer and the test makes it 60 s) runs
// again at once when a change is queued or a request arrives.
TEST_F(EngineThreadsTest, QueuedWorkWakesTheRunner)
{
    std::atomic<int> works{0};
    ASSERT_EQ(Start({1}, [&](FakeFolderTree& t) {
                  t.Account();
                  t.phase = 2;
                  t.onWork = [&] { ++works; };
              }),
              0);
    Watchdog dog(60, "wake test");
    ASSERT_TRUE(WaitFor([&] { return works.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int before = works.load();
    // Nothing due for 15 s: no step happens on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(works.load(), before);

    auto* item = MakeDescr(ITEM_TYPE_MAIL, 10, 1, 3);
    item->m_pItem = new CountedItem();
    EXPECT_EQ(dispatcher->OnNotify(item), MSG_INTERFACE_RET_OK);
    EXPECT_TRUE(WaitFor([&] { return works.load() > before; })) << "a queued change steps the engine";

    const int before2 = works.load();
    _SNotifyData ack;
    ack.kind = NOTIFY_KIND_WIPE_DONE;
    EXPECT_EQ(dispatcher->OnNotify(MakeDescr(ITEM_TYPE_ACCOUNT, 1), ack), MSG_INTERFACE_RET_OK);
    EXPECT_TRUE(WaitFor([&] { return works.load() > before2; })) << "a PD request steps the engine";

    // The folder tree holds the runner's semaphore: a readable connection wakes it.
    FakeFolderTree* tree = FakeFolderTree::Last();
    ASSERT_NE(tree, nullptr);
    auto* waiter = static_cast<CRMSemaphore*>(tree->waiter.load());
    ASSERT_NE(waiter, nullptr);
    const int before3 = works.load();
    waiter->Unlock(1);
    EXPECT_TRUE(WaitFor([&] { return works.load() > before3; })) << "data on the connection steps the engine";
    Stop();
    EXPECT_EQ(CountedItem::alive, 0);
}

// End to end through the socket layer: the runner's semaphore, handed by the
// controller to its folder tree, is set on a logged-in transport; each block the
// fake server writes wakes the socket monitor, which releases the semaphore, and
// the engine (waiting 15 s) steps at once and reads it. The blocks come faster
// than the monitor's pause after a wake: the owner's read ends the pause, so none
// of them waits it out.
TEST_F(EngineThreadsTest, DataFromTheServerWakesTheRunnerThroughTheSocketMonitor)
{
    ntwtest::CFakeSyncServer server{ntwtest::SFakeServerOptions{}};
    ASSERT_TRUE(server.Start());
    ntwtest::CTransportSandbox box;
    box.WriteInit(server.Port());
    CNtwImpl ntw(&box.Logger(), nullptr, nullptr, box.DirW(), CRMString(), &box.Account(), nullptr);
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw.Connect(nullptr));
    ASSERT_EQ(NTW_INTERFACE_RET_OK, ntw.SendAuthHeader());
    ASSERT_EQ(NTW_INTERFACE_RET_STATUS, ntwtest::WaitGet(ntw));

    // From here on only the runner reads the transport (inside its step).
    std::mutex m;
    std::vector<ntwtest::Bytes> got;
    std::atomic<int> works{0};
    ASSERT_EQ(Start({1}, [&](FakeFolderTree& t) {
                  t.Account();
                  t.phase = 2;
                  t.onWork = [&] {
                      unsigned char* data = nullptr;
                      DWORD length = 0;
                      while (ntw.GetMessage(data, length) == NTW_INTERFACE_RET_OK) {
                          {
                              std::lock_guard<std::mutex> lock(m);
                              got.emplace_back(data, data + length);
                          }
                          (void)ntw.ReleaseMessage();
                      }
                      ++works;
                  };
              }),
              0);
    // The engines go before the transport and the server they use, also when an
    // assertion ends the test early.
    struct AtExit {
        std::function<void()> f;
        ~AtExit() { f(); }
    } stopEngines{[this, &ntw] {
        ntw.SetReadableWaiter(nullptr);  // the semaphore goes with its runner
        if (dispatcher) Stop();
    }};
    Watchdog dog(60, "socket wake test");
    ASSERT_TRUE(WaitFor([&] { return works.load() >= 1; }));
    FakeFolderTree* tree = FakeFolderTree::Last();
    ASSERT_NE(tree, nullptr);
    ASSERT_NE(tree->waiter.load(), nullptr) << "the controller handed its semaphore to the folder tree";
    ntw.SetReadableWaiter(tree->waiter.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto received = [&] {
        std::lock_guard<std::mutex> lock(m);
        return got.size();
    };
    for (size_t i = 0; i < 4; ++i) {
        const ntwtest::Bytes block(200 + i, static_cast<unsigned char>(0x40 + i));
        const auto sent = Clock::now();
        server.CueData(block);
        ASSERT_TRUE(WaitFor([&] { return received() > i; })) << "block " << i << " stepped the engine";
        EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(got[i], block);
    }
}

TEST_F(EngineThreadsTest, AccountsComeAndGoWhileEnginesWorkAndNotifiersSend)
{
    std::atomic<int> created{0};
    std::atomic<bool> running{true};
    std::atomic<uint64_t> workSteps{0};
    auto makeItem = [&](uint64_t local) {
        auto* item = MakeDescr(ITEM_TYPE_MAIL, local, 1 + local % 3, 100);
        item->m_pItem = new CountedItem();
        ++created;
        return item;
    };
    ASSERT_EQ(Start({1, 2, 3}, [&](FakeFolderTree& t) {
                  t.Account();
                  t.phase = 1;
                  t.isOwn = [](CDBFTItem* item) { return item->Descr.Local % 2 == 0; };
                  t.onWork = [&] {
                      // An engine calls the dispatcher from inside its step, and
                      // reports through the relay now and then.
                      const uint64_t n = ++workSteps;
                      if (n % 3 == 0 && dispatcher)
                          dispatcher->OnNotify(makeItem(n));
                  };
                  for (int i = 0; i < 50; ++i)
                      t.workResults.push_back({i % 7 == 3 ? FT_RET_ITEM_REJECTED : FT_RET_OK, 1});
              }),
              0);
    Watchdog dog(120, "stress test");

    std::vector<std::thread> notifiers;
    for (int n = 0; n < 4; ++n) {
        notifiers.emplace_back([&, n] {
            std::mt19937 rng(1234 + n);
            while (running.load()) {
                switch (rng() % 5) {
                case 0:
                case 1:
                    dispatcher->OnNotify(makeItem(rng() % 64));
                    break;
                case 2: {
                    _SNotifyData d;
                    d.kind = static_cast<int32_t>(rng() % 3);
                    d.text = CRMString("pw");
                    dispatcher->OnNotify(MakeDescr(ITEM_TYPE_ACCOUNT, 1 + rng() % 6), d);
                    break;
                }
                case 3:
                    dispatcher->SetMode(static_cast<int>(rng() % 2));
                    break;
                default: {
                    CDBFTItem account;
                    account.Descr.Local = 1 + rng() % 6;
                    dispatcher->ResetStatistics(&account);
                    SYSTEMTIME t;
                    dispatcher->GetLastStatisticsResetTime(&account, t);
                    break;
                }
                }
                std::this_thread::yield();
            }
        });
    }

    // The account list changes from this thread (the adapter's notifications).
    std::mt19937 rng(99);
    const auto end = Clock::now() + std::chrono::milliseconds(1500);
    int changes = 0;
    while (Clock::now() < end) {
        const uint64_t local = 1 + rng() % 6;
        const uint32_t state = 1 + rng() % 3;
        list.NotifyFromOwnThread(MakeDescr(ITEM_TYPE_ACCOUNT, local, state));
        ++changes;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(changes, 50);
    EXPECT_GT(workSteps.load(), 10u);

    // Destroy while the notifiers still send.
    EXPECT_EQ(dispatcher->Destroy(), 0);
    EXPECT_EQ(dispatcher->GetEngineCount(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running = false;
    for (auto& t : notifiers)
        t.join();
    Stop();
    EXPECT_EQ(CountedItem::alive, 0) << "every attached item deleted";
    EXPECT_EQ(CountedItem::destroyed.load(), created.load()) << "and each exactly once";
    EXPECT_EQ(FakeFolderTree::Count(), 0);
    EXPECT_EQ(FakeFolderTree::s_wrongThreadTotal, 0) << "runner operations came only from the runner";
}

}  // namespace
