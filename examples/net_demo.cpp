// An IO task with a framed connection exchanging packets with a loopback
// echo peer. Packets carry a 2-byte big-endian total length head.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <quendal/quendal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "demo_helpers.h"

using namespace halvik::av;

namespace {

// Sends five numbered packets to an echo peer over loopback, each one after the echo of the one
// before. PacketLen tells the framed socket where a packet ends, so OnRecv handles whole packets.
// Client is started and stopped on the IO task's thread through RunOn, while main waits on a
// future that Finish fulfils. The exit code is 0 for success, 1 for a connection or send failure
// and 2 for a timeout.
unsigned char PacketLen(const unsigned char* d, unsigned int n, unsigned int* total) {
  // Both head bytes are needed before the length can be read. For example, 0x01 0x02 gives 258, a
  // total that includes the head.
  if (n < 2) return 0;
  *total = (static_cast<unsigned int>(d[0]) << 8) | d[1];
  return 1;
}

// Connects, then sends packet 1..kCount, each after the echo of the last.
class Client : public CQDITCPCnnSocketSink, public CQDICombineTCPSocketSink {
 public:
  static const int kCount = 5;
  explicit Client(std::promise<int>* done) : m_pDone(done) {}

  void Start(unsigned short port) {
    m_pCnn = QDCreateNoneProxyCnnTCPSocket();
    m_pCnn->SetSink(this);
    if (!m_pCnn->Connect("127.0.0.1", port, 3000)) Finish(1);
  }
  // Runs on the IO task while it is still running. Deleting a null pointer does nothing, so this
  // also works when the connection never opened.
  void Stop() {
    delete m_pCnn;
    delete m_pFramed;
    m_pCnn = nullptr;
    m_pFramed = nullptr;
  }

 private:
  void OnConnected(unsigned char ok, CQDITCPCnnSocket* s, unsigned char) override {
    if (!ok) return Finish(1);
    // The descriptor moves from the connecting socket to the framed one; the emptied m_pCnn stays
    // until Stop deletes it.
    int fd = s->Detach();
    m_pFramed = QDCreateCombineTCPSocket();
    m_pFramed->SetSink(this);
    m_pFramed->SetPacketLenFun(2, &PacketLen, 256);
    m_pFramed->Attach(fd);
    m_pFramed->SelectEvent(QDSOCKET_EVENT_READ | QDSOCKET_EVENT_WRITE, 0);
    SendNext();
  }
  void OnRecv(const unsigned char* d, unsigned int n, CQDICombineTCPSocket*) override {
    // The first three bytes are the length head and the packet number. The text carries no
    // terminator, so its length n - 3 is passed as the precision.
    std::printf("net_demo: echo of packet %u (%u bytes): %.*s\n", d[2], n, static_cast<int>(n - 3),
                reinterpret_cast<const char*>(d + 3));
    if (m_nSent == kCount) return Finish(0);
    SendNext();
  }
  void OnSend(CQDICombineTCPSocket*) override {}
  void OnClose(CQDICombineTCPSocket*) override { Finish(1); }

  void SendNext() {
    unsigned char pkt[64];
    ++m_nSent;
    int body =
        std::snprintf(reinterpret_cast<char*>(pkt + 3), sizeof(pkt) - 3, "hello #%d", m_nSent);
    // "hello #1" has 8 characters, so total is 11 and the packet starts with 00 0b 01.
    unsigned int total = static_cast<unsigned int>(3 + body);
    pkt[0] = static_cast<unsigned char>(total >> 8);
    pkt[1] = static_cast<unsigned char>(total);
    pkt[2] = static_cast<unsigned char>(m_nSent);
    if (m_pFramed->Send(pkt, total) != total) Finish(1);
  }
  void Finish(int code) {
    // The first result wins. A later call, say from OnClose after success, must not reach
    // set_value, which throws when used twice.
    if (!m_bDone.exchange(true)) m_pDone->set_value(code);
  }

  std::promise<int>* m_pDone;
  std::atomic<bool> m_bDone{false};
  CQDITCPCnnSocket* m_pCnn = nullptr;
  CQDICombineTCPSocket* m_pFramed = nullptr;
  int m_nSent = 0;
};

}  // namespace

int main() {
  qdnet_init();
  unsigned short port = 0;
  int listener = demo::LoopbackListener(&port);
  if (listener < 0) return 1;
  std::thread peer(demo::EchoPeer, listener);

  CQDTaskIO* io = new CQDTaskIO("net_demo", 1000, ethread_priority_normal);
  io->Start();
  std::promise<int> done;
  std::future<int> result = done.get_future();
  Client client(&done);
  demo::RunOn(io, [&] { client.Start(port); });
  int code =
      result.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? result.get() : 2;
  demo::RunOn(io, [&] { client.Stop(); });  // closes the connection: the peer ends
  io->Stop();
  io->Release();
  // The join comes after Stop has closed the connection, because EchoPeer leaves its loop only
  // when recv or send fails or the stream ends.
  peer.join();
  close(listener);
  std::printf("net_demo: %s\n", code == 0 ? "done" : "failed");
  return code;
}
