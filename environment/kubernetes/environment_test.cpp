/*
 * Tests how the Kubernetes environment makes its API client, takes the instance's identity from
 * the node object and runs the pod watcher, all against a fake API server. A test first puts its
 * objects into api_, then calls PreInitialize, which makes the client and copies the node's data
 * into instance_. Factories are registered between PreInitialize and Initialize, since Initialize
 * starts the watcher for the ones it finds. ShutdownAll then closes the watcher, and the journal
 * shows which handlers were made and closed, in order. Each test gets its own fixture, so what it
 * changes in instance_ or the variables does not reach the next.
 */
#include "environment/kubernetes/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/kubernetes/environment_testing.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "testing/pipeline_fakes.h"
#include "testing/call_log.h"
#include "testing/fake_kube_api.h"
#include "testing/temp_dir.h"

namespace fernwick::environment::kubernetes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using pipeline::fakes::Eventually;
using testing::FakeKubeApi;
namespace fake = testing::kube;

// A handler per pod; closing it is written down.
class PodFactory final : public pipeline::watcher::Factory {
 public:
  explicit PodFactory(testing::CallLog& journal) : journal_(journal) {}
  core::Result<std::unique_ptr<pipeline::watcher::Handler>> Create(const pipeline::watcher::ObjectPtr& object) override {
    // The cast is to a reference, so an object that is not a pod throws std::bad_cast instead of
    // giving null.
    const auto& pod = dynamic_cast<const pipeline::input::kube::client::PodInfo&>(*object);
    journal_.Add("create " + pod.Name);
    // The name is copied into the closer, which runs long after this call. The journal is reached
    // through this, so the factory has to outlive the handlers it made.
    return pipeline::watcher::HandlerFrom(pod.Name, {}, [this, name = pod.Name] { journal_.Add("close " + name); });
  }
  std::string_view Name() const override { return "pods"; }

 private:
  testing::CallLog& journal_;
};

TEST_F(KubernetesEnvironmentTest, TheClientNeedsItsSectionANodeNameAndTheInClusterAddress) {
  struct Case {
    std::string what;
    std::function<void(configuration::Configuration&, ScopedEnv&)> setup;
    std::string error;  // empty: a client is made
  };
  const Case cases[] = {
      {"no section", [](configuration::Configuration& c, ScopedEnv&) { c.GeneralKubernetes.reset(); },
       "empty kubernetes configuration"},
      {"no node name", [](configuration::Configuration&, ScopedEnv& e) { e.Unset("KUBERNETES_NODENAME"); },
       "kubernetes nodeName must be set using configuration file or environment variable KUBERNETES_NODENAME"},
      {"no host", [](configuration::Configuration&, ScopedEnv& e) { e.Set("KUBERNETES_SERVICE_HOST", ""); },
       "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
       "defined"},
      {"no port", [](configuration::Configuration&, ScopedEnv& e) { e.Unset("KUBERNETES_SERVICE_PORT"); },
       "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
       "defined"},
      {"no token file", [](configuration::Configuration& c, ScopedEnv&) { c.GeneralKubernetes->TokenPath += ".x"; },
       ".x"},
      {"node name from the environment", [](configuration::Configuration&, ScopedEnv&) {}, ""},
  };
  for (const Case& c : cases) {
    // Made anew in each round: its destructor puts the fixture's variables back before the next
    // case, also when an assertion leaves the test early.
    ScopedEnv env;
    // A copy, because CreateKubeClient writes the node name into the configuration it gets. The
    // fixture leaves NodeName unset, so the last case can have worker-1 only from the environment
    // variable.
    configuration::Configuration conf = instance_.Configuration;
    c.setup(conf, env);
    core::Result<KubeClientPtr> client = CreateKubeClient(conf, "test/1.0", "kubernetes");
    if (c.error.empty()) {
      ASSERT_TRUE(client.ok()) << c.what << ": " << client.error().message();
      EXPECT_EQ((*client)->GetConfiguration().NodeName, "worker-1");
      EXPECT_EQ(conf.GeneralKubernetes->NodeName, "worker-1") << "every later reader sees it";
    } else {
      ASSERT_FALSE(client.ok()) << c.what;
      // A substring is enough: the token file lies in a temporary directory, so only the .x ending
      // of its path is known beforehand.
      EXPECT_THAT(client.error().message(), HasSubstr(c.error)) << c.what;
    }
  }
}

