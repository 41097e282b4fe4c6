/*
 * Converts floating-point numbers to text, and text to floating-point numbers, integers and
 * booleans. For output, AppendFloat deals with NaN, infinities and the sign, then mostly has
 * ToDecimal produce digits that AppendExponentForm or AppendFixedForm lays out. For input,
 * ParseFloat checks the shape of the text and removes underscores before std::from_chars reads it,
 * while ParseUint and ParseInt share ParseDigits and apply their own ranges. A failed parse
 * returns an Error that names the public function and quotes the caller's whole text. No state is
 * kept between calls.
 */
#include "core/strconv.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/quote.h"

namespace fernwick::core {
namespace {

// A decimal as digits and the position of the decimal point: value = 0.d1d2d3... * 10^point.
struct Decimal {
  char digits[40];
  int count = 0;
  // May lie outside the digits: 1500 is "15" with point 4, and 0.0015 is "15" with point -2.
  int point = 0;
};

// Digits of |v| rounded to `significant` digits, or the shortest that read back when significant < 0.
// v is finite and non-negative.
Decimal ToDecimal(double v, int significant) {
  Decimal d;
  // Zero is one digit whatever precision was asked for, the form that the zero tests in
  // AppendExponentForm and AppendFloat look for.
  if (v == 0) {
    d.digits[0] = '0';
    d.count = 1;
    d.point = 1;
    return d;
  }
  char buf[64];
  // The precision of the scientific format counts digits after the point, one less than the
  // significant ones: 1234.5 to three digits is "1.23e+03".
  std::to_chars_result r = significant < 0
                               ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                               : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                                               std::max(significant - 1, 0));
  const char* p = buf;
  const char* end = r.ptr;
  const char* e = p;
  while (e < end && *e != 'e') e++;
  for (const char* q = p; q < e; q++) {
    if (*q != '.' && d.count < 38) d.digits[d.count++] = *q;
  }
  int exponent = 0;
  // std::from_chars accepts a minus but no plus, so a plus is stepped over first.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent);
  // Scientific form has one digit before the point and Decimal has none, hence the 1: "1.23e+03"
  // becomes "123" with point 4.
  d.point = exponent + 1;
  if (significant < 0) {
    while (d.count > 1 && d.digits[d.count - 1] == '0') d.count--;
  }
  return d;
}

// Writes one digit, `precision` digits after the point, and the exponent: "123" with point 4 and
// precision 2 gives "1.23e+03". It does not round, so the digits must already be rounded.
void AppendExponentForm(std::string& out, const Decimal& d, int precision) {
  out += d.digits[0];
  if (precision > 0) {
    out += '.';
    // Places past the stored digits are filled with zeros, so a zero with precision 2 reads
    // "0.00".
    for (int i = 1; i <= precision; i++) out += i < d.count ? d.digits[i] : '0';
  }
  out += 'e';
  int exp = d.count == 1 && d.digits[0] == '0' ? 0 : d.point - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits: 5 is written "05", and 100 stays "100".
  if (exp < 10) out += '0';
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, r.ptr);
}

// Does not round either: `precision` only says how many decimals to show.
void AppendFixedForm(std::string& out, const Decimal& d, int precision) {
  if (d.point > 0) {
    // Integer places beyond the digits are zeros, so "15" with point 4 gives "1500".
    for (int i = 0; i < d.point; i++) out += i < d.count ? d.digits[i] : '0';
  } else {
    out += '0';
  }
  if (precision > 0) {
    out += '.';
    for (int i = 0; i < precision; i++) {
      // A negative j is a zero between the decimal point and the first digit: "15" with point -2
      // and precision 4 runs j from -2 to 1 and gives "0.0015".
      const int j = d.point + i;
      out += (j >= 0 && j < d.count) ? d.digits[j] : '0';
    }
  }
}

Error SyntaxError(const char* function, std::string_view text) {
  return Errorf(ErrorKind::kInvalid, "strconv.{}: parsing {}: invalid syntax", function, Quote(text));
}

// Has the same kind as a syntax error, so only the message tells the two apart.
Error RangeError(const char* function, std::string_view text) {
  return Errorf(ErrorKind::kInvalid, "strconv.{}: parsing {}: value out of range", function, Quote(text));
}

