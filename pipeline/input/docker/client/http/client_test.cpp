/*
 * Runs the client against a fake Docker engine on a Unix socket in a temporary directory, and
 * checks both what the calls return and which requests the engine received. A client without a
 * configured version sends "/version" before its first other request. Tests that count requests
 * therefore settle the version first or configure one, and tests that index them allow for it.
 * Held inspects stand for an engine busy starting a container, and must be released before the
 * test ends. Metric counters are looked up by name and outlive a test, so they are compared by
 * difference.
 */
#include "pipeline/input/docker/client/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/http/reader.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "testing/fake_docker_engine.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::docker::client::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeDockerEngine;

// Distinct ids of 64 hex digits, the length of full Docker ids. kGone is used for a container the
// engine does not have, and kBad for one whose record has a member of the wrong type.
const std::string kWeb = "3f1c2b9a8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a";
const std::string kJob = "8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a3f1c2b9a";
const std::string kGone = "0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a3f1c2b9a8d7e6f5a4b3c2d1e";
const std::string kBad = "5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a3f1c2b9a8d7e6f5a4b3c2d1e0f9a8b7c6d";

int64_t CounterValue(const std::string& name) { return core::metrics::GetCounter(name)->Get(); }

// A field that is missing or holds no list of texts reads as an empty list, so a comparison fails
// with a message instead of a null dereference.
std::vector<std::string> Texts(const ContainerInfo& info, std::string_view field) {
  const FieldValue* v = info.Fields.Find(field);
  return v != nullptr && v->texts() != nullptr ? *v->texts() : std::vector<std::string>{};
}

// The prefix "docker_" matches the field names the tests look up, such as docker_container_labels.
// An empty api_version makes the client ask the engine.
std::shared_ptr<Client> NewTestClient(const FakeDockerEngine& engine, std::string api_version = "") {
  core::Result<std::shared_ptr<Client>> client =
      NewClient(engine.url(), "docker_", std::chrono::seconds(30), "", std::move(api_version));
  // EXPECT, since gtest's ASSERT macros work only in functions that return void; a failure is
  // recorded and null is returned.
  EXPECT_TRUE(client.ok()) << client.error().message();
  return client.ok() ? *client : nullptr;
}

// Reads to the end, then closes. A read error comes back in angle brackets, so that a failed
// comparison shows it.
std::string Body(Response& resp) {
  core::Result<std::string> text = resp->BodyText();
  EXPECT_TRUE(resp->Close().ok());
  return text.ok() ? *text : "<" + std::string(text.error().message()) + ">";
}

TEST(NegotiateApiVersionTest, SpeaksTheDaemonsVersionUpToTheNewestKnown) {
  // "1.52" and "2.3" are above the newest known version and are capped. "1.9" is kept, which a
  // comparison as text would get wrong. The last two do not parse and give the fallback.
  const std::pair<std::string, std::string> cases[] = {
      {"1.41", "v1.41"}, {"1.24", "v1.24"}, {"1.51", "v1.51"}, {"1.52", "v1.51"},
      {"2.3", "v1.51"},  {"1.9", "v1.9"},   {"", "v1.24"},     {"one.two", "v1.24"},
  };
  for (const auto& [daemon, spoken] : cases) EXPECT_EQ(NegotiateApiVersion(daemon), spoken) << daemon;
}

