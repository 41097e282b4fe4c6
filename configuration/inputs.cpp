/*
 * Describes every input section for the INI loader and picks the journal directory at run time.
 * Each Descriptor() returns a constant record that ties key names to the members of one struct;
 * the loader fills an instance through it, and the rest of the program then reads the plain
 * members. The descriptors hold no mutable state and do not depend on each other.
 * FindWorkingPath() is the exception in kind: it works on an already filled journald section and
 * asks the file system which of the configured paths is a directory, so its answer can change
 * between calls.
 */
#include "configuration/inputs.h"

#include <sys/stat.h>

#include "core/log/log.h"

namespace fernwick::configuration {

using core::fields::Field;
using core::fields::For;
using core::fields::Record;

// Path and CriOPath are separate rows, so one section serves both container runtimes. TooOldEvents
// and TooNewEvents are optional members, which keeps a missing key distinct from a duration of
// zero. ThruputPerSecond and SamplingPercent have no such state: a missing key and an explicit 0
// look the same afterwards.
const Record& Configuration_InputContainerFiles::Descriptor() {
  using T = Configuration_InputContainerFiles;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"),
      F::Member<&T::Path>("Path"),
      F::Member<&T::CriOPath>("CriOPath"),
      F::Member<&T::PollingInterval>("PollingInterval"),
      F::Member<&T::WalkingInterval>("WalkingInterval"),
      F::Member<&T::VerboseFields>("VerboseFields"),
      F::Member<&T::Type>("Type"),
      F::Member<&T::Index>("Index"),
      F::Member<&T::Source>("Source"),
      F::Member<&T::Hardlinks>("Hardlinks"),
      F::Member<&T::HardlinksPath>("HardlinksPath"),
      F::Member<&T::StripTerminalEscapeSequences>("StripTerminalEscapeSequences"),
      F::Member<&T::StripTerminalEscapeSequencesRegex>("StripTerminalEscapeSequencesRegex"),
      F::Member<&T::JoinPartialEvents>("JoinPartialEvents"),
      F::Member<&T::SamplingPercent>("SamplingPercent"),
      F::Member<&T::SamplingKey>("SamplingKey"),
      F::Member<&T::Output>("Output"),
      F::Member<&T::ThruputPerSecond>("ThruputPerSecond"),
      F::Member<&T::TooOldEvents>("TooOldEvents"),
      F::Member<&T::TooNewEvents>("TooNewEvents"),
  };
  // The name repeats the struct's name by hand, and nothing in this function checks that the two
  // agree, so rename them together.
  static constexpr Record kRecord("Configuration_InputContainerFiles", kFields);
  return kRecord;
}

// Joining lines into events takes four rows here, the regex with its interval, wait and size
// limits, while Configuration_InputFiles has the single EventPattern. The limits are plain values,
// so a missing one reads as zero.
const Record& Configuration_InputApplicationLogs::Descriptor() {
  using T = Configuration_InputApplicationLogs;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"),
      F::Member<&T::Root>("Root"),
      F::Member<&T::SyncInterval>("SyncInterval"),
      F::Member<&T::Glob>("Glob"),
      F::Member<&T::PollingInterval>("PollingInterval"),
      F::Member<&T::WalkingInterval>("WalkingInterval"),
      F::Member<&T::VerboseFields>("VerboseFields"),
      F::Member<&T::Type>("Type"),
      F::Member<&T::Index>("Index"),
      F::Member<&T::Source>("Source"),
      F::Member<&T::Hardlinks>("Hardlinks"),
      F::Member<&T::HardlinksPath>("HardlinksPath"),
      F::Member<&T::EventPatternRegex>("EventPatternRegex"),
      F::Member<&T::EventPatternMaxInterval>("EventPatternMaxInterval"),
      F::Member<&T::EventPatternMaxWait>("EventPatternMaxWait"),
      F::Member<&T::EventPatternMaxSize>("EventPatternMaxSize"),
      F::Member<&T::SamplingPercent>("SamplingPercent"),
      F::Member<&T::SamplingKey>("SamplingKey"),
      F::Member<&T::Output>("Output"),
      F::Member<&T::ThruputPerSecond>("ThruputPerSecond"),
      F::Member<&T::TooOldEvents>("TooOldEvents"),
      F::Member<&T::TooNewEvents>("TooNewEvents"),
  };
  static constexpr Record kRecord("Configuration_InputApplicationLogs", kFields);
  return kRecord;
}

