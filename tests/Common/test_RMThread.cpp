// Thread runners: CRMOsThread driving a counting controller, its wake-up
// semaphore and exception handling; the CThreadJob state machine.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "Common/RMThread.h"

namespace {

// Counts Execute calls and signals each one; Interval is chosen by the test.
class CountingController : public IController {
public:
    // The event is created here, before any runner can call Execute, so every Set from the worker
    // thread has a live event to signal.
    explicit CountingController(LONG interval, bool throwing = false) : m_interval(interval), m_throwing(throwing)
    {
        m_executed.Create(false, false);
    }
    // The runner hands its wake-up semaphore in through this call; the test compares the stored
    // pointer with GetWakeSemaphore, and Reset clears it so the test can see it was taken back.
    void AssignSema(CRMSemaphore* sema) override { m_sema = sema; }
    // The count is raised before the event is set, so a waiter released by the event already sees
    // the new count. The throw comes after both, so throwing runs are counted like the others.
    void Execute() override
    {
        ++m_count;
        m_executed.Set();
        if (m_throwing)
            throw std::runtime_error("step failed");
    }
    // The runner reads this value to pace its calls; the case table uses 0, 1 and plat::INFINITE.
    LONG Interval() override { return m_interval; }
    void Reset() override { m_sema = nullptr; }

