#include "core/log/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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

// C0 controls and DEL; the lead byte of a C1 control (U+0080..U+009F) in UTF-8 is 0xC2, that of the line
// and paragraph separators and the bidirectional controls 0xE2.
bool MayNeedEscape(unsigned char c) { return c < 0x20 || c == 0x7f || c == 0xc2 || c == 0xe2; }

// Whether the three bytes from `at` are U+2028, U+2029 (a line break to some readers), or a bidirectional
// embedding, override or isolate (U+202A..U+202E, U+2066..U+2069), which reorder what follows them on the
// screen: a value could make a line read otherwise than it is.
bool IsLayoutControl(std::string_view text, size_t at) {
  if (at + 2 >= text.size()) return false;
  const auto b1 = static_cast<unsigned char>(text[at + 1]);
  const auto b2 = static_cast<unsigned char>(text[at + 2]);
  return (b1 == 0x80 && b2 >= 0xa8 && b2 <= 0xae) || (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9);
}

// Appends `text` with every control character (C0, DEL, the C1 range, and the separators and bidirectional
// controls of IsLayoutControl) written as an escape ("\n", "\x1b", "\u0085", "\u202e"); everything else,
// invalid UTF-8 included, is copied as it is.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr char kNamed[] = "\a\b\f\n\r\t\v";  // written as \a, \b, ...
  static constexpr char kShortForms[] = "abfnrtv";
  size_t clean = 0;  // the start of the bytes not copied yet
  for (size_t i = 0; i < text.size(); i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!MayNeedEscape(c)) continue;
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xc2 && (next < 0x80 || next > 0x9f)) continue;  // U+00A0..U+00BF, or not UTF-8 at all
    if (c == 0xe2 && !IsLayoutControl(text, i)) continue;
    out.append(text.data() + clean, i - clean);
    out += '\\';
    const char* named = c != 0 ? std::strchr(kNamed, static_cast<char>(c)) : nullptr;
    if (named != nullptr) {
      out += kShortForms[named - kNamed];
    } else if (c == 0xc2) {
      out.append({'u', '0', '0', kHex[next >> 4], kHex[next & 0xf]});  // U+0080..U+009F
      i++;
    } else if (c == 0xe2) {
      // U+2000..U+203F: the code point's last eight bits are the low bits of the two continuation bytes.
      const auto last = static_cast<unsigned char>(text[i + 2]);
      const unsigned low = ((next & 0x3u) << 6) | (last & 0x3fu);
      out.append({'u', '2', '0', kHex[low >> 4], kHex[low & 0xf]});
      i += 2;
    } else {
      out.append({'x', kHex[c >> 4], kHex[c & 0xf]});
    }
    clean = i + 1;
  }
  out.append(text.data() + clean, text.size() - clean);
}

std::string Escape(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

// Appends the message: the format is the daemon's own text and is copied as it is; every replacement field
// is formatted on its own and escaped, since arguments are values, many of them from containers, pods, API
// answers and file names, and none may end the line and start one that reads as the daemon's. A line break
// that ends the message is the line's own (Print of a text that ends with one), not an escape.
void AppendMessage(std::string& line, fmt::string_view format, fmt::format_args args) {
  const std::string_view text(format.data(), format.size());
  const size_t start = line.size();
  std::string field;  // one replacement field: "{2:>4}"
  fmt::memory_buffer value;
  int next_arg = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t brace = text.find_first_of("{}", at);
    if (brace == std::string_view::npos) {
      line.append(text.substr(at));
      return;
    }
    line.append(text.substr(at, brace - at));
    if (brace + 1 < text.size() && text[brace + 1] == text[brace]) {  // "{{" or "}}"
      line += text[brace];
      at = brace + 2;
      continue;
    }
    const size_t close = text.find('}', brace);
    const size_t nested = text.find('{', brace + 1);
    if (text[brace] == '}' || close == std::string_view::npos || nested < close) {
      // A width or precision taken from an argument: not written anywhere here. Escape the whole message.
      line.resize(start);
      value.clear();
      fmt::vformat_to(fmt::appender(value), format, args);
      AppendEscaped(line, std::string_view(value.data(), value.size()));
      return;
    }
    std::string_view id_and_spec = text.substr(brace + 1, close - brace - 1);
    const size_t colon = id_and_spec.find(':');
    field.assign("{");
    if (id_and_spec.substr(0, colon).empty()) {
      fmt::format_to(std::back_inserter(field), "{}", next_arg++);
    }
    field.append(id_and_spec);
    field += '}';
    value.clear();
    fmt::vformat_to(fmt::appender(value), fmt::string_view(field), args);
    std::string_view shown(value.data(), value.size());
    at = close + 1;
    if (at == text.size() && shown.ends_with('\n')) {
      shown.remove_suffix(1);
      AppendEscaped(line, shown);
      line += '\n';
      return;
    }
    AppendEscaped(line, shown);
  }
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
  AppendMessage(*line, format, args);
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
    sink->prefix_ = Escape(prefix);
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
