// Annotation parsing: the per-workload settings that users write as annotations on pods, their owners and
// namespaces, or as labels on Docker containers, turned into Definitions.
//
// A key is a prefix, an optional container part and a path. The prefixes, tried in this order (case
// matters), are the reserved subdomain in both forms, then the configured subdomain (or, with none, the bare
// domain) in both forms:
//   fernwick.fernwick.dev/      dev.fernwick.fernwick.
//   <sub>.fernwick.dev/         dev.fernwick.<sub>.          (with a subdomain <sub> configured)
//   fernwick.dev/               dev.fernwick.                (without one)
// A key with none of them is not ours and is skipped silently. "name--path" applies the path to the
// container of that name (an empty name means the object). The path is Definition field names joined by
// "-", any case, a map field followed by "." and the entry's name (which may hold dots): Logs-Index,
// StdOut-Logs-JoinMultiLine, Volume.web-Logs-Glob, Logs-Replace.mask-Search.
//
// The parser never fails: a bad key or value is one warning naming the object, and the other keys still
// apply. A routing value (index, source, sourcetype, host) longer than kMaxRoutingValue, or holding a
// control character, is such a bad value.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "pipeline/definition.h"

namespace fernwick::pipeline::input {

// The DNS domain of annotation keys, and the subdomain whose keys every deployment accepts.
inline constexpr std::string_view kAnnotationDomain = "fernwick.dev";
inline constexpr std::string_view kReservedSubdomain = "fernwick";

// A real index, source or host name takes a few dozen bytes; a longer one would travel with every event.
inline constexpr size_t kMaxRoutingValue = 256;

// The four key prefixes of settings for this subdomain, in the order they are tried: the reserved
// subdomain's two forms, then the subdomain's (or the bare domain's) two forms.
std::array<std::string, 4> AnnotationPrefixes(std::string_view subdomain);

// The object's definition under the empty name (always present), and one per container that a key names.
// Each definition is normalized, and each container's inherits what it leaves unset from the object's.
// Every key that names a setting counts in "annotations_usage_<path>" (the path lower-cased, map entry
// names left out); every other key of ours counts in "annotations_usage_unknown". `named` names the pod,
// container or namespace in the warnings ("pod web/default").
std::map<std::string, Definition> ParseAnnotations(const std::map<std::string, std::string>& annotations,
                                                   std::string_view subdomain, std::string_view named = {});

}  // namespace fernwick::pipeline::input
