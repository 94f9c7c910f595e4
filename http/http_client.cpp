// CQDHttpClient: construction, settings, the request operations, the run and
// stop state, completion and the notifications. The wire side (connecting,
// sending, receiving, retries and redirects) is in http_client_wire.cpp.
#include "http/http_client.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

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

namespace halvik {
namespace av {

namespace {

const char kTag[] = "qdhttp";

// Shared by the clients of the process. It is atomic because each client draws from it on its own
// IO task thread, in Request and PostRequest.
std::atomic<unsigned long long> g_ullNextId{0};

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

// Construction starts no thread: m_pIOTask stays null until TryBeginRequest or EnsureTask makes
// one. The notify task may be null; if given, it is held by a reference until the destructor. The
// holder made here goes along with the calls that StartRequest and Post queue, so it has to
// outlast the IO task.
CQDHttpClient::CQDHttpClient(CQDTaskBase* notify_task)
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
      m_bChunked(false),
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
      m_bBuildHead(true),
      m_bHadUsedProxy(false),
      m_ullLastActivity(0),
      m_bRecvTimerArmed(false),
      m_ullRecvTimerDue(0),
      m_ullStopAt(0),
      m_ullStopTimerDue(0),
      m_bCompleted(false),
      m_dwSerialOnTask(0),
      m_pSocket(nullptr),
      m_bSockTls(false),
      m_pTlsContext(nullptr),
      m_wsockPort(0),
      m_wPeerPort(0),
      m_wRequestPort(0),
      m_hSocket(-1),
      m_bRunning(false),
      m_pIOTask(nullptr),
      m_dwSerial(0),
      m_nQueued(0),
      m_bActive(false),
      m_bStopping(false),
      m_pNotifyTask(notify_task),
      m_pHolder(new CScopeHolder<CQDHttpClient>(this)) {
  if (m_pNotifyTask) m_pNotifyTask->AddRef();
}

CQDHttpClient::~CQDHttpClient() {
  // No timer handler runs once this returns; then the task goes.
  m_pReal->DetachOwner();
  // Waits for the IO thread to end when called from another thread, so the members released below
  // are no longer in use there. The qualified name keeps the call to this class's own Stop.
  CQDHttpClient::Stop(1);
  m_bRunning = false;
  m_oHeaders.Clear();
  if (m_pNotifyTask) m_pNotifyTask->Release();
  if (m_pSinkSafe) m_pSinkSafe->Release();
  if (m_pUserObject) m_pUserObject->Release();
  if (m_pTlsContext) m_pTlsContext->Release();
  // The holder goes last, after the task that was given calls with it has stopped.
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

// Claims the client for a new request and hands back its serial and the task to queue it on. It
// fails while a request is running. On success the caller has to queue a record that takes the
// serial: m_nQueued and m_bRunning are already set and would otherwise stay so. The caller also
// has to release the task.
bool CQDHttpClient::TryBeginRequest(unsigned int& serial, CQDTaskIO*& task) {
  std::unique_lock<std::mutex> lock(m_runLock);
  if (m_bRunning) return false;
  // A Stop from another thread lets go of m_runLock while it waits for the old task. The request
  // waits here until that old state has been dropped, so that DropState cannot wipe what the new
  // request sets up.
  m_stopped.wait(lock, [this] { return !m_bStopping; });
  // The task is kept between requests and made anew when the idle stop, a Cancel or its own end
  // has taken it away.
  if (!m_pIOTask || !m_pIOTask->IsStarted()) {
    if (m_pIOTask) m_pIOTask->Release();
    m_pIOTask = new (std::nothrow) CQDTaskIO("HttpClient", 50, ethread_priority_normal);
    if (!m_pIOTask) return false;
    m_pIOTask->Start();
  }
  m_bRunning = true;
  // Records and notifications carry this number. Example: a request gets serial 1, a forced Stop
  // raises m_dwSerial to 2, and TakeSerial(1) then turns the queued record away.
  serial = ++m_dwSerial;
  ++m_nQueued;
  task = m_pIOTask;
  // A second reference for the caller: a Stop on another thread may release the one of m_pIOTask
  // before the record is pushed.
  task->AddRef();
  return true;
}

// Queues the record that runs Request on the IO task. The running_log format is used when the
// client is busy and has to accept the id, an int and the URL in this order; a text that should
// not show the URL takes it with %.0s.
unsigned char CQDHttpClient::StartRequest(HttpRequestParam& param, const char* running_log) {
  unsigned int serial = 0;
  CQDTaskIO* task = nullptr;
  if (!TryBeginRequest(serial, task)) {
    qdsyslog(1, kTag, __LINE__, running_log, static_cast<unsigned long long>(m_ullId), 1,
             param.m_strUrl.c_str());
    return 0;
  }
  qd_task_call_push(
      task, m_pHolder, this,
      CScopeMethod::Bind<CQDHttpClient, tagCallTaskArg>(&CQDHttpClient::qd_task_call_dispatch),
      new qd_task_call_CQDHttpClientRequest("Request", this, param, serial));
  task->Release();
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

// Sends a head that the caller has written in full. There is no result: a refusal shows only in
// the log, while an accepted request ends with the usual completion.
void CQDHttpClient::Post(const char* host, unsigned short port, const qd::strutf8& head,
                         const qd::strutf8& body) {
  unsigned int serial = 0;
  CQDTaskIO* task = nullptr;
  // The arguments are tested before TryBeginRequest on purpose. Once that succeeds m_bRunning is
  // set, and leaving without a queued record would keep the client busy, with no completion to
  // free it.
  if (!host || head.size() == 0 || !TryBeginRequest(serial, task)) {
    qdsyslog(1, kTag, __LINE__, "Id[%llu] Error Post,m_bRunning[%d]", GetId(), m_bRunning ? 1 : 0);
    return;
  }
  qd_task_call_push(
      task, m_pHolder, this,
      CScopeMethod::Bind<CQDHttpClient, tagCallTaskArg>(&CQDHttpClient::qd_task_call_dispatch),
      new qd_task_call_CQDHttpClientPostRequest("Post", this, host, port, head, body, serial));
  task->Release();
}

// ---- run state ----

void CQDHttpClient::EnsureTask() {
  std::unique_lock<std::mutex> lock(m_runLock);
  m_stopped.wait(lock, [this] { return !m_bStopping; });
  if (m_pIOTask && m_pIOTask->IsStarted()) return;
  if (m_pIOTask) m_pIOTask->Release();
  m_pIOTask = new (std::nothrow) CQDTaskIO("HttpClient", 50, ethread_priority_normal);
  if (m_pIOTask) m_pIOTask->Start();
}

// Ends the IO task and drops the state that belongs to it. Without force this is the idle stop,
// which gives way to any queued or active request. With force the current request is abandoned and
// no completion is posted for it. m_bRunning is left as it is, so Cancel and the destructor clear
// it themselves.
void CQDHttpClient::Stop(unsigned char force) {
  std::unique_lock<std::mutex> lock(m_runLock);
  // Covers a request that arrives just as the stop timer fires: TryBeginRequest has already raised
  // m_nQueued, so the task is kept for it.
  if (!force && (m_nQueued > 0 || m_bActive)) return;
  CQDTaskIO* task = m_pIOTask;
  // The pointer leaves the member under the lock, and its reference now belongs to this call. A
  // second Stop finds null and returns at the test below, so the task is released once.
  m_pIOTask = nullptr;
  if (force) {
    ++m_dwSerial;  // records still queued for the dropped request do nothing
    m_nQueued = 0;
    m_bActive = false;
  }
  if (!task) return;
  // A thread cannot wait for its own end, so a Stop made on the task, for example by the stop
  // timer, has to take the other path.
  if (task->GetThreadId() == qdthread_selfid()) {
    // On the task itself the loop ends after this pass; the state goes now,
    // under the lock, so that a request arriving meanwhile finds it clean.
    task->Stop();
    DropState();
  } else {
    // From another thread: wait for the task's thread to end, then drop the
    // state; a new request waits for that.
    m_bStopping = true;
    // The lock has to be open during the wait: the task's thread takes it in TakeSerial,
    // NotifyComplete and IsCurrentSerial, and would otherwise never get to its end.
    lock.unlock();
    task->Stop();
    DropState();
    lock.lock();
    m_bStopping = false;
    // Wakes the callers waiting in TryBeginRequest and EnsureTask; they continue once the lock is
    // free.
    m_stopped.notify_all();
  }
  lock.unlock();
  task->Release();
}

// Runs on the task itself or after its thread has ended, so nothing else on that thread is using
// these members. The results of the last request go too: afterwards GetDownloadedBuffer returns 0,
// the response head is empty and the status code is 0.
void CQDHttpClient::DropState() {
  SetTimerTask(nullptr);
  m_bRecvTimerArmed = false;
  m_ullStopAt = 0;
  m_ullStopTimerDue = 0;
  DropSocket();
  ResetRequest();
  // The buffer is released with free, so it has to come from malloc or its relatives, not from
  // new.
  free(m_pRecvBuf);
  m_pRecvBuf = nullptr;
  m_ePhase = eHttpPhaseIdle;
}

// Abandons the request without a completion. Stop(1) has raised the serial, so notifications
// already posted for the old request are discarded by IsCurrentSerial. Since none of them will
// clear m_bRunning, it is cleared here.
void CQDHttpClient::Cancel() {
  Stop(1);
  m_bRunning = false;
  m_bCompleted = false;
}

// Turns a queued record into the active request. The count goes down for a cancelled record as
// well. Lowering m_nQueued and setting m_bActive happen under one lock, so Stop(0) cannot see a
// moment in which the request is neither queued nor active.
bool CQDHttpClient::TakeSerial(unsigned int serial) {
  std::lock_guard<std::mutex> lock(m_runLock);
  --m_nQueued;
  if (serial != m_dwSerial) return false;
  m_bActive = true;
  return true;
}

// A client may get a new task after a stop, and its timers have to move there. On the same task
// nothing happens, so timers still pending are kept. After a move both marks are cleared, or the
// client would count on timers that are gone.
void CQDHttpClient::BindTimerToTask() {
  CQDTaskBase* task = CQDTaskBase::GetCurrentTask();
  if (task == GetTimerTask()) return;
  SetTimerTask(task);  // kills every timer
  m_bRecvTimerArmed = false;
  m_ullStopTimerDue = 0;
}

// m_ullStopAt is the wanted time and m_ullStopTimerDue the time of the timer actually set, 0 for
// none. Example: a failure at tick 0 sets the timer for 2000. A success at 1000 moves the wanted
// time to 121000 but leaves the timer alone. It fires at 2000, and OnTimer sets it again for the
// remaining 119000 ms.
void CQDHttpClient::ArmStopTimer(unsigned long long delay_ms) {
  unsigned long long due = qd_gettickcount() + delay_ms;
  m_ullStopAt = due;
  // The timer is set only when it would fire too late; firing too early it
  // sets itself again for the rest.
  if (m_ullStopTimerDue != 0 && m_ullStopTimerDue <= due) return;
  m_ullStopTimerDue = due;
  SetTimer(static_cast<unsigned int>(delay_ms), kStopTimer, 1);
}

// Clears everything a single request owns. The socket is left open so that CanReuseTCP can still
// choose it for the next request. Headers and form fields stay as well, because the caller added
// them before the request was queued.
void CQDHttpClient::ResetRequest() {
  m_oRequestInfo = RequestInfo();
  ResetResponse();
  m_ullNextProgress = 0;
  m_bCompleted = false;
  delete m_pDataReader;
  m_pDataReader = nullptr;
  delete m_pRpDataWriter;
  m_pRpDataWriter = nullptr;
  delete m_pConnector;
  m_pConnector = nullptr;
  m_strRqHead.clear();
  m_bBuildHead = true;
  m_bHadUsedProxy = false;
}

// Clears one answer and nothing of the request: the address, the body source, the writer with its
// bytes and the request head remain.
void CQDHttpClient::ResetResponse() {
  m_strResponseHead.clear();
  m_dwStatusCode = 0;
  m_eBodyEnd = eHttpBodyByClose;
  m_ullBodyEnd = 0;
  m_ullTotal = 0;
  m_bChunked = false;
  m_bWithChunkTrailer = false;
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

// ---- the start of a request on the IO task ----

void CQDHttpClient::Request(const HttpRequestParam& param, unsigned int serial) {
  if (!TakeSerial(serial)) return;  // cancelled meanwhile
  // Kept apart from m_dwSerial, which a Stop or a later request may raise at any time.
  // Notifications are stamped with this copy so that they can be recognised as outdated.
  m_dwSerialOnTask = serial;
  BindTimerToTask();
  // An id from SetId holds for one request, because NotifyOnDownloadComplete sets it back to 0.
  // With 0 a number is drawn from the shared counter.
  if (m_ullId == 0) m_ullId = g_ullNextId.fetch_add(1);
  m_ullStopAt = 0;  // no stop while a request runs
  qdsyslog(4, kTag, __LINE__, "Id[%llu] Request [%s]....", GetId(), param.m_strUrl.c_str());
  ResetRequest();
  RequestInfo& r = m_oRequestInfo;
  r.multipart = param.m_bMultipart;

  // The address.
  if (param.m_strPort.size() != 0) {
    CrackedUrl probe;
    qd::strutf8 path = param.m_strUrl.size() ? param.m_strUrl : qd::strutf8("/");
    qd::strutf8 url("http://localhost:");
    url.append(param.m_strPort);
    url.append(path[0] == '/' ? "" : "/");
    url.append(path);
    if (param.m_lstHosts.empty()) {
      qdsyslog(2, kTag, __LINE__, "CQDHttpClient::CrackUrl:lstHosts is NULL");
    }
    if (param.m_lstHosts.empty() || CrackUrl(url, probe) != eCrackUrlOk) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] Error CrackUrl [%s] Fail", GetId(),
               param.m_strUrl.c_str());
      NotifyComplete(HTTPCLIENT_BAD_URL);
      return;
    }
    r.firstHost = param.m_lstHosts.front();
    r.hosts = param.m_lstHosts;
    r.port = probe.port;
    r.path = probe.path;
    r.url = "http://";
    r.url.append(r.firstHost);
    r.url.append(":");
    r.url.append(param.m_strPort);
    r.url.append(r.path);
  } else {
    CrackedUrl cracked;
    qdsyslog(3, kTag, __LINE__, "Id[%llu] CrackUrl [%s]", GetId(), param.m_strUrl.c_str());
    if (CrackUrl(param.m_strUrl, cracked) != eCrackUrlOk) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] Error CrackUrl [%s] Fail", GetId(),
               param.m_strUrl.c_str());
      NotifyComplete(HTTPCLIENT_BAD_URL);
      return;
    }
    r.url = param.m_strUrl;
    r.firstHost = cracked.host;
    r.hosts.push_back(cracked.host);
    r.port = cracked.port;
    r.path = cracked.path;
    r.tls = cracked.tls;
  }
  r.credHost = r.firstHost;
  r.credPort = r.port;
  r.credTls = r.tls;

