/*
 * Describes each settings struct to the generic field code and layers settings, both within one
 * definition and between two. The Descriptor() functions return static tables of named members,
 * with base structs listed as embedded records; walks such as OverrideNotSet work on these tables.
 * Normalize() pushes object-level values down into Logs, the stats records and the volumes, then
 * pushes Logs into the two streams, using helpers that write only where the target is unset. The
 * order matters, because a value filled in early counts as set for every later step.
 */
#include "pipeline/definition.h"

#include "core/strings.h"

namespace fernwick::pipeline {

using core::fields::Field;
using core::fields::For;
using core::fields::Record;

// The table and the record are constexpr statics, so the returned reference stays valid for the
// whole program and the record can point at the table. The other descriptors follow the same
// pattern; a member added to a struct needs a line in its table, at the place where it is
// declared, to be seen by code that walks the fields.
const Record& DefinitionEventAnnotations::Descriptor() {
  using T = DefinitionEventAnnotations;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Index>("Index"),
      F::Member<&T::Source>("Source"),
      F::Member<&T::Type>("Type"),
      F::Member<&T::Host>("Host"),
  };
  static constexpr Record kRecord("DefinitionEventAnnotations", kFields);
  return kRecord;
}

const Record& DefinitionReplacePattern::Descriptor() {
  using T = DefinitionReplacePattern;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Search>("Search"),
      F::Member<&T::Val>("Val"),
  };
  static constexpr Record kRecord("DefinitionReplacePattern", kFields);
  return kRecord;
}

const Record& DefinitionHashing::Descriptor() {
  using T = DefinitionHashing;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Match>("Match"),
      F::Member<&T::Function>("Function"),
  };
  static constexpr Record kRecord("DefinitionHashing", kFields);
  return kRecord;
}

const Record& DefinitionSampling::Descriptor() {
  using T = DefinitionSampling;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Key>("Key"),
      F::Member<&T::Percent>("Percent"),
  };
  static constexpr Record kRecord("DefinitionSampling", kFields);
  return kRecord;
}

const Record& DefinitionOverridePattern::Descriptor() {
  using T = DefinitionOverridePattern;
  using F = For<T>;
  // Annotation() adds further names that a field answers to besides its own, separated by commas.
  // Source, for example, is also found as "s3.path" or "logstream".
  static constexpr Field kFields[] = {
      F::Member<&T::Match>("Match"),
      F::Member<&T::Index>("Index").Annotation("index,table-id"),
      F::Member<&T::Source>("Source").Annotation("source,s3.path,logstream"),
      F::Member<&T::Type>("Type").Annotation("type,s3.prefix,loggroup"),
  };
  static constexpr Record kRecord("DefinitionOverridePattern", kFields);
  return kRecord;
}

const Record& DefinitionLogs::Descriptor() {
  using T = DefinitionLogs;
  using F = For<T>;
  // The base struct is described by its own record, so the routing fields are not repeated here.
  // It comes first because the base part precedes the struct's own members.
  static constexpr Field kFields[] = {
      F::Embedded<DefinitionEventAnnotations>("DefinitionEventAnnotations"),
      F::Member<&T::InternalNoFields>("InternalNoFields"),
      F::Member<&T::EventPattern>("EventPattern"),
      F::Member<&T::Replace>("Replace"),
      F::Member<&T::Hashing>("Hashing"),
      F::Member<&T::Extraction>("Extraction"),
      F::Member<&T::TimestampField>("TimestampField"),
      F::Member<&T::TimestampFormat>("TimestampFormat"),
      F::Member<&T::TimestampSetMonth>("TimestampSetMonth"),
      F::Member<&T::TimestampSetDay>("TimestampSetDay"),
      F::Member<&T::TimestampLocation>("TimestampLocation"),
      F::Member<&T::Override>("Override"),
      F::Member<&T::Sampling>("Sampling"),
      F::Member<&T::ThruputPerSecond>("ThruputPerSecond"),
      // A negative bound would drop every line.
      F::Member<&T::TooOldEvents>("TooOldEvents").NonNegative(),
      F::Member<&T::TooNewEvents>("TooNewEvents").NonNegative(),
  };
  static constexpr Record kRecord("DefinitionLogs", kFields);
  return kRecord;
}

const Record& DefinitionContainerLogs::Descriptor() {
  using T = DefinitionContainerLogs;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Embedded<DefinitionLogs>("DefinitionLogs"),
      F::Member<&T::JoinPartial>("JoinPartial"),
      F::Member<&T::JoinMultiLine>("JoinMultiLine"),
      F::Member<&T::EscapeTerminalSequences>("EscapeTerminalSequences"),
  };
  static constexpr Record kRecord("DefinitionContainerLogs", kFields);
  return kRecord;
}

