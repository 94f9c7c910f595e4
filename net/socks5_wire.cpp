#include "net/socks5_wire.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include "quendal/net.h"

namespace halvik {
namespace av {
namespace socks5 {

namespace {

// High byte first, whatever the machine's byte order: 8080 is 0x1F90 and goes out as 1F 90.
void PutPort(std::string* out, unsigned short port) {
  out->push_back(static_cast<char>(port >> 8));
  out->push_back(static_cast<char>(port & 0xFF));
}

void PutIPv4(std::string* out, uint32_t ip) {
  out->push_back(static_cast<char>(kAddrIPv4));
  out->append(reinterpret_cast<const char*>(&ip), 4);  // network order as stored
}

// Type 01 and the address for a dotted IPv4 text, 04 and the address for
// an IPv6 one, else type 03, length, name.
bool PutHost(std::string* out, const std::string& host) {
  if (host.empty() || host.size() > kMaxField) return false;
  uint32_t ip = qdnet_strtoip(host.c_str());
  std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']'
                         ? host.substr(1, host.size() - 2)
                         : host;
  unsigned char v6[16];
  if (ip != 0xFFFFFFFFu) {
    PutIPv4(out, ip);
  } else if (qdnet_strtoip6(AF_INET6, bare.c_str(), v6) == 1) {
    out->push_back(static_cast<char>(kAddrIPv6));
    out->append(reinterpret_cast<const char*>(v6), 16);
  } else {
    out->push_back(static_cast<char>(kAddrDomain));
    out->push_back(static_cast<char>(host.size()));
    out->append(host);
  }
  return true;
}

uint32_t GetIPv4(const uint8_t* p) {
  uint32_t ip;
  // A copy, because the address may lie at an offset not aligned for a 32-bit read.
  memcpy(&ip, p, 4);
  return ip;
}

unsigned short GetPort(const uint8_t* p) {
  return static_cast<unsigned short>((p[0] << 8) | p[1]);
}

// The text of the address of `type` at p (4 or 16 bytes).
std::string AddressText(uint8_t type, const uint8_t* p) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (!inet_ntop(type == kAddrIPv6 ? AF_INET6 : AF_INET, p, buf, sizeof(buf))) return std::string();
  return buf;
}

}  // namespace

std::string Greeting(uint8_t method) {
  std::string out;
  out.push_back(static_cast<char>(kVersion));
  // Offers exactly one method, which is why IsMethodReply can compare the proxy's choice with a
  // single value.
  out.push_back(1);
  out.push_back(static_cast<char>(method));
  return out;
}

bool UserPasswordRequest(const std::string& user, const std::string& password, std::string* out) {
  if (user.size() > kMaxField || password.size() > kMaxField) return false;
  out->clear();
  // This is the version of the user/password sub-negotiation, which differs from kVersion. User
  // "ab" with password "xyz" gives 01 02 61 62 03 78 79 7A.
  out->push_back(1);
  out->push_back(static_cast<char>(user.size()));
  out->append(user);
  out->push_back(static_cast<char>(password.size()));
  out->append(password);
  return true;
}

bool CommandRequest(uint8_t cmd, const std::string& host, unsigned short port, std::string* out) {
  // Built aside and swapped in at the end, so a refused host leaves the caller's string untouched.
  std::string msg;
  msg.push_back(static_cast<char>(kVersion));
  msg.push_back(static_cast<char>(cmd));
  msg.push_back(0);
  if (!PutHost(&msg, host)) return false;
  PutPort(&msg, port);
  out->swap(msg);
  return true;
}

std::string CommandRequest(uint8_t cmd, uint32_t ip, unsigned short port) {
  std::string msg;
  msg.push_back(static_cast<char>(kVersion));
  msg.push_back(static_cast<char>(cmd));
  msg.push_back(0);
  PutIPv4(&msg, ip);
  PutPort(&msg, port);
  return msg;
}

bool IsMethodReply(const uint8_t* reply, uint8_t method) {
  return reply[0] == kVersion && reply[1] == method;
}

bool IsAuthSuccess(const uint8_t* reply) {
  return reply[1] == 0;
}

size_t CommandReplyLength(const uint8_t* head) {
  switch (head[3]) {
    case kAddrIPv4:
      return 4 + 4 + 2;
    case kAddrIPv6:
      return 4 + 16 + 2;
    case kAddrDomain:
      return 4 + 1 + head[4] + 2;
    default:
      return 0;
  }
}

bool ParseCommandReply(const uint8_t* reply, size_t len, uint32_t* ip, unsigned short* port) {
  if (len < kCommandReplyHead || reply[0] != kVersion || reply[1] != 0 || reply[2] != 0)
    return false;
  size_t want = CommandReplyLength(reply);
  if (want == 0 || len != want) return false;
  *ip = reply[3] == kAddrIPv4 ? GetIPv4(reply + 4) : 0;
  *port = GetPort(reply + len - 2);
  return true;
}

std::string CommandReplyHost(const uint8_t* reply, size_t len) {
  if (len < kCommandReplyHead) return std::string();
  switch (reply[3]) {
    case kAddrIPv4:
    case kAddrIPv6:
      return AddressText(reply[3], reply + 4);
    case kAddrDomain:
      return std::string(reinterpret_cast<const char*>(reply + 5), reply[4]);
    default:
      return std::string();
  }
}

bool UdpHeader(const std::string& host, unsigned short port, std::string* out) {
  // Two reserved bytes and fragment number 0, meaning a datagram that is not split.
  std::string head(3, '\0');
  if (!PutHost(&head, host)) return false;
  PutPort(&head, port);
  out->swap(head);
  return true;
}

std::string UdpHeader(uint32_t ip, unsigned short port) {
  std::string head(3, '\0');
  if (ip == 0xFFFFFFFFu) {
    // The broadcast address cannot be told from "no address" by the text
    // conversion, so it goes as a name.
    const char kBroadcast[] = "255.255.255.255";
    head.push_back(static_cast<char>(kAddrDomain));
    head.push_back(static_cast<char>(sizeof(kBroadcast) - 1));
    head.append(kBroadcast);
  } else {
    PutIPv4(&head, ip);
  }
  PutPort(&head, port);
  return head;
}

bool ParseUdpHeader(const uint8_t* data, size_t len, uint32_t* ip, unsigned short* port) {
  // A length of exactly 10 is a header with no payload and is refused; 11 is the shortest
  // accepted. The test also guards the reads below.
  if (len <= kUdpIPv4HeaderLen) return false;
  if (data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != kAddrIPv4) return false;
  *ip = GetIPv4(data + 4);
  *port = GetPort(data + 8);
  return true;
}

bool ParseUdpHeader(const uint8_t* data, size_t len, std::string* host, unsigned short* port,
                    size_t* header_len) {
  if (len < 4 || data[0] != 0 || data[1] != 0 || data[2] != 0) return false;
  size_t head = 0;
  if (data[3] == kAddrIPv4)
    head = kUdpIPv4HeaderLen;
  else if (data[3] == kAddrIPv6)
    head = kUdpIPv6HeaderLen;
  else
    return false;
  if (len <= head) return false;
  *host = AddressText(data[3], data + 4);
  *port = GetPort(data + head - 2);
  *header_len = head;
  return !host->empty();
}

}  // namespace socks5
}  // namespace av
}  // namespace halvik
