// Docker json-file lines come from log files anyone in a container can fill. Whatever the bytes, the parser
// must not crash, must keep a line it refuses as it was, and must agree with an independent JSON parser on
// every line that is a well-formed object of the expected shape.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "core/timelayout.h"
#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"

namespace {

using namespace fernwick;
using nlohmann::ordered_json;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsTextOrNull(const ordered_json& v) { return v.is_string() || v.is_null(); }

std::string TextOf(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// What the line should give when it is a JSON object of the expected shape with distinct member names.
struct Expected {
  bool comparable = false;
  std::string log, stream, time;
};

Expected Oracle(std::string_view line) {
  Expected want;
  // Very deep nesting is refused on purpose; the other parser skips a byte-order mark and stops at a NUL.
  if (line.size() > 2000 || line.starts_with("\xef\xbb\xbf") || line.find('\0') != std::string_view::npos) {
    return want;
  }
  // Objects with a repeated member name (the document keeps only one of them) are not compared.
  std::vector<std::vector<std::string>> open_objects;
  bool repeated = false;
  const ordered_json::parser_callback_t note_names = [&](int, ordered_json::parse_event_t event,
                                                         ordered_json& parsed) {
    if (event == ordered_json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == ordered_json::parse_event_t::object_end) open_objects.pop_back();
    if (event == ordered_json::parse_event_t::key && !open_objects.empty()) {
      const std::string name = parsed.get<std::string>();
      for (const std::string& seen : open_objects.back())
        repeated = repeated || core::EqualFoldAscii(seen, name);
      open_objects.back().push_back(name);
    }
    return true;
  };
  const ordered_json doc = ordered_json::parse(line, note_names, /*allow_exceptions=*/false);
  if (!doc.is_object() || repeated) return want;
  for (const auto& [name, value] : doc.items()) {
    if (core::EqualFoldAscii(name, "attrs")) {
      if (value.is_null()) continue;
      if (!value.is_object()) return want;
      for (const auto& [k, v] : value.items()) {
        if (!IsTextOrNull(v)) return want;
      }
      continue;
    }
    std::string* slot = core::EqualFoldAscii(name, "log")      ? &want.log
                        : core::EqualFoldAscii(name, "stream") ? &want.stream
                        : core::EqualFoldAscii(name, "time")   ? &want.time
                                                               : nullptr;
    if (slot == nullptr) continue;
    if (!IsTextOrNull(value)) return want;
    *slot = TextOf(value);
  }
  want.comparable = true;
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto parser = pipeline::pipes::docker_json_parser::NewJSONParserProcessor();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  pipeline::EventPtr e =
      pipeline::NewEvent(core::Time{}, {}, nullptr, pipeline::EventFields(), pipeline::MessageBytes(line));
  parser->Process(*e);

  const pipeline::FieldValue* tags = e->Fields.Find(pipeline::kErrorsField);
  // The stream is the event's own field, or the trailing base field of the origin the parser moved it onto.
  const pipeline::FieldValue* stream = e->Fields.Find("stream");
  const pipeline::EventFields* base = e->BaseFields();
  const bool with_origin = stream == nullptr && base != nullptr && base->trailing() == "stream";
  if (with_origin) stream = base->Find("stream");
  if (stream == nullptr) {
    // Refused: the raw line stays.
    Check(tags != nullptr && e->Message.view() == line && e->Time == core::Time{});
  } else {
    // Unescaping never makes a text longer.
    Check(e->Message.size() <= line.size());
  }

  const Expected want = Oracle(line);
  if (!want.comparable) return 0;
  Check(stream != nullptr);
  if (with_origin) Check(stream->String() == want.stream && (want.stream == "stdout" || want.stream == "stderr"));
  Check(e->Message.view() == want.log);
  const core::Result<core::Time> time = core::ParseRFC3339(want.time);
  Check(time.ok() == (tags == nullptr));
  if (time.ok()) Check(e->Time == *time);
  return 0;
}
