// The HTTP client beside libcurl and the curl command line tool, all against
// one nginx on loopback (started here), on the shared harness: every run in
// a child process of its own, the sides in turns (client_bench.h).
//   file:  1 GiB into a file (libcurl with its default 16 KiB buffer and with
//          512 KiB; the curl tool with -o); the file is removed before each
//          run (goals: at least libcurl's default, 0.9x the curl tool)
//   null:  1 GiB into /dev/null (goal: at least libcurl's default)
//   mem:   100,000,000 bytes into memory, libcurl into a growing buffer
//          (goal: at least 1.0x)
//   gets:  10 KiB GETs on one kept connection, requests per second (the
//          client starts each from the completion of the one before; goal:
//          at least 1.0x)
//   pipe:  1 GiB to standard output piped to a reader (the run's process,
//          reading 1 MiB at a time), the quendal tool's get against the curl
//          tool writing to the same kind of pipe (goal: at least 1.0x)
// Each gives the rates in MiB/s (2^20 bytes) or requests per second, the
// CPU time per unit, the peak RSS (goal: at most libcurl's) and the client's
// progress calls per run.
// Environment: SIDE=<name> (quendal and only that peer); the workloads are
// benchmarks, chosen with --benchmark_filter.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/http/client_bench.h"
#include "support/http_peers.h"

extern char** environ;

using namespace qdbench;

namespace {

const int kGets = 3000;

struct Served {
  std::string big, mem, k10, file;
};
const Served* g_served = nullptr;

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

// Runs argv with its standard output into a pipe that this process reads
// to the end; the seconds it took, -1 when it failed or `bytes` did not
// arrive.
double PipedTool(std::vector<std::string> argv, unsigned long long bytes) {
  std::vector<char*> a;
  for (std::string& s : argv) a.push_back(&s[0]);
  a.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const double t0 = Now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  unsigned long long got = 0;
  std::vector<char> buf(size_t(1) << 20);
  for (ssize_t n; spawned == 0 && (n = read(fds[0], buf.data(), buf.size())) != 0;)
    if (n > 0) got += static_cast<unsigned long long>(n);
  close(fds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == bytes;
  return ok ? Now() - t0 : -1;
}

// The 1 GiB downloads into `file`: into a real file or into /dev/null.
void Gigabyte(benchmark::State& state, const char* title, const std::string& file, bool fresh) {
  const std::string& big = g_served->big;
  ClientWorkload w(state, title, kGiB / kMiB, "MiB");
  if (fresh) w.FreshFile(file);
  w.Side("quendal", [&](double& p) { return QuendalGet(big, file, 1, p); });
  w.Side("libcurl-16k", [&](double&) { return CurlGet(big, file, 0, 1); });
  w.Side("libcurl-512k", [&](double&) { return CurlGet(big, file, 512 * 1024, 1); });
  w.Side("curl-tool", [&](double&) { return CurlTool(big, file); });
  w.rate().Goal(1.0, "libcurl-16k");
  w.rss().Goal(1.0, "libcurl-16k");
  if (fresh) w.rate().Goal(0.9, "curl-tool");
  w.Go();
  if (fresh) unlink(file.c_str());
}

void BM_ToFile(benchmark::State& state) {
  Gigabyte(state, "1 GiB into a file", g_served->file, true);
}

void BM_ToNull(benchmark::State& state) {
  Gigabyte(state, "1 GiB into /dev/null", "/dev/null", false);
}

void BM_ToMemory(benchmark::State& state) {
  const std::string& mem = g_served->mem;
  ClientWorkload w(state, "100,000,000 bytes into memory", kMem / kMiB, "MiB");
  w.Side("quendal", [&](double& p) { return QuendalGet(mem, "", 1, p); });
  w.Side("libcurl-16k", [&](double&) { return CurlGet(mem, "", 0, 1); });
  w.rate().Goal(1.0);
  w.rss().Goal(1.0);
  w.Go();
}

void BM_Gets(benchmark::State& state) {
  const std::string& k10 = g_served->k10;
  ClientWorkload w(state, "10 KiB GETs on one connection", kGets, "req");
  w.Side("quendal", [&](double& p) { return QuendalGet(k10, "", kGets, p); });
  w.Side("libcurl-16k", [&](double&) { return CurlGet(k10, "", 0, kGets); });
  w.rate().Goal(1.0);
  w.rss().Goal(1.0);
  w.Go();
}

void BM_ToPipe(benchmark::State& state) {
  const std::string& big = g_served->big;
  ClientWorkload w(state, "1 GiB to standard output, piped to a reader", kGiB / kMiB, "MiB");
#ifdef QD_QUENDAL_TOOL
  w.Side("quendal", [&](double&) { return PipedTool({QD_QUENDAL_TOOL, "get", "-q", big}, kGiB); });
#else
  w.Side("quendal", [](double&) { return -1.0; });  // the tool is not built
#endif
  w.Side("curl-tool", [&](double&) { return PipedTool({"/usr/bin/curl", "-s", big}, kGiB); });
  w.rate().Goal(1.0);
  w.Go();
}

BENCHMARK(BM_ToFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ToNull)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ToMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Gets)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ToPipe)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  qdtest::TempFolder files;
  qdtest::TempFolder out;
  if (!WriteServedFiles(files)) {
    std::fprintf(stderr, "cannot write the served files\n");
    return 1;
  }
  qdtest::NginxPeer nginx(files.path());
  if (!nginx.ok()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Served served{nginx.Url("/files/g1.bin"), nginx.Url("/files/m100.bin"),
                nginx.Url("/files/k10.bin"), out.Path("down.bin")};
  g_served = &served;
  std::printf("nginx on port %u\n", nginx.port());
  const int rc = bench::Main(argc, argv);
  curl_global_cleanup();
  return rc;
}
