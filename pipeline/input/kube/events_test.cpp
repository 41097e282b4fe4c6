#include "pipeline/input/kube/events.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/database/db.h"
#include "pipeline/input/kube/events_mark.h"
#include "pipeline/input/kube/cluster_testing.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/multi/multi.h"
#include "pipeline/pipeline_builder.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::kube {
namespace {

using namespace std::chrono_literals;
using pipeline::fakes::Eventually;
using fernwick::testing::FakeKubeApi;
using fernwick::testing::RecordingOutput;
using ::testing::ElementsAre;

// A v1 event whose times are given as JSON values ("null" or a quoted text).
std::string EventAt(const std::string& namespace_, const std::string& name, const std::string& last_timestamp,
                    const std::string& event_time = "null") {
  return fmt::format(
      R"({{"apiVersion":"v1","kind":"Event","metadata":{{"namespace":"{}","name":"{}"}},"reason":"Pulled",)"
      R"("eventTime":{},"lastTimestamp":{}}})",
      namespace_, name, event_time, last_timestamp);
}

class KubeEventsTest : public ClusterTest {
 protected:
  // The events pipeline as the daemon builds it: a multi output whose default is "splunk".
  std::unique_ptr<Pipeline> Start(std::shared_ptr<core::database::Table> mark_table, core::Clock& clock) {
    EventFields base;
    base.V["cluster"] = "test";
    auto input = NewKubeEventsInput("", "", "", "node-1", "", base, client_, namespaces_.Lookup(), 1min,
                                    "kubernetes", "splunk", std::move(mark_table), clock);
    auto pipeline = NewPipelineBuilder("kube-events-collector")
                        .SetOutput(output::multi::New("splunk", factory_))
                        .SetInput(*input)
                        .Build();
    EXPECT_TRUE(pipeline.ok()) << pipeline.error().message();
    return pipeline.ok() ? std::move(*pipeline) : nullptr;
  }

  // Ends the open watch and waits for the stream to open the next, whose replay comes first.
  void Reconnect() {
    size_t opened = api_.WatchesOpened("events");
    api_.EndWatches();
    ASSERT_TRUE(Eventually([&] { return api_.WatchesOpened("events") > opened && api_.OpenWatches("events") == 1; }));
  }

