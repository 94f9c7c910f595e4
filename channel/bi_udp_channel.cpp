#include "quendal/bi_udp_channel.h"

#include <errno.h>
#include <stdint.h>

#include <new>
#include <vector>

#include "channel/channel_requests.h"
#include "quendal/clock.h"
#include "quendal/log.h"
#include "quendal/net.h"
#include "quendal/proxy.h"

namespace halvik {
namespace av {

using channelinternal::DueBounds;
using channelinternal::Request;
using channelinternal::RequestTable;

namespace {
const char kTag[] = "udpchannel";
const unsigned int kCreateTimeoutMs = 5000;
const unsigned int kTimerPeriodMs = 1000;
const unsigned int kTimerId = 0;
// Rebind runs only when more than this has passed since the last one: after 1000 ms it still
// refuses, after 1001 ms it goes ahead.
const unsigned long long kRebindSpacingMs = 1000;

// The errors after which the socket is made anew: the socket or the route
// is broken, not just the datagram.
bool IsBrokenSocketError(int err) {
  return err == ENETUNREACH || err == EHOSTUNREACH || err == EBADF || err == ENOTSOCK ||
         err == EPROTOTYPE;
}

// The big-endian 16-bit word at `offset` of a request of 8 bytes or more
// (the command words shown in the log), else 0.
unsigned int CommandWord(const Request& rec, unsigned int offset) {
  if (rec.length < 8) return 0;
  return (static_cast<unsigned int>(rec.data[offset]) << 8) | rec.data[offset + 1];
}

// One due request with tries left, as a check handles it: its datagram to
// the peer (with a socket), the logs, and the try it costs whether or not
// the datagram left. `rebind(result)` runs after a failure that broke the
// socket or the route.
template <class Rebind>
void SendOnce(Request& rec, CQDIUDPSocket* socket, unsigned int ip, unsigned short port,
              Rebind rebind) {
  unsigned int cmd3 = CommandWord(rec, 3);
  unsigned int cmd5 = CommandWord(rec, 5);
  qdsyslog(4, kTag, __LINE__, "Send Cmd : 0x%x  0x%x", cmd3, cmd5);
  if (socket) {
    int r = socket->SendTo(ip, port, reinterpret_cast<const char*>(rec.data), rec.length);
    if (r < 0) {
      int err = qdnet_getlasterror();
      qdsyslog(1, kTag, __LINE__, "Send Fail %d", err);
      if (IsBrokenSocketError(err)) {
        qdsyslog(1, kTag, __LINE__, "send [%u:%d] fail $$$$ ret[%d],to rebind udp port[%d]", ip,
                 port, r, port);
        rebind(r);
      }
    }
  }
  qdsyslog(4, kTag, __LINE__,
           "Send Once, checkdata id = %d TryCount[%d] Next Time[%u] bCallTimeOut[%d] "
           "Cmd[0x%x:0x%x]",
           rec.cookie, rec.tries, rec.nexttime, rec.notify, cmd3, cmd5);
  --rec.tries;
  rec.nexttime = channelinternal::NextTime(rec.timeout);
}
}  // namespace

bool CBIUDPChannel::CreateInstance(CBIIChannel** channel) {
  if (!channel) return false;
  CBIUDPChannel* c = new (std::nothrow) CBIUDPChannel();
  // A null m_pDue means the constructor ran out of memory; CheckData uses it unchecked, so the
  // object must not be handed out.
  if (c && !c->m_pDue) {
    c->Release();
    c = nullptr;
  }
  *channel = c;
  return c != nullptr;
}

CBIUDPChannel::CBIUDPChannel()
    : CQDTimer(1, nullptr),
      m_uPeerIP(0),
      m_wPeerPort(0),
      m_uLastCookie(0),
      m_ullLastRebindTime(0),
      m_pSink(nullptr),
      m_pDue(new (std::nothrow) DueBounds()),
      m_bBinding(1),
      m_pSocket(nullptr),
      m_bRebinding(0) {}

CBIUDPChannel::~CBIUDPChannel() {
  // No timer call may run into the parts destroyed below.
  m_pReal->DetachOwner();
  ClearAllSendData();
  if (m_pSocket) {
    m_pSocket->SetSink(nullptr);
    delete m_pSocket;
  }
  if (m_pSink) m_pSink->Release();
  delete m_pDue;  // tells the methods up the stack that the channel is gone
}

void CBIUDPChannel::SetSink(CBIIChannelSink* sink) {
  channelinternal::ReplaceSink(m_pDue->sink_lock, &m_pSink, sink);
}

void CBIUDPChannel::NotifyConnect(unsigned char success) {
  channelinternal::NotifyConnect(m_pDue->sink_lock, m_pSink, success);
}

void CBIUDPChannel::Connect(unsigned int ip, unsigned short port) {
  if (ip == 0 || port == 0) {
    NotifyConnect(0);
    return;
  }
  // Through a proxy the address goes to the proxy as it is; directly it is
  // resolved here.
  QDProxyType proxy = QDPROXY_TYPE_NONE;
  QDGetGlobalProxyInfo(proxy, nullptr, nullptr, nullptr, nullptr);
  unsigned int peer = ip;
  if (proxy == QDPROXY_TYPE_NONE) {
    char text[channelinternal::kIpTextSize];
    channelinternal::IpToText(ip, text);
    unsigned char looked_up = 0;
    peer = qdnet_gethostbyname(text, &looked_up);
  }
  if (peer == 0) {
    NotifyConnect(0);
    return;
  }
  m_uPeerIP = peer;
  m_wPeerPort = port;
  // A new socket is no recreation: its bind is reported to the sink.
  m_bRebinding = 0;
  if (m_pSocket) {
    m_pSocket->SetSink(nullptr);
    delete m_pSocket;
  }
  m_pSocket = QDCreateUDPSocket();
  CQDIUDPSocket* socket = m_pSocket;
  if (!socket) {
    NotifyConnect(0);
    return;
  }
  socket->SetSink(this);
  // OnBind may come during Create (a direct socket binds at once), and its
  // report may release the channel.
  CAliveCheck check(m_pDue->alive);
  if (socket->Create(kCreateTimeoutMs, 0, 0)) return;
  if (!check.Alive()) return;
  if (m_pSocket == socket) {
    socket->SetSink(nullptr);
    delete socket;
    m_pSocket = nullptr;
  }
  NotifyConnect(0);
}

void CBIUDPChannel::OnBind(unsigned char success, unsigned int ip, unsigned short port,
                           CQDIUDPSocket* socket) {
  (void)ip;
  (void)port;
  (void)socket;
  CAliveCheck check(m_pDue->alive);
  m_bBinding = 0;
  qdsyslog(3, kTag, __LINE__, "Enter CBIUDPChannel::OnBind [%d]", success);
  // During a recreation the check that runs it tells the sink afterwards.
  if (!m_bRebinding) {
    NotifyConnect(success ? 1 : 0);
    if (!check.Alive()) return;
  }
  if (!success) return;
  SetTimer(kTimerPeriodMs, kTimerId, 0);
  if (!m_bRebinding) CheckData();
}

unsigned char CBIUDPChannel::SendData(unsigned char* data, unsigned int len, unsigned int& cookie,
                                      unsigned int tries, unsigned int timeout_ms,
                                      unsigned char notify, qdstl::list<qd::strutf8>* extra) {
  (void)extra;
  if (!data || len == 0) return 0;
  qdsyslog(4, kTag, __LINE__, "SendData id = %d", m_uLastCookie + 1);
  DueBounds& due = *m_pDue;
  if (!due.Room(m_lock, m_uLastCookie)) return 0;
  Request r{data, len, tries, timeout_ms, 0, m_uLastCookie + 1, 0, 0, notify};
  m_uLastCookie = r.cookie;
  cookie = r.cookie;
  if (__atomic_load_n(&qd_syslog_maxlevel, __ATOMIC_RELAXED) >= 4) {
    uint32_t pending = 0;
    {
      CQDAutolock guard(m_lock);
      pending = due.Pending() + 1;
    }
    qdsyslog(4, kTag, __LINE__, "SendData size = %d", pending);
  }
  qdsyslog(4, kTag, __LINE__, "SendData id = %d", cookie);
  if (m_bBinding) {
    due.Queue(r, false);  // the check that the bind runs sends it
    return 1;
  }
  // When the check would send this request alone, it is sent here, before
  // it is queued: no other thread can reach it during the send.
  if (tries > 0 && m_pSocket && due.SendsAlone(channelinternal::NowSeconds())) {
    int rebind_outcome = -1;  // 0 or 1 once a recreation was tried
    qdsyslog(4, kTag, __LINE__, "checkdata id = %d  trycount = %d", r.cookie, r.tries);
    SendOnce(r, m_pSocket, m_uPeerIP, m_wPeerPort, [&](int result) {
      tagsenddata view{r.data, r.length, r.tries, r.timeout, r.nexttime, r.notify};
      Rebind(&view, result, &rebind_outcome);
    });
    due.Queue(r, true);
    if (rebind_outcome >= 0) NotifyConnect(static_cast<unsigned char>(rebind_outcome));
    return 1;
  }
  due.Queue(r, false);
  CheckData();
  return 1;
}

unsigned char CBIUDPChannel::CancelSend(unsigned int cookie) {
  qdsyslog(3, kTag, __LINE__, "cancelSend id = %d", cookie);
  CQDAutolock guard(m_lock);
  return m_pDue->Cancel(cookie);
}

void CBIUDPChannel::OnRecv(const unsigned char* data, unsigned int len, unsigned int ip,
                           unsigned short port, CQDIUDPSocket* socket) {
  (void)socket;
  if (ip != m_uPeerIP || port != m_wPeerPort) return;
  channelinternal::NotifyRecv(m_pDue->sink_lock, m_pSink, data, len);
}

void CBIUDPChannel::OnTimer(unsigned int id) {
  (void)id;
  CheckData();
}

void CBIUDPChannel::CheckData() {
  DueBounds& due = *m_pDue;
  unsigned int now = channelinternal::NowSeconds();
  if (!due.MayBeDue(now)) return;  // the usual tick: nothing has come due
  CAliveCheck check(due.alive);
  std::vector<unsigned int> timed_out;
  int rebind_outcome = -1;  // 0 or 1 once a recreation was tried
  {
    CQDAutolock guard(m_lock);
    due.Drain();
    // Only what may be due: the same requests, in the same order, as the
    // whole table.
    uint32_t s = due.First(now);
    while (s != RequestTable::kNone) {
      Request& rec = due.table.At(s);
      qdsyslog(4, kTag, __LINE__, "checkdata id = %d  trycount = %d", rec.cookie, rec.tries);
      if (rec.nexttime > now) {
        due.Kept(rec.nexttime);
        s = due.table.Next(s);
        continue;
      }
      if (rec.tries == 0) {
        qdsyslog(4, kTag, __LINE__, "checkdata id = %d", rec.cookie);
        if (rec.notify) {
          qdsyslog(4, kTag, __LINE__, "TimeOut,TryCount[%d] Next Time[%u]", rec.tries,
                   rec.nexttime);
          timed_out.push_back(rec.cookie);
        }
        s = due.Leave(s);
        continue;
      }
      SendOnce(rec, m_pSocket, m_uPeerIP, m_wPeerPort, [&](int result) {
        tagsenddata view{rec.data, rec.length, rec.tries, rec.timeout, rec.nexttime, rec.notify};
        Rebind(&view, result, &rebind_outcome);
      });
      due.Kept(rec.nexttime);
      s = due.table.Next(s);
    }
    due.Ended(RequestTable::kNone);
  }
  if (rebind_outcome >= 0) {
    NotifyConnect(static_cast<unsigned char>(rebind_outcome));
    if (!check.Alive()) return;
  }
  channelinternal::NotifyTimeOuts(due.sink_lock, m_pSink, timed_out, 0, check);
}

void CBIUDPChannel::Rebind(tagsenddata* rec, int result, int* outcome) {
  if (qd_gettickcount() - m_ullLastRebindTime <= kRebindSpacingMs) return;
  // Set before Create, since OnBind may come during that call and must see it to neither notify
  // the sink nor start a nested pass.
  m_bRebinding = 1;
  if (!m_pSocket) return;
  m_pSocket->Close();
  // A direct socket reports the bind during Create; with rebinding set that
  // only sets the timer.
  bool created = m_pSocket->Create(kCreateTimeoutMs, 0, 0) != 0;
  // Read straight after Create, before another call can overwrite the error.
  int err = qdnet_getlasterror();
  m_pSocket->SetSink(this);
  *outcome = created ? 1 : 0;
  if (created) {
    qdsyslog(1, kTag, __LINE__, "resend [%u:%d] $$$$ ret[%d],rebind udp port[%d] suc", m_uPeerIP,
             m_wPeerPort, result, m_wPeerPort);
    // Sends the datagram once for each try left: with tries = 3 it goes out three times in a row.
    // The count itself is not changed here; CheckData takes off one afterwards.
    for (unsigned int i = 0; i < rec->tries; ++i) {
      if (m_pSocket->SendTo(m_uPeerIP, m_wPeerPort, reinterpret_cast<const char*>(rec->data),
                            rec->length) > 0)
        m_bRebinding = 0;
    }
  } else {
    qdsyslog(1, kTag, __LINE__, "send [%u:%d] fail $$$$ ret[%d],rebind udp port[%d] fail,error[%d]",
             m_uPeerIP, m_wPeerPort, result, m_wPeerPort, err);
  }
  // Recorded after failures as well, so a socket that cannot be recreated is not retried for every
  // request in the pass.
  m_ullLastRebindTime = qd_gettickcount();
}

void CBIUDPChannel::ForceAllTimeOut(int reason) {
  qdsyslog(3, kTag, __LINE__, "ForceAllTimeOut reason = %d", reason);
  DueBounds& due = *m_pDue;
  CAliveCheck check(due.alive);
  std::vector<unsigned int> notified;
  {
    CQDAutolock guard(m_lock);
    due.DropAll(reason == 255 ? nullptr : &notified);
  }
  channelinternal::NotifyTimeOuts(due.sink_lock, m_pSink, notified, reason, check);
  if (!check.Alive()) return;
  if (m_pSocket) {
    m_pSocket->SetSink(nullptr);
    delete m_pSocket;
    m_pSocket = nullptr;
  }
}

int CBIUDPChannel::NativeSocket() {
  // Asked of the socket each time, because Connect and Rebind can change the descriptor; a caller
  // should not keep the number.
  return m_pSocket ? m_pSocket->GetSocket() : -1;
}

void CBIUDPChannel::ClearAllSendData() {
  qdsyslog(3, kTag, __LINE__, "clear all send data");
  if (!m_pDue) return;
  CQDAutolock guard(m_lock);
  m_pDue->DropAll(nullptr);
}

}  // namespace av
}  // namespace halvik
