#include "net/combine_tcp_socket.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>

#include "quendal/log.h"
#include "quendal/net.h"
#include "quendal/task.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "CombineTCP";
const unsigned int kDefaultReadAhead = 65536;
const unsigned int kMaxReadAhead = 16u << 20;
// What one pass of a batched socket gives the system at most, so that one
// socket cannot hold the loop; and the pieces of one gathered send.
const size_t kSendPassBytes = size_t{256} * 1024;
const int kSendPieces = 64;
static_assert(kSendPieces <= IOV_MAX, "one gathered send takes at most IOV_MAX pieces");
// Room a buffer grown for one packet gets beyond that packet, so that the
// next packet a little larger than this one does not grow it again.
const unsigned int kGrowSlack = 128;

// The read-ahead buffer of the batched sockets of one thread: a socket reads
// into it, delivers the packets from it and keeps only its partial tail, so
// that many idle connections hold no read-ahead each.
class ReadScratch {
 public:
  ~ReadScratch() { free(m_pData); }
  // At least `size` bytes, or null when the buffer is in use already (a
  // delivery that reads another socket from inside its sink) or memory
  // runs out.
  unsigned char* Take(size_t size) {
    if (m_bBusy) return nullptr;
    if (m_uSize < size) {
      free(m_pData);
      m_uSize = 0;
      m_pData = static_cast<unsigned char*>(malloc(size));
      if (!m_pData) return nullptr;
      m_uSize = size;
    }
    m_bBusy = true;
    return m_pData;
  }
  void Give() { m_bBusy = false; }

 private:
  unsigned char* m_pData = nullptr;
  size_t m_uSize = 0;
  bool m_bBusy = false;
};

ReadScratch& Scratch() {
  static thread_local ReadScratch scratch;
  return scratch;
}

// Gives the thread's read-ahead buffer back when the read is done, also when
// the sink deleted the socket.
struct ScratchLease {
  ReadScratch* scratch = nullptr;
  unsigned char* data = nullptr;
  ScratchLease() = default;
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() {
    if (data) scratch->Give();
  }
  // Takes the thread's buffer (see ReadScratch::Take).
  void Take(size_t size) {
    scratch = &Scratch();
    data = scratch->Take(size);
  }
};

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
      m_bRearmQueued(false),
      m_bBatched(false),
      m_uReadAhead(kDefaultReadAhead),
      m_uSendLimit(0),
      m_pView(nullptr),
      m_pViewNext(nullptr),
      m_uViewEnd(0),
      m_bInBatch(false),
      m_bFlushAfterBatch(false),
      m_bViewIsScratch(false),
      m_pSendRef(nullptr),
      m_pSendRefEnd(nullptr),
      m_uSendRefRoom(0),
      m_pDelivering(nullptr),
      m_uDeliveringLen(0) {
  m_socket.SetSink(this);
  if (m_pSendLock) {
    // Sends from other threads read the handle under the send lock; the
    // inner socket changes it only under the same lock.
    m_socket.FESocket().SetHandleLock(m_pSendLock);
    m_pHolder = new (std::nothrow) CScopeHolder<CQDCombineTCPSocket>(this);
  }
}

