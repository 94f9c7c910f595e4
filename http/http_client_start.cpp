// CQDHttpClient on its IO task: the start of a request (target, writer,
// body source, connection), the reset of the request state, completion and
// the timers.
#include <stdlib.h>

#include <atomic>

#include "http/http_client.h"
#include "http/http_url.h"
#include "quendal/clock.h"
#include "quendal/file.h"
#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "qdhttp";

// Shared by all clients in the process. They may begin requests on different task threads, so the
// count is atomic.
std::atomic<unsigned long long> g_ullNextId{0};

}  // namespace

// ---- the start of a request ----

bool CQDHttpClient::TakeSerial(unsigned int serial) {
  std::lock_guard<std::mutex> lock(m_runLock);
  // Counted down before the check, because the queued call has arrived whether or not its request
  // still stands.
  --m_nQueued;
  if (serial != m_dwSerial) return false;
  m_bActive = true;
  return true;
}

void CQDHttpClient::BindTimerToTask() {
  CQDTaskBase* task = CQDTaskBase::GetCurrentTask();
  if (task == GetTimerTask()) return;
  SetTimerTask(task);  // kills every timer
  // Zero means that no timer is set. With an old value left here, ArmRecvTimer and ArmStopTimer
  // would rely on a timer that was just killed and set none.
  m_ullRecvTimerDue = 0;
  m_ullStopTimerDue = 0;
}

// Shared start of Request and PostRequest; on false they must return without touching anything.
// The timers are bound to the task before ArmRequestLimits sets any, since a change of task kills
// them all.
bool CQDHttpClient::BeginOnTask(unsigned int serial) {
  if (!TakeSerial(serial)) return false;  // cancelled meanwhile
  m_dwSerialOnTask = serial;
  BindTimerToTask();
  if (m_ullId == 0) m_ullId = g_ullNextId.fetch_add(1);
  m_ullStopAt = 0;  // no stop while a request runs
  ResetRequest();
  ArmRequestLimits();
  return true;
}

// Each step runs only if the one before it returned HTTPCLIENT_OK, and OpenWriter needs the
// startUrl that ResolveTarget stores. An early failure goes through NotifyComplete, so the caller
// hears of it just as it hears of a network failure.
void CQDHttpClient::Request(const HttpRequestParam& param, unsigned int serial) {
  if (!BeginOnTask(serial)) return;
  qdsyslog(4, kTag, __LINE__, "Id[%llu] Request [%s]....", GetId(), param.m_strUrl.c_str());
  m_oRequestInfo.multipart = param.m_bMultipart;
  m_oRequestInfo.method =
      param.m_nMethod == HTTPMETHOD_POST ? eHttpMethod::kPost : eHttpMethod::kGet;
  unsigned int code = ResolveTarget(param);
  if (code == HTTPCLIENT_OK) code = OpenWriter(param);
  if (code == HTTPCLIENT_OK) code = OpenBodySource(param);
  if (code != HTTPCLIENT_OK) {
    NotifyComplete(code);
    return;
  }
  if (param.m_bHasIfModifiedSince)
    m_oRequestInfo.ifModifiedSince = IfModifiedSinceLine(param.m_tIfModifiedSince);
  if (m_cNotifyMask & HTTPNOTIFY_CONNECTING)
    PostNotify<qd_task_call_CQDHttpClientNotifyOnConnecting>(
        "NotifyOnConnecting", qd::strutf16(m_oRequestInfo.firstHost), serial);
  ConnectOrReuse();
}

