// The Splunk HEC writer: an output whose one worker task batches events, posts them to the collector and
// acknowledges them once the collector (and, with indexer acknowledgement, its indexers) has them.
//
//   auto writer = NewSplunkPipelineOutput({.client = client,
//                                          .postPath = *core::http::URL::Parse("/services/collector"),
//                                          .sendFrequency = 5s, .sendBytes = 786432});
//   writer->Initialize(ctx);             // starts the worker
//   writer->Publish(ctx, std::move(e));  // blocks while 4096 entries or 8 MiB of events wait
//   writer->Close();                     // posts what is left, then returns
//
// Pipelines only enqueue; a full queue blocks them, which is the back-pressure of the whole daemon. The
// queue is full at 4096 entries or at 8 MiB of events, whichever comes first: events of a megabyte (the
// longest line, a run of zero bytes in a sparse file) hold as much memory as a few thousand lines, and a
// line published behind them waits as long. The worker alone owns the batch: it posts it when it reaches
// sendBytes, sendEvents messages or 32 MiB of messages before compression (sendBytes when larger), on
// Flush, once it is older than sendFrequency (checked on every tick of that period) and when the writer
// closes. A post is retried until the collector accepts it; only then are the acknowledgements of its
// events run. The writer takes each event's acknowledgement over as it adds the event to the batch, and
// keeps one per origin: the latest event's, which absorbs the ones before it. While closing, a failed post
// gives the batch up without acknowledging it, so the inputs send those events again after a restart.
//
// StopWaiting, when the daemon stops, comes before Close: publishers no longer wait for room in the queue
// (an event that finds it full is given up), the wait for the next try ends at once, and a post that fails
// from then on gives up its batch and every event after it, unacknowledged. A collector that cannot be
// reached thus never holds the shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/bounded_queue.h"
#include "core/close_signal.h"
#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/result.h"
#include "core/task.h"
#include "core/wait_group.h"
#include "pipeline/output/splunk/response.h"
#include "pipeline/output/splunk/settings.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::output::splunk {

// Entries the queue holds before Publish blocks.
inline constexpr size_t kQueueCapacity = 4096;
// Bytes of events (their footprints) the queue holds before Publish blocks: about twenty default batches
// of lines; far more than 4096 lines of a few hundred bytes take, so that this bound only holds back large
// events.
inline constexpr size_t kQueueBytes = 8 << 20;

// A writer, not yet started: Initialize starts its worker. It is an Output whose Close posts what is left
// and stops the worker; call it once, after every Publish and Flush has returned.
std::shared_ptr<Output> NewSplunkPipelineOutput(WriterSettings settings);

class Writer final : public Output {
 public:
  explicit Writer(WriterSettings settings);
  ~Writer() override;

  // Queues a flush marker: the worker posts what it holds.
  void Flush(bool final) override;
  // The first call starts the worker.
  core::Error Initialize(const Context& ctx) override;
  std::string_view Name() const override { return "splunk"; }
  void Publish(const Context& ctx, EventPtr event) override;
  void PublishAll(const Context& ctx, std::span<EventPtr> events) override;
  core::Error Close() override;
  void StopWaiting() override;

  // Whether every event published so far is settled: delivered, or given up. A writer that is not idle
  // must not be closed while the daemon runs: its batch would be given up.
  bool Idle() const { return unsettled_.load(std::memory_order_acquire) == 0; }

 private:
  struct WorkerState;
  struct PostAnswer {
    int status = 0;
    SplunkResponseData data;
    bool from_collector = false;  // the body was a collector's answer
  };

  // Worker task.
  void Run();
  void Add(EventPtr event);
  void RememberAck(Event& event);
  void PostBatch();
  // Runs (delivered) or gives up every acknowledgement the batch holds; its events are settled.
  void SettleAcks(bool delivered);
  void ResetBatch();
  // While stopping, after a failed post: the batch and everything after it are given up.
  void Abandon();
  bool Deliver();
  void LogSuccess(int retries);
  // One POST of `body`; a failure is counted and logged.
  core::Result<std::unique_ptr<core::http::ClientResponse>> Send(const std::optional<core::http::URL>& url,
                                                                 std::string_view body, bool gzip,
                                                                 bool any_status);
  core::Result<PostAnswer> Post();
  core::Error WaitAck(int64_t ack_id);
  core::Result<bool> WaitAckTry(int64_t ack_id);
  bool TickDue() const;
  void ConsumeTick();
  void WaitTick();
  bool Closing() const;

  const WriterSettings s_;
  core::Clock& clock_;
  const core::log::Logger log_;
  core::BoundedQueue<EventPtr, EventWeight> queue_;  // an empty entry is the flush marker
  core::CloseSignal closing_signal_;                 // ends the wait after a failed post at once
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_called_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> unsettled_{0};  // events published and neither delivered nor given up
  core::WaitGroup running_;
  std::once_flag init_once_;
  core::Task task_;
  std::unique_ptr<WorkerState> w_;  // the worker's own; made when it starts

  core::metrics::Counter* sent_message_bytes_;
  core::metrics::Counter* sent_bytes_;
  core::metrics::Counter* sent_events_;
  core::metrics::Counter* requests_;
  core::metrics::Counter* failed_requests_;
  core::metrics::Timer* requests_time_;
  core::metrics::Timer* ack_requests_time_;
};

}  // namespace fernwick::pipeline::output::splunk
