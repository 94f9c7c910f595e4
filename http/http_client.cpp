// CQDHttpClient: construction, settings, the request operations, the run and
// stop state, completion and the notifications. The wire side (connecting,
// sending, receiving, retries and redirects) is in http_client_wire.cpp.
#include "http/http_client.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <new>
#include <utility>

#include "http/http_response_head.h"
#include "http/http_url.h"
#include "http/tls_context.h"
#include "quendal/clock.h"
#include "quendal/encoding.h"
#include "quendal/file.h"
#include "quendal/http_info_parser.h"
#include "quendal/log.h"
#include "quendal/numbers.h"
#include "quendal/thread.h"

namespace halvik {
namespace av {

namespace {

const char kTag[] = "qdhttp";

// How many clients run on each caller's IO task.
std::mutex g_sharedLock;
std::map<const CQDTaskBase*, int> g_sharedClients;

std::string Utf8(const qd::strutf16& s) {
  qd::strutf8 u(s);
  // The length is passed along, so a text with a zero character inside keeps its full size.
  return std::string(u.c_str(), u.size());
}

// The texts of a form go in GBK in GBK mode, else in UTF-8.
std::string FormText(const qd::strutf16& s, bool gbk) {
  // An empty text skips the GBK converter. A text the converter rejects goes out in UTF-8 instead
  // of failing the form, so one form may hold both encodings.
  if (!gbk || s.size() == 0) return Utf8(s);
  qd::strutf8 g;
  if (!qdutf162gbk(s.c_str(), s.size(), g)) return Utf8(s);
  return std::string(g.c_str(), g.size());
}

// A request to one of `hosts`: its path, and its port (80 when empty).
void SetHosts(HttpRequestParam* p, const qd::strutf16& path, const qd::strutf16& port,
              const qdstl::list<qd::strutf8>& hosts) {
  p->m_strUrl = qd::strutf8(path);
  p->m_strPort = qd::strutf8(port);
  // The default matters beyond the port number: Request takes the host list only when m_strPort is
  // not empty, and otherwise cracks m_strUrl as a full URL. Leaving the port empty here would make
  // it treat a bare path as a URL.
  if (p->m_strPort.size() == 0) p->m_strPort = "80";
  p->m_lstHosts = hosts;
}

// A conditional request, when a time is given.
void SetIfModifiedSince(HttpRequestParam* p, const SYSTEMTIME* since) {
  // The time is copied into the parameter, so the caller's SYSTEMTIME need not outlive the call.
  if (!since) return;
  p->m_bHasIfModifiedSince = true;
  p->m_tIfModifiedSince = *since;
}

}  // namespace

CQDHttpClient::CQDHttpClient(CQDTaskBase* notify_task, CQDTaskIO* io_task)
    : CQDTimer(1, nullptr),
      m_pSink(nullptr),
      m_pSinkSafe(nullptr),
      m_nConnectTimeout(5000),
      m_nRecvTimeout(60000),
      m_nRetryLimit(3),
      m_bUseProxy(false),
      m_wBindPort(0),
      m_ullId(0),
      m_bGBKMode(false),
      m_bUseCookie(false),
      m_bResume(false),
      m_bSyncRedirect(false),
      m_cNotifyMask(8),
      m_ullUserData(0),
      m_pUserObject(nullptr),
      m_nUserParam(-1),
      m_ePhase(eHttpPhaseIdle),
      m_pRecvBuf(nullptr),
      m_dwRecvLen(0),
      m_dwStatusCode(0),
      m_eBodyEnd(eHttpBodyByClose),
      m_ullBodyEnd(0),
      m_ullTotal(0),
      m_bWithChunkTrailer(false),
      m_bKeepAfter(false),
      m_pDataReader(nullptr),
      m_pClosingReader(nullptr),
      m_pRpDataWriter(nullptr),
      m_pChunker(nullptr),
      m_pConnector(nullptr),
      m_ullNextProgress(0),
      m_bReusedConnection(false),
      m_bAnswerBytes(false),
      m_dwHeadSent(0),
      m_bClosingQueued(false),
      m_bHadUsedProxy(false),
      m_ullLastActivity(0),
      m_ullRecvTimerDue(0),
      m_ullStopAt(0),
      m_ullStopTimerDue(0),
      m_dwSerialOnTask(0),
      m_pSocket(nullptr),
      m_bSockTls(false),
      m_pTlsContext(nullptr),
      m_hSocket(-1),
      m_bRunning(false),
      m_pIOTask(io_task),
      m_bOwnTask(io_task == nullptr),
      m_dwSerial(0),
      m_nQueued(0),
      m_bActive(false),
      m_bStopping(false),
      m_pNotifyTask(notify_task),
      m_pHolder(new CScopeHolder<CQDHttpClient>(this)) {
  if (m_pNotifyTask) m_pNotifyTask->AddRef();
  if (m_pIOTask) {
    m_pIOTask->AddRef();
    std::lock_guard<std::mutex> lock(g_sharedLock);
    ++g_sharedClients[m_pIOTask];
  }
  m_oH2Sink.owner = this;
}

CQDHttpClient::~CQDHttpClient() {
  // No timer handler runs once this returns; then the task goes.
  m_pReal->DetachOwner();
  if (!m_bOwnTask) {
    // The last client on a shared task takes the task's HTTP/2 connections
    // with it: nothing else would end them before the task stops.
    std::lock_guard<std::mutex> lock(g_sharedLock);
    auto it = g_sharedClients.find(m_pIOTask);
    if (it != g_sharedClients.end() && --it->second == 0) {
      g_sharedClients.erase(it);
      m_bLastOnTask = true;
    }
  }
  CQDHttpClient::Stop(1);
  m_bRunning = false;
  m_oHeaders.Clear();
  if (m_pNotifyTask) m_pNotifyTask->Release();
  if (m_pSinkSafe) m_pSinkSafe->Release();
  if (m_pUserObject) m_pUserObject->Release();
  if (m_pTlsContext) m_pTlsContext->Release();
  if (m_pIOTask) m_pIOTask->Release();  // a task the client does not own
  m_pHolder->Clear();
  m_pHolder->Release();
}

// ---- settings ----

void CQDHttpClient::SetSink(IHttpClientSink* sink) {
  // This sink is a plain pointer without a reference, unlike the one of SetSinkSafe. Its owner has
  // to keep it alive, or set null here, for as long as notifications can arrive.
  m_pSink = sink;
}

// A null or empty path clears the setting. For other paths only existence is tested: whatever stat
// reports, the result is ENOENT and the old setting stays. The content of the file is not looked
// at here.
int CQDHttpClient::SetExtraCA(const char* path) {
  struct stat st;
  if (path && *path && stat(path, &st) != 0) return ENOENT;
  std::lock_guard<std::mutex> lock(m_infoLock);
  m_strExtraCA = path ? path : "";
  return 0;
}

// The values are stored as given. A receive time of zero or less becomes a limit of 0 in OnTimer,
// which means that the first firing of the receive timer already counts as a time-out.
void CQDHttpClient::SetTimeOut(int connect_ms, int receive_ms, int retries) {
  m_nConnectTimeout = connect_ms;
  m_nRecvTimeout = receive_ms;
  m_nRetryLimit = retries;
}

void CQDHttpClient::SetUseProxy(unsigned char use) {
  m_bUseProxy = use != 0;
}

void CQDHttpClient::SetIpAndPort2Bind(const qd::strutf8& ip, unsigned short port) {
  m_strBindIP = ip;
  m_wBindPort = port;
}

void CQDHttpClient::GetIpAndPort2Bind(qd::strutf8& ip, unsigned short& port) {
  ip = m_strBindIP;
  port = m_wBindPort;
}

void CQDHttpClient::SetId(unsigned long long id) {
  m_ullId = id;
}

unsigned long long CQDHttpClient::GetId() {
  return m_ullId;
}

void CQDHttpClient::SetGBKMode(unsigned char gbk) {
  m_bGBKMode = gbk != 0;
}

void CQDHttpClient::SetUseCookie(unsigned char use) {
  m_bUseCookie = use != 0;
}

// This is the setting for the whole client. Request combines it with the flag of the single
// download, and either one is enough to keep the bytes a file already holds.
unsigned char CQDHttpClient::SetResume(unsigned char resume) {
  m_bResume = resume != 0;
  return m_bResume ? 1 : 0;
}

void CQDHttpClient::SetSyncRedirect(unsigned char sync) {
  m_bSyncRedirect = sync != 0;
}

void CQDHttpClient::SetNotifyMask(unsigned char mask) {
  // The mask decides whether notifications such as connecting and connected are posted. The
  // completion is posted whatever the mask says, because m_bRunning is cleared by it.
  m_cNotifyMask = mask;
}

unsigned char CQDHttpClient::SetUserData(unsigned long long data) {
  m_ullUserData = data;
  return 1;
}

unsigned char CQDHttpClient::SetUserObject(CRefCount* object) {
  // The new object gains its reference before the old one loses its own. Setting the same object
  // again therefore cannot drop the count to zero in between.
  if (object) object->AddRef();
  if (m_pUserObject) m_pUserObject->Release();
  m_pUserObject = object;
  return 1;
}

unsigned char CQDHttpClient::GetUserData(unsigned long long& data) {
  data = m_ullUserData;
  return 1;
}

// The caller receives a reference of its own and has to release it. With no object set the result
// is 0 and the output pointer is left untouched.
unsigned char CQDHttpClient::GetUserObject(CRefCount** object) {
  if (!object || !m_pUserObject) return 0;
  m_pUserObject->AddRef();
  *object = m_pUserObject;
  return 1;
}

unsigned char CQDHttpClient::SetUserParam(int param) {
  m_nUserParam = param;
  return 1;
}

int CQDHttpClient::GetUserParam() {
  return m_nUserParam;
}

void CQDHttpClient::SetSinkSafe(IHttpClientSinkSafe* sink) {
  // Same order as in SetUserObject: AddRef first, so that setting the current sink again does not
  // destroy it. Null just removes the sink.
  if (sink) sink->AddRef();
  if (m_pSinkSafe) m_pSinkSafe->Release();
  m_pSinkSafe = sink;
}

// ---- headers and forms ----

unsigned char CQDHttpClient::AddHeader(const qd::strutf16& name, unsigned int value) {
  qd::strutf8 text;
  text.format("%u", value);
  return AddHeader(name, qd::strutf16(text));
}

unsigned char CQDHttpClient::AddHeader(const qd::strutf16& name, const qd::strutf16& value) {
  return m_oHeaders.Add(name, value) ? 1 : 0;
}

unsigned char CQDHttpClient::AddRawHeader(const qd::strutf16& line) {
  return m_oHeaders.AddRaw(line) ? 1 : 0;
}

void CQDHttpClient::ClearHeaders() {
  m_oHeaders.Clear();
}

// Name and value are converted at this call, so SetGBKMode has to come before it; a later change
// leaves the fields already added as they are. The fields serve one request, since NotifyComplete
// clears them along with the headers.
void CQDHttpClient::AddFormData(const qd::strutf16& name, const qd::strutf16& value) {
  m_oForm.AddField(FormText(name, m_bGBKMode), FormText(value, m_bGBKMode));
}

void CQDHttpClient::ClearFormData() {
  m_oForm.Clear();
}

// ---- request operations ----

unsigned char CQDHttpClient::IsRunning() {
  return m_bRunning ? 1 : 0;
}

CQDHttpClient::eBegin CQDHttpClient::TryBeginRequest(unsigned int& serial, CQDTaskIO*& task) {
  std::unique_lock<std::mutex> lock(m_runLock);
  if (m_bRunning) return eBegin::kRunning;
  m_stopped.wait(lock, [this] { return !m_bStopping; });
  if (!m_bOwnTask && !m_pIOTask->IsStarted()) return eBegin::kTaskStopped;
  if (!m_pIOTask || !m_pIOTask->IsStarted()) {
    if (m_pIOTask) m_pIOTask->Release();
    m_pIOTask = new (std::nothrow) CQDTaskIO("HttpClient", 50, ethread_priority_normal);
    if (!m_pIOTask) return eBegin::kNoTask;
    m_pIOTask->Start();
  }
  m_bRunning = true;
  serial = ++m_dwSerial;
  ++m_nQueued;
  task = m_pIOTask;
  task->AddRef();
  return eBegin::kBegun;
}

void CQDHttpClient::PostToTask(CQDTaskIO* task, qd_task_call_base* record) {
  qd_task_call_push(
      task, m_pHolder, this,
      CScopeMethod::Bind<CQDHttpClient, tagCallTaskArg>(&CQDHttpClient::qd_task_call_dispatch),
      record);
  task->Release();
}

unsigned char CQDHttpClient::StartRequest(HttpRequestParam& param, const char* running_log) {
  unsigned int serial = 0;
  CQDTaskIO* task = nullptr;
  switch (TryBeginRequest(serial, task)) {
    case eBegin::kRunning:
      qdsyslog(1, kTag, __LINE__, running_log, static_cast<unsigned long long>(m_ullId), 1,
               param.m_strUrl.c_str());
      return 0;
    case eBegin::kNoTask:
      qdsyslog(1, kTag, __LINE__, "Id[%llu] the IO task could not be made for [%s]",
               static_cast<unsigned long long>(m_ullId), param.m_strUrl.c_str());
      return 0;
    case eBegin::kTaskStopped:
      qdsyslog(1, kTag, __LINE__, "Id[%llu] the IO task does not run: [%s] refused",
               static_cast<unsigned long long>(m_ullId), param.m_strUrl.c_str());
      return 0;
    case eBegin::kBegun:
      break;
  }
  PostToTask(task, new qd_task_call_CQDHttpClientRequest("Request", this, param, serial));
  return 1;
}

// A result of 0 means the request was refused and no completion will follow. A result of 1 means
// only that it was queued: a bad address or a file that cannot be opened is found later, in
// Request, and reported through OnDownloadComplete. The other operations that return a result work
// the same way.
unsigned char CQDHttpClient::Download(const qd::strutf16& path, const qd::strutf16& port,
                                      const qdstl::list<qd::strutf8>& hosts,
                                      const qd::strutf16& file, const SYSTEMTIME* if_modified_since,
                                      unsigned char resume) {
  if (hosts.empty()) {
    qdsyslog(2, kTag, __LINE__, "Id[%llu] Download:strHost is empty", GetId());
    return 0;
  }
  if (file.size() == 0) {
    qdsyslog(2, kTag, __LINE__, "Id[%llu] Download:strFileName is empty", GetId());
    return 0;
  }
  HttpRequestParam p;
  SetHosts(&p, path, port, hosts);
  p.m_strResponseFile = qd::strutf8(file);
  SetIfModifiedSince(&p, if_modified_since);
  p.m_bResume = resume != 0;
  return StartRequest(p, "Id[%llu] Download is Running%.0d%.0s");
}

unsigned char CQDHttpClient::Download(const qd::strutf16& url, const qd::strutf16& file,
                                      const SYSTEMTIME* if_modified_since, unsigned char resume) {
  return Download(qd::strutf8(url), qd::strutf8(file), if_modified_since, resume);
}

unsigned char CQDHttpClient::Download(const qd::strutf8& url, const qd::strutf8& file,
                                      const SYSTEMTIME* if_modified_since, unsigned char resume) {
  if (url.size() == 0 || file.size() == 0) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Error Download,Param Error", GetId());
    return 0;
  }
  HttpRequestParam p;
  p.m_strUrl = url;
  p.m_strResponseFile = file;
  SetIfModifiedSince(&p, if_modified_since);
  p.m_bResume = resume != 0;
  return StartRequest(p, "Id[%llu] Error Download,m_bRunning[%d] [%s]");
}

unsigned char CQDHttpClient::Download(const qd::strutf16& url,
                                      const SYSTEMTIME* if_modified_since) {
  if (url.size() == 0) return 0;
  // No response file is named, so Request opens none on the writer; the answer is then read with
  // GetDownloadedBuffer.
  HttpRequestParam p;
  p.m_strUrl = qd::strutf8(url);
  SetIfModifiedSince(&p, if_modified_since);
  return StartRequest(p, "Id[%llu] Error Download,m_bRunning[%d] [%s]");
}

unsigned char CQDHttpClient::HttpRequestToBuffer(const qd::strutf16& path, const qd::strutf16& port,
                                                 const qdstl::list<qd::strutf8>& hosts, int method,
                                                 const char* body, unsigned int len) {
  if (hosts.empty()) {
    qdsyslog(2, kTag, __LINE__, "Id[%llu]  HttpRequestToBuffer:strHost is empty", GetId());
    return 0;
  }
  if (method != HTTPMETHOD_GET && method != HTTPMETHOD_POST) {
    qdsyslog(2, kTag, __LINE__,
             "Id[%llu]  HttpRequestToBuffer:nMethod[%d] should be HTTPMETHOD_GET[%d] or "
             "HTTPMETHOD_POST[%d]",
             GetId(), method, HTTPMETHOD_GET, HTTPMETHOD_POST);
    return 0;
  }
  HttpRequestParam p;
  SetHosts(&p, path, port, hosts);
  p.m_nMethod = method;
  // The bytes go into the parameter now because Request runs later on the IO task, when the
  // caller's buffer may be gone. A body is accepted with GET as well as with POST.
  if (body && len) p.m_body.assign(reinterpret_cast<const unsigned char*>(body), len);
  return StartRequest(
      p, "Id[%llu]  HttpRequestToBuffer:Error HttpRequestToBuffer, m_bRunning[%d]%.0s");
}

unsigned char CQDHttpClient::HttpRequestToBuffer(const qd::strutf16& url, int method,
                                                 const char* body, unsigned int len) {
  if (url.size() == 0 || (method != HTTPMETHOD_GET && method != HTTPMETHOD_POST)) return 0;
  HttpRequestParam p;
  p.m_strUrl = qd::strutf8(url);
  p.m_nMethod = method;
  if (body && len) p.m_body.assign(reinterpret_cast<const unsigned char*>(body), len);
  return StartRequest(p, "Id[%llu] Error HttpRequestToBuffer,m_bRunning[%d] [%s]");
}

unsigned char CQDHttpClient::Upload(const qd::strutf16& url, const char* data, unsigned int len) {
  return Upload(qd::strutf8(url), data, len);
}

unsigned char CQDHttpClient::Upload(const qd::strutf8& url, const char* data, unsigned int len) {
  // An upload needs at least one byte of data, whereas HttpRequestToBuffer also accepts a POST
  // without a body.
  if (url.size() == 0 || len == 0 || !data) return 0;
  HttpRequestParam p;
  p.m_strUrl = url;
  p.m_nMethod = HTTPMETHOD_POST;
  p.m_body.assign(reinterpret_cast<const unsigned char*>(data), len);
  return StartRequest(p, "Id[%llu] Error Upload,m_bRunning[%d] [%s]");
}

unsigned char CQDHttpClient::Upload(const qd::strutf16& url, const qd::strutf16& file) {
  return Upload(url, file, 0);
}

unsigned char CQDHttpClient::Upload(const qd::strutf16& url, const qd::strutf16& file,
                                    unsigned long long offset) {
  if (url.size() == 0) return 0;
  HttpRequestParam p;
  p.m_strUrl = qd::strutf8(url);
  p.m_nMethod = HTTPMETHOD_POST;
  // The file is not opened here. An empty name gives a POST without a body; a file that cannot be
  // read ends the request with HTTPCLIENT_BAD_URL once the task runs it.
  p.m_strUploadFile = qd::strutf8(file);
  p.m_qwUploadOffset = offset;
  return StartRequest(p, "Id[%llu] Error Upload,m_bRunning[%d] [%s]");
}

// Does the checks common to both form uploads and fills in the address, the method and the
// multipart mark. has_content tells whether the caller passed data or a path; without it the form
// needs at least one field of its own.
bool CQDHttpClient::BeginForm(const qd::strutf16& url, bool has_content, HttpRequestParam& p) {
  if (url.size() == 0) return false;
  // Tested before m_oForm is touched, so that a form call made during a request adds no boundary
  // or file part to the shared form. TryBeginRequest tests again under the lock, and that answer
  // decides.
  if (m_bRunning) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Error UploadFormData,m_bRunning[%d] [%s]", GetId(), 1,
             qd::strutf8(url).c_str());
    return false;
  }
  if (m_oForm.Empty() && !has_content) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Error strFormDatas IsEmpty", GetId());
    return false;
  }
  p.m_strUrl = qd::strutf8(url);
  p.m_nMethod = HTTPMETHOD_POST;
  p.m_bMultipart = true;
  m_oForm.EnsureBoundary();
  return true;
}

