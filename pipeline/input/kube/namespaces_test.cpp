#include "pipeline/input/kube/namespaces.h"

#include <gtest/gtest.h>

#include "pipeline/input/kube/cluster_testing.h"

namespace fernwick::pipeline::input::kube {
namespace {

using namespace std::chrono_literals;

TEST(NamespaceCache, ReusesAnswersAndFailuresForTheirTimeToLive) {
  TestNamespaces api;
  api.Add("shop", [](Definition& d) { d.Index = "shop"; });
  core::ManualClock clock;
  NamespaceCache cache(api.Lookup(), 30s, clock);

  ASSERT_NE(cache.Get("shop"), nullptr);
  EXPECT_EQ(cache.Get("shop")->GetConfiguration().Index, "shop");
  EXPECT_EQ(cache.Get("gone"), nullptr);
  EXPECT_EQ(cache.Get("gone"), nullptr);
  EXPECT_EQ(api.lookups(), 2);

  clock.Advance(30s);  // both expire together
  EXPECT_NE(cache.Get("shop"), nullptr);
  EXPECT_EQ(cache.Get("gone"), nullptr);
  EXPECT_EQ(api.lookups(), 4);
}

TEST(NamespaceCache, ZeroOrNegativeTimeToLiveAsksEveryTime) {
  for (core::Duration ttl : {core::Duration::zero(), core::Duration(-5s)}) {
    TestNamespaces api;
    api.Add("shop");
    core::ManualClock clock;
    NamespaceCache cache(api.Lookup(), ttl, clock);
    for (int i = 0; i < 3; i++) EXPECT_NE(cache.Get("shop"), nullptr);
    EXPECT_EQ(cache.Get("gone"), nullptr);
    EXPECT_EQ(api.lookups(), 4) << ttl.count();
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(NamespaceCache, KeepsAtMostItsCapacityAndSweepsExpiredEntries) {
  TestNamespaces api;
  core::ManualClock clock;
  NamespaceCache cache(api.Lookup(), 1min, clock, /*capacity=*/3);
  for (std::string name : {"a", "b", "c"}) {
    (void)cache.Get(name);
    clock.Advance(1s);
  }
  (void)cache.Get("d");  // full: "a", the first to expire, makes room
  EXPECT_EQ(cache.size(), 3u);
  (void)cache.Get("b");
  (void)cache.Get("c");
  (void)cache.Get("d");
  EXPECT_EQ(api.lookups(), 4);
  (void)cache.Get("a");
  EXPECT_EQ(api.lookups(), 5);
  EXPECT_EQ(cache.size(), 3u);

  // Once a time to live has passed, a new name sweeps out every expired entry.
  clock.Advance(2min);
  (void)cache.Get("e");
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube
