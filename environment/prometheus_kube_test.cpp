// Static Prometheus sections whose endpoints name a Kubernetes service and an endpoints object, resolved
// through the Kubernetes client against a fake API server, as the Kubernetes environment wires them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "environment/instance.h"
#include "pipeline/input/kube/client/http/client.h"
#include "pipeline/output/factory.h"
#include "testing/pipeline_fakes.h"
#include "testing/fake_kube_api.h"
#include "testing/http_server.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"

namespace fernwick::environment {
namespace {

using namespace std::chrono_literals;
using fernwick::testing::HttpAnswer;
using fernwick::testing::HttpServer;
namespace kube = fernwick::testing::kube;

// Both objects are stored in the "monitoring" namespace, the one the client is configured with,
// because the endpoint texts below give a bare name without a namespace. Each of the three servers
// answers with a metric of its own, so the name of an event tells which target produced it.
TEST(PrometheusThroughKubernetes, ServiceAndEndpointTargetsFollowTheCluster) {
  fernwick::testing::TempDir dir;
  fernwick::testing::FakeKubeApi api(dir.path());
  HttpServer service, first, second;
  service.Answer("/metrics", HttpAnswer::Text(200, "from_service 1\n"));
  first.Answer("/metrics", HttpAnswer::Text(200, "from_first 1\n"));
  second.Answer("/metrics", HttpAnswer::Text(200, "from_second 1\n"));
  // The service address is loopback and its port is that of a live server, so a URL built from
  // this object can really be scraped.
  api.Put(kube::Service("monitoring", "kube-state", "127.0.0.1", {{service.port(), "TCP"}}));
  api.Put(kube::Endpoints("monitoring", "exporters", {{{"127.0.0.1"}, {{first.port(), "TCP"}}}}));

  pipeline::input::kube::client::KubernetesAPIConfiguration conf;
  conf.Namespace = "monitoring";
  conf.ListLimit = 100;
  conf.Timeout = 10s;
  auto kube_client = pipeline::input::kube::client::http::NewKubernetesAPIClient(
      api.url(), conf, api.token_file(), api.ca_file(), "fernwick-test/1", 0s);
  ASSERT_TRUE(kube_client.ok()) << kube_client.error().message();

  std::ofstream(dir.Path("scrape-token")) << "s3cr3t";
  auto output = fernwick::testing::RecordingOutput::Acknowledging();
  Instance instance;
  instance.Type = "kubernetes";
  instance.OutputFactory = pipeline::output::NewFactory({{"", output}});
  configuration::Configuration_Prometheus by_service;
  by_service.Endpoint = "service-http://kube-state/metrics";
  by_service.TokenPath = dir.Path("scrape-token");
  by_service.Interval = 1s;
  configuration::Configuration_Prometheus by_endpoints;
  by_endpoints.Endpoint = "endpoint-http://exporters/metrics";
  by_endpoints.Host = "node-1";
  by_endpoints.Interval = 1s;
  instance.Configuration.InputPrometheus = {{"service", by_service}, {"endpoints", by_endpoints}};
  ASSERT_TRUE(instance.InitPrometheusCollection(*kube_client).ok());
  // A second request to the first server shows that the endpoints section is past its first tick.
  // The address added below can then be found only by resolving the object again on a later tick.
  ASSERT_TRUE(pipeline::fakes::Eventually([&] { return service.request_count() >= 1 && first.request_count() >= 2; }));

  // An address joins the endpoints object: the next tick scrapes it too.
  api.Put(kube::Endpoints("monitoring", "exporters",
                          {{{"127.0.0.1"}, {{first.port(), "TCP"}, {second.port(), "TCP"}}}}));
  ASSERT_TRUE(pipeline::fakes::Eventually([&] { return second.request_count() >= 1; }));
  // The watchers resolve their targets through the client, so they are closed before it. The
  // events are read after this point, when no watcher is left to add to them.
  instance.ShutdownAll();
  ASSERT_TRUE((*kube_client)->Close().ok());

  // The map borrows pointers from the events that the output keeps. Repeated scrapes give several
  // events of one name and the last one wins.
  std::map<std::string, const pipeline::Event*> by_name;
  for (const pipeline::EventPtr& e : output->events()) by_name[e->Fields.Find("metric_name")->String()] = e.get();
  ASSERT_EQ(by_name.size(), 3u);
  // The source stays the endpoint text as written, not the address it was resolved to.
  EXPECT_EQ(by_name["from_service"]->Annotations().Source, "service-http://kube-state/metrics");
  EXPECT_EQ(by_name["from_service"]->Annotations().Host, "");
  // The endpoints section sets its host to "node-1", yet each event carries the address and port
  // of its target, which keeps the two targets apart.
  EXPECT_EQ(by_name["from_first"]->Annotations().Host, "127.0.0.1:" + std::to_string(first.port()));
  EXPECT_EQ(by_name["from_second"]->Annotations().Host, "127.0.0.1:" + std::to_string(second.port()));
  // The bearer token of a section does not travel over plain http to an address found in the cluster.
  for (const auto& r : service.requests()) EXPECT_EQ(r.headers.Get("Authorization"), "") << r.target;
}

}  // namespace
}  // namespace fernwick::environment
