// CQDHttpClient reading the answer: the response head, the rules per
// status, the end of the body, progress and the end of the connection. Each
// step gives one HttpNext; Act carries it out. Everything here runs on the
// client's IO task thread.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "http/http_client.h"
#include "http/http_request_head.h"
#include "http/http_response_head.h"
#include "http/http_text.h"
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

}  // namespace

// ---- reading ----

void CQDHttpClient::OnRecv(CQDITCPSocket* socket) {
  if (socket != m_pSocket) return;
  if (m_ePhase == eHttpPhaseIdle || m_ePhase == eHttpPhaseConnecting) {
    // Nothing may arrive on a connection without a request: whatever it is,
    // the connection can no longer be trusted.
    qdsyslog(1, kTag, __LINE__, "Id[%llu] OnRecv but not bRunning", GetId());
    CloseIdleConnection("bytes arrived while idle");
    return;
  }
  for (int i = 0; i < kReadsPerEvent; ++i) {
    HttpNext next = ReadAndAnalyse();
    if (next.kind != HttpNext::kRead) {
      Act(next);
      return;
    }
  }
}

void CQDHttpClient::Act(const HttpNext& next) {
  switch (next.kind) {
    case HttpNext::kRead:
    case HttpNext::kWait:
      return;
    case HttpNext::kComplete:
      // Bytes past the end of the answer: the peer is not trusted again.
      if (m_pSocket && m_pSocket->GetUnreadDataLen() > 0) m_bKeepAfter = false;
      m_oBodyPipe.Close();
      NotifyComplete(next.code);
      return;
    case HttpNext::kFail:
      m_oBodyPipe.Close();
      NotifyComplete(next.code);
      return;
    case HttpNext::kRetry:
      Retry();
      return;
    case HttpNext::kRedirect:
      FollowRedirect();
      return;
  }
}

bool CQDHttpClient::EnsureRecvBuf() {
  // Not zeroed: each read ends its bytes with a NUL.
  if (!m_pRecvBuf) m_pRecvBuf = static_cast<char*>(malloc(kRecvBufLen + 1));
  return m_pRecvBuf != nullptr;
}

HttpNext CQDHttpClient::ReadAndAnalyse() {
  // A plain body bound for a file is received straight into the writer's
  // cache: no copy, and the receive buffer holds heads only.
  if (m_ePhase == eHttpPhaseBody && m_dwRecvLen == 0 && m_eBodyEnd != eHttpBodyChunked &&
      !m_pCodingDecoder && m_pRpDataWriter && m_pRpDataWriter->IsFileMode()) {
    if (SpliceFits()) return ReadBodySpliced();
    unsigned int room = 0;
    char* at = m_pRpDataWriter->GetFileCacheRoom(room);
    // Without room the read below takes the bytes, and Write reports why.
    if (at) return ReadBodyInPlace(at, room);
  }
  if (!EnsureRecvBuf()) return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  // Until the head is taken, no more than its limit is read.
  unsigned int limit = m_ePhase == eHttpPhaseBody ? kRecvBufLen : kMaxHeadLen;
  unsigned int space = limit > m_dwRecvLen ? limit - m_dwRecvLen : 0;
  int n = space ? m_pSocket->Recv(m_pRecvBuf + m_dwRecvLen, space) : 0;
  if (n < 1) return HttpNext::Wait();
  unsigned int got = static_cast<unsigned int>(n);
  m_ullLastActivity = qd_gettickcount();
  m_ullBytesMoved += got;
  m_bAnswerBytes = true;
  m_dwRecvLen += got;
  m_pRecvBuf[m_dwRecvLen] = 0;
  HttpNext next = AnalyseResp();
  // A read that did not fill its space drained the socket for now.
  if (next.kind == HttpNext::kRead && got < space) return HttpNext::Wait();
  return next;
}

