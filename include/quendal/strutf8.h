// qd::strutf8: the library's narrow string value (UTF-8 by convention, any
// bytes in practice).
//
// Storage, shared with qd::strutf16 and qd::stream:
// - capacity, length and data; the buffer holds capacity + 1 bytes and, when
//   data is not null, data[length] is always 0, so c_str() can go to any
//   function that expects NUL-terminated text. Embedded zero bytes are kept.
// - An empty string normally owns no buffer (data() is null, capacity 0).
// - Capacities are powers of two: growing to hold L bytes gives the smallest
//   power of two strictly greater than L + 1. Setting a length that needs less
//   than half the capacity shrinks the buffer; appending never shrinks.
// - Lengths stay below 2^31 - 1 bytes.
// - When memory cannot be obtained nothing is reported and nothing crashes: the
//   operation leaves the string as it was (constructors give an empty string).
//
// Positions and lengths are unsigned 32-bit. Operations that take a `const
// char*` text accept null where said, and read the text up to its terminator.
// A string may also be the source of its own operations (s.append(s),
// s.assign(s.c_str() + 1)).
//
// Threads: a value type without locks. One object must not be used from two
// threads at once; distinct objects are independent.
#ifndef QUENDAL_STRUTF8_H
#define QUENDAL_STRUTF8_H

#include <stdarg.h>
#include <stdint.h>

#include <cstddef>

#include "quendal/export.h"

namespace halvik {
namespace av {
namespace qd {

class strutf16;

class QD_EXPORT strutf8 {
 public:
  // Empty string, no buffer.
  strutf8();
  // Copies the text up to its terminator; null gives an empty string.
  strutf8(const char* text);  // NOLINT(google-explicit-constructor)
  // Copies n bytes of text; n = 0 copies up to the terminator. A null text
  // gives an empty string.
  strutf8(const char* text, uint32_t n);
  // Empty string (resolves strutf8(nullptr) between the pointer overloads).
  strutf8(std::nullptr_t);  // NOLINT(google-explicit-constructor)
  // Converts n UTF-16 units to UTF-8 with qdutf162utf8 (n = 0: up to the 0
  // unit); null gives an empty string.
  explicit strutf8(const char16_t* text, uint32_t n = 0);
  // Converts the content of a UTF-16 string; an empty one gives empty.
  explicit strutf8(const strutf16& other);
  // Copies all length bytes, embedded zeros included.
  strutf8(const strutf8& other);
  // Takes the other's buffer; the other is left empty.
  strutf8(strutf8&& other) noexcept;
  // Releases the buffer.
  virtual ~strutf8();

  // Sets the content to n bytes of text; a null text or n = 0 empties the
  // string and releases the buffer.
  strutf8& assign(const char* text, uint32_t n);
  // assign(text, strlen(text)); null empties.
  strutf8& assign(const char* text);
  // Copies all length bytes of other.
  strutf8& assign(const strutf8& other);
  strutf8& operator=(const char* text);
  strutf8& operator=(const strutf8& other);
  strutf8& operator=(strutf8&& other) noexcept;
  // Converts with qdutf162utf8; an empty source empties.
  strutf8& operator=(const strutf16& other);

  // Appends n bytes of text (nothing for a null text or n = 0).
  strutf8& append(const char* text, uint32_t n);
  // Appends the text up to its terminator; null appends nothing.
  strutf8& append(const char* text);
  // Appends all length bytes of other, embedded zeros included.
  strutf8& append(const strutf8& other);
  // Appends one byte (which may be 0). Inline: a byte that fits is stored
  // with its terminator in place; only growing the buffer calls out.
  strutf8& append(char c) {
    // A capacity above 0 always comes with a buffer.
    if (m_uLength + 1 < m_uCapacity) {
      m_pData[m_uLength] = c;
      m_pData[++m_uLength] = 0;
      return *this;
    }
    return appendgrowing(c);
  }
  // When other's length is at least pos + n, appends other.substr(pos, n) up
  // to its first zero byte; otherwise appends nothing. n = 0xFFFFFFFF takes
  // everything from pos (pos at most the length).
  strutf8& append(const strutf8& other, uint32_t pos, uint32_t n);
  // Appends the text up to its terminator; null appends nothing.
  strutf8& operator+=(const char* text);
  // Appends other's content up to its first zero byte (unlike append).
  strutf8& operator+=(const strutf8& other);
  // A copy of this string followed by operator+=(text).
  strutf8 operator+(const char* text) const;
  // A copy of this string followed by append(other).
  strutf8 operator+(const strutf8& other) const;

  // Empties the string and releases the buffer.
  void clear();
  // Length in bytes.
  uint32_t size() const { return m_uLength; }
  uint32_t length() const { return m_uLength; }
  // Bytes the buffer holds without growing, not counting the terminator.
  uint32_t capacity() const { return m_uCapacity; }
  // The text; an empty static text when there is no buffer (never null).
  const char* c_str() const;
  // The raw buffer, null when there is no buffer.
  char* data() { return m_pData; }
  const char* data() const { return m_pData; }
  operator char*() { return m_pData; }  // NOLINT(google-explicit-constructor)
  // Byte i; i must be below the length.
  char& at(uint32_t i) { return m_pData[i]; }
  const char& at(uint32_t i) const { return m_pData[i]; }
  char& operator[](uint32_t i) { return m_pData[i]; }
  const char& operator[](uint32_t i) const { return m_pData[i]; }

