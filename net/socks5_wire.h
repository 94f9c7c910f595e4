// The bytes of a SOCKS5 exchange (RFC 1928, user/password per RFC 1929):
// the client's messages, the checks of the proxy's replies, and the header
// of a relayed datagram.
#ifndef QUENDAL_NET_SOCKS5_WIRE_H
#define QUENDAL_NET_SOCKS5_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace halvik {
namespace av {
namespace socks5 {

const uint8_t kVersion = 5;
const uint8_t kMethodNone = 0;
const uint8_t kMethodUserPassword = 2;
const uint8_t kCmdConnect = 1;
const uint8_t kCmdBind = 2;
const uint8_t kCmdUdpAssociate = 3;
const uint8_t kAddrIPv4 = 1;
const uint8_t kAddrDomain = 3;
const uint8_t kAddrIPv6 = 4;
// Longest user name, password or host name a one-byte length can carry.
const size_t kMaxField = 255;
// Method selection, user/password status, and command reply (IPv4 form).
const size_t kMethodReplyLen = 2;
const size_t kAuthReplyLen = 2;
const size_t kCommandReplyLen = 10;
// A command reply is read in two steps: its first five bytes (up to the
// first byte of the bound address, the length of a name) tell its length.
const size_t kCommandReplyHead = 5;
// The longest command reply: a 255-byte name.
const size_t kMaxCommandReplyLen = 4 + 1 + 255 + 2;
// Header of a datagram with an IPv4 address.
const size_t kUdpIPv4HeaderLen = 10;
// Header of a datagram with an IPv6 address.
const size_t kUdpIPv6HeaderLen = 22;

// 05 01 method.
std::string Greeting(uint8_t method);

// 01, user length, user, password length, password. False when either is
// longer than kMaxField.
bool UserPasswordRequest(const std::string& user, const std::string& password, std::string* out);

// 05 cmd 00, the address and the port (network order). A dotted IPv4 host
// is sent as type 01, an IPv6 address (with or without brackets) as type
// 04, any other as type 03 with its length. False for an empty host or one
// longer than kMaxField.
bool CommandRequest(uint8_t cmd, const std::string& host, unsigned short port, std::string* out);
// The same with an IPv4 address (network order), always type 01.
std::string CommandRequest(uint8_t cmd, uint32_t ip, unsigned short port);

// True when the two bytes are 05 and `method`.
bool IsMethodReply(const uint8_t* reply, uint8_t method);
// True when the second byte of the user/password reply is 00 (the first,
// the sub-negotiation version, is not looked at: proxies differ there).
bool IsAuthSuccess(const uint8_t* reply);
// The whole length of a command reply from its first kCommandReplyHead
// bytes: 10 for an IPv4 bound address (type 01), 22 for IPv6 (04), 7 plus
// the name's length for a name (03); 0 for any other address type.
size_t CommandReplyLength(const uint8_t* head);
// Checks a complete command reply (`len` bytes, as CommandReplyLength
// gives): 05 00 00, a bound address of type 01, 03 or 04 (RFC 1928), and
// the port. The IPv4 address (network order) goes to ip, 0 for a name or an
// IPv6 address; the port (host order) to port. False for a refusal, another
// version or address type, or a reply of the wrong length.
bool ParseCommandReply(const uint8_t* reply, size_t len, uint32_t* ip, unsigned short* port);
// The bound address of a reply that ParseCommandReply accepts, as text:
// dotted for type 01, IPv6 without brackets for 04, the name for 03.
std::string CommandReplyHost(const uint8_t* reply, size_t len);

// The header of a datagram to host:port: 00 00 00, then type 01 and the
// address for a dotted IPv4 host, type 04 and the address for an IPv6 one
// (with or without brackets), type 03 with the length and the name for any
// other. False for an empty host or one longer than kMaxField.
bool UdpHeader(const std::string& host, unsigned short port, std::string* out);
// The header for an IPv4 address (network order).
std::string UdpHeader(uint32_t ip, unsigned short port);

// Reads the header of a received datagram: accepted only with fragment 0,
// address type 01 and at least one byte of payload. Gives the sender (ip in
// network order, port in host order); the payload starts at
// kUdpIPv4HeaderLen.
bool ParseUdpHeader(const uint8_t* data, size_t len, uint32_t* ip, unsigned short* port);
// The same for a sender of either family: fragment 0, address type 01 or
// 04 and at least one byte of payload. Gives the sender as text (dotted,
// IPv6 without brackets), its port (host order) and the header's length
// (where the payload starts).
bool ParseUdpHeader(const uint8_t* data, size_t len, std::string* host, unsigned short* port,
                    size_t* header_len);

}  // namespace socks5
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_SOCKS5_WIRE_H
