/*
 * Runs external commands and real proxy servers as child processes of a test. A daemon's
 * constructor hands Launch a callback that writes the configuration for a given port and returns
 * the command line; Launch spawns it, probes the port until a connection succeeds, and then keeps
 * the pid that the destructor uses to stop the process group. Spawn, WaitExit and Tail serve both
 * this path and RunCommand. ThrowawayUser uses RunCommand to add and delete a system account while
 * it holds a machine-wide file lock. Failures to start end up as text in error_, so a test has to
 * look there before it uses the port or the account.
 */
#include "support/proxy_daemons.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/net_peers.h"

namespace qdtest {

namespace {

// Probes with a real connect that is closed at once, so a daemon sees one connection without data
// before the test's own. A failed socket() counts as not accepting.
bool Accepts(const std::string& ip, unsigned short port) {
  if (ip == "::1") {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(port);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Starts argv in its own process group with stdout and stderr into
// `output`; the child's pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  // Built before the fork, because the child of a threaded process must not allocate memory. The
  // pointers borrow from argv, and the null entry ends the list for execv.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Parent and child both set the group, since either may run first; a later killpg on the pid
    // then finds the group in both cases.
    setpgid(0, 0);
    // Appending lets the attempts of one Launch share a file without overwriting each other's
    // messages.
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    // Nothing of the test process (its sockets) goes to the daemon.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    // Returns only on failure. _exit then skips the exit handlers and stdio buffers copied from
    // the test process, and the parent sees status 127.
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// Waits up to `timeout` for the child to end; true when it was reaped.
bool WaitExit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
  int st = 0;
  // A pidfd becomes readable when the process ends, so poll can sleep for the whole time-out and
  // still wake at once.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(timeout.count()));
    close(pidfd);
    // The answer comes from waitpid and not from poll: a child that is still running gives 0 here.
    // After a true result the pid is reaped and must not be signalled or waited for again.
    if (waitpid(pid, &st, WNOHANG) != pid) return false;
  } else {
    // Without pidfds: look every few milliseconds, within the same bound.
    auto until = std::chrono::steady_clock::now() + timeout;
    // The child is looked at before the clock, so even a zero time-out checks once.
    while (waitpid(pid, &st, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (status) *status = st;
  return true;
}

// The last 2000 bytes of a file: of 5000 bytes, those from offset 3000 on. A file that cannot be
// opened gives an empty text.
std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// A SHA-512 crypt hash of `password`, as system password files and the
// squid password file take it.
std::string HashPassword(const std::string& password) {
  // crypt_r wants its work area zeroed before the first use. The salt is fixed, so equal passwords
  // give equal hashes.
  struct crypt_data data {};
  const char* hash = crypt_r(password.c_str(), "$6$qdproxytest$", &data);
  // crypt_r may report failure by null or by a text starting with '*'; both become an empty string
  // here.
  return hash && hash[0] == '$' ? hash : std::string();
}

// The lock file of ThrowawayUser, one for every test process of the
// machine (the user is the machine's).
const char kUserLockPath[] = "/tmp/quendal-proxy-user.lock";

// Takes the user lock; its handle, or -1. The file exists only while a
// process holds or waits for the lock: the holder removes it before letting
// go (UnlockUserFile), so a process that got the lock on a file no longer
// under that name takes it again on the one there now.
int LockUserFile() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = open(kUserLockPath, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Blocks until the present holder closes its handle.
    if (flock(fd, LOCK_EX) != 0) {
      close(fd);
      return -1;
    }
    struct stat held {};
    struct stat named {};
    // Compares the locked file with the one now under the name. Say A holds inode 10 and B waits
    // on it; A unlinks it and lets go, and C creates inode 11. B then gets the lock on inode 10,
    // sees the mismatch and tries again; without the check B and C would both believe they hold
    // the lock.
    if (fstat(fd, &held) == 0 && stat(kUserLockPath, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    close(fd);
  }
  return -1;
}

// The name has to go while the lock is still held. Unlinking after the close could remove a file
// that the next process has just locked and checked, and a third one would then lock a new file
// beside it.
void UnlockUserFile(int fd) {
  unlink(kUserLockPath);
  close(fd);  // releases the lock
}

}  // namespace

// Output goes through a temporary file and not a pipe, so a command that prints a lot cannot block
// on a full pipe while nobody reads. Without `output`, or when the file cannot be made, it goes to
// /dev/null.
int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  char out_path[] = "/tmp/qdcommand-XXXXXX";
  int out_fd = output ? mkstemp(out_path) : -1;
  if (out_fd >= 0) close(out_fd);
  pid_t pid = Spawn(argv, out_fd >= 0 ? out_path : "/dev/null");
  int status = 0;
  bool ended = pid >= 0 && WaitExit(pid, std::chrono::seconds(30), &status);
  // The time is up: SIGKILL cannot be caught, so the blocking waitpid ends and leaves no zombie.
  if (pid >= 0 && !ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (out_fd >= 0) {
    *output = Tail(out_path);
    unlink(out_path);
  }
  // A command ended by a signal has no exit status and gives -1, like a failed fork or a time-out.
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProxyDaemon::ProxyDaemon() {
  char templ[] = "/tmp/qdproxy-XXXXXX";
  if (mkdtemp(templ)) {
    dir_ = templ;
    // mkdtemp makes the folder 0700; daemons that run as another user must be able to enter it.
    chmod(templ, 0755);
  }
}

// The daemon is stopped first, so that it does not write into the folder while it is being
// removed. The error_code form keeps remove_all from throwing in a destructor.
ProxyDaemon::~ProxyDaemon() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ProxyDaemon::WriteFile(const std::string& name, const std::string& text) {
  std::string path = dir_ + "/" + name;
  std::ofstream out(path);
  out << text;
  // Closing flushes the text before the daemon is started; the mode is then set whatever the
  // umask, so that the daemon's user can read the file.
  out.close();
  chmod(path.c_str(), 0644);
  return path;
}

// pid_ and port_ are set only once a connection has succeeded; the other ways out leave started()
// false and a reason in error_.
void ProxyDaemon::Launch(const std::string& name, const std::string& owner, const Setup& setup) {
  if (dir_.empty()) {
    error_ = name + ": no temporary folder";
    return;
  }
  if (!owner.empty()) {
    const passwd* pw = getpwnam(owner.c_str());
    // The daemon creates files here after it has dropped to `owner`. Giving a folder away normally
    // takes root, so an ordinary user ends in this error.
    if (!pw || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error_ = name + ": cannot give the folder to user " + owner;
      return;
    }
  }
  std::string output = dir_ + "/" + name + ".out";
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The port may be taken by another process before the daemon binds it, which is why there are
    // several attempts. `setup` runs again each time because the configuration holds the port.
    unsigned short port = FreeLoopbackPort();
    std::vector<std::string> argv = setup(port);
    // Checked before the fork, since another port would not help a missing program. `setup` must
    // return at least the program's path.
    if (access(argv[0].c_str(), X_OK) != 0) {
      error_ = name + ": " + argv[0] + " is not installed";
      return;
    }
    pid_t pid = Spawn(argv, output);
    if (pid < 0) {
      error_ = name + ": fork failed";
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool exited = false;
    while (std::chrono::steady_clock::now() < until) {
      // Not listening yet: look again shortly, unless it has ended (a
      // daemon that finds its port taken ends).
      if (WaitExit(pid, std::chrono::milliseconds(20))) {
        exited = true;
        break;
      }
      if (Accepts(listen_ip_, port)) {
        pid_ = pid;
        port_ = port;
        return;
      }
    }
    // A child that exited is already reaped and its pid may belong to another process, so only one
    // that is still running is killed.
    if (!exited) {
      killpg(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  error_ = name + " did not start on " + listen_ip_ + "; its output:\n" + Tail(output);
}

void ProxyDaemon::Stop() {
  // The guard also keeps killpg from getting 0, which would mean the test's own process group.
  if (pid_ <= 0) return;
  killpg(pid_, SIGTERM);
  if (!WaitExit(pid_, std::chrono::seconds(5))) {
    killpg(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Helpers the daemon started and left behind.
  killpg(pid_, SIGKILL);
  pid_ = -1;
}

ThrowawayUser::ThrowawayUser() : name_("qdproxytest") {
  // Taken before the user database is looked at and kept until the destructor, because test
  // processes share one user name.
  lock_fd_ = LockUserFile();
  if (lock_fd_ < 0) {
    error_ = "cannot take the user lock file";
    return;
  }
  password_ = "pw-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  std::string hash = HashPassword(password_);
  if (hash.empty()) {
    error_ = "crypt() gave no hash";
    return;
  }
  // An account left from an earlier run just gets the new password. A new one is a system user
  // (-r) without a home folder (-M) or a login shell.
  int r = getpwnam(name_.c_str()) ? RunCommand({"/usr/sbin/usermod", "-p", hash, name_})
                                  : RunCommand({"/usr/sbin/useradd", "-r", "-M", "-s",
                                                "/usr/sbin/nologin", "-p", hash, name_});
  if (r != 0) {
    error_ = "could not create system user " + name_ + " (status " + std::to_string(r) + ")";
    return;
  }
  ok_ = true;
}

ThrowawayUser::~ThrowawayUser() {
  // Deleted while the lock is still held; otherwise the next process could find the account, set
  // its password and then lose it.
  if (getpwnam(name_.c_str())) RunCommand({"/usr/sbin/userdel", name_});
  if (lock_fd_ >= 0) UnlockUserFile(lock_fd_);
}

DanteDaemon::DanteDaemon(bool user_auth, const std::string& ip, bool ipv6_targets) {
  ListenOn(ip);
  // Capturing by reference works because Launch calls the setup before it returns. ListenOn has to
  // come earlier, since Launch probes that address.
  Launch("danted", "", [&](unsigned short port) {
    std::string d = dir();
    std::string method = user_auth ? "username" : "none";
    // Listening on ::1 only, every client is a loopback one (dante's 0/0
    // takes both families; its IPv6 prefixes do not match here).
    std::string v6 = ip == "::1" ? "client pass {\n  from: 0/0 to: 0/0\n}\n"
                                   "socks pass {\n  from: 0/0 to: 127.0.0.0/8\n"
                                   "  command: connect udpassociate\n}\n"
                                 : "";
    if (ipv6_targets)
      v6 +=
          "socks pass {\n  from: 0/0 to: ::1/128\n  command: connect udpassociate\n}\n"
          "socks pass {\n  from: 0/0 to: 0/0\n  command: udpreply\n}\n";
    // "client pass" rules judge the incoming connection, "socks pass" rules the request made on
    // it. The udpreply rule lets datagrams travel back to the client.
    WriteFile("danted.conf",
              "logoutput: " + d +
                  "/danted.log\n"
                  "internal: " +
                  ip + " port = " + std::to_string(port) +
                  "\n"
                  "external: 127.0.0.1\n" +
                  (ipv6_targets ? "external: ::1\n" : "") +
                  "clientmethod: none\n"
                  "socksmethod: " +
                  method +
                  "\n"
                  "user.privileged: root\n"
                  "user.unprivileged: nobody\n"
                  "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                  "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                  "  command: connect udpassociate\n}\n"
                  "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: udpreply\n}\n" +
                  v6);
    return std::vector<std::string>{
        "/usr/sbin/danted", "-f", d + "/danted.conf", "-p", d + "/danted.pid", "-N", "1"};
  });
}

// Everything is given on the command line, so no configuration file is written.
MicrosocksDaemon::MicrosocksDaemon(const std::string& user, const std::string& password) {
  Launch("microsocks", "", [&](unsigned short port) {
    // Outgoing connections from 127.0.0.1 reach loopback destinations only.
    return std::vector<std::string>{"/usr/bin/microsocks",
                                    "-i",
                                    "127.0.0.1",
                                    "-p",
                                    std::to_string(port),
                                    "-b",
                                    "127.0.0.1",
                                    "-u",
                                    user,
                                    "-P",
                                    password};
  });
}

TinyproxyDaemon::TinyproxyDaemon(const std::string& user, const std::string& password,
                                 const std::string& ip) {
  ListenOn(ip);
  Launch("tinyproxy", "nobody", [&](unsigned short port) {
    std::string d = dir();
    WriteFile("filter", "^127\\.0\\.0\\.1$\n");
    std::string conf =
        "User nobody\nGroup nogroup\n"
        "Port " +
        std::to_string(port) +
        "\n"
        "Listen " +
        ip +
        "\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
        "Allow " +
        ip +
        "\nDisableViaHeader Yes\n"
        "Filter \"" +
        d + "/filter\"\nFilterDefaultDeny Yes\n";
    // Without this line the proxy asks for no credentials.
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    WriteFile("tinyproxy.conf", conf);
    return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", d + "/tinyproxy.conf"};
  });
}

SquidDaemon::SquidDaemon(const std::string& user, const std::string& password) {
  Launch("squid", "proxy", [&](unsigned short port) {
    std::string d = dir();
    WriteFile("passwd", user + ":" + HashPassword(password) + "\n");
    WriteFile("squid.conf",
              "http_port 127.0.0.1:" + std::to_string(port) +
                  "\n"
                  "pid_filename " +
                  d +
                  "/squid.pid\n"
                  "cache_log " +
                  d +
                  "/cache.log\n"
                  "access_log " +
                  d +
                  "/access.log\n"
                  "cache_store_log none\ncache deny all\ncache_mem 8 MB\n"
                  "coredump_dir " +
                  d +
                  "\n"
                  "shutdown_lifetime 0 seconds\nvisible_hostname quendal-test\n"
                  "pinger_enable off\nnetdb_filename none\ncache_effective_user proxy\n"
                  "auth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                  d +
                  "/passwd\n"
                  "auth_param basic realm quendal-test\nauth_param basic children 2\n"
                  "acl localdst dst 127.0.0.0/8\nacl authed proxy_auth REQUIRED\n"
                  "http_access deny !localdst\nhttp_access allow authed\nhttp_access deny all\n");
    // -N keeps squid in the foreground, so the spawned pid stays the daemon's.
    return std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", d + "/squid.conf"};
  });
}

}  // namespace qdtest
