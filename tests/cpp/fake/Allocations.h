// A switch that makes the program's own allocations fail, and a count of them.
//
// The test binary replaces the global operator new and delete. Allocations
// made inside the fake platform are neither counted nor failed, so a test
// sees exactly what the code under test allocates.
#pragma once

#include <cstddef>

namespace fake {

// The nth counted allocation from now fails (1: the next one): operator new
// throws std::bad_alloc, the nothrow form returns null. One shot.
void FailAllocation(size_t nth);
void StopFailingAllocations();
// Whether the failure armed last has been delivered.
bool AllocationFailed();
// Counted allocations since the process started.
size_t Allocations();

// Marks the fake platform's own code while it runs.
class PlatformScope {
public:
    PlatformScope();
    ~PlatformScope();
    PlatformScope(const PlatformScope&) = delete;
    PlatformScope& operator=(const PlatformScope&) = delete;
};

}  // namespace fake
