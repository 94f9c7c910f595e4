// UTF-8 decoder and UTF-16 to UTF-8 encoder with SIMD steps over ASCII, and
// over runs of CJK when decoding.
#include "core/utf8_codec.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QD_CODEC_SSE2 1
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QD_CODEC_LITTLE_ENDIAN 1
#endif
#if QD_CODEC_SSE2 && QD_CODEC_LITTLE_ENDIAN && (defined(__GNUC__) || defined(__clang__))
// Byte shuffles, for runs of three-byte sequences; used only when the
// processor has them (checked once at run time).
#include <cpuid.h>
#include <tmmintrin.h>
#define QD_CODEC_SSSE3 1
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
inline int CountTrailingZeros(uint32_t v) {
  return __builtin_ctz(v);
}
#endif

#if QD_CODEC_SSSE3
bool DetectSsse3() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
}

// Read where it is used rather than kept in a register through the loop.
const bool g_has_ssse3 = DetectSsse3();

// Decodes three-byte sequences (CJK) from p into o, 8 characters (24 bytes)
// a step, then 4 (12 bytes), while every lead is 1110xxxx, every trail
// 10xxxxxx and no character is an overlong form or a surrogate; stops at the
// first step that does not hold, leaving it to the caller. Reads 16 bytes
// from the start of each 12-byte group.
__attribute__((target("ssse3"))) void DecodeThreeByteRuns(const uint8_t*& p, const uint8_t* end,
                                                          char16_t*& o, char16_t* oend) {
  const char kL = static_cast<char>(0xF0), kT = static_cast<char>(0xC0);
  const char kLead = static_cast<char>(0xE0), kTrail = static_cast<char>(0x80);
  const __m128i kForm = _mm_setr_epi8(kL, kT, kT, kL, kT, kT, kL, kT, kT, kL, kT, kT, 0, 0, 0, 0);
  const __m128i kWant = _mm_setr_epi8(kLead, kTrail, kTrail, kLead, kTrail, kTrail, kLead, kTrail,
                                      kTrail, kLead, kTrail, kTrail, 0, 0, 0, 0);
  // 16-bit lanes of the 4 characters: trail bytes (first << 8 | second),
  // and the lead byte << 8.
  const __m128i kTrails = _mm_setr_epi8(2, 1, 5, 4, 8, 7, 11, 10, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i kLeads = _mm_setr_epi8(-1, 0, -1, 3, -1, 6, -1, 9, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i kLow6 = _mm_set1_epi16(0x3F);
  const __m128i kHigh6 = _mm_set1_epi16(0x3F00);
  const __m128i kHigh5 = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i kSurrogate = _mm_set1_epi16(static_cast<short>(0xD800));
  const __m128i kZero = _mm_setzero_si128();
  auto well_formed = [&](__m128i v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, kForm), kWant)) == 0xFFFF;
  };
  auto combine = [&](__m128i trails, __m128i leads) {
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(trails, kLow6),
                                     _mm_srli_epi16(_mm_and_si128(trails, kHigh6), 2)),
                        _mm_slli_epi16(leads, 4));
  };
  // Lanes below 0x800 (overlong) or in D800..DFFF (surrogates).
  auto refused = [&](__m128i c) {
    __m128i h = _mm_and_si128(c, kHigh5);
    return _mm_or_si128(_mm_cmpeq_epi16(h, kZero), _mm_cmpeq_epi16(h, kSurrogate));
  };
  while (end - p >= 28 && oend - o >= 8) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    if (!well_formed(a) || !well_formed(b)) break;
    __m128i c =
        combine(_mm_unpacklo_epi64(_mm_shuffle_epi8(a, kTrails), _mm_shuffle_epi8(b, kTrails)),
                _mm_unpacklo_epi64(_mm_shuffle_epi8(a, kLeads), _mm_shuffle_epi8(b, kLeads)));
    if (_mm_movemask_epi8(refused(c)) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), c);
    o += 8;
    p += 24;
  }
  while (end - p >= 16 && oend - o >= 4) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (!well_formed(a)) break;
    __m128i c = combine(_mm_shuffle_epi8(a, kTrails), _mm_shuffle_epi8(a, kLeads));
    if ((_mm_movemask_epi8(refused(c)) & 0xFF) != 0) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), c);
    o += 4;
    p += 12;
  }
}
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
    // Runs of three-byte characters (CJK), two at a time from one 8-byte
    // load: both leads 1110xxxx, all four trail bytes 10xxxxxx, and neither
    // an overlong form nor a surrogate.
