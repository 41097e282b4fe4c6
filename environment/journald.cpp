// The pipeline that reads the host's systemd journal, from [input.journald].
#include <cstdlib>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "environment/instance.h"
#include "environment/limit_pipes.h"
#include "pipeline/input/journald/input.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/trim.h"

namespace fernwick::environment {

// Leaves early without an error when there is nothing to read; once a journal path is found, a
// failure to make the input or the pipeline is returned and ends Initialize. Needs OutputFactory
// and DB to be set.
core::Error Instance::setupJournald() {
  // The platform type starts the name, as in docker_configuration_journald_enabled.
  core::metrics::Counter* enabled = core::metrics::GetCounter(Type + "_configuration_journald_enabled");
  const std::optional<configuration::Configuration_InputJournald>& section = Configuration.InputJournald;
  if (!section || section->Disabled) {
    enabled->Store(0);
    return core::Error();
  }
  core::Result<std::string> path = section->FindWorkingPath();
  if (!path.ok()) {
    core::log::Info().Printf("journald input: {}", path.error());
    return core::Error();
  }
  // Set only once a path is found, so an enabled section alone does not raise it.
  enabled->Store(1);

  // The trim pipe is added first and the limit pipes after it. AddLimitPipes takes the builder
  // over and hands it back, hence the assignment below.
  pipeline::PipelineBuilder builder = pipeline::NewPipelineBuilder("journald")
                                          .SetOutputBuilder(OutputFactory->Get(section->Output))
                                          .WithClock(clock_)
                                          .AddPipe(pipeline::NewTrimPipe(false, true, "\r\n"));
  // tooOldEvents only sets where a first run starts reading.
  builder = AddLimitPipes(*this, std::move(builder), "journald",
                          {.SamplingPercent = section->SamplingPercent,
                           .SamplingKey = section->SamplingKey,
                           .TooNew = section->TooNewEvents,
                           .ThruputPerSecond = section->ThruputPerSecond});

  pipeline::EventAnnotations annotations;
  // Without a configured source, events carry the journal path that was found.
  annotations.Source = section->Source.empty() ? *path : section->Source;
  annotations.Type = section->Type;
  annotations.Index = section->Index;
  // The host comes from the instance's default annotations, not from the section.
  annotations.Host = Annotations.Host;
  // A journal message may be as long as a line of a file.
  const int64_t max_message =
      Configuration.General ? static_cast<int64_t>(Configuration.General->FileInputLineMaxSize.bytes()) : 0;
  // An offset back from now, so it must not be positive: 24h becomes -24h, and abs makes a
  // configured -24h give the same. It stays zero when tooOldEvents is unset.
  core::Duration start_from_rel{};
  if (section->TooOldEvents) start_from_rel = -std::chrono::abs(*section->TooOldEvents);

  core::Result<std::shared_ptr<pipeline::Input>> input = pipeline::input::journald::NewInput(
      *path, std::move(annotations), BaseFields, section->PollingInterval, GetFileWaitAck(), start_from_rel,
      *DB, section->ReopenInterval, max_message, pipeline::input::journald::OpenJournal, clock_);
  if (!input.ok()) {
    core::log::Debug().Printf("failed to setup journald input. {}", input.error());
    return core::Wrap(input.error(), "failed to setup journald input. {}", input.error());
  }
  core::Result<std::unique_ptr<pipeline::Pipeline>> built = builder.SetInput(*input).Build();
  if (!built.ok()) {
    core::log::Debug().Printf("failed to create journald pipeline. {}", built.error());
    return core::Wrap(built.error(), "failed to construct journald pipeline. {}", built.error());
  }
  // Shared ownership lets the closer hold the pipeline after this function returns; the lambda's
  // copy is then the one that keeps it alive until shutdown.
  std::shared_ptr<pipeline::Pipeline> running = std::move(*built);
  AddCloser(100, "journald", [running] { return running->Close(); });
  return core::Error();
}

}  // namespace fernwick::environment
