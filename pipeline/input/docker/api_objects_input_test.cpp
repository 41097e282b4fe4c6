/*
 * Drives the API-objects input through the real HTTP client against a fake Docker engine on a
 * temporary socket. A test stores answers by path, builds an input with NewInput, and pulls events
 * with Cycle or with Next directly. It then checks the messages, their annotations and how often
 * each path was requested. A manual clock keeps the event times fixed.
 */
#include "pipeline/input/docker/api_objects_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/event.h"
#include "pipeline/input/docker/client/http/client.h"
#include "testing/fake_docker_engine.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::HttpAnswer;

class DockerAPIObjectsInputTest : public ::testing::Test {
 protected:
  // Also checks the configuration from Initialize, where both polling values must equal the
  // interval. The input refers to clock_, so it must not outlive the fixture.
  std::shared_ptr<Input> NewInput(std::string path, std::string inspect_path, std::string query = "",
                                  std::string sourcetype = "") {
    core::Result<std::shared_ptr<client::Client>> client =
        client::http::NewClient(engine_.url(), "docker_", 30s, "", "v1.41");
    EXPECT_TRUE(client.ok());
    EventAnnotations annotations{.Source = "/docker/things", .Type = std::move(sourcetype), .Host = "host1"};
    std::shared_ptr<Input> in = NewDockerAPIObjectsInput(annotations, EventFields(), *client, 5min, "v1.41",
                                                         std::move(path), std::move(inspect_path),
                                                         std::move(query), clock_);
    core::Result<std::shared_ptr<const PipelineConfiguration>> conf = in->Initialize(BackgroundCtx());
    EXPECT_TRUE(conf.ok());
    EXPECT_EQ((*conf)->Polling, 5min);
    EXPECT_EQ((*conf)->MaxPolling, 5min);
    return in;
  }

  // The events of one cycle, up to the "no data" that ends it.
  std::vector<EventPtr> Cycle(Input& in) {
    std::vector<EventPtr> events;
    // The limit keeps a test from hanging should an input never report "no data". A cycle must
    // therefore stay below 100 events to be seen to its end.
    for (int i = 0; i < 100; i++) {
      core::Result<EventPtr> next = in.Next(BackgroundCtx());
      if (!next.ok()) {
        EXPECT_TRUE(next.error().Is(core::ErrorKind::kNoData)) << next.error().message();
        break;
      }
      events.push_back(std::move(*next));
    }
    return events;
  }

  // Compares the whole path, version prefix included; the query is not part of it. Each match adds
  // 1.
  size_t Requests(const std::string& path) const {
    size_t n = 0;
    for (const std::string& p : engine_.paths()) n += p == path;
    return n;
  }

  // The engine's socket lies in dir_, so the directory has to be declared first.
  testing::TempDir dir_;
  testing::FakeDockerEngine engine_{dir_.Path("docker.sock")};
  core::ManualClock clock_;
};

TEST_F(DockerAPIObjectsInputTest, EachListedElementIsAnEventReplacedByItsInspectAnswerWhenThatWorks) {
  // Five elements, one for each way through Inspect: an Id that works, no Id at all, an Id with
  // slashes, an Id that is a number, and an element that is no object. The uneven spacing shows
  // that listed elements keep the daemon's own text.
  engine_.server().Answer("/v1.41/things/json",
                          HttpAnswer::Json(200, "[{\"Id\":\"a1\", \"N\": 1},\n {\"Name\": \"no id\"}, "
                                                "{\"Id\":\"../../info\"}, {\"Id\":7}, 7]\n"));
  // The space and line break around this answer must be gone from the event.
  engine_.server().Answer("/v1.41/things/a1/json", HttpAnswer::Json(200, " {\"Id\":\"a1\",\"Inspected\":true}\n"));
  std::shared_ptr<Input> in = NewInput("/things/json", "/things/{{.Id}}/json", "all=1&filters=%7B%7D");

  std::vector<EventPtr> first = Cycle(*in);
  std::vector<std::string> messages;
  for (const EventPtr& e : first) {
    messages.emplace_back(e->Message.view());
    EXPECT_EQ(e->Time, first[0]->Time);
    EXPECT_EQ(e->Annotations().Type, "docker_objects");
    EXPECT_EQ(e->Annotations().Source, "/docker/things");
    EXPECT_FALSE(e->CanAck());
  }
  // Without the member, or with one that is no text or would leave its path segment, the placeholder stays,
  // the daemon refuses that path, and the listed element is the event.
  EXPECT_THAT(messages, ElementsAre(R"({"Id":"a1","Inspected":true})", R"({"Name": "no id"})",
                                    R"({"Id":"../../info"})", R"({"Id":7})", "7"));
  EXPECT_EQ(first[0]->Time, clock_.Now());
  EXPECT_EQ(engine_.server().requests()[0].query, "all=1&filters=%7B%7D");
  EXPECT_EQ(Requests("/v1.41/info") + Requests("/info"), 0u);
  EXPECT_EQ(Requests("/v1.41/things/json"), 1u);

  // The input does not look at the interval itself. A further Cycle asks again because the last
  // one ended with "no data", not because the clock moved.
  clock_.Advance(5min);
  EXPECT_EQ(Cycle(*in).size(), 5u);
  EXPECT_EQ(Requests("/v1.41/things/json"), 2u);
}

