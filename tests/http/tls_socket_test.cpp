// The TLS socket and session on an IO task, against a real nginx with
// certificates of a test CA and against a scripted OpenSSL server, over
// loopback connections.
#include "http/tls_socket.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>

#include "http/tls_context.h"
#include "quendal/socket.h"
#include "quendal/task_io.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "support/tls_peers.h"

using namespace halvik::av;

namespace {

// Owns one reference to a context and gives it back at the end of the scope. On failure ctx is
// null and error says why. Do not copy it: both copies would release the same reference. The tests
// create it before their clients, so it is released after they are gone.
struct ContextRef {
  explicit ContextRef(const char* extra_ca) { ctx = CTlsContext::Get(extra_ca, error); }
  ~ContextRef() {
    if (ctx) ctx->Release();
  }
  CTlsContext* ctx = nullptr;
  std::string error;
};

// One client connection made on the IO task: a connect socket, then a TLS
// socket over its handle. It sends `request` once the socket is open and
// gathers what it receives.
class TlsClient : public CQDITCPCnnSocketSink, public CQDITCPSocketSink {
 public:
  // ctx may be null; one row below checks how the socket fails then.
  TlsClient(qdtest::IOTaskRunner& io, CTlsContext* ctx, const std::string& host,
            unsigned short port)
      : io_(io), ctx_(ctx), host_(host), port_(port) {}
  // The sockets call back into this object, so they have to be gone before its members are.
  ~TlsClient() override { Drop(); }

  // Starts connecting to 127.0.0.1:port (whatever host the certificate is
  // checked against).
  bool Start(const std::string& request) {
    request_ = request;
    // The sockets are created, used and deleted on the IO task, so their callbacks never overlap
    // with these calls.
    return io_.Run([this] {
      cnn_ = QDCreateNoneProxyCnnTCPSocket();
      cnn_->SetSink(this);
      EXPECT_EQ(1, cnn_->Connect("127.0.0.1", port_, 3000));
    });
  }
  // Safe to repeat, and to call after OnClose has deleted the socket: the pointers are null by
  // then, and deleting null does nothing.
  void Drop() {
    io_.Run([this] {
      delete socket_;
      socket_ = nullptr;
      delete cnn_;
      cnn_ = nullptr;
    });
  }
  // Runs fn with the TLS socket on the IO task.
  void With(std::function<void(CQDTLSSocket*)> fn) {
    // fn is captured by reference, which relies on Run returning after the lambda has finished.
    // The pointer passed is null before the connection is made and after Drop.
    io_.Run([&] { fn(socket_); });
  }
  std::string Received() {
    // The IO task appends while the test thread looks, so the caller gets a copy made under the
    // lock.
    std::lock_guard<std::mutex> l(m_);
    return received_;
  }

  // If false, the data stays in the socket until OnClose reads it. Set this and delete_on_close
  // before Start, because the IO task reads them without a lock.
  bool read_in_onrecv = true;
  bool delete_on_close = false;
  int send_before_open = 0;  // what Send returned before the handshake ended
  // From here down to version the fields are written on the IO task without a lock. Read the ones
  // set in OnClose after waiting for closed, and resumed and version after waiting for opened.
  eTlsState state_at_close = eTlsStateIdle;
  eTlsFailure failure = eTlsFailNone;
  std::string failure_text;
  long verify_result = X509_V_OK;
  bool resumed = false;
  std::string version;
  qdtest::EventCounter opened, closed, received;

