// qd::strutf8: narrow string value with search, comparison, trimming, case
// change and formatting.
#include "quendal/strutf8.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QD_STRUTF8_SSE2 1
#endif

#include "core/string_storage.h"
#include "quendal/encoding.h"
#include "quendal/strutf16.h"

namespace halvik {
namespace av {
namespace qd {

namespace {

// Formatted output must stay below this many bytes (unless the string is
// already longer).
constexpr uint32_t kFormatLimit = 0x80000;

// Failure tables of up to this many entries live on the stack.
constexpr uint32_t kStackTable = 50;

// Stands in for a null buffer wherever a readable, terminated text is needed, as in c_str and the
// ranged compare.
const char kEmptyText[1] = {0};

// Takes an unsigned byte so that values from 0x80 up compare as large numbers and pass through
// unchanged; the result does not depend on the locale.
inline unsigned char Upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

inline bool IsTrimmed(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// strcmp of two byte ranges that each end at their first zero byte or at
// their length, whichever comes first; -1, 0 or 1.
int CompareTexts(const char* a, size_t alen, const char* b, size_t blen) {
  // Both lengths are cut at the first zero byte before anything is compared, so bytes after an
  // embedded zero have no influence.
  alen = strnlen(a, alen);
  blen = strnlen(b, blen);
  size_t n = alen < blen ? alen : blen;
  int r = memcmp(a, b, n);
  if (r == 0) {
    // With an equal common part the shorter text is lower: "ab" against "abc" gives -1.
    if (alen == blen) return 0;
    return alen < blen ? -1 : 1;
  }
  return r < 0 ? -1 : 1;
}

// Fills fail[i] with the length of the longest proper border of pat[0..i]
// (m > 0 entries).
template <bool kIgnoreCase>
void BuildFailureTable(const char* pat, uint32_t m, int32_t* fail) {
  auto map = [](char c) -> unsigned char {
    unsigned char u = static_cast<unsigned char>(c);
    return kIgnoreCase ? Upper(u) : u;
  };
  fail[0] = 0;
  int32_t k = 0;
  for (uint32_t i = 1; i < m; ++i) {
    unsigned char c = map(pat[i]);
    while (k > 0 && map(pat[k]) != c) k = fail[k - 1];
    if (map(pat[k]) == c) ++k;
    fail[i] = k;
  }
}

// Knuth-Morris-Pratt search of pat (m bytes, m > 0) in hay[from, n), with the
// failure table of pat. While no prefix of pat is matched, the scan jumps to
// the next byte that can start one (memchr when case matters).
template <bool kIgnoreCase>
int KmpSearch(const char* hay, uint32_t n, uint32_t from, const char* pat, uint32_t m,
              const int32_t* fail) {
  auto map = [](char c) -> unsigned char {
    unsigned char u = static_cast<unsigned char>(c);
    return kIgnoreCase ? Upper(u) : u;
  };
  const unsigned char first = map(pat[0]);
  uint32_t i = from, q = 0;
  for (;;) {
    if (q == 0) {
      if (n - i < m) return -1;
      if (kIgnoreCase) {
        while (i < n && map(hay[i]) != first) ++i;
        if (i == n) return -1;
      } else {
        const void* hit = memchr(hay + i, pat[0], n - i);
        if (hit == nullptr) return -1;
        i = static_cast<uint32_t>(static_cast<const char*>(hit) - hay);
      }
      ++i;
      q = 1;
    }
    while (q < m && i < n && map(hay[i]) == map(pat[q])) {
      ++i;
      ++q;
    }
    if (q == m) return static_cast<int>(i - m);
    if (i == n) return -1;
    // hay[i] differs from pat[q]: fall back along the borders.
    unsigned char c = map(hay[i]);
    do {
      q = static_cast<uint32_t>(fail[q - 1]);
    } while (q > 0 && map(pat[q]) != c);
    if (map(pat[q]) == c) {
      ++q;
      if (q == m) return static_cast<int>(i + 1 - m);
    }
    ++i;
  }
}

// KmpSearch with the failure table on the stack for up to kStackTable bytes
// of pat, on the heap above (-1 when that cannot be had).
template <bool kIgnoreCase>
int KmpFind(const char* hay, uint32_t n, uint32_t from, const char* pat, uint32_t m) {
  int32_t stack_table[kStackTable];
  int32_t* fail = stack_table;
  if (m > kStackTable) {
    fail = static_cast<int32_t*>(malloc(sizeof(int32_t) * m));
    if (fail == nullptr) return -1;
  }
  BuildFailureTable<kIgnoreCase>(pat, m, fail);
  int r = KmpSearch<kIgnoreCase>(hay, n, from, pat, m, fail);
  if (fail != stack_table) free(fail);
  return r;
}

// Case-sensitive search of pat (m bytes, m > 0) in hay[from, n), n - from >=
// m. Candidates are the positions whose byte equals pat's first and whose
// byte m - 1 further on equals pat's last (16 positions per step where the
// target has SSE2, memchr on the first byte elsewhere and for the tail); only
// those are compared whole. Candidates that come thick (a long prefix in
// common with the text, repeated) would make this quadratic, so once the
// compares have cost more than twice the bytes passed, the rest of the search
// is Knuth-Morris-Pratt: linear time whatever the text.
int FindExact(const char* hay, uint32_t n, uint32_t from, const char* pat, uint32_t m) {
  const char first = pat[0];
  const char last = pat[m - 1];
  const char* const base = hay + from;
  const char* const last_start = hay + (n - m);
  const char* p = base;
  if (m == 1) {
    const void* hit = memchr(p, first, static_cast<size_t>(last_start - p) + 1);
    return hit == nullptr ? -1 : static_cast<int>(static_cast<const char*>(hit) - hay);
  }
  // Bytes compared (m per candidate) and memchr calls (a few bytes' worth
  // each) so far.
  const size_t kCallCost = 8;
  size_t work = 0;
  auto too_dear = [&] { return work > 2 * static_cast<size_t>(p - base) + 64; };
  auto rest_by_table = [&] {
    return KmpFind<false>(hay, n, static_cast<uint32_t>(p - hay), pat, m);
  };
#if QD_STRUTF8_SSE2
  const __m128i want_first = _mm_set1_epi8(first);
  const __m128i want_last = _mm_set1_epi8(last);
  while (last_start - p >= 15) {
    // Starts p .. p + 15; the second load ends at p + 15 + m - 1 < hay + n.
    __m128i at_first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i at_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + m - 1));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(at_first, want_first), _mm_cmpeq_epi8(at_last, want_last))));
    while (mask != 0) {
      const char* c = p + __builtin_ctz(mask);
      if (memcmp(c + 1, pat + 1, m - 2) == 0) return static_cast<int>(c - hay);
      work += m;
      mask &= mask - 1;
    }
    p += 16;
    if (too_dear()) return rest_by_table();
  }
#endif
  while (p <= last_start) {
    const void* hit = memchr(p, first, static_cast<size_t>(last_start - p) + 1);
    if (hit == nullptr) return -1;
    p = static_cast<const char*>(hit);
    work += kCallCost;
    if (p[m - 1] == last) {
      if (memcmp(p + 1, pat + 1, m - 2) == 0) return static_cast<int>(p - hay);
      work += m;
    }
    ++p;
    if (too_dear()) return rest_by_table();
  }
  return -1;
}

