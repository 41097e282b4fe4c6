// What the events and watched-objects inputs share: reading their watch stream into events, decoding a watch
// record, and finding the namespace it belongs to.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/metrics/metrics.h"
#include "core/result.h"
#include "pipeline/event.h"
#include "pipeline/pipe.h"
#include "pipeline/input/kube/client/watch_stream.h"

namespace fernwick::pipeline::input::kube {

// An input over one watch stream, opened by Initialize, whose records a subclass turns into events. Next
// reads records until one gives an event: continue marks (a new watch, whose replay follows) are passed
// over, and the end of the stream (Close) is ErrExhausted. Next blocks on the watch, so the input says
// Blocking; it polls at 1 s and backs off to 5 s after errors.
class WatchRecordsInput : public Input {
 public:
  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override;
  std::string_view Name() const override { return name_; }
  core::Result<EventPtr> Next(const Context& ctx) override;
  core::Error Close() override;

 protected:
  // `count` counts the events Next returns.
  WatchRecordsInput(std::string name, EventAnnotations annotations, const EventFields& fields,
                    std::shared_ptr<client::ListWatchClient> client, std::string watched_namespace, std::string kind,
                    std::string api_version, client::Query query, core::metrics::Counter* count,
                    core::Clock& clock);

  // The event of one record, or none when the record is not to be sent.
  virtual EventPtr AsEvent(std::string&& record) = 0;

  const std::string name_;
  const std::shared_ptr<const EventAnnotations> annotations_;  // what every event starts from
  const std::shared_ptr<const EventFields> fields_;            // the base fields of every event
  core::Clock& clock_;

 private:
  const std::shared_ptr<client::ListWatchClient> client_;
  const std::string watched_namespace_, kind_, api_version_;
  const client::Query query_;
  core::metrics::Counter* const count_;
  std::unique_ptr<client::WatchStream<std::string>> stream_;  // made by Initialize, before the task starts
};

// Decodes a record as a JSON object; otherwise warns "Failed to parse event %s. %s" and returns false.
bool ParseRecord(std::string_view record, nlohmann::json* out);

// The text at object.metadata.namespace of a decoded record (member names in any letter case), or nullptr
// when the object or its metadata is no JSON object, or the namespace is no text.
const std::string* RecordNamespace(const nlohmann::json& record);

// Whether an output name sends events nowhere ("devnull" in any letter case).
bool IsDevNull(std::string_view output);

}  // namespace fernwick::pipeline::input::kube
