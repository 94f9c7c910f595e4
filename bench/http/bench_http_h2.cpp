// Many clients and few connections: the HTTP client over HTTP/2 and through
// its pool of kept connections beside libcurl's multi interface (the same
// OpenSSL and nghttp2, one thread, its best idiom: CURLMOPT_PIPELINING
// multiplexing with CURLOPT_PIPEWAIT, the multi handle's connection cache and
// a shared TLS session cache), all against one nginx on loopback with http2
// on its TLS listener (started here, a certificate of a CA made for the
// run), on the shared harness: every run in a child process of its own, the
// sides in turns (client_bench.h).
//   many-h2:  100 clients on one IO task (qd_create_httpclient_on), each
//             fetching 100 files of 10 KiB into memory, the next from the
//             completion of the one before; requests per second against
//             libcurl multi over HTTP/2 (goal 1.0x), beside the same 100
//             clients each on a task of its own (qd_create_httpclient), and
//             against those over HTTP/1.1, a task and a connection each, as
//             the clients were before they could share either (goal 3.0x);
//             connections that carried a request, counted in
//             nginx's access log ($connection; goal: at most libcurl's), and
//             the own-task clients' figure alone (goal: at most 100 per
//             10,000 requests)
//   many-h1:  the same with HTTP/2 off, over HTTP/1.1 with the pool, against
//             libcurl multi over HTTP/1.1, trusting the system store and
//             the test CA as the client does and the test CA alone (its
//             fastest: it loads the file for every connection); goal 1.0x
//             against both; connections at most the number of clients, for
//             both forms of the client
//   big-h2:   one 1 GiB download into /dev/null over HTTP/2 against the same
//             client over HTTP/1.1 from the same listener (goal 0.9x), and
//             libcurl over HTTP/2 beside them
// Each gives the rates, the CPU time per unit and the peak RSS of every
// side's process.
// Environment: SIDE=<name> (quendal and only that peer); the workloads are
// benchmarks, chosen with --benchmark_filter.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/http/client_bench.h"
#include "support/http_peers.h"
#include "support/tls_peers.h"

using namespace qdbench;

namespace {

const int kClients = 100;
const int kPerClient = 100;
const int kFiles = 100;
const size_t kFileSize = 10240;
const double kRequests = double(kClients) * kPerClient;

struct Served {
  std::vector<std::string> files;  // the URLs of the 10 KiB files
  std::string big;
  std::string ca;      // the test CA, which the client adds to the system store
  std::string bundle;  // the system store with the test CA appended, for libcurl
  std::string log;     // nginx's access log
  std::string pid;     // nginx's pid file, for its workers' CPU time
  unsigned short port = 0;
};
const Served* g_served = nullptr;

// The URL of request k of client c: every client walks all the files, each
// from a start of its own.
const std::string& FileUrl(int c, int k) {
  return g_served->files[static_cast<size_t>((c + k) % kFiles)];
}

// The connections nginx logged a request on so far (its $connection
// serials, unique over its life), read on from where the last call ended.
class ConnectionCount {
 public:
  double operator()() {
    std::ifstream in(g_served->log);
    in.seekg(static_cast<std::streamoff>(m_offset));
    std::string line;
    const std::string port = std::to_string(g_served->port) + " ";
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line nginx is still writing
      m_offset += line.size() + 1;
      if (line.rfind(port, 0) != 0) continue;
      std::istringstream fields(line);
      std::string p, conn;
      fields >> p >> conn;
      m_seen.insert(conn);
    }
    return static_cast<double>(m_seen.size());
  }

 private:
  size_t m_offset = 0;
  std::set<std::string> m_seen;
};

// ---- the client: many of them, each a series of requests ----

// What the clients of a run share: how many series are still going, and
// whether one failed.
struct Runs {
  std::mutex m;
  std::condition_variable cv;
  int left = kClients;
  bool failed = false;
  void Done(bool ok) {
    std::lock_guard<std::mutex> lock(m);
    failed = failed || !ok;
    if (--left == 0) cv.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return left == 0; });
    return !failed;
  }
};

