// The two clocks of the platform and the virtual clock that replaces both in tests.
//
// Tick: CLOCK_MONOTONIC in milliseconds, truncated to 32 bits; it wraps after about
// 49.7 days, so callers compute differences in unsigned 32-bit arithmetic.
// Wall: CLOCK_REALTIME as a FILETIME (UTC).
//
// A test installs a VirtualClock; from then on TickCount(), MultimediaTime(),
// WallFileTime() and SleepMs() of every library in the process read and advance it instead of the
// real clocks. Sleeping on a virtual clock advances it by the requested time and
// returns at once (after yielding the CPU once).
#pragma once

#include <atomic>
#include <cstdint>

#include "Platform/PlatformTypes.h"

namespace plat {

DWORD TickCount();              // milliseconds since the device started, wraps
DWORD MultimediaTime();         // the multimedia timer: same source as TickCount
ULONGLONG WallFileTime();       // current UTC time, 100 ns units since 1601
void SleepMs(DWORD ms);         // real or virtual sleep

class VirtualClock {
public:
    // Starts at the given tick and wall time (FILETIME units) and installs itself
    // as the process clock. Only one may be installed at a time: constructing a
    // second while one is installed aborts the process (a fault in the test).
    VirtualClock(DWORD startTick, ULONGLONG startWallFileTime);
    // Uninstalls; the real clocks return. Threads that read the clocks must have
    // stopped using it (it is read through a plain pointer, not reference-counted).
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    void Advance(DWORD ms);                       // moves both clocks forward (thread-safe)
    void SetWall(ULONGLONG wallFileTime);         // jumps the wall clock only
    void SetTick(DWORD tick);                     // jumps the tick only
    DWORD Tick() const { return m_tick.load(); }
    ULONGLONG Wall() const { return m_wall.load(); }

private:
    std::atomic<DWORD> m_tick;
    std::atomic<ULONGLONG> m_wall;
};

// True while a VirtualClock is installed.
bool IsClockVirtual();

}  // namespace plat
