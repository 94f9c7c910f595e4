// TLS over IPv6: the HTTP client's TLS connections to nginx listening on
// [::1], with certificates of the test CA. An IPv6 address in the URL is
// checked against the certificate's IP entries: ::1 is one of the good
// certificate's; an IPv6 address it does not hold (the IPv4-mapped form of
// one it does) and a certificate for another name fail as a name
// mismatch, before any request goes out.
#include <gtest/gtest.h>

#include <string>

#include "http/http_client_fixture.h"
#include "http/tls_served_file.h"
#include "quendal/http_client.h"
#include "support/log_capture.h"
#include "support/tls_peers.h"

using namespace halvik::av;

namespace qdtest {
namespace {

class Tls6 : public HttpClientTest, protected TlsServedFile {
 protected:
  static void SetUpTestSuite() { Serve(256 * 1024 + 7, 6, true); }
  static void TearDownTestSuite() { Unserve(); }
  void SetUp() override {
    HttpClientTest::SetUp();
    ASSERT_TRUE(Ready());
    ASSERT_EQ(0, qd_httpclient_set_ca(client_, SharedCertificates().ca_file().c_str()));
  }
};

TEST_F(Tls6, AnIpv6AddressIsCheckedAgainstTheCertificatesIpEntries) {
  struct Row {
    const char* name;
    const char* host;  // in the URL
    TlsNginx::Listener listener;
    int code;
    const char* log;  // a line that must be there
  } rows[] = {
      {"::1, which the certificate holds", "[::1]", TlsNginx::kGood, HTTPCLIENT_OK, "] with [::1:"},
      {"an IPv6 address the certificate does not hold", "[::ffff:127.0.0.1]", TlsNginx::kGood,
       HTTPCLIENT_TLS_FAILED, "failed: name mismatch"},
      {"a certificate for another name", "[::1]", TlsNginx::kOtherName, HTTPCLIENT_TLS_FAILED,
       "failed: name mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetLog();
    std::string path = "/file.bin?row=" + std::to_string(&row - rows);
    std::string url = std::string("https://") + row.host + ":" +
                      std::to_string(nginx_->port(row.listener)) + path;
    EXPECT_EQ(row.code, Get(url));
    EXPECT_TRUE(LogContains(row.log, "qdtls")) << row.log;
    bool requested = false;
    for (const std::string& line : nginx_->AccessLog())
      requested = requested || line.find(path) != std::string::npos;
    if (row.code == HTTPCLIENT_OK) {
      EXPECT_TRUE(Body() == *file_) << Body().size() << " bytes of " << file_->size();
      EXPECT_TRUE(requested);
    } else {
      EXPECT_FALSE(requested) << "the request reached the server";
    }
  }
}

}  // namespace
}  // namespace qdtest