// Describes the file part in the form; the bytes travel separately, in m_body or m_strUploadFile.
// Only the name that GetPureFileName takes from the path is announced, so the local directory is
// not sent. Without a file name the form gets a null pointer instead of an empty name.
void CQDHttpClient::AddFilePart(const char16_t* field_name, const char16_t* file_name) {
  std::string announced;
  if (file_name && *file_name) {
    qd::strutf16 pure;
    CHttpInfoParser::GetPureFileName(qd::strutf16(file_name), pure);
    announced = FormText(pure, m_bGBKMode);
  }
  m_oForm.AddFilePart(FormText(qd::strutf16(field_name), m_bGBKMode),
                      file_name && *file_name ? &announced : nullptr);
}

unsigned char CQDHttpClient::UploadFormData(const qd::strutf16& url, const char16_t* field_name,
                                            const char* data, unsigned int len,
                                            const char16_t* file_name) {
  HttpRequestParam p;
  if (!BeginForm(url, data != nullptr, p)) return 0;
  // Data that is empty or has no field name still passes BeginForm. No file part is added then,
  // and the request carries only the fields from AddFormData.
  if (data && len && field_name && *field_name) {
    p.m_body.assign(reinterpret_cast<const unsigned char*>(data), len);
    AddFilePart(field_name, file_name);
  }
  return StartRequest(p, "Id[%llu] Error UploadFormData,m_bRunning[%d] [%s]");
}

