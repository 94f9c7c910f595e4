// CQDHttpClient on the wire: connecting, sending the head and the body,
// retries and redirects. Everything here runs on the client's IO task
// thread; reading the answer is in http_client_response.cpp.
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

// The notification takes 32-bit counts. A body of 5 GiB is reported as 0xFFFFFFFF, where a plain
// cast would wrap it to 1 GiB.
unsigned int Saturate32(unsigned long long v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(v);
}

// Borrows the string's bytes, so the view must not outlive the string or a change to it.
std::string_view View(const qd::strutf8& s) {
  return std::string_view(s.c_str(), s.size());
}

// Host names compare without regard to case. The sizes are compared first, because strncasecmp
// over the length of a would accept "example.com" against "example.com.org".
bool SameHost(const qd::strutf8& a, const qd::strutf8& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

// ---- connection ----

unsigned char CQDHttpClient::CanReuseTCP() {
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
    ParkSocket();
    return 0;
  }
  if (m_bSockTls != m_oRequestInfo.tls) {
    qdsyslog(4, kTag, __LINE__, "Id[%llu] the kept connection is %s, can NOT reuse tcp", GetId(),
             m_bSockTls ? "https" : "http");
    ParkSocket();
    return 0;
  }
  // A TLS connection serves only while the trust it was verified with holds.
  if (m_bSockTls &&
      (!PrepareTls() ||
       static_cast<CQDTLSSocket*>(m_pSocket)->Session().GetContext() != m_pTlsContext)) {
    qdsyslog(4, kTag, __LINE__, "Id[%llu] the extra CA changed, can NOT reuse tcp", GetId());
    ParkSocket();
    return 0;
  }
  // Any host of the list will do. The stored value is the host as the request named it, so the
  // match is one of text, not of resolved addresses.
  for (const qd::strutf8& host : m_oRequestInfo.hosts)
    if (host == ip) return 1;
  ParkSocket();
  qdsyslog(4, kTag, __LINE__, "Id[%llu] m_strsockIP[%s] is not in request list, can NOT reuse tcp",
           GetId(), ip.c_str());
  return 0;
}

void CQDHttpClient::StartConnect() {
  StartConnectEx(false);
}

// no_proxy holds for this one attempt: m_bUseProxy is not changed, so a later retry goes through
// the proxy again. m_bHadUsedProxy remembers how the attempt was made, for RetryConnectEx and for
// the socket that comes of it.
void CQDHttpClient::StartConnectEx(bool no_proxy) {
  delete m_pConnector;
  m_pConnector = nullptr;
  // The trust is set up before any connection is opened, so a CA that cannot be used fails the
  // request at once.
  if (m_oRequestInfo.tls && !PrepareTls()) {
    NotifyComplete(HTTPCLIENT_TLS_FAILED);
    return;
  }
  bool use_proxy = m_bUseProxy && !no_proxy;
  m_bHadUsedProxy = use_proxy;
  m_ePhase = eHttpPhaseConnecting;
  m_pConnector = new CHttpTCPConnector(GetId(), use_proxy);
  m_pConnector->SetSink(this);
  m_pConnector->SetIpAndPort2Bind(m_strBindIP.size() ? m_strBindIP.c_str() : nullptr, m_wBindPort);
  {
    // Copies for readers on other threads; m_oRequestInfo itself belongs to the IO task and is
    // used without a lock.
    std::lock_guard<std::mutex> lock(m_infoLock);
    m_strFirstHost = m_oRequestInfo.firstHost;
    m_wRequestPort = m_oRequestInfo.port;
  }
  if (m_pConnector->Connect(m_oRequestInfo.hosts, m_oRequestInfo.port, m_nConnectTimeout)) {
    SetConnectionInfo();
  } else if (use_proxy) {
    // Cannot go round in circles: RetryConnectEx either ends the request or calls back with
    // no_proxy set, and then use_proxy is false and a second failure completes the request.
    RetryConnectEx(true);
  } else {
    NotifyComplete(HTTPCLIENT_CONNECT_FAILED);
  }
}

