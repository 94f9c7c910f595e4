#include "http/http_body_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace halvik {
namespace av {

bool BodyPipe::Open() {
  if (IsOpen()) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  m_read = fds[0];
  m_write = fds[1];
  // Only the end the socket fills is non-blocking. The other stays
  // blocking: a splice from it into a full pipe (the file may be one) then
  // waits for room, as a write would, instead of failing.
  if (fcntl(m_write, F_SETFL, O_NONBLOCK) != 0) {
    Close();
    return false;
  }
  // A refusal (the user's pipe quota) leaves the default room.
  int room = fcntl(m_write, F_SETPIPE_SZ, kWantedSize);
  if (room <= 0) room = fcntl(m_write, F_GETPIPE_SZ);
  if (room <= 0) {
    Close();
    return false;
  }
  m_room = static_cast<unsigned int>(room);
  return true;
}

void BodyPipe::Close() {
  if (m_read != -1) close(m_read);
  if (m_write != -1) close(m_write);
  m_read = m_write = -1;
  m_room = 0;
}

long long BodyPipe::FromSocket(int fd, unsigned int length) {
  if (!IsOpen()) {
    errno = EBADF;
    return -1;
  }
  if (length > m_room) length = m_room;
  for (;;) {
    const ssize_t n =
        splice(fd, nullptr, m_write, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0 || errno != EINTR) return n;
  }
}

unsigned int BodyPipe::Drain(char* buf, unsigned int size) {
  if (!IsOpen()) return 0;
  for (;;) {
    const ssize_t n = read(m_read, buf, size);
    if (n > 0) return static_cast<unsigned int>(n);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace av
}  // namespace halvik
