// Test helper of the tool tests: the real servers that quendal get talks to.
//   get_peers ROOT   starts nginx over the folder ROOT (tests/support's
//                    NginxPeer: /files/, /slow/, /redir/<n>, /loop/a,
//                    /auth/ ...) and microsocks with the user "qduser" and
//                    the password in QUENDAL_TEST_SOCKS_PASSWORD, tinyproxy
//                    with the same user and password, and a TLS nginx over
//                    ROOT (tests/support's TlsNginx), prints
//                      nginx PORT
//                      socks PORT LOGFILE
//                      tinyproxy PORT
//                      tls GOOD EXPIRED OTHER-NAME SELF-SIGNED TLS1.0 CAFILE CADIR
//                      ready
//                    and keeps them until its standard input closes. Exit 1,
//                    with the reason on standard error, when one of them
//                    does not start.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/http_peers.h"
#include "support/proxy_daemons.h"
#include "support/tls_peers.h"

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
  const qdtest::TestCertificates& certs = qdtest::SharedCertificates();
  printf("nginx %u\nsocks %u %s/microsocks.out\ntinyproxy %u\n", unsigned(nginx.port()),
         unsigned(socks.port()), socks.dir().c_str(), unsigned(tinyproxy.port()));
  printf("tls %u %u %u %u %u %s %s\nready\n", unsigned(tls.port(qdtest::TlsNginx::kGood)),
         unsigned(tls.port(qdtest::TlsNginx::kExpired)),
         unsigned(tls.port(qdtest::TlsNginx::kOtherName)),
         unsigned(tls.port(qdtest::TlsNginx::kSelfSigned)),
         unsigned(tls.port(qdtest::TlsNginx::kTls10Only)), certs.ca_file().c_str(),
         certs.ca_dir().c_str());
  fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof(buf)) > 0) {
  }
  return 0;
}