// Stores the host name as requested, not an address; the peer's address goes to m_strPeerIP in
// AttachHandle. CanReuseTCP and ParkSocket depend on this form.
void CQDHttpClient::SetConnectionInfo() {
  std::lock_guard<std::mutex> lock(m_infoLock);
  m_strsockIP = m_oRequestInfo.firstHost;
  m_wsockPort = m_oRequestInfo.port;
}

void CQDHttpClient::OnTCPConnected(unsigned char success, int handle) {
  if (m_ePhase != eHttpPhaseConnecting) {
    // The result came too late, for an attempt that no longer counts. The handle belongs to this
    // method by now and would leak if it were not closed.
    if (success && handle != -1) close(handle);
    return;
  }
  if (!success || handle == -1) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Connect Fail [%s]", GetId(),
             m_oRequestInfo.firstHost.c_str());
    // The argument true lets a failed proxy attempt turn into a direct one where that is allowed;
    // otherwise this costs one retry.
    RetryConnectEx(true);
    return;
  }
  if (m_cNotifyMask & HTTPNOTIFY_CONNECTED)
    PostNotify<qd_task_call_CQDHttpClientNotifyOnConnected>("NotifyOnConnected", m_dwSerialOnTask);
  qdsyslog(3, kTag, __LINE__, "Id[%llu] Connect [%s] socket[%d] <<<<>>>> Success ", GetId(),
           m_oRequestInfo.firstHost.c_str(), handle);
  SetConnectionInfo();
  // Has to come before AttachHandle, which overwrites m_pSocket and fills in the peer address that
  // DropSocket clears.
  DropSocket();
  // Kept apart from m_bHadUsedProxy, which changes with the next attempt, while this describes the
  // socket for as long as it lives and becomes part of its pool key.
  m_bSockProxy = m_bHadUsedProxy;
  if (!AttachHandle(handle, nullptr)) {
    NotifyComplete(HTTPCLIENT_CONNECT_FAILED);
    return;
  }
  SetSocketRecvBufSize();
  SendRequest();
}

// Takes over the handle: on failure it is closed here, and callers must not close it again.
// m_pSocket must already have been dropped, since it is overwritten.
bool CQDHttpClient::AttachHandle(int handle, std::unique_ptr<CTlsSession> open_session) {
  // https: TLS over the connection (inside the tunnel, through a proxy),
  // verified against the URL's host; a pooled one brings its open session.
  m_bSockTls = m_oRequestInfo.tls;
  // Plain connections have no protocol to agree on, and a pooled session has settled it already.
  // Only a new TLS connection leaves this false, for OnSend to check.
  m_bProtoChecked = !m_bSockTls || open_session != nullptr;
  if (!m_bSockTls)
    m_pSocket = QDCreateTCPSocket();
  else if (open_session)
    m_pSocket = new (std::nothrow) CQDTLSSocket(
        std::move(open_session), m_oRequestInfo.firstHost.c_str(), m_oRequestInfo.port);
  else
    m_pSocket = new (std::nothrow)
        CQDTLSSocket(m_pTlsContext, m_oRequestInfo.firstHost.c_str(), m_oRequestInfo.port);
  if (!m_pSocket) {
    close(handle);
    return false;
  }
  // Set before Attach, so that events from the handle find their receiver.
  m_pSocket->SetSink(this);
  // The offer travels in the first message of the TLS handshake, so it has to be in place before
  // the handle is attached.
  if (!m_bProtoChecked && Http2Enabled())
    static_cast<CQDTLSSocket*>(m_pSocket)->OfferProtocols({"h2", "http/1.1"});
  m_pSocket->Attach(handle);
  m_hSocket = handle;
  qd::strutf8 ip;
  unsigned short port = 0;
  m_pSocket->GetPeerName(&ip, &port);
  std::lock_guard<std::mutex> lock(m_infoLock);
  m_strPeerIP = ip;
  m_wPeerPort = port;
  return true;
}

