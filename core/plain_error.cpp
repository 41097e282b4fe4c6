/*
 * Stamps a message with the local time and writes it to standard error, bypassing any stream
 * buffer.
 */
#include "core/plain_error.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace fernwick::core {

void PlainError(std::string_view message) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line.append(message);
  // The time prefix keeps the line from being empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  // One write may take only part of the line; the lock keeps other threads' messages from landing
  // between the parts.
  std::lock_guard<std::mutex> lock(mu);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // A failed write drops the rest of the line, as there is nowhere left to report it.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace fernwick::core
