/*
 * Writes a container record as one line of text, with both maps rendered by FormatMap; values are
 * not escaped.
 */
#include "pipeline/input/crio/client/client.h"

#include <fmt/format.h>

namespace fernwick::pipeline::input::crio::client {
namespace {

// Entries come in key order, so equal maps give equal text; an empty map gives "map[]".
std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

}  // namespace

std::string FormatContainerInfo(const ContainerInfo& info) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", info.Name, info.Pid, info.Image, info.CreatedTime,
                     FormatMap(info.Labels), FormatMap(info.Annotations), info.LogPath, info.Root, info.IP);
}

}  // namespace fernwick::pipeline::input::crio::client
