#include "core/regexp.h"

#include <re2/re2.h>

namespace fernwick::core {

Result<Regexp> Regexp::Compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return Errorf(ErrorKind::kInvalid, "error parsing regexp: {}", re->error());
  Regexp r;
  r.re_ = std::move(re);
  return r;
}

const std::string& Regexp::String() const {
  static const std::string kEmpty;
  return re_ ? re_->pattern() : kEmpty;
}

}  // namespace fernwick::core
