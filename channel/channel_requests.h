// What the TCP and the UDP channel share: the table of pending requests, the
// intake through which the IO task queues new requests without the lock, the
// bounds that spare a sending pass the requests that cannot be due, the
// monotonic whole-second clock of the resend times, and the sink with its
// lock.
//
// Threads and locks. A channel's IO task queues every request (SendData) and
// runs every pass; CancelSend may come from any thread. The table is touched
// only under the channel's lock. New requests reach it through the intake:
// the IO task writes them there without a lock, and whoever takes the lock
// next (a pass, a cancel from any thread, the timer) moves them into the
// table first, so that every request whose SendData returned is found. The
// bounds of the passes belong to the IO task alone; a cancel on another
// thread only removes requests, which keeps every bound a bound.
#ifndef QUENDAL_CHANNEL_CHANNEL_REQUESTS_H
#define QUENDAL_CHANNEL_CHANNEL_REQUESTS_H

#include <stdint.h>

#include <atomic>
#include <vector>

#include "core/alive_check.h"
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

// One pending request.
struct Request {
  unsigned char* data;   // the request bytes, malloc'ed; the channel's from SendData on
  uint32_t length;       // bytes at data
  uint32_t tries;        // sends still to do
  uint32_t timeout;      // milliseconds between sends
  uint32_t nexttime;     // whole second at which it is next due (0: at once)
  uint32_t cookie;       // its number
  uint32_t prev;         // neighbours in cookie order (the table's own)
  uint32_t next;         // (also the chain of free slots)
  unsigned char notify;  // report through OnTimeOut when it leaves unanswered
};

// The pending requests: records in pooled slots, an index by cookie, and
// the ascending cookie order (also across a wrap of the cookie counter:
// cookies given after the wrap come first). Slots are numbers that stay
// valid until their request is removed. Allocates only when it grows (one
// chunk of slots, or a larger index) and gives memory back when it becomes
// empty. Not thread-safe: the channel's lock guards it.
class RequestTable {
 public:
  static const uint32_t kNone = 0xFFFFFFFFu;

  RequestTable() = default;
  // Frees the table's memory; the requests' data blocks are the owner's.
  ~RequestTable();
  RequestTable(const RequestTable&) = delete;
  RequestTable& operator=(const RequestTable&) = delete;

  uint32_t size() const { return m_size; }

  // Makes room for `extra` more requests than are held now, so that that
  // many Add calls cannot fail. False when memory runs out.
  bool Reserve(uint32_t extra);

  // Adds a request (its prev and next are the table's) with a cookie that
  // is not held yet; room must have been reserved. Returns its slot.
  uint32_t Add(const Request& r);

  // The slot of the request with that cookie, or kNone.
  uint32_t Find(uint32_t cookie) const;

  Request& At(uint32_t slot) { return m_chunks[slot >> kChunkBits][slot & (kChunkSlots - 1)]; }
  const Request& At(uint32_t slot) const {
    return m_chunks[slot >> kChunkBits][slot & (kChunkSlots - 1)];
  }

  // The first request in cookie order, and the one after `slot` (kNone at
  // the end).
  uint32_t Begin() const { return m_head; }
  uint32_t Next(uint32_t slot) const { return At(slot).next; }

  // Removes the request at `slot` (its data block stays the caller's) and
  // returns the slot that followed it.
  uint32_t Remove(uint32_t slot);

  // Removes every request (their data blocks stay the caller's).
  void Clear();

  // The cookie given earliest among the requests held; false when empty.
  bool OldestCookie(uint32_t* cookie) const;

  // The first request a pass has not looked at yet (kNone: none): every
  // later request in cookie order may be new too. Removing it moves the
  // mark to its successor.
  uint32_t FirstNew() const { return m_firstNew; }
  void SetFirstNew(uint32_t slot) { m_firstNew = slot; }
  // The request at `slot` was not looked at by a pass.
  void MarkNew(uint32_t slot);

 private:
  static const uint32_t kChunkBits = 8;
  static const uint32_t kChunkSlots = 1u << kChunkBits;
  static const uint32_t kMinIndex = 256;  // buckets kept while empty

  uint32_t Home(uint32_t cookie) const { return cookie & m_mask; }
  bool AddChunk();
  // Enters a slot into an index of mask + 1 buckets.
  void Place(uint32_t* index, uint32_t mask, uint32_t slot) const;
  bool Rehash(uint32_t buckets);
  void Link(uint32_t slot);
  // Back to one chunk of free slots and the smallest index, when there is
  // more (the table is empty).
  void Shrink();

  Request** m_chunks = nullptr;  // kChunkSlots slots each
  uint32_t m_nChunks = 0;
  uint32_t m_nChunkRoom = 0;  // entries of m_chunks
  uint32_t m_free = kNone;    // free slots, chained by next
  uint32_t m_nFree = 0;
  uint32_t m_size = 0;
  uint32_t* m_index = nullptr;  // Robin Hood probing from the cookie's low bits: slots or kNone
  uint32_t m_nBuckets = 0;      // a power of two (0: no index yet)
  uint32_t m_mask = 0;
  uint32_t m_head = kNone;
  uint32_t m_tail = kNone;
  uint32_t m_split = kNone;  // after a wrap: the first request given before it
  uint32_t m_firstNew = kNone;
};