// Client `index`: each request starts from the completion of the one
// before, on the IO thread (the client has no notify task).
class SeriesSink : public IHttpClientSink {
 public:
  SeriesSink(Runs& runs, int index) : m_runs(runs), m_index(index) {}
  void OnConnecting(IHttpClient*, const qd::strutf16&) override {}
  void OnConnected(IHttpClient*) override {}
  void OnDownloadStart(IHttpClient*, unsigned int, unsigned int) override {}
  void OnProgress(IHttpClient*, unsigned long long, unsigned long long, unsigned int,
                  unsigned long long) override {}
  void OnRedirected(IHttpClient*, qd::strutf16&) override {}
  void OnDownloadComplete(IHttpClient* client, unsigned int code) override {
    char* data = nullptr;
    unsigned int len = 0;
    bool ok = code == 0 && client->GetDownloadedBuffer(&data, &len) && len == kFileSize;
    if (ok && ++m_done < kPerClient &&
        client->Download(qd::strutf16(FileUrl(m_index, m_done).c_str()), nullptr))
      return;
    m_runs.Done(ok && m_done >= kPerClient);
  }

 private:
  Runs& m_runs;
  int m_index;
  int m_done = 0;
};

// kClients clients, on one IO task (shared) or each on its own, over HTTP/2
// when h2; the seconds from the first request to the last completion.
double QuendalMany(bool shared, bool h2) {
  qd_httpclient_set_http2(h2 ? 1 : 0);
  CQDTaskIO* io = nullptr;
  if (shared) {
    io = new CQDTaskIO("bench-io", 50, ethread_priority_normal);
    io->Start();
  }
  Runs runs;
  std::vector<std::unique_ptr<SeriesSink>> sinks;
  std::vector<IHttpClient*> clients;
  for (int i = 0; i < kClients; ++i) {
    sinks.push_back(std::make_unique<SeriesSink>(runs, i));
    IHttpClient* c = shared ? qd_create_httpclient_on(nullptr, io) : qd_create_httpclient(nullptr);
    c->SetSink(sinks.back().get());
    c->SetNotifyMask(0);
    if (qd_httpclient_set_ca(c, g_served->ca.c_str()) != 0) return -1;
    clients.push_back(c);
  }
  const double t0 = Now();
  for (int i = 0; i < kClients; ++i)
    if (!clients[i]->Download(qd::strutf16(FileUrl(i, 0).c_str()), nullptr)) runs.Done(false);
  const bool ok = runs.Wait();
  const double t = Now() - t0;
  for (IHttpClient* c : clients) delete c;
  if (io) {
    io->Stop();
    io->Release();
  }
  return ok ? t : -1;
}

// ---- libcurl's multi interface ----

struct Transfer {
  CURL* h = nullptr;
  int index = 0;
  int done = 0;
  std::string body;
};

void StartTransfer(CURLM* multi, Transfer& t) {
  t.body.clear();
  curl_easy_setopt(t.h, CURLOPT_URL, FileUrl(t.index, t.done).c_str());
  curl_multi_add_handle(multi, t.h);
}

// Takes the finished transfers and starts the next of each series; the
// series still going.
int TakeFinished(CURLM* multi, int left, bool& ok) {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    long status = 0;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
    const bool good = msg->data.result == CURLE_OK && status == 200 && t->body.size() == kFileSize;
    curl_multi_remove_handle(multi, t->h);
    ok = ok && good;
    if (good && ++t->done < kPerClient)
      StartTransfer(multi, *t);
    else
      --left;
  }
  return left;
}

