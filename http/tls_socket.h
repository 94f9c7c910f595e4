// CQDTLSSocket: a stream socket (CQDITCPSocket) that speaks TLS over the
// connected handle it is attached to (internal to the HTTP client).
//
// To its sink it looks like the plain stream socket: Send takes plaintext,
// Recv gives plaintext, OnSend says more can be sent, OnRecv that bytes can
// be read and OnClose that the connection ended (the handle is closed). The
// differences:
//   - Attach starts the handshake. The write notification that Attach arms
//     comes once the server is verified; until then Send returns -1 and
//     nothing of the caller's data leaves the machine.
//   - A failed handshake or verification ends in OnClose as well;
//     GetTlsState() is then eTlsStateFailed and GetTlsFailure() and
//     GetTlsFailureText() say why.
//   - Recv returns 0 once the peer's close_notify arrived (state closed) and
//     OnClose follows. A connection that ends without close_notify reaches
//     OnClose in the failed state with eTlsFailTruncated: a sink that needs
//     to know whether the data ended where the peer meant it to checks that.
//   - Close and the destructor send our close_notify when the session is
//     open, without waiting for anything.
// Bytes the sink does not read during OnRecv (an idle connection that
// receives the peer's close_notify, say) are read aside and handed out by
// the next Recv; the end of the connection is still reported.
//
// Threads, ownership: as every socket (socket.h): made, used and deleted on
// the thread of the IO task that runs it; the sink may delete the socket
// inside any sink call. The creator owns the socket.
#ifndef QUENDAL_HTTP_TLS_SOCKET_H
#define QUENDAL_HTTP_TLS_SOCKET_H

#include <memory>
#include <string>
#include <vector>

#include "core/alive_check.h"
#include "http/tls_session.h"
#include "net/tcp_socket.h"

namespace halvik {
namespace av {

class CTlsContext;

class CQDTLSSocket : public CQDTCPSocket {
 public:
  // The handshake will verify the server `host` (the name or address the
  // request names, which the certificate must carry) against `context` (a
  // reference is taken; null makes the handshake fail). `port` keys the
  // kept sessions.
  CQDTLSSocket(CTlsContext* context, const char* host, unsigned short port);
  ~CQDTLSSocket() override;

  // Takes over the connected handle and starts the handshake. 1 when the
  // handle is registered (a session that cannot be made fails through
  // OnClose), 0 otherwise.
  unsigned char Attach(int fd) override;
  // Hands the handle over open; the TLS session is abandoned (failed).
  int Detach() override;
  int Send(const char* data, unsigned int len) override;
  int Recv(char* buf, unsigned int size) override;
  // An upper bound of the plaintext that Recv may give now.
  unsigned int GetUnreadDataLen() override;
  // QDSOCKET_EVENT_READ (or _READ_NOCLOSE, the same here) and
  // QDSOCKET_EVENT_WRITE, as on the plain socket.
  unsigned char SelectEvent(int events, unsigned char remove) override;
  unsigned char Close() override;

  eTlsState GetTlsState() const { return m_pSession->GetState(); }
  eTlsFailure GetTlsFailure() const { return m_pSession->GetFailure(); }
  const std::string& GetTlsFailureText() const { return m_pSession->GetFailureText(); }
  const CTlsSession& Session() const { return *m_pSession; }
  // The protocols the handshake offers (see CTlsSession); before Attach.
  void OfferProtocols(const std::vector<std::string>& protocols) {
    m_pSession->OfferProtocols(protocols);
  }

  // Moving an idle connection to another IO task: hands over the handle
  // (unregistered, open) in `fd` and the open session, when the session is
  // open and nothing is read, decrypted or queued but not yet sent (an idle
  // connection between two requests). Otherwise null, with fd -1 and the
  // socket unchanged. The socket is then closed for its sink: no call
  // follows.
  std::unique_ptr<CTlsSession> DetachOpen(int& fd);
  // A socket over a session that `DetachOpen` handed over: Attach then
  // takes the same handle back without a handshake, and the first OnSend
  // follows at once. `host` and `port` are those of the session.
  CQDTLSSocket(std::unique_ptr<CTlsSession> open_session, const char* host, unsigned short port);

 protected:
  void OnReadable() override;
  void OnWritable() override;
  void OnClosed() override;

 private:
  // Each returns false when the sink deleted the socket.
  bool StepHandshake();
  bool DeliverRecv();
  bool DeliverSend();
  bool DeliverClose();
  // Sends the session's queue; false when the sink deleted the socket (a
  // failed send delivers the close).
  bool FlushOut();
  void LogFailure() const;
  // Reads what the sink leaves unread into the hold buffer.
  void ReadAside();
  // After a step ended the session: the close is delivered from the loop.
  void CloseSoon();
  void ArmWrite();
  void PauseReading(bool pause);
  unsigned int HeldBytes() const {
    return static_cast<unsigned int>(m_vecHold.size() - m_nHoldPos);
  }

  std::unique_ptr<CTlsSession> m_pSession;  // never null
  std::string m_strHost;
  unsigned short m_wPort;
  bool m_bSinkWantsSend;   // one OnSend is armed
  bool m_bSinkWantsRecv;   // the sink has read interest
  bool m_bWriteWaitsRead;  // a Send was refused until a renegotiation reads on
  bool m_bRecvCalled;      // the sink called Recv during the current OnRecv
  bool m_bCloseDue;        // the session ended; OnClose is to be delivered
  bool m_bReadPaused;      // read interest is off while the hold buffer is full
  std::vector<char> m_vecHold;
  size_t m_nHoldPos;
  // Tells a call of the sink whether the sink deleted the socket.
  CAliveFlag m_alive;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_TLS_SOCKET_H
