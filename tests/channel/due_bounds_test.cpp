// The request table and the bounds that let a sending pass skip requests
// that cannot be due, against a plain ordered map and a walk over all of
// it, under random traffic.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "channel/channel_requests.h"

using halvik::av::CQDLock;
using halvik::av::channelinternal::DueBounds;
using halvik::av::channelinternal::Request;
using halvik::av::channelinternal::RequestTable;

namespace {

const uint32_t kNone = RequestTable::kNone;

Request Make(uint32_t cookie, uint32_t tries = 1, uint32_t nexttime = 0) {
  return Request{nullptr, 1, tries, 0, nexttime, cookie, 0, 0, 0};
}

// The table's cookies in its order.
std::vector<uint32_t> Walk(const RequestTable& t) {
  std::vector<uint32_t> v;
  for (uint32_t s = t.Begin(); s != kNone; s = t.Next(s)) v.push_back(t.At(s).cookie);
  return v;
}

std::vector<uint32_t> Keys(const std::map<uint32_t, uint32_t>& m) {
  std::vector<uint32_t> v;
  for (const auto& e : m) v.push_back(e.first);
  return v;
}

TEST(ChannelRequestTable, AgreesWithAnOrderedMapWhenCookiesShareTheirLowBits) {
  // Cookies given in rising order (as a channel gives them), each a random
  // step after the last, so that many share the bits the index is keyed on;
  // the first ones start just before the counter wraps.
  struct Row {
    const char* name;
    uint32_t step;  // steps are 1 + random % step, times `scale`
    uint32_t scale;
  } rows[] = {
      {"consecutive", 1, 1},
      {"sparse", 50, 1},
      {"one index row apart", 4, 256},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937 random(11);
    RequestTable table;
    std::map<uint32_t, uint32_t> model;  // cookie -> slot
    uint32_t cookie = 0xFFFFFFFFu - 3000;
    for (int step = 0; step < 20000; ++step) {
      if (random() % 3 != 0 || model.empty()) {
        cookie += (1 + static_cast<uint32_t>(random()) % row.step) * row.scale;
        ASSERT_TRUE(table.Reserve(1));
        if (model.count(cookie)) continue;  // a whole turn: the channel refuses it
        model[cookie] = table.Add(Make(cookie));
      } else {
        auto it = model.lower_bound(static_cast<uint32_t>(random()));
        if (it == model.end()) it = model.begin();
        uint32_t gone = it->first;
        ASSERT_EQ(it->second, table.Find(gone));
        table.Remove(it->second);
        model.erase(it);
        ASSERT_EQ(kNone, table.Find(gone));
      }
      ASSERT_EQ(model.size(), table.size());
      if (step % 97 == 0) {
        ASSERT_EQ(Keys(model), Walk(table)) << "cookie order, also across the wrap";
        for (const auto& e : model) ASSERT_EQ(e.second, table.Find(e.first)) << e.first;
      }
    }
    while (!model.empty()) {
      table.Remove(model.begin()->second);
      model.erase(model.begin());
    }
    EXPECT_EQ(0u, table.size());
    EXPECT_EQ(kNone, table.Begin());
    ASSERT_TRUE(table.Reserve(1));
    uint32_t s = table.Add(Make(5));
    EXPECT_EQ(s, table.Find(5)) << "usable again once empty";
  }
}

TEST(ChannelRequestTable, OldestCookieIsTheOneGivenFirstAcrossTheWrap) {
  RequestTable table;
  uint32_t oldest = 0;
  EXPECT_FALSE(table.OldestCookie(&oldest));
  ASSERT_TRUE(table.Reserve(4));
  table.Add(Make(0xFFFFFFFEu));
  uint32_t last = table.Add(Make(0xFFFFFFFFu));
  table.Add(Make(0));
  table.Add(Make(1));
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 0xFFFFFFFEu, 0xFFFFFFFFu}), Walk(table));
  ASSERT_TRUE(table.OldestCookie(&oldest));
  EXPECT_EQ(0xFFFFFFFEu, oldest);
  table.Remove(table.Find(0xFFFFFFFEu));
  table.Remove(last);
  ASSERT_TRUE(table.OldestCookie(&oldest));
  EXPECT_EQ(0u, oldest);
  ASSERT_TRUE(table.Reserve(1));
  table.Add(Make(2));
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), Walk(table)) << "appended once the old ones left";
}

// What the test keeps of each pending request.
struct Model {
  uint32_t tries;
  uint32_t nexttime;
};

