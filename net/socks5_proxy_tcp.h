// CQDSock5ProxyTCP: the client side of a SOCKS5 handshake over a control
// connection to the proxy (greeting, optional user/password, one command),
// shared by the SOCKS5 connect socket and the SOCKS5 UDP socket, which hear
// the outcome through CQDSock5ProxyTCPSink.
#ifndef QUENDAL_NET_SOCKS5_PROXY_TCP_H
#define QUENDAL_NET_SOCKS5_PROXY_TCP_H

#include <stdint.h>

#include <string>

#include "net/fe_socket.h"
#include "net/happy_eyeballs.h"
#include "net/socks5_wire.h"

namespace halvik {
namespace av {

// What the handshake tells its owner. Every call is the handshake's last
// step of the event, so the owner may delete it (with itself) inside.
class CQDSock5ProxyTCPSink {
 public:
  virtual ~CQDSock5ProxyTCPSink() {}
  // The CONNECT command finished.
  virtual void OnProxyConnect(unsigned char success) { (void)success; }
  // The first reply to BIND arrived (the proxy listens).
  virtual void OnProxyBind(unsigned char success) { (void)success; }
  // The second reply to BIND arrived (a peer connected, or not).
  virtual void OnProxyBindAccept(unsigned char success) { (void)success; }
  // The UDP ASSOCIATE command finished; the relay's IPv4 address (network
  // order) and port, 0 and 0 on failure.
  virtual void OnProxyUdpAssociate(unsigned char success, unsigned int ip, unsigned short port) {
    (void)success;
    (void)ip;
    (void)port;
  }
  // An established control connection became writable.
  virtual void OnProxyWritable() {}
  // An established control connection closed.
  virtual void OnProxyClose() {}
};

class CQDSock5ProxyTCP : public CQDFESocketSink, public netinternal::RaceSink {
 public:
  // Where the handshake stands; one transition per event. A reply that
  // arrives in pieces is gathered within its state.
  enum class State {
    kIdle = 0,             // not started, or failed
    kPreparedUdp = 2,      // configured for UDP ASSOCIATE, about to connect
    kPreparedConnect = 3,  // configured for CONNECT or BIND, about to connect
    kConnecting = 4,       // TCP connection to the proxy in progress
    kGreetingSent = 5,     // waiting for the method selection
    kAuthSent = 6,         // waiting for the user/password status
    kRequestSent = 8,      // waiting for the reply to the command
    kEstablished = 10,     // the command succeeded; the control connection stays open
  };

  static const unsigned int kDefaultStepTimeout = 5000;

  CQDSock5ProxyTCP();
  ~CQDSock5ProxyTCP() override;
  CQDSock5ProxyTCP(const CQDSock5ProxyTCP&) = delete;
  CQDSock5ProxyTCP& operator=(const CQDSock5ProxyTCP&) = delete;

  void SetSink(CQDSock5ProxyTCPSink* sink) { m_pSink = sink; }
  // The proxy and its credentials (user/password is offered only for a
  // non-empty user). False, with nothing changed, without a host, with port
  // 0, or for a user or password longer than 255 bytes.
  bool SetProxy(const char* host, unsigned short port, const char* user, const char* password);
  // The command's target: a name or dotted address (null or empty for none)
  // and a port. False, with nothing changed, for a host longer than 255.
  bool SetTarget(const char* host, unsigned short port);
  // The address (network order) sent with BIND.
  void SetBindAddress(uint32_t ip) { m_uBindIP = ip; }
  // The command to send (socks5::kCmdConnect, kCmdBind, kCmdUdpAssociate);
  // prepares the handshake.
  void SetCommand(uint8_t cmd);
  // Time-out of each step in ms; 0 for none.
  void SetStepTimeout(unsigned int ms) { m_uStepTimeout = ms; }

  // Connects to the proxy and runs the handshake. A failure, even one
  // during this call, is reported through the sink.
  void Start();
  // Hands the control connection over open (-1 when none); the handshake
  // becomes idle.
  int DetachHandle();
  // Closes the control connection; the handshake becomes idle.
  void Close();

  State GetState() const { return m_eState; }
  int GetHandle() const { return m_hSocket; }
  // Local address of the control connection, read once it was up.
  uint32_t GetLocalIP() const { return m_uLocalIP; }
  unsigned short GetLocalPort() const { return m_wLocalPort; }
  // The reply to the command: the relay for UDP ASSOCIATE, else the bound
  // address.
  uint32_t GetRelayIP() const { return m_uRelayIP; }
  // The relay as an address text of either family (the proxy's own address
  // when the reply names none, or names the relay by a name); empty until
  // UDP ASSOCIATE succeeded.
  const std::string& GetRelayHost() const { return m_strRelayHost; }
  unsigned short GetRelayPort() const { return m_wRelayPort; }
  uint32_t GetBoundIP() const { return m_uBoundIP; }
  unsigned short GetBoundPort() const { return m_wBoundPort; }

 private:
  void OnReadable() override;
  void OnWritable() override;
  void OnClosed() override;
  void OnTimeout() override;
  // A proxy named by a name (or an IPv6 address) is reached through the
  // address race.
  void OnRaceDone(netinternal::HappyEyeballs* race, int fd,
                  netinternal::RaceOutcome outcome) override;

  // Sends the whole message; false when it did not go out in one send.
  bool SendAll(const std::string& msg);
  // Waits for a reply of `len` bytes within one step time-out (or none).
  bool ExpectReply(size_t len, bool timed);
  // Waits again for the rest of the reply within what is left of the step.
  bool WaitForRest();
  // Acts on a complete reply in the current state.
  void OnReply();
  // Sends the command for m_uCommand and waits for its reply.
  void SendCommand();
  // Ends the command with a result and reports it (the last step).
  void Finish(bool success);

  std::string m_strProxyHost;
  unsigned short m_wProxyPort;
  std::string m_strUser;
  std::string m_strPassword;
  std::string m_strTargetHost;
  unsigned short m_wTargetPort;
  uint32_t m_uLocalIP;
  unsigned short m_wLocalPort;
  uint32_t m_uRelayIP;
  unsigned short m_wRelayPort;
  std::string m_strRelayHost;
  uint32_t m_uBoundIP;
  unsigned short m_wBoundPort;
  uint32_t m_uBindIP;
  uint8_t m_uCommand;
  uint8_t m_uMethod;
  State m_eState;
  int m_hSocket;
  CQDFESocket m_fesocket;
  unsigned int m_uStepTimeout;
  CQDSock5ProxyTCPSink* m_pSink;
  // The reply being gathered.
  uint8_t m_reply[socks5::kMaxCommandReplyLen];
  size_t m_uReplyNeed;
  size_t m_uReplyHave;
  bool m_bStepTimed;
  unsigned long long m_uStepDeadline;
  netinternal::HappyEyeballs m_race;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_SOCKS5_PROXY_TCP_H
