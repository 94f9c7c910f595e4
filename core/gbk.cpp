// GBK (code page 936) <-> UTF-16 by table lookup.
//
// The two tables are filled from the C library's iconv converter of code
// page 936 the first time a conversion needs them (each on its own, under a
// lock, published with release/acquire), so every code maps exactly as
// iconv maps it; after that a conversion never calls iconv. Should the
// converter be missing, the fill fails, the conversion takes the '?'
// fallback, and the next conversion tries the fill again.
#include <iconv.h>
#include <stdint.h>
#include <stdlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <mutex>

#include "core/string_storage.h"
#include "quendal/encoding.h"

namespace halvik {
namespace av {

namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const char kUtf16Name[] = "UTF-16LE";
#else
const char kUtf16Name[] = "UTF-16BE";
#endif

// Opens the code page 936 side by the name that carries its tables (0x80 is
// the euro sign); "GBK" where the library knows only that name. False when
// the C library has neither.
bool OpenCp936(bool to_gbk, iconv_t* out) {
  static const char* const kNames[] = {"CP936", "GBK"};
  for (const char* name : kNames) {
    iconv_t cd = to_gbk ? iconv_open(name, kUtf16Name) : iconv_open(kUtf16Name, name);
    if (reinterpret_cast<intptr_t>(cd) != -1) {
      *out = cd;
      return true;
    }
  }
  return false;
}

// One iconv conversion of a whole input; the output length, or -1 when
// iconv refuses any of it.
long IconvOnce(iconv_t cd, const void* in, size_t in_bytes, void* out, size_t out_bytes) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(static_cast<const char*>(in));
  size_t left = in_bytes;
  char* dst = static_cast<char*>(out);
  size_t room = out_bytes;
  if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1) || left != 0) return -1;
  return static_cast<long>(out_bytes - room);
}

inline bool IsGbkLead(unsigned char b) {
  return b >= 0x81 && b <= 0xFE;
}
inline bool IsGbkTrail(unsigned char b) {
  return b >= 0x40 && b <= 0xFE && b != 0x7F;
}

const char16_t kNoUnit = 0xFFFF;  // a noncharacter: no code decodes to it

// Code page 936 to UTF-16: the bytes 0x80 to 0xFF alone, and the pairs
// of bytes from 0x80 that iconv reads as one character (kNoUnit for every
// other pair: an unmapped code, or bytes that are no lead and trail).
struct DecodeTable {
  char16_t single[0x80];
  char16_t pair[0x80 * 0x100];

  bool Fill() {
    iconv_t cd;
    if (!OpenCp936(false, &cd)) return false;
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
      unsigned char in = static_cast<unsigned char>(b);
      char16_t out[2];
      single[b - 0x80] = IconvOnce(cd, &in, 1, out, sizeof(out)) == 2 ? out[0] : kNoUnit;
    }
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
      for (unsigned trail = 0; trail <= 0xFF; ++trail) {
        unsigned char in[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
        char16_t out[2];
        bool code = IsGbkLead(in[0]) && IsGbkTrail(in[1]) && single[lead - 0x80] == kNoUnit;
        pair[Index(in[0], in[1])] =
            code && IconvOnce(cd, in, 2, out, sizeof(out)) == 2 ? out[0] : kNoUnit;
      }
    }
    iconv_close(cd);
    return true;
  }
  static size_t Index(unsigned char lead, unsigned char trail) {
    return static_cast<size_t>(lead - 0x80) << 8 | trail;
  }
};

// UTF-16 unit to code page 936: 0 for none, a value below 0x100 for one
// byte, else lead byte << 8 | trail byte. Surrogates have none. No
// character beyond the BMP has a code either, but the C library drops
// some of plane 14 without a trace (the language tags U+E0000 to U+E007F):
// `dropped` marks those of U+E0000 to U+E03FF (high surrogate 0xDB40).
struct EncodeTable {
  static const char16_t kDropHigh = 0xDB40;
  uint16_t code[0x10000];
  uint64_t dropped[0x400 / 64];

  bool Dropped(char16_t low) const { return dropped[(low - 0xDC00) >> 6] >> (low & 63) & 1; }

  bool Fill() {
    iconv_t cd;
    if (!OpenCp936(true, &cd)) return false;
    for (unsigned low = 0xDC00; low <= 0xDFFF; ++low) {
      char16_t in[2] = {kDropHigh, static_cast<char16_t>(low)};
      unsigned char out[4];
      uint64_t bit = uint64_t{1} << (low & 63);
      uint64_t& word = dropped[(low - 0xDC00) >> 6];
      word = IconvOnce(cd, in, sizeof(in), out, sizeof(out)) == 0 ? word | bit : word & ~bit;
    }
    for (unsigned u = 0; u < 0x10000; ++u) {
      code[u] = 0;
      if (u >= 0xD800 && u <= 0xDFFF) continue;
      char16_t in = static_cast<char16_t>(u);
      unsigned char out[4];
      long n = IconvOnce(cd, &in, sizeof(in), out, sizeof(out));
      if (n == 1) code[u] = out[0];
      if (n == 2) code[u] = static_cast<uint16_t>(out[0] << 8 | out[1]);
    }
    iconv_close(cd);
    return true;
  }
};

