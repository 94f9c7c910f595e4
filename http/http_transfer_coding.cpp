/*
 * Reads the Transfer-Encoding list into a chunked flag and a list of codings, and undoes those
 * codings with a chain of zlib streams. A stage inflates its input and hands the pieces straight
 * to the next stage by recursion; past the last stage they reach the sink. A fault in a later
 * stage or a refusal by the sink comes back up the chain as the result of Decode.
 */
#include "http/http_transfer_coding.h"

#include <zlib.h>

#include "http/http_text.h"

namespace halvik {
namespace av {

namespace {

// Decoded output is handed on in pieces of this size.
const size_t kOutPiece = 16384;

}  // namespace

bool ParseTransferEncoding(std::string_view list, TransferCodings& out, std::string& why) {
  out = TransferCodings();
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string_view item = list.substr(at, comma == std::string_view::npos ? comma : comma - at);
    // After the last item the position is size() + 1, which ends the loop. An empty list still
    // makes one pass, with an empty item that is skipped, and so is accepted.
    at = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    item = TrimBlanks(item.substr(0, item.find(';')));  // parameters do not change the coding
    if (item.empty() || EqualsNoCase(item, "identity")) continue;
    // A second "chunked" is refused here as well.
    if (out.chunked) {
      why = "a coding follows chunked";
      return false;
    }
    if (EqualsNoCase(item, "chunked")) {
      out.chunked = true;
    } else if (EqualsNoCase(item, "gzip") || EqualsNoCase(item, "x-gzip")) {
      out.under.push_back(eBodyCoding::kGzip);
    } else if (EqualsNoCase(item, "deflate")) {
      out.under.push_back(eBodyCoding::kDeflate);
    } else {
      why = "a coding the client cannot undo: " + std::string(item);
      return false;
    }
  }
  if (!out.under.empty() && !out.chunked) {
    why = "the last coding is not chunked";
    return false;
  }
  return true;
}

struct CodingDecoder::Stage {
  z_stream z{};
  bool open = false;
  bool ended = false;
  bool deflate = false;
  bool raw_tried = false;  // deflate: the zlib wrapper was missing, raw deflate is read
  unsigned long long in_total = 0;
};

CodingDecoder::CodingDecoder(const std::vector<eBodyCoding>& codings) : m_bReady(true) {
  // The sender applied them in list order: the last one is undone first.
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    auto stage = std::make_unique<Stage>();
    stage->deflate = *it == eBodyCoding::kDeflate;
    // Plain MAX_WBITS makes zlib expect its own wrapper, 16 more a gzip one. A stage that fails
    // here is still stored, with open false so that the destructor leaves it alone.
    stage->open = inflateInit2(&stage->z, stage->deflate ? MAX_WBITS : 16 + MAX_WBITS) == Z_OK;
    m_bReady = m_bReady && stage->open;
    m_stages.push_back(std::move(stage));
  }
}

CodingDecoder::~CodingDecoder() {
  for (auto& s : m_stages)
    if (s->open) inflateEnd(&s->z);
}

bool CodingDecoder::Finished() const {
  for (const auto& s : m_stages)
    if (!s->ended) return false;
  return true;
}

CodingDecoder::eResult CodingDecoder::Decode(const char* data, size_t len, const Sink& sink) {
  if (!m_bReady) return kBadData;
  return Feed(0, data, len, sink);
}

CodingDecoder::eResult CodingDecoder::Feed(size_t index, const char* data, size_t len,
                                           const Sink& sink) {
  // This comes before the test for an ended stage, since an inflate call that yields nothing still
  // feeds the next one.
  if (len == 0) return kOk;
  if (index == m_stages.size()) return sink(data, len) ? kOk : kOutFailed;
  Stage& s = *m_stages[index];
  if (s.ended) return kBadData;  // bytes after the end of the stream
  unsigned char out[kOutPiece];
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  s.z.avail_in = static_cast<uInt>(len);
  for (;;) {
    s.z.next_out = out;
    s.z.avail_out = sizeof(out);
    size_t before = s.z.avail_in;
    int r = inflate(&s.z, Z_NO_FLUSH);
    if (r == Z_DATA_ERROR && s.deflate && !s.raw_tried && s.in_total == 0 && s.z.total_out == 0) {
      // "deflate" sent without its zlib wrapper, as some servers do.
      s.raw_tried = true;
      // The old stream is ended before it is overwritten, or its memory would be lost. The raw one
      // rereads data from the start, which is why nothing may have been consumed by an earlier
      // call.
      inflateEnd(&s.z);
      s.z = z_stream{};
      s.open = inflateInit2(&s.z, -MAX_WBITS) == Z_OK;
      if (!s.open) return kBadData;
      s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
      s.z.avail_in = static_cast<uInt>(len);
      continue;
    }
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return kBadData;
    s.in_total += before - s.z.avail_in;
    if (r == Z_STREAM_END) s.ended = true;
    size_t got = sizeof(out) - s.z.avail_out;
    eResult next = Feed(index + 1, reinterpret_cast<const char*>(out), got, sink);
    if (next != kOk) return next;
    if (s.ended) break;
    // Done when the input is used up and the output had room to spare.
    if (s.z.avail_in == 0 && s.z.avail_out != 0) break;
    // If the output filled all 16384 bytes just as the input ran out, another inflate call is
    // needed to see whether more is held back. Z_BUF_ERROR with nothing written says no, and is no
    // fault.
    if (r == Z_BUF_ERROR && got == 0) break;
  }
  if (s.ended && s.z.avail_in > 0) return kBadData;
  return kOk;
}

}  // namespace av
}  // namespace halvik
