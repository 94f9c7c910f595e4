// quendal text --from ENC --to ENC [--lossy] [FILE|-] [-o FILE]
// with ENC one of gbk, utf-8, utf-16le. The conversion is the library's: the
// input goes to UTF-16 and from there to the target. Input that the
// library's converters would replace (an invalid or cut-off sequence, a
// character that GBK cannot represent) is refused with its offset unless
// --lossy is given.
#include <stdlib.h>

#include <map>
#include <memory>

#include "charset.h"
#include "commands.h"
#include "failure.h"
#include "io.h"
#include "quendal/encoding.h"

namespace quendal_tool {

namespace {

enum class Encoding { kGbk, kUtf8, kUtf16le };

struct EncodingNames {
  const char* display;
  const char* iconv;  // the C library's name for the tables the library uses
};

const EncodingNames& Names(Encoding e) {
  static const EncodingNames kNames[] = {
      {"gbk", "CP936"}, {"utf-8", "UTF-8"}, {"utf-16le", "UTF-16LE"}};
  return kNames[static_cast<int>(e)];
}

const char* DisplayName(Encoding e) {
  return Names(e).display;
}

const char* IconvName(Encoding e) {
  return Names(e).iconv;
}

struct TextOptions {
  Encoding from = Encoding::kUtf8;
  Encoding to = Encoding::kUtf8;
  bool lossy = false;
  std::string input = "-";
  std::string output = "-";
};

struct Freed {
  void operator()(void* p) const { free(p); }
};

// The first place the library's converters would not convert faithfully,
// described, or "" when there is none.
std::string FirstProblem(const TextOptions& o, const std::string& in) {
  const ScanResult bad = Scan(IconvName(o.from), "UTF-32LE", in.data(), in.size());
  ScanResult unmapped;
  if (o.to == Encoding::kGbk && o.from != Encoding::kGbk) {
    unmapped = Scan(IconvName(o.from), IconvName(Encoding::kGbk), in.data(), in.size());
    // Stopping before the first invalid sequence means a character GBK lacks.
    if (unmapped.stop == Stop::kNone ||
        (bad.stop != Stop::kNone && unmapped.offset >= bad.offset)) {
      unmapped.stop = Stop::kNone;
    }
  }
  if (unmapped.stop != Stop::kNone) {
    const long cp =
        CodePointAt(IconvName(o.from), in.data() + unmapped.offset, in.size() - unmapped.offset);
    return Format("offset %zu: U+%04lX has no GBK form", unmapped.offset, cp);
  }
  if (bad.stop == Stop::kTruncated) {
    return Format("offset %zu: %s sequence cut off by the end of the input", bad.offset,
                  DisplayName(o.from));
  }
  if (bad.stop == Stop::kInvalid) {
    std::string bytes;
    for (size_t i = bad.offset; i < in.size() && i < bad.offset + 4; ++i) {
      bytes += Format("%s%02X", bytes.empty() ? "" : " ", static_cast<unsigned char>(in[i]));
    }
    return Format("offset %zu: invalid %s sequence (bytes from there: %s)", bad.offset,
                  DisplayName(o.from), bytes.c_str());
  }
  return "";
}

std::u16string ToUtf16(Encoding from, const std::string& in) {
  if (in.empty()) return std::u16string();
  if (from == Encoding::kUtf16le) {
    std::u16string units(in.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
      units[i] = char16_t(static_cast<unsigned char>(in[2 * i]) |
                          (static_cast<unsigned char>(in[2 * i + 1]) << 8));
    }
    // A byte left over is half a unit: it stands for what it was.
    if (in.size() % 2 != 0) units += u'\uFFFD';
    return units;
  }
  char16_t* block = nullptr;
  const unsigned n = from == Encoding::kUtf8
                         ? halvik::av::qdutf82utf16(in.data(), unsigned(in.size()), &block)
                         : halvik::av::qdgbk2utf16(in.data(), unsigned(in.size()), &block);
  std::unique_ptr<char16_t, Freed> owned(block);
  if (block == nullptr) throw std::bad_alloc();
  return std::u16string(block, n);
}

std::string FromUtf16(Encoding to, const std::u16string& units) {
  if (units.empty()) return std::string();
  if (to == Encoding::kUtf16le) {
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t u : units) {
      bytes += char(u & 0xFF);
      bytes += char(u >> 8);
    }
    return bytes;
  }
  char* block = nullptr;
  const unsigned n = to == Encoding::kUtf8
                         ? halvik::av::qdutf162utf8(units.data(), unsigned(units.size()), &block)
                         : halvik::av::qdutf162gbk(units.data(), unsigned(units.size()), &block);
  std::unique_ptr<char, Freed> owned(block);
  if (block == nullptr) throw std::bad_alloc();
  return std::string(block, n);
}

void RunText(const TextOptions& o) {
  const std::string name = InputName(o.input);
  const std::string in = ReadInput(o.input);
  if (in.size() > 0xFFFFFFFFu)
    Fail(Format("%s: %zu bytes is more than the converters take (4 GiB)", name.c_str(), in.size()));
  const std::string problem = FirstProblem(o, in);
  if (!problem.empty()) {
    if (!o.lossy) Fail(name + ": " + problem + " (--lossy converts it as the library does)");
    Warn("text", name + ": " + problem + "; converted as the library does");
  }
  const std::u16string units = ToUtf16(o.from, in);
  std::string out = FromUtf16(o.to, units);
  if (o.to == Encoding::kUtf8 && units.find(u'\0') != std::u16string::npos) {
    if (o.lossy) {
      Warn("text", name +
                       ": U+0000 is written as C0 80, the library's own form, which UTF-8 readers "
                       "refuse");
    } else {
      // The library's encoder writes U+0000 as C0 80, and C0 starts no other
      // sequence it writes: each pair is the one byte 00 of standard UTF-8.
      size_t put = 0;
      for (size_t at = 0; at < out.size(); ++at) {
        if (out[at] == '\xC0' && at + 1 < out.size() && out[at + 1] == '\x80') {
          out[put++] = '\0';
          ++at;
        } else {
          out[put++] = out[at];
        }
      }
      out.resize(put);
    }
  }
  WriteOutput(o.output, out);
}

}  // namespace

