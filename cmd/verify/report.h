// verifyReport: one run of the `verify` command. Every check is one of its operations; each only looks at
// this host (and sends the requests its check needs), appends its lines to the report and logs. Nothing
// stops the run: a failing check writes an "x" line and the next check runs.
//
//   verifyReport report(config, {.userAgent = agent, .version = kVersion, .buildDate = kBuildDate});
//   report.run();             // prints the report, and "Errors: N" when lines failed, on standard output
//
// Report lines: " " opens a section, then "  <title>:"; results read "  <mark> <check>: <state>" with the
// marks "+" (OK), "x" (FAILED) and "-" (IGNORED, N/A, or a section skipped for this host); details below a
// result are indented by four blanks. Every line that contains ": FAILED" counts as one failure.
//
// URLs appear in the report and in log lines without their user information.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/verify/files.h"
#include "configuration/configuration.h"
#include "core/regexp.h"
#include "pipeline/input/prometheus/local_addresses.h"

namespace fernwick::cmd::verify {

struct Settings {
  std::string userAgent;  // of the requests to Prometheus endpoints and the API server
  std::string version;
  std::string buildDate;
  // This host's addresses, for Prometheus endpoints written without a host.
  pipeline::input::prometheus::AddressLister addresses = pipeline::input::prometheus::GetAllIpAddresses;
};

class verifyReport {
 public:
  verifyReport(const configuration::Configuration& conf, Settings settings);

  // Writes the header, runs every section in order and prints output() on standard output.
  void run();
  // The report as written so far.
  const std::string& text() const { return buf_; }
  // The lines of the report that count as failures.
  int failures() const;
  // What run prints: the report, an empty line, and "Errors: N" after one more empty line when lines failed.
  std::string output() const;

  void verifyGeneral();

  // Splunk output: `name` is empty for [output.splunk], else the name of an [output.splunk::<name>] section.
  void verifySplunk(const std::string& name, const configuration::Configuration_OutputSplunk& section);
  void verifySplunkURLWithOptions(const std::string& url, const configuration::Configuration_OutputSplunk& section);
  void verifySplunkURLWithPost(const std::string& url, const std::string& index,
                               const configuration::Configuration_OutputSplunk& section);

  // Kubernetes: the node's container runtime in lower case ("docker://20.10.24"), empty when the section is
  // not written or the API check failed.
  std::string verifyKubernetesConfiguration();
  std::string verifyKubernetesAPI();
  void verifyKubernetesPodCgroups();
  void verifyKubernetesContainerCgroups();
  void verifyKubernetesVolumeRootDir();

  // Docker and CRI-O, given the Kubernetes section's runtime text.
  void verifyDockerConfiguration(const std::string& runtime);
  void verifyDockerClient();
  void verifyDockerPath();
  void verifyDockerCgroup(const std::string& runtime);
  void verifyDockerContainerFiles();
  void verifyCRIOConfiguration(const std::string& runtime);
  void verifyCRIOClient();
  void verifyCRIOContainerLogs();

  // Host inputs.
  void verifyInputFiles();
  void verifyInputSystem();
  void verifyNetworkPathProc();
  void verifyNetworkSocketTablePathProc();
  void verifyInputProc();
  void verifyInputMount();
  void verifyPrometheusURL();
  void verifyJournald();

 private:
  // Line writers of the report format.
  void section(std::string_view title);
  void result(char mark, std::string_view check, std::string_view state);
  void ok(std::string_view check) { result('+', check, "OK"); }
  void failed(std::string_view check) { result('x', check, "FAILED"); }
  void detail(std::string_view text);

  // The folder and sample-file check shared by the cgroup and proc paths of the statistics inputs.
  void verifyPath(std::string_view check, const std::string& folder, std::string_view sample,
                  std::string_view kind);
  // The cgroup checks of the Kubernetes section.
  void verifyKubernetesCgroups(std::string_view check, std::string_view unit,
                               const std::optional<core::Regexp>& filter, bool logMatches);
  // The section of a container runtime that the node does not use.
  void otherRuntime();
  // A folder of container folders (Docker's root "containers" folder, or the container-log folder):
  // `shown` names it in texts, `under` in the text that says no container had a json-file log.
  void verifyContainerFolders(std::string_view check, const std::string& folder, const std::string& shown,
                              const std::string& under, std::string_view verified);
  // The container folders among `entries` of `folder` that hold a json-file log ("<id>/<id>-json.log").
  int countDockerContainerFolders(const std::string& folder, const std::vector<DirEntry>& entries);

  const configuration::Configuration& conf_;
  const configuration::Configuration_General& general_;
  Settings settings_;
  std::string buf_;
};

}  // namespace fernwick::cmd::verify
