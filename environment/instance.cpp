/*
 * Runs the start-up of the daemon, guards the tags shared with the metrics reports, and starts the
 * configured diagnostics checks. Initialize calls the setup steps one after another on this
 * object, and later steps use the fields that earlier ones filled, so their order is part of the
 * contract. Whatever has to be closed later goes into the closer registry through AddCloser.
 */
#include "environment/instance.h"

#include "core/log/log.h"
#include "core/metrics/publisher.h"
#include "diagnostics/check.h"
#include "diagnostics/entropy/entropy.h"
#include "environment/idle_sections.h"
#include "pipeline/pipeline.h"

namespace fernwick::environment {

Instance::Instance(core::Clock& clock) : clock_(clock), closers_(clock) {}

// Shutdown comes before Join because Join waits for the task to end.
Instance::~Instance() {
  // The server and the process-metrics task run until the process ends; a test's instance stops them.
  if (server_) server_->Shutdown();
  server_task_.Join();
}

// A name set twice keeps the later value.
void Instance::SetInfoTag(std::string name, pipeline::FieldValue value) {
  core::MutexLock lock(info_mu_);
  info_tags_.insert_or_assign(std::move(name), std::move(value));
}

// Returns a copy made under the lock, so the caller can walk the tags while SetInfoTag goes on
// changing the originals.
pipeline::EventFields::Map Instance::InfoTagsSnapshot() const {
  core::MutexLock lock(info_mu_);
  return info_tags_;
}

core::Error Instance::Initialize() {
  if (Configuration.General) pipeline::SetPipelineThreads(Configuration.General->PipelineThreads);
  WarnIdleSections(Configuration, Type);
  IPResolver = pipeline::input::system::netsockettable::NewIPResolver();
  // DB is dereferenced here, so it must be set before Initialize is called.
  core::Result<std::shared_ptr<pipeline::input::file::db::AckDB>> ack_db =
      pipeline::input::file::db::NewAckDB(*DB, std::chrono::hours(1), clock_);
  if (!ack_db.ok()) return ack_db.error();
  AckDB = std::move(*ack_db);
  for (auto& environment : Environments) FW_RETURN_IF_ERROR(environment->PreInitialize(*this));
  FW_RETURN_IF_ERROR(SetupOutput());
  FW_RETURN_IF_ERROR(SetupGlobalPipes());
  FW_RETURN_IF_ERROR(SetupSelfMetrics());
  FW_RETURN_IF_ERROR(SetupHostStats());
  FW_RETURN_IF_ERROR(SetupHostNetworkStats());
  FW_RETURN_IF_ERROR(SetupHostNetworkSocketTable());
  FW_RETURN_IF_ERROR(InitLogs());
  FW_RETURN_IF_ERROR(InitProcStats());
  FW_RETURN_IF_ERROR(setupMountStats());
  FW_RETURN_IF_ERROR(setupJournald());
  for (auto& environment : Environments) FW_RETURN_IF_ERROR(environment->Initialize(*this));
  // Returns no error: a failed check is logged and the start-up still succeeds.
  SetupDiagnostics();
  return core::Error();
}

void Instance::SetupDiagnostics() {
  if (Configuration.Diagnostics.empty()) {
    core::log::Debug().Printf("no diagnostics");
    return;
  }
  core::log::Debug().Printf("settings up diagnostics");
  for (const auto& entry : Configuration.Diagnostics) {
    // Named references, not a structured binding: clang 14 cannot capture those in a lambda.
    const std::string& name = entry.first;
    const auto& section = entry.second;
    // Called at once within the same iteration, so capturing by reference is sound. Its early
    // returns end this one check, and the loop goes on to the next.
    auto setup = [&]() -> core::Error {
      if (name != "node-entropy") return core::Errorf("unknown diagnostics check {}", name);
      core::Result<std::unique_ptr<diagnostics::Check>> check = diagnostics::entropy::New(section.Settings);
      if (!check.ok()) return check.error();
      core::log::Debug().Printf("configuring {}", name);
      std::shared_ptr<diagnostics::IntervalCheck> interval =
          diagnostics::NewIntervalCheck(section.Settings, std::move(*check), clock_);
      FW_RETURN_IF_ERROR(interval->Start());
      // Registered only after Start succeeded. The closer captures the shared pointer by value,
      // which keeps the check alive once this iteration ends.
      AddCloser(100, "diagnostics::" + name, [interval] { return interval->Close(); });
      return core::Error();
    };
    if (core::Error err = setup(); !err.ok()) {
      core::log::Warn().Printf("could not setup diagnostics check {} - {}", name, err);
    }
  }
}

}  // namespace fernwick::environment
