// The fixture of the Kubernetes environment's tests: a fake API server with its CA and token, reached as the
// in-cluster address through the environment variables, and an instance of type kubernetes on node
// worker-1 whose [general.kubernetes] points at it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "environment/instance.h"
#include "testing/fake_kube_api.h"
#include "testing/temp_dir.h"

namespace fernwick::environment::kubernetes {

// Sets environment variables for one test and gives the old values back after it.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    Remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    Remember(name);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void Remember(const char* name) {
    if (saved_.count(name)) return;
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class KubernetesEnvironmentTest : public ::testing::Test {
 protected:
  KubernetesEnvironmentTest() : api_(dir_.path()) {
    env_.Set("KUBERNETES_SERVICE_HOST", "127.0.0.1");
    env_.Set("KUBERNETES_SERVICE_PORT", std::to_string(api_.server().port()));
    env_.Set("KUBERNETES_NODENAME", "worker-1");
    instance_.Type = "kubernetes";
    configuration::Configuration_General general;
    general.Environment = "kubernetes";
    general.FieldsPrefix = "kubernetes_";
    instance_.Configuration.General = general;
    configuration::Configuration_GeneralKubernetes k;
    k.TokenPath = api_.token_file();
    k.CertPath = api_.ca_file();
    k.Timeout = std::chrono::seconds(20);
    k.VolumesRootDir = "/var/lib/kubelet/pods";
    instance_.Configuration.GeneralKubernetes = k;
  }

  std::string Field(const pipeline::EventFields& fields, const std::string& name) const {
    const pipeline::FieldValue* v = fields.Find(name);
    return v == nullptr ? "<none>" : v->String();
  }
  std::string Tag(const std::string& name) const {
    auto tags = instance_.InfoTagsSnapshot();
    auto it = tags.find(name);
    return it == tags.end() ? "<none>" : it->second.String();
  }

  fernwick::testing::TempDir dir_;
  fernwick::testing::FakeKubeApi api_;
  ScopedEnv env_;
  Instance instance_;
};

}  // namespace fernwick::environment::kubernetes
