// The process-wide proxy setting as the socket factories read it.
#ifndef QUENDAL_NET_PROXY_SETTINGS_INTERNAL_H
#define QUENDAL_NET_PROXY_SETTINGS_INTERNAL_H

#include <string>

#include "quendal/proxy.h"

namespace halvik {
namespace av {
namespace netinternal {

// A copy of the global setting; a text that was never set is absent (its
// has_ flag false), which is not the same as an empty one.
struct ProxySettings {
  QDProxyType type = QDPROXY_TYPE_NONE;
  unsigned short port = 0;
  bool has_host = false;
  bool has_user = false;
  bool has_password = false;
  std::string host;
  std::string user;
  std::string password;

  const char* Host() const { return has_host ? host.c_str() : nullptr; }
  const char* User() const { return has_user ? user.c_str() : nullptr; }
  const char* Password() const { return has_password ? password.c_str() : nullptr; }
};

// The current global setting, copied under its lock. Any thread.
ProxySettings GlobalProxySettings();

}  // namespace netinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_PROXY_SETTINGS_INTERNAL_H
