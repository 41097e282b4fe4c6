/*
 * Runs tables of texts through both readers and holds them to the same answer. Accepted texts must
 * give the expected amount from each. Refused texts must give the same message from each, while
 * only ParseKubeValue moves the counter named after the failing step and the text.
 */
#include "pipeline/input/kube/client/quantity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/metrics/metrics.h"

namespace fernwick::pipeline::input::kube::client {
namespace {

TEST(ParseKubeValueTest, ReadsEverySuffix) {
  struct Case {
    std::string text;
    double want;
  };
  // "010" shows that a leading zero does not mean octal, and the last row is the largest unsigned
  // 64-bit number.
  const Case cases[] = {
      {"", 0},
      {"4", 4},
      {"010", 10},
      {"100m", 0.1},
      {"3920m", 3.92},
      {"1Ki", 1024},
      {"1ki", 1024},
      {"2gi", 2 * std::pow(2.0, 30)},
      {"3mi", 3 * std::pow(2.0, 20)},
      {"1Ei", std::pow(2.0, 60)},
      {"1k", 1000},
      {"1K", 1000},
      {"5G", 5e9},
      {"7t", 7e12},
      {"2E", 2e18},
      {"1e3", 1000},
      {"12e6", 12e6},
      {"1e19", 1e19},
      {"18446744073709551615", 18446744073709551615.0},
  };
  for (const Case& c : cases) {
    core::Result<double> got = ParseKubeValue(c.text);
    // ASSERT leaves the test here on a failure, before the result is dereferenced below.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    // Compares within a few units in the last place, since decimals such as 3.92 have no exact
    // double.
    EXPECT_DOUBLE_EQ(*got, c.want) << c.text;
    core::Result<double> read = ReadKubeValue(c.text);
    ASSERT_TRUE(read.ok()) << c.text;
    EXPECT_DOUBLE_EQ(*read, c.want) << c.text;
  }
}

TEST(ParseKubeValueTest, RefusesTextsAndAmountsItCannotRead) {
  struct Case {
    std::string text;
    int counter;
    std::string message;  // empty: any
  };
  // The step depends on where reading stops: 1e20 exceeds the exponent limit (3), whereas 17Ei has
  // a valid multiplier and overflows in the product (2).
  const Case cases[] = {
      {"1.5", 1, "could not parse 1.5 as size"},
      {"-1", 1, "could not parse -1 as size"},
      {"1Mb", 1, "could not parse 1Mb as size"},
      {"1 Gi", 1, "could not parse 1 Gi as size"},
      {"99999999999999999999", 2, ""},
      {"5e", 3, ""},
      {"5ei", 3, ""},
      // Powers of ten and products beyond 64 bits are errors, never a wrapped or undefined number.
      {"1e20", 3, "quantity 1e20 is out of range"},
      {"1e99999999999999999999", 3, ""},
      {"17Ei", 2, "quantity 17Ei is out of range"},
      {"20000000000E", 2, "quantity 20000000000E is out of range"},
  };
  for (const Case& c : cases) {
    core::metrics::Counter* counter =
        core::metrics::GetCounter("parser_error_" + std::to_string(c.counter) + "_" + c.text);
    // Counters outlive a test, so the checks compare with this earlier value instead of with zero.
    int64_t before = counter->Get();
    // The reader without counters goes first, so that an unchanged counter can be checked before
    // ParseKubeValue adds its one.
    core::Result<double> read = ReadKubeValue(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(counter->Get(), before) << "a reading without counters counted " << c.text;
    core::Result<double> got = ParseKubeValue(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), read.error().message());
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
    EXPECT_EQ(counter->Get(), before + 1) << c.text;
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::client
