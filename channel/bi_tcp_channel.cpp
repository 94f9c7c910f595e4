/*
 * Carries framed packets to one peer over TCP and repeats queued requests while they have tries
 * left. Connect starts an attempt on a connect socket, and OnConnected moves its descriptor into a
 * framed socket that handles the traffic from then on. SendData only queues a request and asks for
 * a write event; that event brings OnSend, which walks the due requests under m_lock. The timer
 * asks again once a retry falls due. Packets, connection results, closes and timeouts are passed
 * on to the sink.
 */
#include "quendal/bi_tcp_channel.h"

#include <new>
#include <vector>

#include "channel/channel_requests.h"
#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

using channelinternal::SelfRef;

namespace {
const char kTag[] = "tcpchannel";
const unsigned int kConnectTimeoutMs = 5000;
const unsigned int kTimerPeriodMs = 1000;
const unsigned int kTimerId = 0;
const int kSendEvents = QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE;
// The framed socket runs batched (the channel never detaches it): replies
// that arrive together are delivered in one event, and the requests of one
// sending pass leave in one gathered send. At most this many bytes wait in
// its queue; a request refused beyond it waits for the next pass, as a
// request refused by a kept packet does.
const unsigned int kSendQueueLimit = 1u << 20;
}  // namespace

bool CBITCPChannel::CreateInstance(CBIIChannel** channel, CBIITCPChannel** tcp) {
  if (!channel) return false;
  CBITCPChannel* c = new (std::nothrow) CBITCPChannel();
  // The constructor cannot return an error, so a null m_pDue is the sign that its allocation
  // failed. Such an object is given up here, because the queueing and sending code uses m_pDue
  // without a check.
  if (c && !c->m_pDue) {
    c->Release();
    c = nullptr;
  }
  *channel = c;
  // Both pointers name the same object and no extra reference is taken for the second one.
  if (tcp) *tcp = c;
  return c != nullptr;
}

unsigned char CBITCPChannel::GetPacketLengthBE16(const unsigned char* head, unsigned int len,
                                                 unsigned int* total) {
  if (!total) return 0;
  *total = 0;
  // Two bytes are needed to know the length; with fewer, the total stays 0 and the call reports
  // failure. The bytes 0x01 0x2C give 256 + 44 = 300.
  if (!head || len < 2) return 0;
  *total = (static_cast<unsigned int>(head[0]) << 8) | head[1];
  return 1;
}

CBITCPChannel::CBITCPChannel()
    : CQDTimer(1, nullptr),
      m_hNativeSocket(-1),
      m_uPeerIP(0),
      m_wPeerPort(0),
      m_uLastCookie(0),
      m_pSink(nullptr),
      m_pDue(new (std::nothrow) channelinternal::DueBounds()),
      m_pCnnSocket(nullptr),
      m_pCombineSocket(nullptr),
      m_pGetPacketLen(&CBITCPChannel::GetPacketLengthBE16),
      m_uMaxPacketLen(5120),
      m_uHeadLen(2) {}

CBITCPChannel::~CBITCPChannel() {
  // No timer call may run into the parts destroyed below.
  m_pReal->DetachOwner();
  ClearAllSendData();
  if (m_pCnnSocket) {
    // With the sink cleared first, the socket has no way to report into this half-destroyed object
    // while it is deleted.
    m_pCnnSocket->SetSink(nullptr);
    delete m_pCnnSocket;
  }
  if (m_pCombineSocket) {
    m_pCombineSocket->SetSink(nullptr);
    delete m_pCombineSocket;
  }
  if (m_pSink) m_pSink->Release();
  delete m_pDue;
}

void CBITCPChannel::SetSink(CBIIChannelSink* sink) {
  channelinternal::ReplaceSink(m_lock, &m_pSink, sink);
}

void CBITCPChannel::NotifyConnect(unsigned char success) {
  channelinternal::NotifyConnect(m_lock, m_pSink, success);
}

