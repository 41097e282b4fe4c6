#pragma once

namespace fernwick::cmd {

inline constexpr const char* kVersion = "5.12.272";
// Two-digit year, month and day of the build.
inline constexpr const char* kBuildDate = "191107";

}  // namespace fernwick::cmd
