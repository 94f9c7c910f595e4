#include "net/combine_tcp_socket.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "quendal/log.h"
#include "quendal/net.h"
#include "quendal/task.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "CombineTCP";

// The capacity a buffer gets for a new setting of `*size` bytes. A buffer
// not made yet (null) simply takes the setting. One that exists is never
// smaller than its recorded `capacity`: it grows to a larger setting, keeping
// its bytes, and otherwise keeps its capacity, which goes to `*size`. False
// when growing failed (nothing changed).
bool FitBuffer(unsigned char** buf, unsigned int capacity, unsigned int* size) {
  if (!*buf) return true;
  if (*size <= capacity) {
    *size = capacity;
    return true;
  }
  void* p = realloc(*buf, *size);
  if (!p) return false;
  *buf = static_cast<unsigned char*>(p);
  return true;
}
}  // namespace

CQDCombineTCPSocket::CQDCombineTCPSocket(bool with_send_lock)
    : m_pgetpklenfun(nullptr),
      m_pSink(nullptr),
      m_pSinkSafe(nullptr),
      m_uMaxSendPacketSize(0),
      m_uMaxRecvPacketSize(0),
      m_uPacketHeadLen(0),
      m_pRecvBuf(nullptr),
      m_uRecvPos(0),
      m_uRecvPacketTotalLen(0),
      m_pSendLock(with_send_lock ? new (std::nothrow) CQDLock() : nullptr),
      m_pSendBuf(nullptr),
      m_uSendPending(0),
      m_uSendOffset(0),
      m_pHolder(nullptr),
      m_bRearmQueued(false) {
  m_socket.SetSink(this);
  if (m_pSendLock) {
    // Sends from other threads read the handle under the send lock; the
    // inner socket changes it only under the same lock.
    m_socket.FESocket().SetHandleLock(m_pSendLock);
    m_pHolder = new (std::nothrow) CScopeHolder<CQDCombineTCPSocket>(this);
  }
}

CQDCombineTCPSocket::~CQDCombineTCPSocket() {
  if (m_pHolder) {
    m_pHolder->Clear();  // re-arms still queued do nothing
    m_pHolder->Release();
  }
  m_socket.SetSink(nullptr);
  m_socket.Close();
  m_socket.FESocket().SetHandleLock(nullptr);
  free(m_pRecvBuf);
  free(m_pSendBuf);
  delete m_pSendLock;
  if (m_pSinkSafe) m_pSinkSafe->Release();
}

void CQDCombineTCPSocket::SetSinkSafe(CQDICombineTCPSocketSinkSafe* sink) {
  if (sink) sink->AddRef();
  if (m_pSinkSafe) m_pSinkSafe->Release();
  m_pSinkSafe = sink;
}

unsigned char CQDCombineTCPSocket::SetPacketLenFun(unsigned int head_len, QDGetPacketLenFun fun,
                                                   unsigned int initial_size) {
  if (head_len == 0 || !fun || initial_size < head_len) return 0;
  unsigned int recv_size = initial_size;
  if (!FitBuffer(&m_pRecvBuf, m_uMaxRecvPacketSize, &recv_size)) return 0;
  CQDAutolockex lock(m_pSendLock);
  unsigned int send_size = initial_size;
  if (!FitBuffer(&m_pSendBuf, m_uMaxSendPacketSize, &send_size)) return 0;
  m_pgetpklenfun = fun;
  if (head_len != m_uPacketHeadLen) {
    // A partial packet read under another head length cannot be finished.
    m_uRecvPos = 0;
    m_uRecvPacketTotalLen = 0;
  }
  m_uPacketHeadLen = head_len;
  m_uMaxSendPacketSize = send_size;
  m_uMaxRecvPacketSize = recv_size;
  return 1;
}

