// The HTTP client against the scripted fault peer, each case also run with
// the curl command line tool (whose outcome the table records beside ours).
#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "tests/http/http_client_fixture.h"

using namespace halvik::av;

namespace qdtest {
namespace {

class HttpClientFault : public HttpClientTest {
 protected:
  ScriptedHttpPeer peer_;
};

// Each row holds separate expectations for the client and for curl, and they may differ. With
// cut=10000 curl stops with 18, a partial transfer, while the client ends with 0 and all 30000
// bytes in the file.
struct FaultRow {
  const char* path;
  int code;                // the client's result code
  std::string content;     // the file afterwards
  // Also switches resuming on: the client and curl then both start with these bytes in their file.
  const char* preset;      // the file before (resume), or null
  int recv_timeout_ms;     // 0: the fixture's
  int curl;                // curl's exit status on the same case
  const char* curl_extra;  // more curl arguments, or null
};

const std::string P30k = PeerPattern(0, 30000);

TEST_F(HttpClientFault, CasesBesideCurl) {
  ASSERT_TRUE(peer_.ok()) << "the fault peer did not start";
  const FaultRow rows[] = {
      {"/data/30000?cut=10000", 0, P30k, nullptr, 0, 18, nullptr},
      {"/data/30000?cut=10000&rst=1", 0, P30k, nullptr, 0, 56, nullptr},
      {"/data/30000?cut=10000&stall=1", 0, P30k, nullptr, 700, 28, "-m2"},
      {"/data/20000?drip=20", 0, PeerPattern(0, 20000), nullptr, 0, 0, nullptr},
      {"/data/30000?chunked=1", 0, P30k, nullptr, 0, 0, nullptr},
      {"/data/30000?chunked=1&cut=12000", 0, P30k, nullptr, 0, 18, nullptr},
      {"/data/3000?chunked=1&trailer=1", 0, PeerPattern(0, 3000), nullptr, 0, 0, nullptr},
      {"/data/100?extra=50", 0, PeerPattern(0, 100), nullptr, 0, 0, nullptr},
      {"/raw/no-http", 2, "", nullptr, 0, 1, nullptr},
      {"/raw/short-code", 2, "", nullptr, 0, 1, nullptr},
      {"/raw/four-digit", 2, "", nullptr, 0, 1, nullptr},
      {"/raw/http2", 2, "", nullptr, 0, 0, nullptr},
      {"/raw/no-reason", 0, "ok", nullptr, 0, 0, nullptr},
      {"/raw/lower-case", 0, "ok", nullptr, 0, 0, nullptr},
      {"/raw/dup-length", 2, "", nullptr, 0, 0, nullptr},
      {"/raw/same-length", 0, "ok", nullptr, 0, 0, nullptr},
      {"/raw/bad-length", 2, "", nullptr, 0, 0, nullptr},
      {"/raw/signed-length", 2, "", nullptr, 0, 0, nullptr},
      {"/raw/length-and-chunked", 0, "ok", nullptr, 0, 0, nullptr},
      {"/raw/continue", 0, "ok", nullptr, 0, 0, nullptr},
      {"/raw/no-content", 0, "", nullptr, 0, 0, nullptr},
      {"/raw/not-modified", 1, "", nullptr, 0, 0, nullptr},
      {"/raw/big-head", 2, "", nullptr, 0, 0, nullptr},
      {"/raw/huge-cut", 5, std::string(1000, 'h'), nullptr, 0, 18, nullptr},
      {"/raw/five-gib", 5, std::string(1000, 'g'), nullptr, 0, 18, nullptr},
      {"/raw/past-end", 0, "ok", nullptr, 0, 0, nullptr},
      {"/raw/wrong-start", 2, "held 10 by", "held 10 by", 0, 0, "-C-"},
      {"/raw/star-total", 0, "held 10 by0123456789", "held 10 by", 0, 0, "-C-"},
      {"/raw/location-cr", 7, "", nullptr, 0, 0, "-L"},
      {"/raw/location-https", 5, "", nullptr, 0, 7, "-L"},
      {"/raw/until-close", 0, "body until close", nullptr, 0, 0, nullptr},
      {"/raw/not-found", 7, "", nullptr, 0, 22, nullptr},
      {"/raw/forbidden", 2, "", nullptr, 0, 22, nullptr},
      {"/raw/unavailable", 8, "", nullptr, 0, 22, nullptr},
      {"/raw/unauthorized", 3, "", nullptr, 0, 22, nullptr},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.path);
    std::string file = tmp_.Path("out");
    std::string curl_file = tmp_.Path("curl-out");
    unlink(file.c_str());
    unlink(curl_file.c_str());
    if (row.preset) {
      WriteFileBytes(file, row.preset);
      WriteFileBytes(curl_file, row.preset);
    }
    client_->SetTimeOut(3000, row.recv_timeout_ms ? row.recv_timeout_ms : 5000, 3);
    EXPECT_EQ(row.code, Get(peer_.Url(row.path), file, row.preset != nullptr));
    EXPECT_EQ(row.content, ReadFileBytes(file));

    std::vector<std::string> args = {"--fail", "-o", curl_file};
    if (row.curl_extra) args.push_back(row.curl_extra);
    args.push_back(peer_.Url(std::string(row.path) + (strchr(row.path, '?') ? "&" : "?") + "curl"));
    EXPECT_EQ(row.curl, RunCurl(args)) << "curl";
  }
}

TEST_F(HttpClientFault, LengthsAboveFourGibAreNotCut) {
  ASSERT_TRUE(peer_.ok());
  EXPECT_EQ(5, Get(peer_.Url("/raw/five-gib"), tmp_.Path("f")));
  unsigned int cl = 0;
  EXPECT_TRUE(client_->QueryInfo(qd::strutf16(u"Content-Length"), cl));
  // The length does not fit in 32 bits and is reported as the largest value, 2^32 - 1, not as its
  // low bits.
  EXPECT_EQ(4294967295u, cl);
  // Every retry asked for the rest: 1000 bytes were held each time.
  std::vector<std::string> reqs = peer_.Requests();
  ASSERT_EQ(3u, reqs.size());
  EXPECT_EQ(std::string::npos, reqs[0].find("Range:"));
  // The line ends on both sides pin the whole header: an open range from byte 1000, without an
  // end.
  EXPECT_NE(std::string::npos, reqs[1].find("\r\nRange: bytes=1000-\r\n"));
}

TEST_F(HttpClientFault, CookiesNeverReachTheLog) {
  ASSERT_TRUE(peer_.ok());
  ResetLog();
  EXPECT_EQ(0, Get(peer_.Url("/raw/cookie")));
  EXPECT_EQ("ok", Body());
  EXPECT_FALSE(LogContains("s3cr3tcookie"));
  // Proves that the cookie line was logged and masked; the check above would also pass on an empty
  // log.
  EXPECT_TRUE(LogContains("SetRawCookie [sid=***]"));
  qd::strutf16 head;
  client_->GetResponseHead(head);
  // Masking is for the log alone; the caller still gets the head with the real value.
  EXPECT_NE(std::string::npos, std::string(qd::strutf8(head).c_str()).find("s3cr3tcookie"));
}

TEST_F(HttpClientFault, KeptConnectionClosedByPeerIsNotReused) {
  ASSERT_TRUE(peer_.ok());
  // Closed when idle: the next request connects anew without a retry.
  EXPECT_EQ(0, Get(peer_.Url("/data/100?once=1")));
  // Wait until the client has seen the close; a request sent earlier could go out on the dead
  // connection and need a retry.
  ASSERT_TRUE(WaitForLog("OnClose"));
  EXPECT_EQ(0, Get(peer_.Url("/data/200?close=1")));
  EXPECT_EQ(PeerPattern(0, 200), Body());
  EXPECT_FALSE(LogContains("RetryConnect URL"));
  // Closed after taking the next request: that one is retried once.
  ResetLog();
  EXPECT_EQ(0, Get(peer_.Url("/data/300?stale=1")));
  // Goes out on the connection the previous request left open; the peer takes it and closes, so
  // exactly one retry line follows.
  EXPECT_EQ(0, Get(peer_.Url("/data/400?stale=1")));
  EXPECT_EQ(PeerPattern(0, 400), Body());
  EXPECT_EQ(1u, LogCount("RetryConnect URL"));
}

TEST_F(HttpClientFault, BytesOnAnIdleKeptConnectionCloseIt) {
  ASSERT_TRUE(peer_.ok());
  // 50 bytes follow the announced body: the connection is not kept.
  EXPECT_EQ(0, Get(peer_.Url("/data/100?extra=50")));
  EXPECT_EQ(PeerPattern(0, 100), Body());
  EXPECT_EQ(-1, client_->GetSocket());
  // Bytes that come later, while no request runs, close the connection.
  ResetLog();
  EXPECT_EQ(0, Get(peer_.Url("/data/100?late=300")));
  // Read at once, while the connection is still kept and the late bytes have not arrived.
  EXPECT_NE(-1, client_->GetSocket());
  ASSERT_TRUE(WaitForLog("bytes arrived while idle"));
  // -1 means no connection is held. The wait above is needed, as the close comes some time after
  // Get has returned.
  EXPECT_EQ(-1, client_->GetSocket());
}

TEST_F(HttpClientFault, DeadlineAndSpeedLimitEndATricklingAnswer) {
  ASSERT_TRUE(peer_.ok());
  // 20 pieces of 50 bytes, 300 ms apart: each piece restarts the receive
  // time-out, so only the request's own limits end it.
  const std::string url = peer_.Url("/data/1000?drip=300");
  client_->SetTimeOut(3000, 5000, 3);
  struct Row {
    const char* name;
    unsigned int deadline_ms;
    unsigned int bytes_per_second;
    unsigned int span_ms;
  } rows[] = {
      {"deadline", 1000, 0, 0},
      {"speed limit", 0, 10000, 700},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(0, qd_httpclient_set_deadline(client_, row.deadline_ms));
    ASSERT_EQ(0, qd_httpclient_set_speed_limit(client_, row.bytes_per_second, row.span_ms));
    ResetLog();
    EXPECT_EQ(12, Get(url));
    EXPECT_TRUE(LogContains(row.deadline_ms ? "passed its deadline" : "below the speed limit"));
    EXPECT_FALSE(LogContains("RetryConnect URL"));
  }
  // Off again: the same answer arrives whole.
  ASSERT_EQ(0, qd_httpclient_set_deadline(client_, 0));
  ASSERT_EQ(0, qd_httpclient_set_speed_limit(client_, 0, 0));
  EXPECT_EQ(0, Get(peer_.Url("/data/1000?drip=20")));
  EXPECT_EQ(PeerPattern(0, 1000), Body());
  EXPECT_EQ(EINVAL, qd_httpclient_set_deadline(nullptr, 1));
  EXPECT_EQ(EINVAL, qd_httpclient_set_speed_limit(nullptr, 1, 1));
}

TEST_F(HttpClientFault, RangeThatDoesNotFitEmptiesTheFileAndEndsAtOnce) {
  ASSERT_TRUE(peer_.ok());
  std::string file = tmp_.Path("out");
  WriteFileBytes(file, "held 10 by");
  client_->SetTimeOut(3000, 5000, 3);
  // The resource has 5 bytes, the file 10: it is emptied for the next
  // request, and this one ends without asking again.
  EXPECT_EQ(5, Get(peer_.Url("/raw/range-mismatch"), file, true));
  EXPECT_EQ("", ReadFileBytes(file));
  EXPECT_EQ(1u, peer_.Requests().size());
}

TEST_F(HttpClientFault, ResponseFileNameIsTheOfferedNameOnly) {
  ASSERT_TRUE(peer_.ok());
  struct Row {
    const char* path;
    std::string name;
  } rows[] = {
      // filename* wins over filename, and nothing of another parameter leaks in.
      {"/raw/disposition", "r\xc3\xa9port.pdf"},
      // A name that climbs out of its folder is not offered: the URL names the file.
      {"/raw/disposition-escape", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::string url = peer_.Url(row.path);
    EXPECT_EQ(0, Get(url));
    qd::strutf16 io(u"Content-Disposition");
    EXPECT_EQ(1, client_->GetResponseFileName(io));
    EXPECT_EQ(row.name.empty() ? url : row.name, std::string(qd::strutf8(io).c_str()));
  }
}

}  // namespace
}  // namespace qdtest
