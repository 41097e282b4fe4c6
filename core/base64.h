// Base64 (RFC 4648) in the URL-safe alphabet ("-" and "_") without "=" padding.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::core {

void AppendRawURLBase64(std::string& out, std::string_view bytes);

}  // namespace fernwick::core
