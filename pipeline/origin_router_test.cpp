#include "pipeline/origin_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fernwick::pipeline {
namespace {

// An origin that says when it is deleted.
class WatchedOrigin final : public EventOrigin {
 public:
  WatchedOrigin(std::string ack_id, std::atomic<bool>& gone)
      : EventOrigin({}, nullptr, std::move(ack_id)), gone_(gone) {}
  ~WatchedOrigin() override { gone_ = true; }

 private:
  std::atomic<bool>& gone_;
};

// The router counts the origins it routes from and to in bulk; the counts must still come out exact: every
// origin lives while an event, the router or its input holds it, and goes with the last of them, wherever
// that ends.
TEST(OriginRouterTest, EachRunOfAnOriginGetsOneRoutedOriginAndEveryOriginGoesWithItsLastHolder) {
  std::atomic<bool> a_gone{false}, b_gone{false};
  std::vector<EventPtr> events;
  {
    OriginHolder a(MakeOrigin<WatchedOrigin>("a", a_gone));
    OriginHolder b(MakeOrigin<WatchedOrigin>("b", b_gone));
    OriginRouter router;
    int made = 0;
    auto make = [&](const OriginRef& from) {
      made++;
      return NewRoutedOrigin(from, EventAnnotations{.Source = "routed " + from->AckID()},
                             from->AckID() + "+");
    };
    // Runs of 1500 events (more than a reserve) from a, then b, then a again.
    for (int i = 0; i < 4500; i++) {
      OriginHolder& from = (i / 1500) % 2 == 0 ? a : b;
      EventPtr e = NewEvent(core::Time{}, from.Share(), EventFields(), MessageBytes("m"));
      router.Route(*e, make);
      ASSERT_EQ(e->Annotations().Source, "routed " + from->AckID());
      ASSERT_EQ(e->AckID(), from->AckID() + "+");
      events.push_back(std::move(e));
    }
    EXPECT_EQ(made, 3);
  }
  // The inputs and the router are gone: the events alone hold the origins now, and end on another task.
  EXPECT_FALSE(a_gone);
  EXPECT_FALSE(b_gone);
  std::thread([&] { events.erase(events.begin() + 1500, events.begin() + 3000); }).join();
  EXPECT_TRUE(b_gone);
  EXPECT_FALSE(a_gone);
  std::thread([&] { events.clear(); }).join();
  EXPECT_TRUE(a_gone);
}

}  // namespace
}  // namespace fernwick::pipeline
