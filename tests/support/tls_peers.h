// TLS test peers, all on loopback:
//
//   TestCertificates  a CA of its own and leaf certificates made with the
//                     openssl command in a temporary folder: good (localhost
//                     and 127.0.0.1), expired, for another name, self-signed
//   TlsNginx          an nginx (Debian: nginx-light) serving a folder with
//                     one ssl listener per certificate case, a TLS 1.0-only
//                     listener, a plain HTTP listener and a TLS listener
//                     without keep-alive; its access log names the
//                     connection of every request
//   TlsScriptPeer     an OpenSSL server of the test's own for what nginx
//                     cannot be made to do: close mid-handshake, end a
//                     response with or without close_notify, echo with key
//                     updates or renegotiations in between
//
// A peer that cannot start says so through ok() and error(); tests fail on
// that, they never skip.
#ifndef QUENDAL_TESTS_SUPPORT_TLS_PEERS_H
#define QUENDAL_TESTS_SUPPORT_TLS_PEERS_H

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qdtest {

// Runs a program (argv[0] is looked up in PATH and /usr/sbin) and waits for
// it. Its output goes to `output` when given. True when it exited with 0.
bool RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// A fresh folder under $TMPDIR (or /tmp), removed with its content.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to the file `name` below the folder; false on error.
  bool Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The content of a file, empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

struct CertPair {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key
};

class TestCertificates {
 public:
  // Makes the CA and every leaf; ok() tells whether that worked.
  TestCertificates();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::string ca_file() const { return dir_.Path("ca.crt"); }
  // A folder that holds the CA certificate, hashed for OpenSSL.
  std::string ca_dir() const { return dir_.Path("cadir"); }

  CertPair good;         // localhost and 127.0.0.1, from the CA
  CertPair expired;      // the same names, from the CA, valid in January 2020 only
  CertPair other_name;   // other.invalid, from the CA
  CertPair self_signed;  // localhost and 127.0.0.1, signed by itself

 private:
  bool Make();
  ScratchDir dir_;
  std::string error_;
};

// One set of certificates per test process, made on first use.
const TestCertificates& SharedCertificates();

class TlsNginx {
 public:
  enum Listener {
    kGood = 0,         // TLS 1.2 and 1.3, the good certificate
    kExpired,          // the expired certificate
    kOtherName,        // the certificate for another name
    kSelfSigned,       // the self-signed certificate
    kTls10Only,        // TLS 1.0 only, the good certificate
    kPlainHttp,        // no TLS at all
    kGoodNoKeepAlive,  // as kGood, but every connection serves one request
    kListenerCount
  };

  // Serves `root` (a folder) with the shared certificates. `workers` is
  // nginx's worker_processes.
  explicit TlsNginx(const std::string& root, int workers = 1);
  ~TlsNginx();
  TlsNginx(const TlsNginx&) = delete;
  TlsNginx& operator=(const TlsNginx&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  unsigned short port(Listener which) const { return ports_[which]; }

  // Access log lines, each "<port> <connection serial> <status> <uri> <bytes>".
  std::vector<std::string> AccessLog() const;
  // The connection serials of the logged requests to `port`, in order.
  std::vector<std::string> Connections(unsigned short port) const;
  std::string ErrorLog() const;

 private:
  bool Start(const std::string& root, int workers);
  void Stop();
  ScratchDir dir_;
  pid_t pid_ = -1;
  unsigned short ports_[kListenerCount] = {};
  std::string error_;
};

// An OpenSSL server with the good certificate that treats each connection
// as its mode says, one connection at a time.
class TlsScriptPeer {
 public:
  enum Mode {
    kCloseMidHandshake,  // reads the ClientHello, then closes
    kRespondThenNotify,  // after a request head: the response, close_notify, close
    kRespondThenCut,     // after a request head: the response, close without close_notify
    kEcho,               // echoes everything; a key update (TLS 1.3) or a renegotiation
                         // (max_tls12) after every 256 KiB; answers close_notify
  };
  TlsScriptPeer(Mode mode, const std::string& response = std::string(), bool max_tls12 = false);
  ~TlsScriptPeer();
  TlsScriptPeer(const TlsScriptPeer&) = delete;
  TlsScriptPeer& operator=(const TlsScriptPeer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  unsigned short port() const { return port_; }
  // Connections served so far, and key updates or renegotiations started.
  int served() const { return served_.load(); }
  int rekeys() const { return rekeys_.load(); }

 private:
  void Run();
  void Serve(int fd);
  Mode mode_;
  std::string response_;
  bool max_tls12_;
  void* ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::atomic<int> served_{0};
  std::atomic<int> rekeys_{0};
  std::string error_;
  std::thread thread_;
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_TLS_PEERS_H
