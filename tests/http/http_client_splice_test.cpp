// The HTTP client moving a long plain file body past the writer's cache,
// from the socket to the file without a copy. Every byte lands in order, a
// cut body resumes from exactly the bytes taken, and the end of the body,
// the connection and the progress are told as for a body that passes
// through the write cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/http/http_client_fixture.h"

using namespace halvik::av;

namespace qdtest {
namespace {

class HttpClientSplice : public HttpClientTest {
 protected:
  ScriptedHttpPeer peer_;
};

// Long enough for the rest of the body to go by splice after a cut too.
const unsigned int kLong = 1000000;
const std::string P1m = PeerPattern(0, kLong);

struct SpliceRow {
  const char* name;
  const char* path;
  const char* file;           // null: a file of the test's
  const std::string* preset;  // the file before, resumed; or null
  int recv_timeout_ms;        // 0: the fixture's
  const char* sent;           // the last request holds this text, or null
  bool kept;                  // the connection serves on afterwards
};

TEST_F(HttpClientSplice, LongPlainBodiesReachTheFileWhole) {
  ASSERT_TRUE(peer_.ok()) << "the fault peer did not start";
  const std::string held = PeerPattern(0, 400000);
  const SpliceRow rows[] = {
      {"a whole body, the connection kept", "/data/1000000", nullptr, nullptr, 0, nullptr, true},
      {"a cut body resumes from the bytes taken", "/data/1000000?cut=300000", nullptr, nullptr, 0,
       "\r\nRange: bytes=300000-\r\n", true},
      {"a reset body resumes", "/data/1000000?cut=300000&rst=1", nullptr, nullptr, 0,
       "Range:", true},
      {"a stalled body resumes after the receive time-out", "/data/1000000?cut=300000&stall=1",
       nullptr, nullptr, 700, "\r\nRange: bytes=300000-\r\n", true},
      {"bytes past the end are not written, nor the peer trusted", "/data/1000000?extra=50",
       nullptr, nullptr, 0, nullptr, false},
      {"a held part is resumed behind its bytes", "/data/1000000", nullptr, &held, 0,
       "\r\nRange: bytes=400000-\r\n", true},
      {"a device takes the body", "/data/1000000", "/dev/null", nullptr, 0, nullptr, true},
  };
  for (const SpliceRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = row.file ? row.file : tmp_.Path("out");
    if (!row.file) unlink(file.c_str());
    if (row.preset) WriteFileBytes(file, *row.preset);
    client_->SetTimeOut(3000, row.recv_timeout_ms ? row.recv_timeout_ms : 5000, 3);
    EXPECT_EQ(0, Get(peer_.Url(row.path), file, row.preset != nullptr));
    if (!row.file) {
      EXPECT_TRUE(ReadFileBytes(file) == P1m) << "the file differs from the body";
    }
    const std::string last = peer_.Requests().back();
    EXPECT_TRUE(!row.sent || last.find(row.sent) != std::string::npos) << last;
    EXPECT_EQ(row.kept, client_->GetSocket() != -1);
  }
}

TEST_F(HttpClientSplice, ProgressEndsAtTheWholeLength) {
  ASSERT_TRUE(peer_.ok());
  client_->SetNotifyMask(HTTPNOTIFY_PROGRESS);
  ASSERT_EQ(0, Get(peer_.Url("/data/1000000"), tmp_.Path("out")));
  std::vector<ProgressCall> calls = sink_.Progress();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(kLong, calls.back().done);
  EXPECT_EQ(kLong, calls.back().total);
  unsigned long long sum = 0;
  for (const ProgressCall& c : calls) sum += c.delta;
  EXPECT_EQ(kLong, sum);  // every byte counted once
}

TEST_F(HttpClientSplice, APipeTakesTheBodyAsItsReaderEmptiesIt) {
  ASSERT_TRUE(peer_.ok());
  // The pipe's default room is far below the body: the client must wait for
  // room, as a write does, rather than fail on a full pipe.
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  std::string got;
  std::thread reader([&] {
    char piece[4096];
    for (ssize_t n; (n = read(fds[0], piece, sizeof(piece))) > 0;) got.append(piece, n);
  });
  const int code = Get(peer_.Url("/data/1000000"), "/proc/self/fd/" + std::to_string(fds[1]));
  // The client keeps its own descriptor of the pipe until it is deleted.
  delete client_;
  client_ = nullptr;
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(0, code);
  EXPECT_TRUE(got == P1m) << got.size() << " bytes came";
}

}  // namespace
}  // namespace qdtest
