// The HTTP client over https beside libcurl (the same OpenSSL, its default
// 16 KiB buffer), both against one nginx on loopback (started here, TLS 1.3,
// a certificate of a CA made for the run, which both sides trust besides the
// system store), for
// ROUNDS rounds (default 5; the harness is client_bench.h):
//   file:        1 GiB into a file; the peak RSS of each side is that of
//                the download (goals: at least 1.0x libcurl's rate, RSS at
//                most libcurl's)
//   mem:         100,000,000 bytes into memory, the most the client keeps in
//                memory (goal: at least 1.0x)
//   handshakes:  GETs of 1 KiB from a listener that closes every connection
//                after one request: each request a new TCP connection and
//                TLS handshake; both sides resume sessions (goal: 0.9x, also
//                against libcurl trusting the test CA alone, its fastest)
//   gets:        10 KiB GETs on one kept TLS connection (goal: 1.0x)
// A ratio is the peer's time over ours: above 1 Quendal is faster.
// Environment: ROUNDS=n, ONLY=<text>, SIDE=<name>.
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/http/client_bench.h"
#include "support/http_peers.h"
#include "support/tls_peers.h"

using namespace qdbench;

namespace {

const int kHandshakes = 300;
const int kGets = 3000;

}  // namespace

int main() {
  int rounds = getenv("ROUNDS") ? atoi(getenv("ROUNDS")) : 5;
  const qdtest::TestCertificates& certs = qdtest::SharedCertificates();
  if (!certs.ok()) {
    std::fprintf(stderr, "no certificates: %s\n", certs.error().c_str());
    return 1;
  }
  qdtest::TempFolder files;
  qdtest::TempFolder out;
  if (!WriteServedFiles(files)) return 1;
  qdtest::WriteFileBytes(files.Path("k1.bin"), qdtest::PeerPattern(0, 1024));
  qdtest::TlsNginx nginx(files.path());
  if (!nginx.started()) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.error().c_str());
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The client trusts the system store plus its extra CA; libcurl, given a
  // CA file, trusts that file alone. So that both load the same store, the
  // peer gets the system bundle with the test CA appended.
  const std::string ca = certs.ca_file();
  const std::string bundle = out.Path("bundle.pem");
  qdtest::WriteFileBytes(
      bundle, qdtest::ReadFileBytes(X509_get_default_cert_file()) + qdtest::ReadFileBytes(ca));
  auto url = [&](qdtest::TlsNginx::Listener which, const char* path) {
    return "https://localhost:" + std::to_string(nginx.port(which)) + path;
  };
  std::string big = url(qdtest::TlsNginx::kGood, "/g1.bin");
  std::string mem = url(qdtest::TlsNginx::kGood, "/m100.bin");
  std::string k10 = url(qdtest::TlsNginx::kGood, "/k10.bin");
  std::string k1 = url(qdtest::TlsNginx::kGoodNoKeepAlive, "/k1.bin");
  std::string file = out.Path("down.bin");
  std::printf("nginx (TLS) on port %u, %d rounds\n", nginx.port(qdtest::TlsNginx::kGood), rounds);

  std::vector<Side> to_file = {
      {"quendal", [&](double& p) { return QuendalGet(big, file, 1, p, ca); }, {}},
      {"libcurl-16k", [&](double&) { return CurlGet(big, file, 0, 1, bundle); }, {}}};
  Workload("TLS: 1 GiB into a file", kGiB / 1e6, "MB/s", kGiB / 1e6, to_file, rounds);
  unlink(file.c_str());

  std::vector<Side> to_mem = {
      {"quendal", [&](double& p) { return QuendalGet(mem, "", 1, p, ca); }, {}},
      {"libcurl-16k", [&](double&) { return CurlGet(mem, "", 0, 1, bundle); }, {}}};
  Workload("TLS: 100,000,000 bytes into memory", kMem / 1e6, "MB/s", kMem / 1e6, to_mem, rounds);

  std::vector<Side> handshakes = {
      {"quendal", [&](double& p) { return QuendalGet(k1, "", kHandshakes, p, ca); }, {}},
      {"libcurl-16k", [&](double&) { return CurlGet(k1, "", 0, kHandshakes, bundle); }, {}},
      // libcurl loads its CA file for every new connection: given the test
      // CA alone it does far less work than with the system store.
      {"libcurl-ca-only", [&](double&) { return CurlGet(k1, "", 0, kHandshakes, ca); }, {}}};
  Workload("TLS: new connections, one 1 KiB GET each", kHandshakes, "handshakes/s",
           kHandshakes * 1024 / 1e6, handshakes, rounds);

  std::vector<Side> gets = {
      {"quendal", [&](double& p) { return QuendalGet(k10, "", kGets, p, ca); }, {}},
      {"libcurl-16k", [&](double&) { return CurlGet(k10, "", 0, kGets, bundle); }, {}}};
  Workload("TLS: 10 KiB GETs on one connection", kGets, "req/s", kGets * 10240 / 1e6, gets, rounds);
  curl_global_cleanup();
  return 0;
}