unsigned int CQDHttpClient::ResolveTarget(const HttpRequestParam& param) {
  RequestInfo& r = m_oRequestInfo;
  CrackedUrl cracked;
  if (param.m_strPort.size() != 0) {
    // The hosts form: the path and port of a URL to every host of the list.
    qd::strutf8 path = param.m_strUrl.size() ? param.m_strUrl : qd::strutf8("/");
    qd::strutf8 probe("http://localhost:");
    probe.append(param.m_strPort);
    probe.append(path[0] == '/' ? "" : "/");
    probe.append(path);
    if (param.m_lstHosts.empty())
      qdsyslog(2, kTag, __LINE__, "CQDHttpClient::CrackUrl:lstHosts is NULL");
    if (param.m_lstHosts.empty() || CrackUrl(probe, cracked) != eCrackUrlOk) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] Error CrackUrl [%s] Fail", GetId(),
               param.m_strUrl.c_str());
      return HTTPCLIENT_BAD_URL;
    }
    r.firstHost = param.m_lstHosts.front();
    // The connector gets the whole list, while the first host alone stands in r.url and in the
    // request head.
    r.hosts = param.m_lstHosts;
    r.url = "http://";
    r.url.append(r.firstHost);
    r.url.append(":");
    r.url.append(param.m_strPort);
    r.url.append(cracked.path);
  } else {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] CrackUrl [%s]", GetId(), param.m_strUrl.c_str());
    if (CrackUrl(param.m_strUrl, cracked) != eCrackUrlOk) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] Error CrackUrl [%s] Fail", GetId(),
               param.m_strUrl.c_str());
      return HTTPCLIENT_BAD_URL;
    }
    r.url = param.m_strUrl;
    r.firstHost = cracked.host;
    r.hosts.push_back(cracked.host);
    r.tls = cracked.tls;
  }
  r.port = cracked.port;
  r.path = cracked.path;
  // startUrl keeps the URL as first asked, while r.url moves on with each redirect. OpenWriter
  // compares it later to tell whether a file belongs to the same download.
  r.startUrl.assign(r.url.c_str(), r.url.size());
  // Records where the request was first aimed. BuildRqHead compares host, port and scheme with
  // these, and turns parts.credentials off when a redirect has changed one of them.
  r.credHost = r.firstHost;
  r.credPort = r.port;
  r.credTls = r.tls;
  return HTTPCLIENT_OK;
}

// Makes the writer for the answer, in memory when no file is named. An existing file is kept or
// emptied here, before the request head is built, because PlanRange takes the start of the range
// from the length still held.
unsigned int CQDHttpClient::OpenWriter(const HttpRequestParam& param) {
  m_pRpDataWriter = new HttpResponseDataWriter(GetId());
  if (param.m_strResponseFile.size() == 0) return HTTPCLIENT_OK;  // into memory
  if (!m_pRpDataWriter->OpenFile(param.m_strResponseFile.c_str())) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Error DataWriter open file fail", GetId());
    return HTTPCLIENT_WRITE_FAILED;
  }
  RequestInfo& r = m_oRequestInfo;
  if (m_pRpDataWriter->GetLength() > 0 && m_strLastFile == param.m_strResponseFile.c_str() &&
      m_strLastUrl == r.startUrl) {
    // The bytes held came from this client's last request for the same URL:
    // a resume depends on what that answer said.
    r.etag = m_strLastEtag;
    r.lastModified = m_strLastModified;
  }
  // A conditional request leaves the file alone until a body comes (a 304
  // keeps it as it is); a 200 then replaces it.
  bool conditional = param.m_bHasIfModifiedSince || HasExtraField("If-None-Match") ||
                     HasExtraField("If-Modified-Since");
  // Either the client's setting or the single request can ask for a resume, and either one keeps
  // the bytes. With 500 bytes kept, PlanRange can ask for the rest from byte 500.
  if (!m_bResume && !param.m_bResume && !conditional && m_pRpDataWriter->GetLength() > 0 &&
      !m_pRpDataWriter->SetLength0()) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Error DataWriter SetLength0 fail", GetId());
    return HTTPCLIENT_WRITE_FAILED;
  }
  return HTTPCLIENT_OK;
}

// An upload file wins over a body in memory when both are given. With neither, m_pDataReader stays
// null, as ResetRequest left it, and the request has no body source.
unsigned int CQDHttpClient::OpenBodySource(const HttpRequestParam& param) {
  if (param.m_strUploadFile.size() != 0) {
    const char* path = param.m_strUploadFile.c_str();
    m_pDataReader = new CDataReader(GetId());
    if (!m_pDataReader->SetFileName(path)) {
      // The size is looked at only to choose the log line; a missing file and an empty one end
      // with the same code.
      if (qd::io::CFile::IsExisted(path) && qdio_fsize(path) == 0)
        qdsyslog(1, kTag, __LINE__, "Id[%llu] Error DataReader Length = 0", GetId());
      else
        qdsyslog(1, kTag, __LINE__, "Id[%llu] Error DataReader File Open fail", GetId());
      return HTTPCLIENT_BAD_URL;
    }
    // Marks the leading bytes as already sent. For a POST of a 1000-byte file with offset 400,
    // BuildRqHead then announces 600 bytes and PlanRange sets range_from to 400.
    if (param.m_qwUploadOffset) m_pDataReader->Consume(param.m_qwUploadOffset);
  } else if (param.m_body.size() != 0) {
    m_pDataReader = new CDataReader(GetId());
    m_pDataReader->SetBuffer(param.m_body.size(), param.m_body.tos8());
  }
  return HTTPCLIENT_OK;
}

