// One connect attempt of a connect socket (socket.h), run on an IO task, and
// what its sink heard: for tests of the direct, proxied and reverse connect
// sockets alike.
#ifndef QUENDAL_TESTS_SUPPORT_CONNECT_PROBE_H
#define QUENDAL_TESTS_SUPPORT_CONNECT_PROBE_H

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quendal/socket.h"
#include "support/net_peers.h"

namespace qdtest {

// A sink that records OnConnected and takes the handle on success.
class ConnectSink : public halvik::av::CQDITCPCnnSocketSink {
 public:
  void OnConnected(unsigned char success, halvik::av::CQDITCPCnnSocket* socket,
                   unsigned char error) override;
  std::atomic<int> success{-1};
  std::atomic<int> error{-1};
  std::atomic<int> handle{-1};             // detached on success
  std::atomic<unsigned int> thread_id{0};  // thread of the last call
  bool delete_socket = false;              // delete the socket inside the call
  EventCounter calls;
};

struct ConnectOutcome {
  bool started = false;  // what Connect returned
  int calls = 0;         // OnConnected calls before the socket was deleted
  int success = -1;
  int error = -1;
  int handle = -1;  // the detached handle (the caller closes it), -1 if none
};

// On io's thread: makes a socket with `make`, connects it to host:port with
// `timeout` ms, waits (up to `wait`) for OnConnected when Connect returned 1,
// then deletes the socket on the task.
ConnectOutcome RunConnect(IOTaskRunner& io,
                          const std::function<halvik::av::CQDITCPCnnSocket*()>& make,
                          const char* host, unsigned short port, unsigned int timeout,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

// A Connect that a socket must refuse: it returns 0 and nothing follows.
struct RefusedConnect {
  const char* name;
  const char* host;
  unsigned short port;
  unsigned int timeout;
};

// Runs RunConnect for each of `rows` and for the arguments no proxy socket
// takes (null or empty host, port 0, time-out 0), and expects a refusal
// each time.
void ExpectConnectsRefused(IOTaskRunner& io,
                           const std::function<halvik::av::CQDITCPCnnSocket*()>& make,
                           std::vector<RefusedConnect> rows);

// Sends `text` on a connected (possibly non-blocking) handle and reads the
// same number of bytes back; what came back ("" on error or time-out).
std::string EchoThrough(int fd, const std::string& text);

}  // namespace qdtest

#endif  // QUENDAL_TESTS_SUPPORT_CONNECT_PROBE_H
