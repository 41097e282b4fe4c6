/*
 * Runs the pod factory, with a Docker factory behind it, on log files in a temporary directory and
 * checks which messages reach a fake output. The tests write log lines, make a handler from a
 * hand-built pod record and wait for published events or acknowledged positions. The fixture's
 * node holds both the output and the position store, so handlers made one after another within a
 * test go on from what was read before. Expected paths rest on the pod that the fixture builds:
 * namespace shop, name web-1, uid uid-1.
 */
#include "pipeline/input/kube/watcher/factories/containerlogs/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "core/metrics/metrics.h"
#include "pipeline/input/docker/watcher/factories/containerlogs/factory.h"
#include "pipeline/input/docker/watcher/factories/factory_testing.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::kube::watcher::factories::containerlogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::PodInfo;
using fakes::Eventually;
using ::testing::ElementsAre;
using Handler = pipeline::watcher::Handler;
namespace testutil = docker::watcher::factories::testutil;
namespace dockerlogs = docker::watcher::factories::containerlogs;

constexpr char kHash[] = "0123456789abcdef0123456789abcdef";
// Docker container ids are 64 hexadecimal digits, and d is one of them, so this has the form of a
// full id.
const std::string kDockerId(64, 'd');

class KubeContainerLogsFactoryTest : public ::testing::Test {
 protected:
  // Takes the base settings type so that the same values fill both the Docker factory's settings
  // and the pod factory's, which derive from it. Only the root differs between the two.
  void SetSettings(pipeline::watcher::factories::containerlogs::ContainerLogSettings& s, std::string root) {
    s.product = "kubernetes";
    s.pipelineBuilder = NewPipelineBuilder("containerlogs").SetOutputBuilder(node_.outputs->Get(""));
    s.root = std::move(root);
    // One position store serves all factories of a test. Without it a handler made anew would not
    // know what was already read, and the restart tests would see lines twice.
    s.ackDb = node_.ackDb;
    s.fields.V.insert_or_assign("node", std::string("node1"));
    s.annotations.Host = "node1";
    // A short poll keeps the waits for appended lines brief.
    s.pollingInterval = 10ms;
    s.defaultFileInputBufferSize = 256;
    s.defaultFileInputLineMaxSize = 1 << 20;
    s.defaultFileInputChecksumSize = 128;
    s.outputFactory = node_.outputs;
    s.ackWait = 5s;
    // Needed for the split line in the first test, where a P part and an F part must arrive as one
    // message.
    s.Pipeline.JoinPartialEvents = true;
    s.Pipeline.EventPatternMaxInterval = 1s;
    s.Pipeline.EventPatternMaxWait = 5s;
    s.Pipeline.EventPatternMaxSize = 1 << 20;
  }

  // Each call makes new factories over the same node, so a test may build several without losing
  // the stored positions.
  std::shared_ptr<pipeline::watcher::Factory> Make() {
    pipeline::watcher::factories::containerlogs::ContainerLogSettings docker;
    SetSettings(docker, docker_root_);
    FactorySettings s;
    SetSettings(s, crio_root_);
    s.dockerFactory = *dockerlogs::NewFactory(std::move(docker));
    return *NewFactory(std::move(s));
  }

  // A pod of namespace shop named web-1 with uid-1; each container given as runtime, id and name.
  static std::shared_ptr<PodInfo> Pod(std::vector<std::array<std::string, 3>> containers,
                                      std::map<std::string, std::string> annotations = {}, int64_t restarts = 0) {
    auto pod = std::make_shared<PodInfo>();
    pod->ID = "uid-1";
    pod->Name = "web-1";
    pod->Namespace = "shop";
    pod->Phase = "Running";
    // The annotations are only stored here; nothing derives ConfigHash from them, so a test of a
    // static pod sets that field itself.
    pod->Metadata.Annotations = std::move(annotations);
    for (const auto& [runtime, id, name] : containers) {
      client::ContainerInfo c;
      c.Runtime = runtime;
      c.ID = id;
      c.Name = name;
      // The event source is built from this path: id c1 and name app end up as
      // /kubernetes/logs/c1/app/image/web-1/shop, followed by the stream's suffix.
      c.Path = id + "/" + name + "/image/web-1/shop";
      auto fields = std::make_shared<EventFields>();
      fields->V.insert_or_assign("container_name", name);
      c.Fields = fields;
      // The same count goes to every container of the pod, and it selects which numbered log is
      // tailed.
      c.RestartCount = restarts;
      c.State = "Running";
      pod->Containers.emplace(id, std::move(c));
    }
    return pod;
  }

