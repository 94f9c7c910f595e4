// qd::strutf16: the library's string of 16-bit UTF-16 units (char16_t).
//
// It shares the storage rules of qd::strutf8 (see strutf8.h), counted in
// units: the buffer holds capacity + 1 units, data[length] is a 0 unit when
// there is a buffer, capacities are powers of two, an empty string normally
// owns no buffer, and a failed allocation leaves the string as it was.
// Unlike strutf8, c_str() is null when there is no buffer.
//
// Threads: a value type without locks. One object must not be used from two
// threads at once; distinct objects are independent.
#ifndef QUENDAL_STRUTF16_H
#define QUENDAL_STRUTF16_H

#include <stdint.h>

#include <cstddef>

#include "quendal/export.h"

namespace halvik {
namespace av {
namespace qd {

class strutf8;

class QD_EXPORT strutf16 {
 public:
  // Empty string, no buffer.
  strutf16();
  // Copies n units of text; n = 0 with a non-null text copies up to its 0
  // unit. A null text gives an empty string.
  strutf16(const char16_t* text, uint32_t n = 0);  // NOLINT(google-explicit-constructor)
  // Empty string (resolves strutf16(nullptr) between the pointer overloads).
  strutf16(std::nullptr_t);  // NOLINT(google-explicit-constructor)
  // Converts n bytes of UTF-8 with qdutf82utf16 (n = 0: strlen); null gives
  // an empty string. Invalid sequences become U+FFFD.
  explicit strutf16(const char* text, uint32_t n = 0);
  // Converts the content of a UTF-8 string.
  explicit strutf16(const strutf8& other);
  // Copies all length units.
  strutf16(const strutf16& other);
  // Takes the other's buffer; the other is left empty.
  strutf16(strutf16&& other) noexcept;
  // Releases the buffer.
  virtual ~strutf16();

  strutf16& operator=(const strutf16& other);
  strutf16& operator=(strutf16&& other) noexcept;
  // Copies up to the 0 unit; null empties.
  strutf16& operator=(const char16_t* text);
  // Empties.
  strutf16& operator=(std::nullptr_t);
  // Converts strlen(text) bytes of UTF-8; null or an empty text empties.
  strutf16& operator=(const char* text);
  // Converts other's content; an empty source empties.
  strutf16& operator=(const strutf8& other);

  // Sets the content to n units of text; n = 0 measures the text up to its 0
  // unit (0 for null). A null or empty text empties and releases the buffer.
  strutf16& assign(const char16_t* text, uint32_t n = 0);
  // Appends n units; n = 0 with a non-null text appends up to its 0 unit.
  strutf16& append(const char16_t* text, uint32_t n = 0);
  // Appends all length units of other.
  strutf16& append(const strutf16& other);
  strutf16& operator+=(const strutf16& other) { return append(other); }

  // Empties the string and releases the buffer.
  void clear();
  // Length in units.
  uint32_t size() const { return m_uLength; }
  uint32_t length() const { return m_uLength; }
  // Units the buffer holds without growing, not counting the terminator.
  uint32_t capacity() const { return m_uCapacity; }
  // The raw buffer, null when there is no buffer.
  const char16_t* c_str() const { return m_pData; }
  char16_t* data() { return m_pData; }
  operator char16_t*() { return m_pData; }  // NOLINT(google-explicit-constructor)
  // Unit i; i must be below the length.
  char16_t& at(uint32_t i) { return m_pData[i]; }
  const char16_t& at(uint32_t i) const { return m_pData[i]; }
  char16_t& operator[](uint32_t i) { return m_pData[i]; }
  const char16_t& operator[](uint32_t i) const { return m_pData[i]; }

  // Sets the length to n (n = 0 releases the buffer); units added keep
  // whatever the buffer held; the terminator is written at n. Returns the
  // length afterwards (the old length when memory could not be obtained).
  uint32_t resize(uint32_t n);

  // First position at or after start where all units of text match, or -1:
  // also when start + the text's length exceeds the length, for an empty text
  // and for a null text.
  int find(const char16_t* text, uint32_t start = 0) const;

  // Same length and same units.
  bool operator==(const strutf16& other) const;
  bool operator!=(const strutf16& other) const { return !(*this == other); }
  // With both buffers present, compares the bytes of the common length (2 x
  // the smaller length, in memory order) as unsigned bytes: true when the
  // first difference is smaller here; false when the common part is equal,
  // whichever is longer. Otherwise true only when this string has no buffer
  // and the other has one.
  bool operator<(const strutf16& other) const;

  // Removes the space unit 0x0020 (only that one) from the end (right) and/or
  // the start (left). A string left empty releases its buffer.
  strutf16& trim(bool right = true, bool left = true);
  strutf16& trimleft() { return trim(false, true); }
  strutf16& trimright() { return trim(true, false); }
  // Units 'A'-'Z' (respectively 'a'-'z') change by 32; all others stay.
  strutf16& tolower();
  strutf16& toupper();

 private:
  // Makes the capacity at least the smallest power of two strictly greater
  // than n (n is the needed length + 1). False when memory is short.
  bool grow(uint32_t n);
  // n = 0 releases the buffer; otherwise reduces the capacity to the smallest
  // power of two strictly greater than n when that is below it.
  void shrink(uint32_t n);

  uint32_t m_uCapacity;
  uint32_t m_uLength;
  char16_t* m_pData;
};

}  // namespace qd
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_STRUTF16_H
