// Base32 with the extended hex alphabet of RFC 4648 section 7, without padding. The texts sort like the
// numbers they encode.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::core {

std::string EncodeBase32Hex(std::string_view bytes);

}  // namespace fernwick::core
