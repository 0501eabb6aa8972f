// The global operator new of the unit tests: malloc, except for the one
// allocation a test has armed to fail (support/failing_allocation.h),
// which throws std::bad_alloc or, in the nothrow forms, gives null.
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

// Every plain and nothrow form goes through malloc and free, so that
// whatever one form allocates another form may free.
namespace {

void *Allocate(std::size_t size) noexcept {
  if (skf::test::FailsNow()) return nullptr;
  return std::malloc(size ? size : 1);
}
void *AllocateOrThrow(std::size_t size) {
  if (void *p = Allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void *operator new(std::size_t size) { return AllocateOrThrow(size); }
void *operator new[](std::size_t size) { return AllocateOrThrow(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return Allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
