// Proxy sockets: connect sockets that tunnel through an HTTP CONNECT or a
// SOCKS5 proxy, a UDP socket that relays through a SOCKS5 UDP association,
// and the process-wide proxy setting that QDCreateCnnTCPSocket and
// QDCreateUDPSocket (socket.h) follow.
//
// The proxied sockets implement the same interfaces as the direct ones and
// report through the same sinks, with these differences:
//   - a connect socket reports every outcome as OnConnected(success, socket,
//     0): the third argument is 0 for every proxy outcome, and a failure has
//     already closed the handle. On success Detach hands over the connection
//     to the proxy, whose tunnel already leads to the target; nothing of what
//     the target sent after the proxy's reply has been read;
//   - Connect returns 0 for a null host, port 0 or time-out 0, and for a
//     target host that the proxy's request cannot carry (see below); the
//     time-out applies to each step of the exchange separately;
//   - SetIpAndPort2Bind does nothing: proxy connections are never bound;
//   - the SOCKS5 UDP socket reports OnBind later, once the proxy granted the
//     association (OnBind(0, 0, 0, socket) when it did not), sends every
//     datagram to the proxy's relay with the SOCKS5 datagram header and
//     delivers only datagrams that come from the relay, with the sender
//     named in their header.
//
// Limits: user names, passwords and target host names longer than 255 bytes
// are refused (SOCKS5 length fields are one byte); an HTTP CONNECT request
// without credentials holds at most 255 characters and "user:password" at
// most 127, so a longer target host or longer credentials are refused, and
// so is a target host with a control character or a blank in it for an HTTP
// proxy. Refusals happen before anything is sent. The proxy password is
// never logged.
//
// Threads: the sockets live on one IO task's thread like every socket
// (socket.h); sink calls come from that task's loop. The global setting may
// be changed from any thread; sockets copy it when they are created.
#ifndef QUENDAL_PROXY_H
#define QUENDAL_PROXY_H

#include "quendal/export.h"
#include "quendal/socket.h"

namespace halvik {
namespace av {

// Any int value may be passed; values other than these are refused.
enum QDProxyType : int {
  QDPROXY_TYPE_NONE = 0,
  QDPROXY_TYPE_HTTP = 1,
  QDPROXY_TYPE_SOCKS5 = 2,
};

// Stores the process-wide proxy setting: the type and the port always; host,
// user and password each only when the new text is neither null nor empty (a
// null or empty text keeps the stored one). Any thread.
QD_EXPORT void QDSetGlobalProxyInfo(QDProxyType type, const char* host, unsigned short port,
                                    const char* user, const char* password);

// The stored setting. Every out pointer except `type` may be null and is then
// skipped. The texts are the stored copies themselves (null when never set):
// do not free them; each stays valid until a QDSetGlobalProxyInfo call
// replaces it.
QD_EXPORT void QDGetGlobalProxyInfo(QDProxyType& type, char** host, unsigned short* port,
                                    char** user, char** password);

// A connect socket through the given proxy, owned by the caller (delete it
// through the interface on the IO task's thread that runs it): type NONE a
// direct connect socket, HTTP an HTTP CONNECT tunnel, SOCKS5 a SOCKS5
// CONNECT. Null for any other type, for a proxy without host or with port 0,
// for credentials the proxy's requests cannot carry, and when memory runs
// out. The texts are copied. An HTTP proxy sends credentials (after a 401 or
// 407 answer) whenever `user` is not null, even when it is empty; a SOCKS5
// proxy is offered user/password authentication only for a non-empty `user`.
// Call it on the IO task's thread.
QD_EXPORT CQDITCPCnnSocket* QDCreateProxyCnnTCPSocket(QDProxyType type, const char* host,
                                                      unsigned short port, const char* user,
                                                      const char* password);

// A UDP socket for the given proxy, owned by the caller: types NONE and HTTP
// a direct UDP socket (HTTP proxies carry no datagrams), SOCKS5 a socket that
// relays through a SOCKS5 UDP association. Null as for
// QDCreateProxyCnnTCPSocket. For SOCKS5, Create(timeout, ip, port) binds the
// local socket, starts the association (each step within `timeout` ms, 5000
// when 0) and returns 1; OnBind follows when the association is granted or
// refused. The association's control connection stays open for the life of
// the socket. Call it on the IO task's thread.
QD_EXPORT CQDIUDPSocket* QDCreateProxyUDPSocket(QDProxyType type, const char* host,
                                                unsigned short port, const char* user,
                                                const char* password);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_PROXY_H
