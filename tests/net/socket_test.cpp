// Connect, stream and UDP sockets on an IO task, against loopback peers.
#include "quendal/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "quendal/net.h"
#include "quendal/task_io.h"
#include "support/log_capture.h"
#include "support/net_peers.h"

using namespace halvik::av;

namespace {

// F_GETFD changes nothing and fails on a descriptor that is not open. The sign test screens out
// the sinks' starting value of -1. A number the process has reused since also counts as open, so
// open nothing new between an expected close and this check.
bool IsOpen(int fd) {
  return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

// The results are stored before calls.Notify, so a test that has waited on calls reads finished
// values. Detach has to come before the delete because it needs a live socket, and Notify comes
// last because the woken test may go on to leave the sink's scope.
struct CnnSink : CQDITCPCnnSocketSink {
  void OnConnected(unsigned char ok, CQDITCPCnnSocket* s, unsigned char err) override {
    success = ok;
    error = err;
    // From here on the test owns the descriptor and has to close it; deleting the socket no longer
    // does.
    if (detach) handle = s->Detach();
    if (delete_it) delete s;
    calls.Notify();
  }
  // -1 stands for "not told yet" and differs from the 0 and 1 the rows expect. The fields are
  // atomic because the test thread reads them while the callback belongs to the task.
  std::atomic<int> success{-1}, error{-1}, handle{-1};
  bool detach = true;
  bool delete_it = false;
  qdtest::EventCounter calls;
};

TEST(TcpConnectConcurrent, OutcomesAndDetach) {
  qdtest::IOTaskRunner io;
  qdtest::EchoPeer echo;
  qdtest::RefusingPort refusing;
  qdtest::BlackholePeer blackhole;
  struct Row {
    const char* name;
    unsigned short port;
    int success, error;
    // Whether the detached descriptor must still be open once the socket object is gone. A timeout
    // leaves it open and reports error 0, while a refusal reports error 1 and leaves nothing open.
    bool open_after;
  } rows[] = {
      {"accepted", echo.port(), 1, 0, true},
      {"refused", refusing.port(), 0, 1, false},
      {"timed out", blackhole.port(), 0, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The timeout row needs a peer whose connects hang. Where the kernel does not provide that,
    // the row is marked as failed and the loop goes on, since its outcome would say nothing about
    // timeouts.
    if (row.port == blackhole.port() && !blackhole.works()) {
      ADD_FAILURE() << "a full backlog does not make connects hang on this kernel";
      continue;
    }
    CnnSink sink;
    CQDITCPCnnSocket* s = nullptr;
    ASSERT_TRUE(io.Run([&] {
      s = QDCreateNoneProxyCnnTCPSocket();
      s->SetSink(&sink);
      // Connect returns 1 for the refused and the timed-out rows too: it tells only that the
      // attempt has started, and the outcome comes through the sink. The last argument bounds the
      // attempt, and the blackhole row ends by running into it.
      EXPECT_EQ(1, s->Connect("127.0.0.1", row.port, 300));
    }));
    // The wait is on the test thread, outside Run, so the task stays free to deliver the callback.
    ASSERT_TRUE(sink.calls.WaitFor(1));
    EXPECT_EQ(row.success, sink.success);
    EXPECT_EQ(row.error, sink.error);
    ASSERT_TRUE(io.Run([&] { delete s; }));
    EXPECT_EQ(row.open_after, IsOpen(sink.handle)) << "the connect socket no longer owns it";
    if (sink.handle >= 0) close(sink.handle);
    // Counted after the delete, so a second outcome reported during destruction would show up as
    // 2.
    EXPECT_EQ(1, sink.calls.count());
  }
}

TEST(TcpConnectConcurrent, BindFailureIsLoggedAndIgnored) {
  qdtest::IOTaskRunner io;
  qdtest::EchoPeer echo;
  qdtest::ResetLog();
  CnnSink sink;
  sink.delete_it = true;  // deleting inside its own callback is safe
  ASSERT_TRUE(io.Run([&] {
    // The pointer stays local to the lambda because the sink deletes the object; no later step may
    // use it.
    CQDITCPCnnSocket* s = QDCreateCnnTCPSocket();
    s->SetSink(&sink);
    s->SetIpAndPort2Bind("192.0.2.55", 0);  // not an address of this host
    EXPECT_EQ(1, s->Connect("127.0.0.1", echo.port(), 2000));
  }));
  ASSERT_TRUE(sink.calls.WaitFor(1));
  EXPECT_EQ(1, sink.success);
  EXPECT_TRUE(qdtest::LogContains("CQDTCPCnnSocket::Connect qdsocket_bind failed.", "qdtcpsocket"));
  // detach kept its default, so the descriptor outlived the deleted socket and is closed here.
  close(sink.handle);
}

// The mutex covers data and last_recv. The three values taken in OnClose have no lock: they are
// written before closes.Notify, so a test must wait on closes before reading them.
struct StreamSink : CQDITCPSocketSink {
  void OnRecv(CQDITCPSocket* s) override {
    char buf[256];
    // One read of up to 256 bytes per event. Only a positive count is appended; last_recv also
    // keeps 0 (end of stream) and negative results, so a test can tell these apart.
    int r = s->Recv(buf, sizeof(buf));
    {
      std::lock_guard<std::mutex> l(m);
      if (r > 0) data.append(buf, static_cast<size_t>(r));
      last_recv = r;
    }
    // After this delete only the sink's own members may be used, which is why the read and its
    // bookkeeping come first.
    if (delete_on_recv) delete s;
    recvs.Notify();
  }
  void OnSend(CQDITCPSocket*) override { sends.Notify(); }
  void OnClose(CQDITCPSocket* s) override {
    // Calls back into the socket from its own close callback. The fields start at 0, so the -1 the
    // test expects can only come from these calls.
    handle_at_close = s->GetSocket();
    send_after_close = s->Send("x", 1);
    char c;
    recv_after_close = s->Recv(&c, 1);
    closes.Notify();
  }
  std::string Data() {
    std::lock_guard<std::mutex> l(m);
    return data;
  }
  std::mutex m;
  std::string data;
  int last_recv = 0;
  bool delete_on_recv = false;
  int handle_at_close = 0, send_after_close = 0, recv_after_close = 0;
  qdtest::EventCounter recvs, sends, closes;
};

// A stream socket made on the task's thread over `fd`, reporting to `sink`;
// `more` (when given) runs right after Attach on the same thread. Null when
// the task did not run the call.
CQDITCPSocket* AttachOnTask(qdtest::IOTaskRunner& io, StreamSink* sink, int fd,
                            std::function<void(CQDITCPSocket*)> more = nullptr) {
  CQDITCPSocket* s = nullptr;
  bool ran = io.Run([&] {
    s = QDCreateTCPSocket();
    // The sink goes in before Attach, because Attach arms a write notification that needs a
    // receiver.
    s->SetSink(sink);
    EXPECT_EQ(1, s->Attach(fd));
    if (more) more(s);
  });
  return ran ? s : nullptr;
}

TEST(TcpStreamConcurrent, ReceivesThenPeerCloseOnce) {
  qdtest::IOTaskRunner io;
  qdtest::SocketPair pair;
  StreamSink sink;
  // Released from the pair because the attached socket closes this descriptor itself; with two
  // owners it would be closed twice.
  int fd = pair.ReleaseA();
  CQDITCPSocket* s =
      AttachOnTask(io, &sink, fd, [fd](CQDITCPSocket* t) { EXPECT_EQ(fd, t->GetSocket()); });
  ASSERT_NE(nullptr, s);
  ASSERT_TRUE(sink.sends.WaitFor(1)) << "attach arms one write notification";
  ASSERT_TRUE(qdtest::SendAll(pair.b, "hello", 5));
  ASSERT_TRUE(sink.recvs.WaitFor(1));
  EXPECT_EQ("hello", sink.Data());
  close(pair.ReleaseB());
  ASSERT_TRUE(sink.closes.WaitFor(1));
  EXPECT_EQ(-1, sink.handle_at_close);
  EXPECT_EQ(-1, sink.send_after_close);
  EXPECT_EQ(-1, sink.recv_after_close);
  EXPECT_FALSE(IsOpen(fd)) << "closed before OnClose";
  // A few more passes of the loop: nothing else arrives.
  ASSERT_TRUE(io.Run([] {}));
  // The object outlives its connection: it still answers, with -1, until the test deletes it.
  // Passing through the task again also gives a stray second OnClose the chance to be counted
  // below.
  ASSERT_TRUE(io.Run([&] { EXPECT_EQ(-1, s->GetSocket()); }));
  EXPECT_EQ(1, sink.closes.count());
  ASSERT_TRUE(io.Run([&] { delete s; }));
}

TEST(TcpStreamConcurrent, SendArmsOnSendEvenWhenRefused) {
  qdtest::IOTaskRunner io;
  qdtest::SocketPair pair;
  StreamSink sink;
  CQDITCPSocket* s = AttachOnTask(io, &sink, pair.ReleaseA());
  ASSERT_NE(nullptr, s);
  ASSERT_TRUE(sink.sends.WaitFor(1));
  // Sending nothing returns -1 yet still arms a notification. The count therefore goes from 1,
  // armed by Attach, to 2.
  ASSERT_TRUE(io.Run([&] { EXPECT_EQ(-1, s->Send(nullptr, 0)); }));
  ASSERT_TRUE(sink.sends.WaitFor(2));
  ASSERT_TRUE(io.Run([&] { EXPECT_EQ(3, s->Send("abc", 3)); }));
  char buf[3];
  ASSERT_TRUE(qdtest::RecvAll(pair.b, buf, 3));
  ASSERT_TRUE(io.Run([&] { delete s; }));
}

TEST(TcpStreamConcurrent, ReadNoCloseSelectPassesEmptyReads) {
  qdtest::IOTaskRunner io;
  qdtest::SocketPair pair;
  StreamSink sink;
  int fd = pair.ReleaseA();
  CQDITCPSocket* s = AttachOnTask(io, &sink, fd, [](CQDITCPSocket* t) {
    // Runs right behind Attach on the same thread, so the selection is in place before the loop
    // can handle the peer's close. With it the end of the stream arrives as an OnRecv whose Recv
    // gives 0, where the plain attach in the test before ends in OnClose.
    EXPECT_EQ(1, t->SelectEvent(QDSOCKET_EVENT_READ_NOCLOSE, 0));
  });
  ASSERT_NE(nullptr, s);
  close(pair.ReleaseB());
  ASSERT_TRUE(sink.recvs.WaitFor(1)) << "the end of the stream reaches OnRecv";
  ASSERT_TRUE(io.Run([&] {
    // Read on the task's thread, the one that ran OnRecv, so no lock is taken.
    EXPECT_EQ(0, sink.last_recv);
    // A socket at the end of its stream stays readable, so the interest is dropped before the test
    // goes on. The descriptor must remain with the socket all the same.
    EXPECT_EQ(1, s->SelectEvent(QDSOCKET_EVENT_READ_NOCLOSE, 1));  // also drops read interest
    EXPECT_EQ(fd, s->GetSocket());
  }));
  EXPECT_EQ(0, sink.closes.count());
  ASSERT_TRUE(io.Run([&] { delete s; }));
}

TEST(TcpStreamConcurrent, DeleteInsideCallback) {
  qdtest::IOTaskRunner io;
  qdtest::SocketPair pair;
  StreamSink sink;
  sink.delete_on_recv = true;
  int fd = pair.ReleaseA();
  // The pointer is only compared with null and not kept, since OnRecv deletes the object. The
  // lambda drops the write interest that Attach armed, leaving the read event as the one under
  // test.
  ASSERT_NE(nullptr, AttachOnTask(io, &sink, fd, [](CQDITCPSocket* t) {
              t->SelectEvent(QDSOCKET_EVENT_WRITE, 1);
            }));
  // Data and the close in one go: the read event deletes the socket, the
  // rest must not reach it.
  ASSERT_TRUE(qdtest::SendAll(pair.b, "bye", 3));
  close(pair.ReleaseB());
  ASSERT_TRUE(sink.recvs.WaitFor(1));
  // Two empty rounds through the task give an event wrongly aimed at the deleted socket time to
  // reach the sink before the counts are read.
  ASSERT_TRUE(io.Run([] {}));
  ASSERT_TRUE(io.Run([] {}));
  EXPECT_EQ(1, sink.recvs.count());
  EXPECT_EQ(0, sink.closes.count());
  EXPECT_FALSE(IsOpen(fd)) << "deleting the socket closed its handle";
}

// OnBind runs inside Create on the task, and the tests read bound, ip and port after that Run has
// returned, so these have no lock. last holds just the newest datagram and is guarded by m; wait
// for each answer before sending the next.
struct UdpSink : CQDIUDPSocketSink {
  void OnBind(unsigned char ok, unsigned int ip_, unsigned short port_, CQDIUDPSocket*) override {
    bound = ok;
    ip = ip_;
    port = port_;
    binds.Notify();
  }
  void OnRecv(const unsigned char* d, unsigned int n, unsigned int, unsigned short,
              CQDIUDPSocket*) override {
    {
      std::lock_guard<std::mutex> l(m);
      last.assign(reinterpret_cast<const char*>(d), n);
    }
    recvs.Notify();
  }
  std::string Last() {
    std::lock_guard<std::mutex> l(m);
    return last;
  }
  int bound = -1;
  unsigned int ip = 0;
  unsigned short port = 0;
  std::mutex m;
  std::string last;
  qdtest::EventCounter binds, recvs;
};

TEST(UdpSocketConcurrent, BindsReceivesAndRecoversSilently) {
  qdtest::IOTaskRunner io;
  qdtest::UdpEchoPeer echo;
  qdtest::ResetLog();
  UdpSink sink;
  CQDIUDPSocket* s = nullptr;
  ASSERT_TRUE(io.Run([&] {
    s = QDCreateUDPSocket();
    s->SetSink(&sink);
    // No local address or port is asked for, yet OnBind has to report real ones, hence the checks
    // against 0 below.
    EXPECT_EQ(1, s->Create(0, 0, 0));
    EXPECT_EQ(1, sink.binds.count()) << "OnBind comes before Create returns";
    EXPECT_EQ(4, s->SendTo("127.0.0.1", echo.port(), "ping", 4));
  }));
  EXPECT_EQ(1, sink.bound);
  EXPECT_NE(0u, sink.ip);
  EXPECT_NE(0, sink.port);
  EXPECT_TRUE(qdtest::LogContains("Udp Create sendbufsize[", "qdudpsocket"));
  ASSERT_TRUE(sink.recvs.WaitFor(1));
  EXPECT_EQ("ping", sink.Last());

  // A receive error: connect the handle to a closed port and send; the
  // refusal comes back as a socket error on the next read.
  int closed = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  socklen_t n = sizeof(a);
  getsockname(closed, reinterpret_cast<sockaddr*>(&a), &n);
  close(closed);
  ASSERT_TRUE(io.Run([&] {
    // A UDP socket learns of an unreachable port as an error only when it is connected, so the
    // handle is connected behind the socket object's back. A failed ASSERT here leaves the lambda,
    // not the test.
    ASSERT_EQ(0, connect(s->GetSocket(), reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    send(s->GetSocket(), "x", 1, MSG_NOSIGNAL);
  }));
  // The recovery runs on the task, so the next send has to wait for this line; sooner, it could
  // still go out on the connected handle.
  ASSERT_TRUE(qdtest::WaitForLog("Udp RecoverSocket success port["));
  // The new handle serves the same port.
  ASSERT_TRUE(
      io.Run([&] { EXPECT_EQ(4, s->SendTo(inet_addr("127.0.0.1"), echo.port(), "pong", 4)); }));
  ASSERT_TRUE(sink.recvs.WaitFor(2));
  EXPECT_EQ("pong", sink.Last());
  ASSERT_TRUE(io.Run([&] {
    unsigned int ip = 0;
    unsigned short port = 0;
    // Compared with the port from the one OnBind call: a recovery that bound a fresh port would
    // leave the sink with a stale number.
    EXPECT_EQ(1, s->GetSockName(&ip, &port));
    EXPECT_EQ(sink.port, port);
  }));
  EXPECT_EQ(1, sink.binds.count()) << "recovery tells the sink nothing";
  ASSERT_TRUE(io.Run([&] { delete s; }));
}

TEST(TaskIOConcurrent, LoopOnlyOnIOTaskThread) {
  // The test's own thread runs no IO task, so there is no loop to return.
  EXPECT_EQ(nullptr, CQDTaskIO::GetFevent());
  qdtest::IOTaskRunner io;
  qdfe_eventloop_t* loop = nullptr;
  ASSERT_TRUE(io.Run([&] { loop = CQDTaskIO::GetFevent(); }));
  EXPECT_NE(nullptr, loop);
  // A socket made off the IO thread has no loop: registrations fail.
  CQDITCPSocket* s = QDCreateTCPSocket();
  qdtest::SocketPair pair;
  EXPECT_EQ(0, s->Attach(pair.ReleaseA()));
  delete s;
}

TEST(TaskIOConcurrent, IdleTaskWakesAtOnceForPostsAndSockets) {
  // A long idle sleep: a wake-up that relied on it would time the test out.
  qdtest::IOTaskRunner io("idle", 60000);
  // The first call gets the task past its start, so the timing below covers just the wake-up from
  // the idle sleep.
  ASSERT_TRUE(io.Run([] {}));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(io.Run([] {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  qdtest::SocketPair pair;
  StreamSink sink;
  CQDITCPSocket* s = AttachOnTask(io, &sink, pair.ReleaseA());
  ASSERT_NE(nullptr, s);
  // Taken again after the attach, so only the path from arriving data to OnRecv is timed.
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(qdtest::SendAll(pair.b, "z", 1));
  ASSERT_TRUE(sink.recvs.WaitFor(1, std::chrono::milliseconds(2000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(io.Run([&] { delete s; }));
}

}  // namespace