// The key to look for, built from the request; ParkSocket builds its key from the socket. A field
// added to one must be filled in the other too, or parked connections will not be found or will
// serve the wrong requests. For https, PrepareTls must have run before.
HttpPoolKey CQDHttpClient::PoolKey(const qd::strutf8& host, bool proxy) const {
  HttpPoolKey key;
  key.tls = m_oRequestInfo.tls;
  key.host.assign(host.c_str(), host.size());
  key.port = m_oRequestInfo.port;
  key.proxy = proxy;
  key.trust = key.tls ? m_pTlsContext : nullptr;
  key.bind_ip.assign(m_strBindIP.c_str(), m_strBindIP.size());
  key.bind_port = m_wBindPort;
  return key;
}

// Whichever way it ends, m_pSocket is null afterwards: the connection is either closed or owned by
// the pool.
void CQDHttpClient::ParkSocket() {
  // Only a connection kept after an exact end, with no request on it.
  if (!m_pSocket || m_ePhase != eHttpPhaseIdle) {
    DropSocket();
    return;
  }
  HttpPoolKey key;
  // Scheme, host, port and proxy come from what was noted for the socket, because m_oRequestInfo
  // may already describe the next request, which did not fit.
  key.tls = m_bSockTls;
  {
    std::lock_guard<std::mutex> lock(m_infoLock);
    key.host.assign(m_strsockIP.c_str(), m_strsockIP.size());
    key.port = m_wsockPort;
  }
  key.proxy = m_bSockProxy;
  key.bind_ip.assign(m_strBindIP.c_str(), m_strBindIP.size());
  key.bind_port = m_wBindPort;
  HttpPooledConn conn;
  if (m_bSockTls) {
    CQDTLSSocket* tls = static_cast<CQDTLSSocket*>(m_pSocket);
    key.trust = tls->Session().GetContext();
    conn.session = tls->DetachOpen(conn.fd);
  } else if (m_pSocket->GetUnreadDataLen() == 0) {
    // Reached only with no unread bytes. Leftovers would be read as the start of the next answer,
    // so a socket that has them keeps its handle and is dropped below.
    conn.fd = m_pSocket->Detach();
  }
  if (conn.fd == -1 || key.host.empty()) {
    DropSocket();
    // Once detached, the handle is no longer closed along with the socket object, so it must be
    // closed here.
    if (conn.fd != -1) close(conn.fd);
    return;
  }
  qdsyslog(4, kTag, __LINE__, "Id[%llu] the kept connection to [%s:%hu] goes to the pool", GetId(),
           key.host.c_str(), key.port);
  DropSocket();
  CHttpPool::Instance().Put(key, std::move(conn));
}

// Looks for a pooled connection to each host in the order of the list and takes the first one
// found. The socket is ready for SendRequest when this returns true.
bool CQDHttpClient::AdoptPooled() {
  if (m_oRequestInfo.tls && !PrepareTls()) return false;  // StartConnect reports it
  CHttpPool& pool = CHttpPool::Instance();
  for (const qd::strutf8& host : m_oRequestInfo.hosts) {
    HttpPooledConn conn;
    if (!pool.Take(PoolKey(host, m_bUseProxy), conn)) continue;
    DropSocket();
    m_bSockProxy = m_bUseProxy;
    int handle = conn.fd;
    // The handle is taken out of conn, because AttachHandle owns it from here on, also when it
    // fails.
    conn.fd = -1;
    if (!AttachHandle(handle, std::move(conn.session))) return false;
    {
      std::lock_guard<std::mutex> lock(m_infoLock);
      // The host that matched, which need not be the first of the list; SetConnectionInfo would
      // store firstHost and give the socket a wrong key later.
      m_strsockIP = host;
      m_wsockPort = m_oRequestInfo.port;
    }
    qdsyslog(3, kTag, __LINE__, "Id[%llu] a pooled connection to [%s:%hu] socket[%d] serves",
             GetId(), host.c_str(), m_oRequestInfo.port, handle);
    return true;
  }
  return false;
}

