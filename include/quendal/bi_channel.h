// Request channels: the interface that the TCP channel (bi_tcp_channel.h) and
// the UDP channel (bi_udp_channel.h) share, and the sink it reports to.
//
// A channel carries request packets to one server and hands every packet
// that comes back to its sink. Each request gets a cookie, a number of tries
// and a time-out: the channel sends it, sends it again each time the time-out
// passes, and when the tries are used up drops it and, when asked to, tells
// the sink through OnTimeOut. The channel does not pair replies with
// requests: the caller recognises a reply and withdraws its request with
// CancelSend(cookie).
//
// Resend times are kept in whole seconds of the monotonic clock: a request
// with a time-out of T ms is due again once ⌊T / 1000⌋ seconds of that clock
// have begun since it was sent, so the actual gap lies between
// ⌊T / 1000⌋ - 1 and ⌊T / 1000⌋ seconds plus the time until the next check.
// Changing the system time changes nothing.
//
// A pending request costs the channel some 50 bytes beside its packet; the
// channel gives that memory back once no request is left.
//
// Ownership: channels and sinks are reference counted (construction gives
// one reference; Release deletes at zero). A channel holds one reference on
// its sink while it is set, and one more during each call to it, so a sink
// may release the channel, or replace the sink, inside a callback.
//
// Threads: a channel's sockets belong to the IO task (task_io.h) that runs
// Connect; Connect, SendData, ForceAllTimeOut and the release of the last
// reference belong there too, and every sink call comes on that task.
// CancelSend and SetSink may be called from any thread.
#ifndef QUENDAL_BI_CHANNEL_H
#define QUENDAL_BI_CHANNEL_H

#include "quendal/export.h"
#include "quendal/list.h"
#include "quendal/map.h"
#include "quendal/refcount.h"
#include "quendal/strutf8.h"

namespace halvik {
namespace av {

// The pending requests of a channel by cookie (ascending cookie order). The
// channel owns every record it holds and its data block.
typedef qdstl::map<unsigned int, tagsenddata*> CMapCookie2SendData;

// What a channel tells its user. Every call comes on the channel's IO task.
// Slots after the five of CRefCount: OnConnect, OnRecv, OnTimeOut, OnClose.
class QD_EXPORT CBIIChannelSink : public CRefCountSafe {
 public:
  // The outcome of Connect (or of a UDP socket's recreation): 1 connected
  // (TCP) or bound (UDP), 0 failed.
  virtual void OnConnect(unsigned char success) = 0;
  // One received packet or datagram; `data` is valid only during the call.
  virtual void OnRecv(const unsigned char* data, unsigned int len) = 0;
  // A request left the channel without being cancelled: reason 0 when its
  // tries ran out, else the reason given to ForceAllTimeOut. Only requests
  // created with notify set are reported.
  virtual void OnTimeOut(unsigned int cookie, int reason) = 0;
  // The TCP connection closed (by the peer or an error). Pending requests
  // stay queued for the next connection.
  virtual void OnClose() = 0;
};

// A request channel. Slots after the five of CRefCount: SetSink, Connect,
// SendData, CancelSend, ForceAllTimeOut, NativeSocket.
class QD_EXPORT CBIIChannel : public CRefCountSafe {
 public:
  // Sets the sink (null allowed): references the new one, releases the old.
  virtual void SetSink(CBIIChannelSink* sink) = 0;

  // Connects (TCP) or binds a socket for (UDP) the peer at ip (IPv4, network
  // order) and port (host order), dropping any earlier connection or socket.
  // The outcome reaches the sink's OnConnect, possibly during this call: 0
  // at once for ip or port 0 or when no socket can be made. Pending requests
  // stay queued and go out over the new connection when due.
  virtual void Connect(unsigned int ip, unsigned short port) = 0;

  // Queues one request. `data` must be a malloc'ed block holding one whole
  // packet of `len` bytes; on success the channel owns it and frees it when
  // the request leaves. `cookie` receives the request's number (1 for the
  // first request of a channel, then counting up, wrapping at 32 bits).
  // `tries` is how many times it is sent at most, `timeout_ms` the interval
  // between sends; with `notify` set its leaving unanswered is reported by
  // OnTimeOut. `extra` is not read. Returns 1 when queued; 0 for null data,
  // length 0 or no memory, and then the block stays the caller's and no
  // cookie is given.
  virtual unsigned char SendData(unsigned char* data, unsigned int len, unsigned int& cookie,
                                 unsigned int tries, unsigned int timeout_ms, unsigned char notify,
                                 qdstl::list<qd::strutf8>* extra) = 0;

  // Withdraws the request with that cookie and frees it, without notifying.
  // 1 when it was pending, 0 otherwise. Any thread.
  virtual unsigned char CancelSend(unsigned int cookie) = 0;

  // Drops every pending request, then reports each that was created with
  // notify set through OnTimeOut(cookie, reason), in cookie order; reason
  // 255 drops them all without a word. Then closes the connection (TCP) or
  // the socket (UDP); Connect starts again.
  virtual void ForceAllTimeOut(int reason) = 0;

  // The handle of the channel's socket (TCP: of the last connection), -1
  // when there is none.
  virtual int NativeSocket() = 0;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_CHANNEL_H