unsigned char CQDHttpClient::UploadFormData(const qd::strutf16& url, const char16_t* field_name,
                                            const char16_t* path) {
  HttpRequestParam p;
  if (!BeginForm(url, path != nullptr, p)) return 0;
  if (field_name && *field_name && path && *path) {
    // The same path serves twice: as the file to read, and as the source of the announced name.
    p.m_strUploadFile = qd::strutf8(path);
    AddFilePart(field_name, path);
  }
  return StartRequest(p, "Id[%llu] Error UploadFormData,m_bRunning[%d] [%s]");
}

void CQDHttpClient::Post(const char* host, unsigned short port, const qd::strutf8& head,
                         const qd::strutf8& body) {
  if (!host || head.size() == 0) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Error Post, %s", GetId(),
             host ? "the request head is empty" : "the host is null");
    return;
  }
  unsigned int serial = 0;
  CQDTaskIO* task = nullptr;
  switch (TryBeginRequest(serial, task)) {
    case eBegin::kRunning:
      qdsyslog(1, kTag, __LINE__, "Id[%llu] Error Post,m_bRunning[%d]", GetId(), 1);
      return;
    case eBegin::kNoTask:
    case eBegin::kTaskStopped:
      qdsyslog(1, kTag, __LINE__,
               "Id[%llu] Error Post, the IO task could not be made or does not run", GetId());
      return;
    case eBegin::kBegun:
      break;
  }
  PostToTask(task, new qd_task_call_CQDHttpClientPostRequest("Post", this, host, port, head, body,
                                                             serial));
}

