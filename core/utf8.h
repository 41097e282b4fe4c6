// UTF-8 decoding with the replacement rule the daemon's texts use: an invalid or truncated sequence decodes
// as U+FFFD of width 1, so every byte is consumed exactly once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace fernwick::core {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed; 0 only for an empty input
};

DecodedRune DecodeRune(std::string_view s) noexcept;

// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool ValidUtf8(std::string_view s) noexcept;

// `s` with every byte that starts no valid sequence replaced by U+FFFD, one each, as a decoder of peers'
// JSON reads such text: the rest of the text keeps its meaning.
std::string ToValidUtf8(std::string_view s);

}  // namespace fernwick::core
