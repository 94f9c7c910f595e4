// bi_serialize: a byte stream in the containers' serialized conventions
// (little-endian 32-bit values, length-prefixed blocks), and its
// implementation bi_serialize_impl. The containers themselves use an
// internal stream with the same rules.
//
// A writing stream without a buffer only advances its position, which
// measures the size of what would be written; a writing stream with a buffer
// copies as far as the buffer reaches. A reading stream lies over the
// caller's bytes without copying them; every read checks that the bytes are
// there.
//
// Threads: none; one thread uses a stream at a time.
#ifndef QUENDAL_BI_SERIALIZE_H
#define QUENDAL_BI_SERIALIZE_H

#include <string.h>

#include "quendal/export.h"

namespace halvik {
namespace av {

class QD_EXPORT bi_serialize {
 public:
  virtual ~bi_serialize() {}
  // Copies n bytes at the position as far as the buffer reaches (nothing
  // without a buffer), then advances the position by n in every case.
  virtual void write(const void* data, unsigned n) = 0;
  // Copies n bytes to out and advances; 0 (nothing moves) when fewer than n
  // bytes lie between the position and the end.
  virtual unsigned char read(void* out, unsigned n) = 0;
  // Writes the 4 bytes of v, little-endian; 1.
  virtual unsigned char write_uint32(unsigned v) = 0;
  // Reads 4 little-endian bytes and compares them with expected; the
  // position stays advanced only when they match and consume is set.
  // Returns whether they matched (0 also when fewer than 4 bytes are left).
  virtual unsigned char read_check_uint32(unsigned expected, unsigned char consume) = 0;
  // Writes the 4-byte length n, then the n bytes.
  virtual void write_buf(const void* data, unsigned n) = 0;
  // Reads a 4-byte length; when that many bytes follow, points *out at them,
  // stores the length in *n (when n is not null), moves past them and
  // returns 1. Otherwise 0 and nothing moves.
  virtual unsigned char read_buf(const void** out, unsigned* n) = 0;
  // Returns the buffer and the position; with reset the stream forgets the
  // buffer (the caller then frees it with free) and starts over.
  virtual void detach(void** buffer, int* size, unsigned char reset) = 0;
  // The position.
  virtual int tell() = 0;
  // origin 0: position = offset; 1: position += offset; 2: position = end.
  // Another origin, or a position below 0: 0.
  virtual unsigned char seek(int origin, int offset) = 0;
};

// Final, and its small operations are inline, so that calls through the
// class itself need no virtual dispatch.
class QD_EXPORT bi_serialize_impl final : public bi_serialize {
 public:
  // A writing stream without a buffer (measures).
  bi_serialize_impl();
  // A writing stream into a new buffer of `capacity` bytes (owned; none when
  // the allocation fails: check has_buffer()).
  explicit bi_serialize_impl(unsigned capacity);
  // A reading stream over the caller's bytes (not owned, not copied).
  bi_serialize_impl(const void* data, unsigned size);
  ~bi_serialize_impl() override;
  bi_serialize_impl(const bi_serialize_impl&) = delete;
  bi_serialize_impl& operator=(const bi_serialize_impl&) = delete;

  void write(const void* data, unsigned n) override {
    if (m_bOwned && m_pBuf != nullptr && data != nullptr) {
      if (m_uPos + n <= m_uCapacity) {
        memcpy(m_pBuf + m_uPos, data, n);
      } else if (m_uPos < m_uCapacity) {
        memcpy(m_pBuf + m_uPos, data, size_t(m_uCapacity - m_uPos));
      }
    }
    m_uPos += n;
  }
  unsigned char read(void* out, unsigned n) override;
  unsigned char write_uint32(unsigned v) override {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    write(b, 4);
    return 1;
  }
  unsigned char read_check_uint32(unsigned expected, unsigned char consume) override;
  void write_buf(const void* data, unsigned n) override;
  unsigned char read_buf(const void** out, unsigned* n) override;
  void detach(void** buffer, int* size, unsigned char reset) override;
  int tell() override { return m_uPos > 0x7FFFFFFFu ? -1 : static_cast<int>(m_uPos); }
  unsigned char seek(int origin, int offset) override {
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

  bool has_buffer() const { return m_pBuf != nullptr; }
  // The position without tell()'s limit of 2^31 - 1.
  unsigned long long position() const { return m_uPos; }
  // Bytes between the position and the end (0 when past it).
  unsigned remaining() const { return m_uPos < m_uCapacity ? unsigned(m_uCapacity - m_uPos) : 0; }
  // Reads a little-endian 32-bit value; 0 when fewer than 4 bytes are left.
  unsigned char read_uint32(unsigned& v) {
    if (remaining() < 4) return 0;
    const unsigned char* b = m_pBuf + m_uPos;
    v = unsigned(b[0]) | (unsigned(b[1]) << 8) | (unsigned(b[2]) << 16) | (unsigned(b[3]) << 24);
    m_uPos += 4;
    return 1;
  }
  // Points *p at the next n bytes and moves past them; 0 when they are not
  // all there.
  unsigned char read_ptr(const unsigned char** p, unsigned n) {
    if (n > remaining()) return 0;
    *p = m_pBuf + m_uPos;
    m_uPos += n;
    return 1;
  }

 private:
  unsigned char* m_pBuf;
  unsigned long long m_uPos;
  unsigned m_uCapacity;
  bool m_bOwned;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_SERIALIZE_H
