// Makes the non-throwing operator new fail on the calling thread, so that
// tests can drive the containers' out-of-memory paths. Defined in
// map_test.cpp (one replacement of the global operator per binary).
#ifndef QUENDAL_TESTS_CORE_FAILING_ALLOC_H
#define QUENDAL_TESTS_CORE_FAILING_ALLOC_H

namespace qdtest {

// While alive, the calling thread's nothrow allocations succeed `okBefore`
// more times and then fail (return null) until the object goes.
class ScopedFailingAlloc {
 public:
  explicit ScopedFailingAlloc(int okBefore = 0);
  ~ScopedFailingAlloc();
  ScopedFailingAlloc(const ScopedFailingAlloc&) = delete;
  ScopedFailingAlloc& operator=(const ScopedFailingAlloc&) = delete;
  // Allocations refused so far.
  int refused() const;
  // False where the operator cannot be replaced (sanitizer runtimes that
  // define it themselves in a static library): tests then skip.
  static bool Available();
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_CORE_FAILING_ALLOC_H
