// UTF-8 decoder and UTF-16 to UTF-8 encoder with SIMD steps over ASCII.
#include "core/utf8_codec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define QD_CODEC_SSE2 1
#endif

namespace halvik {
namespace av {
namespace codec {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Bytes that form the error at p (p[0] >= 0x80, and the bytes from p do not
// start a complete valid sequence): the longest prefix of a valid sequence,
// at least one byte.
size_t InvalidLength(const uint8_t* p, const uint8_t* end) {
  uint32_t b0 = p[0];
  if (b0 < 0xC2 || b0 > 0xF4) return 1;
  size_t need = b0 < 0xE0 ? 1 : (b0 < 0xF0 ? 2 : 3);
  uint32_t lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (end - p < 2 || p[1] < lo || p[1] > hi) return 1;
  size_t i = 2;
  while (i <= need && p + i < end && (p[i] & 0xC0) == 0x80) ++i;
  return i;
}

#if QD_CODEC_SSE2
inline int CountTrailingZeros(uint32_t v) { return __builtin_ctz(v); }
#endif

}  // namespace

size_t Utf8UnitsHint(const uint8_t* s, size_t n) {
  // Every byte but a continuation byte starts a unit; a four-byte lead
  // starts two.
  size_t cont = 0, four = 0, i = 0;
#if QD_CODEC_SSE2
  const __m128i kCont = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i kFour = _mm_set1_epi8(static_cast<char>(0xF0));
  const __m128i kZero = _mm_setzero_si128();
  while (n - i >= 16) {
    size_t blocks = (n - i) / 16;
    if (blocks > 255) blocks = 255;
    __m128i acc_cont = kZero, acc_four = kZero;
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      // Signed: 0x80..0xBF are the bytes below -64.
      acc_cont = _mm_sub_epi8(acc_cont, _mm_cmplt_epi8(v, kCont));
      acc_four = _mm_sub_epi8(acc_four, _mm_cmpeq_epi8(_mm_max_epu8(v, kFour), v));
    }
    __m128i sc = _mm_sad_epu8(acc_cont, kZero);
    __m128i sf = _mm_sad_epu8(acc_four, kZero);
    cont += static_cast<size_t>(_mm_cvtsi128_si32(sc)) +
            static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sc, 8)));
    four += static_cast<size_t>(_mm_cvtsi128_si32(sf)) +
            static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sf, 8)));
  }
#endif
  for (; i < n; ++i) {
    cont += (s[i] & 0xC0) == 0x80;
    four += s[i] >= 0xF0;
  }
  size_t units = n - cont + four;
  return units > n ? n : units;
}

size_t Utf8Decode(const uint8_t* s, size_t n, char16_t* out, size_t cap) {
  const uint8_t* p = s;
  const uint8_t* const end = s + n;
  char16_t* o = out;
  char16_t* const oend = out + cap;
#if QD_CODEC_SSE2
  const __m128i kZero = _mm_setzero_si128();
#endif
  while (p < end) {
    uint32_t b0 = *p;
    if (b0 < 0x80) {
#if QD_CODEC_SSE2
      // Widen 16 bytes at once; when some are not ASCII only the leading
      // ASCII ones count (the rest is overwritten later).
      if (end - p >= 16 && oend - o >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, kZero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v, kZero));
        size_t adv = mask == 0 ? 16 : static_cast<size_t>(CountTrailingZeros(mask));
        p += adv;
        o += adv;
        continue;
      }
#endif
      if (o == oend) return kOverflow;
      *o++ = static_cast<char16_t>(b0);
      ++p;
      continue;
    }
    // Multi-byte sequences, one after the other until the next ASCII byte.
    do {
      b0 = *p;
      size_t left = static_cast<size_t>(end - p);
      if (o == oend) return kOverflow;
      if (b0 >= 0xE0 && b0 < 0xF0 && left >= 3) {
        uint32_t b1 = p[1], b2 = p[2];
        uint32_t c = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        if (((b1 & 0xC0) == 0x80) & ((b2 & 0xC0) == 0x80) & (c >= 0x800) &
            ((c & 0xF800) != 0xD800)) {
          *o++ = static_cast<char16_t>(c);
          p += 3;
          continue;
        }
      } else if (b0 >= 0xC2 && b0 < 0xE0 && left >= 2 && (p[1] & 0xC0) == 0x80) {
        *o++ = static_cast<char16_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F));
        p += 2;
        continue;
      } else if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4) {
        uint32_t b1 = p[1], b2 = p[2], b3 = p[3];
        uint32_t lo = b0 == 0xF0 ? 0x90 : 0x80;
        uint32_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (b1 >= lo && b1 <= hi && (b2 & 0xC0) == 0x80 && (b3 & 0xC0) == 0x80) {
          if (oend - o < 2) return kOverflow;
          uint32_t c = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
          c -= 0x10000;
          o[0] = static_cast<char16_t>(0xD800 + (c >> 10));
          o[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
          o += 2;
          p += 4;
          continue;
        }
      }
      *o++ = kReplacement;
      p += InvalidLength(p, end);
    } while (p < end && *p >= 0x80);
  }
  return static_cast<size_t>(o - out);
}

namespace {

// Bytes of the unit at s[i] (and its pair partner); advances i.
inline size_t UnitBytes(const char16_t* s, size_t& i, size_t n) {
  uint32_t u = s[i++];
  if (u < 0x80) return u == 0 ? 2 : 1;
  if (u < 0x800) return 2;
  if (u >= 0xD800 && u <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    ++i;
    return 4;
  }
  return 3;
}

}  // namespace

size_t Utf16EncodedLength(const char16_t* s, size_t n) {
  size_t total = 0, i = 0;
#if QD_CODEC_SSE2
  const __m128i kZero = _mm_setzero_si128();
  const __m128i kOnes = _mm_set1_epi16(-1);
  const __m128i kHigh7 = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i kHigh5 = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i kSurrogate = _mm_set1_epi16(static_cast<short>(0xD800));
  // Extra bytes per lane: +1 from 0x80 (and for 0), +1 from 0x800. A lane
  // takes at most 2 per step, so the 16-bit counters are flushed in time.
  __m128i acc = kZero;
  unsigned steps = 0;
  while (n - i >= 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i hi5 = _mm_and_si128(v, kHigh5);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(hi5, kSurrogate)) != 0) {
      size_t stop = i + 8;
      while (i < stop) total += UnitBytes(s, i, n);
      continue;
    }
    __m128i two = _mm_or_si128(_mm_cmpeq_epi16(v, kZero),
                               _mm_xor_si128(_mm_cmpeq_epi16(_mm_and_si128(v, kHigh7), kZero), kOnes));
    __m128i three = _mm_xor_si128(_mm_cmpeq_epi16(hi5, kZero), kOnes);
    acc = _mm_sub_epi16(acc, _mm_add_epi16(two, three));
    total += 8;
    i += 8;
    if (++steps == 30000) {
      __m128i w = _mm_madd_epi16(acc, _mm_set1_epi16(1));
      w = _mm_add_epi32(w, _mm_srli_si128(w, 8));
      w = _mm_add_epi32(w, _mm_srli_si128(w, 4));
      total += static_cast<uint32_t>(_mm_cvtsi128_si32(w));
      acc = kZero;
      steps = 0;
    }
  }
  {
    __m128i w = _mm_madd_epi16(acc, _mm_set1_epi16(1));
    w = _mm_add_epi32(w, _mm_srli_si128(w, 8));
    w = _mm_add_epi32(w, _mm_srli_si128(w, 4));
    total += static_cast<uint32_t>(_mm_cvtsi128_si32(w));
  }
#endif
  while (i < n) total += UnitBytes(s, i, n);
  return total;
}

void Utf16Encode(const char16_t* s, size_t n, uint8_t* out, size_t out_len) {
  size_t i = 0;
  uint8_t* o = out;
#if QD_CODEC_SSE2
  const __m128i kZero = _mm_setzero_si128();
  const __m128i kHigh7 = _mm_set1_epi16(static_cast<short>(0xFF80));
  // Lanes that are not 1..0x7F, as a 16-bit mask (two bits per lane).
  auto not_ascii = [&](__m128i v) {
    __m128i bad = _mm_or_si128(_mm_cmpeq_epi16(v, kZero),
                               _mm_xor_si128(_mm_cmpeq_epi16(_mm_and_si128(v, kHigh7), kZero),
                                             _mm_set1_epi16(-1)));
    return static_cast<uint32_t>(_mm_movemask_epi8(bad));
  };
  // An 8-byte store may run ahead of the valid bytes only while 8 bytes of
  // output remain.
  uint8_t* const oend = out + out_len;
#else
  (void)out_len;
#endif
  while (i < n) {
    uint32_t u = s[i];
    if (u - 1 < 0x7F) {
#if QD_CODEC_SSE2
      if (n - i >= 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 8));
        uint32_t ma = not_ascii(a);
        if (ma == 0 && not_ascii(b) == 0) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, b));
          i += 16;
          o += 16;
          continue;
        }
        if (oend - o >= 8) {
          _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, a));
          size_t adv = ma == 0 ? 8 : static_cast<size_t>(CountTrailingZeros(ma)) / 2;
          i += adv;
          o += adv;
          continue;
        }
      } else if (n - i >= 8 && oend - o >= 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        uint32_t ma = not_ascii(a);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, a));
        size_t adv = ma == 0 ? 8 : static_cast<size_t>(CountTrailingZeros(ma)) / 2;
        i += adv;
        o += adv;
        continue;
      }
#endif
      *o++ = static_cast<uint8_t>(u);
      ++i;
      continue;
    }
    // Non-ASCII units, one after the other until the next ASCII unit.
    do {
      u = s[i];
      if (u >= 0x800) {
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
          uint32_t c = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
          o[0] = static_cast<uint8_t>(0xF0 | ((c >> 18) & 0x07));
          o[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
          o[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
          o[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
          o += 4;
          i += 2;
          continue;
        }
        o[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
        o[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
        o[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        o += 3;
      } else {
        // 0x80..0x7FF, and 0 as C0 80.
        o[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
        o[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        o += 2;
      }
      ++i;
    } while (i < n && s[i] - 1u >= 0x7Fu);
  }
}

}  // namespace codec
}  // namespace av
}  // namespace halvik
