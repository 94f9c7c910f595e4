// CQDHttpClient on the wire: connecting, sending the head and the body,
// reading and analysing the response, the end of the body, retries and
// redirects. Everything here runs on the client's IO task thread.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <new>

#include "http/http_client.h"
#include "http/http_response_head.h"
#include "http/http_url.h"
#include "http/tls_context.h"
#include "http/tls_socket.h"
#include "quendal/clock.h"
#include "quendal/encoding.h"
#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "qdhttp";

// Reads per readable event before the loop looks at other handles again.
const int kReadsPerEvent = 16;

// Caps a 64-bit count for the 32-bit fields of the notifications. A 5368709120-byte file is
// reported as 4294967295; a plain cast would wrap it to 1073741824.
unsigned int Saturate32(unsigned long long v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(v);
}

// Borrows the bytes of s without copying, so the view must not outlive s or be used after s
// changes.
std::string_view View(const qd::strutf8& s) {
  return std::string_view(s.c_str(), s.size());
}

// The sizes are compared first, so a host that is only a prefix of the other does not match. Case
// is ignored, as host names have none: "Example.com" equals "example.com".
bool SameHost(const qd::strutf8& a, const qd::strutf8& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

// ---- connection ----

unsigned char CQDHttpClient::CanReuseTCP() {
  // Returns 1 only when a socket exists and its port, scheme, TLS trust and host all fit the
  // request. A mismatch in one of these also drops the socket, as it is of no use to this request.
  // The two early exits drop nothing; a socket left behind there goes when OnTCPConnected installs
  // the next one.
  if (!m_pSocket) {
    qdsyslog(4, kTag, __LINE__, "Id[%llu] m_pSocket is NUll, can NOT reuse tcp", GetId());
    return 0;
  }
  qd::strutf8 ip;
  unsigned short port = 0;
  GetSockIPAndPort(ip, port);
  if (ip.size() == 0) {
    qdsyslog(4, kTag, __LINE__, "Id[%llu] m_strsockIP is NUll, can NOT reuse tcp", GetId());
    return 0;
  }
  if (port != m_oRequestInfo.port) {
    qdsyslog(4, kTag, __LINE__, "Id[%llu] m_wsockPort[%d] != Request port[%d], can NOT reuse tcp",
             GetId(), port, m_oRequestInfo.port);
    DropSocket();
    return 0;
  }
  if (m_bSockTls != m_oRequestInfo.tls) {
    qdsyslog(4, kTag, __LINE__, "Id[%llu] the kept connection is %s, can NOT reuse tcp", GetId(),
             m_bSockTls ? "https" : "http");
    DropSocket();
    return 0;
  }
  // A TLS connection serves only while the trust it was verified with holds.
  if (m_bSockTls &&
      (!PrepareTls() ||
       static_cast<CQDTLSSocket*>(m_pSocket)->Session().GetContext() != m_pTlsContext)) {
    // PrepareTls has run first and may have replaced m_pTlsContext, so the comparison is against
    // the context of the current extra CA. The cast in the condition relies on m_bSockTls being
    // set only for a CQDTLSSocket.
    qdsyslog(4, kTag, __LINE__, "Id[%llu] the extra CA changed, can NOT reuse tcp", GetId());
    DropSocket();
    return 0;
  }
  // Any host of the request's list will do, not only the first one. The recorded value comes from
  // SetConnectionInfo, which stores a first host there, so this compares list entries with list
  // entries.
  for (const qd::strutf8& host : m_oRequestInfo.hosts)
    if (host == ip) return 1;
  DropSocket();
  qdsyslog(4, kTag, __LINE__, "Id[%llu] m_strsockIP[%s] is not in request list, can NOT reuse tcp",
           GetId(), ip.c_str());
  return 0;
}

void CQDHttpClient::StartConnect() {
  StartConnectEx(false);
}

// The one way to a new connection, for first attempts, retries and redirects. no_proxy holds for
// this attempt alone: the next call decides again from m_bUseProxy.
void CQDHttpClient::StartConnectEx(bool no_proxy) {
  delete m_pConnector;
  m_pConnector = nullptr;
  // The context must exist before the connection does, because OnTCPConnected hands m_pTlsContext
  // to the new socket. A failure here ends the request before any connection is tried, and no
  // retry is counted.
  if (m_oRequestInfo.tls && !PrepareTls()) {
    NotifyComplete(HTTPCLIENT_TLS_FAILED);
    return;
  }
  bool use_proxy = m_bUseProxy && !no_proxy;
  // Remembers how this attempt goes out, so that RetryConnectEx can fall back to a direct
  // connection when the proxy fails.
  m_bHadUsedProxy = use_proxy;
  // Set before Connect, because OnTCPConnected closes the handle of a result that comes in any
  // other phase.
  m_ePhase = eHttpPhaseConnecting;
  m_pConnector = new CHttpTCPConnector(GetId(), use_proxy);
  m_pConnector->SetSink(this);
  m_pConnector->SetIpAndPort2Bind(m_strBindIP.size() ? m_strBindIP.c_str() : nullptr, m_wBindPort);
  {
    // The lock covers only the two copies. It must be free again before SetConnectionInfo below,
    // which takes the same non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> lock(m_infoLock);
    m_strFirstHost = m_oRequestInfo.firstHost;
    m_wRequestPort = m_oRequestInfo.port;
  }
  // When the attempt cannot even start through the proxy, RetryConnectEx(true) comes back here
  // with no_proxy set. use_proxy is then false, so a second failure ends the request and the
  // recursion stops after one step.
  if (m_pConnector->Connect(m_oRequestInfo.hosts, m_oRequestInfo.port, m_nConnectTimeout)) {
    SetConnectionInfo();
  } else if (use_proxy) {
    RetryConnectEx(true);
  } else {
    NotifyComplete(HTTPCLIENT_CONNECT_FAILED);
  }
}

// Despite the name, m_strsockIP receives the request's first host as text, which may be a host
// name. m_strPeerIP is the field that holds the address asked from the socket.
void CQDHttpClient::SetConnectionInfo() {
  std::lock_guard<std::mutex> lock(m_infoLock);
  m_strsockIP = m_oRequestInfo.firstHost;
  m_wsockPort = m_oRequestInfo.port;
}

// This method owns handle until Attach passes it on, so each path that leaves earlier with a valid
// handle has to close it. The first check does that for a result that arrives after the request
// has left the connecting phase.
void CQDHttpClient::OnTCPConnected(unsigned char success, int handle) {
  if (m_ePhase != eHttpPhaseConnecting) {
    if (success && handle != -1) close(handle);
    return;
  }
  if (!success || handle == -1) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Connect Fail [%s]", GetId(),
             m_oRequestInfo.firstHost.c_str());
    // Passing true marks the failure as one of connecting, the only kind that lets RetryConnectEx
    // try again without the proxy.
    RetryConnectEx(true);
    return;
  }
  if (m_cNotifyMask & HTTPNOTIFY_CONNECTED)
    PostNotify<qd_task_call_CQDHttpClientNotifyOnConnected>("NotifyOnConnected", m_dwSerialOnTask);
  qdsyslog(3, kTag, __LINE__, "Id[%llu] Connect [%s] socket[%d] <<<<>>>> Success ", GetId(),
           m_oRequestInfo.firstHost.c_str(), handle);
  SetConnectionInfo();
  // Frees a socket that is still there before the pointer is overwritten. DropSocket clears only
  // the peer's address and port, so what SetConnectionInfo just recorded stays valid.
  DropSocket();
  // https: TLS over the connection (inside the tunnel, through a proxy),
  // verified against the URL's host.
  m_bSockTls = m_oRequestInfo.tls;
  // The type of the object and m_bSockTls have to agree, since CanReuseTCP and TlsEndCode cast by
  // that flag. After a redirect firstHost is the new host, so the certificate is checked against
  // the host now being asked.
  m_pSocket = m_bSockTls ? new (std::nothrow) CQDTLSSocket(
                               m_pTlsContext, m_oRequestInfo.firstHost.c_str(), m_oRequestInfo.port)
                         : QDCreateTCPSocket();
  if (!m_pSocket) {
    close(handle);
    NotifyComplete(HTTPCLIENT_CONNECT_FAILED);
    return;
  }
  // The sink comes before Attach, so that no event of the attached handle finds the socket without
  // one.
  m_pSocket->SetSink(this);
  m_pSocket->Attach(handle);
  m_hSocket = handle;
  {
    // The address is fetched into locals first and m_infoLock is taken only for the two
    // assignments, which keeps other threads from waiting on a socket call.
    qd::strutf8 ip;
    unsigned short port = 0;
    m_pSocket->GetPeerName(&ip, &port);
    std::lock_guard<std::mutex> lock(m_infoLock);
    m_strPeerIP = ip;
    m_wPeerPort = port;
  }
  SetSocketRecvBufSize();
  SendRequest();
}

