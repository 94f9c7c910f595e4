// Downloads a file from a local nginx (started here, rate-limited so that the
// transfer takes a few seconds) with the HTTP client, showing its progress.
#include <quendal/quendal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "demo_helpers.h"

using namespace halvik::av;

namespace {

// Writes a test file, has a local nginx serve it at a limited rate, and downloads it to disk
// through the HTTP client. The main thread starts the transfer and then blocks in Wait, while the
// sink's callbacks print progress until OnDownloadComplete stores the result code and wakes it.
// The code and the size on disk together decide the exit status. Since the sink lives on main's
// stack, the client is deleted before it goes out of scope.
class ProgressSink : public IHttpClientSink {
 public:
  void OnConnecting(IHttpClient*, const qd::strutf16& host) override {
    std::printf("connecting to %s\n", qd::strutf8(host).c_str());
  }
  void OnConnected(IHttpClient*) override { std::printf("connected\n"); }
  void OnDownloadStart(IHttpClient*, unsigned int present, unsigned int total) override {
    std::printf("download starts: %u of %u bytes held\n", present, total);
  }
  void OnProgress(IHttpClient*, unsigned long long done, unsigned long long total,
                  unsigned int speed, unsigned long long) override {
    // A total of 0 prints 0% instead of dividing by zero. With 6 MiB of 24 MiB done the line shows
    // 25.00%.
    std::printf("  %6.2f%%  %llu / %llu bytes  %.1f MB/s\n",
                total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0, done,
                total, speed / 1e6);
    // Piped output is block-buffered, so without the flush the progress lines would appear late
    // and in one lump.
    std::fflush(stdout);
  }
  void OnRedirected(IHttpClient*, qd::strutf16&) override {}
  void OnDownloadComplete(IHttpClient*, unsigned int code) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_code = static_cast<int>(code);
    m_cv.notify_all();
  }
  int Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a completion that arrives before the wait begins as well as spurious
    // wakeups. After 60 s without one, -1 is returned.
    m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_code >= 0; });
    return m_code;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_code = -1;
};

}  // namespace

int main() {
  std::string dir = std::filesystem::temp_directory_path() / "quendal-http-demo-XXXXXX";
  // mkdtemp replaces the six X characters inside the string itself, so dir holds the real
  // directory name from here on.
  if (!mkdtemp(&dir[0])) return 1;
  const size_t kSize = 24 * 1024 * 1024;
  {
    std::ofstream f(dir + "/file.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
    // 24 blocks of 1 MiB are written, and the end of this scope closes the file before nginx can
    // serve it.
    for (size_t i = 0; i < kSize / block.size(); ++i) f.write(block.data(), block.size());
  }
  unsigned short port = demo::FreeLoopbackPort();
  // The temporary stream closes at the end of the statement, so the configuration is complete when
  // nginx reads it. With no daemon and no master process, the spawned pid is the server itself and
  // StopProcess can end it.
  std::ofstream(dir + "/nginx.conf")
      << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
      << "/error.log;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " << dir
      << "/tmp;\n  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir
      << ";\n    limit_rate 8m;\n  }\n}\n";
  pid_t nginx = demo::StartNginx(dir, port);
  if (nginx < 0) {
    std::printf("nginx did not start (install nginx-light)\n");
    return 1;
  }

  CQDTaskBase* notify = QDTaskCreate("demo-notify", 50, ethread_priority_normal);
  notify->Start();
  ProgressSink sink;
  IHttpClient* client = qd_create_httpclient(notify);
  client->SetSink(&sink);
  client->SetNotifyMask(HTTPNOTIFY_CONNECTING | HTTPNOTIFY_CONNECTED | HTTPNOTIFY_DOWNLOADSTART |
                        HTTPNOTIFY_PROGRESS);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file.bin";
  std::string out = dir + "/downloaded.bin";
  std::printf("GET %s\n", url.c_str());
  int code = client->Download(qd::strutf8(url.c_str()), qd::strutf8(out.c_str()), nullptr, 0)
                 ? sink.Wait()
                 : -1;
  std::error_code ec;
  // With an error_code, a missing file yields the largest uintmax_t value instead of an exception,
  // and the comparison with kSize then fails.
  uintmax_t got = std::filesystem::file_size(out, ec);
  std::printf("result code %d, %ju bytes in %s\n", code, got, out.c_str());
  delete client;
  notify->Stop();
  notify->Release();
  demo::StopProcess(nginx);
  std::filesystem::remove_all(dir, ec);
  return code == 0 && got == kSize ? 0 : 1;
}
