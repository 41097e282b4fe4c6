// For the tests of the cluster-wide inputs: a fake API server with a client for it, namespaces whose
// settings and fields the test gives, and the watch records an output received in short.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/input/kube/client/http/client.h"
#include "pipeline/input/kube/namespaces.h"
#include "testing/fake_kube_api.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::kube {

class TestNamespace final : public NamespaceView {
 public:
  TestNamespace(Definition settings, EventFields::Map fields)
      : settings_(std::move(settings)), fields_(std::move(fields)) {}
  const Definition& GetConfiguration() const override { return settings_; }
  const EventFields& Fields() const override { return fields_; }

 private:
  Definition settings_;
  EventFields fields_;
};

// Names it does not hold fail as the API server's 404 would.
class TestNamespaces {
 public:
  // `set` writes the namespace's settings.
  void Add(const std::string& name, const std::function<void(Definition&)>& set = nullptr,
           EventFields::Map fields = {}) {
    Definition settings;
    if (set) set(settings);
    namespaces_[name] = std::make_shared<TestNamespace>(std::move(settings), std::move(fields));
  }
  // Set up before the lookup is used; the lookup holds the namespaces by reference.
  NamespaceLookup Lookup() {
    return [this](const std::string& name) -> core::Result<std::shared_ptr<const NamespaceView>> {
      lookups_++;
      auto it = namespaces_.find(name);
      if (it == namespaces_.end()) return core::Errorf(core::ErrorKind::kNotFound, "namespaces \"{}\" not found", name);
      return std::shared_ptr<const NamespaceView>(it->second);
    };
  }
  int lookups() const { return lookups_.load(); }

 private:
  std::map<std::string, std::shared_ptr<const NamespaceView>> namespaces_;
  std::atomic<int> lookups_{0};
};

class ClusterTest : public ::testing::Test {
 protected:
  ClusterTest() : api_(dir_.path()) {
    client::KubernetesAPIConfiguration conf;
    conf.Product = "kubernetes";
    conf.ListLimit = 100;
    conf.Timeout = std::chrono::seconds(10);
    client_ = *client::http::NewKubernetesAPIClient(api_.url(), conf, api_.token_file(), api_.ca_file(), "agent",
                                                    core::Duration::zero());
  }
  ~ClusterTest() override { (void)client_->Close(); }

  // "ADDED Event default/e1" for every record the output received.
  static std::vector<std::string> Summaries(const fernwick::testing::RecordingOutput& output) {
    std::vector<std::string> out;
    for (const std::string& m : output.messages()) out.push_back(fernwick::testing::FakeKubeApi::Summary(m));
    return out;
  }

  fernwick::testing::TempDir dir_;
  fernwick::testing::FakeKubeApi api_;
  std::shared_ptr<client::Client> client_;
  TestNamespaces namespaces_;
};

}  // namespace fernwick::pipeline::input::kube
