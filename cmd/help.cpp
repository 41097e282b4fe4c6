/*
 * Keeps the command-line usage text in one constant and writes it to standard output, so the text
 * can also be read without printing it.
 */
#include "cmd/help.h"

#include <cstdio>

namespace fernwick::cmd {

// The adjacent literals join into one string with static storage, so the returned view stays valid
// for the whole run and nobody frees it.
std::string_view HelpText() {
  return "commands:\n"
         " monitor - start monitoring process\n"
         "   - conf - path to configuration\n"
         "   - env-override - prefix for env variables to override conf\n"
         "   - environment - kubernetes, openshift, docker or wincontainers\n"
         "   - log-level - trace, debug, info, warn or error\n"
         " diag - collect diag information\n"
         "   - stream - stream content to stdout\n"
         " verify - verify configuration\n"
         " version - show version\n"
         " describe - describe annotations for a specific pod or container\n"
         "   - environment - kubernetes, openshift, docker or wincontainers\n"
         "   - namespace - name of the namespace\n"
         "   - pod - name of the pod\n"
         "   - container - name of the container\n"
         "   - log-level - trace, debug, info, warn or error\n";
}

void help() {
  const std::string_view text = HelpText();
  // Written by length, since a string_view does not promise a terminating zero.
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Pushes the text out of stdio's buffer now, so it does not depend on a normal exit.
  std::fflush(stdout);
}

}  // namespace fernwick::cmd