void CBITCPChannel::Connect(unsigned int ip, unsigned short port) {
  // The sink may drop its reference to the channel from inside a notification; the hold keeps the
  // object alive until this method returns.
  SelfRef hold(this);
  if (ip == 0 || port == 0) {
    NotifyConnect(0);
    return;
  }
  m_uPeerIP = ip;
  m_wPeerPort = port;
  // Only the sockets are replaced. Requests already in m_mapSendData stay queued and go out over
  // the new connection.
  delete m_pCombineSocket;
  m_pCombineSocket = nullptr;
  delete m_pCnnSocket;
  m_pCnnSocket = QDCreateCnnTCPSocket();
  // The local copy lets the code after the Connect call tell whether m_pCnnSocket is still this
  // attempt.
  CQDITCPCnnSocket* cnn = m_pCnnSocket;
  if (!cnn) {
    NotifyConnect(0);
    return;
  }
  cnn->SetSink(this);
  char host[channelinternal::kIpTextSize];
  channelinternal::IpToText(ip, host);
  if (cnn->Connect(host, port, kConnectTimeoutMs)) {
    qdsyslog(3, kTag, __LINE__, "tcp connect %s:%d", host, port);
    return;
  }
  // A report made during the call may already have replaced the attempt.
  if (m_pCnnSocket == cnn) {
    delete cnn;
    m_pCnnSocket = nullptr;
  }
  NotifyConnect(0);
}

void CBITCPChannel::OnConnected(unsigned char success, CQDITCPCnnSocket* socket,
                                unsigned char error) {
  (void)error;
  qdsyslog(3, kTag, __LINE__, "CBITCPChannel::OnConnect [%d]", success);
  SelfRef hold(this);
  if (socket != m_pCnnSocket) return;  // an attempt already given up
  // The failed socket stays in m_pCnnSocket; the next Connect or the destructor deletes it.
  if (!success) {
    NotifyConnect(0);
    return;
  }
  // The descriptor is taken out before the connect socket is deleted and belongs to this method
  // until Attach, which is why the failure path below closes it by hand.
  int fd = socket->Detach();
  delete m_pCnnSocket;  // inside its own report: it is not touched again
  m_pCnnSocket = nullptr;
  if (fd == -1) {
    NotifyConnect(0);
    return;
  }
  delete m_pCombineSocket;
  m_pCombineSocket = QDCreateCombineTCPSocket();
  if (!m_pCombineSocket) {
    qdsocket_close(fd);
    NotifyConnect(0);
    return;
  }
  m_pCombineSocket->SetSink(this);
  // Framing and batching are set before Attach, so they are in place before the first byte is
  // read.
  if (!m_pCombineSocket->SetPacketLenFun(m_uHeadLen, m_pGetPacketLen, m_uMaxPacketLen))
    qdsyslog(1, kTag, __LINE__, "packet settings refused: head[%u] max[%u]", m_uHeadLen,
             m_uMaxPacketLen);
  m_pCombineSocket->SetBatchMode(1, 0, kSendQueueLimit);
  m_pCombineSocket->Attach(fd);
  // Asking for write events as well brings OnSend, which sends what was queued before the
  // connection was up.
  m_pCombineSocket->SelectEvent(kSendEvents, 0);
  m_hNativeSocket = fd;
  // TakeSink returns a reference that is released after the call, so the sink survives being
  // replaced while it is being told.
  CBIIChannelSink* sink = channelinternal::TakeSink(m_lock, m_pSink);
  if (!sink) return;
  qd::strutf8 peer;
  unsigned short peer_port = 0;
  m_pCombineSocket->GetPeerName(&peer, &peer_port);
  qdsyslog(4, kTag, __LINE__, "Notify OnConnect Success [%s:%d]!", peer.c_str(), peer_port);
  sink->OnConnect(1);
  sink->Release();
}

unsigned char CBITCPChannel::SendData(unsigned char* data, unsigned int len, unsigned int& cookie,
                                      unsigned int tries, unsigned int timeout_ms,
                                      unsigned char notify, qdstl::list<qd::strutf8>* extra) {
  (void)extra;
  // The request is stored whether or not a connection exists; without a socket AskToSend does
  // nothing and the request waits.
  if (!channelinternal::AddRequest(m_lock, m_mapSendData, m_pDue, &m_uLastCookie, data, len, tries,
                                   timeout_ms, notify, &cookie))
    return 0;
  AskToSend();
  SetTimer(kTimerPeriodMs, kTimerId, 0);
  return 1;
}

unsigned char CBITCPChannel::CancelSend(unsigned int cookie) {
  return channelinternal::CancelRequest(m_lock, m_mapSendData, cookie);
}

void CBITCPChannel::AskToSend() {
  if (m_pCombineSocket) m_pCombineSocket->SelectEvent(kSendEvents, 0);
}

