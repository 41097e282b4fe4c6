/*
 * Builds one diagnostics archive per call of collectDiag, which picks a free name, has writeDiag
 * fill the file and then renames it to its final ".tar.gz" name. The collectors run one after
 * another on the same TarWriter, and their order is the order of the entries. Each gathers its
 * whole body in memory first, because the tar header in front of a body states its size. A
 * collector that fails logs a warning and adds nothing, so the others still get their turn. The
 * bare name marks an archive in progress, which is why the choice of a name looks at both forms.
 */
#include "cmd/diag/archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmd/diag/conf_json.h"
#include "cmd/diag/tar_writer.h"
#include "configuration/load.h"
#include "core/duration.h"
#include "core/log/log.h"
#include "core/metrics/publisher.h"
#include "core/timelayout.h"
#include "environment/pprof.h"
#include "pipeline/pipeline.h"

namespace fernwick::cmd::diag {
namespace {

// How many seconds past the current one a request looks for a free name.
constexpr int kNameAttempts = 60;

// A header that fails costs only this entry. Once the header is out it has announced body.size()
// bytes, so a body that fails after it is logged at the fatal level instead of as a warning.
void WriteEntry(TarWriter& tar, std::string_view name, std::string_view body) {
  if (core::Error err = tar.WriteHeader(name, body.size()); !err.ok()) {
    core::log::Warn().Printf("failed to write header. {}", err);
    return;
  }
  if (core::Error err = tar.WriteBody(body); !err.ok()) core::log::Fatal().Printf("failed to write body. {}", err);
}

// options.profile sets how long the process is sampled, 45 seconds unless the options say
// otherwise.
void writeProfile(TarWriter& tar, const ArchiveOptions& options) {
  core::Result<std::string> profile = environment::TakeCpuProfile(options.profile);
  if (!profile.ok()) {
    core::log::Warn().Printf("failed to collect profile.pprof. {}", profile.error());
    return;
  }
  WriteEntry(tar, "profile.pprof", *profile);
}

// Adds no entry; it is called in its place in the order so that the log says why trace.pprof is
// absent.
void writeTrace(TarWriter&) { core::log::Warn().Printf("failed to collect trace.pprof. {}", environment::kNoTraces); }

// The further profiles of the run time, in ascending order of their names.
void writeProfiles(TarWriter& tar) {
  // The two collections are independent: a build without a heap sample still gets its thread
  // table.
  core::Result<std::string> heap = environment::TakeHeapSample();
  if (heap.ok()) {
    WriteEntry(tar, "heap.pprof", *heap);
  } else {
    core::log::Warn().Printf("failed to collect {}.pprof. {}", "heap", heap.error());
  }
  core::Result<std::string> threads = environment::ThreadTable();
  if (threads.ok()) {
    WriteEntry(tar, "threads.txt", *threads);
  } else {
    core::log::Warn().Printf("failed to collect threads.txt. {}", threads.error());
  }
}

void writeMetrics(TarWriter& tar) {
  std::string report;
  core::Error err = core::metrics::GetPublisher().Write(
      [&report](std::string_view bytes) {
        // The publisher may hand over the report in pieces; they are joined here because
        // WriteEntry needs the full length.
        report.append(bytes);
        return core::Error();
      },
      true);
  if (!err.ok()) {
    core::log::Warn().Printf("failed to collect metrics.json. {}", err);
    return;
  }
  WriteEntry(tar, "metrics.json", report);
}

// The number of a "<key>: <n>" line of /proc/self/status; 0 when missing.
int64_t StatusNumber(const std::string& status, std::string_view key) {
  // The leading newline ties the key to the start of a line, so a longer key ending in the same
  // letters does not match. It also means that the very first line of the text is not found.
  const size_t at = status.find("\n" + std::string(key) + ":");
  if (at == std::string::npos) return 0;
  // The 2 skips the newline and the colon. For "VmRSS:", a tab and "2048 kB", strtoll passes over
  // the blanks, reads 2048 and stops before the unit.
  return std::strtoll(status.c_str() + at + key.size() + 2, nullptr, 10);
}

std::string CompilerVersion() {
#if defined(__clang__)
  // Clang also defines __VERSION__, so it has to be told apart by its own macro first.
  return std::string("clang ") + __clang_version__;
#else
  return std::string("g++ ") + __VERSION__;
#endif
}

// The lines have a fixed order, and those about the instance are left out while there is none.
void writeInfo(TarWriter& tar, const ArchiveOptions& options) {
  std::ifstream in("/proc/self/status");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string status = ss.str();

  std::string info;
  info += fmt::format("NumCPU = {}\n", configuration::AvailableProcessors());
  // The address space the process has obtained from the system, and what of it is resident.
  info += fmt::format("mem.Sys = {}\n", StatusNumber(status, "VmSize") * 1024);
  // No collector ever stops this process.
  info += "mem.PauseTotalNs = 0\n";
  info += fmt::format("Threads = {}\n", StatusNumber(status, "Threads"));
  info += fmt::format("mem.RSS = {}\n", StatusNumber(status, "VmRSS") * 1024);
  info += fmt::format("Version = {}\n", CompilerVersion());
  info += fmt::format("PipelineThreads = {}\n", pipeline::PipelineThreads());
  std::shared_ptr<environment::Instance> instance = options.instance ? options.instance() : nullptr;
  if (instance) {
    // The identity is filled in before the info tags, under their lock: it is read only once they exist.
    const pipeline::EventFields::Map tags = instance->InfoTagsSnapshot();
    // Empty tags mean the identity may still be being filled in, so the ID is printed empty and
    // the creation time as the zero time rather than read too early.
    const bool identified = !tags.empty();
    info += fmt::format("InstanceID = {}\n", identified ? instance->InstanceID : "");
    info += fmt::format("CreatedAt = {}\n",
                        core::FormatTime(identified ? instance->CreatedAt : core::Time(),
                                         "2006-01-02 15:04:05.999999999 -0700 MST", core::Zone::Local()));
    const auto& general = instance->Configuration.General;
    // Without a general section this prints false.
    info += fmt::format("Addon = {}\n", general && general->Addon);
    for (const auto& [name, value] : tags) info += fmt::format("info.{} = {}\n", name, value.String());
  }
  WriteEntry(tar, "info.txt", info);
}

// Loads the configuration anew instead of using the running one, so edits made since start-up show
// in conf.json.
void writeConf(TarWriter& tar, const ArchiveOptions& options) {
  core::Result<configuration::Configuration> conf =
      configuration::GetConfiguration(options.conf, options.env_override, options.environment, true);
  if (!conf.ok()) {
    core::log::Warn().Printf("failed to read conf. {}", conf.error());
    return;
  }
  WriteEntry(tar, "conf.json", EncodeMaskedConfiguration(*conf));
}

// Only ENOENT counts as free; another error, such as a denied lookup, counts as taken. lstat does
// not follow links, so a dangling symbolic link occupies its name as well.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The archive's path without ".tar.gz": the current second, or the first later one whose names are free.
std::string ChooseName(const ArchiveOptions& options) {
  // Trailing slashes go and "/" becomes empty, so the format below gives "/diag-5" and not
  // "//diag-5".
  std::string root = options.root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          core::SystemClock().Now().time_since_epoch()).count();
  std::string path;
  for (int i = 0; i < kNameAttempts; i++) {
    // With now = 1700000000 and diag-1700000000 still being written, the second round settles on
    // diag-1700000001.
    path = fmt::format("{}/diag-{}", root, now + i);
    if (!Exists(path) && !Exists(path + ".tar.gz")) break;
  }
  return path;
}

// Gives the archive its final name, never over a file of that name.
core::Error Publish(const std::string& path) {
  const std::string target = path + ".tar.gz";
  // The kernel checks and renames in one step, so a file that appeared after ChooseName looked is
  // not overwritten; the call fails with EEXIST instead.
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return core::Error();
  // These two errors mean that the file system or the kernel lacks the flag, and only they lead on
  // to the hard link.
  if (errno != EINVAL && errno != ENOSYS) return core::Error::FromErrno("rename " + path, errno);
  // A file system without the no-replace rename: a hard link fails just the same on an existing name.
  if (::link(path.c_str(), target.c_str()) != 0) return core::Error::FromErrno("rename " + path, errno);
  ::unlink(path.c_str());
  return core::Error();
}

}  // namespace

