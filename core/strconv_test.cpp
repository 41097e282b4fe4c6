/*
 * Pins down the exact text that the number and boolean conversions give, and which input they
 * refuse. Formatting runs through one table of values with the wanted text, while the parsers are
 * checked call by call. A result is dereferenced where parsing must succeed; for refused input
 * either ok() or the complete error message is compared, so a change of wording breaks these tests
 * too. The tests share no state and can run in any order.
 */
#include "core/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fernwick::core {
namespace {

// The shortest 'g' form turns to an exponent at 1e6, not when digits run out: 123456.7 has decimal
// exponent 5 and stays plain, while 1234567 has exponent 6 and becomes 1.234567e+06. With
// precision 3 the limit moves to 3, so 1234.5 gives 1.23e+03 and 100 stays 100.
TEST(FormatFloat, MatchesTheDaemonsTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    char format;
    int precision;
    const char* want;
  } cases[] = {
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {1, 'g', -1, "1"},
      {0.1, 'g', -1, "0.1"},
      {1.0 / 3, 'g', -1, "0.3333333333333333"},
      {100000, 'g', -1, "100000"},
      {123456.7, 'g', -1, "123456.7"},
      {1e6, 'g', -1, "1e+06"},
      {1234567, 'g', -1, "1.234567e+06"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {2.5e-05, 'g', -1, "2.5e-05"},
      {-12.5, 'g', -1, "-12.5"},
      {1e21, 'g', -1, "1e+21"},
      {1e100, 'g', -1, "1e+100"},
      {5e-324, 'g', -1, "5e-324"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      {std::nan(""), 'g', -1, "NaN"},
      {inf, 'g', -1, "+Inf"},
      {-inf, 'g', -1, "-Inf"},
      {1234.5, 'g', 3, "1.23e+03"},
      {100, 'g', 3, "100"},
      {0.0001234, 'g', 5, "0.0001234"},
      {0, 'g', 3, "0"},
      {2.5, 'f', 6, "2.500000"},
      {-0.0000004, 'f', 6, "-0.000000"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {1e-7, 'f', -1, "0.0000001"},
      {123.456, 'f', -1, "123.456"},
      {1234.5, 'e', -1, "1.2345e+03"},
      {0, 'e', -1, "0e+00"},
      {0, 'e', 3, "0.000e+00"},
      {1e-300, 'e', 2, "1.00e-300"},
  };
  for (const Case& c : cases) {
    // The value, format and precision are added to a failure, since the loop reports the same
    // source line for each row.
    EXPECT_EQ(FormatFloat(c.v, c.format, c.precision), c.want) << c.v << " " << c.format << c.precision;
  }
}

TEST(ParseFloat, ReadsNumbersAndRefusesGarbage) {
  EXPECT_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_EQ(*ParseFloat("-2e3"), -2000);
  EXPECT_EQ(*ParseFloat("+.5"), 0.5);
  EXPECT_EQ(*ParseFloat("5."), 5);
  EXPECT_TRUE(std::isinf(*ParseFloat("+Inf")));
  EXPECT_TRUE(std::isinf(*ParseFloat("-infinity")));
  // NaN is unequal to itself, so it needs isnan and not EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  // A number too small for a double reads as 0 without an error, unlike 1e400 below, which is out
  // of range.
  EXPECT_EQ(*ParseFloat("1e-400"), 0);
  // A hexadecimal mantissa is scaled by a power of two: 1.8 in base 16 is 1.5, times 2 gives 3.
  EXPECT_EQ(*ParseFloat("0x1.8p1"), 3);
  EXPECT_EQ(*ParseFloat("-0X1P-2"), -0.25);
  EXPECT_EQ(*ParseFloat("0x_1p4"), 16);
  EXPECT_EQ(*ParseFloat("1_000.5"), 1000.5);
  // A hexadecimal float needs both digits and a p exponent, so "0x1" and "0xp1" fail. An
  // underscore must stand between digits or after the base prefix.
  for (const char* bad : {"", "abc", "1.5x", " 1", "--1", "1e", "0x1", "0x", "0xp1", "0x-1p1", "1__0", "_1",
                          "1_", "1_.5"}) {
    Result<double> r = ParseFloat(bad);
    // ASSERT leaves the test here, so error() is not read from a result that succeeded.
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", bad));
  }
  EXPECT_EQ(ParseFloat("1e400").error().message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

TEST(ParseInt, BasesSignsAndRanges) {
  EXPECT_EQ(*ParseInt("42"), 42);
  EXPECT_EQ(*ParseInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseInt("9223372036854775808").error().message(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(*ParseInt("0x1F", 0), 31);
  EXPECT_EQ(*ParseInt("017", 0), 15);
  EXPECT_EQ(*ParseInt("0", 0), 0);
  EXPECT_EQ(*ParseInt("1_000", 0), 1000);
  // Underscores are tied to base 0: the same text passes there and fails with the default base 10.
  EXPECT_FALSE(ParseInt("1_000").ok());
  EXPECT_EQ(*ParseInt("0x_1F", 0), 31);  // an underscore may follow a base prefix
  EXPECT_EQ(*ParseInt("0_17", 0), 15);
  EXPECT_FALSE(ParseInt("0x__1", 0).ok());
  EXPECT_FALSE(ParseInt("0_", 0).ok());
  EXPECT_FALSE(ParseInt("_1", 0).ok());
  // With 8 bits the range is -128 to 127, so -128 passes and 128 fails.
  EXPECT_EQ(*ParseInt("-128", 10, 8), -128);
  EXPECT_FALSE(ParseInt("128", 10, 8).ok());
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551616").error().message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  // A minus sign is a syntax error for ParseUint, not a range error.
  EXPECT_EQ(ParseUint("-1").error().message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_FALSE(ParseInt("").ok());
  EXPECT_FALSE(ParseInt("12a").ok());
}

TEST(ParseBool, AcceptsExactlyTheTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Case is not folded freely: "tRUE" is refused, and so is surrounding white space.
  for (const char* bad : {"", "yes", "tRUE", "on", " true"}) {
    Result<bool> r = ParseBool(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", bad));
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid));
  }
}

}  // namespace
}  // namespace fernwick::core