void CQDHttpClient::SetSocketRecvBufSize() {
  // Tried from the largest down until one is confirmed by reading it back, since the system may
  // grant less than was asked. Sizes not above the current one are skipped: with 87380 bytes
  // already set, only 131072 and 102400 are tried.
  static const int kSizes[] = {131072, 102400, 81920, 71680, 61440, 51200,
                               40960,  30720,  20480, 10240, 8192};
  int current = 0;
  m_pSocket->GetRecvBufSize(&current);
  for (int want : kSizes) {
    if (current >= want) continue;
    int got = 0;
    if (m_pSocket->SetRecvBufSize(want) && m_pSocket->GetRecvBufSize(&got) && got >= want) {
      current = got;
      break;
    }
  }
  qdsyslog(3, kTag, __LINE__, "Id[%llu] SetSocketRecvBufSize [%d]", GetId(), current);
}

// Leaves m_pTlsContext holding one reference to the context for the current extra CA, or null on
// failure. CanReuseTCP compares context pointers afterwards, so it depends on an unchanged CA
// giving the same context again.
bool CQDHttpClient::PrepareTls() {
  qd::strutf8 ca;
  {
    std::lock_guard<std::mutex> lock(m_infoLock);
    ca = m_strExtraCA;
  }
  std::string error;
  // The new context is fetched before the old one is released. If both are the same object,
  // releasing first could drop its last reference in between.
  CTlsContext* context = CTlsContext::Get(ca.size() ? ca.c_str() : nullptr, error);
  if (m_pTlsContext) m_pTlsContext->Release();
  m_pTlsContext = context;
  if (!context)
    qdsyslog(1, kTag, __LINE__, "Id[%llu] TLS cannot be set up for [%s]: %s", GetId(),
             m_oRequestInfo.url.c_str(), error.c_str());
  return context != nullptr;
}

// Reads the socket, the phase and the body end, so it has to run before DropSocket deletes the
// socket and before a retry resets the response.
unsigned int CQDHttpClient::TlsEndCode(CQDITCPSocket* socket) {
  if (!m_bSockTls) return 0;
  const CQDTLSSocket* tls = static_cast<const CQDTLSSocket*>(socket);
  // Four kinds of failure count as a failed handshake or verification. Another failure kind does
  // not decide the result by itself; it matters only if the body was also cut.
  eTlsFailure failure = tls->GetTlsFailure();
  bool handshake = failure == eTlsFailSetup || failure == eTlsFailVerify ||
                   failure == eTlsFailProtocol || failure == eTlsFailClosed;
  // Without close_notify the end of the connection proves nothing about the
  // end of the body.
  bool cut = tls->GetTlsState() != eTlsStateClosed && m_ePhase == eHttpPhaseBody &&
             m_eBodyEnd == eHttpBodyByClose;
  // A body with a length or chunked coding shows by itself that it is short, so its early end
  // gives 0 here and OnClose goes on to its retry.
  if (!handshake && !cut) return 0;
  qdsyslog(1, kTag, __LINE__, "Id[%llu] TLS with [%s:%hu] failed: %s", GetId(),
           m_oRequestInfo.firstHost.c_str(), m_oRequestInfo.port,
           handshake ? tls->GetTlsFailureText().c_str()
                     : "the body ended without close_notify and may be cut");
  return HTTPCLIENT_TLS_FAILED;
}

// Does nothing without a socket, so callers need no check. m_hSocket is cleared before the delete,
// so that other threads stop seeing the handle before it goes. A caller that got the socket from a
// callback must not use that pointer afterwards.
void CQDHttpClient::DropSocket() {
  if (!m_pSocket) return;
  m_hSocket = -1;
  delete m_pSocket;
  m_pSocket = nullptr;
  std::lock_guard<std::mutex> lock(m_infoLock);
  m_strPeerIP.clear();
  m_wPeerPort = 0;
}

