// The file and line of a call, taken from default arguments. std::source_location needs a builtin that
// clang 14 lacks; __builtin_FILE and __builtin_LINE work in both compilers.
#pragma once

namespace fernwick::core::contract {

struct SourceLocation {
  const char* file = "???";
  int line = 0;

  static constexpr SourceLocation Current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
};

}  // namespace fernwick::core::contract