// Folds ASCII letters only; other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Digits of an unsigned number in `base` (0: from the prefix). Returns false on a syntax error; sets
// overflow when the value passes `max`.
bool ParseDigits(std::string_view s, int base, uint64_t max, uint64_t& value, bool& overflow) {
  // Both outputs are set before any return, because the callers pass them uninitialized.
  value = 0;
  overflow = false;
  if (s.empty()) return false;
  bool underscores_ok = false;
  bool after_prefix = false;  // a base prefix (or the leading 0 of octal) counts as a digit before "_"
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // The length test demands something after the prefix. A bare "0x" goes to the octal branch
      // instead, where "x" is no digit and the parse fails.
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
      } else {
        // A leading 0 alone means octal: "0755" is 493.
        base = 8;
        s.remove_prefix(1);
        if (s.empty()) return true;  // "0"
      }
      underscores_ok = true;
      after_prefix = true;
    } else {
      underscores_ok = true;
    }
  }
  if (base < 2 || base > 36) return false;
  // Starting as if an underscore had just been seen refuses "_1", while "0x_1" passes because the
  // prefix counts as a digit.
  bool last_underscore = !after_prefix;  // an underscore may not lead
  bool any_digit = false;
  for (char c : s) {
    // With an explicit base an underscore falls through to the digit tests and is a syntax error.
    if (c == '_' && underscores_ok) {
      if (last_underscore) return false;
      last_underscore = true;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    if (digit >= base) return false;
    last_underscore = false;
    any_digit = true;
    // After an overflow the rest is still scanned, so a bad character further on is reported as a
    // syntax error and not as a range error.
    if (overflow) continue;
    // Tested before multiplying, so value cannot wrap. With max 255 and base 10, 25 followed by 5
    // passes since 250 / 10 is 25, but 25 followed by 6 overflows since 249 / 10 is 24.
    if (value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // Refuses a trailing underscore, and a prefix followed by no digit.
  return any_digit && !(underscores_ok && last_underscore);
}

}  // namespace

// A negative precision asks for the shortest digits that read back as the same value. A format
// other than 'e' and 'f' is treated as %g.
void AppendFloat(std::string& out, double v, char format, int precision) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // signbit also sees the sign of negative zero, which v < 0 would miss, so -0.0 keeps its minus.
  if (std::signbit(v)) out += '-';
  const double a = std::fabs(v);
  const bool shortest = precision < 0;
  switch (format) {
    case 'e': {
      // One more than the precision, for the digit before the point.
      Decimal d = ToDecimal(a, shortest ? -1 : precision + 1);
      AppendExponentForm(out, d, shortest ? d.count - 1 : precision);
      return;
    }
    case 'f': {
      if (shortest) {
        Decimal d = ToDecimal(a, -1);
        // Just enough decimals to show every digit: "15" with point -2 needs 4, and with point 4
        // the difference is negative and becomes 0.
        AppendFixedForm(out, d, std::max(d.count - d.point, 0));
      } else {
        // Here precision counts decimals, not significant digits, so the value is rounded by
        // std::to_chars directly. The largest double has 309 digits before the point, which leaves
        // room for 90 decimals.
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, precision);
        out.append(buf, r.ptr);
      }
      return;
    }
    default: {
      // Precision 0 counts as 1, since a number needs at least one digit.
      int significant = shortest ? -1 : (precision == 0 ? 1 : precision);
      Decimal d = ToDecimal(a, significant);
      // %g never shows trailing zeros.
      while (d.count > 1 && d.digits[d.count - 1] == '0') d.count--;
      int eprec = shortest ? 6 : significant;
      if (!shortest && eprec > d.count && d.count >= d.point) eprec = d.count;
      const int exp = (d.count == 1 && d.digits[0] == '0') ? 0 : d.point - 1;
      // In shortest form 100000 (exponent 5) stays fixed and 1000000 becomes "1e+06"; 0.0001 stays
      // fixed and 0.00001 becomes "1e-05".
      if (exp < -4 || exp >= eprec) {
        AppendExponentForm(out, d, d.count - 1);
      } else {
        AppendFixedForm(out, d, std::max(d.count - d.point, 0));
      }
      return;
    }
  }
}

