// A Docker event line over the bound is cut down as it streams in from the daemon's socket. Whatever the
// bytes and however they are split: the text kept is never over the bound; when the bytes are one JSON
// object, a text is kept whenever the object fits, it decodes to the same object then, and whatever is kept
// decodes to an object that still carries the event's action and its actor's name; the same bytes after a
// Reset give the same text.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/input/docker/json_cutter.h"
#include "pipeline/input/json_member.h"

namespace {

using fernwick::pipeline::input::docker::JsonCutter;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Cut(JsonCutter& cutter, std::string_view text, size_t piece, std::string* kept) {
  cutter.Reset();
  for (size_t at = 0; at < text.size(); at += piece) cutter.Feed(text.substr(at, piece));
  std::string_view out;
  if (!cutter.Finish(&out)) return false;
  kept->assign(out);
  return true;
}

// The value at a path of object members, or null.
const nlohmann::json* At(const nlohmann::json& doc, const std::vector<const char*>& path) {
  const nlohmann::json* v = &doc;
  for (const char* name : path) {
    if (!v->is_object() || !v->contains(name)) return nullptr;
    v = &(*v)[name];
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t limit = (data[0] | static_cast<size_t>(data[1]) << 8) % 8192;
  const size_t piece = 1 + data[2] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  JsonCutter cutter(limit);
  std::string kept;
  const bool given = Cut(cutter, text, piece, &kept);
  nlohmann::json input;
  // (The decoder also takes a byte-order mark before the object, which the daemon never writes.)
  const bool object = fernwick::pipeline::input::ParseJSON(text, &input).ok() && input.is_object() &&
                      text.substr(0, 3) != "\xEF\xBB\xBF";
  if (!given) {
    Check(!object || text.size() > limit);
    return 0;
  }
  Check(kept.size() <= limit);
  Check(cutter.cut().size() <= JsonCutter::kNamedCuts);
  for (const std::string& name : cutter.cut()) Check(name.size() <= JsonCutter::kNameBytes);
  std::string again;
  Check(Cut(cutter, text, 1 + piece % 7, &again) && again == kept);
  if (!object) return 0;
  nlohmann::json output;
  Check(fernwick::pipeline::input::ParseJSON(kept, &output).ok() && output.is_object());
  if (text.size() <= limit) Check(output == input);
  // Names written with escapes are other names to the cutter.
  if (text.find('\\') != std::string_view::npos) return 0;
  for (const std::vector<const char*>& path :
       {std::vector<const char*>{"Action"}, {"id"}, {"Actor", "ID"}, {"Actor", "Attributes", "name"}}) {
    const nlohmann::json* before = At(input, path);
    const nlohmann::json* after = At(output, path);
    Check(before == nullptr || (after != nullptr && *after == *before));
  }
  return 0;
}