void CQDCombineTCPSocket::RaiseSendBuf(unsigned int size) {
  // The adapter's handle: Send may run here on another thread, under the
  // send lock that guards it.
  int fd = m_socket.FESocket().GetSocket();
  uint32_t cur = 0;
  if (fd != -1 && qdsocket_getsendbufsize(fd, &cur) && cur < size) {
    qdsocket_setsendbufsize(fd, size);
    qdsocket_getsendbufsize(fd, &cur);
    qdsyslog(4, kTag, __LINE__, "Set Send Buf Size[%d]", static_cast<int>(cur));
  }
}

void CQDCombineTCPSocket::RaiseRecvBuf(unsigned int size) {
  int cur = 0;
  if (m_socket.GetRecvBufSize(&cur) && cur >= 0 && static_cast<unsigned int>(cur) < size) {
    m_socket.SetRecvBufSize(static_cast<int>(size));
    m_socket.GetRecvBufSize(&cur);
    qdsyslog(3, kTag, __LINE__, "Set Recv Buf Size[%d]", cur);
  }
}

void CQDCombineTCPSocket::Attach(int fd) {
  // A new connection starts at a packet boundary both ways: what is left of
  // a packet half read or half sent on an earlier handle belongs to that
  // stream and would corrupt this one.
  // The send lock spans the switch, so that a send from another thread
  // lands wholly on the old handle (and is dropped) or on the new one.
  m_uRecvPos = 0;
  m_uRecvPacketTotalLen = 0;
  {
    CQDAutolockex lock(m_pSendLock);
    m_uSendPending = 0;
    m_uSendOffset = 0;
    m_socket.Attach(fd);
  }
  RaiseSendBuf(m_uMaxSendPacketSize);
  RaiseRecvBuf(m_uMaxRecvPacketSize);
}

void CQDCombineTCPSocket::NotifyRecv(const unsigned char* data, unsigned int len) {
  if (m_pSink) {
    m_pSink->OnRecv(data, len, this);
  } else if (CQDICombineTCPSocketSinkSafe* safe = m_pSinkSafe) {
    safe->AddRef();
    safe->OnRecv(data, len, this);
    safe->Release();
  }
}

void CQDCombineTCPSocket::NotifyClose() {
  if (m_pSink) {
    m_pSink->OnClose(this);
  } else if (CQDICombineTCPSocketSinkSafe* safe = m_pSinkSafe) {
    safe->AddRef();
    safe->OnClose(this);
    safe->Release();
  }
}

void CQDCombineTCPSocket::CloseAndNotify() {
  m_uRecvPos = 0;
  m_uRecvPacketTotalLen = 0;
  m_socket.Close();
  NotifyClose();
}

