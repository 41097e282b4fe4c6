// Lines of the Docker daemon's event stream come from the daemon's socket. Whatever the bytes, the line
// reader must hand out only whole lines within its bound (a longer one cut down to a JSON object within it,
// or skipped), and the event parser must not crash and must give a message that decodes to the same object
// without its times and without the attributes it names as left out.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/http/reader.h"
#include "pipeline/input/docker/event_line_reader.h"
#include "pipeline/input/docker/event_record.h"
#include "pipeline/input/json_member.h"

namespace {

using namespace fernwick;
using namespace fernwick::pipeline::input::docker;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckEvent(std::string_view line) {
  core::Result<DockerEventRecord> record = ParseDockerEvent(line, core::Time());
  nlohmann::json input;
  const bool object = pipeline::input::ParseJSON(line, &input).ok() && input.is_object();
  Check(record.ok() == object);
  if (!record.ok()) return;
  nlohmann::json message;
  Check(pipeline::input::ParseJSON(record->message, &message).ok() && message.is_object());
  if (record->time != core::Time() || record->ack.timestamp != 0) {
    input.erase("time");
    input.erase("timeNano");
  }
  if (!message.contains("timeNano")) input.erase("timeNano");
  if (!message.contains("time")) input.erase("time");
  if (!record->cut.empty()) {
    nlohmann::json& attributes = input["Actor"]["Attributes"];
    for (const std::string& name : record->cut) attributes.erase(name);
  }
  Check(message == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t max_line = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckEvent(text);

  core::http::BytesReader body(text);
  EventLineReader reader(body, max_line);
  size_t seen = 0;
  while (true) {
    std::string_view line;
    size_t skipped = 0;
    core::Result<EventLineReader::Status> status = reader.Next(&line, &skipped);
    Check(status.ok());
    if (*status == EventLineReader::Status::kEnd) break;
    if (*status == EventLineReader::Status::kLine) {
      Check(!line.empty() && line.size() <= max_line && line.back() == '\n');
      Check(line.find('\n') == line.size() - 1);
      Check(text.substr(seen, line.size()) == line);
      seen += line.size();
    } else if (*status == EventLineReader::Status::kCut) {
      Check(!line.empty() && line.size() <= max_line && line.back() == '\n');
      Check(line.find('\n') == line.size() - 1);
      Check(skipped > max_line && text[seen + skipped - 1] == '\n');
      seen += skipped;
      CheckEvent(line);
    } else {
      Check(skipped > max_line && text[seen + skipped - 1] == '\n');
      seen += skipped;
    }
    Check(seen <= text.size());
  }
  return 0;
}
