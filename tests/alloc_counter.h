// Counts heap allocations made by the calling thread, for tests and
// benchmarks that hold a path to its no-allocation promise, and makes a
// chosen C allocation fail, for tests of the out-of-memory paths. Available
// only in builds without a sanitizer (the sanitizers own malloc there):
// VORLAN_COUNT_ALLOCS is defined where it is.
#pragma once

#include <cstddef>

namespace alloc_counter {
// Allocations (malloc, calloc, realloc, operator new) by this thread so far.
size_t count();
// Makes the C allocation (malloc, calloc, realloc) after the next `n` ones
// of this thread fail once; SIZE_MAX disarms. Returns whether the previous
// failure was still pending, that is whether its allocation never came.
// operator new never fails, so the test's own bookkeeping is not disturbed.
bool fail_after(size_t n);
}  // namespace alloc_counter
