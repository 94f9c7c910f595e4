// Carries a download that streams from a pipe the client writes to its
// destination (standard output, a device, a FIFO), counting the bytes, so
// that a failure can tell how many went out.
#ifndef QUENDAL_TOOLS_QUENDAL_RELAY_H
#define QUENDAL_TOOLS_QUENDAL_RELAY_H

#include <atomic>
#include <string>
#include <thread>

namespace quendal_tool {

class Relay {
 public:
  // Takes destination (a descriptor the relay writes and closes unless it
  // is 1). Fails (exit code 9) when the pipe cannot be made.
  explicit Relay(int destination);
  // Settle(), then the pipe goes.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The name the client opens to write into the pipe.
  const std::string& inlet() const { return m_inlet; }
  // Bytes handed to the destination so far. Any thread.
  unsigned long long written() const { return m_written.load(); }
  // Once every writer of the pipe is done: closes the inlet, waits until
  // everything went out. Returns "" or the destination's write error.
  // Idempotent.
  std::string Settle();

 private:
  void Run();
  int m_read = -1;
  int m_write = -1;
  int m_destination = -1;
  std::string m_inlet;
  std::atomic<unsigned long long> m_written{0};
  std::string m_error;
  std::thread m_thread;
  bool m_settled = false;
};

}  // namespace quendal_tool

#endif  // QUENDAL_TOOLS_QUENDAL_RELAY_H