// UnfinishedLineWait has to stay optional, because unset and zero ask for different behaviour: no
// key means a wait of one second, while 0 sends the unfinished bytes at once. TimestampLocation is
// optional too, so a missing zone is not confused with a configured one.
const Record& Configuration_InputFiles::Descriptor() {
  using T = Configuration_InputFiles;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"),
      F::Member<&T::Path>("Path"),
      F::Member<&T::Glob>("Glob"),
      F::Member<&T::Match>("Match"),
      F::Member<&T::Recursive>("Recursive"),
      F::Member<&T::PollingInterval>("PollingInterval"),
      F::Member<&T::WalkingInterval>("WalkingInterval"),
      F::Member<&T::VerboseFields>("VerboseFields"),
      F::Member<&T::Type>("Type"),
      F::Member<&T::Index>("Index"),
      F::Member<&T::Source>("Source"),
      F::Member<&T::Extraction>("Extraction"),
      F::Member<&T::TimestampField>("TimestampField"),
      F::Member<&T::TimestampFormat>("TimestampFormat"),
      F::Member<&T::TimestampSetMonth>("TimestampSetMonth"),
      F::Member<&T::TimestampSetDay>("TimestampSetDay"),
      F::Member<&T::TimestampLocation>("TimestampLocation"),
      F::Member<&T::Output>("Output"),
      F::Member<&T::SamplingPercent>("SamplingPercent"),
      F::Member<&T::SamplingKey>("SamplingKey"),
      F::Member<&T::EventPattern>("EventPattern"),
      F::Member<&T::ThruputPerSecond>("ThruputPerSecond"),
      F::Member<&T::TooOldEvents>("TooOldEvents"),
      F::Member<&T::TooNewEvents>("TooNewEvents"),
      F::Member<&T::UnfinishedLineWait>("UnfinishedLineWait"),
  };
  static constexpr Record kRecord("Configuration_InputFiles", kFields);
  return kRecord;
}

// Holds the switch, the routing keys and one size limit. There is no interval row, so an interval
// key in this section has no member to fill.
const Record& Configuration_InputDocker::Descriptor() {
  using T = Configuration_InputDocker;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"), F::Member<&T::Type>("Type"),     F::Member<&T::Index>("Index"),
      F::Member<&T::Source>("Source"),     F::Member<&T::Output>("Output"), F::Member<&T::MaxLineSize>("MaxLineSize"),
  };
  static constexpr Record kRecord("Configuration_InputDocker", kFields);
  return kRecord;
}

// The record describes a single section. The name after "::" is not a row, since Configuration
// keeps it as the map key; code that needs the name has to take it from there.
const Record& Configuration_InputDockerApi::Descriptor() {
  using T = Configuration_InputDockerApi;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"),
      F::Member<&T::Type>("Type"),
      F::Member<&T::Index>("Index"),
      F::Member<&T::Source>("Source"),
      F::Member<&T::Output>("Output"),
      F::Member<&T::Path>("Path"),
      F::Member<&T::InspectPath>("InspectPath"),
      F::Member<&T::Query>("Query"),
      F::Member<&T::Interval>("Interval"),
      F::Member<&T::ApiVersion>("ApiVersion"),
  };
  static constexpr Record kRecord("Configuration_InputDockerApi", kFields);
  return kRecord;
}

