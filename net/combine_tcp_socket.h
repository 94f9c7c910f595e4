// CQDCombineTCPSocket: the framed socket over an embedded stream socket.
#ifndef QUENDAL_NET_COMBINE_TCP_SOCKET_H
#define QUENDAL_NET_COMBINE_TCP_SOCKET_H

#include <atomic>

#include "net/tcp_socket.h"
#include "quendal/combine_socket.h"
#include "quendal/lock.h"
#include "quendal/scope_call.h"

namespace halvik {
namespace av {

class CQDCombineTCPSocket : public CQDICombineTCPSocket, public CQDITCPSocketSink {
 public:
  explicit CQDCombineTCPSocket(bool with_send_lock);
  ~CQDCombineTCPSocket() override;
  // The multi-thread variant's lock and holder were made.
  bool HasThreadParts() const { return m_pSendLock && m_pHolder; }

  void SetSink(CQDICombineTCPSocketSink* sink) override { m_pSink = sink; }
  void SetSinkSafe(CQDICombineTCPSocketSinkSafe* sink) override;
  unsigned char SetPacketLenFun(unsigned int head_len, QDGetPacketLenFun fun,
                                unsigned int initial_size) override;
  void Attach(int fd) override;
  int Detach() override { return m_socket.Detach(); }
  unsigned int Send(const void* data, unsigned int len) override;
  unsigned int GetUnreadDataLen() override { return m_socket.GetUnreadDataLen(); }
  unsigned char SetSendBufSize(int size) override { return m_socket.SetSendBufSize(size); }
  unsigned char SetRecvBufSize(int size) override { return m_socket.SetRecvBufSize(size); }
  unsigned char SetNoDelay(unsigned char on) override { return m_socket.SetNoDelay(on); }
  unsigned char GetSockName(qd::strutf8* ip, unsigned short* port) override {
    return m_socket.GetSockName(ip, port);
  }
  unsigned char GetSockName(unsigned int* ip, unsigned short* port) override {
    return m_socket.GetSockName(ip, port);
  }
  unsigned char GetPeerName(qd::strutf8* ip, unsigned short* port) override {
    return m_socket.GetPeerName(ip, port);
  }
  unsigned char GetPeerName(unsigned int* ip, unsigned short* port) override {
    return m_socket.GetPeerName(ip, port);
  }
  unsigned char SelectEvent(int events, unsigned char remove) override {
    return m_socket.SelectEvent(events, remove);
  }
  unsigned char Close() override { return m_socket.Close(); }

 private:
  // Inner stream socket's notifications.
  void OnRecv(CQDITCPSocket* socket) override;
  void OnSend(CQDITCPSocket* socket) override;
  void OnClose(CQDITCPSocket* socket) override;

  // Closes the connection and tells the sink (after a bad head or a failed
  // allocation).
  void CloseAndNotify();
  void NotifyRecv(const unsigned char* data, unsigned int len);
  void NotifyClose();
  // Raises the system's buffer to `size` when it is smaller.
  void RaiseSendBuf(unsigned int size);
  void RaiseRecvBuf(unsigned int size);
  // Sends what the socket takes of the kept packet (lock held).
  void SendPending();
  // Asks for a writable event: at once on the loop's thread, otherwise by a
  // call posted to the socket's IO task (the loop is not locked).
  void ArmWritable();
  int Rearm(CRefCount* unused);

  QDGetPacketLenFun m_pgetpklenfun;
  CQDICombineTCPSocketSink* m_pSink;
  CQDICombineTCPSocketSinkSafe* m_pSinkSafe;
  unsigned int m_uMaxSendPacketSize;
  unsigned int m_uMaxRecvPacketSize;
  unsigned int m_uPacketHeadLen;
  unsigned char* m_pRecvBuf;
  unsigned int m_uRecvPos;
  unsigned int m_uRecvPacketTotalLen;
  CQDLock* m_pSendLock;
  unsigned char* m_pSendBuf;
  unsigned int m_uSendPending;
  unsigned int m_uSendOffset;
  // Multi-thread variant: tells posted re-arms whether the socket still
  // lives, and whether one is queued already.
  CScopeHolder<CQDCombineTCPSocket>* m_pHolder;
  std::atomic<bool> m_bRearmQueued;
  CQDTCPSocket m_socket;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_COMBINE_TCP_SOCKET_H
