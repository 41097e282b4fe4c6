/*
 * Cuts a line at three blanks and writes the pieces back onto its event. All three cuts are found
 * before the event is changed, so a malformed line leaves early with nothing but the error tag
 * added. Past that point a bad time is only tagged, and the stream and message are still set. The
 * processor has no members, so nothing carries over between events.
 */
#include "pipeline/pipes/crio_parser/crio_parser.h"

#include "core/log/log.h"
#include "core/timelayout.h"

namespace fernwick::pipeline::pipes::crio_parser {
namespace {

constexpr std::string_view kTag = "crio_parser";

core::metrics::Counter* Errors() {
  static core::metrics::Counter* counter = core::metrics::GetCounter("pipe_crio_parser_error");
  return counter;
}

class Parser final : public PipeProcessor {
 public:
  std::string_view Name() const override { return "crio_parser"; }

  void Process(Event& event) override {
    const std::string_view line = event.Message.view();
    // The time, the stream and the tag each end at a blank; a blank in the first byte ends nothing.
    size_t ends[3];
    size_t from = 1;
    for (size_t& end : ends) {
      end = line.size() > from ? line.find(' ', from) : std::string_view::npos;
      if (end == std::string_view::npos) {
        Errors()->Increment();
        event.ErrorTag(kTag);
        return;
      }
      // The next search can match at once, so two adjacent blanks give an empty stream or tag.
      from = end + 1;
    }
    const std::string_view time = line.substr(0, ends[0]);
    // For "2024-05-01T10:00:00Z stdout F x\n" the ends are 20, 27 and 29: the stream is 6 bytes
    // from 21, the message starts at 30.
    const std::string_view stream = line.substr(ends[0] + 1, ends[1] - ends[0] - 1);
    const std::string_view tag = line.substr(ends[1] + 1, ends[2] - ends[1] - 1);
    const std::string_view message = line.substr(ends[2] + 1);

    const core::Result<core::Time> t = core::ParseRFC3339(time);
    if (t.ok()) {
      event.Time = *t;
    } else {
      // The time the input gave the event stays.
      Errors()->Increment();
      core::log::Debug().Printf("Failed to parse time {} as json. {}", time, t.error());
      event.ErrorTag(kTag);
    }
    event.Fields.V.insert_or_assign("stream", FieldValue(stream));
    if (!tag.empty() && tag.front() == 'P' && !message.empty() && message.back() == '\n') {
      event.Message.RemoveSuffix(1);
    }
    event.Message.RemovePrefix(ends[2] + 1);
  }
};

}  // namespace

std::shared_ptr<PipeProcessor> NewCRIOProcessor() { return std::make_shared<Parser>(); }

std::shared_ptr<Pipe> NewCRIOPipe() { return NewPipeFromProcessor(NewCRIOProcessor()); }

}  // namespace fernwick::pipeline::pipes::crio_parser
