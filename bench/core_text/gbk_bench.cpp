// GBK (code page 936) <-> UTF-16: the library against iconv alone (one
// descriptor opened up front, output buffer allocated up front), the sides
// in turns (support/compare.h). MiB/s count the input bytes of each
// direction.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>

#include <string>

#include "corpus.h"
#include "quendal/encoding.h"
#include "quendal/qdstring.h"
#include "support/compare.h"

namespace {

using halvik::av::qdgbk2utf16;
using halvik::av::qdutf162gbk;

// One text in both encodings: each direction converts one member and takes its expected length
// from the other.
struct Texts {
  std::u16string utf16;
  std::string gbk;
};

const Texts& Corpus(int which) {
  // Function statics, so the conversion to GBK is done once, before a benchmark starts its timed
  // loops, and the returned reference stays valid for the rest of the run.
  static const Texts mixed{corpus::Row(0), corpus::ToGbk(corpus::Row(0))};
  static const Texts chinese{corpus::Row(1), corpus::ToGbk(corpus::Row(1))};
  return which == 0 ? mixed : chinese;
}

void BM_GbkToUtf16(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Texts& t = Corpus(which);
  const unsigned n = static_cast<unsigned>(t.gbk.size());
  // Lives outside the timed loop, so each call writes to the same string object and the last
  // result is still there for the length check.
  halvik::av::qd::strutf16 str;
  // Naming the byte order keeps iconv from putting a byte order mark in front of the output.
  iconv_t cd = iconv_open("UTF-16LE", "CP936");
  // A GBK character takes one or two bytes and becomes one UTF-16 unit, so one unit per input byte
  // is enough.
  std::u16string out(t.gbk.size() + 16, u'\0');
  bench::Comparison(state, std::string("GBK to UTF-16, ") + corpus::Name(which))
      .Bytes(static_cast<double>(t.gbk.size()))
      .Loop("quendal string", bench::Times([&] { qdgbk2utf16(t.gbk.data(), n, str); }))
      .Loop("quendal buffer", bench::Times([&] {
              // The conversion hands over a buffer that the caller must free, so this side's time
              // includes the allocation and the release.
              char16_t* buf = nullptr;
              benchmark::DoNotOptimize(qdgbk2utf16(t.gbk.data(), n, &buf));
              free(buf);
            }))
      .Loop("iconv", bench::Times([&] {
              corpus::Iconv(cd, t.gbk.data(), t.gbk.size(), reinterpret_cast<char*>(&out[0]),
                            out.size() * 2);
            }))
      .Run();
  iconv_close(cd);
  // Lengths are compared in UTF-16 units, which holds only while each call replaces the string's
  // contents instead of adding to them.
  if (str.length() != t.utf16.size()) state.SkipWithError("wrong length");
}

void BM_Utf16ToGbk(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Texts& t = Corpus(which);
  const unsigned n = static_cast<unsigned>(t.utf16.size());
  halvik::av::qd::strutf8 str;
  iconv_t cd = iconv_open("CP936", "UTF-16LE");
  // Two bytes per UTF-16 unit is the most GBK needs: "ab" gives 2 bytes, two Chinese characters
  // give 4.
  std::string out(t.utf16.size() * 2 + 16, '\0');
  bench::Comparison(state, std::string("UTF-16 to GBK, ") + corpus::Name(which))
      .Bytes(static_cast<double>(t.utf16.size() * 2))
      .Loop("quendal string", bench::Times([&] { qdutf162gbk(t.utf16.data(), n, str); }))
      .Loop("quendal buffer", bench::Times([&] {
              char* buf = nullptr;
              benchmark::DoNotOptimize(qdutf162gbk(t.utf16.data(), n, &buf));
              free(buf);
            }))
      .Loop("iconv", bench::Times([&] {
              corpus::Iconv(cd, reinterpret_cast<const char*>(t.utf16.data()), t.utf16.size() * 2,
                            &out[0], out.size());
            }))
      .Run();
  iconv_close(cd);
  if (str.length() != t.gbk.size()) state.SkipWithError("wrong length");
}

}  // namespace

// Argument 0: mixed corpus (mostly ASCII, 20% Chinese); 1: pure Chinese.
BENCHMARK(BM_GbkToUtf16)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16ToGbk)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_THREADED_MAIN()
