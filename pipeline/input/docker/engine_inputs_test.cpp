// The events and API-objects inputs against a real Docker Engine: real containers come and go, and the
// daemon's own answers become events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <map>
#include <set>
#include <thread>

#include "core/database/db.h"
#include "pipeline/event.h"
#include "pipeline/input/docker/api_objects_input.h"
#include "pipeline/input/docker/client/http/client.h"
#include "pipeline/input/docker/events_input.h"
#include "testing/docker_engine.h"
#include "testing/json.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::DockerEngine;
using testing::Json;

// Owns copies of what an event held, so the tests can compare events after they are acknowledged
// and released.
struct Delivered {
  core::Time time;
  std::string message;
  Json doc;
};

// Returns nullptr on failure, after recording it: a fatal ASSERT needs a void function, so the
// helpers here use EXPECT.
std::shared_ptr<client::Client> ClientOf(DockerEngine& engine) {
  core::Result<std::shared_ptr<client::Client>> client =
      client::http::NewClient(engine.Url(), "docker_", 10s, "", DockerEngine::kApiVersion);
  EXPECT_TRUE(client.ok());
  return client.ok() ? *client : nullptr;
}

// Reads events (acknowledging each) until `done` holds for one, or two minutes have passed.
std::vector<Delivered> ReadUntil(Input& in, const std::function<bool(const Json&)>& done) {
  std::vector<Delivered> out;
  // A steady clock keeps the limit right when the system time is changed. It is checked only
  // between calls to Next, so a call that blocks can overrun it.
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (std::chrono::steady_clock::now() < deadline) {
    core::Result<EventPtr> next = in.Next(BackgroundCtx());
    if (!next.ok()) {
      // Having no data yet is normal while the engine works. Another error fails the test, but
      // reading goes on until the deadline.
      EXPECT_TRUE(next.error().Is(core::ErrorKind::kNoData)) << next.error().message();
      std::this_thread::sleep_for(100ms);
      continue;
    }
    EventPtr e = std::move(*next);
    // The message is copied and parsed before the event is acknowledged and goes out of scope.
    Delivered d{e->Time, std::string(e->Message.view()), Json::Parse(e->Message.view())};
    e->Ack();
    out.push_back(std::move(d));
    if (done(out.back().doc)) return out;
  }
  ADD_FAILURE() << "the awaited event did not come";
  return out;
}

// Keeps the order of arrival and the duplicates, which the count of one per action relies on.
// Filtering by ID keeps out events of other containers on the same engine.
std::vector<std::string> ActionsOf(const std::vector<Delivered>& events, const std::string& id) {
  std::vector<std::string> actions;
  for (const Delivered& d : events) {
    if (d.doc["id"].str() == id) actions.push_back(d.doc["Action"].str());
  }
  return actions;
}

