// Asynchronous sockets: a connect socket, a stream socket and a UDP socket,
// each an abstract interface with a sink, and their factories.
//
// Threads: a socket object is created, used and deleted on the thread of one
// IO task (task_io.h). It binds to that task's readiness loop when it is
// constructed; created on any other thread it has no loop and every
// registration fails. Sink calls are made directly from the loop's dispatch on
// that thread. A sink may delete the socket inside a sink call: no further call
// reaches the deleted object.
//
// Ownership: the creator owns a socket and deletes it through the interface.
// Sinks are never owned. Addresses are IPv4 values in network byte order,
// ports in host byte order; the additions of the UDP socket take and give
// address texts of either family.
#ifndef QUENDAL_SOCKET_H
#define QUENDAL_SOCKET_H

#include "quendal/export.h"
#include "quendal/fevent.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {

class CQDITCPCnnSocket;
class CQDITCPSocket;
class CQDIUDPSocket;
class CQDITCPListenSocket;

// Told the outcome of CQDITCPCnnSocket::Connect.
class QD_EXPORT CQDITCPCnnSocketSink {
 public:
  CQDITCPCnnSocketSink() {}
  CQDITCPCnnSocketSink(const CQDITCPCnnSocketSink&) {}
  CQDITCPCnnSocketSink& operator=(const CQDITCPCnnSocketSink&) { return *this; }
  virtual ~CQDITCPCnnSocketSink() {}

  // Success: (1, socket, 0); take the handle with socket->Detach() now.
  // Refused, reset or failed: (0, socket, 1), the handle is already closed.
  // Time-out: (0, socket, 0), the handle stays open until Detach, the next
  // Connect or deletion. Proxy connect sockets (proxy.h) pass 0 as `error`
  // in every case and have closed the handle on every failure.
  virtual void OnConnected(unsigned char success, CQDITCPCnnSocket* socket,
                           unsigned char error) = 0;
  // A setter sinks may use to be told a bind address; does nothing here. The
  // sockets never call it.
  virtual void SetIpAndPort2Bind(const char* ip, unsigned short port) {
    (void)ip;
    (void)port;
  }
};

// One outgoing TCP connection attempt with a time-out. It carries no data:
// on success the sink takes the handle with Detach.
class QD_EXPORT CQDITCPCnnSocket {
 public:
  CQDITCPCnnSocket() {}
  CQDITCPCnnSocket(const CQDITCPCnnSocket&) {}
  CQDITCPCnnSocket& operator=(const CQDITCPCnnSocket&) { return *this; }
  // Closes a handle that was not detached.
  virtual ~CQDITCPCnnSocket() {}

  // Local address to bind before the next Connect (dotted text, port). A
  // bind that fails is logged and the attempt goes on unbound.
  virtual void SetIpAndPort2Bind(const char* ip, unsigned short port) {
    (void)ip;
    (void)port;
  }
  virtual void SetSink(CQDITCPCnnSocketSink* sink) = 0;
  // Starts one attempt (host: name, dotted IPv4 or IPv6 address; time-out in
  // ms, 0 for none). A name (or an IPv6 address) is looked up on the IO
  // task's own loop, never blocking it, and its addresses are raced (see
  // proxy.h); the time-out covers the lookup too. Returns 1 when the attempt
  // started; the outcome arrives through OnConnected, for a name that gives
  // no address as (0, socket, 1). Replaces any earlier handle.
  virtual unsigned char Connect(const char* host, unsigned short port, unsigned int timeout) = 0;
  // Unregisters the handle and hands it over open; -1 when there is none.
  virtual int Detach() = 0;
};

// Told what a stream socket can do next.
class QD_EXPORT CQDITCPSocketSink {
 public:
  CQDITCPSocketSink() {}
  CQDITCPSocketSink(const CQDITCPSocketSink&) {}
  CQDITCPSocketSink& operator=(const CQDITCPSocketSink&) { return *this; }
  virtual ~CQDITCPSocketSink() {}