  // The response data writer.
  m_pRpDataWriter = new HttpResponseDataWriter(GetId());
  if (param.m_strResponseFile.size() != 0) {
    if (!m_pRpDataWriter->OpenFile(param.m_strResponseFile.c_str())) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] Error DataWriter open file fail", GetId());
      NotifyComplete(HTTPCLIENT_WRITE_FAILED);
      return;
    }
    // Without a resume flag the old content has to go before new bytes are written. Example: a
    // file of 500 bytes is cut to 0 when both flags are off and keeps its 500 when either is set.
    // If the cut fails the request ends, since the new answer would mix with the old bytes.
    if (!m_bResume && !param.m_bResume && m_pRpDataWriter->GetLength() > 0 &&
        !m_pRpDataWriter->SetLength0()) {
      qdsyslog(1, kTag, __LINE__, "Id[%llu] Error DataWriter SetLength0 fail", GetId());
      NotifyComplete(HTTPCLIENT_WRITE_FAILED);
      return;
    }
  }
  if (param.m_bHasIfModifiedSince)
    r.ifModifiedSince = IfModifiedSinceLine(param.m_tIfModifiedSince);
  // Whatever is not POST is sent as GET.
  r.method = param.m_nMethod == HTTPMETHOD_POST ? "POST" : "GET";

  // The body source.
  if (param.m_strUploadFile.size() != 0) {
    m_pDataReader = new CDataReader(GetId());
    if (!m_pDataReader->SetFileName(param.m_strUploadFile.c_str())) {
      // Only the log text depends on this test. An empty file and one that cannot be opened both
      // end with HTTPCLIENT_BAD_URL.
      if (qd::io::CFile::IsExisted(param.m_strUploadFile.c_str()) &&
          qdio_fsize(param.m_strUploadFile.c_str()) == 0)
        qdsyslog(1, kTag, __LINE__, "Id[%llu] Error DataReader Length = 0", GetId());
      else
        qdsyslog(1, kTag, __LINE__, "Id[%llu] Error DataReader File Open fail", GetId());
      NotifyComplete(HTTPCLIENT_BAD_URL);
      return;
    }
    // Moves the reader past the bytes before the offset, so that sending starts there.
    if (param.m_qwUploadOffset) m_pDataReader->Consume(param.m_qwUploadOffset);
  } else if (param.m_body.size() != 0) {
    m_pDataReader = new CDataReader(GetId());
    m_pDataReader->SetBuffer(param.m_body.size(), param.m_body.tos8());
  }

  // Posted before the choice below, so a sink sees connecting and then connected even when an open
  // connection is reused.
  if (m_cNotifyMask & HTTPNOTIFY_CONNECTING)
    PostNotify<qd_task_call_CQDHttpClientNotifyOnConnecting>("NotifyOnConnecting",
                                                             qd::strutf16(r.firstHost), serial);
  m_bReusedConnection = false;
  // On reuse no connecting step runs, so the connected notification is posted here and the request
  // is sent at once.
  if (CanReuseTCP()) {
    m_bReusedConnection = true;
    if (m_cNotifyMask & HTTPNOTIFY_CONNECTED)
      PostNotify<qd_task_call_CQDHttpClientNotifyOnConnected>("NotifyOnConnected", serial);
    SendRequest();
  } else {
    StartConnect();
  }
}

