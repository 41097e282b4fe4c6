// Host log files set up from [input.files::<name>] sections, over real files and the discard output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/metrics/metrics.h"
#include "environment/instance.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/testing_fakes.h"
#include "testing/temp_dir.h"

namespace fernwick::environment {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace file = pipeline::input::file;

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

  std::optional<core::database::Value> Row(const std::string& path) {
    auto table = *instance_.DB->GetTable("file_ackdb");
    return table->Get(file::db::db_encodeFileKey2(*file::StatFileID(path)));
  }

  testing::TempDir dir_;
  Instance instance_;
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
  EXPECT_EQ(core::metrics::GetCounter("linux_host_logs_enabled")->Get(), 3);
  // The discard output acknowledges every line, so the files' positions reach their ends.
  for (const char* name : {"a", "b"}) {
    const std::string path = dir_.Path(name) + "/app.log";
    EXPECT_TRUE(pipeline::fakes::Eventually([&] {
      return instance_.AckDB->GetPos(*file::StatFileID(path)).Pos == 8;
    })) << path;
  }
  EXPECT_FALSE(Row(dir_.Path("off") + "/app.log").has_value()) << "a disabled section follows nothing";
  instance_.ShutdownAll();
}

}  // namespace
}  // namespace fernwick::environment
