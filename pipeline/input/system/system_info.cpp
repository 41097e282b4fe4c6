/*
 * Reads host-wide numbers from the proc file system. The constructor fixes the paths and reads the
 * kernel's release and type once, while each sample call reads its file afresh into local buffers
 * and leaves the object unchanged, so that callers can share one instance. The CPU sample is built
 * in file order: totals from the first line, then the CPU count, up to the boot time. The memory
 * sample picks its values by key, wherever they stand in the file.
 */
#include "pipeline/input/system/system_info.h"

#include <vector>

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "core/strings.h"
#include "pipeline/input/system/files.h"

namespace fernwick::pipeline::input::system {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the line is a per-CPU line: "cpu", digits, then a blank.
bool IsPerCPULine(std::string_view line) {
  if (line.substr(0, 3) != "cpu") return false;
  size_t i = 3;
  while (i < line.size() && IsDigit(line[i])) i++;
  // No digits means the aggregate "cpu" line or a word such as "cpufreq"; digits that run to the
  // end of the line have no blank after them. In "cpu12 3" the scan stops at index 5, on the
  // blank.
  if (i == 3 || i == line.size()) return false;
  const char c = line[i];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string ReadTrimmed(const std::string& path) {
  std::string content;
  if (core::Error err = ReadFile(path, content); !err.ok()) {
    core::log::Warn().Printf("failed to read {}. {}", path, err);
    return {};
  }
  return std::string(core::TrimSpace(content));
}

class systemInfo final : public Info {
 public:
  systemInfo(std::string pathProc, core::Clock& clock)
      : pathProc_(std::move(pathProc)),
        stat_(core::filepath::Join(pathProc_, "stat")),
        meminfo_(core::filepath::Join(pathProc_, "meminfo")),
        clock_(clock) {
    osInformation_.Release = ReadTrimmed(core::filepath::Join(pathProc_, "sys/kernel/osrelease"));
    osInformation_.Type = ReadTrimmed(core::filepath::Join(pathProc_, "sys/kernel/ostype"));
  }

  CPUSample GetCPUSample() const override;
  MemorySample GetMemorySample() const override;
  const OSInformation& GetOSInformation() const override { return osInformation_; }

 private:
  // Has to stay declared before stat_ and meminfo_: members are initialized in declaration order,
  // and both paths are joined from this one after the parameter was moved into it.
  const std::string pathProc_;
  const std::string stat_;
  const std::string meminfo_;
  core::Clock& clock_;
  OSInformation osInformation_;
};

CPUSample systemInfo::GetCPUSample() const {
  CPUSample sample;
  std::string content;
  if (core::Error err = ReadFile(stat_, content); !err.ok()) {
    core::log::Warn().Printf("failed to read {}. {}", stat_, err);
    return sample;
  }
  const size_t first_end = content.find('\n');
  // A first line without its line break may be cut short, so its numbers are not used.
  if (first_end == std::string::npos) {
    core::log::Warn().Printf("failed to read first line from {}. {}", stat_, "EOF");
    return sample;
  }
  std::vector<std::string_view> fields;
  SplitFields(std::string_view(content).substr(0, first_end + 1), fields);
  // Starts at 1 to skip the "cpu" label: "cpu  10 20 30" gives 60.
  for (size_t i = 1; i < fields.size(); i++) {
    int64_t value = 0;
    if (core::Error err = ParseInt64(fields[i], value); !err.ok()) {
      core::log::Warn().Printf("failed to parse first line from {}. {}", stat_, err);
      // Returns what was added so far, with CPU count and uptime still 0: "cpu 1 x 3" gives a
      // total of 1.
      return sample;
    }
    sample.CpuTotal = AddSaturating(sample.CpuTotal, value);
  }
  const std::string_view rest = std::string_view(content).substr(first_end + 1);
  bool done = false;
  ForEachLine(rest, [&](std::string_view line) {
    // Returning from the callback does not end the iteration, so this flag makes it ignore every
    // line after the boot time, per-CPU lines included.
    if (done) return;
    if (IsPerCPULine(line)) {
      sample.CpuCount++;
      return;
    }
    if (line.substr(0, 6) != "btime ") return;
    // Set before the parse, so an unparsable boot time ends the search too and leaves the uptime
    // 0.
    done = true;
    int64_t boot = 0;
    if (core::Error err = ParseInt64(core::TrimSpace(line.substr(6)), boot); !err.ok()) {
      core::log::Warn().Printf("failed to parse btime {}. {}", stat_, err);
      return;
    }
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    sample.UpTimeSeconds = SubtractSaturating(now, boot);
  });
  return sample;
}

MemorySample systemInfo::GetMemorySample() const {
  MemorySample sample;
  std::string content;
  if (core::Error err = ReadFile(meminfo_, content); !err.ok()) {
    core::log::Warn().Printf("failed to read {}. {}", meminfo_, err);
    return sample;
  }
  std::vector<std::string_view> fields;
  std::string key;
  ForEachLine(content, [&](std::string_view line) {
    SplitFields(line, fields);
    // A key and a number, with or without a unit. This also drops blank lines, so fields[0] exists
    // below.
    if (fields.size() < 2 || fields.size() > 3) {
      core::log::Debug().Printf("Unexpected line {} from {}", line, meminfo_);
      return;
    }
    if (fields[0].back() != ':') {
      core::log::Trace().Printf("Skipping {}", fields[0]);
      return;
    }
    // "MemTotal:" becomes "memtotal", the form the comparisons below use.
    key = core::AsciiLower(fields[0].substr(0, fields[0].size() - 1));
    int64_t* target = key == "memtotal"       ? &sample.MemTotal
                      : key == "memfree"      ? &sample.MemFree
                      : key == "memavailable" ? &sample.MemAvailable
                      : key == "swaptotal"    ? &sample.SwapTotal
                      : key == "swapfree"     ? &sample.SwapFree
                                              : nullptr;
    // Keys that are not wanted leave before their number is parsed, so they cannot cause a
    // warning.
    if (target == nullptr) return;
    int64_t value = 0;
    // The value the parse left is stored without looking at the unit: 0 for a word, the limit of
    // the range for a number that is too large.
    if (core::Error err = ParseInt64(fields[1], value); !err.ok()) {
      core::log::Warn().Printf("failed to parse memory value, line {}, file {}. {}", FieldsText(fields),
                               meminfo_, err);
      *target = value;
      return;
    }
    if (fields.size() == 3) {
      // "2 kB" is stored as 2048, while a line without a unit keeps its number as it is.
      if (fields[2] == "kB") {
        // Held at the ends of the range like any count too large for 64 bits.
        int64_t scaled = 0;
        value = __builtin_mul_overflow(value, int64_t{1024}, &scaled) ? (value < 0 ? INT64_MIN : INT64_MAX)
                                                                      : scaled;
      } else {
        // Only warns: the number is kept unscaled, so "12 MB" is stored as 12.
        core::log::Warn().Printf("unexpected {} in memory file, line {}", fields[2], FieldsText(fields));
      }
    }
    *target = value;
  });
  return sample;
}

}  // namespace

core::Result<std::shared_ptr<Info>> NewSystemInfo(std::string pathProc, core::Clock& clock) {
  // The result holds a value in every case, since the constructor logs unreadable files instead of
  // reporting them.
  return std::shared_ptr<Info>(std::make_shared<systemInfo>(std::move(pathProc), clock));
}

}  // namespace fernwick::pipeline::input::system
