// CQDHttpClient over HTTP/2: the request as a stream of an HTTP/2
// connection of its IO task (CHttp2Conn). The head is built as for HTTP/1.1
// and sent as the stream's fields; the answer comes back in HTTP/1.1's form
// and goes through the same response steps. Everything here runs on the
// client's IO task thread.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "http/http_client.h"
#include "http/http_text.h"
#include "http/tls_socket.h"
#include "quendal/clock.h"
#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "qdhttp";

// Fields of HTTP/1.1 that mean nothing, or harm, in HTTP/2.
bool ConnectionSpecific(const std::string& lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "te" || lower == "host";
}

}  // namespace

bool CQDHttpClient::OpenOnHttp2() {
  if (!m_oRequestInfo.tls || !Http2Enabled()) return false;
  if (!PrepareTls()) return false;  // StartConnect reports it
  for (const qd::strutf8& host : m_oRequestInfo.hosts) {
    CHttp2Conn* conn = CHttp2Conn::Find(PoolKey(host, m_bUseProxy));
    if (!conn) continue;
    m_pH2 = conn;
    m_nH2Stream = -1;  // opened by SendRequest
    m_hSocket = conn->GetSocket();
    {
      std::lock_guard<std::mutex> lock(m_infoLock);
      m_strsockIP = host;
      m_wsockPort = m_oRequestInfo.port;
    }
    qdsyslog(3, kTag, __LINE__, "Id[%llu] a stream of the HTTP/2 connection to [%s:%hu] serves",
             GetId(), host.c_str(), m_oRequestInfo.port);
    return true;
  }
  return false;
}

bool CQDHttpClient::WaitForHttp2() {
  if (!m_oRequestInfo.tls || !Http2Enabled() || !m_pTlsContext) return false;
  HttpPoolKey key = PoolKey(m_oRequestInfo.firstHost, m_bUseProxy);
  if (!CHttp2Conn::MustWait(key)) return false;
  m_ePhase = eHttpPhaseConnecting;
  m_bH2Waiting = true;
  CHttp2Conn::Wait(key, &m_oH2Sink);
  qdsyslog(4, kTag, __LINE__, "Id[%llu] waits for an HTTP/2 connection to [%s:%hu]", GetId(),
           key.host.c_str(), key.port);
  return true;
}

void CQDHttpClient::OnHttp2Changed() {
  if (!m_bH2Waiting) return;
  m_bH2Waiting = false;
  if (m_ePhase == eHttpPhaseConnecting) ConnectOrReuse();
}

void CQDHttpClient::EnterHttp2Setup(bool proxy) {
  bool offer = m_oRequestInfo.tls && Http2Enabled() && m_pTlsContext;
  HttpPoolKey key = PoolKey(m_oRequestInfo.firstHost, proxy);
  if (m_bH2Setup && offer && key == m_oH2SetupKey) return;  // the same attempt goes on
  LeaveHttp2Setup(CHttp2Conn::kSetupFailed);
  if (!offer) return;
  m_oH2SetupKey = key;
  m_pH2SetupTask = CQDTaskBase::GetCurrentTask();
  m_bH2Setup = true;
  CHttp2Conn::BeginSetup(key);
}

void CQDHttpClient::LeaveHttp2Setup(CHttp2Conn::eSetupEnd end) {
  if (!m_bH2Setup) return;
  m_bH2Setup = false;
  CHttp2Conn::EndSetup(m_pH2SetupTask, m_oH2SetupKey, end);
}

void CQDHttpClient::MoveToHttp2() {
  qd::strutf8 host;
  {
    std::lock_guard<std::mutex> lock(m_infoLock);
    host = m_strsockIP;
  }
  CQDTLSSocket* socket = static_cast<CQDTLSSocket*>(m_pSocket);
  m_pSocket = nullptr;  // the connection owns it now
  CHttp2Conn* conn = CHttp2Conn::Start(PoolKey(host, m_bSockProxy), socket);
  if (!conn) {
    m_hSocket = -1;
    NotifyComplete(HTTPCLIENT_CONNECT_FAILED);
    return;
  }
  qdsyslog(3, kTag, __LINE__, "Id[%llu] [%s] speaks HTTP/2", GetId(), host.c_str());
  OpenStream(conn);
  LeaveHttp2Setup(CHttp2Conn::kSetupHttp2);
}