// Tries the client's own kept socket, then a stream on HTTP/2, then the pool, and stops at the
// first that serves. CanReuseTCP comes first because it parks a kept socket that does not fit;
// AdoptPooled would simply drop it.
void CQDHttpClient::ConnectOrReuse() {
  m_bReusedConnection = false;
  if (!CanReuseTCP() && !OpenOnHttp2() && !AdoptPooled()) {
    StartConnect();
    return;
  }
  // A listener gets the connected notification here too, so a reused connection looks the same to
  // it as a new one.
  m_bReusedConnection = true;
  if (m_cNotifyMask & HTTPNOTIFY_CONNECTED)
    PostNotify<qd_task_call_CQDHttpClientNotifyOnConnected>("NotifyOnConnected", m_dwSerialOnTask);
  SendRequest();
}

// Sends a head written by the caller. It goes straight to a new connection and tries neither the
// kept socket nor the pool.
void CQDHttpClient::PostRequest(const char* host, unsigned short port, const qd::strutf8& head,
                                const qd::strutf8& body, unsigned int serial) {
  if (!BeginOnTask(serial)) return;
  m_pRpDataWriter = new HttpResponseDataWriter(GetId());
  if (body.size() != 0) {
    m_pDataReader = new CDataReader(GetId());
    m_pDataReader->SetBuffer(body.size(), body.c_str());
  }
  RequestInfo& r = m_oRequestInfo;
  r.firstHost = host;
  r.hosts.push_back(r.firstHost);
  r.port = port;
  r.credHost = r.firstHost;
  r.credPort = port;
  r.callerHead = true;
  m_strRqHead.assign(head.c_str(), head.size());
  // With callerHead set, SendRequest skips BuildRqHead and so PlanRange; the facts about the range
  // have to be read from the caller's text here.
  r.callerRange = r.rangeAsked = CallerRangeStart(m_strRqHead, r.rangeStart);
  StartConnect();
}

// ---- the request state ----

void CQDHttpClient::ResetRequest() {
  m_oRequestInfo = RequestInfo();
  ResetResponse();
  m_ullNextProgress = 0;
  delete m_pDataReader;
  m_pDataReader = nullptr;
  delete m_pRpDataWriter;
  m_pRpDataWriter = nullptr;
  delete m_pConnector;
  m_pConnector = nullptr;
  delete m_pChunkScratch;
  m_pChunkScratch = nullptr;
  m_strRqHead.clear();
  m_bHadUsedProxy = false;
}

// Clears only what belongs to one answer. Retries and redirects call it on its own, because the
// request's facts, the writer with its bytes and the body source must outlast them.
void CQDHttpClient::ResetResponse() {
  m_strResponseHead.clear();
  m_dwStatusCode = 0;
  m_eBodyEnd = eHttpBodyByClose;
  m_ullBodyEnd = 0;
  m_ullTotal = 0;
  m_bWithChunkTrailer = false;
  m_dwInterimHeads = 0;
  m_dwInterimBytes = 0;
  m_pCodingDecoder.reset();
  m_bKeepAfter = false;
  m_dwRecvLen = 0;
  delete m_pChunker;
  m_pChunker = nullptr;
  delete m_pClosingReader;
  m_pClosingReader = nullptr;
  m_bClosingQueued = false;
  m_bAnswerBytes = false;
  m_dwHeadSent = 0;
}

void CQDHttpClient::DropState() {
  SetTimerTask(nullptr);
  m_ullRecvTimerDue = 0;
  m_ullStopAt = 0;
  m_ullStopTimerDue = 0;
  // Parked before m_ePhase is set to idle below: ParkSocket looks at the phase and drops a socket
  // that still has a request on it.
  ParkSocket();
  ResetRequest();
  free(m_pRecvBuf);
  m_pRecvBuf = nullptr;
  m_ePhase = eHttpPhaseIdle;
}

// ---- completion ----

