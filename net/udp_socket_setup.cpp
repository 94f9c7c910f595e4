/*
 * Opens bound UDP handles and enlarges their socket buffers, handing back the address and sizes
 * actually in effect.
 */
#include "net/udp_socket_setup.h"

#include "quendal/net.h"

namespace halvik {
namespace av {
namespace netinternal {

int NewBoundUdpSocket(uint32_t ip, unsigned short port, uint32_t* bound_ip,
                      unsigned short* bound_port) {
  int fd = qdsocket_create(0);
  if (fd == -1) return -1;
  if (!qdsocket_bind(fd, ip, port) || !qdsocket_getsockname(fd, bound_ip, bound_port)) {
    // The caller gets only -1, so the handle must be closed here or it would leak.
    qdsocket_close(fd);
    return -1;
  }
  return fd;
}

void RaiseUdpBuffers(int fd, int* send_size, int* recv_size) {
  uint32_t v = 0;
  if (qdsocket_getsendbufsize(fd, &v) && v < kUdpBufferSize) {
    qdsocket_setsendbufsize(fd, kUdpBufferSize);
    // Read again because the system may grant a size other than the one requested.
    qdsocket_getsendbufsize(fd, &v);
  }
  *send_size = static_cast<int>(v);
  // Cleared so that a failed read reports 0, not the send size.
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
