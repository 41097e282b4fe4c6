/*
 * Drives the partial pipe through scripted source answers on a manual clock, checking the returned
 * messages and which event numbers are acknowledged. A second test builds the pipe through its
 * builder and checks the merge and live-count metrics. Those metrics are process-wide, so it
 * resets the rates and compares the counter with an earlier reading.
 */
#include "pipeline/pipes/partial/partial.h"

#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "pipeline/pipes/join_script_testing.h"

namespace fernwick::pipeline::pipes::partial {
namespace {

using namespace std::chrono_literals;
using testing::Piece;
using testing::Script;

struct Case {
  Script script;
  int64_t max_size = 1000;
};

TEST(Partial, Scripts) {
  // The interval is 5s and the wait 10s. In the interval script, "cd\n" at 6s closes the group
  // "ab" and is held, then comes out alone on the next call although "ef\n" has the same time. In
  // the size 4 script, 3 + 2 bytes is too many, while "de" and "f\n" make exactly 4 and join. In
  // the waiting script, the group is kept at exactly 10s and released 1ns later, with both pieces
  // acknowledged as number 2.
  const Case cases[] = {
      {{"pieces join until one ends with a line break",
        {Piece{"ab"}, Piece{"cd"}, Piece{"ef\n"}, Piece{"g\n"}},
        {{"abcdef\n"}, {"g\n"}, {"<no data>"}},
        {3, 4}}},
      {{"an empty piece is held like any other",
        {Piece{""}, Piece{"x\n"}, Piece{""}, core::Error::Exhausted()},
        {{"x\n"}, {""}, {"<exhausted>"}},
        {2, 3}}},
      {{"a piece more than the interval later starts a new group; a complete one stands alone",
        {Piece{"ab"}, Piece{"cd\n", 6s}, Piece{"ef\n", 6s}},
        {{"ab"}, {"cd\n"}, {"ef\n"}},
        {1, 2, 3}}},
      {{"a group never grows past the maximum size",
        {Piece{"abc"}, Piece{"de"}, Piece{"f\n"}},
        {{"abc"}, {"def\n"}},
        {1, 3}},
       4},
      {{"a group that has waited long enough goes at the next empty read",
        {Piece{"abc"}, core::Error::NoData(), Piece{"de"}, core::Error::Waiting()},
        {{"<no data>"}, {"<waiting>", 10s}, {"abcde", 1ns}},
        {2}}},
      {{"a closing pipeline lets the group go",
        {Piece{"abc"}, core::Error::NoData()},
        {{"<no data>"}, {"abc", 0s, true}},
        {1}}},
      {{"exhaustion lets the group go and is passed on by the next call",
        {Piece{"abc"}, core::Error::Exhausted()},
        {{"abc"}, {"<exhausted>"}},
        {1}}},
      {{"other failures pass through and the group stays",
        {Piece{"ab"}, core::Error("boom"), Piece{"c\n"}},
        {{"boom"}, {"abc\n"}},
        {2}}},
  };
  for (const Case& c : cases) {
    testing::RunScript(c.script, [&](core::Clock& clock) { return NewPipe(5s, 10s, c.max_size, clock); });
  }
}

TEST(Partial, CountsMergesAndLivePipes) {
  // Three pieces make one merge, while "d\n" is complete on arrival and is never held, so it adds
  // nothing to the counter.
  const Script script{"", {Piece{"a"}, Piece{"b"}, Piece{"c\n"}, Piece{"d\n"}}, {{"abc\n"}, {"d\n"}}, {3, 4}};
  // Other tests merge too: the rates start afresh and the counter is read as a difference.
  core::metrics::GetRate("pipe_join_merges_size_lines_rate")->Reset();
  core::metrics::GetRate("pipe_partial_count_rate")->Reset();
  const int64_t merges = core::metrics::GetCounter("pipe_partial_merges_counter")->Get();
  testing::RunScript(script,
                     [](core::Clock& clock) { return NewBuilder(5s, 10s, 1000, clock)->Build().value(); });
  EXPECT_EQ(core::metrics::GetCounter("pipe_partial_merges_counter")->Get() - merges, 1);
  EXPECT_EQ(core::metrics::GetRate("pipe_join_merges_size_lines_rate")->Get()->Max, 3);
  const auto live = core::metrics::GetRate("pipe_partial_count_rate")->Get();
  ASSERT_TRUE(live);
  // Only the built pipe counts as live, not its builder: the samples are 1 when it is made and 0
  // when the script runner closes it.
  EXPECT_EQ(live->Max, 1);
  EXPECT_EQ(live->Min, 0);
}

}  // namespace
}  // namespace fernwick::pipeline::pipes::partial
