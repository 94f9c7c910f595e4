#include "quendal/pkt_flow_stat.h"

#include "quendal/log.h"

namespace halvik {
namespace av {

namespace {
const char kTag[] = "PktFlowStat";
// Relative numbers above this are 1 to 199 packets before the base: late
// strays of an earlier interval, ignored.
const unsigned int kBehindBase = 0xFFFFFF38u;
// Relative numbers above this (and not just behind the base) start over.
const unsigned int kMaxJump = 2000;
}  // namespace

CPktFlowStat::CPktFlowStat()
    : m_bResetPending(1),
      m_uBase(0),
      m_uHighest(0),
      m_uRecv(0),
      m_uLossTimes(0),
      m_uTotal(0),
      m_uRecvSnap(0) {}

CPktFlowStat::~CPktFlowStat() {
  m_mapGaps.clear();
}

void CPktFlowStat::Reset() {
  CQDAutolock guard(m_lock);
  m_bResetPending = 1;
}

void CPktFlowStat::RecvData(unsigned int seq) {
  // The whole arrival under one hold of the lock: a snapshot taken by
  // another thread in between would move the base under the computation.
  CQDAutolock guard(m_lock);
  if (m_bResetPending) {
    m_uHighest = 0;
    m_bResetPending = 0;
    m_uBase = seq - 1;
  }
  unsigned int d = seq - m_uBase;
  if (d > kBehindBase) return;
  if (d > kMaxJump) {
    UpdateStatLocked();
    qdsyslog(1, kTag, __LINE__, "Reset PkgSeq(%u), delta(%u), base(%d) (%u|%u|%u)", seq, 1u,
             static_cast<int>(seq - 1), m_uRecvSnap, m_uTotal, m_uLossTimes);
    m_uBase = seq - 1;
    m_uHighest = 0;
    d = 1;
  }
  if (d >= m_uHighest) {
    if (d - m_uHighest > 1) m_mapGaps.insert(m_uHighest + 1, d);
    m_uHighest = d;
    ++m_uRecv;
    return;
  }
  // Below the highest: a late packet when it falls into a gap.
  qdstl::map<unsigned int, unsigned int>::iterator it = m_mapGaps.upper_bound(d);
  if (it == m_mapGaps.begin()) return;
  --it;
  unsigned int start = it->first;
  unsigned int end = it->second;
  if (d >= end) return;  // never missing, or already filled
  if (d + 1 < end) m_mapGaps.insert(d + 1, end);
  if (d == start) {
    m_mapGaps.erase(it);
  } else {
    it->second = d;
  }
  ++m_uRecv;
}

void CPktFlowStat::UpdateStat() {
  CQDAutolock guard(m_lock);
  UpdateStatLocked();
}

void CPktFlowStat::UpdateStatLocked() {
  m_uLossTimes = m_mapGaps.size();
  m_uRecvSnap = m_uRecv;
  m_uTotal = m_uHighest;
  m_mapGaps.clear();
  m_uBase += m_uHighest;
  m_uHighest = 0;
  m_uRecv = 0;
}

unsigned int CPktFlowStat::GetLossTimes() const {
  CQDAutolock guard(m_lock);
  return m_uLossTimes;
}

unsigned int CPktFlowStat::GetTotalPkt() const {
  CQDAutolock guard(m_lock);
  return m_uTotal;
}

unsigned int CPktFlowStat::GetRecvPkt() const {
  CQDAutolock guard(m_lock);
  return m_uRecvSnap;
}

}  // namespace av
}  // namespace halvik
