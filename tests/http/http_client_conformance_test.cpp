// The HTTP client as real servers speak it: validators on resume, transfer
// codings, parts, write failures, interim answers, bodiless statuses, line
// ends and request targets. Each row of the table names the fault it holds
// off; the last rows are what must stay refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/log_capture.h"
#include "tests/http/http_client_fixture.h"

using namespace halvik::av;

namespace qdtest {
namespace {

// Runs one client against one scripted peer through a table of answers and compares the result
// code, the bytes received and the last request's text with what the row expects. Each pass
// prepares the response file, adds the row's header, downloads through the fixture's Get, then
// reads the file or the memory body and the peer's record of requests. Client, peer and temporary
// folder live for the whole table, so a row starts from whatever state the row before it left.
class HttpClientConformance : public HttpClientTest {
 protected:
  ScriptedHttpPeer peer_;
};

// The braces fill these fields in order and the trailing ones have defaults, so a short row stops
// early. A new field belongs at the end; put in the middle, it would shift the values of the
// longer rows.
struct Row {
  const char* fault;
  const char* path;
  int code;
  std::string content;           // the body (memory), or the file afterwards
  const char* file = nullptr;    // "" for a file of the test's, a path, or null: memory
  const char* preset = nullptr;  // the file before
  bool resume = false;
  const char* header = nullptr;  // "Name: value" added to the request
  const char* sent = nullptr;    // the last request holds this text
  const char* unsent = nullptr;  // ... and not this
  bool kept = false;             // the connection serves on afterwards
};

// The second bound is exclusive: this is 30000 bytes. In the same way the row that asks for
// "bytes=100-" of 1000 expects PeerPattern(100, 1000), which is the 900 bytes from offset 100 on.
const std::string P30k = PeerPattern(0, 30000);

TEST_F(HttpClientConformance, CasesAsServersSendThem) {
  ASSERT_TRUE(peer_.ok()) << "the fault peer did not start";
  const Row rows[] = {
      {"a retry must not splice a part of another version", "/data/30000?cut=10000&change=1", 2,
       PeerPattern(0, 10000), "", nullptr, false, nullptr, "\r\nIf-Range: \"v1\"\r\n"},
      {"a 200 to If-Range restarts the file", "/data/30000?cut=10000&change=1&ifrange=1", 0,
       PeerPattern(1, 30001), ""},
      {"a retry without a validator starts over", "/data/30000?cut=10000&noetag=1", 0, P30k, "",
       nullptr, false, nullptr, nullptr, "Range:"},
      {"gzip under chunked is undone", "/data/30000?gzip=1", 0, P30k},
      {"gzip and chunked on two field lines", "/data/3000?gzip=2", 0, PeerPattern(0, 3000)},
      {"a coding the client cannot undo is refused", "/data/100?te=br,chunked", 2, ""},
      {"a coding list not ending in chunked is refused", "/raw/gzip-unchunked", 2, ""},
      {"a part is not the whole a plain GET asked for", "/raw/part-unasked", 2, ""},
      {"a 416 to a plain GET is no success", "/raw/range-unasked", 2, ""},
      {"a chunked body that cannot be written is a write failure", "/data/3000000?chunked=1", 4, "",
       "/dev/full"},
      {"a plain body that cannot be written is a write failure", "/data/3000000", 4, "",
       "/dev/full"},
      {"endless interim answers do not hold the request", "/raw/processing-flood", 2, ""},
      {"a few interim answers lead to the final one", "/raw/processing-few", 0, "ok"},
      {"an endless chunk extension is refused", "/raw/long-extension", 2, ""},
      {"308 is followed as 307 is", "/raw/permanent", 0, PeerPattern(0, 10)},
      {"bare LF line ends are read", "/raw/bare-lf", 0, "ok"},
      {"the fragment is never sent", "/data/10#frag", 0, PeerPattern(0, 10), nullptr, nullptr,
       false, nullptr, "GET /data/10 HTTP/1.1\r\n"},
      {"blanks and UTF-8 in a target go percent-encoded", "/data/10?q=a b&n=\xe4\xb8\xad", 0,
       PeerPattern(0, 10), nullptr, nullptr, false, nullptr,
       "GET /data/10?q=a%20b&n=%E4%B8%AD HTTP/1.1\r\n"},
      {"a blank in a Location is encoded and followed", "/raw/location-blank", 0,
       PeerPattern(0, 10), nullptr, nullptr, false, nullptr, "GET /data/10?y=c%20d HTTP/1.1\r\n"},
      {"the caller's own Range answered by its 206 is a success", "/data/1000", 0,
       PeerPattern(100, 1000), nullptr, nullptr, false, "Range: bytes=100-",
       "\r\nRange:bytes=100-\r\n"},
      {"a 204 ends at its head whatever Content-Length says", "/keep/no-content-length", 0, "",
       nullptr, nullptr, false, nullptr, nullptr, nullptr, true},
      {"a 304 ends at its head and the connection serves on", "/keep/not-modified-length", 1, "",
       nullptr, nullptr, false, nullptr, nullptr, nullptr, true},
      {"a 304 leaves the file as it was", "/raw/not-modified", 1, "old content", "", "old content",
       false, "If-None-Match: \"v1\""},
      // What must stay refused.
      {"a Location with a lone CR stays refused", "/raw/location-cr", 7, ""},
      {"a 206 with a wrong start stays refused", "/raw/wrong-start", 2, "held 10 by", "",
       "held 10 by", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    // An empty name makes Get download to memory, so a null file must end up as "" here, while a
    // row's own "" turns into the path in the temporary folder.
    std::string file = row.file == nullptr ? std::string()
                       : *row.file         ? std::string(row.file)
                                           : tmp_.Path("out");
    // The rows share this one path. Without the removal a row that writes nothing would be judged
    // by the bytes of an earlier one; the preset has to come after it.
    if (row.file && !*row.file) unlink(file.c_str());
    if (row.preset) WriteFileBytes(file, row.preset);
    if (row.header) {
      ASSERT_TRUE(client_->AddRawHeader(qd::strutf16(row.header)));
    }
    // Get returns -2 when the download is not even started and -1 when no completion comes in
    // time, so neither can pass for a row's code.
    EXPECT_EQ(row.code, Get(peer_.Url(row.path), file, row.resume));
    // A row with a real path, such as /dev/full, matches neither branch: its content field is not
    // compared and only the code counts.
    if (row.file && !*row.file) {
      EXPECT_EQ(row.content, ReadFileBytes(file));
    } else if (!row.file) {
      EXPECT_EQ(row.content, Body());
    }
    std::vector<std::string> reqs = peer_.Requests();
    ASSERT_FALSE(reqs.empty());
    // When the client retried or followed a redirect, this is the request it ended with, which is
    // where If-Range or the encoded Location shows.
    const std::string& last = reqs.back();
    // The match is exact to the byte. The header given as "Range: bytes=100-" is expected on the
    // wire as "Range:bytes=100-", without the blank.
    EXPECT_TRUE(!row.sent || last.find(row.sent) != std::string::npos) << last;
    EXPECT_TRUE(!row.unsent || last.find(row.unsent) == std::string::npos) << last;
    EXPECT_TRUE(!row.kept || client_->GetSocket() != -1) << "the connection was not kept";
  }
}

}  // namespace
}  // namespace qdtest
