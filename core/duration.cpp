/*
 * Converts between nanosecond counts and text. FormatDuration fills a buffer from its end,
 * smallest digit first, while ParseDuration eats the text from the front and adds up one number
 * with its unit per round. Both work on an unsigned magnitude and apply the sign last, because the
 * magnitude of the smallest int64, 2^63, does not fit a signed value.
 */
#include "core/duration.h"

#include <cstdint>

#include "core/quote.h"

namespace fernwick::core {
namespace {

// Writes the fraction digits of v (prec of them) into the end of buf, dropping trailing zeros and the point
// when nothing remains; returns the new start and v without those digits.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  // Turns true at the first nonzero digit from the right, so inner zeros stay. With v = 1500 and
  // prec = 3 the digits 0, 0, 5 give ".5" and leave v = 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInteger(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

constexpr uint64_t kSecond = 1'000'000'000;

Error InvalidDuration(std::string_view text) {
  return Errorf(ErrorKind::kInvalid, "time: invalid duration {}", QuoteTimeText(text));
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool negative = n < 0;
  // Negating the unsigned value is defined even for the smallest int64, where negating n would
  // overflow.
  if (negative) u = -u;

  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the place before the 's' for the unit's prefix, or for the digit of "0s".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      buf[w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The micro sign U+00B5 takes two bytes.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatInteger(buf, w, u % 60);
    u /= 60;
    // u now counts whole minutes. One hour arrives as 60, writes 60 % 60 = 0 and goes on to the
    // hours, giving "1h0m0s"; 30 seconds arrive as 0 and stop here.
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInteger(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);

  // One more than the largest Duration, since "-9223372036854775808ns" is valid; the last check
  // refuses this magnitude without a minus sign.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);

    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Checked before multiplying, so that v * 10 plus a digit cannot wrap around 64 bits.
      if (v > kLimit / 10) return InvalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return InvalidDuration(orig);
    }
    const bool before_point = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what 63 bits hold are read and ignored.
    uint64_t f = 0;
    double scale = 1;
    bool after_point = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Ignored digits must still advance j, or they would be taken for the unit.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      after_point = j > 0;
      s.remove_prefix(j);
    }
    // "5.s" and ".5s" pass, but a lone point has no digits on either side.
    if (!before_point && !after_point) return InvalidDuration(orig);

    // Unit: everything up to the next digit or point.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) return Errorf(ErrorKind::kInvalid, "time: missing unit in duration {}", QuoteTimeText(orig));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      // The micro sign U+00B5 and the Greek letter mu U+03BC look alike, and both are accepted.
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = kSecond;
    } else if (unit_text == "m") {
      unit = 60 * kSecond;
    } else if (unit_text == "h") {
      unit = 3600 * kSecond;
    } else {
      return Errorf(ErrorKind::kInvalid, "time: unknown unit {} in duration {}", QuoteTimeText(unit_text),
                    QuoteTimeText(orig));
    }

    if (v > kLimit / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // Only the fraction goes through double; the integer part stays exact. For "1.5h", f = 5 and
      // scale = 10 add 5 * (3600e9 / 10) ns, which is 30 minutes.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return InvalidDuration(orig);
    }
    total += v;
    if (total > kLimit) return InvalidDuration(orig);
  }
  if (negative) return Duration(static_cast<int64_t>(-total));
  if (total > kLimit - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

}  // namespace fernwick::core
