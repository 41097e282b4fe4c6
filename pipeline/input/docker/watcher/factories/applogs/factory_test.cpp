/*
 * Runs the factory on real files in a temporary directory and checks which events reach two fake
 * outputs. The fixture lays out a host root with one volume, and a directory beside it that must
 * stay unread. A test writes its files, calls Create with a container whose labels name the
 * volume, waits with Eventually because the files are read in the background, and closes the
 * handler. The number of watchers is read from the rate the factory records under a fixed name, so
 * tests reset it before Create.
 */
#include "pipeline/input/docker/watcher/factories/applogs/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/metrics/metrics.h"
#include "pipeline/input/docker/watcher/factories/factory_testing.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::docker::watcher::factories::applogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Eventually;
using ::testing::ElementsAre;
using Handler = pipeline::watcher::Handler;

// Sixty-four hexadecimal digits, the form of a full Docker container id.
const std::string kId(64, 'a');

class AppLogsFactoryTest : public ::testing::Test {
 protected:
  AppLogsFactoryTest() {
    fs::create_directories(volume_);
    // Lies beside the root, not below it, so only a link can lead from the volume to the secret.
    fs::create_directories(node_.tmp.Path("outside"));
    std::ofstream(node_.tmp.Path("outside/secret.log")) << "secret\n";
  }

  std::shared_ptr<pipeline::watcher::Factory> Make() {
    pipeline::watcher::factories::applogs::AppLogSettings s;
    s.product = "docker";
    // Events of entries without an output label go to this output; the tests find them in
    // node_.splunk.
    s.pipelineBuilder = NewPipelineBuilder("applogs").SetOutputBuilder(node_.outputs->Get(""));
    s.root = root_;
    s.db = node_.ackDb;
    s.annotations.Host = "node1";
    // Stands in for the glob of entries that give none, which is how the last test's entry selects
    // app.log.
    s.defaultGlob = "*.log";
    // Short intervals keep the waits in Eventually brief, both for files found by a walk and for
    // lines appended later.
    s.defaultPollingInterval = 10ms;
    s.defaultWalkingInterval = 20ms;
    s.ackWait = 5s;
    s.defaultFileInputBufferSize = 256;
    s.defaultFileInputLineMaxSize = 1 << 20;
    s.defaultFileInputChecksumSize = 128;
    s.outputFactory = node_.outputs;
    return *NewFactory(std::move(s));
  }

  std::shared_ptr<client::ContainerInfo> Container(std::map<std::string, std::string> labels) {
    // The source is a path as the daemon gives it, without the root; the factory joins the two,
    // which yields volume_.
    return testutil::Container(kId, std::move(labels), {{"data", "/volumes/data/_data", "/data"}});
  }

  // The order matters: root_ is built from node_ and volume_ from root_, and the constructor's
  // body uses all three.
  testutil::Node node_;
  const std::string root_ = node_.tmp.Path("host");
  const std::string volume_ = root_ + "/volumes/data/_data";
};

TEST_F(AppLogsFactoryTest, AVolumesFilesArriveButNothingOutsideItNorCompressed) {
  std::ofstream(volume_ + "/app.log") << "one\ntwo\n";
  std::ofstream(volume_ + "/app.log.1.gz") << "\x1f\x8b not text\n";
  fs::create_directories(volume_ + "/sub");
  std::ofstream(volume_ + "/sub/deep.log") << "three\n";
  // A relative link resolves from its own directory: four steps up from host/volumes/data/_data
  // pass data, volumes and host and end in the temporary directory, where outside lies.
  fs::create_symlink("../../../../outside/secret.log", volume_ + "/escape.log");
  fs::create_symlink(node_.tmp.Path("outside/secret.log"), volume_ + "/absolute.log");
  // A linked directory is the third way out: with recursion on, a walk that followed it would find
  // secret.log inside.
  fs::create_symlink("../../../../outside", volume_ + "/outdir");

  auto factory = Make();
  // The pattern admits any name, so it is not what keeps the compressed file and the links out.
  // Recursion is needed for sub/deep.log.
  auto handler = factory->Create(Container({{"fernwick.dev/volume.data-logs-name", "data"},
                                            {"fernwick.dev/volume.data-logs-match", ".*"},
                                            {"fernwick.dev/volume.data-logs-recursive", "true"}}));
  ASSERT_TRUE(handler.ok()) << handler.error().message();
  ASSERT_NE(*handler, nullptr);
  // Three lines are due: two from app.log and one from sub/deep.log. With >= a surplus event does
  // not stall the wait and is left to the checks below.
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= 3; }));
  EXPECT_THAT(node_.splunk->messages_from("/docker/logs/data:app.log"), ElementsAre("one", "two"));
  // The source names the volume and then the file's path relative to it, subdirectory included.
  EXPECT_THAT(node_.splunk->messages_from("/docker/logs/data:sub/deep.log"), ElementsAre("three"));
  for (const std::string& m : node_.splunk->messages()) {
    EXPECT_NE(m, "secret");
    EXPECT_EQ(m.find("not text"), std::string::npos);
  }
  EXPECT_TRUE((*handler)->Close().ok());
}

