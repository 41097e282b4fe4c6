// The plain error logger: "<yyyy/mm/dd> <hh:mm:ss> <message>" on standard error, never suppressed and not
// counted. The logger itself and the metrics package report through it, because the levelled logger
// depends on both.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace fernwick::core::log {

void PlainError(std::string_view message);

template <typename... Args>
void PlainErrorf(fmt::format_string<Args...> format, Args&&... args) {
  PlainError(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace fernwick::core::log
