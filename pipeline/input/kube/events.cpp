/*
 * Turns each watch record into one pipeline event and decides whether and where it goes. AsEvent
 * parses the record for a time, drops it when that time lies before the mark, then lets the
 * namespace's event settings route or suppress it. The time travels with the event as
 * acknowledgement data. When an output acknowledges, the origin's hook passes that time to the
 * shared EventsMark, which later AsEvent calls read, so sending alone does not move the mark.
 */
#include "pipeline/input/kube/events.h"

#include <nlohmann/json.hpp>

#include "core/metrics/metrics.h"
#include "core/timelayout.h"
#include "pipeline/input/json_member.h"
#include "pipeline/input/kube/events_mark.h"
#include "pipeline/input/kube/watch_records.h"

namespace fernwick::pipeline::input::kube {
namespace {

// The acknowledgement data of one event: its time in nanoseconds since the epoch, 0 when it was never read.
struct EventAckData {
  int64_t timestamp = 0;
};

// The time the event itself names: "eventTime", else "lastTimestamp", when either is an RFC 3339 text.
std::optional<core::Time> EventTime(const nlohmann::json& object) {
  for (std::string_view member : {"eventTime", "lastTimestamp"}) {
    const nlohmann::json* value = Member(object, member);
    if (value == nullptr || !value->is_string()) continue;
    core::Result<core::Time> t = core::ParseRFC3339(value->get_ref<const std::string&>());
    // A text that does not parse is no error, the loop just goes on. With "eventTime" null and
    // "lastTimestamp" set to "yesterday" the result is nullopt, and the caller falls back to the
    // read time.
    if (t.ok()) return *t;
  }
  return std::nullopt;
}

class KubeEventsInput final : public WatchRecordsInput {
 public:
  KubeEventsInput(EventAnnotations annotations, const EventFields& fields,
                  std::shared_ptr<client::ListWatchClient> client, NamespaceLookup namespaces,
                  core::Duration metadata_ttl, const std::string& product, std::string default_output,
                  std::shared_ptr<core::database::Table> mark_table, core::Clock& clock)
      : WatchRecordsInput(product + "_events", std::move(annotations), fields, std::move(client), "", "event", "v1",
                          {}, core::metrics::GetCounter(product + "_events_count"), clock),
        default_output_(std::move(default_output)),
        mark_(std::make_shared<EventsMark>(std::move(mark_table))),
        namespaces_(std::move(namespaces), metadata_ttl, clock) {
    // The hook captures this copy of the pointer instead of `this`. The origin is made in the body
    // because it needs annotations_ and fields_, which the base class has set up by then.
    std::shared_ptr<EventsMark> mark = mark_;
    origin_ = OriginHolder(NewAckFuncOrigin(*annotations_, fields_, "kube-events", [mark](const AckData& position) {
      if (const EventAckData* data = position.get<EventAckData>()) mark->Store(data->timestamp);
    }));
  }

 private:
  // What is not sent is decided before the event exists, so that nothing is left holding an acknowledgement.
  EventPtr AsEvent(std::string&& record) override {
    const core::Time read_at = clock_.Now();
    EventAckData ack;
    EventAnnotations routing;
    bool routed = false;
    EventFields own;
    core::Time time = read_at;

    nlohmann::json parsed;
    if (ParseRecord(record, &parsed)) {
      const nlohmann::json* object = Member(parsed, "object");
      if (object != nullptr && object->is_object()) {
        // An object without a readable time is acknowledged with the read time, so it can move the
        // mark. Only a record that does not parse, or has no "object" that is a JSON object, keeps
        // timestamp 0.
        time = EventTime(*object).value_or(read_at);
        ack.timestamp = core::UnixNanos(time);
        // Strictly less: with the mark at 10:00:05 an event of 10:00:00 is dropped, while one of
        // exactly 10:00:05 goes out again.
        if (ack.timestamp < mark_->Load()) return nullptr;
        if (const std::string* namespace_ = RecordNamespace(parsed)) {
          // Without a namespace in the record, or with none found for it, `routed` stays false and
          // the event keeps the input's own annotations.
          if (std::shared_ptr<const NamespaceView> ns = namespaces_.Get(*namespace_)) {
            const DefinitionStats& events = ns->GetConfiguration().Events;
            routing = *annotations_;
            events.AsEventAnnotations().Override(routing);
            own.Merge(ns->Fields());
            // Set after the override, so a routed event does not use the input's own output. With
            // no output in the namespace's settings it gets default_output_, for example "splunk".
            routing.Output = events.Output.value_or(default_output_);
            // Tested once the output is settled, so a default output that is the null device drops
            // the event too.
            if (events.Disabled.value_or(false) || IsDevNull(routing.Output)) return nullptr;
            routed = true;
          }
        }
      }
    }

    // The record is moved away here, so everything that reads it has to come before this line.
    EventPtr event = NewEventAck(time, origin_, std::move(own), MessageBytes(std::move(record)), AckData(ack));
    if (routed) event->MutableAnnotations() = std::move(routing);
    return event;
  }

  const std::string default_output_;
  const std::shared_ptr<EventsMark> mark_;  // shared with the acknowledgement hook, which may outlive the input
  NamespaceCache namespaces_;               // only the pipeline's task uses it
  OriginHolder origin_;
};

}  // namespace

core::Result<std::shared_ptr<Input>> NewKubeEventsInput(std::string source, std::string type, std::string index,
                                                        std::string host, std::string output,
                                                        const EventFields& fields,
                                                        std::shared_ptr<client::ListWatchClient> client,
                                                        NamespaceLookup namespaces, core::Duration metadata_ttl,
                                                        std::string product, std::string default_output,
                                                        std::shared_ptr<core::database::Table> mark_table,
                                                        core::Clock& clock) {
  // `product` is only read here, not moved, because the constructor call below needs it again. An
  // empty index, host or output stays empty.
  EventAnnotations annotations{
      .Source = source.empty() ? "/" + product : std::move(source),
      .Type = type.empty() ? product + "_events" : std::move(type),
      .Index = std::move(index),
      .Host = std::move(host),
      .Output = std::move(output),
  };
  return std::shared_ptr<Input>(std::make_shared<KubeEventsInput>(
      std::move(annotations), fields, std::move(client), std::move(namespaces), metadata_ttl, product,
      std::move(default_output), std::move(mark_table), clock));
}

}  // namespace fernwick::pipeline::input::kube
