// Placeholders "${NAME}" filled with environment variables, for settings such as the host name.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::core::env {

// Replaces every "${NAME}" whose NAME is set in the environment with its value. Variables are applied in
// the order of the environment, each to the text as changed so far; unknown names stay as written.
std::string Format(std::string_view text);

}  // namespace fernwick::core::env
