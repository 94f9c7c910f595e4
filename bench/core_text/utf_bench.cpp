// UTF-8 <-> UTF-16 conversion: the library against ICU and iconv on the same
// corpora. Throughput counts the input bytes of each direction.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>
#include <unicode/ustring.h>

#include <string>

#include "corpus.h"
#include "quendal/encoding.h"
#include "quendal/qdstring.h"

namespace {

using halvik::av::qdutf162utf8;
using halvik::av::qdutf82utf16;

struct Texts {
  std::u16string utf16;
  std::string utf8;
};

const Texts& Corpus(int which) {
  static const Texts mixed{corpus::Row(0), corpus::ToUtf8(corpus::Row(0))};
  static const Texts chinese{corpus::Row(1), corpus::ToUtf8(corpus::Row(1))};
  return which == 0 ? mixed : chinese;
}

using corpus::Label;

// ---- UTF-8 to UTF-16 ----

void BM_Utf8ToUtf16_Quendal_String(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  halvik::av::qd::strutf16 out;
  for (auto _ : state) {
    qdutf82utf16(t.utf8.data(), static_cast<unsigned>(t.utf8.size()), out);
    benchmark::DoNotOptimize(out.c_str());
  }
  if (out.length() != t.utf16.size()) state.SkipWithError("wrong length");
  Label(state, t.utf8.size());
}

void BM_Utf8ToUtf16_Quendal_Buffer(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    char16_t* out = nullptr;
    unsigned n = qdutf82utf16(t.utf8.data(), static_cast<unsigned>(t.utf8.size()), &out);
    benchmark::DoNotOptimize(n);
    free(out);
  }
  Label(state, t.utf8.size());
}

void BM_Utf8ToUtf16_ICU(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  std::u16string out(t.utf16.size() + 16, u'\0');
  for (auto _ : state) {
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(&out[0]), static_cast<int32_t>(out.size()), &len,
                  t.utf8.data(), static_cast<int32_t>(t.utf8.size()), &err);
    benchmark::DoNotOptimize(len);
    if (U_FAILURE(err)) state.SkipWithError("ICU failed");
  }
  Label(state, t.utf8.size());
}

void BM_Utf8ToUtf16_Iconv(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  std::u16string out(t.utf16.size() + 16, u'\0');
  for (auto _ : state) {
    char* in = const_cast<char*>(t.utf8.data());
    size_t inleft = t.utf8.size();
    char* o = reinterpret_cast<char*>(&out[0]);
    size_t oleft = out.size() * 2;
    benchmark::DoNotOptimize(iconv(cd, &in, &inleft, &o, &oleft));
  }
  iconv_close(cd);
  Label(state, t.utf8.size());
}

// ---- UTF-16 to UTF-8 ----

void BM_Utf16ToUtf8_Quendal_String(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  halvik::av::qd::strutf8 out;
  for (auto _ : state) {
    qdutf162utf8(t.utf16.data(), static_cast<unsigned>(t.utf16.size()), out);
    benchmark::DoNotOptimize(out.c_str());
  }
  if (out.length() != t.utf8.size()) state.SkipWithError("wrong length");
  Label(state, t.utf16.size() * 2);
}

void BM_Utf16ToUtf8_Quendal_Buffer(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    char* out = nullptr;
    unsigned n = qdutf162utf8(t.utf16.data(), static_cast<unsigned>(t.utf16.size()), &out);
    benchmark::DoNotOptimize(n);
    free(out);
  }
  Label(state, t.utf16.size() * 2);
}

void BM_Utf16ToUtf8_ICU(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  std::string out(t.utf8.size() + 16, '\0');
  for (auto _ : state) {
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8(&out[0], static_cast<int32_t>(out.size()), &len,
                reinterpret_cast<const UChar*>(t.utf16.data()),
                static_cast<int32_t>(t.utf16.size()), &err);
    benchmark::DoNotOptimize(len);
    if (U_FAILURE(err)) state.SkipWithError("ICU failed");
  }
  Label(state, t.utf16.size() * 2);
}

void BM_Utf16ToUtf8_Iconv(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  std::string out(t.utf8.size() + 16, '\0');
  for (auto _ : state) {
    char* in = const_cast<char*>(reinterpret_cast<const char*>(t.utf16.data()));
    size_t inleft = t.utf16.size() * 2;
    char* o = &out[0];
    size_t oleft = out.size();
    benchmark::DoNotOptimize(iconv(cd, &in, &inleft, &o, &oleft));
  }
  iconv_close(cd);
  Label(state, t.utf16.size() * 2);
}

}  // namespace

// Argument 0: mixed corpus (mostly ASCII, 20% Chinese); 1: pure Chinese.
BENCHMARK(BM_Utf8ToUtf16_Quendal_String)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf8ToUtf16_Quendal_Buffer)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf8ToUtf16_ICU)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf8ToUtf16_Iconv)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf16ToUtf8_Quendal_String)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf16ToUtf8_Quendal_Buffer)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf16ToUtf8_ICU)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf16ToUtf8_Iconv)->Arg(0)->Arg(1);
