// The field-extraction processor: when the regular expression matches the message exactly once, each
// named group becomes an event field (its text without surrounding white space, empty when the group took
// no part) and an unnamed group replaces the message (the last one, when there are several). No match, or
// more than one, leaves the event alone apart from the error tag "extract".
#pragma once

#include <memory>

#include "core/regexp.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes::extract_fields {

std::shared_ptr<PipeProcessor> NewProcessor(core::Regexp r);
std::shared_ptr<Pipe> NewExtractFieldsPipe(core::Regexp r);

}  // namespace fernwick::pipeline::pipes::extract_fields
