// The liveness check an object's call-outs are made under.
#include "core/alive_check.h"

#include <gtest/gtest.h>

#include <memory>

namespace halvik {
namespace av {
namespace {

struct Owner {
  CAliveFlag alive;
};

TEST(AliveCheck, TellsWhetherTheOwnerSurvivedNestedCallOuts) {
  auto owner = std::make_unique<Owner>();
  CAliveCheck outer(owner->alive);
  {
    CAliveCheck inner(owner->alive);
    EXPECT_TRUE(inner.Alive());
  }
  // A check that ended leaves the outer one in place.
  EXPECT_TRUE(outer.Alive());
  {
    CAliveCheck inner(owner->alive);
    owner.reset();  // a sink deletes the owner inside the inner call-out
    EXPECT_FALSE(inner.Alive());
  }
  EXPECT_FALSE(outer.Alive());
}

TEST(AliveCheck, KillStopsTheChecksMadeSoFarOnly) {
  Owner owner;
  CAliveCheck before(owner.alive);
  owner.alive.Kill();
  EXPECT_FALSE(before.Alive());
  CAliveCheck after(owner.alive);
  EXPECT_TRUE(after.Alive());
  {
    CAliveCheck inner(owner.alive);
    EXPECT_TRUE(inner.Alive());
  }
  EXPECT_TRUE(after.Alive());
}

}  // namespace
}  // namespace av
}  // namespace halvik
