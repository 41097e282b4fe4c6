#include "core/contract/contract.h"

#include <unistd.h>

#include <cstdlib>

namespace fernwick::core::contract {

std::string wrapWithFile(std::string_view message, SourceLocation location) {
  const char* file = location.file && *location.file ? location.file : "??";
  return fmt::format("{}:{}: {}", file, location.line, message);
}

void Violated(std::string_view message, SourceLocation location) {
  std::string text = wrapWithFile(message, location);
  text += '\n';
  // One write, no buffering: the process ends on the next line.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  std::_Exit(2);
}

}  // namespace fernwick::core::contract
