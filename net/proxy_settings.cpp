// The process-wide proxy setting.
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "net/proxy_settings_internal.h"

namespace halvik {
namespace av {

namespace {

// Heap copies handed out by QDGetGlobalProxyInfo as they are; freed when the
// library is unloaded. The lock keeps a setting and a socket factory that
// copies it on another thread from tearing each other's texts.
struct GlobalProxy {
  std::mutex lock;
  QDProxyType type = QDPROXY_TYPE_NONE;
  char* host = nullptr;
  unsigned short port = 0;
  char* user = nullptr;
  char* password = nullptr;

  GlobalProxy() = default;
  GlobalProxy(const GlobalProxy&) = delete;
  GlobalProxy& operator=(const GlobalProxy&) = delete;
  ~GlobalProxy() {
    free(host);
    free(user);
    free(password);
  }
};

GlobalProxy& Global() {
  static GlobalProxy global;
  return global;
}

// Replaces *slot by a copy of text unless text is null or empty. A copy that
// cannot be made keeps the old value. Returns the text that is no longer
// stored (to be freed), or null.
char* Replace(char** slot, const char* text) {
  if (!text || !*text) return nullptr;
  char* copy = strdup(text);
  if (!copy) return nullptr;
  char* old = *slot;
  *slot = copy;
  return old;
}

}  // namespace

void QDSetGlobalProxyInfo(QDProxyType type, const char* host, unsigned short port, const char* user,
                          const char* password) {
  GlobalProxy& g = Global();
  std::lock_guard<std::mutex> guard(g.lock);
  g.type = type;
  g.port = port;
  free(Replace(&g.host, host));
  free(Replace(&g.user, user));
  free(Replace(&g.password, password));
}

void QDGetGlobalProxyInfo(QDProxyType& type, char** host, unsigned short* port, char** user,
                          char** password) {
  GlobalProxy& g = Global();
  std::lock_guard<std::mutex> guard(g.lock);
  type = g.type;
  if (host) *host = g.host;
  if (port) *port = g.port;
  if (user) *user = g.user;
  if (password) *password = g.password;
}

namespace netinternal {

ProxySettings GlobalProxySettings() {
  GlobalProxy& g = Global();
  std::lock_guard<std::mutex> guard(g.lock);
  ProxySettings s;
  s.type = g.type;
  s.port = g.port;
  s.has_host = g.host != nullptr;
  s.has_user = g.user != nullptr;
  s.has_password = g.password != nullptr;
  if (g.host) s.host = g.host;
  if (g.user) s.user = g.user;
  if (g.password) s.password = g.password;
  return s;
}

}  // namespace netinternal

}  // namespace av
}  // namespace halvik
