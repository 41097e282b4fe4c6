#include "pipeline/input/file/rotated/rotated.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pipeline/pipeline_builder.h"
#include "testing/pipeline_fakes.h"
#include "testing/process.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::file::rotated {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipeline::fakes::Eventually;

class RotatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Path("db"));
    fs::create_directories(logs_);
    db_ = std::move(*core::database::OpenWithConfiguration(dir_.Path("db"), {}));
    ack_db_ = *db::NewAckDB(*db_, 1h, clock_);
  }
  // What a test leaves unacknowledged was never delivered.
  void TearDown() override {
    for (auto& e : events_) e->GiveUpAck();
  }

  // `opened`: a file the input adopts.
  std::shared_ptr<rotateFileInput> Open(bool ascending = true, std::shared_ptr<File> opened = nullptr) {
    auto in = NewInput(Main(), *core::Regexp::Compile("x\\.log\\.\\d+$"), ascending, ack_db_, EventFields(),
                       {}, 0, 1s, 1s, 10s, 256, 1 << 20, 128, clock_);
    in->Adopt(std::move(opened));
    EXPECT_TRUE(in->Initialize(BackgroundCtx()).ok());
    EXPECT_EQ(in->Name(), "rotated-" + Main());
    return in;
  }
  std::string Main() const { return logs_ + "/x.log"; }
  void Append(const std::string& name, const std::string& text) {
    std::ofstream(logs_ + "/" + name, std::ios::app) << text;
  }
  // Next's message, or the sentinel's text in brackets; events are kept for acknowledging later.
  std::string Next(rotateFileInput& in, Context ctx = BackgroundCtx()) {
    auto r = in.Next(ctx);
    if (!r.ok()) return "[" + std::string(r.error().message()) + "]";
    std::string text((*r)->Message.view());
    events_.push_back(std::move(*r));
    return text;
  }
  std::vector<std::string> Drain(rotateFileInput& in) {
    std::vector<std::string> out;
    for (std::string s = Next(in); s[0] != '['; s = Next(in)) out.push_back(s);
    return out;
  }
  void AckAll() {
    for (auto& e : events_) e->Ack();
    events_.clear();
  }
  int64_t Stored(const std::string& name) { return ack_db_->GetPos(*StatFileID(logs_ + "/" + name)).Pos; }

  testing::TempDir dir_;
  const std::string logs_ = dir_.Path("logs");
  core::ManualClock clock_;
  std::unique_ptr<core::database::DB> db_;
  std::shared_ptr<db::AckDB> ack_db_;
  std::vector<EventPtr> events_;
};

TEST_F(RotatedTest, ReadsTheSiblingsInOrderThenTheMainFile) {
  Append("x.log.2", "two\n");
  Append("x.log.10", "ten\n");
  Append("x.log.1", "one\n");
  Append("x.log", "main\n");
  Append("y.log.1", "other\n");
  auto in = Open();
  EXPECT_EQ(Drain(*in), (std::vector<std::string>{"one\n", "ten\n", "two\n", "main\n"}));
  AckAll();
  // Read again from the stored positions, nothing is repeated.
  auto again = Open();
  EXPECT_EQ(Next(*again), "[no data]");
  Append("x.log", "more\n");
  EXPECT_EQ(Next(*again), "more\n");
}

TEST_F(RotatedTest, ASiblingIsFinishedOnlyOnceItsLinesAreAcknowledged) {
  Append("x.log.1", "s1\ns2\n");
  Append("x.log", "m1\n");
  auto in = Open();
  EXPECT_EQ(Drain(*in), (std::vector<std::string>{"s1\n", "s2\n", "m1\n"}));
  EXPECT_EQ(Stored("x.log.1"), 0) << "read to its end and closed, but not delivered yet";
  AckAll();
  EXPECT_EQ(Stored("x.log.1"), 6);
  EXPECT_EQ(Next(*in), "[no data]");
  EXPECT_EQ(Stored("x.log"), 3);
}

TEST_F(RotatedTest, ARotationWhileReadingLosesNothing) {
  const std::string conf = dir_.Path("logrotate.conf");
  std::ofstream(conf) << Main() << " {\n  rotate 3\n  create\n  nocompress\n}\n";
  Append("x.log", "a\n");
  auto in = Open();
  EXPECT_EQ(Next(*in), "a\n");
  EXPECT_EQ(Next(*in), "[no data]");
  Append("x.log", "b\n");  // not read before the rotation
  fernwick::testing::Process rotate({"/usr/sbin/logrotate", "-f", "-s", dir_.Path("state"), conf}, {},
                                    dir_.path());
  ASSERT_EQ(rotate.Wait(), 0) << rotate.Stderr();
  ASSERT_TRUE(fs::exists(logs_ + "/x.log.1"));
  Append("x.log", "c\n");
  EXPECT_EQ(Drain(*in), (std::vector<std::string>{"b\n", "c\n"}));
}

