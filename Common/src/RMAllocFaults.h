// Test seam of the file layer's memory calls (CRMUtils::malloc, calloc, realloc):
// a test makes them fail on cue, or counts them, to show that code survives running
// out of memory and allocates what it says. Faults and counts apply only to the
// thread that arms them; the product never arms them. Unarmed, an allocation costs
// one relaxed atomic load more.
#pragma once

namespace rmalloc {

// The calling thread's next `skip` allocations succeed, the `times` after them fail
// (return null). Replaces what this thread armed before.
void ArmFault(unsigned skip, unsigned times = 1);
// Counts the calling thread's allocations from now (also while a fault is armed).
void StartCounting();
// The allocations counted since StartCounting; counting stops.
unsigned long StopCounting();
// Disarms the calling thread's fault and counting.
void DisarmFaults();

}  // namespace rmalloc