// A lock for the few instructions that read or replace a channel's sink
// and count a reference on it; nothing inside ever waits.
class SinkLock {
 public:
  void Lock();
  void Unlock() { m_held.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_held{false};
};

// The private part of a channel (the exported classes hold it through one
// pointer): its requests with their intake and the bounds of its sending
// passes, the lock of its sink, the state of its timer and the flag that
// tells its methods whether a call-out deleted the channel.
class DueBounds {
 public:
  // A bound that no whole second reaches.
  static const unsigned int kNever = 0xFFFFFFFFu;
  // Requests the intake holds at most.
  static const uint32_t kIntakeSize = 128;

  DueBounds() = default;
  // Frees every request that is left, without notifying.
  ~DueBounds();
  DueBounds(const DueBounds&) = delete;
  DueBounds& operator=(const DueBounds&) = delete;

  // ---- The IO task, without the lock ----

  // Room to queue one more request after `last_cookie`; taken under `lock`
  // once per so many requests. False when memory runs out or the next
  // cookie is still pending (a whole turn of the counter ago).
  bool Room(CQDLock& lock, unsigned int last_cookie);
  // Whether a pass at `now` may find a request due: a new one, or one
  // whose next time may have come.
  bool MayBeDue(unsigned int now) const { return m_bNew || now >= m_uEarliest; }
  // Whether a request queued now would be the only one a pass at `now`
  // looks at: the channel may then send it at once, as that pass would.
  bool SendsAlone(unsigned int now) const { return !m_bNew && now < m_uEarliest; }
  // Queues a request (after Room). With `sent` the channel has sent it
  // already and counted the try; otherwise the next pass looks at it.
  void Queue(const Request& r, bool sent);
  // A send found no room: until a pass has run, requests are not sent
  // alone, so that none spends a try on a full socket while it waits.
  void Stalled() { m_bNew = true; }
  // The timer found that a request may be due again (or out of tries): the
  // next pass is for it too. Without new requests, a stall or this, a pass
  // is not wanted, even when a request's next time has come: requests sent
  // again are sent by the pass that the timer asks for.
  void WantResends() { m_bResends = true; }
  bool PassWanted() const { return m_bNew || m_bResends; }

  // ---- Under the lock ----

  // Moves what the intake holds into the table (any thread).
  void Drain();
  // Requests pending (any thread).
  uint32_t Pending() {
    Drain();
    return table.size();
  }
  // Withdraws and frees the request of that cookie; 1 when it was pending
  // (any thread).
  unsigned char Cancel(uint32_t cookie);
  // Frees every request. With `notified` given, the cookies of those
  // created with notify set are appended to it in cookie order (IO task).
  void DropAll(std::vector<unsigned int>* notified);

  // A sending pass at `now` (IO task, after Drain): the first request it
  // must look at (kNone: none can be due). It then goes on in cookie order
  // from there, tells Kept the next time of each request it keeps, and ends
  // with Ended(the request it would have looked at next, or kNone when it
  // walked to the end). It handles the same requests, in the same order, as
  // a walk over the whole table would.
  uint32_t First(unsigned int now);
  void Kept(unsigned int nexttime) {
    if (nexttime < m_uPassEarliest) m_uPassEarliest = nexttime;
  }
  void Ended(uint32_t next);
  // Frees the data and the slot of a request that leaves during a pass;
  // returns the slot after it.
  uint32_t Leave(uint32_t slot);

  RequestTable table;  // under the lock

  // ---- Beside the requests ----

  SinkLock sink_lock;        // guards the channel's sink pointer
  bool ticking = false;      // the channel's per-second timer runs (IO task)
  bool stream_open = false;  // TCP: the framed socket holds a connection (IO task)
  CAliveFlag alive;          // the channel's liveness (IO task)

 private:
  // One request on its way from the IO task to the table.
  struct Queued {
    Request r;
    bool sent;
  };

  // Written by the IO task, read by whoever holds the lock.
  Queued m_intake[kIntakeSize];
  uint32_t m_uIntakeHead = 0;              // under the lock
  std::atomic<uint32_t> m_uIntakeTail{0};  // written by the IO task
  uint32_t m_uCredits = 0;                 // requests the IO task may queue (IO task)

  // The bounds (IO task): whether a request not looked at by a pass may be
  // pending, and a lower bound of the next times of all others.
  bool m_bNew = false;
  bool m_bResends = false;
  unsigned int m_uEarliest = kNever;
  bool m_bFullPass = false;
  unsigned int m_uPassEarliest = kNever;
};

// The sink with a reference taken for one call (null when none).
CBIIChannelSink* TakeSink(SinkLock& lock, CBIIChannelSink* const& sink);

// Stores a new sink (referenced) and releases the old one outside the lock.
void ReplaceSink(SinkLock& lock, CBIIChannelSink** slot, CBIIChannelSink* sink);

// OnTimeOut(cookie, reason) for each cookie, in order, to the current sink;
// stops when a callback deleted the channel that `check` watches.
void NotifyTimeOuts(SinkLock& lock, CBIIChannelSink* const& sink,
                    const std::vector<unsigned int>& cookies, int reason, const CAliveCheck& check);

// OnRecv(data, len) to the current sink.
void NotifyRecv(SinkLock& lock, CBIIChannelSink* const& sink, const unsigned char* data,
                unsigned int len);

// OnConnect(success) to the current sink.
void NotifyConnect(SinkLock& lock, CBIIChannelSink* const& sink, unsigned char success);

}  // namespace channelinternal
}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_CHANNEL_CHANNEL_REQUESTS_H