CQDCombineTCPSocket::~CQDCombineTCPSocket() {
  // A delivery in progress learns from m_alive, when this object's members
  // go, that it may touch nothing more.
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
  // The new function frames what is sent from now on (only the plain
  // variant's Send reads the packet being delivered).
  if (!m_pSendLock) m_pDelivering = nullptr;
  if (m_bBatched.load(std::memory_order_relaxed)) {
    // The read-ahead is not framed yet: the new function frames it.
    m_uRecvPacketTotalLen = 0;
  } else if (head_len != m_uPacketHeadLen) {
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
  EndStream();
  {
    CQDAutolockex lock(m_pSendLock);
    m_uSendPending = 0;
    m_uSendOffset = 0;
    m_socket.Attach(fd);
  }
  m_socket.FESocket().m_bReadNoCheck = 1;  // the receive itself tells the end of the stream
  RaiseSendBuf(m_uMaxSendPacketSize);
  RaiseRecvBuf(m_uMaxRecvPacketSize);
}

template <class Call>
void CQDCombineTCPSocket::Notify(Call call) {
  if (m_pSink) {
    call(m_pSink);
  } else if (CQDICombineTCPSocketSinkSafe* safe = m_pSinkSafe) {
    safe->AddRef();
    call(safe);
    safe->Release();
  }
}

void CQDCombineTCPSocket::NotifyRecv(const unsigned char* data, unsigned int len) {
  Notify([&](auto* sink) { sink->OnRecv(data, len, this); });
}

void CQDCombineTCPSocket::NotifySend() {
  Notify([&](auto* sink) { sink->OnSend(this); });
}

void CQDCombineTCPSocket::NotifyClose() {
  Notify([&](auto* sink) { sink->OnClose(this); });
}

void CQDCombineTCPSocket::CloseAndNotify() {
  EndStream();
  m_socket.Close();
  NotifyClose();
}

void CQDCombineTCPSocket::StopDelivery() {
  if (!m_pView) return;
  m_pView = nullptr;
  m_bInBatch = false;
  m_bViewIsScratch = false;
  m_pDelivering = nullptr;
  m_alive.Kill();  // the delivery returns as soon as the sink does
}

void CQDCombineTCPSocket::EndStream() {
  StopDelivery();
  m_uRecvPos = 0;
  m_uRecvPacketTotalLen = 0;
  m_bFlushAfterBatch = false;
  CQDAutolockex lock(m_pSendLock);
  DropRef();
  m_queue.Clear();
}

inline bool CQDCombineTCPSocket::PacketTotal(const unsigned char* head, unsigned int* total) {
  unsigned int t = 0;
  bool told = m_pgetpklenfun(head, m_uPacketHeadLen, &t) != 0;
  if (__builtin_expect(told && t >= m_uPacketHeadLen && t < MAX_PACKET_LEN, 1)) {
    *total = t;
    return true;
  }
  RefusePacket(told, t);
  return false;
}

void CQDCombineTCPSocket::RefusePacket(bool told, unsigned int total) const {
  if (!told || total < m_uPacketHeadLen)
    qdsyslog(1, kTag, __LINE__,
             "m_pgetpklenfun fail or m_uRecvPacketTotalLen[%u] < m_uPacketHeadLen[%u]", total,
             m_uPacketHeadLen);
  else
    qdsyslog(1, kTag, __LINE__, "m_pgetpklenfun m_uRecvPacketTotalLen[%u] > MAX_PACKET_LEN[%u]",
             total, static_cast<unsigned int>(MAX_PACKET_LEN));
}

void CQDCombineTCPSocket::OnRecv(CQDITCPSocket* socket) {
  (void)socket;
  if (m_uPacketHeadLen == 0 || !m_pgetpklenfun || m_uMaxRecvPacketSize == 0) {
    // Nothing is read until the socket is set up; the end of the stream is
    // still noticed, as the stream socket's own check would.
    if (m_socket.GetUnreadDataLen() == 0) CloseAndNotify();
    return;
  }
  if (m_bBatched.load(std::memory_order_relaxed))
    OnRecvBatched();
  else
    OnRecvPacketwise();
}

bool CQDCombineTCPSocket::MakeRecvBuf() {
  if (m_pRecvBuf) return true;
  m_pRecvBuf = static_cast<unsigned char*>(malloc(m_uMaxRecvPacketSize));
  if (m_pRecvBuf) return true;
  qdsyslog(1, kTag, __LINE__, "malloc recvbuf fail len[%u]", m_uMaxRecvPacketSize);
  CloseAndNotify();
  return false;
}

bool CQDCombineTCPSocket::GrowRecvBuf(unsigned int total, const unsigned char* keep,
                                      unsigned int keep_len) {
  unsigned int grown = total + kGrowSlack;
  qdsyslog(3, kTag, __LINE__, "Reset m_uMaxRecvPacketSize[%u->%u]", m_uMaxRecvPacketSize, grown);
  unsigned char* buf = static_cast<unsigned char*>(malloc(grown));
  if (!buf) {
    qdsyslog(1, kTag, __LINE__, "malloc recvbuf fail len[%u]", grown);
    CloseAndNotify();
    return false;
  }
  // The kept bytes may lie in the old buffer: copied before it goes.
  if (keep_len > 0) memcpy(buf, keep, keep_len);
  free(m_pRecvBuf);
  m_pRecvBuf = buf;
  m_uMaxRecvPacketSize = grown;
  RaiseRecvBuf(grown);
  return true;
}

void CQDCombineTCPSocket::OnRecvPacketwise() {
  if (!MakeRecvBuf()) return;

  // One step: the rest of the head, or the rest of the body. A receive
  // takes at most what is there, so no count is asked for first; a result
  // of 0 is the end of the stream.
  unsigned int missing = m_uRecvPos < m_uPacketHeadLen ? m_uPacketHeadLen - m_uRecvPos
                                                       : m_uRecvPacketTotalLen - m_uRecvPos;
  int r = m_socket.Recv(reinterpret_cast<char*>(m_pRecvBuf) + m_uRecvPos, missing);
  if (r == 0) {
    CloseAndNotify();
    return;
  }
  if (r < 0) return;  // nothing yet; an error arrives as the exception event
  m_uRecvPos += static_cast<unsigned int>(r);

  if (m_uRecvPos == m_uPacketHeadLen && m_uRecvPacketTotalLen == 0) {
    unsigned int total = 0;
    if (!PacketTotal(m_pRecvBuf, &total)) {
      CloseAndNotify();
      return;
    }
    if (total > m_uMaxRecvPacketSize && !GrowRecvBuf(total, m_pRecvBuf, m_uRecvPos)) return;
    m_uRecvPacketTotalLen = total;
    unsigned int body = total - m_uPacketHeadLen;
    if (body > 0) {
      // What part of the body is in already; later events read the rest.
      r = m_socket.Recv(reinterpret_cast<char*>(m_pRecvBuf) + m_uRecvPos, body);
      if (r == 0) {
        CloseAndNotify();
        return;
      }
      if (r > 0) m_uRecvPos += static_cast<unsigned int>(r);
    }
  }

  if (m_uRecvPacketTotalLen != 0 && m_uRecvPos == m_uRecvPacketTotalLen) {
    unsigned int len = m_uRecvPacketTotalLen;
    m_uRecvPos = 0;
    m_uRecvPacketTotalLen = 0;
    NotifyRecv(m_pRecvBuf, len);  // may delete this object
  }
}

void CQDCombineTCPSocket::OnRecvBatched() {
  const unsigned int head = m_uPacketHeadLen;
  const unsigned int ahead = std::max(m_uReadAhead, head);
  const unsigned int held = m_uRecvPos;
  // The total of the packet the tail begins, once its head is in.
  unsigned int total = held >= head ? m_uRecvPacketTotalLen : 0;
  if (held >= head && total == 0) {
    if (!PacketTotal(m_pRecvBuf, &total)) {
      CloseAndNotify();
      return;
    }
    m_uRecvPacketTotalLen = total;
  }
  // A packet that fits the read-ahead is read through the thread's buffer;
  // a larger one is assembled in the socket's own, grown for it before.
  ScratchLease lease;
  if (total <= ahead) lease.Take(ahead);
  unsigned char* view;
  unsigned int room;
  if (lease.data) {
    if (held) memcpy(lease.data, m_pRecvBuf, held);
    view = lease.data;
    room = ahead - held;
  } else {
    if (!MakeRecvBuf()) return;
    view = m_pRecvBuf;
    room = m_uMaxRecvPacketSize - held;  // the tail is a part of one packet: room is left
  }
  int r = m_socket.Recv(reinterpret_cast<char*>(view) + held, room);
  if (r == 0) {
    CloseAndNotify();
    return;
  }
  if (r < 0) return;  // nothing yet; an error arrives as the exception event

  const unsigned int end = held + static_cast<unsigned int>(r);
  m_pView = view;
  m_pViewNext = view;
  m_uViewEnd = end;
  m_bInBatch = true;
  m_bViewIsScratch = view == lease.data;
  const Delivered done = DeliverPackets(view, view + end, total);
  if (!done.next) return;  // the socket may be gone
  const unsigned char* next = done.next;
  total = done.total;
  m_pView = nullptr;
  m_bInBatch = false;
  m_bViewIsScratch = false;
  m_pDelivering = nullptr;
  const unsigned int begin = static_cast<unsigned int>(next - view);
  if (!KeepTail(view, begin, end - begin, total)) return;
  if (m_bFlushAfterBatch) {
    // The packets the sink sent during the delivery leave together. When
    // the system took them all, the queue is empty and the socket took
    // more: that is what OnSend says, at once. Otherwise the writable
    // events send the rest, and OnSend follows the one that finds the
    // queue empty.
    m_bFlushAfterBatch = false;
    bool empty;
    {
      CQDAutolockex lock(m_pSendLock);
      // One send either way (a second one would find the system full).
      if (m_pSendRefEnd)
        SendRef();
      else
        FlushQueue();
      empty = m_queue.Empty();
    }
    if (empty)
      NotifySend();  // may delete this object
    else
      m_socket.SelectEvent(ReadWriteEvents(), 0);
  }
}

CQDCombineTCPSocket::Delivered CQDCombineTCPSocket::DeliverPackets(const unsigned char* next,
                                                                   const unsigned char* last,
                                                                   unsigned int total) {
  // Dead once the sink deleted the socket or ended its stream (closed,
  // detached or attached another handle; see StopDelivery): nothing of the
  // delivery may be touched then.
  CAliveCheck alive(m_alive);
  // A sink may change the head length: each step reads it afresh.
  for (;;) {
    const unsigned int left = static_cast<unsigned int>(last - next);
    if (left < m_uPacketHeadLen) break;
    if (total == 0) {
      unsigned int told;  // apart from `total`, which then stays in a register
      if (!PacketTotal(next, &told)) {
        CloseAndNotify();
        return {nullptr, 0};
      }
      total = told;
    }
    if (total > left) break;
    m_pViewNext = next + total;
    m_pDelivering = next;
    m_uDeliveringLen = total;
    if (CQDICombineTCPSocketSink* sink = m_pSink)
      sink->OnRecv(next, total, this);  // may delete this object
    else
      NotifyRecv(next, total);
    if (!alive.Alive()) return {nullptr, 0};
    next += total;
    total = 0;
  }
  return {next, total};
}

bool CQDCombineTCPSocket::KeepTail(const unsigned char* view, unsigned int begin, unsigned int tail,
                                   unsigned int total) {
  if (total > m_uMaxRecvPacketSize) {
    // The packet is larger than the socket's buffer: the buffer grows to
    // hold it whole, as in the default mode.
    if (!GrowRecvBuf(total, view + begin, tail)) return false;
  } else if (tail > 0) {
    if (!MakeRecvBuf()) return false;
    memmove(m_pRecvBuf, view + begin, tail);  // the tail is within one packet: it fits
  }
  m_uRecvPos = tail;
  m_uRecvPacketTotalLen = total;
  return true;
}

void CQDCombineTCPSocket::SendPending() {
  if (m_uSendPending <= m_uSendOffset) return;
  int r = m_socket.SendRaw(reinterpret_cast<const char*>(m_pSendBuf) + m_uSendOffset,
                           m_uSendPending - m_uSendOffset);
  if (r > 0) m_uSendOffset += static_cast<unsigned int>(r);
  if (m_uSendOffset >= m_uSendPending) m_uSendPending = m_uSendOffset = 0;
}

unsigned int CQDCombineTCPSocket::Send(const void* data, unsigned int len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // The commonest case, kept to a few instructions with no call: the echo
  // of the packet being delivered (plain variant, batched mode), right
  // behind the bytes taken by reference so far. The length function framed
  // that packet already.
  if (!m_pSendLock && p == m_pSendRefEnd && p == m_pDelivering && len == m_uDeliveringLen &&
      len <= m_uSendRefRoom && p) {
    m_pSendRefEnd += len;
    m_uSendRefRoom -= len;
    return len;
  }
  return SendFramed(p, len);
}

unsigned int CQDCombineTCPSocket::SendFramed(const unsigned char* p, unsigned int len) {
  // The packet being delivered needs no second call of the length function.
  if (m_pSendLock || p != m_pDelivering || len != m_uDeliveringLen || !p) {
    unsigned int total = 0;
    if (!p || !m_pgetpklenfun || !m_pgetpklenfun(p, len, &total) || total != len)
      return RefuseSend(len);
    // Other bytes right behind those taken by reference (which only the
    // plain variant takes, during a batched delivery on the loop's thread;
    // the other variant never looks at them here).
    if (!m_pSendLock && p == m_pSendRefEnd && len <= m_uSendRefRoom && len < MAX_PACKET_LEN &&
        m_pSendRefEnd) {
      m_pSendRefEnd += len;
      m_uSendRefRoom -= len;
      return len;
    }
  }
  const void* data = p;
  // The common case next, kept short: a packet sent inside a delivery of
  // the plain variant in batched mode (all on the loop's thread) joins what
  // leaves at the end of the delivery: by reference when it lies in the
  // bytes being delivered, right behind those sent so far (a reply that
  // echoes them), otherwise as a copy in the queue.
  if (!m_pSendLock && m_bInBatch && m_bBatched.load(std::memory_order_relaxed) &&
      len < MAX_PACKET_LEN && (!m_uSendLimit || UnsentBytes() + len <= m_uSendLimit) &&
      (ReferViewBytes(static_cast<const unsigned char*>(data), len) ||
       (TakeRefIntoQueue() && m_queue.Append(data, len)))) {
    m_bFlushAfterBatch = true;
    return len;
  }
  if (m_bBatched.load(std::memory_order_relaxed)) return SendBatched(data, len);
  return SendPacketwise(data, len);
}

bool CQDCombineTCPSocket::ReferViewBytes(const unsigned char* data, unsigned int len) {
  if (!m_bViewIsScratch || m_pSendRefEnd) return false;  // a continuation took the way above
  // Addresses compared as numbers: `data` may point anywhere.
  const uintptr_t p = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = reinterpret_cast<uintptr_t>(m_pView);
  if (p < first || p - first > m_uViewEnd || len > m_uViewEnd - (p - first)) return false;
  m_pSendRef = data;
  m_pSendRefEnd = data + len;
  // How much more may join: the rest of the view, within the send limit
  // (which the queue, unchanged while the bytes are referenced, shares).
  m_uSendRefRoom = m_uViewEnd - static_cast<unsigned int>(p - first) - len;
  if (m_uSendLimit)
    m_uSendRefRoom = static_cast<unsigned int>(
        std::min<size_t>(m_uSendRefRoom, m_uSendLimit - len - m_queue.Size()));
  return true;
}

void CQDCombineTCPSocket::DropRef() {
  m_pSendRef = nullptr;
  m_pSendRefEnd = nullptr;
  m_uSendRefRoom = 0;
}

bool CQDCombineTCPSocket::TakeRefIntoQueue() {
  if (!m_pSendRefEnd) return true;
  size_t n = static_cast<size_t>(m_pSendRefEnd - m_pSendRef);
  if (!m_queue.Append(m_pSendRef, n)) {
    qdsyslog(1, kTag, __LINE__, "malloc sendbuf fail len[%zu]", n);
    return false;
  }
  DropRef();
  return true;
}

void CQDCombineTCPSocket::SendRef() {
  if (!m_pSendRefEnd) return;
  const unsigned char* p = m_pSendRef;
  size_t n = static_cast<size_t>(m_pSendRefEnd - m_pSendRef);
  DropRef();
  // The referenced bytes leave right behind what the queue holds; what the
  // system does not take of them is queued.
  int fd = m_socket.FESocket().GetSocket();
  size_t sent = 0;  // of the referenced bytes
  if (fd != -1 && m_queue.Empty()) {
    ssize_t r;
    do {
      r = send(fd, p, std::min(n, kSendPassBytes), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r > 0) sent = static_cast<size_t>(r);
  } else if (fd != -1) {
    struct iovec iov[kSendPieces];
    int pieces = m_queue.Gather(iov, kSendPieces - 1, kSendPassBytes);
    size_t queued = 0;
    for (int i = 0; i < pieces; ++i) queued += iov[i].iov_len;
    // The referenced bytes join when the whole queue is in the send.
    if (queued == m_queue.Size() && queued < kSendPassBytes) {
      iov[pieces].iov_base = const_cast<unsigned char*>(p);
      iov[pieces].iov_len = std::min(n, kSendPassBytes - queued);
      ++pieces;
    }
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(pieces);
    ssize_t r;
    do {
      r = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      size_t took = static_cast<size_t>(r);
      size_t of_queue = std::min(took, queued);
      m_queue.Consume(of_queue);
      sent = took - of_queue;
    }
  }
  if (sent < n && !m_queue.Append(p + sent, n - sent)) {
    // Packets taken cannot be kept: a part that went out would leave the
    // stream cut inside a packet, so the connection cannot go on (the loop
    // then sees its end and closes).
    qdsyslog(1, kTag, __LINE__, "malloc sendbuf fail len[%zu]", n - sent);
    if (fd != -1) shutdown(fd, SHUT_RDWR);
  }
}

size_t CQDCombineTCPSocket::UnsentBytes() const {
  return m_queue.Size() + static_cast<size_t>(m_pSendRefEnd - m_pSendRef);
}

unsigned int CQDCombineTCPSocket::RefuseSend(unsigned int len) {
  qdsyslog(1, kTag, __LINE__, "Send ulen[%u] ,but len is error,why ???????????", len);
  return 0;
}

unsigned int CQDCombineTCPSocket::SendPacketwise(const void* data, unsigned int len) {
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
  bool took_all = r >= 0 && static_cast<unsigned int>(r) == len;
  if (OnLoopThread()) m_socket.FESocket().NoteSend(took_all);
  if (took_all) return len;

  if (r <= 0) qdsyslog(1, kTag, __LINE__, "Send ulen[%u] error. r:%d, errno:%d", len, r, errno);
  if (len > m_uMaxSendPacketSize) {
    free(m_pSendBuf);
    m_pSendBuf = nullptr;
    qdsyslog(3, kTag, __LINE__, "Reset m_uMaxSendPacketSize[%u->%u]", m_uMaxSendPacketSize,
             len + kGrowSlack);
    m_uMaxSendPacketSize = len + kGrowSlack;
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

unsigned int CQDCombineTCPSocket::SendBatched(const void* data, unsigned int len) {
  if (len >= MAX_PACKET_LEN) {
    qdsyslog(1, kTag, __LINE__, "Send ulen[%u] > MAX_PACKET_LEN[%u]", len,
             static_cast<unsigned int>(MAX_PACKET_LEN));
    return 0;
  }
  bool on_loop = OnLoopThread();
  {
    CQDAutolockex lock(m_pSendLock);
    // Bytes sent by reference go before this packet.
    if (!TakeRefIntoQueue()) return 0;
    if (m_uSendLimit && m_queue.Size() + len > m_uSendLimit) {
      // Full: what the system takes now makes room, as a kept packet's rest
      // goes out first in the default mode.
      FlushQueue();
      if (m_queue.Size() + len > m_uSendLimit) return 0;
    }
    bool was_empty = m_queue.Empty();
    if (!m_queue.Append(data, len)) {
      qdsyslog(1, kTag, __LINE__, "malloc sendbuf fail len[%u]", len);
      return 0;
    }
    // Another thread has no pass of the loop to wait for: what the system
    // takes leaves at once, unless earlier packets still wait.
    if (!on_loop && was_empty) FlushQueue();
  }
  // On the loop's thread the queue leaves at the end of the delivery (for
  // packets sent inside OnRecv) or at the next writable event.
  if (on_loop && m_bInBatch)
    m_bFlushAfterBatch = true;
  else
    ArmWritable();
  return len;
}

void CQDCombineTCPSocket::FlushQueue() {
  int fd = m_socket.FESocket().GetSocket();
  if (fd == -1 || m_queue.Empty()) return;
  struct iovec iov[kSendPieces];
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(m_queue.Gather(iov, kSendPieces, kSendPassBytes));
  ssize_t r;
  do {
    // One piece (a reply to one request, the common case) goes without the
    // message header the kernel would otherwise copy in and check.
    r = msg.msg_iovlen == 1 ? send(fd, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT)
                            : sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  // A failure keeps everything queued; a broken connection is reported by
  // the loop's exception event.
  if (r > 0) m_queue.Consume(static_cast<size_t>(r));
}

bool CQDCombineTCPSocket::SendQueueEmpty() const {
  return m_bBatched.load(std::memory_order_relaxed) ? UnsentBytes() == 0
                                                    : m_uSendPending <= m_uSendOffset;
}

unsigned int CQDCombineTCPSocket::PendingRecvBytes() const {
  return m_pView ? static_cast<unsigned int>(m_pView + m_uViewEnd - m_pViewNext) : m_uRecvPos;
}

int CQDCombineTCPSocket::ReadWriteEvents() const {
  // The receive itself tells the end of the stream.
  return QDSOCKET_EVENT_READ_NOCLOSE | QDSOCKET_EVENT_WRITE;
}

bool CQDCombineTCPSocket::OnLoopThread() {
  if (!m_pHolder) return true;  // the plain variant is used on the loop's thread only
  CQDTaskBase* task = m_socket.FESocket().GetTask();
  return !task || CQDTaskBase::GetCurrentTask() == task;
}

void CQDCombineTCPSocket::ArmWritable() {
  if (OnLoopThread()) {
    m_socket.SelectEvent(ReadWriteEvents(), 0);
    return;
  }
  CQDTaskBase* task = m_socket.FESocket().GetTask();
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
  m_socket.SelectEvent(ReadWriteEvents(), 0);
  return 0;
}

void CQDCombineTCPSocket::OnSend(CQDITCPSocket* socket) {
  (void)socket;
  // Under the send lock: what is kept goes on, or else the sink to tell is
  // chosen (the safe one referenced). The sink is called without the lock.
  CQDICombineTCPSocketSink* sink = nullptr;
  CQDICombineTCPSocketSinkSafe* safe = nullptr;
  {
    CQDAutolockex lock(m_pSendLock);
    if (!SendQueueEmpty()) {
      if (m_bBatched.load(std::memory_order_relaxed))
        FlushQueue();
      else
        SendPending();
    } else if (m_pSink) {
      sink = m_pSink;
    } else if ((safe = m_pSinkSafe) != nullptr) {
      safe->AddRef();
    } else {
      return;
    }
  }
  if (sink) {
    sink->OnSend(this);
  } else if (safe) {
    safe->OnSend(this);
    safe->Release();
  } else {
    m_socket.SelectEvent(ReadWriteEvents(), 0);
  }
}

void CQDCombineTCPSocket::OnClose(CQDITCPSocket* socket) {
  (void)socket;
  EndStream();
  NotifyClose();
}

int CQDCombineTCPSocket::Detach() {
  CQDAutolockex lock(m_pSendLock);
  if (m_bBatched.load(std::memory_order_relaxed)) {
    unsigned int unread = PendingRecvBytes();
    size_t unsent = UnsentBytes();
    if ((unread > 0 || unsent > 0) && m_socket.GetSocket() != -1) {
      qdsyslog(1, kTag, __LINE__,
               "Detach refused: %u bytes received and not delivered, %zu bytes not sent", unread,
               unsent);
      return -1;
    }
  }
  StopDelivery();
  return m_socket.Detach();
}

int CQDCombineTCPSocket::DetachWithUnread(unsigned char** unread, unsigned int* unread_len) {
  if (!unread || !unread_len) return -1;
  *unread = nullptr;
  *unread_len = 0;
  CQDAutolockex lock(m_pSendLock);
  if (m_socket.GetSocket() == -1) return -1;
  if (!SendQueueEmpty()) {
    qdsyslog(1, kTag, __LINE__, "Detach refused: bytes not sent");
    return -1;
  }
  unsigned int n = PendingRecvBytes();
  unsigned char* block = nullptr;
  if (n > 0) {
    block = static_cast<unsigned char*>(malloc(n));
    if (!block) {
      qdsyslog(1, kTag, __LINE__, "malloc unread fail len[%u]", n);
      return -1;
    }
    memcpy(block, m_pView ? m_pViewNext : m_pRecvBuf, n);
  }
  int fd = m_socket.Detach();
  EndStream();
  *unread = block;
  *unread_len = n;
  return fd;
}

unsigned char CQDCombineTCPSocket::SelectEvent(int events, unsigned char remove) {
  // Reads never need the stream socket's end-of-stream check (the receive
  // tells it), whichever form of read interest the caller adds.
  if (!remove && (events & QDSOCKET_EVENT_READ))
    events = (events & ~QDSOCKET_EVENT_READ) | QDSOCKET_EVENT_READ_NOCLOSE;
  return m_socket.SelectEvent(events, remove);
}

unsigned char CQDCombineTCPSocket::Close() {
  if (m_bBatched.load(std::memory_order_relaxed)) EndStream();
  StopDelivery();
  return m_socket.Close();
}

unsigned char CQDCombineTCPSocket::SetBatchMode(unsigned char on, unsigned int read_ahead,
                                                unsigned int send_limit) {
  if (read_ahead > kMaxReadAhead) return 0;
  CQDAutolockex lock(m_pSendLock);
  if (PendingRecvBytes() > 0 || !SendQueueEmpty()) return 0;
  m_bBatched.store(on != 0, std::memory_order_relaxed);
  m_uReadAhead = read_ahead ? read_ahead : kDefaultReadAhead;
  m_uSendLimit = send_limit;
  m_uRecvPacketTotalLen = 0;
  return 1;
}

}  // namespace av
}  // namespace halvik