  // Data can be read: call socket->Recv.
  virtual void OnRecv(CQDITCPSocket* socket) = 0;
  // The socket can take more data (one notification per SelectEvent/Send).
  virtual void OnSend(CQDITCPSocket* socket) = 0;
  // The peer closed or the connection failed; the handle is already closed.
  virtual void OnClose(CQDITCPSocket* socket) = 0;
};

// A connected TCP handle that sends and receives bytes.
class QD_EXPORT CQDITCPSocket {
 public:
  CQDITCPSocket() {}
  CQDITCPSocket(const CQDITCPSocket&) {}
  CQDITCPSocket& operator=(const CQDITCPSocket&) { return *this; }
  // Unregisters and closes the handle.
  virtual ~CQDITCPSocket() {}

  virtual void SetSink(CQDITCPSocketSink* sink) = 0;
  // Takes over a connected handle (closing any earlier one) and registers
  // persistent read interest and one write notification. 1 when registered.
  virtual unsigned char Attach(int fd) = 0;
  // Unregisters and hands the handle over open; -1 when there is none.
  virtual int Detach() = 0;
  // The handle, -1 when there is none.
  virtual int GetSocket() = 0;
  // Arms one OnSend, then sends once. Bytes sent (possibly fewer than len),
  // -1 on an error (including would-block) or for null data, length 0 or no handle.
  virtual int Send(const char* data, unsigned int len) = 0;
  // Receives once. Bytes read, 0 on orderly close, -1 on an error or for a
  // null buffer, size 0 or no handle.
  virtual int Recv(char* buf, unsigned int size) = 0;
  // Bytes waiting to be read; 0 without a handle.
  virtual unsigned int GetUnreadDataLen() = 0;
  // Socket options and names; 0 without a handle.
  virtual unsigned char SetSendBufSize(int size) = 0;
  virtual unsigned char GetSendBufSize(int* size) = 0;
  virtual unsigned char SetRecvBufSize(int size) = 0;
  virtual unsigned char GetRecvBufSize(int* size) = 0;
  virtual unsigned char SetNoDelay(unsigned char on) = 0;
  virtual unsigned char GetSockName(qd::strutf8* ip, unsigned short* port) = 0;
  virtual unsigned char GetSockName(unsigned int* ip, unsigned short* port) = 0;
  virtual unsigned char GetPeerName(qd::strutf8* ip, unsigned short* port) = 0;
  virtual unsigned char GetPeerName(unsigned int* ip, unsigned short* port) = 0;
  // Adds (remove 0) or removes (remove 1) interest: QDSOCKET_EVENT_READ,
  // QDSOCKET_EVENT_WRITE (fires once) or QDSOCKET_EVENT_READ_NOCLOSE (read
  // events are passed on without the end-of-stream check). 0 without a handle
  // or a loop, or when the loop refuses.
  virtual unsigned char SelectEvent(int events, unsigned char remove) = 0;
  // Unregisters and closes the handle; 1 when it was closed.
  virtual unsigned char Close() = 0;
};

// Told about a UDP socket's binding and each received datagram.
class QD_EXPORT CQDIUDPSocketSink {
 public:
  CQDIUDPSocketSink() {}
  CQDIUDPSocketSink(const CQDIUDPSocketSink&) {}
  CQDIUDPSocketSink& operator=(const CQDIUDPSocketSink&) { return *this; }
  virtual ~CQDIUDPSocketSink() {}

  // The socket is bound to the local ip:port (called inside Create for a
  // direct socket).
  virtual void OnBind(unsigned char success, unsigned int ip, unsigned short port,
                      CQDIUDPSocket* socket) = 0;
  // One datagram from ip:port; `data` is valid only during the call.
  virtual void OnRecv(const unsigned char* data, unsigned int len, unsigned int ip,
                      unsigned short port, CQDIUDPSocket* socket) = 0;

  // ---- additions: addresses as text, for IPv6 ----
  // A socket made with CQDIUDPSocket::Create6, or attached to an IPv6
  // handle, reports through these two in place of OnBind and OnRecv.
  // Addresses are texts: dotted IPv4 (IPv4-mapped senders on a socket of
  // both families included), IPv6 without brackets; valid only during the
  // call.

  // The socket is bound to the local ip ("::" or "0.0.0.0" for any) and
  // port (called inside Create6). By default: OnBind(success, the IPv4
  // address or 0, port, socket).
  virtual void OnBind6(unsigned char success, const char* ip, unsigned short port,
                       CQDIUDPSocket* socket);
  // One datagram from ip:port; `data` is valid only during the call. By
  // default: OnRecv for an IPv4 sender; a datagram from an IPv6 sender is
  // dropped (override this to take them).
  virtual void OnRecv6(const unsigned char* data, unsigned int len, const char* ip,
                       unsigned short port, CQDIUDPSocket* socket);
};

// A bound UDP socket that delivers each datagram to its sink and recreates
// its handle on the same address by itself after a receive error.
class QD_EXPORT CQDIUDPSocket {
 public:
  CQDIUDPSocket() {}
  CQDIUDPSocket(const CQDIUDPSocket&) {}
  CQDIUDPSocket& operator=(const CQDIUDPSocket&) { return *this; }
  virtual ~CQDIUDPSocket() {}

  // Creates and binds (ip 0 / port 0: any) and registers read interest;
  // `timeout` is for proxied sockets only. 1 on success: a direct socket has
  // told OnBind already, a SOCKS5 one (proxy.h) tells it once its relay is
  // granted.
  virtual unsigned char Create(unsigned int timeout, unsigned int ip, unsigned short port) = 0;
  virtual void SetSink(CQDIUDPSocketSink* sink) = 0;
  // Takes over a UDP handle and registers read interest; 1 when registered.
  virtual unsigned char Attach(int fd) = 0;
  // Unregisters and hands over the handle; -1 when there is none.
  virtual int Detach() = 0;
  virtual int GetSocket() = 0;
  // One datagram; bytes sent, -1 on an error, 0 when refused.
  virtual int SendTo(unsigned int ip, unsigned short port, const char* data, unsigned int len) = 0;
  virtual int SendTo(const char* ip, unsigned short port, const char* data, unsigned int len) = 0;
  // One datagram; bytes received, 0 when refused, -1 on an error.
  virtual int RecvFrom(char* buf, unsigned int size, unsigned int* ip, unsigned short* port) = 0;
  virtual unsigned char SetSendBufSize(int size) = 0;
  virtual unsigned char SetRecvBufSize(int size) = 0;
  virtual unsigned char GetSockName(unsigned int* ip, unsigned short* port) = 0;
  virtual unsigned char SelectEvent(int events, unsigned char remove) = 0;
  virtual unsigned char Close() = 0;

  // ---- additions: addresses as text, for IPv6 ----
  // Address texts are dotted IPv4 or IPv6 (with or without brackets).
  // The direct and the SOCKS5 socket (proxy.h) implement all of them; the
  // SOCKS5 one reports OnBind6 once its relay is granted (Create6 returns
  // first) and carries IPv6 targets with its relay's datagram header.
  // Other implementations may keep the defaults, which serve IPv4 through
  // the functions above.

  // Creates a socket of the family of `ip` bound to ip:port (port 0: any),
  // or, for a null or empty `ip`, one IPv6 socket for both families bound
  // to any address ("::"; IPv4 alone where the system has no IPv6), and
  // registers read interest; it reports through OnBind6 (before Create6
  // returns) and OnRecv6, and recreates its handle on the same address after
  // a receive error as Create's does. 1 on success; 0, with nothing
  // reported, for a text that is no address or when the socket cannot be
  // made or bound. By default: Create(timeout, the IPv4 address (0 for null
  // or empty), port), which reports through OnBind and OnRecv; 0 for an
  // IPv6 address.
  virtual unsigned char Create6(unsigned int timeout, const char* ip, unsigned short port);
  // One datagram to ip:port; an IPv4 address on a socket of both families
  // goes IPv4-mapped. Bytes sent, -1 on a socket error, 0 when refused: no
  // handle, null data, length 0, port 0, a text that is no address or one
  // of a family the socket cannot reach. By default: SendTo(ip, ...) for an
  // IPv4 address, 0 for any other text.
  virtual int SendTo6(const char* ip, unsigned short port, const char* data, unsigned int len);
  // One datagram into `buf`: bytes received, 0 when refused (no handle,
  // null buffer, size 0), -1 on a socket error. For a result above 0 the
  // sender's address text goes to `ip` (`ip_len` bytes, 46 hold any; skipped
  // when null) and its port to `port` (when not null). By default: RecvFrom
  // with the sender as dotted text.
  virtual int RecvFrom6(char* buf, unsigned int size, char* ip, int ip_len, unsigned short* port);
  // The bound address as text into `ip` (`ip_len` bytes; skipped when null)
  // and the port; 1 on success. By default: GetSockName as dotted text.
  virtual unsigned char GetSockName6(char* ip, int ip_len, unsigned short* port);
};

// Told about a listening socket. Declared for callers; the library has no
// implementation.
class QD_EXPORT CQDITCPListenSocketSink {
 public:
  CQDITCPListenSocketSink() {}
  CQDITCPListenSocketSink(const CQDITCPListenSocketSink&) {}
  CQDITCPListenSocketSink& operator=(const CQDITCPListenSocketSink&) { return *this; }
  virtual ~CQDITCPListenSocketSink() {}

  virtual void OnAccept(int fd, unsigned int ip, unsigned short port,
                        CQDITCPListenSocket* socket) = 0;
  virtual void OnListenError(int error, CQDITCPListenSocket* socket) = 0;
  virtual void OnClose(CQDITCPListenSocket* socket) = 0;
};

// A listening TCP socket. Declared for callers; the library has no
// implementation and no factory.
class QD_EXPORT CQDITCPListenSocket {
 public:
  CQDITCPListenSocket() {}
  CQDITCPListenSocket(const CQDITCPListenSocket&) {}
  CQDITCPListenSocket& operator=(const CQDITCPListenSocket&) { return *this; }
  virtual ~CQDITCPListenSocket() {}

  virtual void SetSink(CQDITCPListenSocketSink* sink) = 0;
  virtual unsigned char Listen(unsigned int ip, unsigned short port, int backlog) = 0;
  virtual int Accept() = 0;
  virtual int GetSocket() = 0;
  virtual unsigned char GetSockName(unsigned int* ip, unsigned short* port) = 0;
  virtual unsigned char Close() = 0;
};

// Factories: a new object owned by the caller (delete it through the
// interface on the IO task's thread), null when memory runs out. Call them on
// the IO task's thread that will run the socket.

// A direct connect socket.
QD_EXPORT CQDITCPCnnSocket* QDCreateNoneProxyCnnTCPSocket();
// A connect socket that follows the global proxy setting (proxy.h): what
// QDCreateProxyCnnTCPSocket gives for the stored type, host, port, user and
// password, so a direct connect socket for type NONE, and null when the
// setting cannot be used (HTTP or SOCKS5 without a stored host or with port
// 0, credentials too long, an unknown type).
QD_EXPORT CQDITCPCnnSocket* QDCreateCnnTCPSocket();
// A stream socket.
QD_EXPORT CQDITCPSocket* QDCreateTCPSocket();
// A direct UDP socket.
QD_EXPORT CQDIUDPSocket* QDCreateNoneProxyUDPSocket();
// A UDP socket that follows the global proxy setting (proxy.h): what
// QDCreateProxyUDPSocket gives for it, so a direct UDP socket for types NONE
// and HTTP, a SOCKS5-relayed one (whose OnBind comes after Create returns)
// for SOCKS5, and null when the setting cannot be used.
QD_EXPORT CQDIUDPSocket* QDCreateUDPSocket();

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_SOCKET_H