// Asks for the largest size first and stops at the first one granted. With 65536 in place, 131072
// down to 71680 are tried, and from 61440 on the sizes are skipped as already reached.
void CQDHttpClient::SetSocketRecvBufSize() {
  static const int kSizes[] = {131072, 102400, 81920, 71680, 61440, 51200,
                               40960,  30720,  20480, 10240, 8192};
  int current = 0;
  m_pSocket->GetRecvBufSize(&current);
  for (int want : kSizes) {
    if (current >= want) continue;
    int got = 0;
    // The size is read back because a system may accept the call and still grant less than was
    // asked.
    if (m_pSocket->SetRecvBufSize(want) && m_pSocket->GetRecvBufSize(&got) && got >= want) {
      current = got;
      break;
    }
  }
  qdsyslog(3, kTag, __LINE__, "Id[%llu] SetSocketRecvBufSize [%d]", GetId(), current);
}

// Renews m_pTlsContext from the present CA setting, and leaves it null on failure. CanReuseTCP
// compares the pointer with that of the open session to notice a changed CA.
bool CQDHttpClient::PrepareTls() {
  qd::strutf8 ca;
  {
    std::lock_guard<std::mutex> lock(m_infoLock);
    ca = m_strExtraCA;
  }
  std::string error;
  CTlsContext* context = CTlsContext::Get(ca.size() ? ca.c_str() : nullptr, error);
  // The old reference is released only after the new one is held. If both are the same context,
  // its count cannot drop to zero in between.
  if (m_pTlsContext) m_pTlsContext->Release();
  m_pTlsContext = context;
  if (!context)
    qdsyslog(1, kTag, __LINE__, "Id[%llu] TLS cannot be set up for [%s]: %s", GetId(),
             m_oRequestInfo.url.c_str(), error.c_str());
  return context != nullptr;
}

// Tells whether the end of a connection is a TLS failure; 0 means that TLS gives no reason to fail
// the request. A missing close_notify counts only for a body that ends with the connection, as
// other bodies carry their own end.
unsigned int CQDHttpClient::TlsEndCode(CQDITCPSocket* socket) {
  if (!m_bSockTls) return 0;
  const CQDTLSSocket* tls = static_cast<const CQDTLSSocket*>(socket);
  eTlsFailure failure = tls->GetTlsFailure();
  bool handshake = failure == eTlsFailSetup || failure == eTlsFailVerify ||
                   failure == eTlsFailProtocol || failure == eTlsFailClosed;
  // Without close_notify the end of the connection proves nothing about the
  // end of the body.
  bool cut = tls->GetTlsState() != eTlsStateClosed && m_ePhase == eHttpPhaseBody &&
             m_eBodyEnd == eHttpBodyByClose;
  if (!handshake && !cut) return 0;
  qdsyslog(1, kTag, __LINE__, "Id[%llu] TLS with [%s:%hu] failed: %s", GetId(),
           m_oRequestInfo.firstHost.c_str(), m_oRequestInfo.port,
           handshake ? tls->GetTlsFailureText().c_str()
                     : "the body ended without close_notify and may be cut");
  return HTTPCLIENT_TLS_FAILED;
}

void CQDHttpClient::DropSocket() {
  // Runs before the null check: a request on an HTTP/2 connection goes out as a stream of m_pH2
  // and need not have an m_pSocket.
  DropStream();
  if (!m_pSocket) return;
  m_hSocket = -1;
  delete m_pSocket;
  m_pSocket = nullptr;
  std::lock_guard<std::mutex> lock(m_infoLock);
  m_strPeerIP.clear();
  m_wPeerPort = 0;
}

void CQDHttpClient::CloseIdleConnection(const char* why) {
  // Logged once it is done, so that a reader of the log finds it closed.
  DropSocket();
  qdsyslog(3, kTag, __LINE__, "Id[%llu] kept connection closed: %s", GetId(), why);
  // Replaces the stop time set at the last completion, which was meant to give the kept connection
  // time to be used again.
  ArmStopTimer(kStopAfterIdleCloseMs);
}

// ---- sending ----

