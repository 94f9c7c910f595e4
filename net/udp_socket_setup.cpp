/*
 * Opens UDP handles, binds them and reads back the address the system gave them, so that a caller
 * who passed port 0 learns the real one. The text variant first picks the family from the address,
 * then creates, configures and binds the handle in that order. Its result goes through
 * AddressText, which also serves callers holding a raw socket address.
 */
#include "net/udp_socket_setup.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include "quendal/net.h"

namespace halvik {
namespace av {
namespace netinternal {

int NewBoundUdpSocket(uint32_t ip, unsigned short port, uint32_t* bound_ip,
                      unsigned short* bound_port) {
  int fd = qdsocket_create(0);
  if (fd == -1) return -1;
  if (!qdsocket_bind(fd, ip, port) || !qdsocket_getsockname(fd, bound_ip, bound_port)) {
    qdsocket_close(fd);
    return -1;
  }
  return fd;
}

int NewBoundUdpSocket6(const std::string& ip, unsigned short port, std::string* bound_ip,
                       unsigned short* bound_port) {
  std::string text = ip;
  // "[::1]" becomes "::1"; a bare "[]" is too short to strip and ends as EINVAL below.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  unsigned char bytes[16];
  int family = AF_INET6;
  // The parsed bytes are not used; only the family matters here.
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    family = AF_INET;
  } else if (!text.empty() && inet_pton(AF_INET6, text.c_str(), bytes) != 1) {
    errno = EINVAL;
    return -1;
  }
  int fd = qdsocket_create6(0, 0, family);
  if (fd == -1 && text.empty()) {
    // No IPv6 here: any IPv4 address serves.
    family = AF_INET;
    fd = qdsocket_create6(0, 0, family);
  }
  if (fd == -1) return -1;
  // Has to come before the bind, since a bound handle no longer accepts a change of this option.
  if (family == AF_INET6 && (text.empty() || text == "::")) {
    // Both families on one handle, whatever the system's default is.
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  memset(&ss, 0, sizeof(ss));
  if (!qdsocket_bind6(fd, text.c_str(), port) ||
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
    // Closing may overwrite errno, and the caller needs the reason the bind failed.
    int err = errno;
    qdsocket_close(fd);
    errno = err;
    return -1;
  }
  char buf[INET6_ADDRSTRLEN] = {0};
  AddressText(ss, buf, sizeof(buf), bound_port);
  *bound_ip = buf;
  return fd;
}

void AddressText(const struct sockaddr_storage& addr, char* out, int len, unsigned short* port) {
  if (!out || len <= 0) return;
  out[0] = '\0';
  if (addr.ss_family == AF_INET6) {
    const struct sockaddr_in6* a = reinterpret_cast<const struct sockaddr_in6*>(&addr);
    if (port) *port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      if (!inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], out, static_cast<socklen_t>(len)))
        out[0] = '\0';
    } else if (!inet_ntop(AF_INET6, &a->sin6_addr, out, static_cast<socklen_t>(len))) {
      out[0] = '\0';
    }
    return;
  }
  const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(&addr);
  if (port) *port = ntohs(a->sin_port);
  if (!inet_ntop(AF_INET, &a->sin_addr, out, static_cast<socklen_t>(len))) out[0] = '\0';
}

void RaiseUdpBuffers(int fd, int* send_size, int* recv_size) {
  uint32_t v = 0;
  // A buffer already larger is never shrunk. One of 65536 is below 81920, so it is raised and read
  // again, as the system may grant another size.
  if (qdsocket_getsendbufsize(fd, &v) && v < kUdpBufferSize) {
    qdsocket_setsendbufsize(fd, kUdpBufferSize);
    qdsocket_getsendbufsize(fd, &v);
  }
  *send_size = static_cast<int>(v);
  // Reset so that a failed read does not report the send size as the receive size.
  v = 0;
  if (qdsocket_getrecvbufsize(fd, &v) && v < kUdpBufferSize) {
    qdsocket_setrecvbufsize(fd, kUdpBufferSize);
    qdsocket_getrecvbufsize(fd, &v);
  }
  *recv_size = static_cast<int>(v);
}

}  // namespace netinternal
}  // namespace av
}  // namespace halvik
