/*
 * Sends and receives plain UDP datagrams and replaces its socket when reading fails. Create binds,
 * selects read events and reports through OnBind before it returns. Each readable event reads one
 * datagram into a buffer that is allocated on first use and passed to the sink. A real read error
 * closes the handle, and RecoverSocket binds a new one to the address and port that Create
 * remembered.
 */
#include "net/udp_socket.h"

#include <errno.h>
#include <stdlib.h>

#include "net/udp_socket_setup.h"
#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "qdudpsocket";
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

// The result is known at once, so the time-out plays no part. A failed bind is told only by the
// return value 0, without a call to OnBind.
unsigned char CQDUDPSocket::Create(unsigned int timeout, unsigned int ip, unsigned short port) {
  (void)timeout;
  uint32_t bound_ip = 0;
  unsigned short bound_port = 0;
  int fd = netinternal::NewBoundUdpSocket(ip, port, &bound_ip, &bound_port);
  if (fd == -1) return 0;
  // Keeps what was really bound, not what was asked for: if port 0 was requested and the system
  // gave 50000, recovery asks for 50000 again and peers can still reach it.
  m_uBindIP = bound_ip;
  m_wBindPort = bound_port;
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0);
  // Only the reported address is replaced when the socket is bound to all interfaces. m_uBindIP
  // stays 0, so that recovery binds to all of them again.
  uint32_t report_ip = bound_ip ? bound_ip : qdnet_getlocalip(0);
  int send_size = 0, recv_size = 0;
  netinternal::RaiseUdpBuffers(m_hSocket, &send_size, &recv_size);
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

// Repeats the work of Create with the remembered address, but does not call OnBind, so the sink is
// not told of the change. The buffers are raised again because the new socket starts with the
// system's sizes.
unsigned char CQDUDPSocket::RecoverSocket() {
  uint32_t ip = 0;
  unsigned short port = 0;
  int fd = netinternal::NewBoundUdpSocket(m_uBindIP, m_wBindPort, &ip, &port);
  if (fd == -1) return 0;
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  if (!m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0)) {
    // A socket that gets no read events would stay silent, so it is given up and failure is
    // returned.
    Close();
    return 0;
  }
  int send_size = 0, recv_size = 0;
  netinternal::RaiseUdpBuffers(m_hSocket, &send_size, &recv_size);
  qdsyslog(3, kTag, __LINE__, "Udp RecoverSocket success port[%d] !!", m_wBindPort);
  return 1;
}

// The sink must copy data it wants to keep, because the next datagram lands in the same buffer.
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
  // Nothing may come between this read and the errno tests below, or the error they look at could
  // be another call's.
  int r = RecvFrom(m_pRecvBuf, m_uRecvBufSize, &ip, &port);
  if (r > 0) {
    // Returns straight after the sink call, without using any member again.
    m_pSink->OnRecv(reinterpret_cast<const unsigned char*>(m_pRecvBuf),
                    static_cast<unsigned int>(r), ip, port, this);
    return;
  }
  // An empty datagram is no error, and neither is a read that found nothing
  // (would-block) or was interrupted: the queued datagrams stay.
  if (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
  // The old handle has to go first, since it still occupies the port that RecoverSocket is about
  // to bind. If recovery fails, m_hSocket stays -1.
  Close();
  if (!RecoverSocket())
    qdsyslog(1, kTag, __LINE__, "Udp RecoverSocket fail port[%d] ?????????", m_wBindPort);
}

}  // namespace av
}  // namespace halvik
