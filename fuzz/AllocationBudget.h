// Counts what a fuzz target's code holds through operator new at once, so that
// a target can fail an input whose parse holds more than its promise allows
// ("at most k times the input plus c"). Linked into a target with
// AllocationBudget.cpp, which replaces the global operator new and delete.
#pragma once

#include <cstddef>

namespace fuzzbudget {

// Starts a new measure: the peak becomes what is held now.
void Reset();
// The most held at once since Reset, in bytes, above what was held at Reset.
size_t Peak();
// Aborts, naming `what`, when Peak() exceeds factor * inputSize + constant.
void Check(size_t inputSize, size_t factor, size_t constant, const char* what);

}  // namespace fuzzbudget