void AddTextCommand(CLI::App& app) {
  auto o = std::make_shared<TextOptions>();
  CLI::App* text = app.add_subcommand(
      "text", "Convert text between GBK, UTF-8 and UTF-16LE as the library does");
  const std::map<std::string, Encoding> names = {
      {"gbk", Encoding::kGbk},   {"cp936", Encoding::kGbk},        {"utf-8", Encoding::kUtf8},
      {"utf8", Encoding::kUtf8}, {"utf-16le", Encoding::kUtf16le}, {"utf16le", Encoding::kUtf16le},
  };
  text->add_option("--from", o->from, "encoding of the input: gbk, utf-8 or utf-16le")
      ->required()
      ->transform(CLI::CheckedTransformer(names, CLI::ignore_case));
  text->add_option("--to", o->to, "encoding of the output: gbk, utf-8 or utf-16le")
      ->required()
      ->transform(CLI::CheckedTransformer(names, CLI::ignore_case));
  text->add_flag(
      "--lossy", o->lossy,
      "convert invalid sequences and characters GBK lacks as the library does (U+FFFD, '?') "
      "instead of refusing; the first one is still reported. U+0000 in UTF-8 output keeps the "
      "library's form C0 80");
  text->add_option("input", o->input, "file to read (- or none: standard input)");
  text->add_option("-o,--output", o->output, "file to write (- or none: standard output)");
  text->footer(
      "U+0000 goes to UTF-8 as the byte 00; with --lossy as the library's encoder writes it, the "
      "two bytes C0 80 (which UTF-8 readers refuse), with a warning.");
  text->callback([o] { RunText(*o); });
}

}  // namespace quendal_tool
