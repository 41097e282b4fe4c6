/*
 * Collects the lines of all checks in one text buffer and prints it at the end. run() calls the
 * checks in a fixed order, and they append through section, result and detail. No separate failure
 * counter is kept: failures() searches the finished text, so the wording of a failed result and
 * the marker searched for have to stay in step.
 */
#include "cmd/verify/report.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace fernwick::cmd::verify {
namespace {

constexpr std::string_view kFailed = ": FAILED";

// Standard output takes the report in one piece after the log lines of the checks, which the logger writes
// to the same descriptor. A failure to write is nothing the command can report anywhere.
void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text, so the loop drops what was written and continues. An
    // interrupted call is repeated.
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Keeps references to the configuration, which must outlive the report, and requires its general
// section to be set.
verifyReport::verifyReport(const configuration::Configuration& conf, Settings settings)
    : conf_(conf), general_(*conf.General), settings_(std::move(settings)) {}

void verifyReport::run() {
  buf_ += fmt::format("\nVersion = {}\nBuild date = {}\nEnvironment = {}\n\n", settings_.version,
                      settings_.buildDate, general_.Environment);
  verifyGeneral();
  if (conf_.OutputSplunk) verifySplunk("", *conf_.OutputSplunk);
  for (const auto& [name, section] : conf_.OutputSplunks) verifySplunk(name, section);
  // Must precede the Docker and CRI-O checks, which need the runtime it returns.
  const std::string runtime = verifyKubernetesConfiguration();
  verifyDockerConfiguration(runtime);
  verifyCRIOConfiguration(runtime);
  verifyInputFiles();
  verifyInputSystem();
  verifyNetworkPathProc();
  verifyNetworkSocketTablePathProc();
  verifyInputProc();
  verifyInputMount();
  verifyPrometheusURL();
  verifyJournald();
  WriteStdout(output());
}

int verifyReport::failures() const {
  int count = 0;
  std::string_view rest = buf_;
  while (!rest.empty()) {
    // On a last line without a line break `end` is npos, and substr then takes all that is left.
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.find(kFailed) != std::string_view::npos) count++;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return count;
}

std::string verifyReport::output() const {
  std::string out = buf_ + "\n";
  if (const int count = failures(); count > 0) out += fmt::format("\nErrors: {}\n", count);
  return out;
}

void verifyReport::section(std::string_view title) { buf_ += fmt::format(" \n  {}:\n", title); }

void verifyReport::result(char mark, std::string_view check, std::string_view state) {
  buf_ += fmt::format("  {} {}: {}\n", mark, check, state);
}

void verifyReport::detail(std::string_view text) {
  buf_ += "    ";
  buf_ += text;
  buf_ += '\n';
}

void verifyReport::otherRuntime() {
  result('-', "ignored", "OK");
  detail("kubernetes uses other container runtime");
}

void verifyReport::verifyGeneral() {
  // A configuration that loads always has its general section.
  section("General");
  ok("conf");
}

}  // namespace fernwick::cmd::verify
