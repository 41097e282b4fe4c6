// Numbers and booleans as text, with the rules the daemon's configuration and messages follow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fernwick::core {

// Formats a double. format is 'e', 'f' or 'g'; precision -1 means the fewest digits that read back to the
// same value. 'g' switches to exponent form when the decimal exponent is below -4 or at least the precision
// (6 for the shortest form), so 1e+06 and 2.5e-05. Specials are "NaN", "+Inf" and "-Inf".
std::string FormatFloat(double v, char format = 'g', int precision = -1);
void AppendFloat(std::string& out, double v, char format = 'g', int precision = -1);

// Reads a decimal or exponent float, with an optional sign; "inf", "infinity" and "nan" in any case.
// Error: `strconv.ParseFloat: parsing "<text>": invalid syntax` (or "value out of range").
Result<double> ParseFloat(std::string_view text);

// Reads an integer. Base 0 takes the base from the prefix (0x, 0o, 0b, or a leading 0 for octal) and
// allows underscores between digits. Errors: `strconv.ParseInt: parsing "<text>": invalid syntax` or
// `... value out of range`; ParseUint says ParseUint.
Result<int64_t> ParseInt(std::string_view text, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view text, int base = 10, int bits = 64);

// The booleans the configuration accepts: 1 t T TRUE true True, and 0 f F FALSE false False.
// Error: `strconv.ParseBool: parsing "<text>": invalid syntax`.
Result<bool> ParseBool(std::string_view text);
inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

}  // namespace fernwick::core
