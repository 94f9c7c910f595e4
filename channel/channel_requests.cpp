#include "channel/channel_requests.h"

#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "quendal/clock.h"

namespace halvik {
namespace av {
namespace channelinternal {

unsigned int NowSeconds() {
  return static_cast<unsigned int>(qd_gettickcount() / 1000);
}

// Both divisions drop the fraction: 2500 ms adds 2 seconds, and anything below 1000 ms adds none.
unsigned int NextTime(unsigned int timeout_ms) {
  return NowSeconds() + timeout_ms / 1000;
}

void IpToText(unsigned int ip, char (&buf)[kIpTextSize]) {
  in_addr a;
  a.s_addr = ip;
  if (!inet_ntop(AF_INET, &a, buf, kIpTextSize)) buf[0] = '\0';
}

// ---- RequestTable ----

RequestTable::~RequestTable() {
  for (uint32_t i = 0; i < m_nChunks; ++i) free(m_chunks[i]);
  free(m_chunks);
  free(m_index);
}

bool RequestTable::AddChunk() {
  if (m_nChunks >= (kNone >> kChunkBits)) return false;  // slot numbers would reach kNone
  if (m_nChunks == m_nChunkRoom) {
    uint32_t room = m_nChunkRoom ? m_nChunkRoom * 2 : 4;
    void* p = realloc(m_chunks, sizeof(Request*) * room);
    if (!p) return false;
    m_chunks = static_cast<Request**>(p);
    m_nChunkRoom = room;
  }
  Request* chunk = static_cast<Request*>(malloc(sizeof(Request) * kChunkSlots));
  if (!chunk) return false;
  uint32_t base = m_nChunks << kChunkBits;
  m_chunks[m_nChunks++] = chunk;
  // Chained so that the lowest slot is taken first.
  for (uint32_t i = kChunkSlots; i-- > 0;) {
    chunk[i].next = m_free;
    m_free = base + i;
  }
  m_nFree += kChunkSlots;
  return true;
}

void RequestTable::Place(uint32_t* index, uint32_t mask, uint32_t slot) const {
  // Robin Hood order: an entry takes the bucket of one that sits nearer its
  // own home, and that one goes on. A lookup then stops at the first entry
  // nearer its home than the cookie sought would be, and a removal at the
  // first entry at its home.
  uint32_t dist = 0;
  for (uint32_t i = At(slot).cookie & mask;; i = (i + 1) & mask, ++dist) {
    uint32_t e = index[i];
    if (e == kNone) {
      index[i] = slot;
      return;
    }
    uint32_t e_dist = (i - At(e).cookie) & mask;
    if (e_dist < dist) {
      index[i] = slot;
      slot = e;
      dist = e_dist;
    }
  }
}

bool RequestTable::Rehash(uint32_t buckets) {
  uint32_t* index = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * buckets));
  if (!index) return false;
  memset(index, 0xFF, sizeof(uint32_t) * buckets);  // kNone everywhere
  for (uint32_t s = m_head; s != kNone; s = At(s).next) Place(index, buckets - 1, s);
  free(m_index);
  m_index = index;
  m_nBuckets = buckets;
  m_mask = buckets - 1;
  return true;
}

bool RequestTable::Reserve(uint32_t extra) {
  while (m_nFree < extra)
    if (!AddChunk()) return false;
  // At most three quarters of the buckets in use.
  uint64_t need = static_cast<uint64_t>(m_size) + extra;
  if (need * 4 <= static_cast<uint64_t>(m_nBuckets) * 3) return true;
  uint64_t buckets = m_nBuckets ? m_nBuckets : kMinIndex;
  while (need * 4 > buckets * 3) buckets *= 2;
  if (buckets > 0x80000000u) return false;
  return Rehash(static_cast<uint32_t>(buckets));
}

void RequestTable::Link(uint32_t slot) {
  Request& r = At(slot);
  // A cookie below the last one comes after the counter wrapped: it goes
  // before every request given before the wrap, after those given since.
  if (m_tail != kNone && r.cookie < At(m_tail).cookie) {
    if (m_split == kNone) m_split = m_head;
    uint32_t before = m_split;
    uint32_t after = At(before).prev;
    r.prev = after;
    r.next = before;
    At(before).prev = slot;
    if (after == kNone)
      m_head = slot;
    else
      At(after).next = slot;
    return;
  }
  r.prev = m_tail;
  r.next = kNone;
  if (m_tail == kNone)
    m_head = slot;
  else
    At(m_tail).next = slot;
  m_tail = slot;
}

uint32_t RequestTable::Add(const Request& r) {
  uint32_t slot = m_free;
  Request& s = At(slot);
  m_free = s.next;
  --m_nFree;
  s = r;
  Link(slot);
  Place(m_index, m_mask, slot);
  ++m_size;
  return slot;
}

uint32_t RequestTable::Find(uint32_t cookie) const {
  if (m_size == 0) return kNone;
  uint32_t dist = 0;
  for (uint32_t i = Home(cookie);; i = (i + 1) & m_mask, ++dist) {
    uint32_t s = m_index[i];
    if (s == kNone) return kNone;
    const Request& r = At(s);
    if (r.cookie == cookie) return s;
    // An entry nearer its home than the cookie would be: the cookie is not
    // held.
    if (((i - r.cookie) & m_mask) < dist) return kNone;
  }
}

void RequestTable::MarkNew(uint32_t slot) {
  if (m_firstNew == kNone || At(slot).cookie < At(m_firstNew).cookie) m_firstNew = slot;
}

uint32_t RequestTable::Remove(uint32_t slot) {
  Request& r = At(slot);
  uint32_t next = r.next;
  // Out of the index: the entries after it move one bucket back, up to the
  // first at its home (or a free bucket).
  uint32_t i = Home(r.cookie);
  while (m_index[i] != slot) i = (i + 1) & m_mask;
  for (;;) {
    uint32_t j = (i + 1) & m_mask;
    uint32_t e = m_index[j];
    if (e == kNone || Home(At(e).cookie) == j) break;
    m_index[i] = e;
    i = j;
  }
  m_index[i] = kNone;
  // Out of the order.
  if (m_firstNew == slot) m_firstNew = next;
  if (m_split == slot) m_split = next;  // the next one was given before the wrap too, or none
  if (r.prev == kNone)
    m_head = next;
  else
    At(r.prev).next = next;
  if (next == kNone)
    m_tail = r.prev;
  else
    At(next).prev = r.prev;
  r.next = m_free;
  m_free = slot;
  ++m_nFree;
  if (--m_size == 0) Shrink();
  return next;
}

void RequestTable::Shrink() {
  if (m_nChunks <= 1 && m_nBuckets <= kMinIndex) return;  // the usual case: nothing to give back
  for (uint32_t c = 1; c < m_nChunks; ++c) free(m_chunks[c]);
  m_nChunks = 1;
  m_free = kNone;
  Request* chunk = m_chunks[0];
  for (uint32_t i = kChunkSlots; i-- > 0;) {
    chunk[i].next = m_free;
    m_free = i;
  }
  m_nFree = kChunkSlots;
  if (m_nBuckets > kMinIndex) {
    // A smaller block cannot fail to come; should it, the large one stays.
    void* p = realloc(m_index, sizeof(uint32_t) * kMinIndex);
    if (p) {
      m_index = static_cast<uint32_t*>(p);
      m_nBuckets = kMinIndex;
      m_mask = kMinIndex - 1;
    }
  }
  memset(m_index, 0xFF, sizeof(uint32_t) * m_nBuckets);
}

void RequestTable::Clear() {
  if (m_size == 0) return;
  for (uint32_t s = m_head; s != kNone;) {
    uint32_t next = At(s).next;
    At(s).next = m_free;
    m_free = s;
    ++m_nFree;
    s = next;
  }
  memset(m_index, 0xFF, sizeof(uint32_t) * m_nBuckets);
  m_size = 0;
  m_head = m_tail = m_split = m_firstNew = kNone;
  Shrink();
}

bool RequestTable::OldestCookie(uint32_t* cookie) const {
  if (m_size == 0) return false;
  *cookie = At(m_split != kNone ? m_split : m_head).cookie;
  return true;
}

// ---- SinkLock ----

void SinkLock::Lock() {
  for (int spins = 0; m_held.exchange(true, std::memory_order_acquire);) {
    // The holder runs a few instructions; should it have been preempted,
    // let it go on.
    while (m_held.load(std::memory_order_relaxed))
      if (++spins % 64 == 0) sched_yield();
  }
}

// ---- DueBounds ----

DueBounds::~DueBounds() {
  DropAll(nullptr);
}

bool DueBounds::Room(CQDLock& lock, unsigned int last_cookie) {
  if (m_uCredits > 0) return true;
  CQDAutolock guard(lock);
  Drain();
  uint32_t allow = kIntakeSize;
  uint32_t oldest = 0;
  if (table.OldestCookie(&oldest)) {
    // Cookies that can be given before the oldest pending one comes round.
    uint32_t free_cookies = oldest - last_cookie - 1;
    if (free_cookies < allow) allow = free_cookies;
  }
  if (allow == 0 || !table.Reserve(allow)) return false;
  m_uCredits = allow;
  return true;
}

void DueBounds::Queue(const Request& r, bool sent) {
  uint32_t tail = m_uIntakeTail.load(std::memory_order_relaxed);
  Queued& q = m_intake[tail % kIntakeSize];
  q.r = r;
  q.sent = sent;
  m_uIntakeTail.store(tail + 1, std::memory_order_release);
  --m_uCredits;
  if (!sent)
    m_bNew = true;
  else if (r.nexttime < m_uEarliest)
    m_uEarliest = r.nexttime;
}

void DueBounds::Drain() {
  uint32_t tail = m_uIntakeTail.load(std::memory_order_acquire);
  for (; m_uIntakeHead != tail; ++m_uIntakeHead) {
    const Queued& q = m_intake[m_uIntakeHead % kIntakeSize];
    uint32_t slot = table.Add(q.r);  // room was reserved with the credits
    if (!q.sent) table.MarkNew(slot);
  }
}

unsigned char DueBounds::Cancel(uint32_t cookie) {
  Drain();
  uint32_t slot = table.Find(cookie);
  if (slot == RequestTable::kNone) return 0;
  Leave(slot);
  return 1;
}

uint32_t DueBounds::Leave(uint32_t slot) {
  free(table.At(slot).data);
  return table.Remove(slot);
}

void DueBounds::DropAll(std::vector<unsigned int>* notified) {
  Drain();
  for (uint32_t s = table.Begin(); s != RequestTable::kNone; s = table.Next(s)) {
    const Request& r = table.At(s);
    if (notified && r.notify) notified->push_back(r.cookie);
    free(r.data);
  }
  table.Clear();
  m_bNew = false;
  m_bResends = false;
  m_uEarliest = kNever;
}

uint32_t DueBounds::First(unsigned int now) {
  m_bResends = false;
  m_uPassEarliest = kNever;
  m_bFullPass = now >= m_uEarliest;
  return m_bFullPass ? table.Begin() : table.FirstNew();
}

void DueBounds::Ended(uint32_t next) {
  bool completed = next == RequestTable::kNone;
  // What the pass did not look at keeps its old bound.
  if (!(m_bFullPass && completed) && m_uEarliest < m_uPassEarliest) m_uPassEarliest = m_uEarliest;
  m_uEarliest = m_uPassEarliest;
  m_bNew = !completed;
  table.SetFirstNew(next);
}

// ---- The sink ----

CBIIChannelSink* TakeSink(SinkLock& lock, CBIIChannelSink* const& sink) {
  lock.Lock();
  CBIIChannelSink* s = sink;
  if (s) s->AddRef();
  lock.Unlock();
  return s;
}

void ReplaceSink(SinkLock& lock, CBIIChannelSink** slot, CBIIChannelSink* sink) {
  if (sink) sink->AddRef();
  lock.Lock();
  CBIIChannelSink* old = *slot;
  *slot = sink;
  lock.Unlock();
  if (old) old->Release();
}

void NotifyTimeOuts(SinkLock& lock, CBIIChannelSink* const& sink,
                    const std::vector<unsigned int>& cookies, int reason,
                    const CAliveCheck& check) {
  for (unsigned int cookie : cookies) {
    // Read again for each: a callback may replace or clear the sink, or
    // delete the channel.
    if (!check.Alive()) return;
    CBIIChannelSink* s = TakeSink(lock, sink);
    if (!s) continue;
    s->OnTimeOut(cookie, reason);
    s->Release();
  }
}

void NotifyRecv(SinkLock& lock, CBIIChannelSink* const& sink, const unsigned char* data,
                unsigned int len) {
  CBIIChannelSink* s = TakeSink(lock, sink);
  if (!s) return;
  s->OnRecv(data, len);
  s->Release();
}

void NotifyConnect(SinkLock& lock, CBIIChannelSink* const& sink, unsigned char success) {
  CBIIChannelSink* s = TakeSink(lock, sink);
  if (!s) return;
  s->OnConnect(success);
  s->Release();
}

}  // namespace channelinternal
}  // namespace av
}  // namespace halvik
