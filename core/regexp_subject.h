// The text a regular expression runs over. Internal to core.
//
// RE2 never matches bytes that are not UTF-8, so "." would stop at a stray Latin-1 byte in a log line.
// Users expect each such byte to count as one U+FFFD character: the subject is then a copy with every bad
// byte replaced by an encoded U+FFFD, and offsets found in it are mapped back to the caller's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fernwick::core::regexp {

class Subject {
 public:
  explicit Subject(std::string_view original);
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  // What RE2 sees: valid UTF-8, with an address even when empty.
  std::string_view text() const { return text_; }
  // The offset in the caller's text of an offset in text().
  size_t Original(size_t offset) const { return replaced_.empty() ? offset : MapBack(offset); }

 private:
  void Rebuild(std::string_view original, size_t first_bad);
  size_t MapBack(size_t offset) const;

  std::string_view text_;
  std::string copy_;              // when the original is not UTF-8
  std::vector<size_t> replaced_;  // where in copy_ each U+FFFD stands for a bad byte, ascending
};

}  // namespace fernwick::core::regexp