// A table in static storage, filled once by the first caller that needs
// it; null while it cannot be filled.
template <class Table>
class LazyTable {
 public:
  const Table* Get() {
    if (m_ready.load(std::memory_order_acquire)) return &m_table;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_ready.load(std::memory_order_relaxed)) {
      if (!m_table.Fill()) return nullptr;
      m_ready.store(true, std::memory_order_release);
    }
    return &m_table;
  }

 private:
  std::atomic<bool> m_ready{false};
  std::mutex m_mutex;
  Table m_table{};
};

LazyTable<DecodeTable> g_decode;
LazyTable<EncodeTable> g_encode;

// ASCII in blocks: the length of the run of bytes below 0x80 at src, at
// most len; dst receives that many units (a block may write up to 16 units
// past the run, which the caller's later writes replace; the caller leaves
// room for them).
#if defined(__SSE2__)
inline size_t WidenAsciiBlock(const unsigned char* src, char16_t* dst) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(v, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8), _mm_unpackhi_epi8(v, zero));
  const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
  return high ? static_cast<size_t>(__builtin_ctz(high)) : 16;
}

inline size_t NarrowAsciiBlock(const char16_t* src, unsigned char* dst) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i ascii = _mm_cmpeq_epi16(
      _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80))), _mm_setzero_si128());
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v));
  const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ascii)) & 0xFFFF;
  return other ? static_cast<size_t>(__builtin_ctz(other)) / 2 : 8;
}
#else
inline size_t WidenAsciiBlock(const unsigned char* src, char16_t* dst) {
  size_t n = 0;
  while (n < 16 && src[n] < 0x80) {
    dst[n] = src[n];
    ++n;
  }
  return n;
}

inline size_t NarrowAsciiBlock(const char16_t* src, unsigned char* dst) {
  size_t n = 0;
  while (n < 8 && src[n] < 0x80) {
    dst[n] = static_cast<unsigned char>(src[n]);
    ++n;
  }
  return n;
}
#endif

// Decodes GBK bytes (from the first non-ASCII byte on). A byte sequence
// the converter does not map becomes one '?': a lead byte and a trail byte
// together, anything else alone. Writes at most one unit per byte (dst has
// room for len); returns the units written.
size_t DecodeGbk(const DecodeTable& t, const unsigned char* src, size_t len, char16_t* dst) {
  size_t o = 0;
  size_t i = 0;
  while (i < len) {
    unsigned char b = src[i];
    if (b < 0x80) {
      if (i + 16 <= len) {
        // o <= i, so the block's 16 units fit.
        size_t run = WidenAsciiBlock(src + i, dst + o);
        i += run;
        o += run;
      } else {
        dst[o++] = b;
        ++i;
      }
      continue;
    }
    if (i + 1 < len) {
      char16_t u = t.pair[DecodeTable::Index(b, src[i + 1])];
      if (u != kNoUnit) {
        dst[o++] = u;
        i += 2;
        continue;
      }
    }
    char16_t u = t.single[b - 0x80];
    if (u != kNoUnit) {
      dst[o++] = u;
      ++i;
    } else if (IsGbkLead(b) && i + 1 < len && IsGbkTrail(src[i + 1])) {
      dst[o++] = u'?';  // an unmapped code
      i += 2;
    } else {
      dst[o++] = u'?';
      ++i;
    }
  }
  return o;
}

// The converter's stand-in: ASCII stays, every other byte becomes '?' and
// takes the byte after it along.
size_t FallbackGbk(const unsigned char* src, size_t len, char16_t* dst) {
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    if (src[i] < 0x80) {
      dst[o++] = src[i];
    } else {
      dst[o++] = u'?';
      ++i;
    }
  }
  return o;
}

// Encodes UTF-16 units (from the first non-ASCII unit on). A unit the
// converter cannot represent becomes '?' (one per unit, so a surrogate pair
// gives two); a character that it drops leaves nothing. Writes at most two
// bytes per unit (dst has room for 2 x len); returns the bytes written.
size_t EncodeGbk(const EncodeTable& t, const char16_t* src, size_t len, unsigned char* dst) {
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    char16_t u = src[i];
    if (u < 0x80) {
      if (i + 8 <= len) {
        // o <= 2 * i and dst has room for 2 * len, so the block's 8 bytes fit.
        size_t run = NarrowAsciiBlock(src + i, dst + o);
        i += run - 1;
        o += run;
      } else {
        dst[o++] = static_cast<unsigned char>(u);
      }
      continue;
    }
    if (u == EncodeTable::kDropHigh && i + 1 < len && src[i + 1] >= 0xDC00 &&
        src[i + 1] <= 0xDFFF && t.Dropped(src[i + 1])) {
      ++i;  // the converter drops this character
      continue;
    }
    uint16_t code = t.code[u];
    if (code == 0) {
      dst[o++] = '?';
    } else if (code < 0x100) {
      dst[o++] = static_cast<unsigned char>(code);
    } else {
      dst[o++] = static_cast<unsigned char>(code >> 8);
      dst[o++] = static_cast<unsigned char>(code);
    }
  }
  return o;
}

size_t FallbackUtf16(const char16_t* src, size_t len, unsigned char* dst) {
  for (size_t i = 0; i < len; ++i)
    dst[i] = src[i] < 0x80 ? static_cast<unsigned char>(src[i]) : '?';
  return len;
}

// GBK to UTF-16 into dst (len units of room); returns the units written.
size_t GbkToUtf16(const unsigned char* src, size_t len, char16_t* dst) {
  size_t p = 0;
  for (size_t run = 16; run == 16 && p + 16 <= len;) {
    run = WidenAsciiBlock(src + p, dst + p);
    p += run;
  }
  while (p < len && src[p] < 0x80) {
    dst[p] = src[p];
    ++p;
  }
  if (p == len) return p;
  const DecodeTable* t = g_decode.Get();
  if (!t) return p + FallbackGbk(src + p, len - p, dst + p);
  return p + DecodeGbk(*t, src + p, len - p, dst + p);
}

// UTF-16 to GBK into dst (2 x len bytes of room); returns the bytes written.
size_t Utf16ToGbk(const char16_t* src, size_t len, unsigned char* dst) {
  size_t p = 0;
  for (size_t run = 8; run == 8 && p + 8 <= len;) {
    run = NarrowAsciiBlock(src + p, dst + p);
    p += run;
  }
  while (p < len && src[p] < 0x80) {
    dst[p] = static_cast<unsigned char>(src[p]);
    ++p;
  }
  if (p == len) return p;
  // An empty result from the converter counts as its failure (it can only
  // be empty when it dropped every character).
  const EncodeTable* t = g_encode.Get();
  size_t n = t ? EncodeGbk(*t, src + p, len - p, dst + p) : 0;
  if (n == 0) return p + FallbackUtf16(src + p, len - p, dst + p);
  return p + n;
}

}  // namespace
unsigned char qdgbk2utf16(const char* src, unsigned int len, qd::strutf16& out) {
  if (src == nullptr || len == 0 || len > qd::storage::kMaxLength) return 0;
  if (out.resize(len) != len) return 0;
  size_t n = GbkToUtf16(reinterpret_cast<const unsigned char*>(src), len, out.data());
  out.resize(static_cast<uint32_t>(n));
  return n != 0 ? 1 : 0;
}

unsigned int qdgbk2utf16(const char* src, unsigned int len, char16_t** out) {
  if (src == nullptr || len == 0 || out == nullptr || len > qd::storage::kMaxLength) return 0;
  char16_t* buf = static_cast<char16_t*>(malloc((static_cast<size_t>(len) + 1) * sizeof(char16_t)));
  if (buf == nullptr) return 0;
  size_t n = GbkToUtf16(reinterpret_cast<const unsigned char*>(src), len, buf);
  buf[n] = 0;
  *out = buf;
  return static_cast<unsigned int>(n);
}

unsigned char qdutf162gbk(const char16_t* src, unsigned int len, qd::strutf8& out) {
  if (src == nullptr || len == 0 || len > qd::storage::kMaxLength / 2) return 0;
  if (out.resize(2 * len) != 2 * len) return 0;
  size_t n = Utf16ToGbk(src, len, reinterpret_cast<unsigned char*>(out.data()));
  out.resize(static_cast<uint32_t>(n));
  return n != 0 ? 1 : 0;
}

unsigned int qdutf162gbk(const char16_t* src, unsigned int len, char** out) {
  if (src == nullptr || len == 0 || out == nullptr || len > qd::storage::kMaxLength / 2) return 0;
  char* buf = static_cast<char*>(malloc(2 * static_cast<size_t>(len) + 1));
  if (buf == nullptr) return 0;
  size_t n = Utf16ToGbk(src, len, reinterpret_cast<unsigned char*>(buf));
  buf[n] = 0;
  *out = buf;
  return static_cast<unsigned int>(n);
}

}  // namespace av
}  // namespace halvik
