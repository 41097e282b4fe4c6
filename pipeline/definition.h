// Definition: the per-workload collection settings that users attach to a pod, its owners and namespace, or
// a Docker container, as annotations or labels. Every setting is optional (absent: not set at this level),
// so that definitions of several levels can be layered with OverrideNotSet; a setting still absent where it
// is used takes the input's configured default. Values are never changed after they are set, so layering
// copies them freely.
//
// Members are listed in the order of their descriptions (Descriptor()), which is the order in which
// settings are printed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/fields/fields.h"
#include "core/ini/size.h"
#include "core/regexp.h"
#include "core/timelayout.h"
#include "pipeline/event_annotations.h"

namespace fernwick::pipeline {

// Routing of events: Splunk index, source, sourcetype (Type) and host.
struct DefinitionEventAnnotations {
  std::optional<std::string> Index;
  std::optional<std::string> Source;
  std::optional<std::string> Type;
  std::optional<std::string> Host;

  // The set values without surrounding white space, empty where not set; Output stays empty.
  EventAnnotations AsEventAnnotations() const;

  static const core::fields::Record& Descriptor();
};

struct DefinitionReplacePattern {
  std::optional<core::Regexp> Search;
  std::optional<std::string> Val;  // the replacement

  static const core::fields::Record& Descriptor();
};

struct DefinitionHashing {
  std::optional<core::Regexp> Match;
  std::optional<std::string> Function;  // the hash algorithm's name

  static const core::fields::Record& Descriptor();
};

struct DefinitionSampling {
  std::optional<core::Regexp> Key;
  std::optional<int> Percent;

  static const core::fields::Record& Descriptor();
};

// A routing override for messages that match. Its Index, Source and Type answer to further annotation
// names ("index,table-id", "source,s3.path,logstream", "type,s3.prefix,loggroup").
struct DefinitionOverridePattern {
  std::optional<core::Regexp> Match;
  std::optional<std::string> Index;
  std::optional<std::string> Source;
  std::optional<std::string> Type;

  static const core::fields::Record& Descriptor();
};

// Log processing settings.
struct DefinitionLogs : DefinitionEventAnnotations {
  std::optional<bool> InternalNoFields;
  std::optional<core::Regexp> EventPattern;  // start of a multi-line event
  std::map<std::string, DefinitionReplacePattern> Replace;
  std::map<std::string, DefinitionHashing> Hashing;
  std::optional<core::Regexp> Extraction;
  std::optional<std::string> TimestampField;
  std::optional<std::string> TimestampFormat;
  std::optional<bool> TimestampSetMonth;
  std::optional<bool> TimestampSetDay;
  std::optional<core::Zone> TimestampLocation;
  std::map<std::string, DefinitionOverridePattern> Override;
  DefinitionSampling Sampling;
  std::optional<core::ini::Size> ThruputPerSecond;
  std::optional<core::Duration> TooOldEvents;
  std::optional<core::Duration> TooNewEvents;

  static const core::fields::Record& Descriptor();
};

struct DefinitionContainerLogs : DefinitionLogs {
  std::optional<bool> JoinPartial;
  std::optional<bool> JoinMultiLine;
  std::optional<bool> EscapeTerminalSequences;

  static const core::fields::Record& Descriptor();
};

struct DefinitionApplicationLogs : DefinitionLogs {
  std::optional<std::string> Name;
  std::optional<std::string> Glob;
  std::optional<core::Regexp> Match;
  std::optional<bool> Recursive;
  std::optional<std::string> Output;
  std::optional<bool> Disabled;

  static const core::fields::Record& Descriptor();
};

struct DefinitionPrometheus : DefinitionEventAnnotations {
  std::optional<std::string> Path;
  std::optional<int64_t> Port;
  std::optional<core::Duration> Interval;
  std::optional<bool> IncludeHelp;
  std::optional<bool> Insecure;
  std::optional<std::string> Scheme;
  std::optional<std::string> Username;
  std::optional<std::string> Password;  // secret

  static const core::fields::Record& Descriptor();
};

// Definition::Logs: container logs of both streams.
struct DefinitionObjectLogs : DefinitionContainerLogs {
  std::optional<std::string> Output;
  std::optional<bool> Disabled;

  static const core::fields::Record& Descriptor();
};

// Definition::Stats, ProcStats, Events and NetStats.
struct DefinitionStats : DefinitionEventAnnotations {
  std::optional<std::string> Output;
  std::optional<bool> Disabled;

  static const core::fields::Record& Descriptor();
};

struct DefinitionNetTable : DefinitionStats {
  std::optional<bool> Group;

  static const core::fields::Record& Descriptor();
};

// Definition::StdOut and StdErr: settings of one stream only.
struct DefinitionStream {
  DefinitionContainerLogs Logs;

  static const core::fields::Record& Descriptor();
};

// An entry of Definition::Volume: application logs of one volume.
struct DefinitionVolume {
  DefinitionApplicationLogs Logs;

  static const core::fields::Record& Descriptor();
};

struct Definition : DefinitionEventAnnotations {
  std::optional<std::string> Output;
  std::optional<bool> Disabled;
  DefinitionObjectLogs Logs;
  DefinitionStats Stats;
  DefinitionStats ProcStats;
  DefinitionStats Events;
  DefinitionStats NetStats;
  DefinitionNetTable NetTable;
  DefinitionStream StdOut;
  DefinitionStream StdErr;
  std::map<std::string, DefinitionVolume> Volume;
  std::map<std::string, DefinitionPrometheus> Prometheus;

  // Propagates settings downward within this definition, each only where the lower one is unset: the
  // routing, Output and Disabled of the object into Logs, Stats, ProcStats, Events, NetStats, NetTable and
  // every Volume entry; the routing and the stream settings of Logs into StdOut.Logs and StdErr.Logs
  // (sampling, throughput and the time window excepted: their readers take the Logs value themselves).
  // Prometheus entries take nothing.
  void Normalize();

  // Fills every setting that `target` leaves unset from this definition: unset values take this one's, maps
  // gain the entries they lack (an entry both have stays the target's, whole), records are walked in turn.
  void OverrideNotSet(Definition& target) const;

  static const core::fields::Record& Descriptor();
};

}  // namespace fernwick::pipeline
