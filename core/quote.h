// Quoted texts in the two forms the daemon's messages use.
#pragma once

#include <string>
#include <string_view>

namespace fernwick::core {

// A double-quoted, escaped text: backslash and quote are escaped, \a \b \f \n \r \t \v by name, other
// control characters as \xNN, invalid UTF-8 bytes as \xNN, unprintable characters as \uNNNN or \UNNNNNNNN;
// printable characters stay as they are.
std::string Quote(std::string_view s);

// The plainer quoting of time and duration error messages: backslash and quote are escaped, every byte of a
// control or non-ASCII character is written as \xNN.
std::string QuoteTimeText(std::string_view s);

}  // namespace fernwick::core
