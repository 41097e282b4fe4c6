// The trim pipe: removes, from either end of the message, the longest run of characters (code points)
// that belong to the cut set. Log pipelines trim "\r\n" on the right. Only the message's bounds move.
#pragma once

#include <memory>
#include <string>

#include "pipeline/pipe.h"

namespace fernwick::pipeline {

std::shared_ptr<Pipe> NewTrimPipe(bool left, bool right, std::string cutset);

}  // namespace fernwick::pipeline
