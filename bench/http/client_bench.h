// The harness of the HTTP client benchmarks: each measurement runs in a child
// process of its own, so that its CPU time and peak RSS are its own; the
// sides of a workload alternate within each round (their order flipping
// every other round), and the medians and the per-round ratios against the
// first side (Quendal) are printed.
// Environment: ONLY=<text> (only the workloads whose title holds it),
// SIDE=<name> (Quendal and only that peer).
#ifndef QUENDAL_BENCH_HTTP_CLIENT_BENCH_H
#define QUENDAL_BENCH_HTTP_CLIENT_BENCH_H

#include <curl/curl.h>
#include <quendal/quendal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_peers.h"

namespace qdbench {

using namespace halvik::av;

const unsigned long long kGiB = 1ull << 30;
const unsigned long long kMem = 100000000ull;

// Writes the files both client benchmarks serve into `files`: g1.bin, 1 GiB
// of pattern data (a sparse file would cost nginx a zero-fill per page
// read), m100.bin of kMem bytes and k10.bin of 10 KiB. False when a write
// fails.
inline bool WriteServedFiles(const qdtest::TempFolder& files) {
  std::string block = qdtest::PeerPattern(0, 1 << 20);
  FILE* f = fopen(files.Path("g1.bin").c_str(), "wb");
  if (!f) return false;
  bool ok = true;
  for (unsigned long long i = 0; ok && i < kGiB / block.size(); ++i)
    ok = fwrite(block.data(), 1, block.size(), f) == block.size();
  ok = fclose(f) == 0 && ok;
  return ok && qdtest::WriteFileBytes(files.Path("m100.bin"), std::string(kMem, 'm')) &&
         qdtest::WriteFileBytes(files.Path("k10.bin"), qdtest::PeerPattern(0, 10240));
}

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What one child measured.
struct Sample {
  double seconds = 0;   // wall time of the work
  double cpu = 0;       // user + system seconds of the child
  long rss_kib = 0;     // peak RSS of the child
  double progress = 0;  // progress calls (Quendal only)
  bool ok = false;
};

// Runs fn in a child; fn returns the seconds its work took (< 0: failed).
inline Sample InChild(const std::function<double(double& progress)>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return Sample();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double progress = 0;
    double r[2] = {fn(progress), progress};
    (void)!write(fds[1], r, sizeof(r));
    _exit(0);
  }
  close(fds[1]);
  double r[2] = {-1, 0};
  bool got = read(fds[0], r, sizeof(r)) == sizeof(r);
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Sample s;
  s.ok = got && r[0] > 0;
  s.seconds = r[0];
  s.progress = r[1];
  s.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  s.rss_kib = ru.ru_maxrss;
  return s;
}

// ---- Quendal ----

class WaitSink : public IHttpClientSink {
 public:
  void OnConnecting(IHttpClient*, const qd::strutf16&) override {}
  void OnConnected(IHttpClient*) override {}
  void OnDownloadStart(IHttpClient*, unsigned int, unsigned int) override {}
  void OnProgress(IHttpClient*, unsigned long long, unsigned long long, unsigned int,
                  unsigned long long) override {
    ++progress;
  }
  void OnRedirected(IHttpClient*, qd::strutf16&) override {}
  void OnDownloadComplete(IHttpClient* client, unsigned int c) override {
    // The next request of a series starts from here, on the IO thread.
    if (c == 0 && --left > 0 && client->Download(qd::strutf16(url.c_str()), nullptr)) return;
    std::lock_guard<std::mutex> lock(m);
    code = static_cast<int>(c);
    done = true;
    cv.notify_all();
  }
  int Wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return done; });
    done = false;
    return code;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int code = -1;
  int progress = 0;
  int left = 0;  // requests of a memory series still to make
  std::string url;
};

