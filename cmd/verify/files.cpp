/*
 * Reads folders and paths for the checks. ReadDir takes its names from the file input's own
 * listing and looks up the type of each entry without following links, while IsDir follows them.
 * ShownURL prepares a URL for display.
 */
#include "cmd/verify/files.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/http/url.h"
#include "pipeline/input/file/listing.h"

namespace fernwick::cmd::verify {

core::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  pipeline::input::file::DirListing listing;
  if (core::Error err = listing.Open(path); !err.ok()) return err;
  std::vector<DirEntry> entries;
  entries.reserve(listing.entries().size());
  for (const pipeline::input::file::DirListing::Entry& entry : listing.entries()) {
    struct stat status;
    // An entry that vanished since the listing is no directory.
    const bool dir = listing.Status(entry, entry.name, status).ok() && S_ISDIR(status.st_mode);
    entries.push_back(DirEntry{entry.name, dir});
  }
  return entries;
}

core::Result<bool> IsDir(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return core::Error::FromErrno(fmt::format("stat {}", path), errno);
  return S_ISDIR(status.st_mode);
}

std::string ShownURL(const std::string& text) {
  core::Result<core::http::URL> url = core::http::URL::Parse(text);
  // Text that parses and holds no user goes out unchanged. Text that does not parse takes the
  // other way too, as it may still hold a password.
  if (url.ok() && !url->User) return text;
  return core::http::LoggableURL(text);
}

}  // namespace fernwick::cmd::verify
