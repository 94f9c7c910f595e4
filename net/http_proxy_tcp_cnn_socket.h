// CQDHttpProxyTCPCnnSocket: a connect socket that opens a tunnel to its
// target through an HTTP proxy with CONNECT, retrying once on a new
// connection with Basic credentials when the proxy asks for them.
#ifndef QUENDAL_NET_HTTP_PROXY_TCP_CNN_SOCKET_H
#define QUENDAL_NET_HTTP_PROXY_TCP_CNN_SOCKET_H

#include <string>

#include "net/fe_socket.h"
#include "net/happy_eyeballs.h"
#include "quendal/socket.h"

namespace halvik {
namespace av {

class CQDHttpProxyTCPCnnSocket : public CQDITCPCnnSocket,
                                 public CQDFESocketSink,
                                 public netinternal::RaceSink {
 public:
  // Where the exchange stands; one transition per event.
  enum class State {
    kIdle = 0,          // nothing outstanding (before Connect, after the outcome)
    kConnecting = 1,    // first connection to the proxy in progress
    kPlainSent = 2,     // CONNECT without credentials sent, reading the reply
    kReconnecting = 3,  // second connection in progress, credentials next
    kAuthSent = 4,      // CONNECT with credentials sent, reading the reply
    kTunnel = 5,        // the proxy answered 200; the handle waits for Detach
  };

  CQDHttpProxyTCPCnnSocket();
  ~CQDHttpProxyTCPCnnSocket() override;

  // Stores the proxy (host and port required) and the credentials (a null
  // user means none; an empty one counts). False when the host is missing,
  // the port is 0 or "user:password" is longer than a request can carry.
  bool Configure(const char* host, unsigned short port, const char* user, const char* password);

  void SetSink(CQDITCPCnnSocketSink* sink) override { m_pSink = sink; }
  unsigned char Connect(const char* host, unsigned short port, unsigned int timeout) override;
  int Detach() override;

  State GetState() const { return m_eState; }

 private:
  void OnReadable() override;
  void OnWritable() override;
  void OnClosed() override { Finish(false); }
  void OnTimeout() override { Finish(false); }

  // Opens a connection to the proxy and waits for it to become writable
  // (a proxy named by a name, or by an IPv6 address, is reached through the
  // address race).
  bool OpenProxyConnection();
  void OnRaceDone(netinternal::HappyEyeballs* race, int fd,
                  netinternal::RaceOutcome outcome) override;
  // Sends the whole request or fails the attempt.
  bool SendRequest(const std::string& request);
  // Waits for more of the reply within what is left of the step's time.
  bool WaitForReply();
  // Handles a complete status line (and, for 200, the complete head).
  void OnStatus(int status);
  // Ends the attempt: keeps (success) or closes the handle, then tells the
  // sink. Nothing of this object is touched after the sink call.
  void Finish(bool success);

  std::string m_strProxyHost;
  unsigned short m_wProxyPort;
  bool m_bHasUser;
  std::string m_strBasic;  // Base64 credentials, when a user is configured
  std::string m_strTargetHost;
  unsigned short m_wTargetPort;
  unsigned int m_uTimeout;
  int m_hSocket;
  CQDFESocket m_fesocket;
  CQDITCPCnnSocketSink* m_pSink;
  State m_eState;
  std::string m_strReply;              // reply head received so far
  unsigned long long m_uStepDeadline;  // tick at which the current step times out
  netinternal::HappyEyeballs m_race;   // reaching a proxy given by name
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_HTTP_PROXY_TCP_CNN_SOCKET_H
