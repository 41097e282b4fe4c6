/*
 * Builds container records, compares them and prints them for the log. NewContainerInfo sorts the
 * labels into settings and listed labels and fills the event fields; Equal and SameButRunState
 * then tell whether a newly reported record differs from a known one. The settings are worked out
 * late and only once: GetConfiguration and SetDefinition share one once-flag, and whichever runs
 * first decides them for good.
 */
#include "pipeline/input/docker/client/container_info.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <iterator>

#include "core/contract/contract.h"
#include "core/log/log.h"
#include "pipeline/input/annotations.h"
#include "pipeline/input/label_budget.h"

namespace fernwick::pipeline::input::docker::client {
namespace {

// Settings labels of some subdomain: a subdomain before "fernwick.dev/", or one after "dev.fernwick.". A label
// of this form that is not one of ours is meant for another subdomain's collector.
const core::Regexp& OtherSubdomainLabel() {
  static const core::Regexp re = [] {
    // The pattern relies on the order of this array: element 2 must be the form a subdomain stands
    // before, element 3 the form it stands after. QuoteMeta makes their dots match only dots.
    const std::array<std::string, 4> bare = AnnotationPrefixes("");
    core::Result<core::Regexp> compiled = core::Regexp::Compile(
        "^([a-z0-9]+\\." + core::QuoteMeta(bare[2]) + "|" + core::QuoteMeta(bare[3]) + "[a-z0-9]+)");
    core::contract::True(compiled.ok());
    return *compiled;
  }();
  return re;
}

// An empty prefix would match every key, so none of the four may be empty.
bool HasAnyPrefix(std::string_view key, const std::array<std::string, 4>& prefixes) {
  for (const std::string& p : prefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

std::string FormatContainerInfo(const ContainerInfo& info) {
  std::string mounts, annotations, fields;
  for (const MountInfo& m : info.Mounts) {
    fmt::format_to(std::back_inserter(mounts), "{}{{{} {} {}}}", mounts.empty() ? "" : " ", m.Name, m.Source,
                   m.Destination);
  }
  for (const auto& [key, value] : info.Annotations) {
    fmt::format_to(std::back_inserter(annotations), "{}{}:{}", annotations.empty() ? "" : " ", key, value);
  }
  // Sorting by name gives the same text for the same fields, whatever order their own map has. The
  // keys are views into info, which outlives this map.
  std::map<std::string_view, std::string> sorted;
  for (const auto& [name, value] : info.Fields.V) sorted.emplace(name, value.String());
  for (const auto& [name, value] : sorted) {
    fmt::format_to(std::back_inserter(fields), "{}{}:{}", fields.empty() ? "" : " ", name, value);
  }
  return fmt::format("{{{} {} map[{}] {} {} {} [{}] map[{}] [{}]}}", info.ID, info.Name, fields, info.Path,
                     info.Pid, info.Running, mounts, annotations, fmt::join(info.IP, " "));
}

// Started and LogDriver are not set here and keep their defaults. The result is not const, so a
// caller can fill them in before it shares the record.
std::shared_ptr<ContainerInfo> NewContainerInfo(std::string_view prefix, std::string id, std::string_view image_id,
                                                std::string_view image, std::string name,
                                                const std::map<std::string, std::string>& labels,
                                                std::vector<MountInfo> mounts, int32_t pid, bool running,
                                                std::vector<std::string> ip, std::string annotations_subdomain) {
  auto info = std::make_shared<ContainerInfo>();
  const std::array<std::string, 4> prefixes = AnnotationPrefixes(annotations_subdomain);
  std::vector<std::string> listed;
  LabelBudget budget;
  for (const auto& [key, value] : labels) {
    // Must come before the subdomain test: settings labels under the configured subdomain have the
    // form that pattern looks for and would be dropped. Settings labels also take nothing from the
    // budget.
    if (HasAnyPrefix(key, prefixes)) {
      info->Annotations.emplace(key, value);
    } else if (!OtherSubdomainLabel().MatchString(key) && budget.Take(key, value)) {
      listed.push_back(fmt::format("{}={}", key, value));
    }
  }
  budget.WarnIfCut("container " + name);

  // The fields, and Path below, still read id, name and ip, so they must be filled before those
  // arguments are moved into the record.
  EventFields::Map& f = info->Fields.V;
  const std::string p(prefix);
  f.emplace(p + "container_imageid", image_id);
  f.emplace(p + "container_image", image);
  f.emplace(p + "container_name", name);
  f.emplace(p + "container_id", id);
  // An empty label list or address list leaves its field out altogether.
  if (!listed.empty()) f.emplace(p + "container_labels", std::move(listed));
  if (!ip.empty()) f.emplace(p + "container_ip", ip);

  info->Path = fmt::format("{}/{}/{}", id, name, image);
  info->ID = std::move(id);
  info->Name = std::move(name);
  info->Pid = pid;
  info->Running = running;
  info->Mounts = std::move(mounts);
  info->IP = std::move(ip);
  info->AnnotationsSubdomain = std::move(annotations_subdomain);
  return info;
}

// Checks stop at the first difference, so at most one is logged. Name, Mounts, Fields and
// LogDriver are not compared: a change in those alone leaves the records equal.
bool ContainerInfo::Equal(const pipeline::watcher::ObservedObject& observed) const {
  const auto* known = dynamic_cast<const ContainerInfo*>(&observed);
  if (known == nullptr) return false;
  const ContainerInfo& other = *known;
  const core::log::L& debug = core::log::Debug();
  if (ID != other.ID) {
    debug.Printf("configuration is different {}!={}", ID, other.ID);
    return false;
  }
  // With equal sizes, looking up this record's keys in the other is enough. {a} against {a, b}
  // fails here, and {a, c} against {a, b} fails below because c is not found.
  if (Annotations.size() != other.Annotations.size()) {
    debug.Printf("configuration is different (len annotations) {}!={}", Annotations.size(), other.Annotations.size());
    return false;
  }
  for (const auto& [key, value] : Annotations) {
    auto it = other.Annotations.find(key);
    if (it == other.Annotations.end()) {
      debug.Printf("configuration is different, new annotation {}", key);
      return false;
    }
    if (it->second != value) {
      debug.Printf("configuration is different, new annotation {} value {}!={}", key, value, it->second);
      return false;
    }
  }
  if (Pid != other.Pid) {
    debug.Printf("configuration is different, new pid {} != {}", Pid, other.Pid);
    return false;
  }
  if (IP.size() != other.IP.size()) {
    debug.Printf("configuration is different, len of IP {}!={}", IP.size(), other.IP.size());
    return false;
  }
  if (Running != other.Running) {
    debug.Printf("configuration is different, running {}!={}", Running, other.Running);
    return false;
  }
  // A container that ran and ended before its start was inspected has no pid and does not run, as when it
  // was created: only its start tells that its log is there now.
  if (Started != other.Started) {
    debug.Printf("configuration is different, started {}!={}", Started, other.Started);
    return false;
  }
  return true;
}

// Leaves out Started as well as the pid and the running state, so a container seen before and
// after its first start still matches. Nothing is logged here.
bool ContainerInfo::SameButRunState(const ContainerInfo& other) const {
  return ID == other.ID && Annotations == other.Annotations && IP.size() == other.IP.size();
}

// The filter may match any part of the name: "web" accepts "my-web-1". Matching the whole name
// takes ^ and $ in the pattern.
bool ContainerInfo::NameMatch(const std::optional<core::Regexp>& filter) const {
  return !filter || filter->MatchString(Name);
}

const Definition& ContainerInfo::GetConfiguration() const {
  // Callers arriving at the same time wait until the first has finished, and definition_ is not
  // written again, so the returned reference stays valid and unchanged as long as the record
  // lives. Should the parse throw, the flag stays unset and the next call tries again.
  std::call_once(once_, [this] {
    std::map<std::string, Definition> parsed = ParseAnnotations(Annotations, AnnotationsSubdomain, "container " + Name);
    definition_ = std::move(parsed.at(""));
  });
  return definition_;
}

// Must run before the first GetConfiguration to have an effect; later, the given definition is
// dropped without a message. It is const, so it also works on records already shared as const.
void ContainerInfo::SetDefinition(Definition definition) const {
  std::call_once(once_, [this, &definition] { definition_ = std::move(definition); });
}

}  // namespace fernwick::pipeline::input::docker::client