// Only the switch and the routing keys can be set here; the section has no timing or path of its
// own.
const Record& Configuration_InputKubernetesEvents::Descriptor() {
  using T = Configuration_InputKubernetesEvents;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"), F::Member<&T::Type>("Type"),     F::Member<&T::Index>("Index"),
      F::Member<&T::Source>("Source"),     F::Member<&T::Output>("Output"),
  };
  static constexpr Record kRecord("Configuration_InputKubernetesEvents", kFields);
  return kRecord;
}

// ApiVersion and Kind are two keys here, whereas a watch.<name> value in [general.kubernetes]
// carries both in one string: v1/Pod there corresponds to ApiVersion v1 and Kind Pod here.
const Record& Configuration_InputKubernetesWatch::Descriptor() {
  using T = Configuration_InputKubernetesWatch;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"),     F::Member<&T::Type>("Type"),
      F::Member<&T::Index>("Index"),           F::Member<&T::Source>("Source"),
      F::Member<&T::Output>("Output"),         F::Member<&T::Refresh>("Refresh"),
      F::Member<&T::ApiVersion>("ApiVersion"), F::Member<&T::Kind>("Kind"),
      F::Member<&T::Namespace>("Namespace"),
  };
  static constexpr Record kRecord("Configuration_InputKubernetesWatch", kFields);
  return kRecord;
}

// Each routing setting and the switch come in three forms: plain, host and cgroup. Names such as
// disabled.host have no trailing dot, so each is one exact key and not a family. The three
// switches are optional so that validation can tell "not given" from an explicit false when it
// copies the plain form; for the strings, empty plays that part.
const Record& Configuration_InputSystem::Descriptor() {
  using T = Configuration_InputSystem;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"),
      F::Member<&T::DisabledHost>("DisabledHost").Ini("disabled.host"),
      F::Member<&T::DisabledCgroup>("DisabledCgroup").Ini("disabled.cgroup"),
      F::Member<&T::StatsInterval>("StatsInterval"),
      F::Member<&T::PathCgroups>("PathCgroups"),
      F::Member<&T::PathProc>("PathProc"),
      F::Member<&T::Type>("Type"),
      F::Member<&T::TypeHost>("TypeHost").Ini("type.host"),
      F::Member<&T::TypeCgroup>("TypeCgroup").Ini("type.cgroup"),
      F::Member<&T::Index>("Index"),
      F::Member<&T::IndexHost>("IndexHost").Ini("index.host"),
      F::Member<&T::IndexCgroup>("IndexCgroup").Ini("index.cgroup"),
      F::Member<&T::Source>("Source"),
      F::Member<&T::SourceHost>("SourceHost").Ini("source.host"),
      F::Member<&T::SourceCgroup>("SourceCgroup").Ini("source.cgroup"),
      F::Member<&T::Output>("Output"),
      F::Member<&T::OutputHost>("OutputHost").Ini("output.host"),
      F::Member<&T::OutputCgroup>("OutputCgroup").Ini("output.cgroup"),
  };
  static constexpr Record kRecord("Configuration_InputSystem", kFields);
  return kRecord;
}

// Unlike the process and network inputs, this one has no PathProc row.
const Record& Configuration_InputMount::Descriptor() {
  using T = Configuration_InputMount;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"), F::Member<&T::StatsInterval>("StatsInterval"),
      F::Member<&T::Type>("Type"),         F::Member<&T::Index>("Index"),
      F::Member<&T::Source>("Source"),     F::Member<&T::Output>("Output"),
  };
  static constexpr Record kRecord("Configuration_InputMount", kFields);
  return kRecord;
}

