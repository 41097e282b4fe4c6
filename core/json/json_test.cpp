#include "core/json/json.h"

#include <gtest/gtest.h>

#include <random>

#include "core/utf8.h"
#include "testing/json.h"

namespace fernwick::core::json {
namespace {

std::string Encoded(std::string_view text) {
  std::string out = "prefix";
  const size_t n = EncodeString(text, out);
  EXPECT_EQ(n, out.size() - 6);
  EXPECT_EQ(out.substr(0, 6), "prefix");
  return out.substr(6);
}

// What a reader of the encoded string must get back: the text with every invalid byte replaced by U+FFFD.
std::string Sanitized(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto [rune, width] = DecodeRune(text);
    if (rune == kRuneError && width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(0, width));
    }
    text.remove_prefix(width);
  }
  return out;
}

TEST(EncodeStringTest, ExactBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\t\r\x01\x1b\x1f", R"("\n\t\r\u0001\u001b\u001f")"},
      {"<a href=\"/x\">&amp;</a>\x7f", "\"<a href=\\\"/x\\\">&amp;</a>\x7f\""},
      {"ok\xffok", R"("ok\ufffdok")"},
      {"\xff\xfe", R"("\ufffd\ufffd")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is a valid character
      // Overlong forms, surrogate halves, code points above U+10FFFF and truncated sequences: one \ufffd a
      // byte.
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"x\xE6\x97", R"("x\ufffd\ufffd")"},
      // Long plain runs around escapes, so the wide steps meet escapes at every offset.
      {"0123456789abcdef\"0123456789abcdef", R"("0123456789abcdef\"0123456789abcdef")"},
      {"0123456\n", R"("0123456\n")"},
      {"01234567\xC3\xA9z", "\"01234567\xC3\xA9z\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encoded(c.in), c.want) << c.in;
    std::string bytes_out;
    EncodeBytes(std::span(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), bytes_out);
    EXPECT_EQ(bytes_out, c.want) << "EncodeBytes differs on " << c.in;
  }
}

TEST(EncodeStringTest, ARealParserReadsBackEveryText) {
  std::mt19937 rng(7);
  // Bytes drawn mostly from the interesting ones: controls, quote, backslash, lead and continuation bytes.
  static const char kBytes[] =
      "\x00\x01\x1f\"\\/ "
      "<>&aZ\x7f\x80\xbf\xc2\xc3\xa9\xe2\x80\xa8\xa9\xed\xa0\xef\xbf\xbd\xf0\x9f\xf4\x90\xff";
  const std::string alphabet(kBytes, sizeof kBytes - 1);
  for (int round = 0; round < 40000; round++) {
    // Half the rounds: longer texts of mostly plain letters, so the wide steps meet each byte at every offset.
    const bool long_plain = round % 2 == 1;
    std::string text(rng() % (long_plain ? 72 : 24), '\0');
    for (char& c : text) c = long_plain && rng() % 8 != 0 ? 'a' : alphabet[rng() % alphabet.size()];
    const std::string encoded = Encoded(text);
    const fernwick::testing::Json parsed = fernwick::testing::Json::Parse(encoded);
    ASSERT_TRUE(parsed.is_string()) << encoded;
    ASSERT_EQ(parsed.str(), Sanitized(text)) << encoded;
  }
}

// Fails from the given write on; counts what it accepted.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  Error Write(std::string_view bytes) override {
    if (calls_++ >= fail_at_) return Error("disk full");
    accepted_.append(bytes);
    return {};
  }
  std::string accepted_;
  int calls_ = 0;

 private:
  int fail_at_;
};

TEST(EncodeStringTest, WriterErrorsStopTheEncoding) {
  FailingWriter first(0);
  Written w = EncodeString("abc", first);
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.error.message(), "disk full");

  // The quote and the run before the escape get through; nothing is written after the failure.
  FailingWriter third(2);
  w = EncodeString("ab\ncd", third);
  EXPECT_EQ(w.n, 3u);
  EXPECT_EQ(third.accepted_, "\"ab");
  EXPECT_EQ(third.calls_, 3);

  FailingWriter never(1000);
  w = EncodeString("ab\ncd", never);
  EXPECT_TRUE(w.error.ok());
  EXPECT_EQ(never.accepted_, R"("ab\ncd")");
  EXPECT_EQ(w.n, never.accepted_.size());
}

}  // namespace
}  // namespace fernwick::core::json