void CBITCPChannel::OnSend(CQDICombineTCPSocket* socket) {
  (void)socket;
  SelfRef hold(this);
  std::vector<unsigned int> timed_out;
  bool remain = false;
  {
    // The lock covers the whole walk, since SendData and CancelSend change the same table. Cookies
    // to report are collected and handed out after it is released.
    CQDAutolock guard(m_lock);
    unsigned int now = channelinternal::NowSeconds();
    // Only what may be due: the same requests, in the same order, as the
    // whole table.
    CMapCookie2SendData::iterator it = m_pDue->First(m_mapSendData, now);
    while (it != m_mapSendData.end()) {
      tagsenddata* rec = it->second;
      // Not due yet: its time is still passed to m_pDue, so that a later First does not overlook
      // it.
      if (rec->nexttime > now) {
        m_pDue->Kept(rec->nexttime);
        ++it;
        continue;
      }
      // Expiry is checked before sending, so the last try also gets its full waiting time. With
      // tries = 2 a request is sent in two due passes and removed in the third; the sink hears of
      // it only if notify is set.
      if (rec->tries == 0) {
        if (rec->notify) {
          qdsyslog(3, kTag, __LINE__, "TimeOut,TryCount[%u] Next Time[%u]", 0u, rec->nexttime);
          timed_out.push_back(it->first);
        }
        // The iterator moves on before the erase, which would invalidate it.
        CMapCookie2SendData::iterator gone = it++;
        m_mapSendData.erase(gone);
        channelinternal::FreeRequest(rec);
        continue;
      }
      unsigned int sent = m_pCombineSocket ? m_pCombineSocket->Send(rec->data, rec->length) : 0;
      // The try is counted and the next time set whatever Send returned.
      --rec->tries;
      rec->nexttime = channelinternal::NextTime(rec->timeout);
      m_pDue->Kept(rec->nexttime);
      ++it;
      if (sent == 0) break;  // no room (or refused): the rest waits for the next pass
    }
    // After a break the iterator stands on the first request not looked at; otherwise it is the
    // end of the table.
    m_pDue->Ended(m_mapSendData, it);
    remain = !m_mapSendData.empty();
  }
  if (remain) AskToSend();
  channelinternal::NotifyTimeOuts(m_lock, m_pSink, timed_out, 0);
}

void CBITCPChannel::OnRecv(const unsigned char* data, unsigned int len,
                           CQDICombineTCPSocket* socket) {
  (void)socket;
  SelfRef hold(this);
  channelinternal::NotifyRecv(m_lock, m_pSink, data, len);
}

void CBITCPChannel::OnClose(CQDICombineTCPSocket* socket) {
  (void)socket;
  // The close is only passed on: the socket object and the queued requests are left as they are.
  qdsyslog(3, kTag, __LINE__, "OnClose...");
  SelfRef hold(this);
  CBIIChannelSink* sink = channelinternal::TakeSink(m_lock, m_pSink);
  if (!sink) return;
  sink->OnClose();
  sink->Release();
}

unsigned char CBITCPChannel::IsHaveDataToSend() {
  return channelinternal::AnyRequestDue(m_lock, m_mapSendData, channelinternal::NowSeconds()) ? 1
                                                                                              : 0;
}

void CBITCPChannel::OnTimer(unsigned int id) {
  (void)id;
  // Checking for due requests first avoids asking for a write event each second while everything
  // is still waiting.
  if (m_pCombineSocket && IsHaveDataToSend()) AskToSend();
}

void CBITCPChannel::ForceAllTimeOut(int reason) {
  SelfRef hold(this);
  std::vector<unsigned int> notified;
  // Reason 255 drops the requests silently: no list is filled, so there is nothing to report
  // below.
  channelinternal::DropAllRequests(m_lock, m_mapSendData, reason == 255 ? nullptr : &notified);
  channelinternal::NotifyTimeOuts(m_lock, m_pSink, notified, reason);
  if (m_pCombineSocket) {
    delete m_pCombineSocket;
    m_pCombineSocket = nullptr;
  }
}

int CBITCPChannel::NativeSocket() {
  return m_hNativeSocket;
}

// This and the two settings below are read only in OnConnected, so a change takes effect with the
// next connection. A null function restores the two-byte default.
void CBITCPChannel::SetGetPacketLength(QDGetPacketLenFun fun) {
  m_pGetPacketLen = fun ? fun : &CBITCPChannel::GetPacketLengthBE16;
}

void CBITCPChannel::SetMaxPacketLength(unsigned int len) {
  m_uMaxPacketLen = len;
}

void CBITCPChannel::SetHeadLength(unsigned int len) {
  m_uHeadLen = len;
}

void CBITCPChannel::ClearAllSendData() {
  channelinternal::DropAllRequests(m_lock, m_mapSendData, nullptr);
}

}  // namespace av
}  // namespace halvik
