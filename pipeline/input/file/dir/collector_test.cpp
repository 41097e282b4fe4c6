// Watched files through the Splunk HEC writer to the fake collector: every line arrives exactly once across
// clean restarts, and the stored positions wait for the collector.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pipeline/input/file/dir/watcher.h"
#include "testing/splunk_kit.h"
#include "pipeline/output/splunk/writer.h"
#include "testing/pipeline_fakes.h"
#include "testing/fake_hec.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::file::dir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipeline::fakes::Eventually;

// Used for both the writer's settings and the fake collector, so the two agree.
constexpr char kToken[] = "00000000-0000-0000-0000-000000000001";

// Lines go from files in root_ through the watcher and the shared writer to hec_, while their
// positions go to ack_db_. Start and Stop replace only the watcher and the writer; the files, the
// database and the collector live on, so a second Start resumes from the stored positions. The
// database directory lies beside root_, outside what is watched.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(dir_.Path("db"));
    db_ = std::move(*core::database::OpenWithConfiguration(dir_.Path("db"), {}));
    ack_db_ = *db::NewAckDB(*db_, 1h);
  }

  // A daemon's worth of the road: one writer, one watcher.
  void Start() {
    auto settings = output::splunk::SettingsFor(hec_, core::SystemClock(), kToken);
    settings.ackEnabled = true;
    settings.sendFrequency = 20ms;
    settings.sendEvents = 50;
    writer_ = output::splunk::NewSplunkPipelineOutput(settings);
    // The writer has to be ready before the watcher exists, which may find files and publish at
    // once.
    ASSERT_TRUE(writer_->Initialize(BackgroundCtx()).ok());
    watcher_ = *NewWatcher("hec", NewPipelineBuilder("files-watcher:hec").SetOutput(Shared(writer_)), root_,
                           "*.log", std::nullopt, false, false, "", 5ms, 50ms, ack_db_, 0, false,
                           EventFields(), {}, 10s, 256, 1 << 20, 16, 128);
  }
  // The shutdown order: inputs first, then the output, which delivers what it still holds.
  void Stop() {
    ASSERT_TRUE(watcher_->Close().ok());
    ASSERT_TRUE(writer_->Close().ok());
  }
  // The writer is shared by every file's pipeline: closing a pipeline must leave it open.
  static std::shared_ptr<Output> Shared(std::shared_ptr<Output> out) {
    // Close is not passed on, so the writer itself is closed only by Stop.
    class Keep final : public Output {
     public:
      explicit Keep(std::shared_ptr<Output> o) : o_(std::move(o)) {}
      void Flush(bool final) override { o_->Flush(final); }
      core::Error Initialize(const Context& ctx) override { return o_->Initialize(ctx); }
      std::string_view Name() const override { return o_->Name(); }
      void Publish(const Context& ctx, EventPtr e) override { o_->Publish(ctx, std::move(e)); }

     private:
      std::shared_ptr<Output> o_;
    };
    return std::make_shared<Keep>(std::move(out));
  }

  // Writes lines `from` up to but not including `to`. File name and number make each line unique,
  // and appending keeps the file's inode, so its stored position still applies.
  void Append(const std::string& name, int from, int to) {
    std::ofstream out(root_ + "/" + name, std::ios::app);
    for (int i = from; i < to; i++) out << name << " line " << i << "\n";
  }
  // How often each line arrived.
  std::map<std::string, int> Arrived() const {
    std::map<std::string, int> n;
    for (const auto& e : hec_.events()) n[e.event]++;
    return n;
  }

  // Members are destroyed from the last to the first: should a failed assertion skip Stop, the
  // watcher still goes before the writer, and both before the database and the directory.
  testing::TempDir dir_;
  const std::string root_ = dir_.Path("logs");
  fernwick::testing::FakeHec hec_{{.token = kToken, .ack = true}};
  std::unique_ptr<core::database::DB> db_;
  std::shared_ptr<db::AckDB> ack_db_;
  std::shared_ptr<Output> writer_;
  std::shared_ptr<Watcher> watcher_;
};

TEST_F(CollectorTest, EveryLineArrivesExactlyOnceAcrossCleanRestarts) {
  Append("a.log", 0, 300);
  Append("b.log", 0, 100);
  Start();
  ASSERT_TRUE(hec_.WaitForEvents(400, 60s));
  // These 100 lines may be delivered before or after the restart; either is accepted as long as
  // each arrives once.
  Append("a.log", 300, 400);
  Stop();

  Append("a.log", 400, 500);
  Append("c.log", 0, 50);
  Start();
  ASSERT_TRUE(Eventually([&] { return hec_.event_count() >= 650; }, 60s)) << hec_.event_count();
  Stop();

  std::map<std::string, int> arrived = Arrived();
  // 500 lines of a.log, 100 of b.log and 50 of c.log. The size shows that none is missing, the
  // loop that none came twice.
  EXPECT_EQ(arrived.size(), 650u);
  for (const auto& [line, n] : arrived) EXPECT_EQ(n, 1) << line;
  EXPECT_EQ(arrived.count("a.log line 499\n"), 1u);
}

TEST_F(CollectorTest, PositionsWaitForTheCollector) {
  Append("a.log", 0, 10);
  hec_.Hold();  // posts wait unanswered
  Start();
  // Once a post has arrived the lines are known to have been read and sent, so a position of 0
  // means that it waits for the answer.
  ASSERT_TRUE(hec_.WaitForPosts(1, 60s));
  const std::string path = root_ + "/a.log";
  EXPECT_EQ(ack_db_->GetPos(*StatFileID(path)).Pos, 0) << "nothing is delivered yet";
  hec_.Release();
  ASSERT_TRUE(hec_.WaitForEvents(10, 60s));
  EXPECT_TRUE(Eventually([&] { return ack_db_->GetPos(*StatFileID(path)).Pos == 130; }));
  Stop();
}

}  // namespace
}  // namespace fernwick::pipeline::input::file::dir
