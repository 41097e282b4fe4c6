// Compiled regular expressions in the RE2 syntax, as users write them in settings and annotations. A
// Regexp is cheap to copy and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace re2 {
class RE2;
}

namespace fernwick::core {

class Regexp {
 public:
  Regexp() = default;  // matches nothing; valid() is false

  // Error: "error parsing regexp: <reason>".
  static Result<Regexp> Compile(std::string_view pattern);

  bool valid() const { return re_ != nullptr; }
  // The pattern as written.
  const std::string& String() const;
  const re2::RE2& re2() const { return *re_; }

 private:
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace fernwick::core