// For a connection that no request is using: with it gone nothing keeps the IO task busy, so the
// task may stop after two seconds unless a request comes first.
void CQDHttpClient::CloseIdleConnection(const char* why) {
  qdsyslog(3, kTag, __LINE__, "Id[%llu] kept connection closed: %s", GetId(), why);
  DropSocket();
  ArmStopTimer(2000);
}

// ---- sending ----

bool CQDHttpClient::BuildRqHead() {
  const RequestInfo& r = m_oRequestInfo;
  RequestHeadParts parts;
  parts.method = r.method;
  parts.path = View(r.path);
  parts.host = View(r.firstHost);
  parts.port = r.port;
  parts.headers = &m_oHeaders;
  parts.default_port = DefaultPort(r.tls);
  // The first URL's host, port and scheme must all match. A redirect from https on port 443 to
  // http on port 80 of the same host therefore goes out without the credentials.
  parts.credentials =
      SameHost(r.firstHost, r.credHost) && r.port == r.credPort && r.tls == r.credTls;
  parts.if_modified_since = r.ifModifiedSince;
  bool post = strcmp(r.method, "POST") == 0;
  // Bytes already in the writer turn a download into a resumed one: with 1000 bytes held the
  // request asks for "bytes=1000-". For a POST the writer is ignored and the offset is what the
  // reader counts as sent.
  if (!post && m_pRpDataWriter && m_pRpDataWriter->GetLength() > 0)
    parts.range_from = m_pRpDataWriter->GetLength();
  if (post && m_pDataReader && m_pDataReader->GetSent() != 0)
    parts.range_from = m_pDataReader->GetSent();
  unsigned long long source = m_pDataReader ? m_pDataReader->GetTotal() : 0;
  // The form's text travels with the head and its closing line comes from a reader of its own, yet
  // both belong to the body and must be counted. A 500-byte file with 200 bytes of form text and a
  // 30-byte boundary gives 730 plus kClosingExtra. A change to ClosingLine must keep that sum
  // right.
  if (r.multipart) {
    parts.content_length = true;
    parts.body_length =
        source + m_oForm.Text().size() + m_oForm.Boundary().size() + HttpForm::kClosingExtra;
    parts.boundary = m_oForm.Boundary();
  } else if (m_pDataReader && source - m_pDataReader->GetSent() != 0) {
    // Only what is still to be sent is announced: a source of 1000 bytes with 400 sent gives a
    // Content-Length of 600.
    parts.content_length = true;
    parts.body_length = source - m_pDataReader->GetSent();
  }
  if (parts.range_from)
    qdsyslog(4, kTag, __LINE__, "httprequst Range: bytes=%llu-\r\n", parts.range_from);
  std::string head = BuildRequestHead(parts);
  m_oHeaders.TakeSpecials();
  // Done before the form text is appended, because the conversion can change the number of bytes
  // and body_length was computed from the unconverted text. If the conversion fails, the head goes
  // out as it was built.
  if (m_bGBKMode) {
    qd::strutf16 wide(head.c_str(), static_cast<uint32_t>(head.size()));
    qd::strutf8 gbk;
    if (wide.size() && qdutf162gbk(wide.c_str(), wide.size(), gbk))
      head.assign(gbk.c_str(), gbk.size());
  }
  qdsyslog(4, kTag, __LINE__, "Id[%llu] BuildRqHead strRqHead[%s]", GetId(),
           MaskSecrets(head).c_str());
  // Appended after the log line above, so form fields do not reach the log.
  if (r.multipart) head.append(m_oForm.Text());
  m_strRqHead = std::move(head);
  return !m_strRqHead.empty();
}

// With m_bBuildHead unset, the text already in m_strRqHead is sent unchanged; otherwise the head
// is built anew each time, since a retry or redirect can change its host, range or credentials.
void CQDHttpClient::SendRequest() {
  if (m_bBuildHead) {
    m_strRqHead.clear();
    if (!BuildRqHead()) {
      qdsyslog(2, kTag, __LINE__, "Id[%llu] BuildRqHead failed or strRqHead[%u] == 0", GetId(), 0u);
      NotifyComplete(HTTPCLIENT_BAD_RESPONSE);
      return;
    }
  }
  if (strcmp(m_oRequestInfo.method, "POST") == 0 && m_pDataReader &&
      (m_cNotifyMask & HTTPNOTIFY_DOWNLOADSTART))
    PostNotify<qd_task_call_CQDHttpClientNotifyOnDownloadStart>(
        "NotifyOnDownloadStart", Saturate32(m_pDataReader->GetSent()),
        Saturate32(m_pDataReader->GetTotal()), m_dwSerialOnTask);
  // Both positions start over, because a new connection has seen nothing of the head or of the
  // closing line.
  m_bClosingQueued = false;
  m_dwHeadSent = 0;
  // The phase is set before SendData, which may itself move on to awaiting the head or end the
  // request. Setting it afterwards would overwrite that.
  m_ePhase = eHttpPhaseSending;
  ArmRecvTimer();
  // The flag is not looked at here, as ArmRecvTimer has just recorded the activity; OnSend is the
  // caller that needs it.
  bool sent = false;
  SendData(sent);
}

void CQDHttpClient::ArmRecvTimer() {
  // The time is recorded even when no timeout is set. A timeout of zero or less arms no timer.
  m_ullLastActivity = qd_gettickcount();
  if (m_nRecvTimeout <= 0) return;
  // A timer still set (from an earlier request) serves when it fires in
  // time: it sets itself again for the rest when bytes moved meanwhile.
  unsigned long long due = m_ullLastActivity + static_cast<unsigned long long>(m_nRecvTimeout);
  // With a timeout of 30000 ms, a timer due at 30000 is kept for a request begun at 10000, whose
  // limit is 40000. A timer due later than the new limit, as after a shortened timeout, is
  // replaced.
  if (m_bRecvTimerArmed && m_ullRecvTimerDue <= due) return;
  m_bRecvTimerArmed = true;
  m_ullRecvTimerDue = due;
  SetTimer(static_cast<unsigned int>(m_nRecvTimeout), kRecvTimer, 1);
}