 private:
  void OnConnected(unsigned char ok, CQDITCPCnnSocket* s, unsigned char) override {
    if (!ok) {
      ADD_FAILURE() << "no TCP connection to port " << port_;
      // Without this a failed connection would leave the test waiting for its whole timeout.
      closed.Notify();
      return;
    }
    // host_ is the name the certificate is checked against; the connection itself goes to
    // 127.0.0.1.
    socket_ = new CQDTLSSocket(ctx_, host_.c_str(), port_);
    // The sink is set before Attach, so it is in place for whatever the handshake reports.
    socket_->SetSink(this);
    // Detach moves the handle to the TLS socket. The connect socket is inside its own callback
    // here, so it stays alive until Drop.
    EXPECT_EQ(1, socket_->Attach(s->Detach()));
    // An early attempt on purpose, expected to return -1. Its result is not added to sent_, so
    // OnSend sends the request from the first byte.
    send_before_open = socket_->Send(request_.data(), static_cast<unsigned int>(request_.size()));
  }
  void OnSend(CQDITCPSocket* s) override {
    // The first OnSend means that the handshake is over, so the session's data is recorded once,
    // before the test is told.
    if (opened.count() == 0) {
      resumed = socket_->Session().IsResumed();
      version = socket_->Session().GetVersion();
    }
    // Send may take a part or nothing. sent_ keeps the position, and the next OnSend goes on from
    // there.
    while (sent_ < request_.size()) {
      int n = s->Send(request_.data() + sent_, static_cast<unsigned int>(request_.size() - sent_));
      if (n <= 0) break;
      sent_ += static_cast<size_t>(n);
    }
    opened.Notify();
  }
  void OnRecv(CQDITCPSocket* s) override {
    if (!read_in_onrecv) return;
    char buf[10240];
    int n;
    // Reads until nothing is left. The lock is taken per block and not held during Recv.
    while ((n = s->Recv(buf, sizeof(buf))) > 0) {
      std::lock_guard<std::mutex> l(m_);
      received_.append(buf, static_cast<size_t>(n));
    }
    received.Notify();
  }
  void OnClose(CQDITCPSocket* s) override {
    // The handle is already gone when the sink hears of the end, whatever the reason.
    EXPECT_EQ(-1, s->GetSocket());
    // The results are copied now because the socket may be deleted further down.
    state_at_close = socket_->GetTlsState();
    failure = socket_->GetTlsFailure();
    failure_text = socket_->GetTlsFailureText();
    verify_result = socket_->Session().GetVerifyResult();
    // What was read aside stays readable.
    char buf[4096];
    int n;
    // This picks up the data a sink with read_in_onrecv off has left behind; otherwise it finds
    // what arrived after the last OnRecv.
    while ((n = s->Recv(buf, sizeof(buf))) > 0) {
      std::lock_guard<std::mutex> l(m_);
      received_.append(buf, static_cast<size_t>(n));
    }
    // s is the same object as socket_, so neither may be used after this.
    if (delete_on_close) {
      delete socket_;
      socket_ = nullptr;
    }
    // Comes last: once the test wakes up it reads the fields above and may destroy this client.
    closed.Notify();
  }

  qdtest::IOTaskRunner& io_;
  CTlsContext* ctx_;
  std::string host_;
  unsigned short port_;
  std::string request_;
  // Touched on the IO task alone, so it needs no lock.
  size_t sent_ = 0;
  CQDITCPCnnSocket* cnn_ = nullptr;
  CQDTLSSocket* socket_ = nullptr;
  // Guards received_ and nothing else.
  std::mutex m_;
  std::string received_;
};

// "Connection: close" makes the server end the connection after the response, which is what the
// tests wait for through closed.
std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

// The body of a whole response (after the head), or "<no head>".
std::string BodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  // The marker differs from the file's content, so a response cut inside its head fails the
  // comparison.
  return end == std::string::npos ? "<no head>" : response.substr(end + 4);
}

class TlsNginxConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qdtest::SharedCertificates().ok()) << qdtest::SharedCertificates().error();
    // The odd 17 bytes keep the size from being a multiple of the 16384-byte limit of a TLS
    // record, so the last record is a short one.
    file_ = qdtest::RandomBytes(3 * 1024 * 1024 + 17, 7);
    ASSERT_TRUE(qdtest::WriteFileBytes(root_.Path("file.bin"), file_));
    nginx_ = std::make_unique<qdtest::TlsNginx>(root_.path());
    ASSERT_TRUE(nginx_->started()) << nginx_->error();
  }
  // Members are destroyed in reverse order: the server goes before the folder it serves from.
  qdtest::TempFolder root_;
  std::string file_;
  std::unique_ptr<qdtest::TlsNginx> nginx_;
  qdtest::IOTaskRunner io_{"tlstest"};
};

