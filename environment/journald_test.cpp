/*
 * Runs an Instance's journald set-up against journal files and a state database in a temporary
 * directory, then checks the events that reach a recording output, the enabled metric and the
 * number of running pipelines. Tests write entries, adjust a section, and pass it to NewInstance,
 * which also installs a fresh output. The database directory outlives each instance, so a second
 * instance can go on from the position the first one stored. NewInstance has to come before any
 * wait for events, because it is what sets the output that the helpers read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/database/db.h"
#include "core/metrics/metrics.h"
#include "environment/instance.h"
#include "pipeline/input/journald/position.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipeline.h"
#include "testing/pipeline_fakes.h"
#include "testing/journal_files.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"

namespace fernwick::environment {
namespace {

using namespace std::chrono_literals;
using fernwick::testing::JournalEntry;
using fernwick::testing::MessageEntry;

// Microseconds, the unit of now_ and of the entries' times, so now_ - 90 * kMinute lies an hour
// and a half back.
constexpr uint64_t kMinute = 60'000'000;

// A global pipe stand-in that marks each message it passes.
class MarkingBuilder final : public pipeline::PipeBuilder {
 public:
  explicit MarkingBuilder(std::string mark) : mark_(std::move(mark)) {}
  core::Result<std::shared_ptr<pipeline::Pipe>> Build() override {
    // The pointer is converted to the base type first, so that the Result is built from exactly
    // the type it holds. Each call makes a new pipe with the same mark.
    return std::shared_ptr<pipeline::Pipe>(std::make_shared<pipeline::fakes::TaggingPipe>(mark_));
  }

 private:
  std::string mark_;
};

class SetupJournaldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(tmp_.Path("db"));
    std::filesystem::create_directory(JournalDir());
  }

  std::string JournalDir() const { return tmp_.Path("journal"); }
  void Write(const std::vector<JournalEntry>& entries) {
    // Each call targets the one file system.journal. ASSERT_TRUE returns only from this helper, so
    // after a failed write the calling test goes on.
    core::Error err = fernwick::testing::WriteJournal(JournalDir() + "/system.journal", entries);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // An instance of type linux over the test's state database, whose default output keeps the events.
  std::unique_ptr<Instance> NewInstance(configuration::Configuration_InputJournald section) {
    // The real clock: shutdown polls on the instance's clock.
    auto instance = std::make_unique<Instance>();
    instance->Type = "linux";
    instance->Annotations.Host = "node-1";
    instance->BaseFields.V.emplace("cluster", "c1");
    instance->Configuration.InputJournald = std::move(section);
    // Opening the same directory each time lets a later instance find what an earlier one stored.
    // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value;
    // after a failure DB stays null.
    core::Result<std::unique_ptr<core::database::DB>> db =
        core::database::OpenWithConfiguration(tmp_.Path("db"), {});
    EXPECT_TRUE(db.ok());
    if (db.ok()) instance->DB = std::move(*db);
    // Replaces the previous instance's output, so AwaitEvents and Messages see only what the
    // newest instance delivered.
    output_ = fernwick::testing::RecordingOutput::Acknowledging();
    instance->OutputFactory = pipeline::output::NewFactory({{"", output_}});
    return instance;
  }

  configuration::Configuration_InputJournald Section() {
    configuration::Configuration_InputJournald section;
    // Path names a directory that does not exist, so the journal has to be found through Paths.
    section.Path = tmp_.Path("missing");
    section.Paths = {{"2", JournalDir()}};
    section.PollingInterval = 1s;
    section.Type = "journald";
    section.Index = "os";
    return section;
  }

  // Waits for `n` events in real time, since the pipeline's task reads at its own pace.
  bool AwaitEvents(size_t n) {
    // Tests for at least n, since more events may arrive between two polls; the exact list is
    // compared after shutdown.
    return pipeline::fakes::Eventually([&] { return output_->published() >= n; });
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& e : output_->events()) out.emplace_back(e->Message.view());
    return out;
  }

  static int64_t Enabled() {
    // The counter is looked up by name and keeps its value from test to test, which is why tests
    // store a known number before they check it.
    return core::metrics::GetCounter("linux_configuration_journald_enabled")->Get();
  }

  fernwick::testing::TempDir tmp_;
  // Entries are written around the time the test starts.
  const uint64_t now_ = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(core::SystemClock().Now().time_since_epoch())
          .count());
  std::shared_ptr<fernwick::testing::RecordingOutput> output_;
};

TEST_F(SetupJournaldTest, AnAbsentOrDisabledSectionBuildsNothing) {
  // Starts from a value other than 0, so that the 0 read in the first pass must have been stored
  // by the set-up.
  core::metrics::GetCounter("linux_configuration_journald_enabled")->Store(5);
  for (bool absent : {true, false}) {
    SCOPED_TRACE(absent);
    configuration::Configuration_InputJournald disabled = Section();
    disabled.Disabled = true;
    std::unique_ptr<Instance> instance = NewInstance(disabled);
    // NewInstance always fills the section in, so the absent case has to be made afterwards.
    if (absent) instance->Configuration.InputJournald.reset();
    // Read after NewInstance, so that whatever is logged while the instance is built does not
    // count against the set-up.
    const int64_t infos = core::metrics::GetCounter("logger_info_counter")->Get();
    EXPECT_TRUE(instance->setupJournald().ok());
    EXPECT_EQ(Enabled(), 0);
    EXPECT_EQ(pipeline::RunningPipelines(), 0);
    EXPECT_EQ(core::metrics::GetCounter("logger_info_counter")->Get(), infos);
  }
}

TEST_F(SetupJournaldTest, NoJournalDirectoryIsOnlyNoted) {
  configuration::Configuration_InputJournald section = Section();
  // Only Path is left now, and it leads nowhere.
  section.Paths.clear();
  std::unique_ptr<Instance> instance = NewInstance(section);
  core::metrics::GetCounter("linux_configuration_journald_enabled")->Store(5);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(instance->setupJournald().ok());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::HasSubstr("journald input: could not locate journald path"));
  // Still 5: a disabled section stores 0, but a journal that is not found leaves the metric
  // untouched.
  EXPECT_EQ(Enabled(), 5);
  EXPECT_EQ(pipeline::RunningPipelines(), 0);
}

TEST_F(SetupJournaldTest, ReadsTheJournalThroughItsPipesAndContinuesAfterARestart) {
  // With the bound of 120 minutes set below, the entry 180 minutes old is left out and those 90
  // and 1 minutes old are read. The line ending after "a" is there to be trimmed.
  Write({MessageEntry(now_ - 180 * kMinute, "before the start"), MessageEntry(now_ - 90 * kMinute, "a\r\n"),
         MessageEntry(now_ - kMinute, "b")});
  configuration::Configuration_InputJournald section = Section();
  section.TooOldEvents = -2h;  // a negative bound still starts two hours back
  section.TooNewEvents = 1h;
  {
    std::unique_ptr<Instance> instance = NewInstance(section);
    instance->TimeCorrection = std::make_shared<MarkingBuilder>("+global-time");
    instance->GlobalThruput = std::make_shared<MarkingBuilder>("+global-thruput");
    ASSERT_TRUE(instance->setupJournald().ok());
    EXPECT_EQ(Enabled(), 1);
    ASSERT_TRUE(AwaitEvents(2));
    instance->ShutdownAll();
    // Trimmed first, the global pipes last.
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"a+global-time+global-thruput", "b+global-time+global-thruput"}));
    const pipeline::Event& e = *output_->events()[0];
    // The section sets no Source, so the journal directory stands in for it. Host comes from the
    // instance's annotations, Type and Index from the section.
    EXPECT_EQ(e.Annotations(),
              (pipeline::EventAnnotations{
                  .Source = JournalDir(), .Type = "journald", .Index = "os", .Host = "node-1"}));
    EXPECT_EQ(*e.BaseFields()->Find("cluster")->text(), "c1");
    EXPECT_EQ(pipeline::RunningPipelines(), 0);
    // The second instance opens the same directory, so this one lets go of it first.
    ASSERT_TRUE(instance->DB->Close().ok());
  }

  // The section's own time correction drops what is too new.
  Write({MessageEntry(now_, "c"), MessageEntry(now_ + 120 * kMinute, "too new")});
  section.Source = "journal";
  std::unique_ptr<Instance> instance = NewInstance(section);
  ASSERT_TRUE(instance->setupJournald().ok());
  // The dropped entry is acknowledged all the same.
  ASSERT_TRUE(pipeline::fakes::Eventually([&] {
    // Until something is stored the result may hold no position, so both levels are checked before
    // the time is read. The dropped entry yields no event to wait for; the stored position is the
    // sign that the input has passed it.
    auto stored = pipeline::input::journald::LoadPosition(**instance->DB->GetTable("journald"));
    return stored.ok() && *stored && (*stored)->RealtimeUsec == now_ + 120 * kMinute;
  }));
  instance->ShutdownAll();
  // The other entry lies 120 minutes ahead, beyond the TooNewEvents bound of 60. "c" carries no
  // marks because this instance was given no global pipes.
  EXPECT_EQ(Messages(), std::vector<std::string>{"c"});
  EXPECT_EQ(output_->events()[0]->Annotations().Source, "journal");
}

TEST_F(SetupJournaldTest, AJournalTableThatCannotBeMadeEndsStartUp) {
  std::unique_ptr<Instance> instance = NewInstance(Section());
  ASSERT_TRUE(instance->DB->Close().ok());
  // A directory now stands where the table's file would be, so the table cannot be opened as it
  // is. The set-up then needs to drop it, which the database opened read-only below refuses, as
  // the expected message shows.
  std::filesystem::create_directory(tmp_.Path("db/journald.tbl"));
  core::Result<std::unique_ptr<core::database::DB>> db =
      core::database::OpenWithConfiguration(tmp_.Path("db"), {.ReadOnly = true});
  ASSERT_TRUE(db.ok());
  instance->DB = std::move(*db);
  core::Error err = instance->setupJournald();
  EXPECT_EQ(err.message(), "failed to setup journald input. cannot drop table in readonly mode");
  EXPECT_EQ(pipeline::RunningPipelines(), 0);
}

}  // namespace
}  // namespace fernwick::environment
