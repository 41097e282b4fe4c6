/*
 * Runs the watched-objects input in real pipelines against a fake API server and checks what
 * reaches two recording outputs. The fixture builds inputs that share one set of settings and
 * starts them over an output factory where the empty name leads to out_ and "splunk::audit" to
 * audit_. A pipeline test puts, changes or deletes objects in api_, waits for the published
 * counts, closes its pipelines and then compares the records in order. The query function is
 * tested by itself, without a server.
 */
#include "pipeline/input/kube/watch_objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/input/kube/cluster_testing.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/multi/multi.h"
#include "pipeline/pipeline_builder.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::kube {
namespace {

using namespace std::chrono_literals;
using fernwick::testing::FakeKubeApi;
using fernwick::testing::RecordingOutput;
using pipeline::fakes::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fixtures = fernwick::testing::kube;

// A custom resource of the configuration kind, as a user writes one.
std::string Configuration(const std::string& namespace_, const std::string& name) {
  // The two arguments go into the JSON text unescaped, so they must hold no quote or backslash.
  // The index in spec is plain payload: it has to arrive in the message and must not steer the
  // routing.
  return R"({"apiVersion":"fernwick.dev/v1","kind":"Configuration","metadata":{"namespace":")" + namespace_ +
         R"(","name":")" + name + R"("},"spec":{"index":"apps"}})";
}

class KubeWatchObjectsTest : public ClusterTest {
 protected:
  // Source, type, index and output stay empty, so what the tests see in the annotations comes from
  // the defaults or from a namespace. The result is dereferenced unchecked because the function is
  // declared never to fail.
  std::shared_ptr<Input> NewInput(const std::string& api_version, const std::string& kind,
                                  const std::string& namespace_, core::Duration refresh) {
    EventFields base;
    base.V["cluster"] = "test";
    return *NewKubeWatchObjectsInput("", "", "", "node-1", "", base, client_, namespaces_.Lookup(), 1min,
                                     "kubernetes", "", api_version, kind, namespace_, refresh);
  }

  std::unique_ptr<Pipeline> Start(std::shared_ptr<Input> input) {
    // The multi output lets one pipeline reach both recorders: an event annotated "splunk::audit"
    // ends in audit_, one without an output in out_.
    auto pipeline = NewPipelineBuilder("kube-watch-test")
                        .SetOutput(output::multi::New("", factory_))
                        .SetInput(std::move(input))
                        .Build();
    // EXPECT, not ASSERT, since a fatal assertion cannot stand in a function that returns a value;
    // a failed build is recorded here and the caller gets nullptr.
    EXPECT_TRUE(pipeline.ok()) << pipeline.error().message();
    return pipeline.ok() ? std::move(*pipeline) : nullptr;
  }

  std::shared_ptr<RecordingOutput> out_ = RecordingOutput::Acknowledging("splunk");
  std::shared_ptr<RecordingOutput> audit_ = RecordingOutput::Acknowledging("splunk::audit");
  std::shared_ptr<output::Factory> factory_ = output::NewFactory({{"", out_}, {"splunk::audit", audit_}});
};

TEST_F(KubeWatchObjectsTest, DeploymentsOfAllNamespacesComeAgainWithEveryRefresh) {
  api_.Put(fixtures::Workload("Deployment", "shop", "web"));
  api_.Put(fixtures::Workload("Deployment", "ops", "agent"));
  std::shared_ptr<Input> input = NewInput("apps/v1", "Deployment", "", 90s);
  // The name ends in the watched namespace, so watching all of them leaves a bare underscore at
  // the end.
  EXPECT_EQ(input->Name(), "kubernetes_watch_apps/v1_deployment_");
  std::unique_ptr<Pipeline> pipeline = Start(input);
  // Both objects must have come through before the change below. Otherwise the first watch could
  // replay the changed object as ADDED, and the third record would not come.
  ASSERT_TRUE(Eventually([&] { return out_->published() == 2; }));
  api_.Put(fixtures::Workload("Deployment", "shop", "web", {}, {{"changed", "yes"}}));
  ASSERT_TRUE(Eventually([&] { return out_->published() == 3; }));
  api_.EndWatches();  // the refresh: the server ends the watch and the next one replays every object
  // Two replayed, one changed and two replayed again make five.
  ASSERT_TRUE(Eventually([&] { return out_->published() == 5; }));
  ASSERT_TRUE(pipeline->Close().ok());

  // Replays come with ops before shop although web was put first. After the refresh web is ADDED
  // once more, not MODIFIED, because a new watch starts from nothing.
  EXPECT_THAT(Summaries(*out_), ElementsAre("ADDED Deployment ops/agent", "ADDED Deployment shop/web",
                                            "MODIFIED Deployment shop/web", "ADDED Deployment ops/agent",
                                            "ADDED Deployment shop/web"));
  const Event& first = *out_->events()[0];
  // The place of the namespace is empty although this object lives in ops: the source is built
  // from the namespace the input watches, not from the object's.
  EXPECT_EQ(first.Annotations().Source, "/kubernetes//apps/v1/deployment");
  EXPECT_EQ(first.Annotations().Type, "kubernetes_objects");
  EXPECT_EQ(first.Annotations().Host, "node-1");
  EXPECT_EQ(first.BaseFields()->Find("cluster")->String(), "test");
  EXPECT_EQ(FakeKubeApi::At(out_->messages()[2], "/object/metadata/annotations/changed"), "yes");
  std::vector<fernwick::testing::HttpRequest> watches = api_.RequestsTo("/apis/apps/v1/deployments");
  ASSERT_EQ(watches.size(), 2u);
  for (const auto& w : watches) EXPECT_THAT(w.query, HasSubstr("timeoutSeconds=90"));
}

TEST(KubeWatchObjectsQuery, RefreshIsTheWatchLifetimeInWholeSeconds) {
  EXPECT_EQ(WatchObjectsQuery(90s), (client::Query{{"timeoutSeconds", {"90"}}}));
  // A fraction is cut off, not rounded: 1500 ms becomes 1.
  EXPECT_EQ(WatchObjectsQuery(1500ms), (client::Query{{"timeoutSeconds", {"1"}}}));
  // The duration is compared with zero before it is cut to seconds, so half a second still sends
  // the parameter, with the value 0.
  EXPECT_EQ(WatchObjectsQuery(500ms), (client::Query{{"timeoutSeconds", {"0"}}}));
  EXPECT_EQ(WatchObjectsQuery(0s), client::Query{});
  EXPECT_EQ(WatchObjectsQuery(-5s), client::Query{});
}

TEST_F(KubeWatchObjectsTest, CustomResourcesOfOneNamespaceTakeThatNamespacesOwnSettings) {
  // Events.Index has a value of its own so that taking the wrong one of the two indexes shows in
  // the check below. The last argument gives the fields that the namespace adds to its events.
  namespaces_.Add(
      "shop",
      [](Definition& d) {
        d.Index = "shop-objects";
        d.Output = "splunk::audit";
        d.Events.Index = "not-for-objects";
      },
      {{"namespace", "shop"}});
  // Two ways to send nothing: the namespace is disabled, or its output is the discarding one,
  // written here in capitals to cover the letter case.
  namespaces_.Add("quiet", [](Definition& d) { d.Disabled = true; });
  namespaces_.Add("drop", [](Definition& d) { d.Output = "DEVNULL"; });
  for (std::string ns : {"drop", "quiet", "shop", "unknown"}) api_.Put(Configuration(ns, "settings"));

  // One section per namespace watched: the objects of other namespaces are not asked for.
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  for (std::string ns : {"drop", "quiet", "shop", "unknown"}) {
    // The mixed-case API version must be lower-cased on its way to the request path and the
    // source, where the checks below expect fernwick.dev/v1.
    pipelines.push_back(Start(NewInput("Fernwick.dev/V1", "Configuration", ns, 0s)));
  }
  // All four watches must be open before the deletions, since a watch opened after them would have
  // no object left to replay and its ADDED record would be missing.
  ASSERT_TRUE(Eventually([&] { return api_.OpenWatches("configurations") == 4; }));
  // Each pipeline has handled its replay once a later change has come through it.
  for (std::string ns : {"drop", "quiet", "shop", "unknown"}) api_.Delete("fernwick.dev/v1", "Configuration", ns, "settings");
  // Two records each, ADDED and DELETED, for shop and unknown. The other two namespaces add to
  // neither count.
  ASSERT_TRUE(Eventually([&] { return audit_->published() == 2 && out_->published() == 2; }));
  for (auto& p : pipelines) ASSERT_TRUE(p->Close().ok());

  EXPECT_THAT(Summaries(*audit_), ElementsAre("ADDED Configuration shop/settings", "DELETED Configuration shop/settings"));
  EXPECT_THAT(Summaries(*out_), ElementsAre("ADDED Configuration unknown/settings",
                                            "DELETED Configuration unknown/settings"));
  const Event& in_shop = *audit_->events()[0];
  EXPECT_EQ(in_shop.Annotations().Index, "shop-objects");
  EXPECT_EQ(in_shop.Annotations().Output, "splunk::audit");
  EXPECT_EQ(in_shop.Annotations().Source, "/kubernetes/shop/fernwick.dev/v1/configuration");
  EXPECT_EQ(in_shop.Fields.Find("namespace")->String(), "shop");
  EXPECT_EQ(FakeKubeApi::At(audit_->messages()[0], "/object/spec/index"), "apps");
  const Event& unknown = *out_->events()[0];
  EXPECT_EQ(unknown.Annotations().Index, "");
  EXPECT_EQ(unknown.Annotations().Output, "");
  EXPECT_EQ(unknown.Fields.Find("namespace"), nullptr);
  for (const auto& r : api_.RequestsTo("/apis/fernwick.dev/v1/")) {
    EXPECT_THAT(r.path, HasSubstr("/namespaces/"));
    EXPECT_THAT(r.query, HasSubstr("timeoutSeconds="));  // the client's own lifetime
  }
}

TEST_F(KubeWatchObjectsTest, ClusterScopedObjectsKeepTheSectionsRouting) {
  api_.Put(fixtures::Node("node-1"));
  std::unique_ptr<Pipeline> pipeline = Start(NewInput("v1", "Node", "", 0s));
  ASSERT_TRUE(Eventually([&] { return out_->published() == 1; }));
  ASSERT_TRUE(pipeline->Close().ok());
  // A node has no namespace in its metadata, so no settings are asked for, not even under an empty
  // name.
  EXPECT_EQ(namespaces_.lookups(), 0);
  EXPECT_EQ(out_->events()[0]->Annotations().Source, "/kubernetes//v1/node");
  EXPECT_THAT(Summaries(*out_), ElementsAre("ADDED Node node-1"));
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube
