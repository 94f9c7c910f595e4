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

// Queues a new request under the lock with the next cookie (stored in
// *last_cookie and *cookie); *pending, when given, receives the number of
// requests then pending. False, with nothing taken over, for null data,
// length 0 or no memory.
bool AddRequest(CQDLock& lock, CMapCookie2SendData& map, unsigned int* last_cookie,
                unsigned char* data, unsigned int len, unsigned int tries, unsigned int timeout_ms,
                unsigned char notify, unsigned int* cookie, unsigned int* pending = nullptr);

// Removes and frees the request of that cookie under the lock; 1 when it was
// there.
unsigned char CancelRequest(CQDLock& lock, CMapCookie2SendData& map, unsigned int cookie);

// Frees every request under the lock. With `notified` given, the cookies of
// those created with notify set are appended to it in cookie order.
void DropAllRequests(CQDLock& lock, CMapCookie2SendData& map, std::vector<unsigned int>* notified);

// Whether a request is due at `now` (looked up under the lock).
bool AnyRequestDue(CQDLock& lock, CMapCookie2SendData& map, unsigned int now);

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