void CQDHttpClient::NotifyComplete(unsigned int code) {
  DropStream();
  if (m_pRpDataWriter) {
    m_pRpDataWriter->Flush();
    m_pRpDataWriter->CloseFile();
    if (m_pRpDataWriter->IsFileMode()) {
      // Kept after failures as well, so that the next request for the same file and URL can resume
      // with the validators of this answer.
      m_strLastFile = m_pRpDataWriter->GetFileName().c_str();
      m_strLastUrl = m_oRequestInfo.startUrl;
      m_strLastEtag = m_oRequestInfo.etag;
      m_strLastModified = m_oRequestInfo.lastModified;
    }
  }
  ClearHeaders();
  ClearFormData();
  unsigned long long delay = kStopAfterSuccessMs;
  if (code != HTTPCLIENT_OK && code != HTTPCLIENT_NOT_MODIFIED) {
    // After a failure the connection may still hold part of the old answer, so it is not kept
    // whatever m_bKeepAfter says.
    DropSocket();
    qdsyslog(1, kTag, __LINE__, "Id[%llu] $$$$$$$$$$$$$$$$$$$$$$ Fail NotifyComplete nError[%d]",
             GetId(), code);
    delay = kStopAfterFailureMs;
  } else {
    if (m_bWithChunkTrailer && m_pChunker && m_pChunker->GetTrailerLen() > 2) {
      // The trailer fields join the head, where they can be looked up like the other fields.
      qd::strutf8 trailer(m_pChunker->GetTrailerBuf(), m_pChunker->GetTrailerLen());
      trailer = qd::strutf8(qd::strutf16(trailer));
      m_strResponseHead.append(trailer);
      qdsyslog(3, kTag, __LINE__, "Id[%llu] strTrailer[%s]", GetId(),
               MaskSecrets(std::string_view(trailer.c_str(), trailer.size())).c_str());
    }
    if (!m_bKeepAfter) DropSocket();
    qdsyslog(4, kTag, __LINE__,
             "Id[%llu] Success NotifyComplete nRetCode[%d] Connection bClose[%d]", GetId(), code,
             0);
  }
  // The receive timer may stay set: with no request it does nothing.
  m_ePhase = eHttpPhaseIdle;
  KillTimer(kDeadlineTimer);
  KillTimer(kSpeedTimer);
  m_dwSpanMs = 0;
  // From here the client stops itself after the delay, unless BeginOnTask clears m_ullStopAt
  // first.
  ArmStopTimer(delay);
  {
    std::lock_guard<std::mutex> lock(m_runLock);
    m_bActive = false;
  }
  PostNotify<qd_task_call_CQDHttpClientNotifyOnDownloadComplete>("NotifyOnDownloadComplete", code,
                                                                 m_dwSerialOnTask);
}

// ---- timers ----

void CQDHttpClient::ArmStopTimer(unsigned long long delay_ms) {
  unsigned long long due = qd_gettickcount() + delay_ms;
  m_ullStopAt = due;
  // The timer is set only when it would fire too late; firing too early it
  // sets itself again for the rest.
  if (m_ullStopTimerDue != 0 && m_ullStopTimerDue <= due) return;
  m_ullStopTimerDue = due;
  SetTimer(static_cast<unsigned int>(delay_ms), kStopTimer, 1);
}

void CQDHttpClient::ArmRecvTimer() {
  m_ullLastActivity = qd_gettickcount();
  if (m_nRecvTimeout <= 0) return;
  // A timer still set (from an earlier request) serves when it fires in
  // time: it sets itself again for the rest when bytes moved meanwhile.
  unsigned long long due = m_ullLastActivity + static_cast<unsigned long long>(m_nRecvTimeout);
  if (m_ullRecvTimerDue != 0 && m_ullRecvTimerDue <= due) return;
  m_ullRecvTimerDue = due;
  SetTimer(static_cast<unsigned int>(m_nRecvTimeout), kRecvTimer, 1);
}

