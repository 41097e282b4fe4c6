// The process-wide levelled logger.
//
//   log::Info().Printf("watching {}", path);
//   if (log::TraceEnabled()) log::Trace().Printf("dump: {}", ExpensiveDump());
//   auto logger = log::WithPrefix(name + " - ");   // a component's own copy
//   logger.Warn().Print(err);
//
// Six levels: trace, debug and info go to standard output, warn, error and fatal to standard error. A line
// reads "INFO 2006/01/02 15:04:05.000000 /full/path/file.cpp:42: <prefix><message>". Every call counts in
// its level's counter (logger_info_counter, ...) whether or not it writes; a call on a disabled level costs
// that increment and nothing else. The fatal level only logs.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "core/contract/source_location.h"
#include "core/metrics/metrics.h"

namespace fernwick::core::log {

// A format string that also remembers where it was written, so that log lines show the calling statement.
template <typename... Args>
struct FormatAt {
  template <typename S, typename = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  FMT_CONSTEVAL FormatAt(const S& text, contract::SourceLocation at = contract::SourceLocation::Current())
      : format(text), location(at) {}
  fmt::format_string<Args...> format;
  contract::SourceLocation location;
};

// One level's sink.
class L {
 public:
  template <typename... Args>
  void Printf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) const {
    if (enabled_) Write(format.location, fmt::string_view(format.format), fmt::make_format_args(args...));
    counter_->Increment();
  }

  // One value in its default text form.
  template <typename T>
  void Print(const T& value, contract::SourceLocation at = contract::SourceLocation::Current()) const {
    if (enabled_) Write(at, "{}", fmt::make_format_args(value));
    counter_->Increment();
  }

  bool enabled() const { return enabled_; }

 private:
  friend class Logger;
  void Write(contract::SourceLocation at, fmt::string_view format, fmt::format_args args) const;

  bool enabled_ = false;
  int fd_ = -1;           // 1 or 2 when enabled
  const char* tag_ = "";  // "INFO " and so on
  std::string prefix_;
  metrics::Counter* counter_ = nullptr;
};

class Logger {
 public:
  // A logger for a level name (case-insensitive; empty means info). A name outside the six reports
  // "Unsupported log level '<name>'" on the plain error logger and enables every level.
  explicit Logger(std::string_view level);

  const L& Trace() const { return trace_; }
  const L& Debug() const { return debug_; }
  const L& Info() const { return info_; }
  const L& Warn() const { return warn_; }
  const L& Error() const { return error_; }
  const L& Fatal() const { return fatal_; }
  bool TraceEnabled() const { return trace_.enabled_; }
  bool DebugEnabled() const { return debug_.enabled_; }
  bool InfoEnabled() const { return info_.enabled_; }
  bool WarnEnabled() const { return warn_.enabled_; }
  bool ErrorEnabled() const { return error_.enabled_; }
  bool FatalEnabled() const { return fatal_.enabled_; }

  // A plain line on standard output at every level (see log::Printf).
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const;

  // A copy whose lines carry `prefix` before the message. It replaces any earlier prefix and keeps the
  // levels in force now, whatever SetLevel does later.
  Logger WithPrefix(std::string_view prefix) const;

 private:
  L trace_, debug_, info_, warn_, error_, fatal_;
};

// The current process-wide logger; created at level info on first use.
const Logger& getInstance();
// Replaces the process-wide logger with one for `level`. Loggers made by WithPrefix keep their levels.
void SetLevel(std::string_view level);
Logger WithPrefix(std::string_view prefix);

inline const L& Trace() { return getInstance().Trace(); }
inline const L& Debug() { return getInstance().Debug(); }
inline const L& Info() { return getInstance().Info(); }
inline const L& Warn() { return getInstance().Warn(); }
inline const L& Error() { return getInstance().Error(); }
inline const L& Fatal() { return getInstance().Fatal(); }
inline bool TraceEnabled() { return getInstance().TraceEnabled(); }
inline bool DebugEnabled() { return getInstance().DebugEnabled(); }

// A plain line on standard output at every level: the text and a line break, nothing else.
void WritePlain(std::string_view text);
template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  text += '\n';
  WritePlain(text);
}

template <typename... Args>
void Logger::Printf(fmt::format_string<Args...> format, Args&&... args) const {
  log::Printf(format, std::forward<Args>(args)...);
}

}  // namespace fernwick::core::log
