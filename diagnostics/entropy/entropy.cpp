/*
 * Compares a number read from a file with a threshold settled once at set-up. New checks the
 * settings, lowers the threshold where the kernel's pool could not reach it, and hands back the
 * check; each Do then reads the file afresh, so a check built once follows the file's changes.
 * Failing to read or parse the file is reported as an error, just as a low value is.
 */
#include "diagnostics/entropy/entropy.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/log/log.h"
#include "core/strconv.h"

namespace fernwick::diagnostics::entropy {
namespace {

std::string_view TrimSpace(std::string_view s) {
  const char* kSpace = " \t\n\r\v\f";
  const size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  // For " 150 \n" start is 1 and the last kept character is at 3, so the length is 3.
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

// The pool size that marks a kernel whose pool is always full.
constexpr int64_t kFullPoolBits = 256;

// The number in a small file, or nothing when it cannot be read.
std::optional<int64_t> ReadNumber(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  if (!in) return std::nullopt;
  content << in.rdbuf();
  // The view points into the temporary string, which lives until the end of this statement.
  core::Result<int64_t> value = core::ParseInt(TrimSpace(content.str()));
  if (!value.ok()) return std::nullopt;
  return *value;
}

class Entropy final : public Check {
 public:
  Entropy(std::string path, int64_t threshold) : path_(std::move(path)), threshold_(threshold) {}

  std::string Name() const override { return "node-entropy"; }

  core::Error Do() override {
    std::ifstream in(path_);
    std::stringstream content;
    if (in) content << in.rdbuf();
    if (!in || in.bad()) {
      return core::Errorf("failed to read the file {} - {}", path_, core::Error::FromErrno("", errno));
    }
    // Copied, because the view would dangle once the temporary string is gone, and the error below
    // still needs the text.
    const std::string text(TrimSpace(content.str()));
    core::Result<int64_t> value = core::ParseInt(text);
    if (!value.ok()) return core::Errorf("failed to parse {} as int - {}", text, value.error());
    // A value equal to the threshold is healthy, which a full pool of 256 against a threshold of
    // 256 relies on.
    if (*value < threshold_) {
      return core::Errorf("entropy value {} is below the threshold {}", *value, threshold_);
    }
    return core::Error();
  }

 private:
  const std::string path_;
  const int64_t threshold_;
};

}  // namespace

core::Result<std::unique_ptr<Check>> New(const Settings& settings, const std::string& pool_size_path) {
  auto path = settings.find("path");
  if (path == settings.end()) return core::Error("path must be set");
  struct stat st {};
  // Tells only that the path exists; its content is first looked at in Do.
  if (::stat(path->second.c_str(), &st) != 0) {
    return core::Errorf("cannot read {}. {}", path->second,
                        core::Error::FromErrno("stat " + path->second, errno));
  }
  int64_t threshold = 800;
  if (auto t = settings.find("threshold"); t != settings.end()) {
    core::Result<int64_t> parsed = core::ParseInt(t->second);
    if (!parsed.ok()) return core::Errorf("failed to parse {} as int - {}", t->second, parsed.error());
    threshold = *parsed;
  }
  // An unreadable pool size is an empty optional, which equals no number, so the threshold then
  // stays as set. With a pool of 256, the default 800 becomes 256 and a set 100 stays 100.
  if (ReadNumber(pool_size_path) == kFullPoolBits && threshold > kFullPoolBits) {
    core::log::Debug().Printf("the entropy pool holds {} bits and is kept full: threshold {} counts as {}",
                              kFullPoolBits, threshold, kFullPoolBits);
    threshold = kFullPoolBits;
  }
  return std::unique_ptr<Check>(std::make_unique<Entropy>(path->second, threshold));
}

}  // namespace fernwick::diagnostics::entropy
