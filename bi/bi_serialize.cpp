// bi_serialize_impl: measuring, writing and reading byte stream.
#include "quendal/bi_serialize.h"

#include <stdlib.h>
#include <string.h>

namespace halvik {
namespace av {

bi_serialize_impl::bi_serialize_impl()
    : m_pBuf(nullptr), m_uPos(0), m_uCapacity(0), m_bOwned(true) {}

// Asking for at least one byte keeps a zero capacity from depending on what malloc(0) returns. The
// capacity stays 0 until the allocation is known to have worked.
bi_serialize_impl::bi_serialize_impl(unsigned capacity)
    : m_pBuf(static_cast<unsigned char*>(malloc(capacity > 0 ? capacity : 1))),
      m_uPos(0),
      m_uCapacity(0),
      m_bOwned(true) {
  if (m_pBuf != nullptr) m_uCapacity = capacity;
}

// Borrows the caller's bytes, which must outlive this object; m_bOwned = false keeps the
// destructor from freeing them.
bi_serialize_impl::bi_serialize_impl(const void* data, unsigned size)
    : m_pBuf(const_cast<unsigned char*>(static_cast<const unsigned char*>(data))),
      m_uPos(0),
      m_uCapacity(data != nullptr ? size : 0),
      m_bOwned(false) {}

bi_serialize_impl::~bi_serialize_impl() {
  if (m_bOwned) free(m_pBuf);
}

// All or nothing: a request beyond the remaining bytes copies nothing and leaves the position
// alone.
unsigned char bi_serialize_impl::read(void* out, unsigned n) {
  if (n > remaining() || (out == nullptr && n > 0)) return 0;
  if (n > 0) memcpy(out, m_pBuf + m_uPos, n);
  m_uPos += n;
  return 1;
}

unsigned char bi_serialize_impl::read_check_uint32(unsigned expected, unsigned char consume) {
  unsigned long long start = m_uPos;
  unsigned v = 0;
  if (!read_uint32(v)) return 0;
  bool match = v == expected;
  // A mismatch always rewinds, so the caller can test for another value at the same place; a match
  // rewinds only when consume is 0.
  if (!match || !consume) m_uPos = start;
  return match ? 1 : 0;
}

void bi_serialize_impl::write_buf(const void* data, unsigned n) {
  write_uint32(n);
  write(data, n);
}

// Hands out a pointer into the buffer, not a copy, so it is valid only as long as the buffer is.
// If the length prefix promises more than is left, the position returns to before the prefix.
unsigned char bi_serialize_impl::read_buf(const void** out, unsigned* n) {
  unsigned long long start = m_uPos;
  unsigned len = 0;
  if (out == nullptr || !read_uint32(len)) return 0;
  if (len > remaining()) {
    m_uPos = start;
    return 0;
  }
  *out = m_pBuf + m_uPos;
  if (n != nullptr) *n = len;
  m_uPos += len;
  return 1;
}

void bi_serialize_impl::detach(void** buffer, int* size, unsigned char reset) {
  if (buffer != nullptr) *buffer = m_pBuf;
  if (size != nullptr) *size = tell();
  // Without reset this object still holds the same pointer, and an owned buffer is still freed by
  // the destructor. With reset the destructor has only a null pointer left to free.
  if (reset) {
    m_pBuf = nullptr;
    m_uPos = 0;
    m_uCapacity = 0;
  }
}

}  // namespace av
}  // namespace halvik
