// The environment instance: the composition root of the daemon. The monitor road fills its identity,
// configuration, fields and environments; Initialize then wires the outputs, the global pipes, the
// self-metrics, the host inputs and the environments in one fixed order, registering every long-lived object
// in the closer registry; ShutdownAll closes them by order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "core/clock.h"
#include "core/database/db.h"
#include "core/error.h"
#include "core/http/canceler.h"
#include "core/mutex.h"
#include "environment/closers.h"
#include "environment/self_metrics.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/input/kube/client/list_client.h"
#include "pipeline/input/system/cgroup/root.h"
#include "pipeline/input/system/netsockettable/ip_resolver.h"
#include "pipeline/input/system/system_info.h"
#include "pipeline/output/factory.h"
#include "pipeline/pipe.h"

namespace fernwick::core::metrics {
class Publisher;
}

namespace fernwick::environment {

class Instance;

// A container platform's part of the start-up: Docker, Kubernetes, Windows containers.
class Environment {
 public:
  virtual ~Environment() = default;
  // Adds the environment's inputs, factories and watchers; runs after every host input.
  virtual core::Error Initialize(Instance& instance) = 0;
  // Creates the environment's clients and fills instance fields; runs before the outputs exist.
  virtual core::Error PreInitialize(Instance& instance) = 0;
};

class Instance {
 public:
  explicit Instance(core::Clock& clock = core::SystemClock());
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Written by the monitor road before Initialize, read-only afterwards.
  std::string HTTPClient;  // the user agent of outbound clients
  std::string Type;        // docker, kubernetes, openshift, wincontainers or linux
  pipeline::EventFields BaseFields;
  std::unique_ptr<pipeline::EventFields> HostBaseFields;  // may be absent
  pipeline::EventAnnotations Annotations;                 // default annotations; Host of host-level events
  configuration::Configuration Configuration;
  core::Time CreatedAt;
  core::Time BuildAt;
  core::Time StartedAt;
  std::string InstanceID;
  std::string Version;
  // Fires at the daemon's stop signal, start-up still running or not: every request to the peers that
  // start-up waits for (the Docker engine, the Kubernetes API server, CRI-O) gives way to it, so that none
  // holds up the stop for its whole timeout. May be null (no request then gives way).
  std::shared_ptr<core::http::Canceler> Stopping;
  std::unique_ptr<core::database::DB> DB;
  std::shared_ptr<pipeline::input::file::db::AckDB> AckDB;  // stored file positions, made by Initialize
  std::shared_ptr<pipeline::input::system::netsockettable::IPResolver> IPResolver;
  std::vector<std::shared_ptr<pipeline::Pipe>> ProcStatPipes;
  std::string RuntimeFolder;  // empty: no mount statistics
  // Made by SetupHostStats when host, cgroup or process statistics are on; the cgroup root only for host or
  // cgroup statistics. Read by the process statistics and the environments' container statistics.
  std::shared_ptr<pipeline::input::system::Info> SystemInfo;
  std::shared_ptr<pipeline::input::system::cgroup::Root> CgroupRoot;
  std::shared_ptr<pipeline::output::Factory> OutputFactory;
  // The Docker daemon's client, made by the Docker environment; absent: no Docker collection this run.
  std::shared_ptr<pipeline::input::docker::client::Client> DockerClient;
  std::vector<std::unique_ptr<Environment>> Environments;
  std::shared_ptr<pipeline::PipeBuilder> GlobalThruput;   // may be absent
  std::shared_ptr<pipeline::PipeBuilder> TimeCorrection;  // may be absent

  // The tags of the metrics reports. A SIGUSR1 may read them while start-up still adds to them, so they
  // are reached only through these two.
  void SetInfoTag(std::string name, pipeline::FieldValue value);
  pipeline::EventFields::Map InfoTagsSnapshot() const;

  // The start-up sequence; stops at the first failing step and returns its error unchanged.
  core::Error Initialize();
  core::Error SetupOutput();
  core::Error SetupSplunkOutput();
  // The threads builder of one Splunk section; `label` starts its writers' log lines.
  core::Result<std::shared_ptr<pipeline::PipelineOutputBuilder>> createSplunkOutputBuilder(
      const configuration::Configuration_OutputSplunk& section, const std::string& label);
  core::Error SetupGlobalPipes();
  core::Error SetupSelfMetrics();
  // The host statistics pipelines of [input.system_stats], [input.net_stats], [input.net_socket_table],
  // [input.proc_stats] and [input.mount_stats]; an absent or disabled section builds nothing.
  core::Error SetupHostStats();
  core::Error SetupHostNetworkStats();
  core::Error SetupHostNetworkSocketTable();
  core::Error InitProcStats();
  core::Error setupMountStats();
  // One directory watcher per [input.files::<name>] section.
  core::Error InitLogs();
  // The journal pipeline of [input.journald]; no section, a disabled one or no journal directory build
  // nothing and are no error.
  core::Error setupJournald();
  // One static Prometheus watcher per enabled [input.prometheus::<name>] section, closed at order 100 and
  // up. Called by the Docker and Kubernetes environments; the list client (absent on Docker hosts) serves
  // the service and endpoint texts.
  core::Error InitPrometheusCollection(std::shared_ptr<pipeline::input::kube::client::ListClient> kubeClient);
  void SetupDiagnostics();

  // The order that tells the outputs to stop waiting for their peers, before any input closes.
  static constexpr int kStopWaitingOrder = 0;
  void AddStopWaiting(const std::string& name, std::shared_ptr<pipeline::PipelineOutputBuilder> builder);

  void AddCloser(int order, std::string name, Closer closer) {
    closers_.AddCloser(order, std::move(name), std::move(closer));
  }
  void ShutdownAll() { closers_.ShutdownAll(); }

  // How long file and journal inputs wait for their last acknowledgement when they close.
  static core::Duration GetFileWaitAck() { return std::chrono::milliseconds(12500); }

  core::Clock& clock() { return clock_; }

 private:
  core::Clock& clock_;
  Closers closers_;
  mutable core::Mutex info_mu_;
  pipeline::EventFields::Map info_tags_ FW_GUARDED_BY(info_mu_);
  std::shared_ptr<core::metrics::Publisher> publisher_;
  ProcessMetrics process_metrics_;
  std::unique_ptr<core::http::Server> server_;
  core::Task server_task_;
};

}  // namespace fernwick::environment
