/*
 * Carries UDP datagrams through a SOCKS5 relay. Create binds a local socket and starts the
 * handshake; the granted association yields the relay's address, and only then are read events
 * selected and the sink told through OnBind. Outgoing data gets a SOCKS5 header in front and goes
 * to the relay, while incoming datagrams are checked against the relay's address and stripped of
 * that header. The relay address and port are the shared state: while they are 0, both directions
 * refuse to work.
 */
#include "net/socks5_proxy_udp_socket.h"

#include <stdlib.h>
#include <string.h>

#include "net/socks5_wire.h"
#include "net/udp_socket_setup.h"
#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "qdsocks_proxy";
}  // namespace

CQDSocks5ProxyUDPSocket::CQDSocks5ProxyUDPSocket()
    : m_pSink(nullptr),
      m_hSocket(-1),
      m_uRelayIP(0),
      m_wRelayPort(0),
      m_pRecvBuf(nullptr),
      m_pSendBuf(nullptr),
      m_uRecvBufSize(kBufferSize),
      m_uSendBufSize(kBufferSize) {
  m_fesocket.m_bCloseCheck = 0;
  m_fesocket.m_pSink = this;
  m_handshake.SetSink(this);
}

CQDSocks5ProxyUDPSocket::~CQDSocks5ProxyUDPSocket() {
  free(m_pRecvBuf);
  free(m_pSendBuf);
}

bool CQDSocks5ProxyUDPSocket::Configure(const char* host, unsigned short port, const char* user,
                                        const char* password) {
  return m_handshake.SetProxy(host, port, user, password);
}

// The local socket comes first, since the association request needs its port. A return of 1 means
// only that the handshake was started; whether the association was granted is known from OnBind.
unsigned char CQDSocks5ProxyUDPSocket::Create(unsigned int timeout, unsigned int ip,
                                              unsigned short port) {
  uint32_t bound_ip = 0;
  unsigned short bound_port = 0;
  int fd = netinternal::NewBoundUdpSocket(ip, port, &bound_ip, &bound_port);
  if (fd == -1) return 0;
  // Forgets the relay of an earlier association, so that nothing is sent to it or accepted from it
  // while the new one is pending.
  m_strRelayIP.clear();
  m_uRelayIP = 0;
  m_wRelayPort = 0;
  m_fesocket.SetSocket(fd);
  m_hSocket = fd;
  int send_size = 0, recv_size = 0;
  netinternal::RaiseUdpBuffers(fd, &send_size, &recv_size);
  qdsyslog(3, kTag, __LINE__, "Udp Create sendbufsize[%d] recvbufsize[%d]", send_size, recv_size);
  // Uses the port reported by the bind, not the argument, which may be 0 to let the system choose.
  // There is no target host for an association.
  m_handshake.SetTarget(nullptr, bound_port);
  m_handshake.SetStepTimeout(timeout ? timeout : CQDSock5ProxyTCP::kDefaultStepTimeout);
  m_handshake.SetCommand(socks5::kCmdUdpAssociate);
  m_handshake.Start();  // may report, and so delete this socket, already
  return 1;
}

