// Synchronisation objects: Lock results and recorded errors across every object
// kind, multi-lock slot reporting, the mutex guard and the critical section.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Common/RMSync.h"
#include "Common/RMThread.h"

namespace {

// Builds the packed code that RMGetLastError must return for a sync error with the given component
// and code.
LONG Packed(DWORD component, WORD code)
{
    return CRMObject::PackError(RM_SYNC_ERROR_AREA, component, code);
}

// Runs fn on a new CRMThread, waits for the thread to end and returns fn's result. The infinite
// wait keeps box alive for as long as the thread uses it. The state goes through void* because
// only a lambda with no capture converts to a thread function.
DWORD OnOtherThread(std::function<DWORD()> fn)
{
    struct Box { std::function<DWORD()> fn; DWORD result = 0; } box{std::move(fn)};
    CRMThread t;
    EXPECT_TRUE(t.CreateThread(0, [](void* p) -> DWORD {
        auto* b = static_cast<Box*>(p);
        b->result = b->fn();
        return 0;
    }, &box, 0));
    EXPECT_EQ(t.Lock(plat::INFINITE), RM_LOCK_SIGNALLED);
    return box.result;
}

// make builds a fresh object for each test instance. Results: 0 for signalled, 258 for timeout,
// 128 for abandoned, 129 for failed.
struct LockCase {
    const char* name;
    std::function<std::unique_ptr<CRMSyncObject>()> make;
    DWORD first, second;  // two Lock(0) calls made on another thread
    LONG errorAfterSecond;  // packed error recorded by the second call (0: none)
};

class SyncLock : public ::testing::TestWithParam<LockCase> {};

// Both locks run on another thread, so a mutex that MutexOwnedByMain made on the test thread
// counts as owned elsewhere.
TEST_P(SyncLock, ResultsAndRecordedError)
{
    const LockCase& c = GetParam();
    auto obj = c.make();
    DWORD first = 0, second = 0;
    LONG err = 0;
    OnOtherThread([&] {
        first = obj->Lock(0);
        second = obj->Lock(0);
        // The error is read only after a failed second Lock; a success records 0.
        err = second == RM_LOCK_SIGNALLED ? 0 : obj->RMGetLastError();
        // One Unlock for each Lock that took the mutex, including an abandoned one, which also
        // hands over ownership.
        if (obj->GetType() == RM_SYNC_MUTEX) {
            if (first == RM_LOCK_SIGNALLED || first == RM_LOCK_ABANDONED)
                obj->Unlock(1, nullptr);
            if (second == RM_LOCK_SIGNALLED)
                obj->Unlock(1, nullptr);
        }
        return 0;
    });
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(err, c.errorAfterSecond);
}

// Wraps a factory that returns a raw pointer into one that returns a unique_ptr, as the table's
// make field expects.
template <typename F>
std::function<std::unique_ptr<CRMSyncObject>()> Make(F f)
{
    return [f] { return std::unique_ptr<CRMSyncObject>(f()); };
}

CRMSyncObject* Event(bool manual, bool state)
{
    auto* e = new CRMEvent;
    e->Create(manual, state);
    return e;
}

CRMSyncObject* Semaphore(LONG initial)
{
    auto* s = new CRMSemaphore;
    s->Create(initial, 10);
    return s;
}

// Create(true) makes the calling thread the owner. make runs on the test thread, so the thread in
// ResultsAndRecordedError does not own the mutex.
CRMSyncObject* MutexOwnedByMain()
{
    auto* m = new CRMMutex;
    m->Create(true);
    return m;
}

// The helper thread ends while it still holds the lock, so the next Lock reports abandonment (128)
// and takes ownership. The second Lock then succeeds by re-entry.
CRMSyncObject* AbandonedMutex()
{
    auto* m = new CRMMutex;
    m->Create(false);
    OnOtherThread([m] { return m->Lock(0); });  // that thread ends holding it
    return m;
}

// Waits for the thread to end, so the object stays signalled for both Locks.
CRMSyncObject* FinishedThread()
{
    auto* t = new CRMThread;
    t->CreateThread(0, [](void*) -> DWORD { return 0; }, nullptr, 0);
    t->Lock(plat::INFINITE);
    return t;
}

// Component 10 is the one Lock records against; code 16 goes with a timeout and code 18 with an
// object that was never created.
const LockCase kLockCases[] = {
    {"ManualEventSignalled", Make([] { return Event(true, true); }), 0, 0, 0},
    {"AutoEventSignalledOnce", Make([] { return Event(false, true); }), 0, 258, Packed(10, 16)},
    {"EventNotSignalled", Make([] { return Event(true, false); }), 258, 258, Packed(10, 16)},
    {"SemaphoreOneUnit", Make([] { return Semaphore(1); }), 0, 258, Packed(10, 16)},
    {"SemaphoreEmpty", Make([] { return Semaphore(0); }), 258, 258, Packed(10, 16)},
    {"MutexFree", Make([] { auto* m = new CRMMutex; m->Create(false); return m; }), 0, 0, 0},
    {"MutexOwnedElsewhere", Make(MutexOwnedByMain), 258, 258, Packed(10, 16)},
    {"MutexAbandoned", Make(AbandonedMutex), 128, 0, 0},
    {"ThreadEnded", Make(FinishedThread), 0, 0, 0},
    {"EventNeverCreated", Make([] { return new CRMEvent; }), 129, 129, Packed(10, 18)},
    {"MutexNeverCreated", Make([] { return new CRMMutex; }), 129, 129, Packed(10, 18)},
};

INSTANTIATE_TEST_SUITE_P(RMSync, SyncLock, ::testing::ValuesIn(kLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Types are fixed by class and readable before Create. A semaphore never reports manual reset.
TEST(RMSync, TypesAndManualFlag)
{
    CRMEvent manual, automatic;
    manual.Create(true, false);
    automatic.Create(false, false);
    CRMSemaphore sem;
    CRMMutex mutex;
    CRMCriticalSection cs;
    CRMThread thread;
    EXPECT_TRUE(manual.IsMannual());
    EXPECT_FALSE(automatic.IsMannual());
    EXPECT_FALSE(sem.IsMannual());
    EXPECT_EQ(manual.GetType(), RM_SYNC_EVENT);
    EXPECT_EQ(sem.GetType(), RM_SYNC_SEMAPHORE);
    EXPECT_EQ(mutex.GetType(), RM_SYNC_MUTEX);
    EXPECT_EQ(thread.GetType(), RM_SYNC_THREAD);
    EXPECT_EQ(cs.GetType(), RM_SYNC_CRITICAL_SECTION);
}

TEST(RMSync, IsSignalConsumesAutoResetEvent)
{
    CRMEvent e;
    ASSERT_TRUE(e.Create(false, false));
    EXPECT_FALSE(e.IsSignal());
    EXPECT_TRUE(e.Set());
    EXPECT_TRUE(e.IsSignal());
    EXPECT_FALSE(e.IsSignal()) << "the first IsSignal consumed the signal";
}

TEST(RMSync, BaseUnlockIsUnsupported)
{
    CRMEvent e;
    e.Create(true, true);
    // An event has no Unlock of its own, so it gets the failed result and error code 18.
    EXPECT_EQ(e.Unlock(1, nullptr), 129);
    EXPECT_EQ(e.RMGetLastError(), Packed(10, 18));
}

// Created with 1 unit and a maximum of 3. Unlock(2) raises the count to 3 and reports the earlier
// count, 1. One more unit would make 4, above the maximum, so it fails with (1, 14). Create(4, 3)
// asks for an initial count above the maximum.
TEST(RMSync, SemaphoreUnlockAndReset)
{
    CRMSemaphore s;
    ASSERT_TRUE(s.Create(1, 3));
    LONG prev = -1;
    EXPECT_EQ(s.Unlock(2, &prev), 0);
    EXPECT_EQ(prev, 1);
    EXPECT_EQ(s.Unlock(1, &prev), 1) << "past the maximum";
    EXPECT_EQ(s.RMGetLastError(), Packed(1, 14));
    EXPECT_TRUE(s.Reset());
    EXPECT_EQ(s.Lock(0), RM_LOCK_TIMEOUT) << "Reset drained every unit";
    EXPECT_FALSE(s.Create(4, 3));
    EXPECT_EQ(s.RMGetLastError(), Packed(1, 12));
    EXPECT_EQ(s.Lock(0), RM_LOCK_FAILED) << "a failed Create leaves no object";
}

TEST(RMSync, EventSetOnMissingObjectRecordsError)
{
    CRMEvent e;
    EXPECT_FALSE(e.Set());
    // Set and Reset on an event that was never created record different codes, 20 and 19.
    EXPECT_EQ(e.RMGetLastError(), Packed(2, 20));
    EXPECT_FALSE(e.Reset());
    EXPECT_EQ(e.RMGetLastError(), Packed(2, 19));
}

TEST(RMSync, MutexUnlockByNonOwnerFails)
{
    CRMMutex m;
    ASSERT_TRUE(m.Create(false));
    // The mutex is free, so this thread holds nothing to release and Unlock fails with (6, 14).
    EXPECT_EQ(m.Unlock(1, nullptr), 1);
    EXPECT_EQ(m.RMGetLastError(), Packed(6, 14));
}

// Each case runs the Set calls in order, then successive Lock(0) calls, and checks every result.
struct SlotCase {
    const char* name;
    bool semaphore;
    bool manual;
    std::vector<LONG> sets;        // Set(slot) calls, in order
    std::vector<bool> setResults;  // their results
    std::vector<DWORD> locks;      // results of successive Lock(0)
};

class MultiLockSlots : public ::testing::TestWithParam<SlotCase> {};

// Lock returns slot+1 for the lowest marked slot, 0 when signalled with no slot, and 258 on
// timeout. For example, a manual event after Set(2) and Set(0) gives 1, then 3, then 0.
TEST_P(MultiLockSlots, ReportsLowestMarkedSlot)
{
    const SlotCase& c = GetParam();
    CRMEventMultiLock ev;
    CRMSemaphoreMultiLock sem;
    // The semaphore has 3 slots, starts at 0 units and allows at most 10; each Set adds one unit.
    if (c.semaphore)
        ASSERT_TRUE(sem.Create(3, 0, 10));
    else
        ASSERT_TRUE(ev.Create(3, c.manual, false));
    for (size_t i = 0; i < c.sets.size(); ++i) {
        bool r = c.semaphore ? sem.Set(c.sets[i]) : ev.Set(c.sets[i]);
        EXPECT_EQ(r, c.setResults[i]) << "Set(" << c.sets[i] << ")";
    }
    for (size_t i = 0; i < c.locks.size(); ++i) {
        DWORD r = c.semaphore ? sem.Lock(0) : ev.Lock(0);
        EXPECT_EQ(r, c.locks[i]) << "Lock #" << i;
    }
}

const SlotCase kSlotCases[] = {
    {"AutoEventSlot2", false, false, {2}, {true}, {3, 258}},
    {"ManualEventSlot2ThenNoSlot", false, true, {2}, {true}, {3, 0}},
    {"SlotPastCountSignalsNothing", false, false, {3}, {false}, {258}},
    {"NegativeSlotRejected", false, false, {-2}, {false}, {258}},
    {"NoSlotOnlySignals", false, false, {-1}, {true}, {0, 258}},
    {"ManualEventLowestFirst", false, true, {2, 0}, {true, true}, {1, 3, 0}},
    {"SemaphoreOneUnitPerSet", true, false, {1, 0}, {true, true}, {1, 2, 258}},
    {"SemaphorePastCount", true, false, {3}, {false}, {258}},
};

INSTANTIATE_TEST_SUITE_P(RMSync, MultiLockSlots, ::testing::ValuesIn(kSlotCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reset(slot) clears only that slot; Reset(-1) clears the whole event, or drains a semaphore. A
// slot equal to the count is out of range and fails.
TEST(RMSync, MultiLockResetClearsSlotOrObject)
{
    CRMEventMultiLock ev;
    ASSERT_TRUE(ev.Create(3, true, false));
    ev.Set(1);
    EXPECT_TRUE(ev.Reset(1));
    EXPECT_EQ(ev.Lock(0), 0u) << "event still set, slot cleared";
    EXPECT_TRUE(ev.Reset(-1));
    EXPECT_EQ(ev.Lock(0), RM_LOCK_TIMEOUT);
    EXPECT_FALSE(ev.Reset(3));

    CRMSemaphoreMultiLock sem;
    ASSERT_TRUE(sem.Create(2, 0, 10));
    sem.Set(0);
    sem.Set(1);
    EXPECT_TRUE(sem.Reset(-1));
    EXPECT_EQ(sem.Lock(0), RM_LOCK_TIMEOUT) << "drained";

    CRMEventMultiLock none;
    ASSERT_TRUE(none.Create(0, false, false));
    EXPECT_FALSE(none.Set(0));
    EXPECT_EQ(none.GetSlotCount(), 0);
}

TEST(RMSync, GuardHoldsOnlyWhenLocked)
{
    CRMMutex m;
    ASSERT_TRUE(m.Create(false));
    {
        // Timeout 0: a free mutex is taken at once.
        CRMGuardMutex g(m, 0);
        EXPECT_TRUE(g.GetLockFlag());
        // The guard holds the mutex for the whole scope, so another thread times out.
        EXPECT_EQ(OnOtherThread([&] { return m.Lock(0); }), RM_LOCK_TIMEOUT);
    }
    EXPECT_EQ(OnOtherThread([&] {
        DWORD r = m.Lock(0);
        m.Unlock(1, nullptr);
        return r;
    }), RM_LOCK_SIGNALLED) << "the guard released the mutex";

    CRMMutex held;
    ASSERT_TRUE(held.Create(true));  // owned by this thread
    OnOtherThread([&] {
        {
            // The mutex is owned by the test thread, so the guard cannot take it here, and its
            // destructor must release nothing.
            CRMGuardMutex g(held, 0);
            EXPECT_FALSE(g.GetLockFlag());
        }  // must not unlock what it never held
        return 0;
    });
    // 0 means the test thread still owned the mutex and has released it.
    EXPECT_EQ(held.Unlock(1, nullptr), 0) << "this thread still owns it";
}

// A guard that acquires an abandoned mutex counts as locked. It must release the mutex so that
// another thread then gets a normal signalled result.
TEST(RMSync, GuardReleasesAbandonedMutexItTook)
{
    std::unique_ptr<CRMSyncObject> obj(AbandonedMutex());
    auto* m = static_cast<CRMMutex*>(obj.get());
    {
        CRMGuardMutex g(*m, 0);
        EXPECT_TRUE(g.GetLockFlag());
    }
    EXPECT_EQ(OnOtherThread([&] {
        DWORD r = m->Lock(0);
        if (r == RM_LOCK_SIGNALLED)
            m->Unlock(1, nullptr);
        return r;
    }), RM_LOCK_SIGNALLED);
}

TEST(RMSync, CriticalSectionIsReentrantAndExclusive)
{
    CRMCriticalSection cs;
    // The owner may enter twice. It must leave twice before another thread can enter.
    EXPECT_EQ(cs.Lock(), 0u);
    EXPECT_EQ(cs.Lock(), 0u) << "re-entered by its owner";
    // TryEnterCriticalSection on another thread shows whether the section is free without
    // blocking.
    EXPECT_EQ(OnOtherThread([&] { return plat::TryEnterCriticalSection(cs.GetHandle()) ? 1u : 0u; }), 0u);
    EXPECT_EQ(cs.Unlock(), 0);
    EXPECT_EQ(cs.Unlock(), 0);
    EXPECT_EQ(OnOtherThread([&] {
        bool in = plat::TryEnterCriticalSection(cs.GetHandle());
        if (in)
            plat::LeaveCriticalSection(cs.GetHandle());
        return in ? 1u : 0u;
    }), 1u);
}

}  // namespace
