/*
 * Drives one connect attempt at a time and reports what its sink heard. RunConnect creates, starts
 * and deletes the socket inside io.Run tasks and waits for the callback in between, with a
 * ConnectSink on its own stack carrying the result across. ExpectConnectsRefused repeats that for
 * arguments that must be refused, and EchoThrough exercises a connected handle.
 */
#include "support/connect_probe.h"

#include <gtest/gtest.h>

#include "quendal/thread.h"

namespace qdtest {

void ConnectSink::OnConnected(unsigned char ok, halvik::av::CQDITCPCnnSocket* socket,
                              unsigned char err) {
  success = ok;
  error = err;
  thread_id = qdthread_selfid();
  if (ok) handle = socket->Detach();
  if (delete_socket) delete socket;
  // Comes last, so a thread that wakes from WaitFor finds the fields above already stored.
  calls.Notify();
}

ConnectOutcome RunConnect(IOTaskRunner& io,
                          const std::function<halvik::av::CQDITCPCnnSocket*()>& make,
                          const char* host, unsigned short port, unsigned int timeout,
                          std::chrono::milliseconds wait) {
  ConnectOutcome out;
  ConnectSink sink;
  halvik::av::CQDITCPCnnSocket* s = nullptr;
  io.Run([&] {
    s = make();
    if (!s) return;
    s->SetSink(&sink);
    out.started = s->Connect(host, port, timeout) != 0;
  });
  if (!s) return out;
  if (out.started) sink.calls.WaitFor(1, wait);
  // The socket was given a pointer to the local sink, so it has to be deleted before this function
  // returns, also after a time-out.
  io.Run([&] {
    out.calls = sink.calls.count();
    delete s;
  });
  out.success = sink.success;
  out.error = sink.error;
  out.handle = sink.handle;
  return out;
}

void ExpectConnectsRefused(IOTaskRunner& io,
                           const std::function<halvik::av::CQDITCPCnnSocket*()>& make,
                           std::vector<RefusedConnect> rows) {
  rows.insert(rows.begin(), {{"null host", nullptr, 80, 1000},
                             {"empty host", "", 80, 1000},
                             {"port 0", "127.0.0.1", 0, 1000},
                             {"time-out 0", "127.0.0.1", 80, 0}});
  for (const RefusedConnect& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectOutcome out = RunConnect(io, make, row.host, row.port, row.timeout);
    EXPECT_FALSE(out.started);
    EXPECT_EQ(0, out.calls);
  }
}

std::string EchoThrough(int fd, const std::string& text) {
  // Empty text gives an empty result too, so only non-empty text tells success from failure.
  if (fd < 0 || !SendAll(fd, text.data(), text.size())) return std::string();
  std::string back(text.size(), '\0');
  if (!RecvAll(fd, &back[0], back.size())) return std::string();
  return back;
}

}  // namespace qdtest