HttpNext CQDHttpClient::ReadBodyInPlace(char* at, unsigned int room) {
  const unsigned long long held = m_pRpDataWriter->GetLength();
  if (m_eBodyEnd == eHttpBodyByLength) {
    // Never past the end of the body: what follows it stays in the socket,
    // where the end of the answer finds it (Act).
    const unsigned long long rest = m_ullBodyEnd > held ? m_ullBodyEnd - held : 0;
    if (rest == 0) return HttpNext::Complete(HTTPCLIENT_OK);
    if (rest < room) room = static_cast<unsigned int>(rest);
  }
  int n = m_pSocket->Recv(at, room);
  if (n < 1) return HttpNext::Wait();
  unsigned int got = static_cast<unsigned int>(n);
  m_ullLastActivity = qd_gettickcount();
  m_ullBytesMoved += got;
  m_bAnswerBytes = true;
  m_oRequestInfo.bodyWritten = true;
  if (!m_pRpDataWriter->CommitFileCacheRoom(got)) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Write Content Len[%u] FAIL", GetId(), got);
    return HttpNext::Fail(HTTPCLIENT_WRITE_FAILED);
  }
  const bool done = m_eBodyEnd == eHttpBodyByLength && held + got >= m_ullBodyEnd;
  if (!IsPost()) ProgressGet(done);
  if (done) return HttpNext::Complete(HTTPCLIENT_OK);
  // A read that did not fill its room drained the socket for now.
  return got < room ? HttpNext::Wait() : HttpNext::Read();
}

bool CQDHttpClient::SpliceFits() {
  if (m_bSpliceRefused || m_bSockTls || m_eBodyEnd != eHttpBodyByLength) return false;
  const unsigned long long held = m_pRpDataWriter->GetLength();
  if (m_ullBodyEnd < held || m_ullBodyEnd - held < kSpliceMin) return false;
  if (m_oBodyPipe.Open()) return true;
  m_bSpliceRefused = true;
  return false;
}

HttpNext CQDHttpClient::ReadBodySpliced() {
  const unsigned long long held = m_pRpDataWriter->GetLength();
  const unsigned long long rest = m_ullBodyEnd > held ? m_ullBodyEnd - held : 0;
  if (rest == 0) return HttpNext::Complete(HTTPCLIENT_OK);
  // Never past the end of the body, as for a read into the cache.
  const unsigned int want =
      rest < m_oBodyPipe.Room() ? static_cast<unsigned int>(rest) : m_oBodyPipe.Room();
  const long long n = m_oBodyPipe.FromSocket(m_pSocket->GetSocket(), want);
  if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
    // The socket cannot be spliced from: the next read takes the cache path.
    m_bSpliceRefused = true;
    return HttpNext::Read();
  }
  if (n < 1) return HttpNext::Wait();
  const unsigned int got = static_cast<unsigned int>(n);
  m_ullLastActivity = qd_gettickcount();
  m_ullBytesMoved += got;
  m_bAnswerBytes = true;
  m_oRequestInfo.bodyWritten = true;
  // The pipe is emptied before the read returns, so that every byte taken
  // from the socket is in the file (or failed) by the next event.
  const long long put = m_pRpDataWriter->WriteFromPipe(m_oBodyPipe.ReadEnd(), got);
  if (put != static_cast<long long>(got)) {
    const bool refused = put == 0 && (errno == EINVAL || errno == ENOSYS);
    if (!refused || !WritePipeRest(got)) {
      qdsyslog(3, kTag, __LINE__, "Id[%llu] Write Content Len[%u] FAIL", GetId(), got);
      return HttpNext::Fail(HTTPCLIENT_WRITE_FAILED);
    }
    // The file takes no spliced bytes: the rest of the body goes through
    // the writer's cache.
    m_bSpliceRefused = true;
  }
  const bool done = held + got >= m_ullBodyEnd;
  if (!IsPost()) ProgressGet(done);
  if (done) return HttpNext::Complete(HTTPCLIENT_OK);
  // A read that did not fill its room drained the socket for now.
  return got < want ? HttpNext::Wait() : HttpNext::Read();
}

bool CQDHttpClient::WritePipeRest(unsigned int length) {
  if (!EnsureRecvBuf()) return false;
  while (length > 0) {
    const unsigned int n =
        m_oBodyPipe.Drain(m_pRecvBuf, length < kRecvBufLen ? length : kRecvBufLen);
    if (n == 0 || !m_pRpDataWriter->Write(m_pRecvBuf, n)) return false;
    length -= n;
  }
  return true;
}

