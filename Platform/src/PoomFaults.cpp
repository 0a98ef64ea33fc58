// Operation faults of the contacts/calendar database (see Platform/PoomFaults.h).
#include "Platform/PoomFaults.h"

#include <map>
#include <mutex>

#include "FaultEntries.h"
#include "PoomImpl.h"

namespace plat {

namespace {

using Fault = faults::Entry<HRESULT>;

// One mutex guards the map, and the map holds at most one pending fault entry per operation,
// including the PoomOp::Any entry.
struct OpFaults {
    std::mutex mutex;
    std::map<PoomOp, Fault> faults;
};

OpFaults& TheOpFaults()
{
    // The object is allocated with new and never deleted, so static destruction never runs its
    // destructor, and calls made during shutdown still find a live mutex and map.
    static OpFaults* f = new OpFaults;  // lives for the process (used at exit)
    return *f;
}

}  // namespace

void InjectPoomFault(PoomOp op, HRESULT hr, ULONG times, ULONG skip)
{
    OpFaults& s = TheOpFaults();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Assigning replaces any earlier entry for the same op, so a second injection overrides the
    // first instead of queueing behind it.
    s.faults[op] = Fault{hr, times, skip};
}

namespace poom {

void ClearOpFaults()
{
    OpFaults& s = TheOpFaults();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults.clear();
}

HRESULT CheckOpFault(PoomOp op)
{
    OpFaults& s = TheOpFaults();
    std::lock_guard<std::mutex> lock(s.mutex);
    // When no fault is injected, this returns at once without the lookups.
    if (s.faults.empty())
        return S_OK;
    HRESULT hr = S_OK;
    // The operation's own entry is tried first, and PoomOp::Any is consulted only if that lookup
    // does not take a fault.
    if (faults::Take(s.faults, op, &hr) || faults::Take(s.faults, PoomOp::Any, &hr))
        return hr;
    return S_OK;
}

}  // namespace poom
}  // namespace plat