TEST_F(RotatedTest, AFileGoneFromTheListingIsReadToItsEnd) {
  Append("x.log", "a\n");
  auto in = Open();
  EXPECT_EQ(Next(*in), "a\n");
  EXPECT_EQ(Next(*in), "[no data]");
  Append("x.log", "b\n");
  // Moved away under a name the pattern does not match (as by compression), and a new main file.
  fs::rename(Main(), logs_ + "/x.log.gone");
  Append("x.log", "c\n");
  EXPECT_EQ(Drain(*in), (std::vector<std::string>{"b\n", "c\n"}));
}

TEST_F(RotatedTest, FilesRemovedBeforeTheFirstReadAreReadWhole) {
  // A container's log and its rotation, removed with their directory after the pipeline was built and
  // before it read (its turn held up behind busy pipelines).
  Append("x.log.1", "old\n");
  Append("x.log", "a\nb\n");
  auto in = Open();
  fs::remove_all(logs_);
  EXPECT_EQ(Drain(*in), (std::vector<std::string>{"old\n", "a\n", "b\n"}));
}

TEST_F(RotatedTest, AFileOpenedBeforeTheInputIsReadToItsEndWhereverItsPathLeads) {
  // Opened before the input was built, and removed with its directory by then: read through the handle,
  // to its end, after which the input waits (and a drain ends) instead of going round.
  Append("x.log", "a\nb\n");
  std::shared_ptr<File> opened = *NewFile(Main());
  fs::remove_all(logs_);
  auto in = Open(true, std::move(opened));
  EXPECT_EQ(Drain(*in), (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(Next(*in), "[no data]");
  AckAll();
  EXPECT_EQ(Next(*in, Context{"", true, true}), "[exhausted]");

  // Still there: the same file, read once.
  fs::create_directories(logs_);
  Append("x.log", "c\n");
  auto again = Open(true, *NewFile(Main()));
  EXPECT_EQ(Drain(*again), (std::vector<std::string>{"c\n"}));
}

TEST_F(RotatedTest, ANewMainFileWithTheIdentityOfAFinishedSiblingIsReadAsNew) {
  Append("x.log.1", "old\n");
  Append("x.log", "m\n");
  auto in = Open();
  EXPECT_EQ(Drain(*in), (std::vector<std::string>{"old\n", "m\n"}));
  AckAll();
  fs::rename(Main(), logs_ + "/x.log.2");
  fs::rename(logs_ + "/x.log.1", Main());
  Append("x.log", "new\n");
  EXPECT_EQ(Drain(*in), (std::vector<std::string>{"new\n"}));
}

TEST_F(RotatedTest, ClosingWithAndWithoutDraining) {
  Append("x.log.1", "s\n");
  Append("x.log", "m1\nm2\n");
  auto in = Open();
  EXPECT_EQ(Next(*in), "s\n");
  const Context closing{"", true, false};
  EXPECT_EQ(Next(*in, closing), "[waiting]") << "s is not acknowledged";
  AckAll();
  EXPECT_EQ(Next(*in, closing), "[no data]");
  EXPECT_EQ(Next(*in), "[no data]") << "closed: nothing more is read";

  auto draining = Open();
  const Context drain{"", true, true};
  EXPECT_EQ(Next(*draining, drain), "m1\n");
  EXPECT_EQ(Next(*draining, drain), "m2\n");
  EXPECT_EQ(Next(*draining, drain), "[waiting]");
  AckAll();
  EXPECT_EQ(Next(*draining, drain), "[exhausted]");
}

TEST_F(RotatedTest, WritesToTheFileBeingReadWakeThePipelineAndARotationIsFoundAtTheNextPoll) {
  Append("x.log", "a\n");
  auto output = fernwick::testing::RecordingOutput::Acknowledging();
  auto p = NewPipelineBuilder("rotated").SetInput(Open()).SetOutput(output).WithClock(clock_).Build();
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE(Eventually([&] { return output->published() == 1; }));
  // The clock stands still: only the write can wake the pipeline.
  Append("x.log", "b\n");
  ASSERT_TRUE(Eventually([&] { return output->published() == 2; }));

  // A rename tells nothing and the new main file is not watched yet: the next poll finds it.
  fs::rename(Main(), logs_ + "/x.log.1");
  Append("x.log", "c\n");
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(1s);
    return output->published() == 3;
  }));
  // From then on its writes wake the pipeline as the first file's did.
  Append("x.log", "d\n");
  EXPECT_TRUE(Eventually([&] { return output->published() == 4; }));
  EXPECT_THAT(output->messages(), ::testing::ElementsAre("a\n", "b\n", "c\n", "d\n"));
  EXPECT_TRUE((*p)->Close().ok());
}

}  // namespace
}  // namespace fernwick::pipeline::input::file::rotated
