/*
 * Gives TLS tests their certificates and the servers that use them. The certificates are made once
 * per process by running the openssl tool, and the server constructors check ok() before they
 * start anything. nginx and nghttpd run as daemons through Launch; TlsScriptPeer does its TLS
 * inside the test process, on the thread of a ScriptedPeer; H2FaultPeer runs a Python script and
 * learns the port from its first line of output.
 */
#include "support/tls_peers.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "support/net_peers.h"

namespace qdtest {

namespace {

const char* const kOpenssl = "/usr/bin/openssl";

// Empties the thread's OpenSSL error queue, oldest entry first. Entries left behind would turn up
// in a later report.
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

// ---- certificates ----

TestCertificates::TestCertificates() {
  // Some steps of Make, such as the change of folder or the copy, fail without a text of their
  // own.
  if (!Make() && error_.empty()) error_ = "certificates could not be made";
}

// Makes the CA, has it sign three leaves, makes a certificate outside the CA, and finally fills
// the CA folder. The order counts, since signing needs the CA's key, certificate and database; the
// first failure ends it.
bool TestCertificates::Make() {
  if (dir_.path().empty()) {
    error_ = "no temporary folder";
    return false;
  }
  const std::string d = dir_.path();
  // unique_subject = no lets the good and the expired leaf share the subject CN=localhost, which
  // the database would otherwise refuse. Extensions in a request are not copied; a leaf's names
  // come from the section given with -extensions.
  const char* config =
      "[ca]\ndefault_ca = test\n"
      "[test]\ndatabase = index\nserial = serial\nnew_certs_dir = issued\n"
      "default_md = sha256\npolicy = any\ncopy_extensions = none\nunique_subject = no\n"
      "[any]\ncommonName = supplied\n"
      "[local_names]\nbasicConstraints = CA:FALSE\n"
      "subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1\n"
      "[other_names]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:other.invalid\n";
  // "openssl ca" expects its database, serial file and output folder to exist already; an empty
  // index means that nothing has been issued.
  if (!WriteFileBytes(dir_.Path("ca.cnf"), config) || !WriteFileBytes(dir_.Path("index"), "") ||
      !WriteFileBytes(dir_.Path("serial"), "1000\n") ||
      mkdir(dir_.Path("issued").c_str(), 0700) != 0 || mkdir(ca_dir().c_str(), 0700) != 0) {
    error_ = "cannot write the CA files in " + d;
    return false;
  }
  std::string out;
  auto run = [&](const std::vector<std::string>& argv) {
    if (RunCommand(argv, &out) == 0) return true;
    error_ = "openssl failed (Debian package openssl): " + out;
    return false;
  };
  // -nodes leaves the keys unencrypted, so servers can load them without a passphrase.
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  auto req = [&](std::vector<std::string> argv) {
    // The key options go in after the program and "req", since openssl takes options only behind
    // the subcommand. argv is a copy, so it may be changed.
    argv.insert(argv.begin() + 2, ec_key.begin(), ec_key.end());
    return run(argv);
  };
  // Verifiers accept an issuer only if it is marked as a CA and, where key usage is given, may
  // sign certificates.
  if (!req({kOpenssl, "req", "-x509", "-keyout", d + "/ca.key", "-out", ca_file(), "-days", "3650",
            "-subj", "/CN=Quendal Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
    return false;
  // A leaf from the CA: key and request, then the CA signs it.
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& names,
                  const std::vector<std::string>& validity, CertPair& pair) {
    pair.cert = d + "/" + name + ".crt";
    pair.key = d + "/" + name + ".key";
    std::string csr = d + "/" + name + ".csr";
    if (!req({kOpenssl, "req", "-keyout", pair.key, "-out", csr, "-subj", "/CN=" + cn}))
      return false;
    // -batch suppresses the questions that openssl ca would ask; RunCommand gives the child no
    // terminal to answer from. -notext keeps the output file to the PEM block.
    std::vector<std::string> sign = {kOpenssl,      "ca",          "-batch",  "-config",
                                     d + "/ca.cnf", "-cert",       ca_file(), "-keyfile",
                                     d + "/ca.key", "-in",         csr,       "-out",
                                     pair.cert,     "-extensions", names,     "-notext"};
    sign.insert(sign.end(), validity.begin(), validity.end());
    return run(sign);
  };
  // openssl ca resolves the database paths against the working folder.
  std::error_code ec;
  // The working folder belongs to the whole process and is inherited by the commands, so other
  // threads see the change while the leaves are made.
  std::filesystem::path was = std::filesystem::current_path(ec);
  std::filesystem::current_path(d, ec);
  // Stops at the first leaf that fails. The expired one gets fixed start and end times in the past
  // instead of a number of days.
  bool made = !ec && leaf("good", "localhost", "local_names", {"-days", "3650"}, good) &&
              leaf("expired", "localhost", "local_names",
                   {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"}, expired) &&
              leaf("other", "other.invalid", "other_names", {"-days", "3650"}, other_name);
  // Restored before the result is looked at, so a failure does not leave the test in the
  // certificate folder.
  std::filesystem::current_path(was, ec);
  if (!made) return false;
  // Has the same names as the good leaf but no link to the CA, so trusting the CA does not cover
  // it.
  self_signed = {d + "/self.crt", d + "/self.key"};
  if (!req({kOpenssl, "req", "-x509", "-keyout", self_signed.key, "-out", self_signed.cert, "-days",
            "3650", "-subj", "/CN=localhost", "-addext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1"}))
    return false;
  // OpenSSL finds certificates in a CA folder by names made from a hash of the subject. rehash
  // creates those links, so the copy must be there first.
  std::filesystem::copy_file(ca_file(), ca_dir() + "/ca.pem", ec);
  return !ec && run({kOpenssl, "rehash", ca_dir()});
}

const TestCertificates& SharedCertificates() {
  // Destroyed when the process exits, which removes the folder with the
  // CA's private key.
  static const TestCertificates certs;
  // Made at the first call and shared by later ones, a failed attempt included. C++ initialises a
  // local static once even when threads race for it.
  return certs;
}

// ---- nginx ----

TlsNginx::TlsNginx(const std::string& root, int workers, bool ipv6) {
  const TestCertificates& certs = SharedCertificates();
  if (!certs.ok()) {
    Fail("nginx: no certificates: " + certs.error());
    return;
  }
  Launch("nginx", "", [&](unsigned short first) {
    // The first listener's port is the one the launch waits for; nginx
    // binds every listener before it accepts on any.
    // Each listener its own port: a port picked twice would put two
    // servers behind one listener, and nginx takes that silently.
    ports_[0] = first;
    // Draws again while the port equals an earlier one: for i = 3 it is compared with ports_[0] to
    // ports_[2]. A new launch attempt chooses the whole set anew.
    for (int i = 1; i < kListenerCount; ++i) {
      do {
        ports_[i] = FreeLoopbackPort();
      } while (std::find(ports_, ports_ + i, ports_[i]) != ports_ + i);
    }
    const std::string d = dir();
    std::ostringstream c;
    if (geteuid() == 0) c << "user root;\n";  // the served folder is the test's own
    // "daemon off" keeps the spawned process in the foreground, so its pid stays the one that
    // Launch watches and Stop signals.
    c << "worker_processes " << workers << ";\n"
      << "daemon off;\nmaster_process on;\n"
      << "pid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/error.log info;\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n"
      << "  log_format conns '$server_port $connection $status $request_uri $body_bytes_sent '\n"
      << "                   '\"$http_authorization\" \"$http_cookie\" $server_protocol';\n"
      << "  access_log " << d << "/access.log conns;\n";
    // The built-in places for these folders are usually writable for root only, so they are put
    // into the test's own folder.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      c << "  " << temp << "_temp_path " << d << "/" << temp << ";\n";
    // The high request limit keeps nginx from closing a connection because of its request count in
    // the middle of a test.
    c << "  default_type application/octet-stream;\n"
      << "  keepalive_requests 100000;\n";
    auto server = [&](Listener which, const CertPair* pair, const char* extra) {
      c << "  server {\n    listen 127.0.0.1:" << ports_[which] << (pair ? " ssl" : "")
        << (which == kGoodHttp2 ? " http2" : "") << ";\n";
      if (ipv6)
        c << "    listen [::1]:" << ports_[which] << (pair ? " ssl" : "")
          << (which == kGoodHttp2 ? " http2" : "") << ";\n";
      if (pair)
        c << "    ssl_certificate " << pair->cert << ";\n    ssl_certificate_key " << pair->key
          << ";\n";
      // The locations below map paths as follows: /to-plain/a.bin redirects to /a.bin on the plain
      // port, because the group in the pattern keeps the slash, and /chunked/a.bin is read from
      // a.bin in `root`.
      c << "    root " << root << ";\n" << extra;
      // A redirect to the same path on the plain listener.
      c << "    location /to-plain/ {\n      rewrite ^/to-plain(/.*)$ http://127.0.0.1:"
        << ports_[kPlainHttp] << "$1 redirect;\n    }\n";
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
    // OpenSSL 3 does not negotiate TLS 1.0 at its default security level, so the level is lowered
    // for this listener alone.
    server(kTls10Only, &certs.good,
           "    ssl_protocols TLSv1;\n    ssl_ciphers DEFAULT:@SECLEVEL=0;\n");
    server(kPlainHttp, nullptr, "");
    // A keep-alive time of 0 makes nginx close the connection after a response, so the next
    // request needs a new one.
    server(kGoodNoKeepAlive, &certs.good,
           "    ssl_protocols TLSv1.2 TLSv1.3;\n    keepalive_timeout 0;\n");
    server(kGoodHttp2, &certs.good, modern);
    c << "}\n";
    WriteFile("nginx.conf", c.str());
    // -e names the error log for messages from before the configuration is read; these would
    // otherwise go to a built-in path.
    return std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e",
                                    d + "/error.log"};
  });
}

// One line per request in the "conns" format. nginx writes it when the request ends, so one still
// running is not there yet.
std::vector<std::string> TlsNginx::AccessLog() const {
  std::vector<std::string> lines;
  std::stringstream s(ReadFileBytes(dir() + "/access.log"));
  std::string line;
  while (std::getline(s, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Takes the first two fields of a line, the server port and nginx's connection number. There is
// one entry per request: lines starting "40001 7", "40001 7" and "40002 8" give "7", "7" for port
// 40001, which shows that the connection was reused.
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

// ---- nghttpd ----

NghttpdPeer::NghttpdPeer(const std::string& root) {
  const TestCertificates& certs = SharedCertificates();
  if (!certs.ok()) {
    Fail("nghttpd: no certificates: " + certs.error());
    return;
  }
  Launch("nghttpd", "", [&](unsigned short port) {
    // The port, key and certificate are positional and follow the options, the key before the
    // certificate.
    return std::vector<std::string>{
        "/usr/sbin/nghttpd",  "-a",           "127.0.0.1",    "-d", root,
        std::to_string(port), certs.good.key, certs.good.cert};
  });
}

std::string NghttpdPeer::Url(const std::string& path) const {
  // Uses the name and not the address; "localhost" is among the names in the good certificate.
  return "https://localhost:" + std::to_string(port()) + path;
}

// ---- the scripted OpenSSL server ----

TlsScriptPeer::TlsScriptPeer(Mode mode, const std::string& response, bool max_tls12)
    : mode_(mode), response_(response) {
  const TestCertificates& certs = SharedCertificates();
  if (!certs.ok()) {
    error_ = certs.error();
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Loading the key also checks that it belongs to the certificate loaded before it.
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certs.good.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certs.good.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = "server context: " + OpensslErrors();
    if (ctx) SSL_CTX_free(ctx);
    return;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Together with the minimum above this leaves exactly TLS 1.2, and kEcho then renegotiates
  // instead of updating keys.
  if (max_tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  ctx_ = ctx;
  // Comes last, since a client may connect at once and Serve reads ctx_ on the peer's thread.
  peer_ = std::make_unique<ScriptedPeer>([this](ScriptedConn& conn, int) { Serve(conn); });
}

TlsScriptPeer::~TlsScriptPeer() {
  peer_.reset();  // joins the thread that uses the context
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsScriptPeer::Serve(ScriptedConn& conn) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that is gone
  // must end the connection, not the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocks the signal for the peer's thread alone; a write to a closed connection then returns an
  // error.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Bounded: a client that stalls ends the connection, not the peer.
  timeval tv{5, 0};
  // The five seconds apply to a single receive or send on the socket, not to the whole
  // conversation.
  setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, conn.fd());
  // A refused handshake is an ordinary outcome here, for instance when the client rejects the
  // certificate. The peer closes the connection after the return and serves the next one.
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::vector<char> buf(1 << 16);
  if (mode_ == kEcho) {
    size_t since_rekey = 0;
    for (;;) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) {
        // Zero return means that the client sent close_notify, which is answered in kind. After
        // other errors SSL_shutdown must not be called.
        if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) SSL_shutdown(ssl);
        break;
      }
      if (SSL_write(ssl, buf.data(), n) != n) break;
      since_rekey += static_cast<size_t>(n);
      // Changes keys after at least 256 KiB of echoed data: with reads of 16384 bytes, after the
      // sixteenth. Any surplus is dropped from the count.
      if (since_rekey >= 256 * 1024) {
        since_rekey = 0;
        // A TLS 1.3 key update is only queued here and leaves with the next write; the flag asks
        // the client to change its keys too. In TLS 1.2 the handshake call sends the request to
        // renegotiate, and the exchange is finished during later reads. rekeys_ therefore counts
        // changes started, not completed.
        bool started = SSL_version(ssl) == TLS1_3_VERSION
                           ? SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1
                           : SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1;
        if (started) ++rekeys_;
      }
    }
  } else {
    std::string head;
    // Searches the whole text again after a read, because the blank line may be split between two.
    // If the client stops early, the loop ends and the response is sent all the same.
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      head.append(buf.data(), static_cast<size_t>(n));
    }
    SSL_write(ssl, response_.data(), static_cast<int>(response_.size()));
    // In the other mode the stream ends without close_notify, which a client can tell apart from a
    // proper TLS end.
    if (mode_ == kRespondThenNotify) SSL_shutdown(ssl);
    // The end of the stream (after close_notify or without one); wait for
    // the client to go, so that it sees an orderly end rather than a reset.
    shutdown(conn.fd(), SHUT_WR);
    conn.WaitClosed();
  }
  // Leaves the socket open, since SSL_set_fd does not hand over ownership; ScriptedPeer::Run
  // closes it.
  SSL_free(ssl);
}

// ---- the scripted HTTP/2 server ----

H2FaultPeer::H2FaultPeer(const std::vector<std::string>& options) {
  const TestCertificates& certs = SharedCertificates();
  if (!certs.ok()) return;
  std::vector<std::string> argv = {"/usr/bin/python3", QD_TEST_SUPPORT_DIR "/h2_fault_peer.py",
                                   certs.good.cert, certs.good.key};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!child_.Start(argv)) return;
  std::string line;
  // The first line has to start with "PORT ": "PORT 40001" gives 40001, read from offset 5. With
  // another line, or none in time, port_ is left as it was.
  if (child_.ReadLine(line, 10000) && line.rfind("PORT ", 0) == 0)
    port_ = static_cast<unsigned short>(atoi(line.c_str() + 5));
}

H2FaultPeer::~H2FaultPeer() {
  child_.Stop();
}

std::string H2FaultPeer::Url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

}  // namespace qdtest
