// UTF-8 <-> UTF-16 conversion: the library against ICU and iconv on the same
// corpora, the sides in turns (support/compare.h). MiB/s count the input
// bytes of each direction.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>
#include <unicode/ustring.h>

#include <string>

#include "corpus.h"
#include "quendal/encoding.h"
#include "quendal/qdstring.h"
#include "support/compare.h"

namespace {

using halvik::av::qdutf162utf8;
using halvik::av::qdutf82utf16;

// One text in both encodings: each direction converts one member and takes the size of the other
// as the expected length.
struct Texts {
  std::u16string utf16;
  std::string utf8;
};

// The first call builds both corpora, whichever row it asks for. Callers fetch theirs before the
// comparison starts, so generation is never timed, and the references stay valid until the program
// exits.
const Texts& Corpus(int which) {
  static const Texts mixed{corpus::Row(0), corpus::ToUtf8(corpus::Row(0))};
  static const Texts chinese{corpus::Row(1), corpus::ToUtf8(corpus::Row(1))};
  return which == 0 ? mixed : chinese;
}

void BM_Utf8ToUtf16(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Texts& t = Corpus(which);
  const unsigned n = static_cast<unsigned>(t.utf8.size());
  halvik::av::qd::strutf16 str;
  // Sized from the known result plus 16 spare units, so ICU and iconv write into ready memory and
  // never have to grow it.
  std::u16string out(t.utf16.size() + 16, u'\0');
  // Naming the byte order keeps iconv from putting a byte order mark before the text, which plain
  // "UTF-16" may do.
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  bool icu_ok = true;
  bench::Comparison c(state, std::string("UTF-8 to UTF-16, ") + corpus::Name(which));
  if (which == 1) c.Goal(1.5, "ICU");  // Chinese text
  c.Bytes(static_cast<double>(t.utf8.size()))
      .Loop("quendal string", bench::Times([&] { qdutf82utf16(t.utf8.data(), n, str); }))
      .Loop("quendal buffer", bench::Times([&] {
              char16_t* buf = nullptr;
              // This overload hands back a buffer that the caller must free, so each pass also
              // pays for an allocation.
              benchmark::DoNotOptimize(qdutf82utf16(t.utf8.data(), n, &buf));
              free(buf);
            }))
      .Loop("ICU", bench::Times([&] {
              int32_t len = 0;
              // Reset on every pass, because ICU functions return at once when they are handed a
              // failure code.
              UErrorCode err = U_ZERO_ERROR;
              u_strFromUTF8(reinterpret_cast<UChar*>(&out[0]), static_cast<int32_t>(out.size()),
                            &len, t.utf8.data(), static_cast<int32_t>(t.utf8.size()), &err);
              benchmark::DoNotOptimize(len);
              icu_ok = icu_ok && !U_FAILURE(err);
            }))
      .Loop("iconv", bench::Times([&] {
              // iconv counts bytes on both sides, hence twice the number of UTF-16 units for the
              // output room.
              corpus::Iconv(cd, t.utf8.data(), t.utf8.size(), reinterpret_cast<char*>(&out[0]),
                            out.size() * 2);
            }))
      .Run();
  iconv_close(cd);
  // str still holds the last pass's result, so its length in UTF-16 units must match the corpus;
  // ICU is judged by its error codes.
  if (!icu_ok || str.length() != t.utf16.size()) state.SkipWithError("a side converted wrongly");
}

void BM_Utf16ToUtf8(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Texts& t = Corpus(which);
  // Counts UTF-16 units, while the rate and iconv use bytes: 1000 units are 2000 input bytes.
  const unsigned n = static_cast<unsigned>(t.utf16.size());
  halvik::av::qd::strutf8 str;
  std::string out(t.utf8.size() + 16, '\0');
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  bool icu_ok = true;
  bench::Comparison(state, std::string("UTF-16 to UTF-8, ") + corpus::Name(which))
      .Bytes(static_cast<double>(t.utf16.size() * 2))
      .Loop("quendal string", bench::Times([&] { qdutf162utf8(t.utf16.data(), n, str); }))
      .Loop("quendal buffer", bench::Times([&] {
              char* buf = nullptr;
              benchmark::DoNotOptimize(qdutf162utf8(t.utf16.data(), n, &buf));
              free(buf);
            }))
      .Loop("ICU", bench::Times([&] {
              int32_t len = 0;
              UErrorCode err = U_ZERO_ERROR;
              u_strToUTF8(&out[0], static_cast<int32_t>(out.size()), &len,
                          reinterpret_cast<const UChar*>(t.utf16.data()),
                          static_cast<int32_t>(t.utf16.size()), &err);
              benchmark::DoNotOptimize(len);
              icu_ok = icu_ok && !U_FAILURE(err);
            }))
      .Loop("iconv", bench::Times([&] {
              corpus::Iconv(cd, reinterpret_cast<const char*>(t.utf16.data()), t.utf16.size() * 2,
                            &out[0], out.size());
            }))
      .Run();
  iconv_close(cd);
  // Here the length is in UTF-8 bytes, the unit of t.utf8.
  if (!icu_ok || str.length() != t.utf8.size()) state.SkipWithError("a side converted wrongly");
}

}  // namespace

// Argument 0: mixed corpus (mostly ASCII, 20% Chinese); 1: pure Chinese.
BENCHMARK(BM_Utf8ToUtf16)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16ToUtf8)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_THREADED_MAIN()
