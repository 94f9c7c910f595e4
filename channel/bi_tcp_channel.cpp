#include "quendal/bi_tcp_channel.h"

#include <stdint.h>

#include <new>
#include <vector>

#include "channel/channel_requests.h"
#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

using channelinternal::DueBounds;
using channelinternal::Request;
using channelinternal::RequestTable;

namespace {
const char kTag[] = "tcpchannel";
const unsigned int kConnectTimeoutMs = 5000;
const unsigned int kTimerPeriodMs = 1000;
const unsigned int kTimerId = 0;
const int kSendEvents = QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE;
// The framed socket runs batched (the channel never detaches it): replies
// that arrive together are delivered in one event, and the requests sent
// while they are delivered leave in one gathered send at its end, as do
// those of one sending pass. At most this many bytes wait in its queue; a
// request refused beyond it waits for its next time, as a request refused
// by a kept packet does.
const unsigned int kSendQueueLimit = 1u << 20;

// Starts the per-second timer unless it runs. It is set once and runs until
// a tick finds no request left; a timer that could not be set (no task on
// this thread) is tried again by the next caller.
void KeepTicking(CQDTimer* timer, DueBounds* due) {
  if (due->ticking) return;
  timer->SetTimer(kTimerPeriodMs, kTimerId, 0);
  due->ticking = timer->GetTimerTask() != nullptr;
}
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
      m_pDue(new (std::nothrow) DueBounds()),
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
    m_pCnnSocket->SetSink(nullptr);
    delete m_pCnnSocket;
  }
  if (m_pCombineSocket) {
    m_pCombineSocket->SetSink(nullptr);
    delete m_pCombineSocket;
  }
  if (m_pSink) m_pSink->Release();
  delete m_pDue;  // tells the methods up the stack that the channel is gone
}

void CBITCPChannel::SetSink(CBIIChannelSink* sink) {
  channelinternal::ReplaceSink(m_pDue->sink_lock, &m_pSink, sink);
}

void CBITCPChannel::NotifyConnect(unsigned char success) {
  channelinternal::NotifyConnect(m_pDue->sink_lock, m_pSink, success);
}

void CBITCPChannel::Connect(unsigned int ip, unsigned short port) {
  if (ip == 0 || port == 0) {
    NotifyConnect(0);
    return;
  }
  m_uPeerIP = ip;
  m_wPeerPort = port;
  delete m_pCombineSocket;
  m_pCombineSocket = nullptr;
  m_pDue->stream_open = false;
  delete m_pCnnSocket;
  m_pCnnSocket = QDCreateCnnTCPSocket();
  CQDITCPCnnSocket* cnn = m_pCnnSocket;
  if (!cnn) {
    NotifyConnect(0);
    return;
  }
  cnn->SetSink(this);
  char host[channelinternal::kIpTextSize];
  channelinternal::IpToText(ip, host);
  CAliveCheck check(m_pDue->alive);
  if (cnn->Connect(host, port, kConnectTimeoutMs)) {
    qdsyslog(3, kTag, __LINE__, "tcp connect %s:%d", host, port);
    return;
  }
  // A report made during the call may have released the channel, or
  // replaced the attempt.
  if (!check.Alive()) return;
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
  if (socket != m_pCnnSocket) return;  // an attempt already given up
  if (!success) {
    NotifyConnect(0);
    return;
  }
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
  if (!m_pCombineSocket->SetPacketLenFun(m_uHeadLen, m_pGetPacketLen, m_uMaxPacketLen))
    qdsyslog(1, kTag, __LINE__, "packet settings refused: head[%u] max[%u]", m_uHeadLen,
             m_uMaxPacketLen);
  m_pCombineSocket->SetBatchMode(1, 0, kSendQueueLimit);
  m_pCombineSocket->Attach(fd);
  // The first writable event sends what waits.
  m_pCombineSocket->SelectEvent(kSendEvents, 0);
  m_hNativeSocket = fd;
  m_pDue->stream_open = true;
  // Requests queued where no timer could be set get it now.
  if (!m_pDue->ticking) {
    uint32_t pending = 0;
    {
      CQDAutolock guard(m_lock);
      pending = m_pDue->Pending();
    }
    if (pending > 0) KeepTicking(this, m_pDue);
  }
  CBIIChannelSink* sink = channelinternal::TakeSink(m_pDue->sink_lock, m_pSink);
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
  if (!data || len == 0) return 0;
  DueBounds& due = *m_pDue;
  if (!due.Room(m_lock, m_uLastCookie)) return 0;
  Request r{data, len, tries, timeout_ms, 0, m_uLastCookie + 1, 0, 0, notify};
  // When the pass that the next writable event would run would send this
  // request alone, it goes now (inside a delivery of replies it joins the
  // gathered send at the end of it). It is sent before it is queued: no
  // other thread can reach it during the send.
  bool sent = false;
  bool took = false;
  if (due.stream_open && tries > 0) {
    unsigned int now = channelinternal::NowSeconds();
    if (due.SendsAlone(now)) {
      took = m_pCombineSocket->Send(data, len) != 0;
      r.tries = tries - 1;
      r.nexttime = now + timeout_ms / 1000;
      sent = true;
    }
  }
  m_uLastCookie = r.cookie;
  cookie = r.cookie;
  due.Queue(r, sent);
  // Not sent: the next writable event runs the pass (without a connection
  // the connection does). Refused (a full queue): it has spent its try,
  // and the pass that runs once the socket takes more again sends those
  // queued meanwhile.
  if (!took) {
    if (sent) due.Stalled();
    AskToSend();
  }
  KeepTicking(this, &due);
  return 1;
}

