// Validation and the compatibility rewrites of a freshly loaded configuration, in the order they run.
#include "configuration/configuration.h"
#include "core/duration.h"
#include "core/log/log.h"
#include "core/strings.h"

namespace fernwick::configuration {
namespace {

using core::Errorf;
using core::ErrorKind;

// Stands in for a FileInputMaxIOWait of zero, see ApplyGeneralDefaults.
constexpr std::chrono::seconds kDefaultFileInputMaxIOWait{5};
// Multiplied by the processor count to cap the Splunk threads: on 4 processors the cap is 64.
constexpr int kMaxThreadsPerProcessor = 16;
const std::string kDefaultPathProc = "/proc";
const std::string kDefaultPathCgroups = "/sys/fs/cgroup";

// A value that is already set wins over the fallback, which is what lets a specific key override a
// general one throughout these rewrites.
void FillIfEmpty(std::string& value, const std::string& from) {
  if (value.empty()) value = from;
}

// The plain index, source and output fill their empty .host and .cgroup forms.
template <typename Section>
void FillHostAndCgroupForms(Section& s) {
  // The forms take only what the section itself was given. This has to happen before
  // ApplyDefaultOutputs fills the plain Output, or the default output would be copied into
  // OutputHost and OutputCgroup as if it had been configured there.
  if (!s.Index.empty()) {
    FillIfEmpty(s.IndexHost, s.Index);
    FillIfEmpty(s.IndexCgroup, s.Index);
  }
  if (!s.Source.empty()) {
    FillIfEmpty(s.SourceHost, s.Source);
    FillIfEmpty(s.SourceCgroup, s.Source);
  }
  if (!s.Output.empty()) {
    FillIfEmpty(s.OutputHost, s.Output);
    FillIfEmpty(s.OutputCgroup, s.Output);
  }
}

// Accepts a lower-case ASCII letter followed by lower-case letters, digits or underscores:
// my_field2 passes, 1abc and my-field do not. The empty name is refused before name[0] is read.
bool IsFieldName(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Stops at the first bad interval, the walking one before the polling one. Zero is refused along
// with negative values, so an enabled section has to give both intervals. Disabled sections are
// skipped and may leave them out.
core::Error ValidateFiles(const Configuration& c) {
  if (c.InputContainerFiles && !c.InputContainerFiles->Disabled) {
    if (c.InputContainerFiles->WalkingInterval <= core::Duration(0)) {
      return Errorf(ErrorKind::kInvalid, "input.files should have a positive walking interval");
    }
    if (c.InputContainerFiles->PollingInterval <= core::Duration(0)) {
      return Errorf(ErrorKind::kInvalid, "input.files should have a positive polling interval");
    }
  }
  for (const auto& [name, files] : c.InputFiles) {
    if (files.Disabled) continue;
    if (files.WalkingInterval <= core::Duration(0)) {
      return Errorf(ErrorKind::kInvalid, "input.files::{} should have a positive walking interval", name);
    }
    if (files.PollingInterval <= core::Duration(0)) {
      return Errorf(ErrorKind::kInvalid, "input.files::{} should have a positive polling interval", name);
    }
  }
  return core::Error();
}

// Splits the obsolete plain keys into their .host and .cgroup forms, in place, and then checks the
// interval. The split comes first because the check reads only the split disabled forms.
core::Error ValidateSystemStats(Configuration_InputSystem& s, const std::string& env, bool verbose) {
  // This asks whether the plain key was given, not whether it is true: disabled = false sets both
  // forms to false where they are unset, and so turns both on. A form given on its own keeps its
  // value.
  if (s.Disabled) {
    if (!s.DisabledCgroup) s.DisabledCgroup = s.Disabled;
    if (!s.DisabledHost) s.DisabledHost = s.Disabled;
    if (verbose) {
      core::log::Info().Printf(
          "input.system_stats/disabled is obsolete, use input.system_stats/disabled.host and "
          "input.system_stats/disabled.cgroup");
    }
  }
  // With environment docker, the type docker_stats becomes docker_stats_v2_host and
  // docker_stats_v2_cgroup. The plain Type keeps its old value; only the two forms change.
  if (s.Type == env + "_stats") {
    FillIfEmpty(s.TypeHost, env + "_stats_v2_host");
    FillIfEmpty(s.TypeCgroup, env + "_stats_v2_cgroup");
    if (verbose) {
      core::log::Info().Printf(
          "input.system_stats/type is obsolete, use input.system_stats/type.host (default value is "
          "{}_stats_v2_host) and input.system_stats/type.cgroup (default value is {}_stats_v2_cgroup)",
          env, env);
    }
  } else {
    // Has to look before the two fills below: once they have run, TypeHost and TypeCgroup are no
    // longer empty and the warning would not be given.
    if (verbose && !s.Type.empty() && s.TypeHost.empty() && s.TypeCgroup.empty()) {
      core::log::Warn().Printf(
          "input.system_stats/type uses custom value {}, use dedicated values for type.host and type.cgroup "
          "to separate different types of events",
          s.Type);
    }
    FillIfEmpty(s.TypeHost, s.Type);
    FillIfEmpty(s.TypeCgroup, s.Type);
  }
  FillHostAndCgroupForms(s);
  // One form that is explicitly false is enough to need an interval. A form that is unset does not
  // count as enabled, so disabled.host = true alone passes with no interval.
  const bool enabled = (s.DisabledCgroup && !*s.DisabledCgroup) || (s.DisabledHost && !*s.DisabledHost);
  if (enabled && s.StatsInterval <= core::Duration(0)) {
    return Errorf(ErrorKind::kInvalid, "input.system_stats should have a positive polling interval");
  }
  return core::Error();
}

// Unlike the system statistics, the plain Type is itself replaced, and there are no separate type
// forms to fill.
core::Error ValidateProcStats(Configuration_InputProc& p, const std::string& env, bool verbose) {
  // Only the exact old name for this environment is converted, such as docker_proc_stats under
  // docker. A custom type like my_proc stays, and a name already ending in _v2 no longer matches,
  // so repeating the conversion changes nothing.
  if (p.Type == env + "_proc_stats") {
    p.Type = env + "_proc_stats_v2";
    if (verbose) {
      core::log::Info().Printf(
          "input.proc_stats/type: for compatibility converting {}_proc_stats to {}_proc_stats_v2", env, env);
    }
  }
  FillHostAndCgroupForms(p);
  if (p.StatsInterval <= core::Duration(0)) {
    return Errorf(ErrorKind::kInvalid, "input.proc_stats should have a positive polling interval");
  }
  return core::Error();
}

// Converts the old type name the way ValidateProcStats does, but fills no host and cgroup forms.
core::Error ValidateNetStats(Configuration_InputNetwork& n, const std::string& env, bool verbose) {
  if (n.Type == env + "_net_stats") {
    n.Type = env + "_net_stats_v2";
    if (verbose) {
      core::log::Info().Printf(
          "input.net_stats/type: for compatibility converting {}_net_stats to {}_net_stats_v2", env, env);
    }
  }
  if (n.StatsInterval <= core::Duration(0)) {
    return Errorf(ErrorKind::kInvalid, "input.net_stats should have a positive polling interval");
  }
  return core::Error();
}

// The match is case-sensitive, in contrast to the log level: Splunk with a capital is refused.
core::Error ValidateDefaultOutput(const std::string& output) {
  if (output.empty()) return Errorf(ErrorKind::kInvalid, "default output is not set");
  if (output != "splunk" && output != "devnull")
    return Errorf(ErrorKind::kInvalid, "unknown output {}", output);
  return core::Error();
}

// What makes a Splunk section post the same batches over and over: waiting for acknowledgements with
// nowhere to ask for them (every batch would time out and be posted again), and a negative time limit
// (every request would end at once and be retried).
core::Error ValidateDelivery(const Configuration_OutputSplunk& s, std::string_view section) {
  // A single AckUrl that is present decides alone, even when it is empty; AckUrls is consulted
  // only when AckUrl is absent. A named section can therefore blank an inherited address with an
  // empty ackUrl and is then refused if acknowledgements are on.
  const bool no_ack_url = s.AckUrl ? s.AckUrl->empty() : s.AckUrls.empty();
  if (s.AckEnabled.value_or(false) && no_ack_url) {
    return Errorf(ErrorKind::kInvalid, "{}/ackUrl is required when ackEnabled is set", section);
  }
  // An absent limit and a limit of zero both pass; only values below zero are refused.
  if (s.Timeout && *s.Timeout < core::Duration::zero()) {
    return Errorf(ErrorKind::kInvalid, "{}/timeout cannot be negative, have {}", section,
                  core::FormatDuration(*s.Timeout));
  }
  if (s.AckTimeout && *s.AckTimeout < core::Duration::zero()) {
    return Errorf(ErrorKind::kInvalid, "{}/ackTimeout cannot be negative, have {}", section,
                  core::FormatDuration(*s.AckTimeout));
  }
  return core::Error();
}

// A named section is checked as it will be used: with what it takes from [output.splunk].
core::Error ValidateNamedSplunks(const Configuration& c) {
  // Dereferences OutputSplunk, so ValidateSplunk has to have succeeded first: it refuses a
  // configuration without that section.
  for (const auto& [name, named] : c.OutputSplunks) {
    // Works on a copy, so the inherited values serve the check and are not written into the stored
    // named section.
    Configuration_OutputSplunk effective = named;
    effective.InheritFrom(*c.OutputSplunk);
    FW_RETURN_IF_ERROR(ValidateDelivery(effective, fmt::format("[output.splunk::{}]", name)));
  }
  return core::Error();
}

// Refuses what cannot be used and then brings the thread count into range. The section is
// dereferenced only after the first check has shown that it exists.
core::Error ValidateSplunk(std::optional<Configuration_OutputSplunk>& section, bool verbose) {
  // Either form of address will do: an empty url passes as long as urls has an entry.
  if (!section || ((!section->Url || section->Url->empty()) && section->Urls.empty())) {
    return Errorf(ErrorKind::kInvalid, "[output.splunk]/url is required");
  }
  Configuration_OutputSplunk& s = *section;
  if (!s.Token || s.Token->empty()) return Errorf(ErrorKind::kInvalid, "[output.splunk]/token is required");
  // Compared in lower case, so redirectToDefault and RedirectToDefault are both accepted. The
  // stored value keeps its spelling, and the error quotes it as written.
  if (s.IncorrectIndexBehavior) {
    const std::string behavior = core::AsciiLower(*s.IncorrectIndexBehavior);
    if (behavior != "drop" && behavior != "retry" && behavior != "redirecttodefault") {
      return Errorf(
          ErrorKind::kInvalid,
          "invalid incorrectIndexBehavior value {}, supported are RedirectToDefault, Drop and Retry",
          *s.IncorrectIndexBehavior);
    }
  }
  FW_RETURN_IF_ERROR(ValidateDelivery(s, "[output.splunk]"));
  if (s.CompressionLevel) FW_RETURN_IF_ERROR(VerifyCompressionLevel(*s.CompressionLevel));

  const int max_threads = kMaxThreadsPerProcessor * AvailableProcessors();
  // Out-of-range counts are corrected rather than refused. With 4 processors the limit is 64, so
  // 500 becomes 64, while 0, a negative count or no count at all becomes 1. Only the cut from
  // above is logged.
  if (!s.Threads || *s.Threads < 1) {
    s.Threads = 1;
  } else if (*s.Threads > max_threads) {
    s.Threads = max_threads;
    if (verbose) core::log::Warn().Printf("limiting number of threads to {}", max_threads);
  }
  return core::Error();
}

core::Error ValidateJoins(const Configuration& c, const std::string& env) {
  // On linux the default join rule may go without a pattern; in other environments it needs one
  // unless it is disabled. The named rules below need theirs in every environment.
  if (env != "linux" && c.PipeJoin && !c.PipeJoin->Disabled && !c.PipeJoin->PatternRegex) {
    return Errorf(ErrorKind::kInvalid, "pattern is required for join default rule");
  }
  for (const auto& [name, join] : c.PipeJoinPatterns) {
    if (!join.Disabled && !join.PatternRegex) {
      return Errorf(ErrorKind::kInvalid, "pattern is required for join rule {}", name);
    }
  }
  return core::Error();
}

// Zero is treated as not set, so writing 0 in the configuration gives the default too. Any other
// value is kept: 1024 stays, 0 becomes 256 for the buffer size.
void ApplyGeneralDefaults(Configuration_General& g) {
  if (g.FileInputBufferSize == 0) g.FileInputBufferSize = 256;
  if (g.FileInputLineMaxSize == 0) g.FileInputLineMaxSize = 1048576;
  if (g.WalkerMaximumDepth == 0) g.WalkerMaximumDepth = 16;
  if (g.FileInputChecksumSize == 0) g.FileInputChecksumSize = 128;
  if (g.FileInputMaxIOWait == core::Duration(0)) g.FileInputMaxIOWait = kDefaultFileInputMaxIOWait;
}

// The statistics inputs read the host's proc and cgroup file systems where it mounts them unless told
// otherwise: a daemon in a container is pointed at the host's through these keys.
void ApplyPathDefaults(Configuration& c) {
  // Generic because the sections are of different types. An absent section stays absent; a default
  // path does not bring an input into being.
  auto proc = [](auto& section) {
    if (section) FillIfEmpty(section->PathProc, kDefaultPathProc);
  };
  proc(c.InputSystem);
  proc(c.InputProc);
  proc(c.InputNetworkStats);
  proc(c.InputNetworkSocketTable);
  if (c.InputSystem) FillIfEmpty(c.InputSystem->PathCgroups, kDefaultPathCgroups);
}

// Inputs without an output of their own name the default output. The journal, the Docker API objects and
// the Kubernetes watched objects keep an empty output, which the output registry resolves the same way.
void ApplyDefaultOutputs(Configuration& c, const std::string& output) {
  // Also fills disabled sections, since nothing here looks at Disabled.
  auto fill = [&](auto& section) {
    if (section) FillIfEmpty(section->Output, output);
  };
  fill(c.InputContainerFiles);
  fill(c.InputApplicationLogs);
  for (auto& [name, files] : c.InputFiles) FillIfEmpty(files.Output, output);
  fill(c.InputDocker);
  fill(c.InputKubernetesEvents);
  fill(c.InputMount);
  fill(c.InputSystem);
  fill(c.InputProc);
  fill(c.InputNetworkStats);
  fill(c.InputNetworkSocketTable);
  fill(c.InputWinContainersStats);
  for (auto& [name, prometheus] : c.InputPrometheus) FillIfEmpty(prometheus.Output, output);
  fill(c.InputPrometheusAuto);
}

}  // namespace

// Checks and rewrites the configuration in place and returns the first error found. On an error
// the object may be partly rewritten, with old types already converted but the defaults not yet
// applied, so it should be used only after success. The verbose flag controls just the log
// messages; the rewrites and the result are the same without it.
core::Error Configuration::Validate(bool verbose) {
  if (!General || General->Environment.empty()) {
    return Errorf(ErrorKind::kInvalid,
                  "environment is not set, verify that you specified correct path to configuration");
  }
  Configuration_General& g = *General;
  const std::string env = g.Environment;

  const std::string level = core::AsciiLower(g.LogLevel);
  // An empty level matches none of these and is refused. WARN is accepted through the lowered
  // copy, while LogLevel itself keeps its spelling.
  if (level != "trace" && level != "debug" && level != "info" && level != "warn" && level != "error" &&
      level != "fatal") {
    return Errorf(ErrorKind::kInvalid, "unsupported log level {}", g.LogLevel);
  }

  FW_RETURN_IF_ERROR(ValidateFiles(*this));
  // Called even when the input is switched off, because its disabled keys are themselves rewritten
  // there. The two inputs that follow are skipped when disabled, with their types left
  // unconverted.
  if (InputSystem) FW_RETURN_IF_ERROR(ValidateSystemStats(*InputSystem, env, verbose));
  if (InputProc && !InputProc->Disabled) FW_RETURN_IF_ERROR(ValidateProcStats(*InputProc, env, verbose));
  if (InputNetworkStats && !InputNetworkStats->Disabled) {
    FW_RETURN_IF_ERROR(ValidateNetStats(*InputNetworkStats, env, verbose));
  }
  FW_RETURN_IF_ERROR(ValidateDefaultOutput(g.DefaultOutput));
  // Required whatever the default output is, devnull included. It also has to precede
  // ValidateNamedSplunks, which reads the section without checking that it is there.
  FW_RETURN_IF_ERROR(ValidateSplunk(OutputSplunk, verbose));
  FW_RETURN_IF_ERROR(ValidateNamedSplunks(*this));

  for (const auto& [name, value] : g.Fields) {
    if (!IsFieldName(name)) return Errorf(ErrorKind::kInvalid, "invalid field name {}", name);
  }
  FW_RETURN_IF_ERROR(ValidateJoins(*this, env));

  if (verbose && g.AnnotationsSubdomain == "fernwick") {
    core::log::Warn().Printf(
        "annotationSubdomain fernwick is reserved for using for all fernwick deployments");
  }
  // Defaults come after every check and rewrite. Filling the outputs earlier would change what
  // FillHostAndCgroupForms sees: a proc section without an output would get splunk in
  // OutputCgroup, where it should stay empty.
  ApplyGeneralDefaults(g);
  ApplyPathDefaults(*this);
  ApplyDefaultOutputs(*this, g.DefaultOutput);
  return core::Error();
}

}  // namespace fernwick::configuration