// Sends the head, the body and a form's closing line in that order until the socket takes no more.
// The position is kept in m_dwHeadSent and in the readers, so OnSend can simply call it again.
// sent is only ever set to true, so the caller must clear it first.
void CQDHttpClient::SendData(bool& sent) {
  while (m_dwHeadSent < m_strRqHead.size()) {
    size_t rest = m_strRqHead.size() - m_dwHeadSent;
    int n = m_pSocket->Send(m_strRqHead.data() + m_dwHeadSent,
                            static_cast<unsigned int>(rest > 0x7FFFFFFF ? 0x7FFFFFFF : rest));
    if (n <= 0) return;
    m_dwHeadSent += static_cast<size_t>(n);
    sent = true;
  }
  bool post = strcmp(m_oRequestInfo.method, "POST") == 0;
  for (;;) {
    // The same loop serves both sources. A request without a body has no reader and goes straight
    // to the end-of-sending branch.
    CDataReader* source = m_bClosingQueued ? m_pClosingReader : m_pDataReader;
    if (!source || source->IsAllSent()) {
      // Taken once per form: m_bClosingQueued then switches the source to the closing reader, and
      // when that is used up the loop reaches the end-of-sending branch.
      if (m_oRequestInfo.multipart && !m_bClosingQueued) {
        // The form's closing line follows the body (or stands in for it).
        std::string closing = m_oForm.ClosingLine();
        delete m_pClosingReader;
        m_pClosingReader = new CDataReader(GetId());
        m_pClosingReader->SetBuffer(static_cast<unsigned int>(closing.size()), closing.data());
        m_bClosingQueued = true;
        continue;
      }
      m_pSocket->SelectEvent(QDSOCKET_EVENT_WRITE, 1);
      m_pSocket->SelectEvent(QDSOCKET_EVENT_READ, 0);
      m_ePhase = eHttpPhaseAwaitHead;
      return;
    }
    unsigned int len = 0;
    const char* data = nullptr;
    // The source still owes bytes but delivers none. The head has already announced them, so the
    // request cannot be finished properly and ends.
    if (!source->GetData(len, data) || len == 0) {
      NotifyComplete(HTTPCLIENT_BAD_RESPONSE);
      return;
    }
    int n = m_pSocket->Send(data, len);
    if (n <= 0) return;
    sent = true;
    // Advances by what the socket took, not by what was offered. If 4000 of 16000 bytes went out,
    // the next round offers the data from byte 4000 on.
    source->Consume(static_cast<unsigned long long>(n));
    // The closing line is left out of the progress. The final piece passes true, so the report of
    // the complete body is not held back by the one-second spacing.
    if (post && source == m_pDataReader) ProgressPost(source->IsAllSent());
    if (source->IsAllSent() && !(m_oRequestInfo.multipart && !m_bClosingQueued))
      qdsyslog(4, kTag, __LINE__, "Id[%llu] SendData all sented, SelectEvent(QDSOCKET_EVENT_READ)",
               GetId());
    if (static_cast<unsigned int>(n) < len) return;  // the socket is full: wait for OnSend
  }
}

void CQDHttpClient::OnSend(CQDITCPSocket* socket) {
  if (socket != m_pSocket || m_ePhase != eHttpPhaseSending) return;
  bool sent = false;
  SendData(sent);
  // Only bytes that moved count as activity; otherwise a peer that accepts nothing could hold off
  // the receive timeout.
  if (sent) m_ullLastActivity = qd_gettickcount();
}

// ---- receiving ----

void CQDHttpClient::OnRecv(CQDITCPSocket* socket) {
  if (socket != m_pSocket) return;
  if (m_ePhase == eHttpPhaseIdle || m_ePhase == eHttpPhaseConnecting) {
    // Nothing may arrive on a connection without a request: whatever it is,
    // the connection can no longer be trusted.
    qdsyslog(1, kTag, __LINE__, "Id[%llu] OnRecv but not bRunning", GetId());
    CloseIdleConnection("bytes arrived while idle");
    return;
  }
  // Bounded so that one fast download cannot occupy the IO thread: at 65536 bytes a read, one
  // event handles at most 1 MiB of body.
  for (int i = 0; i < kReadsPerEvent; ++i) {
    // These defaults apply when a step fails without saying why. Action 2 ends the request with
    // code, action 1 asks for a new connection.
    bool complete = false;
    unsigned int code = HTTPCLIENT_BAD_RESPONSE;
    int action = 2;
    unsigned int got = 0;
    unsigned int asked = 0;
    bool ok = ReadAndAnalyse(complete, code, action, got, asked);
    if (ok && complete) {
      // Bytes beyond a complete response would be read as the start of the next answer, so this
      // must be settled before NotifyComplete ends the request.
      if (m_pSocket && m_pSocket->GetUnreadDataLen() > 0) m_bKeepAfter = false;
      NotifyComplete(HTTPCLIENT_OK);
      return;
    }
    if (!ok) {
      if (action == 1) {
        if (m_dwStatusCode >= 301 && m_dwStatusCode <= 399) {
          FollowRedirect();
        } else {
          PostNotify<qd_task_call_CQDHttpClientNotifyOnReConnect>("NotifyOnReConnect", GetId(),
                                                                  m_dwSerialOnTask);
          RetryConnectEx(false);
        }
      } else {
        NotifyComplete(code);
      }
      // Nothing may be touched after these calls: the socket may be gone, and with a synchronous
      // redirect the sink may have deleted the client.
      return;
    }
    if (got < asked) return;  // the socket is drained for now
  }
}

bool CQDHttpClient::ReadAndAnalyse(bool& complete, unsigned int& code, int& action,
                                   unsigned int& got, unsigned int& asked) {
  if (!m_pRecvBuf) {
    // The extra byte leaves room for the zero written behind the data when the buffer is full.
    m_pRecvBuf = static_cast<char*>(calloc(kRecvBufLen + 1, 1));
    if (!m_pRecvBuf) return false;
  }
  // Until the head is taken, no more than its limit is read.
  unsigned int limit = m_ePhase == eHttpPhaseBody ? kRecvBufLen : kMaxHeadLen;
  // With 4000 bytes of an unfinished head in the buffer, at most 6240 more are asked for.
  unsigned int space = limit > m_dwRecvLen ? limit - m_dwRecvLen : 0;
  asked = space;
  int n = space ? m_pSocket->Recv(m_pRecvBuf + m_dwRecvLen, space) : 0;
  // Not a failure: got stays 0, so OnRecv stops reading, and the end of a connection is dealt with
  // in OnClose.
  if (n < 1) return true;
  got = static_cast<unsigned int>(n);
  m_ullLastActivity = qd_gettickcount();
  // From here on a close can no longer be explained by a kept connection that the server had
  // already given up, so OnClose stops treating it that way.
  m_bAnswerBytes = true;
  m_dwRecvLen += got;
  m_pRecvBuf[m_dwRecvLen] = 0;
  return AnalyseResp(complete, code, action);
}

