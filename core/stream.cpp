// qd::stream: growable byte buffer with attach/detach and bit operations.
#include "quendal/stream.h"

#include <stdlib.h>
#include <string.h>

#include "core/string_storage.h"
#include "quendal/strutf16.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {
namespace qd {

// Binds the three members for the storage helpers, which update them in place; the pointer,
// capacity and length therefore always travel together, in this order.
#define QD_STORAGE storage::Ref(m_pData, m_uCapacity, m_uLength)

stream::stream() : m_uCapacity(0), m_uLength(0), m_pData(nullptr) {}

// An exact match for a literal nullptr, which could otherwise convert to several of the pointer
// overloads.
stream::stream(std::nullptr_t) : stream() {}

stream::stream(const unsigned char* data, uint32_t n) : stream() {
  QD_STORAGE.CopyFrom(data, n);
}

stream::stream(const char* text, uint32_t n) : stream() {
  if (text == nullptr) return;
  // A count of zero means "measure the text up to its NUL", so a caller with an empty range of a
  // longer buffer gets the whole text instead.
  if (n == 0) {
    size_t l = strlen(text);
    if (l > storage::kMaxLength) return;
    n = static_cast<uint32_t>(l);
  }
  QD_STORAGE.CopyFrom(reinterpret_cast<const unsigned char*>(text), n);
}

stream::stream(const char16_t* text, uint32_t count) : stream() {
  if (text == nullptr) return;
  if (count == 0) {
    while (text[count] != 0 && count <= storage::kMaxLength / 2) ++count;
  }
  // The scan above stops one unit past the limit at the latest, and this test then rejects it. It
  // also keeps count * 2 within kMaxLength for a count the caller passed. The stream stays empty
  // in that case.
  if (count > storage::kMaxLength / 2) return;
  QD_STORAGE.CopyFrom(reinterpret_cast<const unsigned char*>(text), count * 2);
}

stream::stream(const stream& other) : stream() {
  QD_STORAGE.CopyFrom(other.m_pData, other.m_uLength);
}

stream::stream(stream&& other) noexcept : stream() {
  QD_STORAGE.Take(storage::Ref(other.m_pData, other.m_uCapacity, other.m_uLength));
}

stream::~stream() {
  // The block is released with free(), so memory handed to attach() must come from malloc or its
  // relatives.
  free(m_pData);
}

bool stream::grow(uint32_t n) {
  return QD_STORAGE.Grow(n);
}

void stream::shrink(uint32_t n) {
  QD_STORAGE.Shrink(n);
}

stream& stream::assign(const unsigned char* data, uint32_t n) {
  if (data == nullptr || n == 0) {
    clear();
  } else {
    QD_STORAGE.Assign(data, n);
  }
  return *this;
}

// Null empties the stream, whereas a text longer than kMaxLength leaves the old content untouched.
stream& stream::operator=(const char* text) {
  if (text == nullptr) {
    clear();
    return *this;
  }
  size_t l = strlen(text);
  if (l <= storage::kMaxLength)
    assign(reinterpret_cast<const unsigned char*>(text), static_cast<uint32_t>(l));
  return *this;
}

stream& stream::operator=(const strutf8& s) {
  return assign(reinterpret_cast<const unsigned char*>(s.data()), s.length());
}

stream& stream::operator=(const strutf16& s) {
  if (s.length() > storage::kMaxLength / 2) return *this;
  return assign(reinterpret_cast<const unsigned char*>(s.c_str()), s.length() * 2);
}

stream& stream::operator=(const stream& other) {
  if (&other != this) assign(other.m_pData, other.m_uLength);
  return *this;
}

stream& stream::operator=(stream&& other) noexcept {
  QD_STORAGE.Take(storage::Ref(other.m_pData, other.m_uCapacity, other.m_uLength));
  return *this;
}

stream& stream::append(const unsigned char* data, uint32_t n) {
  if (data != nullptr && n != 0) QD_STORAGE.Append(data, n);
  return *this;
}

stream& stream::operator+=(const stream& other) {
  return append(other.m_pData, other.m_uLength);
}

void stream::clear() {
  QD_STORAGE.Release();
}

// Returns the length now in place rather than n, so a caller can compare the two to see whether
// the request was met.
uint32_t stream::resize(uint32_t n) {
  QD_STORAGE.SetLength(n);
  return m_uLength;
}

stream& stream::replace(uint32_t pos, uint32_t n, const unsigned char* src, uint32_t m) {
  // The sum is taken in 64 bits: with pos 5 and n 4294967295, a 32-bit sum would wrap to 4 and
  // pass as in range. A pos equal to the length is accepted with n 0, which inserts at the end.
  if (pos > m_uLength || static_cast<uint64_t>(pos) + n > m_uLength) return *this;
  // A null src counts as zero bytes, so the range is simply removed.
  QD_STORAGE.Replace(pos, n, src, src == nullptr ? 0 : m);
  return *this;
}

// Takes ownership of p and frees the block held before. The caller must not free p afterwards,
// unless it gets it back through detach().
void stream::attach(unsigned char* p, uint32_t n) {
  if (p == m_pData) {
    // Re-attaching the own block only restates its size.
    if (p != nullptr && n <= m_uCapacity) m_uLength = n;
    return;
  }
  free(m_pData);
  m_pData = p;
  // A block with an oversized n is still owned and freed later, but is recorded with capacity and
  // length 0.
  if (p == nullptr || n > storage::kMaxLength) n = 0;
  m_uCapacity = n;
  m_uLength = n;
}

// Hands the block to the caller, who must free() it. The members are reset so that the destructor
// does not free it too; read the length beforehand, as it is lost here.
unsigned char* stream::detach() {
  unsigned char* p = m_pData;
  m_pData = nullptr;
  m_uCapacity = 0;
  m_uLength = 0;
  return p;
}

bool stream::operator==(const stream& other) const {
  return storage::Equal(m_pData, m_uLength, other.m_pData, other.m_uLength);
}

bool stream::operator<(const stream& other) const {
  return storage::Less(m_pData, m_uLength, other.m_pData, other.m_uLength);
}

bool stream::bits(uint32_t i) const {
  if (static_cast<uint64_t>(i) >= static_cast<uint64_t>(m_uLength) * 8) return false;
  // Bits are numbered from the most significant end of each byte: bit 10 is in byte 1, shifted
  // right by 5, which is mask 0x20.
  return (m_pData[i / 8] >> (7 - i % 8)) & 1;
}

bool stream::bitset(uint32_t i, bool value) {
  // Writing past the end lengthens the stream even when value is false. Setting bit 10 of a
  // one-byte stream asks for 10 / 8 + 1 = 2 bytes.
  if (static_cast<uint64_t>(i) >= static_cast<uint64_t>(m_uLength) * 8 &&
      !QD_STORAGE.ExtendZeroed(i / 8 + 1)) {
    return false;
  }
  unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
  if (value) {
    m_pData[i / 8] |= mask;
  } else {
    m_pData[i / 8] &= static_cast<unsigned char>(~mask);
  }
  return true;
}

// ORs other into this stream, first lengthening it if it is shorter. On failure no byte has been
// merged yet.
bool stream::bitsmerge(const stream& other) {
  uint32_t n = other.m_uLength;
  if (n == 0) return true;
  if (m_uLength < n && !QD_STORAGE.ExtendZeroed(n)) return false;
  for (uint32_t k = 0; k < n; ++k) m_pData[k] |= other.m_pData[k];
  return true;
}

// Only the bytes both streams have are ANDed, and the length stays: F0 FF with 3C gives 30 FF.
void stream::bitsand(const stream& other) {
  uint32_t n = m_uLength < other.m_uLength ? m_uLength : other.m_uLength;
  for (uint32_t k = 0; k < n; ++k) m_pData[k] &= other.m_pData[k];
}

#undef QD_STORAGE

}  // namespace qd
}  // namespace av
}  // namespace halvik