bool CQDHttpClient::CallerRangeStart(std::string_view head, unsigned long long& start) {
  std::string value;
  if (!FindField(head, "Range", value, true)) return false;
  start = ~0ull;
  uint64_t from = 0;
  size_t dash = value.find('-');
  if (value.compare(0, 6, "bytes=") == 0 && dash != std::string::npos && dash > 6 &&
      value.find(',') == std::string::npos && ParseDecimal64(value.substr(6, dash - 6), from))
    start = from;
  return true;
}

bool CQDHttpClient::HasExtraField(const char* name) const {
  // The leading line break lets the first extra field be found like those after it, as in a full
  // head where a start line comes before the fields.
  std::string lines = "\r\n" + m_oHeaders.Extra();
  std::string value;
  return FindField(lines, name, value, true);
}

// Decides which range this attempt asks for and notes it in m_oRequestInfo. It runs again for each
// head built, after retries and redirects too, so the marks of the last attempt are cleared first.
void CQDHttpClient::PlanRange(RequestHeadParts& parts) {
  RequestInfo& r = m_oRequestInfo;
  r.rangeAsked = false;
  r.callerRange = false;
  r.rangeStart = 0;
  r.ifRange.clear();
  if (IsPost()) {
    // An upload that goes on: the range is the body's, not the answer's.
    if (m_pDataReader && m_pDataReader->GetSent() != 0) parts.range_from = m_pDataReader->GetSent();
    return;
  }
  std::string lines = "\r\n" + m_oHeaders.Extra();
  if (CallerRangeStart(lines, r.rangeStart)) {
    r.rangeAsked = r.callerRange = true;  // the caller's own Range line goes out as given
    return;
  }
  unsigned long long held = m_pRpDataWriter ? m_pRpDataWriter->GetLength() : 0;
  if (held == 0) return;
  // The ETag is preferred and Last-Modified stands in for it. Sent as If-Range, it makes a server
  // whose resource has changed answer with the whole body instead of a part.
  const std::string& validator = r.etag.empty() ? r.lastModified : r.etag;
  if (validator.empty() && r.bodyWritten) {
    // Nothing tells whether the resource is still the one whose first part
    // is held: it comes again whole rather than spliced from two versions.
    qdsyslog(3, kTag, __LINE__, "Id[%llu] no validator to resume [%llu] bytes on: whole again",
             GetId(), held);
    return;
  }
  // With 500 bytes held, the request asks for the answer from byte 500 on, the first one missing.
  parts.range_from = held;
  r.rangeAsked = true;
  r.rangeStart = held;
  r.ifRange = validator;
  parts.if_range = r.ifRange;
}

// Puts the head together from the request's present state, so a retry picks up the bytes held by
// now and a redirect its new host. Returns false only if the head came out empty.
bool CQDHttpClient::BuildRqHead() {
  const RequestInfo& r = m_oRequestInfo;
  RequestHeadParts parts;
  parts.method = IsPost() ? "POST" : "GET";
  std::string target = EncodeRequestTarget(View(r.path), m_bGBKMode);
  parts.path = target;
  parts.host = View(r.firstHost);
  parts.port = r.port;
  parts.headers = &m_oHeaders;
  parts.default_port = DefaultPort(r.tls);
  // Worked out anew for every head: a redirect away from the first host, port or scheme turns the
  // credentials off, and one that leads back turns them on again.
  parts.credentials =
      SameHost(r.firstHost, r.credHost) && r.port == r.credPort && r.tls == r.credTls;
  parts.if_modified_since = r.ifModifiedSince;
  PlanRange(parts);
  unsigned long long source = m_pDataReader ? m_pDataReader->GetTotal() : 0;
  if (r.multipart) {
    parts.content_length = true;
    // Has to equal what SendData puts out after the head. A source of 1000 bytes, a form text of
    // 200 and a boundary of 30 make 1230 plus kClosingExtra.
    parts.body_length =
        source + m_oForm.Text().size() + m_oForm.Boundary().size() + HttpForm::kClosingExtra;
    parts.boundary = m_oForm.Boundary();
  } else if (m_pDataReader && source - m_pDataReader->GetSent() != 0) {
    parts.content_length = true;
    // Only the part still to be sent counts: 1000 bytes in total with 400 sent leave 600.
    parts.body_length = source - m_pDataReader->GetSent();
  }
  if (parts.range_from)
    qdsyslog(4, kTag, __LINE__, "httprequst Range: bytes=%llu-\r\n", parts.range_from);
  std::string head = BuildRequestHead(parts);
  m_oHeaders.TakeSpecials();
  if (m_bGBKMode) {
    qd::strutf16 wide(head.c_str(), static_cast<uint32_t>(head.size()));
    qd::strutf8 gbk;
    // If the conversion fails, the head goes out in its unconverted form.
    if (wide.size() && qdutf162gbk(wide.c_str(), wide.size(), gbk))
      head.assign(gbk.c_str(), gbk.size());
  }
  qdsyslog(4, kTag, __LINE__, "Id[%llu] BuildRqHead strRqHead[%s]", GetId(),
           MaskSecrets(head).c_str());
  // Appended after the conversion, which could change the number of bytes already counted in
  // body_length, and after the log line, which thus leaves the form's contents out.
  if (r.multipart) head.append(m_oForm.Text());
  m_strRqHead = std::move(head);
  return !m_strRqHead.empty();
}

