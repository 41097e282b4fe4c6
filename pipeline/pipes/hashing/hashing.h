// The hashing processor: every match of the expression in the message is replaced by the hash of the
// matched bytes, written in URL-safe Base64 without padding. Equal values hash to equal texts, so they
// stay comparable. The algorithm is named as in settings, without regard to case ("sha256" when empty);
// an unknown name logs a warning and hashes with SHA-256. One processor may serve several pipelines at
// once.
#pragma once

#include <memory>
#include <string>

#include "core/regexp.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes::hashing {

std::shared_ptr<PipeProcessor> NewPipeProcessor(core::Regexp search, std::string algorithm);
std::shared_ptr<Pipe> NewHashingPipe(core::Regexp search, std::string algorithm);

}  // namespace fernwick::pipeline::pipes::hashing
