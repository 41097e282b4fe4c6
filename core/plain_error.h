// The plain error logger: "<yyyy/mm/dd> <hh:mm:ss> <message>" on standard error, never suppressed and not
// counted. The levelled logger and the metrics package report through it: the levelled logger counts its
// lines in metrics, so neither can use it for their own failures.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace fernwick::core {

void PlainError(std::string_view message);

template <typename... Args>
void PlainErrorf(fmt::format_string<Args...> format, Args&&... args) {
  PlainError(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace fernwick::core