// Sets only the root and the profile time; the configuration source and the instance are left for
// the caller to fill in.
ArchiveOptions ArchiveOptionsFromEnvironment() {
  ArchiveOptions options;
  if (const char* root = std::getenv("FERNWICK_DIAG_ROOT"); root != nullptr && *root != '\0') options.root = root;
  if (const char* profile = std::getenv("FERNWICK_DIAG_PROFILE"); profile != nullptr && *profile != '\0') {
    core::Result<core::Duration> d = core::ParseDuration(profile);
    // A text that does not parse, zero or a negative duration leaves the default in place.
    if (d.ok() && d->count() > 0) options.profile = *d;
  }
  return options;
}

void writeDiag(const std::string& path, const ArchiveOptions& options) {
  // O_EXCL makes the open fail on an existing file or link, which is then left untouched.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    core::log::Error().Printf("failed to create diag file {}. {}", path, core::Error::FromErrno("open", errno));
    return;
  }
  {
    // The inner block ends the writer's life before the descriptor is closed below.
    TarWriter tar(fd);
    writeProfile(tar, options);
    writeTrace(tar);
    writeProfiles(tar);
    writeMetrics(tar);
    writeInfo(tar, options);
    writeConf(tar, options);
    if (core::Error err = tar.Close(); !err.ok()) {
      core::log::Error().Printf("failed to close tar writer for diag file {}. {}", path, err);
    }
  }
  if (::close(fd) != 0) {
    core::log::Error().Printf("failed to close diag file {}. {}", path, core::Error::FromErrno("close", errno));
  }
}

void collectDiag(const ArchiveOptions& options) {
  const std::string path = ChooseName(options);
  core::log::Info().Printf("creating diag file {}.tar.gz", path);
  writeDiag(path, options);
  core::log::Info().Printf("created diag file {}.tar.gz", path);
  // The "created" message above comes before this rename, so a reader of the log may have to wait
  // a moment for the final name.
  if (core::Error err = Publish(path); !err.ok()) core::log::Warn().Printf("failed to rename diag file. {}", err);
}

}  // namespace fernwick::cmd::diag