// Runs the input twice over one state directory. The first run must deliver a container's whole
// life once although the stream keeps being reopened; the second must go on from the saved
// position without repeating it.
TEST(DockerInputsOnARealEngineTest, ContainerLifecycleArrivesOnceAcrossWindowsAndAfterARestartOfTheInput) {
  std::string why;
  DockerEngine* engine = DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Path("db"));
  std::shared_ptr<client::Client> client = ClientOf(*engine);
  const auto new_input = [&](core::database::DB& db) {
    // Windows of one second: the stream is reopened many times while the containers run.
    core::Result<std::shared_ptr<Input>> in =
        NewDockerEventsInput("", "docker_events", "", "host1", "", EventFields(), client, 1s, db);
    EXPECT_TRUE(in.ok());
    EXPECT_TRUE((*in)->Initialize(BackgroundCtx()).ok());
    return *in;
  };

  std::vector<Delivered> first;
  std::string web;
  {
    // The database lives in this block, so it is closed and destroyed before the same directory is
    // opened again for the second run.
    core::Result<std::unique_ptr<core::database::DB>> db = core::database::OpenWithConfiguration(dir.Path("db"), {});
    ASSERT_TRUE(db.ok());
    std::shared_ptr<Input> in = new_input(**db);
    // The container sleeps far longer than the test needs, so its end comes from the stop call
    // below and not from the command finishing.
    core::Result<std::string> id = engine->Run({.Cmd = {"sh", "-c", "sleep 600"}, .Name = "fw-events"});
    ASSERT_TRUE(id.ok()) << id.error().message();
    web = *id;
    ASSERT_TRUE(engine->Api("POST", "/containers/" + web + "/stop?t=1").ok());
    ASSERT_TRUE(engine->Remove(web).ok());
    // "destroy" is the last event of a removed container, so waiting for it collects the earlier
    // ones too.
    first = ReadUntil(*in, [&](const Json& doc) {
      return doc["id"].str() == web && doc["Action"].str() == "destroy";
    });
    // The input goes first, as it was built on this database.
    ASSERT_TRUE(in->Close().ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  std::vector<std::string> actions = ActionsOf(first, web);
  for (const char* action : {"create", "start", "die", "stop", "destroy"}) {
    // A count of exactly one catches both an event lost between two windows and one delivered by
    // both. "kill" is not in the list, because a stop may send more than one signal.
    EXPECT_EQ(std::count(actions.begin(), actions.end(), action), 1) << action;
  }
  for (const Delivered& d : first) {
    if (d.doc["id"].str() != web) continue;
    EXPECT_EQ(d.doc["Type"], "container");
    // "status" and "from" are the older top-level forms of the action and the image, and must
    // agree with the newer members.
    EXPECT_EQ(d.doc["status"], d.doc["Action"]);
    EXPECT_EQ(d.doc["Actor"]["Attributes"]["name"], "fw-events");
    EXPECT_EQ(d.doc["from"], DockerEngine::kImage);
    // ParseDockerEvent moves the timestamp into the event's own time and removes both members from
    // the message.
    EXPECT_FALSE(d.doc.contains("time") || d.doc.contains("timeNano")) << d.message;
    // A wide margin allows for clocks that differ, yet still catches a timestamp read in the wrong
    // unit.
    EXPECT_LT(std::chrono::abs(d.time - core::SystemClock().Now()), 10min);
  }

  // A new input on the same state resumes after the last acknowledged event: nothing of the first run
  // comes again, and the next container's events do.
  core::Result<std::unique_ptr<core::database::DB>> db = core::database::OpenWithConfiguration(dir.Path("db"), {});
  ASSERT_TRUE(db.ok());
  std::shared_ptr<Input> in = new_input(**db);
  core::Result<std::string> job = engine->Run({.Cmd = {"sh", "-c", "exit 0"}});
  ASSERT_TRUE(job.ok()) << job.error().message();
  // Waits for "die" and not "destroy", since the container is removed only after this returns.
  std::vector<Delivered> second = ReadUntil(*in, [&](const Json& doc) {
    return doc["id"].str() == *job && doc["Action"].str() == "die";
  });
  EXPECT_TRUE(engine->Remove(*job).ok());
  EXPECT_THAT(ActionsOf(second, *job), Contains("start"));
  EXPECT_TRUE(ActionsOf(second, web).empty());
  // One set spans both runs, so a failed insert shows a repeat within a run as well as across the
  // restart. Time is part of the key because it is no longer in the message.
  std::set<std::pair<core::Time, std::string>> seen;
  for (const Delivered& d : first) EXPECT_TRUE(seen.emplace(d.time, d.message).second) << d.message;
  for (const Delivered& d : second) EXPECT_TRUE(seen.emplace(d.time, d.message).second) << d.message;
  ASSERT_TRUE(in->Close().ok());
  ASSERT_TRUE((*db)->Close().ok());
}

// Covers three shapes of answer: a list whose entries are inspected one by one, for images and
// networks, and a single object taken as it is, for volumes.
TEST(DockerInputsOnARealEngineTest, ImagesNetworksAndVolumesArriveAsObjects) {
  std::string why;
  DockerEngine* engine = DockerEngine::Get(&why);
  if (engine == nullptr) GTEST_SKIP() << why;
  ASSERT_TRUE(engine->Api("POST", "/volumes/create", R"({"Name":"fw-objects"})").ok());
  std::shared_ptr<client::Client> client = ClientOf(*engine);

  // Collects one pass over the objects. Any error from Next ends it, so a failed request shows up
  // as missing documents in the checks that follow.
  const auto cycle = [&](const std::string& path, const std::string& inspect) {
    std::shared_ptr<Input> in = NewDockerAPIObjectsInput(EventAnnotations{}, EventFields(), client, 5min, "",
                                                         path, inspect, "");
    std::vector<Json> docs;
    while (true) {
      core::Result<EventPtr> next = in->Next(BackgroundCtx());
      if (!next.ok()) break;
      EXPECT_EQ((*next)->Annotations().Type, "docker_objects");
      docs.push_back(Json::Parse((*next)->Message.view()));
    }
    return docs;
  };

  // Inspected images carry what the listing lacks, such as their root file system.
  std::vector<Json> images = cycle("/images/json", "/images/{{.Id}}/json");
  ASSERT_FALSE(images.empty());
  bool found = false;
  for (const Json& image : images) {
    EXPECT_TRUE(image.contains("RootFS")) << image.dump();
    // An image can carry several tags, and the engine may hold other images, so one match anywhere
    // is enough.
    for (const Json& tag : image["RepoTags"].items()) found |= tag == DockerEngine::kImage;
  }
  EXPECT_TRUE(found);

  std::set<std::string> networks;
  for (const Json& n : cycle("/networks", "/networks/{{.Id}}")) networks.insert(n["Name"].str());
  // Docker creates the "none" network itself, so the test needs no setup for it.
  EXPECT_THAT(networks, Contains("none"));

  std::vector<Json> volumes = cycle("/volumes", "");
  // The engine answers with one object that holds the list of volumes, and it is expected as one
  // event; the name is therefore looked for in the whole text.
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_THAT(volumes[0].dump(), HasSubstr("\"fw-objects\""));
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker
