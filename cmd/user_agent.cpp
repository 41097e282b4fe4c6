/*
 * Joins version and build date with a dot behind a fixed name.
 */
#include "cmd/user_agent.h"

#include <fmt/format.h>

#include "cmd/version.h"

namespace fernwick::cmd {

std::string UserAgent() { return fmt::format("fernwick-http-client/{}.{}", kVersion, kBuildDate); }

}  // namespace fernwick::cmd
