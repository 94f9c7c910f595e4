// What the HTTP client benchmarks share: the served files, one download or
// series of downloads with the client and with libcurl, and a workload that
// runs them through the comparison harness (support/compare.h), each run in
// a child process of its own.
#ifndef QUENDAL_BENCH_HTTP_CLIENT_BENCH_H
#define QUENDAL_BENCH_HTTP_CLIENT_BENCH_H

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/x509.h>
#include <quendal/quendal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/http/server_cpu.h"
#include "bench/support/compare.h"
#include "support/http_peers.h"

namespace qdbench {

using namespace halvik::av;

const unsigned long long kGiB = 1ull << 30;
const unsigned long long kMem = 100000000ull;
const double kMiB = 1024.0 * 1024.0;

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

// With QD_BENCH_SMAPS=<folder> in the environment (read once, before any
// child starts, so that a child makes no call for it), a side copies its
// process's /proc/self/smaps to <folder>/<side>-<stage>-<pid>.smaps, with
// the peak and present resident sizes at the end: at stage "done" before it
// frees its client, at "freed" after, so that the mappings of a run can be
// compared side by side.
inline const char* const g_smaps_dir = getenv("QD_BENCH_SMAPS");

inline void DumpSmaps(const char* side, const char* stage) {
  if (!g_smaps_dir) return;
  const std::string to = std::string(g_smaps_dir) + "/" + side + "-" + stage + "-" +
                         std::to_string(getpid()) + ".smaps";
  FILE* in = fopen("/proc/self/smaps", "r");
  FILE* out = in ? fopen(to.c_str(), "w") : nullptr;
  char buf[4096];
  for (size_t n; out && (n = fread(buf, 1, sizeof(buf), in)) > 0;) fwrite(buf, 1, n, out);
  if (in) fclose(in);
  in = out ? fopen("/proc/self/status", "r") : nullptr;
  while (in && fgets(buf, sizeof(buf), in))
    if (strncmp(buf, "VmHWM", 5) == 0 || strncmp(buf, "VmRSS", 5) == 0) fputs(buf, out);
  if (in) fclose(in);
  if (out) fclose(out);
}

// Writes to `path` the system's CA bundle with the PEM file `ca` appended.
// The client trusts the system store plus its extra CA, while libcurl,
// given a CA file, trusts that file alone: with this bundle both load the
// same store. False when the bundle cannot be written.
inline bool WriteCaBundle(const std::string& path, const std::string& ca) {
  return qdtest::WriteFileBytes(
      path, qdtest::ReadFileBytes(X509_get_default_cert_file()) + qdtest::ReadFileBytes(ca));
}

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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
  DumpSmaps("quendal", "done");
  delete client;
  DumpSmaps("quendal", "freed");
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
  DumpSmaps("libcurl", "done");
  curl_easy_cleanup(h);
  DumpSmaps("libcurl", "freed");
  return t;
}

// One workload of the client benchmarks on the shared harness. Every run of
// a side goes to a child process of its own (bench::InChild), so that its
// CPU time and peak RSS are its own, and the sides take turns over the
// rounds. The same runs give four comparisons: the rate (units of `amount`
// per second), the child's CPU time per unit, its peak RSS, and quendal's
// progress calls per run (no peer; shown when a run made any: at most one a
// second of transfer plus the last). The quendal side is added first.
// With SIDE=<name> in the environment only quendal and that peer run.
// A workload may also count something around every run in this process
// (Counted: connections a server saw, say), as a fifth comparison.
class ClientWorkload {
 public:
  // One run of a side: returns the seconds its work took (< 0: failed) and
  // adds the progress calls it received to `progress`.
  typedef std::function<double(double& progress)> Run;

  // `amount` units of `unit` ("MiB", "req", ...) move in one run.
  ClientWorkload(benchmark::State& state, const std::string& title, double amount,
                 const std::string& unit)
      : m_amount(amount),
        m_title(title),
        m_unit(unit),
        m_rate(state, title, unit + "/s", bench::Better::kHigher),
        m_cpu(state, title + ": CPU time of the run's process", "ms/" + unit),
        m_rss(state, title + ": peak RSS of the run's process", "MiB"),
        m_progress(state, title + ": progress calls per run", "calls") {
    m_cpu.CounterPrefix("cpu_");
    m_rss.CounterPrefix("rss_");
    m_progress.CounterPrefix("progress_");
  }

  // Gives every run a figure counted in this process: count() is called
  // right before and after the run, and the run's figure is the growth
  // (lower is better). `what` titles the comparison. Before the first Side.
  ClientWorkload& Counted(benchmark::State& state, const std::string& what, const std::string& unit,
                          std::function<double()> count) {
    m_counted.reset(new bench::Comparison(state, m_title + ": " + what, unit));
    m_counted->CounterPrefix("count_");
    m_counted_unit = unit;
    m_count_fn = std::move(count);
    return *this;
  }
  bench::Comparison& counted() { return *m_counted; }

