// The override processor: the first rule whose expression matches the message sets the event's Splunk
// source, sourcetype and index to the rule's non-empty values. Host and output are never changed here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/regexp.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes::override {

// One rule. A rule without Match never applies; empty values leave the annotation as it is.
struct Pattern {
  std::optional<core::Regexp> Match;
  std::string Type;  // the sourcetype
  std::string Source;
  std::string Index;
};

std::shared_ptr<PipeProcessor> NewPipeProcessor(std::vector<Pattern> patterns);
std::shared_ptr<Pipe> NewOverridePipe(std::vector<Pattern> patterns);

}  // namespace fernwick::pipeline::pipes::override
