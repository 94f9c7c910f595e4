// The transfer codings of a response body (Transfer-Encoding), and the
// decoder of the codings the client undoes under the chunked framing.
//
// A list is accepted when its last coding is "chunked" (which appears only
// there) and every coding before it is "gzip" (or "x-gzip") or "deflate";
// "identity" is passed over. Anything else is refused with a reason, as the
// body's length and content could not be told.
//
// Threads: ParseTransferEncoding is pure; a CodingDecoder is used by one
// thread at a time.
#ifndef QUENDAL_HTTP_HTTP_TRANSFER_CODING_H
#define QUENDAL_HTTP_HTTP_TRANSFER_CODING_H

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvik {
namespace av {

enum class eBodyCoding { kGzip, kDeflate };

struct TransferCodings {
  bool chunked = false;  // the framing is chunked
  std::vector<eBodyCoding>
      under;  // applied before the framing, in the order the sender applied them
};

// Reads the joined value of every Transfer-Encoding field (empty: none).
// False with `why` set (for the log) for a list the client cannot read.
bool ParseTransferEncoding(std::string_view list, TransferCodings& out, std::string& why);

// Undoes gzip and deflate codings (zlib), last applied first.
class CodingDecoder {
 public:
  enum eResult {
    kOk = 0,
    kBadData = 1,   // the bytes are no valid coded stream, or follow its end
    kOutFailed = 2  // the sink refused decoded bytes
  };
  // Where decoded bytes go; false to stop.
  using Sink = std::function<bool(const char* data, size_t len)>;

  explicit CodingDecoder(const std::vector<eBodyCoding>& codings);
  ~CodingDecoder();
  CodingDecoder(const CodingDecoder&) = delete;
  CodingDecoder& operator=(const CodingDecoder&) = delete;

  // False when zlib could not be set up (no memory).
  bool Ready() const { return m_bReady; }
  // Decodes `len` bytes, handing every decoded piece to `sink`.
  eResult Decode(const char* data, size_t len, const Sink& sink);
  // True when every coded stream has reached its end.
  bool Finished() const;

 private:
  struct Stage;
  eResult Feed(size_t stage, const char* data, size_t len, const Sink& sink);

  std::vector<std::unique_ptr<Stage>> m_stages;  // in decoding order
  bool m_bReady;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_HTTP_TRANSFER_CODING_H
