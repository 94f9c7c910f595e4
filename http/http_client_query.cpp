// CQDHttpClient: the notifications on the notify task, and the queries a
// caller makes of the last response.
#include <errno.h>

#include <new>

#include "http/http_client.h"
#include "http/http_disposition.h"
#include "http/http_response_head.h"
#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {

// Two halves of the client meet here: the notifications that carry a request's events to the sink,
// and the queries that read what the last response left in the members. A notification comes with
// the serial of its run and reaches the sink only while that serial is current. The header queries
// go through QueryHead, which searches the stored response head. The C functions at the end create
// clients and pass settings to one client or to state shared by the process.
const char kTag[] = "qdhttp";

}  // namespace

// ---- notifications ----

bool CQDHttpClient::IsCurrentSerial(unsigned int serial) {
  // The lock covers the comparison only and is released on return, so CallSink runs without this
  // hold on m_runLock.
  std::lock_guard<std::mutex> lock(m_runLock);
  return serial == m_dwSerial;
}

void CQDHttpClient::NotifyOnConnecting(const qd::strutf16& host, unsigned int serial) {
  if (!IsCurrentSerial(serial)) return;
  qdsyslog(3, kTag, __LINE__, "Id[%llu] notify OnConnecting", GetId());
  CallSink([this, &host](auto* s) { s->OnConnecting(this, host); });
}

void CQDHttpClient::NotifyOnConnected(unsigned int serial) {
  if (!IsCurrentSerial(serial)) return;
  qdsyslog(3, kTag, __LINE__, "Id[%llu] notify NotifyOnConnected", GetId());
  CallSink([this](auto* s) { s->OnConnected(this); });
}

// TakeHead saturates both byte counts to 32 bits before posting, while OnProgress carries them in
// 64 bits. A total of 0 can mean that the length is unknown, as for a chunked 200.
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

// Only logs: the sink gets no call for a reconnect. The id comes as an argument, not from GetId().
void CQDHttpClient::NotifyOnReConnect(unsigned long long id, unsigned int serial) {
  if (!IsCurrentSerial(serial)) return;
  qdsyslog(3, kTag, __LINE__, "Id[%llu] notify OnReConnect", id);
}

void CQDHttpClient::NotifyOnDownloadComplete(unsigned int code, unsigned int serial) {
  // The check has to come before the state is cleared, or a late completion of an earlier run
  // would mark the current one as finished.
  if (!IsCurrentSerial(serial)) return;
  m_bRunning = false;
  m_ullId = 0;
  qdsyslog(4, kTag, __LINE__, "Id[%llu]  notify OnDownloadComplete dwCode[%u]", GetId(), code);
  CallSink([this, code](auto* s) { s->OnDownloadComplete(this, code); });
}

// ---- queries ----

std::string CQDHttpClient::QueryHead(const char* name, bool trim, bool& found) const {
  std::string value;
  // An empty head counts as not found, without a search. TakeHead empties it after an interim
  // answer such as 100, so a field can be absent until the final head arrives.
  found = m_strResponseHead.size() != 0 &&
          FindField(std::string_view(m_strResponseHead.c_str(), m_strResponseHead.size()), name,
                    value, trim);
  return value;
}

// Returns 1 even when no head is stored; the caller has to look at the text itself.
unsigned char CQDHttpClient::GetResponseHead(qd::strutf16& head) {
  head = m_strResponseHead;
  return 1;
}

unsigned char CQDHttpClient::QueryInfo(const qd::strutf8& name, qd::strutf8& value,
                                       unsigned char trim) {
  bool found = false;
  std::string v = QueryHead(name.c_str(), trim != 0, found);
  if (!found) return 0;
  // Appends to what the caller passed in: "a" with a field value of "b" becomes "ab". When the
  // field is missing, value stays untouched.
  value.append(v.data(), static_cast<uint32_t>(v.size()));
  return 1;
}

unsigned char CQDHttpClient::QueryInfo(const qd::strutf16& name, unsigned int& value) {
  value = 0;
  bool found = false;
  std::string v = QueryHead(qd::strutf8(name).c_str(), true, found);
  if (!found) return 0;
  uint64_t n = 0;
  // A number above 32 bits is clamped, so 5000000000 gives 4294967295. Text that does not parse
  // leaves 0 but still returns 1, because the result tells whether the field is present, not
  // whether it is numeric.
  if (ParseDecimal64(v, n)) value = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(n);
  return 1;
}

unsigned char CQDHttpClient::QueryInfo(const qd::strutf16& name, qd::strutf16& value,
                                       unsigned char trim) {
  // Starts from the caller's text, so that the append in the UTF-8 overload also holds here.
  qd::strutf8 v(value);
  unsigned char r = QueryInfo(qd::strutf8(name), v, trim);
  value = v;
  return r;
}

// Reads 0 after an interim answer, since TakeHead resets the code while it waits for the final
// one.
unsigned int CQDHttpClient::GetStatusCode() {
  return m_dwStatusCode;
}

