// A container's json-file log through the whole container-log road: the log input with its rotated
// siblings, the Docker JSON parser, the chain, the source pipe and the override stage, with the real state
// database keeping the file's position.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "core/database/db.h"
#include "core/task.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/output/splunk/message.h"
#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"
#include "testing/pipeline_fakes.h"
#include "pipeline/watcher/factories/containerlogs/chain.h"
#include "pipeline/watcher/factories/containerlogs/log_files.h"
#include "pipeline/watcher/factories/containerlogs/source_pipe.h"
#include "pipeline/watcher/factories/containerlogs/stream.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Eventually;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

const EventAnnotations kStdOutRouting{"/docker/logs/c1.stdout", "out-type", "", "", ""};
const EventAnnotations kStdErrRouting{"/docker/logs/c1.stderr", "err-type", "", "", ""};

// One line of Docker's json-file log driver.
std::string JsonLine(std::string_view stream, std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\n') {
      escaped += "\\n";
    } else {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
  }
  return R"({"log":")" + escaped + R"(","stream":")" + std::string(stream) +
         R"(","time":"2024-05-01T10:00:00.000000001Z"})" + "\n";
}

// Multi-line events on stdout only (a line starting with white space continues one), card numbers masked
// on stderr only.
Definition ContainerDefinition() {
  Definition d;
  d.StdOut.Logs.JoinMultiLine = true;
  d.StdOut.Logs.EventPattern = *core::Regexp::Compile("^\\S");
  d.StdErr.Logs.Replace["card"] = {*core::Regexp::Compile("\\d{4}"), "****"};
  d.Normalize();
  return d;
}

Pipeline ChainSettings(bool join_partial) {
  Pipeline p;
  p.JoinPartialEvents = join_partial;
  p.EventPatternMaxInterval = 1h;
  p.EventPatternMaxWait = 1h;  // nothing is let go by time in these tests
  p.EventPatternMaxSize = 1 << 20;
  return p;
}

class ContainerLogRoad {
 public:
  explicit ContainerLogRoad(const std::string& root) : log_(root + "/c1/c1-json.log"), db_dir_(root + "/db") {
    fs::create_directories(root + "/c1");
    fs::create_directories(db_dir_);
  }

  void Write(const std::vector<std::string>& lines) {
    std::ofstream f(log_, std::ios::app);
    for (const std::string& line : lines) f << line;
  }

  bool OpenDB() {
    auto db = core::database::OpenWithConfiguration(db_dir_, {});
    if (!db.ok()) return false;
    db_ = std::move(*db);
    auto ack_db = input::file::db::NewAckDB(*db_, 1h);
    if (!ack_db.ok()) return false;
    ack_db_ = std::move(*ack_db);
    return true;
  }

  // Starts the container's pipeline into `output`; `wrap` may put something around the input.
  std::unique_ptr<pipeline::Pipeline> Start(
      bool join_partial, std::shared_ptr<Output> output,
      std::function<std::shared_ptr<Input>(std::shared_ptr<Input>)> wrap = {}) {
    if (!ack_db_ && !OpenDB()) return nullptr;
    EventFields fields;
    fields.V.emplace("container_name", "c1");
    const LogInputSettings settings{ack_db_, 10ms, 10s, 0, 4096, 1 << 20, 128};
    std::shared_ptr<Input> in = NewLogInput(log_, DockerLogSiblings(log_), settings, fields, {});
    if (wrap) in = wrap(in);
    const Definition d = ContainerDefinition();
    const Pipeline chain = ChainSettings(join_partial);
    PipelineBuilder b =
        NewPipelineBuilder("container_logs(c1)").AddPipe(pipes::docker_json_parser::NewJSONParserPipe());
    b = chain.SetupWithDefinition(d, fields, b, 0, std::nullopt);
    b = b.AddPipe(std::make_shared<SourcePipe>("stream", kStdOutRouting, kStdErrRouting));
    b = chain.SetupOverridePipes(d, b, fields, "node-1");
    auto built = b.SetInput(in).SetOutput(std::move(output)).Build();
    return built.ok() ? std::move(*built) : nullptr;
  }

