// qd::strutf16: string of UTF-16 units.
#include "quendal/strutf16.h"

#include <stdlib.h>
#include <string.h>

#include "core/string_storage.h"
#include "quendal/encoding.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {
namespace qd {

using storage::TextLength;
using storage::UnitLength;

// Binds references to the object's own three fields, in the order data, capacity, length, so each
// storage call updates the object in place and nothing has to be written back.
#define QD_STORAGE storage::Ref(m_pData, m_uCapacity, m_uLength)

strutf16::strutf16() : m_uCapacity(0), m_uLength(0), m_pData(nullptr) {}

strutf16::strutf16(std::nullptr_t) : strutf16() {}

strutf16::strutf16(const char16_t* text, uint32_t n) : strutf16() {
  if (text == nullptr) return;
  // A count of 0 means "measure up to the first 0 unit". An explicit count is copied as given, so
  // it may take in 0 units.
  if (n == 0) n = UnitLength(text);
  QD_STORAGE.CopyFrom(text, n);
}

strutf16::strutf16(const char* text, uint32_t n) : strutf16() {
  if (text == nullptr) return;
  if (n == 0) n = TextLength(text);
  qdutf82utf16(text, n, *this);
}

strutf16::strutf16(const strutf8& other) : strutf16() {
  if (other.length() != 0) qdutf82utf16(other.data(), other.length(), *this);
}

strutf16::strutf16(const strutf16& other) : strutf16() {
  QD_STORAGE.CopyFrom(other.m_pData, other.m_uLength);
}

strutf16::strutf16(strutf16&& other) noexcept : strutf16() {
  // Taking the buffer needs no allocation, which is why this can be noexcept; the source is left
  // with a null buffer and length 0.
  QD_STORAGE.Take(storage::Ref(other.m_pData, other.m_uCapacity, other.m_uLength));
}

strutf16::~strutf16() {
  free(m_pData);
}

bool strutf16::grow(uint32_t n) {
  return QD_STORAGE.Grow(n);
}

void strutf16::shrink(uint32_t n) {
  QD_STORAGE.Shrink(n);
}

strutf16& strutf16::operator=(const strutf16& other) {
  if (&other != this) {
    if (other.m_uLength == 0) {
      // Assign expects at least one unit, so an empty source releases the buffer instead.
      clear();
    } else {
      QD_STORAGE.Assign(other.m_pData, other.m_uLength);
    }
  }
  return *this;
}

strutf16& strutf16::operator=(strutf16&& other) noexcept {
  // Take compares the addresses of the data fields, so moving an object onto itself changes
  // nothing.
  QD_STORAGE.Take(storage::Ref(other.m_pData, other.m_uCapacity, other.m_uLength));
  return *this;
}

strutf16& strutf16::operator=(const char16_t* text) {
  return assign(text, 0);
}

strutf16& strutf16::operator=(std::nullptr_t) {
  clear();
  return *this;
}

strutf16& strutf16::operator=(const char* text) {
  uint32_t n = text != nullptr ? TextLength(text) : 0;
  if (n == 0) {
    clear();
  } else {
    qdutf82utf16(text, n, *this);
  }
  return *this;
}

strutf16& strutf16::operator=(const strutf8& other) {
  if (other.length() == 0) {
    clear();
  } else {
    qdutf82utf16(other.data(), other.length(), *this);
  }
  return *this;
}

strutf16& strutf16::assign(const char16_t* text, uint32_t n) {
  if (n == 0 && text != nullptr) n = UnitLength(text);
  if (text == nullptr || n == 0) {
    clear();
  } else {
    // The text may lie inside this string: Assign moves the units to the front before it resizes
    // the block.
    QD_STORAGE.Assign(text, n);
  }
  return *this;
}

strutf16& strutf16::append(const char16_t* text, uint32_t n) {
  if (text == nullptr) return *this;
  if (n == 0) n = UnitLength(text);
  if (n != 0) QD_STORAGE.Append(text, n);
  return *this;
}

strutf16& strutf16::append(const strutf16& other) {
  if (other.m_uLength != 0) QD_STORAGE.Append(other.m_pData, other.m_uLength);
  return *this;
}

void strutf16::clear() {
  QD_STORAGE.Release();
}

uint32_t strutf16::resize(uint32_t n) {
  // With capacity 64, resize(30) cuts the block to 32 because 31 * 2 is below 64, while resize(31)
  // keeps it. Units gained by lengthening are not initialised. If memory runs out, the old length
  // is returned.
  QD_STORAGE.SetLength(n);
  return m_uLength;
}

int strutf16::find(const char16_t* text, uint32_t start) const {
  if (text == nullptr || *text == 0) return -1;
  uint32_t m = UnitLength(text);
  // The 64-bit sum cannot wrap for a large start. Since m is at least 1, passing this test also
  // proves that the buffer is not null.
  if (static_cast<uint64_t>(start) + m > m_uLength) return -1;
  const size_t bytes = static_cast<size_t>(m) * sizeof(char16_t);
  for (uint32_t i = start; i + m <= m_uLength; ++i) {
    // The first unit is compared inline so that memcmp runs just at plausible positions.
    if (m_pData[i] == text[0] && memcmp(m_pData + i, text, bytes) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool strutf16::operator==(const strutf16& other) const {
  return storage::Equal(m_pData, m_uLength, other.m_pData, other.m_uLength);
}

bool strutf16::operator<(const strutf16& other) const {
  return storage::Less(m_pData, m_uLength, other.m_pData, other.m_uLength);
}

strutf16& strutf16::trim(bool right, bool left) {
  // Only the space character is cut here, whereas strutf8 also cuts tabs and line ends.
  QD_STORAGE.Trim(right, left, [](char16_t c) { return c == u' '; });
  return *this;
}

strutf16& strutf16::tolower() {
  for (uint32_t i = 0; i < m_uLength; ++i) {
    // Only ASCII letters change, one unit for one unit, so the length stays the same and
    // surrogates are untouched.
    if (m_pData[i] >= u'A' && m_pData[i] <= u'Z')
      m_pData[i] = static_cast<char16_t>(m_pData[i] + 32);
  }
  return *this;
}

strutf16& strutf16::toupper() {
  for (uint32_t i = 0; i < m_uLength; ++i) {
    if (m_pData[i] >= u'a' && m_pData[i] <= u'z')
      m_pData[i] = static_cast<char16_t>(m_pData[i] - 32);
  }
  return *this;
}

#undef QD_STORAGE

}  // namespace qd
}  // namespace av
}  // namespace halvik
