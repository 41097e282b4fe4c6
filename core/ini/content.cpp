#include "core/ini/content.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/log/log.h"
#include "core/metrics/metrics.h"
#include "core/strings.h"

extern char** environ;

namespace fernwick::core::ini {
namespace {

struct Override {
  std::string_view section, key, value;
};

// Splits "section__key" at its first "__".
bool SplitSectionKey(std::string_view text, Override& out) {
  const size_t sep = text.find("__");
  if (sep == std::string_view::npos) return false;
  out.section = text.substr(0, sep);
  out.key = text.substr(sep + 2);
  return true;
}

// Reads one entry with the prefix removed. On failure `unrecognized` names the text for the warning.
bool ReadOverride(std::string_view entry, Override& out, std::string_view& unrecognized) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) {
    unrecognized = entry;
    return false;
  }
  const std::string_view name = entry.substr(0, eq);
  const std::string_view value = entry.substr(eq + 1);
  if (SplitSectionKey(name, out)) {
    out.value = value;
    return true;
  }
  const size_t inner = value.find('=');
  if (inner == std::string_view::npos) {
    unrecognized = name;
    return false;
  }
  if (!SplitSectionKey(value.substr(0, inner), out)) {
    unrecognized = value.substr(0, inner);
    return false;
  }
  out.value = value.substr(inner + 1);
  return true;
}

}  // namespace

const Values* Content::Find(std::string_view section) const {
  auto it = sections.find(std::string(section));
  return it == sections.end() ? nullptr : &it->second;
}

void Content::Override(const Content& other) {
  for (const auto& [name, values] : other.sections) {
    if (values.empty()) continue;
    Values& mine = sections[name];
    for (const auto& [key, value] : values) mine[key] = value;
  }
}

Content Parse(std::string_view text) {
  Content content;
  Values* current = &content.sections[""];
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = &content.sections[AsciiLower(TrimSpace(line.substr(1, line.size() - 2)))];
      current->clear();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      (*current)[AsciiLower(line)] = "";
    } else {
      (*current)[AsciiLower(TrimSpace(line.substr(0, eq)))] = std::string(TrimSpace(line.substr(eq + 1)));
    }
  }
  return content;
}

Result<Content> ParseFd(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", errno);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return Parse(text);
}

void OverrideEnv(std::string_view prefix, Content& content) {
  std::vector<std::string_view> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) entries.emplace_back(*e);
  OverrideEnvFrom(prefix, content, entries);
}

void OverrideEnvFrom(std::string_view prefix, Content& content, std::span<const std::string_view> entries) {
  int64_t applied = 0;
  for (std::string_view entry : entries) {
    if (!entry.starts_with(prefix)) continue;
    entry.remove_prefix(prefix.size());
    Override o;
    std::string_view unrecognized;
    if (!ReadOverride(entry, o, unrecognized)) {
      log::Warn().Printf("Unrecognized format for environment variable {}.", unrecognized);
      continue;
    }
    content.sections[AsciiLower(o.section)][AsciiLower(o.key)] = std::string(o.value);
    applied++;
  }
  metrics::GetCounter("configuration_environment_overrides")->Add(applied);
}

}  // namespace fernwick::core::ini
