/*
 * Builds repeatable UTF-16 text from random generators with fixed seeds and turns it, through the
 * library's own encoders, into the UTF-8 and GBK bytes that the benchmarks convert. The generators
 * stop on a running count of UTF-8 bytes, not on the length of the UTF-16 string. One text of each
 * kind is kept for the life of the program, so the benchmarks that ask for a row share the same
 * input.
 */
#include "corpus.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <random>

#include "quendal/encoding.h"

namespace corpus {

namespace {

// Common characters (all in GB2312, so in code page 936 too).
const char16_t kHanzi[] =
    u"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过"
    u"子说产种面而"
    u"方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从"
    u"业本去把性好"
    u"应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比"
    u"或但质气第向"
    u"道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品"
    u"式活设及管特";

}  // namespace

std::u16string Mixed(size_t bytes) {
  std::mt19937 rng(20240601);
  std::u16string s;
  size_t utf8 = 0, chars = 0, chinese = 0;
  // The last pass may overshoot by up to 12 bytes, as four Chinese characters and a separator add
  // 13.
  while (utf8 < bytes) {
    // The first pass writes ASCII, since 0 < 0 is false; with 3 Chinese among 20 characters, 15 <
    // 20 picks a Chinese run.
    if (chinese * 5 < chars) {
      size_t n = 2 + rng() % 3;
      // The - 1 keeps the terminating NUL out of the draw.
      for (size_t i = 0; i < n; ++i) s += kHanzi[rng() % (sizeof(kHanzi) / 2 - 1)];
      chinese += n;
      chars += n;
      utf8 += 3 * n;
    } else {
      size_t n = 2 + rng() % 8;
      for (size_t i = 0; i < n; ++i)
        s += static_cast<char16_t>(i == 0 && rng() % 4 == 0 ? 'A' + rng() % 26 : 'a' + rng() % 26);
      chars += n;
      utf8 += n;
    }
    char16_t sep = rng() % 10 == 0 ? u',' : (rng() % 20 == 0 ? u'.' : u' ');
    s += sep;
    ++chars;
    ++utf8;
  }
  return s;
}

std::u16string Chinese(size_t bytes) {
  std::mt19937 rng(20240602);
  std::u16string s;
  size_t utf8 = 0;
  while (utf8 < bytes) {
    size_t n = 4 + rng() % 20;
    for (size_t i = 0; i < n; ++i) s += kHanzi[rng() % (sizeof(kHanzi) / 2 - 1)];
    s += rng() % 3 == 0 ? u'\u3002' : u'\uFF0C';
    // The punctuation mark takes three bytes as well, hence n + 1.
    utf8 += 3 * (n + 1);
  }
  return s;
}

std::string ToUtf8(const std::u16string& text) {
  halvik::av::qd::strutf8 out;
  halvik::av::qdutf162utf8(text.data(), static_cast<unsigned>(text.size()), out);
  return std::string(out.c_str(), out.length());
}

std::string ToGbk(const std::u16string& text) {
  halvik::av::qd::strutf8 out;
  halvik::av::qdutf162gbk(text.data(), static_cast<unsigned>(text.size()), out);
  return std::string(out.c_str(), out.length());
}

const std::u16string& Row(int which) {
  // The first call builds both texts, whichever row it asks for.
  static const std::u16string mixed = Mixed(kBytes);
  static const std::u16string chinese = Chinese(kBytes);
  return which == 0 ? mixed : chinese;
}

const char* Name(int which) {
  return which == 0 ? "mixed" : "chinese";
}

void Iconv(iconv_t cd, const char* in, size_t in_bytes, char* out, size_t out_bytes) {
  // iconv advances the pointers and counts it is given, so it works on local copies and the caller
  // can repeat the call with the same arguments.
  char* src = const_cast<char*>(in);
  size_t left = in_bytes;
  char* dst = out;
  size_t room = out_bytes;
  benchmark::DoNotOptimize(iconv(cd, &src, &left, &dst, &room));
}

}  // namespace corpus
