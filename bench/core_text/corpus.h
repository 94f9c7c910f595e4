// Generated text corpora shared by the text benchmarks.
#ifndef QUENDAL_BENCH_CORE_TEXT_CORPUS_H
#define QUENDAL_BENCH_CORE_TEXT_CORPUS_H

#include <iconv.h>
#include <stddef.h>

#include <string>

namespace corpus {

// Size of the corpora of the conversion benchmarks, in UTF-8 bytes.
constexpr size_t kBytes = 512 * 1024;

// Mostly ASCII prose (words, digits, punctuation) in which one character in
// five is a Chinese character, in words of two to four; about `bytes` UTF-8
// bytes.
std::u16string Mixed(size_t bytes);

// Chinese prose with full-width punctuation only; about `bytes` UTF-8 bytes.
std::u16string Chinese(size_t bytes);

// The same text as UTF-8 and as code page 936 (every character of both
// corpora exists there).
std::string ToUtf8(const std::u16string& text);
std::string ToGbk(const std::u16string& text);

// The corpus of a benchmark row (range 0: Mixed, otherwise Chinese) of
// kBytes, generated once.
const std::u16string& Row(int which);

// The name of a row's corpus: "mixed" or "chinese".
const char* Name(int which);

// One iconv call over the whole input into a buffer made up front (the
// peer's best form: no allocation, one descriptor opened beforehand).
void Iconv(iconv_t cd, const char* in, size_t in_bytes, char* out, size_t out_bytes);

}  // namespace corpus

#endif  // QUENDAL_BENCH_CORE_TEXT_CORPUS_H
