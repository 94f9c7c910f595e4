// The HTTP client over https beside libcurl (the same OpenSSL, its default
// 16 KiB buffer), both against one nginx on loopback (started here, TLS 1.3,
// a certificate of a CA made for the run, which both sides trust besides the
// system store), on the shared harness: every run in a child process of its
// own, the sides in turns (client_bench.h).
//   file:        1 GiB into a file, removed before each run; the peak RSS
//                of each side is that of the download (goals: at least 1.0x
//                libcurl's rate, RSS at most libcurl's)
//   mem:         100,000,000 bytes into memory, the most the client keeps in
//                memory (goal: at least 1.0x)
//   handshakes:  GETs of 1 KiB from a listener that closes every connection
//                after one request: each request a new TCP connection and
//                TLS handshake; both sides resume sessions (goal: 0.9x, also
//                against libcurl trusting the test CA alone, its fastest)
//   gets:        10 KiB GETs on one kept TLS connection (goal: 1.0x)
// Rates are MiB/s (2^20 bytes) or per second; each workload also gives the
// CPU time per unit and the peak RSS of every side.
// Environment: SIDE=<name> (quendal and only that peer); the workloads are
// benchmarks, chosen with --benchmark_filter.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/http/client_bench.h"
#include "support/http_peers.h"
#include "support/tls_peers.h"

using namespace qdbench;

namespace {

const int kHandshakes = 300;
const int kGets = 3000;

struct Served {
  std::string big, mem, k10, k1, file;
  std::string ca;      // the test CA, which the client adds to the system store
  std::string bundle;  // the system store with the test CA appended, for libcurl
};
const Served* g_served = nullptr;

void BM_ToFile(benchmark::State& state) {
  const Served& s = *g_served;
  ClientWorkload w(state, "TLS: 1 GiB into a file", kGiB / kMiB, "MiB");
  w.FreshFile(s.file);
  w.Side("quendal", [&](double& p) { return QuendalGet(s.big, s.file, 1, p, s.ca); });
  w.Side("libcurl-16k", [&](double&) { return CurlGet(s.big, s.file, 0, 1, s.bundle); });
  w.rate().Goal(1.0);
  w.rss().Goal(1.0);
  w.Go();
  unlink(s.file.c_str());
}

void BM_ToMemory(benchmark::State& state) {
  const Served& s = *g_served;
  ClientWorkload w(state, "TLS: 100,000,000 bytes into memory", kMem / kMiB, "MiB");
  w.Side("quendal", [&](double& p) { return QuendalGet(s.mem, "", 1, p, s.ca); });
  w.Side("libcurl-16k", [&](double&) { return CurlGet(s.mem, "", 0, 1, s.bundle); });
  w.rate().Goal(1.0);
  w.Go();
}

void BM_Handshakes(benchmark::State& state) {
  const Served& s = *g_served;
  ClientWorkload w(state, "TLS: new connections, one 1 KiB GET each", kHandshakes, "handshake");
  w.Side("quendal", [&](double& p) { return QuendalGet(s.k1, "", kHandshakes, p, s.ca); });
  w.Side("libcurl-16k", [&](double&) { return CurlGet(s.k1, "", 0, kHandshakes, s.bundle); });
  // libcurl loads its CA file for every new connection: given the test CA
  // alone it does far less work than with the system store.
  w.Side("libcurl-ca-only", [&](double&) { return CurlGet(s.k1, "", 0, kHandshakes, s.ca); });
  w.rate().Goal(0.9);
  w.Go();
}

void BM_Gets(benchmark::State& state) {
  const Served& s = *g_served;
  ClientWorkload w(state, "TLS: 10 KiB GETs on one connection", kGets, "req");
  w.Side("quendal", [&](double& p) { return QuendalGet(s.k10, "", kGets, p, s.ca); });
  w.Side("libcurl-16k", [&](double&) { return CurlGet(s.k10, "", 0, kGets, s.bundle); });
  w.rate().Goal(1.0);
  w.Go();
}

BENCHMARK(BM_ToFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ToMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Handshakes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Gets)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  const qdtest::TestCertificates& certs = qdtest::SharedCertificates();
  if (!certs.ok()) {
    std::fprintf(stderr, "no certificates: %s\n", certs.error().c_str());
    return 1;
  }
  qdtest::TempFolder files;
  qdtest::TempFolder out;
  if (!WriteServedFiles(files) ||
      !qdtest::WriteFileBytes(files.Path("k1.bin"), qdtest::PeerPattern(0, 1024))) {
    std::fprintf(stderr, "cannot write the served files\n");
    return 1;
  }
  qdtest::TlsNginx nginx(files.path());
  if (!nginx.started()) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.error().c_str());
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Served s;
  s.ca = certs.ca_file();
  s.bundle = out.Path("bundle.pem");
  if (!WriteCaBundle(s.bundle, s.ca)) {
    std::fprintf(stderr, "cannot write the CA bundle\n");
    return 1;
  }
  auto url = [&](qdtest::TlsNginx::Listener which, const char* path) {
    return "https://localhost:" + std::to_string(nginx.port(which)) + path;
  };
  s.big = url(qdtest::TlsNginx::kGood, "/g1.bin");
  s.mem = url(qdtest::TlsNginx::kGood, "/m100.bin");
  s.k10 = url(qdtest::TlsNginx::kGood, "/k10.bin");
  s.k1 = url(qdtest::TlsNginx::kGoodNoKeepAlive, "/k1.bin");
  s.file = out.Path("down.bin");
  g_served = &s;
  std::printf("nginx (TLS) on port %u\n", nginx.port(qdtest::TlsNginx::kGood));
  const int rc = bench::Main(argc, argv);
  curl_global_cleanup();
  return rc;
}
