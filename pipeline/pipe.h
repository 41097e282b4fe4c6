// The interfaces every input, pipe and output implements, and what flows between them.
//
// A pipeline is pulled from its far end: its task asks the last pipe for an event, that pipe asks the stage
// before it (a Source), and so on back to the input. Inputs and pipes answer with an event, or with no event
// and one of the sentinel errors (core::Error::NoData "nothing now", Waiting "something pending while
// closing", Exhausted "stop this pipeline") or another error, which the pipeline logs and backs off on.
//
// Closing contract for inputs and pipes. Close may be called from another task while the pipeline's task is
// inside Next (a pipeline closed without draining closes its input and pipes at once). Close therefore only
// signals: it sets a flag, wakes a blocked read (an eventfd, a condition variable) and returns. It never
// closes, frees or replaces a descriptor, file or socket that Next may be using: the task that reads
// releases them when it sees the signal (and then answers Exhausted), or they are released by the
// destructor, which runs only after the pipeline's task has been joined. A descriptor number is thus never
// reused under a running read. Close may also be called when Next is not running, before or after the
// task ended, and more than once.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"
#include "pipeline/event.h"
#include "pipeline/event_annotations.h"
#include "pipeline/input_waker.h"

namespace fernwick::pipeline {

// How the run loop paces an input.
enum class StreamingType : int {
  continuous = 0,  // after an event, read again at once
  periodic = 1,    // after an event, wait as after an empty read (one burst per interval)
};

// What an input's Initialize returns; every pipe of the pipeline gets the same one.
//
// Pipelines share a few threads (SetPipelineThreads), so Next should answer "no data" rather than wait for
// data. An input that waits by nature (a journal wait, a streamed body, a watch) says Blocking, and its
// pipeline gets a thread of its own. An input that learns of new data by itself hands out a Waker.
struct PipelineConfiguration {
  core::Duration Polling{};     // base wait after an empty read; zero means one second (with a warning)
  core::Duration MaxPolling{};  // the longest wait; zero means Polling
  StreamingType Streaming = StreamingType::continuous;
  std::shared_ptr<const EventAnnotations> Annotations;  // the input's annotations; may be absent
  bool Blocking = false;                                // Next may wait: the pipeline gets its own thread
  std::shared_ptr<InputWaker> Waker;                    // rung when there may be data; may be absent
};

// Passed by value to every Initialize, Next and Publish. OutputName is valid for the call only.
struct Context {
  std::string_view OutputName;  // the name of the pipeline's output
  bool Closing = false;         // the pipeline has been asked to close
  bool Draining = false;        // ... and to read until nothing is pending

  // Pipes skip work for events that will be discarded anyway.
  bool IsOutputDevnull() const { return OutputName == "devnull"; }
};

// A context for calls outside a running pipeline: no output name, no closing flags.
inline Context BackgroundCtx() { return Context{}; }

// The head of a pipeline. See the closing contract above.
class Input {
 public:
  virtual ~Input() = default;
  virtual core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) = 0;
  virtual std::string_view Name() const = 0;
  virtual core::Result<EventPtr> Next(const Context& ctx) = 0;
  // Signals the input to stop (see the closing contract). Inputs with nothing to stop keep this one.
  virtual core::Error Close() { return {}; }
  // The pipeline has made its share of reads in a row and other pipelines run before it reads again: an
  // input may let go of what it holds read ahead. Called between two Next calls, on the thread that makes
  // them.
  virtual void Yielding() {}
  // Whether the next Next hands out an event from what the input holds already, with no read and no other
  // effect: the pipeline may then hold the event it has and hand both over to the output together.
  virtual bool NextIsBuffered() { return false; }
};

// What a pipe pulls from: the input, or the stage before it.
class Source {
 public:
  virtual ~Source() = default;
  virtual core::Result<EventPtr> Next(const Context& ctx) = 0;
};

// A pulling stage. Next may read several events from its source before returning one, hold, merge, drop
// (acknowledging what it drops) or pass them on, and answers with the sentinels like an input. See the
// closing contract above.
class Pipe {
 public:
  virtual ~Pipe() = default;
  virtual core::Error Initialize(const Context& ctx,
                                 const std::shared_ptr<const PipelineConfiguration>& conf) = 0;
  virtual std::string_view Name() const = 0;
  virtual core::Result<EventPtr> Next(const Context& ctx, Source& source) = 0;
  virtual core::Error Close() { return {}; }
  // Whether an empty read of the stage before is an empty read of this pipe and nothing else (no held
  // event let go after a while): then a read the input knows to be empty need not be made.
  virtual bool OnlyPassesEmptyReadsOn() const { return false; }
};

