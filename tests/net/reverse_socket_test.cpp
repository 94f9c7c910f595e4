// The reverse connect socket with a creator of the test's own: the hop of a
// result to the IO task, stale ids, failures and deletion before the result.
#include "quendal/reverse_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "quendal/thread.h"
#include "support/connect_probe.h"
#include "support/net_peers.h"

using namespace halvik::av;

namespace {

// Keeps every request and cancel; the test reports results by hand.
class RecordingCreator : public CQDIReverseTcpSocketCreater {
 public:
  // A copy of the arguments. The sink is borrowed from the reverse socket, so a test may use it
  // just as long as that socket is meant to take reports.
  struct Request {
    unsigned int ip;
    unsigned short port;
    unsigned int id;
    CQDIReverseTcpSocketCreaterSink* sink;
    unsigned int timeout;
  };
  void CreateReverseTcpSocket(unsigned int ip, unsigned short port, unsigned int id,
                              CQDIReverseTcpSocketCreaterSink* sink,
                              unsigned int timeout) override {
    // Requests arrive on the IO task while the test reads them from its own thread, hence the lock
    // around each access.
    std::lock_guard<std::mutex> l(m);
    requests.push_back({ip, port, id, sink, timeout});
  }
  void CancelReverseTcpSocket(unsigned int id) override {
    std::lock_guard<std::mutex> l(m);
    cancels.push_back(id);
  }
  // Returns a copy, so a later request that makes the vector grow cannot invalidate it. At least
  // one request must have been made.
  Request Last() {
    std::lock_guard<std::mutex> l(m);
    return requests.back();
  }
  std::vector<unsigned int> Cancels() {
    std::lock_guard<std::mutex> l(m);
    return cancels;
  }
  std::mutex m;
  std::vector<Request> requests;
  std::vector<unsigned int> cancels;
};

bool IsOpen(int fd) {
  // F_GETFD merely asks for the descriptor's flags and fails on a closed one, so the check changes
  // nothing.
  return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

// A reverse socket on the task, with `sink`, after one Connect.
CQDITCPCnnSocket* ConnectOnTask(qdtest::IOTaskRunner& io, RecordingCreator* creator,
                                qdtest::ConnectSink* sink, const char* host = "10.1.2.3") {
  CQDITCPCnnSocket* s = nullptr;
  // Creation, sink and Connect all happen on the task, as the later deletes do. Run returns after
  // the call is done, so `s` is set when it is handed back.
  io.Run([&] {
    s = QDCreateReverseCnnTCPSocket(creator, io.task());
    s->SetSink(sink);
    EXPECT_EQ(1, s->Connect(host, 8443, 1500));
  });
  return s;
}

TEST(ReverseSocketConcurrent, ResultFromAnotherThreadArrivesOnTheTask) {
  qdtest::IOTaskRunner io;
  RecordingCreator creator;
  qdtest::ConnectSink sink;
  unsigned int task_thread = 0;
  // Noted to compare with the thread on which the sink is called.
  io.Run([&] { task_thread = qdthread_selfid(); });
  CQDITCPCnnSocket* s = ConnectOnTask(io, &creator, &sink);
  RecordingCreator::Request r = creator.Last();
  EXPECT_EQ(inet_addr("10.1.2.3"), r.ip);
  EXPECT_EQ(8443, r.port);
  EXPECT_EQ(1500u, r.timeout);
  EXPECT_NE(0u, r.id);
  qdtest::SocketPair pair;
  // Taken out of the pair so that the test alone decides when this handle is closed.
  int fd = pair.ReleaseA();
  // The reporting thread has ended before the test waits, so delivery cannot depend on the
  // creator's thread staying alive.
  std::thread([&] { r.sink->OnCreatReverseTcpSocket(1, fd, 7, 8, r.id); }).join();
  ASSERT_TRUE(sink.calls.WaitFor(1));
  EXPECT_EQ(1, sink.success);
  EXPECT_EQ(0, sink.error);
  EXPECT_EQ(fd, sink.handle);
  EXPECT_EQ(task_thread, sink.thread_id) << "not on the creator's thread";
  io.Run([&] { delete s; });
  EXPECT_TRUE(IsOpen(fd)) << "the socket never closes the creator's handle";
  close(fd);
  // Exactly one cancel in the socket's whole life, even though the result had already been
  // delivered.
  EXPECT_EQ(std::vector<unsigned int>{r.id}, creator.Cancels());
}

TEST(ReverseSocketConcurrent, OnlyTheNewestRequestCounts) {
  qdtest::IOTaskRunner io;
  RecordingCreator creator;
  qdtest::ConnectSink sink;
  CQDITCPCnnSocket* s = ConnectOnTask(io, &creator, &sink, "no-such-name");
  RecordingCreator::Request first = creator.Last();
  EXPECT_EQ(0xFFFFFFFFu, first.ip) << "names are not resolved";
  io.Run([&] { EXPECT_EQ(1, s->Connect("10.1.2.3", 8443, 1500)); });
  RecordingCreator::Request second = creator.Last();
  // A second Connect gets a new id, which is how late results of the first one are recognised.
  EXPECT_NE(first.id, second.id);
  std::thread([&] {
    first.sink->OnCreatReverseTcpSocket(1, 77, 0, 0, first.id);       // stale
    first.sink->OnCreatReverseTcpSocket(1, 78, 0, 0, second.id + 1);  // foreign
    // The first two reports claim success and this one ends in failure, so one callback with
    // success 0 proves that this report came through and the others were dropped. The numbers 77
    // and 78 are no opened handles.
    second.sink->OnCreatReverseTcpSocket(1, -1, 0, 0, second.id);     // no handle
  }).join();
  ASSERT_TRUE(sink.calls.WaitFor(1));
  io.Run([] {});  // the dropped results ran before, on the same queue
  EXPECT_EQ(1, sink.calls.count());
  EXPECT_EQ(0, sink.success) << "a handle of -1 is a failure whatever success says";
  EXPECT_EQ(0, sink.error);
  io.Run([&] {
    // The failed result left no handle in the socket, so there is none to detach.
    EXPECT_EQ(-1, s->Detach());
    delete s;
  });
}

TEST(ReverseSocketConcurrent, DeletedBeforeThePostedResultRuns) {
  qdtest::IOTaskRunner io;
  RecordingCreator creator;
  qdtest::ConnectSink sink;
  CQDITCPCnnSocket* s = ConnectOnTask(io, &creator, &sink);
  RecordingCreator::Request r = creator.Last();
  io.Run([&] {
    // While the task is busy here, the result is posted behind this call;
    // the socket is gone by the time it runs.
    std::thread([&] { r.sink->OnCreatReverseTcpSocket(1, 99, 0, 0, r.id); }).join();
    delete s;
  });
  // An empty call queued behind the posted result: when it returns, the result has had its turn
  // and the zero below is final.
  io.Run([] {});
  EXPECT_EQ(0, sink.calls.count());
  EXPECT_EQ(std::vector<unsigned int>{r.id}, creator.Cancels());
}

TEST(ReverseSocketConcurrent, WithoutCreatorOrTask) {
  qdtest::IOTaskRunner io;
  SCOPED_TRACE("no creator: Connect returns 1 and nothing follows");
  qdtest::ConnectSink sink;
  CQDITCPCnnSocket* s = nullptr;
  io.Run([&] {
    s = QDCreateReverseCnnTCPSocket(nullptr, io.task());
    s->SetSink(&sink);
    EXPECT_EQ(1, s->Connect("10.1.2.3", 80, 1000));
  });
  // Gives a callback wrongly queued by Connect the chance to run before the count is checked.
  io.Run([] {});
  EXPECT_EQ(0, sink.calls.count());
  io.Run([&] { delete s; });

  SCOPED_TRACE("no task: the result is taken on the reporting thread");
  RecordingCreator creator;
  qdtest::ConnectSink direct;
  CQDITCPCnnSocket* t = QDCreateReverseCnnTCPSocket(&creator, nullptr);
  t->SetSink(&direct);
  EXPECT_EQ(1, t->Connect("10.1.2.3", 80, 1000));
  RecordingCreator::Request r = creator.Last();
  // Success 0 with a handle of 5 is the counterpart of the -1 case above: either one alone makes
  // the result a failure.
  r.sink->OnCreatReverseTcpSocket(0, 5, 0, 0, r.id);
  // No waiting is needed, since without a task the sink is called before the report returns.
  EXPECT_EQ(1, direct.calls.count());
  EXPECT_EQ(0, direct.success);
  EXPECT_EQ(qdthread_selfid(), direct.thread_id);
  delete t;
}

}  // namespace
