// TLS test peers, all on loopback:
//
//   TestCertificates  a CA of its own and leaf certificates made with the
//                     openssl command in a temporary folder: good (localhost,
//                     127.0.0.1 and ::1), expired, for another name, self-signed
//   TlsNginx          an nginx (Debian: nginx-light) serving a folder with
//                     one ssl listener per certificate case, a TLS 1.0-only
//                     listener, a plain HTTP listener and a TLS listener
//                     without keep-alive; its access log names the
//                     connection of every request
//   NghttpdPeer       nghttpd, an HTTP/2 server other than nginx
//   TlsScriptPeer     an OpenSSL server of the test's own for what nginx
//                     cannot be made to do: end a response with or without
//                     close_notify, echo with key updates or renegotiations
//                     in between
//
// A peer that cannot start says so through ok() (started()) and error();
// tests fail on that, they never skip.
#ifndef QUENDAL_TESTS_SUPPORT_TLS_PEERS_H
#define QUENDAL_TESTS_SUPPORT_TLS_PEERS_H

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/http_peers.h"
#include "support/proxy_daemons.h"
#include "support/scripted_peer.h"

namespace qdtest {

// `n` bytes from a generator seeded with `seed`: the same payload every run.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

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

  CertPair good;         // localhost, 127.0.0.1 and ::1, from the CA
  CertPair expired;      // the same names, from the CA, valid in January 2020 only
  CertPair other_name;   // other.invalid, from the CA
  CertPair self_signed;  // localhost and 127.0.0.1, signed by itself

 private:
  bool Make();
  TempFolder dir_;
  std::string error_;
};

// One set of certificates per test process, made on first use and removed
// when the process exits.
const TestCertificates& SharedCertificates();

class TlsNginx : public ProxyDaemon {
 public:
  enum Listener {
    kGood = 0,         // TLS 1.2 and 1.3, the good certificate
    kExpired,          // the expired certificate
    kOtherName,        // the certificate for another name
    kSelfSigned,       // the self-signed certificate
    kTls10Only,        // TLS 1.0 only, the good certificate
    kPlainHttp,        // no TLS at all
    kGoodNoKeepAlive,  // as kGood, but every connection serves one request
    kGoodHttp2,        // as kGood, with HTTP/2 offered (ALPN h2)
    kListenerCount
  };

  // Serves `root` (a folder) with the shared certificates. `workers` is
  // nginx's worker_processes. Every listener also serves the files under
  // /chunked/ in chunked coding, and answers /to-plain/<path> with a
  // redirect to <path> on the plain listener. With `ipv6`, every listener
  // also listens on [::1] at the same port.
  explicit TlsNginx(const std::string& root, int workers = 1, bool ipv6 = false);

  unsigned short port(Listener which) const { return ports_[which]; }

  // Access log lines, each "<port> <connection serial> <status> <uri> <bytes>
  // "<Authorization>" "<Cookie>" <protocol>" (HTTP/1.1 or HTTP/2.0).
  std::vector<std::string> AccessLog() const;
  // The connection serials of the logged requests to `port`, in order.
  std::vector<std::string> Connections(unsigned short port) const;

 private:
  unsigned short ports_[kListenerCount] = {};
};

// nghttpd (Debian: nghttp2-server), an HTTP/2 server of its own over TLS
// with the good certificate, serving `root` on 127.0.0.1; it speaks h2 only.
class NghttpdPeer : public ProxyDaemon {
 public:
  explicit NghttpdPeer(const std::string& root);
  // "https://localhost:<port>" + path.
  std::string Url(const std::string& path) const;
};

// An OpenSSL server with the good certificate that treats each connection
// as its mode says, one connection at a time.
class TlsScriptPeer {
 public:
  enum Mode {
    kRespondThenNotify,  // after a request head: the response, close_notify, end
    kRespondThenCut,     // after a request head: the response, end without close_notify
    kEcho,               // echoes everything; a key update (TLS 1.3) or a renegotiation
                         // (max_tls12) after every 256 KiB; answers close_notify
  };
  TlsScriptPeer(Mode mode, const std::string& response = std::string(), bool max_tls12 = false);
  ~TlsScriptPeer();
  TlsScriptPeer(const TlsScriptPeer&) = delete;
  TlsScriptPeer& operator=(const TlsScriptPeer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  unsigned short port() const { return peer_ ? peer_->port() : 0; }
  // Key updates or renegotiations started so far.
  int rekeys() const { return rekeys_.load(); }

 private:
  void Serve(ScriptedConn& conn);
  Mode mode_;
  std::string response_;
  void* ctx_ = nullptr;  // SSL_CTX*
  std::atomic<int> rekeys_{0};
  std::string error_;
  std::unique_ptr<ScriptedPeer> peer_;
};

// A scripted HTTP/2 server over TLS (h2_fault_peer.py, python's h2) with the
// good certificate, for what real servers do not do on request: reset a
// stream mid-body, send a GOAWAY before processing a request, a stream limit
// of 1, a window that opens late, heads split across CONTINUATION frames or
// too long, trailers, pushes (the script names its paths and `options`).
class H2FaultPeer {
 public:
  explicit H2FaultPeer(const std::vector<std::string>& options = {});
  ~H2FaultPeer();
  bool ok() const { return port_ != 0; }
  // "https://localhost:<port>" + path.
  std::string Url(const std::string& path) const;

 private:
  ChildProcess child_;
  unsigned short port_ = 0;
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_TLS_PEERS_H
