#include "pipeline/input/file/dir/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/task.h"
#include "testing/pipeline_fakes.h"
#include "testing/process.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::file::dir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipeline::fakes::Eventually;

std::vector<std::string> Lines(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; i++) out.push_back(fmt::format("line {}\n", i));
  return out;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(dir_.Path("db"));
    auto opened = core::database::OpenWithConfiguration(dir_.Path("db"), {});
    ASSERT_TRUE(opened.ok());
    db_ = std::move(*opened);
    ack_db_ = *db::NewAckDB(*db_, 1h);
  }

  std::shared_ptr<Watcher> Start(std::string glob, std::optional<core::Regexp> match = std::nullopt,
                                 bool recursive = false, core::Duration polling = 5ms) {
    auto builder = NewPipelineBuilder("files-watcher:test").SetOutput(output_);
    auto w = NewWatcher("test", builder, root_, std::move(glob), std::move(match), recursive, false, "",
                        polling, kWalk, ack_db_, 0, false, EventFields(), {}, 10s, 256, 1 << 20, 16, 128, clock_);
    return *w;
  }

  // Moves the walk clock on and waits for the walk it starts.
  void WalkAgain(Watcher& w) {
    const int64_t before = w.walks();
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(kWalk);
    ASSERT_TRUE(Eventually([&] { return w.walks() > before; }));
  }

  void Append(const std::string& rel, const std::vector<std::string>& lines) {
    std::ofstream out(root_ + "/" + rel, std::ios::app);
    for (const std::string& l : lines) out << l;
  }

  bool Delivered(const std::string& rel, const std::vector<std::string>& want) {
    return Eventually([&] { return output_->messages_from(root_ + "/" + rel).size() >= want.size(); }, 60s) &&
           output_->messages_from(root_ + "/" + rel) == want;
  }

  static constexpr core::Duration kWalk = 1min;
  testing::TempDir dir_;
  const std::string root_ = dir_.Path("logs");
  core::ManualClock clock_;
  std::unique_ptr<core::database::DB> db_;
  std::shared_ptr<db::AckDB> ack_db_;
  std::shared_ptr<fernwick::testing::RecordingOutput> output_ =
      fernwick::testing::RecordingOutput::Acknowledging();
};

TEST_F(WatcherTest, FollowsFilesAsTheyComeMoveAndGo) {
  Append("a.log", Lines(0, 3));
  auto w = Start("");
  EXPECT_TRUE(Delivered("a.log", Lines(0, 3)));

  Append("b.log", Lines(0, 2));
  Append("a.log", Lines(3, 5));
  WalkAgain(*w);
  EXPECT_TRUE(Delivered("b.log", Lines(0, 2)));
  EXPECT_TRUE(Delivered("a.log", Lines(0, 5)));
  EXPECT_EQ(w->followed(), 2u);

  // Renamed within its directory, a file keeps its pipeline and position (events keep the old path).
  fs::rename(root_ + "/a.log", root_ + "/a.log.1");
  WalkAgain(*w);
  Append("a.log.1", Lines(5, 6));
  EXPECT_TRUE(Delivered("a.log", Lines(0, 6)));
  EXPECT_TRUE(output_->messages_from(root_ + "/a.log.1").empty());

  // Replaced by a new file of the same name: the old one is read to its end through its handle, the new
  // one from its start.
  Append("b.log", Lines(2, 3));
  fs::rename(root_ + "/b.log", dir_.Path("b.old"));
  Append("b.log", {"fresh\n"});
  std::ofstream(dir_.Path("b.old"), std::ios::app) << "written after the move\n";
  WalkAgain(*w);
  std::vector<std::string> want = Lines(0, 3);
  want.push_back("written after the move\n");
  want.push_back("fresh\n");
  std::sort(want.begin(), want.end());
  ASSERT_TRUE(
      Eventually([&] { return output_->messages_from(root_ + "/b.log").size() >= want.size(); }, 60s));
  std::vector<std::string> got = output_->messages_from(root_ + "/b.log");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(w->followed(), 2u);

  fs::remove(root_ + "/b.log");
  WalkAgain(*w);
  EXPECT_EQ(w->followed(), 1u);
  EXPECT_TRUE(w->DrainAndClose().ok());
  EXPECT_FALSE(w->Close().ok()) << "closed once";
}

TEST_F(WatcherTest, AWrittenFileIsReadAtOnceNotAtItsNextPoll) {
  Append("a.log", Lines(0, 3));
  auto w = Start("*.log", std::nullopt, false, /*polling=*/1h);
  ASSERT_TRUE(Delivered("a.log", Lines(0, 3)));
  // The pipeline now sleeps for an hour; the write wakes it.
  Append("a.log", Lines(3, 5));
  EXPECT_TRUE(Delivered("a.log", Lines(0, 5)));
  EXPECT_TRUE(w->Close().ok());
}

// A removed file is read to its end by a task of its own: an output that holds its events up (a slow or
// unreachable collector) does not stop the walks, so files that appear meanwhile are followed at once.
TEST_F(WatcherTest, WalksGoOnWhileRemovedFilesAreReadToTheirEnd) {
  Append("a.log", Lines(0, 3));
  auto w = Start("*.log");
  ASSERT_TRUE(Delivered("a.log", Lines(0, 3)));

  output_->Hold();
  Append("a.log", Lines(3, 6));
  fs::rename(root_ + "/a.log", root_ + "/a.log.1");
  WalkAgain(*w);  // a.log is gone: its drain waits on the output
  EXPECT_EQ(w->followed(), 0u);
  for (const char* name : {"b.log", "c.log"}) {
    Append(name, Lines(0, 2));
    WalkAgain(*w);
    fs::rename(root_ + "/" + name, root_ + "/" + name + ".1");  // rotated away before any line went out
  }
  WalkAgain(*w);

  output_->Release();
  EXPECT_TRUE(Delivered("a.log", Lines(0, 6)));
  EXPECT_TRUE(Delivered("b.log", Lines(0, 2)));
  EXPECT_TRUE(Delivered("c.log", Lines(0, 2)));
  EXPECT_TRUE(w->DrainAndClose().ok());
}

