// Real proxy daemons from Debian's packages, started for one test each:
// the fixture writes the daemon's configuration into its own temporary
// folder (logs and pid files go there too), picks a free loopback port,
// starts the daemon in the foreground as a child process in its own process
// group, waits until it accepts connections, and stops it (and its helper
// processes) in the destructor. Every daemon listens on 127.0.0.1 only (or,
// where a constructor takes an address, on ::1) and is configured to reach
// only loopback destinations.
//
// A fixture whose daemon could not be started says so in error(); tests
// fail on it (ASSERT_TRUE(d.started()) << d.error()).
#ifndef QUENDAL_TESTS_SUPPORT_PROXY_DAEMONS_H
#define QUENDAL_TESTS_SUPPORT_PROXY_DAEMONS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qdtest {

// Runs a command (argv[0] a full path) to its end, at most 30 s; its exit
// status, -1 when it could not run or was stopped. Its output (the last
// 2000 bytes) goes to `output` when given.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// A daemon run for one test (the proxies below; the TLS peers' nginx).
class ProxyDaemon {
 public:
  virtual ~ProxyDaemon();
  ProxyDaemon(const ProxyDaemon&) = delete;
  ProxyDaemon& operator=(const ProxyDaemon&) = delete;

  bool started() const { return pid_ > 0; }
  unsigned short port() const { return port_; }
  // Why the daemon did not start, with the end of its output.
  const std::string& error() const { return error_; }
  // The daemon's folder (configuration, logs).
  const std::string& dir() const { return dir_; }

 protected:
  ProxyDaemon();
  // Writes the configuration for `port` and gives the command line.
  using Setup = std::function<std::vector<std::string>(unsigned short port)>;
  // Starts the daemon (a few ports are tried when one is taken).
  // `owner`, when not empty, is the system user the daemon drops to: the
  // folder is given to it.
  void Launch(const std::string& name, const std::string& owner, const Setup& setup);
  // Writes `text` to a file of the folder; its path.
  std::string WriteFile(const std::string& name, const std::string& text);
  // Records why the daemon cannot be started (instead of Launch).
  void Fail(const std::string& why) { error_ = why; }
  // The loopback address it listens on (before Launch): 127.0.0.1 or ::1.
  void ListenOn(const std::string& ip) { listen_ip_ = ip; }

 private:
  void Stop();
  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string listen_ip_ = "127.0.0.1";
};

// A system user with a password, made for a test and removed after it.
// Tests that make one are serialised by a lock file (removed again by the
// last of them), and a user left behind by an earlier run is taken over.
class ThrowawayUser {
 public:
  ThrowawayUser();
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_;
  std::string password_;
  std::string error_;
  int lock_fd_ = -1;
  bool ok_ = false;
};

// dante-server: SOCKS5 CONNECT and UDP ASSOCIATE; with `user` set, only the
// user/password method (checked against the system's users). With
// `ipv6_targets`, it also relays to ::1 (from an IPv6 external address).
class DanteDaemon : public ProxyDaemon {
 public:
  explicit DanteDaemon(bool user_auth, const std::string& ip = "127.0.0.1",
                       bool ipv6_targets = false);
};

// microsocks: SOCKS5 CONNECT with user/password; it refuses UDP ASSOCIATE.
class MicrosocksDaemon : public ProxyDaemon {
 public:
  MicrosocksDaemon(const std::string& user, const std::string& password);
};

// tinyproxy: HTTP CONNECT; with a user, Basic authentication (a request
// without credentials is answered 407).
class TinyproxyDaemon : public ProxyDaemon {
 public:
  TinyproxyDaemon(const std::string& user, const std::string& password,
                  const std::string& ip = "127.0.0.1");
};

// squid: HTTP CONNECT with Basic authentication against a password file.
class SquidDaemon : public ProxyDaemon {
 public:
  SquidDaemon(const std::string& user, const std::string& password);
};

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_PROXY_DAEMONS_H
