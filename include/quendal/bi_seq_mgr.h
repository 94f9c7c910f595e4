// CBICSSeqMgr: 16-bit send sequence numbers from a random start, and a ring
// of the last 100 received (command, sequence) pairs for spotting repeats.
//
// Threads: no lock; one thread uses an instance at a time.
#ifndef QUENDAL_BI_SEQ_MGR_H
#define QUENDAL_BI_SEQ_MGR_H

#include "quendal/export.h"

namespace halvik {
namespace av {

class QD_EXPORT CBICSSeqMgr {
 public:
  enum { RING_SIZE = 100 };

  // Random last sequence, a ring of 100 zero entries, position 0.
  CBICSSeqMgr();
  virtual ~CBICSSeqMgr();
  CBICSSeqMgr(const CBICSSeqMgr&) = delete;
  CBICSSeqMgr& operator=(const CBICSSeqMgr&) = delete;

  // The next send sequence (the last one plus 1, wrapping from 65535 to 0).
  // The argument is not used.
  unsigned short GetNextSendSeq(unsigned short unused = 0);
  // 1 when the pair a + b x 65536 is among the last 100 remembered pairs
  // (nothing changes); otherwise remembers it, overwriting the oldest, and
  // returns 0. A fresh ring holds zero entries, so (0, 0) counts as seen.
  unsigned char IsCmdSeqRecved(unsigned short a, unsigned short b);
  // New random last sequence, position 0, every ring entry 0.
  void Reset();

 private:
  unsigned short m_wLastSeq;
  unsigned* m_pRing;
  int m_nRingPos;
};

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_BI_SEQ_MGR_H