TEST_F(AppLogsFactoryTest, EntriesDecideTheWatchersOfAContainer) {
  // The same name the factory passes to its live handlers, so this is the rate it records to.
  core::metrics::Rate* rate = core::metrics::GetRate("docker_app_logs_handlers_rate");
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    bool handler;
  };
  // In the case of two entries of one volume only the index differs, not the files selected, so
  // the count of watchers stays at one.
  const std::vector<Case> cases = {
      {"no entries", {}, false},
      {"one mounted, one not",
       {{"fernwick.dev/volume.data-logs-name", "data"}, {"fernwick.dev/volume.cache-logs-name", "cache"}},
       true},
      {"names compare exactly", {{"fernwick.dev/volume.data-logs-name", "Data"}}, false},
      {"two entries of one volume",
       {{"fernwick.dev/volume.data-logs-name", "data"},
        {"fernwick.dev/volume.again-logs-name", "data"},
        {"fernwick.dev/volume.again-logs-index", "other"}},
       true},
      {"an entry without a name", {{"fernwick.dev/volume.data-logs-glob", "*.log"}}, false},
      {"one disabled entry turns all off",
       {{"fernwick.dev/volume.data-logs-name", "data"},
        {"fernwick.dev/volume.off-logs-name", "data"},
        {"fernwick.dev/volume.off-logs-disabled", "true"}},
       false},
  };
  auto factory = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before recorded; one factory serves all cases.
    rate->Reset();
    core::Result<std::unique_ptr<Handler>> h = factory->Create(Container(c.labels));
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h != nullptr, c.handler);
    if (*h == nullptr) {
      // A null handler must leave no trace: after the reset nothing was recorded, so the rate has
      // no value at all.
      EXPECT_FALSE(rate->Get().has_value());
      continue;
    }
    EXPECT_EQ(rate->Get()->Max, 1);  // one watcher: the unmounted volume gets none, nor a volume read already
    EXPECT_TRUE((*h)->Close().ok());
    // Closing the handler takes its watcher off the count, which Min shows as 0.
    EXPECT_EQ(rate->Get()->Min, 0);
  }
  EXPECT_EQ(factory->Create(nullptr).error().message(), "invalid type");
}

// Access and error logs of one server on one volume, each to its own index and output: one watcher reads
// the volume, and each file goes through its own entry's pipes once.
TEST_F(AppLogsFactoryTest, EntriesOfOneVolumeEachReadTheFilesTheySelect) {
  std::ofstream(volume_ + "/access.log") << "a1\na2\n";
  std::ofstream(volume_ + "/error.log") << "e1\ne2\n";
  // Fits neither glob, so its line must reach no output; the exact counts below would show it.
  std::ofstream(volume_ + "/other.log") << "o1\n";
  core::metrics::Rate* rate = core::metrics::GetRate("docker_app_logs_handlers_rate");
  rate->Reset();
  auto factory = Make();
  auto handler = factory->Create(Container({{"fernwick.dev/volume.acc-logs-name", "data"},
                                            {"fernwick.dev/volume.acc-logs-glob", "access*.log"},
                                            {"fernwick.dev/volume.acc-logs-index", "web-access"},
                                            {"fernwick.dev/volume.err-logs-name", "data"},
                                            {"fernwick.dev/volume.err-logs-glob", "error*.log"},
                                            {"fernwick.dev/volume.err-logs-index", "web-errors"},
                                            {"fernwick.dev/volume.err-logs-output", "splunk::other"}}));
  ASSERT_TRUE(handler.ok() && *handler != nullptr);
  EXPECT_EQ(rate->Get()->Max, 1);
  ASSERT_TRUE(Eventually([&] { return node_.splunk->published() >= 2 && node_.other->published() >= 2; }));
  // Appended while the watcher runs: the line must follow e1 and e2 through the same entry's
  // pipeline, without those two being read again.
  std::ofstream(volume_ + "/error.log", std::ios::app) << "e3\n";
  ASSERT_TRUE(Eventually([&] { return node_.other->published() >= 3; }));
  EXPECT_TRUE((*handler)->Close().ok());

  EXPECT_THAT(node_.splunk->messages_from("/docker/logs/data:access.log"), ElementsAre("a1", "a2"));
  // Exactly the two access lines: neither o1 nor an error line came this way. The wait above only
  // asked for at least two.
  EXPECT_EQ(node_.splunk->published(), 2u);
  for (const EventPtr& e : node_.splunk->events()) EXPECT_EQ(e->Annotations().Index, "web-access");
  EXPECT_THAT(node_.other->messages(), ElementsAre("e1", "e2", "e3"));
  for (const EventPtr& e : node_.other->events()) {
    EXPECT_EQ(e->Annotations().Index, "web-errors");
    const FieldValue* volume = e->Fields.Find("volume_name");
    // A field may sit on the event itself or in the base fields it refers to, so both are searched
    // before it counts as absent.
    if (volume == nullptr && e->BaseFields() != nullptr) volume = e->BaseFields()->Find("volume_name");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->String(), "data");
  }
}

TEST_F(AppLogsFactoryTest, AnotherOutputGetsTheVolumeNameAsAField) {
  std::ofstream(volume_ + "/app.log") << "one\n";
  auto factory = Make();
  auto handler = factory->Create(Container({{"fernwick.dev/volume.data-logs-name", "data"},
                                            {"fernwick.dev/volume.data-logs-output", "splunk::other"}}));
  ASSERT_TRUE(handler.ok() && *handler != nullptr);
  ASSERT_TRUE(Eventually([&] { return node_.other->published() == 1; }));
  EXPECT_TRUE((*handler)->Close().ok());
  ASSERT_EQ(node_.other->events().size(), 1u);
  const pipeline::Event& event = *node_.other->events()[0];
  const FieldValue* volume = event.Fields.Find("volume_name");
  if (volume == nullptr && event.BaseFields() != nullptr) volume = event.BaseFields()->Find("volume_name");
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->String(), "data");
  // The entry's output replaces the default one rather than adding to it.
  EXPECT_EQ(node_.splunk->published(), 0u);
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker::watcher::factories::applogs
