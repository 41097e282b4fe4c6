// Shell file-name patterns, with the rules users of log collectors know from Go's filepath.Match:
//
//   *        any run of characters other than "/"
//   ?        one character other than "/"
//   [abc]    one character of the class; [^abc] one not in it; ranges a-z; \ quotes inside a class
//   \c       the character c itself
//
// The whole name must match. A malformed pattern fails with "syntax error in pattern" (kInvalid), also when
// the name would not have matched anyway.
#pragma once

#include <string_view>

#include "core/result.h"

namespace fernwick::core::filepath {

Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace fernwick::core::filepath
