// The loop's queues of immediate calls, merged in id order.
#include "tasks/task_intake.h"

namespace halvik {
namespace av {

void CQDIntake::absorb(size_t i, CQDImmediateRing& taken) {
  // Counted before the append, which leaves `taken` empty.
  m_nLive += taken.live();
  m_queues[i].append(taken);
  if (!m_queues[i].empty()) m_nMask |= 1u << i;
}

size_t CQDIntake::lowest() const {
  size_t best = kQueues;
  for (size_t i = 0; i < kQueues; ++i) {
    if ((m_nMask & (1u << i)) == 0) continue;
    // While best is still kQueues, the first test keeps the second from indexing past the last
    // queue. Front ids 7, 4 and 9 settle on the queue holding 4.
    if (best == kQueues || Before(m_queues[i].front_id(), m_queues[best].front_id())) best = i;
  }
  return best;
}

bool CQDIntake::remove_id(uint32_t id, CScopeCall* out) {
  for (size_t i = 0; i < kQueues; ++i) {
    if ((m_nMask & (1u << i)) == 0 || !m_queues[i].remove_id(id, out)) continue;
    --m_nLive;
    // A set bit lets pop() read this queue's front, so it must go with the last call.
    Emptied(i);
    return true;
  }
  return false;
}

bool CQDIntake::id_range(uint32_t* first, uint32_t* last) const {
  bool any = false;
  for (size_t i = 0; i < kQueues; ++i) {
    uint32_t f = 0;
    uint32_t l = 0;
    if (!m_queues[i].id_range(&f, &l)) continue;
    // The caller's values are read only once a first range has filled them; ranges 5 to 9 and 3 to
    // 7 give 3 to 9.
    if (!any || Before(f, *first)) *first = f;
    if (!any || Before(*last, l)) *last = l;
    any = true;
  }
  return any;
}

void CQDIntake::drain(std::vector<CScopeCall>* out) {
  for (CQDImmediateRing& q : m_queues) q.drain(out);
  // The queues are empty now; a bit left set would send pop() to one with no front.
  m_nMask = 0;
  m_nLive = 0;
}

}  // namespace av
}  // namespace halvik
