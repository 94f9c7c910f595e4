// The server side of HTTP, declared for callers that build an HTTP server on
// top of the library (with the head functions of the HTTP parser). The
// library implements none of these interfaces and never calls them.
//
// Copying an object of these classes copies nothing. Ownership and threads
// are the implementer's.
#ifndef QUENDAL_HTTP_SERVER_H
#define QUENDAL_HTTP_SERVER_H

#include "quendal/export.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {

class IHttpServer;

// Told about a listening socket of a server.
class QD_EXPORT CHttpListenSocketNotify {
 public:
  CHttpListenSocketNotify() {}
  CHttpListenSocketNotify(const CHttpListenSocketNotify&) {}
  CHttpListenSocketNotify& operator=(const CHttpListenSocketNotify&) { return *this; }
  virtual ~CHttpListenSocketNotify() {}

  // A connection was accepted on the handle fd.
  virtual void OnAccept(int fd, const qd::strutf8& peer_ip, unsigned short peer_port) = 0;
};

// Told about one request that a server received.
class QD_EXPORT CHttpRequestNotify {
 public:
  CHttpRequestNotify() {}
  CHttpRequestNotify(const CHttpRequestNotify&) {}
  CHttpRequestNotify& operator=(const CHttpRequestNotify&) { return *this; }
  virtual ~CHttpRequestNotify() {}

  // The request with this id (head and first body bytes) arrived.
  virtual void OnRequest(unsigned long long id, const qd::strutf8& head, const char* body,
                         unsigned int len) = 0;
};

// Told about the life of a server.
class QD_EXPORT CHttpNotify {
 public:
  CHttpNotify() {}
  CHttpNotify(const CHttpNotify&) {}
  CHttpNotify& operator=(const CHttpNotify&) { return *this; }
  virtual ~CHttpNotify() {}

  // The server started (success 1) or failed to listen on port.
  virtual void OnStart(IHttpServer* server, unsigned char success, unsigned short port) = 0;
  // The server stopped.
  virtual void OnStop(IHttpServer* server) = 0;
};

// An HTTP server.
class QD_EXPORT IHttpServer {
 public:
  IHttpServer() {}
  IHttpServer(const IHttpServer&) {}
  IHttpServer& operator=(const IHttpServer&) { return *this; }
  virtual ~IHttpServer() {}

  virtual void SetNotify(CHttpNotify* notify) = 0;
  virtual void SetRequestNotify(CHttpRequestNotify* notify) = 0;
  virtual void SetListenSocketNotify(CHttpListenSocketNotify* notify) = 0;
  virtual unsigned char Start(const qd::strutf8& ip, unsigned short port) = 0;
  virtual void Stop() = 0;
  virtual unsigned char IsStarted() = 0;
  virtual unsigned short GetPort() = 0;
  virtual void SetRootDir(const qd::strutf8& dir) = 0;
  virtual void GetRootDir(qd::strutf8& dir) = 0;
  virtual void SetMaxConnections(unsigned int count) = 0;
  virtual unsigned int GetConnectionCount() = 0;
  virtual void SetTimeOut(int receive_ms) = 0;
  virtual void SetKeepAlive(unsigned char keep) = 0;
  virtual void SetGzip(unsigned char gzip) = 0;
  virtual unsigned char SendResponse(unsigned long long id, const qd::strutf8& head,
                                     const char* body, unsigned int len) = 0;
  virtual unsigned char SendFile(unsigned long long id, const qd::strutf8& head,
                                 const qd::strutf8& path, unsigned long long start) = 0;
  virtual unsigned char CloseRequest(unsigned long long id) = 0;
  virtual unsigned char GetPeerAddress(unsigned long long id, qd::strutf8& ip,
                                       unsigned short& port) = 0;
  virtual unsigned long long GetBytesSent(unsigned long long id) = 0;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_SERVER_H
