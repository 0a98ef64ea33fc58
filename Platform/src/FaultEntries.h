// Counted entries of the stores' fault and delay injection (test seams).
#pragma once

#include <map>

#include "Platform/PlatformTypes.h"

namespace plat::faults {

// What an injected entry hands out: `value` to the calls after the first `skip`
// ones, for `times` calls (0: to every call until cleared).
template <typename Value>
struct Entry {
    Value value{};
    ULONG times = 0;
    ULONG skip = 0;
};

// Takes one use of op's entry: true, with its value in *value, when this call is
// hit; a used-up entry is removed. The caller holds the lock guarding `entries`.
template <typename Op, typename Value>
bool Take(std::map<Op, Entry<Value>>& entries, Op op, Value* value)
{
    auto it = entries.find(op);
    if (it == entries.end())
        return false;
    Entry<Value>& e = it->second;
    if (e.skip) {
        --e.skip;
        return false;
    }
    *value = e.value;
    if (e.times && --e.times == 0)
        entries.erase(it);
    return true;
}

}  // namespace plat::faults
