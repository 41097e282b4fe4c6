/*
 * Checks that builds share one discard output and that publishing to it acknowledges an event
 * once.
 */
#include "pipeline/output/devnull/devnull.h"

#include <gtest/gtest.h>

namespace fernwick::pipeline::output::devnull {
namespace {

TEST(DevnullTest, AcknowledgesWhatItDropsExactlyOnce) {
  auto builder = NewBuilder();
  EXPECT_EQ(builder->Name(), "devnull");
  auto a = builder->Build();
  auto b = builder->Build();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);  // one stateless instance
  EXPECT_EQ((*a)->Name(), "devnull");
  EXPECT_TRUE((*a)->Initialize(BackgroundCtx()).ok());

  // Sums acknowledged positions: one acknowledgement of position 1 gives 1, a repeated one would
  // give 2. The second event is made without this origin, so it adds nothing.
  int acked = 0;
  const OriginRef origin =
      NewAckFuncOrigin({}, nullptr, "s", [&](const AckData& position) { acked += *position.get<int>(); });
  (*a)->Publish(BackgroundCtx(), NewEventAck(core::Time{}, origin, EventFields(), "x", AckData(1)));
  (*a)->Publish(BackgroundCtx(), NewEvent(core::Time{}, {}, nullptr, EventFields(), "y"));
  (*a)->Flush(true);
  EXPECT_EQ(acked, 1);
}

}  // namespace
}  // namespace fernwick::pipeline::output::devnull
