// Socket primitives and name resolution: the thin, stateless layer between the
// library and BSD sockets.
//
// Conventions of every function here:
//   - a socket handle is a signed 32-bit value, -1 meaning "no socket"; every
//     qdsocket_* call treats -1 as no socket and refuses it without a system call;
//   - IPv4 addresses are 32-bit values in network byte order (as they sit in
//     sin_addr); this layer never converts them;
//   - ports are 16-bit values in host byte order; the functions convert them;
//   - nothing throws; results are booleans (1/0), counts (-1 for a socket
//     error) or addresses (0 for none). The system's error code stays in errno
//     for qdnet_getlasterror.
// All functions may be called from any thread. The only shared state is the
// WAN address. The qdnet_gethostbyname* functions use thread-safe resolver
// calls (getaddrinfo) and block the calling thread for as long as the
// resolver takes: do not call them on an IO task, whose connect sockets
// (socket.h) look names up on the task's loop instead. qdsocket_connect
// blocks the same way off an IO task; on one it never waits (see there).
// Every send uses MSG_NOSIGNAL: a closed peer never raises SIGPIPE.
#ifndef QUENDAL_NET_H
#define QUENDAL_NET_H

#include <stdint.h>
#include <sys/socket.h>

#include "quendal/export.h"

QD_BEGIN_EXTERN_C

// Up to 10 IPv4 addresses (network order), filled by qdnet_gethostbyname_ex.
typedef struct tag_qdnet_iplist {
  uint32_t count;  // valid entries, 0 to 10
  uint32_t iplist[10];
} tag_qdnet_iplist;

// Up to 10 socket addresses, filled by qdnet_gethostbyname6_ex (at most one
// entry is used).
typedef struct tag_qdnet_iplist6 {
  uint32_t count;  // valid entries, 0 to 10
  struct sockaddr_storage iplist[10];
} tag_qdnet_iplist6;

// ---- start-up and the WAN address ----

// Exists for callers that start the socket layer; BSD sockets need nothing.
QD_EXPORT void qdnet_init(void);

// Stores `ip` (network order) as the process-wide WAN address. Any thread.
QD_EXPORT void qdnet_setwanip(uint32_t ip);

// The stored WAN address, 0 if never set.
QD_EXPORT uint32_t qdnet_getwanip(void);

// The calling thread's last socket error (errno).
QD_EXPORT int qdnet_getlasterror(void);

// ---- local addresses ----

// One local IPv4 address (network order), from the system's interface list in
// its order: the first one whose dotted text does not begin with "0", "169" or
// "127". With a WAN address set, an eligible address equal to it (prefer_other
// 0) or different from it (prefer_other 1) is taken instead when there is one.
// Without any eligible address the first address of the list; 0 without any.
QD_EXPORT uint32_t qdnet_getlocalip(unsigned char prefer_other);

// ---- address text ----

// Dotted text to address; 0xFFFFFFFF for a null pointer or a text that is no
// dotted IPv4 address (and for "255.255.255.255").
QD_EXPORT uint32_t qdnet_strtoip(const char* text);

// Address to dotted text in a per-thread buffer that stays valid until the
// next qdnet_iptostr on the same thread.
QD_EXPORT const char* qdnet_iptostr(uint32_t ip);

// Text to 4 (AF_INET) or 16 (AF_INET6) address bytes at `out`. Returns 1 on
// success, 0 when the text is no address of that family or the family is
// neither, -1 for a null text. At most 65 characters are read.
QD_EXPORT int qdnet_strtoip6(int family, const char* text, void* out);

// The address (without port or scope) of an AF_INET or AF_INET6 record as
// text into `buf` (`len` bytes). Returns `buf`, a null pointer when the
// conversion fails (buffer too small, null argument), or a static "" for any
// other family.
QD_EXPORT const char* qdnet_iptostr6(const struct sockaddr_storage* addr, char* buf, int len);

// ---- name resolution ----
// `flag` points to a caller's one-byte boolean that the resolver sets to 1
// when it consults the resolver (see each function); it may not be null.

// IPv4 address of `host` (network order), 0 on failure. Sets *flag first. A
// literal dotted address other than 0.0.0.0 and 255.255.255.255 is returned
// without a lookup.
QD_EXPORT uint32_t qdnet_gethostbyname(const char* host, unsigned char* flag);

