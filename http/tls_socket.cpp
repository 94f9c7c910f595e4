#include "http/tls_socket.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {

// What the hold buffer takes before reading pauses.
constexpr size_t kHoldMax = 16384;
// Bytes read aside per call.
constexpr size_t kAsidePiece = 4096;
// OnRecv calls per event at most while the session still holds bytes.
constexpr int kRecvRounds = 64;

}  // namespace

CQDTLSSocket::CQDTLSSocket(CTlsContext* context, const char* host, unsigned short port)
    : m_pSession(std::make_unique<CTlsSession>(context)),
      m_strHost(host ? host : ""),
      m_wPort(port),
      m_bSinkWantsSend(false),
      m_bSinkWantsRecv(false),
      m_bWriteWaitsRead(false),
      m_bRecvCalled(false),
      m_bCloseDue(false),
      m_bReadPaused(false),
      m_nHoldPos(0) {}

CQDTLSSocket::~CQDTLSSocket() {
  if (GetSocket() != -1) m_pSession->Shutdown();
}

CQDTLSSocket::CQDTLSSocket(std::unique_ptr<CTlsSession> open_session, const char* host,
                           unsigned short port)
    : CQDTLSSocket(nullptr, host, port) {
  if (open_session) m_pSession = std::move(open_session);
}

std::unique_ptr<CTlsSession> CQDTLSSocket::DetachOpen(int& fd) {
  fd = -1;
  if (GetSocket() == -1 || m_pSession->GetState() != eTlsStateOpen || HeldBytes() > 0 ||
      m_pSession->HasPending() || m_pSession->OutPending() || m_bCloseDue)
    return nullptr;
  fd = CQDTCPSocket::Detach();
  if (fd == -1) return nullptr;
  std::unique_ptr<CTlsSession> open = std::move(m_pSession);
  m_pSession = std::make_unique<CTlsSession>(nullptr);
  m_bSinkWantsSend = false;
  m_bSinkWantsRecv = false;
  return open;
}

unsigned char CQDTLSSocket::Attach(int fd) {
  if (!CQDTCPSocket::Attach(fd)) return 0;
  // The session sees the end of the stream itself, to tell close_notify
  // from a cut connection.
  FESocket().SelectEvent(QDSOCKET_EVENT_READ_NOCLOSE, 0);
  m_bSinkWantsSend = true;
  m_bSinkWantsRecv = true;
  if (m_pSession->GetState() == eTlsStateOpen) {
    ArmWrite();  // a session handed over: it is verified already
    return 1;
  }
  if (!m_pSession->Begin(fd, m_strHost.c_str(), m_wPort)) CloseSoon();
  return 1;
}

int CQDTLSSocket::Detach() {
  m_pSession->TransportEnded();
  m_bCloseDue = false;
  return CQDTCPSocket::Detach();
}

void CQDTLSSocket::ArmWrite() {
  FESocket().SelectEvent(QDSOCKET_EVENT_WRITE, 0);
}

void CQDTLSSocket::CloseSoon() {
  m_bCloseDue = true;
  ArmWrite();
}

void CQDTLSSocket::PauseReading(bool pause) {
  if (pause == m_bReadPaused || GetSocket() == -1) return;
  m_bReadPaused = pause;
  if (pause)
    FESocket().SelectEvent(QDSOCKET_EVENT_READ, 1);
  else
    FESocket().SelectEvent(QDSOCKET_EVENT_READ_NOCLOSE, 0);
}

int CQDTLSSocket::Send(const char* data, unsigned int len) {
  m_bSinkWantsSend = true;
  ArmWrite();
  if (!data || len == 0 || GetSocket() == -1) return -1;
  if (m_pSession->GetState() != eTlsStateOpen) {
    errno = EAGAIN;
    return -1;
  }
  eTlsIo io = eTlsIoDone;
  int n = m_pSession->Write(data, len, io);
  if (io == eTlsIoFailed) {
    CloseSoon();
  } else if (n < 0) {
    // A renegotiation waits for the peer: OnSend follows the next read.
    m_bWriteWaitsRead = io == eTlsIoWantRead;
    errno = EAGAIN;
  }
  return n;
}

