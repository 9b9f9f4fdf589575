#include "alloc_counter.h"

#include <cstdlib>

// glibc lets a program replace malloc and friends; forwarding to its own
// entry points keeps the real allocator while counting each call.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
}

namespace {
thread_local size_t allocations = 0;
}

size_t alloc_counter::count() { return allocations; }

extern "C" {
void *malloc(size_t size) {
  ++allocations;
  return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
  ++allocations;
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
  ++allocations;
  return __libc_realloc(p, size);
}
void free(void *p) { __libc_free(p); }
}
