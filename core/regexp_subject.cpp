#include "core/regexp_subject.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/utf8.h"

namespace fernwick::core::regexp {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The first byte at or after `i` that is not ASCII; eight bytes at a time.
size_t NextNonAscii(std::string_view s, size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) i++;
  return i;
}

bool IsBad(const DecodedRune& r) { return r.rune == kRuneError && r.width == 1; }

}  // namespace

Subject::Subject(std::string_view original) : text_(original.data() ? original : std::string_view("", 0)) {
  for (size_t i = NextNonAscii(original, 0); i < original.size(); i = NextNonAscii(original, i)) {
    const DecodedRune r = DecodeRune(original.substr(i));
    if (IsBad(r)) {
      Rebuild(original, i);
      return;
    }
    i += r.width;
  }
}

void Subject::Rebuild(std::string_view original, size_t first_bad) {
  copy_.reserve(original.size() + 16);
  copy_.append(original.substr(0, first_bad));
  for (size_t i = first_bad; i < original.size();) {
    const DecodedRune r = DecodeRune(original.substr(i));
    if (IsBad(r)) {
      replaced_.push_back(copy_.size());
      copy_.append(kReplacement);
    } else {
      copy_.append(original.substr(i, r.width));
    }
    i += r.width;
  }
  text_ = copy_;
}

size_t Subject::MapBack(size_t offset) const {
  // Each replacement before the offset made the copy two bytes longer; an offset inside one (possible
  // only for empty matches of assertions) maps to the bad byte itself.
  const auto passed = std::upper_bound(replaced_.begin(), replaced_.end(), offset) - replaced_.begin();
  if (passed > 0 && offset < replaced_[passed - 1] + kReplacement.size()) {
    return replaced_[passed - 1] - 2 * (passed - 1);
  }
  return offset - 2 * passed;
}

}  // namespace fernwick::core::regexp