void CQDHttpClient::SendRequest() {
  // A caller's head is left as it is, so retries send the same text again.
  if (!m_oRequestInfo.callerHead) {
    m_strRqHead.clear();
    if (!BuildRqHead()) {
      qdsyslog(2, kTag, __LINE__, "Id[%llu] BuildRqHead failed or strRqHead[%u] == 0", GetId(), 0u);
      NotifyComplete(HTTPCLIENT_BAD_RESPONSE);
      return;
    }
  }
  if (IsPost() && m_pDataReader && (m_cNotifyMask & HTTPNOTIFY_DOWNLOADSTART))
    PostNotify<qd_task_call_CQDHttpClientNotifyOnDownloadStart>(
        "NotifyOnDownloadStart", Saturate32(m_pDataReader->GetSent()),
        Saturate32(m_pDataReader->GetTotal()), m_dwSerialOnTask);
  // Sending starts from the first byte again, as this may be a retry after part of the request
  // went out.
  m_bClosingQueued = false;
  m_dwHeadSent = 0;
  m_ePhase = eHttpPhaseSending;
  ArmRecvTimer();
  if (m_pH2) {
    OpenStream(m_pH2);  // a stream of this task's HTTP/2 connection
    return;
  }
  // The result is not needed here, because ArmRecvTimer has just noted the time of activity.
  bool sent = false;
  Act(SendData(sent));
}

// Sends as much as the socket takes, first the head, then the body, then a form's closing line.
// The positions live in m_dwHeadSent and in the readers, so OnSend can call again and go on where
// this stopped. It sets sent to true once bytes have moved and does not set it back.
HttpNext CQDHttpClient::SendData(bool& sent) {
  while (m_dwHeadSent < m_strRqHead.size()) {
    size_t rest = m_strRqHead.size() - m_dwHeadSent;
    // Send returns the count as an int, so one call asks for no more than an int can hold.
    int n = m_pSocket->Send(m_strRqHead.data() + m_dwHeadSent,
                            static_cast<unsigned int>(rest > 0x7FFFFFFF ? 0x7FFFFFFF : rest));
    if (n <= 0) return HttpNext::Wait();
    m_dwHeadSent += static_cast<size_t>(n);
    m_ullBytesMoved += static_cast<unsigned long long>(n);
    sent = true;
  }
  for (;;) {
    CDataReader* source = m_bClosingQueued ? m_pClosingReader : m_pDataReader;
    if (!source || source->IsAllSent()) {
      if (m_oRequestInfo.multipart && !m_bClosingQueued) {
        // The form's closing line follows the body (or stands in for it).
        std::string closing = m_oForm.ClosingLine();
        delete m_pClosingReader;
        m_pClosingReader = new CDataReader(GetId());
        m_pClosingReader->SetBuffer(static_cast<unsigned int>(closing.size()), closing.data());
        // Makes the next turn of the loop take the closing line as its source, and keeps it from
        // being queued twice.
        m_bClosingQueued = true;
        continue;
      }
      m_pSocket->SelectEvent(QDSOCKET_EVENT_WRITE, 1);
      m_pSocket->SelectEvent(QDSOCKET_EVENT_READ, 0);
      // From now on OnSend ignores write events, since it acts in the sending phase only.
      m_ePhase = eHttpPhaseAwaitHead;
      return HttpNext::Wait();
    }
    unsigned int len = 0;
    const char* data = nullptr;
    // A source that is not finished but yields nothing would leave the body shorter than
    // announced, so the request fails.
    if (!source->GetData(len, data) || len == 0) return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
    int n = m_pSocket->Send(data, len);
    if (n <= 0) return HttpNext::Wait();
    sent = true;
    m_ullBytesMoved += static_cast<unsigned long long>(n);
    // Only what the socket took is consumed; the rest comes again from the next GetData.
    source->Consume(static_cast<unsigned long long>(n));
    // Progress covers the caller's own body; the closing line of a form is left out.
    if (IsPost() && source == m_pDataReader) ProgressPost(source->IsAllSent());
    if (source->IsAllSent() && !(m_oRequestInfo.multipart && !m_bClosingQueued))
      qdsyslog(4, kTag, __LINE__, "Id[%llu] SendData all sented, SelectEvent(QDSOCKET_EVENT_READ)",
               GetId());
    if (static_cast<unsigned int>(n) < len) return HttpNext::Wait();  // full: wait for OnSend
  }
}