void CQDCombineTCPSocket::OnRecv(CQDITCPSocket* socket) {
  (void)socket;
  if (m_uPacketHeadLen == 0 || !m_pgetpklenfun || m_uMaxRecvPacketSize == 0) return;
  if (!m_pRecvBuf) {
    m_pRecvBuf = static_cast<unsigned char*>(malloc(m_uMaxRecvPacketSize));
    if (!m_pRecvBuf) {
      qdsyslog(1, kTag, __LINE__, "malloc recvbuf fail len[%u]", m_uMaxRecvPacketSize);
      CloseAndNotify();
      return;
    }
  }

  // One step: the rest of the head, or the rest of the body.
  unsigned int missing = m_uRecvPos < m_uPacketHeadLen ? m_uPacketHeadLen - m_uRecvPos
                                                       : m_uRecvPacketTotalLen - m_uRecvPos;
  // What the read event already measured spares asking again when it
  // covers the missing bytes: the count can only have grown since.
  unsigned int unread = m_socket.UnreadAtLeast();
  if (unread < missing) unread = m_socket.GetUnreadDataLen();
  // Nothing announced (read events without the end-of-stream check): one
  // receive tells an orderly close from a spurious wake-up.
  unsigned int want = unread == 0 ? missing : (missing < unread ? missing : unread);
  int r = m_socket.Recv(reinterpret_cast<char*>(m_pRecvBuf) + m_uRecvPos, want);
  if (r == 0) {
    CloseAndNotify();
    return;
  }
  if (r < 0) return;
  m_uRecvPos += static_cast<unsigned int>(r);

  if (m_uRecvPos == m_uPacketHeadLen && m_uRecvPacketTotalLen == 0) {
    unsigned int total = 0;
    if (!m_pgetpklenfun(m_pRecvBuf, m_uPacketHeadLen, &total) || total < m_uPacketHeadLen) {
      qdsyslog(1, kTag, __LINE__,
               "m_pgetpklenfun fail or m_uRecvPacketTotalLen[%u] < m_uPacketHeadLen[%u]", total,
               m_uPacketHeadLen);
      CloseAndNotify();
      return;
    }
    if (total >= MAX_PACKET_LEN) {
      qdsyslog(1, kTag, __LINE__, "m_pgetpklenfun m_uRecvPacketTotalLen[%u] > MAX_PACKET_LEN[%u]",
               total, static_cast<unsigned int>(MAX_PACKET_LEN));
      CloseAndNotify();
      return;
    }
    if (total > m_uMaxRecvPacketSize) {
      unsigned int grown = total + 128;
      qdsyslog(3, kTag, __LINE__, "Reset m_uMaxRecvPacketSize[%u->%u]", m_uMaxRecvPacketSize,
               grown);
      unsigned char* buf = static_cast<unsigned char*>(malloc(grown));
      if (!buf) {
        qdsyslog(1, kTag, __LINE__, "malloc recvbuf fail len[%u]", grown);
        CloseAndNotify();
        return;
      }
      memcpy(buf, m_pRecvBuf, m_uRecvPos);
      free(m_pRecvBuf);
      m_pRecvBuf = buf;
      m_uMaxRecvPacketSize = grown;
      RaiseRecvBuf(grown);
    }
    m_uRecvPacketTotalLen = total;
    unsigned int body = total - m_uPacketHeadLen;
    if (body > 0 && (m_socket.UnreadAtLeast() >= body || m_socket.GetUnreadDataLen() >= body)) {
      r = m_socket.Recv(reinterpret_cast<char*>(m_pRecvBuf) + m_uRecvPos, body);
      if (r < 0) return;
      m_uRecvPos += static_cast<unsigned int>(r);
    }
  }

  if (m_uRecvPacketTotalLen != 0 && m_uRecvPos == m_uRecvPacketTotalLen) {
    unsigned int len = m_uRecvPacketTotalLen;
    m_uRecvPos = 0;
    m_uRecvPacketTotalLen = 0;
    NotifyRecv(m_pRecvBuf, len);  // may delete this object
  }
}

void CQDCombineTCPSocket::SendPending() {
  if (m_uSendPending <= m_uSendOffset) return;
  int r = m_socket.SendRaw(reinterpret_cast<const char*>(m_pSendBuf) + m_uSendOffset,
                           m_uSendPending - m_uSendOffset);
  if (r > 0) m_uSendOffset += static_cast<unsigned int>(r);
  if (m_uSendOffset >= m_uSendPending) m_uSendPending = m_uSendOffset = 0;
}