TEST_F(KubernetesEnvironmentTest, TheNodeGivesTheInstanceItsIdentity) {
  api_.Put(R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"worker-1","uid":"uid-w1"},
    "status":{"nodeInfo":{"kernelVersion":"6.1.0","machineID":"m-1","kubeletVersion":"v1.28.4"},
      "allocatable":{"cpu":"3920m","memory":"4Ki","nvidia.com/gpu":"lots"},
      "capacity":{"hugepages-2Mi":"2Mi","cpu":"4"}}})");
  Environment environment;
  ::testing::internal::CaptureStderr();
  core::Error err = environment.PreInitialize(instance_);
  // Fetched before the assertion, which may leave the test: a capture left open would make the
  // next CaptureStderr fail.
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(warnings, HasSubstr("Failed to parse nvidia.com/gpu=lots for node."));

  EXPECT_EQ(instance_.Annotations.Host, "worker-1");
  EXPECT_EQ(instance_.RuntimeFolder, "/var/lib/kubelet/pods");
  EXPECT_EQ(Field(instance_.BaseFields, "kubernetes_node_name"), "worker-1");
  EXPECT_EQ(Field(instance_.BaseFields, "kubernetes_node_id"), "uid-w1");
  // The field is there, with an empty list, even for a node without labels. The check has to be
  // fatal because the next line dereferences the pointer.
  ASSERT_NE(instance_.BaseFields.Find("kubernetes_node_labels"), nullptr);
  EXPECT_THAT(*instance_.BaseFields.Find("kubernetes_node_labels")->texts(), IsEmpty());
  const pipeline::EventFields& host = *instance_.HostBaseFields;
  // Quantities become plain numbers: 3920m is 3920 / 1000 = 3.92, 4Ki is 4 * 1024 = 4096, and 2Mi
  // is 2097152, printed as 2.097152e+06. The value "lots" is no quantity, so it costs a warning
  // and its own field, not the start-up. Names are in lower case, as kernelVersion and
  // hugepages-2Mi show.
  const std::map<std::string, std::string> expected = {
      {"kubernetes_node_info_kernelversion", "6.1.0"},   {"kubernetes_node_info_machineid", "m-1"},
      {"node_status_allocatable_cpu", "3.92"},           {"node_status_allocatable_memory", "4096"},
      {"node_status_capacity_hugepages-2mi", "2.097152e+06"}, {"node_status_capacity_cpu", "4"},
      {"node_status_allocatable_nvidia.com/gpu", "<none>"}};
  for (const auto& [name, value] : expected) EXPECT_EQ(Field(host, name), value) << name;
  EXPECT_EQ(Tag("kubernetes_node_info_kernelversion"), "6.1.0");
  EXPECT_EQ(Tag("kubernetes_node_info_kubeletversion"), "v1.28.4");
  // The machine id is a host base field but no info tag.
  EXPECT_EQ(Tag("kubernetes_node_info_machineid"), "<none>");
}

