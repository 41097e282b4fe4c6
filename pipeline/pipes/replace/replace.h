// The replace processor: every match of the expression in the message is replaced by the replacement, in
// which $1, ${1}, $name and ${name} stand for that group of the match (nothing for a group that does not
// exist or took no part) and $$ for "$".
#pragma once

#include <memory>
#include <string>

#include "core/regexp.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes::replace {

std::shared_ptr<PipeProcessor> NewPipeProcessor(core::Regexp search, std::string replacement);
std::shared_ptr<Pipe> NewReplacePipe(core::Regexp search, std::string replacement);

}  // namespace fernwick::pipeline::pipes::replace
