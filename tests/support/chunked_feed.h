// Feeds a chunked body to a fresh Chunker in pieces, as the HTTP client
// does: piece after piece until a call fails or the body is complete.
// Header-only, so that the fuzz targets share it with the tests.
#ifndef QUENDAL_TESTS_SUPPORT_CHUNKED_FEED_H
#define QUENDAL_TESTS_SUPPORT_CHUNKED_FEED_H

#include <stddef.h>

#include <string>
#include <vector>

#include "quendal/http_chunker.h"
#include "quendal/http_data_writer.h"

namespace qdtest {

struct ChunkedOutcome {
  bool ok = true;         // no call returned false
  bool complete = false;  // a call set complete
  std::string body;       // bytes the writer holds (memory writers)
  std::string trailer;    // the decoder's trailer buffer

  bool operator==(const ChunkedOutcome& o) const {
    return ok == o.ok && complete == o.complete && body == o.body && trailer == o.trailer;
  }
};

// Decodes `input` in pieces that end at the sorted positions `cuts` (and at
// the end). With a null writer a fresh memory writer is used.
inline ChunkedOutcome DecodeInPieces(const std::string& input, bool withTrailer,
                                     const std::vector<size_t>& cuts,
                                     halvik::av::HttpResponseDataWriter* writer = nullptr) {
  halvik::av::HttpResponseDataWriter own(1);
  if (!writer) writer = &own;
  halvik::av::Chunker chunker(1);
  ChunkedOutcome out;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size() && out.ok && !out.complete; ++i) {
    size_t to = i < cuts.size() ? cuts[i] : input.size();
    if (to <= from) continue;
    out.ok = chunker.Decode(withTrailer, input.data() + from, static_cast<unsigned int>(to - from),
                            writer, out.complete);
    from = to;
  }
  if (writer->GetMemBuffer()) out.body.assign(writer->GetMemBuffer(), writer->GetMemLength());
  if (chunker.GetTrailerBuf()) out.trailer.assign(chunker.GetTrailerBuf(), chunker.GetTrailerLen());
  return out;
}

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_CHUNKED_FEED_H
