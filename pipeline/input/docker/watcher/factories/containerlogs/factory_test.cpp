#include "pipeline/input/docker/watcher/factories/containerlogs/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/metrics/metrics.h"
#include "pipeline/input/docker/client/record_json.h"
#include "pipeline/input/docker/watcher/factories/factory_testing.h"
#include "pipeline/input/file/file.h"
#include "testing/json.h"
#include "testing/pipeline_fakes.h"
#include "testing/source_path.h"

namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Handler = pipeline::watcher::Handler;

std::string Id(char c) { return std::string(64, c); }

class ContainerLogsFactoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<pipeline::watcher::Factory> Make(std::string source = "", std::string default_driver = "") {
    pipeline::watcher::factories::containerlogs::ContainerLogSettings s;
    s.product = "docker";
    s.pipelineBuilder = NewPipelineBuilder("containerlogs").SetOutputBuilder(node_.outputs->Get(""));
    s.root = root_;
    s.ackDb = node_.ackDb;
    s.fields.V.insert_or_assign("base", std::string("b"));
    s.annotations.Source = std::move(source);
    s.annotations.Host = "node1";
    s.pollingInterval = 10ms;
    s.defaultFileInputBufferSize = 256;
    s.defaultFileInputLineMaxSize = 1 << 20;
    s.defaultFileInputChecksumSize = 128;
    s.outputFactory = node_.outputs;
    s.ackWait = 5s;
    return *NewFactory(std::move(s), core::SystemClock(), std::move(default_driver));
  }

  // Writes json-file lines ("o:" stdout, "e:" stderr) to the container's log; the path.
  std::string Write(const std::string& id, const std::vector<std::string>& lines) {
    fs::create_directories(root_ + "/" + id);
    const std::string path = root_ + "/" + id + "/" + id + "-json.log";
    std::ofstream out(path, std::ios::app);
    for (const std::string& l : lines) {
      out << R"({"log":")" << l.substr(2) << R"(\n","stream":")" << (l[0] == 'o' ? "stdout" : "stderr")
          << R"(","time":"2024-05-01T10:00:00.000000001Z"})" << "\n";
    }
    return path;
  }

  std::unique_ptr<Handler> Create(pipeline::watcher::Factory& f, const pipeline::watcher::ObjectPtr& c) {
    core::Result<std::unique_ptr<Handler>> h = f.Create(c);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? std::move(*h) : nullptr;
  }

  testutil::Node node_;
  const std::string root_ = node_.tmp.Path("containers");
};

TEST_F(ContainerLogsFactoryTest, EachStreamIsRoutedByItsOwnSettingsAndDefaultSource) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string section_source;
    std::string out_source, err_source;  // of the recorded stdout and stderr events
    bool other_output = false;
  };
  // Each case's container is another, so that no stored position of an earlier case applies.
  auto web = [](char id) { return "/docker/logs/" + Id(id) + "/web/nginx"; };
  const std::vector<Case> cases = {
      {"defaults", {}, "", web('a') + ".stdout", web('a') + ".stderr"},
      {"section source, expanded", {}, "{{docker_container_name}}:{{base}}", "web:b", "web:b"},
      {"stderr only", {{"fernwick.dev/stderr-logs-source", "errors"}}, "", web('c') + ".stdout", "errors"},
      {"another Splunk section", {{"fernwick.dev/logs-output", "splunk::other"}}, "", "", "", true},
  };
  char id = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_.splunk->Clear();
    node_.other->Clear();
    Write(Id(id), {"o:one", "e:two", "o:three"});
    auto factory = Make(c.section_source);
    auto handler = Create(*factory, testutil::Container(Id(id++), c.labels));
    ASSERT_NE(handler, nullptr);
    auto& out = c.other_output ? *node_.other : *node_.splunk;
    ASSERT_TRUE(Eventually([&] { return out.published() == 3; }));
    EXPECT_THAT(out.messages(), ElementsAre("one", "two", "three"));
    if (c.out_source == c.err_source) {
      EXPECT_THAT(out.messages_from(c.out_source), ElementsAre("one", "two", "three"));
    } else {
      EXPECT_THAT(out.messages_from(c.out_source), ElementsAre("one", "three"));
      EXPECT_THAT(out.messages_from(c.err_source), ElementsAre("two"));
    }
    EXPECT_TRUE(handler->Close().ok());
  }
}

TEST_F(ContainerLogsFactoryTest, TheDiscardOutputSendsNothingButTheLogIsStillRead) {
  const std::string path = Write(Id('a'), {"o:one", "e:two"});
  auto factory = Make();
  auto handler = Create(*factory, testutil::Container(Id('a'), {{"fernwick.dev/logs-output", "devnull"}}));
  ASSERT_NE(handler, nullptr);
  const file::FileID id = *file::StatFileID(path);
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  EXPECT_TRUE(Eventually([&] { return node_.ackDb->GetPos(id).Pos == size; }));
  EXPECT_EQ(node_.splunk->published(), 0u);
  EXPECT_TRUE(handler->Close().ok());
}

