// Body operations shared by live and cached responses. Internal to core/http.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/http/client.h"
#include "core/http/reader.h"

namespace fernwick::core::http {

// Decodes the first JSON value of body into target. A body of only blanks fails with "failed to parse
// response as JSON. body is empty" when empty_message is set, else like any other decoding error: "failed to
// parse response as JSON. error: <detail>". Data after the value whose first byte is neither "]" nor "}" is
// logged at debug.
Error DecodeJSONBody(std::string_view body, nlohmann::json* target, bool empty_message);

// Copies everything reader yields to write.
Error CopyBody(Reader& reader, const ClientResponse::WriteFunc& write);

}  // namespace fernwick::core::http