bool CQDHttpClient::Http2Fields(CHttp2Conn::Fields& fields, size_t& body_pos) const {
  const std::string& text = m_strRqHead;
  size_t head_end = text.find("\r\n\r\n");
  size_t line_end = text.find("\r\n");
  if (head_end == std::string::npos || line_end == std::string::npos) return false;
  // "METHOD target HTTP/1.1", then the fields.
  std::string line = text.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return false;
  fields.emplace_back(":method", line.substr(0, sp1));
  fields.emplace_back(":scheme", "https");
  std::string authority;
  CHttp2Conn::Fields rest;
  for (size_t at = line_end + 2; at < head_end;) {
    size_t eol = text.find("\r\n", at);
    std::string_view field = std::string_view(text).substr(at, eol - at);
    at = eol + 2;
    size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = LowerAscii(field.substr(0, colon));
    std::string value(TrimBlanks(field.substr(colon + 1)));
    if (name == "host") authority = value;
    if (!ConnectionSpecific(name)) rest.emplace_back(name, value);
  }
  if (authority.empty()) {
    authority.assign(m_oRequestInfo.firstHost.c_str(), m_oRequestInfo.firstHost.size());
    if (m_oRequestInfo.port != 443) authority += ":" + std::to_string(m_oRequestInfo.port);
  }
  fields.emplace_back(":authority", authority);
  fields.emplace_back(":path", line.substr(sp1 + 1, sp2 - sp1 - 1));
  fields.insert(fields.end(), rest.begin(), rest.end());
  body_pos = head_end + 4;
  return true;
}

void CQDHttpClient::OpenStream(CHttp2Conn* conn) {
  m_pH2 = conn;
  m_nH2Stream = -1;
  m_hSocket = conn->GetSocket();
  CHttp2Conn::Fields fields;
  if (!Http2Fields(fields, m_dwH2BodyPos)) {
    NotifyComplete(HTTPCLIENT_BAD_RESPONSE);
    return;
  }
  m_dwHeadSent = m_dwH2BodyPos;
  bool has_body = m_dwH2BodyPos < m_strRqHead.size() || m_pDataReader || m_oRequestInfo.multipart;
  m_nH2Stream = conn->Open(fields, has_body, &m_oH2Sink);
  if (m_nH2Stream < 0) {
    m_pH2 = nullptr;
    m_hSocket = -1;
    NotifyComplete(HTTPCLIENT_CONNECT_FAILED);
    return;
  }
  qdsyslog(4, kTag, __LINE__, "Id[%llu] HTTP/2 stream [%d] on socket[%d]", GetId(), m_nH2Stream,
           m_hSocket.load());
  if (!has_body) m_ePhase = eHttpPhaseAwaitHead;
}

void CQDHttpClient::DropStream() {
  if (m_bH2Waiting) {
    m_bH2Waiting = false;
    CHttp2Conn::Unwait(&m_oH2Sink);
  }
  if (!m_pH2) return;
  if (m_nH2Stream >= 0) m_pH2->Detach(m_nH2Stream);
  m_pH2 = nullptr;
  m_nH2Stream = -1;
  if (!m_pSocket) m_hSocket = -1;
}

ssize_t CQDHttpClient::ReadStreamBody(uint8_t* buf, size_t len, bool& eof) {
  eof = false;
  size_t n = 0;
  // What the head text holds past its end (a form's opening) goes first.
  if (m_dwH2BodyPos < m_strRqHead.size()) {
    n = std::min(len, m_strRqHead.size() - m_dwH2BodyPos);
    memcpy(buf, m_strRqHead.data() + m_dwH2BodyPos, n);
    m_dwH2BodyPos += n;
  }
  while (n < len) {
    CDataReader* source = BodySource();
    if (!source) {
      eof = true;
      m_ePhase = eHttpPhaseAwaitHead;
      break;
    }
    unsigned int piece = 0;
    const char* data = nullptr;
    if (!source->GetData(piece, data) || piece == 0) return -1;
    size_t take = std::min(len - n, static_cast<size_t>(piece));
    memcpy(buf + n, data, take);
    n += take;
    source->Consume(take);
    if (IsPost() && source == m_pDataReader) ProgressPost(source->IsAllSent());
  }
  if (n) {
    m_ullBytesMoved += n;
    m_ullLastActivity = qd_gettickcount();
  }
  return static_cast<ssize_t>(n);
}

