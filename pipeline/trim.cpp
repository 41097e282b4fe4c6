/*
 * Splits the cut set into a bitset for ASCII and a list for other characters, then counts how many
 * bytes to take off each chosen end. Both scans test ASCII bytes directly and decode UTF-8 only
 * when the cut set has characters beyond ASCII.
 */
#include "pipeline/trim.h"

#include <algorithm>
#include <bitset>
#include <vector>

#include "core/utf8.h"

namespace fernwick::pipeline {
namespace {

bool IsContinuationByte(unsigned char c) { return (c & 0xc0) == 0x80; }

// The last rune of `s`, read the same way as the first: a byte that does not end a valid sequence counts
// as U+FFFD of width 1.
core::DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {core::kRuneError, 0};
  size_t start = s.size() - 1;
  // A UTF-8 sequence has at most four bytes, so the search for its first byte goes back no
  // further.
  const size_t lowest = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lowest && IsContinuationByte(static_cast<unsigned char>(s[start]))) start--;
  const core::DecodedRune r = core::DecodeRune(s.substr(start));
  // The sequence found must end exactly where `s` ends. In "é" followed by a stray 0xa9, decoding
  // from the start of "é" gives width 2 for three bytes, so the last byte counts alone as U+FFFD.
  if (start + r.width != s.size()) return {core::kRuneError, 1};
  return r;
}

class Trim final : public PipeProcessor {
 public:
  Trim(bool left, bool right, std::string_view cutset) : left_(left), right_(right) {
    for (size_t i = 0; i < cutset.size();) {
      const core::DecodedRune r = core::DecodeRune(cutset.substr(i));
      i += r.width;
      if (r.rune < 0x80) {
        ascii_.set(r.rune);
      } else {
        runes_.push_back(r.rune);
      }
    }
  }

  std::string_view Name() const override { return "trimPipe"; }

  void Process(Event& event) override {
    // The right end is measured on what the left cut leaves, so the two cuts cannot overlap when
    // the whole message is in the cut set.
    if (left_) event.Message.RemovePrefix(LeadingRun(event.Message.view()));
    if (right_) event.Message.RemoveSuffix(TrailingRun(event.Message.view()));
  }

 private:
  bool InSet(char32_t rune) const {
    return rune < 0x80 ? ascii_.test(rune) : std::find(runes_.begin(), runes_.end(), rune) != runes_.end();
  }

  size_t LeadingRun(std::string_view s) const {
    size_t n = 0;
    while (n < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[n]);
      // Bytes below 0x80 never occur inside a multi-byte sequence, so they need no decoding.
      if (c < 0x80) {
        if (!ascii_.test(c)) break;
        n++;
        continue;
      }
      if (runes_.empty()) break;
      const core::DecodedRune r = core::DecodeRune(s.substr(n));
      if (!InSet(r.rune)) break;
      n += r.width;
    }
    return n;
  }

  size_t TrailingRun(std::string_view s) const {
    size_t n = 0;
    while (n < s.size()) {
      // Leaves out the `n` bytes already counted, so its last character is the next one to test.
      const std::string_view rest = s.substr(0, s.size() - n);
      const unsigned char c = static_cast<unsigned char>(rest.back());
      if (c < 0x80) {
        if (!ascii_.test(c)) break;
        n++;
        continue;
      }
      if (runes_.empty()) break;
      const core::DecodedRune r = DecodeLastRune(rest);
      if (!InSet(r.rune)) break;
      n += r.width;
    }
    return n;
  }

  const bool left_;
  const bool right_;
  std::bitset<128> ascii_;
  std::vector<char32_t> runes_;  // the cut set's other characters
};

}  // namespace

std::shared_ptr<Pipe> NewTrimPipe(bool left, bool right, std::string cutset) {
  return NewPipeFromProcessor(std::make_shared<Trim>(left, right, cutset));
}

}  // namespace fernwick::pipeline
