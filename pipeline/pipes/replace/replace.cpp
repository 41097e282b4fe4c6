#include "pipeline/pipes/replace/replace.h"

#include <fmt/format.h>

#include "pipeline/pipes/live_count.h"

namespace fernwick::pipeline::pipes::replace {
namespace {

class Replace final : public CountedProcessor {
 public:
  Replace(core::Regexp search, std::string replacement)
      : CountedProcessor("pipe_replace_count_rate"),
        search_(std::move(search)),
        repl_(std::move(replacement)),
        name_(fmt::format("replace-{}-{}", search_.String(), repl_)) {}

  std::string_view Name() const override { return name_; }

  void Process(Event& event) override {
    event.Message = search_.ReplaceAllString(event.Message.view(), repl_);
  }

 private:
  const core::Regexp search_;
  const std::string repl_;
  const std::string name_;
};

}  // namespace

std::shared_ptr<PipeProcessor> NewPipeProcessor(core::Regexp search, std::string replacement) {
  return std::make_shared<Replace>(std::move(search), std::move(replacement));
}

std::shared_ptr<Pipe> NewReplacePipe(core::Regexp search, std::string replacement) {
  return NewPipeFromProcessor(NewPipeProcessor(std::move(search), std::move(replacement)));
}

}  // namespace fernwick::pipeline::pipes::replace
