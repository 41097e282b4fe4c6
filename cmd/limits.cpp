/*
 * Lifts the soft limit of open descriptors to the hard one; on failure it logs a warning and
 * returns.
 */
#include "cmd/limits.h"

#include <sys/resource.h>

#include <cerrno>

#include "core/error.h"
#include "core/log/log.h"

namespace fernwick::cmd {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    core::log::Warn().Printf("failed to read the open file limit. {}",
                             core::Error::FromErrno("getrlimit", errno));
    return;
  }
  // Nothing to raise when both are equal: 1024 of 4096 goes on, 4096 of 4096 returns.
  if (limit.rlim_cur >= limit.rlim_max) return;
  // Kept for the messages, as the next line overwrites it.
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    core::log::Warn().Printf("failed to raise the open file limit from {} to {}. {}", before, limit.rlim_max,
                             core::Error::FromErrno("setrlimit", errno));
    return;
  }
  core::log::Debug().Printf("open file limit raised from {} to {}", before, limit.rlim_max);
}

}  // namespace fernwick::cmd
