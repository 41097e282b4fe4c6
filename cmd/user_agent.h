// The User-Agent of the daemon's own requests.
#pragma once

#include <string>

namespace fernwick::cmd {

// "fernwick-http-client/<version>.<build date>".
std::string UserAgent();

}  // namespace fernwick::cmd