void CQDHttpClient::ConvertFromGbk(qd::strutf8& text) {
  qd::strutf16 wide;
  if (text.size() && qdgbk2utf16(text.c_str(), text.size(), wide)) text = wide;
}

// Loops over heads until one introduces a body, then passes the rest of the buffer on as content.
// Returning true with complete unset means more bytes are needed; false leaves the next step to
// code and action.
bool CQDHttpClient::AnalyseResp(bool& complete, unsigned int& code, int& action) {
  while (m_ePhase != eHttpPhaseBody) {
    if (m_dwRecvLen < 4) return true;
    std::string_view buf(m_pRecvBuf, m_dwRecvLen);
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      // A full buffer without the blank line cannot improve, since ReadAndAnalyse has no space
      // left to read into.
      if (m_dwRecvLen < kMaxHeadLen) return true;
      qdsyslog(1, kTag, __LINE__, "Id[%llu] before [%u] not recv Head Complete,let it Error",
               GetId(), kMaxHeadLen);
      return false;
    }
    // Counted in received bytes, before the GBK conversion can change the length of the text. The
    // move of the remaining bytes below depends on this raw length.
    unsigned int head_len = static_cast<unsigned int>(end + 4);
    m_strResponseHead.assign(m_pRecvBuf, head_len);
    if (m_bGBKMode) ConvertFromGbk(m_strResponseHead);
    qdsyslog(4, kTag, __LINE__, "Id[%llu] AnalyseResp strRqHead[%s]", GetId(),
             MaskSecrets(View(m_strResponseHead)).c_str());
    unsigned int status = 0;
    if (!ParseStatusLine(View(m_strResponseHead), status)) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] Error Analyse Code Head [%s] not find HTTP", GetId(),
               MaskSecrets(View(m_strResponseHead).substr(0, View(m_strResponseHead).find('\r')))
                   .c_str());
      return false;
    }
    m_dwStatusCode = status;
    qdsyslog(1, kTag, __LINE__, "Id[%llu] dwResponseStatusCode[%u]", GetId(), status);
    // The rest of the buffer follows the head.
    memmove(m_pRecvBuf, m_pRecvBuf + head_len, m_dwRecvLen - head_len);
    m_dwRecvLen -= head_len;
    m_pRecvBuf[m_dwRecvLen] = 0;
    // A "100 Continue" and a 200 arriving in one read are handled by two rounds of this loop. A
    // 101 is no interim answer here and ends as a bad response in HandleStatus.
    if (status >= 100 && status < 200 && status != 101) {
      // An interim answer (100 Continue and the like): the real one follows.
      m_strResponseHead.clear();
      m_dwStatusCode = 0;
      continue;
    }
    if (!HandleStatus(code, action)) {
      // These bytes belong to a body that is not going to be read, such as an error page, and
      // would otherwise be taken for the next response.
      if (action == 2 && m_dwRecvLen != 0) m_bKeepAfter = false;
      return false;
    }
    m_ePhase = eHttpPhaseBody;
    if (m_pRpDataWriter && strcmp(m_oRequestInfo.method, "GET") == 0 &&
        (m_cNotifyMask & HTTPNOTIFY_DOWNLOADSTART))
      PostNotify<qd_task_call_CQDHttpClientNotifyOnDownloadStart>(
          "NotifyOnDownloadStart", Saturate32(m_pRpDataWriter->GetLength()), Saturate32(m_ullTotal),
          m_dwSerialOnTask);
    // Nothing more will arrive for an empty body, so WriteContentData would not be called and the
    // request would wait for its timeout. The end is a writer length: with Content-Length 0 it
    // equals what the writer holds.
    if (m_eBodyEnd == eHttpBodyByLength && m_pRpDataWriter &&
        m_pRpDataWriter->GetLength() >= m_ullBodyEnd) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] strResponseHead !bChunked Content-Length=0,Complete",
               GetId());
      if (m_dwRecvLen != 0) m_bKeepAfter = false;  // bytes past the end
      m_dwRecvLen = 0;
      complete = true;
      return true;
    }
  }
  if (m_dwRecvLen == 0) return true;
  unsigned int len = m_dwRecvLen;
  m_dwRecvLen = 0;  // the buffer is reused for the next read
  if (!WriteContentData(m_pRecvBuf, len, complete, code)) return false;
  if (m_pRpDataWriter && strcmp(m_oRequestInfo.method, "GET") == 0) ProgressGet(complete);
  return true;
}

// Returns true only when a body is to be read. False is not always an error: 304 and a finished
// 416 end the request this way with their own result code, and a redirect asks for action 1.
bool CQDHttpClient::HandleStatus(unsigned int& code, int& action) {
  action = 2;
  code = HTTPCLIENT_BAD_RESPONSE;
  switch (m_dwStatusCode) {
    case 200:
    case 206:
    case 500:
      return AnalyseHeadInfo(code);
    case 301:
    case 302:
    case 303:
    case 307:
      if (ResolveRedirect(code)) {
        // Retries are counted per URL, redirects over the whole request. ReConnect refuses when
        // the count reaches 6, so five redirects are followed.
        ++m_oRequestInfo.redirects;
        m_oRequestInfo.retries = 0;
        action = 1;
        code = HTTPCLIENT_BAD_RESPONSE;
      }
      return false;
    case 304:
      code = HTTPCLIENT_NOT_MODIFIED;
      // A 304 has no body: the connection serves on when nothing follows.
      m_bKeepAfter = m_dwRecvLen == 0 && IsPersistent();
      return false;
    case 401:
    case 402:
      code = HTTPCLIENT_UNAUTHORIZED;
      return false;
    case 404:
      code = HTTPCLIENT_NOT_FOUND;
      return false;
    case 416: {
      // "bytes */N" with N the bytes held: the download was complete already.
      std::string value;
      ContentRange range;
      unsigned long long held = m_pRpDataWriter ? m_pRpDataWriter->GetLength() : 0;
      if (FindField(View(m_strResponseHead), "Content-Range", value, true) &&
          ParseContentRange(value, range) && range.unsatisfied && range.total == held) {
        code = HTTPCLIENT_OK;
        m_bKeepAfter = false;
        return false;
      }
      if (m_oRequestInfo.retries <
          static_cast<unsigned int>(m_nRetryLimit > 0 ? m_nRetryLimit : 0)) {
        qdsyslog(3, kTag, __LINE__, "Id[%llu] Set Recv File 0 Length", GetId());
        if (m_pRpDataWriter) m_pRpDataWriter->SetLength0();
        m_oRequestInfo.retries =
            m_nRetryLimit > 0 ? static_cast<unsigned int>(m_nRetryLimit - 1) : 0;
        action = 1;
        code = HTTPCLIENT_OK;
      }
      return false;
    }
    case 503:
      code = HTTPCLIENT_UNAVAILABLE;
      return false;
    default:
      return false;
  }
}