void CQDHttpClient::OnSend(CQDITCPSocket* socket) {
  // Events of a socket that has since been replaced, or that come in another phase, are ignored.
  if (socket != m_pSocket || m_ePhase != eHttpPhaseSending) return;
  if (!m_bProtoChecked) {
    // The handshake is done: the server picked the protocol.
    m_bProtoChecked = true;
    // Checked before anything else is sent here: a head in HTTP/1.1 text must not go out on a
    // connection that agreed on h2.
    if (static_cast<CQDTLSSocket*>(m_pSocket)->Session().GetProtocol() == "h2") {
      MoveToHttp2();
      return;
    }
  }
  bool sent = false;
  HttpNext next = SendData(sent);
  // A write event that moved no bytes does not put off the receive time-out.
  if (sent) m_ullLastActivity = qd_gettickcount();
  Act(next);
}

void CQDHttpClient::RetryConnect() {
  RetryConnectEx(false);
}

// Differs from RetryConnect in that the listener is told of the new attempt.
void CQDHttpClient::Retry() {
  PostNotify<qd_task_call_CQDHttpClientNotifyOnReConnect>("NotifyOnReConnect", GetId(),
                                                          m_dwSerialOnTask);
  RetryConnectEx(false);
}

// Starts another attempt with the same request. A failed proxy attempt may turn into a direct one
// without counting as a retry; every other case uses up one retry. Bytes already in the writer
// stay, so PlanRange can resume from them.
void CQDHttpClient::RetryConnectEx(bool connect_failed) {
  KillTimer(kRecvTimer);
  m_ullRecvTimerDue = 0;
  DropSocket();
  bool no_proxy = false;
  if (connect_failed && m_bHadUsedProxy) {
    if (!m_bProxyFallback) {
      qdsyslog(1, kTag, __LINE__,
               "Id[%llu] the proxy could not be used, and a direct connection is not allowed",
               GetId());
      NotifyComplete(HTTPCLIENT_CONNECT_FAILED);
      return;
    }
    // The request leaves the proxy: worth a warning, the caller asked for it.
    qdsyslog(2, kTag, __LINE__, "Id[%llu] RetryConnect had used proxy, try no proxy", GetId());
    m_bHadUsedProxy = false;
    no_proxy = true;
  } else {
    // Counted before the comparison: with a limit of 3, the first and second calls connect again
    // and the third fails the request. A limit of 1 or less allows no retry.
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
  // The new connection has seen nothing of the body, so it has to be sent again.
  if (m_pDataReader) m_pDataReader->Rewind();
  m_bReusedConnection = false;
  StartConnectEx(no_proxy);
}

// Changes only m_oRequestInfo.url, and only on success. Host, port and path still describe the old
// target until ReConnect takes the new URL apart.
bool CQDHttpClient::ResolveRedirect() {
  std::string location;
  if (!FindField(View(m_strResponseHead), "Location", location, true)) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Get Location Fail [%s]", GetId(),
             MaskSecrets(View(m_strResponseHead)).c_str());
    return false;
  }
  qd::strutf8 target;
  qd::strutf8 loc(location.c_str(), static_cast<uint32_t>(location.size()));
  if (!ResolveLocation(m_oRequestInfo.url, loc, target)) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Location refused", GetId());
    return false;
  }
  qdsyslog(3, kTag, __LINE__, "Id[%llu] Redirection URL[%s]-->URL[%s]", GetId(),
           m_oRequestInfo.url.c_str(), target.c_str());
  // Asking the same URL again would most likely bring the same redirect. Loops over several URLs
  // are ended by the limit in ReConnect.
  if (target == m_oRequestInfo.url) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] fuck URL[%s] == URL[%s]", GetId(), target.c_str(),
             m_oRequestInfo.url.c_str());
    return false;
  }
  m_oRequestInfo.url = target;
  return true;
}

