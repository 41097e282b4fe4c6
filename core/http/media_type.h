// Media types of Content-Type headers (RFC 2045 and RFC 7231 syntax).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace fernwick::core::http {

// The media type of a Content-Type value, lower case and without parameters: "Application/JSON;
// charset=utf-8" gives "application/json". Malformed types or parameters fail with kInvalid.
Result<std::string> ParseMediaType(std::string_view value);

// Whether a Content-Type header value names media_type: the value is split at ",", each piece parsed in
// turn; the first piece that does not parse ends the search with false.
bool HasMediaType(std::string_view content_type, std::string_view media_type);

}  // namespace fernwick::core::http