TEST_F(ContainerLogsFactoryTest, NoHandlerOrAnError) {
  auto factory = Make();
  core::Result<std::unique_ptr<Handler>> disabled =
      factory->Create(testutil::Container(Id('a'), {{"fernwick.dev/logs-disabled", "true"}}));
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ(*disabled, nullptr);
  EXPECT_EQ(factory->Create(nullptr).error().message(), "invalid type");
  // An id that would name another directory never becomes a path.
  for (const char* id : {"../../../etc", "..", "abc/def", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(factory->Create(testutil::Container(id, {})).ok());
  }

  // A container that has not run yet has its directory but no log: nothing to read until it starts.
  fs::create_directories(root_ + "/" + Id('d'));
  auto created =
      client::NewContainerInfo("docker_", Id('d'), "sha256:0123", "nginx", "new", {}, {}, 0, false, {}, "");
  EXPECT_EQ(*factory->Create(created), nullptr);

  // One whose directory is gone was removed before its log could be read: counted and warned about once.
  core::metrics::Counter* removed =
      core::metrics::GetCounter("docker_container_logs_removed_before_read_counter");
  const int64_t before = removed->Get();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; i++) EXPECT_EQ(*factory->Create(testutil::Container(Id('e'), {})), nullptr);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  const std::string warning = "the log of container " + Id('e') + " was removed before it could be read";
  EXPECT_THAT(warned, ::testing::HasSubstr(warning));
  EXPECT_EQ(warned.find(warning), warned.rfind(warning)) << warned;
  EXPECT_EQ(removed->Get() - before, 1);
}

// A container as the watcher reports it once it ran and ended.
std::shared_ptr<client::ContainerInfo> Ended(const std::string& id) {
  auto c = client::NewContainerInfo("docker_", id, "sha256:0123", "nginx", "web", {}, {}, 0, false, {}, "");
  c->Started = true;
  return c;
}

TEST_F(ContainerLogsFactoryTest, ALogHeldFromItsStartIsReadThoughItsContainerIsGoneWhenReported) {
  // The engine removes a container that ended (docker run --rm) before it answers the inspect of its
  // start: its log, opened as the start event was read, is read all the same.
  auto factory = Make();
  Write(Id('a'), {"o:one", "e:two", "o:three"});
  factory->Anticipate(Id('a'));
  // A record older than the start leaves the log to the report of the start.
  auto created =
      client::NewContainerInfo("docker_", Id('a'), "sha256:0123", "nginx", "web", {}, {}, 0, false, {}, "");
  EXPECT_EQ(*factory->Create(created), nullptr);
  fs::remove_all(root_ + "/" + Id('a'));

  auto handler = Create(*factory, Ended(Id('a')));
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() == 3; }));
  EXPECT_THAT(node_.splunk->messages(), ElementsAre("one", "two", "three"));
  EXPECT_TRUE(handler->DrainAndClose().ok());
  // A report inspected before the engine removed it, which comes after the one that removed it: the log is
  // gone, and was read.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(*factory->Create(Ended(Id('a'))), nullptr);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::Not(::testing::HasSubstr("removed before")));

  // While a pipeline reads a container's log, no other handle is taken on it.
  Write(Id('b'), {"o:b"});
  const int64_t open = file::OpenFiles();
  auto reading = Create(*factory, testutil::Container(Id('b'), {}));
  ASSERT_NE(reading, nullptr);
  const int64_t reading_open = file::OpenFiles();
  factory->Anticipate(Id('b'));
  EXPECT_EQ(file::OpenFiles(), reading_open);
  EXPECT_GT(reading_open, open);
  EXPECT_TRUE(reading->Close().ok());
}

TEST_F(ContainerLogsFactoryTest, ALogGoneBeforeItCouldBeReadIsToldOnce) {
  core::metrics::Counter* removed =
      core::metrics::GetCounter("docker_container_logs_removed_before_read_counter");
  const auto warning = [](char c) {
    return "the log of container " + Id(c) + " was removed before it could be read";
  };
  auto factory = Make();
  const int64_t before = removed->Get();
  ::testing::internal::CaptureStderr();
  // Gone with its directory by the time its start event was read: its start's report never comes.
  factory->Anticipate(Id('a'));
  EXPECT_EQ(*factory->Create(Ended(Id('a'))), nullptr);
  // Its folder outlived the log, which its record says was there.
  fs::create_directories(root_ + "/" + Id('b'));
  EXPECT_EQ(*factory->Create(Ended(Id('b'))), nullptr);
  EXPECT_EQ(*factory->Create(Ended(Id('b'))), nullptr);
  // Another log driver's container has no json-file log to hold, and nothing is lost.
  fs::create_directories(root_ + "/" + Id('c'));
  factory->Anticipate(Id('c'));
  // An id that is no container's never becomes a path.
  factory->Anticipate("../../etc");
  // Gone as well, on an engine whose containers log to the journal unless they name another driver:
  // nothing tells that this one wrote a json-file log.
  Make("", "journald")->Anticipate(Id('d'));
  // That the engine's default is json-file tells no more than an unknown default.
  Make("", "json-file")->Anticipate(Id('e'));
  const std::string warned = ::testing::internal::GetCapturedStderr();
  for (char c : {'a', 'b', 'e'}) {
    SCOPED_TRACE(c);
    EXPECT_THAT(warned, ::testing::HasSubstr(warning(c)));
    EXPECT_EQ(warned.find(warning(c)), warned.rfind(warning(c))) << warned;
  }
  EXPECT_THAT(warned, ::testing::Not(::testing::HasSubstr(warning('c'))));
  EXPECT_THAT(warned, ::testing::Not(::testing::HasSubstr(warning('d'))));
  EXPECT_THAT(warned, ::testing::Not(::testing::HasSubstr("etc")));
  EXPECT_EQ(removed->Get() - before, 3);
}