// Expects the complete head, starting at the status line. A "close" wins over whatever else the
// Connection field lists.
bool CQDHttpClient::IsPersistent() const {
  std::string_view head = View(m_strResponseHead);
  std::string connection;
  FindField(head, "Connection", connection, true);
  for (char& c : connection) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // In "HTTP/1.0" the character at index 7 is the minor version; for other versions the connection
  // persists unless closed explicitly.
  if (connection.find("close") != std::string::npos) return false;
  // HTTP/1.0 keeps a connection only when it says so.
  if (head.size() > 7 && head[7] == '0') return connection.find("keep-alive") != std::string::npos;
  return true;
}

// Works out where the body ends and whether it fits what the writer already holds. m_ullBodyEnd is
// a length of the writer, not of this response, so resumed and fresh downloads end by the same
// comparison.
bool CQDHttpClient::AnalyseHeadInfo(unsigned int& code) {
  std::string_view head = View(m_strResponseHead);
  code = HTTPCLIENT_BAD_RESPONSE;
  bool get = strcmp(m_oRequestInfo.method, "POST") != 0;
  if (!m_pRpDataWriter) m_pRpDataWriter = new HttpResponseDataWriter(GetId());
  unsigned long long held = m_pRpDataWriter->GetLength();
  bool keep = IsPersistent();

  std::string te;
  FindField(head, "Transfer-Encoding", te, true);
  for (char& c : te) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  uint64_t length = 0;
  eContentLength cl = ReadContentLength(head, length);
  if (te == "chunked") {
    m_bChunked = true;
    std::string trailer;
    m_bWithChunkTrailer =
        FindField(head, "Trailer", trailer, true) || FindField(head, "Trailers", trailer, true);
    qdsyslog(4, kTag, __LINE__, "Id[%llu] the Content type is chunked bWithChunkTrailer[%d]",
             GetId(), m_bWithChunkTrailer ? 1 : 0);
    // Chunked wins over a Content-Length, but such a peer is not trusted
    // with a second request.
    if (cl != eContentLengthNone) keep = false;
    cl = eContentLengthNone;
    m_eBodyEnd = eHttpBodyChunked;
  } else if (cl == eContentLengthBad) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Content-Length is not one decimal number", GetId());
    return false;
  } else if (cl == eContentLengthNone) {
    qdsyslog(3, kTag, __LINE__,
             "Id[%llu] QueryInfo Content-Length to %u FAIL Set Content-Length = 0", GetId(), 0u);
    // The close itself is the end mark, which leaves no connection for another request.
    m_eBodyEnd = eHttpBodyByClose;
    keep = false;
  } else {
    m_eBodyEnd = eHttpBodyByLength;
  }

  if (m_dwStatusCode == 500 && held > 0) {
    // An error page must not land in a file that holds data.
    qdsyslog(1, kTag, __LINE__, "Id[%llu] status 500 to a resumed download", GetId());
    return false;
  }
  if (get && m_dwStatusCode == 206) {
    // The range must begin exactly where the held data stops, or the file would get a gap or an
    // overlap. With 1000 bytes held, "bytes 1000-4999/5000" fits, and a Content-Length must then
    // be 4000.
    std::string value;
    ContentRange range;
    if (!FindField(head, "Content-Range", value, true) || !ParseContentRange(value, range) ||
        range.unsatisfied || range.start != held ||
        (cl == eContentLengthOk && length != range.end - range.start + 1)) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] Content-Range [%s] does not continue [%llu] bytes",
               GetId(), value.c_str(), held);
      return false;
    }
    // The range tells the end even without a Content-Length. For "bytes 1000-4999/5000" the body
    // is complete at a writer length of 5000. A chunked body still ends by its coding.
    if (m_eBodyEnd == eHttpBodyByClose) m_eBodyEnd = eHttpBodyByLength;
    m_ullBodyEnd = range.end + 1;
    m_ullTotal = range.total_known ? range.total : range.end + 1;
    if (m_ullTotal > m_ullBodyEnd)
      qdsyslog(3, kTag, __LINE__, "Id[%llu] Content-Length Change by Content-Range [%llu]-->[%llu]",
               GetId(), static_cast<unsigned long long>(length), m_ullTotal);
  } else {
    if (get && held > 0) {
      // The whole resource comes again: it replaces what the file held.
      if (!m_pRpDataWriter->SetLength0()) {
        code = HTTPCLIENT_WRITE_FAILED;
        return false;
      }
      // Without this, 1000 discarded bytes and a Content-Length of 5000 would put the end at 6000,
      // and the download would never complete.
      held = 0;
    }
    m_ullBodyEnd = held + length;
    // Zero stands for an unknown total and is passed on like that in the progress reports.
    m_ullTotal = m_eBodyEnd == eHttpBodyByLength ? m_ullBodyEnd : 0;
  }
  qdsyslog(4, kTag, __LINE__, "Id[%llu] Content-Length[%llu] bChunked[%d]", GetId(),
           static_cast<unsigned long long>(length), m_bChunked ? 1 : 0);

  // Cookies are not kept; their values are never logged.
  size_t at = 0;
  while ((at = head.find("Set-Cookie:", at)) != std::string_view::npos) {
    // Steps over the 11 characters of "Set-Cookie:", which also makes the next search start behind
    // this match.
    at += 11;
    size_t eol = head.find("\r\n", at);
    std::string_view v = head.substr(at, eol == std::string_view::npos ? eol : eol - at);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (v.empty()) break;
    std::string name(v.substr(0, v.find('=')));
    if (m_oRequestInfo.url.size())
      qdsyslog(3, "Http", __LINE__, "Id[%llu] SetRawCookie [%s=***] bRet[%d]", GetId(),
               name.c_str(), 1);
  }

  // The decoder carries state from one read to the next, so each response starts with a new one.
  delete m_pChunker;
  m_pChunker = m_bChunked ? new Chunker(GetId()) : nullptr;
  // Set only once the head has been accepted. From here to the end of the body the flag is only
  // ever cleared, when the bytes do not end where they should.
  m_bKeepAfter = keep;
  return true;
}

