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
#include "http/tls_socket.h"
#include "quendal/clock.h"
#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "qdhttp";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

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
}

void CQDHttpClient::OpenStream(CHttp2Conn* conn) {
  m_pH2 = conn;
  m_nH2Stream = -1;
  m_hSocket = conn->GetSocket();
  const std::string& text = m_strRqHead;
  size_t head_end = text.find("\r\n\r\n");
  size_t line_end = text.find("\r\n");
  if (head_end == std::string::npos || line_end == std::string::npos) {
    NotifyComplete(HTTPCLIENT_BAD_RESPONSE);
    return;
  }
  // "METHOD target HTTP/1.1", then the fields.
  std::string line = text.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) {
    NotifyComplete(HTTPCLIENT_BAD_RESPONSE);
    return;
  }
  CHttp2Conn::Fields fields;
  fields.emplace_back(":method", line.substr(0, sp1));
  fields.emplace_back(":scheme", "https");
  std::string authority;
  CHttp2Conn::Fields rest;
  size_t at = line_end + 2;
  while (at < head_end) {
    size_t eol = text.find("\r\n", at);
    std::string field = text.substr(at, eol - at);
    at = eol + 2;
    size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = Lower(field.substr(0, colon));
    size_t v = field.find_first_not_of(" \t", colon + 1);
    std::string value = v == std::string::npos ? std::string() : field.substr(v);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (name == "host") authority = value;
    if (ConnectionSpecific(name)) continue;
    rest.emplace_back(name, value);
  }
  if (authority.empty()) {
    authority.assign(m_oRequestInfo.firstHost.c_str(), m_oRequestInfo.firstHost.size());
    if (m_oRequestInfo.port != 443) authority += ":" + std::to_string(m_oRequestInfo.port);
  }
  fields.emplace_back(":authority", authority);
  fields.emplace_back(":path", line.substr(sp1 + 1, sp2 - sp1 - 1));
  fields.insert(fields.end(), rest.begin(), rest.end());
  m_dwH2BodyPos = head_end + 4;
  m_dwHeadSent = m_dwH2BodyPos;
  bool has_body = m_dwH2BodyPos < text.size() || m_pDataReader || m_oRequestInfo.multipart;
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
    CDataReader* source = m_bClosingQueued ? m_pClosingReader : m_pDataReader;
    if (!source || source->IsAllSent()) {
      if (m_oRequestInfo.multipart && !m_bClosingQueued) {
        std::string closing = m_oForm.ClosingLine();
        delete m_pClosingReader;
        m_pClosingReader = new CDataReader(GetId());
        m_pClosingReader->SetBuffer(static_cast<unsigned int>(closing.size()), closing.data());
        m_bClosingQueued = true;
        continue;
      }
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
  if (!m_pRecvBuf) {
    m_pRecvBuf = static_cast<char*>(calloc(kRecvBufLen + 1, 1));
    if (!m_pRecvBuf) return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  }
  m_ullLastActivity = qd_gettickcount();
  m_ullBytesMoved += len;
  m_bAnswerBytes = true;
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
  if (m_ePhase == eHttpPhaseIdle || m_ePhase == eHttpPhaseConnecting) return;
  Act(FeedStream(data, len));
}

void CQDHttpClient::OnStreamEnd(uint32_t error, bool unprocessed) {
  // The connection let go of the stream.
  m_pH2 = nullptr;
  m_nH2Stream = -1;
  if (!m_pSocket) m_hSocket = -1;
  if (m_ePhase == eHttpPhaseIdle || m_ePhase == eHttpPhaseConnecting) return;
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
