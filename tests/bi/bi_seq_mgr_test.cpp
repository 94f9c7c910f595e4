// CBICSSeqMgr: send sequence numbers and the ring of received pairs.
#include "quendal/bi_seq_mgr.h"

#include <gtest/gtest.h>

using namespace halvik::av;

TEST(BiSeqMgr, SendSequenceIsConsecutiveAndWraps) {
  CBICSSeqMgr m;
  unsigned short a = m.GetNextSendSeq();
  unsigned short b = m.GetNextSendSeq();
  EXPECT_EQ(static_cast<unsigned short>(a + 1), b);
  // Walk to 65535 and past it.
  unsigned short s = b;
  while (s != 65535) s = m.GetNextSendSeq();
  EXPECT_EQ(0, m.GetNextSendSeq());
  EXPECT_EQ(1, m.GetNextSendSeq());
}

TEST(BiSeqMgr, RingRemembersTheLastHundredPairs) {
  CBICSSeqMgr m;
  EXPECT_EQ(1, m.IsCmdSeqRecved(0, 0));  // the ring starts with zero entries
  EXPECT_EQ(0, m.IsCmdSeqRecved(7, 1));
  EXPECT_EQ(1, m.IsCmdSeqRecved(7, 1));
  EXPECT_EQ(0, m.IsCmdSeqRecved(1, 7));
  // 99 more distinct pairs keep (7, 1) in the ring; the 100th pushes it out.
  for (unsigned short i = 0; i < 98; ++i) EXPECT_EQ(0, m.IsCmdSeqRecved(100, i));
  EXPECT_EQ(1, m.IsCmdSeqRecved(7, 1));
  EXPECT_EQ(0, m.IsCmdSeqRecved(200, 0));
  EXPECT_EQ(0, m.IsCmdSeqRecved(7, 1));  // forgotten, new again
  m.Reset();
  EXPECT_EQ(0, m.IsCmdSeqRecved(200, 0));
  EXPECT_EQ(1, m.IsCmdSeqRecved(0, 0));
}