// Called once per request, from BeginOnTask, so the deadline spans all retries and redirects. Each
// setting is read once into a local, so the test and the timer use the same value.
void CQDHttpClient::ArmRequestLimits() {
  KillTimer(kDeadlineTimer);
  KillTimer(kSpeedTimer);
  m_ullBytesMoved = 0;
  m_ullSpanStartBytes = 0;
  unsigned int deadline = m_dwDeadlineMs;
  if (deadline) SetTimer(deadline, kDeadlineTimer, 1);
  unsigned int limit = m_dwSpeedLimit;
  unsigned int span = m_dwSpeedSpanMs;
  m_dwSpanMs = limit && span ? span : 0;
  if (!m_dwSpanMs) return;
  // The least number of bytes per span: 1000 bytes per second over 5000 ms gives 5000. The product
  // is taken in 64 bits, since 2000000 times 5000 would not fit into 32.
  m_ullSpanBytes = static_cast<unsigned long long>(limit) * span / 1000;
  // Set without the 1 that the other timers get: this one keeps firing, and OnLimitTimer relies on
  // that when the speed holds.
  SetTimer(span, kSpeedTimer);
}

// Must run once per span, because each call starts the next one. With 5000 bytes required, a count
// that went from 12000 to 16000 moved 4000 and fails. Bytes sent count too.
bool CQDHttpClient::SpeedHolds() {
  unsigned long long moved = m_ullBytesMoved - m_ullSpanStartBytes;
  m_ullSpanStartBytes = m_ullBytesMoved;
  if (moved >= m_ullSpanBytes) return true;
  qdsyslog(2, kTag, __LINE__,
           "Id[%llu] [%llu] bytes moved in [%u] ms: below the speed limit of [%u] bytes per "
           "second",
           GetId(), moved, m_dwSpanMs, static_cast<unsigned int>(m_dwSpeedLimit));
  return false;
}

void CQDHttpClient::OnLimitTimer(unsigned int id) {
  if (m_ePhase == eHttpPhaseIdle || (id == kSpeedTimer && !m_dwSpanMs)) {
    KillTimer(id);  // set for a request that ended
    return;
  }
  if (id == kDeadlineTimer) {
    qdsyslog(2, kTag, __LINE__, "Id[%llu] the request passed its deadline of [%u] ms", GetId(),
             static_cast<unsigned int>(m_dwDeadlineMs));
  } else if (SpeedHolds()) {
    return;
  }
  // A missed deadline or too low a speed ends the request for good, whereas a receive time-out
  // leads to a retry.
  NotifyComplete(HTTPCLIENT_TIMED_OUT);
}

void CQDHttpClient::OnTimer(unsigned int id) {
  if (id == kDeadlineTimer || id == kSpeedTimer) {
    OnLimitTimer(id);
  } else if (id == kRecvTimer) {
    // The timer has fired and is no longer pending; left set, this value would keep ArmRecvTimer
    // from setting a new one.
    m_ullRecvTimerDue = 0;
    // Connecting has a time-out of its own, passed to the connector in StartConnectEx.
    if (m_ePhase == eHttpPhaseIdle || m_ePhase == eHttpPhaseConnecting) return;
    unsigned long long idle = qd_gettickcount() - m_ullLastActivity;
    unsigned long long limit =
        m_nRecvTimeout > 0 ? static_cast<unsigned long long>(m_nRecvTimeout) : 0;
    if (idle < limit) {
      // Bytes moved since the timer was set: wait for the rest of the time.
      m_ullRecvTimerDue = m_ullLastActivity + limit;
      SetTimer(static_cast<unsigned int>(limit - idle), kRecvTimer, 1);
      return;
    }
    qdsyslog(2, kTag, __LINE__, "Id[%llu] Data Receive Time Out [%u]s!", GetId(),
             static_cast<unsigned int>(m_nRecvTimeout));
    // A time-out never ends a body as complete: the request is retried (a
    // download goes on from the bytes it holds).
    Retry();
  } else if (id == kStopTimer) {
    m_ullStopTimerDue = 0;
    if (m_ullStopAt == 0) return;  // a request started since
    unsigned long long now = qd_gettickcount();
    if (now < m_ullStopAt) {
      // Set for an earlier stop that a later completion moved on.
      ArmStopTimer(m_ullStopAt - now);
      return;
    }
    qdsyslog(4, kTag, __LINE__, "Id[%llu] Timer of stop task timeout[%u]", GetId(), kStopTimer);
    m_ullStopAt = 0;
    Stop(0);
  } else {
    qdsyslog(2, kTag, __LINE__, "Id[%llu] Timer[%u] Out, but NOT be processed!", GetId(), id);
  }
}

}  // namespace av
}  // namespace halvik
