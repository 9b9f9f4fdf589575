// Counts heap allocations made by the calling thread, for tests and
// benchmarks that hold a path to its no-allocation promise. Available only
// in builds without a sanitizer (the sanitizers own malloc there):
// VORLAN_COUNT_ALLOCS is defined where it is.
#pragma once

#include <cstddef>

namespace alloc_counter {
// Allocations (malloc, calloc, realloc, operator new) by this thread so far.
size_t count();
}  // namespace alloc_counter
