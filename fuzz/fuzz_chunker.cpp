// The chunked decoder on arbitrary input, against a plain whole-buffer
// reading of the same framing.
//
// Input: byte 0 holds flags (bit 0: trailers announced; bits 1 to 4: how the
// re-encoded payload is spelled), byte 1 the number of cut points (0 to 7),
// then two bytes per cut point, then the data.
//  1. The data decoded whole, split at the cut points and (when short) byte
//     by byte gives one result, and it is the reference reading's: the same
//     failure, completion, body and trailer, so nothing beyond the declared
//     chunk sizes is written.
//  2. The data taken as a payload, chunked with sizes from the cut points,
//     decodes back to itself, whole and split.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/chunked_feed.h"

using qdtest::ChunkedOutcome;
using qdtest::DecodeInPieces;

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A size line whose bytes after the digits (at `after`), up to its CR LF,
// pass 4096: the decoder stops at the byte past the limit.
bool LineRestTooLong(const std::string& s, size_t after) {
  size_t lineEnd = s.find("\r\n", after);
  size_t seen = lineEnd == std::string::npos ? s.size() - after : lineEnd - after + 1;
  return seen > 4097;
}

// The framing read straight from the whole buffer.
ChunkedOutcome Reference(const std::string& s, bool withTrailer) {
  ChunkedOutcome r;
  const size_t n = s.size();
  size_t pos = 0;
  auto fail = [&r]() {
    r.ok = false;
    return r;
  };
  for (;;) {
    size_t digits = 0;
    unsigned long long size = 0;
    while (pos < n && Hex(s[pos]) >= 0) {
      if (++digits > 16) return fail();
      size = (size << 4) | static_cast<unsigned long long>(Hex(s[pos]));
      ++pos;
    }
    if (pos == n) return r;
    if (digits == 0) return fail();
    const char next = s[pos];
    if (next != ' ' && next != '\t' && next != ';' && next != '\r') return fail();
    if (digits == 16 && size >> 63) return fail();
    if ((size != 0 || withTrailer) && LineRestTooLong(s, pos)) return fail();
    if (size == 0) {
      if (!withTrailer) {
        r.complete = true;
        return r;
      }
      size_t lineEnd = s.find("\r\n", pos);
      if (lineEnd == std::string::npos) return r;
      pos = lineEnd + 2;
      size_t end = std::string::npos;
      if (s.compare(pos, 2, "\r\n") == 0) {
        end = pos + 2;
      } else {
        size_t blank = s.find("\r\n\r\n", pos);
        if (blank != std::string::npos) end = blank + 4;
      }
      std::string section = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (section.size() > 2048) return fail();
      r.trailer = section;
      r.complete = end != std::string::npos;
      return r;
    }
    while (pos < n && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    if (pos == n) return r;
    if (s[pos] == ';') {
      size_t lineEnd = s.find("\r\n", pos);
      if (lineEnd == std::string::npos) return r;
      pos = lineEnd + 2;
    } else if (s[pos] == '\r') {
      if (pos + 1 == n) return r;
      if (s[pos + 1] != '\n') return fail();
      pos += 2;
    } else {
      return fail();
    }
    const size_t avail = n - pos;
    const size_t take = size < avail ? static_cast<size_t>(size) : avail;
    r.body.append(s, pos, take);
    pos += take;
    if (take < size) return r;
    if (pos == n) return r;
    if (s[pos] != '\r') return fail();
    if (pos + 1 == n) return r;
    if (s[pos + 1] != '\n') return fail();
    pos += 2;
  }
}

// The payload in chunks of the given sizes (cycled), spelled as `style`
// says, ended by the last chunk and, with trailers, one trailer field.
std::string Encode(const std::string& payload, const std::vector<size_t>& sizes, unsigned style,
                   bool withTrailer) {
  std::string out;
  size_t pos = 0;
  for (size_t i = 0; pos < payload.size(); ++i) {
    size_t size = sizes.empty() ? payload.size() : 1 + sizes[i % sizes.size()] % 4096;
    if (size > payload.size() - pos) size = payload.size() - pos;
    char line[64];
    snprintf(line, sizeof(line), (style & 1) ? "%s%zX" : "%s%zx", (style & 2) ? "000" : "", size);
    out += line;
    if (style & 4) out += " \t";
    if (style & 8) out += ";name=\"v\"";
    out += "\r\n";
    out.append(payload, pos, size);
    out += "\r\n";
    pos += size;
  }
  out += (style & 8) ? "0;last\r\n" : "0\r\n";
  out += withTrailer ? "X-Sum: 1\r\n\r\n" : "\r\n";
  return out;
}

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool withTrailer = data[0] & 1;
  const unsigned style = (data[0] >> 1) & 15;
  const size_t nCuts = data[1] % 8;
  if (size < 2 + 2 * nCuts) return 0;
  std::vector<size_t> raw;
  for (size_t i = 0; i < nCuts; ++i) raw.push_back(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
  const std::string input(reinterpret_cast<const char*>(data) + 2 + 2 * nCuts,
                          size - 2 - 2 * nCuts);

  auto cutsFor = [&raw](size_t len) {
    std::vector<size_t> cuts;
    for (size_t c : raw) cuts.push_back(len ? c % (len + 1) : 0);
    std::sort(cuts.begin(), cuts.end());
    return cuts;
  };

  // 1. Arbitrary data.
  const ChunkedOutcome want = Reference(input, withTrailer);
  Check(DecodeInPieces(input, withTrailer, {}) == want);
  Check(DecodeInPieces(input, withTrailer, cutsFor(input.size())) == want);
  if (input.size() <= 512) {
    std::vector<size_t> bytes;
    for (size_t i = 1; i < input.size(); ++i) bytes.push_back(i);
    Check(DecodeInPieces(input, withTrailer, bytes) == want);
  }

  // 2. The data as a payload.
  const std::string encoded = Encode(input, raw, style, withTrailer);
  ChunkedOutcome back;
  back.complete = true;
  back.body = input;
  back.trailer = withTrailer ? "X-Sum: 1\r\n\r\n" : "";
  Check(DecodeInPieces(encoded, withTrailer, {}) == back);
  Check(DecodeInPieces(encoded, withTrailer, cutsFor(encoded.size())) == back);
  return 0;
}