// Lets the sink see the new URL and change it before it is followed. On false the client is gone,
// and the caller must return without touching a member.
bool CQDHttpClient::RedirectSync(qd::strutf8& url) {
  // The sink gets a local copy, because url refers to a member that vanishes if the sink deletes
  // the client.
  qd::strutf16 copy(url);
  CAliveCheck check(m_alive);
  CallSink([this, &copy](auto* s) { s->OnRedirected(this, copy); });
  if (!check.Alive()) return false;
  url = copy;
  return true;
}

void CQDHttpClient::FollowRedirect() {
  qdsyslog(3, kTag, __LINE__, "Id[%llu] notify OnRedirected...", GetId());
  if (m_bSyncRedirect) {
    if (!RedirectSync(m_oRequestInfo.url)) return;  // the sink deleted the client
  } else {
    // The posted form only informs: the redirect is followed at once, without waiting for the
    // listener or taking a URL back from it.
    PostNotify<qd_task_call_CQDHttpClientNotifyOnRedirected>(
        "NotifyOnRedirected", qd::strutf16(m_oRequestInfo.url), m_dwSerialOnTask);
  }
  ReConnect();
}

// Aims the request at the new URL and opens a new connection for it. The retry count is carried
// over, so redirects do not earn the request more retries.
void CQDHttpClient::ReConnect() {
  KillTimer(kRecvTimer);
  m_ullRecvTimerDue = 0;
  DropSocket();
  // A count equal to kMaxRedirects still goes on; the next one fails.
  if (m_oRequestInfo.redirects > kMaxRedirects) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] m_oRequestInfo.m_nRedirTimes[%d] > [%d],FAIL", GetId(),
             m_oRequestInfo.redirects, kMaxRedirects);
    NotifyComplete(HTTPCLIENT_BAD_RESPONSE);
    return;
  }
  qdsyslog(3, kTag, __LINE__, "Id[%llu] ReConnect,m_nRetryTimes[%d] URL[%s]", GetId(),
           m_oRequestInfo.retries, m_oRequestInfo.url.c_str());
  // Clears the response head, so Location must have been read before this point, as
  // ResolveRedirect does.
  ResetResponse();
  m_oRequestInfo.hosts.clear();
  if (m_pDataReader) m_pDataReader->Rewind();
  CrackedUrl cracked;
  // The URL may have been changed by the sink in RedirectSync, so it is checked here and not taken
  // for granted.
  if (CrackUrl(m_oRequestInfo.url, cracked) != eCrackUrlOk) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] CrackUrl[%s] Fail", GetId(), m_oRequestInfo.url.c_str());
    NotifyComplete(HTTPCLIENT_BAD_RESPONSE);
    return;
  }
  // credHost, credPort and credTls are left as they were, so that BuildRqHead can see that the
  // target has changed.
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
