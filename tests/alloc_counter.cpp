/*
 * Replaces malloc, calloc, realloc, free and the global operator new and delete, forwarding each
 * to glibc's own entry points. Every allocation raises a per-thread count; one C allocation can be
 * made to return nullptr once a thread has armed it with fail_after. Thread-local state keeps
 * threads' counts and failures apart.
 */
#include "alloc_counter.h"

#include <cstdint>
#include <cstdlib>
#include <new>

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
thread_local size_t fail_countdown = SIZE_MAX;

// Counts, then fails only when the countdown reaches zero: after fail_after(2), two calls succeed,
// the third fails and disarms.
bool fail_now() {
  ++allocations;
  if (fail_countdown == SIZE_MAX) return false;
  if (fail_countdown-- != 0) return false;
  fail_countdown = SIZE_MAX;
  return true;
}

void *new_block(size_t size) {
  ++allocations;
  // Size 0 becomes 1, so each new gets a distinct non-null block.
  void *p = __libc_malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

size_t alloc_counter::count() { return allocations; }

bool alloc_counter::fail_after(size_t n) {
  // True when an armed failure never fired before being replaced.
  bool pending = fail_countdown != SIZE_MAX;
  fail_countdown = n;
  return pending;
}

extern "C" {
void *malloc(size_t size) { return fail_now() ? nullptr : __libc_malloc(size); }
void *calloc(size_t n, size_t size) { return fail_now() ? nullptr : __libc_calloc(n, size); }
void *realloc(void *p, size_t size) { return fail_now() ? nullptr : __libc_realloc(p, size); }
// Frees are forwarded uncounted: only allocations are counted.
void free(void *p) { __libc_free(p); }
}

void *operator new(size_t size) { return new_block(size); }
void *operator new[](size_t size) { return new_block(size); }
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