  std::shared_ptr<RecordingOutput> out_ = RecordingOutput::Acknowledging("splunk");
  std::shared_ptr<RecordingOutput> other_ = RecordingOutput::Acknowledging("splunk::other");
  std::shared_ptr<output::Factory> factory_ =
      output::NewFactory({{"", out_}, {"splunk", out_}, {"splunk::other", other_}});
};

TEST_F(KubeEventsTest, ReplaysAndRestartsSendOnlyWhatIsNotOlderThanTheStoredMark) {
  std::filesystem::create_directory(dir_.Path("db"));
  auto db = core::database::OpenWithConfiguration(dir_.Path("db"), {});
  ASSERT_TRUE(db.ok());
  api_.Put(EventAt("default", "e1", R"("2024-05-01T10:00:00Z")"));
  api_.Put(EventAt("default", "e2", R"("2024-05-01T10:00:05Z")"));

  std::unique_ptr<Pipeline> pipeline = Start(*(*db)->GetTable(kEventsMarkTable), core::SystemClock());
  ASSERT_TRUE(Eventually([&] { return out_->published() == 2; }));
  Reconnect();
  api_.Put(EventAt("default", "e3", R"("2024-05-01T10:00:09Z")"));
  ASSERT_TRUE(Eventually([&] { return out_->published() == 4; }));
  // The replay sends e2 again (a time equal to the mark may belong to an event not yet seen), not e1.
  EXPECT_THAT(Summaries(*out_), ElementsAre("ADDED Event default/e1", "ADDED Event default/e2",
                                            "ADDED Event default/e2", "ADDED Event default/e3"));
  ASSERT_TRUE(pipeline->Close().ok());
  ASSERT_TRUE((*db)->Close().ok());

  // A restart reads the mark back: of the three events the server replays, only e3 goes out again.
  out_->Clear();
  db = core::database::OpenWithConfiguration(dir_.Path("db"), {});
  pipeline = Start(*(*db)->GetTable(kEventsMarkTable), core::SystemClock());
  ASSERT_TRUE(api_.WaitWatches(1, "events"));
  api_.Put(EventAt("default", "e4", R"("2024-05-01T10:00:12Z")"));
  ASSERT_TRUE(Eventually([&] { return out_->published() == 2; }));
  EXPECT_THAT(Summaries(*out_), ElementsAre("ADDED Event default/e3", "ADDED Event default/e4"));
  ASSERT_TRUE(pipeline->Close().ok());
  EXPECT_EQ(out_->events()[1]->Annotations().Source, "/kubernetes");
  EXPECT_EQ(out_->events()[1]->Annotations().Type, "kubernetes_events");
  EXPECT_EQ(out_->events()[1]->Annotations().Host, "node-1");
  EXPECT_EQ(out_->events()[1]->BaseFields()->Find("cluster")->String(), "test");
  ASSERT_TRUE((*db)->Close().ok());
}

TEST_F(KubeEventsTest, RecordsWithoutAReadableTimeGoOutAtTheReadTimeAndLeaveTheMark) {
  core::ManualClock clock(pipeline::fakes::At("2024-05-01T10:00:06Z"));
  api_.Put(EventAt("default", "e1", R"("2024-05-01T10:00:00Z")"));
  // eventTime, a MicroTime, comes before lastTimestamp; a time that does not parse is passed over.
  api_.Put(EventAt("default", "e2", "null", R"("2024-05-01T10:00:05.123456Z")"));
  api_.Put(EventAt("default", "e3", R"("yesterday")"));
  std::unique_ptr<Pipeline> pipeline = Start(nullptr, clock);
  ASSERT_TRUE(Eventually([&] { return out_->published() == 3; }));
  api_.Put(EventAt("default", "e4", R"("2024-05-01T10:00:07Z")"));
  const std::string no_object = R"({"type":"ADDED"})";
  api_.SendToWatches("[1,2]\n" + no_object + "\n");
  ASSERT_TRUE(Eventually([&] { return out_->published() == 6; }));
  Reconnect();
  api_.Put(EventAt("default", "e5", R"("2024-05-01T10:00:09Z")"));
  ASSERT_TRUE(Eventually([&] { return out_->published() == 8; }));
  ASSERT_TRUE(pipeline->Close().ok());

  // The unreadable records went out as they were read, and did not set the mark back to nothing: the replay
  // sends only e4 again (its time is the mark), not e1 to e3.
  std::vector<std::string> got = Summaries(*out_);
  EXPECT_THAT(got, ElementsAre("ADDED Event default/e1", "ADDED Event default/e2", "ADDED Event default/e3",
                               "ADDED Event default/e4", "[1,2]", FakeKubeApi::Summary(no_object),
                               "ADDED Event default/e4", "ADDED Event default/e5"));
  EXPECT_EQ(out_->TimeOf(0), pipeline::fakes::At("2024-05-01T10:00:00Z"));
  EXPECT_EQ(out_->TimeOf(1), pipeline::fakes::At("2024-05-01T10:00:05.123456Z"));
  EXPECT_EQ(out_->TimeOf(2), clock.Now());
  EXPECT_EQ(out_->messages()[5], no_object);
  EXPECT_EQ(out_->TimeOf(4), clock.Now());
  EXPECT_EQ(out_->events()[4]->Annotations().Output, "");
}

TEST_F(KubeEventsTest, NamespacesRouteTheirEvents) {
  namespaces_.Add(
      "shop",
      [](Definition& d) {
        d.Events.Index = "  shop-events \t";
        d.Events.Source = "shop-src";
        d.Events.Output = "splunk::other";
      },
      {{"namespace", "shop"}});
  namespaces_.Add("quiet", [](Definition& d) { d.Events.Disabled = true; });
  namespaces_.Add("drop", [](Definition& d) { d.Events.Output = "DevNull"; });
  // Only the event settings route events.
  namespaces_.Add("default", [](Definition& d) { d.Index = "namespace-wide"; }, {{"namespace", "default"}});
  // "missing" cannot be looked up: its events keep the section's routing.
  for (std::string ns : {"default", "drop", "missing", "quiet", "shop"}) {
    for (std::string name : {"a", "b"}) api_.Put(EventAt(ns, name, R"("2024-05-01T10:00:00Z")"));
  }

  std::unique_ptr<Pipeline> pipeline = Start(nullptr, core::SystemClock());
  ASSERT_TRUE(Eventually([&] { return other_->published() == 2; }));  // shop comes last in the replay
  api_.SendToWatches(R"({"type":"ADDED","object":{"kind":"Event","metadata":{"name":"cluster-wide"}}})" "\n");
  ASSERT_TRUE(Eventually([&] { return out_->published() == 5; }));
  ASSERT_TRUE(pipeline->Close().ok());

  EXPECT_THAT(Summaries(*out_), ElementsAre("ADDED Event default/a", "ADDED Event default/b", "ADDED Event missing/a",
                                            "ADDED Event missing/b", "ADDED Event cluster-wide"));
  EXPECT_THAT(Summaries(*other_), ElementsAre("ADDED Event shop/a", "ADDED Event shop/b"));
  EXPECT_EQ(namespaces_.lookups(), 5);  // one per namespace within the time to live

  const Event& in_default = *out_->events()[0];
  EXPECT_EQ(in_default.Annotations().Index, "");
  EXPECT_EQ(in_default.Annotations().Output, "splunk");
  EXPECT_EQ(in_default.Fields.Find("namespace")->String(), "default");
  const Event& unknown = *out_->events()[2];
  EXPECT_EQ(unknown.Annotations().Output, "");
  EXPECT_EQ(unknown.Fields.Find("namespace"), nullptr);
  EXPECT_EQ(out_->events()[4]->Fields.Find("namespace"), nullptr);
  const Event& in_shop = *other_->events()[0];
  EXPECT_EQ(in_shop.Annotations().Index, "shop-events");
  EXPECT_EQ(in_shop.Annotations().Source, "shop-src");
  EXPECT_EQ(in_shop.Annotations().Type, "kubernetes_events");
  EXPECT_EQ(in_shop.Annotations().Output, "splunk::other");
  EXPECT_EQ(in_shop.Fields.Find("namespace")->String(), "shop");
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube
