// CQDCombineTCPSocket: the framed socket over an embedded stream socket.
#ifndef QUENDAL_NET_COMBINE_TCP_SOCKET_H
#define QUENDAL_NET_COMBINE_TCP_SOCKET_H

#include <atomic>

#include "core/alive_check.h"
#include "net/send_queue.h"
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
  int Detach() override;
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
  unsigned char SelectEvent(int events, unsigned char remove) override;
  unsigned char Close() override;
  unsigned char SetBatchMode(unsigned char on, unsigned int read_ahead,
                             unsigned int send_limit) override;
  int DetachWithUnread(unsigned char** unread, unsigned int* unread_len) override;

 private:
  // Inner stream socket's notifications.
  void OnRecv(CQDITCPSocket* socket) override;
  void OnSend(CQDITCPSocket* socket) override;
  void OnClose(CQDITCPSocket* socket) override;

  // Makes the receive buffer when there is none; false (logged, the
  // connection closed and the sink told) when memory runs out.
  bool MakeRecvBuf();
  // Replaces the receive buffer by one that holds a packet of `total` bytes
  // (with some slack), keeping the `keep_len` bytes at `keep` (which may lie
  // in the old buffer) at its start; false as MakeRecvBuf.
  bool GrowRecvBuf(unsigned int total, const unsigned char* keep, unsigned int keep_len);
  // One step of one packet per readable event (the default mode).
  void OnRecvPacketwise();
  // One read per readable event, every complete packet delivered (batched).
  void OnRecvBatched();
  // Delivers the complete packets from `next` up to `last` (`total` is the
  // first one's total length, 0 while not yet known); returns where the
  // bytes not delivered begin and the total of their packet (0 when its
  // head is incomplete). A null `next` when the delivery stopped: the sink
  // deleted the socket or ended its stream, or a head was refused (the
  // connection closed and the sink told); nothing of the socket may be
  // touched then.
  struct Delivered {
    const unsigned char* next;
    unsigned int total;
  };
  Delivered DeliverPackets(const unsigned char* next, const unsigned char* last,
                           unsigned int total);
  // Keeps the `tail` bytes at `view + begin` (the start of a packet whose
  // total length is `total`, 0 while its head is incomplete) for the next
  // event. False when it closed the connection (the socket may be gone).
  bool KeepTail(const unsigned char* view, unsigned int begin, unsigned int tail,
                unsigned int total);
  // The packet's total length from its complete head, after the checks that
  // refuse it (logged); false when refused.
  bool PacketTotal(const unsigned char* head, unsigned int* total);
  // Logs why a packet's head was refused.
  void RefusePacket(bool told, unsigned int total) const;
  // Send's ways past its common case, and its refusal of a packet whose
  // length the function disagrees with (logged).
  unsigned int SendBatched(const void* data, unsigned int len);
  // Send past its call-free common case (kept out of line, so that the
  // common case needs no stack frame).
  __attribute__((noinline)) unsigned int SendFramed(const unsigned char* p, unsigned int len);
  unsigned int SendPacketwise(const void* data, unsigned int len);
  unsigned int RefuseSend(unsigned int len);
  // One gathered send of the queue's first bytes (lock held).
  void FlushQueue();
  // During a batched delivery of the thread's read-ahead buffer, with
  // nothing taken by reference yet: takes `len` bytes at `data` to be sent
  // by reference, after what the queue holds, when they lie in that buffer;
  // false when it took nothing. (Send takes the bytes right behind them.)
  bool ReferViewBytes(const unsigned char* data, unsigned int len);
  void DropRef();
  // Copies the bytes taken by reference to the queue; false (nothing
  // changed, logged) when memory runs out.
  bool TakeRefIntoQueue();
  // At the end of the delivery: sends the bytes taken by reference, right
  // behind what the queue holds (in one gathered send), and queues what the
  // system does not take.
  void SendRef();
  // Bytes taken for sending and not yet given to the system (batched mode).
  size_t UnsentBytes() const;
  // Nothing waits to be sent (lock held).
  bool SendQueueEmpty() const;
  // Bytes received from the system and not yet delivered.
  unsigned int PendingRecvBytes() const;
  // The stream ends or is replaced: what is half received or waits to be
  // sent in batched mode is dropped, and a delivery in progress stops.
  void EndStream();
  // A batched delivery in progress stops: it delivers nothing more and
  // touches nothing when the sink returns (the stream ended or was replaced
  // under it).
  void StopDelivery();
  // The event bits that keep reading and ask for a writable event.
  int ReadWriteEvents() const;
  // Closes the connection and tells the sink (after a bad head or a failed
  // allocation).
  void CloseAndNotify();
  // Calls `call` with the sink, or else the safe sink (referenced meanwhile).
  template <class Call>
  void Notify(Call call);
  // Out of line: the delivery loops keep their registers for the common case.
  __attribute__((noinline)) void NotifyRecv(const unsigned char* data, unsigned int len);
  void NotifySend();
  void NotifyClose();
  // Raises the system's buffer to `size` when it is smaller.
  void RaiseSendBuf(unsigned int size);
  void RaiseRecvBuf(unsigned int size);
  // Sends what the socket takes of the kept packet (lock held).
  void SendPending();
  // Asks for a writable event: at once on the loop's thread, otherwise by a
  // call posted to the socket's IO task (the loop is not locked).
  void ArmWritable();
  bool OnLoopThread();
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
  // Batched mode: its settings and the send queue (under the send lock).
  std::atomic<bool> m_bBatched;
  unsigned int m_uReadAhead;
  unsigned int m_uSendLimit;
  CQDSendQueue m_queue;
  // During a batched delivery: the bytes read and the first one not yet
  // delivered; Send leaves the writable request to the end of the delivery.
  const unsigned char* m_pView;
  const unsigned char* m_pViewNext;
  unsigned int m_uViewEnd;
  bool m_bInBatch;
  bool m_bFlushAfterBatch;
  // The delivery's bytes are the thread's read-ahead buffer, which stays
  // unchanged until the delivery's end; the bytes of it that Send took by
  // reference (see ReferViewBytes). They go after what was queued before
  // them, and before anything queued after.
  bool m_bViewIsScratch;
  const unsigned char* m_pSendRef;
  const unsigned char* m_pSendRefEnd;  // null when none are taken
  // Bytes more that may join them: up to the end of the buffer, within the
  // send limit.
  unsigned int m_uSendRefRoom;
  // The packet being delivered in batched mode (null otherwise, and once
  // the stream ended or the length function changed during the delivery):
  // framed by the length function already, so a Send of exactly these
  // bytes needs no second call of it. Only the plain variant's Send reads
  // it (the other's may run on any thread).
  const unsigned char* m_pDelivering;
  unsigned int m_uDeliveringLen;
  CQDTCPSocket m_socket;
  // Tells a delivery in progress that the sink deleted the socket or ended
  // its stream.
  CAliveFlag m_alive;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_COMBINE_TCP_SOCKET_H
