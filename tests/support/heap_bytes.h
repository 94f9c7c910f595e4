// Bytes the process holds from malloc, for tests that bound what an
// operation keeps: the sanitizer's count when the test runs under one (its
// allocator counts its own, and its shadow memory makes the resident size
// useless), glibc's otherwise.
#ifndef QUENDAL_TESTS_SUPPORT_HEAP_BYTES_H
#define QUENDAL_TESTS_SUPPORT_HEAP_BYTES_H

#include <malloc.h>
#include <stddef.h>

// Provided by the sanitizers' runtimes; null without one.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace qdtest {

inline size_t HeapBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr)
    return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_HEAP_BYTES_H
