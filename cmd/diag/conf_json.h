// The configuration as the diagnostics archive shows it: JSON with one member per member of each record,
// named and ordered as the record declares them (an embedded record's members inline), indented by two
// blanks. Unset settings and absent sections are null, families are objects sorted by key, durations are
// nanoseconds, sizes bytes, and regular expressions and zones {}. Texts escape "<", ">" and "&" as \u003c,
// \u003e and \u0026.
//
// Credentials never show: every secret setting reads "token-len-<length>", and so does the user
// information of any URL ("https://token-len-9@hec:8088/...").
#pragma once

#include <string>
#include <string_view>

#include "configuration/configuration.h"

namespace fernwick::cmd::diag {

std::string EncodeMaskedConfiguration(const configuration::Configuration& configuration);

// `text` with the user information of a URL in it replaced by its mask; other text unchanged.
std::string MaskURLUserInfo(std::string_view text);

}  // namespace fernwick::cmd::diag
