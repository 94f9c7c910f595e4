// One download through the library's HTTP client, for quendal get: the
// client's settings, a sink that records what happened, and the messages
// that explain a failed download.
#ifndef QUENDAL_TOOLS_QUENDAL_HTTP_FETCH_H
#define QUENDAL_TOOLS_QUENDAL_HTTP_FETCH_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "credentials.h"
#include "name_lookup.h"
#include "url.h"

namespace halvik {
namespace av {
class CQDTaskBase;
class IHttpClient;
}  // namespace av
}  // namespace halvik

namespace quendal_tool {

// The client's own bounds, taken when a request sets none: the time to
// connect, the time without data, the attempts for one download, and the
// redirects it follows at most.
const int kClientConnectMs = 5000;
const int kClientReceiveMs = 60000;
const int kClientAttempts = 3;
const int kClientRedirects = 5;

enum class ProxyKind { kNone, kHttp, kSocks5 };

struct ProxySetting {
  ProxyKind kind = ProxyKind::kNone;
  std::string host;
  unsigned short port = 0;
  Credentials credentials;
};

struct FetchRequest {
  std::string url;
  std::string file;       // the response file
  std::string fileShown;  // its name in messages
  bool streams = false;   // the file is the destination itself (a pipe, a device)
  bool resume = false;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  int connectMs = kClientConnectMs;
  int receiveMs = kClientReceiveMs;
  int attempts = kClientAttempts;
  int maxRedirects = kClientRedirects;
  ProxySetting proxy;
  unsigned int deadlineMs = 0;   // the whole download, 0: none
  unsigned int speedLimit = 0;   // bytes a second at least ...
  unsigned int speedSpanMs = 0;  // ... over this span, 0: none
  std::string ca;                // an extra CA file or folder, "" for none
  std::string caOption;          // the option that gave it
  LookupSetting lookup;          // -4, -6, --resolve, the lookup time-out (name_lookup.h)
};

// What the sink calls have told so far.
struct FetchState {
  enum Phase { kStarting, kConnecting, kConnected, kReceiving };
  Phase phase = kStarting;
  bool connected = false;          // a connection was made for the URL of the moment
  bool bodyStarted = false;        // a response head was accepted for it
  unsigned long long present = 0;  // bytes held when the last body began
  unsigned long long done = 0;     // bytes held after the last progress call
  unsigned long long total = 0;    // size of the whole resource, 0 unknown
  int64_t bodyStartMs = 0;         // monotonic time of the last body start
  int redirects = 0;
  bool redirectRefused = false;  // stopped by the redirect limit
  std::string url;               // the URL after the redirects so far
  std::string location;          // the Location of the last response, "" for none
  std::string offeredName;       // the file name of its Content-Disposition, "" for none
  int64_t startMs = 0;           // monotonic time of the start
  bool complete = false;
  unsigned int code = 0;    // the client's result code
  unsigned int status = 0;  // the last response's status code
  // The bytes of the response file are the resource's (a 200 or 206 body
  // began), not an error page.
  bool ResourceBytes() const { return bodyStarted && (status == 200 || status == 206); }
};

// Monotonic milliseconds.
int64_t NowMs();

class Fetch {
 public:
  // Sets up the client with the request's settings (the process-wide proxy
  // setting too; the lookup setting is ApplyLookupSetting's). Fails (exit code 1) when the client
  // cannot be made, bad usage (2) for a header the client refuses.
  explicit Fetch(const FetchRequest& request);
  // Finish(), then the notify task goes.
  ~Fetch();
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;

  // Starts the download; fails when the client does not start it.
  void Start();
  // Readable (an eventfd) once the download is complete.
  int WakeFd() const { return m_wake; }
  FetchState State() const;
  // Drops the running download; nothing more is reported.
  void Cancel();
  // Deletes the client, which closes the response file. Idempotent.
  void Finish();

 private:
  class Sink;
  FetchRequest m_request;
  mutable std::mutex m_mutex;
  FetchState m_state;
  int m_wake = -1;
  halvik::av::CQDTaskBase* m_notify = nullptr;
  halvik::av::IHttpClient* m_client = nullptr;
  std::unique_ptr<Sink> m_sink;
};

// True when the download ended with the whole resource: result code 0 with
// status 200 or 206, or a resumed file that was already complete (416).
bool Succeeded(const FetchState& s);

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_HTTP_FETCH_H
