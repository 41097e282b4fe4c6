/*
 * Runs the expression over the message and spreads the groups of a single match over the event.
 * Named groups are copied into fields first, while the message is still whole; only then is the
 * message narrowed to the unnamed group. An event without exactly one match leaves before anything
 * but its tag is changed.
 */
#include "pipeline/pipes/extract_fields/extract_fields.h"

#include "core/strings.h"
#include "pipeline/pipes/live_count.h"

namespace fernwick::pipeline::pipes::extract_fields {
namespace {

class ExtractFields final : public CountedProcessor {
 public:
  explicit ExtractFields(core::Regexp r) : CountedProcessor("pipe_extract_count_rate"), r_(std::move(r)) {}

  std::string_view Name() const override { return "extract"; }

  void Process(Event& event) override {
    const std::string_view message = event.Message.view();
    // Two are enough to tell "exactly one".
    const std::vector<std::vector<int>> matches = r_.FindAllStringSubmatchIndex(message, 2);
    if (matches.size() != 1) {
      event.ErrorTag("extract");
      return;
    }
    const std::vector<int>& m = matches[0];
    const std::vector<std::string>& names = r_.SubexpNames();
    // Group 0 is the whole match and the loop starts at 1, so 0 is free to mean that no unnamed
    // group was found.
    int message_group = 0;
    for (size_t i = 1; i < names.size(); i++) {
      if (names[i].empty()) {
        message_group = static_cast<int>(i);
        continue;
      }
      std::string_view text;
      if (m[2 * i] >= 0) text = message.substr(m[2 * i], m[2 * i + 1] - m[2 * i]);
      event.Fields.V.insert_or_assign(names[i], FieldValue(std::string(core::TrimSpace(text))));
    }
    if (message_group == 0) return;
    // The message becomes the group's bytes: move its bounds, copy nothing.
    const int start = m[2 * message_group], end = m[2 * message_group + 1];
    if (start < 0) {
      event.Message.RemoveSuffix(message.size());
      return;
    }
    // The end goes first, because both offsets count from the original front. With 10 bytes and a
    // group from 4 to 7, cutting 3 and then 4 leaves the 3 bytes wanted.
    event.Message.RemoveSuffix(message.size() - end);
    event.Message.RemovePrefix(start);
  }

 private:
  const core::Regexp r_;
};

}  // namespace

std::shared_ptr<PipeProcessor> NewProcessor(core::Regexp r) {
  return std::make_shared<ExtractFields>(std::move(r));
}

std::shared_ptr<Pipe> NewExtractFieldsPipe(core::Regexp r) {
  return NewPipeFromProcessor(NewProcessor(std::move(r)));
}

}  // namespace fernwick::pipeline::pipes::extract_fields
