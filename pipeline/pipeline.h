// The running pipeline: pulls events from the end of the chain and publishes them, waiting with a bounded
// exponential back-off when nothing comes, and the closing protocol.
//
// Where it runs: pipelines share a small pool of threads. One that waits holds no thread: it sleeps on its
// clock's alarm, and the pool runs it when its wait ends, when its input's waker rings or when it is asked
// to close. It runs on one thread at a time, and after a few hundred events, or a megabyte of them, in a row
// it lets the pipelines queued behind it have their turn before it goes on. A pipeline whose input says
// Blocking gets a thread of its own instead. Where it runs changes nothing below.
//
// Waits: after an event the wait is half the polling interval; every empty, waiting or failed read doubles
// it while it is below the maximum and caps it there (polling 1 s, maximum 5 s: 1, 2, 4, 5, 5 s). The time
// spent since the last wake-up is subtracted, and every sleep lasts at least 1 ms. A periodic input also
// waits after every event.
//
// Close stops at once: it signals the task and closes input and pipes while the task winds down (they only
// signal, see pipe.h), then waits for the task. The task takes the signal when it next sleeps or ends a
// turn, so an input that never runs dry does not keep it reading. DrainAndClose lets the task read on with
// Closing and Draining set until the chain answers neither an event nor Waiting, and only then closes input
// and pipes. Either way the task gives the output its final Flush(true), then the output is closed, and a
// second request fails with "already closed".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline {

// What a successful build hands over to the running pipeline.
struct PipelineParts {
  std::string name;
  std::shared_ptr<Input> input;
  std::vector<std::shared_ptr<Pipe>> pipes;  // in chain order
  std::shared_ptr<Output> output;
  std::shared_ptr<const PipelineConfiguration> conf;
  core::Clock* clock = &core::SystemClock();
};

// Starts the pipeline's task. A streaming type other than continuous or periodic violates a contract.
std::unique_ptr<Pipeline> StartPipeline(PipelineParts parts);

// The number of pipelines started and not yet closed (the value behind the rate "pipelines_num").
int64_t RunningPipelines();

// The number of threads that run pipelines whose input does not block; 0 means one per core (at least 2).
// Takes effect at once, also for pipelines already running.
void SetPipelineThreads(int threads);
// The threads that run pipelines now (those standing in for threads that wait on a close included).
size_t PipelineThreads();

}  // namespace fernwick::pipeline
