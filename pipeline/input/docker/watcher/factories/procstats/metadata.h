// What the containers of one integration contribute to the events of their processes, keyed by container id,
// and the watcher handler that keeps one container's entry for as long as it lives. The container watchers
// write the map; the enrichment pipe of the process-statistics pipeline reads it on every process event.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/watcher/watcher.h"

namespace fernwick::pipeline::input::docker::watcher::factories::procstats {

// One container's contribution; never changed once stored.
struct MetadataValue {
  EventFields Fields;             // merged into each of its processes' events
  EventAnnotations Annotations;  // its non-empty members replace the event's
  bool DevNull = false;          // its processes' events are dropped
};

// Safe for concurrent use: readers share the lock and never wait for one another, only for a writer.
class MetadataMap {
 public:
  // Replaces any earlier value of the id.
  void Add(std::string id, std::shared_ptr<const MetadataValue> value);
  // The id's value, or none.
  std::shared_ptr<const MetadataValue> Find(std::string_view id) const;
  void Remove(std::string_view id);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable core::SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const MetadataValue>, Hash, std::equal_to<>> data_
      FW_GUARDED_BY(mu_);
};

// Holds the entries of the ids it registered until it closes; draining is closing.
class Handler final : public pipeline::watcher::Handler {
 public:
  Handler(std::vector<std::string> ids, std::shared_ptr<MetadataMap> metadata, std::function<void()> onClose)
      : Ids(std::move(ids)), Metadata(std::move(metadata)), OnClose(std::move(onClose)) {}

  // Removes every id's entry, then runs OnClose when there is one, before it returns. Never fails.
  core::Error RequestClose(bool drain) override;
  void AwaitClosed() override {}

  const std::vector<std::string> Ids;
  const std::shared_ptr<MetadataMap> Metadata;
  const std::function<void()> OnClose;  // may be empty
};

}  // namespace fernwick::pipeline::input::docker::watcher::factories::procstats
