// The request channel over UDP (see bi_channel.h for what every channel
// does): each request is one datagram to the peer given to Connect.
//
// Connect makes a socket with QDCreateUDPSocket (so it follows the global
// proxy setting), bound to any local address and port; OnConnect(1) tells
// that it is bound. Requests queued before the first bind wait for it. The
// pending requests are checked, and those due sent, on every new request,
// when the socket is bound and once a second; every due request is handled
// in each check, and a send that fails still costs its try. A check looks
// only at requests that may be due: a new request that nothing older waits
// before goes out alone, and a tick that finds nothing due costs next to
// nothing. Datagrams from any other address or port than the peer's are
// dropped.
//
// When a datagram cannot be sent because the socket or the route broke
// (ENETUNREACH, EHOSTUNREACH, EBADF, ENOTSOCK or EPROTOTYPE), the channel
// recreates its socket, at most once a second, tells the sink OnConnect with
// the outcome and, on success, sends that request again at once, as many
// times in a row as it has tries left.
//
// Threads: as bi_channel.h; the timer runs on the IO task that bound the
// socket.
#ifndef QUENDAL_BI_UDP_CHANNEL_H
#define QUENDAL_BI_UDP_CHANNEL_H

#include "quendal/bi_channel.h"
#include "quendal/export.h"
#include "quendal/lock.h"
#include "quendal/socket.h"
#include "quendal/timer.h"

namespace halvik {
namespace av {

namespace channelinternal {
class DueBounds;
}

class QD_EXPORT CBIUDPChannel : public CBIIChannel, public CQDIUDPSocketSink, public CQDTimer {
 public:
  // Creates a channel with one reference in *channel. False, with *channel
  // null, when channel is null or memory runs out. Any thread.
  static bool CreateInstance(CBIIChannel** channel);

  void SetSink(CBIIChannelSink* sink) override;
  void Connect(unsigned int ip, unsigned short port) override;
  unsigned char SendData(unsigned char* data, unsigned int len, unsigned int& cookie,
                         unsigned int tries, unsigned int timeout_ms, unsigned char notify,
                         qdstl::list<qd::strutf8>* extra) override;
  unsigned char CancelSend(unsigned int cookie) override;
  void ForceAllTimeOut(int reason) override;
  int NativeSocket() override;

  // Socket and timer notifications (IO task only; not for callers).
  void OnBind(unsigned char success, unsigned int ip, unsigned short port,
              CQDIUDPSocket* socket) override;
  void OnRecv(const unsigned char* data, unsigned int len, unsigned int ip, unsigned short port,
              CQDIUDPSocket* socket) override;
  void OnTimer(unsigned int id) override;

 protected:
  // Frees every pending request without notifying, deletes the socket,
  // releases the sink. Reached through Release only.
  ~CBIUDPChannel() override;

 private:
  CBIUDPChannel();
  CBIUDPChannel(const CBIUDPChannel&) = delete;
  CBIUDPChannel& operator=(const CBIUDPChannel&) = delete;

  // Sends what is due and drops what ran out of tries (see above).
  void CheckData();
  // Recreates the socket after `rec` failed with `result` (under the lock);
  // *outcome becomes 1 or 0 when a recreation was tried.
  void Rebind(tagsenddata* rec, int result, int* outcome);
  // Frees every request under the lock, without notifying.
  void ClearAllSendData();
  void NotifyConnect(unsigned char success);

  unsigned int m_uPeerIP;                  // network order
  unsigned short m_wPeerPort;              // host order
  unsigned int m_uLastCookie;              // IO task
  unsigned long long m_ullLastRebindTime;  // qd_gettickcount of the last recreation
  CBIIChannelSink* m_pSink;                // one reference held; guarded by m_pDue's sink lock
  CQDLock m_lock;                          // guards the request table in m_pDue
  CMapCookie2SendData m_mapSendData;       // not used: the requests live in m_pDue
  // Owned, internal: the request table with its intake and the bounds of
  // the checks, the sink lock and the liveness flag.
  channelinternal::DueBounds* m_pDue;
  unsigned char m_bBinding;    // 1 until the first OnBind: requests wait
  CQDIUDPSocket* m_pSocket;    // owned; null when none
  unsigned char m_bRebinding;  // a recreated socket has not carried a datagram yet
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_UDP_CHANNEL_H
