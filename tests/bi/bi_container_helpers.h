// Helpers of the typed container tests: counted references, serialized
// bytes, hand-made blocks and an object that reports its destruction.
#ifndef QUENDAL_TESTS_BI_BI_CONTAINER_HELPERS_H
#define QUENDAL_TESTS_BI_BI_CONTAINER_HELPERS_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "quendal/bi_array.h"
#include "quendal/bi_bundler.h"

namespace bi_test {

using namespace halvik::av;
using Bytes = std::vector<unsigned char>;

// Owns one reference on a container for the length of a test.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

inline Ref<bi_bundler> NewBundle() {
  Ref<bi_bundler> r;
  EXPECT_EQ(1, bi_create_bundler(&r.p));
  return r;
}

inline Ref<bi_array> NewArray() {
  Ref<bi_array> r;
  EXPECT_EQ(1, bi_create_array(&r.p));
  return r;
}

template <typename C>
Bytes Serialize(C* c) {
  void* data = nullptr;
  int size = 0;
  EXPECT_EQ(1, c->serialize(&data, &size));
  Bytes b(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
  free(data);
  return b;
}

inline void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline void Key(Bytes& b, const char* k) {
  char key[8] = {0};
  memcpy(key, k, strlen(k));
  b.insert(b.end(), key, key + 8);
}

// A heap block of exactly the bytes of b, so that the address sanitizer
// catches a reader that looks past its end (a vector may hold more).
struct ExactBlock {
  explicit ExactBlock(const Bytes& b) : data(new unsigned char[b.size()]), size(int(b.size())) {
    if (!b.empty()) memcpy(data.get(), b.data(), b.size());
  }
  std::unique_ptr<unsigned char[]> data;
  int size;
};

// An object that reports its own destruction, and runs `onGone` (if set)
// from its destructor.
class Probe : public bi_object {
 public:
  explicit Probe(bool* gone, std::function<void()> onGone = nullptr)
      : m_pGone(gone), m_onGone(std::move(onGone)) {}
  unsigned char istype(const char* name) override { return name && strcmp(name, "bi_object") == 0; }
  unsigned char querytype(const char*, bi_object**) override { return 0; }

 protected:
  ~Probe() override {
    *m_pGone = true;
    if (m_onGone) m_onGone();
  }

 private:
  bool* m_pGone;
  std::function<void()> m_onGone;
};

}  // namespace bi_test

#endif  // QUENDAL_TESTS_BI_BI_CONTAINER_HELPERS_H