TEST_F(TlsNginxConcurrent, DownloadsByteIdenticalByNameAndAddress) {
  ContextRef ca(qdtest::SharedCertificates().ca_file().c_str());
  ASSERT_NE(nullptr, ca.ctx) << ca.error;
  // The same listener is used twice, so its certificate has to be valid for the DNS name and for
  // the IP address, which are checked in different ways.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TlsClient client(io_, ca.ctx, host, nginx_->port(qdtest::TlsNginx::kGood));
    ASSERT_TRUE(client.Start(Get("/file.bin")));
    ASSERT_TRUE(client.closed.WaitFor(1, std::chrono::seconds(20)));
    EXPECT_EQ(-1, client.send_before_open) << "nothing is sent before verification";
    EXPECT_EQ(eTlsStateClosed, client.state_at_close) << client.failure_text;
    EXPECT_EQ("TLSv1.3", client.version);
    std::string response = client.Received();
    EXPECT_EQ(0u, response.find("HTTP/1.1 200")) << response.substr(0, 200);
    // Compared with EXPECT_TRUE so that a difference does not print megabytes of binary data.
    EXPECT_TRUE(BodyOf(response) == file_) << "body of " << response.size() << " bytes differs";
  }
}

TEST_F(TlsNginxConcurrent, BadPeersFailWithTheirReasonAndGetNothing) {
  // Reads the ClientHello's record header, then closes.
  qdtest::ScriptedPeer midway([](qdtest::ScriptedConn& conn, int) {
    std::string header;
    conn.Read(5, &header);
  });
  ContextRef ca(qdtest::SharedCertificates().ca_file().c_str());
  // Built without the test CA, so the good certificate has an unknown issuer here.
  ContextRef system_only(nullptr);
  ASSERT_NE(nullptr, ca.ctx) << ca.error;
  ASSERT_NE(nullptr, system_only.ctx) << system_only.error;
  using N = qdtest::TlsNginx;
  struct Row {
    const char* name;
    unsigned short port;
    const char* host;
    CTlsContext* ctx;
    eTlsFailure failure;
    long verify;
    const char* reason;  // the start of the failure text
  } rows[] = {
      {"expired", nginx_->port(N::kExpired), "localhost", ca.ctx, eTlsFailVerify,
       X509_V_ERR_CERT_HAS_EXPIRED, "certificate expired"},
      {"other name", nginx_->port(N::kOtherName), "localhost", ca.ctx, eTlsFailVerify,
       X509_V_ERR_HOSTNAME_MISMATCH, "name mismatch"},
      {"other address", nginx_->port(N::kGood), "127.0.0.2", ca.ctx, eTlsFailVerify,
       X509_V_ERR_IP_ADDRESS_MISMATCH, "name mismatch"},
      {"self-signed", nginx_->port(N::kSelfSigned), "localhost", ca.ctx, eTlsFailVerify,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "unknown issuer"},
      {"CA not trusted", nginx_->port(N::kGood), "localhost", system_only.ctx, eTlsFailVerify,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "unknown issuer"},
      {"TLS 1.0 only", nginx_->port(N::kTls10Only), "localhost", ca.ctx, eTlsFailProtocol,
       X509_V_OK, "protocol version"},
      {"plain HTTP", nginx_->port(N::kPlainHttp), "localhost", ca.ctx, eTlsFailProtocol, X509_V_OK,
       "handshake failed"},
      {"closes mid-handshake", midway.port(), "localhost", ca.ctx, eTlsFailClosed, X509_V_OK,
       "connection closed during the handshake"},
      {"no context", nginx_->port(N::kGood), "localhost", nullptr, eTlsFailSetup, X509_V_OK,
       "no TLS context"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::ResetLog();
    // The row number makes the path unique, so a line in the access log can be traced to the row
    // whose request leaked.
    std::string path = std::string("/file.bin?row=") + std::to_string(&row - rows);
    TlsClient client(io_, row.ctx, row.host, row.port);
    client.delete_on_close = true;  // deleting inside OnClose is safe
    ASSERT_TRUE(client.Start(Get(path)));
    ASSERT_TRUE(client.closed.WaitFor(1));
    EXPECT_EQ(0, client.opened.count()) << "never open";
    EXPECT_EQ(-1, client.send_before_open);
    EXPECT_EQ(eTlsStateFailed, client.state_at_close);
    EXPECT_EQ(row.failure, client.failure) << client.failure_text;
    EXPECT_EQ(row.verify, client.verify_result);
    EXPECT_EQ(0u, client.failure_text.find(row.reason)) << client.failure_text;
    // The socket is already deleted, so the text comes from the copy made in OnClose. The same
    // text has to be in the log.
    EXPECT_TRUE(qdtest::LogContains("failed: " + client.failure_text, "qdtls"));
    for (const std::string& line : nginx_->AccessLog())
      EXPECT_EQ(std::string::npos, line.find(path)) << "the request reached the server: " << line;
  }
  // The TLS 1.0 listener does speak TLS 1.0: the refusal is the client's.
  std::string out;
  // Security level 0 is needed because newer OpenSSL releases refuse TLS 1.0 at their default
  // level, which would hide what the server can do.
  EXPECT_EQ(0, qdtest::RunCommand({"/usr/bin/openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(nginx_->port(N::kTls10Only)),
                                   "-tls1", "-cipher", "DEFAULT@SECLEVEL=0", "-brief"},
                                  &out))
      << out;
  EXPECT_NE(std::string::npos, out.find("TLSv1")) << out;
}

TEST_F(TlsNginxConcurrent, CaFromFolderAndFromEnvironment) {
  const qdtest::TestCertificates& certs = qdtest::SharedCertificates();
  struct Row {
    const char* name;
    const char* env;  // variable set for the context, or null
    std::string env_value;
    std::string extra_ca;
  } rows[] = {
      {"hashed folder", nullptr, "", certs.ca_dir()},
      {"SSL_CERT_FILE", "SSL_CERT_FILE", certs.ca_file(), ""},
      {"SSL_CERT_DIR", "SSL_CERT_DIR", certs.ca_dir(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The variable is set just while the context is created: the context has to read it then, and
    // the next row must not see it.
    if (row.env) setenv(row.env, row.env_value.c_str(), 1);
    ContextRef ctx(row.extra_ca.empty() ? nullptr : row.extra_ca.c_str());
    if (row.env) unsetenv(row.env);
    ASSERT_NE(nullptr, ctx.ctx) << ctx.error;
    TlsClient client(io_, ctx.ctx, "localhost", nginx_->port(qdtest::TlsNginx::kGood));
    ASSERT_TRUE(client.Start(Get("/file.bin")));
    ASSERT_TRUE(client.closed.WaitFor(1, std::chrono::seconds(20)));
    EXPECT_EQ(eTlsStateClosed, client.state_at_close) << client.failure_text;
    EXPECT_TRUE(BodyOf(client.Received()) == file_);
  }
  // The error has to name the path, so that a wrong setting can be found.
  ContextRef missing("/nonexistent/ca.pem");
  EXPECT_EQ(nullptr, missing.ctx);
  EXPECT_NE(std::string::npos, missing.error.find("/nonexistent/ca.pem")) << missing.error;
  // The file exists and is readable, so this covers a file without certificates rather than a
  // missing one.
  ContextRef not_pem(certs.good.key.c_str());
  EXPECT_EQ(nullptr, not_pem.ctx) << "a key file holds no CA certificate";
}

TEST_F(TlsNginxConcurrent, SecondConnectionResumesTheSession) {
  ContextRef ca(qdtest::SharedCertificates().ca_file().c_str());
  ASSERT_NE(nullptr, ca.ctx) << ca.error;
  // Both rounds use the same context. In TLS 1.3 the server sends its session ticket after the
  // handshake, so the first client reads a whole response before the second connects.
  for (bool expect_resumed : {false, true}) {
    SCOPED_TRACE(expect_resumed ? "second" : "first");
    TlsClient client(io_, ca.ctx, "localhost", nginx_->port(qdtest::TlsNginx::kGood));
    ASSERT_TRUE(client.Start(Get("/file.bin")));
    ASSERT_TRUE(client.closed.WaitFor(1, std::chrono::seconds(20)));
    EXPECT_EQ(eTlsStateClosed, client.state_at_close) << client.failure_text;
    EXPECT_EQ(expect_resumed, client.resumed);
    EXPECT_TRUE(BodyOf(client.Received()) == file_);
  }
  // Another name of the same server has sessions of its own.
  TlsClient other(io_, ca.ctx, "127.0.0.1", nginx_->port(qdtest::TlsNginx::kGood));
  ASSERT_TRUE(other.Start(Get("/file.bin")));
  ASSERT_TRUE(other.closed.WaitFor(1, std::chrono::seconds(20)));
  EXPECT_FALSE(other.resumed);
}

class TlsScriptConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qdtest::SharedCertificates().ok()) << qdtest::SharedCertificates().error();
    ca_ = std::make_unique<ContextRef>(qdtest::SharedCertificates().ca_file().c_str());
    ASSERT_NE(nullptr, ca_->ctx) << ca_->error;
  }
  std::unique_ptr<ContextRef> ca_;
  qdtest::IOTaskRunner io_{"tlstest"};
};