// The counterpart of Request for a finished head. No URL is cracked and no response file is
// opened, so the answer is collected by a plain writer. An open connection is not reused:
// StartConnect is called in every case.
void CQDHttpClient::PostRequest(const char* host, unsigned short port, const qd::strutf8& head,
                                const qd::strutf8& body, unsigned int serial) {
  if (!TakeSerial(serial)) return;
  m_dwSerialOnTask = serial;
  BindTimerToTask();
  if (m_ullId == 0) m_ullId = g_ullNextId.fetch_add(1);
  m_ullStopAt = 0;
  ResetRequest();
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
  r.method = "GET";
  m_strRqHead.assign(head.c_str(), head.size());
  // Keeps the caller's head in m_strRqHead. This comes after ResetRequest, which would set the
  // flag back to true.
  m_bBuildHead = false;
  m_bReusedConnection = false;
  StartConnect();
}

// ---- completion ----

void CQDHttpClient::NotifyComplete(unsigned int code) {
  if (m_pRpDataWriter) {
    m_pRpDataWriter->Flush();
    m_pRpDataWriter->CloseFile();
  }
  ClearHeaders();
  ClearFormData();
  unsigned int delay = 120000;
  // "Not modified" counts as success: the connection may stay open and the task waits 120 seconds
  // for a next request. Any other code drops the connection and leaves the task 2 seconds.
  if (code != HTTPCLIENT_OK && code != HTTPCLIENT_NOT_MODIFIED) {
    DropSocket();
    qdsyslog(1, kTag, __LINE__, "Id[%llu] $$$$$$$$$$$$$$$$$$$$$$ Fail NotifyComplete nError[%d]",
             GetId(), code);
    delay = 2000;
  } else {
    // A chunked body without trailer fields still ends in an empty line of 2 bytes, CR and LF, so
    // only a longer trailer holds fields. They are appended to the response head, where QueryInfo
    // finds them like ordinary ones.
    if (m_bWithChunkTrailer && m_pChunker && m_pChunker->GetTrailerLen() > 2) {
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
  m_bCompleted = true;
  // The receive timer may stay set: with no request it does nothing.
  m_ePhase = eHttpPhaseIdle;
  ArmStopTimer(delay);
  {
    std::lock_guard<std::mutex> lock(m_runLock);
    // From here on Stop(0) may end the task. While the flag was set it would have returned without
    // doing anything.
    m_bActive = false;
  }
  // m_bRunning stays set until this notification is handled, so a request tried before then is
  // still refused.
  PostNotify<qd_task_call_CQDHttpClientNotifyOnDownloadComplete>("NotifyOnDownloadComplete", code,
                                                                 m_dwSerialOnTask);
}

void CQDHttpClient::OnTimer(unsigned int id) {
  if (id == kRecvTimer) {
    m_bRecvTimerArmed = false;
    // The receive limit does not apply while there is no request or while connecting.
    if (m_ePhase == eHttpPhaseIdle || m_ePhase == eHttpPhaseConnecting) return;
    unsigned long long idle = qd_gettickcount() - m_ullLastActivity;
    unsigned long long limit =
        m_nRecvTimeout > 0 ? static_cast<unsigned long long>(m_nRecvTimeout) : 0;
    // Traffic does not reset the timer; it only moves m_ullLastActivity. Example: with a limit of
    // 60000 and the last bytes at tick 50000, a firing at 60000 finds 10000 ms of silence and sets
    // the timer for the remaining 50000, due at 110000.
    if (idle < limit) {
      // Bytes moved since the timer was set: wait for the rest of the time.
      m_bRecvTimerArmed = true;
      m_ullRecvTimerDue = m_ullLastActivity + limit;
      SetTimer(static_cast<unsigned int>(limit - idle), kRecvTimer, 1);
      return;
    }
    qdsyslog(2, kTag, __LINE__, "Id[%llu] Data Receive Time Out [%u]s!", GetId(),
             static_cast<unsigned int>(m_nRecvTimeout));
    // A time-out never ends a body as complete: the request is retried (a
    // download goes on from the bytes it holds).
    PostNotify<qd_task_call_CQDHttpClientNotifyOnReConnect>("NotifyOnReConnect", GetId(),
                                                            m_dwSerialOnTask);
    RetryConnectEx(false);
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
    // Not forced, so a request queued in the meantime keeps the task alive.
    Stop(0);
  } else {
    qdsyslog(2, kTag, __LINE__, "Id[%llu] Timer[%u] Out, but NOT be processed!", GetId(), id);
  }
}

// ---- notifications ----

bool CQDHttpClient::IsCurrentSerial(unsigned int serial) {
  std::lock_guard<std::mutex> lock(m_runLock);
  return serial == m_dwSerial;
}

void CQDHttpClient::NotifyOnConnecting(const qd::strutf16& host, unsigned int serial) {
  if (!IsCurrentSerial(serial)) return;
  qdsyslog(3, kTag, __LINE__, "Id[%llu] notify OnConnecting", GetId());
  // The generic lambda lets CallSink use one body for both sink types.
  CallSink([this, &host](auto* s) { s->OnConnecting(this, host); });
}

void CQDHttpClient::NotifyOnConnected(unsigned int serial) {
  if (!IsCurrentSerial(serial)) return;
  qdsyslog(3, kTag, __LINE__, "Id[%llu] notify NotifyOnConnected", GetId());
  CallSink([this](auto* s) { s->OnConnected(this); });
}

void CQDHttpClient::NotifyOnDownloadStart(unsigned int present, unsigned int total,
                                          unsigned int serial) {
  if (!IsCurrentSerial(serial)) return;
  qdsyslog(3, kTag, __LINE__, "Id[%llu] notify OnDownloadStart", GetId());
  CallSink([this, present, total](auto* s) { s->OnDownloadStart(this, present, total); });
}

void CQDHttpClient::NotifyOnProgress(unsigned long long done, unsigned long long total,
                                     unsigned int speed, unsigned long long delta,
                                     unsigned int serial) {
  if (!IsCurrentSerial(serial)) return;
  CallSink([=](auto* s) { s->OnProgress(this, done, total, speed, delta); });
}

void CQDHttpClient::NotifyOnRedirected(const qd::strutf16& url, unsigned int serial) {
  if (!IsCurrentSerial(serial)) return;
  qd::strutf16 copy(url);
  CallSink([this, &copy](auto* s) { s->OnRedirected(this, copy); });
}

// Only writes a log line; the sinks are not told about a reconnect.
void CQDHttpClient::NotifyOnReConnect(unsigned long long id, unsigned int serial) {
  if (!IsCurrentSerial(serial)) return;
  qdsyslog(3, kTag, __LINE__, "Id[%llu] notify OnReConnect", id);
}

void CQDHttpClient::NotifyOnDownloadComplete(unsigned int code, unsigned int serial) {
  if (!IsCurrentSerial(serial)) return;
  // Cleared before the sink is called, so that the sink can start the next request from within
  // OnDownloadComplete.
  m_bRunning = false;
  m_ullId = 0;
  qdsyslog(4, kTag, __LINE__, "Id[%llu]  notify OnDownloadComplete dwCode[%u]", GetId(), code);
  CallSink([this, code](auto* s) { s->OnDownloadComplete(this, code); });
}

// ---- queries ----

std::string CQDHttpClient::QueryHead(const char* name, bool trim, bool& found) const {
  std::string value;
  found = m_strResponseHead.size() != 0 &&
          FindField(std::string_view(m_strResponseHead.c_str(), m_strResponseHead.size()), name,
                    value, trim);
  return value;
}

unsigned char CQDHttpClient::GetResponseHead(qd::strutf16& head) {
  head = m_strResponseHead;
  return 1;
}

// The field is appended to what value already holds: "a" and a field "b" give "ab". Pass an empty
// string to get the field alone. When the field is missing value stays unchanged.
unsigned char CQDHttpClient::QueryInfo(const qd::strutf8& name, qd::strutf8& value,
                                       unsigned char trim) {
  bool found = false;
  std::string v = QueryHead(name.c_str(), trim != 0, found);
  if (!found) return 0;
  value.append(v.data(), static_cast<uint32_t>(v.size()));
  return 1;
}

unsigned char CQDHttpClient::QueryInfo(const qd::strutf16& name, unsigned int& value) {
  value = 0;
  bool found = false;
  std::string v = QueryHead(qd::strutf8(name).c_str(), true, found);
  if (!found) return 0;
  uint64_t n = 0;
  // The result is 1 whenever the field exists; text that is not a decimal number leaves value at
  // 0. Numbers beyond 32 bits are capped, so 5000000000 becomes 4294967295 instead of wrapping
  // round.
  if (ParseDecimal64(v, n)) value = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(n);
  return 1;
}

unsigned char CQDHttpClient::QueryInfo(const qd::strutf16& name, qd::strutf16& value,
                                       unsigned char trim) {
  // Starts from the present content so that appending works as in the UTF-8 overload.
  qd::strutf8 v(value);
  unsigned char r = QueryInfo(qd::strutf8(name), v, trim);
  value = v;
  return r;
}

unsigned int CQDHttpClient::GetStatusCode() {
  return m_dwStatusCode;
}

// The parameter works both ways: on entry it names the header field to search, on return it holds
// the file name. If the field offers no usable name, the request URL up to its query is returned,
// so the result is always 1.
unsigned char CQDHttpClient::GetResponseFileName(qd::strutf16& io) {
  bool found = false;
  std::string disposition = QueryHead(qd::strutf8(io).c_str(), true, found);
  if (found) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] GetResponseFileName strDisposition=[%s]", GetId(),
             disposition.c_str());
    size_t at = disposition.find("filename=");
    if (at != std::string::npos && disposition.size() - (at + 9) > 2) {
      // The name is taken to be quoted and to end the field. Example: in attachment;
      // filename="a.txt" the match is at 12 and the size is 28, so 7 characters follow the equals
      // sign. Reading 5 from position 22 leaves out both quotes and gives a.txt.
      std::string name = disposition.substr(at + 10, disposition.size() - (at + 9) - 2);
      qdsyslog(3, kTag, __LINE__, "Id[%llu] GetResponseFileName [%s]", GetId(), name.c_str());
      io = qd::strutf16(name.c_str(), static_cast<uint32_t>(name.size()));
      return 1;
    }
  }
  const qd::strutf8& url = m_oRequestInfo.url;
  int q = url.find("?");
  qd::strutf8 result = q < 0 ? url : url.substr(0, static_cast<uint32_t>(q));
  qdsyslog(3, kTag, __LINE__, "Id[%llu] GetResponseFileName [%s] URL[%s]", GetId(), result.c_str(),
           url.c_str());
  io = result;
  return 1;
}

