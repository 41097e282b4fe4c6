#include "pipeline/output/splunk/writer.h"

#include <algorithm>

#include "core/contract/contract.h"
#include "core/generator/generator.h"
#include "pipeline/output/splunk/worker_state.h"

namespace fernwick::pipeline::output::splunk {
namespace {

// Entries the worker takes from the queue at once: one lock for many events, and no more than about a
// megabyte of them, which are out of the queue's bound until they are in the batch.
constexpr size_t kTakeAtOnce = 64;
constexpr size_t kTakeBytes = 1 << 20;
// A batch is posted once its messages take this much before compression (or the batch size, when that is
// larger), whatever its compressed size: runs of one byte (a sparse file's zero bytes) compress a
// thousandfold, so a compressed batch of 768 KiB would hold some 768 MiB of messages, which a rejected
// message has the worker read back into memory whole, and which the collector inflates.
constexpr int64_t kMaxPlainBatch = 32 << 20;
// The worker runs libcurl, OpenSSL and the JSON parser of rejected batches.
constexpr size_t kWorkerStack = 1 << 20;

std::string WriterId(std::string id) {
  if (!id.empty()) return id;
  return core::generator::NewID64Generator()->New().String();
}

}  // namespace

std::shared_ptr<Output> NewSplunkPipelineOutput(WriterSettings settings) {
  return std::make_shared<Writer>(std::move(settings));
}

Writer::Writer(WriterSettings settings)
    : s_([&] {
        settings.id = WriterId(std::move(settings.id));
        return std::move(settings);
      }()),
      clock_(*s_.clock),
      log_(core::log::WithPrefix(s_.id + " ")),
      queue_(kQueueCapacity, kQueueBytes, clock_),
      sent_message_bytes_(core::metrics::GetCounter("splunk_sent_bytes_message")),
      sent_bytes_(core::metrics::GetCounter("splunk_sent_bytes")),
      sent_events_(core::metrics::GetCounter("splunk_sent_events_count")),
      requests_(core::metrics::GetCounter("splunk_requests_count")),
      failed_requests_(core::metrics::GetCounter("splunk_failed_requests_count")),
      requests_time_(core::metrics::GetTimer("splunk_requests_time")),
      ack_requests_time_(core::metrics::GetTimer("splunk_ack_requests_time")) {
  // The ticker needs a period; the output set-up gives every writer a positive one.
  core::contract::True(s_.sendFrequency > core::Duration::zero());
}

Writer::~Writer() { (void)Close(); }  // owners that care close first

core::Error Writer::Initialize(const Context&) {
  std::call_once(init_once_, [this] {
    running_.Add(1);
    task_ = core::Task(
        "splunk-writer",
        [this] {
          Run();
          running_.Done();
        },
        kWorkerStack);
  });
  return {};
}

void Writer::Publish(const Context& ctx, EventPtr event) { PublishAll(ctx, std::span<EventPtr>(&event, 1)); }

void Writer::PublishAll(const Context&, std::span<EventPtr> events) {
  unsettled_.fetch_add(events.size(), std::memory_order_acq_rel);
  const size_t queued = queue_.PushAll(events);
  if (queued == events.size()) return;
  unsettled_.fetch_sub(events.size() - queued, std::memory_order_acq_rel);
  log_.Debug().Printf("the writer is closed or stopping with a full queue; {} events are left unsent",
                      events.size() - queued);
  for (EventPtr& event : events.subspan(queued)) event->GiveUpAck();
}

void Writer::StopWaiting() {
  if (stopping_.exchange(true, std::memory_order_acq_rel)) return;
  log_.Debug().Printf("stopping: no more waiting for the collector");
  queue_.StopWaiting();
  closing_signal_.Close();
}

void Writer::Flush(bool) {
  EventPtr marker;
  queue_.Push(marker);
}

core::Error Writer::Close() {
  if (close_called_.exchange(true)) return {};
  log_.Debug().Printf("closing channels");
  closing_signal_.Close();
  queue_.Close();
  log_.Debug().Printf("setting closed flag");
  closed_.store(true, std::memory_order_release);
  log_.Debug().Printf("waiting for close");
  running_.Wait();
  if (task_.joinable()) task_.Join();
  return {};
}

// The closing signal counts too: it fires a moment before the closed flag, and a failed post must not be
// retried at once in between.
bool Writer::Closing() const {
  return w_->closing || closed_.load(std::memory_order_acquire) || closing_signal_.closed();
}

bool Writer::TickDue() const { return clock_.Now() >= w_->next_tick; }

void Writer::ConsumeTick() {
  // Like a ticker whose receiver was late: beats missed meanwhile are dropped.
  const core::Time now = clock_.Now();
  const core::Duration period = s_.sendFrequency;
  while (w_->next_tick <= now) w_->next_tick += period;
}

void Writer::WaitTick() {
  if (TickDue() || !closing_signal_.WaitUntil(w_->next_tick, clock_)) ConsumeTick();
}

void Writer::Run() {
  w_ = std::make_unique<WorkerState>(s_, &log_);
  w_->last_post = clock_.Now();
  w_->next_tick = w_->last_post + s_.sendFrequency;
  w_->taken.reserve(kTakeAtOnce);
  while (true) {
    if (TickDue()) {
      ConsumeTick();
      if (w_->count > 0 && clock_.Now() > w_->last_post + s_.sendFrequency) {
        log_.Trace().Printf("Posting because of timeout");
        PostBatch();
      }
      continue;
    }
    w_->taken.clear();
    if (queue_.PopBatch(w_->taken, kTakeAtOnce, w_->next_tick, kTakeBytes) == 0) {
      if (queue_.closed() && queue_.size() == 0) break;
      continue;
    }
    for (EventPtr& entry : w_->taken) {
      if (entry && w_->abandoned) {
        entry->GiveUpAck();
        unsettled_.fetch_sub(1, std::memory_order_acq_rel);
      } else if (entry) {
        Add(std::move(entry));
      } else {
        log_.Trace().Printf("Posting because of flush event");
        PostBatch();
      }
    }
  }
  w_->closing = true;
  PostBatch();
}

void Writer::RememberAck(Event& event) {
  if (!event.CanAck()) return;
  Acknowledgement ack = event.TakeAck();
  Acknowledgement* held = w_->last_ack;
  if (held == nullptr || held->Origin() != ack.Origin()) {
    held = &w_->acks[ack.Origin()];
    w_->last_ack = held;
  }
  ack.Absorb(std::move(*held));
  *held = std::move(ack);
}

void Writer::Add(EventPtr event) {
  w_->events++;  // settled with the batch that takes its acknowledgement
  std::span<const SplunkMessage> messages = w_->maker.Make(*event);
  if (messages.empty()) {
    // A blank event is acknowledged with the next finished batch.
    RememberAck(*event);
    return;
  }
  Batch& batch = w_->batch;
  for (const SplunkMessage& message : messages) {
    w_->message_bytes += static_cast<int64_t>(event->Message.size());
    EncodeMessage(message, batch.Target());
    batch.Wrote();
    w_->count++;
    if (log_.TraceEnabled()) {
      w_->trace.clear();
      EncodeMessage(message, w_->trace);
      log_.Trace().Printf("event #{}: {}", w_->count, w_->trace);
    }
    bool push = s_.accurateEstimate;
    if (!push) {
      // The body holds only what was pushed out of the staging buffer and the compressor.
      const int64_t average = static_cast<int64_t>(batch.body().size() / w_->count);
      push = static_cast<int64_t>(w_->count + 1) * average >= s_.sendBytes;
    }
    if (push) batch.Push();
    RememberAck(*event);
    if (static_cast<int64_t>(batch.body().size()) >= s_.sendBytes ||
        static_cast<int64_t>(batch.plain_size()) >= std::max(kMaxPlainBatch, s_.sendBytes) ||
        (s_.sendEvents >= 1 && static_cast<int64_t>(w_->count) >= s_.sendEvents)) {
      log_.Trace().Printf("Posting because of {} size", batch.body().size());
      PostBatch();
    }
  }
}

}  // namespace fernwick::pipeline::output::splunk