std::string FormatFloat(double v, char format, int precision) {
  std::string out;
  AppendFloat(out, v, format, precision);
  return out;
}

namespace {

// Whether the underscores of a number literal each stand between two digits (a base prefix counts as a
// digit), as number literals of the configuration language allow.
bool UnderscoresBetweenDigits(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1" is allowed.
    saw = '0';
    hex = true;
  }
  for (; i < s.size(); i++) {
    const char c = s[i];
    // Letters count as digits only in hexadecimal, so "1_e5" is refused: its underscore stands
    // before an exponent mark.
    if ((c >= '0' && c <= '9') || (hex && std::isxdigit(static_cast<unsigned char>(c)))) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The length test refuses a signed NaN: "-nan" goes on to the next check and fails there.
  if (EqualFold(s, "nan") && text.size() == 3) return std::numeric_limits<double>::quiet_NaN();
  // std::from_chars would itself take a minus, "inf" or "nan", so without this check "--1" would
  // parse.
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return SyntaxError("ParseFloat", text);
  // Declared outside the block because s points into it until the end of the function.
  std::string plain;  // the digits without their separating underscores
  if (s.find('_') != std::string_view::npos) {
    if (!UnderscoresBetweenDigits(s)) return SyntaxError("ParseFloat", text);
    for (char c : s) {
      if (c != '_') plain += c;
    }
    s = plain;
  }
  // A hexadecimal mantissa ("0x1.8p3") needs its binary exponent.
  const bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) {
    // The hex format of std::from_chars expects the digits without their "0x".
    s.remove_prefix(2);
    if (s.empty() || s[0] == '+' || s[0] == '-' || s.find_first_of("pP") == std::string_view::npos) {
      return SyntaxError("ParseFloat", text);
    }
  }
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v,
                           hex ? std::chars_format::hex : std::chars_format::general);
  // The whole text must be used up. Testing this before the range makes "1e999x" a syntax error
  // and not a range error.
  if (r.ptr != s.data() + s.size()) return SyntaxError("ParseFloat", text);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is an error.
    const std::string copy = (hex ? "0x" : "") + std::string(s);
    // std::from_chars reports overflow and underflow with the same code, so strtod tells them
    // apart by size. "-1e-400" gives negative zero, and "1e400" is a range error.
    if (std::fabs(std::strtod(copy.c_str(), nullptr)) < 1) return negative ? -0.0 : 0.0;
    return RangeError("ParseFloat", text);
  }
  if (r.ec != std::errc()) return SyntaxError("ParseFloat", text);
  return negative ? -v : v;
}

Result<uint64_t> ParseUint(std::string_view text, int base, int bits) {
  // Shifting a 64-bit value by 64 is undefined, so full width is handled apart. 8 bits give 255.
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t value;
  bool overflow;
  if (!ParseDigits(text, base, max, value, overflow)) return SyntaxError("ParseUint", text);
  if (overflow) return RangeError("ParseUint", text);
  return value;
}

// The sign is taken off here because ParseDigits knows none, which is also why ParseUint refuses
// "+1".
Result<int64_t> ParseInt(std::string_view text, int base, int bits) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // For 8 bits this is 128, so 127 and -128 fit while 128 and -129 do not.
  const uint64_t limit = uint64_t{1} << (std::min(bits, 64) - 1);  // |min| of the signed range
  uint64_t value;
  bool overflow;
  // Parsed against the full unsigned range, because the real limit depends on the sign and is
  // tested below.
  if (!ParseDigits(s, base, std::numeric_limits<uint64_t>::max(), value, overflow)) {
    return SyntaxError("ParseInt", text);
  }
  if (overflow || (!negative && value >= limit) || (negative && value > limit)) {
    return RangeError("ParseInt", text);
  }
  // Negating while still unsigned lets the smallest value, whose magnitude has no positive
  // int64_t, come out without signed overflow.
  return negative ? static_cast<int64_t>(-value) : static_cast<int64_t>(value);
}

// Accepts only these exact spellings: "tRUE", surrounding spaces and empty text are syntax errors.
Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (text == t) return true;
  for (auto f : kFalse)
    if (text == f) return false;
  return SyntaxError("ParseBool", text);
}

}  // namespace fernwick::core
