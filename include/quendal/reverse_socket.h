// The reverse connect socket: a connect socket whose connection is made by
// the caller, by means the library does not know.
//
// QDCreateReverseCnnTCPSocket gives a CQDITCPCnnSocket whose Connect asks a
// caller-supplied creator for a connected handle; when the creator reports,
// the socket's sink hears OnConnected exactly as from a direct connect
// socket, on the IO task the socket was given. The creator (and its
// manager, CQDIReverseTcpMgr) are implemented by the caller: the library
// only declares them.
#ifndef QUENDAL_REVERSE_SOCKET_H
#define QUENDAL_REVERSE_SOCKET_H

#include "quendal/export.h"
#include "quendal/socket.h"
#include "quendal/task_io.h"

namespace halvik {
namespace av {

// Told the result of one CreateReverseTcpSocket request.
class QD_EXPORT CQDIReverseTcpSocketCreaterSink {
 public:
  CQDIReverseTcpSocketCreaterSink() {}
  CQDIReverseTcpSocketCreaterSink(const CQDIReverseTcpSocketCreaterSink&) {}
  CQDIReverseTcpSocketCreaterSink& operator=(const CQDIReverseTcpSocketCreaterSink&) {
    return *this;
  }
  virtual ~CQDIReverseTcpSocketCreaterSink() {}

  // The connection for request `id`: `fd` a connected TCP handle (-1 when
  // there is none, which counts as a failure whatever `success` says).
  // `value1` and `value2` are the creator's own and are passed through.
  // May be called from any thread, until CancelReverseTcpSocket(id) has
  // returned.
  virtual void OnCreatReverseTcpSocket(unsigned char success, int fd, unsigned int value1,
                                       unsigned int value2, unsigned int id) = 0;
};

// Obtains connected TCP handles for reverse sockets. Implemented by the
// caller.
class QD_EXPORT CQDIReverseTcpSocketCreater {
 public:
  CQDIReverseTcpSocketCreater() {}
  CQDIReverseTcpSocketCreater(const CQDIReverseTcpSocketCreater&) {}
  CQDIReverseTcpSocketCreater& operator=(const CQDIReverseTcpSocketCreater&) { return *this; }

  // Starts obtaining a connection to ip (network order) and port for
  // request `id`, within `timeout` ms; the result goes to sink with the same
  // id, from any thread (also during this call).
  virtual void CreateReverseTcpSocket(unsigned int ip, unsigned short port, unsigned int id,
                                      CQDIReverseTcpSocketCreaterSink* sink,
                                      unsigned int timeout) = 0;
  // The socket that made request `id` is being deleted: do not call its sink
  // for that id once this returns.
  virtual void CancelReverseTcpSocket(unsigned int id) = 0;
  virtual ~CQDIReverseTcpSocketCreater() {}
};

class CQDIReverseTcpMgrSink;

// A creator that also manages the caller's reverse connections. Declared
// for callers; the library neither implements nor calls these operations.
class QD_EXPORT CQDIReverseTcpMgr : public CQDIReverseTcpSocketCreater {
 public:
  // Sets the sink that hears about the manager's connections.
  virtual void SetMgrSink(CQDIReverseTcpMgrSink* sink) = 0;
  // Starts the manager on an IO task; 1 on success.
  virtual unsigned char Start(CQDTaskIO* task) = 0;
  // Stops it: pending requests fail, kept connections close.
  virtual void Stop() = 0;
  // Adds or removes a peer (dotted address, port) that may hand connections
  // in; 1 on success.
  virtual unsigned char AddPeer(const char* ip, unsigned short port) = 0;
  virtual unsigned char RemovePeer(const char* ip, unsigned short port) = 0;
  // Number of requests still waiting for a connection.
  virtual unsigned int GetPendingCount() = 0;
};

// Told about a manager's connections. Declared for callers; the library
// never calls it.
class QD_EXPORT CQDIReverseTcpMgrSink {
 public:
  CQDIReverseTcpMgrSink() {}
  CQDIReverseTcpMgrSink(const CQDIReverseTcpMgrSink&) {}
  CQDIReverseTcpMgrSink& operator=(const CQDIReverseTcpMgrSink&) { return *this; }
  virtual ~CQDIReverseTcpMgrSink() {}

  // A peer handed in a connection that no request was waiting for.
  virtual void OnReverseTcpAccept(int fd, unsigned int ip, unsigned short port) = 0;
  // A peer went away.
  virtual void OnReverseTcpPeerLost(const char* ip, unsigned short port) = 0;
  // The manager stopped (after Stop or a failure).
  virtual void OnReverseTcpMgrStopped(unsigned char error) = 0;
};

// A new reverse connect socket, owned by the caller (delete it through the
// interface on `task`'s thread, or on the creating thread when `task` is
// null); null when memory runs out. `creator` is not owned and must outlive
// the socket; `task` is referenced while the socket lives.
//
// Connect(host, port, timeout) asks the creator for a connection to the
// dotted IPv4 address `host` (a name is not resolved: it is passed as
// 0xFFFFFFFF) and always returns 1; without a creator nothing follows. Each
// Connect makes a new request id, and only the newest request's result
// counts: results for earlier ones, and results that arrive after the
// socket was deleted, are dropped. A result reported on another thread is
// carried to `task` first, so the sink always hears OnConnected(success,
// socket, 0) on the task's thread (on the reporting thread when `task` is
// null). Detach gives the creator's handle; the socket never closes it, so
// a handle that nobody detaches stays the creator's to close. Deleting the
// socket calls CancelReverseTcpSocket with the current id.
QD_EXPORT CQDITCPCnnSocket* QDCreateReverseCnnTCPSocket(CQDIReverseTcpSocketCreater* creator,
                                                        CQDTaskIO* task);

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_REVERSE_SOCKET_H
