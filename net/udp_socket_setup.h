// Steps shared by the UDP sockets: a bound handle and raised buffers.
#ifndef QUENDAL_NET_UDP_SOCKET_SETUP_H
#define QUENDAL_NET_UDP_SOCKET_SETUP_H

#include <stdint.h>
#include <sys/socket.h>

#include <string>

namespace halvik {
namespace av {
namespace netinternal {

// Size the UDP sockets raise their send and receive buffers to.
const uint32_t kUdpBufferSize = 81920;

// A new non-blocking UDP handle bound to ip:port (network order, 0 for
// any), with the address it got; -1 on failure (nothing left open).
int NewBoundUdpSocket(uint32_t ip, unsigned short port, uint32_t* bound_ip,
                      unsigned short* bound_port);

// A new non-blocking UDP handle of the family of `ip` (an address text,
// IPv6 with or without brackets) bound to ip:port; for an empty `ip` one
// IPv6 handle for both families bound to any address (IPv4 any where the
// system has no IPv6). Gives its bound address text (AddressText) and
// port. -1 on failure (nothing left open), with errno EINVAL for a text
// that is no address.
int NewBoundUdpSocket6(const std::string& ip, unsigned short port, std::string* bound_ip,
                       unsigned short* bound_port);

// The address of `addr` as text, dotted for IPv4 and IPv4-mapped IPv6,
// else IPv6 without brackets, into `out` (`len` bytes; "" when it does not
// fit); its port into *port when not null.
void AddressText(const struct sockaddr_storage& addr, char* out, int len, unsigned short* port);

// Raises both socket buffers of fd to at least kUdpBufferSize; gives the
// sizes read back (0 when a size cannot be read).
void RaiseUdpBuffers(int fd, int* send_size, int* recv_size);

}  // namespace netinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_UDP_SOCKET_SETUP_H
