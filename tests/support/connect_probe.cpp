#include "support/connect_probe.h"

#include "quendal/thread.h"

namespace qdtest {

void ConnectSink::OnConnected(unsigned char ok, halvik::av::CQDITCPCnnSocket* socket,
                              unsigned char err) {
  success = ok;
  error = err;
  thread_id = qdthread_selfid();
  if (ok) handle = socket->Detach();
  if (delete_socket) delete socket;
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
  io.Run([&] {
    out.calls = sink.calls.count();
    delete s;
  });
  out.success = sink.success;
  out.error = sink.error;
  out.handle = sink.handle;
  return out;
}

std::string EchoThrough(int fd, const std::string& text) {
  if (fd < 0 || !SendAll(fd, text.data(), text.size())) return std::string();
  std::string back(text.size(), '\0');
  if (!RecvAll(fd, &back[0], back.size())) return std::string();
  return back;
}

}  // namespace qdtest