    // The count is atomic because Execute runs on the runner's thread while the test thread reads
    // it.
    std::atomic<int> m_count{0};
    std::atomic<CRMSemaphore*> m_sema{nullptr};
    CRMEvent m_executed;
    LONG m_interval;
    bool m_throwing;
};

// Each row holds one runner scenario: the controller's interval, whether Execute throws, and how
// many executions to wait for.
struct RunnerCase {
    const char* name;
    LONG interval;
    bool throwing;
    int executions;  // wait for at least this many Execute calls before Release
};

class OsThreadRuns : public ::testing::TestWithParam<RunnerCase> {};

// The runner starts with one reference. An extra AddRef/Release pair must not stop it. Close must
// stop it, join it and take the semaphore back, and no Execute may follow.
TEST_P(OsThreadRuns, ExecutesUntilLastReleaseThenStops)
{
    const RunnerCase& c = GetParam();
    CountingController ctl(c.interval, c.throwing);
    CRMOsThread runner;
    // CreateThread reports success as 0, and the controller is given the semaphore before this
    // returns.
    ASSERT_EQ(runner.CreateThread(0, &ctl, nullptr, 0), 0);
    EXPECT_TRUE(runner.IsRunning());
    EXPECT_EQ(ctl.m_sema.load(), runner.GetWakeSemaphore()) << "the controller gets the wake-up semaphore";
    for (int i = 0; i < c.executions; ++i) {
        // With an infinite interval, only the first Execute comes unprompted, and each later one
        // needs one Unlock. For example, three executions take two Unlock calls.
        if (c.interval == static_cast<LONG>(plat::INFINITE) && i > 0)
            runner.GetWakeSemaphore()->Unlock(1, nullptr);
        // The 60 s bound only keeps a hung runner from stalling the suite; a signal is expected
        // far sooner.
        ASSERT_EQ(ctl.m_executed.Lock(60000), RM_LOCK_SIGNALLED) << "execution " << i;
    }
    // AddRef returning 2 shows that CreateThread left one reference held.
    EXPECT_EQ(runner.AddRef(), 2);
    EXPECT_EQ(runner.Release(), 1);
    EXPECT_TRUE(runner.IsRunning()) << "a remaining reference keeps it running";
    // Close returns 0, and afterwards the handle is null and the controller's Reset has run.
    EXPECT_EQ(runner.Close(), 0);
    EXPECT_FALSE(runner.IsRunning());
    EXPECT_EQ(runner.GetHandle(), nullptr);
    EXPECT_EQ(ctl.m_sema.load(), nullptr) << "the semaphore was taken back";
    // The count is sampled after Close, so any later rise would mean Execute ran after the stop.
    int after = ctl.m_count.load();
    EXPECT_GE(after, c.executions);
    // An Execute that ran before the stop may have left the event set; clear it so the
    // wait below can only be satisfied by an Execute after Close returned.
    ctl.m_executed.Reset();
    EXPECT_EQ(ctl.m_executed.Lock(30), RM_LOCK_TIMEOUT) << "no Execute after Release returned";
    EXPECT_EQ(ctl.m_count.load(), after);
}

// Fifty back-to-back runs exercise a tight loop. The throwing row shows that an exception from
// Execute does not end the thread, because twenty executions must still arrive.
const RunnerCase kRunnerCases[] = {
    {"BackToBack", 0, false, 50},
    {"ShortInterval", 1, false, 5},
    {"WokenBySemaphoreOnly", static_cast<LONG>(plat::INFINITE), false, 3},
    {"ThrowingExecuteKeepsRunning", 0, true, 20},
};

// Each instance is named after its row's name field, so failures show the scenario.
INSTANTIATE_TEST_SUITE_P(RMThread, OsThreadRuns, ::testing::ValuesIn(kRunnerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With a null controller the thread returns at once, so Lock on the runner signals. Release then
// drops the only reference to 0.
TEST(RMThread, RunnerWithoutControllerEndsAtOnce)
{
    CRMOsThread runner;
    ASSERT_EQ(runner.CreateThread(0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(runner.Lock(60000), RM_LOCK_SIGNALLED) << "the thread returned";
    EXPECT_EQ(runner.Release(), 0);
}

// The runner goes out of scope while still running, and its destructor alone must stop and join
// the thread before the controller is checked.
TEST(RMThread, DestroyingRunningRunnerStopsItFirst)
{
    CountingController ctl(0);
    {
        CRMOsThread runner;
        ASSERT_EQ(runner.CreateThread(0, &ctl, nullptr, 0), 0);
        ASSERT_EQ(ctl.m_executed.Lock(60000), RM_LOCK_SIGNALLED);
    }  // no Release: the destructor must still stop and join
    int after = ctl.m_count.load();
    ctl.m_executed.Reset();  // may still be set by an Execute from before the stop
    EXPECT_EQ(ctl.m_executed.Lock(30), RM_LOCK_TIMEOUT);
    EXPECT_EQ(ctl.m_count.load(), after);
}

// The CRMThread calls that need a handle return false before CreateThread. After the thread is
// joined, the handle is closed and the id resets to 0.
TEST(RMThread, ThreadWrapperIdsAndHandles)
{
    CRMThread t;
    EXPECT_FALSE(t.CloseHandle()) << "no handle yet";
    EXPECT_FALSE(t.ResumeThread());
    EXPECT_FALSE(t.SetThreadPriority(0));
    static std::atomic<DWORD> seen{0};
    // The thread function is a lambda with no captures, so it can convert to a plain function
    // pointer; that is why seen is static rather than captured.
    ASSERT_TRUE(t.CreateThread(0, [](void*) -> DWORD {
        seen = plat::GetCurrentThreadId();
        return 0;
    }, nullptr, 0));
    EXPECT_NE(t.GetThreadId(), 0u);
    EXPECT_EQ(t.Lock(plat::INFINITE), RM_LOCK_SIGNALLED);
    // The id seen inside the thread equals GetThreadId, so the wrapper stores the real thread id.
    EXPECT_EQ(seen.load(), t.GetThreadId());
    DWORD code = 7;
    // On a thread that has already ended, TerminateThread fails and leaves the exit-code variable
    // at its prior value of 7.
    EXPECT_FALSE(t.TerminateThread(&code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(t.CloseHandle());
    EXPECT_EQ(t.GetThreadId(), 0u);
}

// A job that counts its units and can be told to finish or to block.
class CountingJob : public CThreadJob {
public:
    // Stopping here matters because the base destructor runs after this class's events are
    // destroyed. Stopping first keeps DoThreadedJob from touching freed members.
    ~CountingJob() override { StopThread(); }
    // Each call is one unit. It returns 1 to finish once units reaches finishAfter, else 0. With
    // finishAfter 3, units 1 and 2 return 0 and unit 3 returns 1.
    LONG DoThreadedJob() override
    {
        ++units;
        unitDone.Set();
        if (block)
            release.Lock(plat::INFINITE);
        // idle is never set, so this wait always times out after 1 ms and paces the units.
        plat::WaitForSingleObject(idle.GetHandle(), 1);
        return finishAfter > 0 && units.load() >= finishAfter ? 1 : 0;
    }
    bool DoStartThread() override { ++starts; return true; }
    bool DoFinishThread() override { ++finishes; return true; }

    CountingJob()
    {
        unitDone.Create(false, false);
        release.Create(true, false);
        idle.Create(true, false);
    }
    std::atomic<int> units{0}, starts{0}, finishes{0};
    std::atomic<int> finishAfter{0};
    std::atomic<bool> block{false};
    CRMEvent unitDone, release, idle;
};

// StartThread needs InitializeThread first, and InitializeThread works only once. CloseHandle is
// refused while running, and StopThread returns the job to the initialised state with one
// DoStartThread and one DoFinishThread.
TEST(RMThreadJob, StateMachine)
{
    CountingJob job;
    EXPECT_EQ(job.StartThread(), RMP_NOT_INITIALIZED);
    EXPECT_EQ(job.PauseThread(true), RMP_NOT_RUNNING);
    EXPECT_EQ(job.InitializeThread(), RMP_OK);
    EXPECT_EQ(job.InitializeThread(), RMP_WRONG_STATE);
    EXPECT_TRUE(job.IsThreadInitialized());
    EXPECT_EQ(job.StartThread(), RMP_OK);
    EXPECT_EQ(job.GetThreadState(), RMP_STATE_RUNNING);
    EXPECT_EQ(job.StartThread(), RMP_OK) << "already running";
    EXPECT_EQ(job.CloseHandle(), RMP_WRONG_STATE);
    ASSERT_EQ(job.unitDone.Lock(60000), RM_LOCK_SIGNALLED);
    EXPECT_EQ(job.StopThread(), RMP_OK);
    EXPECT_EQ(job.GetThreadState(), RMP_STATE_INITIALIZED) << "stopped and handle closed";
    EXPECT_EQ(job.starts.load(), 1);
    EXPECT_EQ(job.finishes.load(), 1);
    EXPECT_EQ(job.StartThread(), RMP_OK) << "starts again from initialised";
    ASSERT_EQ(job.unitDone.Lock(60000), RM_LOCK_SIGNALLED);
    EXPECT_EQ(job.StopThread(), RMP_OK);
    EXPECT_EQ(job.starts.load(), 2);
}

TEST(RMThreadJob, JobThatFinishesByItselfCanStartAgain)
{
    CountingJob job;
    job.finishAfter = 3;
    ASSERT_EQ(job.InitializeThread(), RMP_OK);
    ASSERT_EQ(job.StartThread(), RMP_OK);
    // The state is polled, and the unitDone wait only serves as a pause of up to 100 ms between
    // polls.
    while (job.GetThreadState() != RMP_STATE_FINISHED)
        job.unitDone.Lock(100);
    EXPECT_EQ(job.units.load(), 3);
    job.units = 0;
    // Starting from the finished state closes the old handle before starting, and units was zeroed
    // so the second run counts afresh.
    EXPECT_EQ(job.StartThread(), RMP_OK) << "from finished: closes the handle, then starts";
    while (job.GetThreadState() != RMP_STATE_FINISHED)
        job.unitDone.Lock(100);
    // DoFinishThread ran once per run, including runs that ended by themselves.
    EXPECT_EQ(job.finishes.load(), 2);
}

// Pausing takes effect between units. No new unit starts until the job is resumed, and stopping a
// paused job still succeeds.
TEST(RMThreadJob, PauseHoldsTheJobBetweenUnits)
{
    CountingJob job;
    ASSERT_EQ(job.InitializeThread(), RMP_OK);
    ASSERT_EQ(job.StartThread(), RMP_OK);
    ASSERT_EQ(job.unitDone.Lock(60000), RM_LOCK_SIGNALLED);
    EXPECT_EQ(job.PauseThread(true), RMP_OK);
    EXPECT_TRUE(job.IsThreadPaused());
    EXPECT_EQ(job.PauseThread(true), RMP_OK) << "no change";
    // This wait drains a unit that was already running when the pause began, so the count sampled
    // next is stable.
    job.unitDone.Lock(100);  // a unit already under way may still finish
    int held = job.units.load();
    // A further 100 ms with no unit shows that the pause holds.
    EXPECT_EQ(job.unitDone.Lock(100), RM_LOCK_TIMEOUT);
    EXPECT_EQ(job.units.load(), held);
    EXPECT_EQ(job.PauseThread(false), RMP_OK);
    EXPECT_EQ(job.unitDone.Lock(60000), RM_LOCK_SIGNALLED);
    EXPECT_EQ(job.PauseThread(true), RMP_OK);
    EXPECT_EQ(job.StopThread(), RMP_OK) << "a paused job is let go to see its stop event";
}

// The job is on the heap so that its deletion can be placed after the blocked unit is released.
TEST(RMThreadJob, StopTimeoutKeepsThreadAndObjectAlive)
{
    auto* job = new CountingJob;
    job->block = true;
    ASSERT_EQ(job->InitializeThread(), RMP_OK);
    ASSERT_EQ(job->StartThread(), RMP_OK);
    ASSERT_EQ(job->unitDone.Lock(60000), RM_LOCK_SIGNALLED);  // now blocked in its unit
    // The unit is blocked on release, so StopThread gives up with RMP_THREAD_STOP_TIMEOUT. It
    // neither kills the thread nor drops its handle.
    EXPECT_EQ(job->StopThread(), RMP_THREAD_STOP_TIMEOUT);
    EXPECT_EQ(job->GetThreadState(), RMP_STATE_RUNNING) << "the thread still runs";
    EXPECT_NE(job->GetThreadId(), 0u) << "its handle is kept";
    job->block = false;
    // Setting release lets the blocked unit return, so the destructor's StopThread can join the
    // thread.
    job->release.Set();
    delete job;  // waits for the thread before freeing (ASan would see a use after free)
}

TEST(RMThreadJob, ControlObjectBaseRefusesMessages)
{
    // The base CControlObject rejects SetMessage yet keeps the audio flag it is given.
    CControlObject c;
    EXPECT_FALSE(c.SetMessage(1, 2, 3, true, nullptr));
    c.SetAudio(true);
    EXPECT_TRUE(c.GetAudio());
}

}  // namespace