TEST(DockerHttpClientTest, AgreesOnTheApiVersionOnceOrUsesTheConfiguredOne) {
  struct Case {
    std::string daemon, minimum, configured;
    std::string path;     // of the "/info" request
    std::string refused;  // the daemon's refusal, empty when it answers
  };
  // With nothing configured the path shows the daemon's own version, or v1.51 for a daemon at
  // 1.55. A configured version goes out as given, even below the daemon's minimum, and the refusal
  // reaches the caller.
  const Case cases[] = {
      {"1.41", "1.12", "", "/v1.41/info", ""},
      // Engine 25 and later refuse 1.21, Engine 29 and later everything below 1.44: asking works for both.
      {"1.47", "1.24", "", "/v1.47/info", ""},
      {"1.55", "1.44", "", "/v1.51/info", ""},
      {"1.41", "1.12", "v1.40", "/v1.40/info", ""},
      {"1.47", "1.24", "v1.21", "/v1.21/info",
       "client version 1.21 is too old. Minimum supported API version is 1.24, please upgrade your client"},
      {"1.52", "1.44", "v1.41", "/v1.41/info",
       "client version 1.41 is too old. Minimum supported API version is 1.44, please upgrade your client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemon + " " + c.configured);
    // A new socket and engine for each case, so that paths() starts empty and can be compared
    // whole.
    testing::TempDir dir;
    FakeDockerEngine engine(dir.Path("docker.sock"), {.api_version = c.daemon, .min_api_version = c.minimum});
    std::shared_ptr<Client> client = NewTestClient(engine, c.configured);
    // Repeated calls show that the version is asked once, not before each request, and that a
    // refusal does not make the client choose another version.
    for (int i = 0; i < 3; i++) {
      core::Result<DaemonInfo> info = client->GetDaemonInfo();
      if (c.refused.empty()) {
        ASSERT_TRUE(info.ok()) << info.error().message();
        EXPECT_EQ(info->Name, "fake-docker-host");
      } else {
        ASSERT_FALSE(info.ok());
        // The refusal is an error that keeps the HTTP status and the body, so the daemon's
        // explanation is not lost.
        EXPECT_EQ(info.error().http_status(), 400);
        EXPECT_THAT(info.error().http_body(), HasSubstr(c.refused));
      }
    }
    // Three "/info" paths, with one "/version" in front when the client had to ask: four requests
    // against three.
    std::vector<std::string> expected(3, c.path);
    if (c.configured.empty()) expected.insert(expected.begin(), "/version");
    EXPECT_EQ(engine.paths(), expected);
  }
}

TEST(DockerHttpClientTest, DaemonFactsWithMembersInOtherCaseAndNulls) {
  testing::TempDir dir;
  FakeDockerEngine engine(dir.Path("docker.sock"));
  std::shared_ptr<Client> client = NewTestClient(engine);

  // These values are the fake engine's default facts, so they change together with it.
  core::Result<DaemonInfo> info = client->GetDaemonInfo();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->MemTotal, 8254734336u);
  EXPECT_EQ(info->KernelVersion, "6.1.0-18-amd64");
  EXPECT_EQ(info->OperatingSystem, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info->ServerVersion, "20.10.24");
  EXPECT_THAT(info->Labels, ElementsAre("zone=west", "tier=gold"));
  EXPECT_EQ(info->ID, "7TRN:IPZB:QYBB:VPBQ:UWS7:CQKM:JJ6A:GLTL:PRVD:JL4R:F2GT:WF2K");

  // "memtotal" and "serverversion" must match in spite of their case. Of the three spellings of
  // Name the exact one wins, though it comes last here. Nulls read as empty, and the unknown
  // member is ignored.
  engine.SetInfo(R"({"memtotal":1024,"NAME":"lower","name":"exact-wins-not","Name":"exact","labels":null,)"
                 R"("KernelVersion":null,"serverversion":"24.0.7","Extra":{"deep":[1,2,3]}})");
  info = client->GetDaemonInfo();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->MemTotal, 1024u);
  EXPECT_EQ(info->Name, "exact");
  EXPECT_THAT(info->Labels, IsEmpty());
  EXPECT_EQ(info->KernelVersion, "");
  EXPECT_EQ(info->ServerVersion, "24.0.7");

  // A text where a number belongs fails the whole call, and the error names the member.
  engine.SetInfo(R"({"Name":"h","MemTotal":"lots"})");
  info = client->GetDaemonInfo();
  ASSERT_FALSE(info.ok());
  EXPECT_THAT(info.error().message(), HasSubstr("MemTotal"));
}

