// CBICSSeqMgr: send sequence numbers and the ring of received pairs.
#include "quendal/bi_seq_mgr.h"

#include <stdlib.h>
#include <string.h>

#include "quendal/random.h"

namespace halvik {
namespace av {

CBICSSeqMgr::CBICSSeqMgr()
    : m_wLastSeq(0),
      m_pRing(static_cast<unsigned*>(calloc(RING_SIZE, sizeof(unsigned)))),
      m_nRingPos(0) {
  Reset();
}

CBICSSeqMgr::~CBICSSeqMgr() {
  free(m_pRing);
}

void CBICSSeqMgr::Reset() {
  // Both the constructor and a later reset start from a random number, so a new run does not begin
  // at a fixed value.
  m_wLastSeq = static_cast<unsigned short>(qd_rand() % 65535);
  m_nRingPos = 0;
  if (m_pRing != nullptr) memset(m_pRing, 0, sizeof(unsigned) * RING_SIZE);
}

unsigned short CBICSSeqMgr::GetNextSendSeq(unsigned short) {
  // The cast wraps 65535 to 0. The caller gets the number after the stored one, so the random
  // start itself is never handed out first.
  m_wLastSeq = static_cast<unsigned short>(m_wLastSeq + 1);
  return m_wLastSeq;
}

unsigned char CBICSSeqMgr::IsCmdSeqRecved(unsigned short a, unsigned short b) {
  // Packs both halves into one comparable value: a = 2 and b = 1 give 65538.
  unsigned v = unsigned(a) + unsigned(b) * 65536u;
  if (m_pRing == nullptr) return v == 0 ? 1 : 0;  // no memory: an all-zero ring
  for (int i = 0; i < RING_SIZE; ++i) {
    if (m_pRing[i] == v) return 1;
  }
  // Only a new pair is stored; once the ring is full it replaces the oldest one, which would then
  // count as new again.
  m_pRing[m_nRingPos] = v;
  m_nRingPos = (m_nRingPos + 1) % RING_SIZE;
  return 0;
}

}  // namespace av
}  // namespace halvik