// io works both ways: it comes in as the name of the header field to read and goes out as the file
// name. Without a usable name in that field the URL supplies one, so the result is 1 on each path.
unsigned char CQDHttpClient::GetResponseFileName(qd::strutf16& io) {
  bool found = false;
  std::string disposition = QueryHead(qd::strutf8(io).c_str(), true, found);
  if (found) {
    qdsyslog(3, kTag, __LINE__, "Id[%llu] GetResponseFileName strDisposition=[%s]", GetId(),
             disposition.c_str());
    std::string name;
    switch (DispositionFileName(disposition, name)) {
      case eDispositionNameOk:
        qdsyslog(3, kTag, __LINE__, "Id[%llu] GetResponseFileName [%s]", GetId(), name.c_str());
        io = qd::strutf16(name.c_str(), static_cast<uint32_t>(name.size()));
        return 1;
      case eDispositionNameUnsafe:
        qdsyslog(2, kTag, __LINE__,
                 "Id[%llu] GetResponseFileName: the offered name could leave its folder; the "
                 "URL names the file",
                 GetId());
        break;
      case eDispositionNameNone:
        break;
    }
  }
  const qd::strutf8& url = m_oRequestInfo.url;
  int q = url.find("?");
  // Cuts at the first question mark but keeps the path: "a/b.zip?x=1" gives "a/b.zip", not
  // "b.zip".
  qd::strutf8 result = q < 0 ? url : url.substr(0, static_cast<uint32_t>(q));
  qdsyslog(3, kTag, __LINE__, "Id[%llu] GetResponseFileName [%s] URL[%s]", GetId(), result.c_str(),
           url.c_str());
  io = result;
  return 1;
}

unsigned char CQDHttpClient::GetDownloadedBuffer(char** data, unsigned int* len) {
  if (!m_pRpDataWriter) {
    qdsyslog(1, kTag, __LINE__, "GetDownloadedBuffer m_pRpDataWriter is NULL");
    return 0;
  }
  // An empty buffer is reported as 0 and leaves the outputs unset. On success the caller gets the
  // writer's own pointer, not a copy, and must not free it.
  if (!data || !len || !m_pRpDataWriter->GetMemBuffer() || m_pRpDataWriter->GetMemLength() == 0)
    return 0;
  *data = const_cast<char*>(m_pRpDataWriter->GetMemBuffer());
  *len = m_pRpDataWriter->GetMemLength();
  return 1;
}

unsigned char CQDHttpClient::GetDownloadFileName(qd::strutf16& name) {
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
  // The peer's address is given only for a direct, open connection, because behind a proxy the
  // peer is the proxy. Otherwise the requested host and port stand in, and ip may then be a host
  // name.
  if (!m_bUseProxy && m_hSocket != -1 && m_strPeerIP.size() != 0) {
    ip = m_strPeerIP;
    port = m_wPeerPort;
  } else {
    ip = m_strFirstHost;
    port = m_wRequestPort;
  }
}

int CQDHttpClient::GetSocket() {
  return m_hSocket;
}

}  // namespace av
}  // namespace halvik

halvik::av::IHttpClient* qd_create_httpclient(halvik::av::CQDTaskBase* notify_task) {
  return new (std::nothrow) halvik::av::CQDHttpClient(notify_task);
}

halvik::av::IHttpClient* qd_create_httpclient_on(halvik::av::CQDTaskBase* notify_task,
                                                 halvik::av::CQDTaskIO* io_task) {
  if (!io_task) {
    errno = EINVAL;
    return nullptr;
  }
  return new (std::nothrow) halvik::av::CQDHttpClient(notify_task, io_task);
}

int qd_httpclient_set_ca(halvik::av::IHttpClient* client, const char* path) {
  // The cast gives null for a null client as well as for another implementation of the interface;
  // both end as EINVAL.
  auto* ours = dynamic_cast<halvik::av::CQDHttpClient*>(client);
  int r = ours ? ours->SetExtraCA(path) : EINVAL;
  if (r != 0) errno = r;
  return r;
}

namespace {

// The client behind `client` when qd_create_httpclient made it; else null
// with errno EINVAL.
halvik::av::CQDHttpClient* Ours(halvik::av::IHttpClient* client) {
  auto* ours = dynamic_cast<halvik::av::CQDHttpClient*>(client);
  if (!ours) errno = EINVAL;
  return ours;
}

}  // namespace

int qd_httpclient_set_proxy_fallback(halvik::av::IHttpClient* client, int allow) {
  halvik::av::CQDHttpClient* ours = Ours(client);
  if (!ours) return EINVAL;
  ours->SetProxyFallback(allow != 0);
  return 0;
}

int qd_httpclient_set_deadline(halvik::av::IHttpClient* client, unsigned int total_ms) {
  halvik::av::CQDHttpClient* ours = Ours(client);
  if (!ours) return EINVAL;
  ours->SetDeadline(total_ms);
  return 0;
}

int qd_httpclient_set_speed_limit(halvik::av::IHttpClient* client, unsigned int bytes_per_second,
                                  unsigned int span_ms) {
  halvik::av::CQDHttpClient* ours = Ours(client);
  if (!ours) return EINVAL;
  ours->SetSpeedLimit(bytes_per_second, span_ms);
  return 0;
}

// Takes no client: the limits go to the one pool that Instance() returns, so they are not settings
// of a single client.
int qd_httpclient_set_pool_limits(unsigned int per_host, unsigned int total) {
  halvik::av::CHttpPool::Instance().SetLimits(per_host, total);
  return 0;
}

int qd_httpclient_set_pool_idle_timeout(unsigned int idle_ms) {
  halvik::av::CHttpPool::Instance().SetIdleTimeout(idle_ms);
  return 0;
}

int qd_httpclient_set_http2(int on) {
  halvik::av::SetHttp2Enabled(on != 0);
  return 0;
}