// Up to 10 IPv4 addresses of `host` in the resolver's order. A literal dotted
// address gives count 1 and leaves *flag untouched; otherwise *flag is set.
// Returns 1 on success, 0 for a null host or a failed lookup (count 0).
QD_EXPORT unsigned char qdnet_gethostbyname_ex(const char* host, tag_qdnet_iplist* list,
                                               unsigned char* flag);

// The first IPv4 socket address of `host` into entry 0 (count 0 or 1). Sets
// *flag. Returns 1 when the lookup succeeded, 0 otherwise.
QD_EXPORT unsigned char qdnet_gethostbyname6_ex(const char* host, tag_qdnet_iplist6* list,
                                                unsigned char* flag);

// qdnet_gethostbyname6_ex into a local list; copies entry 0 to `out` and
// returns its IPv4 address (0 when it is not AF_INET). Without a result,
// returns 0 and leaves `out` untouched.
QD_EXPORT uint32_t qdnet_gethostbyname6(const char* host, unsigned char* flag,
                                        struct sockaddr_storage* out);

// ---- byte order ----
QD_EXPORT uint16_t qdnet_hton16(uint16_t v);
QD_EXPORT uint16_t qdnet_ntoh16(uint16_t v);
QD_EXPORT uint32_t qdnet_hton32(uint32_t v);
QD_EXPORT uint32_t qdnet_ntoh32(uint32_t v);
// All eight bytes reversed (this platform is little-endian).
QD_EXPORT uint64_t qdnet_hton64(uint64_t v);
QD_EXPORT uint64_t qdnet_ntoh64(uint64_t v);

// ---- sockets (handle first) ----

// A non-blocking IPv4 TCP (tcp 1) or UDP (tcp 0, with SO_BROADCAST) socket,
// or -1 (logged).
QD_EXPORT int qdsocket_create(unsigned char tcp);

// A non-blocking socket of `family`; `unused` has no effect. -1 on failure.
QD_EXPORT int qdsocket_create6(unsigned char tcp, int unused, int family);

// A blocking IPv4 socket with SO_REUSEADDR and, when non-zero, send and
// receive time-outs in milliseconds. -1 on failure.
QD_EXPORT int qdsocket_create_block(unsigned char tcp, unsigned int send_timeout_ms,
                                    unsigned int recv_timeout_ms);

// Closes the handle; 1 when it was valid and the close succeeded.
QD_EXPORT unsigned char qdsocket_close(int fd);

// 1 when the handle is not -1.
QD_EXPORT unsigned char qdsocket_isvalid(int fd);

// SO_SNDBUF / SO_RCVBUF. Returns 1 when the option was set or read. (The
// kernel reports back twice the size that was set.)
QD_EXPORT unsigned char qdsocket_setsendbufsize(int fd, uint32_t size);
QD_EXPORT unsigned char qdsocket_setrecvbufsize(int fd, uint32_t size);
QD_EXPORT unsigned char qdsocket_getsendbufsize(int fd, uint32_t* size);
QD_EXPORT unsigned char qdsocket_getrecvbufsize(int fd, uint32_t* size);

// TCP_NODELAY on (1) or off (0); 1 when set.
QD_EXPORT unsigned char qdsocket_setnodelay(int fd, unsigned char on);

// Kept for callers; always 0 and does nothing.
QD_EXPORT unsigned char qdsocket_setmulticastttl(int fd, int ttl);
// Kept for callers; always 1 and does nothing.
QD_EXPORT unsigned char qdsocket_joingroup(int fd, uint32_t group, uint32_t local);

// Resolves `host` (qdnet_gethostbyname, logged) and connects. Returns 1 when
// the connection is established or, on a non-blocking socket, in progress
// (the readiness loop reports the outcome); 0 otherwise. On an IO task's
// thread a name is never waited for: it is taken from the hosts file or the
// lookup cache (proxy.h); when neither knows it yet, the call returns 0
// with errno EAGAIN (logged) and the lookup goes on in the background on
// the task's loop, so that a later call finds the answer. Use a connect
// socket (socket.h) to connect to a name without that retry.
QD_EXPORT unsigned char qdsocket_connect(int fd, const char* host, unsigned short port);

// Binds to `ip` (network order, 0 for any) and `port`. 1 on success.
QD_EXPORT unsigned char qdsocket_bind(int fd, uint32_t ip, unsigned short port);

// Listens with `backlog`. 1 on success.
QD_EXPORT unsigned char qdsocket_listen(int fd, int backlog);

