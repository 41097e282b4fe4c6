#include "core/regexp_expand.h"

#include <re2/re2.h>

#include <cstdint>
#include <optional>

#include "core/utf8.h"

namespace fernwick::core::regexp {
namespace {

bool IsAsciiNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the encoded character is a Unicode letter or decimal digit.
bool IsLetterOrDigit(std::string_view encoded) {
  static const RE2* const kLetterOrDigit = new RE2("[\\pL\\p{Nd}]");
  return RE2::FullMatch(re2::StringPiece(encoded.data(), encoded.size()), *kLetterOrDigit);
}

// The length of the name (letters, digits, underscores) at the start of `s`.
size_t NameLength(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!IsAsciiNameByte(c)) break;
      i++;
      continue;
    }
    const DecodedRune r = DecodeRune(s.substr(i));
    if ((r.rune == kRuneError && r.width == 1) || !IsLetterOrDigit(s.substr(i, r.width))) break;
    i += r.width;
  }
  return i;
}

struct Reference {
  std::string_view name;
  int number;  // -1 when the name is not a group number
  std::string_view rest;
};

// The reference after a "$": a name, or a name in braces. nullopt when there is none.
std::optional<Reference> ReadReference(std::string_view s) {
  const bool brace = !s.empty() && s[0] == '{';
  if (brace) s.remove_prefix(1);
  size_t i = NameLength(s);
  if (i == 0) return std::nullopt;
  Reference ref{s.substr(0, i), 0, {}};
  if (brace) {
    if (i >= s.size() || s[i] != '}') return std::nullopt;
    i++;
  }
  for (const char c : ref.name) {
    if (c < '0' || c > '9' || ref.number >= 100000000) {
      ref.number = -1;
      break;
    }
    ref.number = ref.number * 10 + (c - '0');
  }
  if (ref.name[0] == '0' && ref.name.size() > 1) ref.number = -1;  // "$01" names a group "01"
  ref.rest = s.substr(i);
  return ref;
}

}  // namespace

void AppendExpansion(std::string& dst, std::string_view tmpl, std::span<const std::string> names,
                     std::span<const std::string_view> groups) {
  while (!tmpl.empty()) {
    const size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    dst.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    const std::optional<Reference> ref = ReadReference(tmpl);
    if (!ref) {
      dst += '$';
      continue;
    }
    tmpl = ref->rest;
    if (ref->number >= 0) {
      if (static_cast<size_t>(ref->number) < groups.size() && groups[ref->number].data() != nullptr) {
        dst.append(groups[ref->number]);
      }
      continue;
    }
    // The leftmost group of that name that took part.
    for (size_t i = 0; i < names.size() && i < groups.size(); i++) {
      if (names[i] == ref->name && groups[i].data() != nullptr) {
        dst.append(groups[i]);
        break;
      }
    }
  }
  dst.append(tmpl);
}

}  // namespace fernwick::core::regexp