// The caller makes sure that m bytes can be read at hay.
bool MatchesAt(const char* hay, const char* pat, uint32_t m, bool ignorecase) {
  if (!ignorecase) return memcmp(hay, pat, m) == 0;
  for (uint32_t i = 0; i < m; ++i) {
    if (Upper(static_cast<unsigned char>(hay[i])) != Upper(static_cast<unsigned char>(pat[i])))
      return false;
  }
  return true;
}

using storage::TextLength;

}  // namespace

#define QD_STORAGE storage::Ref(m_pData, m_uCapacity, m_uLength)

strutf8::strutf8() : m_uCapacity(0), m_uLength(0), m_pData(nullptr) {}

strutf8::strutf8(std::nullptr_t) : strutf8() {}

strutf8::strutf8(const char* text) : strutf8() {
  if (text != nullptr) QD_STORAGE.CopyFrom(text, TextLength(text));
}

strutf8::strutf8(const char* text, uint32_t n) : strutf8() {
  if (text == nullptr) return;
  // Here 0 asks for the length to be measured, while assign(text, 0) empties the string.
  if (n == 0) n = TextLength(text);
  QD_STORAGE.CopyFrom(text, n);
}

strutf8::strutf8(const char16_t* text, uint32_t n) : strutf8() {
  if (text == nullptr) return;
  if (n == 0) n = storage::UnitLength(text);
  qdutf162utf8(text, n, *this);
}