TEST(DockerHttpClientTest, InspectBuildsTheRecord) {
  testing::TempDir dir;
  FakeDockerEngine engine(dir.Path("docker.sock"));
  // Each part holds something to keep and something to leave out: a plain label and an annotation,
  // a container network and the host's in capitals, and a local named volume beside a bind mount
  // and a volume of another driver.
  engine.PutContainer(
      kWeb, FakeDockerEngine::InspectRecord(
                {.id = kWeb,
                 .name = "web",
                 .pid = 4242,
                 .running = true,
                 .labels = {{"app", "web"}, {"fernwick.dev/logs-index", "main"}},
                 .networks = {{"backend", {"172.18.0.2", "2001:db8::2"}}, {"HOST", {"10.0.0.5", ""}}},
                 .mounts = {{"data", "/var/lib/docker/volumes/data/_data", "/data", "local"},
                            {"", "/srv/config", "/etc/app", ""},
                            {"remote", "/mnt/nfs/remote", "/remote", "nfs-driver"}}}));
  std::shared_ptr<Client> client = NewTestClient(engine);

  core::Result<ContainerPtr> info = client->GetContainer(kWeb);
  ASSERT_TRUE(info.ok()) << info.error().message();
  const ContainerInfo& c = **info;
  EXPECT_EQ(c.ID, kWeb);
  EXPECT_EQ(c.Name, "web");
  EXPECT_EQ(c.Pid, 4242);
  EXPECT_TRUE(c.Running);
  // The path joins id, name and image with slashes.
  EXPECT_EQ(c.Path, kWeb + "/web/busybox:1.36");
  // The host's own network is left out; the IPv4 address comes before the IPv6 one.
  EXPECT_THAT(c.IP, ElementsAre("172.18.0.2", "2001:db8::2"));
  // Just the first of the three mounts stays; the unnamed one and the one of another driver are
  // gone.
  EXPECT_THAT(c.Mounts, ElementsAre(MountInfo{"data", "/var/lib/docker/volumes/data/_data", "/data"}));
  // The label fernwick.dev/logs-index moves to the annotations and no longer shows among the
  // labels, which keep "app=web" alone.
  EXPECT_EQ(c.Annotations, (std::map<std::string, std::string>{{"fernwick.dev/logs-index", "main"}}));
  EXPECT_THAT(Texts(c, "docker_container_labels"), ElementsAre("app=web"));
  EXPECT_EQ(c.Fields.Find("docker_container_imageid")->String(),
            "sha256:9c0ae5e4bd5d4a0a8b8b0ec8a1d0a54b2a7a5e6fba5ad4ef4e4a2b4c0d1e2f3a");
  // back(), because "/version" was the first request. The fake engine speaks 1.41 unless told
  // otherwise.
  EXPECT_EQ(engine.paths().back(), "/v1.41/containers/" + kWeb + "/json");
}

// Applications keep passwords in their environment: the trace line shows what was read, not the answer.
TEST(DockerHttpClientTest, TheTraceLineShowsTheRecordWithoutTheEnvironment) {
  testing::TempDir dir;
  FakeDockerEngine engine(dir.Path("docker.sock"));
  std::string record =
      FakeDockerEngine::InspectRecord({.id = kWeb, .name = "web", .labels = {{"app", "web"}}});
  const std::string path = "\"PATH=/usr/local";
  // Replaces one character, the opening quote of the PATH entry, by a whole new entry, a comma and
  // a fresh quote. The array stays valid JSON with one more variable in front.
  record.replace(record.find(path), 1, "\"DB_PASSWORD=hunter2\",\"");
  // Makes sure the variable is really in the answer; otherwise its absence from the log would
  // prove nothing.
  ASSERT_THAT(record, HasSubstr("hunter2"));
  engine.PutContainer(kWeb, record);
  std::shared_ptr<Client> client = NewTestClient(engine);

  // The level is global to the process. It is set back before the first assertion that can leave
  // the test, so a failure does not leave later tests at trace.
  core::log::SetLevel("trace");
  ::testing::internal::CaptureStdout();
  core::Result<ContainerPtr> info = client->GetContainer(kWeb);
  const std::string out = ::testing::internal::GetCapturedStdout();
  core::log::SetLevel("info");
  ASSERT_TRUE(info.ok()) << info.error().message();
  // Shows that the trace line was written at all, without which the two negative checks below
  // would pass on empty output.
  EXPECT_THAT(out, HasSubstr("{" + kWeb + " web map[")) << out;
  EXPECT_THAT(out, HasSubstr("docker_container_labels:[app=web]"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("PATH=")));
}

