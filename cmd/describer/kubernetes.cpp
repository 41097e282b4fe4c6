// The Kubernetes road of describe: one pod read through a pods stream selected by name and namespace.
#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "cmd/describer/describe_cmd.h"
#include "cmd/describer/dump.h"
#include "core/log/log.h"
#include "core/task.h"
#include "environment/kubernetes/environment.h"
#include "pipeline/input/kube/client/http/pods_stream.h"
#include "pipeline/input/kube/client/watch_stream.h"

namespace fernwick::cmd::describer {
namespace {

namespace kube = pipeline::input::kube::client;

// The hand-over of the pod reader: its report reaches the command only while the command still waits for
// it; one that comes later is dropped, and the reader never blocks on it.
class FoundReport {
 public:
  void Hand(bool found) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (abandoned_) return;
      report_ = found;
    }
    changed_.notify_all();
  }
  // The report, or nothing when `limit` passed first; afterwards no report is taken.
  std::optional<bool> Take(core::Duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, limit, [this] { return report_.has_value(); });
    abandoned_ = true;
    return report_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<bool> report_;
  bool abandoned_ = false;
};

// Reads the first pod of the stream and prints its settings; whether it got one.
bool ReadPod(kube::http::PodsStream& stream, const DescribeOptions& options) {
  core::Result<kube::http::podEvent> next = stream.Next();
  while (!next.ok() && kube::IsStreamContinue(next.error())) next = stream.Next();
  if (!next.ok()) {
    core::log::Warn().Printf("failed to get the pod. {}", next.error());
    return false;
  }
  const kube::PodInfo& pod = *next->podInfo;
  if (!options.container.empty()) {
    PrintOut(fmt::format("\napplied annotations for namespace = {}, pod = {} (container = {}):\n\n",
                      options.namespace_name, pod.Name, options.container));
    dumpDefinition(pod.GetContainerConfiguration(options.container));
    return true;
  }
  const std::map<std::string, pipeline::Definition>& definitions = pod.GetConfiguration();
  if (definitions.size() == 1) {
    PrintOut(fmt::format("\napplied annotations for namespace = {}, pod = {}:\n\n", options.namespace_name, pod.Name));
    dumpDefinition(definitions.begin()->second);
    return true;
  }
  for (const auto& [name, definition] : definitions) {
    PrintOut(fmt::format("\napplied annotations for namespace = {}, pod = {} (container = {}):\n\n",
                      options.namespace_name, pod.Name, name));
    dumpDefinition(definition);
  }
  return true;
}

}  // namespace

core::Error describeCmd::runOnKubernetes() {
  configuration::Configuration conf = conf_;
  const std::string type = conf.General ? conf.General->Environment : "";
  core::Result<environment::kubernetes::KubeClientPtr> client =
      environment::kubernetes::CreateKubeClient(conf, options_.user_agent, type);
  if (!client.ok()) return client.error();
  std::unique_ptr<kube::http::PodsStream> stream =
      kube::http::NewPodsStream(*client, nullptr, nullptr, "", options_.pod, options_.namespace_name, type + "_");
  auto report = std::make_shared<FoundReport>();
  core::Task reader(
      "describe-pod", [&stream, report, this] { report->Hand(ReadPod(*stream, options_)); }, core::Task::kLargeStack);
  const std::optional<bool> found = report->Take(options_.wait);
  if (core::Error err = stream->Close(); !err.ok()) core::log::Warn().Printf("failed to close the stream. {}", err);
  reader.Join();
  if (!found.has_value()) {
    return core::Error(fmt::format(
        "could not find a pod with namespace {} and name {} or timed out while waiting for the response from "
        "Kubernetes API",
        options_.namespace_name, options_.pod));
  }
  if (!*found) {
    return core::Error(
        fmt::format("could not find a pod with namespace {} and name {}", options_.namespace_name, options_.pod));
  }
  return core::Error();
}

}  // namespace fernwick::cmd::describer
