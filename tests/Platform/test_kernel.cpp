// Kernel objects: wait results of every object kind, waits on several objects,
// abandoned mutexes, threads and cooperative suspension.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Platform/LastError.h"
#include "Platform/Sync.h"
#include "Platform/Thread.h"

using namespace plat;

namespace {

// Runs fn on a platform thread and waits for it to end.
void RunOnThread(std::function<void()> fn)
{
    // The function is moved into a heap object because the thread entry only receives a void
    // pointer; the thread calls it and then deletes it, so it owns that object from the moment it
    // starts.
    auto* heap = new std::function<void()>(std::move(fn));
    // A lambda without captures converts to a plain function pointer, which is what the thread
    // entry takes; all state reaches it through the argument.
    HANDLE t = CreateThread(0, [](void* p) -> DWORD {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return 0;
    }, heap, 0, nullptr);
    // ASSERT in a void helper returns from this helper only, so the calling test goes on to its
    // own checks after a failure here.
    ASSERT_NE(t, nullptr);
    // The INFINITE wait makes the helper synchronous: references captured by fn stay valid while
    // it runs, and the caller reads anything fn wrote only after the thread has ended.
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
}

// One row of the parameterised table. make runs on the main thread, so a mutex created owned
// belongs to the main thread, while both waits are made from a second thread.
struct WaitCase {
    const char* name;
    std::function<HANDLE()> make;   // creates the object in the state to test
    DWORD first;                    // result of the first Wait(0) from another thread
    DWORD second;                   // result of a second Wait(0) from that thread
};

// An empty fixture; it exists only so TEST_P and INSTANTIATE_TEST_SUITE_P can bind WaitCase rows.
class WaitResults : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitResults, FirstAndSecondWaitFromAnotherThread)
{
    const WaitCase& c = GetParam();
    // Created on the main thread, so MutexOwnedByMain is owned here and the worker's waits time
    // out.
    HANDLE h = c.make();
    ASSERT_NE(h, nullptr);
    DWORD first = 1, second = 1;
    RunOnThread([&] {
        // Two zero-timeout waits from the same thread tell a consuming object (auto-reset event,
        // one-unit semaphore) from a level one, and show a mutex taken twice by one owner.
        first = WaitForSingleObject(h, 0);
        second = WaitForSingleObject(h, 0);
        // A mutex this thread took is given up again, so it is not abandoned.
        if (first == WAIT_OBJECT_0 || first == WAIT_ABANDONED_0) {
            // For events, semaphores and threads whose first wait succeeds ReleaseMutex is called
            // as well and its result is ignored; for a mutex, each successful wait is matched by
            // one release.
            ReleaseMutex(h);
            if (second == WAIT_OBJECT_0)
                ReleaseMutex(h);
        }
    });
    // Checked only after RunOnThread has joined the worker, so both results are final.
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    CloseHandle(h);
}

// The worker takes the free mutex and ends without releasing it, leaving it abandoned. The next
// waiter gets WAIT_ABANDONED_0 once and then owns it, so in the MutexAbandoned row its second wait
// is a recursive take that returns WAIT_OBJECT_0.
HANDLE AbandonedMutex()
{
    HANDLE m = CreateMutex(false, nullptr);
    RunOnThread([m] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); });  // ends holding it
    return m;
}