TEST_F(TlsScriptConcurrent, CloseNotifyAndCutConnectionAreToldApart) {
  // The head promises 100 bytes and 60 follow, in both modes. The TLS layer does not look at that,
  // so the rows differ purely in whether close_notify arrives.
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(60, 'b');
  struct Row {
    const char* name;
    qdtest::TlsScriptPeer::Mode mode;
    bool read_in_onrecv;  // false: an idle connection whose sink reads nothing
    eTlsState state;
    eTlsFailure failure;
  } rows[] = {
      {"close_notify", qdtest::TlsScriptPeer::kRespondThenNotify, true, eTlsStateClosed,
       eTlsFailNone},
      {"cut", qdtest::TlsScriptPeer::kRespondThenCut, true, eTlsStateFailed, eTlsFailTruncated},
      {"close_notify, sink not reading", qdtest::TlsScriptPeer::kRespondThenNotify, false,
       eTlsStateClosed, eTlsFailNone},
      {"cut, sink not reading", qdtest::TlsScriptPeer::kRespondThenCut, false, eTlsStateFailed,
       eTlsFailTruncated},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qdtest::TlsScriptPeer peer(row.mode, response);
    ASSERT_TRUE(peer.ok()) << peer.error();
    TlsClient client(io_, ca_->ctx, "localhost", peer.port());
    // Set before Start, while no callback can run yet.
    client.read_in_onrecv = row.read_in_onrecv;
    ASSERT_TRUE(client.Start(Get("/")));
    ASSERT_TRUE(client.closed.WaitFor(1));
    EXPECT_EQ(row.state, client.state_at_close) << client.failure_text;
    EXPECT_EQ(row.failure, client.failure);
    // With the sink not reading, these bytes come from the loop in OnClose, so they have to
    // outlive the end of the connection, even a cut one.
    EXPECT_EQ(response, client.Received()) << "every byte before the end arrives";
  }
}

