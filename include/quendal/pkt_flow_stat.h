// Receive-side quality of a stream of numbered packets.
//
// The receiver reports the sequence number of every packet that arrives
// (RecvData) and, at intervals of its choosing, takes a snapshot
// (UpdateStat): how many packets the sender numbered in the interval
// (GetTotalPkt), how many of them arrived at least once (GetRecvPkt), and
// in how many separate runs packets are still missing (GetLossTimes).
//
// Numbers are counted relative to a base: a fresh or reset object takes the
// number just before its next arrival as the base, and each snapshot moves
// the base on to the highest number seen, so the next interval continues the
// numbering. A late packet that fills a hole counts as received; a duplicate
// of an earlier packet does not, but a repeat of the highest packet does. An
// arrival 1 to 199 numbers before the base is ignored; one more than 2000
// ahead, or exactly 200 or more behind, starts over: it takes a snapshot of
// its own (logged at level 1, tag "PktFlowStat") and begins a new interval in
// which it is number 1.
//
// Threads: every member may be called from any thread; each takes the
// object's lock.
#ifndef QUENDAL_PKT_FLOW_STAT_H
#define QUENDAL_PKT_FLOW_STAT_H

#include "quendal/export.h"
#include "quendal/lock.h"
#include "quendal/map.h"

namespace halvik {
namespace av {

class QD_EXPORT CPktFlowStat {
 public:
  CPktFlowStat();
  ~CPktFlowStat();
  CPktFlowStat(const CPktFlowStat&) = delete;
  CPktFlowStat& operator=(const CPktFlowStat&) = delete;

  // The next arrival sets a new base; the gaps and counters of the current
  // interval stay until the next snapshot.
  void Reset();
  // Records the arrival of packet `seq`.
  void RecvData(unsigned int seq);
  // Takes the snapshot of the interval and starts the next one.
  void UpdateStat();

  // The values of the last snapshot (0 before the first).
  unsigned int GetLossTimes() const;
  unsigned int GetTotalPkt() const;
  unsigned int GetRecvPkt() const;

 private:
  void UpdateStatLocked();

  mutable CQDLock m_lock;
  unsigned char m_bResetPending;  // the next arrival sets the base
  // Runs of missing packets: first missing relative number -> the number
  // just after the last missing one.
  qdstl::map<unsigned int, unsigned int> m_mapGaps;
  unsigned int m_uBase;       // relative numbers are seq - base
  unsigned int m_uHighest;    // highest relative number of this interval
  unsigned int m_uRecv;       // packets counted in this interval
  unsigned int m_uLossTimes;  // snapshot: open gaps
  unsigned int m_uTotal;      // snapshot: highest relative number
  unsigned int m_uRecvSnap;   // snapshot: packets counted
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_PKT_FLOW_STAT_H
