// Allocation failure injection for the test binary: alloc_injection.cpp replaces the
// global operator new/delete (the one replacement in this binary; use these controls
// rather than adding another). Everything is per thread, so only the calling thread's
// allocations are counted or failed.
#pragma once

#include <cstddef>

namespace qf_test {

// The k-th operator new call from now on this thread throws std::bad_alloc (k >= 1);
// 0 turns injection off. Injection ends by itself after the failure.
void fail_nth_allocation(long k) noexcept;

// operator new calls that succeeded on this thread so far.
long thread_allocations() noexcept;

// Blocks allocated minus blocks released on this thread so far.
long thread_live_blocks() noexcept;

// Size of the last successful operator new call on this thread.
std::size_t last_allocation_size() noexcept;

}  // namespace qf_test