TEST(DockerHttpClientTest, InspectReadsMembersInOtherCaseNullsAndInvalidUtf8) {
  testing::TempDir dir;
  FakeDockerEngine engine(dir.Path("docker.sock"));
  // What another implementation of the API could send: members in other case, nulls for empty parts, a
  // label value that is not valid UTF-8, and a name with more than one leading "/".
  engine.PutContainer(kJob, "{\"id\":\"" + kJob +
                                "\",\"image\":null,\"name\":\"//job\",\"state\":{\"pid\":null,\"RUNNING\":false},"
                                "\"config\":{\"image\":\"job:1\",\"labels\":{\"note\":\"caf\xe9\",\"nil\":null}},"
                                "\"mounts\":null,\"networkSettings\":{\"networks\":{\"host\":{\"ipAddress\":"
                                "\"10.0.0.5\"},\"gone\":null}}}");
  std::shared_ptr<Client> client = NewTestClient(engine);

  core::Result<ContainerPtr> info = client->GetContainer(kJob);
  ASSERT_TRUE(info.ok()) << info.error().message();
  const ContainerInfo& c = **info;
  EXPECT_EQ(c.ID, kJob);
  // Both leading slashes of "//job" are dropped.
  EXPECT_EQ(c.Name, "job");
  // A null pid reads as 0, unlike a pid of the wrong type, which is an error.
  EXPECT_EQ(c.Pid, 0);
  EXPECT_FALSE(c.Running);
  EXPECT_TRUE(c.IsStopped());
  EXPECT_EQ(c.Path, kJob + "/job/job:1");
  // The lower-case "host" network is left out like "HOST" in the test above, and the null network
  // adds nothing.
  EXPECT_THAT(c.IP, IsEmpty());
  EXPECT_THAT(c.Mounts, IsEmpty());
  // The two empty values differ: a null image leaves a field with empty text, while a container
  // without addresses has no ip field at all.
  EXPECT_EQ(c.Fields.Find("docker_container_imageid")->String(), "");
  EXPECT_EQ(c.Fields.Find("docker_container_ip"), nullptr);
  // The lone byte E9 is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The label with the
  // null value is left out.
  EXPECT_THAT(Texts(c, "docker_container_labels"), ElementsAre("note=caf\xEF\xBF\xBD"));
}