TEST_F(ContainerLogsFactoryTest, ItsPipelineStaysWhileOnlyThePidOrTheRunningStateChanges) {
  auto factory = Make();
  const auto record = [](int32_t pid, bool running, std::map<std::string, std::string> labels = {}) {
    return client::NewContainerInfo("docker_", Id('a'), "sha256:0123", "nginx", "web", labels, {}, pid,
                                    running, {}, "");
  };
  EXPECT_TRUE(factory->Keeps(*record(42, true), *record(0, false)));  // stopped
  EXPECT_TRUE(factory->Keeps(*record(0, false), *record(43, true)));  // restarted
  EXPECT_FALSE(factory->Keeps(*record(42, true), *record(42, true, {{"fernwick.dev/logs-index", "x"}})));
  EXPECT_FALSE(factory->Keeps(*record(42, true), *testutil::Container(Id('b'), {})));
}

// The record a real engine (Engine API 1.41) gave of one container of restart policy "always" in `state`:
// "created", "running", "restarting" (between two runs) or "exited" (stopped).
std::shared_ptr<client::ContainerInfo> Inspected(const std::string& state) {
  std::ifstream in(
      fernwick::testing::SourcePath("pipeline/input/docker/client/testdata/inspect_" + state + ".json"));
  std::stringstream text;
  text << in.rdbuf();
  fernwick::testing::Json doc = fernwick::testing::Json::Parse(text.str());
  core::Result<std::shared_ptr<client::ContainerInfo>> info =
      client::ContainerFromJSON(*doc.get(), client::RecordSource::kEngineAPI, "docker_", "");
  EXPECT_TRUE(info.ok()) << state << ": " << info.error().message();
  return info.ok() ? *info : nullptr;
}

TEST_F(ContainerLogsFactoryTest, AStartIsToldByTheStartTimeOfTheRecordAndRebuildsThePipeline) {
  // Until its first start the engine writes the zero time "0001-01-01T00:00:00Z" as the start.
  std::map<std::string, std::shared_ptr<client::ContainerInfo>> records;
  for (const auto& [state, started] : std::initializer_list<std::pair<std::string, bool>>{
           {"created", false}, {"running", true}, {"restarting", true}, {"exited", true}}) {
    records[state] = Inspected(state);
    ASSERT_NE(records[state], nullptr);
    EXPECT_EQ(records[state]->Started, started) << state;
  }

  auto factory = Make();
  const struct {
    std::string was, is;
    bool equal, kept;
  } changes[] = {
      {"created", "created", true, true},
      {"created", "running", false, false},  // the log is made by the first start
      {"created", "exited", false, false},   // ran and ended before its start was inspected
      {"running", "restarting", false, true},
      {"restarting", "running", false, true},
      {"running", "exited", false, true},
      {"exited", "running", false, true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.was + " -> " + c.is);
    const client::ContainerInfo& was = *records.at(c.was);
    const client::ContainerInfo& is = *records.at(c.is);
    EXPECT_EQ(is.Equal(was), c.equal);
    EXPECT_EQ(factory->Keeps(was, is), c.kept);
  }
}

TEST_F(ContainerLogsFactoryTest, TheRateFollowsTheLiveHandlers) {
  core::metrics::Rate* rate = core::metrics::GetRate("docker_container_logs_handlers_rate");
  rate->Reset();
  auto factory = Make();
  std::vector<std::unique_ptr<Handler>> handlers;
  for (char c : {'a', 'b', 'c'}) {
    Write(Id(c), {});
    handlers.push_back(Create(*factory, testutil::Container(Id(c), {})));
  }
  EXPECT_TRUE(handlers[1]->Close().ok());
  const core::metrics::RateReport report = *rate->Get();  // samples 1, 2, 3, 2
  EXPECT_EQ(report.Count, 4);
  EXPECT_EQ(report.Sum, 8);
  EXPECT_EQ(report.Max, 3);
  EXPECT_TRUE(handlers[0]->Close().ok());
  EXPECT_TRUE(handlers[2]->Close().ok());
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker::watcher::factories::containerlogs
