/*
 * Turns one watch stream into pipeline events and offers helpers that read a record's JSON.
 * Initialize opens the stream from what the constructor stored; Next then hands its records to the
 * subclass until one gives an event. Before Initialize, Next reports exhaustion and Close
 * succeeds.
 */
#include "pipeline/input/kube/watch_records.h"

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/input/json_member.h"

namespace fernwick::pipeline::input::kube {

using namespace std::chrono_literals;

// The counter is kept as a bare pointer and used in Next without a check, and the clock as a
// reference, so both must be valid for as long as the input is used. The fields are cloned, which
// keeps later changes by the caller out of the events.
WatchRecordsInput::WatchRecordsInput(std::string name, EventAnnotations annotations, const EventFields& fields,
                                     std::shared_ptr<client::ListWatchClient> client, std::string watched_namespace,
                                     std::string kind, std::string api_version, client::Query query,
                                     core::metrics::Counter* count, core::Clock& clock)
    : name_(std::move(name)),
      annotations_(std::make_shared<const EventAnnotations>(std::move(annotations))),
      fields_(std::make_shared<const EventFields>(fields.Clone())),
      clock_(clock),
      client_(std::move(client)),
      watched_namespace_(std::move(watched_namespace)),
      kind_(std::move(kind)),
      api_version_(std::move(api_version)),
      query_(std::move(query)),
      count_(count) {}

core::Result<std::shared_ptr<const PipelineConfiguration>> WatchRecordsInput::Initialize(const Context&) {
  stream_ = client::NewStream(client_, watched_namespace_, kind_, api_version_, query_, clock_);
  auto conf = std::make_shared<PipelineConfiguration>();
  conf->Polling = 1s;
  conf->MaxPolling = 5s;
  conf->Annotations = annotations_;
  conf->Blocking = true;
  return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
}

core::Result<EventPtr> WatchRecordsInput::Next(const Context&) {
  if (stream_ == nullptr) return core::Error::Exhausted();
  while (true) {
    core::Result<std::string> record = stream_->Next();
    if (!record.ok()) {
      if (client::IsStreamContinue(record.error())) continue;
      if (client::IsEndOfStream(record.error())) return core::Error::Exhausted();
      // Other errors go to the caller with the stream left in place, so the next call reads on
      // from it.
      return record.error();
    }
    // A record without an event is neither returned nor counted: if two are dropped and the third
    // gives an event, one call reads all three and counts one.
    if (EventPtr event = AsEvent(std::move(*record))) {
      count_->Increment();
      return event;
    }
  }
}

// The stream is closed but not released, so a Next still waiting inside it keeps its object.
core::Error WatchRecordsInput::Close() { return stream_ ? stream_->Close() : core::Error(); }

bool ParseRecord(std::string_view record, nlohmann::json* out) {
  core::Error err = ParseJSON(record, out);
  // Valid JSON of another type fails too: the record 7 is reported as a number that cannot be
  // unmarshalled. In that case out still holds the parsed value, so use it only after true.
  if (err.ok() && !out->is_object()) {
    err = core::Errorf(core::ErrorKind::kInvalid, "json: cannot unmarshal {} into a watch event", out->type_name());
  }
  if (!err.ok()) {
    core::log::Warn().Printf("Failed to parse event {}. {}", record, err);
    return false;
  }
  return true;
}

// The type is checked at each level before the next lookup. The result points into record and
// lasts no longer than it does; an empty namespace text gives a pointer to an empty string, not
// nullptr.
const std::string* RecordNamespace(const nlohmann::json& record) {
  const nlohmann::json* object = Member(record, "object");
  if (object == nullptr || !object->is_object()) return nullptr;
  const nlohmann::json* metadata = Member(*object, "metadata");
  if (metadata == nullptr || !metadata->is_object()) return nullptr;
  const nlohmann::json* name = Member(*metadata, "namespace");
  if (name == nullptr || !name->is_string()) return nullptr;
  return name->get_ptr<const std::string*>();
}

bool IsDevNull(std::string_view output) { return core::EqualFoldAscii(output, "devnull"); }

}  // namespace fernwick::pipeline::input::kube
