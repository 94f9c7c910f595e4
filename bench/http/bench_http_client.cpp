// The HTTP client beside libcurl and the curl command line tool, all against
// one nginx on loopback (started here), for ROUNDS rounds (default 5; the
// harness is client_bench.h):
//   file:  1 GiB into a file (libcurl with its default 16 KiB buffer and with
//          512 KiB; the curl tool with -o)
//   null:  1 GiB into /dev/null
//   mem:   100,000,000 bytes into memory (libcurl into a growing buffer)
//   gets:  10 KiB GETs on one kept connection, requests per second (the
//          client starts each from the completion of the one before)
// Printed: per side the median rate, CPU milliseconds per MB and peak RSS;
// per peer the median of the per-round ratios Quendal / peer with their
// range; and the client's progress calls per second of transfer.
// Environment: ROUNDS=n, ONLY=<text> (only the workloads whose title holds it),
// SIDE=<name> (Quendal and only that peer).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/http/client_bench.h"
#include "support/http_peers.h"

extern char** environ;

using namespace qdbench;

namespace {

const int kGets = 3000;

double CurlTool(const std::string& url, const std::string& file) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", file, url};
  std::vector<char*> a;
  for (std::string& s : argv) a.push_back(&s[0]);
  a.push_back(nullptr);
  double t0 = Now();
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Now() - t0 : -1;
}

}  // namespace

int main() {
  int rounds = getenv("ROUNDS") ? atoi(getenv("ROUNDS")) : 5;
  qdtest::TempFolder files;
  qdtest::TempFolder out;
  if (!WriteServedFiles(files)) return 1;
  qdtest::NginxPeer nginx(files.path());
  if (!nginx.ok()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string big = nginx.Url("/files/g1.bin");
  std::string mem = nginx.Url("/files/m100.bin");
  std::string k10 = nginx.Url("/files/k10.bin");
  std::string file = out.Path("down.bin");
  std::printf("nginx on port %u, %d rounds\n", nginx.port(), rounds);

  std::vector<Side> to_file = {
      {"quendal", [&](double& p) { return QuendalGet(big, file, 1, p); }, {}},
      {"libcurl-16k", [&](double&) { return CurlGet(big, file, 0, 1); }, {}},
      {"libcurl-512k", [&](double&) { return CurlGet(big, file, 512 * 1024, 1); }, {}},
      {"curl-tool", [&](double&) { return CurlTool(big, file); }, {}}};
  Workload("1 GiB into a file", kGiB / 1e6, "MB/s", kGiB / 1e6, to_file, rounds);
  unlink(file.c_str());

  std::vector<Side> to_null = {
      {"quendal", [&](double& p) { return QuendalGet(big, "/dev/null", 1, p); }, {}},
      {"libcurl-16k", [&](double&) { return CurlGet(big, "/dev/null", 0, 1); }, {}},
      {"libcurl-512k", [&](double&) { return CurlGet(big, "/dev/null", 512 * 1024, 1); }, {}},
      {"curl-tool", [&](double&) { return CurlTool(big, "/dev/null"); }, {}}};
  Workload("1 GiB into /dev/null", kGiB / 1e6, "MB/s", kGiB / 1e6, to_null, rounds);

  std::vector<Side> to_mem = {{"quendal", [&](double& p) { return QuendalGet(mem, "", 1, p); }, {}},
                              {"libcurl-16k", [&](double&) { return CurlGet(mem, "", 0, 1); }, {}}};
  Workload("100,000,000 bytes into memory", kMem / 1e6, "MB/s", kMem / 1e6, to_mem, rounds);

  std::vector<Side> gets = {
      {"quendal", [&](double& p) { return QuendalGet(k10, "", kGets, p); }, {}},
      {"libcurl-16k", [&](double&) { return CurlGet(k10, "", 0, kGets); }, {}}};
  Workload("10 KiB GETs on one connection", kGets, "req/s", kGets * 10240 / 1e6, gets, rounds);
  curl_global_cleanup();
  return 0;
}
