// Both Docker clients against a real Docker Engine: the Engine API client asks the daemon, the on-disk
// client reads the same daemon's data root, and they describe the same containers alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "pipeline/input/docker/client/disk/client.h"
#include "pipeline/input/docker/client/http/client.h"
#include "testing/docker_engine.h"

namespace fernwick::pipeline::input::docker::client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::DockerEngine;

// The pointer belongs to the list: it stays valid only as long as the list keeps that container.
const ContainerInfo* Find(const std::vector<ContainerPtr>& list, const std::string& id) {
  for (const ContainerPtr& c : list) {
    if (c->ID == id) return c.get();
  }
  return nullptr;
}

// Compares what both sources can tell about one container. The ASSERT inside leaves only this
// helper, so the calling test goes on after a failure here.
void ExpectSameRecord(const ContainerInfo& api, const ContainerInfo& disk) {
  SCOPED_TRACE(api.Name);
  EXPECT_EQ(disk.ID, api.ID);
  EXPECT_EQ(disk.Name, api.Name);
  EXPECT_EQ(disk.Path, api.Path);
  EXPECT_EQ(disk.Pid, api.Pid);
  EXPECT_EQ(disk.Running, api.Running);
  EXPECT_EQ(disk.Mounts, api.Mounts);
  EXPECT_EQ(disk.Annotations, api.Annotations);
  EXPECT_EQ(disk.IP, api.IP);
  // The loop looks only for the API's fields on the disk side; the equal sizes are what catch a
  // field that only the disk has.
  EXPECT_EQ(disk.Fields.V.size(), api.Fields.V.size());
  for (const auto& [name, value] : api.Fields.V) {
    const FieldValue* other = disk.Fields.Find(name);
    ASSERT_NE(other, nullptr) << name;
    EXPECT_EQ(other->String(), value.String()) << name;
  }
  // Also takes in Started, which is not compared by itself above.
  EXPECT_TRUE(api.Equal(disk));
}

TEST(DockerClientsOnARealEngineTest, DaemonFactsListingAndRecordsAgreeBetweenTheApiAndTheDisk) {
  std::string why;
  DockerEngine* engine = DockerEngine::Get(&why);
  // Without a usable engine the test is skipped and says why; it does not fail.
  if (engine == nullptr) GTEST_SKIP() << why;

  // Sleeps long enough to be running through all the checks below.
  core::Result<std::string> web = engine->Run({.Cmd = {"sh", "-c", "sleep 600"},
                                               .Name = "fw-web",
                                               .Labels = {{"app", "web"}, {"fernwick.dev/logs-index", "main"}},
                                               .Binds = {"fw-data:/data"}});
  ASSERT_TRUE(web.ok()) << web.error().message();
  core::Result<std::string> job = engine->Run({.Cmd = {"sh", "-c", "exit 0"}, .Name = "fw-job"});
  ASSERT_TRUE(job.ok()) << job.error().message();
  // Waits for the job to end, so that neither source can catch it while it still runs.
  ASSERT_TRUE(engine->WaitExit(*job).ok());

  core::Result<std::shared_ptr<Client>> made =
      http::NewClient(engine->Url(), "docker_", std::chrono::seconds(60), "", "");
  ASSERT_TRUE(made.ok()) << made.error().message();
  // Refers to the client owned by made, which therefore has to live to the end of the test.
  Client& api = **made;

  // Daemon facts, on the version the daemon names.
  core::Result<DaemonInfo> info = api.GetDaemonInfo();
  ASSERT_TRUE(info.ok()) << info.error().message();
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  struct utsname uts;
  ASSERT_EQ(::uname(&uts), 0);
  // These facts are compared with this process's own host name and kernel, so the test needs the
  // daemon to see the same ones.
  EXPECT_EQ(info->Name, host);
  EXPECT_EQ(info->KernelVersion, uts.release);
  EXPECT_GT(info->MemTotal, 0u);
  EXPECT_FALSE(info->OperatingSystem.empty());
  EXPECT_FALSE(info->ID.empty());
  core::Result<std::string> version = engine->Api("GET", "/version");
  ASSERT_TRUE(version.ok()) << version.error().message();
  // The version is looked up in the daemon's own /version answer, so no particular engine release
  // is expected.
  EXPECT_THAT(*version, HasSubstr("\"Version\":\"" + info->ServerVersion + "\""));

  core::Result<std::vector<ContainerPtr>> listed = api.GetContainers();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  // Both pointers lead into listed and are used until the end of the test, so that list must stay
  // unchanged.
  const ContainerInfo* running = Find(*listed, *web);
  const ContainerInfo* stopped = Find(*listed, *job);
  ASSERT_NE(running, nullptr);
  ASSERT_NE(stopped, nullptr);

  EXPECT_EQ(running->Name, "fw-web");
  EXPECT_TRUE(running->Running);
  EXPECT_FALSE(running->IsStopped());
  // Required before the next check, which needs a real process number. That check then proves the
  // pid is one this machine's /proc knows, not one counted inside the container.
  ASSERT_GT(running->Pid, 0);
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(running->Pid)));
  EXPECT_EQ(running->Path, *web + "/fw-web/" + DockerEngine::kImage);
  // An exact comparison: only the settings label may be here, as "app" belongs to the labels field
  // below.
  EXPECT_EQ(running->Annotations, (std::map<std::string, std::string>{{"fernwick.dev/logs-index", "main"}}));
  EXPECT_EQ(running->Fields.Find("docker_container_labels")->String(), "[app=web]");
  EXPECT_THAT(running->Fields.Find("docker_container_imageid")->String(), ::testing::StartsWith("sha256:"));
  // The volume's source lies under the engine's own data root, the same folder the on-disk client
  // is given further down.
  EXPECT_THAT(running->Mounts,
              ElementsAre(MountInfo{"fw-data", engine->DataRoot() + "/volumes/fw-data/_data", "/data"}));
  EXPECT_THAT(running->IP, IsEmpty());  // --network none

  EXPECT_EQ(stopped->Name, "fw-job");
  EXPECT_FALSE(stopped->Running);
  EXPECT_EQ(stopped->Pid, 0);
  EXPECT_TRUE(stopped->IsStopped());

  // The same containers from the daemon's data root.
  std::shared_ptr<Client> disk = disk::NewClient(engine->DataRoot(), "docker_", "");
  // Read while one container still sleeps and the other has ended, so pid and running state can be
  // expected to match the API's answer.
  core::Result<std::vector<ContainerPtr>> stored = disk->GetContainers();
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  for (const ContainerInfo* c : {running, stopped}) {
    const ContainerInfo* from_disk = Find(*stored, c->ID);
    ASSERT_NE(from_disk, nullptr) << c->Name;
    ExpectSameRecord(*c, *from_disk);
    // The single lookup is compared as well, since it reaches the record by a given id where the
    // listing goes by directory names.
    core::Result<ContainerPtr> one = disk->GetContainer(c->ID);
    ASSERT_TRUE(one.ok()) << one.error().message();
    ExpectSameRecord(*c, **one);
  }

  EXPECT_TRUE(engine->Remove(*web).ok());
  EXPECT_TRUE(engine->Remove(*job).ok());
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker::client