// The same series as QuendalMany on one multi handle, one thread, trusting
// `ca` (a PEM file).
double CurlMulti(bool h2, const std::string& ca) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, h2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  std::vector<Transfer> transfers(kClients);
  for (int i = 0; i < kClients; ++i) {
    Transfer& t = transfers[static_cast<size_t>(i)];
    t.h = curl_easy_init();
    t.index = i;
    curl_easy_setopt(t.h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(t.h, CURLOPT_SHARE, share);
    curl_easy_setopt(t.h, CURLOPT_HTTP_VERSION,
                     h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    // Wait for a connection that may multiplex rather than open another.
    curl_easy_setopt(t.h, CURLOPT_PIPEWAIT, h2 ? 1L : 0L);
    curl_easy_setopt(t.h, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(t.h, CURLOPT_WRITEDATA, &t.body);
    curl_easy_setopt(t.h, CURLOPT_PRIVATE, &t);
  }
  const double t0 = Now();
  for (Transfer& t : transfers) StartTransfer(multi, t);
  int left = kClients;
  bool ok = true;
  while (left > 0) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return -1;
    left = TakeFinished(multi, left, ok);
    if (left > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  const double seconds = Now() - t0;
  for (Transfer& t : transfers) curl_easy_cleanup(t.h);
  curl_multi_cleanup(multi);
  curl_share_cleanup(share);
  return ok ? seconds : -1;
}

// ---- the workloads ----

void Many(benchmark::State& state, bool h2) {
  const std::string proto = h2 ? "HTTP/2" : "HTTP/1.1";
  ClientWorkload w(state, "100 clients x 100 files of 10 KiB over " + proto, kRequests, "req");
  ConnectionCount conns;
  w.Counted(state, "connections per 10,000 requests", "conns", std::ref(conns));
  w.CountedBound(state, "own-task-clients", "own-task clients through the pool", kClients);
  w.ServerCpu(state, "nginx", g_served->pid);
  std::vector<std::string> curls = {h2 ? "libcurl-multi-h2" : "libcurl-multi-h1.1"};
  w.Side("quendal", [h2](double&) { return QuendalMany(true, h2); });
  w.Side(curls[0], [h2](double&) { return CurlMulti(h2, g_served->bundle); });
  if (!h2) {
    // libcurl loads its CA file for every new connection: given the test CA
    // alone it does far less work for each of its 100 connections.
    curls.push_back("libcurl-multi-h1.1-ca-only");
    w.Side(curls[1], [](double&) { return CurlMulti(false, g_served->ca); });
  }
  w.Side("own-task-clients", [h2](double&) { return QuendalMany(false, h2); });
  if (h2) {
    // What the clients did before they could share a task or a connection:
    // a task and an HTTP/1.1 connection each.
    w.Side("own-task-http1.1", [](double&) { return QuendalMany(false, false); });
    w.rate().Goal(3.0, "own-task-http1.1");
  } else {
    w.counted().FigureGoal(kClients);
  }
  for (const std::string& curl : curls) {
    w.rate().Goal(1.0, curl);
    w.counted().Goal(1.0, curl);
  }
  w.Go();
}

void BM_ManyHttp2(benchmark::State& state) {
  Many(state, true);
}

void BM_ManyHttp11(benchmark::State& state) {
  Many(state, false);
}

void BM_BigHttp2(benchmark::State& state) {
  const std::string& big = g_served->big;
  const std::string& ca = g_served->ca;
  ClientWorkload w(state, "1 GiB into /dev/null over HTTP/2", kGiB / kMiB, "MiB");
  w.ServerCpu(state, "nginx", g_served->pid);
  w.Side("quendal", [&](double& p) {
    qd_httpclient_set_http2(1);
    return QuendalGet(big, "/dev/null", 1, p, ca);
  });
  w.Side("client-over-http1.1", [&](double& p) {
    qd_httpclient_set_http2(0);
    return QuendalGet(big, "/dev/null", 1, p, ca);
  });
  w.Side("libcurl-h2", [&](double&) { return CurlGet(big, "/dev/null", 0, 1, g_served->bundle); });
  w.rate().Goal(0.9, "client-over-http1.1");
  w.Go();
}

BENCHMARK(BM_ManyHttp2)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ManyHttp11)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BigHttp2)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Writes the 1 GiB file and the 10 KiB files f00.bin to f99.bin, each of its
// own bytes.
bool WriteFiles(const qdtest::TempFolder& files) {
  if (!WriteServedFiles(files)) return false;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    snprintf(name, sizeof(name), "f%02d.bin", i);
    if (!qdtest::WriteFileBytes(files.Path(name),
                                qdtest::PeerPattern(i * kFileSize, (i + 1) * kFileSize)))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const qdtest::TestCertificates& certs = qdtest::SharedCertificates();
  if (!certs.ok()) {
    std::fprintf(stderr, "no certificates: %s\n", certs.error().c_str());
    return 1;
  }
  qdtest::TempFolder files;
  qdtest::TempFolder out;
  if (!WriteFiles(files)) {
    std::fprintf(stderr, "cannot write the served files\n");
    return 1;
  }
  // Workers enough that the 100 connections of the own-task clients are
  // not held back by the server.
  qdtest::TlsNginx nginx(files.path(), 4);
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
  s.port = nginx.port(qdtest::TlsNginx::kGoodHttp2);
  const std::string base = "https://localhost:" + std::to_string(s.port);
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    snprintf(name, sizeof(name), "/f%02d.bin", i);
    s.files.push_back(base + name);
  }
  s.big = base + "/g1.bin";
  s.log = nginx.dir() + "/access.log";
  s.pid = nginx.dir() + "/nginx.pid";
  g_served = &s;
  std::printf("nginx (TLS, http2) on port %u\n", s.port);
  const int rc = bench::Main(argc, argv);
  curl_global_cleanup();
  return rc;
}