  int64_t Stored() const {
    auto id = input::file::StatFileID(log_);
    return id.ok() ? ack_db_->GetPos(*id).Pos : -1;
  }
  int64_t Size() const { return static_cast<int64_t>(fs::file_size(log_)); }

 private:
  const std::string log_;
  const std::string db_dir_;
  std::unique_ptr<core::database::DB> db_;
  std::shared_ptr<input::file::db::AckDB> ack_db_;
};

std::vector<std::string> MessagesOf(const std::vector<EventPtr>& events, Stream stream) {
  std::vector<std::string> out;
  for (const EventPtr& e : events) {
    if (StreamOf(*e, kStreamField) == stream) {
      out.emplace_back(e->Message.view());
    }
  }
  return out;
}

TEST(ContainerLogRoadTest, StdoutAndStderrThroughABuiltChainWithMultiLineOnStdoutOnly) {
  testing::TempDir dir;
  ContainerLogRoad road(dir.path());
  road.Write({JsonLine("stdout", "Exception in main\n"), JsonLine("stdout", "  at a.b(1234)\n"),
              JsonLine("stderr", "card 1234 declined\n"), JsonLine("stdout", "  at d.e(f)\n"),
              JsonLine("stderr", "  indented error\n"), JsonLine("stderr", "partial pie"),
              JsonLine("stderr", "ce 5678\n"), JsonLine("stdout", "next event\n")});
  auto output = testing::RecordingOutput::Acknowledging();
  auto pipeline = road.Start(/*join_partial=*/true, output);
  ASSERT_NE(pipeline, nullptr);

  // Everything but the last stdout event, which the join holds until something follows it.
  ASSERT_TRUE(Eventually([&] { return output->published() == 4; }))
      << ::testing::PrintToString(output->messages());
  EXPECT_EQ(output->messages()[0], "card **** declined") << "stderr is not held back by the join on stdout";
  EXPECT_LT(road.Stored(), road.Size());
  ASSERT_TRUE(pipeline->DrainAndClose().ok());

  const std::vector<EventPtr>& events = output->events();
  EXPECT_THAT(MessagesOf(events, Stream::kStdOut),
              ElementsAre("Exception in main\n  at a.b(1234)\n  at d.e(f)", "next event"));
  EXPECT_THAT(MessagesOf(events, Stream::kStdErr),
              ElementsAre("card **** declined", "  indented error", "partial piece ****"));
  for (const EventPtr& e : events) {
    const bool out = StreamOf(*e, kStreamField) == Stream::kStdOut;
    EXPECT_EQ(e->Annotations(), out ? kStdOutRouting : kStdErrRouting);
    EXPECT_TRUE(e->AckID().starts_with("file/"));
    EXPECT_TRUE(e->AckID().ends_with(out ? "stdout" : "stderr")) << e->AckID();
    EXPECT_EQ(e->BaseFields()->Find("container_name")->String(), "c1");
    // The parser keeps the stream with the origin; the collector gets the fields it got when each event had
    // the stream as its own field.
    EXPECT_TRUE(e->Fields.V.empty());
    output::splunk::MessageMaker maker("", "");
    std::string bytes;
    output::splunk::EncodeMessage(maker.Make(*e)[0], bytes);
    EXPECT_TRUE(bytes.ends_with(R"("fields":{"container_name":"c1","stream":")" +
                                std::string(out ? "stdout" : "stderr") + "\"}}"))
        << bytes;
  }
  EXPECT_EQ(road.Stored(), road.Size()) << "every line acknowledged, both streams in one position";
}

// Reports through a pipe: every delivered message (acknowledged at once, as a delivering output does),
// and a mark once the input is at the end with every line read.
class ReportingOutput final : public Output {
 public:
  explicit ReportingOutput(int fd) : fd_(fd) {}
  void Flush(bool) override {}
  core::Error Initialize(const Context&) override { return {}; }
  std::string_view Name() const override { return "reporting"; }
  void Publish(const Context&, EventPtr event) override {
    Report(fd_, std::string(event->Message.view()));
    event->Ack();
  }
  static void Report(int fd, const std::string& text) {
    const std::string record = text + '\0';
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) ::_exit(4);
  }

 private:
  const int fd_;
};

