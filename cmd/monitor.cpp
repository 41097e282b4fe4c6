#include <cstdlib>
#include <thread>

#include "cmd/commands.h"
#include "cmd/diag/archive.h"
#include "cmd/flag_sets.h"
#include "cmd/init_db.h"
#include "cmd/instance_slot.h"
#include "cmd/user_agent.h"
#include "cmd/version.h"
#include "configuration/load.h"
#include "core/aws/ec2_metadata/ec2_metadata.h"
#include "core/duration.h"
#include "core/env/env.h"
#include "core/http/peer_outage.h"
#include "core/log/log.h"
#include "core/timelayout.h"
#include "environment/docker/environment.h"
#include "environment/instance.h"
#include "environment/kubernetes/environment.h"
#include "environment/wincontainers/environment.h"

namespace fernwick::cmd {
namespace {

using environment::Instance;

core::Time BuildTime() {
  core::Result<core::ZonedTime> t = core::ParseTime("060102", kBuildDate, core::Zone::UTC());
  if (!t.ok()) return core::Time();
  return t->ToTime().value_or(core::Time());
}

// Opens the state database; an add-on waits for the main instance to create it, until the stop comes.
core::Error OpenDatabase(Instance& instance) {
  const configuration::Configuration_General& general = *instance.Configuration.General;
  while (true) {
    if (instance.Stopping != nullptr && instance.Stopping->canceled()) {
      return core::Error("stopped while waiting for the state database", core::ErrorKind::kCanceled);
    }
    InstanceIdentity identity;
    core::Result<std::unique_ptr<core::database::DB>> db = initDB(general, identity, instance.clock());
    if (db.ok()) {
      instance.DB = std::move(*db);
      instance.InstanceID = identity.InstanceID;
      instance.CreatedAt = identity.CreatedAt;
      return core::Error();
    }
    if (!general.Addon) {
      core::log::Debug().Printf("{}", db.error());
      return db.error();
    }
    core::log::Info().Printf("{}", db.error());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void BuildInfoTags(Instance& instance) {
  const configuration::Configuration_General& general = *instance.Configuration.General;
  instance.SetInfoTag("instance_id", instance.InstanceID);
  instance.SetInfoTag(
      "created_at",
      static_cast<int64_t>(
          std::chrono::floor<std::chrono::seconds>(instance.CreatedAt).time_since_epoch().count()));
  instance.SetInfoTag("cpu_count", static_cast<int64_t>(configuration::AvailableProcessors()));
  instance.SetInfoTag("environment", instance.Type);
  instance.SetInfoTag("addon", general.Addon ? "true" : "false");
}

void BuildBaseFields(Instance& instance) {
  const configuration::Configuration_General& general = *instance.Configuration.General;
  for (const auto& [name, value] : general.Fields) instance.BaseFields.V.insert_or_assign(name, value);
  core::log::Debug().Printf("retrieving ec2 metadata");
  core::Result<std::map<std::string, std::string>> metadata =
      core::aws::ec2_metadata::Retrieve(core::aws::ec2_metadata::kEndpoint, general.EC2Metadata);
  if (!metadata.ok()) {
    core::log::Warn().Printf("failed to retrieve ec2 metadata. {}", metadata.error());
    return;
  }
  for (auto& [name, value] : *metadata) instance.BaseFields.V.insert_or_assign(name, std::move(value));
}

// The environments of the type, in their order; a plain host has none and reports the root's file system.
void ChooseEnvironments(Instance& instance) {
  const std::string& type = instance.Type;
  if (type == "docker" || type == "kubernetes" || type == "openshift") {
    instance.Environments.push_back(std::make_unique<environment::docker::Environment>());
  }
  if (type == "kubernetes" || type == "openshift") {
    instance.Environments.push_back(std::make_unique<environment::kubernetes::Environment>());
  }
  if (type == "wincontainers") {
    instance.Environments.push_back(std::make_unique<environment::wincontainers::Environment>());
  }
  if (type == "linux") instance.RuntimeFolder = "/";
}

// Tests of this binary make their peers fail and wait for the outage to be told: the environment variable
// FERNWICK_TEST_PEER_OUTAGE_BOUND (a positive duration) shortens how long a peer must fail first, so that
// they wait seconds. Without it the bound is the one operators know.
void ShortenOutageBoundForTests() {
  const char* bound = std::getenv("FERNWICK_TEST_PEER_OUTAGE_BOUND");
  if (bound == nullptr || *bound == '\0') return;
  core::Result<core::Duration> d = core::ParseDuration(bound);
  if (d.ok() && d->count() > 0) core::http::PeerOutage::SetDefaultBound(*d);
}

// Whether start-up failed only because the stop came first: a request to a peer, or the wait for the
// state database, gave way to it. The daemon then stops as it does once started.
bool GaveWayToStop(const core::Error& err, const StopQueue& stop) {
  return err.Is(core::ErrorKind::kCanceled) && stop.Stopping()->canceled();
}

}  // namespace

core::Error runMonitor(StopQueue& stop) {
  core::log::Info().Printf("Build date = {}, version = {}", kBuildDate, kVersion);
  ShortenOutageBoundForTests();
  const MonitorFlags& flags = Flags().monitor_flags;
  core::Result<configuration::Configuration> config =
      configuration::GetConfiguration(*flags.conf, *flags.env_override, *flags.environment, true);
  if (!config.ok()) return config.error();

  auto instance = std::make_shared<Instance>();
  instance->HTTPClient = UserAgent();
  instance->Configuration = std::move(*config);
  const configuration::Configuration_General& general = *instance->Configuration.General;
  instance->Type = general.Environment;
  instance->StartedAt = instance->clock().Now();
  instance->Version = kVersion;
  instance->BuildAt = BuildTime();
  instance->ProcStatPipes.reserve(2);
  instance->Stopping = stop.Stopping();
  PublishInstance(instance);
  // The instance ends with the road, and the tasks it owns with it (the process metrics run until then).
  // Left in the slot, it would end among the process's static objects after main returns, later than some
  // that those tasks use (the system clock).
  struct Unpublish {
    ~Unpublish() { PublishInstance(nullptr); }
  } unpublish;

  if (flags.log_level->empty()) core::log::SetLevel(general.LogLevel);

  if (core::Error err = OpenDatabase(*instance); !err.ok()) {
    if (!GaveWayToStop(err, stop)) return err;
    core::log::Info().Printf("Start-up ended early for the stop. Exiting.");
    return core::Error();  // nothing to close yet
  }
  core::database::DB* db = instance->DB.get();
  instance->AddCloser(6000, "db", [db] { return db->Close(); });

  BuildInfoTags(*instance);
  BuildBaseFields(*instance);
  instance->Annotations.Host = core::env::Format(general.Hostname);
  ChooseEnvironments(*instance);

  if (core::Error err = instance->Initialize(); !err.ok()) {
    if (!GaveWayToStop(err, stop)) return err;
    // What start-up built so far closes as in any stop: what it read is handed over, positions are kept.
    core::log::Info().Printf("Start-up ended early for the stop.");
    core::log::Debug().Printf("{}", err);
  } else {
    core::log::Debug().Printf("waiting on block");
    stop.Take();
    core::log::Debug().Printf("unblocked");
  }
  core::log::Info().Printf("Shutting down inputs.");
  instance->ShutdownAll();
  core::log::Info().Printf("All inputs are closed. Exiting.");
  return core::Error();
}

void collectDiag() {
  diag::ArchiveOptions options = diag::ArchiveOptionsFromEnvironment();
  const MonitorFlags& flags = Flags().monitor_flags;
  options.conf = *flags.conf;
  options.env_override = *flags.env_override;
  options.environment = *flags.environment;
  options.instance = CurrentInstance;
  diag::collectDiag(options);
}

}  // namespace fernwick::cmd
