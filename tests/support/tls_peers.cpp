#include "support/tls_peers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qdtest {

namespace {

// argv[0] as a path: PATH first, then the system folders where Debian puts
// servers (not always in a non-root PATH).
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = getenv("PATH");
  std::string path = std::string(env ? env : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return name;
}

// Starts argv with stdout and stderr going to `out_path`; -1 on failure.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string program = FindProgram(argv[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int r = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? pid : -1;
}

unsigned short FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  unsigned short port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

bool CanConnect(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

std::string OpensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    out += std::string(out.empty() ? "" : "; ") + buf;
  }
  return out;
}

}  // namespace

bool RunProgram(const std::vector<std::string>& argv, std::string* output) {
  ScratchDir tmp;
  std::string out_path = tmp.Path("output");
  pid_t pid = Spawn(argv, out_path);
  if (pid < 0) {
    if (output) *output = "cannot start " + argv[0];
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = ReadWholeFile(out_path);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ScratchDir::ScratchDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/quendal-tls-XXXXXX";
  if (mkdtemp(&tmpl[0])) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool ScratchDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream f(Path(name), std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(f);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// ---- certificates ----

TestCertificates::TestCertificates() {
  if (!Make() && error_.empty()) error_ = "certificates could not be made";
}

bool TestCertificates::Make() {
  if (dir_.path().empty()) {
    error_ = "no temporary folder";
    return false;
  }
  const std::string d = dir_.path();
  const char* config =
      "[ca]\ndefault_ca = test\n"
      "[test]\ndatabase = index\nserial = serial\nnew_certs_dir = issued\n"
      "default_md = sha256\npolicy = any\ncopy_extensions = none\nunique_subject = no\n"
      "[any]\ncommonName = supplied\n"
      "[local_names]\nbasicConstraints = CA:FALSE\n"
      "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
      "[other_names]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:other.invalid\n";
  if (!dir_.Write("ca.cnf", config) || !dir_.Write("index", "") ||
      !dir_.Write("serial", "1000\n") || mkdir(dir_.Path("issued").c_str(), 0700) != 0 ||
      mkdir(ca_dir().c_str(), 0700) != 0) {
    error_ = "cannot write the CA files in " + d;
    return false;
  }
  std::string out;
  auto run = [&](const std::vector<std::string>& argv) {
    if (RunProgram(argv, &out)) return true;
    error_ = "openssl failed: " + out;
    return false;
  };
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  auto req = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin() + 2, ec_key.begin(), ec_key.end());
    return run(argv);
  };
  if (!req({"openssl", "req", "-x509", "-keyout", d + "/ca.key", "-out", ca_file(), "-days", "3650",
            "-subj", "/CN=Quendal Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
    return false;
  // A leaf from the CA: key and request, then the CA signs it.
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& names,
                  const std::vector<std::string>& validity, CertPair& pair) {
    pair.cert = d + "/" + name + ".crt";
    pair.key = d + "/" + name + ".key";
    std::string csr = d + "/" + name + ".csr";
    if (!req({"openssl", "req", "-keyout", pair.key, "-out", csr, "-subj", "/CN=" + cn}))
      return false;
    std::vector<std::string> sign = {"openssl",     "ca",          "-batch",  "-config",
                                     d + "/ca.cnf", "-cert",       ca_file(), "-keyfile",
                                     d + "/ca.key", "-in",         csr,       "-out",
                                     pair.cert,     "-extensions", names,     "-notext"};
    sign.insert(sign.end(), validity.begin(), validity.end());
    return run(sign);
  };
  // openssl ca resolves the database paths against the working folder.
  std::error_code ec;
  std::filesystem::path was = std::filesystem::current_path(ec);
  std::filesystem::current_path(d, ec);
  bool made = !ec && leaf("good", "localhost", "local_names", {"-days", "3650"}, good) &&
              leaf("expired", "localhost", "local_names",
                   {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"}, expired) &&
              leaf("other", "other.invalid", "other_names", {"-days", "3650"}, other_name);
  std::filesystem::current_path(was, ec);
  if (!made) return false;
  self_signed = {d + "/self.crt", d + "/self.key"};
  if (!req({"openssl", "req", "-x509", "-keyout", self_signed.key, "-out", self_signed.cert,
            "-days", "3650", "-subj", "/CN=localhost", "-addext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1"}))
    return false;
  std::filesystem::copy_file(ca_file(), ca_dir() + "/ca.pem", ec);
  return !ec && run({"openssl", "rehash", ca_dir()});
}

const TestCertificates& SharedCertificates() {
  static const TestCertificates* certs = new TestCertificates;
  return *certs;
}

// ---- nginx ----

TlsNginx::TlsNginx(const std::string& root, int workers) {
  const TestCertificates& certs = SharedCertificates();
  if (!certs.ok()) {
    error_ = certs.error();
    return;
  }
  if (dir_.path().empty()) {
    error_ = "no temporary folder";
    return;
  }
  // A port picked here may be taken by someone else before nginx binds it:
  // try again with other ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    error_.clear();
    if (Start(root, workers)) return;
  }
}

TlsNginx::~TlsNginx() {
  Stop();
}

bool TlsNginx::Start(const std::string& root, int workers) {
  const TestCertificates& certs = SharedCertificates();
  for (unsigned short& p : ports_) p = FreeLoopbackPort();
  const std::string d = dir_.path();
  std::ostringstream c;
  if (geteuid() == 0) c << "user root;\n";
  c << "worker_processes " << workers << ";\n"
    << "daemon off;\nmaster_process on;\n"
    << "pid " << d << "/nginx.pid;\n"
    << "error_log " << d << "/error.log info;\n"
    << "events { worker_connections 1024; }\n"
    << "http {\n"
    << "  log_format conns '$server_port $connection $status $request_uri $body_bytes_sent';\n"
    << "  access_log " << d << "/access.log conns;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    c << "  " << temp << "_temp_path " << d << "/" << temp << ";\n";
  c << "  default_type application/octet-stream;\n"
    << "  keepalive_requests 100000;\n";
  auto server = [&](Listener which, const CertPair* pair, const char* extra) {
    c << "  server {\n    listen 127.0.0.1:" << ports_[which] << (pair ? " ssl" : "") << ";\n";
    if (pair)
      c << "    ssl_certificate " << pair->cert << ";\n    ssl_certificate_key " << pair->key
        << ";\n";
    c << "    root " << root << ";\n" << extra;
    // The same files in chunked coding: a body filter that never matches
    // drops the length.
    c << "    location /chunked/ {\n      alias " << root << "/;\n"
      << "      sub_filter 'quendal-never-present' 'x';\n      sub_filter_once off;\n"
      << "      sub_filter_types *;\n    }\n  }\n";
  };
  const char* modern = "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  server(kGood, &certs.good, modern);
  server(kExpired, &certs.expired, modern);
  server(kOtherName, &certs.other_name, modern);
  server(kSelfSigned, &certs.self_signed, modern);
  server(kTls10Only, &certs.good,
         "    ssl_protocols TLSv1;\n    ssl_ciphers DEFAULT:@SECLEVEL=0;\n");
  server(kPlainHttp, nullptr, "");
  server(kGoodNoKeepAlive, &certs.good,
         "    ssl_protocols TLSv1.2 TLSv1.3;\n    keepalive_timeout 0;\n");
  c << "}\n";
  if (!dir_.Write("nginx.conf", c.str())) {
    error_ = "cannot write nginx.conf";
    return false;
  }
  pid_ =
      Spawn({"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, d + "/nginx.out");
  if (pid_ < 0) {
    error_ = "cannot start nginx (Debian package nginx-light)";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "nginx exited: " + ReadWholeFile(d + "/nginx.out") + ErrorLog();
      return false;
    }
    bool all = true;
    for (unsigned short p : ports_) all = all && CanConnect(p);
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "nginx does not listen: " + ErrorLog();
      Stop();
      return false;
    }
    usleep(10 * 1000);
  }
}

void TlsNginx::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(5 * 1000);
  }
  pid_ = -1;
}

std::vector<std::string> TlsNginx::AccessLog() const {
  std::vector<std::string> lines;
  std::stringstream s(ReadWholeFile(dir_.Path("access.log")));
  std::string line;
  while (std::getline(s, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> TlsNginx::Connections(unsigned short port) const {
  std::vector<std::string> out;
  for (const std::string& line : AccessLog()) {
    std::stringstream s(line);
    std::string p, conn;
    s >> p >> conn;
    if (p == std::to_string(port)) out.push_back(conn);
  }
  return out;
}

std::string TlsNginx::ErrorLog() const {
  return ReadWholeFile(dir_.Path("error.log"));
}

// ---- the scripted OpenSSL server ----

TlsScriptPeer::TlsScriptPeer(Mode mode, const std::string& response, bool max_tls12)
    : mode_(mode), response_(response), max_tls12_(max_tls12) {
  const TestCertificates& certs = SharedCertificates();
  if (!certs.ok()) {
    error_ = certs.error();
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certs.good.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certs.good.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = "server context: " + OpensslErrors();
    if (ctx) SSL_CTX_free(ctx);
    return;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (max_tls12_) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  ctx_ = ctx;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = "cannot listen on loopback";
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TlsScriptPeer::~TlsScriptPeer() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsScriptPeer::Run() {
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Bounded: a client that stalls ends the connection, not the peer.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    Serve(fd);
    ++served_;
  }
}

void TlsScriptPeer::Serve(int fd) {
  if (mode_ == kCloseMidHandshake) {
    char buf[512];
    (void)!recv(fd, buf, sizeof(buf), 0);
    close(fd);
    return;
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    close(fd);
    return;
  }
  std::vector<char> buf(1 << 16);
  if (mode_ == kEcho) {
    size_t since_rekey = 0;
    for (;;) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) SSL_shutdown(ssl);
        break;
      }
      if (SSL_write(ssl, buf.data(), n) != n) break;
      since_rekey += static_cast<size_t>(n);
      if (since_rekey >= 256 * 1024) {
        since_rekey = 0;
        bool started = SSL_version(ssl) == TLS1_3_VERSION
                           ? SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1
                           : SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1;
        if (started) ++rekeys_;
      }
    }
  } else {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      head.append(buf.data(), static_cast<size_t>(n));
    }
    SSL_write(ssl, response_.data(), static_cast<int>(response_.size()));
    if (mode_ == kRespondThenNotify) SSL_shutdown(ssl);
    // The end of the stream (after close_notify or without one); wait for
    // the client to go, so that it sees an orderly end rather than a reset.
    shutdown(fd, SHUT_WR);
    while (recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace qdtest