void CQDHttpClient::ConvertFromGbk(qd::strutf8& text) {
  qd::strutf16 wide;
  if (text.size() && qdgbk2utf16(text.c_str(), text.size(), wide)) text = wide;
}

HttpNext CQDHttpClient::AnalyseResp() {
  while (m_ePhase != eHttpPhaseBody) {
    size_t end = HeadLength(std::string_view(m_pRecvBuf, m_dwRecvLen));
    if (end == std::string_view::npos) {
      if (m_dwRecvLen < kMaxHeadLen) return HttpNext::Read();
      qdsyslog(1, kTag, __LINE__, "Id[%llu] before [%u] not recv Head Complete,let it Error",
               GetId(), kMaxHeadLen);
      return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
    }
    m_strResponseHead.assign(m_pRecvBuf, static_cast<uint32_t>(end));
    HttpNext next = TakeHead();
    if (next.kind != HttpNext::kRead) return next;
  }
  if (m_dwRecvLen == 0) return HttpNext::Read();
  unsigned int len = m_dwRecvLen;
  m_dwRecvLen = 0;  // the buffer is reused for the next read
  return TakeBody(m_pRecvBuf, len);
}

HttpNext CQDHttpClient::TakeBody(const char* data, unsigned int len) {
  HttpNext next = WriteContentData(data, len);
  if (next.kind != HttpNext::kFail && m_pRpDataWriter && !IsPost())
    ProgressGet(next.kind == HttpNext::kComplete);
  return next;
}

HttpNext CQDHttpClient::TakeHead() {
  unsigned int head_len = m_strResponseHead.size();
  if (m_bGBKMode) ConvertFromGbk(m_strResponseHead);
  std::string_view head = View(m_strResponseHead);
  qdsyslog(4, kTag, __LINE__, "Id[%llu] AnalyseResp strRqHead[%s]", GetId(),
           MaskSecrets(head).c_str());
  unsigned int status = 0;
  if (!ParseStatusLine(head, status)) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Error Analyse Code Head [%s] not find HTTP", GetId(),
             MaskSecrets(head.substr(0, head.find('\r'))).c_str());
    return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  }
  m_dwStatusCode = status;
  qdsyslog(1, kTag, __LINE__, "Id[%llu] dwResponseStatusCode[%u]", GetId(), status);
  // The rest of the buffer follows the head.
  memmove(m_pRecvBuf, m_pRecvBuf + head_len, m_dwRecvLen - head_len);
  m_dwRecvLen -= head_len;
  m_pRecvBuf[m_dwRecvLen] = 0;
  if (status >= 100 && status < 200 && status != 101) {
    // An interim answer (100 Continue and the like): the real one follows,
    // unless the peer sends nothing else.
    m_dwInterimBytes += head_len;
    if (++m_dwInterimHeads > kMaxInterimHeads || m_dwInterimBytes > kMaxInterimBytes) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] [%u] interim answers of [%u] bytes: no final answer",
               GetId(), m_dwInterimHeads, m_dwInterimBytes);
      return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
    }
    m_strResponseHead.clear();
    m_dwStatusCode = 0;
    return HttpNext::Read();
  }
  HttpNext next = HandleStatus();
  if (next.kind != HttpNext::kRead) {
    if (next.kind != HttpNext::kRetry && next.kind != HttpNext::kRedirect && m_dwRecvLen != 0)
      m_bKeepAfter = false;  // bytes after a head without a body
    return next;
  }
  m_ePhase = eHttpPhaseBody;
  if (m_pRpDataWriter && !IsPost() && (m_cNotifyMask & HTTPNOTIFY_DOWNLOADSTART))
    PostNotify<qd_task_call_CQDHttpClientNotifyOnDownloadStart>(
        "NotifyOnDownloadStart", Saturate32(m_pRpDataWriter->GetLength()), Saturate32(m_ullTotal),
        m_dwSerialOnTask);
  if (m_eBodyEnd == eHttpBodyByLength && m_pRpDataWriter &&
      m_pRpDataWriter->GetLength() >= m_ullBodyEnd) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] strResponseHead !bChunked Content-Length=0,Complete",
             GetId());
    if (m_dwRecvLen != 0) m_bKeepAfter = false;  // bytes past the end
    m_dwRecvLen = 0;
    return HttpNext::Complete(HTTPCLIENT_OK);
  }
  return HttpNext::Read();
}