// Runs when the handshake has its answer. The relay is stored before the sink hears of it, so the
// sink can already call SendTo from within OnBind.
void CQDSocks5ProxyUDPSocket::OnProxyUdpAssociate(unsigned char success, unsigned int ip,
                                                  unsigned short port) {
  if (!success) {
    if (m_pSink) m_pSink->OnBind(0, 0, 0, this);
    return;
  }
  m_strRelayIP = qdnet_iptostr(ip);
  m_uRelayIP = ip;
  m_wRelayPort = port;
  uint32_t local_ip = 0;
  unsigned short local_port = 0;
  qdsocket_getsockname(m_hSocket, &local_ip, &local_port);
  // Reading starts here and not in Create, because without a relay address RecvFrom would drop
  // whatever came in.
  m_fesocket.SelectEvent(QDSOCKET_EVENT_READ, 0);
  // Address 0 means the socket is bound to all interfaces, which is no use to the sink as an
  // address, so a local one is reported instead.
  if (local_ip == 0) local_ip = qdnet_getlocalip(0);
  qdsyslog(3, kTag, __LINE__, "Udp associate relay[%s:%d] local port[%d]", m_strRelayIP.c_str(),
           m_wRelayPort, local_port);
  if (m_pSink) m_pSink->OnBind(1, local_ip, local_port, this);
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

int CQDSocks5ProxyUDPSocket::Detach() {
  m_hSocket = -1;
  return m_fesocket.Detach();
}

// Common end of both SendTo forms. Header and data are joined in one buffer because each sendto
// call makes one datagram. The buffer is allocated on the first send and kept until the
// destructor.
int CQDSocks5ProxyUDPSocket::SendThroughRelay(const std::string& header, const char* data,
                                              unsigned int len) {
  if (m_wRelayPort == 0 || m_uRelayIP == 0) return 0;
  size_t total = header.size() + len;
  // The limit covers header and data together: with the 10-byte IPv4 header and the default 81920,
  // at most 81910 data bytes pass. This check also keeps the copies below inside the buffer.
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
  int sent = qdsocket_sendto(m_hSocket, m_pSendBuf, static_cast<uint32_t>(total),
                             m_strRelayIP.c_str(), m_wRelayPort);
  // The caller is told its own data length, without the header: 100 bytes sent as 110 return 100.
  // Anything short of 110 counts as failure.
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

// The buffer must have room for the header as well as the payload, since both are read into it: a
// size of 1500 leaves 1490 for data. The ip and port outputs are written only on success.
int CQDSocks5ProxyUDPSocket::RecvFrom(char* buf, unsigned int size, unsigned int* ip,
                                      unsigned short* port) {
  uint32_t from_ip = 0;
  unsigned short from_port = 0;
  int r = qdsocket_recvfrom(m_hSocket, buf, size, &from_ip, &from_port);
  if (r <= 0) return 0;
  // Only the relay speaks for the association: anything else is dropped.
  if (m_wRelayPort == 0 || from_ip != m_uRelayIP || from_port != m_wRelayPort) return 0;
  uint32_t sender_ip = 0;
  unsigned short sender_port = 0;
  if (!socks5::ParseUdpHeader(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(r),
                              &sender_ip, &sender_port))
    return 0;
  size_t payload = static_cast<size_t>(r) - socks5::kUdpIPv4HeaderLen;
  // A datagram of 110 bytes leaves 100 to move down by 10; source and target overlap, so memcpy
  // would not do.
  memmove(buf, buf + socks5::kUdpIPv4HeaderLen, payload);
  if (ip) *ip = sender_ip;
  if (port) *port = sender_port;
  return static_cast<int>(payload);
}

// Handles one datagram per event. The sink gets a pointer into the shared receive buffer, which
// the next datagram overwrites, so it must copy what it wants to keep.
void CQDSocks5ProxyUDPSocket::OnReadable() {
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
  if (r > 0)
    m_pSink->OnRecv(reinterpret_cast<const unsigned char*>(m_pRecvBuf),
                    static_cast<unsigned int>(r), ip, port, this);
}

unsigned char CQDSocks5ProxyUDPSocket::SetSendBufSize(int size) {
  return qdsocket_setsendbufsize(m_hSocket, static_cast<uint32_t>(size));
}

unsigned char CQDSocks5ProxyUDPSocket::SetRecvBufSize(int size) {
  return qdsocket_setrecvbufsize(m_hSocket, static_cast<uint32_t>(size));
}

unsigned char CQDSocks5ProxyUDPSocket::GetSockName(unsigned int* ip, unsigned short* port) {
  return qdsocket_getsockname(m_hSocket, ip, port);
}

unsigned char CQDSocks5ProxyUDPSocket::SelectEvent(int events, unsigned char remove) {
  return m_fesocket.SelectEvent(events, remove);
}

// Ends the control connection and clears the relay as well as the handle, so a later SendTo
// returns 0 before it reaches the socket.
unsigned char CQDSocks5ProxyUDPSocket::Close() {
  m_handshake.Close();
  m_strRelayIP.clear();
  m_uRelayIP = 0;
  m_wRelayPort = 0;
  m_hSocket = -1;
  return m_fesocket.Close();
}

}  // namespace av
}  // namespace halvik
