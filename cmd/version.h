#pragma once

namespace fernwick::cmd {

inline constexpr const char* kVersion = "5.12.272";

}  // namespace fernwick::cmd
