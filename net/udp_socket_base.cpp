/*
 * Holds the state the UDP sockets have in common, passing option and address calls to the handle
 * and event selection to m_fesocket, with a receive buffer allocated on demand and freed by the
 * destructor.
 */
#include "net/udp_socket_base.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "net/udp_socket_setup.h"
#include "quendal/log.h"
#include "quendal/net.h"

namespace halvik {
namespace av {

CQDUDPSocketBase::CQDUDPSocketBase(const char* tag)
    : m_pTag(tag),
      m_pSink(nullptr),
      m_hSocket(-1),
      m_pRecvBuf(nullptr),
      m_uRecvBufSize(kBufferSize) {
  m_fesocket.m_bCloseCheck = 0;
  m_fesocket.m_pSink = this;
}

CQDUDPSocketBase::~CQDUDPSocketBase() {
  free(m_pRecvBuf);
}

int CQDUDPSocketBase::Detach() {
  // Cleared here too, so GetSocket gives -1 afterwards and GetSockName6 fails at once.
  m_hSocket = -1;
  return m_fesocket.Detach();
}

unsigned char CQDUDPSocketBase::SetSendBufSize(int size) {
  return qdsocket_setsendbufsize(m_hSocket, static_cast<uint32_t>(size));
}

unsigned char CQDUDPSocketBase::SetRecvBufSize(int size) {
  return qdsocket_setrecvbufsize(m_hSocket, static_cast<uint32_t>(size));
}

unsigned char CQDUDPSocketBase::GetSockName(unsigned int* ip, unsigned short* port) {
  return qdsocket_getsockname(m_hSocket, ip, port);
}

unsigned char CQDUDPSocketBase::GetSockName6(char* ip, int ip_len, unsigned short* port) {
  if (m_hSocket == -1) return 0;
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  socklen_t len = sizeof(ss);
  if (getsockname(m_hSocket, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return 0;
  unsigned short bound_port = 0;
  netinternal::AddressText(ss, ip, ip_len, &bound_port);
  if (port) *port = bound_port;
  return 1;
}

unsigned char CQDUDPSocketBase::SelectEvent(int events, unsigned char remove) {
  return m_fesocket.SelectEvent(events, remove);
}

char* CQDUDPSocketBase::RecvBuffer() {
  if (!m_pRecvBuf) {
    m_pRecvBuf = static_cast<char*>(malloc(m_uRecvBufSize));
    // The pointer stays null after a failure, so the next call tries again.
    if (!m_pRecvBuf) qdsyslog(1, m_pTag, __LINE__, "malloc recvbuf fail len[%u]", m_uRecvBufSize);
  }
  return m_pRecvBuf;
}

}  // namespace av
}  // namespace halvik
