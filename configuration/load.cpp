/*
 * Turns a path, a prefix of override variables and an environment type into one validated
 * Configuration. GetConfiguration drives the work: it finds the files, sorts them by base name,
 * lets ReadConfFile merge each into a single Content, lays the variables on top and unmarshals the
 * result once. Gaps in [general] are filled before validation, and the named Splunk outputs
 * inherit after it. The first failing step ends the load and its error goes back to the caller.
 * The functions share no state beyond the arguments they pass on.
 */
#include "configuration/load.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "core/ini/unmarshal.h"
#include "core/log/log.h"

namespace fernwick::configuration {
namespace {

// Loader lines go straight to standard error so that they show at every log level.
template <typename... Args>
void Stderr(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, format, std::forward<Args>(args)...);
  std::fflush(stderr);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text from the last "." of a name on, or "".
std::string_view Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

struct Entry {
  std::string name;
  bool directory = false;
};

// The entries of a directory in ascending order of name; a symbolic link is not a directory here.
core::Result<std::vector<Entry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::Error::FromErrno("open " + dir, errno);
  std::vector<Entry> entries;
  // readdir returns null both at the end and on failure, so errno has to be zero beforehand to
  // tell the two apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool directory = e->d_type == DT_DIR;
    // Some file systems do not report the type. lstat does not follow links, so a link to a
    // directory stays a file on this route too.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      directory = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), directory});
    // lstat may have left an error behind, which would look like a failed readdir at the end of
    // the loop.
    errno = 0;
  }
  // Saved first because closedir may change errno.
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return core::Error::FromErrno("readdirent " + dir, read_errno);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// Walks depth first and appends to `files`. A directory that cannot be listed, at any depth, fails
// the whole walk.
core::Error WalkDir(const std::string& dir, std::vector<std::string>& files) {
  core::Result<std::vector<Entry>> entries = ListDir(dir);
  if (!entries.ok()) {
    Stderr("Failed to list dir {}\n", dir);
    return entries.error();
  }
  for (const Entry& e : *entries) {
    const std::string path = dir + "/" + e.name;
    // Tested before the directory case, so a hidden directory is not entered either.
    if (e.name.starts_with(".")) {
      core::log::Debug().Printf("ignoring hidden path {}", path);
    } else if (e.directory) {
      FW_RETURN_IF_ERROR(WalkDir(path, files));
    } else if (Extension(e.name) == ".conf") {
      core::log::Debug().Printf("accepting from file {}", path);
      files.push_back(path);
    } else {
      core::log::Debug().Printf("ignoring file {}", path);
    }
  }
  return core::Error();
}

// The paths in reading order: ascending base names, paths sharing one in the order found.
std::vector<std::string> InReadingOrder(const std::vector<std::string>& found) {
  // The keys are views into `found`, which outlives the map. For example a/10.conf, b/05.conf,
  // b/10.conf comes out as b/05.conf, a/10.conf, b/10.conf.
  std::map<std::string_view, std::vector<std::string>> groups;
  for (const std::string& path : found) groups[BaseName(path)].push_back(path);
  std::vector<std::string> ordered;
  for (auto& [base, paths] : groups) ordered.insert(ordered.end(), paths.begin(), paths.end());
  return ordered;
}

std::string DefaultFieldsPrefix(std::string_view environment) {
  for (std::string_view type : {"linux", "docker", "openshift", "kubernetes", "wincontainers"}) {
    if (environment == type) return std::string(type) + "_";
  }
  return "";
}

}  // namespace

core::Result<std::vector<std::string>> FindConfigurationFiles(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a directory given as `path` is walked, unlike a link met
  // inside the tree.
  if (::stat(path.c_str(), &st) != 0) {
    // Saved before the print, which may change errno.
    const int err = errno;
    Stderr("Failed to read stat for {}\n", path);
    return core::Error::FromErrno("stat " + path, err);
  }
  if (!S_ISDIR(st.st_mode)) return std::vector<std::string>{path};
  core::log::Debug().Printf("{} is a directory", path);
  std::vector<std::string> files;
  FW_RETURN_IF_ERROR(WalkDir(path, files));
  return files;
}

core::Error ReadConfFile(core::ini::Content& content, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    Stderr("Failed to open configuration file {}\n", path);
    return core::Error::FromErrno("open " + path, err);
  }
  core::Result<core::ini::Content> parsed = core::ini::ParseFd(fd);
  if (parsed.ok()) {
    // Merged only when the parse succeeded, so a file that fails leaves `content` as it was.
    content.Override(*parsed);
  } else {
    Stderr("Failed to parse configuration file {}\n", path);
  }
  // A failed close is reported but does not change the result, which depends on the parse alone.
  if (::close(fd) != 0) {
    Stderr("Failed to close configuration file {}. {}\n", path,
           core::Error::FromErrno("close " + path, errno));
  }
  return parsed.error();
}

int64_t GetClkTck() {
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks == -1) {
    core::log::Debug().Printf("failed to get _SC_CLK_TCK, using 100");
    return 100;
  }
  core::log::Debug().Printf("_SC_CLK_TCK = {}", ticks);
  return ticks;
}

core::Result<Configuration> GetConfiguration(std::string_view conf, std::string_view env_override,
                                             std::string_view environment, bool verbose) {
  core::ini::Content content;
  Configuration config;

  if (!conf.empty()) {
    FW_ASSIGN_OR_RETURN(const std::vector<std::string> found, FindConfigurationFiles(std::string(conf)));
    for (const std::string& path : InReadingOrder(found)) {
      if (verbose) core::log::Info().Printf("reading configuration from {}", path);
      core::Error err = ReadConfFile(content, path);
      if (!err.ok()) {
        Stderr("Failed to parse configuration file {}\n", path);
        return err;
      }
    }
  }
  if (!env_override.empty()) core::ini::OverrideEnv(env_override, content);

  if (core::Error err = core::ini::UnmarshalContent(content, &config); !err.ok()) {
    Stderr("Failed to parse configuration file {}\n", conf);
    return err;
  }
  if (!config.General) return core::Errorf(core::ErrorKind::kInvalid, "no configuration, general is nil");

  Configuration_General& general = *config.General;
  // Must come before the prefix is derived: docker in the file and kubernetes as the argument give
  // "kubernetes_".
  if (!environment.empty()) general.Environment = environment;
  if (general.FieldsPrefix.empty()) general.FieldsPrefix = DefaultFieldsPrefix(general.Environment);
  if (general.ClkTck == 0) general.ClkTck = GetClkTck();

  if (core::Error err = config.Validate(verbose); !err.ok()) {
    Stderr("Configuration validation failed\n");
    return err;
  }
  // Runs after validation, so sections inherit values it has already adjusted, such as a clamped
  // thread count.
  for (auto& [name, section] : config.OutputSplunks) section.InheritFrom(*config.OutputSplunk);
  return config;
}

}  // namespace fernwick::configuration
