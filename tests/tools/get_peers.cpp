// Test helper of the tool tests: the real servers that quendal get talks to.
//   get_peers ROOT   starts nginx over the folder ROOT (tests/support's
//                    NginxPeer: /files/, /slow/, /redir/<n>, /loop/a,
//                    /auth/ ...) and microsocks with the user "qduser" and
//                    the password in QUENDAL_TEST_SOCKS_PASSWORD, tinyproxy
//                    with the same user and password, a TLS nginx over
//                    ROOT (tests/support's TlsNginx) and a scripted DNS
//                    server on 127.0.0.1 (tests/support's DnsPeer) whose
//                    names are those of kNames below (every other name does
//                    not exist), prints
//                      nginx PORT
//                      socks PORT LOGFILE
//                      tinyproxy PORT
//                      tls GOOD EXPIRED OTHER-NAME SELF-SIGNED TLS1.0 CAFILE CADIR
//                      dns ADDR:PORT
//                      ready
//                    and keeps them until its standard input closes. Exit 1,
//                    with the reason on standard error, when one of them
//                    does not start.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/dns_peer.h"
#include "support/http_peers.h"
#include "support/proxy_daemons.h"
#include "support/tls_peers.h"

namespace {

// The names of the scripted DNS server (nginx listens on 127.0.0.1 and
// ::1).
struct Name {
  const char* name;
  std::vector<std::string> a, aaaa;
  int rcode;
  bool never;
};
const Name kNames[] = {
    {"v4.test", {"127.0.0.1"}, {}, 0, false},         // A only
    {"v6.test", {}, {"::1"}, 0, false},               // AAAA only
    {"both.test", {"127.0.0.1"}, {"::1"}, 0, false},  // A and AAAA
    {"servfail.test", {}, {}, 2, false},              // SERVFAIL
    {"silent.test", {}, {}, 0, true},                 // never answered
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: get_peers ROOT\n");
    return 2;
  }
  const char* password = getenv("QUENDAL_TEST_SOCKS_PASSWORD");
  qdtest::NginxPeer nginx(argv[1]);
  if (!nginx.ok()) {
    fprintf(stderr, "get_peers: nginx did not start\n");
    return 1;
  }
  qdtest::MicrosocksDaemon socks("qduser", password != nullptr ? password : "qdsecret");
  if (!socks.started()) {
    fprintf(stderr, "get_peers: %s\n", socks.error().c_str());
    return 1;
  }
  qdtest::TinyproxyDaemon tinyproxy("qduser", password != nullptr ? password : "qdsecret");
  if (!tinyproxy.started()) {
    fprintf(stderr, "get_peers: %s\n", tinyproxy.error().c_str());
    return 1;
  }
  qdtest::TlsNginx tls(argv[1]);
  if (!tls.started()) {
    fprintf(stderr, "get_peers: %s\n", tls.error().c_str());
    return 1;
  }
  qdtest::DnsPeer dns;
  if (!dns.ok()) {
    fprintf(stderr, "get_peers: the DNS server did not start\n");
    return 1;
  }
  for (const Name& n : kNames) {
    qdtest::DnsRecord r;
    r.a = n.a;
    r.aaaa = n.aaaa;
    r.rcode = n.rcode;
    r.never = n.never;
    dns.Set(n.name, r);
  }
  const qdtest::TestCertificates& certs = qdtest::SharedCertificates();
  printf("nginx %u\nsocks %u %s/microsocks.out\ntinyproxy %u\n", unsigned(nginx.port()),
         unsigned(socks.port()), socks.dir().c_str(), unsigned(tinyproxy.port()));
  printf("tls %u %u %u %u %u %s %s %u\n", unsigned(tls.port(qdtest::TlsNginx::kGood)),
         unsigned(tls.port(qdtest::TlsNginx::kExpired)),
         unsigned(tls.port(qdtest::TlsNginx::kOtherName)),
         unsigned(tls.port(qdtest::TlsNginx::kSelfSigned)),
         unsigned(tls.port(qdtest::TlsNginx::kTls10Only)), certs.ca_file().c_str(),
         certs.ca_dir().c_str(), unsigned(tls.port(qdtest::TlsNginx::kGoodHttp2)));
  printf("dns %s\nready\n", dns.address().c_str());
  fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof(buf)) > 0) {
  }
  return 0;
}
