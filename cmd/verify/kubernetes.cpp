// The Kubernetes section: the API server answers for this node, the cgroup tree shows pods and containers,
// the volumes root holds pod volumes, and the node runs a container runtime the collector reads.
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/verify/cgroups.h"
#include "cmd/verify/report.h"
#include "core/filepath/filepath.h"
#include "core/filepath/glob.h"
#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/input/kube/client/http/client.h"

namespace fernwick::cmd::verify {
namespace {

// Makes an unset variable look like an empty one, so callers need a single empty() test. Building
// a std::string from the null pointer that getenv returns would be undefined behaviour.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

// Writes nothing and returns an empty text when the section is missing or the environment is
// neither kubernetes nor openshift. run() passes the result on to the Docker and CRI-O checks.
std::string verifyReport::verifyKubernetesConfiguration() {
  if (!conf_.GeneralKubernetes) return "";
  if (general_.Environment != "kubernetes" && general_.Environment != "openshift") return "";
  section("Kubernetes configuration");
  const std::string runtime = core::AsciiLower(verifyKubernetesAPI());
  verifyKubernetesPodCgroups();
  verifyKubernetesContainerCgroups();
  verifyKubernetesVolumeRootDir();
  if (runtime.starts_with("cri-o")) {
    ok("runtime");
    detail("cri-o");
  } else if (runtime.starts_with("docker")) {
    ok("runtime");
    detail("docker");
  } else {
    // Also reached with an empty runtime. A failed API check therefore gives two failures, one for
    // "api" and one for "runtime".
    failed("runtime");
    detail("unsupported runtime " + runtime);
  }
  return runtime;
}

// Asks the API server for this node and returns its container runtime as the server spells it.
// Each early return has already written its "api" failure, so the caller adds none for it.
std::string verifyReport::verifyKubernetesAPI() {
  const configuration::Configuration_GeneralKubernetes& k = *conf_.GeneralKubernetes;
  const std::string host = Getenv("KUBERNETES_SERVICE_HOST");
  const std::string port = Getenv("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    failed("api");
    detail("cannot get Kubernetes API url from environment variables KUBERNETES_SERVICE_HOST and "
           "KUBERNETES_SERVICE_PORT");
    return "";
  }
  // A name in the configuration wins over KUBERNETES_NODENAME. One of them is required, because
  // the request is for a single node.
  std::string node = k.NodeName.empty() ? Getenv("KUBERNETES_NODENAME") : k.NodeName;
  if (node.empty()) {
    failed("api");
    detail("node name is empty");
    return "";
  }
  const std::string base = host.find(':') != std::string::npos ? fmt::format("https://[{}]:{}", host, port)
                                                                 : fmt::format("https://{}:{}", host, port);
  pipeline::input::kube::client::KubernetesAPIConfiguration api;
  api.NodeName = std::move(node);
  api.Product = general_.Environment;
  api.Prefix = general_.FieldsPrefix;
  api.ListLimit = 100;
  api.Timeout = k.Timeout;
  core::Result<std::shared_ptr<pipeline::input::kube::client::Client>> client =
      pipeline::input::kube::client::http::NewKubernetesAPIClient(base, std::move(api), k.TokenPath, k.CertPath,
                                                                  settings_.userAgent, k.MetadataTTL);
  if (!client.ok()) {
    failed("api");
    detail(fmt::format("failed to create kube api client (err = {})", client.error()));
    return "";
  }
  core::Result<pipeline::input::kube::client::NodeInfo> info = (*client)->Nodes()->GetNode();
  // Closing comes before the answer is examined, so that the failing path closes the client too.
  // An error here is only logged, as it says nothing about whether the API answered.
  if (core::Error err = (*client)->Close(); !err.ok()) core::log::Debug().Printf("failed to close client. {}", err);
  if (!info.ok()) {
    failed("api");
    detail(fmt::format("failed to connect (err = {})", info.error()));
    return "";
  }
  ok("api");
  // A node that does not state its runtime still passes "api". The empty text returned then fails
  // the "runtime" check instead.
  auto runtime = info->Status.NodeInfo.find("containerRuntimeVersion");
  return runtime != info->Status.NodeInfo.end() ? runtime->second : "";
}

void verifyReport::verifyKubernetesPodCgroups() {
  verifyKubernetesCgroups("pod cgroup", "pods", conf_.GeneralKubernetes->PodsCgroupFilter, false);
}

void verifyReport::verifyKubernetesContainerCgroups() {
  verifyKubernetesCgroups("container cgroup", "containers", conf_.GeneralKubernetes->ContainersCgroupFilter,
                          true);
}

// Shared by the pod and container checks. `check` names the result line, `unit` labels the count,
// and `logMatches` is set only for containers.
void verifyReport::verifyKubernetesCgroups(std::string_view check, std::string_view unit,
                                           const std::optional<core::Regexp>& filter, bool logMatches) {
  const auto& stats = conf_.InputSystem;
  // Runs only when the cgroup statistics are explicitly switched on: an unset DisabledCgroup
  // counts as disabled. In that case the report gets no line at all.
  if (!stats || !stats->DisabledCgroup || *stats->DisabledCgroup) return;
  const std::string root = core::filepath::Join(stats->PathCgroups, "cpu");
  core::Result<std::vector<DirEntry>> entries = ReadDir(root);
  if (!entries.ok()) {
    failed(check);
    detail(fmt::format("failed to read {} (error = {})", root, entries.error()));
    return;
  }
  // Without a filter nothing is recognised as a pod or a container, as the daemon would recognise nothing.
  const core::Regexp none;
  const int count = CountCgroups(root, *entries, filter ? *filter : none, [&](const std::string& path) {
    if (logMatches) core::log::Debug().Printf("match = {}", path);
  });
  // One match is enough, since the check shows that the filter recognises something and not that
  // it finds everything.
  if (count > 0) {
    ok(check);
    detail(fmt::format("{} = {}", unit, count));
    return;
  }
  failed(check);
  // The filter is printed with the zero count so that the reader can compare it with the real
  // folder names. It is blank when none is configured.
  detail(fmt::format("{} = {} (with cgroup filter = {})", unit, count, filter ? filter->String() : ""));
}

// The volumes root matters here only to the application logs input, so without that input, or with
// it disabled, nothing is checked or written.
void verifyReport::verifyKubernetesVolumeRootDir() {
  if (!conf_.InputApplicationLogs || conf_.InputApplicationLogs->Disabled) return;
  const std::string& root = conf_.GeneralKubernetes->VolumesRootDir;
  core::Result<bool> dir = IsDir(root);
  if (!dir.ok()) {
    failed("volumes root");
    detail(fmt::format("failed to access {} (error = {})", root, dir.error()));
    return;
  }
  // IsDir tells two cases apart: an error when the path cannot be examined, and false when it
  // exists but is something else. Each gets its own text.
  if (!*dir) {
    failed("volumes root");
    detail(fmt::format("folder not a dir {}", root));
    return;
  }
  const std::string pattern = core::filepath::Join(root, "pods/*/volumes/*");
  core::Result<std::vector<std::string>> volumes = core::filepath::Glob(pattern);
  if (!volumes.ok()) {
    failed("volumes root");
    detail(fmt::format("failed to find any volumes under {} (error = {})", root, volumes.error()));
    return;
  }
  if (volumes->empty()) {
    failed("volumes root");
    detail(fmt::format("failed to find any volumes under {}", root));
    return;
  }
  ok("volumes root");
}

}  // namespace fernwick::cmd::verify
