// Factories of the asynchronous sockets and of the framed socket.
#include <new>

#include "net/combine_tcp_socket.h"
#include "net/socket_factory_internal.h"
#include "net/tcp_cnn_socket.h"
#include "net/tcp_socket.h"
#include "net/udp_socket.h"

namespace halvik {
namespace av {

namespace netinternal {

// Direct sockets only: no proxy kinds are built into this library yet.
CQDITCPCnnSocket* NewCnnTCPSocketForGlobalProxy() {
  return QDCreateNoneProxyCnnTCPSocket();
}

CQDIUDPSocket* NewUDPSocketForGlobalProxy() {
  return QDCreateNoneProxyUDPSocket();
}

}  // namespace netinternal

CQDITCPCnnSocket* QDCreateNoneProxyCnnTCPSocket() {
  return new (std::nothrow) CQDTCPCnnSocket();
}

CQDITCPCnnSocket* QDCreateCnnTCPSocket() {
  return netinternal::NewCnnTCPSocketForGlobalProxy();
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
