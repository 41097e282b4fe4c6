// What a writer's worker task alone owns: the batch being built and what goes with it. Internal to the
// writer.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline/event.h"
#include "pipeline/output/splunk/batch.h"
#include "pipeline/output/splunk/message.h"
#include "pipeline/output/splunk/writer.h"

namespace fernwick::pipeline::output::splunk {

struct Writer::WorkerState {
  WorkerState(const WriterSettings& s, const core::log::Logger* log)
      : batch(s.gzipCompressionLevel, log), maker(s.defaultIndex, s.defaultMetricsIndex) {}

  Batch batch;
  MessageMaker maker;
  size_t count = 0;           // messages in the batch
  int64_t events = 0;         // events whose acknowledgements the batch holds
  bool abandoned = false;     // stopping, and a post failed: nothing more is posted
  int64_t message_bytes = 0;  // the raw message lengths of those messages
  // One acknowledgement per origin, taken over from the batch's events: each later event's absorbs the one
  // before it.
  std::unordered_map<const EventOrigin*, Acknowledgement> acks;
  Acknowledgement* last_ack = nullptr;  // the entry of acks used last: events come in runs of one origin
  core::Time last_post;         // when the worker started, then when the last batch was finished
  core::Time next_tick;         // the ticker's next beat
  bool closing = false;         // the queue is closed and drained; the final post is under way
  std::vector<EventPtr> taken;  // entries taken from the queue in one go
  std::string trace;            // a message rendered for the trace log
};

}  // namespace fernwick::pipeline::output::splunk
