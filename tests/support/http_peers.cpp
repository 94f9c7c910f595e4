#include "support/http_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qdtest {

namespace {

// A port that was free a moment ago on 127.0.0.1 and 127.0.0.2.
unsigned short FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    unsigned short port = ntohs(a.sin_port);
    close(fd);
    int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in b = a;
    b.sin_addr.s_addr = htonl(0x7F000002);
    bool free2 = bind(other, reinterpret_cast<sockaddr*>(&b), sizeof(b)) == 0;
    close(other);
    if (free2) return port;
  }
  return 0;
}

// Tries a full connect every 20 ms, with a new socket each time, until one succeeds or timeout_ms
// has passed.
bool WaitConnectable(const char* ip, unsigned short port, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TempFolder::TempFolder() : owner_(getpid()) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/quendal-http-XXXXXX";
  if (mkdtemp(&tmpl[0])) path_ = tmpl;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!path_.empty() && getpid() == owner_) std::filesystem::remove_all(path_, ec);
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string PeerPattern(unsigned long long from, unsigned long long to) {
  std::string s;
  s.reserve(static_cast<size_t>(to - from));
  // Byte 0 is 3, byte 1 is 10, byte 35 is 248 and byte 36 wraps to 255 % 251 = 4. The sequence
  // repeats every 251 bytes, so data shifted by a power of two does not match.
  for (unsigned long long i = from; i < to; ++i) s.push_back(static_cast<char>((i * 7 + 3) % 251));
  return s;
}

// ---- ChildProcess ----

ChildProcess::~ChildProcess() {
  Stop();
}

bool ChildProcess::Start(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  // With O_CLOEXEC the child keeps just the copies that dup2 makes as descriptors 0 and 1. Without
  // it the child would also inherit the write end of its own input and would not see end of input
  // when Stop closes ours.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int r = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are closed here, or reading out_ would not reach its end when the child
  // exits.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // A failed spawn leaves our two pipe ends open for Stop to close; pid_ is -1 so that Stop
  // neither waits nor kills.
  if (r != 0) pid_ = -1;
  return r == 0;
}

bool ChildProcess::ReadLine(std::string& line, int timeout_ms) {
  // One deadline covers the whole line, however many reads it takes. A read may bring part of a
  // line or more than one: from "PORT 80\nab" the caller gets "PORT 80", and "ab" stays in
  // pending_ for the next call.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t eol = pending_.find('\n');
    if (eol != std::string::npos) {
      line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return true;
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char buf[512];
    ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::Stop(int grace_ms) {
  // End of input is the request to exit, so it comes before the wait. Each member is set back to
  // -1 once released, which lets a peer's destructor call Stop and ~ChildProcess call it again
  // without effect.
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ > 0) {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    // WNOHANG gives 0 while the child still runs. Past the grace time it is killed, and the
    // blocking waitpid then reaps it so that no zombie remains.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
}

// ---- ScriptedHttpPeer ----

ScriptedHttpPeer::ScriptedHttpPeer() {
  if (records_.path().empty()) return;
  if (!child_.Start(
          {"/usr/bin/python3", QD_TEST_SUPPORT_DIR "/http_fault_peer.py", records_.path()}))
    return;
  std::string line;
  // rfind at position 0 tests for the prefix, and + 5 skips it: "PORT 40123" gives 40123.
  if (child_.ReadLine(line, 10000) && line.rfind("PORT ", 0) == 0)
    port_ = static_cast<unsigned short>(atoi(line.c_str() + 5));
}

ScriptedHttpPeer::~ScriptedHttpPeer() {
  child_.Stop();
}

std::string ScriptedHttpPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedHttpPeer::Requests() const {
  std::vector<std::string> out;
  // Records are numbered from 0 without gaps, so the first missing name ends the list.
  for (int i = 0;; ++i) {
    std::string p = records_.Path("req-" + std::to_string(i));
    if (access(p.c_str(), F_OK) != 0) break;
    out.push_back(ReadFileBytes(p));
  }
  return out;
}

// ---- PythonHttpServer ----

PythonHttpServer::PythonHttpServer(const std::string& folder) {
  // -u turns off output buffering; otherwise the start line could sit in the child's buffer, since
  // its output is a pipe. Port 0 lets the system choose, so the number has to be read from that
  // line.
  if (!child_.Start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                     "--directory", folder, "0"}))
    return;
  std::string line;
  // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
  if (child_.ReadLine(line, 10000)) {
    size_t at = line.find(" port ");
    // " port " has six characters, and atoi stops at the space after the digits.
    if (at != std::string::npos) port_ = static_cast<unsigned short>(atoi(line.c_str() + at + 6));
  }
}

