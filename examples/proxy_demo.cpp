// Connects through a SOCKS5 proxy to a loopback echo peer and exchanges a
// line over the tunnel. The proxy comes from the environment:
//   QD_DEMO_SOCKS5=127.0.0.1:1080  QD_DEMO_SOCKS5_USER=...  QD_DEMO_SOCKS5_PASSWORD=...
// (scripts/demo starts one and sets them). The global proxy setting makes
// the plain factory QDCreateCnnTCPSocket tunnel through it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <quendal/quendal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "demo_helpers.h"

using namespace halvik::av;

namespace {

const char kLine[] = "hello through the proxy";

// Connects through the global proxy, then sends the line and waits for it.
class Client : public CQDITCPCnnSocketSink, public CQDITCPSocketSink {
 public:
  explicit Client(std::promise<int>* done) : m_pDone(done) {}

  void Start(unsigned short port) {
    m_pCnn = QDCreateCnnTCPSocket();  // follows the global proxy setting
    if (!m_pCnn) return Finish(1);
    m_pCnn->SetSink(this);
    if (!m_pCnn->Connect("127.0.0.1", port, 3000)) Finish(1);
  }
  void Stop() {
    delete m_pCnn;
    delete m_pStream;
    m_pCnn = nullptr;
    m_pStream = nullptr;
  }

 private:
  void OnConnected(unsigned char ok, CQDITCPCnnSocket* s, unsigned char) override {
    if (!ok) {
      std::printf("proxy_demo: the proxy did not open the tunnel\n");
      return Finish(1);
    }
    std::printf("proxy_demo: tunnel open through the SOCKS5 proxy\n");
    m_pStream = QDCreateTCPSocket();
    m_pStream->SetSink(this);
    m_pStream->Attach(s->Detach());
    m_pStream->Send(kLine, sizeof(kLine) - 1);
  }
  void OnRecv(CQDITCPSocket* s) override {
    char buf[256];
    int r = s->Recv(buf, sizeof(buf));
    if (r > 0) m_strGot.append(buf, static_cast<size_t>(r));
    if (m_strGot.size() < sizeof(kLine) - 1) return;
    std::printf("proxy_demo: echoed back: %s\n", m_strGot.c_str());
    Finish(m_strGot == kLine ? 0 : 1);
  }
  void OnSend(CQDITCPSocket*) override {}
  void OnClose(CQDITCPSocket*) override { Finish(1); }

  void Finish(int code) {
    if (!m_bDone.exchange(true)) m_pDone->set_value(code);
  }

  std::promise<int>* m_pDone;
  std::atomic<bool> m_bDone{false};
  CQDITCPCnnSocket* m_pCnn = nullptr;
  CQDITCPSocket* m_pStream = nullptr;
  std::string m_strGot;
};

}  // namespace

int main() {
  const char* proxy = std::getenv("QD_DEMO_SOCKS5");
  const char* colon = proxy ? std::strrchr(proxy, ':') : nullptr;
  if (!colon) {
    std::printf("proxy_demo: set QD_DEMO_SOCKS5=host:port (scripts/demo starts a proxy)\n");
    return 1;
  }
  std::string proxy_host(proxy, static_cast<size_t>(colon - proxy));
  unsigned short proxy_port = static_cast<unsigned short>(std::atoi(colon + 1));
  QDSetGlobalProxyInfo(QDPROXY_TYPE_SOCKS5, proxy_host.c_str(), proxy_port,
                       std::getenv("QD_DEMO_SOCKS5_USER"), std::getenv("QD_DEMO_SOCKS5_PASSWORD"));

  qdnet_init();
  unsigned short port = 0;
  int listener = demo::LoopbackListener(&port);
  if (listener < 0) return 1;
  std::thread peer(demo::EchoPeer, listener);

  CQDTaskIO* io = new CQDTaskIO("proxy_demo", 1000, ethread_priority_normal);
  io->Start();
  std::promise<int> done;
  std::future<int> result = done.get_future();
  Client client(&done);
  demo::RunOn(io, [&] { client.Start(port); });
  int code =
      result.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? result.get() : 2;
  demo::RunOn(io, [&] { client.Stop(); });  // closes the tunnel: the proxy and the peer end it
  io->Stop();
  io->Release();
  if (code != 0) shutdown(listener, SHUT_RDWR);  // the peer may still wait in accept
  peer.join();
  close(listener);
  std::printf("proxy_demo: %s\n", code == 0 ? "done" : "failed");
  return code;
}
