#include "relay.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "failure.h"

namespace quendal_tool {

namespace {

// The pipe's room: large enough that the client's write cache goes in with
// one write.
const int kPipeBytes = 1 << 20;
const size_t kPiece = size_t(1) << 20;

}  // namespace

Relay::Relay(int destination) : m_destination(destination) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    FailWith(kExitLocalFile, Format("cannot make a pipe for the download: %s", strerror(errno)));
  m_read = fds[0];
  m_write = fds[1];
  // A smaller pipe works too: the size is only a wish.
  (void)fcntl(m_write, F_SETPIPE_SZ, kPipeBytes);
  m_inlet = Format("/proc/self/fd/%d", m_write);
  m_thread = std::thread([this] { Run(); });
}

Relay::~Relay() {
  Settle();
  if (m_read >= 0) close(m_read);
}

void Relay::Run() {
  // Straight from pipe to pipe (or device) in the kernel where it can;
  // through a buffer where it cannot.
  bool kernel = true;
  std::vector<char> buf;
  for (;;) {
    ssize_t n;
    if (kernel) {
      n = splice(m_read, nullptr, m_destination, nullptr, kPiece, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        kernel = false;
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(kPiece);
      n = read(m_read, buf.data(), buf.size());
      for (ssize_t at = 0; n > 0 && at < n;) {
        const ssize_t w = write(m_destination, buf.data() + at, size_t(n - at));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          n = -1;
          break;
        }
        at += w;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return;
    if (n < 0) {
      m_error = strerror(errno);
      // The client's writes now fail instead of waiting for room.
      close(m_read);
      m_read = -1;
      return;
    }
    m_written += (unsigned long long)n;
  }
}

std::string Relay::Settle() {
  if (m_settled) return m_error;
  m_settled = true;
  close(m_write);
  m_write = -1;
  if (m_thread.joinable()) m_thread.join();
  if (m_destination > 1) close(m_destination);
  return m_error;
}

}  // namespace quendal_tool
