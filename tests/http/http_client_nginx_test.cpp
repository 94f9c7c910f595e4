// The HTTP client against nginx (and python's http.server): static files,
// ranges beyond 4 GiB, trailers, gzip, redirects, credentials and keeping
// connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/log_capture.h"
#include "tests/http/http_client_fixture.h"

using namespace halvik::av;

namespace qdtest {
namespace {

const unsigned long long kBigSize = (1ull << 32) + 4096;

// The files nginx serves, made once for the whole suite.
class HttpClientNginx : public HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempFolder();
    WriteFileBytes(files_->Path("small.txt"), "small file\n");
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of a text file\n";
    WriteFileBytes(files_->Path("text.txt"), text);
    WriteFileBytes(files_->Path("mid.bin"), PeerPattern(0, 300000));
    // 4 GiB + 4 KiB, sparse, with the pattern in its last 4 KiB.
    int fd = open(files_->Path("big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    std::string tail = PeerPattern(kBigSize - 4096, kBigSize);
    ok_big_ = fd >= 0 && ftruncate(fd, static_cast<off_t>(kBigSize)) == 0 &&
              pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kBigSize - 4096)) == 4096;
    if (fd >= 0) close(fd);
    nginx_ = new NginxPeer(files_->path());
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete files_;
  }
  void SetUp() override {
    HttpClientTest::SetUp();
    ASSERT_TRUE(nginx_->ok()) << "nginx did not start";
  }

  static TempFolder* files_;
  static NginxPeer* nginx_;
  static bool ok_big_;
};

TempFolder* HttpClientNginx::files_ = nullptr;
NginxPeer* HttpClientNginx::nginx_ = nullptr;
bool HttpClientNginx::ok_big_ = false;

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= line.size()) {
    size_t sp = line.find(' ', pos);
    if (sp == std::string::npos) sp = line.size();
    out.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  return out;
}

TEST_F(HttpClientNginx, FilesToDiskAndMemoryOnOneConnection) {
  EXPECT_EQ(0, Get(nginx_->Url("/files/mid.bin"), tmp_.Path("mid")));
  EXPECT_EQ(PeerPattern(0, 300000), ReadFileBytes(tmp_.Path("mid")));
  EXPECT_EQ(0, Get(nginx_->Url("/files/small.txt")));
  EXPECT_EQ("small file\n", Body());
  EXPECT_EQ(7, Get(nginx_->Url("/files/none")));
  std::vector<std::string> log = nginx_->AccessLog();
  ASSERT_EQ(3u, log.size());
  // $connection: the first two requests shared one connection.
  EXPECT_EQ(Fields(log[0])[1], Fields(log[1])[1]);
}

TEST_F(HttpClientNginx, Ipv6Literal) {
  std::string url = "http://[::1]:" + std::to_string(nginx_->port()) + "/files/small.txt";
  EXPECT_EQ(0, Get(url));
  EXPECT_EQ("small file\n", Body());
  qd::strutf8 ip;
  unsigned short port = 0;
  client_->GetServerIPAndPort(ip, port);
  EXPECT_EQ("::1", std::string(ip.c_str()));
  // The Host field names the address in brackets.
  std::vector<std::string> log = nginx_->AccessLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ("[::1]", Fields(log.back())[0]);
}

TEST_F(HttpClientNginx, ResumesAboveFourGib) {
  ASSERT_TRUE(ok_big_) << "no sparse file";
  // A local sparse file of 2^32 + 5 bytes, the start of the server's file.
  std::string file = tmp_.Path("big");
  int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>((1ull << 32) + 5)));
  close(fd);
  client_->SetNotifyMask(4);
  EXPECT_EQ(0, Get(nginx_->Url("/files/big.bin"), file, true));
  EXPECT_EQ("start 4294967295 4294967295", sink_.Events()[0]);
  fd = open(file.c_str(), O_RDONLY);
  std::string tail(4096, '\0');
  ASSERT_EQ(4096, pread(fd, &tail[0], 4096, static_cast<off_t>(kBigSize - 4096)));
  off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  EXPECT_EQ(static_cast<off_t>(kBigSize), size);
  // The first 5 bytes of the last 4 KiB were held (zeros); the rest came.
  EXPECT_TRUE(PeerPattern(kBigSize - 4091, kBigSize) == tail.substr(5)) << "tail differs";
  EXPECT_EQ("bytes=4294967301-", Fields(nginx_->AccessLog().back())[2]);
  // Once complete, a resume gets a 416 for the whole size: done, file kept.
  EXPECT_EQ(0, Get(nginx_->Url("/files/big.bin"), file, true));
  EXPECT_EQ(416u, client_->GetStatusCode());
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(kBigSize), st.st_size);
}