// Hundreds of files, each drain held up by the output: they are closed together, without a task each.
TEST_F(WatcherTest, ClosingManyFilesTakesNoTaskForEachAndDrainsThemAll) {
  constexpr int kFiles = 300;
  auto name = [](int i) { return fmt::format("f{}.log", i); };
  for (int i = 0; i < kFiles; i++) Append(name(i), Lines(0, 1));
  auto w = Start("*.log");
  ASSERT_TRUE(Eventually([&] { return output_->published() == kFiles; }, 60s));

  output_->Hold();
  for (int i = 0; i < kFiles; i++) Append(name(i), Lines(1, 3));
  const int64_t tasks = core::Task::Running();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(w->DrainAndClose().ok());
    closed = true;
  });
  int64_t most = tasks;
  for (int i = 0; i < 100 && !closed; i++) {
    most = std::max(most, core::Task::Running());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(closed) << "the drains wait for the held output";
  output_->Release();
  closer.join();
  EXPECT_LT(most, tasks + 10) << "tasks started while closing";
  for (int i = 0; i < kFiles; i++) EXPECT_EQ(output_->messages_from(root_ + "/" + name(i)), Lines(0, 3));
}

TEST_F(WatcherTest, ARestartContinuesExactlyAfterTheLastAcknowledgedLine) {
  Append("app.log", Lines(0, 100));
  {
    auto w = Start("*.log");
    ASSERT_TRUE(Delivered("app.log", Lines(0, 100)));
    ASSERT_TRUE(w->DrainAndClose().ok());
  }
  Append("app.log", Lines(100, 150));
  auto w = Start("*.log");
  EXPECT_TRUE(Delivered("app.log", Lines(0, 150)));
  ASSERT_TRUE(w->DrainAndClose().ok());
}

TEST_F(WatcherTest, NestedTreeWithAnExpression) {
  for (int d = 0; d < 20; d++) {
    for (int f = 0; f < 10; f++) {
      fs::create_directories(fmt::format("{}/svc{}/{}", root_, d, f % 2 ? "old" : "cur"));
      Append(fmt::format("svc{}/{}/{}.log", d, f % 2 ? "old" : "cur", f), Lines(0, 5));
    }
  }
  auto w = Start("", *core::Regexp::Compile("^svc[0-9]+/cur/"));
  ASSERT_TRUE(Eventually([&] { return output_->published() == 20 * 5 * 5; }, 120s)) << output_->published();
  EXPECT_EQ(w->followed(), 100u);
  EXPECT_TRUE(Delivered("svc7/cur/4.log", Lines(0, 5)));
  EXPECT_TRUE(output_->messages_from(root_ + "/svc7/old/5.log").empty());
  ASSERT_TRUE(w->Close().ok());
}

// logrotate itself, the way hosts rotate their logs. Lines are delivered exactly once when the rotation
// happens while the file is read to its end (copytruncate may lose what is written during the copy).
TEST_F(WatcherTest, LogrotateRotationsLoseAndRepeatNothing) {
  const std::string conf_path = dir_.Path("logrotate.conf");
  auto rotate = [&](const std::string& options) {
    std::ofstream(conf_path, std::ios::trunc)
        << root_ << "/app.log {\n  rotate 5\n  missingok\n  nocompress\n"
        << options << "}\n";
    ::chmod(conf_path.c_str(), 0644);
    fernwick::testing::Process p({"/usr/sbin/logrotate", "-f", "-s", dir_.Path("state"), conf_path}, {},
                                 dir_.path());
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  };
  Append("app.log", Lines(0, 10));
  auto w = Start("app.log");
  std::vector<std::string> want = Lines(0, 10);
  ASSERT_TRUE(Delivered("app.log", want));

  int next = 10;
  for (std::string options :
       {"  create\n", "  copytruncate\n", "  create\n  dateext\n  dateformat -%s\n"}) {
    SCOPED_TRACE(options);
    auto before = StatFileID(root_ + "/app.log");
    rotate(options);
    if (options.find("copytruncate") != std::string::npos) {
      // The reader must see the file shrink before it grows past the old size again.
      ASSERT_TRUE(Eventually([&] { return ack_db_->GetPos(*before).Pos == 0; }));
    }
    WalkAgain(*w);
    Append("app.log", Lines(next, next + 10));
    WalkAgain(*w);
    for (const std::string& l : Lines(next, next + 10)) want.push_back(l);
    next += 10;
    // Every line went out under the name the file had when it was first followed.
    EXPECT_TRUE(Eventually([&] { return output_->published() >= want.size(); }, 60s));
    std::vector<std::string> got = output_->messages();
    std::sort(got.begin(), got.end());
    std::vector<std::string> sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted);
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename().string());
  EXPECT_TRUE(names.contains("app.log.1") && names.contains("app.log.2")) << names.size();
  EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                          [](const std::string& n) { return n.rfind("app.log-", 0) == 0; }));
  EXPECT_TRUE(w->DrainAndClose().ok());
}

}  // namespace
}  // namespace fernwick::pipeline::input::file::dir
