/*
 * Walks the environment once and replaces each variable's placeholder wherever it occurs.
 */
#include "core/env/env.h"

#include <unistd.h>

namespace fernwick::core::env {

std::string Format(std::string_view text) {
  std::string out(text);
  if (out.find("${") == std::string::npos) return out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view e(*entry);
    const size_t eq = e.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string placeholder = "${" + std::string(e.substr(0, eq)) + "}";
    const std::string_view value = e.substr(eq + 1);
    size_t pos = 0;
    while ((pos = out.find(placeholder, pos)) != std::string::npos) {
      out.replace(pos, placeholder.size(), value);
      // Continues behind the inserted value; a value containing its own placeholder would
      // otherwise be expanded forever.
      pos += value.size();
    }
  }
  return out;
}

}  // namespace fernwick::core::env
