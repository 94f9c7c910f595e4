#include "net/socks5_proxy_udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "net/socks5_wire.h"
#include "net/udp_socket_setup.h"
#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "qdsocks_proxy";

bool IsIPv6Text(const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// Whether a datagram from the local handle fd can reach `relay` (an
// address text): an IPv4 handle reaches IPv4 only, an IPv6 one IPv6 and,
// unless it is IPv6-only, IPv4 too.
bool CanReach(int fd, const std::string& relay) {
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return false;
  bool v6 = IsIPv6Text(relay);
  if (ss.ss_family != AF_INET6) return !v6;
  if (v6) return true;
  int only = 1;
  len = sizeof(only);
  return getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len) == 0 && only == 0;
}

}  // namespace

CQDSocks5ProxyUDPSocket::CQDSocks5ProxyUDPSocket()
    : CQDUDPSocketBase(kTag),
      m_wRelayPort(0),
      m_bText(false),
      m_pSendBuf(nullptr),
      m_uSendBufSize(kBufferSize) {
  m_handshake.SetSink(this);
}

CQDSocks5ProxyUDPSocket::~CQDSocks5ProxyUDPSocket() {
  free(m_pSendBuf);
}

bool CQDSocks5ProxyUDPSocket::Configure(const char* host, unsigned short port, const char* user,
                                        const char* password) {
  return m_handshake.SetProxy(host, port, user, password);
}

void CQDSocks5ProxyUDPSocket::ClearRelay() {
  m_strRelayIP.clear();
  m_wRelayPort = 0;
}

unsigned char CQDSocks5ProxyUDPSocket::Create(unsigned int timeout, unsigned int ip,
                                              unsigned short port) {
  uint32_t bound_ip = 0;
  unsigned short bound_port = 0;
  int fd = netinternal::NewBoundUdpSocket(ip, port, &bound_ip, &bound_port);
  if (fd == -1) return 0;
  m_bText = false;
  StartAssociation(fd, bound_port, timeout);  // may report, and so delete this socket, already
  return 1;
}

unsigned char CQDSocks5ProxyUDPSocket::Create6(unsigned int timeout, const char* ip,
                                               unsigned short port) {
  std::string bound_ip;
  unsigned short bound_port = 0;
  int fd = netinternal::NewBoundUdpSocket6(ip ? ip : "", port, &bound_ip, &bound_port);
  if (fd == -1) return 0;
  m_bText = true;
  StartAssociation(fd, bound_port, timeout);  // as in Create
  return 1;
}

void CQDSocks5ProxyUDPSocket::StartAssociation(int fd, unsigned short bound_port,
                                               unsigned int timeout) {
  ClearRelay();
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  int send_size = 0, recv_size = 0;
  netinternal::RaiseUdpBuffers(fd, &send_size, &recv_size);
  qdsyslog(3, kTag, __LINE__, "Udp Create sendbufsize[%d] recvbufsize[%d]", send_size, recv_size);
  m_handshake.SetTarget(nullptr, bound_port);
  m_handshake.SetStepTimeout(timeout ? timeout : CQDSock5ProxyTCP::kDefaultStepTimeout);
  m_handshake.SetCommand(socks5::kCmdUdpAssociate);
  m_handshake.Start();
}

void CQDSocks5ProxyUDPSocket::ReportBind(bool success) {
  if (!m_pSink) return;
  if (!success) {
    if (m_bText)
      m_pSink->OnBind6(0, "", 0, this);
    else
      m_pSink->OnBind(0, 0, 0, this);
    return;
  }
  if (m_bText) {
    char ip[INET6_ADDRSTRLEN] = {0};
    unsigned short port = 0;
    GetSockName6(ip, sizeof(ip), &port);
    m_pSink->OnBind6(1, ip, port, this);
    return;
  }
  uint32_t local_ip = 0;
  unsigned short local_port = 0;
  qdsocket_getsockname(m_hSocket, &local_ip, &local_port);
  if (local_ip == 0) local_ip = qdnet_getlocalip(0);
  m_pSink->OnBind(1, local_ip, local_port, this);
}

void CQDSocks5ProxyUDPSocket::OnProxyUdpAssociate(unsigned char success, unsigned int ip,
                                                  unsigned short port) {
  (void)ip;  // the relay's text below serves both families
  if (!success) return ReportBind(false);
  const std::string& relay = m_handshake.GetRelayHost();
  if (relay.empty() || !CanReach(m_hSocket, relay)) {
    qdsyslog(1, kTag, __LINE__, "Udp relay[%s:%d] cannot be reached from the local socket",
             relay.c_str(), port);
    m_handshake.Close();
    return ReportBind(false);
  }
  m_strRelayIP = relay;
  m_wRelayPort = port;
  m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0);
  qdsyslog(3, kTag, __LINE__, "Udp associate relay[%s:%d]", m_strRelayIP.c_str(), m_wRelayPort);
  ReportBind(true);
}

void CQDSocks5ProxyUDPSocket::OnProxyClose() {
  // The association ended with its control connection; datagrams sent from
  // now on are dropped by the proxy.
  qdsyslog(2, kTag, __LINE__, "Udp association with relay[%s:%d] closed by the proxy",
           m_strRelayIP.c_str(), m_wRelayPort);
}