PythonHttpServer::~PythonHttpServer() {
  // This server does not read its input, so closing that would not end it. Without the signal Stop
  // would wait out its grace time and then kill it.
  if (child_.pid() > 0) kill(child_.pid(), SIGTERM);
  child_.Stop();
}

std::string PythonHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// ---- NginxPeer ----

NginxPeer::NginxPeer(const std::string& root) {
  unsigned short port = FreePort();
  if (!port || dir_.path().empty()) return;
  WriteFileBytes(dir_.Path("htpasswd"), "qd:{PLAIN}pw\n");
  std::string p = std::to_string(port);
  std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      "pid " +
      dir_.Path("nginx.pid") +
      ";\n"
      "error_log " +
      dir_.Path("error.log") +
      " warn;\n"
      "events { worker_connections 256; }\n"
      "http {\n"
      "  access_log off;\n"
      "  log_format probe '$host $connection $http_range $http_authorization $http_cookie';\n"
      "  client_body_temp_path " +
      dir_.Path("body") +
      ";\n"
      "  proxy_temp_path " +
      dir_.Path("proxy") +
      ";\n"
      "  fastcgi_temp_path " +
      dir_.Path("fastcgi") +
      ";\n"
      "  uwsgi_temp_path " +
      dir_.Path("uwsgi") +
      ";\n"
      "  scgi_temp_path " +
      dir_.Path("scgi") +
      ";\n"
      "  types { text/plain txt; application/octet-stream bin; }\n"
      "  default_type application/octet-stream;\n"
      "  sendfile on;\n  keepalive_requests 10000;\n"
      "  server {\n"
      "    listen 127.0.0.1:" +
      p + ";\n    listen 127.0.0.2:" + p + ";\n    listen [::1]:" + p +
      ";\n"
      "    access_log " +
      dir_.Path("access.log") +
      " probe;\n"
      "    gzip on; gzip_types text/plain; gzip_min_length 1;\n"
      "    location /files/ { alias " +
      root +
      "/; }\n"
      "    location /auth/ { alias " +
      root + "/; auth_basic \"qd\"; auth_basic_user_file " + dir_.Path("htpasswd") +
      "; }\n"
      "    location /slow/ { alias " +
      root +
      "/; limit_rate 512k; }\n"
      "    location /trailer/ { alias " +
      root +
      "/; add_trailer X-Trailer-A one; gzip off;\n"
      "      sub_filter_types *; sub_filter 'never-there' 'x'; sub_filter_once off; }\n"
      "    location = /error/403 { return 403; }\n"
      "    location = /error/500 { return 500; }\n"
      "    location = /error/503 { return 503; }\n"
      "    location = /loop/a { return 302 /loop/b; }\n"
      "    location = /loop/b { return 302 /loop/a; }\n"
      "    location ~ ^/other/(.*)$ { return 302 http://127.0.0.2:" +
      p +
      "/files/$1; }\n"
      "  }\n"
      "}\n";
  // /redir/<n> counts down to /redir/0, which leads to the file.
  std::string steps = "    location = /redir/0 { return 302 /files/small.txt; }\n";
  for (int n = 1; n <= 9; ++n)
    steps += "    location = /redir/" + std::to_string(n) + " { return 302 /redir/" +
             std::to_string(n - 1) + "; }\n";
  conf.insert(conf.find("    location ~ ^/other/"), steps);
  WriteFileBytes(dir_.Path("nginx.conf"), conf);
  if (!child_.Start({"/usr/sbin/nginx", "-p", dir_.path(), "-c", dir_.Path("nginx.conf")})) return;
  if (WaitConnectable("127.0.0.1", port, 10000) && WaitConnectable("127.0.0.2", port, 2000))
    port_ = port;
}

NginxPeer::~NginxPeer() {
  if (child_.pid() > 0) kill(child_.pid(), SIGTERM);
  child_.Stop();
}

std::string NginxPeer::Url(const std::string& path, const char* host) const {
  return std::string("http://") + host + ":" + std::to_string(port_) + path;
}

std::vector<std::string> NginxPeer::AccessLog() const {
  std::vector<std::string> lines;
  // nginx logs a request when it has finished with it, so a line can appear slightly after the
  // client has its answer.
  std::istringstream s(ReadFileBytes(dir_.Path("access.log")));
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

int RunCurl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/curl", "--silent", "--max-time", "20"};
  // The caller's arguments come last, so a --max-time among them replaces the 20 seconds.
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a;
  for (std::string& s : argv) a.push_back(&s[0]);
  a.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int r = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A curl ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qdtest