// ---- the rules per status ----

HttpNext CQDHttpClient::HandleStatus() {
  switch (m_dwStatusCode) {
    case 200:
    case 206:
    case 500:
      return AnalyseHeadInfo();
    case 204:
      return EndWithoutBody(HTTPCLIENT_OK);
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      if (!ResolveRedirect()) return HttpNext::Fail(HTTPCLIENT_NOT_FOUND);
      ++m_oRequestInfo.redirects;
      m_oRequestInfo.retries = 0;
      return HttpNext::Redirect();
    case 304:
      return EndWithoutBody(HTTPCLIENT_NOT_MODIFIED);
    case 401:
    case 402:
      return HttpNext::Fail(HTTPCLIENT_UNAUTHORIZED);
    case 404:
      return HttpNext::Fail(HTTPCLIENT_NOT_FOUND);
    case 416:
      return HandleRangeNotSatisfiable();
    case 503:
      return HttpNext::Fail(HTTPCLIENT_UNAVAILABLE);
    default:
      return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  }
}

HttpNext CQDHttpClient::EndWithoutBody(unsigned int code) {
  // Whatever Content-Length says (for a 304 it describes the resource), no
  // body follows: the connection serves on when nothing else came.
  m_bKeepAfter = m_dwRecvLen == 0 && IsPersistent();
  return HttpNext::Complete(code);
}

HttpNext CQDHttpClient::HandleRangeNotSatisfiable() {
  if (!m_oRequestInfo.rangeAsked) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] a 416 answers a request that asked for no range",
             GetId());
    return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  }
  // "bytes */N" with N the bytes held: the download was complete already.
  std::string value;
  ContentRange range;
  unsigned long long held = m_pRpDataWriter ? m_pRpDataWriter->GetLength() : 0;
  if (FindField(View(m_strResponseHead), "Content-Range", value, true) &&
      ParseContentRange(value, range) && range.unsatisfied && range.total == held) {
    m_bKeepAfter = false;
    return HttpNext::Complete(HTTPCLIENT_OK);
  }
  if (m_oRequestInfo.retries >= static_cast<unsigned int>(m_nRetryLimit > 0 ? m_nRetryLimit : 0))
    return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  // The held bytes do not fit the resource: the file is emptied, so that
  // the next request for it starts from the beginning, and this one ends.
  qdsyslog(3, kTag, __LINE__, "Id[%llu] Set Recv File 0 Length", GetId());
  if (m_pRpDataWriter) m_pRpDataWriter->SetLength0();
  return HttpNext::Fail(HTTPCLIENT_CONNECT_FAILED);
}

bool CQDHttpClient::IsPersistent() const {
  std::string_view head = View(m_strResponseHead);
  std::string connection;
  FindField(head, "Connection", connection, true);
  connection = LowerAscii(connection);
  if (connection.find("close") != std::string::npos) return false;
  // HTTP/1.0 keeps a connection only when it says so.
  if (head.size() > 7 && head[7] == '0') return connection.find("keep-alive") != std::string::npos;
  return true;
}