// One download into file (or memory), or a series of `times` memory
// downloads, each started from the completion of the one before (the sink
// runs on the IO thread: the client has no notify task). `ca`, when not
// empty, is the client's extra CA for https.
inline double QuendalGet(const std::string& url, const std::string& file, int times,
                         double& progress, const std::string& ca = std::string()) {
  WaitSink sink;
  sink.url = url;
  sink.left = times;
  IHttpClient* client = qd_create_httpclient(nullptr);
  client->SetSink(&sink);
  client->SetNotifyMask(times == 1 ? HTTPNOTIFY_PROGRESS : 0);
  if (!ca.empty() && qd_httpclient_set_ca(client, ca.c_str()) != 0) return -1;
  double t0 = Now();
  bool ok = file.empty()
                ? client->Download(qd::strutf16(url.c_str()), nullptr)
                : client->Download(qd::strutf8(url.c_str()), qd::strutf8(file.c_str()), nullptr, 0);
  if (!ok || sink.Wait() != 0) return -1;
  double t = Now() - t0;
  progress = sink.progress;
  delete client;
  return t;
}

// ---- libcurl ----

inline size_t Discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

inline size_t Append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// The same with libcurl's easy interface (`buffer` 0: its default; `ca`:
// CURLOPT_CAINFO for https).
inline double CurlGet(const std::string& url, const std::string& file, long buffer, int times,
                      const std::string& ca = std::string()) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  if (buffer) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, buffer);
  std::string mem;
  FILE* f = nullptr;
  if (file == "/dev/null") {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  } else if (!file.empty()) {
    f = fopen(file.c_str(), "wb");
    curl_easy_setopt(h, CURLOPT_WRITEDATA, f);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &mem);
  }
  double t0 = Now();
  for (int i = 0; i < times; ++i) {
    mem.clear();
    if (curl_easy_perform(h) != CURLE_OK) return -1;
  }
  if (f) fclose(f);
  double t = Now() - t0;
  curl_easy_cleanup(h);
  return t;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Side {
  std::string name;
  std::function<double(double&)> run;
  std::vector<Sample> samples;
};

// Alternates the sides for `rounds` rounds; prints rates (units of `amount`
// per second), CPU per MB, RSS, and the ratios against the first side.
inline void Workload(const char* title, double amount, const char* unit, double mb,
                     std::vector<Side>& sides, int rounds) {
  const char* only = getenv("ONLY");
  if (only && !strstr(title, only)) return;
  const char* side = getenv("SIDE");
  if (side) {
    std::vector<Side> kept;
    for (Side& s : sides)
      if (s.name == side || s.name == "quendal") kept.push_back(s);
    sides.swap(kept);
  }
  // The order of the sides flips every other round.
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[r % 2 ? sides.size() - 1 - k : k];
      s.samples.push_back(InChild(s.run));
    }
  }
  std::printf("\n== %s\n", title);
  for (Side& s : sides) {
    std::vector<double> rate, cpu, rss, prog;
    for (const Sample& x : s.samples) {
      if (!x.ok) continue;
      rate.push_back(amount / x.seconds);
      cpu.push_back(x.cpu * 1000 / mb);
      rss.push_back(static_cast<double>(x.rss_kib) / 1024);
      prog.push_back(x.progress / x.seconds);
    }
    std::printf("  %-22s %10.1f %s  cpu %6.3f ms/MB  rss %6.1f MiB", s.name.c_str(), Median(rate),
                unit, Median(cpu), Median(rss));
    if (s.name == "quendal" && Median(prog) > 0)
      std::printf("  progress %.2f calls/s", Median(prog));
    std::printf("  (%zu/%d ok)\n", rate.size(), rounds);
  }
  for (size_t i = 1; i < sides.size(); ++i) {
    std::vector<double> ratio;
    for (int r = 0; r < rounds; ++r) {
      const Sample& q = sides[0].samples[r];
      const Sample& p = sides[i].samples[r];
      if (q.ok && p.ok) ratio.push_back(p.seconds / q.seconds);
    }
    if (ratio.empty()) continue;
    std::printf("  quendal / %-12s %.2fx (range %.2f-%.2f)\n", sides[i].name.c_str(), Median(ratio),
                *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()));
  }
  std::fflush(stdout);
}

}  // namespace qdbench

#endif  // QUENDAL_BENCH_HTTP_CLIENT_BENCH_H
