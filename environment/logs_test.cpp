// Host log files set up from [input.files::<name>] sections, over real files and the discard output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/metrics/metrics.h"
#include "core/mutex.h"
#include "core/timelayout.h"
#include "environment/instance.h"
#include "pipeline/output/devnull/devnull.h"
#include "testing/pipeline_fakes.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"

namespace fernwick::environment {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace file = pipeline::input::file;

// Fills an Instance by hand over a temporary directory, with a real database and acknowledgement
// store. A test puts sections into the configuration, calls InitLogs to start the watchers, then
// polls stored file positions or the recording output, since tailing runs in the background.
// ShutdownAll ends each test and runs the closers InitLogs added.
class HostLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Path("data"));
    instance_.Type = "linux";
    instance_.DB = std::move(*core::database::OpenWithConfiguration(dir_.Path("data"), {}));
    instance_.AckDB = *file::db::NewAckDB(*instance_.DB, 1h);
    auto devnull = pipeline::output::devnull::NewBuilder();
    instance_.OutputFactory = pipeline::output::NewFactory({{"", devnull}});
    instance_.OutputFactory->Register("devnull", devnull);
    instance_.OutputFactory->Register("keeping", keeping_);
    // InitLogs dereferences General as soon as there is one section, so it must be set before any
    // test adds one.
    configuration::Configuration_General general;
    general.FileInputBufferSize = 256;
    general.FileInputLineMaxSize = 1 << 20;
    general.FileInputChecksumSize = 128;
    general.WalkerMaximumDepth = 16;
    instance_.Configuration.General = general;
  }

  configuration::Configuration_InputFiles Section(const std::string& root) {
    fs::create_directories(root);
    configuration::Configuration_InputFiles s;
    s.Path = root;
    s.Glob = "*.log";
    s.PollingInterval = 10ms;
    s.WalkingInterval = 50ms;
    s.Output = "devnull";
    return s;
  }

  // Reads the table directly, so a file that was never followed shows as no row rather than as
  // some position. The file must exist, because its key is made from its file ID.
  std::optional<core::database::Value> Row(const std::string& path) {
    auto table = *instance_.DB->GetTable("file_ackdb");
    return table->Get(file::db::db_encodeFileKey2(*file::StatFileID(path)));
  }

  // Runs one section over one file holding `text`; true once the whole file is acknowledged.
  bool Run(configuration::Configuration_InputFiles section, const std::string& text) {
    // The section is a copy, so switching it to the recording output leaves the caller's
    // unchanged.
    section.Output = "keeping";
    instance_.Configuration.InputFiles["s"] = section;
    const std::string path = section.Path + "/app.log";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // watcher starts.
    std::ofstream(path) << text;
    if (!instance_.InitLogs().ok()) return false;
    return pipeline::fakes::Eventually([&] {
      // Positions count raw bytes, line ends included. Lines dropped or sampled out must be
      // acknowledged too, or the position would stop short of the size.
      return instance_.AckDB->GetPos(*file::StatFileID(path)).Pos == static_cast<int64_t>(text.size());
    });
  }

  // Declared first and so destroyed last, after the instance whose database files lie in it.
  testing::TempDir dir_;
  Instance instance_;
  std::shared_ptr<fernwick::testing::RecordingOutput> keeping_ =
      fernwick::testing::RecordingOutput::Acknowledging();
};

TEST_F(HostLogsTest, NoSectionsNoWatchers) {
  ASSERT_TRUE(instance_.InitLogs().ok());
  EXPECT_EQ(core::metrics::GetCounter("linux_host_logs_enabled")->Get(), 0);
  instance_.ShutdownAll();
}

TEST_F(HostLogsTest, OneWatcherPerEnabledSection) {
  for (const char* name : {"a", "b", "off"}) {
    auto section = Section(dir_.Path(name));
    section.Disabled = std::string(name) == "off";
    instance_.Configuration.InputFiles[name] = section;
    std::ofstream(dir_.Path(name) + "/app.log") << "one\ntwo\n";
  }
  ASSERT_TRUE(instance_.InitLogs().ok());
  // The counter takes the number of configured sections, disabled ones included: a, b and off make
  // 3.
  EXPECT_EQ(core::metrics::GetCounter("linux_host_logs_enabled")->Get(), 3);
  // The discard output acknowledges every line, so the files' positions reach their ends.
  for (const char* name : {"a", "b"}) {
    const std::string path = dir_.Path(name) + "/app.log";
    EXPECT_TRUE(pipeline::fakes::Eventually([&] {
      // "one\ntwo\n" is 4 + 4 = 8 bytes.
      return instance_.AckDB->GetPos(*file::StatFileID(path)).Pos == 8;
    })) << path;
  }
  EXPECT_FALSE(Row(dir_.Path("off") + "/app.log").has_value()) << "a disabled section follows nothing";
  instance_.ShutdownAll();
}

