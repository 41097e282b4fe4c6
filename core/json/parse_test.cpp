/*
 * Feeds Parse texts with something before, inside or after the value, then pins the message for a
 * trailing NUL next to the one for an ordinary trailing byte.
 */
#include "core/json/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "core/quote.h"
#include "testing/json.h"

namespace fernwick::core::json {
namespace {

using namespace std::string_literals;

TEST(ParseTest, OnlyWhiteSpaceMayFollowTheValue) {
  struct Case {
    std::string text;
    bool taken;
  };
  // The s suffix keeps the NUL bytes: built from a plain literal, {"a":1} followed by a NUL would
  // end at the NUL and be accepted.
  const Case cases[] = {
      {R"({"a":1})", true},         {"{\"a\":1} \t\r\n"s, true}, {" \n[1,2] "s, true},
      {R"({"a":1} x)", false},      {"{\"a\":1}\0"s, false},     {"{\"a\":1}\0{\"b\":2}"s, false},
      {"{\"a\":1}\n \0 x"s, false}, {"\"a\"\0\0"s, false},       {"\0{\"a\":1}"s, false},
      {"{\"a\":\"\0\"}"s, false},
  };
  for (const Case& c : cases) {
    testing::Json doc = testing::Json::Parse(R"("as it was")");
    const Error err = Parse(c.text, doc.get());
    EXPECT_EQ(err.ok(), c.taken) << Quote(c.text) << ": " << err.message();
    if (c.taken) {
      EXPECT_NE(doc, "as it was");
    } else {
      EXPECT_EQ(err.kind(), ErrorKind::kInvalid);
      EXPECT_EQ(doc, "as it was") << "a refused text leaves the document as it was";
    }
  }
}

TEST(ParseTest, ANulAfterTheValueGetsTheErrorOfAnyOtherTrailingByte) {
  testing::Json doc;
  EXPECT_EQ(Parse(R"({"a":1} x)", doc.get()).message(),
            "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing "
            "value - invalid literal; last read: '1} x'; expected end of input");
  // The value takes columns 1 to 7 and the space column 8, so the NUL is at 9; TrailingNul parses
  // a copy cut right after it, so the x plays no part.
  EXPECT_EQ(Parse("{\"a\":1} \0x"s, doc.get()).message(),
            "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing "
            "value - invalid literal; last read: '1} <U+0000>'; expected end of input");
}

}  // namespace
}  // namespace fernwick::core::json