// The thread is waited on before the handle is returned, so the table row sees a thread that has
// already ended; its exit code 7 is not checked here.
HANDLE FinishedThread()
{
    HANDLE t = CreateThread(0, [](void*) -> DWORD { return 7; }, nullptr, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    return t;
}

// Creation arguments are CreateEvent(manualReset, initiallySet, name), CreateSemaphore(initial,
// maximum, name) and CreateMutex(initiallyOwned, name). For example SemaphoreTwoUnits starts with
// 2 units, so each of the two waits takes one and both succeed, while SemaphoreOneUnit is empty
// after the first.
const WaitCase kWaitCases[] = {
    {"ManualEventSet", [] { return CreateEvent(true, true, nullptr); }, WAIT_OBJECT_0, WAIT_OBJECT_0},
    {"ManualEventUnset", [] { return CreateEvent(true, false, nullptr); }, WAIT_TIMEOUT, WAIT_TIMEOUT},
    {"AutoEventSetIsConsumed", [] { return CreateEvent(false, true, nullptr); }, WAIT_OBJECT_0, WAIT_TIMEOUT},
    {"AutoEventUnset", [] { return CreateEvent(false, false, nullptr); }, WAIT_TIMEOUT, WAIT_TIMEOUT},
    {"SemaphoreOneUnit", [] { return CreateSemaphore(1, 5, nullptr); }, WAIT_OBJECT_0, WAIT_TIMEOUT},
    {"SemaphoreTwoUnits", [] { return CreateSemaphore(2, 5, nullptr); }, WAIT_OBJECT_0, WAIT_OBJECT_0},
    {"SemaphoreEmpty", [] { return CreateSemaphore(0, 5, nullptr); }, WAIT_TIMEOUT, WAIT_TIMEOUT},
    {"MutexFreeIsRecursive", [] { return CreateMutex(false, nullptr); }, WAIT_OBJECT_0, WAIT_OBJECT_0},
    {"MutexOwnedByMain", [] { return CreateMutex(true, nullptr); }, WAIT_TIMEOUT, WAIT_TIMEOUT},
    {"MutexAbandoned", AbandonedMutex, WAIT_ABANDONED_0, WAIT_OBJECT_0},
    {"ThreadFinished", FinishedThread, WAIT_OBJECT_0, WAIT_OBJECT_0},
};

// Each row's name becomes the test name suffix, so the names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Kernel, WaitResults, ::testing::ValuesIn(kWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelWait, OwnedMutexReleasedByMainCanBeTakenAgain)
{
    // Created owned by the main thread with a count of 1; the following wait raises it to 2.
    HANDLE m = CreateMutex(true, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion 2
    // One release of the two takes the count back to 1, so the main thread still owns it.
    EXPECT_TRUE(ReleaseMutex(m));
    DWORD other = 0;
    RunOnThread([&] { other = WaitForSingleObject(m, 0); });
    EXPECT_EQ(other, WAIT_TIMEOUT) << "one release of two must keep ownership";
    // The second release takes the count to 0 and frees the mutex; a third release fails because
    // the main thread no longer owns it.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER_CODE);
    // The mutex is free now; the worker takes it and releases it before ending so that it is not
    // left abandoned.
    RunOnThread([&] {
        other = WaitForSingleObject(m, 0);
        ReleaseMutex(m);
    });
    EXPECT_EQ(other, WAIT_OBJECT_0);
    CloseHandle(m);
}

TEST(KernelWait, TimedWaitEndsWhenSignalledFromAnotherThread)
{
    HANDLE e = CreateEvent(false, false, nullptr);
    // The setter may run before or after the main thread starts waiting; either way the wait
    // succeeds, since an auto-reset event stays set until a wait consumes it.
    HANDLE setter = CreateThread(0, [](void* p) -> DWORD {
        SetEvent(static_cast<HANDLE>(p));
        return 0;
    }, e, 0, nullptr);
    // The 60000 ms bound turns a lost signal into a failure instead of a hang.
    EXPECT_EQ(WaitForSingleObject(e, 60000), WAIT_OBJECT_0);
    // The setter is joined before its handle is closed.
    WaitForSingleObject(setter, INFINITE);
    CloseHandle(setter);
    CloseHandle(e);
}

TEST(KernelWait, TimeoutWithoutSignal)
{
    HANDLE e = CreateEvent(true, false, nullptr);
    // A manual-reset event that nobody sets must make a 20 ms wait time out.
    EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(KernelWait, InvalidHandlesFail)
{
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    // A critical section handle is not a waitable object; the wait is expected to fail and to set
    // ERROR_INVALID_HANDLE_CODE.
    HANDLE cs = CreateCriticalSection();
    EXPECT_EQ(WaitForSingleObject(cs, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE_CODE);
    HANDLE sem = CreateSemaphore(0, 1, nullptr);
    EXPECT_FALSE(SetEvent(sem)) << "a semaphore is not an event";
    EXPECT_FALSE(CloseHandle(nullptr));
    CloseHandle(sem);
    CloseHandle(cs);
}

struct MultiCase {
    const char* name;
    // The initial state of each auto-reset event; one event is created per entry.
    std::vector<bool> signalled;  // events, auto-reset
    bool waitAll;
    DWORD result;
    // Read through zero-timeout single waits, which consume a set auto-reset event, so each event
    // is probed only once.
    std::vector<bool> after;  // state of each event after the wait
};

class MultiWait : public ::testing::TestWithParam<MultiCase> {};

TEST_P(MultiWait, ReportsAndConsumesTheRightObjects)
{
    const MultiCase& c = GetParam();
    std::vector<HANDLE> h;
    for (bool s : c.signalled)
        h.push_back(CreateEvent(false, s, nullptr));
    // A timeout of 0 makes the result depend only on the initial states.
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(h.size()), h.data(), c.waitAll, 0), c.result);
    for (size_t i = 0; i < h.size(); ++i) {
        // The probe itself consumes a set event, so it runs once per event, right before that
        // event is closed.
        EXPECT_EQ(WaitForSingleObject(h[i], 0) == WAIT_OBJECT_0, c.after[i]) << "event " << i;
        CloseHandle(h[i]);
    }
}

// Wait-any returns WAIT_OBJECT_0 plus the lowest signalled index and consumes only that event:
// {false, true, true} gives WAIT_OBJECT_0 + 1 and leaves event 2 set. Wait-all takes either every
// event or none.
const MultiCase kMultiCases[] = {
    {"AnyTakesLowestSignalled", {false, true, true}, false, WAIT_OBJECT_0 + 1, {false, false, true}},
    {"AnyNoneSignalled", {false, false}, false, WAIT_TIMEOUT, {false, false}},
    {"AllSignalledTakesAll", {true, true, true}, true, WAIT_OBJECT_0, {false, false, false}},
    {"AllPartlySignalledTakesNone", {true, false, true}, true, WAIT_TIMEOUT, {true, false, true}},
};

INSTANTIATE_TEST_SUITE_P(Kernel, MultiWait, ::testing::ValuesIn(kMultiCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelWait, AnyReportsAbandonedMutexByIndex)
{
    // An unset manual-reset event at index 0, so only the mutex at index 1 is ready, and it is
    // reported as WAIT_ABANDONED_0 + 1.
    HANDLE e = CreateEvent(true, false, nullptr);
    HANDLE m = AbandonedMutex();
    HANDLE h[] = {e, m};
    EXPECT_EQ(WaitForMultipleObjects(2, h, false, 0), WAIT_ABANDONED_0 + 1);
    EXPECT_TRUE(ReleaseMutex(m)) << "the waiter owns the abandoned mutex";
    CloseHandle(e);
    CloseHandle(m);
}

TEST(KernelWait, AllWaitsUntilLastObjectIsSignalled)
{
    // a is a manual-reset event that is already set; b is an empty semaphore with a maximum of 1,
    // so the wait-all can only end once the releaser adds a unit.
    HANDLE a = CreateEvent(true, true, nullptr);
    HANDLE b = CreateSemaphore(0, 1, nullptr);
    HANDLE h[] = {a, b};
    HANDLE releaser = CreateThread(0, [](void* p) -> DWORD {
        ReleaseSemaphore(static_cast<HANDLE>(p), 1, nullptr);
        return 0;
    }, b, 0, nullptr);
    // The wait-all takes the semaphore's unit and leaves the manual-reset event set.
    EXPECT_EQ(WaitForMultipleObjects(2, h, true, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT) << "the unit was taken by the wait";
    WaitForSingleObject(releaser, INFINITE);
    CloseHandle(releaser);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(KernelWait, MultiWaitRejectsBadArguments)
{
    HANDLE e = CreateEvent(true, true, nullptr);
    HANDLE twice[] = {e, e};
    // The same handle twice in a wait-all is refused even though the event is set.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, true, 0), WAIT_FAILED);
    // A count of 0 is refused.
    EXPECT_EQ(WaitForMultipleObjects(0, twice, false, 0), WAIT_FAILED);
    // One handle more than MAXIMUM_WAIT_OBJECTS is refused, although a wait-any on this set event
    // would otherwise succeed at once.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(many.size()), many.data(), false, 0), WAIT_FAILED);
    CloseHandle(e);
}

TEST(KernelSemaphore, ReleaseReportsPreviousAndRespectsMaximum)
{
    // Starts with 1 unit and a maximum of 3.
    HANDLE s = CreateSemaphore(1, 3, nullptr);
    LONG prev = -1;
    // 1 + 2 = 3 reaches the maximum exactly; prev reports the count before the release, 1.
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
    EXPECT_EQ(prev, 1);
    // 3 + 1 = 4 exceeds the maximum, so the call fails with ERROR_TOO_MANY_POSTS_CODE and the
    // count stays 3.
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS_CODE);
    // A release count of 0 is refused.
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    int taken = 0;
    // Draining counts the units left: 3 shows that neither failed release added any.
    while (WaitForSingleObject(s, 0) == WAIT_OBJECT_0)
        ++taken;
    EXPECT_EQ(taken, 3);
    CloseHandle(s);
}

TEST(KernelSemaphore, CreateRejectsBadCounts)
{
    // Rejected pairs: a negative initial count, an initial count above the maximum, a zero maximum
    // and a negative maximum.
    struct { LONG initial, maximum; } bad[] = {{-1, 3}, {4, 3}, {0, 0}, {0, -2}};
    for (auto b : bad) {
        EXPECT_EQ(CreateSemaphore(b.initial, b.maximum, nullptr), nullptr) << b.initial << "/" << b.maximum;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
    }
}

TEST(KernelCriticalSection, IsReentrantAndExcludesOtherThreads)
{
    HANDLE cs = CreateCriticalSection();
    EnterCriticalSection(cs);
    // The owner enters again, so the entry count is now 2.
    EXPECT_TRUE(TryEnterCriticalSection(cs)) << "the owner enters again";
    bool other = true;
    // Another thread's try fails without blocking while the main thread holds the section.
    RunOnThread([&] { other = TryEnterCriticalSection(cs); });
    EXPECT_FALSE(other);
    LeaveCriticalSection(cs);
    // Two leaves match the two entries; after only one, the other thread would still be refused.
    LeaveCriticalSection(cs);
    RunOnThread([&] {
        other = TryEnterCriticalSection(cs);
        // The worker leaves on success so the section is free when it is closed.
        if (other)
            LeaveCriticalSection(cs);
    });
    EXPECT_TRUE(other);
    CloseHandle(cs);
}

TEST(KernelThread, IdsExitCodesAndSuspendedStart)
{
    // Static because the lambda passed to CreateThread has no captures, and atomic because the
    // worker writes it while the main thread reads it.
    static std::atomic<DWORD> seenId{0};
    DWORD id = 0;
    HANDLE t = CreateThread(0, [](void*) -> DWORD {
        seenId = GetCurrentThreadId();
        return 42;
    }, nullptr, CREATE_SUSPENDED, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(t), id);
    // A 50 ms timeout and an exit code of STILL_ACTIVE show that the thread exists but has not
    // run.
    EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT) << "a suspended thread must not run";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // ResumeThread returns the previous suspend count, 1, and lets the thread start.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    // The id seen inside the thread must equal the one CreateThread returned.
    EXPECT_EQ(seenId.load(), id);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    // TerminateThread is refused with ERROR_NOT_SUPPORTED_CODE even for a thread that has already
    // ended.
    EXPECT_FALSE(TerminateThread(t, 0xFFFFFFFFu));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED_CODE);
    // Setting the priority of a thread that has ended still succeeds.
    EXPECT_TRUE(SetThreadPriority(t, 2));
    EXPECT_TRUE(CloseHandle(t));
}

TEST(KernelThread, SuspendHoldsThreadAtItsSafePoint)
{
    // Shared lives on this test's stack and reaches the thread by pointer; the thread is joined
    // before s goes out of scope.
    struct Shared {
        std::atomic<int> turns{0};
        // stop is manual-reset, so once set it is seen by both the loop test and the pacing wait.
        HANDLE stop = CreateEvent(true, false, nullptr);
        HANDLE turned = CreateEvent(false, false, nullptr);
    } s;
    HANDLE t = CreateThread(0, [](void* p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        // The loop runs until stop is set.
        while (WaitForSingleObject(s->stop, 0) == WAIT_TIMEOUT) {
            // The thread passes its safe point here; once it is suspended, the count and the event
            // that follow must stop moving.
            HonourSuspend();
            ++s->turns;
            SetEvent(s->turned);
            // A 1 ms wait on stop paces the loop and ends early once stop is set.
            WaitForSingleObject(s->stop, 1);
        }
        return 0;
    }, &s, 0, nullptr);
    // Waiting for a first turn ensures the thread is running before it is suspended.
    ASSERT_EQ(WaitForSingleObject(s.turned, 60000), WAIT_OBJECT_0);
    // SuspendThread returns the previous suspend count, 0.
    EXPECT_EQ(SuspendThread(t), 0u);
    // Let the thread reach its safe point, then its count must stay still.
    WaitForSingleObject(s.turned, 100);
    // Clearing the event after the grace period keeps a turn that began before the safe point from
    // counting as movement.
    ResetEvent(s.turned);
    int held = s.turns.load();
    EXPECT_EQ(WaitForSingleObject(s.turned, 100), WAIT_TIMEOUT);
    EXPECT_EQ(s.turns.load(), held);
    // Resuming returns the previous count, 1, and a new turn must follow.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(s.turned, 60000), WAIT_OBJECT_0);
    // stop is set before the join, so the loop ends and the join returns.
    SetEvent(s.stop);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(s.stop);
    CloseHandle(s.turned);
}

TEST(KernelThread, ClosingHandleOfRunningThreadLeavesItRunning)
{
    HANDLE go = CreateEvent(true, false, nullptr);
    HANDLE done = CreateEvent(true, false, nullptr);
    // Static because the thread's lambda has no captures; the thread reads the handles through
    // these.
    static HANDLE s_go, s_done;
    s_go = go;
    s_done = done;
    HANDLE t = CreateThread(0, [](void*) -> DWORD {
        WaitForSingleObject(s_go, INFINITE);
        SetEvent(s_done);
        return 0;
    }, nullptr, 0, nullptr);
    // The handle is closed while the thread is still blocked on go; the thread must still run and
    // set done.
    EXPECT_TRUE(CloseHandle(t));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(done, 60000), WAIT_OBJECT_0);
    CloseHandle(go);
    CloseHandle(done);
}

}  // namespace
