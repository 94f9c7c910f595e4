// HTTP peers for the HTTP client's tests and benchmarks. Each starts a real
// server on loopback in its constructor and stops it in its destructor;
// ok() tells whether it came up (a test whose peer is not ok fails).
//
//   ScriptedHttpPeer  tests/support/http_fault_peer.py under /usr/bin/python3:
//                     scripted faults, records every request
//   PythonHttpServer  python3 -m http.server over a folder (answers Range
//                     with a whole 200)
//   NginxPeer         nginx with a configuration written for the test, on
//                     127.0.0.1 and 127.0.0.2 at one free port
//
// Plus a temporary folder and a runner for the curl command line tool.
#ifndef QUENDAL_TESTS_SUPPORT_HTTP_PEERS_H
#define QUENDAL_TESTS_SUPPORT_HTTP_PEERS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qdtest {

// A folder under $TMPDIR (or /tmp), removed with its content by the process
// that made it (a forked child that exits leaves it to its parent).
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  pid_t owner_;
};

// Whole-file helpers; ReadFileBytes gives "" for a missing file.
bool WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);
// The fault peer's pattern: byte i is (i * 7 + 3) % 251, for i in [from, to).
std::string PeerPattern(unsigned long long from, unsigned long long to);

// A child process whose standard input and output are pipes to us.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Starts argv[0] (a path) with the arguments; false when it cannot start.
  bool Start(const std::vector<std::string>& argv);
  // The next line of its output (without the LF) within timeout_ms; false on
  // end of output or time-out.
  bool ReadLine(std::string& line, int timeout_ms);
  // Closes its input and waits for it; after grace_ms it is killed.
  void Stop(int grace_ms = 3000);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

class ScriptedHttpPeer {
 public:
  ScriptedHttpPeer();
  ~ScriptedHttpPeer();
  bool ok() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  // Every request received so far (head and body), in arrival order.
  std::vector<std::string> Requests() const;

 private:
  TempFolder records_;
  ChildProcess child_;
  unsigned short port_ = 0;
};

class PythonHttpServer {
 public:
  explicit PythonHttpServer(const std::string& folder);
  ~PythonHttpServer();
  bool ok() const { return port_ != 0; }
  std::string Url(const std::string& path) const;

 private:
  ChildProcess child_;
  unsigned short port_ = 0;
};

// nginx serving `root` on 127.0.0.1 and 127.0.0.2 (same port), with:
//   /files/...          static files of root (Range, gzip for text/plain)
//   /slow/...           the same files at 512 KiB/s
//   /redir/<n>          a chain of n redirects ending at /files/small.txt
//   /loop/a, /loop/b    redirects to each other
//   /error/<status>     an error answer: 403, 500 or 503
//   /other/<name>       a redirect to the same name on 127.0.0.2
//   /auth/...           the static files behind auth_basic (user "qd",
//                       password "pw")
//   /trailer/<name>     the static file chunked, with an added trailer field
// and an access log of "$host $connection $http_range $http_authorization
// $http_cookie" per request.
class NginxPeer {
 public:
  explicit NginxPeer(const std::string& root);
  ~NginxPeer();
  bool ok() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  std::string Url(const std::string& path, const char* host = "127.0.0.1") const;
  // The access log's lines so far.
  std::vector<std::string> AccessLog() const;

 private:
  TempFolder dir_;
  ChildProcess child_;
  unsigned short port_ = 0;
};

// Runs /usr/bin/curl with the arguments (plus --silent); its exit status, or
// -1 when it could not run.
int RunCurl(const std::vector<std::string>& args);

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_HTTP_PEERS_H