// Swaps in another local handle. The relay fields stay as they are, so the new handle sends to the
// relay already known, or nowhere if there is none.
unsigned char CQDSocks5ProxyUDPSocket::Attach(int fd) {
  m_hSocket = -1;
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  return m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0);
}

int CQDSocks5ProxyUDPSocket::SendThroughRelay(const std::string& header, const char* data,
                                              unsigned int len) {
  if (m_wRelayPort == 0 || m_strRelayIP.empty()) return 0;
  size_t total = header.size() + len;
  if (total > m_uSendBufSize) return 0;
  if (!m_pSendBuf) {
    m_pSendBuf = static_cast<char*>(malloc(m_uSendBufSize));
    if (!m_pSendBuf) {
      qdsyslog(1, kTag, __LINE__, "SendTo malloc fail len[%u]", m_uSendBufSize);
      return 0;
    }
  }
  memcpy(m_pSendBuf, header.data(), header.size());
  memcpy(m_pSendBuf + header.size(), data, len);
  int sent = qdsocket_sendto6(m_hSocket, m_pSendBuf, static_cast<uint32_t>(total),
                              m_strRelayIP.c_str(), m_wRelayPort);
  return sent == static_cast<int>(total) ? static_cast<int>(len) : 0;
}

int CQDSocks5ProxyUDPSocket::SendTo(unsigned int ip, unsigned short port, const char* data,
                                    unsigned int len) {
  if (ip == 0 || port == 0 || !data || len == 0) return 0;
  return SendThroughRelay(socks5::UdpHeader(ip, port), data, len);
}

int CQDSocks5ProxyUDPSocket::SendTo(const char* host, unsigned short port, const char* data,
                                    unsigned int len) {
  std::string header;
  if (!host || port == 0 || !data || len == 0 || !socks5::UdpHeader(host, port, &header)) return 0;
  return SendThroughRelay(header, data, len);
}

int CQDSocks5ProxyUDPSocket::SendTo6(const char* ip, unsigned short port, const char* data,
                                     unsigned int len) {
  if (!ip) return 0;
  std::string text = ip;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  struct in_addr v4;
  if (!IsIPv6Text(text) && inet_pton(AF_INET, text.c_str(), &v4) != 1) return 0;
  return SendTo(text.c_str(), port, data, len);
}

int CQDSocks5ProxyUDPSocket::Receive(char* buf, unsigned int size, std::string* from,
                                     unsigned short* port) {
  if (m_hSocket == -1 || !buf || size == 0) return 0;
  char sender[INET6_ADDRSTRLEN] = {0};
  unsigned short sender_port = 0;
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  socklen_t ss_len = sizeof(ss);
  ssize_t r = recvfrom(m_hSocket, buf, size, 0, reinterpret_cast<struct sockaddr*>(&ss), &ss_len);
  if (r <= 0) return 0;
  netinternal::AddressText(ss, sender, sizeof(sender), &sender_port);
  // Only the relay speaks for the association: anything else is dropped.
  if (m_wRelayPort == 0 || sender_port != m_wRelayPort || m_strRelayIP != sender) return 0;
  size_t header = 0;
  if (!socks5::ParseUdpHeader(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(r), from,
                              port, &header))
    return 0;
  size_t payload = static_cast<size_t>(r) - header;
  memmove(buf, buf + header, payload);
  return static_cast<int>(payload);
}

int CQDSocks5ProxyUDPSocket::RecvFrom(char* buf, unsigned int size, unsigned int* ip,
                                      unsigned short* port) {
  std::string from;
  unsigned short from_port = 0;
  int r = Receive(buf, size, &from, &from_port);
  struct in_addr v4;
  if (r <= 0 || inet_pton(AF_INET, from.c_str(), &v4) != 1) return 0;
  if (ip) *ip = v4.s_addr;
  if (port) *port = from_port;
  return r;
}

int CQDSocks5ProxyUDPSocket::RecvFrom6(char* buf, unsigned int size, char* ip, int ip_len,
                                       unsigned short* port) {
  std::string from;
  unsigned short from_port = 0;
  int r = Receive(buf, size, &from, &from_port);
  if (r <= 0) return 0;
  if (ip && ip_len > 0) {
    if (from.size() < static_cast<size_t>(ip_len))
      memcpy(ip, from.c_str(), from.size() + 1);
    else
      ip[0] = '\0';
  }
  if (port) *port = from_port;
  return r;
}

void CQDSocks5ProxyUDPSocket::OnReadable() {
  if (!m_pSink || !RecvBuffer()) return;
  std::string from;
  unsigned short port = 0;
  int r = Receive(m_pRecvBuf, m_uRecvBufSize, &from, &port);
  if (r <= 0) return;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(m_pRecvBuf);
  struct in_addr v4;
  // A socket made with Create hears IPv4 senders through OnRecv and IPv6
  // ones through OnRecv6 (which drops them unless the sink takes them).
  if (!m_bText && inet_pton(AF_INET, from.c_str(), &v4) == 1)
    m_pSink->OnRecv(data, static_cast<unsigned int>(r), v4.s_addr, port, this);
  else
    m_pSink->OnRecv6(data, static_cast<unsigned int>(r), from.c_str(), port, this);
}

unsigned char CQDSocks5ProxyUDPSocket::Close() {
  m_handshake.Close();
  ClearRelay();
  m_hSocket = -1;
  return m_fesocket.Close();
}

}  // namespace av
}  // namespace halvik
