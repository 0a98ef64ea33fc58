// Fault injection of the message store (see Platform/MessageStoreFaults.h).
#include "Platform/MessageStoreFaults.h"

#include <map>
#include <mutex>

#include "MessageStoreImpl.h"

namespace plat {

namespace {

struct Fault {
    HRESULT hr = S_OK;
    ULONG times = 0;  // 0: always
    ULONG skip = 0;
};

struct FaultState {
    std::mutex mutex;
    std::map<MapiOp, Fault> faults;
    ULONGLONG quota = 0;
    ULONGLONG used = 0;
    ULONG recipientLimit = 0;
};

FaultState& State()
{
    static FaultState* s = new FaultState;  // lives for the process (used at exit)
    return *s;
}

// Applies a fault entry; true when the call must fail.
bool Fire(std::map<MapiOp, Fault>& faults, MapiOp op, HRESULT* hr)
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
    if (f.times) {
        if (--f.times == 0)
            faults.erase(it);
    }
    return true;
}

}  // namespace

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
    s.quota = 0;
    s.used = 0;
    s.recipientLimit = 0;
}

namespace mstore {

HRESULT CheckFault(MapiOp op)
{
    FaultState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.faults.empty())
        return S_OK;
    HRESULT hr = S_OK;
    if (Fire(s.faults, op, &hr) || Fire(s.faults, MapiOp::Any, &hr))
        return hr;
    return S_OK;
}

bool StreamQuotaAllows(ULONGLONG bytes)
{
    FaultState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.quota)
        return true;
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
