// The head functions on arbitrary input. Every reader runs on an exactly
// sized copy, so a read past the end is caught, and whatever it gives back
// must lie inside the input. The response head builder, fed numbers and
// extra lines from the input, gives either an empty text or one head that
// ends in its only blank line and states Content-Length total - start.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "quendal/http_info_parser.h"

using namespace halvik::av;

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool Inside(const char* data, size_t size, const char* part, size_t n) {
  return n == 0 || memmem(data, size, part, n) != nullptr;
}

const char* const kNames[] = {"Content-Length", "Range", "Content-Disposition",
                              "Content-Type",   "A",     ""};

// Each line of `extra` is non-empty and ends with CR LF; no other CR or LF.
bool AreHeaderLines(const std::string& extra) {
  size_t start = 0;
  while (start < extra.size()) {
    size_t end = extra.find("\r\n", start);
    if (end == std::string::npos || end == start) return false;
    if (extra.find_first_of("\r\n", start) != end) return false;
    start = end + 2;
  }
  return true;
}

void CheckResponseHead(const uint8_t* data, size_t size) {
  if (size < 20) return;
  unsigned code = data[0] | (data[1] << 8);
  unsigned long long total = 0;
  long long start = 0;
  memcpy(&total, data + 2, 8);
  memcpy(&start, data + 10, 8);
  // Mostly small numbers, so that valid ranges occur often.
  if (data[18] & 1) total %= 100000;
  if (data[18] & 2) start %= 100000;
  const unsigned char keepAlive = data[18] & 4, gzip = data[18] & 8;
  const std::string extra(reinterpret_cast<const char*>(data) + 20, size - 20);
  const qd::strutf8 head = CHttpInfoParser::MakeSvrResHead(
      code, qd::strutf8(extra.data(), static_cast<uint32_t>(extra.size())), total, keepAlive, gzip,
      start);
  const bool valid = start >= 0 && (start == 0 || static_cast<unsigned long long>(start) < total) &&
                     AreHeaderLines(extra);
  Check(valid == (head.size() > 0));
  if (!valid) return;
  const std::string text(head.data(), head.size());
  Check(text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0);
  Check(text.find("\r\n\r\n") == text.size() - 4);
  char line[64];
  snprintf(line, sizeof(line), "\r\nContent-Length: %llu\r\n",
           total - static_cast<unsigned long long>(start));
  Check(text.find(line) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  memcpy(copy.get(), data, size);
  const char* text = copy.get();
  // (A length of 0 would make the string read up to a terminator.)
  const qd::strutf8 head = size ? qd::strutf8(text, static_cast<uint32_t>(size)) : qd::strutf8();

  for (const char* name : kNames) {
    qd::strutf8 value;
    if (CHttpInfoParser::QueryInfo(head, name, value))
      Check(Inside(text, size, value.data(), value.size()));
    unsigned number = 0;
    CHttpInfoParser::QueryInfo(head, name, number);
  }
  unsigned long long start = 0;
  CHttpInfoParser::GetRange(head, start);
  qd::strutf8 file;
  if (CHttpInfoParser::GetDispositionFileName(head, file))
    Check(Inside(text, size, file.data(), file.size()));

  for (unsigned beginIn : {0u, size > 0 ? static_cast<unsigned>(data[0]) : 0u}) {
    unsigned begin = beginIn, headLen = 0;
    unsigned long long contentLen = 0;
    qd::strutf8 boundary;
    if (CHttpInfoParser::GetHttpHeadInfo(text, static_cast<unsigned>(size), begin, headLen,
                                         contentLen, boundary)) {
      Check(static_cast<unsigned long long>(begin) + headLen <= size);
      Check(Inside(text, size, boundary.data(), boundary.size()));
    }
  }

  const qd::strutf16 path = size >= 2 ? qd::strutf16(reinterpret_cast<const char16_t*>(text),
                                                     static_cast<uint32_t>(size / 2))
                                      : qd::strutf16();
  qd::strutf16 name;
  if (CHttpInfoParser::GetPureFileName(path, name)) {
    Check(name.size() <= path.size());
    Check(name.size() == 0 ||
          memcmp(path.c_str() + path.size() - name.size(), name.c_str(), name.size() * 2) == 0);
  }

  CheckResponseHead(data, size);
  return 0;
}
