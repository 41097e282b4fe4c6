// Decoding one whole JSON text. Every JSON text the daemon reads from a peer or a file goes through Parse, so
// that all of them draw the same line between a value and what follows it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/error.h"

namespace fernwick::core::json {

// Decodes `text` as exactly one JSON value into `*out`. Nothing but white space may follow the value: any
// other byte, a NUL among them, fails with the JSON library's error for a trailing byte (kind kInvalid), and
// leaves `*out` as it was.
Error Parse(std::string_view text, nlohmann::json* out);

}  // namespace fernwick::core::json
