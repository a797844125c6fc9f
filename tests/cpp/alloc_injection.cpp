#include "alloc_injection.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local long t_fail_countdown = 0;
thread_local long t_allocations = 0;
thread_local long t_live_blocks = 0;
thread_local std::size_t t_last_size = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (t_fail_countdown > 0 && --t_fail_countdown == 0) throw std::bad_alloc();
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  ++t_allocations;
  ++t_live_blocks;
  t_last_size = size;
  return p;
}

// The nothrow form goes through the one above, as the library's own does, so that its
// blocks (std::stable_sort's buffer, say) meet the replaced delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept {
  if (p) --t_live_blocks;
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}

namespace qf_test {

void fail_nth_allocation(long k) noexcept {
  t_fail_countdown = k > 0 ? k : 0;
}
long thread_allocations() noexcept {
  return t_allocations;
}
long thread_live_blocks() noexcept {
  return t_live_blocks;
}
std::size_t last_allocation_size() noexcept {
  return t_last_size;
}

}  // namespace qf_test