  // Appends CRI lines ("<stream> <P|F> <text>") to `dir`/<n>.log.
  static void WriteCri(const std::string& dir, int n, const std::vector<std::string>& lines) {
    fs::create_directories(dir);
    // Append mode lets a test call this again to grow a log that a handler is already tailing, or
    // to add lines after it has closed.
    std::ofstream out(dir + "/" + std::to_string(n) + ".log", std::ios::app);
    for (const std::string& l : lines) out << "2024-05-01T10:00:00.000000001Z " << l << "\n";
  }

  // Records a failure but cannot stop the test, because fatal assertions need a void function. It
  // returns null in that case, so callers assert on the handler before using it.
  std::unique_ptr<Handler> Create(pipeline::watcher::Factory& f, const std::shared_ptr<PodInfo>& pod) {
    core::Result<std::unique_ptr<Handler>> h = f.Create(pod);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? std::move(*h) : nullptr;
  }

  // Must stay declared before the two roots, which are computed from its temporary directory.
  testutil::Node node_;
  const std::string crio_root_ = node_.tmp.Path("pods");
  const std::string docker_root_ = node_.tmp.Path("containers");
};

TEST_F(KubeContainerLogsFactoryTest, BothRuntimesOfAPodArriveWithTheirSources) {
  const std::string crio_dir = crio_root_ + "/shop_web-1_uid-1/app";
  // The P line is an unfinished piece and the F line ends it, so hel and lo make one stdout event,
  // hello. With oops from stderr these three lines give two events, and the Docker line makes the
  // third that the wait below expects.
  WriteCri(crio_dir, 0, {"stdout P hel", "stdout F lo", "stderr F oops"});
  fs::create_directories(docker_root_ + "/" + kDockerId);
  std::ofstream(docker_root_ + "/" + kDockerId + "/" + kDockerId + "-json.log")
      << R"({"log":"from docker\n","stream":"stdout","time":"2024-05-01T10:00:00.000000001Z"})" << "\n";

  core::metrics::Rate* rate = core::metrics::GetRate("kube_container_logs_handlers_rate");
  // The rate is looked up by name and may hold values from earlier tests in the process, so it is
  // cleared before any handler starts.
  rate->Reset();
  auto factory = Make();
  auto handler = Create(*factory, Pod({{"cri-o", "c1", "app"}, {"docker", kDockerId, "side"}, {"containerd", "c3", "x"}}));
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(rate->Get()->Max, 2);  // the containerd container gets nothing
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= 3; }));
  const std::string crio_source = "/kubernetes/logs/c1/app/image/web-1/shop";
  // Each stream has a source of its own, which is why the two outputs of one container can be
  // compared separately.
  EXPECT_THAT(node_.splunk->messages_from(crio_source + ".stdout"), ElementsAre("hello"));
  EXPECT_THAT(node_.splunk->messages_from(crio_source + ".stderr"), ElementsAre("oops"));
  EXPECT_THAT(node_.splunk->messages_from("/kubernetes/logs/" + kDockerId + "/side/image/web-1/shop.stdout"),
              ElementsAre("from docker"));
  // Which pipeline publishes first is not fixed, so the loop looks only for keys that containers
  // of both runtimes carry: node from the settings and container_name from the container.
  const pipeline::Event& event = *node_.splunk->events()[0];
  for (const char* key : {"node", "container_name"}) {
    const FieldValue* v = event.Fields.Find(key);
    // A field may sit on the event itself or in the base fields it refers to; either place will
    // do.
    if (v == nullptr && event.BaseFields() != nullptr) v = event.BaseFields()->Find(key);
    EXPECT_NE(v, nullptr) << key;
  }
  EXPECT_TRUE(handler->Close().ok());
  // Closing the pod's handler must take both containers off the rate again, bringing it from 2
  // down to 0.
  EXPECT_EQ(rate->Get()->Min, 0);
}