// Hands out the writer's own memory, not a copy. The caller must not free it and has to copy what
// it needs: the next request, a Cancel or the idle stop deletes the writer. An empty answer gives
// 0.
unsigned char CQDHttpClient::GetDownloadedBuffer(char** data, unsigned int* len) {
  if (!m_pRpDataWriter) {
    qdsyslog(1, kTag, __LINE__, "GetDownloadedBuffer m_pRpDataWriter is NULL");
    return 0;
  }
  if (!data || !len || !m_pRpDataWriter->GetMemBuffer() || m_pRpDataWriter->GetMemLength() == 0)
    return 0;
  *data = const_cast<char*>(m_pRpDataWriter->GetMemBuffer());
  *len = m_pRpDataWriter->GetMemLength();
  return 1;
}

unsigned char CQDHttpClient::GetDownloadFileName(qd::strutf16& name) {
  // There is no writer before the first request has run or after the task's state has been
  // dropped.
  if (!m_pRpDataWriter) return 0;
  name = m_pRpDataWriter->GetFileName();
  return 1;
}

void CQDHttpClient::GetSockIPAndPort(qd::strutf8& ip, unsigned short& port) {
  std::lock_guard<std::mutex> lock(m_infoLock);
  ip = m_strsockIP;
  port = m_wsockPort;
}

