// What the TCP and the UDP channel share: their request records and table,
// the monotonic whole-second clock of the resend times, the counted sink and
// the self-reference each call-out is made under.
#ifndef QUENDAL_CHANNEL_CHANNEL_REQUESTS_H
#define QUENDAL_CHANNEL_CHANNEL_REQUESTS_H

#include <vector>

#include "quendal/bi_channel.h"
#include "quendal/lock.h"

namespace halvik {
namespace av {
namespace channelinternal {

// Whole seconds of the monotonic clock (low 32 bits): the unit of a
// request's next time.
unsigned int NowSeconds();

// The next time of a request sent now with that time-out.
unsigned int NextTime(unsigned int timeout_ms);

// Size of a buffer for the dotted text of an IPv4 address.
const unsigned int kIpTextSize = 16;

// The dotted text of ip (network order) into buf.
void IpToText(unsigned int ip, char (&buf)[kIpTextSize]);

// Frees a record and its data block.
void FreeRequest(tagsenddata* rec);

// Removes and frees the request of that cookie under the lock; 1 when it was
// there.
unsigned char CancelRequest(CQDLock& lock, CMapCookie2SendData& map, unsigned int cookie);

// Frees every request under the lock. With `notified` given, the cookies of
// those created with notify set are appended to it in cookie order.
void DropAllRequests(CQDLock& lock, CMapCookie2SendData& map, std::vector<unsigned int>* notified);

// Whether a request is due at `now` (looked up under the lock).
bool AnyRequestDue(CQDLock& lock, CMapCookie2SendData& map, unsigned int now);

// Bounds that spare a sending pass the requests that cannot be due: the
// lowest cookie that may not have been visited by a pass yet (new requests
// are due at once), and a lower bound of the next times of all others. A
// pass that starts where First says and reports what it keeps handles the
// same requests, in the same order, as a walk over the whole table. Kept
// under the channel's lock; withdrawn requests need no update.
class DueBounds {
 public:
  // A request was queued under `cookie`.
  void Added(unsigned int cookie);
  // The first request a pass at `now` must look at (end() when none can
  // be due).
  CMapCookie2SendData::iterator First(CMapCookie2SendData& map, unsigned int now);
  // A request the pass looked at stays, due again at `nexttime`.
  void Kept(unsigned int nexttime) {
    if (nexttime < m_uPassEarliest) m_uPassEarliest = nexttime;
  }
  // The pass ended before `next` (end() when it walked to the end).
  void Ended(CMapCookie2SendData& map, CMapCookie2SendData::iterator next);

 private:
  static const unsigned int kNone = 0xFFFFFFFFu;
  bool m_bHasNew = false;
  unsigned int m_uFirstNew = 0;
  unsigned int m_uEarliest = kNone;  // bound of the next times of visited requests
  bool m_bFullPass = false;
  unsigned int m_uPassEarliest = kNone;
};

// Queues a new request under the lock with the next cookie (stored in
// *last_cookie and *cookie) and tells the bounds; *pending, when given,
// receives the number of requests then pending. False, with nothing taken
// over, for null data, length 0 or no memory.
bool AddRequest(CQDLock& lock, CMapCookie2SendData& map, DueBounds* bounds,
                unsigned int* last_cookie, unsigned char* data, unsigned int len,
                unsigned int tries, unsigned int timeout_ms, unsigned char notify,
                unsigned int* cookie, unsigned int* pending = nullptr);

// The sink with a reference taken for one call (null when none), read under
// the lock that guards it.
CBIIChannelSink* TakeSink(CQDLock& lock, CBIIChannelSink* const& sink);

// Stores a new sink under the lock (referenced) and releases the old one
// outside it.
void ReplaceSink(CQDLock& lock, CBIIChannelSink** slot, CBIIChannelSink* sink);

// OnTimeOut(cookie, reason) for each cookie, in order, to the current sink.
void NotifyTimeOuts(CQDLock& lock, CBIIChannelSink* const& sink,
                    const std::vector<unsigned int>& cookies, int reason);

// OnRecv(data, len) to the current sink.
void NotifyRecv(CQDLock& lock, CBIIChannelSink* const& sink, const unsigned char* data,
                unsigned int len);

// OnConnect(success) to the current sink.
void NotifyConnect(CQDLock& lock, CBIIChannelSink* const& sink, unsigned char success);

// One reference on a channel for the length of a call that may call out, so
// that a sink releasing the channel inside a callback cannot delete it under
// the running call.
class SelfRef {
 public:
  explicit SelfRef(CBIIChannel* channel) : m_pChannel(channel) { m_pChannel->AddRef(); }
  ~SelfRef() { m_pChannel->Release(); }
  SelfRef(const SelfRef&) = delete;
  SelfRef& operator=(const SelfRef&) = delete;

 private:
  CBIIChannel* m_pChannel;
};

}  // namespace channelinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_CHANNEL_CHANNEL_REQUESTS_H