HttpNext CQDHttpClient::AnalyseHeadInfo() {
  std::string_view head = View(m_strResponseHead);
  if (!m_pRpDataWriter) m_pRpDataWriter = new HttpResponseDataWriter(GetId());
  unsigned long long held = m_pRpDataWriter->GetLength();
  bool keep = IsPersistent();
  bool length_known = false;
  uint64_t length = 0;
  HttpNext framing = TakeBodyEnd(head, keep, length_known, length);
  if (framing.kind == HttpNext::kFail) return framing;
  if (m_dwStatusCode == 500 && held > 0) {
    // An error page must not land in a file that holds data.
    qdsyslog(1, kTag, __LINE__, "Id[%llu] status 500 to a resumed download", GetId());
    return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  }
  if (!IsPost() && !CheckValidator(head)) return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  if (!IsPost() && m_dwStatusCode == 206) {
    if (!m_oRequestInfo.rangeAsked) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] a part (206) answers a request for the whole", GetId());
      return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
    }
    if (!TakePartialRange(head, length_known, length, held))
      return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  } else {
    if (!IsPost() && held > 0) {
      // The whole resource comes again: it replaces what the file held.
      if (!m_pRpDataWriter->SetLength0()) return HttpNext::Fail(HTTPCLIENT_WRITE_FAILED);
      held = 0;
    }
    m_ullBodyEnd = held + length;
    m_ullTotal = m_eBodyEnd == eHttpBodyByLength ? m_ullBodyEnd : 0;
  }
  qdsyslog(4, kTag, __LINE__, "Id[%llu] Content-Length[%llu] bChunked[%d]", GetId(),
           static_cast<unsigned long long>(length), m_eBodyEnd == eHttpBodyChunked ? 1 : 0);
  LogCookies(head);
  delete m_pChunker;
  m_pChunker = m_eBodyEnd == eHttpBodyChunked ? new Chunker(GetId()) : nullptr;
  m_bKeepAfter = keep;
  m_bSpliceRefused = false;  // each answer tries again
  return HttpNext::Read();
}

HttpNext CQDHttpClient::TakeBodyEnd(std::string_view head, bool& keep, bool& length_known,
                                    uint64_t& length) {
  std::string te;
  FindFieldList(head, "Transfer-Encoding", te);
  TransferCodings codings;
  std::string why;
  if (!ParseTransferEncoding(te, codings, why)) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Transfer-Encoding [%s] refused: %s", GetId(), te.c_str(),
             why.c_str());
    return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  }
  eContentLength cl = ReadContentLength(head, length);
  if (codings.chunked) {
    std::string trailer;
    m_bWithChunkTrailer =
        FindField(head, "Trailer", trailer, true) || FindField(head, "Trailers", trailer, true);
    qdsyslog(4, kTag, __LINE__, "Id[%llu] the Content type is chunked bWithChunkTrailer[%d]",
             GetId(), m_bWithChunkTrailer ? 1 : 0);
    // Chunked wins over a Content-Length, but such a peer is not trusted
    // with a second request.
    if (cl != eContentLengthNone) keep = false;
    length = 0;
    m_eBodyEnd = eHttpBodyChunked;
    if (!codings.under.empty()) {
      m_pCodingDecoder = std::make_unique<CodingDecoder>(codings.under);
      if (!m_pCodingDecoder->Ready()) return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
    }
    return HttpNext::Read();
  }
  if (cl == eContentLengthBad) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Content-Length is not one decimal number", GetId());
    return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  }
  if (cl == eContentLengthNone) {
    qdsyslog(3, kTag, __LINE__,
             "Id[%llu] QueryInfo Content-Length to %u FAIL Set Content-Length = 0", GetId(), 0u);
    m_eBodyEnd = eHttpBodyByClose;
    keep = false;
    return HttpNext::Read();
  }
  m_eBodyEnd = eHttpBodyByLength;
  length_known = true;
  return HttpNext::Read();
}

bool CQDHttpClient::CheckValidator(std::string_view head) {
  std::string etag;
  std::string modified;
  if (FindField(head, "ETag", etag, true) && etag.compare(0, 2, "W/") == 0)
    etag.clear();  // a weak tag cannot vouch for bytes
  FindField(head, "Last-Modified", modified, true);
  RequestInfo& r = m_oRequestInfo;
  if (m_dwStatusCode == 206 && !r.ifRange.empty()) {
    const std::string& now = r.etag.empty() ? modified : etag;
    if (now == r.ifRange) return true;
    qdsyslog(1, kTag, __LINE__,
             "Id[%llu] the part belongs to another version: [%s] was asked for, [%s] came", GetId(),
             r.ifRange.c_str(), now.c_str());
    return false;
  }
  // A whole answer, or the first part: the version the held bytes are of.
  if (m_dwStatusCode == 200 ||
      (m_dwStatusCode == 206 && r.etag.empty() && r.lastModified.empty())) {
    r.etag = etag;
    r.lastModified = modified;
  }
  return true;
}