// ---- run state ----

void CQDHttpClient::EnsureTask() {
  if (!m_bOwnTask) return;  // the caller's task runs as the caller runs it
  std::unique_lock<std::mutex> lock(m_runLock);
  m_stopped.wait(lock, [this] { return !m_bStopping; });
  if (m_pIOTask && m_pIOTask->IsStarted()) return;
  if (m_pIOTask) m_pIOTask->Release();
  m_pIOTask = new (std::nothrow) CQDTaskIO("HttpClient", 50, ethread_priority_normal);
  if (m_pIOTask) m_pIOTask->Start();
}

void CQDHttpClient::Stop(unsigned char force) {
  std::unique_lock<std::mutex> lock(m_runLock);
  if (!force && (m_nQueued > 0 || m_bActive)) return;
  CQDTaskIO* task = m_pIOTask;
  m_pIOTask = nullptr;
  if (force) {
    ++m_dwSerial;  // records still queued for the dropped request do nothing
    m_nQueued = 0;
    m_bActive = false;
  }
  if (!m_bOwnTask) {
    // The caller's task goes on; only this client's part of it ends.
    m_pIOTask = task;
    lock.unlock();
    DropOnTask();
    return;
  }
  if (!task) return;
  if (task->GetThreadId() == qdthread_selfid()) {
    // On the task itself the loop ends after this pass; the state goes now,
    // under the lock, so that a request arriving meanwhile finds it clean.
    task->Stop();
    DropState();
    CHttp2Conn::CloseAll(task);
  } else {
    // From another thread: wait for the task's thread to end, then drop the
    // state; a new request waits for that.
    m_bStopping = true;
    lock.unlock();
    task->Stop();
    DropState();
    CHttp2Conn::CloseAll(task);
    lock.lock();
    m_bStopping = false;
    m_stopped.notify_all();
  }
  lock.unlock();
  task->Release();
}