TEST(DockerHttpClientTest, ListingLeavesOutWhatCannotBeInspected) {
  testing::TempDir dir;
  FakeDockerEngine engine(dir.Path("docker.sock"));
  engine.PutContainer(kWeb, FakeDockerEngine::InspectRecord({.id = kWeb, .name = "web", .pid = 7, .running = true}));
  engine.ListGone(kGone);  // removed between the listing and its inspection
  engine.PutContainer(kBad, R"({"Id":")" + kBad + R"(","State":{"Pid":"seven"}})");  // a wrong type
  engine.PutContainer(kJob, FakeDockerEngine::InspectRecord({.id = kJob, .name = "job"}));
  std::shared_ptr<Client> client = NewTestClient(engine);
  // Taken before the listing, so that only this test's failures are counted.
  const int64_t failed = CounterValue("docker_http_client_container_error_counter");

  core::Result<std::vector<ContainerPtr>> list = client->GetContainers();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // The order is that of the listing, although the inspects run side by side.
  EXPECT_EQ((*list)[0]->ID, kWeb);
  EXPECT_EQ((*list)[1]->ID, kJob);
  // kBad adds nothing here: its request succeeded and only the decoding failed, which this counter
  // does not see.
  EXPECT_EQ(CounterValue("docker_http_client_container_error_counter") - failed, 1);  // the 404
  // The one whose record does not read is there all the same; the one removed is not.
  core::Result<ContainerListing> listing = client->ListContainers();
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  EXPECT_EQ(listing->containers.size(), 2u);
  EXPECT_THAT(listing->unread, ElementsAre(kBad));
  // Index 0 is "/version", so the listing is at 1. The inspects after it may arrive in either
  // order and are not checked by position.
  EXPECT_EQ(engine.paths()[1], "/v1.41/containers/json");
  EXPECT_EQ(engine.server().requests()[1].query, "all=true");

  // Entries that are no container of this daemon: an id that is not one, a wrong type, no object at all.
  engine.SetListing(R"([{"Id":"../../info"},{"Id":42},"x",{"Id":")" + kWeb + R"("}])");
  // Taken after the earlier listings, with the version already agreed, so the difference below
  // holds just this call's requests.
  const size_t sent = engine.server().request_count();
  list = client->GetContainers();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->ID, kWeb);
  // The malformed id is refused before it is sent, and the other two entries yield no id, so four
  // entries cost a single inspect.
  EXPECT_EQ(engine.server().request_count() - sent, 2u);  // the listing and the one valid id

  // An object in place of the array must be an error; read as an empty listing it would look as if
  // all containers had been removed.
  engine.SetListing(R"({"message":"not a list"})");
  list = client->GetContainers();
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error().message(), HasSubstr("failed to parse response as JSON. error:"));
}

TEST(DockerHttpClientTest, ListingInspectsContainersTheEngineHoldsUpAtOnce) {
  // The engine answers no inspect of a container while it starts it: the listing waits for the slowest
  // one, not for each in turn.
  testing::TempDir dir;
  FakeDockerEngine engine(dir.Path("docker.sock"));
  for (const std::string& id : {kWeb, kJob}) {
    engine.PutContainer(id, FakeDockerEngine::InspectRecord({.id = id, .name = id == kWeb ? "web" : "job"}));
    // Both are held, so that neither inspect can finish before the other has been sent.
    engine.HoldInspect(id);
  }
  std::shared_ptr<Client> client = NewTestClient(engine);
  ASSERT_TRUE(client->GetDaemonInfo().ok());  // the API version agreed first
  const size_t sent = engine.server().request_count();
  // On its own thread, because GetContainers does not return until the inspects are released
  // below.
  auto list = std::async(std::launch::async, [&] { return client->GetContainers(); });
  // Three more requests are the listing and both inspects. Done one after the other, the second
  // inspect would not arrive while the first is held, and the wait would run out.
  const bool both_asked = engine.server().WaitForRequests(sent + 3, std::chrono::seconds(20));
  // Released before any check. The destructor of a std::async future waits for its task, so
  // leaving the test with the inspects held would block on the listing.
  for (const std::string& id : {kWeb, kJob}) engine.ReleaseInspect(id);
  EXPECT_TRUE(both_asked) << "one inspect waited for the other";
  core::Result<std::vector<ContainerPtr>> got = list.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0]->ID, kWeb);  // in the listing's order
  EXPECT_EQ((*got)[1]->ID, kJob);
}

