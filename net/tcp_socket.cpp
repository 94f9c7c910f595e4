/*
 * Reads and writes a connected stream handle and forwards its events to a sink. The handle is
 * known twice: the adapter holds it for events, and m_hSocket holds it for the calls made here.
 * Attach sets both, and Detach and Close reset m_hSocket before the adapter gives up the handle.
 * With m_hSocket at -1 the data and option calls fail without touching the system.
 */
#include "net/tcp_socket.h"

#include "quendal/net.h"

namespace halvik {
namespace av {

CQDTCPSocket::CQDTCPSocket() : m_hSocket(-1), m_pSink(nullptr) {
  m_fesocket.m_pSink = this;
}

CQDTCPSocket::~CQDTCPSocket() {}

unsigned char CQDTCPSocket::Attach(int fd) {
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  // Writable is selected along with readable, so the sink can learn through OnSend that it may
  // start sending.
  return m_fesocket.SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
}

int CQDTCPSocket::Detach() {
  m_hSocket = -1;
  return m_fesocket.Detach();
}

// May take only part of the data, and nothing is queued here: if 400 of 1000 bytes are accepted it
// returns 400, and the caller must send the other 600 again, usually from OnSend.
int CQDTCPSocket::Send(const char* data, unsigned int len) {
  m_fesocket.SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
  if (!data || len == 0 || m_hSocket == -1) return -1;
  int r = qdsocket_send(m_hSocket, data, len);
  // Tells the adapter whether the send was complete; an error and a partial send both count as
  // incomplete.
  m_fesocket.NoteSend(r >= 0 && static_cast<unsigned int>(r) == len);
  return r;
}

int CQDTCPSocket::SendRaw(const char* data, unsigned int len) {
  // Takes the handle from the adapter, not from m_hSocket, because the lock named in the header
  // covers the adapter's copy. NoteSend is left out too.
  int fd = m_fesocket.GetSocket();
  if (!data || len == 0 || fd == -1) return -1;
  return qdsocket_send(fd, data, len);
}

int CQDTCPSocket::Recv(char* buf, unsigned int size) {
  if (!buf || size == 0 || m_hSocket == -1) return -1;
  return qdsocket_recv(m_hSocket, buf, size);
}

unsigned int CQDTCPSocket::GetUnreadDataLen() {
  return m_hSocket == -1 ? 0 : qdsocket_getunreaddatalen(m_hSocket);
}

unsigned char CQDTCPSocket::SetSendBufSize(int size) {
  return m_hSocket != -1 && qdsocket_setsendbufsize(m_hSocket, static_cast<uint32_t>(size));
}

// The output is written only on success, so after a 0 the caller's value is unchanged.
unsigned char CQDTCPSocket::GetSendBufSize(int* size) {
  uint32_t v = 0;
  if (m_hSocket == -1 || !size || !qdsocket_getsendbufsize(m_hSocket, &v)) return 0;
  *size = static_cast<int>(v);
  return 1;
}

unsigned char CQDTCPSocket::SetRecvBufSize(int size) {
  return m_hSocket != -1 && qdsocket_setrecvbufsize(m_hSocket, static_cast<uint32_t>(size));
}

unsigned char CQDTCPSocket::GetRecvBufSize(int* size) {
  uint32_t v = 0;
  if (m_hSocket == -1 || !size || !qdsocket_getrecvbufsize(m_hSocket, &v)) return 0;
  *size = static_cast<int>(v);
  return 1;
}

unsigned char CQDTCPSocket::SetNoDelay(unsigned char on) {
  return m_hSocket != -1 && qdsocket_setnodelay(m_hSocket, on);
}

unsigned char CQDTCPSocket::GetSockName(qd::strutf8* ip, unsigned short* port) {
  return m_hSocket != -1 && qdsocket_getsockname6(m_hSocket, ip, port);
}

unsigned char CQDTCPSocket::GetSockName(unsigned int* ip, unsigned short* port) {
  return m_hSocket != -1 && qdsocket_getsockname(m_hSocket, ip, port);
}

unsigned char CQDTCPSocket::GetPeerName(qd::strutf8* ip, unsigned short* port) {
  return m_hSocket != -1 && qdsocket_getpeername6(m_hSocket, ip, port);
}

unsigned char CQDTCPSocket::GetPeerName(unsigned int* ip, unsigned short* port) {
  return m_hSocket != -1 && qdsocket_getpeername(m_hSocket, ip, port);
}

unsigned char CQDTCPSocket::SelectEvent(int events, unsigned char remove) {
  return m_fesocket.SelectEvent(events, remove);
}

unsigned char CQDTCPSocket::Close() {
  m_hSocket = -1;
  return m_fesocket.Close();
}

void CQDTCPSocket::OnReadable() {
  if (m_pSink) m_pSink->OnRecv(this);
}

void CQDTCPSocket::OnWritable() {
  if (m_pSink) m_pSink->OnSend(this);
}

// The handle is cleared before the sink is called, so a Send or Recv made from within OnClose
// returns -1. The sink call comes last and no member is used after it.
void CQDTCPSocket::OnClosed() {
  m_hSocket = -1;
  if (m_pSink) m_pSink->OnClose(this);
}

}  // namespace av
}  // namespace halvik
