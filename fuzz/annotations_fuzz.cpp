// Annotations and labels are written by whoever deploys a workload: any map of keys and values must parse
// without crashing, always give the object's definition, and give one definition per container named.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/log/log.h"
#include "pipeline/input/annotations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernwick;
  static const bool quiet = [] {
    core::log::SetLevel("fatal");  // bad keys warn; only the result matters here
    return true;
  }();
  (void)quiet;
  // The first line is the subdomain; every further line is key=value.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t first = text.find('\n');
  const std::string_view subdomain = text.substr(0, first);
  text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  std::map<std::string, std::string> annotations;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const size_t eq = line.find('=');
    annotations[std::string(line.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(line.substr(eq + 1));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  const auto result = pipeline::input::ParseAnnotations(annotations, subdomain);
  if (result.count("") != 1) std::abort();
  for (const auto& [name, definition] : result) {
    if (name.empty()) continue;
    bool named = false;
    for (const auto& [key, value] : annotations) named = named || key.find(name + "--") != std::string::npos;
    if (!named) std::abort();
  }
  return 0;
}
