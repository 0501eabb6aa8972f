// Fails one chosen allocation of the global operator new on the calling
// thread, for tests of what a call leaves behind when memory runs out. The
// fake token's own bookkeeping pauses the count, so the allocation that
// fails is always one of the module's.
#pragma once

#include <cstddef>

namespace skf::test {

// While above zero, allocations on this thread are neither counted nor
// failed.
inline thread_local int allocation_failure_paused = 0;

class AllocationFailurePause {
 public:
  AllocationFailurePause() { ++allocation_failure_paused; }
  ~AllocationFailurePause() { --allocation_failure_paused; }
  AllocationFailurePause(const AllocationFailurePause &) = delete;
  AllocationFailurePause &operator=(const AllocationFailurePause &) = delete;
};

// The allocation after `skip` further ones on this thread fails (throws
// std::bad_alloc, or gives null in a nothrow form); the ones after it
// succeed again.
void FailAllocationAfter(size_t skip);
// Disarms the failure; true when it happened.
bool DisarmAllocationFailure();
// Counts one allocation; true for the armed one (the global operator new).
bool FailsNow();

}  // namespace skf::test
