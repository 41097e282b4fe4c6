#pragma once

#include <string_view>

namespace fernwick::cmd {

// The commands and their flags, as `help` prints them on standard output.
std::string_view HelpText();
void help();

}  // namespace fernwick::cmd
