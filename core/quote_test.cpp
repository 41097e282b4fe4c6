/*
 * Compares both quoting forms with exact expected texts, covering named, hex and Unicode escapes.
 */
#include "core/quote.h"

#include <gtest/gtest.h>

namespace fernwick::core {
namespace {

TEST(Quote, EscapesWhatDoesNotPrint) {
  // The input starting with a zero byte needs its explicit length, or the view would end at once.
  // ED A0 80 is an encoded surrogate, which is invalid UTF-8, so its three bytes are escaped one
  // by one.
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xC2\xAD", "\"\\u00ad\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(QuoteTimeText, HexForEveryNonAsciiByte) {
  EXPECT_EQ(QuoteTimeText("1d"), "\"1d\"");
  EXPECT_EQ(QuoteTimeText("a\"\\"), "\"a\\\"\\\\\"");
  // Quote would keep this printable character; here it is written as its two bytes.
  EXPECT_EQ(QuoteTimeText("\xC2\xB5"), "\"\\xc2\\xb5\"");
  EXPECT_EQ(QuoteTimeText("\n"), "\"\\x0a\"");
  EXPECT_EQ(QuoteTimeText("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace fernwick::core
