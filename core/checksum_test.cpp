// Checksums, FNV hashes and Base64 against published check values.
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/base64.h"
#include "core/clock.h"
#include "core/crc.h"
#include "core/fnv.h"

namespace fernwick::core {
namespace {

constexpr std::string_view kCheck = "123456789";

// Each update starts from 0 and gives the finished checksum, so any inversion of the register
// happens inside Update.
TEST(Crc, CheckValuesOfEveryPolynomial) {
  EXPECT_EQ(Crc32Table(kCrc32IEEE).Update(0, kCheck), 0xcbf43926u);
  EXPECT_EQ(Crc32Table(kCrc32Castagnoli).Update(0, kCheck), 0xe3069283u);
  EXPECT_EQ(Crc32Table(kCrc32Koopman).Update(0, kCheck), 0x2d3dd0aeu);
  EXPECT_EQ(Crc64Table(kCrc64ISO).Update(0, kCheck), 0xb90956c775a41001ull);
  EXPECT_EQ(Crc64Table(kCrc64ECMA).Update(0, kCheck), 0x995dc9bbdf1939faull);
  // The table agrees with zlib, and continuing a checksum equals one pass.
  const Crc32Table ieee(kCrc32IEEE);
  // The finished checksum of "1234" is the start value for "56789", so Update must be able to
  // resume from its own result.
  EXPECT_EQ(ieee.Update(ieee.Update(0, "1234"), "56789"),
            crc32(0, reinterpret_cast<const Bytef*>(kCheck.data()), kCheck.size()));
}

TEST(Fnv, PublishedVectors) {
  struct Case {
    std::string_view in;
    uint32_t fnv1_32, fnv1a_32;
    uint64_t fnv1_64, fnv1a_64;
  };
  // Empty input leaves the offset basis, which FNV-1 and FNV-1a share; "a" tells them apart, as
  // they multiply and xor in opposite order.
  const Case cases[] = {
      {"", 0x811c9dc5u, 0x811c9dc5u, 0xcbf29ce484222325ull, 0xcbf29ce484222325ull},
      {"a", 0x050c5d7eu, 0xe40c292cu, 0xaf63bd4c8601b7beull, 0xaf63dc4c8601ec8cull},
      {"foobar", 0x31f0b262u, 0xbf9cf968u, 0x340d8765a4dda9c2ull, 0x85944171f73967e8ull},
  };
  for (const Case& c : cases) {
    Fnv1Hash32 h1;
    Fnv1aHash32 h1a;
    Fnv1Hash64 h64;
    Fnv1aHash64 h64a;
    h1.Write(c.in);
    h1a.Write(c.in);
    h64.Write(c.in);
    h64a.Write(c.in);
    EXPECT_EQ(h1.Sum(), c.fnv1_32) << c.in;
    EXPECT_EQ(h1a.Sum(), c.fnv1a_32) << c.in;
    EXPECT_EQ(h64.Sum(), c.fnv1_64) << c.in;
    EXPECT_EQ(h64a.Sum(), c.fnv1a_64) << c.in;
  }
  Fnv1aHash128 h;
  h.Write("a");
  // Compared in two 64-bit halves, because the language has no 128-bit literal.
  EXPECT_EQ(static_cast<uint64_t>(h.Sum() >> 64), 0xd228cb696f1a8cafull);
  EXPECT_EQ(static_cast<uint64_t>(h.Sum()), 0x78912b704e4a8964ull);
}

TEST(Base64, RawURLAlphabetWithoutPadding) {
  // The lengths cover remainders of zero, one and two bytes. The last case splits into 62, 63, 62,
  // 63, the two digits where this alphabet differs from the standard one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [in, want] : cases) {
    // The "x" must survive, since the function appends.
    std::string out = "x";
    AppendRawURLBase64(out, in);
    EXPECT_EQ(out, "x" + std::string(want));
  }
}

TEST(AddSaturating, HoldsAtTheEndsOfTheRange) {
  const Time t = FromUnixNanos(1'700'000'000'000'000'000);
  EXPECT_EQ(AddSaturating(t, std::chrono::hours(1)), t + std::chrono::hours(1));
  EXPECT_EQ(AddSaturating(t, Duration::max()), Time::max());
  // Starts before the epoch: from `t`, adding the minimum would still fit and nothing would
  // saturate.
  EXPECT_EQ(AddSaturating(FromUnixNanos(-1'000'000'000'000'000'000), Duration::min()), Time::min());
  // The minimum duration has no positive counterpart, so subtracting it cannot be written as
  // adding its negation.
  EXPECT_EQ(SubtractSaturating(t, Duration::min()), Time::max());
  EXPECT_EQ(SubtractSaturating(t, std::chrono::hours(1)), t - std::chrono::hours(1));
}

}  // namespace
}  // namespace fernwick::core