int CQDTLSSocket::Recv(char* buf, unsigned int size) {
  if (!buf || size == 0) return -1;
  m_bRecvCalled = true;
  if (unsigned int held = HeldBytes()) {
    unsigned int n = std::min(held, size);
    memcpy(buf, m_vecHold.data() + m_nHoldPos, n);
    m_nHoldPos += n;
    if (HeldBytes() == 0) {
      m_vecHold.clear();
      m_nHoldPos = 0;
      PauseReading(false);
    }
    return static_cast<int>(n);
  }
  eTlsState state = m_pSession->GetState();
  if (GetSocket() == -1) return state == eTlsStateClosed ? 0 : -1;
  if (state == eTlsStateIdle || state == eTlsStateHandshaking) {
    errno = EAGAIN;
    return -1;
  }
  // Record after record until the buffer is full or the socket has no more:
  // one call takes what a plain socket's receive would.
  unsigned int total = 0;
  eTlsIo io = eTlsIoDone;
  int n = 0;
  while (total < size) {
    n = m_pSession->Read(buf + total, size - total, io);
    if (n <= 0) break;
    total += static_cast<unsigned int>(n);
    if (m_pSession->SocketDrained()) break;  // spares a receive that finds nothing
  }
  if (n == 0 || io == eTlsIoFailed) {
    CloseSoon();  // the end comes after what this call gives
  } else if (m_pSession->OutPending()) {
    ArmWrite();
  }
  if (total > 0) return static_cast<int>(total);
  if (n == 0) return 0;
  if (io != eTlsIoFailed) errno = EAGAIN;
  return -1;
}

unsigned int CQDTLSSocket::GetUnreadDataLen() {
  unsigned int n = HeldBytes();
  if (GetSocket() == -1) return n;
  eTlsState state = m_pSession->GetState();
  if (state != eTlsStateOpen && state != eTlsStateClosing) return n;
  int pending = m_pSession->Pending();
  n += static_cast<unsigned int>(pending > 0 ? pending : 0);
  // Received bytes that are not decrypted yet: at most a record's worth.
  if (pending <= 0 && m_pSession->HasPending()) n += CTlsSession::kRecordBytes;
  return n + CQDTCPSocket::GetUnreadDataLen();
}

unsigned char CQDTLSSocket::SelectEvent(int events, unsigned char remove) {
  if (GetSocket() == -1) return 0;
  if (events & (QDSOCKET_EVENT_READ | QDSOCKET_EVENT_READ_NOCLOSE)) {
    m_bSinkWantsRecv = !remove;
    if (!remove && (HeldBytes() > 0 || m_pSession->HasPending())) ArmWrite();
  }
  if (events & QDSOCKET_EVENT_WRITE) {
    m_bSinkWantsSend = !remove;
    if (!remove) ArmWrite();
  }
  return 1;
}

unsigned char CQDTLSSocket::Close() {
  if (GetSocket() != -1) m_pSession->Shutdown();
  m_bCloseDue = false;
  return CQDTCPSocket::Close();
}

void CQDTLSSocket::OnReadable() {
  switch (m_pSession->GetState()) {
    case eTlsStateHandshaking:
      StepHandshake();
      return;
    case eTlsStateOpen:
    case eTlsStateClosing:
      if (!DeliverRecv()) return;
      // Answers the reads produced wait in the session's queue.
      if (m_pSession->OutPending()) ArmWrite();
      if (m_bWriteWaitsRead) {
        m_bWriteWaitsRead = false;
        DeliverSend();
      }
      return;
    default:
      // Ended: the close is on its way (or was delivered).
      if (m_bCloseDue) DeliverClose();
      return;
  }
}

void CQDTLSSocket::OnWritable() {
  eTlsState state = m_pSession->GetState();
  if (state == eTlsStateHandshaking) {
    StepHandshake();
    return;
  }
  if (m_bCloseDue && (HeldBytes() == 0 || !m_bSinkWantsRecv)) {
    DeliverClose();
    return;
  }
  if (state != eTlsStateOpen && state != eTlsStateClosing && !m_bCloseDue) return;
  if (m_pSession->OutPending()) {
    // OnSend waits until the queue is out.
    if (!FlushOut() || m_pSession->OutPending()) return;
  }
  if (m_bSinkWantsRecv && (HeldBytes() > 0 || m_pSession->HasPending())) {
    if (!DeliverRecv()) return;
  }
  DeliverSend();
}

void CQDTLSSocket::OnClosed() {
  // The loop saw a hang-up or an error; the adapter closed the handle.
  m_pSession->TransportEnded();
  m_bCloseDue = false;
  LogFailure();
  CQDTCPSocket::OnClosed();
}

