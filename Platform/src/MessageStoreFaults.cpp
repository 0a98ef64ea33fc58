// Fault injection of the message store (see Platform/MessageStoreFaults.h).
#include "Platform/MessageStoreFaults.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "FaultEntries.h"
#include "MessageStoreImpl.h"

namespace plat {

namespace {

using Fault = faults::Entry<HRESULT>;
using Delay = faults::Entry<DWORD>;  // milliseconds

// One mutex guards every field; faults and delays hold at most one entry per op, and an entry
// under MapiOp::Any is consulted only when the op's own lookup yields nothing.
struct FaultState {
    std::mutex mutex;
    std::map<MapiOp, Fault> faults;
    std::map<MapiOp, Delay> delays;
    MapiDelayObserver observer = nullptr;
    void* observerContext = nullptr;
    ULONGLONG quota = 0;
    ULONGLONG used = 0;
    ULONG recipientLimit = 0;
};

FaultState& State()
{
    static FaultState* s = new FaultState;  // lives for the process (used at exit)
    return *s;
}

}  // namespace

void InjectMapiDelay(MapiOp op, DWORD ms, ULONG times, ULONG skip)
{
    FaultState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Replaces any pending delay of op, together with its remaining times and skip counts.
    s.delays[op] = Delay{ms, times, skip};
}

void SetMapiDelayObserver(MapiDelayObserver observer, void* context)
{
    FaultState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.observer = observer;
    s.observerContext = context;
}

void InjectMapiFault(MapiOp op, HRESULT hr, ULONG times, ULONG skip)
{
    FaultState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults[op] = Fault{hr, times, skip};
}

void SetMapiStreamQuota(ULONGLONG bytes)
{
    FaultState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.quota = bytes;
    // Resetting used makes the new quota count from zero; a quota of 0 disables the check in
    // StreamQuotaAllows.
    s.used = 0;
}

void SetMapiRecipientLimit(ULONG rows)
{
    FaultState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.recipientLimit = rows;
}

void ClearMapiFaults()
{
    FaultState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults.clear();
    s.delays.clear();
    s.observer = nullptr;
    s.observerContext = nullptr;
    s.quota = 0;
    s.used = 0;
    s.recipientLimit = 0;
}

namespace mstore {

HRESULT CheckFault(MapiOp op)
{
    {
        FaultState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.faults.empty())
            return S_OK;
        HRESULT hr = S_OK;
        // The op's own entry is tried first, so a specific fault wins over an Any fault pending at
        // the same time.
        if (faults::Take(s.faults, op, &hr) || faults::Take(s.faults, MapiOp::Any, &hr))
            return hr;
    }
    return S_OK;
}

void SlowPoint(MapiOp op)
{
    MapiDelayObserver observer = nullptr;
    void* context = nullptr;
    DWORD ms = 0;
    {
        FaultState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.delays.empty())
            return;
        // As in CheckFault, a delay for the op itself is preferred over one registered under
        // MapiOp::Any.
        if (!faults::Take(s.delays, op, &ms) && !faults::Take(s.delays, MapiOp::Any, &ms))
            return;
        observer = s.observer;
        context = s.observerContext;
    }
    // Neither runs under the fault mutex: the observer may inject or clear faults.
    if (observer)
        observer(op, context);
    // A delay of 0 ms still calls the observer, which lets a test act at this point without
    // sleeping.
    if (ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

HRESULT CheckCall(MapiOp op)
{
    HRESULT hr = CheckFault(op);
    // A failing call returns at once, without being delayed.
    if (SUCCEEDED(hr))
        SlowPoint(op);
    return hr;
}

bool StreamQuotaAllows(ULONGLONG bytes)
{
    FaultState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.quota)
        return true;
    // used never exceeds quota, so the subtraction cannot wrap: with quota 100 and used 60, a
    // 50-byte request is refused (50 > 40) and used stays 60, while 40 bytes are reserved and used
    // becomes 100.
    if (bytes > s.quota - s.used)
        return false;
    s.used += bytes;
    return true;
}

ULONG RecipientLimit()
{
    FaultState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.recipientLimit;
}

}  // namespace mstore
}  // namespace plat