constexpr const char* kIdle = "<idle>";

class IdleMark final : public Input {
 public:
  IdleMark(std::shared_ptr<Input> in, int fd, int lines) : in_(std::move(in)), fd_(fd), lines_(lines) {}
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override {
    return in_->Initialize(ctx);
  }
  std::string_view Name() const override { return in_->Name(); }
  core::Result<EventPtr> Next(const Context& ctx) override {
    auto r = in_->Next(ctx);
    if (r.ok()) {
      read_++;
    } else if (r.error().Is(core::ErrorKind::kNoData) && read_ == lines_ && !marked_) {
      // The file input saved the position of everything acknowledged before it answered.
      ReportingOutput::Report(fd_, kIdle);
      marked_ = true;
    }
    return r;
  }
  core::Error Close() override { return in_->Close(); }

 private:
  std::shared_ptr<Input> in_;
  const int fd_;
  const int lines_;
  int read_ = 0;
  bool marked_ = false;
};

// Reads the child's reports until the idle mark; false when it does not come.
bool ReadUntilIdle(int fd, std::vector<std::string>& delivered) {
  std::string buffer;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120'000) != 1) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = buffer.find('\0')) != std::string::npos; buffer.erase(0, end + 1)) {
      std::string record = buffer.substr(0, end);
      if (record == kIdle) return true;
      delivered.push_back(std::move(record));
    }
  }
}

TEST(ContainerLogRoadTest, AKillWhileOneStreamHoldsAJoinedEventLosesNothing) {
  // The child of a fork has only the forking thread: the pipeline pool, the clock's timer and the file
  // notifier that an earlier test of this process started would be missing from it.
  if (core::Task::Running() > 0) GTEST_SKIP() << "runs only in a process that has started no task yet";
  testing::TempDir dir;
  ContainerLogRoad road(dir.path());
  const std::vector<std::string> lines = {JsonLine("stdout", "first\n"), JsonLine("stdout", "  more\n"),
                                          JsonLine("stdout", "held start\n"), JsonLine("stderr", "e1\n"),
                                          JsonLine("stderr", "e2\n")};
  road.Write(lines);
  const int64_t held_at = static_cast<int64_t>(lines[0].size() + lines[1].size());

  // The collector runs in a child process that is killed with SIGKILL once it has delivered the stderr lines
  // while the join on stdout holds "held start". Forked before this process starts any task.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto pipeline =
        road.Start(/*join_partial=*/false, std::make_shared<ReportingOutput>(fds[1]), [&](auto in) {
          return std::make_shared<IdleMark>(std::move(in), fds[1], static_cast<int>(lines.size()));
        });
    if (pipeline == nullptr) ::_exit(3);
    while (true) ::pause();
  }
  ::close(fds[1]);
  std::vector<std::string> first_run;
  const bool idle = ReadUntilIdle(fds[0], first_run);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ASSERT_TRUE(idle) << "the child ended or stalled; delivered " << ::testing::PrintToString(first_run);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_THAT(first_run, ElementsAre("first\n  more", "e1", "e2"));

  // The stored position stops before the held line, although the lines after it were delivered.
  ASSERT_TRUE(road.OpenDB());
  EXPECT_EQ(road.Stored(), held_at);
  auto output = testing::RecordingOutput::Acknowledging();
  auto pipeline = road.Start(/*join_partial=*/false, output);
  ASSERT_NE(pipeline, nullptr);

  // A restart reads from there: the held line arrives (the stderr lines after it a second time).
  ASSERT_TRUE(Eventually([&] { return output->published() == 2; }))
      << ::testing::PrintToString(output->messages());
  ASSERT_TRUE(pipeline->DrainAndClose().ok());
  EXPECT_THAT(output->messages(), ElementsAre("e1", "e2", "held start"));
  EXPECT_EQ(road.Stored(), road.Size());
  std::vector<std::string> all = first_run;
  for (const std::string& m : output->messages()) all.push_back(m);
  EXPECT_THAT(all, IsSupersetOf({"first\n  more", "held start", "e1", "e2"}));
}

}  // namespace
}  // namespace fernwick::pipeline::watcher::factories::containerlogs
