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
// Longest user name, password or host name a one-byte length can carry.
const size_t kMaxField = 255;
// Method selection, user/password status, and command reply (IPv4 form).
const size_t kMethodReplyLen = 2;
const size_t kAuthReplyLen = 2;
const size_t kCommandReplyLen = 10;
// Header of a datagram with an IPv4 address.
const size_t kUdpIPv4HeaderLen = 10;

// 05 01 method.
std::string Greeting(uint8_t method);

// 01, user length, user, password length, password. False when either is
// longer than kMaxField.
bool UserPasswordRequest(const std::string& user, const std::string& password, std::string* out);

// 05 cmd 00, the address and the port (network order). A dotted IPv4 host
// is sent as type 01, any other as type 03 with its length. False for an
// empty host or one longer than kMaxField.
bool CommandRequest(uint8_t cmd, const std::string& host, unsigned short port, std::string* out);
// The same with an IPv4 address (network order), always type 01.
std::string CommandRequest(uint8_t cmd, uint32_t ip, unsigned short port);

// True when the two bytes are 05 and `method`.
bool IsMethodReply(const uint8_t* reply, uint8_t method);
// True when the second byte of the user/password reply is 00 (the first,
// the sub-negotiation version, is not looked at: proxies differ there).
bool IsAuthSuccess(const uint8_t* reply);
// Checks the 10 bytes of a command reply: 05 00 00 01, then the bound
// address (network order) and port (host order) into ip and port. False for
// any other reply, including a refusal and another address type.
bool ParseCommandReply(const uint8_t* reply, uint32_t* ip, unsigned short* port);

// The header of a datagram to host:port: 00 00 00, then type 01 and the
// address for a dotted IPv4 host, type 03 with the length and the name for
// any other. False for an empty host or one longer than kMaxField.
bool UdpHeader(const std::string& host, unsigned short port, std::string* out);
// The header for an IPv4 address (network order).
std::string UdpHeader(uint32_t ip, unsigned short port);

// Reads the header of a received datagram: accepted only with fragment 0,
// address type 01 and at least one byte of payload. Gives the sender (ip in
// network order, port in host order); the payload starts at
// kUdpIPv4HeaderLen.
bool ParseUdpHeader(const uint8_t* data, size_t len, uint32_t* ip, unsigned short* port);

}  // namespace socks5
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_SOCKS5_WIRE_H
