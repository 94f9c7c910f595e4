// The request channel over a framed TCP connection (see bi_channel.h for
// what every channel does).
//
// Connect opens a connection through QDCreateCnnTCPSocket (so it follows the
// global proxy setting) with a time-out of 5000 ms and hands the connected
// handle to a framed socket (combine_socket.h) whose packets start with a
// head of 2 bytes holding the big-endian total length, head included, unless
// other packet settings are made before the connection. Every request must be
// one such whole packet; every packet received goes to the sink unchanged.
//
// Requests go out in cookie order. A new request goes at once when nothing
// older waits to be sent (inside the delivery of a reply it joins the
// gathered send at its end); requests queued before the connection, or
// while the socket's queue was full, go at the next writable event. A
// timer, started by the first pending request and stopped by the first
// tick that finds none, checks each second whether a request has come due
// again or has used up its tries, and only then asks for a writable event:
// while requests wait, the IO task sleeps (a request whose time-out is below
// a second, due again at once, goes again at each tick). A request that the
// framed socket refuses costs its try and ends the pass; the rest wait for
// the socket to take more. Time-outs are noticed only while a connection
// object exists (between a connection and the next ForceAllTimeOut); after
// the connection closed, requests wait for the next one.
//
// Threads: as bi_channel.h; the timer runs on the task that made the first
// SendData, which must be the channel's IO task.
#ifndef QUENDAL_BI_TCP_CHANNEL_H
#define QUENDAL_BI_TCP_CHANNEL_H

#include "quendal/bi_channel.h"
#include "quendal/combine_socket.h"
#include "quendal/export.h"
#include "quendal/lock.h"
#include "quendal/socket.h"
#include "quendal/timer.h"

namespace halvik {
namespace av {

namespace channelinternal {
class DueBounds;
}

// A channel over TCP. Slots after those of CBIIChannel: SetGetPacketLength,
// SetMaxPacketLength, SetHeadLength. Each setting is given to the framed
// socket of the next connection that succeeds.
class QD_EXPORT CBIITCPChannel : public CBIIChannel {
 public:
  // The function that reads a packet's total length from its head (null:
  // the default 2-byte big-endian total). It is called on the IO task.
  virtual void SetGetPacketLength(QDGetPacketLenFun fun) = 0;
  // The framed socket's initial packet size (5120 at first); larger packets
  // grow its buffers.
  virtual void SetMaxPacketLength(unsigned int len) = 0;
  // The head length that the length function reads (2 at first).
  virtual void SetHeadLength(unsigned int len) = 0;
};

class QD_EXPORT CBITCPChannel : public CBIITCPChannel,
                                public CQDICombineTCPSocketSink,
                                public CQDITCPCnnSocketSink,
                                public CQDTimer {
 public:
  // Creates a channel with one reference in *channel and, when tcp is not
  // null, the same object in *tcp (still one reference in all: release it
  // once). False, with *channel null, when channel is null or memory runs
  // out. Any thread.
  static bool CreateInstance(CBIIChannel** channel, CBIITCPChannel** tcp);

  // The default packet-length function: the first two bytes of `head` as a
  // big-endian 16-bit total length. Sets *total to 0 first; 0 when head or
  // total is null or len is below 2.
  static unsigned char GetPacketLengthBE16(const unsigned char* head, unsigned int len,
                                           unsigned int* total);

  void SetSink(CBIIChannelSink* sink) override;
  void Connect(unsigned int ip, unsigned short port) override;
  unsigned char SendData(unsigned char* data, unsigned int len, unsigned int& cookie,
                         unsigned int tries, unsigned int timeout_ms, unsigned char notify,
                         qdstl::list<qd::strutf8>* extra) override;
  unsigned char CancelSend(unsigned int cookie) override;
  void ForceAllTimeOut(int reason) override;
  int NativeSocket() override;

  void SetGetPacketLength(QDGetPacketLenFun fun) override;
  void SetMaxPacketLength(unsigned int len) override;
  void SetHeadLength(unsigned int len) override;

  // Socket and timer notifications (IO task only; not for callers).
  void OnConnected(unsigned char success, CQDITCPCnnSocket* socket, unsigned char error) override;
  void OnRecv(const unsigned char* data, unsigned int len, CQDICombineTCPSocket* socket) override;
  void OnSend(CQDICombineTCPSocket* socket) override;
  void OnClose(CQDICombineTCPSocket* socket) override;
  void OnTimer(unsigned int id) override;

 protected:
  // Frees every pending request without notifying, deletes the sockets,
  // releases the sink. Reached through Release only.
  ~CBITCPChannel() override;

 private:
  CBITCPChannel();
  CBITCPChannel(const CBITCPChannel&) = delete;
  CBITCPChannel& operator=(const CBITCPChannel&) = delete;

  // Whether a request is due now (looked up under the lock).
  unsigned char IsHaveDataToSend();
  // Frees every request under the lock, without notifying.
  void ClearAllSendData();
  // Asks the framed socket, when there is one, for its next writable event.
  void AskToSend();
  void NotifyConnect(unsigned char success);

  int m_hNativeSocket;                // handle of the last connection, -1 before
  unsigned int m_uPeerIP;             // network order
  unsigned short m_wPeerPort;         // host order
  unsigned int m_uLastCookie;         // IO task
  CBIIChannelSink* m_pSink;           // one reference held; guarded by m_pDue's sink lock
  CQDLock m_lock;                     // guards the request table in m_pDue
  CMapCookie2SendData m_mapSendData;  // not used: the requests live in m_pDue
  // Owned, internal: the request table with its intake and the bounds of
  // the passes, the sink lock, the timer's state and the liveness flag.
  channelinternal::DueBounds* m_pDue;
  CQDITCPCnnSocket* m_pCnnSocket;          // owned; null when no attempt runs
  CQDICombineTCPSocket* m_pCombineSocket;  // owned; null when not connected
  QDGetPacketLenFun m_pGetPacketLen;
  unsigned int m_uMaxPacketLen;
  unsigned int m_uHeadLen;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_TCP_CHANNEL_H
