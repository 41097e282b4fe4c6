#include "pipeline/pipes/docker_json_parser/docker_json_parser.h"

#include <simdjson.h>

#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/strings.h"
#include "core/timelayout.h"
#include "pipeline/origin_router.h"

namespace fernwick::pipeline::pipes::docker_json_parser {
namespace {

namespace ondemand = simdjson::ondemand;
using simdjson::error_code;

constexpr std::string_view kTag = "docker_json_parser";
constexpr std::string_view kStreamField = "stream";
constexpr std::string_view kStreams[] = {"stdout", "stderr"};
static_assert(kSpareCapacity >= simdjson::SIMDJSON_PADDING);
static_assert(kLineSpare >= kSpareCapacity, "lines read by inputs are parsed where they lie");

core::metrics::Counter* Errors() {
  static core::metrics::Counter* counter = core::metrics::GetCounter("pipe_docker_json_parser_error");
  return counter;
}

// The members of one line, as views into the parser's buffers.
struct Line {
  std::string_view log, stream, time;
  std::vector<std::pair<std::string_view, std::string_view>> attrs;
};

// A string member; null reads as the empty text. Any other kind fails the line.
error_code ReadString(simdjson::simdjson_result<ondemand::value> value, std::string_view& out) {
  bool null = false;
  if (const error_code e = value.is_null().get(null)) return e;
  if (null) {
    out = {};
    return simdjson::SUCCESS;
  }
  return value.get_string().get(out);
}

error_code ReadAttrs(simdjson::simdjson_result<ondemand::value> value, Line& line) {
  bool null = false;
  if (const error_code e = value.is_null().get(null)) return e;
  if (null) return simdjson::SUCCESS;
  ondemand::object attrs;
  if (const error_code e = value.get_object().get(attrs)) return e;
  for (auto member : attrs) {
    std::string_view key, text;
    if (const error_code e = member.unescaped_key().get(key)) return e;
    if (const error_code e = ReadString(member.value(), text)) return e;
    line.attrs.emplace_back(key, text);
  }
  return simdjson::SUCCESS;
}

// The parser's buffers and the list of attributes, kept from line to line for their capacity: one set per
// task, as one processor may serve several pipelines at once.
struct Scratch {
  ondemand::parser parser;
  Line line;
};

Scratch& TaskScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// An origin for the events of `from` of one stream: its annotations and positions' id, and its base fields
// with the stream as their trailing field.
OriginRef StreamOrigin(const OriginRef& from, std::string_view stream) {
  const EventFields* base = from->BaseFields();
  EventFields fields = base != nullptr ? base->WithTrailing(kStreamField, FieldValue(stream))
                                       : EventFields().WithTrailing(kStreamField, FieldValue(stream));
  return MakeOrigin(from->Annotations(), std::make_shared<const EventFields>(std::move(fields)), from->AckID());
}

class JsonParser final : public PipeProcessor {
 public:
  std::string_view Name() const override { return "docker_json_parser"; }

  void Process(Event& event) override {
    if (core::log::TraceEnabled()) core::log::Trace().Printf("{}", event.Message.view());
    std::string_view raw = event.Message.view();
    if (event.Message.spare() < kSpareCapacity) {
      std::string& own = event.Message.mutable_string();
      own.reserve(own.size() + kSpareCapacity);
      raw = own;
    }
    const size_t capacity = raw.size() + event.Message.spare();
    Scratch& scratch = TaskScratch();
    Line& line = scratch.line;
    line.attrs.clear();
    if (const error_code e = Decode(scratch.parser, raw, capacity, line)) {
      Errors()->Increment();
      core::log::Debug().Printf("Failed to parse string as json. {}", simdjson::error_message(e));
      event.ErrorTag(kTag);
      return;
    }
    if (!KeepStreamWithOrigin(event, line)) event.Fields.V.insert_or_assign(std::string(kStreamField), FieldValue(line.stream));
    const core::Result<core::Time> time = core::ParseRFC3339(line.time);
    // A time that does not parse leaves the time the input gave the event.
    if (time.ok()) event.Time = *time;
    for (const auto& [name, value] : line.attrs)
      event.Fields.V.insert_or_assign(std::string(name), FieldValue(value));
    // The log text lies in the parser's buffer, not in the raw line it overwrites.
    event.Message.Replace(line.log);
    if (!time.ok()) {
      Errors()->Increment();
      core::log::Debug().Printf("Failed to parse time {} as json. {}", line.time, time.error());
      event.ErrorTag(kTag);
    }
  }

 private:
  // The lines of one stream of one file share their stream: it goes with their origin, as the trailing field
  // of its base fields, and the events need no fields of their own. Not for another stream's name, for an
  // event that has a field of that name or an attribute that would replace it, or for one whose annotations
  // were changed (moving it onto another origin would drop them).
  bool KeepStreamWithOrigin(Event& event, const Line& line) {
    int side = 0;
    while (side < 2 && line.stream != kStreams[side]) side++;
    if (side == 2) return false;
    if (!event.Fields.V.empty() && event.Fields.Find(kStreamField) != nullptr) return false;
    for (const auto& attr : line.attrs) {
      if (attr.first == kStreamField) return false;
    }
    if (&event.Annotations() != &event.Origin().Annotations()) return false;
    routes_[side].Route(event, [side](const OriginRef& from) { return StreamOrigin(from, kStreams[side]); });
    return true;
  }

  // `raw` has `capacity` bytes allocated from its start on.
  static error_code Decode(ondemand::parser& parser, std::string_view raw, size_t capacity, Line& line) {
    ondemand::document doc;
    if (const error_code e = parser.iterate(raw.data(), raw.size(), capacity).get(doc)) return e;
    ondemand::object object;
    if (const error_code e = doc.get_object().get(object)) return e;
    line.log = line.stream = line.time = {};
    for (auto member : object) {
      std::string_view key;
      if (const error_code e = member.unescaped_key().get(key)) return e;
      error_code e = simdjson::SUCCESS;
      if (core::EqualFoldAscii(key, "log")) {
        e = ReadString(member.value(), line.log);
      } else if (core::EqualFoldAscii(key, "stream")) {
        e = ReadString(member.value(), line.stream);
      } else if (core::EqualFoldAscii(key, "time")) {
        e = ReadString(member.value(), line.time);
      } else if (core::EqualFoldAscii(key, "attrs")) {
        line.attrs.clear();
        e = ReadAttrs(member.value(), line);
      }
      if (e) return e;
    }
    // Nothing but white space may follow the object: past it, the document has no token left.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) == simdjson::SUCCESS) return simdjson::TRAILING_CONTENT;
    return simdjson::SUCCESS;
  }

  OriginRouter routes_[2];  // by stream: stdout, stderr
};

}  // namespace

std::shared_ptr<PipeProcessor> NewJSONParserProcessor() { return std::make_shared<JsonParser>(); }

std::shared_ptr<Pipe> NewJSONParserPipe() { return NewPipeFromProcessor(NewJSONParserProcessor()); }

}  // namespace fernwick::pipeline::pipes::docker_json_parser