bool CQDHttpClient::WriteContentData(const char* data, unsigned int len, bool& complete,
                                     unsigned int& code) {
  if (!data || len == 0) {
    qdsyslog(1, kTag, __LINE__, "WriteContentData Param Error dwLen[%u]", len);
    return false;
  }
  if (!m_pRpDataWriter) m_pRpDataWriter = new HttpResponseDataWriter(GetId());
  if (m_eBodyEnd == eHttpBodyChunked) {
    if (!m_pChunker) m_pChunker = new Chunker(GetId());
    // Always in trailer mode: the decoder then keeps what follows the last
    // chunk, which tells whether the body ended exactly.
    if (!m_pChunker->Decode(true, data, len, m_pRpDataWriter, complete)) return false;
    // Decides whether the read stopped exactly at the end of the coding. Without trailers the kept
    // text is "\r\n" and ends at 2; "Expires: x\r\n\r\n" has its blank line found at 10 and ends
    // at 14.
    if (complete) {
      std::string_view t(m_pChunker->GetTrailerBuf() ? m_pChunker->GetTrailerBuf() : "",
                         m_pChunker->GetTrailerLen());
      size_t end = t.substr(0, 2) == "\r\n" ? 2 : t.find("\r\n\r\n");
      end = end == 2 || end == std::string_view::npos ? end : end + 4;
      size_t k = len < t.size() ? len : t.size();
      // The kept text must end there, and its last bytes must also be the last bytes of this read.
      // The second test catches bytes that followed but were not kept by the decoder.
      bool exact = end == t.size() && memcmp(data + len - k, t.data() + t.size() - k, k) == 0;
      if (!exact) m_bKeepAfter = false;
    }
    return true;
  }
  unsigned long long held = m_pRpDataWriter->GetLength();
  unsigned int take = len;
  if (m_eBodyEnd == eHttpBodyByLength) {
    // With the end at 5000 and 4000 bytes held, a read of 1500 is cut to 1000 and the other 500
    // are dropped.
    unsigned long long rest = m_ullBodyEnd > held ? m_ullBodyEnd - held : 0;
    if (rest < take) {
      take = static_cast<unsigned int>(rest);
      m_bKeepAfter = false;  // bytes past the end are dropped, and so is the peer
    }
  }
  if (take && !m_pRpDataWriter->Write(data, take)) {
    code = HTTPCLIENT_WRITE_FAILED;
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Write Content Len[%u] FAIL", GetId(), take);
    return false;
  }
  // held was taken before the write, so held plus take is the new length. A body ended by the
  // close is not completed here but in OnClose.
  if (m_eBodyEnd == eHttpBodyByLength && held + take >= m_ullBodyEnd) complete = true;
  return true;
}

// ---- progress ----

bool CQDHttpClient::ProgressDue(bool last) {
  // Asking has an effect: a true answer moves the next report one second on, so call it only when
  // a report follows. last overrides the spacing but not the notify mask.
  if (!(m_cNotifyMask & HTTPNOTIFY_PROGRESS)) return false;
  unsigned long long now = qd_gettickcount();
  if (!last && now < m_ullNextProgress) return false;
  m_ullNextProgress = now + 1000;
  return true;
}

// Needs m_pRpDataWriter to exist, which AnalyseResp checks before the call.
void CQDHttpClient::ProgressGet(bool last) {
  if (!ProgressDue(last)) return;
  unsigned long long speed = 0;
  unsigned long long delta = 0;
  m_pRpDataWriter->GetSpeedMeter().Report(SpeedMeter::Now(), speed, delta);
  PostNotify<qd_task_call_CQDHttpClientNotifyOnProgress>(
      "NotifyOnProgress", m_pRpDataWriter->GetLength(), m_ullTotal, Saturate32(speed), delta,
      m_dwSerialOnTask);
}

void CQDHttpClient::ProgressPost(bool last) {
  if (!m_pDataReader || !ProgressDue(last)) return;
  unsigned long long speed = 0;
  unsigned long long delta = 0;
  m_pDataReader->GetSpeedMeter().Report(SpeedMeter::Now(), speed, delta);
  PostNotify<qd_task_call_CQDHttpClientNotifyOnProgress>(
      "NotifyOnProgress", m_pDataReader->GetSent(), m_pDataReader->GetTotal(), Saturate32(speed),
      delta, m_dwSerialOnTask);
}

// ---- the end of a connection, retries and redirects ----

void CQDHttpClient::OnClose(CQDITCPSocket* socket) {
  if (socket != m_pSocket) return;
  qdsyslog(1, kTag, __LINE__, "Id[%llu] OnClose dwTmpRecvCurPos[%u]", GetId(), m_dwRecvLen);
  // Phase and TLS state are read before DropSocket, which deletes the socket. A request already
  // completed counts as idle, so the close then only ends a kept connection.
  bool idle = m_ePhase == eHttpPhaseIdle || m_bCompleted;
  unsigned int tls_code = idle ? 0 : TlsEndCode(socket);
  DropSocket();
  if (idle) {
    ArmStopTimer(2000);
    return;
  }
  if (tls_code != 0) {
    // Not retried: a refused handshake or certificate is refused again, and
    // a cut body cannot be told from a whole one.
    NotifyComplete(tls_code);
    return;
  }
  if (m_bReusedConnection && !m_bAnswerBytes) {
    // The server dropped the kept connection before answering: once more on
    // a new one.
    PostNotify<qd_task_call_CQDHttpClientNotifyOnReConnect>("NotifyOnReConnect", GetId(),
                                                            m_dwSerialOnTask);
    RetryConnectEx(false);
    return;
  }
  // Only a 200 or 206 whose body had begun is worth continuing. A close before the head was taken,
  // or during a 500 page, ends the request without a retry.
  if (m_ePhase != eHttpPhaseBody || (m_dwStatusCode != 200 && m_dwStatusCode != 206)) {
    NotifyComplete(HTTPCLIENT_UNAUTHORIZED);
    return;
  }
  // No length was announced, so the close is the regular end. Over TLS this point is reached only
  // after close_notify, as TlsEndCode has caught the other case.
  if (m_eBodyEnd == eHttpBodyByClose) {
    m_bKeepAfter = false;
    NotifyComplete(HTTPCLIENT_OK);
    return;
  }
  // The body stopped short of its length or its last chunk. If the writer still holds data when
  // the new head is built, BuildRqHead asks only for the rest.
  PostNotify<qd_task_call_CQDHttpClientNotifyOnReConnect>("NotifyOnReConnect", GetId(),
                                                          m_dwSerialOnTask);
  RetryConnectEx(false);
}

