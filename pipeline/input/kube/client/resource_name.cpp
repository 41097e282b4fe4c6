/*
 * Builds the plural from the last letters of the lower-cased kind alone, with no table of
 * exceptions.
 */
#include "pipeline/input/kube/client/resource_name.h"

#include "core/strings.h"

namespace fernwick::pipeline::input::kube::client {
namespace {

bool IsVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

}  // namespace

std::string ResourceName(std::string_view kind) {
  std::string resource = core::AsciiLower(kind);
  if (resource.empty()) return resource;
  char last = resource.back();
  if (last == 's') {
    resource += "es";
  } else if (last == 'y' && resource.size() > 1 && !IsVowel(resource[resource.size() - 2])) {
    resource.back() = 'i';
    resource += "es";
  } else {
    resource += 's';
  }
  return resource;
}

}  // namespace fernwick::pipeline::input::kube::client
