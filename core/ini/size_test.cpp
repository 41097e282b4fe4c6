#include "core/ini/size.h"

#include <gtest/gtest.h>

namespace fernwick::core::ini {
namespace {

TEST(ParseSize, Units) {
  const struct {
    const char* text;
    uint64_t bytes;
  } cases[] = {
      {"", 0},
      {"100", 100},
      {"7B", 7},
      {"7b", 7},
      {"10k", 10240},
      {"10kb", 10240},
      {"10K", 10240},
      {"10KB", 10240},
      {"10Kb", 10240},
      {"10KiB", 10240},
      {"10kB", 10000},
      {"1mB", 1000000},
      {"1MiB", 1048576},
      {"1m", 1048576},
      {"2gB", 2000000000},
      {"1G", 1ull << 30},
      {"1tB", 1000000000000},
      {"1Tb", 1ull << 40},
      {"1pB", 1000000000000000},
      {"1P", 1ull << 50},
      {"010", 8},
  };
  for (const auto& c : cases) {
    Result<Size> s = ParseSize(c.text);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().message();
    EXPECT_EQ(static_cast<uint64_t>(*s), c.bytes) << c.text;
  }
}

TEST(ParseSize, Refusals) {
  for (const char* text : {"10 MB", "1.5G", "10KIB", "10Ki", "-1", "+1", "K", "0x10", "10kiB", "10 ", " 10",
                           "10BB", "10mb ", "1Pb1"}) {
    Result<Size> s = ParseSize(text);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().message(), fmt::format("could not parse {} as size", text));
  }
  // The number reader's own errors pass through.
  EXPECT_EQ(ParseSize("08").error().message(), R"(strconv.ParseUint: parsing "08": invalid syntax)");
  EXPECT_EQ(ParseSize("99999999999999999999").error().message(),
            R"(strconv.ParseUint: parsing "99999999999999999999": value out of range)");
}

TEST(ParseSize, ProductsAbove64BitsAreRefusedNotWrapped) {
  EXPECT_EQ(*ParseSize("16383P"), 16383ull << 50);
  EXPECT_EQ(ParseSize("16384P").error().message(), "could not parse 16384P as size");
  EXPECT_EQ(ParseSize("18446744073709551615K").error().message(),
            "could not parse 18446744073709551615K as size");
  EXPECT_EQ(*ParseSize("18446744073709551615"), UINT64_MAX);
}

}  // namespace
}  // namespace fernwick::core::ini