TEST_F(HostLogsTest, AJoinSectionWithoutLimitsJoinsWithTheDefaultLimits) {
  configuration::Configuration_PipeJoin join;
  join.PatternRegex = *core::Regexp::Compile("^start");  // maxInterval, maxWait and maxSize unset
  instance_.Configuration.PipeJoin = join;
  auto section = Section(dir_.Path("a"));
  // The section's own pattern is what turns joining on; from PipeJoin only the limits are read.
  // Four lines become two events, as the indented ones do not match.
  section.EventPattern = *core::Regexp::Compile("^start");
  ASSERT_TRUE(Run(section, "start 1\r\n  at a\n  at b\nstart 2\n"));
  ASSERT_TRUE(pipeline::fakes::Eventually([&] { return keeping_->published() == 2; }));
  std::vector<std::string> got = keeping_->messages();
  EXPECT_EQ(got[0].find("start 1"), 0u);
  EXPECT_NE(got[0].find("at b"), std::string::npos) << "the continuation lines are joined to their start";
  // Trimming runs before the join, so the line break of "start 1\r\n" is gone before the lines are
  // put together.
  EXPECT_EQ(got[0].find('\r'), std::string::npos);
  EXPECT_EQ(got[1], "start 2");
  instance_.ShutdownAll();
}

TEST_F(HostLogsTest, FieldsEventTimeAndTimeCorrection) {
  auto section = Section(dir_.Path("a"));
  // The named group feeds TimestampField, and the unnamed one becomes the message.
  section.Extraction = *core::Regexp::Compile("^(?P<ts>\\S+) (.*)$");
  section.TimestampField = "ts";
  section.TooNewEvents = std::chrono::hours(1);
  const core::Time future = core::SystemClock().Now() + std::chrono::hours(24);
  // Three outcomes: a valid time is set on the event, one 24 hours ahead exceeds the 1 hour bound
  // and is dropped, and an unreadable one leaves its event in place.
  const std::string text = "2024-01-02T03:04:05.123456789Z first\n" +
                           core::FormatTime(future, core::kRFC3339Nano) +
                           " from the future\nnot-a-time kept\n";
  ASSERT_TRUE(Run(section, text)) << "the dropped event is acknowledged too";
  ASSERT_TRUE(pipeline::fakes::Eventually([&] { return keeping_->published() == 2; }));
  EXPECT_EQ(keeping_->messages(), (std::vector<std::string>{"first", "kept"}));
  // 03:04:05 UTC on that day is second 1704164645; the nine fractional digits must survive to the
  // nanosecond.
  EXPECT_EQ(core::UnixNanos(keeping_->TimeOf(0)), 1704164645123456789);
  instance_.ShutdownAll();
}

TEST_F(HostLogsTest, SamplingKeepsAShareAndAcknowledgesTheRest) {
  auto section = Section(dir_.Path("a"));
  section.SamplingPercent = 50;
  section.SamplingKey = *core::Regexp::Compile("user=(?P<key>\\w+)");
  std::string text;
  for (int i = 0; i < 200; i++) text += fmt::format("request user=u{}\n", i);
  ASSERT_TRUE(Run(section, text));
  const size_t kept = keeping_->published();
  // Half of 200 is 100; the wide band leaves room for an uneven split, yet fails if nearly
  // everything is kept or dropped.
  EXPECT_GT(kept, 40u);
  EXPECT_LT(kept, 160u);
  instance_.ShutdownAll();
}

TEST_F(HostLogsTest, TheSectionSaysHowLongAnUnfinishedLineWaitsForItsEnd) {
  struct Case {
    std::string name;
    std::optional<core::Duration> wait;
    std::vector<std::string> want;
  } cases[] = {
      {"held", 1h, {"a", "bc"}},
      {"at-once", 0s, {"a", "b", "c"}},
  };
  auto path = [&](const Case& c) { return dir_.Path(c.name) + "/app.log"; };
  for (const Case& c : cases) {
    auto section = Section(dir_.Path(c.name));
    section.Output = "keeping";
    section.UnfinishedLineWait = c.wait;
    instance_.Configuration.InputFiles[c.name] = section;
    std::ofstream(path(c)) << "a\nb";  // in one write: once "a" is out, "b" was read too
  }
  ASSERT_TRUE(instance_.InitLogs().ok());
  for (const Case& c : cases) {
    // Appending must wait for "a": were "c\n" written before the first read, "b" and "c" would be
    // read as one line in both cases.
    ASSERT_TRUE(pipeline::fakes::Eventually([&] { return !keeping_->messages_from(path(c)).empty(); }));
    std::ofstream(path(c), std::ios::app) << "c\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(pipeline::fakes::Eventually([&] {
      // "a\nb" is 3 bytes and the appended "c\n" 2 more, however the lines were split into events.
      return instance_.AckDB->GetPos(*file::StatFileID(path(c))).Pos == 5;
    }));
    EXPECT_EQ(keeping_->messages_from(path(c)), c.want);
  }
  instance_.ShutdownAll();
}

}  // namespace
}  // namespace fernwick::environment