class CQDHttpClient::CDropTicket : public CRefCountSafe {
 public:
  void Done() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bDone = true;
    m_done.notify_all();
  }
  // True once Done ran; false after wait_ms without it.
  bool WaitFor(int wait_ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_done.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return m_bDone; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_done;
  bool m_bDone = false;
};

int CQDHttpClient::DropOnTaskCall(CDropTicket* ticket) {
  DropState();
  if (m_bLastOnTask) CHttp2Conn::CloseAll(m_pIOTask);
  ticket->Done();
  return 0;
}

void CQDHttpClient::DropOnTask() {
  CQDTaskIO* task = m_pIOTask;
  if (task->GetThreadId() == qdthread_selfid() || !task->IsStarted()) {
    DropState();
    if (m_bLastOnTask) CHttp2Conn::CloseAll(task);
    return;
  }
  CDropTicket* ticket = new CDropTicket();
  bool posted = CQDTaskBase::PushTask(
                    task, CScopeCall::Make<CQDHttpClient, CDropTicket>(
                              m_pHolder, this, &CQDHttpClient::DropOnTaskCall, ticket)) != 0;
  // A task stopped meanwhile drops the call unrun; its thread is then gone.
  while (posted && !ticket->WaitFor(20)) posted = task->IsStarted();
  if (!posted) {
    DropState();
    if (m_bLastOnTask) CHttp2Conn::CloseAll(task);
  }
  ticket->Release();
}

void CQDHttpClient::Cancel() {
  Stop(1);
  m_bRunning = false;
}

}  // namespace av
}  // namespace halvik