// The same container is found under each of the three directory forms. The case name is also the
// logged text, so a message from another case would show up as a mismatch.
TEST_F(KubeContainerLogsFactoryTest, TheLogDirectoryFollowsTheKubeletLayout) {
  struct Case {
    std::string name;
    std::string dir;  // where the log is written
    std::map<std::string, std::string> annotations;
  };
  const std::vector<Case> cases = {
      {"namespace, name and uid", "shop_web-1_uid-1/app", {}},
      {"before 1.14", "uid-1/app", {}},
      {"static pod",
       std::string("shop_web-1_") + kHash + "/app",
       {{"kubernetes.io/config.hash", kHash}, {"kubernetes.io/config.mirror", kHash}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node_.splunk->Clear();
    // Without this the directory of the first case would remain, and the 1.14 case would find it
    // first and never reach the older layout.
    fs::remove_all(crio_root_);
    WriteCri(crio_root_ + "/" + c.dir, 0, {"stdout F " + c.name});
    auto factory = Make();
    auto pod = Pod({{"cri-o", "c1", "app"}}, c.annotations);
    // With the hash set, the pod's key becomes the hash instead of uid-1, and the directory is
    // looked for under that name.
    if (c.annotations.count("kubernetes.io/config.hash")) pod->ConfigHash = kHash;  // a mirror pod
    auto handler = Create(*factory, pod);
    ASSERT_NE(handler, nullptr);
    ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= 1; }));
    EXPECT_TRUE(handler->Close().ok());
    EXPECT_THAT(node_.splunk->messages(), ElementsAre(c.name));
  }
}

TEST_F(KubeContainerLogsFactoryTest, ARestartedContainerIsFollowedToItsNewLogWithoutRepeats) {
  const std::string dir = crio_root_ + "/shop_web-1_uid-1/app";
  WriteCri(dir, 0, {"stdout F first run"});
  auto factory = Make();
  auto handler = Create(*factory, Pod({{"cri-o", "c1", "app"}}));
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() == 1; }));
  // Both lines are on disk before the first handler is drained, so the end of run 0 and the start
  // of run 1 overlap as in a real restart.
  WriteCri(dir, 0, {"stdout F last words"});
  WriteCri(dir, 1, {"stdout F second run"});
  // The watcher replaces the handler when the pod record shows the restart.
  EXPECT_TRUE(handler->DrainAndClose().ok());
  // A restart count of 1 makes 1.log the tailed file and 0.log its sibling. The stored position in
  // 0.log keeps first run from being sent again.
  handler = Create(*factory, Pod({{"cri-o", "c1", "app"}}, {}, 1));
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= 3; }));
  // Written once the earlier lines have arrived, so it shows that the new handler keeps tailing
  // 1.log and did not merely read what was there.
  WriteCri(dir, 1, {"stdout F still running"});
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= 4; }));
  EXPECT_TRUE(handler->Close().ok());
  EXPECT_THAT(node_.splunk->messages(), ElementsAre("first run", "last words", "second run", "still running"));
}

