#include "cmd/run.h"

#include <cstdio>
#include <string_view>

#include "cmd/version.h"

namespace fernwick::cmd {

int Run(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::fprintf(stderr, "%s\n", kVersion);
    return 0;
  }
  std::fprintf(stderr, "usage: fernwick version\n");
  return 1;
}

}  // namespace fernwick::cmd