TEST_F(HttpClientNginx, ResumeAppendsWithoutResumeTruncates) {
  std::string file = tmp_.Path("mid");
  std::string all = PeerPattern(0, 300000);
  WriteFileBytes(file, all.substr(0, 1000));
  EXPECT_EQ(0, Get(nginx_->Url("/files/mid.bin"), file, true));
  EXPECT_EQ(all, ReadFileBytes(file));
  EXPECT_EQ("bytes=1000-", Fields(nginx_->AccessLog().back())[2]);
  WriteFileBytes(file, "junk");
  EXPECT_EQ(0, Get(nginx_->Url("/files/mid.bin"), file, false));
  EXPECT_EQ(all, ReadFileBytes(file));
  EXPECT_EQ("-", Fields(nginx_->AccessLog().back())[2]);
}

TEST_F(HttpClientNginx, WholeAnswerToARangeRewritesTheFile) {
  // python's http.server answers a Range with the whole file (200).
  PythonHttpServer py(files_->path());
  ASSERT_TRUE(py.ok()) << "http.server did not start";
  std::string file = tmp_.Path("mid");
  WriteFileBytes(file, "0123456789");
  EXPECT_EQ(0, Get(py.Url("/mid.bin"), file, true));
  EXPECT_EQ(PeerPattern(0, 300000), ReadFileBytes(file));
}

TEST_F(HttpClientNginx, TrailersAndGzipAsSent) {
  std::string text = ReadFileBytes(files_->Path("text.txt"));
  EXPECT_EQ(0, Get(nginx_->Url("/trailer/text.txt")));
  EXPECT_EQ(text, Body());
  // nginx's trailer is not announced: the chunked end is still exact, so the
  // connection is kept.
  int fd = client_->GetSocket();
  EXPECT_NE(-1, fd);
  EXPECT_EQ(0, Get(nginx_->Url("/files/small.txt")));
  EXPECT_EQ(fd, client_->GetSocket());

  client_->AddHeader(u"Accept-Encoding", u"gzip");
  EXPECT_EQ(0, Get(nginx_->Url("/files/text.txt"), tmp_.Path("gz")));
  std::string gz = ReadFileBytes(tmp_.Path("gz"));
  ASSERT_GT(gz.size(), 2u);
  EXPECT_EQ("\x1f\x8b", gz.substr(0, 2));
  EXPECT_LT(gz.size(), text.size());
  std::string cmd = "/usr/bin/python3 -c \"import gzip,sys; sys.exit(gzip.open('" +
                    tmp_.Path("gz") + "').read() != open('" + files_->Path("text.txt") +
                    "','rb').read())\"";
  EXPECT_EQ(0, system(cmd.c_str()));
  // The header served one request.
  EXPECT_EQ(0, Get(nginx_->Url("/files/text.txt")));
  EXPECT_EQ(text, Body());
}

TEST_F(HttpClientNginx, RedirectChainsLoopsAndLimit) {
  client_->SetNotifyMask(0);
  EXPECT_EQ(0, Get(nginx_->Url("/redir/4")));
  EXPECT_EQ("small file\n", Body());
  size_t redirected = 0;
  for (const std::string& e : sink_.Events()) redirected += e.rfind("redirected ", 0) == 0;
  EXPECT_EQ(5u, redirected);
  // Six redirects are one too many; a loop ends at the same limit.
  EXPECT_EQ(2, Get(nginx_->Url("/redir/5")));
  EXPECT_EQ(2, Get(nginx_->Url("/loop/a")));
}

TEST_F(HttpClientNginx, CredentialsOnlyToTheFirstHost) {
  client_->AddHeader(u"Authorization", u"Basic cWQ6cHc=");
  client_->AddHeader(u"Cookie", u"k=v");
  EXPECT_EQ(0, Get(nginx_->Url("/auth/small.txt")));
  EXPECT_EQ("small file\n", Body());
  EXPECT_EQ(3, Get(nginx_->Url("/auth/small.txt")));  // headers serve one request
  // Redirected to 127.0.0.2: the credentials stay behind.
  ResetLog();
  client_->AddHeader(u"Authorization", u"Basic cWQ6cHc=");
  client_->AddHeader(u"Cookie", u"k=v");
  EXPECT_EQ(0, Get(nginx_->Url("/other/small.txt")));
  std::vector<std::string> log = nginx_->AccessLog();
  ASSERT_GE(log.size(), 2u);
  std::vector<std::string> first = Fields(log[log.size() - 2]);
  std::vector<std::string> second = Fields(log.back());
  EXPECT_EQ("127.0.0.1", first[0]);
  EXPECT_EQ("Basic", first[3]);
  EXPECT_EQ("127.0.0.2", second[0]);
  EXPECT_EQ("-", second[3]);
  EXPECT_EQ("-", second[4]);
  EXPECT_FALSE(LogContains("cWQ6cHc="));
  EXPECT_FALSE(LogContains("k=v"));
  // Another host or port: a new connection.
  EXPECT_NE(Fields(log[log.size() - 2])[1], Fields(log.back())[1]);
}

}  // namespace
}  // namespace qdtest