  // Sets the length to n (n = 0 releases the buffer); bytes added keep
  // whatever the buffer held; the terminator is written at n. Returns the
  // length afterwards (the old length when memory could not be obtained).
  uint32_t resize(uint32_t n);
  // When the capacity is below n, grows to hold n bytes and returns the new
  // capacity; otherwise (or when memory could not be obtained) returns 0.
  uint32_t reserve(uint32_t n);
  // Replaces the n bytes at pos by the text. No change when pos or pos + n is
  // beyond the length or the text is null. An empty text removes the n bytes
  // and keeps the buffer (even when the length becomes 0).
  strutf8& replace(uint32_t pos, uint32_t n, const char* text);
  // The n bytes at pos as a new string. n = 0xFFFFFFFF means to the end: pos 0
  // gives a full copy, another pos the text from pos up to the next zero byte,
  // a pos beyond the length an empty string. Otherwise pos + n beyond the
  // length gives an empty string, and n = 0 the text from pos up to the next
  // zero byte.
  strutf8 substr(uint32_t pos, uint32_t n = 0xFFFFFFFFu) const;

  // Position of the first occurrence of text at or after start, or -1: also
  // for a null text, a negative start, a start not below the length, or fewer
  // bytes left than the text has. An empty text is found at start. With
  // ignorecase, ASCII letters match either case. Linear time (candidates by
  // their first and last byte, Knuth-Morris-Pratt once near misses come
  // thick, and always with ignorecase); allocates nothing for texts of up to
  // 50 bytes.
  int find(const char* text, int start = 0, bool ignorecase = false) const;
  // Position of the last occurrence of text that does not reach into the last
  // skip bytes, or -1 (also for a null or empty text or a negative skip).
  int reversefind(const char* text, int skip = 0, bool ignorecase = false) const;

  // Byte-wise unsigned comparison of c_str() with text up to the
  // terminators: -1, 0 or 1. Without a buffer here: negative unless text is
  // null too (then 0); with a null text: positive.
  int compare(const char* text) const;
  // -1 when the length is below pos + n; otherwise compares the n bytes at pos
  // (n = 0: from pos up to the next zero byte) with other's text, byte-wise
  // unsigned up to the terminators: -1, 0 or 1.
  int compare(uint32_t pos, uint32_t n, const strutf8& other) const;
  // Same length and same bytes (embedded zeros included).
  bool operator==(const strutf8& other) const;
  bool operator!=(const strutf8& other) const { return !(*this == other); }
  // For null: true when the length is 0; otherwise strlen(text) equals the
  // length and the bytes are equal.
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const { return !(*this == text); }
  // With both buffers present, the byte-wise unsigned comparison up to the
  // terminators is negative (a proper prefix is less). Otherwise true only
  // when this string has no buffer and the other has one.
  bool operator<(const strutf8& other) const;
  // Neither less than nor equal.
  bool operator>(const strutf8& other) const;
  bool operator<=(const strutf8& other) const;
  bool operator>=(const strutf8& other) const;
  // 0 when this string or text is empty or null; otherwise whether both are
  // equal up to their terminators.
  unsigned char equals(const char* text) const;
  // 0 when this string or text is empty or null, or text is longer than this
  // string; otherwise whether the first (last) strlen(text) bytes equal text.
  unsigned char startswith(const char* text) const;
  unsigned char endswith(const char* text) const;

  // Removes tab, line feed, carriage return and space from the end (right)
  // and/or the start (left). A string left empty releases its buffer.
  strutf8& trim(bool right = true, bool left = true);
  strutf8& trimleft() { return trim(false, true); }
  strutf8& trimright() { return trim(true, false); }
  // Changes ASCII letters in place. A byte with the high bit set starts a
  // multi-byte sequence whose next byte (and one more when the lead byte has
  // bit 0x20 set) is passed over unchanged.
  strutf8& tolower();
  strutf8& toupper();

  // Replaces the content by printf-style formatted text and returns the new
  // length. Output must stay below 524288 bytes (or below the current length
  // when that is larger); longer output, a null format or a formatter error
  // leave the string empty and return -1. Arguments may point into this
  // string.
  int format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int vformat(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

 private:
  // Makes the capacity at least the smallest power of two strictly greater
  // than n (n is the needed length + 1). False when memory is short.
  bool grow(uint32_t n);
  // n = 0 releases the buffer; otherwise reduces the capacity to the smallest
  // power of two strictly greater than n when that is below it.
  void shrink(uint32_t n);
  // append(c) when the byte does not fit: grows the buffer first (nothing
  // changes when memory is short).
  strutf8& appendgrowing(char c);

  uint32_t m_uCapacity;
  uint32_t m_uLength;
  char* m_pData;
};

// "abc" == s with the text on the left.
inline bool operator==(const char* text, const strutf8& s) {
  return s == text;
}
inline bool operator!=(const char* text, const strutf8& s) {
  return !(s == text);
}

}  // namespace qd
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_STRUTF8_H
