/*
 * Runs the on-disk client against a containers folder written to a temporary directory. The
 * fixture mixes two readable records with what such a folder may also hold: a directory without a
 * record, a record cut short, a stray file and a directory whose name is no id. The tests then
 * check what is listed, what can be fetched by id, and how the client answers where a daemon would
 * be needed.
 */
#include "pipeline/input/docker/client/disk/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::docker::client::disk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// All four are 64 hex digits and so pass the id check. Sorted they run kBroken, kWeb, kJob,
// kEmpty, which puts web before job in the listing.
const std::string kWeb = "3f1c2b9a8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a";
const std::string kEmpty = "8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a3f1c2b9a";
const std::string kBroken = "0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a3f1c2b9a8d7e6f5a4b3c2d1e";
const std::string kJob = "5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a3f1c2b9a8d7e6f5a4b3c2d1e0f9a8b7c6d";

// A record as Docker Engine 20.10 stores it (trimmed of what the client does not read).
std::string Record(const std::string& id, const std::string& name, int pid, bool running,
                   const std::string& networks) {
  // The networks argument is inserted as raw JSON, so it must be a complete object. The labels and
  // the two mounts, a volume named "data" and a bind with an empty name, are the same in each
  // record.
  return R"({"StreamConfig":{},"State":{"Running":)" + std::string(running ? "true" : "false") +
         R"(,"Paused":false,"Restarting":false,"OOMKilled":false,"RemovalInProgress":false,"Dead":false,"Pid":)" +
         std::to_string(pid) + R"(,"ExitCode":0,"Error":"","StartedAt":"2024-05-01T10:00:05.523456789Z",)" +
         R"("FinishedAt":"0001-01-01T00:00:00Z","Health":null},"ID":")" + id +
         R"(","Created":"2024-05-01T10:00:05.123456789Z","Managed":false,"Path":"sh","Args":["-c","sleep 600"],)" +
         R"("Config":{"Hostname":"3f1c2b9a8d7e","Image":"busybox:1.36","Labels":{"app":"web","fernwick.dev/logs-index":"main"}},)" +
         R"("Image":"sha256:9c0ae5e4bd5d4a0a8b8b0ec8a1d0a54b2a7a5e6fba5ad4ef4e4a2b4c0d1e2f3a",)" +
         R"("NetworkSettings":{"Bridge":"","SandboxID":"","HairpinMode":false,"Networks":)" + networks +
         R"(},"LogPath":"/var/lib/docker/containers/)" + id + "/" + id + R"(-json.log","Name":")" + name +
         R"(","Driver":"overlay2","MountPoints":{"/data":{"Source":"/var/lib/docker/volumes/data/_data",)" +
         R"("Destination":"/data","RW":true,"Name":"data","Driver":"local","Type":"volume","Relabel":"z",)" +
         R"("Spec":{"Type":"volume","Source":"data","Target":"/data"}},"/etc/app":{"Source":"/srv/config",)" +
         R"("Destination":"/etc/app","RW":false,"Name":"","Driver":"","Type":"bind","Propagation":"rprivate",)" +
         R"("Spec":{"Type":"bind","Source":"/srv/config","Target":"/etc/app"}}}})";
}

class DiskClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Put(kWeb, Record(kWeb, "//web", 4242, true,
                     R"({"backend":{"IPAddress":"172.18.0.2","GlobalIPv6Address":"2001:db8::2"},)"
                     R"("host":{"IPAddress":"10.0.0.5"}})"));
    // A stopped container with pid 0. Its only network is "Host" with a capital, and its address
    // must not be listed either.
    Put(kJob, Record(kJob, "/job", 0, false, R"({"Host":{"IPAddress":"10.0.0.5"}})"));
    // The log driver is kept beside the record, in the container's host configuration; the job has none.
    std::ofstream(containers_ + "/" + kWeb + "/hostconfig.json")
        << R"({"Binds":null,"LogConfig":{"Type":"local","Config":{}},"NetworkMode":"backend"})";
    fs::create_directories(containers_ + "/" + kEmpty);  // being created: no record yet
    // The text ends inside the State object, so the file exists but is not complete JSON.
    Put(kBroken, R"({"ID":")" + kBroken + R"(","State":{)");
    std::ofstream(containers_ + "/notes.txt") << "not a container\n";
    fs::create_directories(containers_ + "/scratch");
    // This record is valid and carries the id of kWeb, so only the directory's name can keep it
    // out of the results.
    std::ofstream(containers_ + "/scratch/config.v2.json") << Record(kWeb, "/impostor", 1, true, "{}");
  }

  void Put(const std::string& id, const std::string& text) {
    fs::create_directories(containers_ + "/" + id);
    // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
    // file before the client reads it. The directory has to exist first, as a stream does not
    // create one.
    std::ofstream(containers_ + "/" + id + "/config.v2.json") << text;
  }

  std::string RecordPath(const std::string& id) const { return containers_ + "/" + id + "/config.v2.json"; }

  // The order of these members matters: the folder path and the client are both made from dir_.
  // The client is created before SetUp writes a single file, which works because it reads only
  // when asked.
  testing::TempDir dir_;
  const std::string containers_ = dir_.Path("containers");
  std::shared_ptr<Client> client_ = NewClient(dir_.path(), "docker_", "");
};

