// GBK (code page 936) <-> UTF-16: the library against iconv alone (one
// descriptor opened up front, output buffer allocated up front). Throughput
// counts the input bytes of each direction.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>

#include <string>

#include "corpus.h"
#include "quendal/encoding.h"
#include "quendal/qdstring.h"

namespace {

using halvik::av::qdgbk2utf16;
using halvik::av::qdutf162gbk;

struct Texts {
  std::u16string utf16;
  std::string gbk;
};

const Texts& Corpus(int which) {
  static const Texts mixed{corpus::Row(0), corpus::ToGbk(corpus::Row(0))};
  static const Texts chinese{corpus::Row(1), corpus::ToGbk(corpus::Row(1))};
  return which == 0 ? mixed : chinese;
}

using corpus::Label;

void BM_GbkToUtf16_Quendal_String(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  halvik::av::qd::strutf16 out;
  for (auto _ : state) {
    qdgbk2utf16(t.gbk.data(), static_cast<unsigned>(t.gbk.size()), out);
    benchmark::DoNotOptimize(out.c_str());
  }
  if (out.length() != t.utf16.size()) state.SkipWithError("wrong length");
  Label(state, t.gbk.size());
}

void BM_GbkToUtf16_Quendal_Buffer(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    char16_t* out = nullptr;
    benchmark::DoNotOptimize(qdgbk2utf16(t.gbk.data(), static_cast<unsigned>(t.gbk.size()), &out));
    free(out);
  }
  Label(state, t.gbk.size());
}

void BM_GbkToUtf16_Iconv(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  iconv_t cd = iconv_open("UTF-16LE", "CP936");
  std::u16string out(t.gbk.size() + 16, u'\0');
  for (auto _ : state) {
    char* in = const_cast<char*>(t.gbk.data());
    size_t inleft = t.gbk.size();
    char* o = reinterpret_cast<char*>(&out[0]);
    size_t oleft = out.size() * 2;
    benchmark::DoNotOptimize(iconv(cd, &in, &inleft, &o, &oleft));
  }
  iconv_close(cd);
  Label(state, t.gbk.size());
}

void BM_Utf16ToGbk_Quendal_String(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  halvik::av::qd::strutf8 out;
  for (auto _ : state) {
    qdutf162gbk(t.utf16.data(), static_cast<unsigned>(t.utf16.size()), out);
    benchmark::DoNotOptimize(out.c_str());
  }
  if (out.length() != t.gbk.size()) state.SkipWithError("wrong length");
  Label(state, t.utf16.size() * 2);
}

void BM_Utf16ToGbk_Quendal_Buffer(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    char* out = nullptr;
    benchmark::DoNotOptimize(
        qdutf162gbk(t.utf16.data(), static_cast<unsigned>(t.utf16.size()), &out));
    free(out);
  }
  Label(state, t.utf16.size() * 2);
}

void BM_Utf16ToGbk_Iconv(benchmark::State& state) {
  const Texts& t = Corpus(static_cast<int>(state.range(0)));
  iconv_t cd = iconv_open("CP936", "UTF-16LE");
  std::string out(t.utf16.size() * 2 + 16, '\0');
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
BENCHMARK(BM_GbkToUtf16_Quendal_String)->Arg(0)->Arg(1);
BENCHMARK(BM_GbkToUtf16_Quendal_Buffer)->Arg(0)->Arg(1);
BENCHMARK(BM_GbkToUtf16_Iconv)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf16ToGbk_Quendal_String)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf16ToGbk_Quendal_Buffer)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf16ToGbk_Iconv)->Arg(0)->Arg(1);
