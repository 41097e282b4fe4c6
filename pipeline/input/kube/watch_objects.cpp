/*
 * Turns the watch records of one kind of object into events that carry the record as their
 * message. The factory settles the names and default annotations; AsEvent then reads the object's
 * namespace from each record, gets its settings through the namespace cache, and either drops the
 * record or gives the event its own routing and fields. A record whose namespace cannot be found
 * still goes out, without those.
 */
#include "pipeline/input/kube/watch_objects.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/metrics/metrics.h"
#include "core/strings.h"
#include "pipeline/input/kube/watch_records.h"

namespace fernwick::pipeline::input::kube {
namespace {

// The same name serves the input and, with _count added, its counter: product p, v1, pods and
// namespace shop give p_watch_v1_pods_shop.
std::string InputName(const std::string& product, const std::string& api_version, const std::string& kind,
                      const std::string& watched_namespace) {
  return product + fmt::format("_watch_{}_{}_{}", api_version, kind, watched_namespace);
}

class KubeWatchObjectsInput final : public WatchRecordsInput {
 public:
  // Two of the base's arguments call InputName, and the language leaves their order of evaluation
  // open, so the strings it reads are passed on without a move.
  KubeWatchObjectsInput(EventAnnotations annotations, const EventFields& fields,
                        std::shared_ptr<client::ListWatchClient> client, NamespaceLookup namespaces,
                        core::Duration metadata_ttl, const std::string& product, std::string default_output,
                        std::string api_version, std::string kind, std::string watched_namespace,
                        core::Duration refresh, core::Clock& clock)
      : WatchRecordsInput(InputName(product, api_version, kind, watched_namespace), std::move(annotations), fields,
                          std::move(client), watched_namespace, kind, api_version, WatchObjectsQuery(refresh),
                          core::metrics::GetCounter(InputName(product, api_version, kind, watched_namespace) + "_count"),
                          clock),
        default_output_(std::move(default_output)),
        namespaces_(std::move(namespaces), metadata_ttl, clock),
        origin_(NewOrigin(*annotations_, fields_)) {}

 private:
  EventPtr AsEvent(std::string&& record) override {
    const core::Time read_at = clock_.Now();
    EventAnnotations routing;
    bool routed = false;
    EventFields own;

    nlohmann::json parsed;
    if (ParseRecord(record, &parsed)) {
      if (const std::string* object_namespace = RecordNamespace(parsed)) {
        if (std::shared_ptr<const NamespaceView> ns = namespaces_.Get(*object_namespace)) {
          const Definition& settings = ns->GetConfiguration();
          // Starts from a copy, so that what one namespace overrides does not reach the events of
          // another.
          routing = *annotations_;
          if (settings.Index) routing.Index = *settings.Index;
          own.Merge(ns->Fields());
          // Unlike the index, the input's own output does not carry over: when the namespace names
          // none, default_output_ is used. The check for a dropped record follows this line, so it
          // sees the default as well.
          routing.Output = settings.Output.value_or(default_output_);
          if (settings.Disabled.value_or(false) || IsDevNull(routing.Output)) return nullptr;
          routed = true;
        }
      }
    }

    // The record is moved only here, since parsing it above still needs the text.
    EventPtr event = NewEvent(read_at, origin_.Share(), std::move(own), MessageBytes(std::move(record)));
    if (routed) event->MutableAnnotations() = std::move(routing);
    return event;
  }

  const std::string default_output_;
  NamespaceCache namespaces_;  // only the pipeline's task uses it
  OriginHolder origin_;
};

}  // namespace

client::Query WatchObjectsQuery(core::Duration refresh) {
  if (refresh <= core::Duration::zero()) return {};
  // Whole seconds, rounded down: a refresh of 90.5 s asks for "90".
  return {{"timeoutSeconds", {std::to_string(std::chrono::duration_cast<std::chrono::seconds>(refresh).count())}}};
}

core::Result<std::shared_ptr<Input>> NewKubeWatchObjectsInput(
    std::string source, std::string type, std::string index, std::string host, std::string output,
    const EventFields& fields, std::shared_ptr<client::ListWatchClient> client, NamespaceLookup namespaces,
    core::Duration metadata_ttl, std::string product, std::string default_output, std::string api_version,
    std::string kind, std::string namespace_, core::Duration refresh, core::Clock& clock) {
  // Lowered first, since the source, the input's name and the watch all use the result: V1 and
  // Pods in namespace shop of product p give the default source /p/shop/v1/pods.
  api_version = core::AsciiLower(api_version);
  kind = core::AsciiLower(kind);
  EventAnnotations annotations{
      .Source = source.empty() ? fmt::format("/{}/{}/{}/{}", product, namespace_, api_version, kind) : std::move(source),
      .Type = type.empty() ? product + "_objects" : std::move(type),
      .Index = std::move(index),
      .Host = std::move(host),
      .Output = std::move(output),
  };
  return std::shared_ptr<Input>(std::make_shared<KubeWatchObjectsInput>(
      std::move(annotations), fields, std::move(client), std::move(namespaces), metadata_ttl, product,
      std::move(default_output), std::move(api_version), std::move(kind), std::move(namespace_), refresh, clock));
}

}  // namespace fernwick::pipeline::input::kube