const Record& DefinitionApplicationLogs::Descriptor() {
  using T = DefinitionApplicationLogs;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Embedded<DefinitionLogs>("DefinitionLogs"),
      F::Member<&T::Name>("Name"),
      F::Member<&T::Glob>("Glob"),
      F::Member<&T::Match>("Match"),
      F::Member<&T::Recursive>("Recursive"),
      F::Member<&T::Output>("Output"),
      F::Member<&T::Disabled>("Disabled"),
  };
  static constexpr Record kRecord("DefinitionApplicationLogs", kFields);
  return kRecord;
}

const Record& DefinitionPrometheus::Descriptor() {
  using T = DefinitionPrometheus;
  using F = For<T>;
  // Secret() marks the password for MaskSecrets, which replaces its value; the user name carries
  // no mark and stays readable.
  static constexpr Field kFields[] = {
      F::Embedded<DefinitionEventAnnotations>("DefinitionEventAnnotations"),
      F::Member<&T::Path>("Path"),
      F::Member<&T::Port>("Port"),
      F::Member<&T::Interval>("Interval"),
      F::Member<&T::IncludeHelp>("IncludeHelp"),
      F::Member<&T::Insecure>("Insecure"),
      F::Member<&T::Scheme>("Scheme"),
      F::Member<&T::Username>("Username"),
      F::Member<&T::Password>("Password").Secret(),
  };
  static constexpr Record kRecord("DefinitionPrometheus", kFields);
  return kRecord;
}

const Record& DefinitionObjectLogs::Descriptor() {
  using T = DefinitionObjectLogs;
  using F = For<T>;
  // Output and Disabled are added at this level rather than in DefinitionContainerLogs, so the
  // StdOut and StdErr settings, which use that base, have neither.
  static constexpr Field kFields[] = {
      F::Embedded<DefinitionContainerLogs>("DefinitionContainerLogs"),
      F::Member<&T::Output>("Output"),
      F::Member<&T::Disabled>("Disabled"),
  };
  static constexpr Record kRecord("DefinitionObjectLogs", kFields);
  return kRecord;
}

const Record& DefinitionStats::Descriptor() {
  using T = DefinitionStats;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Embedded<DefinitionEventAnnotations>("DefinitionEventAnnotations"),
      F::Member<&T::Output>("Output"),
      F::Member<&T::Disabled>("Disabled"),
  };
  static constexpr Record kRecord("DefinitionStats", kFields);
  return kRecord;
}

const Record& DefinitionNetTable::Descriptor() {
  using T = DefinitionNetTable;
  using F = For<T>;
  // Embedding DefinitionStats mirrors the inheritance that lets Normalize() treat NetTable like
  // the other stats records.
  static constexpr Field kFields[] = {
      F::Embedded<DefinitionStats>("DefinitionStats"),
      F::Member<&T::Group>("Group"),
  };
  static constexpr Record kRecord("DefinitionNetTable", kFields);
  return kRecord;
}

const Record& DefinitionStream::Descriptor() {
  static constexpr Field kFields[] = {For<DefinitionStream>::Member<&DefinitionStream::Logs>("Logs")};
  static constexpr Record kRecord("DefinitionStream", kFields);
  return kRecord;
}

const Record& DefinitionVolume::Descriptor() {
  static constexpr Field kFields[] = {For<DefinitionVolume>::Member<&DefinitionVolume::Logs>("Logs")};
  static constexpr Record kRecord("DefinitionVolume", kFields);
  return kRecord;
}

const Record& Definition::Descriptor() {
  using T = Definition;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Embedded<DefinitionEventAnnotations>("DefinitionEventAnnotations"),
      F::Member<&T::Output>("Output"),
      F::Member<&T::Disabled>("Disabled"),
      F::Member<&T::Logs>("Logs"),
      F::Member<&T::Stats>("Stats"),
      F::Member<&T::ProcStats>("ProcStats"),
      F::Member<&T::Events>("Events"),
      F::Member<&T::NetStats>("NetStats"),
      F::Member<&T::NetTable>("NetTable"),
      F::Member<&T::StdOut>("StdOut"),
      F::Member<&T::StdErr>("StdErr"),
      F::Member<&T::Volume>("Volume"),
      F::Member<&T::Prometheus>("Prometheus"),
  };
  static constexpr Record kRecord("Definition", kFields);
  return kRecord;
}

