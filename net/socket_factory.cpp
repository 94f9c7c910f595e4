// Factories of the asynchronous sockets, the proxy sockets and the framed
// socket.
#include <new>

#include "net/combine_tcp_socket.h"
#include "net/http_proxy_tcp_cnn_socket.h"
#include "net/proxy_settings_internal.h"
#include "net/socket_factory_internal.h"
#include "net/socks5_proxy_tcp_cnn_socket.h"
#include "net/socks5_proxy_udp_socket.h"
#include "net/tcp_cnn_socket.h"
#include "net/tcp_socket.h"
#include "net/udp_socket.h"

namespace halvik {
namespace av {

namespace {

// A new proxy socket of class S configured for the proxy, or null (when the
// configuration is refused, the object is deleted).
template <class S>
S* NewConfigured(const char* host, unsigned short port, const char* user, const char* password) {
  S* s = new (std::nothrow) S();
  // A refused configuration and a failed allocation both end as null, so callers cannot tell the
  // two apart; the null test also keeps Configure from running on an object that was never made.
  if (s && !s->Configure(host, port, user, password)) {
    delete s;
    s = nullptr;
  }
  return s;
}

}  // namespace

namespace netinternal {

// Reads the global settings once into a local, so the type, address and credentials passed on come
// from the same read, and lets the explicit-proxy factory choose the class.
CQDITCPCnnSocket* NewCnnTCPSocketForGlobalProxy() {
  ProxySettings p = GlobalProxySettings();
  return QDCreateProxyCnnTCPSocket(p.type, p.Host(), p.port, p.User(), p.Password());
}

CQDIUDPSocket* NewUDPSocketForGlobalProxy() {
  ProxySettings p = GlobalProxySettings();
  return QDCreateProxyUDPSocket(p.type, p.Host(), p.port, p.User(), p.Password());
}

}  // namespace netinternal

// Makes the direct socket without looking at the global settings. The NONE case below relies on
// that: routed through QDCreateCnnTCPSocket instead, a global type of NONE would call back into
// itself without end.
CQDITCPCnnSocket* QDCreateNoneProxyCnnTCPSocket() {
  return new (std::nothrow) CQDTCPCnnSocket();
}

CQDITCPCnnSocket* QDCreateCnnTCPSocket() {
  return netinternal::NewCnnTCPSocketForGlobalProxy();
}

CQDITCPCnnSocket* QDCreateProxyCnnTCPSocket(QDProxyType type, const char* host, unsigned short port,
                                            const char* user, const char* password) {
  switch (type) {
    case QDPROXY_TYPE_NONE:
      return QDCreateNoneProxyCnnTCPSocket();
    case QDPROXY_TYPE_HTTP:
      return NewConfigured<CQDHttpProxyTCPCnnSocket>(host, port, user, password);
    case QDPROXY_TYPE_SOCKS5:
      return NewConfigured<CQDSocks5ProxyTCPCnnSocket>(host, port, user, password);
  }
  // Reached only by a type outside the three cases, which gives null rather than a direct
  // connection.
  return nullptr;
}

CQDIUDPSocket* QDCreateProxyUDPSocket(QDProxyType type, const char* host, unsigned short port,
                                      const char* user, const char* password) {
  switch (type) {
    case QDPROXY_TYPE_NONE:
    // An HTTP proxy tunnels TCP streams, not datagrams, so this type shares the direct socket: UDP
    // traffic goes straight to its peer, and the host, port and credentials passed in are not
    // used.
    case QDPROXY_TYPE_HTTP:
      return QDCreateNoneProxyUDPSocket();
    case QDPROXY_TYPE_SOCKS5:
      return NewConfigured<CQDSocks5ProxyUDPSocket>(host, port, user, password);
  }
  return nullptr;
}

CQDITCPSocket* QDCreateTCPSocket() {
  return new (std::nothrow) CQDTCPSocket();
}

CQDIUDPSocket* QDCreateNoneProxyUDPSocket() {
  return new (std::nothrow) CQDUDPSocket();
}

CQDIUDPSocket* QDCreateUDPSocket() {
  return netinternal::NewUDPSocketForGlobalProxy();
}

CQDICombineTCPSocket* QDCreateCombineTCPSocket() {
  return new (std::nothrow) CQDCombineTCPSocket(false);
}

CQDICombineTCPSocket* QDCreateCombineTCPSocket_MutilThread() {
  CQDCombineTCPSocket* s = new (std::nothrow) CQDCombineTCPSocket(true);
  if (s && !s->HasThreadParts()) {
    // Without its lock or holder it could not take sends from other threads.
    delete s;
    s = nullptr;
  }
  return s;
}

}  // namespace av
}  // namespace halvik
