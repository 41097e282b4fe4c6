/*
 * Turns one statfs call on a path into byte and inode counts, or into an error built from errno.
 */
#include "core/mount/mount.h"

#include <sys/statfs.h>

#include <cerrno>

namespace fernwick::core::mount {

Result<Stats> GetStats(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return Error::FromErrno("statfs " + path, errno);
  // Block counts are multiplied as 64-bit values: 1000 blocks with a fragment size of 4096 give
  // 4096000 bytes.
  const uint64_t fragment = static_cast<uint64_t>(fs.f_frsize);
  Stats s;
  s.Total = static_cast<uint64_t>(fs.f_blocks) * fragment;
  s.Free = static_cast<uint64_t>(fs.f_bfree) * fragment;
  s.Avail = static_cast<uint64_t>(fs.f_bavail) * fragment;
  s.INodes = static_cast<uint64_t>(fs.f_files);
  s.INodesFree = static_cast<uint64_t>(fs.f_ffree);
  return s;
}

}  // namespace fernwick::core::mount