TEST(DockerHttpClientTest, AContainerWhoseInspectOutlastsTheTimeoutIsListedAsUnread) {
  testing::TempDir dir;
  FakeDockerEngine engine(dir.Path("docker.sock"));
  engine.PutContainer(
      kWeb, FakeDockerEngine::InspectRecord({.id = kWeb, .name = "web", .pid = 7, .running = true}));
  engine.PutContainer(kJob, FakeDockerEngine::InspectRecord({.id = kJob, .name = "job"}));
  // Held until after the listing has returned, so this inspect can end only by the timeout.
  engine.HoldInspect(kJob);  // as the engine does while it starts the container
  // Built directly rather than by NewTestClient, whose timeout of 30 s would make the test wait
  // that long for the held inspect.
  core::Result<std::shared_ptr<Client>> client =
      NewClient(engine.url(), "docker_", std::chrono::seconds(1), "", "");
  ASSERT_TRUE(client.ok()) << client.error().message();
  // The listing succeeds although one inspect fails. A timeout is no 404, so kJob counts as unread
  // and not as removed.
  core::Result<ContainerListing> listing = (*client)->ListContainers();
  engine.ReleaseInspect(kJob);
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  ASSERT_EQ(listing->containers.size(), 1u);
  EXPECT_EQ(listing->containers[0]->ID, kWeb);
  EXPECT_THAT(listing->unread, ElementsAre(kJob));
}

TEST(DockerHttpClientTest, InspectFailures) {
  testing::TempDir dir;
  FakeDockerEngine engine(dir.Path("docker.sock"));
  // Stored under the name, so that a lookup by "web" finds a record whose id is kWeb.
  engine.PutContainer("web", FakeDockerEngine::InspectRecord({.id = kWeb, .name = "web"}));
  std::shared_ptr<Client> client = NewTestClient(engine);
  ASSERT_TRUE(client->GetDaemonInfo().ok());  // agrees on the version first
  // From here on each request is one of this test's inspects, which the total at the end relies
  // on.
  const size_t sent = engine.server().request_count();

  core::Result<ContainerPtr> missing = client->GetContainer(kGone);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().http_status(), 404);
  EXPECT_THAT(missing.error().http_body(), HasSubstr("No such container: " + kGone));

  // A number beyond the field's range is a wrong type too, not a wrapped-around pid.
  engine.PutContainer(kJob, R"({"Id":")" + kJob + R"(","State":{"Pid":18446744073709551615,"Running":true}})");
  // The pid is 2^64 - 1, which would become -1 if it were cut down to a signed integer.
  core::Result<ContainerPtr> huge = client->GetContainer(kJob);
  ASSERT_FALSE(huge.ok());
  EXPECT_THAT(huge.error().message(), HasSubstr("Pid"));

  // Names reach the daemon as one path segment; anything else is refused before a request is made.
  EXPECT_TRUE(client->GetContainer("web").ok());
  // These are refused for different reasons: path steps, empty or one-character text, a leading
  // dash, a query mark and a percent escape.
  for (std::string bad : {"../info", "", "a", "-web", "web/../../info", "web?x=1", "web%2f.."}) {
    core::Result<ContainerPtr> refused = client->GetContainer(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    // The kind tells a reference the client refused from an error of the daemon, such as the 404
    // above.
    EXPECT_TRUE(refused.error().Is(core::ErrorKind::kInvalid)) << bad;
  }
  // The three are kGone, kJob and "web"; the seven bad references sent nothing.
  EXPECT_EQ(engine.server().request_count() - sent, 3u);
}

TEST(DockerHttpClientTest, AnswersAreBounded) {
  testing::TempDir dir;
  FakeDockerEngine engine(dir.Path("docker.sock"));
  std::shared_ptr<Client> client = NewTestClient(engine, "v1.41");
  // The name alone fills the limit, and the 11 bytes of JSON around it put the body over. The
  // document is otherwise valid, so the size is the only reason to fail.
  engine.SetInfo(R"({"Name":")" + std::string(kMaxRecordBody, 'x') + R"("})");
  core::Result<DaemonInfo> info = client->GetDaemonInfo();
  ASSERT_FALSE(info.ok());
  EXPECT_THAT(info.error().message(), HasSubstr("body larger than"));
}

