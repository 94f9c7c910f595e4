// bi_serialize_impl: measuring, writing and reading byte stream.
#include "quendal/bi_serialize.h"

#include <stdlib.h>
#include <string.h>

namespace halvik {
namespace av {

bi_serialize_impl::bi_serialize_impl() : m_pBuf(nullptr), m_uPos(0), m_uCapacity(0), m_bOwned(true) {}

bi_serialize_impl::bi_serialize_impl(unsigned capacity)
    : m_pBuf(static_cast<unsigned char*>(malloc(capacity > 0 ? capacity : 1))),
      m_uPos(0),
      m_uCapacity(0),
      m_bOwned(true) {
  if (m_pBuf != nullptr) m_uCapacity = capacity;
}

bi_serialize_impl::bi_serialize_impl(const void* data, unsigned size)
    : m_pBuf(const_cast<unsigned char*>(static_cast<const unsigned char*>(data))),
      m_uPos(0),
      m_uCapacity(data != nullptr ? size : 0),
      m_bOwned(false) {}

bi_serialize_impl::~bi_serialize_impl() {
  if (m_bOwned) free(m_pBuf);
}

void bi_serialize_impl::write(const void* data, unsigned n) {
  if (m_pBuf != nullptr && m_bOwned && data != nullptr && m_uPos < m_uCapacity) {
    unsigned room = unsigned(m_uCapacity - m_uPos);
    memcpy(m_pBuf + m_uPos, data, n < room ? n : room);
  }
  m_uPos += n;
}

unsigned char bi_serialize_impl::read(void* out, unsigned n) {
  if (n > remaining() || (out == nullptr && n > 0)) return 0;
  if (n > 0) memcpy(out, m_pBuf + m_uPos, n);
  m_uPos += n;
  return 1;
}

unsigned char bi_serialize_impl::read_ptr(const unsigned char** p, unsigned n) {
  if (n > remaining()) return 0;
  *p = m_pBuf + m_uPos;
  m_uPos += n;
  return 1;
}

unsigned char bi_serialize_impl::write_uint32(unsigned v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  write(b, 4);
  return 1;
}

unsigned char bi_serialize_impl::read_uint32(unsigned& v) {
  if (remaining() < 4) return 0;
  const unsigned char* b = m_pBuf + m_uPos;
  v = unsigned(b[0]) | (unsigned(b[1]) << 8) | (unsigned(b[2]) << 16) | (unsigned(b[3]) << 24);
  m_uPos += 4;
  return 1;
}

unsigned char bi_serialize_impl::read_check_uint32(unsigned expected, unsigned char consume) {
  unsigned long long start = m_uPos;
  unsigned v = 0;
  if (!read_uint32(v)) return 0;
  bool match = v == expected;
  if (!match || !consume) m_uPos = start;
  return match ? 1 : 0;
}

void bi_serialize_impl::write_buf(const void* data, unsigned n) {
  write_uint32(n);
  write(data, n);
}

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
  if (reset) {
    m_pBuf = nullptr;
    m_uPos = 0;
    m_uCapacity = 0;
  }
}

int bi_serialize_impl::tell() { return m_uPos > 0x7FFFFFFFu ? -1 : static_cast<int>(m_uPos); }

unsigned char bi_serialize_impl::seek(int origin, int offset) {
  long long target;
  switch (origin) {
    case 0:
      target = offset;
      break;
    case 1:
      target = static_cast<long long>(m_uPos) + offset;
      break;
    case 2:
      target = m_uCapacity;
      break;
    default:
      return 0;
  }
  if (target < 0) return 0;
  m_uPos = static_cast<unsigned long long>(target);
  return 1;
}

}  // namespace av
}  // namespace halvik
