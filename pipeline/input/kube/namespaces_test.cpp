#include "pipeline/input/kube/namespaces.h"

#include <gtest/gtest.h>

#include "pipeline/input/kube/client/watch_stream.h"
#include "pipeline/input/kube/cluster_testing.h"
#include "testing/occurrences.h"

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

TEST(NamespaceCache, ZeroOrNegativeTimeToLiveAsksEveryTimeButKeepsAFailureForTheLongestWatchPause) {
  for (core::Duration ttl : {core::Duration::zero(), core::Duration(-5s)}) {
    TestNamespaces api;
    api.Add("shop");
    core::ManualClock clock;
    NamespaceCache cache(api.Lookup(), ttl, clock);
    for (int i = 0; i < 3; i++) EXPECT_NE(cache.Get("shop"), nullptr);
    // A replay of a namespace the server will not show asks for it once.
    for (int i = 0; i < 3; i++) EXPECT_EQ(cache.Get("gone"), nullptr);
    EXPECT_EQ(api.lookups(), 4) << ttl.count();
    clock.Advance(client::kLongestWatchPause);
    EXPECT_EQ(cache.Get("gone"), nullptr);
    EXPECT_EQ(api.lookups(), 5) << ttl.count();
    EXPECT_EQ(cache.size(), 0u);
  }
}

// A namespace that keeps failing is warned about once, whatever the number of lookups, with a count at most
// once a minute; its first answer after that says so once.
TEST(NamespaceCache, AFailureThatLastsIsWarnedOnceAndItsEndToldOnce) {
  TestNamespaces api;
  core::ManualClock clock;
  NamespaceCache cache(api.Lookup(), 30s, clock);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(cache.Get("shop"), nullptr);
    EXPECT_EQ(cache.Get("shop"), nullptr);  // kept
    clock.Advance(30s);
  }
  api.Add("shop");
  EXPECT_NE(cache.Get("shop"), nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(
      fernwick::testing::Occurrences(err, "failed to load namespace shop. namespaces \"shop\" not found\n"),
      1u)
      << err;
  EXPECT_EQ(
      fernwick::testing::Occurrences(out,
                                     "failed to load namespace shop. namespaces \"shop\" not found (2 more "
                                     "times in 1m0s)\n"),
      1u)
      << out;
  EXPECT_EQ(fernwick::testing::Occurrences(
                out, "namespace shop loads again after failing (3 more times in 2m0s)\n"),
            1u)
      << out;
  EXPECT_EQ(api.lookups(), 5);
}

TEST(NamespaceCache, KeepsAtMostItsCapacityAndSweepsExpiredEntries) {
  TestNamespaces api;
  for (std::string name : {"a", "b", "c", "d", "e"}) api.Add(name);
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
