#include "pipeline/input/kube/client/quantity.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/metrics/metrics.h"
#include "core/regexp.h"
#include "core/strconv.h"

namespace fernwick::pipeline::input::kube::client {
namespace {

const core::Regexp& QuantityPattern() {
  static const core::Regexp pattern = *core::Regexp::Compile(R"(^([0-9]+)(m|([KMGTPEkmgtpe]i?)|(e\d+))?$)");
  return pattern;
}

core::Error Fail(int counter, std::string_view text, core::Error err) {
  core::metrics::GetCounter(fmt::format("parser_error_{}_{}", counter, text))->Increment();
  return err;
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
  uint64_t base = suffix.size() == 2 ? 1024 : 1000;
  uint64_t m = 1;
  for (int i = 0; i < power; i++) m *= base;
  return m;
}

}  // namespace

core::Result<double> ParseKubeValue(std::string_view text) {
  if (text.empty()) return 0.0;
  std::vector<std::string_view> groups = QuantityPattern().FindStringSubmatch(text);
  if (groups.empty()) {
    return Fail(1, text, core::Errorf(core::ErrorKind::kInvalid, "could not parse {} as size", text));
  }
  core::Result<uint64_t> number = core::ParseUint(groups[1]);
  if (!number.ok()) return Fail(2, text, number.error());
  std::string_view suffix = groups[2];
  if (suffix.empty()) return static_cast<double>(*number);
  if (suffix == "m") return static_cast<double>(*number) / 1000;

  uint64_t multiplier = 1;
  if (suffix.front() == 'e') {
    core::Result<uint64_t> exponent = core::ParseUint(suffix.substr(1));
    if (!exponent.ok()) return Fail(3, text, exponent.error());
    // 10^19 is the largest power of ten below 2^64.
    if (*exponent > 19) return Fail(3, text, OutOfRange(text));
    for (uint64_t i = 0; i < *exponent; i++) multiplier *= 10;
  } else {
    multiplier = Multiplier(suffix);
  }
  uint64_t value = 0;
  if (__builtin_mul_overflow(*number, multiplier, &value)) return Fail(2, text, OutOfRange(text));
  return static_cast<double>(value);
}

}  // namespace fernwick::pipeline::input::kube::client