// One accepted connection, or -1. The new handle is non-blocking when the
// listening one is.
QD_EXPORT int qdsocket_accept(int fd);

// One send (MSG_NOSIGNAL). Bytes sent, -1 on a socket error, 0 without a
// system call for a null pointer, length 0 or handle -1.
QD_EXPORT int qdsocket_send(int fd, const void* data, uint32_t len);

// One receive. Bytes read, 0 on orderly close or when refused (null buffer,
// size 0, handle -1), -1 on a socket error.
QD_EXPORT int qdsocket_recv(int fd, void* buf, uint32_t size);

// Bytes waiting to be read (FIONREAD); 0 for handle -1 or a failed query.
QD_EXPORT uint32_t qdsocket_getunreaddatalen(int fd);

// IPv4 address (network order) and port (host order) of the peer / of the
// socket. 1 on success; either out pointer may be null.
QD_EXPORT unsigned char qdsocket_getpeername(int fd, uint32_t* ip, unsigned short* port);
QD_EXPORT unsigned char qdsocket_getsockname(int fd, uint32_t* ip, unsigned short* port);

// One datagram into `buf`. Bytes received; 0 when refused (handle -1, null
// buffer, size 0); -1 on a socket error. The sender's address and port are
// written only for a result above 0.
QD_EXPORT int qdsocket_recvfrom(int fd, void* buf, uint32_t size, uint32_t* ip,
                                unsigned short* port);

// ---- IPv6 ----
// The functions above take IPv4 addresses; these take address texts of
// either family (IPv4 dotted, IPv6 with or without brackets), for sockets
// made with qdsocket_create6. Any thread; none looks a name up.

// Binds to `ip` (null or empty: any address of the socket's family) and
// `port`. 1 on success; 0 for a handle of -1, a text that is no address of
// the socket's family, or a failed bind.
QD_EXPORT unsigned char qdsocket_bind6(int fd, const char* ip, unsigned short port);

// One datagram (MSG_NOSIGNAL) to ip:port; an IPv4 address on an AF_INET6
// socket goes as its IPv4-mapped form. Bytes sent, -1 on a socket error, 0
// when refused: handle -1, null data, length 0, null or non-address text,
// port 0.
QD_EXPORT int qdsocket_sendto6(int fd, const void* data, uint32_t len, const char* ip,
                               unsigned short port);

// One datagram into `buf`. Bytes received; 0 when refused (handle -1, null
// buffer, size 0); -1 on a socket error. For a result above 0 the sender's
// address text goes to `ip` (`ip_len` bytes, 46 hold any; skipped when
// null) and its port to `port` (when not null).
QD_EXPORT int qdsocket_recvfrom6(int fd, void* buf, uint32_t size, char* ip, int ip_len,
                                 unsigned short* port);

QD_END_EXTERN_C

#ifdef __cplusplus
#include "quendal/strutf8.h"
#include "quendal/vector.h"

// Appends the dotted text of each local IPv4 address that does not begin with
// "0" or "127" (in the system's order; the list is not cleared). Returns 0 for
// a null list or when the interface list cannot be read, else 1.
QD_EXPORT unsigned char qdnet_getlocaliplist(
    halvik::av::qdstl::vector<halvik::av::qd::strutf8>* list);

// Address text of the peer / of the socket into *text (empty when it cannot be
// converted), port (host order) for AF_INET and AF_INET6. 1 when the query
// succeeded; the out pointers may be null.
QD_EXPORT unsigned char qdsocket_getpeername6(int fd, halvik::av::qd::strutf8* text,
                                              unsigned short* port);
QD_EXPORT unsigned char qdsocket_getsockname6(int fd, halvik::av::qd::strutf8* text,
                                              unsigned short* port);

namespace halvik {
namespace av {

// One datagram (MSG_NOSIGNAL) to the dotted address `ip` and `port`. Bytes
// sent, -1 on a socket error, 0 when refused: handle -1, null data, length 0,
// null or non-address text, port 0.
QD_EXPORT int qdsocket_sendto(int fd, const void* data, uint32_t len, const char* ip,
                              unsigned short port);

// The same to a numeric address (network order); address 0 is refused.
QD_EXPORT int qdsocket_sendto(int fd, const void* data, uint32_t len, uint32_t ip,
                              unsigned short port);

}  // namespace av
}  // namespace halvik
#endif  // __cplusplus

#endif  // QUENDAL_NET_H
