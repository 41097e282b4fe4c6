#include "core/log/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

#include "core/plain_error.h"

namespace fernwick::core::log {
namespace {

constexpr size_t kMaxMessage = 10240;
constexpr size_t kCutMessage = 9216;
constexpr std::string_view kTruncated = "... (truncated)";

// The global log lock: lines of different tasks never interleave.
std::mutex& GlobalLogMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a broken destination is ignored
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// "2006/01/02 15:04:05.000000 " in local time.
void AppendTimestamp(std::string& out) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  static time_t cached_second = -1;
  static char cached[24];
  if (tv.tv_sec != cached_second) {
    std::tm local{};
    localtime_r(&tv.tv_sec, &local);
    fmt::format_to_n(cached, sizeof cached, "{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cached_second = tv.tv_sec;
  }
  out.append(cached, 19);
  fmt::format_to(std::back_inserter(out), ".{:06} ", tv.tv_usec);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::atomic<const Logger*> current{nullptr};

// Loggers replaced by SetLevel stay alive: another task may still be writing through a sink it fetched.
void Retain(std::unique_ptr<Logger> logger) {
  static std::mutex mu;
  static auto* all = new std::deque<std::unique_ptr<Logger>>();
  std::lock_guard<std::mutex> lock(mu);
  current.store(logger.get(), std::memory_order_release);
  all->push_back(std::move(logger));
}

}  // namespace

void L::Write(contract::SourceLocation at, fmt::string_view format, fmt::format_args args) const {
  std::lock_guard<std::mutex> lock(GlobalLogMutex());
  static std::string* line = new std::string();  // reused under the lock; keeps its capacity
  if (line->capacity() > 1 << 20) *line = std::string();
  line->clear();
  line->append(tag_);
  AppendTimestamp(*line);
  line->append(at.file && *at.file ? at.file : "???");
  fmt::format_to(std::back_inserter(*line), ":{}: ", at.file && *at.file ? at.line : 0);
  const size_t text_start = line->size();
  line->append(prefix_);
  fmt::vformat_to(std::back_inserter(*line), format, args);
  if (line->size() - text_start > kMaxMessage) {
    line->resize(text_start + kCutMessage);
    line->append(kTruncated);
  }
  if (line->back() != '\n') line->push_back('\n');
  WriteAll(fd_, *line);
}

Logger::Logger(std::string_view level) {
  std::string name = Lower(level);
  if (name.empty()) name = "info";
  struct Spec {
    L* sink;
    const char* tag;
    const char* counter;
    int fd;
    int rank;  // enabled when the chosen level's rank is at most this
  };
  const Spec specs[] = {
      {&trace_, "TRACE ", "logger_trace_counter", STDOUT_FILENO, 0},
      {&debug_, "DEBUG ", "logger_debug_counter", STDOUT_FILENO, 1},
      {&info_, "INFO ", "logger_info_counter", STDOUT_FILENO, 2},
      {&warn_, "WARN ", "logger_warn_counter", STDERR_FILENO, 3},
      {&error_, "ERROR ", "logger_error_counter", STDERR_FILENO, 4},
      {&fatal_, "FATAL ", "logger_fatal_counter", STDERR_FILENO, 5},
  };
  int chosen;
  if (name == "trace") {
    chosen = 0;
  } else if (name == "debug") {
    chosen = 1;
  } else if (name == "info") {
    chosen = 2;
  } else if (name == "warn") {
    chosen = 3;
  } else if (name == "error") {
    chosen = 4;
  } else if (name == "fatal") {
    chosen = 5;
  } else {
    PlainErrorf("Unsupported log level '{}'\n", name);
    chosen = 0;
  }
  for (const Spec& s : specs) {
    s.sink->tag_ = s.tag;
    s.sink->counter_ = metrics::GetCounter(s.counter);
    s.sink->enabled_ = chosen <= s.rank;
    s.sink->fd_ = s.sink->enabled_ ? s.fd : -1;
  }
}

Logger Logger::WithPrefix(std::string_view prefix) const {
  Logger copy = *this;
  for (L* sink : {&copy.trace_, &copy.debug_, &copy.info_, &copy.warn_, &copy.error_, &copy.fatal_}) {
    sink->prefix_ = std::string(prefix);
  }
  return copy;
}

const Logger& getInstance() {
  const Logger* logger = current.load(std::memory_order_acquire);
  if (logger) return *logger;
  static std::once_flag once;
  std::call_once(once, [] { Retain(std::make_unique<Logger>("info")); });
  return *current.load(std::memory_order_acquire);
}

void SetLevel(std::string_view level) {
  getInstance();
  Retain(std::make_unique<Logger>(level));
}

Logger WithPrefix(std::string_view prefix) { return getInstance().WithPrefix(prefix); }

void WritePlain(std::string_view text) {
  std::lock_guard<std::mutex> lock(GlobalLogMutex());
  WriteAll(STDOUT_FILENO, text);
}

}  // namespace fernwick::core::log
