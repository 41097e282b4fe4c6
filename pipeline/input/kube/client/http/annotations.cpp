#include "pipeline/input/kube/client/http/annotations.h"

#include <algorithm>

#include "pipeline/input/annotations.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

std::vector<std::string> Pairs(const StringMap& entries, const std::vector<core::Regexp>* filters,
                               LabelBudget& budget) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    const std::string& key = entry.first;
    if (filters != nullptr &&
        std::none_of(filters->begin(), filters->end(), [&](const core::Regexp& re) { return re.MatchString(key); })) {
      continue;
    }
    if (!budget.Take(key, entry.second)) continue;
    out.push_back(key + "=" + entry.second);
  }
  return out;
}

}  // namespace

StringMap FilterAnnotations(const StringMap& annotations, std::string_view subdomain) {
  const std::string domain = std::string(kAnnotationDomain) + "/";
  const std::string own = subdomain.empty() ? domain : std::string(subdomain) + "." + domain;
  const std::string reserved = std::string(kReservedSubdomain) + "." + domain;
  StringMap kept;
  for (const auto& [key, value] : annotations) {
    if (key.starts_with(own) || key.starts_with(reserved) ||
        std::ranges::find(kKeptForeignAnnotations, key) != kKeptForeignAnnotations.end()) {
      kept.emplace(key, value);
    }
  }
  return kept;
}

void addLabels(const std::string& name, const StringMap& labels, EventFields& fields, LabelBudget& budget) {
  if (labels.empty()) return;
  std::vector<std::string> chosen = Pairs(labels, nullptr, budget);
  if (chosen.empty()) return;
  fields.V.insert_or_assign(name, std::move(chosen));
}

void addAnnotations(const std::string& name, const StringMap& annotations, EventFields& fields,
                    const std::vector<core::Regexp>& filters, LabelBudget& budget) {
  if (annotations.empty() || filters.empty()) return;
  std::vector<std::string> chosen = Pairs(annotations, &filters, budget);
  if (chosen.empty()) return;
  fields.V.insert_or_assign(name, std::move(chosen));
}

void overrideObjectMetadata(ObjectMetadata& target, const ObjectMetadata& source) {
  target.Fields->Merge(*source.Fields);
  for (const auto& [key, value] : source.Annotations) target.Annotations.emplace(key, value);
}

}  // namespace fernwick::pipeline::input::kube::client::http
