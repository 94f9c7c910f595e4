// Fetches a file over https from a local nginx (started here) whose
// certificate comes from a CA that this demo makes with the openssl command,
// trusted through qd_httpclient_set_ca. Then it asks the same server under a
// name its certificate does not carry (its address instead of "localhost"):
// the verification fails, the log line names the reason, and nothing of the
// request is sent.
#include <quendal/quendal.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "demo_helpers.h"

using namespace halvik::av;

namespace {

// Shows the library's lines about TLS and the client's failures.
int ShowLog(int level, const char* tag, int, const char* text, int prefixlen) {
  // Lines tagged qdtls pass at every level, those tagged qdhttp only at level 1 or below. Printing
  // starts prefixlen characters in, which skips the prefix.
  if (strcmp(tag, "qdtls") == 0 || (level <= 1 && strcmp(tag, "qdhttp") == 0))
    std::printf("  log: %s\n", text + prefixlen);
  return 0;
}

// Receives the result of two downloads made one after the other with the same client. Only
// completion matters here: it stores the code under the mutex and wakes main, which is blocked in
// Wait.
class WaitSink : public IHttpClientSink {
 public:
  void OnConnecting(IHttpClient*, const qd::strutf16&) override {}
  void OnConnected(IHttpClient*) override {}
  void OnDownloadStart(IHttpClient*, unsigned int, unsigned int) override {}
  void OnProgress(IHttpClient*, unsigned long long, unsigned long long, unsigned int,
                  unsigned long long) override {}
  void OnRedirected(IHttpClient*, qd::strutf16&) override {}
  void OnDownloadComplete(IHttpClient*, unsigned int code) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_code = static_cast<int>(code);
    m_cv.notify_all();
  }
  int Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_code >= 0; });
    int code = m_code;
    // The reset makes the sink usable again. If the first download's 0 stayed here, the second
    // Wait would find m_code >= 0 at once and return 0 without waiting for its own result.
    m_code = -1;
    return code;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_code = -1;
};

// The CA and a certificate for "localhost" only, made in dir.
bool MakeCertificates(const std::string& dir) {
  const std::string ssl = "/usr/bin/openssl";
  // With -nodes the private keys are written unencrypted, so neither the signing step nor nginx
  // stops to ask for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto req = [&](std::vector<std::string> argv) {
    // The key options go in after the first two elements, giving "openssl req -newkey ec ..."
    // followed by the rest. Each argv passed in must therefore hold at least the program and its
    // subcommand; it is a copy, so the caller's list stays as it was.
    argv.insert(argv.begin() + 2, ec.begin(), ec.end());
    return demo::Run(argv);
  };
  // The signing command reads this file through -extfile. Its single entry is the DNS name
  // localhost, with no entry for an IP address, and the second download depends on that.
  std::ofstream(dir + "/names.ext") << "subjectAltName = DNS:localhost\n";
  // The order matters: the last command signs leaf.csr with ca.crt and ca.key, which the first two
  // produce. The && chain stops at the first command that fails. Here -x509 makes a self-signed
  // certificate rather than a signing request.
  return req({ssl, "req", "-x509", "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days",
              "30", "-subj", "/CN=Quendal Demo CA", "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
         req({ssl, "req", "-keyout", dir + "/leaf.key", "-out", dir + "/leaf.csr", "-subj",
              "/CN=localhost"}) &&
         demo::Run({ssl, "x509", "-req", "-in", dir + "/leaf.csr", "-CA", dir + "/ca.crt", "-CAkey",
                    dir + "/ca.key", "-CAcreateserial", "-days", "30", "-extfile",
                    dir + "/names.ext", "-out", dir + "/leaf.crt"});
}

}  // namespace

int main() {
  std::string dir = std::filesystem::temp_directory_path() / "quendal-https-demo-XXXXXX";
  if (!mkdtemp(&dir[0])) return 1;
  // This has to come before nginx starts, because the configuration below names leaf.crt and
  // leaf.key.
  if (!MakeCertificates(dir)) {
    std::printf("the openssl command failed (install openssl)\n");
    return 1;
  }
  std::ofstream(dir + "/hello.txt") << "hello over TLS\n";
  unsigned short port = demo::FreeLoopbackPort();
  std::ofstream(dir + "/nginx.conf")
      << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
      << "/error.log;\nevents {}\nhttp {\n  access_log " << dir
      << "/access.log;\n  client_body_temp_path " << dir
      << "/tmp;\n  server {\n    listen 127.0.0.1:" << port
      << " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " << dir
      << "/leaf.crt;\n    ssl_certificate_key " << dir << "/leaf.key;\n    root " << dir
      << ";\n  }\n}\n";
  pid_t nginx = demo::StartNginx(dir, port);
  if (nginx < 0) {
    std::printf("nginx did not start (install nginx-light)\n");
    return 1;
  }
  // Installed before the client exists, so that the TLS lines of both downloads are shown.
  syslog_hook(&ShowLog);

  CQDTaskBase* notify = QDTaskCreate("demo-notify", 50, ethread_priority_normal);
  notify->Start();
  WaitSink sink;
  IHttpClient* client = qd_create_httpclient(notify);
  client->SetSink(&sink);
  std::string ca = dir + "/ca.crt";
  std::printf("trusting the demo's CA %s besides the system store\n", ca.c_str());
  // The CA is set before the first Download, since the server's certificate is signed by this CA
  // and by no other.
  qd_httpclient_set_ca(client, ca.c_str());

  std::string good = "https://localhost:" + std::to_string(port) + "/hello.txt";
  std::printf("GET %s\n", good.c_str());
  // No output file is named here, so the body is fetched from the client's buffer afterwards. A
  // Download that does not start gives -1 without waiting for a callback that belongs to no
  // transfer.
  int code = client->Download(qd::strutf16(good.c_str()), nullptr) ? sink.Wait() : -1;
  char* data = nullptr;
  unsigned int len = 0;
  // The body is copied out using its length, before the client is used for the second download.
  // Any failure leaves body empty, which the final check rejects.
  std::string body = code == 0 && client->GetDownloadedBuffer(&data, &len) ? std::string(data, len)
                                                                           : std::string();
  std::printf("result code %d, body: %s", code, body.c_str());

  std::string wrong = "https://127.0.0.1:" + std::to_string(port) + "/hello.txt";
  std::printf("GET %s (the certificate names localhost only)\n", wrong.c_str());
  // Server, port, certificate and CA are the same as before; only the host in the URL differs. A
  // failure here therefore comes from the name check and not from an unknown issuer.
  int refused = client->Download(qd::strutf16(wrong.c_str()), nullptr) ? sink.Wait() : -1;
  std::printf("result code %d (HTTPCLIENT_TLS_FAILED is %d)\n", refused, HTTPCLIENT_TLS_FAILED);

  // The client goes first, while its notify task still runs and the sink it points to still
  // exists.
  delete client;
  notify->Stop();
  notify->Release();
  demo::StopProcess(nginx);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Success needs both halves: the exact body under the right name, and exactly
  // HTTPCLIENT_TLS_FAILED under the wrong one. Another error code, such as a timeout's -1, fails
  // the demo.
  return code == 0 && body == "hello over TLS\n" && refused == HTTPCLIENT_TLS_FAILED ? 0 : 1;
}