bool CQDHttpClient::TakePartialRange(std::string_view head, bool length_known, uint64_t length,
                                     unsigned long long held) {
  const RequestInfo& r = m_oRequestInfo;
  std::string value;
  ContentRange range;
  unsigned long long expect = r.callerRange ? r.rangeStart : held;
  if (!FindField(head, "Content-Range", value, true) || !ParseContentRange(value, range) ||
      range.unsatisfied || (expect != ~0ull && range.start != expect) ||
      (length_known && length != range.end - range.start + 1)) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Content-Range [%s] does not continue [%llu] bytes",
             GetId(), value.c_str(), expect);
    return false;
  }
  if (m_eBodyEnd == eHttpBodyByClose) m_eBodyEnd = eHttpBodyByLength;
  m_ullBodyEnd = held + (range.end - range.start + 1);
  m_ullTotal = r.callerRange || !range.total_known ? m_ullBodyEnd : range.total;
  if (m_ullTotal > m_ullBodyEnd)
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Content-Length Change by Content-Range [%llu]-->[%llu]",
             GetId(), static_cast<unsigned long long>(length), m_ullTotal);
  return true;
}

void CQDHttpClient::LogCookies(std::string_view head) {
  // Cookies are not kept; their values are never logged.
  size_t at = 0;
  while ((at = head.find("Set-Cookie:", at)) != std::string_view::npos) {
    at += 11;
    size_t eol = head.find("\r\n", at);
    std::string_view v =
        TrimBlanks(head.substr(at, eol == std::string_view::npos ? eol : eol - at));
    if (v.empty()) break;
    std::string name(v.substr(0, v.find('=')));
    if (m_oRequestInfo.url.size())
      qdsyslog(3, "Http", __LINE__, "Id[%llu] SetRawCookie [%s=***] bRet[%d]", GetId(),
               name.c_str(), 1);
  }
}

// ---- the body ----

HttpNext CQDHttpClient::WriteContentData(const char* data, unsigned int len) {
  if (!data || len == 0) {
    qdsyslog(1, kTag, __LINE__, "WriteContentData Param Error dwLen[%u]", len);
    return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  }
  if (!m_pRpDataWriter) m_pRpDataWriter = new HttpResponseDataWriter(GetId());
  if (m_eBodyEnd == eHttpBodyChunked) return WriteChunked(data, len);
  unsigned long long held = m_pRpDataWriter->GetLength();
  unsigned int take = len;
  if (m_eBodyEnd == eHttpBodyByLength) {
    unsigned long long rest = m_ullBodyEnd > held ? m_ullBodyEnd - held : 0;
    if (rest < take) {
      take = static_cast<unsigned int>(rest);
      m_bKeepAfter = false;  // bytes past the end are dropped, and so is the peer
    }
  }
  if (take) {
    HttpNext kept = KeepBody(data, take);
    if (kept.kind == HttpNext::kFail) return kept;
  }
  if (m_eBodyEnd == eHttpBodyByLength && held + take >= m_ullBodyEnd)
    return HttpNext::Complete(HTTPCLIENT_OK);
  return HttpNext::Read();
}

HttpNext CQDHttpClient::KeepBody(const char* data, unsigned int len) {
  m_oRequestInfo.bodyWritten = true;
  if (!m_pCodingDecoder) {
    if (m_pRpDataWriter->Write(data, len)) return HttpNext::Read();
    qdsyslog(3, kTag, __LINE__, "Id[%llu] Write Content Len[%u] FAIL", GetId(), len);
    return HttpNext::Fail(HTTPCLIENT_WRITE_FAILED);
  }
  HttpResponseDataWriter* writer = m_pRpDataWriter;
  switch (m_pCodingDecoder->Decode(data, len, [writer](const char* d, size_t n) {
    return writer->Write(d, static_cast<unsigned int>(n));
  })) {
    case CodingDecoder::kOk:
      return HttpNext::Read();
    case CodingDecoder::kBadData:
      qdsyslog(1, kTag, __LINE__, "Id[%llu] the coded body does not decode", GetId());
      return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
    case CodingDecoder::kOutFailed:
      break;
  }
  qdsyslog(3, kTag, __LINE__, "Id[%llu] Write Content Len[%u] FAIL", GetId(), len);
  return HttpNext::Fail(HTTPCLIENT_WRITE_FAILED);
}

HttpNext CQDHttpClient::WriteChunked(const char* data, unsigned int len) {
  if (!m_pChunker) m_pChunker = new Chunker(GetId());
  // The chunk data of this read is decoded into a scratch buffer first, so
  // that a failed write (a full disk, the memory limit) is told apart from
  // bad framing.
  if (!m_pChunkScratch) m_pChunkScratch = new HttpResponseDataWriter(GetId());
  m_pChunkScratch->SetLength0();
  // Always in trailer mode: the decoder then keeps what follows the last
  // chunk, which tells whether the body ended exactly.
  bool complete = false;
  if (!m_pChunker->Decode(true, data, len, m_pChunkScratch, complete))
    return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  if (m_pChunkScratch->GetMemLength() != 0) {
    HttpNext kept = KeepBody(m_pChunkScratch->GetMemBuffer(), m_pChunkScratch->GetMemLength());
    if (kept.kind == HttpNext::kFail) return kept;
  }
  if (!complete) return HttpNext::Read();
  if (m_pCodingDecoder && !m_pCodingDecoder->Finished()) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] the coded body ended before its coding did", GetId());
    return HttpNext::Fail(HTTPCLIENT_BAD_RESPONSE);
  }
  std::string_view t(m_pChunker->GetTrailerBuf() ? m_pChunker->GetTrailerBuf() : "",
                     m_pChunker->GetTrailerLen());
  size_t end = t.substr(0, 2) == "\r\n" ? 2 : t.find("\r\n\r\n");
  end = end == 2 || end == std::string_view::npos ? end : end + 4;
  size_t k = len < t.size() ? len : t.size();
  bool exact = end == t.size() && memcmp(data + len - k, t.data() + t.size() - k, k) == 0;
  if (!exact) m_bKeepAfter = false;
  return HttpNext::Complete(HTTPCLIENT_OK);
}

// ---- progress ----

bool CQDHttpClient::ProgressDue(bool last) {
  if (!(m_cNotifyMask & HTTPNOTIFY_PROGRESS)) return false;
  unsigned long long now = qd_gettickcount();
  if (!last && now < m_ullNextProgress) return false;
  m_ullNextProgress = now + 1000;
  return true;
}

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

// ---- the end of the connection ----

void CQDHttpClient::OnClose(CQDITCPSocket* socket) {
  if (socket != m_pSocket) return;
  qdsyslog(1, kTag, __LINE__, "Id[%llu] OnClose dwTmpRecvCurPos[%u]", GetId(), m_dwRecvLen);
  if (m_ePhase == eHttpPhaseIdle) {
    DropSocket();
    ArmStopTimer(kStopAfterIdleCloseMs);
    return;
  }
  HttpNext next = AfterClose(socket);
  DropSocket();
  Act(next);
}

HttpNext CQDHttpClient::AfterClose(CQDITCPSocket* socket) {
  // Not retried: a refused handshake or certificate is refused again, and
  // a cut body cannot be told from a whole one.
  if (unsigned int tls_code = TlsEndCode(socket)) return HttpNext::Fail(tls_code);
  // The server dropped the kept connection before answering: once more on
  // a new one.
  if (m_bReusedConnection && !m_bAnswerBytes) return HttpNext::Retry();
  if (m_ePhase != eHttpPhaseBody || (m_dwStatusCode != 200 && m_dwStatusCode != 206))
    return HttpNext::Fail(HTTPCLIENT_UNAUTHORIZED);
  if (m_eBodyEnd == eHttpBodyByClose) {
    m_bKeepAfter = false;
    return HttpNext::Complete(HTTPCLIENT_OK);
  }
  return HttpNext::Retry();  // the download goes on from the bytes it holds
}

}  // namespace av
}  // namespace halvik
