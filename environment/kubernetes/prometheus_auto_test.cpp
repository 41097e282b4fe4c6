// The pods' own Prometheus endpoints through the Kubernetes environment: pods of a fake API server whose
// annotations name an endpoint, scraped by the pod watcher's factory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "environment/kubernetes/environment.h"
#include "pipeline/input/kube/client/http/client.h"
#include "pipeline/output/factory.h"
#include "testing/pipeline_fakes.h"
#include "testing/fake_kube_api.h"
#include "testing/http_server.h"
#include "testing/node_exporter.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"

namespace fernwick::environment::kubernetes {
namespace {

using namespace std::chrono_literals;
using pipeline::fakes::Eventually;
using ::testing::Contains;
using testing::FakeKubeApi;
namespace fake = testing::kube;

// Puts a ready client into the environment and leaves PreInitialize out. What that step would
// otherwise settle, such as the node name in the configuration, is therefore set by hand, once for
// the client and once for the section.
class PrometheusAutoTest : public ::testing::Test {
 protected:
  PrometheusAutoTest() : api_(dir_.path()) {
    pipeline::input::kube::client::KubernetesAPIConfiguration conf;
    conf.NodeName = "worker-1";
    conf.Product = "kubernetes";
    conf.Prefix = "kubernetes_";
    conf.ListLimit = 100;
    conf.Timeout = 10s;
    environment_.KubeClient = *pipeline::input::kube::client::http::NewKubernetesAPIClient(
        api_.url(), conf, api_.token_file(), api_.ca_file(), "agent", 60s);
    instance_.Type = "kubernetes";
    // The empty name is the entry for a section that names no output, as the one below does, so
    // its events end up in out_.
    instance_.OutputFactory = pipeline::output::NewFactory({{"", out_}});
    configuration::Configuration_General general;
    general.FieldsPrefix = "kubernetes_";
    instance_.Configuration.General = general;
    configuration::Configuration_GeneralKubernetes k;
    k.NodeName = "worker-1";
    k.Timeout = 20s;
    instance_.Configuration.GeneralKubernetes = k;
    configuration::Configuration_PrometheusAuto section;
    section.Type = "prometheus";
    section.Index = "metrics";
    section.Interval = 60s;
    section.Timeout = 10s;
    instance_.Configuration.InputPrometheusAuto = section;
    api_.Put(fake::Node("worker-1", {{"zone", "a"}}));
    api_.Put(fake::Namespace("monitoring"));
  }
  // The fixture made the client, so it closes it too, after the test has shut its watcher down. An
  // error is of no interest at this point.
  ~PrometheusAutoTest() override { (void)environment_.KubeClient->Close(); }

  static int64_t Enabled() {
    return core::metrics::GetCounter("kubernetes_configuration_prometheus_auto_enabled")->Get();
  }

  // The annotations by which a pod announces its endpoint. The interval of 1s is much shorter than
  // the section's 60s, so a second scrape need not take a minute.
  static std::map<std::string, std::string> Scrape(int port) {
    return {{"fernwick.dev/prometheus.node-port", std::to_string(port)},
            {"fernwick.dev/prometheus.node-path", "/metrics"},
            {"fernwick.dev/prometheus.node-interval", "1s"}};
  }

  // An event's own field, else its base field.
  static const pipeline::FieldValue* Find(const pipeline::Event& e, const std::string& name) {
    const pipeline::FieldValue* v = e.Fields.Find(name);
    // Gives v back when the event has the field itself, or when there are no base fields to ask;
    // in the second case it may be null.
    return v != nullptr || e.BaseFields() == nullptr ? v : e.BaseFields()->Find(name);
  }
  static std::string Field(const pipeline::Event& e, const std::string& name) {
    const pipeline::FieldValue* v = Find(e, name);
    return v == nullptr || v->text() == nullptr ? "<none>" : *v->text();
  }

  testing::TempDir dir_;
  FakeKubeApi api_;
  Environment environment_;
  Instance instance_;
  std::shared_ptr<testing::RecordingOutput> out_ = testing::RecordingOutput::Acknowledging("splunk");
};

TEST_F(PrometheusAutoTest, AHostNetworkPodsNodeExporterIsScrapedEndToEnd) {
  // With the default collectors off and loadavg on, the page stays small and still has node_load1,
  // which is looked up below.
  testing::NodeExporter exporter(dir_.path(), {"--collector.disable-defaults", "--collector.loadavg"});
  ASSERT_TRUE(exporter.ok()) << exporter.error();
  // The pod is on the host's network, as the set-up asks for when the instance is no add-on. Its
  // address is the loopback one, so the scrape reaches the exporter started above.
  api_.Put(fake::Pod({.namespace_ = "monitoring",
                      .name = "node-exporter",
                      .uid = "uid-exporter",
                      .node = "worker-1",
                      .pod_ip = "127.0.0.1",
                      .host_network = true,
                      .annotations = Scrape(exporter.port()),
                      .containers = {{.id = "docker://exporter"}}}));

  ASSERT_TRUE(environment_.Initialize(instance_).ok());
  EXPECT_EQ(Enabled(), 1);
  ASSERT_TRUE(environment_.WatcherFactories.count("prometheus_auto"));
  // Two scrapes: counters then carry their increase.
  ASSERT_TRUE(Eventually(
      [&] {
        // The mark " d=" stands before an increase, which takes an earlier value to compare with.
        // The first message that has it therefore proves a second scrape.
        for (const std::string& m : out_->messages_from("/kubernetes/uid-exporter")) {
          if (m.find(" d=") != std::string::npos) return true;
        }
        return false;
      },
      120s));
  // Stopped before the events are read, so that no scrape adds to them during the loop.
  instance_.ShutdownAll();

  std::vector<const pipeline::Event*> load;
  // The list holds bare pointers; the events stay alive because out_ keeps them.
  for (const pipeline::EventPtr& e : out_->events()) {
    if (Field(*e, "metric_name") == "node_load1") load.push_back(e.get());
  }
  ASSERT_FALSE(load.empty());
  const pipeline::Event& e = *load.front();
  EXPECT_EQ(e.Annotations().Source, "/kubernetes/uid-exporter");
  EXPECT_EQ(e.Annotations().Host, "worker-1");
  EXPECT_EQ(e.Annotations().Type, "prometheus");
  EXPECT_EQ(e.Annotations().Index, "metrics");
  EXPECT_EQ(Field(e, "metric_type"), "gauge");
  EXPECT_EQ(Field(e, "kubernetes_node_name"), "worker-1");
  // The label comes from the node object, not from the pod: the fixture gave worker-1 the label
  // zone=a.
  EXPECT_THAT(*Find(e, "kubernetes_node_labels")->texts(), Contains("zone=a"));
  EXPECT_EQ(Field(e, "kubernetes_pod_name"), "node-exporter");
  EXPECT_EQ(Field(e, "kubernetes_namespace"), "monitoring");
}

TEST_F(PrometheusAutoTest, AnAddOnScrapesThePodNetworkAndAnOffSectionRegistersNothing) {
  // One metric is enough here, as the test asks only whether the pod is scraped and under which
  // host.
  testing::HttpServer endpoint;
  endpoint.Answer("/metrics", testing::HttpAnswer::Text(200, "up 1\n"));
  // The pod differs from the first test's in two ways: it is not on the host's network, and it
  // runs on worker-2 while the instance is on worker-1.
  api_.Put(fake::Pod({.namespace_ = "monitoring",
                      .name = "app",
                      .uid = "uid-app",
                      .node = "worker-2",
                      .pod_ip = "127.0.0.1",
                      .annotations = Scrape(endpoint.port()),
                      .containers = {{.id = "docker://app"}}}));
  // This makes the set-up pass hostNetwork as false. It has to be set before Initialize, which
  // reads it once while making the factory.
  instance_.Configuration.General->Addon = true;
  ASSERT_TRUE(environment_.Initialize(instance_).ok());
  ASSERT_TRUE(Eventually([&] { return !out_->messages_from("/kubernetes/uid-app").empty(); }));
  instance_.ShutdownAll();
  // The wait above has seen a message, so there is a first event. Its host is the pod's node, not
  // the node of the instance.
  EXPECT_EQ(out_->events().front()->Annotations().Host, "worker-2");

  // A new environment, because the first one has already registered its factory and could not show
  // an empty list. It shares the client, which the fixture closes once at the end.
  Environment off;
  off.KubeClient = environment_.KubeClient;
  instance_.Configuration.InputPrometheusAuto->Disabled = true;
  ASSERT_TRUE(off.Initialize(instance_).ok());
  // The first half of the test left a 1 here, so the 0 must have been written by the disabled
  // path.
  EXPECT_EQ(Enabled(), 0);
  EXPECT_TRUE(off.WatcherFactories.empty());
}

}  // namespace
}  // namespace fernwick::environment::kubernetes