strutf8::strutf8(const strutf16& other) : strutf8() {
  if (other.length() != 0) qdutf162utf8(other.c_str(), other.length(), *this);
}

strutf8::strutf8(const strutf8& other) : strutf8() {
  QD_STORAGE.CopyFrom(other.m_pData, other.m_uLength);
}

strutf8::strutf8(strutf8&& other) noexcept : strutf8() {
  QD_STORAGE.Take(storage::Ref(other.m_pData, other.m_uCapacity, other.m_uLength));
}

strutf8::~strutf8() {
  free(m_pData);
}

bool strutf8::grow(uint32_t n) {
  return QD_STORAGE.Grow(n);
}

void strutf8::shrink(uint32_t n) {
  QD_STORAGE.Shrink(n);
}

strutf8& strutf8::assign(const char* text, uint32_t n) {
  // Unlike the constructor and strutf16::assign, a count of 0 clears instead of measuring the
  // text.
  if (text == nullptr || n == 0) {
    clear();
  } else {
    QD_STORAGE.Assign(text, n);
  }
  return *this;
}

strutf8& strutf8::assign(const char* text) {
  if (text == nullptr) {
    clear();
    return *this;
  }
  return assign(text, TextLength(text));
}

strutf8& strutf8::assign(const strutf8& other) {
  if (&other != this) assign(other.m_pData, other.m_uLength);
  return *this;
}

strutf8& strutf8::operator=(const char* text) {
  return assign(text);
}

strutf8& strutf8::operator=(const strutf8& other) {
  if (this == &other) return *this;
  return assign(other);
}

strutf8& strutf8::operator=(strutf8&& other) noexcept {
  // The old buffer is freed and the source's pointer taken over; self-move is detected inside
  // Take.
  QD_STORAGE.Take(storage::Ref(other.m_pData, other.m_uCapacity, other.m_uLength));
  return *this;
}

strutf8& strutf8::operator=(const strutf16& other) {
  if (other.length() == 0) {
    clear();
  } else {
    qdutf162utf8(other.c_str(), other.length(), *this);
  }
  return *this;
}

strutf8& strutf8::append(const char* text, uint32_t n) {
  if (text == nullptr || n == 0) return *this;
  // The strict comparison keeps the length below the capacity after the append. With capacity 8
  // and length 5, two bytes are added here, while three go to Append, which grows the block to 16.
  if (m_pData != nullptr && n < m_uCapacity - m_uLength) {
    // Fits: nothing moves, so a source inside the buffer stays valid.
    memmove(m_pData + m_uLength, text, n);
    m_uLength += n;
    m_pData[m_uLength] = 0;
    return *this;
  }
  QD_STORAGE.Append(text, n);
  return *this;
}

strutf8& strutf8::append(const char* text) {
  if (text != nullptr) append(text, TextLength(text));
  return *this;
}

strutf8& strutf8::append(const strutf8& other) {
  return append(other.m_pData, other.m_uLength);
}

strutf8& strutf8::appendgrowing(char c) {
  return append(&c, 1);
}

strutf8& strutf8::append(const strutf8& other, uint32_t pos, uint32_t n) {
  // All bits set asks for the rest of the other string from pos. Any other range must lie wholly
  // inside it, otherwise nothing is appended.
  if (n == 0xFFFFFFFFu) {
    if (pos > other.m_uLength || other.m_pData == nullptr) return *this;
    n = other.m_uLength - pos;
  } else if (static_cast<uint64_t>(pos) + n > other.m_uLength) {
    return *this;
  }
  if (other.m_pData == nullptr) return *this;
  // The piece up to its first zero byte; n = 0 reads up to the next zero.
  const char* p = other.m_pData + pos;
  size_t avail = other.m_uLength - pos;
  size_t take = strnlen(p, n == 0 ? avail : n);
  // other may be this very string; the append keeps the source usable even when the block has to
  // move.
  return append(p, static_cast<uint32_t>(take));
}

strutf8& strutf8::operator+=(const char* text) {
  return append(text);
}

strutf8& strutf8::operator+=(const strutf8& other) {
  if (other.m_pData == nullptr) return *this;
  // Stops at the first zero byte of the other string, whereas append(other) copies its full
  // length.
  return append(other.m_pData, static_cast<uint32_t>(strnlen(other.m_pData, other.m_uLength)));
}

strutf8 strutf8::operator+(const char* text) const {
  strutf8 r(*this);
  r += text;
  return r;
}

strutf8 strutf8::operator+(const strutf8& other) const {
  strutf8 r(*this);
  // Uses append rather than +=, so zero bytes inside other are carried over.
  r.append(other);
  return r;
}

void strutf8::clear() {
  QD_STORAGE.Release();
}

const char* strutf8::c_str() const {
  return m_pData != nullptr ? m_pData : kEmptyText;
}

uint32_t strutf8::resize(uint32_t n) {
  QD_STORAGE.SetLength(n);
  return m_uLength;
}

uint32_t strutf8::reserve(uint32_t n) {
  // Returns 0 both when the capacity already suffices and when growing fails; the new capacity is
  // returned only after a real growth. On an empty string reserve(10) returns 16.
  if (m_uCapacity >= n) return 0;
  if (n > storage::kMaxLength || !grow(n + 1)) return 0;
  return m_uCapacity;
}

strutf8& strutf8::replace(uint32_t pos, uint32_t n, const char* text) {
  // pos may equal the length, which with n = 0 inserts at the end. The sum is taken in 64 bits so
  // that a huge n cannot wrap past the check.
  if (text == nullptr || pos > m_uLength || static_cast<uint64_t>(pos) + n > m_uLength) {
    return *this;
  }
  // An empty text deletes the n bytes and keeps the buffer. A text inside this string is first
  // copied aside by Replace.
  QD_STORAGE.Replace(pos, n, text, TextLength(text));
  return *this;
}

strutf8 strutf8::substr(uint32_t pos, uint32_t n) const {
  if (n == 0xFFFFFFFFu) {
    if (pos > m_uLength || m_pData == nullptr) return strutf8();
    if (pos == 0) return strutf8(*this);
    // From a later position the piece ends at the next zero byte, while pos 0 above copies the
    // full length, zeros included.
    return strutf8(m_pData + pos, static_cast<uint32_t>(strlen(m_pData + pos)));
  }
  if (static_cast<uint64_t>(pos) + n > m_uLength || m_pData == nullptr) return strutf8();
  // A count of 0 reaches the constructor as "measure", so substr(2, 0) of "hello" yields "llo".
  return strutf8(m_pData + pos, n);
}

int strutf8::find(const char* text, int start, bool ignorecase) const {
  if (text == nullptr || start < 0) return -1;
  uint32_t from = static_cast<uint32_t>(start);
  if (from >= m_uLength) return -1;
  size_t m = strlen(text);
  if (m > m_uLength - from) return -1;
  if (m == 0) return start;
  uint32_t m32 = static_cast<uint32_t>(m);
  if (ignorecase) return KmpFind<true>(m_pData, m_uLength, from, text, m32);
  return FindExact(m_pData, m_uLength, from, text, m32);
}

int strutf8::reversefind(const char* text, int skip, bool ignorecase) const {
  if (text == nullptr || *text == 0 || skip < 0) return -1;
  size_t m = strlen(text);
  if (static_cast<uint64_t>(m) + static_cast<uint32_t>(skip) > m_uLength) return -1;
  uint32_t m32 = static_cast<uint32_t>(m);
  // skip is the number of bytes at the end that a match may not touch. In "abcabc", searching
  // "abc" with skip 0 starts at 3 and returns 3; with skip 1 it starts at 2 and returns 0. The
  // signed index lets the loop end below 0.
  for (int64_t i = static_cast<int64_t>(m_uLength) - m32 - skip; i >= 0; --i) {
    if (MatchesAt(m_pData + i, text, m32, ignorecase)) return static_cast<int>(i);
  }
  return -1;
}

int strutf8::compare(const char* text) const {
  if (m_pData != nullptr && text != nullptr) {
    return CompareTexts(m_pData, m_uLength, text, strlen(text));
  }
  // A string without a buffer is below any non-null text, even an empty one, and equal only to
  // null.
  if (m_pData == nullptr && text != nullptr) return -1;
  if (m_pData != nullptr && text == nullptr) return 1;
  return 0;
}

int strutf8::compare(uint32_t pos, uint32_t n, const strutf8& other) const {
  // A range that does not fit gives -1, which a caller cannot tell from "less".
  if (static_cast<uint64_t>(pos) + n > m_uLength) return -1;
  const char* a = m_pData != nullptr ? m_pData + pos : kEmptyText;
  // n = 0 compares everything from pos on; the text still ends at its first zero byte.
  size_t alen = n == 0 ? m_uLength - pos : n;
  return CompareTexts(a, alen, other.c_str(), other.m_uLength);
}

bool strutf8::operator==(const strutf8& other) const {
  // Compares the full lengths, including bytes after an embedded zero, which compare does not look
  // at.
  return storage::Equal(m_pData, m_uLength, other.m_pData, other.m_uLength);
}

bool strutf8::operator==(const char* text) const {
  // A null text equals any string of length 0, whether or not it still holds a buffer.
  if (text == nullptr) return m_uLength == 0;
  size_t n = strlen(text);
  if (n != m_uLength) return false;
  return n == 0 || memcmp(m_pData, text, n) == 0;
}

bool strutf8::operator<(const strutf8& other) const {
  // Contents are ordered up to their first zero byte. A string without a buffer sorts below one
  // that has a buffer, even if that one has length 0.
  if (m_pData != nullptr && other.m_pData != nullptr) {
    return CompareTexts(m_pData, m_uLength, other.m_pData, other.m_uLength) < 0;
  }
  return m_pData == nullptr && other.m_pData != nullptr;
}

bool strutf8::operator>(const strutf8& other) const {
  return !(*this < other) && !(*this == other);
}

bool strutf8::operator<=(const strutf8& other) const {
  return *this < other || *this == other;
}

bool strutf8::operator>=(const strutf8& other) const {
  return !(*this < other);
}

unsigned char strutf8::equals(const char* text) const {
  // An empty side never matches: equals("") on an empty string is 0, although operator== with ""
  // is true. startswith and endswith follow the same rule.
  if (m_uLength == 0 || text == nullptr || *text == 0) return 0;
  return CompareTexts(m_pData, m_uLength, text, strlen(text)) == 0 ? 1 : 0;
}

unsigned char strutf8::startswith(const char* text) const {
  if (m_uLength == 0 || text == nullptr || *text == 0) return 0;
  size_t m = strlen(text);
  if (m > m_uLength) return 0;
  return memcmp(m_pData, text, m) == 0 ? 1 : 0;
}

unsigned char strutf8::endswith(const char* text) const {
  if (m_uLength == 0 || text == nullptr || *text == 0) return 0;
  size_t m = strlen(text);
  if (m > m_uLength) return 0;
  // m is at most the length here, so the offset cannot wrap.
  return memcmp(m_pData + (m_uLength - m), text, m) == 0 ? 1 : 0;
}

strutf8& strutf8::trim(bool right, bool left) {
  QD_STORAGE.Trim(right, left, IsTrimmed);
  return *this;
}

namespace {

// Changes the ASCII letters from `from` to `to` by `delta`, passing over the
// continuation bytes after a byte with the high bit set.
void ChangeCase(char* p, uint32_t n, char from, char to, int delta) {
  uint32_t i = 0;
  // A sequence cut off at the end can carry i past n; the test then ends the loop before another
  // byte is read.
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      if (c >= static_cast<unsigned char>(from) && c <= static_cast<unsigned char>(to)) {
        p[i] = static_cast<char>(c + delta);
      }
      ++i;
    } else {
      i += (c & 0x20) ? 3 : 2;
    }
  }
}

}  // namespace

strutf8& strutf8::tolower() {
  // Each changed letter is replaced in place by one byte, so length and terminator stay as they
  // are.
  if (m_pData != nullptr) ChangeCase(m_pData, m_uLength, 'A', 'Z', 32);
  return *this;
}

strutf8& strutf8::toupper() {
  if (m_pData != nullptr) ChangeCase(m_pData, m_uLength, 'a', 'z', -32);
  return *this;
}

int strutf8::format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vformat(fmt, args);
  va_end(args);
  return r;
}

// Returns the number of bytes written. Every failure returns -1 and leaves the string empty rather
// than with its former text.
int strutf8::vformat(const char* fmt, va_list args) {
  if (fmt == nullptr) {
    clear();
    return -1;
  }
  // The arguments may point into this string, so the text is formatted into
  // a separate block that then replaces the buffer.
  uint32_t limit = m_uLength > kFormatLimit ? m_uLength : kFormatLimit;
  char small[1024];
  va_list ap;
  // Formatting uses up an argument list, and a long result needs a second pass, so each pass works
  // on its own copy of args.
  va_copy(ap, args);
  int n = vsnprintf(small, sizeof(small), fmt, ap);
  va_end(ap);
  // vsnprintf reports the full length even when small cut the output, so the limit is tested
  // before any larger block is allocated. For a string no longer than the limit, 524287 bytes pass
  // and 524288 are refused.
  if (n < 0 || static_cast<uint32_t>(n) >= limit) {
    clear();
    return -1;
  }
  if (n == 0) {
    clear();
    return 0;
  }
  // Up to 1023 bytes fit in small together with the terminator, so the first pass already holds
  // the whole text.
  if (static_cast<size_t>(n) < sizeof(small)) {
    if (!QD_STORAGE.Assign(small, static_cast<uint32_t>(n))) {
      clear();
      return -1;
    }
    return n;
  }
  // Follows the capacity rule of Grow, which also takes the length plus one: 1500 bytes give
  // capacity 2048 and a block of 2049 bytes.
  uint32_t cap = storage::PowerOfTwoAbove(static_cast<uint32_t>(n) + 1);
  char* block = static_cast<char*>(malloc(static_cast<size_t>(cap) + 1));
  if (block == nullptr) {
    clear();
    return -1;
  }
  va_copy(ap, args);
  int n2 = vsnprintf(block, static_cast<size_t>(cap) + 1, fmt, ap);
  va_end(ap);
  // The length must match the first pass, since n is what gets stored and returned.
  if (n2 != n) {
    free(block);
    clear();
    return -1;
  }
  // The old buffer is freed only after the second pass, which may still have read arguments from
  // it. The three fields then change together.
  free(m_pData);
  m_pData = block;
  m_uCapacity = cap;
  m_uLength = static_cast<uint32_t>(n);
  return n;
}

#undef QD_STORAGE

}  // namespace qd
}  // namespace av
}  // namespace halvik