void CQDHttpClient::RetryConnect() {
  RetryConnectEx(false);
}

void CQDHttpClient::RetryConnectEx(bool connect_failed) {
  // The timer and its flag are cleared together: ArmRecvTimer trusts the flag, and a stale one
  // could leave the next attempt without a timeout.
  KillTimer(kRecvTimer);
  m_bRecvTimerArmed = false;
  DropSocket();
  bool no_proxy = false;
  // Falling back from the proxy to a direct connection is not counted as a retry, and it holds for
  // one attempt: a later retry goes through the proxy again if it is set.
  if (connect_failed && m_bHadUsedProxy) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] RetryConnect had used proxy, try no proxy", GetId());
    m_bHadUsedProxy = false;
    no_proxy = true;
  } else {
    // The count is raised before the test, so a limit of 3 allows three attempts in all, the first
    // included. A limit of zero or less, like 1, allows no further attempt.
    ++m_oRequestInfo.retries;
    if (m_oRequestInfo.retries >=
        static_cast<unsigned int>(m_nRetryLimit > 0 ? m_nRetryLimit : 0)) {
      qdsyslog(3, kTag, __LINE__, "Id[%llu] m_oRequestInfo.m_nRetryTimes[%d] <= [%d],FAIL", GetId(),
               m_oRequestInfo.retries, m_nRetryLimit);
      NotifyComplete(HTTPCLIENT_CONNECT_FAILED);
      return;
    }
  }
  qdsyslog(3, kTag, __LINE__, "Id[%llu] RetryConnect URL[%s]", GetId(), m_oRequestInfo.url.c_str());
  ResetResponse();
  // The new connection has received nothing of the body, so the reader goes back to its start.
  if (m_pDataReader) m_pDataReader->Rewind();
  m_bReusedConnection = false;
  StartConnectEx(no_proxy);
}

// On success only the URL changes. Host, port, scheme and path still describe the old target until
// ReConnect takes the URL apart, which gives a synchronous sink the chance to alter it first.
bool CQDHttpClient::ResolveRedirect(unsigned int& code) {
  std::string location;
  if (!FindField(View(m_strResponseHead), "Location", location, true)) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Get Location Fail [%s]", GetId(),
             MaskSecrets(View(m_strResponseHead)).c_str());
    code = HTTPCLIENT_NOT_FOUND;
    return false;
  }
  qd::strutf8 target;
  qd::strutf8 loc(location.c_str(), static_cast<uint32_t>(location.size()));
  if (!ResolveLocation(m_oRequestInfo.url, loc, target)) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Location refused", GetId());
    code = HTTPCLIENT_NOT_FOUND;
    return false;
  }
  qdsyslog(3, kTag, __LINE__, "Id[%llu] Redirection URL[%s]-->URL[%s]", GetId(),
           m_oRequestInfo.url.c_str(), target.c_str());
  // Following it would fetch the same answer again and again until the redirect limit.
  if (target == m_oRequestInfo.url) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] fuck URL[%s] == URL[%s]", GetId(), target.c_str(),
             m_oRequestInfo.url.c_str());
    code = HTTPCLIENT_NOT_FOUND;
    return false;
  }
  m_oRequestInfo.url = target;
  return true;
}

// The holder is kept in a local with its own reference, because the client and its m_pHolder may
// be gone after the call. IsValid then tells which it is, and on false no member may be touched.
bool CQDHttpClient::RedirectSync(qd::strutf8& url) {
  // The sink works on a local copy, which outlives the client if need be. It is written back only
  // while the client exists, so a URL changed by the sink is the one followed.
  qd::strutf16 copy(url);
  CScopeHolder<CQDHttpClient>* holder = m_pHolder;
  holder->AddRef();
  CallSink([this, &copy](auto* s) { s->OnRedirected(this, copy); });
  bool alive = holder->IsValid() != 0;
  holder->Release();
  if (alive) url = copy;
  return alive;
}

// A synchronous sink is asked before the new connection starts. Otherwise the notice is only
// posted and the redirect goes ahead without waiting for it.
void CQDHttpClient::FollowRedirect() {
  qdsyslog(3, kTag, __LINE__, "Id[%llu] notify OnRedirected...", GetId());
  if (m_bSyncRedirect) {
    if (!RedirectSync(m_oRequestInfo.url)) return;  // the sink deleted the client
  } else {
    PostNotify<qd_task_call_CQDHttpClientNotifyOnRedirected>(
        "NotifyOnRedirected", qd::strutf16(m_oRequestInfo.url), m_dwSerialOnTask);
  }
  ReConnect();
}

void CQDHttpClient::ReConnect() {
  KillTimer(kRecvTimer);
  m_bRecvTimerArmed = false;
  DropSocket();
  if (m_oRequestInfo.redirects >= 6) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] m_oRequestInfo.m_nRedirTimes[%d] > [%d],FAIL", GetId(),
             m_oRequestInfo.redirects, 5);
    NotifyComplete(HTTPCLIENT_BAD_RESPONSE);
    return;
  }
  qdsyslog(3, kTag, __LINE__, "Id[%llu] ReConnect,m_nRetryTimes[%d] URL[%s]", GetId(),
           m_oRequestInfo.retries, m_oRequestInfo.url.c_str());
  ResetResponse();
  // The old hosts do not serve the new URL; left in the list, the connector would be offered them
  // too.
  m_oRequestInfo.hosts.clear();
  if (m_pDataReader) m_pDataReader->Rewind();
  CrackedUrl cracked;
  if (CrackUrl(m_oRequestInfo.url, cracked) != eCrackUrlOk) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] CrackUrl[%s] Fail", GetId(), m_oRequestInfo.url.c_str());
    NotifyComplete(HTTPCLIENT_BAD_RESPONSE);
    return;
  }
  // Everything that names the target is replaced together. The cred fields keep the first URL's
  // values, which is what lets BuildRqHead withhold the credentials from another server.
  m_oRequestInfo.firstHost = cracked.host;
  m_oRequestInfo.hosts.push_back(cracked.host);
  m_oRequestInfo.port = cracked.port;
  m_oRequestInfo.tls = cracked.tls;
  m_oRequestInfo.path = cracked.path;
  m_bReusedConnection = false;
  StartConnectEx(false);
}

}  // namespace av
}  // namespace halvik