// Cookies due at `now`, in cookie order, as a whole walk finds them.
std::vector<uint32_t> DueByWholeWalk(const std::map<uint32_t, Model>& model, unsigned int now) {
  std::vector<uint32_t> due;
  for (const auto& e : model)
    if (e.second.nexttime <= now) due.push_back(e.first);
  return due;
}

TEST(ChannelDueBounds, PassesFindWhatAWholeWalkFinds) {
  // Rounds of random steps; each round starts just before the cookie
  // counter wraps.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    CQDLock lock;
    DueBounds due;
    std::map<uint32_t, Model> model;
    unsigned int now = 100;
    unsigned int last = 0xFFFFFFF0u + static_cast<unsigned int>(random() % 16);
    for (int step = 0; step < 1000; ++step) {
      SCOPED_TRACE(step);
      switch (random() % 6) {
        case 0:
        case 1: {  // a new request, sent at once when it would be sent alone
          ASSERT_TRUE(due.Room(lock, last));
          Request r = Make(++last, static_cast<uint32_t>(random() % 3));
          bool alone = r.tries > 0 && due.SendsAlone(now);
          if (alone) {
            --r.tries;
            r.nexttime = now + random() % 4;
          }
          due.Queue(r, alone);
          model[r.cookie] = Model{r.tries, r.nexttime};
          break;
        }
        case 2: {  // a withdrawal, and one of a cookie not pending
          if (model.empty()) break;
          auto it = model.lower_bound(static_cast<uint32_t>(random()));
          if (it == model.end()) it = model.begin();
          ASSERT_EQ(1, due.Cancel(it->first));
          ASSERT_EQ(0, due.Cancel(it->first));
          model.erase(it);
          break;
        }
        case 3:  // time passes, now and then
          now += random() % 4 == 0 ? 1 : 0;
          break;
        default: {  // a pass that may stop early, as when the socket is full
          std::vector<uint32_t> expect = DueByWholeWalk(model, now);
          if (!due.MayBeDue(now)) {
            ASSERT_TRUE(expect.empty()) << "a request due where none may be";
            break;
          }
          size_t stop_after =
              random() % 4 == 0 ? random() % (expect.size() + 1) : expect.size() + 1;
          std::vector<uint32_t> seen;
          bool stopped = false;
          due.Drain();
          uint32_t s = due.First(now);
          while (s != kNone) {
            Request& rec = due.table.At(s);
            if (rec.nexttime > now) {
              due.Kept(rec.nexttime);
              s = due.table.Next(s);
              continue;
            }
            seen.push_back(rec.cookie);
            if (rec.tries == 0) {
              model.erase(rec.cookie);
              s = due.Leave(s);
              continue;
            }
            --rec.tries;
            rec.nexttime = now + random() % 4;
            model[rec.cookie] = Model{rec.tries, rec.nexttime};
            due.Kept(rec.nexttime);
            s = due.table.Next(s);
            if (seen.size() >= stop_after) {
              stopped = true;
              break;
            }
          }
          due.Ended(s);
          if (stopped) expect.resize(seen.size());
          ASSERT_EQ(expect, seen);
          break;
        }
      }
      ASSERT_EQ(model.size(), due.Pending());
    }
    std::vector<unsigned int> notified;
    due.DropAll(&notified);
    EXPECT_EQ(0u, due.Pending());
  }
}

TEST(ChannelDueBounds, RoomEndsWhereTheNextCookieIsStillPending) {
  // Nearly a whole turn of the counter after request 10 was queued, while
  // it is still pending, the cookies before 10 are given and 10 is not.
  CQDLock lock;
  DueBounds due;
  unsigned int last = 9;
  ASSERT_TRUE(due.Room(lock, last));
  due.Queue(Make(++last), false);
  // The rest of the room goes to requests that are withdrawn again.
  std::vector<uint32_t> others;
  while (due.Pending() < DueBounds::kIntakeSize) {
    ASSERT_TRUE(due.Room(lock, last));
    due.Queue(Make(++last), false);
    others.push_back(last);
  }
  for (uint32_t c : others) ASSERT_EQ(1, due.Cancel(c));
  last = 7;  // the counter has come round
  unsigned int given = 0;
  while (given < 10 && due.Room(lock, last)) {
    due.Queue(Make(++last), false);
    ++given;
  }
  EXPECT_EQ(2u, given) << "8 and 9 are given, 10 is not";
  EXPECT_EQ(3u, due.Pending());
  ASSERT_EQ(1, due.Cancel(10));
  EXPECT_TRUE(due.Room(lock, last)) << "once it has left";
}

}  // namespace