// The pod record tells of a restart after the new start began writing. The pipeline of a start must not
// read the next start's log (its first lines would go twice), and what a start's pipeline left unread when
// it was closed is read by the next one.
TEST_F(KubeContainerLogsFactoryTest, AStartsPipelineReadsOnWhatTheStartBeforeLeftButNeverTheNextStartsLog) {
  const std::string dir = crio_root_ + "/shop_web-1_uid-1/app";
  // The log of run 0 is read in three steps, by two pipelines of its own and then by the pipeline
  // of run 1, with new lines added between them.
  WriteCri(dir, 0, {"stdout F run 0"});
  auto factory = Make();
  auto handler = Create(*factory, Pod({{"cri-o", "c0", "app"}}));
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() == 1; }));
  EXPECT_TRUE(handler->Close().ok());

  // The container ended and started again; its end comes first, and the pipeline of run 0 is made anew.
  WriteCri(dir, 0, {"stdout F run 0 last"});
  WriteCri(dir, 1, {"stdout F run 1"});
  // The restart count is still 0 although 1.log already exists, so this pipeline must stop at the
  // end of 0.log. Draining reads what is left before closing, which makes the absence of run 1 in
  // the next check meaningful.
  handler = Create(*factory, Pod({{"cri-o", "c0", "app"}}));
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(handler->DrainAndClose().ok());
  EXPECT_THAT(node_.splunk->messages(), ElementsAre("run 0", "run 0 last"));

  // Lines of run 0 that came after its pipeline closed.
  WriteCri(dir, 0, {"stdout F run 0 very last"});
  // Now 1.log is tailed and 0.log is the sibling. Only the unread last line of 0.log may come from
  // it, and it must come before run 1.
  handler = Create(*factory, Pod({{"cri-o", "c1", "app"}}, {}, 1));
  ASSERT_NE(handler, nullptr);
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= 4; }));
  EXPECT_TRUE(handler->DrainAndClose().ok());
  EXPECT_THAT(node_.splunk->messages(), ElementsAre("run 0", "run 0 last", "run 0 very last", "run 1"));
}

TEST_F(KubeContainerLogsFactoryTest, ContainersThatGetNoPipeline) {
  const std::string dir = crio_root_ + "/shop_web-1_uid-1/app";
  WriteCri(dir, 0, {"stdout F one"});
  auto factory = Make();
  // Logs sent to the discard output are still read and acknowledged.
  auto discard = Create(*factory, Pod({{"cri-o", "c1", "app"}}, {{"fernwick.dev/logs-output", "devnull"}}));
  ASSERT_NE(discard, nullptr);
  const file::FileID id = *file::StatFileID(dir + "/0.log");
  const int64_t size = static_cast<int64_t>(fs::file_size(dir + "/0.log"));
  // The stored position reaching the file's full size proves that the line was read to its end and
  // acknowledged, though nothing was published.
  EXPECT_TRUE(Eventually([&] { return node_.ackDb->GetPos(id).Pos == size; }));
  EXPECT_TRUE(discard->Close().ok());
  EXPECT_EQ(node_.splunk->published(), 0u);

  struct Case {
    std::string name;
    std::shared_ptr<PodInfo> pod;
  };
  // Renames the pod after it is built, so the unusual names reach the factory unchanged.
  auto bad = [](std::string ns, std::string name, std::string container) {
    auto pod = Pod({{"cri-o", "c1", std::move(container)}});
    pod->Namespace = std::move(ns);
    pod->Name = std::move(name);
    return pod;
  };
  // The good log written above still exists, so the disabled case gets no handler because of its
  // setting and not for want of a file. A pod name such as a/../../b would turn the joined path
  // into one that climbs above the root. The last case goes through the Docker factory instead, so
  // the name check of the CRI-O road plays no part in it.
  const std::vector<Case> cases = {
      {"no containers", Pod({})},
      {"another runtime", Pod({{"containerd", "c1", "app"}})},
      {"logs disabled", Pod({{"cri-o", "c1", "app"}}, {{"fernwick.dev/logs-disabled", "true"}})},
      {"container name ..", bad("shop", "web-1", "..")},
      {"pod name with a slash", bad("shop", "a/../../b", "app")},
      {"namespace ..", bad("..", "web-1", "app")},
      {"docker id that is not one segment", Pod({{"docker", "../../etc", "app"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<std::unique_ptr<Handler>> h = factory->Create(c.pod);
    // A refused container is logged and skipped inside Create, so the call succeeds with a null
    // handler.
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, nullptr);
  }
  EXPECT_EQ(factory->Create(nullptr).error().message(), "invalid type");
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::watcher::factories::containerlogs