// Index, Source and Output have host and cgroup forms, but Type and Disabled have only the plain
// one. A type.host key therefore works in [input.system_stats] and has no member to fill here.
const Record& Configuration_InputProc::Descriptor() {
  using T = Configuration_InputProc;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"),
      F::Member<&T::StatsInterval>("StatsInterval"),
      F::Member<&T::PathProc>("PathProc"),
      F::Member<&T::Type>("Type"),
      F::Member<&T::Index>("Index"),
      F::Member<&T::IndexHost>("IndexHost").Ini("index.host"),
      F::Member<&T::IndexCgroup>("IndexCgroup").Ini("index.cgroup"),
      F::Member<&T::IncludeSystemThreads>("IncludeSystemThreads"),
      F::Member<&T::Source>("Source"),
      F::Member<&T::SourceHost>("SourceHost").Ini("source.host"),
      F::Member<&T::SourceCgroup>("SourceCgroup").Ini("source.cgroup"),
      F::Member<&T::Output>("Output"),
      F::Member<&T::OutputHost>("OutputHost").Ini("output.host"),
      F::Member<&T::OutputCgroup>("OutputCgroup").Ini("output.cgroup"),
  };
  static constexpr Record kRecord("Configuration_InputProc", kFields);
  return kRecord;
}

// These rows reappear in Configuration_InputSocketTable. The structs share no base, so a setting
// meant for both needs a member and a row in each.
const Record& Configuration_InputNetwork::Descriptor() {
  using T = Configuration_InputNetwork;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"), F::Member<&T::StatsInterval>("StatsInterval"),
      F::Member<&T::PathProc>("PathProc"), F::Member<&T::Type>("Type"),
      F::Member<&T::Index>("Index"),       F::Member<&T::Source>("Source"),
      F::Member<&T::Output>("Output"),
  };
  static constexpr Record kRecord("Configuration_InputNetwork", kFields);
  return kRecord;
}

// Group is the one setting that the network-interface input lacks; it is off unless the section
// turns it on.
const Record& Configuration_InputSocketTable::Descriptor() {
  using T = Configuration_InputSocketTable;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"), F::Member<&T::StatsInterval>("StatsInterval"),
      F::Member<&T::PathProc>("PathProc"), F::Member<&T::Type>("Type"),
      F::Member<&T::Index>("Index"),       F::Member<&T::Source>("Source"),
      F::Member<&T::Output>("Output"),     F::Member<&T::Group>("Group"),
  };
  static constexpr Record kRecord("Configuration_InputSocketTable", kFields);
  return kRecord;
}

// There is no Source member, so a source key in this section has nothing to fill.
const Record& Configuration_WinContainersStats::Descriptor() {
  using T = Configuration_WinContainersStats;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"), F::Member<&T::StatsInterval>("StatsInterval"),
      F::Member<&T::Type>("Type"),         F::Member<&T::Index>("Index"),
      F::Member<&T::Output>("Output"),
  };
  static constexpr Record kRecord("Configuration_WinContainersStats", kFields);
  return kRecord;
}

// Endpoint and Endpoints are told apart by the dot. With endpoint = A and endpoint.blue = B,
// Endpoint holds A and Endpoints holds one entry, blue with value B. The two stay separate here,
// so a reader that wants all URLs has to look at both members.
const Record& Configuration_Prometheus::Descriptor() {
  using T = Configuration_Prometheus;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"),
      F::Member<&T::Type>("Type"),
      F::Member<&T::Index>("Index"),
      F::Member<&T::Host>("Host"),
      F::Member<&T::Source>("Source"),
      F::Member<&T::Interval>("Interval"),
      F::Member<&T::Endpoint>("Endpoint"),
      F::Member<&T::Endpoints>("Endpoints").Ini("endpoint."),
      F::Member<&T::TokenPath>("TokenPath"),
      F::Member<&T::CertPath>("CertPath"),
      F::Member<&T::ClientCertPath>("ClientCertPath"),
      F::Member<&T::ClientKeyPath>("ClientKeyPath"),
      F::Member<&T::Insecure>("Insecure"),
      F::Member<&T::IncludeHelp>("IncludeHelp"),
      F::Member<&T::Output>("Output"),
      F::Member<&T::MaxBodySize>("MaxBodySize"),
      F::Member<&T::MaxLineSize>("MaxLineSize"),
  };
  static constexpr Record kRecord("Configuration_Prometheus", kFields);
  return kRecord;
}