unsigned int CQDCombineTCPSocket::Send(const void* data, unsigned int len) {
  unsigned int total = 0;
  if (!data || !m_pgetpklenfun ||
      !m_pgetpklenfun(static_cast<const unsigned char*>(data), len, &total) || total != len) {
    qdsyslog(1, kTag, __LINE__, "Send ulen[%u] ,but len is error,why ???????????", len);
    return 0;
  }
  ArmWritable();
  CQDAutolockex lock(m_pSendLock);
  if (m_uSendPending > m_uSendOffset) {
    SendPending();
    if (m_uSendPending > m_uSendOffset) return 0;
  }
  if (len >= MAX_PACKET_LEN) {
    qdsyslog(1, kTag, __LINE__, "Send ulen[%u] > MAX_PACKET_LEN[%u]", len,
             static_cast<unsigned int>(MAX_PACKET_LEN));
    return 0;
  }
  int r = m_socket.SendRaw(static_cast<const char*>(data), len);
  if (r >= 0 && static_cast<unsigned int>(r) == len) return len;

  if (r <= 0) qdsyslog(1, kTag, __LINE__, "Send ulen[%u] error. r:%d, errno:%d", len, r, errno);
  if (len > m_uMaxSendPacketSize) {
    free(m_pSendBuf);
    m_pSendBuf = nullptr;
    qdsyslog(3, kTag, __LINE__, "Reset m_uMaxSendPacketSize[%u->%u]", m_uMaxSendPacketSize,
             len + 128);
    m_uMaxSendPacketSize = len + 128;
    RaiseSendBuf(m_uMaxSendPacketSize);
  }
  if (!m_pSendBuf) {
    m_pSendBuf = static_cast<unsigned char*>(malloc(m_uMaxSendPacketSize));
    if (!m_pSendBuf) {
      // Nothing can be kept: a part that went out would leave the stream
      // cut inside a packet, so the connection cannot go on.
      qdsyslog(1, kTag, __LINE__, "malloc sendbuf fail len[%u]", m_uMaxSendPacketSize);
      // Ends the connection without touching the loop (this may be another
      // thread): the task then sees the end of the stream and closes.
      int fd = m_socket.FESocket().GetSocket();
      if (r > 0 && fd != -1) shutdown(fd, SHUT_RDWR);
      return 0;
    }
  }
  memcpy(m_pSendBuf, data, len);
  m_uSendPending = len;
  m_uSendOffset = r > 0 ? static_cast<unsigned int>(r) : 0;
  return len;
}

void CQDCombineTCPSocket::ArmWritable() {
  CQDTaskBase* task = m_socket.FESocket().GetTask();
  if (!m_pHolder || !task || CQDTaskBase::GetCurrentTask() == task) {
    m_socket.SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
    return;
  }
  // One queued re-arm serves every send made before it runs.
  if (m_bRearmQueued.exchange(true, std::memory_order_acq_rel)) return;
  if (CQDTaskBase::PushTask(task, CScopeCall::Make<CQDCombineTCPSocket, CRefCount>(
                                      m_pHolder, this, &CQDCombineTCPSocket::Rearm)) == 0)
    m_bRearmQueued.store(false, std::memory_order_release);
}

int CQDCombineTCPSocket::Rearm(CRefCount* unused) {
  (void)unused;
  // Cleared first: a send after this point queues another re-arm.
  m_bRearmQueued.store(false, std::memory_order_release);
  m_socket.SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
  return 0;
}

void CQDCombineTCPSocket::OnSend(CQDITCPSocket* socket) {
  (void)socket;
  if (m_pSendLock) m_pSendLock->Lock();
  if (m_uSendPending <= m_uSendOffset) {
    if (m_pSink) {
      CQDICombineTCPSocketSink* sink = m_pSink;
      if (m_pSendLock) m_pSendLock->Unlock();
      sink->OnSend(this);
    } else if (CQDICombineTCPSocketSinkSafe* safe = m_pSinkSafe) {
      safe->AddRef();
      if (m_pSendLock) m_pSendLock->Unlock();
      safe->OnSend(this);
      safe->Release();
    } else if (m_pSendLock) {
      m_pSendLock->Unlock();
    }
    return;
  }
  SendPending();
  if (m_pSendLock) m_pSendLock->Unlock();
  m_socket.SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
}

void CQDCombineTCPSocket::OnClose(CQDITCPSocket* socket) {
  (void)socket;
  m_uRecvPos = 0;
  m_uRecvPacketTotalLen = 0;
  NotifyClose();
}

}  // namespace av
}  // namespace halvik
