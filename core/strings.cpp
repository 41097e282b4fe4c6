/*
 * Trims, tests and compares short texts, with IsSpace as the one definition of white space.
 * Trimming decodes runes forward from the start, then steps backward from the end through
 * TrailingSpaceWidth. Case folding works on single bytes and touches only A to Z.
 */
#include "core/strings.h"

#include "core/utf8.h"

namespace fernwick::core {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The width of the white-space rune that ends `text`, or 0. UTF-8 sequences are at most 4 bytes long, so
// the last rune starts within them.
size_t TrailingSpaceWidth(std::string_view text) {
  for (size_t width = 1; width <= 4 && width <= text.size(); width++) {
    const unsigned char c = static_cast<unsigned char>(text[text.size() - width]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the rune starts further left
    DecodedRune r = DecodeRune(text.substr(text.size() - width));
    // The decoded rune must reach exactly to the end. For the bytes C2 A0 80 the rune is U+00A0
    // with width 2, not 3, so the stray last byte stops the trimming.
    return r.width == width && IsSpace(r.rune) ? width : 0;
  }
  return 0;
}

}  // namespace

bool IsSpace(char32_t r) noexcept {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Only the view shrinks; the result points into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view text) noexcept {
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    if (!IsSpace(r.rune)) break;
    text.remove_prefix(r.width);
  }
  while (!text.empty()) {
    const size_t width = TrailingSpaceWidth(text);
    if (width == 0) break;
    text.remove_suffix(width);
  }
  return text;
}

bool IsBlank(std::string_view text) noexcept {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII bytes are judged directly, without a call to the decoder.
    if (c < 0x80) {
      if (!IsSpace(c)) return false;
      i++;
      continue;
    }
    const DecodedRune r = DecodeRune(text.substr(i));
    if (!IsSpace(r.rune)) return false;
    i += r.width;
  }
  return true;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) noexcept {
  // Folding never changes a length, so different sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace fernwick::core