// Has no endpoint, token or certificate rows, because the targets come from pod annotations.
// Timeout is a setting of this section alone among the two Prometheus inputs.
const Record& Configuration_PrometheusAuto::Descriptor() {
  using T = Configuration_PrometheusAuto;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"),
      F::Member<&T::Type>("Type"),
      F::Member<&T::Index>("Index"),
      F::Member<&T::Interval>("Interval"),
      F::Member<&T::IncludeHelp>("IncludeHelp"),
      F::Member<&T::Timeout>("Timeout"),
      F::Member<&T::Output>("Output"),
  };
  static constexpr Record kRecord("Configuration_PrometheusAuto", kFields);
  return kRecord;
}

// One key can feed two members: startFromRel has its own row and is also the second name of
// TooOldEvents. With startFromRel = -24h both members become -24h, and a tooOldEvents = -1h beside
// it does not change that. Removing the second name would leave TooOldEvents unset for
// configurations that give only startFromRel.
const Record& Configuration_InputJournald::Descriptor() {
  using T = Configuration_InputJournald;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"),
      F::Member<&T::Path>("Path"),
      F::Member<&T::Paths>("Paths").Ini("path."),
      F::Member<&T::PollingInterval>("PollingInterval"),
      F::Member<&T::StartFromRel>("StartFromRel"),
      F::Member<&T::Type>("Type"),
      F::Member<&T::Index>("Index"),
      F::Member<&T::Source>("Source"),
      F::Member<&T::Output>("Output"),
      F::Member<&T::SamplingPercent>("SamplingPercent"),
      F::Member<&T::SamplingKey>("SamplingKey"),
      F::Member<&T::ReopenInterval>("ReopenInterval"),
      F::Member<&T::ThruputPerSecond>("ThruputPerSecond"),
      F::Member<&T::TooOldEvents>("TooOldEvents").Ini("tooOldEvents,startFromRel"),
      F::Member<&T::TooNewEvents>("TooNewEvents"),
  };
  static constexpr Record kRecord("Configuration_InputJournald", kFields);
  return kRecord;
}

namespace {

// stat() follows symbolic links, so a link to a directory counts as one. Any failure gives false,
// be it a missing path, a dangling link or a parent directory that may not be searched; the cause
// is not passed on.
bool IsDirectory(const std::string& path) {
  struct stat st;
  // The order matters: st is filled only when stat() returns 0, so the mode may be read only after
  // that test.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Checks the candidates afresh on each call and remembers nothing, so a directory that appears
// later is found by a later call. Success means only that the path is a directory; whether it can
// be read or holds journal files is left to the caller.
core::Result<std::string> Configuration_InputJournald::FindWorkingPath() const {
  // Logs each rejected candidate at debug level, since the final error does not name the paths
  // that were tried.
  auto usable = [](const std::string& path) {
    if (IsDirectory(path)) return true;
    core::log::Debug().Printf("path {} does not exist or is not a dir", path);
    return false;
  };
  // An unset Path is skipped before the check, which avoids a debug line about an empty path.
  if (!Path.empty() && usable(Path)) return Path;
  // The map iterates in string order of its keys, not in file order: path.10 is tried before
  // path.2, because "1" sorts before "2". An empty value is not skipped here; stat() rejects it
  // and it is logged.
  for (const auto& [key, path] : Paths) {
    if (usable(path)) return path;
  }
  // Reached both when no path is configured and when none is a directory; the debug lines tell the
  // two cases apart.
  return core::Errorf(core::ErrorKind::kNotFound, "could not locate journald path");
}

}  // namespace fernwick::configuration