TEST_F(DockerAPIObjectsInputTest, AnAnswerThatIsNoArrayIsOneEventPerCycle) {
  engine_.server().Answer("/v1.41/volumes", HttpAnswer::Json(200, "{\"Volumes\": [{\"Name\":\"v\"}], \"Warnings\":null}\n"));
  // The second path is given on purpose: an answer that is no array must come through whole in
  // spite of it. The sourcetype passed here must also win over the default.
  std::shared_ptr<Input> in = NewInput("/volumes", "/volumes/{{.Name}}", "", "docker_volumes");
  for (int cycle = 0; cycle < 2; cycle++) {
    std::vector<EventPtr> events = Cycle(*in);
    ASSERT_EQ(events.size(), 1u);
    // The trailing line break is trimmed while the spaces inside the object remain.
    EXPECT_EQ(events[0]->Message.view(), "{\"Volumes\": [{\"Name\":\"v\"}], \"Warnings\":null}");
    EXPECT_EQ(events[0]->Annotations().Type, "docker_volumes");
  }
  EXPECT_EQ(Requests("/v1.41/volumes"), 2u);
}

TEST_F(DockerAPIObjectsInputTest, ACycleWithoutObjectsEndsAtOnceAndTheNextOneAsksAgain) {
  struct Case {
    const char* name;
    HttpAnswer answer;
  };
  // An empty array, an error status and a body cut off in the middle all leave the queue empty,
  // each by a different way out of StartCycle.
  const Case cases[] = {
      {"empty listing", HttpAnswer::Json(200, " [ ]\n")},
      {"refused", HttpAnswer::Json(500, R"({"message":"boom"})")},
      {"not JSON", HttpAnswer::Json(200, "[{\"Id\":")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.server().Answer("/v1.41/things/json", c.answer);
    // The cases share one engine, so earlier requests are subtracted; the second case, for
    // instance, starts at 2.
    const size_t before = Requests("/v1.41/things/json");
    std::shared_ptr<Input> in = NewInput("/things/json", "");
    EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kNoData));
    EXPECT_TRUE(in->Next(BackgroundCtx()).error().Is(core::ErrorKind::kNoData));
    // Two calls must make two requests. Had an empty cycle been left open, the second call would
    // have returned "no data" without asking.
    EXPECT_EQ(Requests("/v1.41/things/json") - before, 2u);
  }
}

TEST_F(DockerAPIObjectsInputTest, AClosingPipelineDropsTheRestOfTheCycle) {
  engine_.server().Answer("/v1.41/things/json", HttpAnswer::Json(200, "[1,2,3]"));
  std::shared_ptr<Input> in = NewInput("/things/json", "");
  // Takes the event for 1, so 2 and 3 are still queued when the closing context arrives. Next must
  // then answer "exhausted" and not hand out 2.
  ASSERT_TRUE(in->Next(BackgroundCtx()).ok());
  Context closing;
  closing.Closing = true;
  EXPECT_TRUE(in->Next(closing).error().Is(core::ErrorKind::kExhausted));
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker
