#include "pipeline/input/system/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>

#include "core/log/log.h"
#include "core/strconv.h"
#include "core/strings.h"

namespace fernwick::pipeline::input::system {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether the text is an optional sign followed by decimal digits only: a number, possibly out of range.
bool IsDecimalNumber(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

core::Error ReadFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::FromErrno("open " + path, errno);
  constexpr size_t kChunk = 4096;
  core::Error err;
  while (true) {
    const size_t old = out.size();
    out.resize(old + kChunk);
    const ssize_t n = ::read(fd, out.data() + old, kChunk);
    if (n < 0 && errno == EINTR) {
      out.resize(old);
      continue;
    }
    if (n <= 0) {
      if (n < 0) err = core::Error::FromErrno("read " + path, errno);
      out.resize(old);
      break;
    }
    out.resize(old + static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
}

bool IsNotExist(const core::Error& err) { return err.sys_errno() == ENOENT; }

void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) i++;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

std::string FieldsText(const std::vector<std::string_view>& fields) {
  return fmt::format("[{}]", fmt::join(fields, " "));
}

core::Error ParseInt64(std::string_view text, int64_t& value) {
  core::Result<int64_t> parsed = core::ParseInt(text);
  if (parsed.ok()) {
    value = *parsed;
    return {};
  }
  value = 0;
  if (IsDecimalNumber(text)) value = text[0] == '-' ? INT64_MIN : INT64_MAX;
  return parsed.error();
}

void ReadFileAsString(const std::string& path, std::string_view key, EventFields& fields) {
  std::string content;
  if (core::Error err = ReadFile(path, content); !err.ok()) {
    core::log::Debug().Printf("Failed to read {}. {}", path, err);
    return;
  }
  fields.V.insert_or_assign(std::string(key), FieldValue(core::TrimSpace(content)));
}

}  // namespace fernwick::pipeline::input::system