TEST_F(DiskClientTest, ListsTheContainersWhoseRecordsRead) {
  ::testing::internal::CaptureStderr();
  core::Result<std::vector<ContainerPtr>> list = client_->GetContainers();
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // In the order of the ids; the broken record is one warning, the directory without one none.
  EXPECT_EQ((*list)[0]->ID, kWeb);
  EXPECT_EQ((*list)[1]->ID, kJob);
  // The trailing ". " shows that a reason follows the path; its wording is left open.
  EXPECT_THAT(warnings, HasSubstr("Failed to parse JSON config " + RecordPath(kBroken) + ". "));
  EXPECT_THAT(warnings, Not(HasSubstr(kEmpty)));

  const ContainerInfo& web = *(*list)[0];
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.Pid, 4242);
  EXPECT_TRUE(web.Running);
  EXPECT_EQ(web.Path, kWeb + "/web/busybox:1.36");
  EXPECT_THAT(web.IP, ElementsAre("172.18.0.2", "2001:db8::2"));
  // Only the named volume is a mount of the record; the bind on /etc/app is left out.
  EXPECT_THAT(web.Mounts, ElementsAre(MountInfo{"data", "/var/lib/docker/volumes/data/_data", "/data"}));
  EXPECT_EQ(web.Annotations.at("fernwick.dev/logs-index"), "main");
  // The settings label is missing from the field because it went to Annotations, checked just
  // above.
  EXPECT_EQ(web.Fields.Find("docker_container_labels")->String(), "[app=web]");
  EXPECT_EQ(web.LogDriver, "local");

  const ContainerInfo& job = *(*list)[1];
  EXPECT_EQ(job.Name, "job");
  EXPECT_TRUE(job.IsStopped());
  EXPECT_THAT(job.IP, IsEmpty());
  // With no address to show, the field itself is absent.
  EXPECT_EQ(job.Fields.Find("docker_container_ip"), nullptr);
  // The job has no host configuration file, yet it is listed with an empty driver.
  EXPECT_EQ(job.LogDriver, "");
}

TEST_F(DiskClientTest, GetContainerReadsOneRecordByItsId) {
  core::Result<ContainerPtr> web = client_->GetContainer(kWeb);
  ASSERT_TRUE(web.ok()) << web.error().message();
  EXPECT_EQ((*web)->Name, "web");

  ::testing::internal::CaptureStderr();
  // A missing record and a broken one must give the same error to the caller. The capture around
  // the loop only keeps the parse warning out of the test's output.
  for (const std::string& id : {kEmpty, kBroken}) {
    core::Result<ContainerPtr> missing = client_->GetContainer(id);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "could not find container info under " + RecordPath(id));
  }
  (void)::testing::internal::GetCapturedStderr();

  // Only a full id names a directory: nothing else is read, the impostor below "scratch" included.
  for (const std::string& ref : {std::string("scratch"), std::string("../containers/") + kWeb, std::string("web")}) {
    // The second reference would lead to kWeb's real record if it were simply joined to the
    // folder, and "web" is a container's name, not its id. The error kind kInvalid, where a failed
    // lookup gives kNotFound, shows that the check on the id refused them.
    core::Result<ContainerPtr> refused = client_->GetContainer(ref);
    ASSERT_FALSE(refused.ok()) << ref;
    EXPECT_TRUE(refused.error().Is(core::ErrorKind::kInvalid)) << ref;
  }
}

TEST_F(DiskClientTest, NoDaemonBehindIt) {
  core::Result<DaemonInfo> info = client_->GetDaemonInfo();
  ASSERT_TRUE(info.ok()) << info.error().message();
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  // The expected name is asked of the same system call, so the test holds on any host.
  EXPECT_EQ(info->Name, host);
  EXPECT_EQ(info->OperatingSystem, "linux");
  // The client fills in only the name and the operating system; everything else keeps its default.
  EXPECT_EQ(info->ServerVersion, "");
  EXPECT_EQ(info->MemTotal, 0u);

  EXPECT_EQ(client_->StreamEvents({}, {}, {}).error().message(), "not supported");
  EXPECT_EQ(client_->GetAPIRequest("", "/info", "").error().message(), "not supported");

  // A data root that does not exist is no error when the client is made; it shows up only once the
  // containers are listed.
  std::shared_ptr<Client> nowhere = NewClient(dir_.Path("absent"), "docker_", "");
  ::testing::internal::CaptureStderr();
  core::Result<std::vector<ContainerPtr>> list = nowhere->GetContainers();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Failed to list directory " + dir_.Path("absent") + "/containers"));
  EXPECT_FALSE(list.ok());
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker::client::disk
