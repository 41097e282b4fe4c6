// Which annotations of a Kubernetes object the daemon keeps, and how labels and chosen annotations become
// list fields of events.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/regexp.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/pod_info.h"
#include "pipeline/input/label_budget.h"

namespace fernwick::pipeline::input::kube::client::http {

using StringMap = std::map<std::string, std::string>;

// The keys of other domains that FilterAnnotations keeps: the kubelet's config hash and mirror
// annotations, which tell a static pod and its mirror pod apart.
inline constexpr std::array<std::string_view, 2> kKeptForeignAnnotations = {kConfigHashAnnotation,
                                                                             kConfigMirrorAnnotation};

// The entries whose keys are ours: under "<subdomain>.fernwick.dev/" (or "fernwick.dev/" without a
// subdomain), under the reserved "fernwick.fernwick.dev/", and those of kKeptForeignAnnotations.
StringMap FilterAnnotations(const StringMap& annotations, std::string_view subdomain);

// Sets `name` to the list "key=value" of the labels that fit in `budget`; sets nothing when none does.
void addLabels(const std::string& name, const StringMap& labels, EventFields& fields, LabelBudget& budget);

// Sets `name` to the list "key=value" of the annotations whose key any of the expressions matches and that
// fit in `budget`; sets nothing when none does.
void addAnnotations(const std::string& name, const StringMap& annotations, EventFields& fields,
                    const std::vector<core::Regexp>& filters, LabelBudget& budget);

// Merges the fields and annotations of an owner or namespace (`source`) into `target`: the source's fields
// replace the target's of the same name; its annotations fill only keys the target lacks.
void overrideObjectMetadata(ObjectMetadata& target, const ObjectMetadata& source);

}  // namespace fernwick::pipeline::input::kube::client::http
