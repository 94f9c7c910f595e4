// qd::stream: the library's growable byte buffer, with attach/detach of raw
// memory, replace and bit operations.
//
// It shares the storage rules of qd::strutf8 (see strutf8.h): the buffer
// holds capacity + 1 bytes and data[length] is 0 when there is a buffer (so
// tos8() can be read as text), capacities are powers of two, an empty stream
// normally owns no buffer, and a failed allocation leaves the stream as it
// was. The one exception is attach(): an attached block holds exactly its
// length, without a terminator, until an operation reallocates it.
//
// Threads: a value type without locks. One object must not be used from two
// threads at once; distinct objects are independent.
#ifndef QUENDAL_STREAM_H
#define QUENDAL_STREAM_H

#include <stdint.h>

#include <cstddef>

#include "quendal/export.h"

namespace halvik {
namespace av {
namespace qd {

class strutf8;
class strutf16;

class QD_EXPORT stream {
 public:
  // Empty stream, no buffer.
  stream();
  // Copies n bytes (a null source or n = 0 gives an empty stream).
  stream(const unsigned char* data, uint32_t n);
  // Copies n bytes of text; n = 0 copies up to the terminator (nothing for
  // null).
  explicit stream(const char* text, uint32_t n = 0);
  // Copies count UTF-16 units as count x 2 bytes in memory order; count = 0
  // with a non-null text copies up to its 0 unit.
  explicit stream(const char16_t* text, uint32_t count = 0);
  // Empty stream (resolves stream(nullptr) between the pointer overloads).
  stream(std::nullptr_t);  // NOLINT(google-explicit-constructor)
  // Copies all length bytes.
  stream(const stream& other);
  // Takes the other's buffer; the other is left empty.
  stream(stream&& other) noexcept;
  // Releases the buffer.
  virtual ~stream();

  // Copies n bytes; a null source or n = 0 empties and releases the buffer.
  stream& assign(const unsigned char* data, uint32_t n);
  // assign with strlen(text); null empties.
  stream& operator=(const char* text);
  // Copies the string's length bytes.
  stream& operator=(const strutf8& s);
  // Copies the string's length x 2 bytes.
  stream& operator=(const strutf16& s);
  stream& operator=(const stream& other);
  stream& operator=(stream&& other) noexcept;

  // Appends n bytes (nothing for a null source or n = 0).
  stream& append(const unsigned char* data, uint32_t n);
  stream& operator+=(const stream& other);

  // Empties the stream and releases the buffer.
  void clear();
  // Sets the length to n (0 releases the buffer); bytes added keep whatever
  // the buffer held; the terminator is written at n. Returns the length
  // afterwards (the old length when memory could not be obtained).
  uint32_t resize(uint32_t n);
  // Replaces the n bytes at pos by m bytes of src. No change when pos or
  // pos + n is beyond the length. A null src or m = 0 removes the n bytes and
  // keeps the buffer (even when the length becomes 0).
  stream& replace(uint32_t pos, uint32_t n, const unsigned char* src, uint32_t m);
  // Releases the current buffer and takes p, a block of n bytes from malloc,
  // as the buffer: length = capacity = n, no terminator is written. The
  // stream frees p later.
  void attach(unsigned char* p, uint32_t n);
  // Hands the buffer to the caller (who frees it with free) and leaves the
  // stream empty. Null when there is no buffer.
  unsigned char* detach();

  // Length in bytes.
  uint32_t size() const { return m_uLength; }
  uint32_t length() const { return m_uLength; }
  // Bytes the buffer holds without growing, not counting the terminator.
  uint32_t capacity() const { return m_uCapacity; }
  // The raw buffer, null when there is no buffer.
  char* tos8() const { return reinterpret_cast<char*>(m_pData); }
  unsigned char* data() { return m_pData; }
  const unsigned char* data() const { return m_pData; }
  operator unsigned char*() { return m_pData; }  // NOLINT(google-explicit-constructor)
  // Byte i; i must be below the length.
  unsigned char& at(uint32_t i) { return m_pData[i]; }
  const unsigned char& at(uint32_t i) const { return m_pData[i]; }
  unsigned char& operator[](uint32_t i) { return m_pData[i]; }
  const unsigned char& operator[](uint32_t i) const { return m_pData[i]; }

  // Same length and same bytes.
  bool operator==(const stream& other) const;
  bool operator!=(const stream& other) const { return !(*this == other); }
  // With both buffers present, compares the bytes of the common length as
  // unsigned bytes: true when the first difference is smaller here; false
  // when the common part is equal, whichever is longer (so "abc" and "abcd"
  // are not ordered). Otherwise true only when this stream has no buffer and
  // the other has one.
  bool operator<(const stream& other) const;

  // Bit i is bit (7 - i % 8) of byte i / 8: the most significant bit of byte
  // 0 is bit 0. False beyond the length.
  bool bits(uint32_t i) const;
  // Sets or clears bit i; a stream too short for it is lengthened to
  // i / 8 + 1 bytes with zero bytes first. False only when memory is short.
  bool bitset(uint32_t i, bool value);
  // ORs other into this stream byte by byte, lengthening it with zero bytes
  // to the other's length first. False only when memory is short.
  bool bitsmerge(const stream& other);
  // ANDs each byte within the common length with the other's byte; bytes
  // beyond the other's length stay.
  void bitsand(const stream& other);

 private:
  // Makes the capacity at least the smallest power of two strictly greater
  // than n (n is the needed length + 1). False when memory is short.
  bool grow(uint32_t n);
  // n = 0 releases the buffer; otherwise reduces the capacity to the smallest
  // power of two strictly greater than n when that is below it.
  void shrink(uint32_t n);

  uint32_t m_uCapacity;
  uint32_t m_uLength;
  unsigned char* m_pData;
};

}  // namespace qd
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_STREAM_H
