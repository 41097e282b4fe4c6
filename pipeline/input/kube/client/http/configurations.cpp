/*
 * Turns listed JSON items into filters with annotations, and puts those annotations on pods whose
 * containers match. loadConfigurations gives GetList a callback that decodes one item at a time
 * and appends it once all of its expressions compile. applyConfigurations later tests the result
 * against the fields of each container, where one matching container is enough to annotate the
 * whole pod.
 */
#include "pipeline/input/kube/client/http/configurations.h"

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "pipeline/input/annotations.h"
#include "pipeline/input/json_member.h"
#include "pipeline/input/kube/client/http/annotations.h"

namespace fernwick::pipeline::input::kube::client::http {
namespace {

// The field holds a text the expression matches, or a list with at least one such text.
bool FieldMatches(const EventFields& fields, const std::string& name, const core::Regexp& re) {
  const FieldValue* value = fields.Find(name);
  // A field the container does not have fails the filter, whatever the expression would accept.
  if (value == nullptr) return false;
  if (const std::string* text = value->text()) return re.MatchString(*text);
  if (const std::vector<std::string>* texts = value->texts()) {
    for (const std::string& t : *texts) {
      if (re.MatchString(t)) return true;
    }
  }
  return false;
}

bool Matches(const configurationParsed& configuration, const EventFields& fields) {
  // The filters are joined by "and", and the first that fails decides. A configuration with no
  // filters matches every container.
  for (const auto& [name, re] : configuration.Filters) {
    if (!FieldMatches(fields, name, re)) return false;
  }
  return true;
}

}  // namespace

core::Error loadConfigurations(ListWatchClient& client, std::vector<configurationParsed>* out) {
  const std::string subdomain = client.GetConfiguration().AnnotationsSubdomain;
  const std::string api_version = std::string(kAnnotationDomain) + "/v1";
  Query query;
  return client.GetList("", "configuration", api_version, query, [&](std::string_view item) {
    nlohmann::json doc;
    StringMap annotations, spec;
    configurationParsed parsed;
    core::Error decoded = ParseJSON(item, &doc);
    if (decoded.ok()) {
      // An item without metadata is not an error: it goes on to its spec with an empty name and no
      // annotations.
      if (const nlohmann::json* metadata = Member(doc, "metadata")) {
        decoded = ReadString(*metadata, "name", &parsed.Name);
        if (decoded.ok()) decoded = ReadStringMap(*metadata, "annotations", &annotations);
      }
      if (decoded.ok()) decoded = ReadStringMap(doc, "spec", &spec);
    }
    if (!decoded.ok()) {
      core::log::Warn().Printf("failed to parse configuration - {}", item);
      // Success is returned for an unusable item, because an error from the callback would make
      // GetList stop and lose the items after it.
      return core::Error();
    }
    parsed.Annotations = FilterAnnotations(annotations, subdomain);
    for (const auto& [field, expression] : spec) {
      core::Result<core::Regexp> re = core::Regexp::Compile(expression);
      if (!re.ok()) {
        core::log::Warn().Printf("failed to compile the regexp {}", expression);
        // One bad expression drops the whole configuration. Keeping it with the filters that did
        // compile would make it match more containers than its spec allows.
        return core::Error();
      }
      parsed.Filters.emplace(field, std::move(*re));
    }
    core::log::Info().Printf("loaded configuration {} ", parsed.Name);
    out->push_back(std::move(parsed));
    return core::Error();
  });
}

// Expects Fields to be set on every container, as it is dereferenced without a check.
void applyConfigurations(const std::vector<configurationParsed>& configurations, PodInfo& pod) {
  for (const auto& [id, container] : pod.Containers) {
    for (const configurationParsed& configuration : configurations) {
      if (!Matches(configuration, *container.Fields)) {
        core::log::Debug().Printf("NOT applying configuration {} to pod {}", configuration.Name, pod.Name);
        continue;
      }
      core::log::Debug().Printf("applying configuration {} to pod {}", configuration.Name, pod.Name);
      // emplace leaves a key that is already there alone, so the pod's own value stays, and a
      // configuration matched again by a second container changes nothing.
      for (const auto& [key, value] : configuration.Annotations) pod.Metadata.Annotations.emplace(key, value);
    }
  }
}

}  // namespace fernwick::pipeline::input::kube::client::http