void CQDHttpClient::GetServerIPAndPort(qd::strutf8& ip, unsigned short& port) {
  std::lock_guard<std::mutex> lock(m_infoLock);
  // The peer address is given only for an open, direct connection. Through a proxy the peer would
  // be the proxy itself, so the requested host and port are returned instead, as they are when no
  // socket is open.
  if (!m_bUseProxy && m_hSocket != -1 && m_strPeerIP.size() != 0) {
    ip = m_strPeerIP;
    port = m_wPeerPort;
  } else {
    ip = m_strFirstHost;
    port = m_wRequestPort;
  }
}

int CQDHttpClient::GetSocket() {
  // The handle still belongs to the client, and -1 means there is none.
  return m_hSocket;
}

}  // namespace av
}  // namespace halvik

halvik::av::IHttpClient* qd_create_httpclient(halvik::av::CQDTaskBase* notify_task) {
  // Gives null when there is no memory for the client object, so the caller has to test the
  // result.
  return new (std::nothrow) halvik::av::CQDHttpClient(notify_task);
}

int qd_httpclient_set_ca(halvik::av::IHttpClient* client, const char* path) {
  // Null, or another implementation of the interface, gives a null pointer here and the result
  // EINVAL. An error is both returned and put into errno; on success errno is not set here.
  auto* ours = dynamic_cast<halvik::av::CQDHttpClient*>(client);
  int r = ours ? ours->SetExtraCA(path) : EINVAL;
  if (r != 0) errno = r;
  return r;
}