  // Gives every run the CPU time the workers of the local server `server`
  // spent on it (the master's id in `pid_file`; server_cpu.h): per unit, and
  // as the share of one core they kept busy over the run (near 1 when one
  // worker serving one connection was what held the run back). The figures
  // take in whatever else the server did meanwhile, which is nothing in a
  // benchmark that owns its server. Before the first Side.
  ClientWorkload& ServerCpu(benchmark::State& state, const std::string& server,
                            const std::string& pid_file) {
    m_server_pid_file = pid_file;
    m_server_cpu.reset(new bench::Comparison(
        state, m_title + ": CPU time of " + server + "'s workers", "ms/" + m_unit));
    m_server_cpu->CounterPrefix("server_cpu_");
    m_server_busy.reset(new bench::Comparison(
        state, m_title + ": " + server + "'s workers busy, in cores over the run", "cores"));
    m_server_busy->CounterPrefix("server_busy_");
    return *this;
  }

  // The counted figure of the side `name` once more, as ours and alone in a
  // comparison titled `title` whose goal is at most `bound`: a bound on a
  // side that the other comparisons take as a peer. After Counted, before
  // the Side of `name`.
  ClientWorkload& CountedBound(benchmark::State& state, const std::string& name,
                               const std::string& title, double bound) {
    m_bound.reset(new bench::Comparison(state, m_title + ": " + title, m_counted_unit));
    m_bound->CounterPrefix("bound_");
    m_bound->Side("quendal-" + name, nullptr);
    m_bound->FigureGoal(bound);
    m_bound_name = name;
    return *this;
  }

  ClientWorkload& Side(const std::string& name, Run run) {
    const char* only = getenv("SIDE");
    if (only && name != only && name != "quendal") return *this;
    const size_t index = m_count++;
    m_rate.Side(name, [this, index, name, run] { return Round(index, name, run); });
    m_cpu.Side(name, nullptr);
    m_rss.Side(name, nullptr);
    if (m_counted) m_counted->Side(name, nullptr);
    if (m_server_cpu) {
      m_server_cpu->Side(name, nullptr);
      m_server_busy->Side(name, nullptr);
    }
    if (m_bound && name == m_bound_name) m_bound_index = index;
    if (index == 0) m_progress.Side(name, nullptr);
    return *this;
  }

  // A file that is removed before every run, outside the run's time and
  // process, so that no side finds what the one before it left or pays for
  // its truncation.
  ClientWorkload& FreshFile(const std::string& path) {
    m_fresh = path;
    return *this;
  }

  // For goals: the comparison of the rates and that of the peak RSS (the
  // peer's over ours: at least 1 when ours is at most the peer's).
  bench::Comparison& rate() { return m_rate; }
  bench::Comparison& rss() { return m_rss; }

  void Go() {
    m_rate.Run();
    if (m_rate.failed()) return;
    m_cpu.Report();
    m_rss.Report();
    if (m_counted) m_counted->Report();
    if (m_bound) m_bound->Report();
    if (m_server_cpu) {
      m_server_cpu->Report();
      m_server_busy->Report();
    }
    if (m_progress_seen) m_progress.Report();
  }

 private:
  double Round(size_t index, const std::string& name, const Run& run) {
    // Removed here, so that the child's CPU time holds none of it.
    if (!m_fresh.empty()) unlink(m_fresh.c_str());
    const double counted_before = m_count_fn ? m_count_fn() : 0;
    const double server_before = m_server_cpu ? ServerWorkersCpuSeconds(m_server_pid_file) : 0;
    bench::ChildRun child = bench::InChild([&run] {
      double progress = 0;
      const double seconds = run(progress);
      return seconds > 0 ? std::vector<double>{seconds, progress} : std::vector<double>();
    });
    if (child.figures.size() != 2) {
      m_rate.Fail(name + ": the run failed");
      return 0;
    }
    const double seconds = child.figures[0];
    m_cpu.Record(index, child.cpu_seconds * 1000 / m_amount);
    m_rss.Record(index, child.peak_rss_mib);
    if (m_counted) {
      const double counted = m_count_fn() - counted_before;
      m_counted->Record(index, counted);
      if (m_bound && index == m_bound_index) m_bound->Record(0, counted);
    }
    if (m_server_cpu) {
      const double server = ServerWorkersCpuSeconds(m_server_pid_file) - server_before;
      m_server_cpu->Record(index, server * 1000 / m_amount);
      m_server_busy->Record(index, server / seconds);
    }
    if (index == 0) {
      m_progress.Record(0, child.figures[1]);
      m_progress_seen = m_progress_seen || child.figures[1] > 0;
    }
    return m_amount / seconds;
  }

  double m_amount;
  std::string m_title;
  std::string m_unit;
  size_t m_count = 0;
  bool m_progress_seen = false;
  std::string m_fresh;
  bench::Comparison m_rate, m_cpu, m_rss, m_progress;
  std::unique_ptr<bench::Comparison> m_counted;
  std::function<double()> m_count_fn;
  std::string m_counted_unit;
  std::unique_ptr<bench::Comparison> m_bound;
  std::string m_bound_name;
  std::unique_ptr<bench::Comparison> m_server_cpu, m_server_busy;
  std::string m_server_pid_file;
  size_t m_bound_index = ~size_t(0);
};

}  // namespace qdbench

#endif  // QUENDAL_BENCH_HTTP_CLIENT_BENCH_H
