#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "net/udp_socket_setup.h"
#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "qdudpsocket";

// The IPv4 address (network order) of a dotted text; false for any other.
bool IPv4Of(const char* text, unsigned int* ip) {
  struct in_addr a;
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  *ip = a.s_addr;
  return true;
}

bool IsIPv6Handle(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  return fd != -1 && getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0 &&
         ss.ss_family == AF_INET6;
}

}  // namespace

// ---- the defaults of the interfaces' additions ----

void CQDIUDPSocketSink::OnBind6(unsigned char success, const char* ip, unsigned short port,
                                CQDIUDPSocket* socket) {
  unsigned int v4 = 0;  // 0 for an IPv6 address
  IPv4Of(ip, &v4);
  OnBind(success, v4, port, socket);
}

void CQDIUDPSocketSink::OnRecv6(const unsigned char* data, unsigned int len, const char* ip,
                                unsigned short port, CQDIUDPSocket* socket) {
  unsigned int v4 = 0;
  if (IPv4Of(ip, &v4)) OnRecv(data, len, v4, port, socket);
}

unsigned char CQDIUDPSocket::Create6(unsigned int timeout, const char* ip, unsigned short port) {
  unsigned int v4 = 0;
  if (ip && *ip && !IPv4Of(ip, &v4)) return 0;
  return Create(timeout, v4, port);
}

int CQDIUDPSocket::SendTo6(const char* ip, unsigned short port, const char* data,
                           unsigned int len) {
  unsigned int v4 = 0;
  if (!IPv4Of(ip, &v4)) return 0;
  return SendTo(ip, port, data, len);
}

int CQDIUDPSocket::RecvFrom6(char* buf, unsigned int size, char* ip, int ip_len,
                             unsigned short* port) {
  unsigned int v4 = 0;
  int r = RecvFrom(buf, size, &v4, port);
  if (r > 0 && ip && ip_len > 0 && !inet_ntop(AF_INET, &v4, ip, static_cast<socklen_t>(ip_len)))
    ip[0] = '\0';
  return r;
}

unsigned char CQDIUDPSocket::GetSockName6(char* ip, int ip_len, unsigned short* port) {
  unsigned int v4 = 0;
  if (!GetSockName(&v4, port)) return 0;
  if (ip && ip_len > 0 && !inet_ntop(AF_INET, &v4, ip, static_cast<socklen_t>(ip_len)))
    ip[0] = '\0';
  return 1;
}

// ---- CQDUDPSocket ----

CQDUDPSocket::CQDUDPSocket()
    : CQDUDPSocketBase(kTag), m_uBindIP(0), m_wBindPort(0), m_bText(false) {}

unsigned char CQDUDPSocket::Create(unsigned int timeout, unsigned int ip, unsigned short port) {
  (void)timeout;
  uint32_t bound_ip = 0;
  unsigned short bound_port = 0;
  int fd = netinternal::NewBoundUdpSocket(ip, port, &bound_ip, &bound_port);
  if (fd == -1) return 0;
  m_bText = false;
  m_uBindIP = bound_ip;
  m_wBindPort = bound_port;
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0);
  uint32_t report_ip = bound_ip ? bound_ip : qdnet_getlocalip(0);
  int send_size = 0, recv_size = 0;
  netinternal::RaiseUdpBuffers(m_hSocket, &send_size, &recv_size);
  qdsyslog(3, kTag, __LINE__, "Udp Create sendbufsize[%d] recvbufsize[%d] port[%d]", send_size,
           recv_size, bound_port);
  if (m_pSink) m_pSink->OnBind(1, report_ip, bound_port, this);
  return 1;
}

unsigned char CQDUDPSocket::Create6(unsigned int timeout, const char* ip, unsigned short port) {
  (void)timeout;
  std::string text = ip ? ip : "";
  std::string bound_ip;
  unsigned short bound_port = 0;
  int fd = netinternal::NewBoundUdpSocket6(text, port, &bound_ip, &bound_port);
  if (fd == -1) return 0;
  m_bText = true;
  m_strBindText = text;
  m_uBindIP = 0;
  m_wBindPort = bound_port;
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0);
  int send_size = 0, recv_size = 0;
  netinternal::RaiseUdpBuffers(m_hSocket, &send_size, &recv_size);
  qdsyslog(3, kTag, __LINE__, "Udp Create sendbufsize[%d] recvbufsize[%d] port[%d] ip[%s]",
           send_size, recv_size, bound_port, bound_ip.c_str());
  if (m_pSink) m_pSink->OnBind6(1, bound_ip.c_str(), bound_port, this);
  return 1;
}

int CQDUDPSocket::SendTo6(const char* ip, unsigned short port, const char* data, unsigned int len) {
  return qdsocket_sendto6(m_hSocket, data, len, ip, port);
}

int CQDUDPSocket::RecvFrom6(char* buf, unsigned int size, char* ip, int ip_len,
                            unsigned short* port) {
  if (m_hSocket == -1 || !buf || size == 0) return 0;
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  socklen_t len = sizeof(ss);
  ssize_t r = recvfrom(m_hSocket, buf, size, 0, reinterpret_cast<struct sockaddr*>(&ss), &len);
  if (r > 0) {
    unsigned short from_port = 0;
    netinternal::AddressText(ss, ip, ip_len, &from_port);
    if (port) *port = from_port;
  }
  return static_cast<int>(r);
}

unsigned char CQDUDPSocket::Attach(int fd) {
  m_hSocket = -1;
  m_bText = IsIPv6Handle(fd);
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  return m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0);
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

unsigned char CQDUDPSocket::Close() {
  m_hSocket = -1;
  return m_fesocket.Close();
}

unsigned char CQDUDPSocket::RecoverSocket() {
  uint32_t ip = 0;
  unsigned short port = 0;
  std::string text;
  int fd = m_bText ? netinternal::NewBoundUdpSocket6(m_strBindText, m_wBindPort, &text, &port)
                   : netinternal::NewBoundUdpSocket(m_uBindIP, m_wBindPort, &ip, &port);
  if (fd == -1) return 0;
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  if (!m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0)) {
    Close();
    return 0;
  }
  int send_size = 0, recv_size = 0;
  netinternal::RaiseUdpBuffers(m_hSocket, &send_size, &recv_size);
  qdsyslog(3, kTag, __LINE__, "Udp RecoverSocket success port[%d] !!", m_wBindPort);
  return 1;
}

void CQDUDPSocket::OnReadable() {
  if (!m_pSink || !RecvBuffer()) return;
  unsigned int ip = 0;
  unsigned short port = 0;
  char text[INET6_ADDRSTRLEN] = {0};
  int r = m_bText ? RecvFrom6(m_pRecvBuf, m_uRecvBufSize, text, sizeof(text), &port)
                  : RecvFrom(m_pRecvBuf, m_uRecvBufSize, &ip, &port);
  if (r > 0) {
    if (m_bText)
      m_pSink->OnRecv6(reinterpret_cast<const unsigned char*>(m_pRecvBuf),
                       static_cast<unsigned int>(r), text, port, this);
    else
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
