/*
 * Turns an amount such as 16Gi into a double: one pattern splits digits from suffix, and the
 * product is formed in unsigned 64-bit integers, so that overflow is caught before the conversion
 * to floating point. Both public functions run the same reader. They differ only in whether the
 * failure step it hands back through its second argument ends up in a counter name.
 */
#include "pipeline/input/kube/client/quantity.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/metrics/metrics.h"
#include "core/regexp.h"
#include "core/strconv.h"

namespace fernwick::pipeline::input::kube::client {
namespace {

const core::Regexp& QuantityPattern() {
  // Group 1 holds the digits and group 2 the whole suffix, empty when there is none. The letter
  // class also takes a lone "e" and "ei", so those get past the pattern and fail later, as an
  // exponent.
  static const core::Regexp pattern = *core::Regexp::Compile(R"(^([0-9]+)(m|([KMGTPEkmgtpe]i?)|(e\d+))?$)");
  return pattern;
}

core::Error OutOfRange(std::string_view text) {
  return core::Errorf(core::ErrorKind::kInvalid, "quantity {} is out of range", text);
}

// The multiplier of a binary or decimal suffix: the power of its letter.
uint64_t Multiplier(std::string_view suffix) {
  int power = 0;
  switch (suffix.front()) {
    case 'K': case 'k': power = 1; break;
    case 'M': case 'm': power = 2; break;
    case 'G': case 'g': power = 3; break;
    case 'T': case 't': power = 4; break;
    case 'P': case 'p': power = 5; break;
    default: power = 6; break;  // E
  }
  // For "Gi" the base is 1024 and the power 3, giving 1073741824. The largest result, 1024^6 =
  // 2^60, fits 64 bits, so the loop needs no overflow check.
  uint64_t base = suffix.size() == 2 ? 1024 : 1000;
  uint64_t m = 1;
  for (int i = 0; i < power; i++) m *= base;
  return m;
}

// Reads `text`; a failure names its step in `failed`: 1 the pattern, 2 the number or the product, 3 the
// exponent.
core::Result<double> ReadQuantity(std::string_view text, int& failed) {
  const auto fail = [&failed](int step, core::Error err) {
    failed = step;
    return err;
  };
  if (text.empty()) return 0.0;
  std::vector<std::string_view> groups = QuantityPattern().FindStringSubmatch(text);
  if (groups.empty()) {
    return fail(1, core::Errorf(core::ErrorKind::kInvalid, "could not parse {} as size", text));
  }
  core::Result<uint64_t> number = core::ParseUint(groups[1]);
  if (!number.ok()) return fail(2, number.error());
  std::string_view suffix = groups[2];
  if (suffix.empty()) return static_cast<double>(*number);
  // Must come before Multiplier, which reads a lone m as 1000^2: 100m is 0.1, not 100000000.
  if (suffix == "m") return static_cast<double>(*number) / 1000;

  uint64_t multiplier = 1;
  if (suffix.front() == 'e') {
    core::Result<uint64_t> exponent = core::ParseUint(suffix.substr(1));
    if (!exponent.ok()) return fail(3, exponent.error());
    // 10^19 is the largest power of ten below 2^64.
    if (*exponent > 19) return fail(3, OutOfRange(text));
    for (uint64_t i = 0; i < *exponent; i++) multiplier *= 10;
  } else {
    multiplier = Multiplier(suffix);
  }
  uint64_t value = 0;
  // 17Ei is 17 * 2^60, while 64 bits end just below 16 * 2^60.
  if (__builtin_mul_overflow(*number, multiplier, &value)) return fail(2, OutOfRange(text));
  return static_cast<double>(value);
}

}  // namespace

core::Result<double> ParseKubeValue(std::string_view text) {
  int failed = 0;
  core::Result<double> value = ReadQuantity(text, failed);
  if (!value.ok()) core::metrics::GetCounter(fmt::format("parser_error_{}_{}", failed, text))->Increment();
  return value;
}

core::Result<double> ReadKubeValue(std::string_view text) {
  int failed = 0;
  return ReadQuantity(text, failed);
}

}  // namespace fernwick::pipeline::input::kube::client
