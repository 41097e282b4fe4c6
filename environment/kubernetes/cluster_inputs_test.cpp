// The events and watched-objects set-ups of the Kubernetes environment against a fake API server: what
// the sections turn on, and namespaces whose annotations route their events and objects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/database/db.h"
#include "core/metrics/metrics.h"
#include "environment/kubernetes/environment.h"
#include "pipeline/input/kube/client/http/client.h"
#include "pipeline/input/kube/events_mark.h"
#include "pipeline/output/factory.h"
#include "testing/pipeline_fakes.h"
#include "testing/fake_kube_api.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"

namespace fernwick::environment::kubernetes {
namespace {

using namespace std::chrono_literals;
using pipeline::fakes::Eventually;
using testing::FakeKubeApi;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fake = testing::kube;

// Starts the tests at Initialize: the constructor fills in by hand the client, host and base field
// that PreInitialize would otherwise provide, so no node object is needed.
class ClusterInputsTest : public ::testing::Test {
 protected:
  ClusterInputsTest() : api_(dir_.path()) {
    pipeline::input::kube::client::KubernetesAPIConfiguration conf;
    conf.Product = "kubernetes";
    conf.Prefix = "kubernetes_";
    conf.ListLimit = 100;
    conf.Timeout = 10s;
    // Address, token and CA file all come from the fake server, so the in-cluster environment
    // variables play no part.
    environment_.KubeClient = *pipeline::input::kube::client::http::NewKubernetesAPIClient(
        api_.url(), conf, api_.token_file(), api_.ca_file(), "agent", 0s);
    instance_.Type = "kubernetes";
    instance_.Annotations.Host = "worker-1";
    instance_.BaseFields.V["kubernetes_node_name"] = "worker-1";
    // The empty name is the default output, where events go that name no other. out_ is declared
    // last but is already set here, as all members are initialised before the constructor's body
    // runs.
    instance_.OutputFactory = pipeline::output::NewFactory({{"", out_}});
    configuration::Configuration_GeneralKubernetes k;
    // Long enough to outlast the test, so a namespace is not read a second time by the same
    // pipeline; the request count checked later depends on it.
    k.MetadataTTL = 1min;
    instance_.Configuration.GeneralKubernetes = k;
  }
  // The body runs before any member is destroyed, so the client closes while the fake server still
  // exists.
  ~ClusterInputsTest() override { (void)environment_.KubeClient->Close(); }

  static int64_t Counter(const std::string& name) { return core::metrics::GetCounter(name)->Get(); }

  // Has to stay above api_, which is constructed from its path: members are initialised in the
  // order of their declaration.
  testing::TempDir dir_;
  FakeKubeApi api_;
  Environment environment_;
  Instance instance_;
  std::shared_ptr<testing::RecordingOutput> out_ = testing::RecordingOutput::Acknowledging("splunk");
};

TEST_F(ClusterInputsTest, EventsAndWatchedObjectsFollowTheirSectionsAndNamespaces) {
  // Events take events-index and watched objects take index. The blanks are there to be trimmed: "
  // shop-events " has to arrive as "shop-events".
  api_.Put(fake::Namespace("shop", {{"fernwick.dev/events-index", " shop-events "}, {"fernwick.dev/index", "shop-objects"}}));
  api_.Put(fake::Namespace("muted", {{"fernwick.dev/events-disabled", "true"}}));
  api_.Put(fake::Event("muted", "m1", "Pod", "quiet", "Pulled", "pulled"));
  api_.Put(fake::Event("shop", "s1", "Pod", "web", "Pulled", "pulled"));
  api_.Put(fake::Workload("Deployment", "shop", "web"));
  api_.Put(R"({"apiVersion":"fernwick.dev/v1","kind":"Configuration","metadata":{"namespace":"shop","name":"logs"}})");

  std::filesystem::create_directory(dir_.Path("db"));
  // With a state database present, the events input gets a table in which to keep the time of the
  // last delivered event; the end of the test looks for it.
  instance_.DB = *core::database::OpenWithConfiguration(dir_.Path("db"), {});
  configuration::Configuration_InputKubernetesEvents events;
  events.Type = "kube:events";
  instance_.Configuration.InputKubernetesEvents = events;
  // Namespace, Source and Type stay unset. The source then has an empty part where the namespace
  // would be, "/kubernetes//apps/v1/deployment", and the type falls back to "kubernetes_objects".
  configuration::Configuration_InputKubernetesWatch deployments;
  deployments.ApiVersion = "apps/v1";
  deployments.Kind = "Deployment";
  // Becomes the watch request's timeout in seconds: 10 minutes give the timeoutSeconds=600 checked
  // below.
  deployments.Refresh = 10min;
  configuration::Configuration_InputKubernetesWatch settings;
  settings.ApiVersion = "fernwick.dev/v1";
  settings.Kind = "Configuration";
  // Limits the watch to one namespace, which then also shows in the source:
  // "/kubernetes/shop/fernwick.dev/v1/configuration".
  settings.Namespace = "shop";
  settings.Type = "fernwick:settings";
  configuration::Configuration_InputKubernetesWatch off = deployments;
  off.Disabled = true;
  instance_.Configuration.InputKubernetesWatch = {{"deployments", deployments}, {"settings", settings}, {"off", off}};

  ASSERT_TRUE(environment_.Initialize(instance_).ok());
  EXPECT_EQ(Counter("kubernetes_configuration_kube_events_enabled"), 1);
  // The metric takes the number of sections, disabled ones included, so three sections give 3
  // though only two are watched.
  EXPECT_EQ(Counter("kubernetes_configuration_kube_watch_enabled"), 3);
  // One event from shop, one Deployment and one Configuration. The event in muted is dropped by
  // that namespace's annotation and would make a fourth.
  ASSERT_TRUE(Eventually([&] { return out_->published() == 3; }));
  EXPECT_EQ(api_.WatchesOpened("deployments"), 1u);  // the disabled section watches nothing
  instance_.ShutdownAll();

  // The pipelines run independently, so their events arrive in no fixed order and are looked up by
  // source. Two events of one source would collapse into one entry and fail the size check. The
  // raw pointers rely on out_ keeping the events.
  std::map<std::string, const pipeline::Event*> by_source;
  for (const pipeline::EventPtr& e : out_->events()) by_source[e->Annotations().Source] = e.get();
  ASSERT_EQ(by_source.size(), 3u);
  const pipeline::Event& event = *by_source.at("/kubernetes");
  EXPECT_EQ(FakeKubeApi::Summary(std::string(event.Message.view())), "ADDED Event shop/s1");  // not muted/m1
  EXPECT_EQ(event.Annotations().Type, "kube:events");
  EXPECT_EQ(event.Annotations().Index, "shop-events");
  EXPECT_EQ(event.Annotations().Host, "worker-1");
  EXPECT_EQ(event.Fields.Find("kubernetes_namespace")->String(), "shop");
  EXPECT_EQ(event.BaseFields()->Find("kubernetes_node_name")->String(), "worker-1");
  const pipeline::Event& deployment = *by_source.at("/kubernetes//apps/v1/deployment");
  EXPECT_EQ(deployment.Annotations().Type, "kubernetes_objects");
  EXPECT_EQ(deployment.Annotations().Index, "shop-objects");
  const pipeline::Event& custom = *by_source.at("/kubernetes/shop/fernwick.dev/v1/configuration");
  EXPECT_EQ(custom.Annotations().Type, "fernwick:settings");
  EXPECT_EQ(FakeKubeApi::Summary(std::string(custom.Message.view())), "ADDED Configuration shop/logs");
  EXPECT_THAT(api_.RequestsTo("/apis/apps/v1/deployments")[0].query, HasSubstr("timeoutSeconds=600"));
  // Each pipeline read the namespace once within its time to live.
  EXPECT_EQ(api_.RequestsTo("/api/v1/namespaces/shop").size(), 3u);

  // The delivered event's time is kept for the next start.
  auto table = instance_.DB->GetTable(pipeline::input::kube::kEventsMarkTable);
  ASSERT_TRUE(table.ok());
  EXPECT_TRUE((*table)->Get(core::database::ByteValue(pipeline::input::kube::kEventsMarkKey)).has_value());
}

TEST_F(ClusterInputsTest, SectionsThatAreOffBuildNothingAndAWatchWithoutKindStopsStartUp) {
  struct Case {
    std::string what;
    std::function<void(configuration::Configuration&)> set;
  };
  // Three ways to have no events input. In the second, emplace() leaves Type empty, which
  // initKubernetesEvents treats like a disabled section.
  const Case off[] = {
      {"no sections", [](configuration::Configuration&) {}},
      {"events without a type", [](configuration::Configuration& c) { c.InputKubernetesEvents.emplace(); }},
      {"events disabled",
       [](configuration::Configuration& c) {
         configuration::Configuration_InputKubernetesEvents events;
         events.Type = "kube:events";
         events.Disabled = true;
         c.InputKubernetesEvents = events;
       }},
  };
  for (const Case& c : off) {
    // Stored anew for each case, so the 0 read below comes from this case's set-up and not from
    // the one before.
    core::metrics::GetCounter("kubernetes_configuration_kube_events_enabled")->Store(7);
    // Has neither an output factory nor a database, which is enough because no pipeline is built.
    // GeneralKubernetes is copied over since setupWatcher dereferences it once a factory is
    // registered.
    Instance instance;
    instance.Type = "kubernetes";
    instance.Configuration.GeneralKubernetes = instance_.Configuration.GeneralKubernetes;
    c.set(instance.Configuration);
    ASSERT_TRUE(environment_.Initialize(instance).ok()) << c.what;
    EXPECT_EQ(Counter("kubernetes_configuration_kube_events_enabled"), 0) << c.what;
    EXPECT_EQ(Counter("kubernetes_configuration_kube_watch_enabled"), 0) << c.what;
    instance.ShutdownAll();
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_EQ(api_.WatchesOpened(), 0u);

  // An API version alone does not name a resource. setupKubernetesWatch returns before it builds
  // an input, and Initialize hands the error on without a prefix, so the whole message can be
  // compared.
  configuration::Configuration_InputKubernetesWatch no_kind;
  no_kind.ApiVersion = "v1";
  instance_.Configuration.InputKubernetesWatch = {{"broken", no_kind}};
  EXPECT_EQ(environment_.Initialize(instance_).message(), "input.kubernetes_watch::broken does not set kind");
}

}  // namespace
}  // namespace fernwick::environment::kubernetes