TEST_F(KubernetesEnvironmentTest, AConfiguredHostNameStaysAndAMissingNodeFailsStartUp) {
  api_.Put(fake::Node("worker-1", {{"zone", "a"}}));
  instance_.Annotations.Host = "my-host";
  Environment environment;
  ASSERT_TRUE(environment.PreInitialize(instance_).ok());
  EXPECT_EQ(instance_.Annotations.Host, "my-host");
  // A label becomes one text of the form key=value, so zone with the value a is zone=a.
  EXPECT_THAT(*instance_.BaseFields.Find("kubernetes_node_labels")->texts(), ::testing::Contains("zone=a"));

  // The environment variable still says worker-1, so the failure also shows that a configured name
  // wins over it. The server has no worker-9.
  instance_.Configuration.GeneralKubernetes->NodeName = "worker-9";
  core::Error err = environment.PreInitialize(instance_);
  EXPECT_THAT(err.message(), HasSubstr("failed to get node info. Verify that nodename is set. "));
  instance_.Configuration.GeneralKubernetes.reset();
  EXPECT_EQ(environment.PreInitialize(instance_).message(),
            "failed to create new kubernetes client. empty kubernetes configuration");
}

TEST_F(KubernetesEnvironmentTest, InitializeStartsThePodWatcherForTheRegisteredFactories) {
  api_.Put(fake::Node("worker-1"));
  api_.Put(fake::Namespace("default"));
  api_.Put(fake::Pod({.name = "mine", .node = "worker-1", .containers = {{.id = "docker://m"}}}));
  // A pod of another node: the journal must never name it, which the exact list at the end proves.
  api_.Put(fake::Pod({.name = "theirs", .node = "worker-2", .containers = {{.id = "docker://t"}}}));
  // One valid value and two bad ones, the first without a slash and the second with nothing before
  // it. Bad values are warned about and passed over, and Initialize still succeeds.
  instance_.Configuration.GeneralKubernetes->Watch = {{"a", "apps/v1/Deployment"}, {"b", "Deployment"}, {"c", "/Deployment"}};
  configuration::Configuration_Prometheus off;
  // Switched off, yet the counter below expects 1: it goes by the sections present, not by the
  // enabled ones.
  off.Disabled = true;
  instance_.Configuration.InputPrometheus["off"] = off;
  // Declared before the environment, so that it is still there while the factory and its handlers
  // hold a reference to it.
  testing::CallLog journal;

  Environment environment;
  ASSERT_TRUE(environment.PreInitialize(instance_).ok());
  environment.RegisterFactory(std::make_shared<PodFactory>(journal));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(environment.Initialize(instance_).ok());
  // The pod may reach the factory after Initialize has returned, so the test waits for it.
  // Shutting down earlier could leave the journal empty.
  ASSERT_TRUE(Eventually([&] { return journal.Entries().size() == 1; }));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(warnings, HasSubstr("invalid watch value Deployment\n"));
  EXPECT_THAT(warnings, HasSubstr("invalid watch value /Deployment\n"));
  EXPECT_THAT(warnings, Not(HasSubstr("apps/v1/Deployment")));
  EXPECT_TRUE(api_.WaitWatches(1, "deployments"));
  // The static Prometheus set-up ran with the client: it counted the one section.
  EXPECT_EQ(core::metrics::GetCounter("kubernetes_configuration_prometheus_enabled")->Get(), 1);

  // Shutdown closes the watcher and with it every pod's handlers.
  instance_.ShutdownAll();
  EXPECT_THAT(journal.Entries(), ElementsAre("create mine", "close mine"));
}

TEST_F(KubernetesEnvironmentTest, WithoutFactoriesNoWatcherRunsAndAFactoryNameIsRegisteredOnce) {
  api_.Put(fake::Node("worker-1"));
  Environment environment;
  ASSERT_TRUE(environment.PreInitialize(instance_).ok());
  ASSERT_TRUE(environment.Initialize(instance_).ok());
  EXPECT_EQ(api_.WatchesOpened(), 0u);

  testing::CallLog journal;
  environment.RegisterFactory(std::make_shared<PodFactory>(journal));
  // The threadsafe style starts the test binary again for the child process; a plain fork would be
  // risky with the fake server's threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The name is what counts: this is another object, but its Name() is "pods" as well. The abort
  // happens in the child process, so the first registration stays as it is.
  EXPECT_DEATH(environment.RegisterFactory(std::make_shared<PodFactory>(journal)), "nil expected");
}

}  // namespace
}  // namespace fernwick::environment::kubernetes