#if QD_CODEC_LITTLE_ENDIAN
    unsigned pairs = 0;
    while (end - p >= 8 && oend - o >= 2) {
      uint64_t w;
      memcpy(&w, p, sizeof(w));
      if ((w & 0xC0C0F0C0C0F0ull) != 0x8080E08080E0ull) break;
      uint32_t c1 =
          static_cast<uint32_t>(((w & 0x0F) << 12) | ((w & 0x3F00) >> 2) | ((w >> 16) & 0x3F));
      uint32_t c2 =
          static_cast<uint32_t>(((w >> 12) & 0xF000) | ((w >> 26) & 0x0FC0) | ((w >> 40) & 0x3F));
      if ((c1 < 0x800) | ((c1 & 0xF800) == 0xD800) | (c2 < 0x800) | ((c2 & 0xF800) == 0xD800))
        break;
      o[0] = static_cast<char16_t>(c1);
      o[1] = static_cast<char16_t>(c2);
      o += 2;
      p += 6;
#if QD_CODEC_SSSE3
      // A run that goes on past a short word: the rest 8 at a time.
      if (++pairs == 4 && g_has_ssse3) {
        DecodeThreeByteRuns(p, end, o, oend);
        pairs = 0;
      }
#endif
    }
#endif
    if (p >= end) break;
    if (*p < 0x80) continue;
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
  // takes at most 2 per step; the sum reads the 16-bit counters as signed,
  // so they are flushed before they pass 32767.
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
    __m128i two =
        _mm_or_si128(_mm_cmpeq_epi16(v, kZero),
                     _mm_xor_si128(_mm_cmpeq_epi16(_mm_and_si128(v, kHigh7), kZero), kOnes));
    __m128i three = _mm_xor_si128(_mm_cmpeq_epi16(hi5, kZero), kOnes);
    acc = _mm_sub_epi16(acc, _mm_add_epi16(two, three));
    total += 8;
    i += 8;
    if (++steps == 16000) {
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

namespace {

// Writes the unit at s[i] (and its pair partner); advances i and o.
inline void EncodeOne(const char16_t* s, size_t& i, size_t n, uint8_t*& o) {
  uint32_t u = s[i++];
  if (u - 1 < 0x7F) {
    *o++ = static_cast<uint8_t>(u);
  } else if (u < 0x800) {
    // 0x80..0x7FF, and 0 as C0 80.
    o[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
    o[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    o += 2;
  } else if (u >= 0xD800 && u <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    uint32_t c = 0x10000 + ((u - 0xD800) << 10) + (s[i++] - 0xDC00u);
    o[0] = static_cast<uint8_t>(0xF0 | ((c >> 18) & 0x07));
    o[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
    o[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    o[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    o += 4;
  } else {
    o[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
    o[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
    o[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    o += 3;
  }
}

#if QD_CODEC_SSE2 && QD_CODEC_LITTLE_ENDIAN
inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

inline void Store32(uint8_t* o, uint32_t v) {
  memcpy(o, &v, sizeof(v));
}
#endif

}  // namespace

void Utf16Encode(const char16_t* s, size_t n, uint8_t* out, size_t out_len) {
  size_t i = 0;
  uint8_t* o = out;
  uint8_t* const oend = out + out_len;
#if QD_CODEC_SSE2 && QD_CODEC_LITTLE_ENDIAN
  const __m128i kZero = _mm_setzero_si128();
  const __m128i kOnes = _mm_set1_epi16(-1);
  const __m128i kHigh7 = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i kHigh5 = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i kSurrogate = _mm_set1_epi16(static_cast<short>(0xD800));
  const __m128i kLow6 = _mm_set1_epi16(0x3F);
  const __m128i kTrail = _mm_set1_epi16(0x80);
  const __m128i kLead2 = _mm_set1_epi16(0xC0);
  const __m128i kLead3 = _mm_set1_epi16(0xE0);
  const __m128i kOne = _mm_set1_epi16(1);
  auto ascii_mask = [&](__m128i v) {
    return _mm_andnot_si128(_mm_cmpeq_epi16(v, kZero),
                            _mm_cmpeq_epi16(_mm_and_si128(v, kHigh7), kZero));
  };
  // Blocks of 8 units. A block of ASCII is packed; a block without
  // surrogates has each unit's bytes built in a 32-bit lane and stored at
  // the running output position (4-byte stores, so 32 bytes of room are
  // kept); a block with a surrogate goes unit by unit.
  while (n - i >= 8 && oend - o >= 32) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i is_ascii = ascii_mask(v);
    if (_mm_movemask_epi8(is_ascii) == 0xFFFF) {
      if (n - i >= 16) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 8));
        if (_mm_movemask_epi8(ascii_mask(w)) == 0xFFFF) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v, w));
          i += 16;
          o += 16;
          continue;
        }
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v, v));
      i += 8;
      o += 8;
      continue;
    }
    __m128i hi5 = _mm_and_si128(v, kHigh5);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(hi5, kSurrogate)) != 0) {
      size_t stop = i + 8;
      while (i < stop) EncodeOne(s, i, n, o);
      continue;
    }
    __m128i is3 = _mm_xor_si128(_mm_cmpeq_epi16(hi5, kZero), kOnes);
    __m128i low = _mm_or_si128(_mm_and_si128(v, kLow6), kTrail);
    __m128i lead3 = _mm_or_si128(_mm_srli_epi16(v, 12), kLead3);
    __m128i mid3 = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 6), kLow6), kTrail);
    __m128i lead2 = _mm_or_si128(_mm_srli_epi16(v, 6), kLead2);
    __m128i byte0 = Select(is_ascii, v, Select(is3, lead3, lead2));
    __m128i byte1 = Select(is3, mid3, low);
    __m128i lo16 = _mm_or_si128(byte0, _mm_slli_epi16(byte1, 8));
    __m128i lanes_lo = _mm_unpacklo_epi16(lo16, low);
    __m128i lanes_hi = _mm_unpackhi_epi16(lo16, low);
    // Bytes per unit: 1, +1 unless ASCII, +1 from 0x800.
    __m128i len = _mm_sub_epi16(_mm_sub_epi16(kOne, _mm_xor_si128(is_ascii, kOnes)), is3);
    uint64_t lens = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(len, len)));
    uint64_t q0 = static_cast<uint64_t>(_mm_cvtsi128_si64(lanes_lo));
    uint64_t q1 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes_lo, lanes_lo)));
    uint64_t q2 = static_cast<uint64_t>(_mm_cvtsi128_si64(lanes_hi));
    uint64_t q3 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes_hi, lanes_hi)));
    const uint64_t qs[4] = {q0, q1, q2, q3};
    for (int k = 0; k < 4; ++k) {
      Store32(o, static_cast<uint32_t>(qs[k]));
      o += lens & 0xFF;
      lens >>= 8;
      Store32(o, static_cast<uint32_t>(qs[k] >> 32));
      o += lens & 0xFF;
      lens >>= 8;
    }
    i += 8;
  }
#endif
  while (i < n) EncodeOne(s, i, n, o);
}

}  // namespace codec
}  // namespace av
}  // namespace halvik
