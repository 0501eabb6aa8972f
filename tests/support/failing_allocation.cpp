// The global operator new of the unit tests: malloc, except for the one
// allocation a test has armed to fail (support/failing_allocation.h).
#include "support/failing_allocation.h"

#include <cstdlib>
#include <new>

namespace skf::test {
namespace {

thread_local long countdown = -1;  // allocations before the failing one; -1: none armed
thread_local bool fired = false;

}  // namespace

// Whether this allocation is the armed one.
bool FailsNow() {
  if (countdown < 0 || allocation_failure_paused > 0) return false;
  if (countdown-- > 0) return false;
  fired = true;
  return true;
}

void FailAllocationAfter(size_t skip) {
  countdown = static_cast<long>(skip);
  fired = false;
}

bool DisarmAllocationFailure() {
  countdown = -1;
  return fired;
}

}  // namespace skf::test

void *operator new(std::size_t size) {
  if (skf::test::FailsNow()) throw std::bad_alloc();
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