EventAnnotations DefinitionEventAnnotations::AsEventAnnotations() const {
  // Unset and blank values both come out as an empty string, so a caller can no longer tell them
  // apart in the result.
  auto trimmed = [](const std::optional<std::string>& v) {
    return v ? std::string(core::TrimSpace(*v)) : std::string();
  };
  EventAnnotations a;
  a.Index = trimmed(Index);
  a.Source = trimmed(Source);
  a.Type = trimmed(Type);
  a.Host = trimmed(Host);
  return a;
}

namespace {

template <typename T>
void Fill(std::optional<T>& to, const std::optional<T>& from) {
  // Only absence counts as unset: an explicit false or an empty string in the target is kept.
  if (!to) to = from;
}

template <typename Entry>
void FillEntries(std::map<std::string, Entry>& to, const std::map<std::string, Entry>& from) {
  // try_emplace leaves an existing entry untouched, so entries are never mixed. If both maps have
  // "a" and only from has "b", the target keeps its own "a" whole and gains "b".
  for (const auto& [name, entry] : from) to.try_emplace(name, entry);
}

// Each unset routing value of `to` takes the one of `from`.
void FillRouting(const DefinitionEventAnnotations& from, DefinitionEventAnnotations& to) {
  // The parameters are of the base type, so the walk covers just Index, Source, Type and Host even
  // when whole log or stats records are passed in.
  core::fields::OverrideNotSet<DefinitionEventAnnotations>(from, to);
}

// What a stream takes from the settings of both streams.
void FillStream(const DefinitionContainerLogs& from, DefinitionContainerLogs& to) {
  FillRouting(from, to);
  Fill(to.EscapeTerminalSequences, from.EscapeTerminalSequences);
  Fill(to.JoinPartial, from.JoinPartial);
  Fill(to.JoinMultiLine, from.JoinMultiLine);
  Fill(to.EventPattern, from.EventPattern);
  // These maps are filled by entry name, so a stream can replace one rule of Logs under the same
  // name and still inherit the others.
  FillEntries(to.Replace, from.Replace);
  FillEntries(to.Hashing, from.Hashing);
  FillEntries(to.Override, from.Override);
  Fill(to.Extraction, from.Extraction);
  Fill(to.TimestampField, from.TimestampField);
  Fill(to.TimestampLocation, from.TimestampLocation);
  Fill(to.TimestampSetDay, from.TimestampSetDay);
  Fill(to.TimestampSetMonth, from.TimestampSetMonth);
  Fill(to.TimestampFormat, from.TimestampFormat);
}

}  // namespace

void Definition::Normalize() {
  // Pointers to this object's own members, so the loops below change them in place. NetTable fits
  // in through its DefinitionStats base; volumes have a different type and need loops of their
  // own.
  DefinitionStats* const stats[] = {&Stats, &ProcStats, &Events, &NetStats, &NetTable};
  // Must run before the FillStream calls at the end: the streams get the object's routing only
  // through Logs. With Index "i" on the object and Source "s" on Logs, Logs first gains "i", and
  // StdOut.Logs then takes both.
  FillRouting(*this, Logs);
  for (DefinitionStats* s : stats) FillRouting(*this, *s);

  Fill(Logs.Output, Output);
  for (DefinitionStats* s : stats) Fill(s->Output, Output);
  for (auto& [name, volume] : Volume) Fill(volume.Logs.Output, Output);

  // A lower record that sets Disabled to false stays enabled even when the object sets it to true.
  Fill(Logs.Disabled, Disabled);
  for (DefinitionStats* s : stats) Fill(s->Disabled, Disabled);
  for (auto& [name, volume] : Volume) Fill(volume.Logs.Disabled, Disabled);

  for (auto& [name, volume] : Volume) FillRouting(*this, volume.Logs);

  // Each stream keeps what it sets itself, so JoinMultiLine false on StdErr survives a true on
  // Logs while StdOut takes the true.
  FillStream(Logs, StdOut.Logs);
  FillStream(Logs, StdErr.Logs);
}

// The order relative to Normalize() decides who wins. Suppose this definition is normalized with
// Index "a", and the target sets only its own Index "b". If the target was normalized first, its
// Logs.Index is already "b" and stays. If not, Logs.Index is filled with "a" from here, and a
// later Normalize() leaves it so.
void Definition::OverrideNotSet(Definition& target) const { core::fields::OverrideNotSet(*this, target); }

}  // namespace fernwick::pipeline
