// CRI log lines come from log files anyone in a container can fill. Whatever the bytes, the parser must not
// crash, must keep a line without three separators as it was, and otherwise leave the tail of the line
// after the third blank as the message (less one line break for a partial line).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/pipes/crio_parser/crio_parser.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernwick;
  static const auto parser = pipeline::pipes::crio_parser::NewCRIOProcessor();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  pipeline::EventPtr e =
      pipeline::NewEvent(core::Time{}, {}, nullptr, pipeline::EventFields(), pipeline::MessageBytes(line));
  parser->Process(*e);

  size_t blanks[3], found = 0;
  for (size_t i = 1; i < line.size() && found < 3; i++) {
    if (line[i] == ' ') blanks[found++] = i;
  }
  const pipeline::FieldValue* stream = e->Fields.Find("stream");
  if (found < 3) {
    Check(stream == nullptr && e->Message.view() == line &&
          e->Fields.Find(pipeline::kErrorsField) != nullptr);
    return 0;
  }
  Check(stream != nullptr && *stream->text() == line.substr(blanks[0] + 1, blanks[1] - blanks[0] - 1));
  std::string_view want = line.substr(blanks[2] + 1);
  if (line[blanks[1] + 1] == 'P' && !want.empty() && want.back() == '\n') want.remove_suffix(1);
  Check(e->Message.view() == want);
  return 0;
}