TEST(DockerHttpClientTest, ApiRequestsAndEventStreams) {
  testing::TempDir dir;
  FakeDockerEngine engine(dir.Path("docker.sock"));
  engine.SetEvents(testing::HttpAnswer::Json(200, "{\"Type\":\"container\",\"Action\":\"start\"}\n"));
  // A configured version means no "/version" request, so the indexes below start at the first
  // call.
  std::shared_ptr<Client> client = NewTestClient(engine, "v1.41");

  core::Result<Response> info = client->GetAPIRequest("", "/info", "");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_THAT(Body(*info), HasSubstr("fake-docker-host"));
  // A path without a leading slash, with a step back and a trailing slash, is cleaned to "/info".
  // The version given with the call goes before the configured one, and the query stays as it is.
  core::Result<Response> cleaned = client->GetAPIRequest("v1.40", "networks/../info/", "x=1");
  ASSERT_TRUE(cleaned.ok()) << cleaned.error().message();
  Body(*cleaned);
  core::Result<Response> missing = client->GetAPIRequest("", "/nothing", "");
  // An unknown path is an error with its status, not a response that the caller would have to
  // inspect.
  EXPECT_EQ(missing.error().http_status(), 404);
  EXPECT_EQ(engine.server().requests()[0].target, "/v1.41/info");
  EXPECT_EQ(engine.server().requests()[1].target, "/v1.40/info?x=1");

  // The 0.9 s are there to show that `since` is cut to whole seconds: 1714557605 goes out, not
  // 1714557606.
  const core::Time since = core::FromUnixNanos(1714557605'900000000);
  const core::Time until = core::FromUnixNanos(1714557665'000000000);
  struct Case {
    core::Time since, until;
    EventFilters filters;
    std::string query;
  };
  // A default time or an empty filter set leaves its parameter out. In the last case the filters
  // are given as type, event but expected as event, type, the sorted order of their keys.
  const Case cases[] = {
      {{}, until, {}, "until=1714557665"},
      {since, until, {}, "since=1714557605&until=1714557665"},
      {since, {}, {{"type", {"container"}}, {"event", {"start", "die"}}},
       "filters=%7B%22event%22%3A%5B%22start%22%2C%22die%22%5D%2C%22type%22%3A%5B%22container%22%5D%7D&"
       "since=1714557605"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    core::Result<Response> events = client->StreamEvents(c.since, c.until, c.filters);
    ASSERT_TRUE(events.ok()) << events.error().message();
    // The stream is handed over as sent, line end included, and is not parsed by the client.
    EXPECT_EQ(Body(*events), "{\"Type\":\"container\",\"Action\":\"start\"}\n");
    EXPECT_EQ(engine.server().requests().back().path, "/v1.41/events");
    // Compared as raw text, so the order of the parameters and the percent escapes are checked as
    // well.
    EXPECT_EQ(engine.server().requests().back().query, c.query);
  }
}

TEST(DockerHttpClientTest, AMissingSocketFailsOnlyWhenAsked) {
  testing::TempDir dir;
  core::Result<std::shared_ptr<Client>> client =
      NewClient("unix://" + dir.Path("absent.sock"), "docker_", std::chrono::seconds(5), "", "");
  // Building the client sends nothing, so a socket that is not there yet is no error at this
  // point.
  ASSERT_TRUE(client.ok()) << client.error().message();
  core::Result<DaemonInfo> info = (*client)->GetDaemonInfo();
  EXPECT_FALSE(info.ok());
  // The bracket of the IPv6 host is not closed, so the URL does not parse and the client is not
  // built at all.
  EXPECT_FALSE(NewClient("http://[::1", "docker_", {}, "", "").ok());
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker::client::http
