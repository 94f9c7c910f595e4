// HappyEyeballs: one TCP connection to a host name or address literal, with
// the address race of RFC 8305. The AAAA and A lookups run in parallel (on
// the IO task's loop, dns_resolver.h); an answer of the other family waits
// the resolution delay for the preferred one; addresses are tried
// alternating by family, a new attempt starting every attempt delay while
// the earlier ones are pending and at once when one fails; the first
// connection to complete wins and every other attempt is closed. Families,
// order and delays follow the lookup setting (proxy.h).
//
// On the IO task's thread only, like every socket.
#ifndef QUENDAL_NET_HAPPY_EYEBALLS_H
#define QUENDAL_NET_HAPPY_EYEBALLS_H

#include <memory>
#include <string>
#include <vector>

#include "net/dns_resolver.h"
#include "net/fe_socket.h"
#include "net/loop_context.h"

namespace halvik {
namespace av {
namespace netinternal {

class HappyEyeballs;

enum class RaceOutcome {
  kConnected,     // the handle is connected
  kRefused,       // every address was tried and none connected
  kTimedOut,      // the connect time-out passed first
  kLookupFailed,  // the name gave no address (reason in FailureReason)
};

// Told the outcome of HappyEyeballs::Start, always from the loop (never
// inside Start). It may delete the race inside.
class RaceSink {
 public:
  virtual ~RaceSink() {}
  // `fd` is the connected handle, now the sink's (kConnected), else -1.
  virtual void OnRaceDone(HappyEyeballs* race, int fd, RaceOutcome outcome) = 0;
};

// True for a dotted IPv4 text that qdnet_strtoip takes (the connect
// sockets keep their plain path for those).
bool IsIPv4Literal(const char* host);

class HappyEyeballs : public DnsLookupSink, public LoopTimerSink {
 public:
  explicit HappyEyeballs(RaceSink* sink);
  // Closes every attempt; the sink hears nothing more.
  ~HappyEyeballs() override;
  HappyEyeballs(const HappyEyeballs&) = delete;
  HappyEyeballs& operator=(const HappyEyeballs&) = delete;

  // Starts the race to host:port within `timeout_ms` (0: no limit), each
  // attempt bound to bind_ip:bind_port when bind_ip is not empty (only
  // addresses of the bind address's family are tried then). Replaces an
  // earlier race. False, with nothing to follow, off an IO task.
  bool Start(const std::string& host, unsigned short port, const std::string& bind_ip,
             unsigned short bind_port, unsigned int timeout_ms);
  // Ends the race without a word to the sink.
  void Cancel();
  bool Running() const { return m_bRunning; }

  // Why the race failed, for log lines.
  const std::string& FailureReason() const { return m_strReason; }
  // The address that connected (kConnected).
  const DnsAddress& Winner() const { return m_winner; }
  // Attempts started so far in this race.
  int AttemptsMade() const { return m_nAttempts; }

 private:
  struct Attempt : public CQDFESocketSink {
    HappyEyeballs* owner = nullptr;
    DnsAddress address;
    CQDFESocket fesocket;
    void OnReadable() override;
    void OnWritable() override;
    void OnClosed() override;
  };

  void OnDnsAnswer(DnsLookup* lookup, const DnsResult& result) override;
  void OnLoopTimer(LoopTimer* timer) override;

  // Takes the answer for a family and moves the race on.
  void TakeAnswer(int family, const DnsResult& result);
  // Starts connecting when the answers allow it, or ends a race that has
  // nothing left to try.
  void Advance();
  bool HaveAddresses() const { return !m_v6.empty() || !m_v4.empty(); }
  DnsAddress NextAddress();
  // Starts attempts until one is under way; false when none could be.
  bool StartAttempt();
  void OnAttemptDone(Attempt* attempt, bool connected);
  void CloseAttempts();
  // Ends the race and tells the sink (the last step).
  void Finish(int fd, RaceOutcome outcome);
  // Ends the race from the loop, for an outcome known inside a call.
  void FinishLater(RaceOutcome outcome);

  RaceSink* m_pSink;
  bool m_bRunning;
  std::string m_strHost;
  unsigned short m_wPort;
  std::string m_strBindIP;
  unsigned short m_wBindPort;
  int m_nPreferred;  // AF_INET6 or AF_INET
  int m_nNext;       // family of the next attempt
  bool m_bWant[2];   // [0] IPv4, [1] IPv6: asked for
  bool m_bAnswered[2];
  DnsResult m_answer[2];
  std::vector<DnsAddress> m_v4, m_v6;  // still to try, in answer order (front first)
  bool m_bConnecting;
  unsigned int m_uAttemptDelay;
  unsigned int m_uResolutionDelay;
  std::vector<std::unique_ptr<Attempt>> m_attempts;
  int m_nAttempts;
  int m_nLastError;
  uint64_t m_uLastAttemptUs;  // when the newest attempt started
  DnsLookup m_lookup4, m_lookup6;
  LoopTimer m_resolutionTimer, m_attemptTimer, m_deadlineTimer, m_laterTimer;
  RaceOutcome m_eLater;
  std::string m_strReason;
  DnsAddress m_winner;
};

}  // namespace netinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_NET_HAPPY_EYEBALLS_H
