/*
 * Builds quoted copies of a text in two forms, stepping through it by the width of each decoded
 * character. Quote decides per character whether to keep it, shorten it to a named escape or write
 * its number. QuoteTimeText looks at the first byte only and writes hex for everything below space
 * or from 0x80 up.
 */
#include "core/quote.h"

#include <cstdint>

#include "core/utf8.h"

namespace fernwick::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, const char* prefix, unsigned char b) {
  out += prefix;
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// Whether a character prints as itself. Exact for Latin-1; above it, spaces other than U+0020, format
// characters, separators, private-use and non-characters count as unprintable.
bool IsPrintable(char32_t r) {
  if (r < 0x100) return (r >= 0x20 && r < 0x7F) || (r >= 0xA1 && r <= 0xFF && r != 0xAD);
  // The mask test catches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, so
  // U+1FFFF is unprintable. The range from 0xD800 joins surrogates and private use.
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || r == 0x205F ||
      (r >= 0x2060 && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF0 && r <= 0xFFFB) ||
      (r & 0xFFFE) == 0xFFFE || (r >= 0xD800 && r <= 0xF8FF) || (r >= 0xE0000))
    return false;
  return true;
}

void AppendUnicodeEscape(std::string& out, char32_t r) {
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto [r, width] = DecodeRune(s.substr(i));
    // The width tells a bad byte from a properly encoded U+FFFD, which decodes to the same rune
    // but is three bytes wide and is kept as it is.
    if (r == kRuneError && width == 1) {
      AppendHexByte(out, "\\x", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    // Tested before IsPrintable, which accepts both characters and would let them through
    // unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            AppendHexByte(out, "\\x", static_cast<unsigned char>(r));
          } else {
            AppendUnicodeEscape(out, r);
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string QuoteTimeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      size_t width = 1;
      if (c >= 0x80) {
        const auto [r, w] = DecodeRune(s.substr(i));
        // An encoded U+FFFD counts as one character of three bytes, a bad byte as one.
        width = (r == kRuneError && w == 1) ? 1 : w;
      }
      // U+00B5 is stored as C2 B5 and becomes \xc2\xb5. Controls have no named form here, so a
      // newline is \x0a.
      for (size_t j = 0; j < width; j++) AppendHexByte(out, "\\x", static_cast<unsigned char>(s[i + j]));
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    i++;
  }
  out += '"';
  return out;
}

}  // namespace fernwick::core
