#include "net/udp_socket.h"

#include <errno.h>
#include <stdlib.h>

#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "qdudpsocket";

// A new UDP handle bound to ip:port, with the address it got; -1 on failure.
int NewBoundSocket(uint32_t ip, unsigned short port, uint32_t* bound_ip,
                   unsigned short* bound_port) {
  int fd = qdsocket_create(0);
  if (fd == -1) return -1;
  if (!qdsocket_bind(fd, ip, port) || !qdsocket_getsockname(fd, bound_ip, bound_port)) {
    qdsocket_close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

CQDUDPSocket::CQDUDPSocket()
    : m_pSink(nullptr),
      m_hSocket(-1),
      m_pRecvBuf(nullptr),
      m_uRecvBufSize(kBufferSize),
      m_uBindIP(0),
      m_wBindPort(0) {
  m_fesocket.m_bCloseCheck = 0;
  m_fesocket.m_pSink = this;
}

CQDUDPSocket::~CQDUDPSocket() {
  free(m_pRecvBuf);
}

void CQDUDPSocket::RaiseBuffers(int* send_size, int* recv_size) {
  uint32_t v = 0;
  if (qdsocket_getsendbufsize(m_hSocket, &v) && v < kBufferSize) {
    SetSendBufSize(static_cast<int>(kBufferSize));
    qdsocket_getsendbufsize(m_hSocket, &v);
  }
  *send_size = static_cast<int>(v);
  v = 0;
  if (qdsocket_getrecvbufsize(m_hSocket, &v) && v < kBufferSize) {
    SetRecvBufSize(static_cast<int>(kBufferSize));
    qdsocket_getrecvbufsize(m_hSocket, &v);
  }
  *recv_size = static_cast<int>(v);
}

unsigned char CQDUDPSocket::Create(unsigned int timeout, unsigned int ip, unsigned short port) {
  (void)timeout;
  uint32_t bound_ip = 0;
  unsigned short bound_port = 0;
  int fd = NewBoundSocket(ip, port, &bound_ip, &bound_port);
  if (fd == -1) return 0;
  m_uBindIP = bound_ip;
  m_wBindPort = bound_port;
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0);
  uint32_t report_ip = bound_ip ? bound_ip : qdnet_getlocalip(0);
  int send_size = 0, recv_size = 0;
  RaiseBuffers(&send_size, &recv_size);
  qdsyslog(3, kTag, __LINE__, "Udp Create sendbufsize[%d] recvbufsize[%d] port[%d]", send_size,
           recv_size, bound_port);
  if (m_pSink) m_pSink->OnBind(1, report_ip, bound_port, this);
  return 1;
}

unsigned char CQDUDPSocket::Attach(int fd) {
  m_hSocket = -1;
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  return m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0);
}

int CQDUDPSocket::Detach() {
  m_hSocket = -1;
  return m_fesocket.Detach();
}

int CQDUDPSocket::SendTo(unsigned int ip, unsigned short port, const char* data, unsigned int len) {
  return qdsocket_sendto(m_hSocket, data, len, ip, port);
}

int CQDUDPSocket::SendTo(const char* ip, unsigned short port, const char* data, unsigned int len) {
  return qdsocket_sendto(m_hSocket, data, len, ip, port);
}

int CQDUDPSocket::RecvFrom(char* buf, unsigned int size, unsigned int* ip, unsigned short* port) {
  return qdsocket_recvfrom(m_hSocket, buf, size, ip, port);
}

unsigned char CQDUDPSocket::SetSendBufSize(int size) {
  return qdsocket_setsendbufsize(m_hSocket, static_cast<uint32_t>(size));
}

unsigned char CQDUDPSocket::SetRecvBufSize(int size) {
  return qdsocket_setrecvbufsize(m_hSocket, static_cast<uint32_t>(size));
}

unsigned char CQDUDPSocket::GetSockName(unsigned int* ip, unsigned short* port) {
  return qdsocket_getsockname(m_hSocket, ip, port);
}

unsigned char CQDUDPSocket::SelectEvent(int events, unsigned char remove) {
  return m_fesocket.SelectEvent(events, remove);
}

unsigned char CQDUDPSocket::Close() {
  m_hSocket = -1;
  return m_fesocket.Close();
}

unsigned char CQDUDPSocket::RecoverSocket() {
  uint32_t ip = 0;
  unsigned short port = 0;
  int fd = NewBoundSocket(m_uBindIP, m_wBindPort, &ip, &port);
  if (fd == -1) return 0;
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  if (!m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0)) {
    Close();
    return 0;
  }
  int send_size = 0, recv_size = 0;
  RaiseBuffers(&send_size, &recv_size);
  qdsyslog(3, kTag, __LINE__, "Udp RecoverSocket success port[%d] !!", m_wBindPort);
  return 1;
}

void CQDUDPSocket::OnReadable() {
  if (!m_pSink) return;
  if (!m_pRecvBuf) {
    m_pRecvBuf = static_cast<char*>(malloc(m_uRecvBufSize));
    if (!m_pRecvBuf) {
      qdsyslog(1, kTag, __LINE__, "malloc recvbuf fail len[%u]", m_uRecvBufSize);
      return;
    }
  }
  unsigned int ip = 0;
  unsigned short port = 0;
  int r = RecvFrom(m_pRecvBuf, m_uRecvBufSize, &ip, &port);
  if (r > 0) {
    m_pSink->OnRecv(reinterpret_cast<const unsigned char*>(m_pRecvBuf),
                    static_cast<unsigned int>(r), ip, port, this);
    return;
  }
  // An empty datagram is no error, and neither is a read that found nothing
  // (would-block) or was interrupted: the queued datagrams stay.
  if (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
  Close();
  if (!RecoverSocket())
    qdsyslog(1, kTag, __LINE__, "Udp RecoverSocket fail port[%d] ?????????", m_wBindPort);
}

}  // namespace av
}  // namespace halvik
