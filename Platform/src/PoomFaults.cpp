// Operation faults of the contacts/calendar database (see Platform/PoomFaults.h).
#include "Platform/PoomFaults.h"

#include <map>
#include <mutex>

#include "PoomImpl.h"

namespace plat {

namespace {

struct Fault {
    HRESULT hr = S_OK;
    ULONG times = 0;  // 0: always
    ULONG skip = 0;
};

struct OpFaults {
    std::mutex mutex;
    std::map<PoomOp, Fault> faults;
};

OpFaults& TheOpFaults()
{
    static OpFaults* f = new OpFaults;  // lives for the process (used at exit)
    return *f;
}

// Applies a fault entry; true when the call must fail.
bool Fire(std::map<PoomOp, Fault>& faults, PoomOp op, HRESULT* hr)
{
    auto it = faults.find(op);
    if (it == faults.end())
        return false;
    Fault& f = it->second;
    if (f.skip) {
        --f.skip;
        return false;
    }
    *hr = f.hr;
    if (f.times && --f.times == 0)
        faults.erase(it);
    return true;
}

}  // namespace

void InjectPoomFault(PoomOp op, HRESULT hr, ULONG times, ULONG skip)
{
    OpFaults& s = TheOpFaults();
    std::lock_guard<std::mutex> lock(s.mutex);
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
    if (s.faults.empty())
        return S_OK;
    HRESULT hr = S_OK;
    if (Fire(s.faults, op, &hr) || Fire(s.faults, PoomOp::Any, &hr))
        return hr;
    return S_OK;
}

}  // namespace poom
}  // namespace plat
