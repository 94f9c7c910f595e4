// Steps shared by the UDP sockets: a bound handle and raised buffers.
#ifndef QUENDAL_NET_UDP_SOCKET_SETUP_H
#define QUENDAL_NET_UDP_SOCKET_SETUP_H

#include <stdint.h>

namespace halvik {
namespace av {
namespace netinternal {

// Size the UDP sockets raise their send and receive buffers to.
const uint32_t kUdpBufferSize = 81920;

// A new non-blocking UDP handle bound to ip:port (network order, 0 for
// any), with the address it got; -1 on failure (nothing left open).
int NewBoundUdpSocket(uint32_t ip, unsigned short port, uint32_t* bound_ip,
                      unsigned short* bound_port);

// Raises both socket buffers of fd to at least kUdpBufferSize; gives the
// sizes read back (0 when a size cannot be read).
void RaiseUdpBuffers(int fd, int* send_size, int* recv_size);

}  // namespace netinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_UDP_SOCKET_SETUP_H
