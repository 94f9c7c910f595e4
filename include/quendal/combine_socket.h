// The framed TCP socket: turns a connected TCP stream into whole packets.
//
// Each packet starts with a fixed-length head; a caller-supplied packet-length
// function reads the head and gives the packet's total length (head
// included). Each complete packet goes to the sink in one call. On the send
// side the socket takes whole packets, sends what the system takes and keeps
// the unsent rest of at most one packet until the socket is writable again;
// a further packet is refused (Send returns 0) until then.
//
// Threads: like every socket (socket.h), created, used and deleted on one IO
// task's thread; all receive processing and sink calls run there. A sink may
// delete the socket inside a sink call. The _MutilThread variant also holds a
// lock around its send queue and its handle, so that Send may be called from
// any thread while the IO task runs: the packet is sent (or kept) on the
// calling thread with the same results, and the request for the writable
// event that leads to OnSend is posted to the socket's IO task (the
// readiness loop is touched only there). Every other operation, and the
// deletion, stay on the IO task's thread.
//
// Batched mode (SetBatchMode, off by default) is for high packet rates: one
// read per readable event delivers every complete packet that read brought,
// and sends leave together in one gathered write per pass of the loop.
//
// Ownership: the caller owns the socket and deletes it through the interface.
// A plain sink is never owned; a safe sink is referenced while it is set.
#ifndef QUENDAL_COMBINE_SOCKET_H
#define QUENDAL_COMBINE_SOCKET_H

#include "quendal/export.h"
#include "quendal/refcount.h"
#include "quendal/socket.h"
#include "quendal/strutf8.h"

// Packets must be shorter than this: a total length of 1048576 or more is
// refused on both sides.
#define MAX_PACKET_LEN 0x100000

namespace halvik {
namespace av {

// Gives the total length of the packet whose first `len` bytes are at `data`:
// on receipt called with the complete head, on sending with the whole packet
// (and must then give exactly `len`). Returns 1 on success, 0 for bytes that
// are no valid packet.
typedef unsigned char (*QDGetPacketLenFun)(const unsigned char* data, unsigned int len,
                                           unsigned int* total);

class CQDICombineTCPSocket;

class QD_EXPORT CQDICombineTCPSocketSink {
 public:
  CQDICombineTCPSocketSink() {}
  CQDICombineTCPSocketSink(const CQDICombineTCPSocketSink&) {}
  CQDICombineTCPSocketSink& operator=(const CQDICombineTCPSocketSink&) { return *this; }
  virtual ~CQDICombineTCPSocketSink() {}

  // One complete packet; `data` lives in the socket's buffer and is valid
  // only during the call.
  virtual void OnRecv(const unsigned char* data, unsigned int len,
                      CQDICombineTCPSocket* socket) = 0;
  // The send queue is empty and the socket can take more.
  virtual void OnSend(CQDICombineTCPSocket* socket) = 0;
  // The connection is closed (by the peer, an error or a bad packet head).
  virtual void OnClose(CQDICombineTCPSocket* socket) = 0;
};

// The same three notifications on a thread-safe counted object; the socket
// holds a reference while it is set and one more during each call. Used only
// when no plain sink is set.
class QD_EXPORT CQDICombineTCPSocketSinkSafe : public CRefCountSafe {
 public:
  virtual void OnRecv(const unsigned char* data, unsigned int len,
                      CQDICombineTCPSocket* socket) = 0;
  virtual void OnSend(CQDICombineTCPSocket* socket) = 0;
  virtual void OnClose(CQDICombineTCPSocket* socket) = 0;
};

class QD_EXPORT CQDICombineTCPSocket {
 public:
  CQDICombineTCPSocket() {}
  CQDICombineTCPSocket(const CQDICombineTCPSocket&) {}
  CQDICombineTCPSocket& operator=(const CQDICombineTCPSocket&) { return *this; }
  // Frees the buffers, unregisters and closes the handle, releases the safe sink.
  virtual ~CQDICombineTCPSocket() {}