HttpNext CQDHttpClient::FeedStream(const char* data, size_t len) {
  if (!EnsureRecvBuf()) return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  m_ullLastActivity = qd_gettickcount();
  m_ullBytesMoved += len;
  m_bAnswerBytes = true;
  // Body bytes with nothing held before them go to the body as they are.
  if (m_ePhase == eHttpPhaseBody && m_dwRecvLen == 0 && len <= kRecvBufLen)
    return TakeBody(data, static_cast<unsigned int>(len));
  while (len > 0) {
    unsigned int limit = m_ePhase == eHttpPhaseBody ? kRecvBufLen : kMaxHeadLen;
    if (m_dwRecvLen >= limit) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] before [%u] not recv Head Complete,let it Error",
               GetId(), kMaxHeadLen);
      return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
    }
    size_t take = std::min(len, static_cast<size_t>(limit - m_dwRecvLen));
    memcpy(m_pRecvBuf + m_dwRecvLen, data, take);
    m_dwRecvLen += static_cast<unsigned int>(take);
    m_pRecvBuf[m_dwRecvLen] = 0;
    data += take;
    len -= take;
    HttpNext next = AnalyseResp();
    if (next.kind != HttpNext::kRead) return next;
  }
  return HttpNext::Read();
}

void CQDHttpClient::OnStreamBytes(const char* data, size_t len) {
  if (m_ePhase == eHttpPhaseIdle || m_ePhase == eHttpPhaseConnecting || m_bH2BodyDone) return;
  HttpNext next = FeedStream(data, len);
  if (next.kind == HttpNext::kComplete) {
    // The stream's end completes the answer, after the trailer that may
    // come before it.
    m_bH2BodyDone = true;
    m_dwH2DoneCode = next.code;
    return;
  }
  Act(next);
}

void CQDHttpClient::OnStreamTrailer(const char* line, size_t len) {
  if (m_ePhase != eHttpPhaseBody) return;
  m_strH2Trailer.append(line, len);
  // The chunked coding's bound, with the empty line that ends the trailer.
  if (m_strH2Trailer.size() + 2 <= Chunker::MAX_TRAILER_LEN) return;
  qdsyslog(1, kTag, __LINE__, "Id[%llu] the HTTP/2 trailer passes [%u] bytes", GetId(),
           Chunker::MAX_TRAILER_LEN);
  Act(HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE));
}

void CQDHttpClient::OnStreamEnd(uint32_t error, bool unprocessed) {
  // The connection let go of the stream.
  m_pH2 = nullptr;
  m_nH2Stream = -1;
  if (!m_pSocket) m_hSocket = -1;
  if (m_ePhase == eHttpPhaseIdle || m_ePhase == eHttpPhaseConnecting) return;
  if (m_bH2BodyDone) {
    if (!m_strH2Trailer.empty()) m_strH2Trailer += "\r\n";
    Act(HttpNext::Complete(m_dwH2DoneCode));
    return;
  }
  if (unprocessed) {
    // GOAWAY or REFUSED_STREAM: the server did not take the request.
    qdsyslog(3, kTag, __LINE__, "Id[%llu] the HTTP/2 server did not process the request", GetId());
    Retry();
    return;
  }
  if (error != 0 && error != CHttp2StreamSink::kConnectionEnded) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] the server reset the HTTP/2 stream: error [%u]", GetId(),
             error);
    NotifyComplete(HTTPCLIENT_CONNECT_FAILED);
    return;
  }
  if (m_ePhase != eHttpPhaseBody || (m_dwStatusCode != 200 && m_dwStatusCode != 206)) {
    Act(HttpNext::Fail(HTTPCLIENT_UNAUTHORIZED));
    return;
  }
  if (error == 0 && m_eBodyEnd == eHttpBodyByClose) {
    // The end of the stream ends a body without a length exactly.
    m_bKeepAfter = false;
    Act(HttpNext::Complete(HTTPCLIENT_OK));
    return;
  }
  Retry();  // a cut body: the download goes on from the bytes it holds
}

}  // namespace av
}  // namespace halvik
