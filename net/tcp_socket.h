// CQDTCPSocket: the stream socket over a connected handle.
#ifndef QUENDAL_NET_TCP_SOCKET_H
#define QUENDAL_NET_TCP_SOCKET_H

#include "net/fe_socket.h"
#include "quendal/socket.h"

namespace halvik {
namespace av {

class CQDTCPSocket : public CQDFESocketSink, public CQDITCPSocket {
 public:
  CQDTCPSocket();
  ~CQDTCPSocket() override;

  void SetSink(CQDITCPSocketSink* sink) override { m_pSink = sink; }
  unsigned char Attach(int fd) override;
  int Detach() override;
  int GetSocket() override { return m_hSocket; }
  int Send(const char* data, unsigned int len) override;
  int Recv(char* buf, unsigned int size) override;
  unsigned int GetUnreadDataLen() override;
  unsigned char SetSendBufSize(int size) override;
  unsigned char GetSendBufSize(int* size) override;
  unsigned char SetRecvBufSize(int size) override;
  unsigned char GetRecvBufSize(int* size) override;
  unsigned char SetNoDelay(unsigned char on) override;
  unsigned char GetSockName(qd::strutf8* ip, unsigned short* port) override;
  unsigned char GetSockName(unsigned int* ip, unsigned short* port) override;
  unsigned char GetPeerName(qd::strutf8* ip, unsigned short* port) override;
  unsigned char GetPeerName(unsigned int* ip, unsigned short* port) override;
  unsigned char SelectEvent(int events, unsigned char remove) override;
  unsigned char Close() override;

  // For the framed socket built on this one:
  // One send of the adapter's handle without arming a writable event (the
  // caller arms it on the loop's thread). -1 without data or handle. Safe
  // from another thread while that thread holds the adapter's handle lock.
  int SendRaw(const char* data, unsigned int len);
  CQDFESocket& FESocket() { return m_fesocket; }

 protected:
  // The adapter's events; a socket that layers a protocol over the stream
  // (TLS) takes them over.
  void OnReadable() override;
  void OnWritable() override;
  void OnClosed() override;
  CQDITCPSocketSink* Sink() const { return m_pSink; }

 private:
  CQDFESocket m_fesocket;
  int m_hSocket;
  CQDITCPSocketSink* m_pSink;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_TCP_SOCKET_H