bool CQDTLSSocket::StepHandshake() {
  switch (m_pSession->Handshake()) {
    case eTlsIoDone: {
      qdsyslog(3, "qdtls", __LINE__, "TLS [%s] with [%s:%hu] verified%s", m_pSession->GetVersion(),
               m_strHost.c_str(), m_wPort, m_pSession->IsResumed() ? ", session resumed" : "");
      if (m_pSession->OutPending()) ArmWrite();
      if (!DeliverSend()) return false;
      if (m_bSinkWantsRecv && (HeldBytes() > 0 || m_pSession->HasPending())) return DeliverRecv();
      return true;
    }
    case eTlsIoWantRead:
      return true;
    case eTlsIoWantWrite:
      ArmWrite();
      return true;
    default:
      return DeliverClose();
  }
}

bool CQDTLSSocket::FlushOut() {
  eTlsIo io = m_pSession->Flush();
  if (io == eTlsIoFailed) return DeliverClose();
  if (io == eTlsIoWantWrite) ArmWrite();
  return true;
}

bool CQDTLSSocket::DeliverSend() {
  CQDITCPSocketSink* sink = Sink();
  if (!m_bSinkWantsSend || !sink || m_pSession->GetState() != eTlsStateOpen) return true;
  m_bSinkWantsSend = false;
  CAliveCheck alive(m_alive);
  sink->OnSend(this);
  return alive.Alive();
}

bool CQDTLSSocket::DeliverRecv() {
  CAliveCheck alive(m_alive);
  for (int round = 0; round < kRecvRounds; ++round) {
    CQDITCPSocketSink* sink = Sink();
    m_bRecvCalled = false;
    if (!m_bSinkWantsRecv || !sink) {
      ReadAside();
      break;
    }
    unsigned int held = HeldBytes();
    int pending = m_pSession->Pending();
    sink->OnRecv(this);
    if (!alive.Alive()) return false;
    if (!m_bRecvCalled) {
      ReadAside();
      break;
    }
    if (m_bCloseDue || GetSocket() == -1) break;
    // Go on while the session holds bytes no readiness event will announce,
    // as long as the sink takes some.
    bool more = HeldBytes() > 0 || m_pSession->HasPending();
    bool progress = HeldBytes() != held || m_pSession->Pending() != pending;
    if (!more || !progress) break;
  }
  // Bytes held for a sink that does not read do not delay the end.
  if (m_bCloseDue && (HeldBytes() == 0 || !m_bSinkWantsRecv || !m_bRecvCalled))
    return DeliverClose();
  return true;
}

void CQDTLSSocket::ReadAside() {
  eTlsState state = m_pSession->GetState();
  if (state != eTlsStateOpen && state != eTlsStateClosing) return;
  if (m_nHoldPos > 0) {
    m_vecHold.erase(m_vecHold.begin(), m_vecHold.begin() + static_cast<std::ptrdiff_t>(m_nHoldPos));
    m_nHoldPos = 0;
  }
  while (m_vecHold.size() < kHoldMax) {
    size_t old = m_vecHold.size();
    m_vecHold.resize(old + kAsidePiece);
    eTlsIo io = eTlsIoDone;
    int n = m_pSession->Read(m_vecHold.data() + old, static_cast<unsigned int>(kAsidePiece), io);
    m_vecHold.resize(old + static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0) continue;
    if (n == 0 || io == eTlsIoFailed) CloseSoon();
    break;
  }
  if (m_vecHold.size() >= kHoldMax) PauseReading(true);
}

void CQDTLSSocket::LogFailure() const {
  if (m_pSession->GetState() == eTlsStateFailed)
    qdsyslog(1, "qdtls", __LINE__, "TLS with [%s:%hu] failed: %s", m_strHost.c_str(), m_wPort,
             m_pSession->GetFailureText().c_str());
}

bool CQDTLSSocket::DeliverClose() {
  m_bCloseDue = false;
  if (m_pSession->GetState() == eTlsStateFailed)
    LogFailure();
  else
    m_pSession->Shutdown();  // answers the peer's close_notify
  CQDTCPSocket::Close();
  CQDITCPSocketSink* sink = Sink();
  if (!sink) return true;
  CAliveCheck alive(m_alive);
  sink->OnClose(this);
  return alive.Alive();
}

}  // namespace av
}  // namespace halvik
