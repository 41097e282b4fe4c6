/*
 * Checks the join pipe mainly through scripts: a list of source answers, the result wanted from
 * each call of Next, and the event numbers acknowledged at the end. The script runner supplies a
 * manual clock, so the interval and wait limits can be tested to the nanosecond. Separate tests
 * cover the merge metrics and the independence of pipes made by one builder. Rates and counters
 * are shared by the whole process, so those tests reset them or compare differences.
 */
#include "pipeline/pipes/join/join.h"

#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "pipeline/pipes/join_script_testing.h"

namespace fernwick::pipeline::pipes::join {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Piece;
using testing::Script;

// A line whose first character is not white space starts an event; an indented one continues it.
core::Regexp StartsWithNonBlank() { return core::Regexp::Compile(R"(^\S)").value(); }

struct Case {
  Script script;
  int64_t max_size = 1000;
};

TEST(Join, Scripts) {
  const Case cases[] = {
      {{"lines that do not start an event join the one before",
        {Piece{"a\n"}, Piece{"  b\n"}, Piece{"  c\n"}, Piece{"d\n"}, core::Error::NoData()},
        {{"a\n  b\n  c\n"}, {"<no data>"}, {"<no data>", 10s}, {"d\n", 1ns}},
        {3, 4}}},
      {{"a continuation more than the interval after the first line starts a new group",
        {Piece{"a\n"}, Piece{"  b\n", 5s}, Piece{"  c\n", 5s + 1ns}, core::Error::Exhausted()},
        {{"a\n  b\n"}, {"  c\n"}, {"<exhausted>"}},
        {2, 3}}},
      {{"a group never grows past the maximum size",
        {Piece{"12345\n"}, Piece{"  34\n"}, Piece{"  x\n"}, core::Error::Exhausted()},
        {{"12345\n"}, {"  34\n  x\n"}, {"<exhausted>"}},
        {1, 3}},
       10},
      {{"with maximum size 0 no two lines join",
        {Piece{"a\n"}, Piece{"  b\n"}, core::Error::Exhausted()},
        {{"a\n"}, {"  b\n"}, {"<exhausted>"}},
        {1, 2}},
       0},
      {{"a line longer than the maximum size is held and let go by itself",
        {Piece{"0123456789\n"}, Piece{"  b\n"}, core::Error::Exhausted()},
        {{"0123456789\n"}, {"  b\n"}, {"<exhausted>"}},
        {1, 2}},
       5},
      {{"the wait counts from when holding began; appending does not restart it",
        {Piece{"a\n"}, core::Error::NoData(), Piece{"  b\n"}, core::Error::Waiting()},
        {{"<no data>"}, {"<waiting>", 6s}, {"a\n  b\n", 5s}},
        {2}}},
      {{"a closing pipeline lets the group go at the first empty read",
        {Piece{"a\n"}, Piece{"  b\n"}, core::Error::NoData()},
        {{"<no data>"}, {"a\n  b\n", 0s, true}, {"<no data>", 0s, true}},
        {2}}},
      {{"exhaustion lets the group go and is passed on by the next call",
        {Piece{"a\n"}, Piece{"  b\n"}, core::Error::Exhausted()},
        {{"a\n  b\n"}, {"<exhausted>"}},
        {2}}},
      {{"other failures pass through and the group stays",
        {Piece{"a\n"}, core::Error("boom"), Piece{"  b\n"}, core::Error::Exhausted()},
        {{"boom"}, {"a\n  b\n"}, {"<exhausted>"}},
        {2}}},
  };
  for (const Case& c : cases) {
    // The runner makes a new pipe for each script, so no held group leaks from one case into the
    // next.
    testing::RunScript(c.script, [&](core::Clock& clock) {
      return NewPipe(StartsWithNonBlank(), 5s, 10s, c.max_size, clock);
    });
  }
}

TEST(Join, CountsMergesOfMoreThanOneLine) {
  // Other tests merge too: the rates start afresh and the counter is read as a difference.
  core::metrics::Counter* merges = core::metrics::GetCounter("pipe_join_merges_counter");
  const int64_t merges_before = merges->Get();
  core::metrics::GetRate("pipe_join_merges_size_lines_rate")->Reset();
  core::metrics::GetRate("pipe_join_merges_size_bytes_rate")->Reset();
  // The single line is released without counting as a merge. The other three make one merge of 3
  // lines and 2 + 3 + 3 = 8 bytes.
  const Script script{
      "",
      {Piece{"single\n"}, Piece{"a\n"}, Piece{" b\n"}, Piece{" c\n"}, core::Error::Exhausted()},
      {{"single\n"}, {"a\n b\n c\n"}, {"<exhausted>"}},
      {1, 4}};
  testing::RunScript(script,
                     [](core::Clock& clock) { return NewPipe(StartsWithNonBlank(), 5s, 10s, 1000, clock); });
  EXPECT_EQ(merges->Get() - merges_before, 1);
  const auto lines = core::metrics::GetRate("pipe_join_merges_size_lines_rate")->Get();
  const auto bytes = core::metrics::GetRate("pipe_join_merges_size_bytes_rate")->Get();
  ASSERT_TRUE(lines && bytes);
  EXPECT_EQ(lines->Count, 1);
  EXPECT_EQ(lines->Max, 3);
  EXPECT_EQ(bytes->Max, 8);
}

TEST(Join, EveryPipelineGetsAPipeOfItsOwn) {
  core::ManualClock clock;
  core::metrics::GetRate("pipe_join_count_rate")->Reset();  // earlier tests leave their samples
  auto builder = NewBuilder(StartsWithNonBlank(), 5s, 10s, 1000, clock);
  auto one = builder->Build().value();
  auto two = builder->Build().value();
  ASSERT_NE(one, two);
  EXPECT_EQ(one->Name(), "join");
  // A null configuration is accepted because this pipe's Initialize uses neither argument.
  EXPECT_TRUE(one->Initialize(BackgroundCtx(), nullptr).ok());
  const auto* live = core::metrics::GetRate("pipe_join_count_rate");
  EXPECT_EQ(live->Get()->Max, 2);

  fakes::QueueSource first, second;
  first.Push(fakes::TextEvent("a\n")).Push(fakes::TextEvent(" b\n")).Push(core::Error::Exhausted());
  second.Push(fakes::TextEvent("x\n")).Push(core::Error::Exhausted());
  // The second pipe is read first and must return only its own line; a group shared between the
  // pipes would mix the two sources.
  EXPECT_EQ(testing::Show(two->Next(BackgroundCtx(), second)), "x\n");
  EXPECT_EQ(testing::Show(one->Next(BackgroundCtx(), first)), "a\n b\n");

  // Closing twice counts once.
  EXPECT_TRUE(one->Close().ok());
  EXPECT_TRUE(one->Close().ok());
  EXPECT_TRUE(two->Close().ok());
  // A second Close that counted again would take the count down to -1.
  EXPECT_EQ(live->Get()->Min, 0);
}

}  // namespace
}  // namespace fernwick::pipeline::pipes::join
