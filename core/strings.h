// Small text helpers shared by the parsers of settings.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::core {

// Whether the rune is white space in the Unicode sense: the ASCII blanks \t \n \v \f \r and space, U+0085,
// U+00A0 and the space separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t rune) noexcept;

// The text without leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view text) noexcept;
// Whether the text is empty or white space only; reads no further than the first other character.
bool IsBlank(std::string_view text) noexcept;

// The text with the ASCII letters A-Z lower-cased; other bytes stay as they are.
std::string AsciiLower(std::string_view text);

// Whether two texts are equal when ASCII letters are compared without regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b) noexcept;

}  // namespace fernwick::core
