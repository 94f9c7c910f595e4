// BodyPipe: a pipe that carries a response body from the socket to the file
// inside the kernel (splice), so that the bytes never pass through a buffer
// of the process. One per client, used on its IO task's thread only.
#ifndef QUENDAL_HTTP_HTTP_BODY_PIPE_H
#define QUENDAL_HTTP_HTTP_BODY_PIPE_H

namespace halvik {
namespace av {

class BodyPipe {
 public:
  // The room asked for: one splice from the socket may then take all that
  // the socket holds, and the file gets it in one piece.
  static constexpr int kWantedSize = 1 << 20;

  BodyPipe() = default;
  ~BodyPipe() { Close(); }
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // Opens the pipe (both ends closed on exec, the one the socket fills
  // non-blocking) when it is not open yet, with kWantedSize bytes of room
  // if the system grants them (its default room otherwise). False when no
  // pipe can be had.
  bool Open();
  // Closes both ends; bytes still in the pipe are dropped.
  void Close();
  bool IsOpen() const { return m_read != -1; }
  int ReadEnd() const { return m_read; }
  // The bytes the pipe holds at most.
  unsigned int Room() const { return m_room; }

  // Moves up to `length` bytes (at most Room()) from the socket `fd` into
  // the pipe, which must be empty. Returns the bytes moved, 0 when the peer
  // closed the stream, -1 with errno set (EAGAIN: nothing to read now;
  // EINVAL or ENOSYS: the socket cannot be spliced from).
  long long FromSocket(int fd, unsigned int length);
  // Reads up to `size` bytes that the pipe still holds into `buf` (after a
  // file refused them). Returns the bytes read, 0 when it is empty.
  unsigned int Drain(char* buf, unsigned int size);

 private:
  int m_read = -1;
  int m_write = -1;
  unsigned int m_room = 0;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_HTTP_HTTP_BODY_PIPE_H
