// Test helper of the tool tests: the real servers that quendal get talks to.
//   get_peers ROOT   starts nginx over the folder ROOT (tests/support's
//                    NginxPeer: /files/, /slow/, /redir/<n>, /loop/a,
//                    /auth/ ...) and microsocks with the user "qduser" and
//                    the password in QUENDAL_TEST_SOCKS_PASSWORD, prints
//                      nginx PORT
//                      socks PORT LOGFILE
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
  printf("nginx %u\nsocks %u %s/microsocks.out\nready\n", unsigned(nginx.port()),
         unsigned(socks.port()), socks.dir().c_str());
  fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof(buf)) > 0) {
  }
  return 0;
}
