/*
 * Attaches to process events what is known about the container they run in. Next pulls events
 * until one is to be kept, asks FindContainer for the entry behind the event's cpuset path, and
 * applies that entry or falls back to the pipe's default. FindContainer climbs the path with Base
 * and Parent, which work on views, so the climb copies no text.
 */
#include "pipeline/input/docker/watcher/factories/procstats/enrich_pipe.h"

#include <vector>

namespace fernwick::pipeline::input::docker::watcher::factories::procstats {
namespace {

constexpr size_t kContainerIDLength = 64;

// The pattern has no anchors, so it finds an id inside a longer element as well. It is compiled
// once, on the first call.
const core::Regexp& ContainerIDRegex() {
  static const core::Regexp re = *core::Regexp::Compile("[0-9a-zA-Z]{64}");
  return re;
}

std::string_view TrimTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The last element of a path. The cgroup paths of the kernel are clean, so neither this nor Parent needs
// to resolve "." or "..".
std::string_view Base(std::string_view path) {
  path = TrimTrailingSlashes(path);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// "/docker/x" gives "/docker", "/docker" gives "/", and a path without a slash gives ".". The last
// two are shorter than an id, which ends the loop in FindContainer.
std::string_view Parent(std::string_view path) {
  path = TrimTrailingSlashes(path);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : TrimTrailingSlashes(path.substr(0, slash));
}

}  // namespace

std::shared_ptr<const MetadataValue> EnrichPipe::FindContainer(std::string_view cpuset) const {
  if (cpuset.size() < kContainerIDLength) return nullptr;
  if (Filter && !Filter->MatchString(cpuset)) return nullptr;
  // For "/docker/<id>/init" (77 characters) "init" holds no id, the parent (72) ends in the id and
  // is looked up; if that fails, "/docker" is too short and the walk ends.
  for (std::string_view path = cpuset; path.size() >= kContainerIDLength; path = Parent(path)) {
    std::vector<std::string_view> id = ContainerIDRegex().FindStringSubmatch(Base(path));
    if (id.empty()) continue;
    if (std::shared_ptr<const MetadataValue> value = Metadata->Find(id[0])) return value;
  }
  return nullptr;
}

core::Result<EventPtr> EnrichPipe::Next(const Context& ctx, Source& source) {
  while (true) {
    core::Result<EventPtr> next = source.Next(ctx);
    if (!next.ok()) return next;
    Event& event = **next;
    std::shared_ptr<const MetadataValue> container;
    if (const FieldValue* cpuset = event.Fields.Find("cpuset"); cpuset != nullptr && cpuset->text() != nullptr) {
      container = FindContainer(*cpuset->text());
    }
    // The entry's flag replaces the default in both directions: a container with an output of its
    // own is kept even where unmatched processes are dropped.
    bool drop = IsDevNull;
    if (container) {
      event.Fields.Merge(container->Fields);
      container->Annotations.Override(event.MutableAnnotations());
      drop = container->DevNull;
    }
    if (!drop) return next;
    // Dropped on purpose; process events hold no position, so this settles nothing.
    event.Ack();
  }
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::procstats
