// Real tick and wall clocks, and the process-wide virtual clock for tests.
#include "Platform/Clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sched.h>

#include "Platform/src/ClockHook.h"

namespace plat {
namespace {

// The installed virtual clock, or nullptr while the real clocks are used; readers load it with
// acquire so that a clock installed on another thread is seen fully constructed.
std::atomic<VirtualClock*> g_virtualClock{nullptr};

}  // namespace

DWORD TickCount()
{
    if (VirtualClock* vc = g_virtualClock.load(std::memory_order_acquire))
        return vc->Tick();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds from seconds and nanoseconds, e.g. 5 s and 250,000,000 ns give 5250 ms.
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u +
                        static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);  // truncated to 32 bits: wraps like the handset's
}

DWORD MultimediaTime()
{
    return TickCount();
}

ULONGLONG WallFileTime()
{
    if (VirtualClock* vc = g_virtualClock.load(std::memory_order_acquire))
        return vc->Wall();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // File-time units are 100 ns: seconds times 10,000,000 plus nanoseconds divided by 100; the
    // epoch offset is added next and a negative result is clamped to 0.
    const int64_t units = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    const int64_t ft = static_cast<int64_t>(kFileTimeUnixEpoch) + units;
    return ft < 0 ? 0 : static_cast<ULONGLONG>(ft);
}

void SleepMs(DWORD ms)
{
    // Under a virtual clock, sleeping advances the tick instead of waiting, which wakes waiters so
    // that due timers fire; the yield lets those threads run before the caller goes on.
    if (VirtualClock* vc = g_virtualClock.load(std::memory_order_acquire)) {
        vc->Advance(ms);
        sched_yield();
        return;
    }
    // The interval is split into seconds and nanoseconds, e.g. 1500 ms becomes 1 s and 500,000,000
    // ns.
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec rem{};
    // clock_nanosleep returns the error number itself; after a signal the sleep restarts with the
    // time that remains.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR)
        req = rem;
}

VirtualClock::VirtualClock(DWORD startTick, ULONGLONG startWallFileTime)
    : m_tick(startTick), m_wall(startWallFileTime)
{
    VirtualClock* expected = nullptr;
    // Installs only when no clock is present; otherwise the process aborts.
    if (!g_virtualClock.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
        // Two virtual clocks at once would leave the process reading a destroyed one.
        std::fprintf(stderr, "plat::VirtualClock: a virtual clock is already installed\n");
        std::abort();
    }
    // The tick source has changed, so waiting threads re-check their timers.
    detail::NotifyTickMoved();
}

VirtualClock::~VirtualClock()
{
    VirtualClock* expected = this;
    // Clears the slot only when this clock is the installed one.
    g_virtualClock.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    detail::NotifyTickMoved();
}

void VirtualClock::Advance(DWORD ms)
{
    m_tick.fetch_add(ms);  // unsigned: wraps at 2^32 like the real tick
    // The wall clock moves with the tick: 10,000 file-time units per millisecond.
    m_wall.fetch_add(static_cast<ULONGLONG>(ms) * 10000u);
    detail::NotifyTickMoved();
}

void VirtualClock::SetWall(ULONGLONG wallFileTime)
{
    // Waiters are not woken here, because the tick does not move.
    m_wall.store(wallFileTime);
}

void VirtualClock::SetTick(DWORD tick)
{
    m_tick.store(tick);
    detail::NotifyTickMoved();
}

bool IsClockVirtual()
{
    return g_virtualClock.load(std::memory_order_acquire) != nullptr;
}

}  // namespace plat
