/*
 * Keeps a channel's table of pending requests and passes events on to its sink. AddRequest files a
 * record under the next cookie, and CancelRequest or DropAllRequests takes records out and frees
 * them. A sending pass brackets its walk with DueBounds::First and DueBounds::Ended, so that
 * requests which cannot be due are skipped. The functions given a lock take it themselves, while
 * sink callbacks run after it is released, on a reference of their own.
 */
#include "channel/channel_requests.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <new>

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

// The data block must come from malloc, the record from new.
void FreeRequest(tagsenddata* rec) {
  free(rec->data);
  delete rec;
}

bool AddRequest(CQDLock& lock, CMapCookie2SendData& map, DueBounds* bounds,
                unsigned int* last_cookie, unsigned char* data, unsigned int len,
                unsigned int tries, unsigned int timeout_ms, unsigned char notify,
                unsigned int* cookie, unsigned int* pending) {
  if (!data || len == 0) return false;
  tagsenddata* rec = new (std::nothrow) tagsenddata{data, len, tries, timeout_ms, 0, notify};
  if (!rec) return false;
  CQDAutolock guard(lock);
  unsigned int next = *last_cookie + 1;
  // A cookie still pending after a full turn of the counter cannot be given
  // twice; the insertion also fails when memory runs out.
  if (!map.insert(next, rec)) {
    // Only the record goes: on failure the data block still belongs to the caller.
    delete rec;
    return false;
  }
  bounds->Added(next);
  *last_cookie = next;
  *cookie = next;
  if (pending) *pending = map.size();
  return true;
}

unsigned char CancelRequest(CQDLock& lock, CMapCookie2SendData& map, unsigned int cookie) {
  CQDAutolock guard(lock);
  CMapCookie2SendData::iterator it = map.find(cookie);
  if (it == map.end()) return 0;
  tagsenddata* rec = it->second;
  map.erase(it);
  FreeRequest(rec);
  return 1;
}

// The cookies are only collected here, so that NotifyTimeOuts can report them once the lock is
// free.
void DropAllRequests(CQDLock& lock, CMapCookie2SendData& map, std::vector<unsigned int>* notified) {
  CQDAutolock guard(lock);
  for (CMapCookie2SendData::iterator it = map.begin(); it != map.end(); ++it) {
    if (notified && it->second->notify) notified->push_back(it->first);
    FreeRequest(it->second);
  }
  map.clear();
}

bool AnyRequestDue(CQDLock& lock, CMapCookie2SendData& map, unsigned int now) {
  CQDAutolock guard(lock);
  for (CMapCookie2SendData::iterator it = map.begin(); it != map.end(); ++it)
    if (it->second->nexttime <= now) return true;
  return false;
}

void DueBounds::Added(unsigned int cookie) {
  // A cookie below the bound comes after the counter wrapped.
  if (!m_bHasNew || cookie < m_uFirstNew) m_uFirstNew = cookie;
  m_bHasNew = true;
}

// With an earliest bound of 120 and first new cookie 9, a pass at 115 starts at cookie 9; at 120
// it walks the whole table.
CMapCookie2SendData::iterator DueBounds::First(CMapCookie2SendData& map, unsigned int now) {
  m_uPassEarliest = kNone;
  m_bFullPass = now >= m_uEarliest;
  if (m_bFullPass) return map.begin();
  return m_bHasNew ? map.lower_bound(m_uFirstNew) : map.end();
}

// After a partial pass the lower bound wins: old 120 and kept 130 leave 120. A completed full pass
// takes the kept minimum even when it is higher.
void DueBounds::Ended(CMapCookie2SendData& map, CMapCookie2SendData::iterator next) {
  bool completed = next == map.end();
  // What the pass did not look at keeps its old bound.
  if (!(m_bFullPass && completed) && m_uEarliest < m_uPassEarliest) m_uPassEarliest = m_uEarliest;
  m_uEarliest = m_uPassEarliest;
  m_bHasNew = !completed;
  if (!completed) m_uFirstNew = next->first;
}

// AddRef happens under the lock, so ReplaceSink on another thread cannot drop the last reference
// between read and count. The caller must Release.
CBIIChannelSink* TakeSink(CQDLock& lock, CBIIChannelSink* const& sink) {
  CQDAutolock guard(lock);
  CBIIChannelSink* s = sink;
  if (s) s->AddRef();
  return s;
}

void ReplaceSink(CQDLock& lock, CBIIChannelSink** slot, CBIIChannelSink* sink) {
  // Referenced before the old one is released, so storing the same sink again cannot destroy it.
  if (sink) sink->AddRef();
  CBIIChannelSink* old = nullptr;
  {
    CQDAutolock guard(lock);
    old = *slot;
    *slot = sink;
  }
  if (old) old->Release();
}

void NotifyTimeOuts(CQDLock& lock, CBIIChannelSink* const& sink,
                    const std::vector<unsigned int>& cookies, int reason) {
  for (unsigned int cookie : cookies) {
    // Read again for each: a callback may replace or clear the sink.
    CBIIChannelSink* s = TakeSink(lock, sink);
    if (!s) continue;
    s->OnTimeOut(cookie, reason);
    s->Release();
  }
}

void NotifyRecv(CQDLock& lock, CBIIChannelSink* const& sink, const unsigned char* data,
                unsigned int len) {
  CBIIChannelSink* s = TakeSink(lock, sink);
  if (!s) return;
  s->OnRecv(data, len);
  s->Release();
}

void NotifyConnect(CQDLock& lock, CBIIChannelSink* const& sink, unsigned char success) {
  CBIIChannelSink* s = TakeSink(lock, sink);
  if (!s) return;
  s->OnConnect(success);
  s->Release();
}

}  // namespace channelinternal
}  // namespace av
}  // namespace halvik