  virtual void SetSink(CQDICombineTCPSocketSink* sink) = 0;
  // References the new safe sink, then releases the old one.
  virtual void SetSinkSafe(CQDICombineTCPSocketSinkSafe* sink) = 0;
  // Head length, length function and initial buffer size. 0 (nothing
  // changed) for head length 0, a null function or a size below the head
  // length; else 1.
  virtual unsigned char SetPacketLenFun(unsigned int head_len, QDGetPacketLenFun fun,
                                        unsigned int initial_size) = 0;
  // Takes over a connected handle and raises the socket buffers to the
  // packet sizes. A packet half received or half sent on an earlier handle is
  // dropped: the new stream starts at a packet boundary. Usual order:
  // SetSink, SetPacketLenFun, Attach, SelectEvent(6, 0).
  virtual void Attach(int fd) = 0;
  // Unregisters and hands the handle over open; -1 when there is none (and
  // in batched mode while bytes are pending, see SetBatchMode).
  virtual int Detach() = 0;
  // Sends one whole packet. Returns `len` when it was sent or kept (the
  // unsent rest goes out on the next writable events, then OnSend follows);
  // 0 when refused: the length function disagrees with `len`, `len` is
  // MAX_PACKET_LEN or more, or a kept packet is still pending (offer the
  // packet again after OnSend).
  virtual unsigned int Send(const void* data, unsigned int len) = 0;
  // Forwarded to the inner stream socket.
  virtual unsigned int GetUnreadDataLen() = 0;
  virtual unsigned char SetSendBufSize(int size) = 0;
  virtual unsigned char SetRecvBufSize(int size) = 0;
  virtual unsigned char SetNoDelay(unsigned char on) = 0;
  virtual unsigned char GetSockName(qd::strutf8* ip, unsigned short* port) = 0;
  virtual unsigned char GetSockName(unsigned int* ip, unsigned short* port) = 0;
  virtual unsigned char GetPeerName(qd::strutf8* ip, unsigned short* port) = 0;
  virtual unsigned char GetPeerName(unsigned int* ip, unsigned short* port) = 0;
  virtual unsigned char SelectEvent(int events, unsigned char remove) = 0;
  virtual unsigned char Close() = 0;

  // Switches batched mode on (1) or off (0). In batched mode:
  //  - each readable event makes one receive of up to `read_ahead` bytes
  //    (0: 65536; never less than the head length) and delivers every
  //    complete packet in it, in order, within that event; the partial tail
  //    waits for the next event. Each packet's head goes through the length
  //    function with the same checks and refusals (and the same close) as
  //    in the default mode. The read-ahead buffer is shared by the batched
  //    sockets of the thread; a socket holds only its partial tail.
  //    Closing, detaching, attaching or deleting the socket inside OnRecv
  //    stops the delivery at once; removing read interest does not (it
  //    stops further reads);
  //  - Send copies the packet to a queue and returns `len` (0 as in the
  //    default mode for a length the function disagrees with or of
  //    MAX_PACKET_LEN or more, and when memory runs out or the queue would
  //    hold more than `send_limit` bytes (0: no limit) even after a send of
  //    what it holds; offer the packet again after OnSend). The queue
  //    leaves in one gathered send per pass of the loop (at the end of a
  //    delivery for packets sent inside OnRecv, otherwise at the next
  //    writable event), of at most 256 KiB a pass; a Send on another
  //    thread (_MutilThread variant) sends at once what the system takes
  //    when nothing waits before it. OnSend follows once the queue is
  //    empty: at the end of the delivery when its gathered send took
  //    everything, otherwise at the writable event that finds the queue
  //    empty. Close and Attach drop what waits;
  //  - Detach refuses (returns -1, nothing changes, logged) while bytes are
  //    read ahead and not delivered or wait to be sent; DetachWithUnread
  //    hands the received ones over.
  // Returns 1; 0 (nothing changed) while bytes are half received or wait to
  // be sent (in either mode), or for a `read_ahead` above 16 MiB. Usually
  // set before Attach. IO task's thread.
  virtual unsigned char SetBatchMode(unsigned char on, unsigned int read_ahead,
                                     unsigned int send_limit) = 0;
  // Unregisters and hands the handle over open, with the bytes already
  // received from it that no OnRecv has seen (the read-ahead in batched
  // mode, the part of a packet in the default mode): `*unread` becomes a
  // block of `*unread_len` bytes that the caller frees with free(), or null
  // and 0 when there are none. Returns -1 (nothing changes, `*unread` null)
  // when there is no handle, bytes still wait to be sent (detach after
  // OnSend), an argument is null or memory runs out. IO task's thread.
  virtual int DetachWithUnread(unsigned char** unread, unsigned int* unread_len) = 0;
};

// A framed socket without send lock; null when memory runs out.
QD_EXPORT CQDICombineTCPSocket* QDCreateCombineTCPSocket();
// A framed socket whose Send may be called from any thread (see above); null
// when memory runs out.
QD_EXPORT CQDICombineTCPSocket* QDCreateCombineTCPSocket_MutilThread();

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_COMBINE_SOCKET_H
