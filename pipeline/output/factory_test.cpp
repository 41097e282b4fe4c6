/*
 * Tests the registry's name lookup and the builder that shares a fixed set of writers among
 * pipelines. The writers are recording fakes, so the tests read back which publishes, flushes and
 * closes reached them. Pipelines get each writer in a wrapper that ignores Close, while closing
 * the builder itself closes the real writers.
 */
#include "pipeline/output/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "pipeline/output/nop_closer.h"
#include "pipeline/output/output_builders_testing.h"
#include "pipeline/output/threads_builder.h"
#include "pipeline/pipeline_builder.h"
#include "testing/pipeline_fakes.h"
#include "testing/recording_output.h"

namespace fernwick::pipeline::output {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using namespace std::chrono_literals;

TEST(FactoryTest, NamesAreCaseInsensitiveAndUnknownNamesGetTheDefault) {
  auto def = std::make_shared<RecordingBuilder>("default");
  auto splunk = std::make_shared<RecordingBuilder>("splunk");
  // Has the same Name() as the builder above; the lookups below compare pointers, so they show
  // that the registered key decides, not the builder's own name.
  auto section = std::make_shared<RecordingBuilder>("splunk");
  auto f = NewFactory({{"", def}});
  f->Register("splunk", splunk);
  f->Register("Splunk::Audit", section);

  EXPECT_EQ(f->Get("SPLUNK"), splunk);
  EXPECT_EQ(f->Get("splunk::audit"), section);
  EXPECT_EQ(f->Get(""), def);
  CaptureStderr();
  EXPECT_EQ(f->Get("Elastic"), def);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("unknown output Elastic. using default"));

  // The death test runs Register in a child process, so the exit does not end the test run.
  // "SPLUNK" lower-cases to "splunk", which is already taken.
  EXPECT_EXIT(f->Register("SPLUNK", splunk), ::testing::ExitedWithCode(2), "nil expected, have");
}

TEST(ThreadsBuilderTest, HandsOutEveryWriterWrappedSoPipelinesCannotCloseIt) {
  std::vector<std::shared_ptr<Output>> writers;
  for (int i = 0; i < 4; i++)
    writers.push_back(std::make_shared<fernwick::testing::RecordingOutput>("w" + std::to_string(i)));
  auto b = NewThreadsBuilder("splunk", writers);
  EXPECT_EQ(b->Name(), "splunk");
  // The views outlive each wrapper: NopCloserOutput passes on the writer's own name, and `writers`
  // keeps the writers alive.
  std::set<std::string_view> handed;
  // No order of picking is assumed, only that 400 builds reach all four writers; the set sorts the
  // names for the comparison.
  for (int i = 0; i < 400; i++) {
    auto out = b->Build();
    ASSERT_TRUE(out.ok());
    handed.insert((*out)->Name());
  }
  EXPECT_THAT(handed, ElementsAre("w0", "w1", "w2", "w3"));

  // With a single writer the choice is fixed, so each build can be checked for the wrapper type
  // and for the exact writer inside it.
  auto single = NewThreadsBuilder("splunk", {writers[2]});
  for (int i = 0; i < 10; i++) {
    auto out = single->Build();
    ASSERT_TRUE(out.ok());
    auto* wrapper = dynamic_cast<NopCloserOutput*>(out->get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->wrapped(), writers[2]);
  }
}

TEST(ThreadsBuilderTest, ClosingAPipelineLeavesTheSharedWriterOpen) {
  auto writer = std::make_shared<fernwick::testing::RecordingOutput>("splunk");
  const auto builder = NewPipelineBuilder("p").SetOutputBuilder(NewThreadsBuilder("splunk", {writer}));
  EXPECT_EQ(builder.GetOutputName(), "splunk");
  // Call 0 returns the event and later calls report no data, so each pipeline publishes exactly
  // one event however often it polls.
  auto one_event = [](std::string text) {
    return std::make_shared<fakes::ScriptedInput>(PipelineConfiguration{.Polling = 1s},
                                                  [text](const Context&, int call) -> core::Result<EventPtr> {
                                                    if (call == 0) return fakes::TextEvent(text);
                                                    return core::Error::NoData();
                                                  });
  };
  auto first = builder.SetInput(one_event("a")).Build();
  auto second = builder.SetInput(one_event("b")).Build();
  ASSERT_TRUE(first.ok() && second.ok());
  // The pipelines publish on their own tasks, so wait for both events before closing the first.
  ASSERT_TRUE(fakes::Eventually([&] { return writer->published() == 2; }));
  EXPECT_TRUE((*first)->Close().ok());
  EXPECT_EQ(writer->final_flushes(), 1);  // the pipeline still flushed it
  EXPECT_EQ(writer->closes(), 0);
  // Goes straight to the writer after one pipeline has closed: with the two events above, the
  // total must reach 3.
  writer->Publish(BackgroundCtx(), fakes::TextEvent("c"));
  EXPECT_TRUE((*second)->Close().ok());
  EXPECT_EQ(writer->closes(), 0);
  EXPECT_EQ(writer->published(), 3u);
}

// A writer whose Close waits (in real time, with a generous limit) until every writer of the set is
// inside Close, so a builder that closed them one by one would make each wait out the limit.
class RendezvousWriter : public fernwick::testing::RecordingOutput {
 public:
  RendezvousWriter(std::atomic<int>* inside, int total, core::Error err)
      : RecordingOutput("w", nullptr, std::move(err)), inside_(inside), total_(total) {}
  core::Error Close() override {
    // Counted before waiting, so the fourth writer to enter releases the other three. The count is
    // never lowered, so a writer that leaves early cannot spoil the wait of a slower one.
    inside_->fetch_add(1);
    met_all_ = fakes::Eventually([&] { return inside_->load() == total_; }, 10s);
    return RecordingOutput::Close();
  }
  // False when the wait ran into its limit; the test reads it after the builder's Close has
  // returned.
  bool met_all_ = false;

 private:
  std::atomic<int>* inside_;
  int total_;
};

TEST(ThreadsBuilderTest, CloseClosesEveryWriterAtOnceAndReturnsTheFirstError) {
  std::atomic<int> inside{0};
  // Writers 1 and 2 both fail and may finish in either order, so expecting writer 1's message ties
  // the result to the writers' order, not to which close ended first.
  std::vector<std::shared_ptr<RendezvousWriter>> writers = {
      std::make_shared<RendezvousWriter>(&inside, 4, core::Error()),
      std::make_shared<RendezvousWriter>(&inside, 4, core::Error("flush of writer 1 failed")),
      std::make_shared<RendezvousWriter>(&inside, 4, core::Error("flush of writer 2 failed")),
      std::make_shared<RendezvousWriter>(&inside, 4, core::Error()),
  };
  // Vectors of different pointer types do not convert, hence the copy by range; the typed vector
  // stays behind for reading met_all_.
  auto b = NewThreadsBuilder("splunk", std::vector<std::shared_ptr<Output>>(writers.begin(), writers.end()));
  const core::Error err = b->Close();
  EXPECT_EQ(err.message(), "flush of writer 1 failed");
  // A failed close must not keep the other writers from being closed.
  for (const auto& w : writers) {
    EXPECT_EQ(w->closes(), 1);
    EXPECT_TRUE(w->met_all_);
  }
}

}  // namespace
}  // namespace fernwick::pipeline::output
