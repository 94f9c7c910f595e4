// The bounds that let a sending pass skip requests that cannot be due,
// against a walk over the whole table, under random traffic.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "channel/channel_requests.h"

using halvik::av::CMapCookie2SendData;
using halvik::av::tagsenddata;
using halvik::av::channelinternal::DueBounds;

namespace {

// Cookies due at `now`, in table order, as a whole walk finds them.
std::vector<unsigned int> DueByWholeWalk(CMapCookie2SendData& map, unsigned int now) {
  std::vector<unsigned int> due;
  for (CMapCookie2SendData::iterator it = map.begin(); it != map.end(); ++it)
    if (it->second->nexttime <= now) due.push_back(it->first);
  return due;
}

TEST(ChannelDueBounds, PassesFindWhatAWholeWalkFinds) {
  // Rounds of random steps; each round starts just before the cookie
  // counter wraps.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    CMapCookie2SendData map;
    std::vector<tagsenddata> records(1000);
    size_t used = 0;
    DueBounds bounds;
    unsigned int now = 100;
    unsigned int cookie = 0xFFFFFFF0u + static_cast<unsigned int>(random() % 16);
    for (int step = 0; step < 1000; ++step) {
      SCOPED_TRACE(step);
      switch (random() % 5) {
        case 0:
        case 1: {  // a new request
          tagsenddata* rec = &records[used++];
          *rec = tagsenddata{nullptr, 1, static_cast<unsigned int>(random() % 3), 0, 0, 0};
          if (++cookie == 0) ++cookie;
          ASSERT_TRUE(map.insert(cookie, rec));
          bounds.Added(cookie);
          break;
        }
        case 2: {  // a withdrawal
          CMapCookie2SendData::iterator it = map.lower_bound(static_cast<unsigned int>(random()));
          if (it == map.end()) it = map.begin();
          map.erase(it);
          break;
        }
        case 3:  // time passes, now and then
          now += random() % 4 == 0 ? 1 : 0;
          break;
        default: {  // a pass that may stop early, as when the socket is full
          std::vector<unsigned int> expect = DueByWholeWalk(map, now);
          size_t stop_after =
              random() % 4 == 0 ? random() % (expect.size() + 1) : expect.size() + 1;
          std::vector<unsigned int> seen;
          bool stopped = false;
          CMapCookie2SendData::iterator it = bounds.First(map, now);
          while (it != map.end()) {
            tagsenddata* rec = it->second;
            if (rec->nexttime > now) {
              bounds.Kept(rec->nexttime);
              ++it;
              continue;
            }
            seen.push_back(it->first);
            if (rec->tries == 0) {
              CMapCookie2SendData::iterator gone = it++;
              map.erase(gone);
              continue;
            }
            --rec->tries;
            rec->nexttime = now + random() % 4;
            bounds.Kept(rec->nexttime);
            ++it;
            if (seen.size() >= stop_after) {
              stopped = true;
              break;
            }
          }
          bounds.Ended(map, it);
          if (stopped) expect.resize(seen.size());
          ASSERT_EQ(expect, seen);
          break;
        }
      }
    }
  }
}

}  // namespace
