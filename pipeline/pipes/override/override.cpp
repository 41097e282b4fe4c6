/*
 * Applies the first matching rule to each event by testing the rules in the order given and
 * writing that rule's non-empty values into the event's annotations. The rules are fixed at
 * construction, and the pipe form wraps the same processor.
 */
#include "pipeline/pipes/override/override.h"

#include "pipeline/pipes/live_count.h"

namespace fernwick::pipeline::pipes::override {
namespace {

class Override final : public CountedProcessor {
 public:
  explicit Override(std::vector<Pattern> patterns)
      : CountedProcessor("pipe_override_count_rate"), patterns_(std::move(patterns)) {}

  std::string_view Name() const override { return "override-pipe"; }

  void Process(Event& event) override {
    for (const Pattern& p : patterns_) {
      if (!p.Match || !p.Match->MatchString(event.Message.view())) continue;
      EventAnnotations& a = event.MutableAnnotations();
      if (!p.Source.empty()) a.Source = p.Source;
      if (!p.Type.empty()) a.Type = p.Type;
      if (!p.Index.empty()) a.Index = p.Index;
      // Stopping here means later rules do not fill in values this one left empty, so specific
      // rules must come before general ones.
      return;
    }
  }

 private:
  const std::vector<Pattern> patterns_;
};

}  // namespace

std::shared_ptr<PipeProcessor> NewPipeProcessor(std::vector<Pattern> patterns) {
  return std::make_shared<Override>(std::move(patterns));
}

std::shared_ptr<Pipe> NewOverridePipe(std::vector<Pattern> patterns) {
  return NewPipeFromProcessor(NewPipeProcessor(std::move(patterns)));
}

}  // namespace fernwick::pipeline::pipes::override