unsigned char CBITCPChannel::CancelSend(unsigned int cookie) {
  CQDAutolock guard(m_lock);
  return m_pDue->Cancel(cookie);
}

void CBITCPChannel::AskToSend() {
  if (m_pCombineSocket) m_pCombineSocket->SelectEvent(kSendEvents, 0);
}

void CBITCPChannel::OnSend(CQDICombineTCPSocket* socket) {
  (void)socket;
  DueBounds& due = *m_pDue;
  // After a gathered send that took everything, the usual case, no pass is
  // wanted: new requests went out alone, and those to be sent again wait
  // for the timer.
  if (!due.PassWanted()) return;
  unsigned int now = channelinternal::NowSeconds();
  CAliveCheck check(due.alive);
  std::vector<unsigned int> timed_out;
  bool ask = false;
  {
    CQDAutolock guard(m_lock);
    due.Drain();
    // Only what may be due: the same requests, in the same order, as the
    // whole table.
    uint32_t s = due.First(now);
    while (s != RequestTable::kNone) {
      Request& rec = due.table.At(s);
      if (rec.nexttime > now) {
        due.Kept(rec.nexttime);
        s = due.table.Next(s);
        continue;
      }
      if (rec.tries == 0) {
        if (rec.notify) {
          qdsyslog(3, kTag, __LINE__, "TimeOut,TryCount[%u] Next Time[%u]", 0u, rec.nexttime);
          timed_out.push_back(rec.cookie);
        }
        s = due.Leave(s);
        continue;
      }
      unsigned int took = m_pCombineSocket ? m_pCombineSocket->Send(rec.data, rec.length) : 0;
      --rec.tries;
      rec.nexttime = channelinternal::NextTime(rec.timeout);
      due.Kept(rec.nexttime);
      s = due.table.Next(s);
      if (took == 0) {
        // No room (or refused): the rest waits for the next pass, which
        // the writable event runs once the socket takes more.
        ask = true;
        break;
      }
    }
    due.Ended(s);
    if (ask) due.Stalled();
  }
  if (ask) AskToSend();
  channelinternal::NotifyTimeOuts(due.sink_lock, m_pSink, timed_out, 0, check);
}

void CBITCPChannel::OnRecv(const unsigned char* data, unsigned int len,
                           CQDICombineTCPSocket* socket) {
  (void)socket;
  channelinternal::NotifyRecv(m_pDue->sink_lock, m_pSink, data, len);
}

void CBITCPChannel::OnClose(CQDICombineTCPSocket* socket) {
  (void)socket;
  qdsyslog(3, kTag, __LINE__, "OnClose...");
  // Requests wait for the next connection; nothing is sent meanwhile.
  m_pDue->stream_open = false;
  CBIIChannelSink* sink = channelinternal::TakeSink(m_pDue->sink_lock, m_pSink);
  if (!sink) return;
  sink->OnClose();
  sink->Release();
}

unsigned char CBITCPChannel::IsHaveDataToSend() {
  return m_pDue->MayBeDue(channelinternal::NowSeconds()) ? 1 : 0;
}

void CBITCPChannel::OnTimer(unsigned int id) {
  (void)id;
  DueBounds& due = *m_pDue;
  uint32_t pending = 0;
  {
    CQDAutolock guard(m_lock);
    pending = due.Pending();
  }
  if (pending == 0) {
    // The last request has ended: the next one starts the timer again.
    KillTimer(kTimerId);
    due.ticking = false;
    return;
  }
  // A writable event runs the pass only when a request may be due: the
  // task sleeps while the requests wait.
  if (m_pCombineSocket && IsHaveDataToSend()) {
    due.WantResends();
    AskToSend();
  }
}

void CBITCPChannel::ForceAllTimeOut(int reason) {
  DueBounds& due = *m_pDue;
  CAliveCheck check(due.alive);
  std::vector<unsigned int> notified;
  {
    CQDAutolock guard(m_lock);
    due.DropAll(reason == 255 ? nullptr : &notified);
  }
  if (due.ticking) {
    KillTimer(kTimerId);
    due.ticking = false;
  }
  channelinternal::NotifyTimeOuts(due.sink_lock, m_pSink, notified, reason, check);
  if (!check.Alive()) return;
  if (m_pCombineSocket) {
    delete m_pCombineSocket;
    m_pCombineSocket = nullptr;
  }
  due.stream_open = false;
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
  if (!m_pDue) return;
  CQDAutolock guard(m_lock);
  m_pDue->DropAll(nullptr);
}

}  // namespace av
}  // namespace halvik
