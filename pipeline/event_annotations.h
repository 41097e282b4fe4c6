// The routing values of an event: Splunk source, sourcetype, index and host, and the output's name. An
// empty text means not set.
#pragma once

#include <string>

namespace fernwick::pipeline {

struct EventAnnotations {
  std::string Source;
  std::string Type;  // the Splunk sourcetype
  std::string Index;
  std::string Host;
  std::string Output;  // empty: the pipeline's own output, or the default

  // Every non-empty field of this replaces the same field of `target`.
  void Override(EventAnnotations& target) const {
    if (!Source.empty()) target.Source = Source;
    if (!Type.empty()) target.Type = Type;
    if (!Index.empty()) target.Index = Index;
    if (!Host.empty()) target.Host = Host;
    if (!Output.empty()) target.Output = Output;
  }

  // Every non-empty field of this fills the same field of `target` where that one is empty.
  void OverrideNotSet(EventAnnotations& target) const {
    if (!Source.empty() && target.Source.empty()) target.Source = Source;
    if (!Type.empty() && target.Type.empty()) target.Type = Type;
    if (!Index.empty() && target.Index.empty()) target.Index = Index;
    if (!Host.empty() && target.Host.empty()) target.Host = Host;
    if (!Output.empty() && target.Output.empty()) target.Output = Output;
  }

  // A copy whose Source is `source` when this one has none.
  EventAnnotations WithSource(std::string source) const {
    EventAnnotations copy = *this;
    if (copy.Source.empty()) copy.Source = std::move(source);
    return copy;
  }

  bool operator==(const EventAnnotations&) const = default;
};

}  // namespace fernwick::pipeline