TEST_F(TlsScriptConcurrent, LargeEchoThroughKeyUpdatesAndRenegotiations) {
  const std::string data = qdtest::RandomBytes(6 * 1024 * 1024, 11);
  // Each protocol version changes its keys in its own way: TLS 1.3 has key updates, TLS 1.2
  // renegotiates.
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2, renegotiations" : "TLS 1.3, key updates");
    qdtest::TlsScriptPeer peer(qdtest::TlsScriptPeer::kEcho, "", tls12);
    ASSERT_TRUE(peer.ok()) << peer.error();
    TlsClient client(io_, ca_->ctx, "localhost", peer.port());
    // The whole data is the request. It is sent in pieces from OnSend while the echo already comes
    // back, so reading and writing overlap with the key changes.
    ASSERT_TRUE(client.Start(data));
    ASSERT_TRUE(client.opened.WaitFor(1));
    // At most 600 waits of 100 ms, so about a minute. A notification between the size check and
    // count() can be missed; the short wait then ends by itself and the size is checked again.
    for (int i = 0; i < 600 && client.Received().size() < data.size(); ++i)
      client.received.WaitFor(client.received.count() + 1, std::chrono::milliseconds(100));
    EXPECT_TRUE(client.Received() == data)
        << client.Received().size() << " of " << data.size() << " " << client.failure_text;
    EXPECT_EQ(tls12 ? "TLSv1.2" : "TLSv1.3", client.version);
    // Proves that the data really crossed key changes, without which the test would show little.
    EXPECT_GE(peer.rekeys(), 10);
    // Our close_notify, then the peer's.
    client.With([](CQDTLSSocket* s) { EXPECT_EQ(1, s->Close()); });
    // The caller of Close knows that it closed, so OnClose is kept for ends that come from the
    // peer or from a failure.
    EXPECT_EQ(0, client.closed.count()) << "Close reports nothing";
  }
}

}  // namespace