// A transform of one event in place, run as a pipe by PipeStream.
class PipeProcessor {
 public:
  virtual ~PipeProcessor() = default;
  virtual std::string_view Name() const = 0;
  virtual void Process(Event& event) = 0;
  virtual core::Error Close() { return {}; }
};

// Builds a new pipe for each pipeline; pipes built by one builder may share state through it.
class PipeBuilder {
 public:
  virtual ~PipeBuilder() = default;
  virtual core::Result<std::shared_ptr<Pipe>> Build() = 0;
};

// Builds the input when the pipeline is built.
class PipelineInputBuilder {
 public:
  virtual ~PipelineInputBuilder() = default;
  virtual core::Result<std::shared_ptr<Input>> Build() = 0;
};

// A destination. Publish takes the event and reports nothing: delivery problems are the output's own. The
// last call a pipeline makes is Flush(true). Close is called when the pipeline closes; outputs shared by
// several pipelines are handed out wrapped so that this does nothing.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Flush(bool final) = 0;
  virtual core::Error Initialize(const Context& ctx) = 0;
  virtual std::string_view Name() const = 0;
  virtual void Publish(const Context& ctx, EventPtr event) = 0;
  // Publishes the events in their order; an output that hands events to another thread takes them over in
  // one go. The entries are left moved from.
  virtual void PublishAll(const Context& ctx, std::span<EventPtr> events) {
    for (EventPtr& event : events) Publish(ctx, std::move(event));
  }
  virtual core::Error Close() { return {}; }
  // The daemon is stopping: from now on nothing waits for a peer that does not answer. A publisher that
  // finds the output full, and events that cannot be delivered at once, are given up unacknowledged, so
  // that they are read again after a restart. Outputs that never wait keep this one.
  virtual void StopWaiting() {}
};

// What the output registry holds. Name is the output's name before it is built. Close releases what the
// builder keeps (a threads builder's writers) at shutdown.
class PipelineOutputBuilder {
 public:
  virtual ~PipelineOutputBuilder() = default;
  virtual core::Result<std::shared_ptr<Output>> Build() = 0;
  virtual std::string_view Name() const = 0;
  virtual core::Error Close() { return {}; }
  // StopWaiting of every output the builder keeps (see Output).
  virtual void StopWaiting() {}
};

// Anything stopped at once (Close) or after reading what is pending (DrainAndClose): a pipeline, a watcher
// that owns one pipeline per file, or the handler of a container's pipelines. Both block until the thing
// is closed.
//
// The close is made of two steps, for an owner of many: RequestClose starts it and returns without waiting
// ("already closed" when a close was requested before), and AwaitClosed waits for the end of the close it
// started, and is called only after a RequestClose that succeeded. An owner asks every closer first and
// awaits each after, so that they close together without a thread waiting for each.
class StreamCloser {
 public:
  virtual ~StreamCloser() = default;
  virtual core::Error RequestClose(bool drain) = 0;
  virtual void AwaitClosed() = 0;

  core::Error Close() { return CloseAndAwait(/*drain=*/false); }
  core::Error DrainAndClose() { return CloseAndAwait(/*drain=*/true); }

 private:
  core::Error CloseAndAwait(bool drain) {
    FW_RETURN_IF_ERROR(RequestClose(drain));
    AwaitClosed();
    return {};
  }
};

// A running pipeline. Destroying one that was not closed closes it.
class Pipeline : public StreamCloser {};

// The pipe that runs a processor on every event that comes through.
class PipeStream final : public Pipe {
 public:
  explicit PipeStream(std::shared_ptr<PipeProcessor> processor) : processor_(std::move(processor)) {}
  core::Error Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return {};
  }
  std::string_view Name() const override { return processor_->Name(); }
  // An error of the source, sentinels included, is passed on unchanged and the processor is not called.
  core::Result<EventPtr> Next(const Context& ctx, Source& source) override {
    core::Result<EventPtr> r = source.Next(ctx);
    if (r.ok()) processor_->Process(**r);
    return r;
  }
  core::Error Close() override { return processor_->Close(); }
  bool OnlyPassesEmptyReadsOn() const override { return true; }

  const std::shared_ptr<PipeProcessor>& processor() const { return processor_; }

 private:
  std::shared_ptr<PipeProcessor> processor_;
};

inline std::shared_ptr<Pipe> NewPipeFromProcessor(std::shared_ptr<PipeProcessor> processor) {
  return std::make_shared<PipeStream>(std::move(processor));
}

}  // namespace fernwick::pipeline
