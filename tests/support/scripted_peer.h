// A scripted TCP peer for protocol tests: it listens on 127.0.0.1, port 0,
// and runs a test-supplied script for each connection it accepts, one
// connection at a time, on its own thread. Scripts speak with blocking
// helpers that give up (return false) after a time-out, when the other side
// closes, or when the peer is being destroyed, so a test never hangs on it.
//
// A small UDP endpoint for relay scripts sits beside it.
#ifndef QUENDAL_TESTS_SUPPORT_SCRIPTED_PEER_H
#define QUENDAL_TESTS_SUPPORT_SCRIPTED_PEER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qdtest {

class ScriptedPeer;

// One accepted connection, as a script sees it.
class ScriptedConn {
 public:
  ScriptedConn(ScriptedPeer* peer, int fd, int wake_fd) : peer_(peer), fd_(fd), wake_fd_(wake_fd) {}
  int fd() const { return fd_; }
  // Keeps a note for the test (ScriptedPeer::notes).
  void Note(const std::string& note);

  // Reads exactly n bytes into *out (replacing it).
  bool Read(size_t n, std::string* out,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Reads until `delim` has arrived (at most 64 KiB); *out ends with it.
  bool ReadUntil(const std::string& delim, std::string* out,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Sends all of `bytes`.
  bool Write(const std::string& bytes);
  // Echoes everything until the other side closes.
  void Echo();
  // Stays silent until the other side closes (or the peer is destroyed).
  void WaitClosed();

 private:
  // Waits until fd_ is readable; false on time-out or wake-up.
  bool WaitReadable(std::chrono::steady_clock::time_point until);
  ScriptedPeer* peer_;
  int fd_;
  int wake_fd_;
};

class ScriptedPeer {
 public:
  // Runs for each connection with its index (0 for the first); the
  // connection is closed when the script returns.
  using Script = std::function<void(ScriptedConn& conn, int index)>;

  explicit ScriptedPeer(Script script);
  // Wakes a waiting script, stops accepting and joins the thread.
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  unsigned short port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // Notes that scripts keep for the test (thread-safe).
  void Note(const std::string& note);
  std::vector<std::string> notes() const;
  // Waits until at least n notes were kept.
  bool WaitNotes(size_t n,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

 private:
  void Run();
  Script script_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable notes_cv_;
  std::vector<std::string> notes_;
  std::thread thread_;
};

// A UDP socket bound to 127.0.0.1, port 0 (blocking helpers with time-outs).
class UdpEndpoint {
 public:
  UdpEndpoint();
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;
  unsigned short port() const { return port_; }
  bool SendTo(unsigned short port, const std::string& bytes);
  // One datagram within `timeout`; gives the sender's port.
  bool Recv(std::string* out, unsigned short* from_port = nullptr,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// The bytes of a 16-bit port, most significant first.
std::string PortBytes(unsigned short port);
// The bytes given as numbers, e.g. Bytes({0x05, 0x00}).
std::string Bytes(std::initializer_list<int> bytes);

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_SCRIPTED_PEER_H
