/*
 * Turns the application-log entries of a workload's volumes into directory watchers. EntriesToRead
 * picks the entries, and VolumeReaders groups them by directory: Admit refuses an entry that
 * repeats a selection, Add records an entry's pipeline, and Start makes one watcher for each
 * directory that has any. The pipelines are put together by AddSourcePipe and AddVolumePipes,
 * whose order of pipes matters, and VolumeAnnotations supplies the annotations.
 */
#include "pipeline/watcher/factories/applogs/volume.h"

#include <fmt/ranges.h>

#include <vector>

#include "core/duration.h"
#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "core/timelayout.h"
#include "pipeline/input/file/dir/walker.h"
#include "pipeline/input/file/dir/watcher.h"
#include "pipeline/pipes/builder_func.h"
#include "pipeline/pipes/extract_fields/extract_fields.h"
#include "pipeline/pipes/hashing/hashing.h"
#include "pipeline/pipes/join/join.h"
#include "pipeline/pipes/override/override.h"
#include "pipeline/pipes/replace/replace.h"
#include "pipeline/pipes/sampling/sampling.h"
#include "pipeline/template_string.h"
#include "pipeline/time_extract.h"
#include "pipeline/trim.h"
#include "pipeline/watcher/entry_limit.h"
#include "pipeline/watcher/factories/applogs/source_pipe.h"

namespace fernwick::pipeline::watcher::factories::applogs {

using namespace std::chrono_literals;

// The text of an entry for the trace log. Unset settings show as <nil>, which tells them apart
// from empty ones.
std::string EntryText(const DefinitionApplicationLogs& e) {
  const auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("<nil>"); };
  const auto re = [](const std::optional<core::Regexp>& v) { return v ? v->String() : std::string("<nil>"); };
  const auto flag = [](const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "<nil>"; };
  return fmt::format(
      "{{Name:{} Glob:{} Match:{} Recursive:{} Output:{} Disabled:{} Source:{} Index:{} Type:{} "
      "EventPattern:{}}}",
      opt(e.Name), opt(e.Glob), re(e.Match), flag(e.Recursive), opt(e.Output), flag(e.Disabled),
      opt(e.Source), opt(e.Index), opt(e.Type), re(e.EventPattern));
}

// The entries to read, at most kMaxEntriesPerObject of them. The result holds pointers into
// `volumes`, so the map must outlive it and stay unchanged.
std::vector<VolumeEntry> EntriesToRead(const std::map<std::string, DefinitionVolume>& volumes,
                                       const std::string& id, std::string_view object) {
  // One disabled entry turns off the whole workload, even if that entry has no name, so this is
  // checked before any entry is collected.
  for (const auto& entry : volumes) {
    if (entry.second.Logs.Disabled.value_or(false)) {
      core::log::Debug().Printf("disabled for {}", id);
      return {};
    }
  }
  std::vector<VolumeEntry> entries;
  size_t named = 0;
  std::string_view first_left_out;
  for (const auto& [name, entry] : volumes) {
    const DefinitionApplicationLogs& logs = entry.Logs;
    if (!logs.Name) continue;
    // The map is sorted by key, so the same entries are kept each time. Counting goes on past the
    // bound to give the warning the full number: of 35 named entries 32 are kept, and the 33rd is
    // reported as the first left out.
    if (++named > watcher::kMaxEntriesPerObject) {
      if (first_left_out.empty()) first_left_out = name;
      continue;
    }
    // The check saves building the text for each entry when tracing is off.
    if (core::log::TraceEnabled()) core::log::Trace().Printf("looking at {} for {}", EntryText(logs), id);
    entries.push_back({name, &logs});
  }
  if (named > watcher::kMaxEntriesPerObject) {
    watcher::WarnEntriesLeftOut(object, "application log entries", named, first_left_out);
  }
  return entries;
}

namespace {

// How an entry selects files: entries whose texts are equal select the same files.
std::string SelectorText(const input::file::dir::FileSelector& selector) {
  // A match expression takes precedence over the glob, so two entries with the same expression are
  // equal even if their globs differ.
  const std::string& pattern = selector.match ? selector.match->String() : selector.glob;
  // A pattern with a slash is recursive whether or not the entry says so.
  const bool recursive = selector.recursive || pattern.find('/') != std::string::npos;
  return fmt::format("{} {} {}", selector.match ? "match" : "glob", recursive, pattern);
}

input::file::dir::FileSelector EntrySelector(const AppLogSettings& s, const DefinitionApplicationLogs& logs) {
  return {logs.Glob ? *logs.Glob : s.defaultGlob, logs.Match, logs.Recursive.value_or(false)};
}

}  // namespace

// Finds the directory's record or appends an empty one. Paths are compared as written, so /a and
// /a/ would get separate records.
VolumeReaders::Directory& VolumeReaders::directory(const std::string& path) {
  for (Directory& d : directories_) {
    if (d.path == path) return d;
  }
  return directories_.emplace_back(Directory{path, {}, {}, {}, {}});
}

// The first entry to use a selection in a directory claims it; a later one with the same selection
// is noted for WarnIfLeftOut and gets false. This keeps two entries from reading the same files
// twice. Admit only claims the selection: the entry is not read until Add is called for it.
bool VolumeReaders::Admit(const std::string& dir, std::string_view entry,
                          const DefinitionApplicationLogs& logs) {
  Directory& d = directory(dir);
  std::string selector = SelectorText(EntrySelector(s_, logs));
  for (const auto& [selecting, reader] : d.selecting) {
    if (selecting == selector) {
      left_out_.push_back(fmt::format("{} (read by {})", entry, reader));
      return false;
    }
  }
  d.selecting.emplace_back(std::move(selector), entry);
  return true;
}

// Needs `logs.Name` to be set. The first entry added to a directory gives the watcher its name.
void VolumeReaders::Add(const std::string& dir, const DefinitionApplicationLogs& logs,
                        PipelineBuilder builder, EventFields fields, EventAnnotations annotations) {
  Directory& d = directory(dir);
  if (d.routes.empty()) d.name = *logs.Name;
  // A selector and a route are added together, so the same position in both lists belongs to the
  // same entry. Start keeps this order when it hands them over.
  d.selectors.push_back(EntrySelector(s_, logs));
  d.routes.push_back({std::move(builder), std::move(fields), std::move(annotations)});
}

void VolumeReaders::WarnIfLeftOut(std::string_view object) const {
  if (left_out_.empty()) return;
  core::log::Warn().Printf(
      "application log entries of {} that select the same files as an entry before them are left out: {}",
      object, fmt::join(left_out_, ", "));
}

// Hands the collected entries over to the watchers and forgets them, so a second call starts
// nothing unless entries were added in between.
std::vector<std::shared_ptr<StreamCloser>> VolumeReaders::Start(core::Clock& clock) {
  std::vector<std::shared_ptr<StreamCloser>> watchers;
  for (Directory& d : directories_) {
    // A directory that Admit recorded but Add never filled has no selectors either, and the calls
    // to front() below need at least one.
    if (d.routes.empty()) continue;
    input::file::dir::Watcher::Settings settings;
    settings.name = d.name;
    settings.tailPolling = s_.defaultPollingInterval;
    settings.walkPolling = s_.defaultWalkingInterval;
    settings.verboseLevel = s_.verboseLevel;
    settings.relativeFilePath = true;
    settings.ackWait = s_.ackWait;
    settings.bufferSize = s_.defaultFileInputBufferSize;
    settings.maxLineSize = s_.defaultFileInputLineMaxSize;
    settings.checksumSize = s_.defaultFileInputChecksumSize;
    input::file::dir::WalkerOptions walk;
    walk.root = d.path;
    // The first selector goes into the walk's own fields and the others into moreSelectors, so
    // three entries leave two there.
    walk.glob = std::move(d.selectors.front().glob);
    walk.match = std::move(d.selectors.front().match);
    walk.recursive = d.selectors.front().recursive;
    walk.moreSelectors.assign(std::make_move_iterator(d.selectors.begin() + 1),
                              std::make_move_iterator(d.selectors.end()));
    walk.hardlinks = s_.hardlinks;
    walk.hardlinksPath = s_.hardlinksPath;
    walk.maxDepth = s_.walkerMaxDepth;
    walk.beneathRoot = true;
    walk.skipCompressed = true;
    watchers.push_back(input::file::dir::StartWatcher(std::move(settings), std::move(d.routes),
                                                      std::move(walk), s_.db, clock));
  }
  // The selectors and routes have been moved from, so the records must not be used again.
  directories_.clear();
  return watchers;
}

// The entry's own values replace the factory's before templates are expanded, so an entry may use
// fields in its Source and Type. Index is taken as written.
EventAnnotations VolumeAnnotations(const AppLogSettings& s, const DefinitionApplicationLogs& logs,
                                   const EventFields& fields) {
  EventAnnotations annotations = s.annotations;
  if (logs.Source) annotations.Source = *logs.Source;
  annotations.Source = TemplateString(annotations.Source, {&fields}, annotations.Host, nullptr, true);
  if (logs.Index) annotations.Index = *logs.Index;
  if (logs.Type) annotations.Type = *logs.Type;
  annotations.Type = TemplateString(annotations.Type, {&fields}, annotations.Host, nullptr, true);
  return annotations;
}

// Adds the pipe that replaces a file's host path with a volume source. For the product "docker",
// a.log in the volume web becomes /docker/logs/web:a.log.
PipelineBuilder AddSourcePipe(const AppLogSettings& s, PipelineBuilder b, const std::string& volume_dir,
                              const std::string& volume) {
  return b.AddPipeBuilder(pipes::NewBuilderFunc(
      [volume_dir, volume,
       prefix = core::filepath::Join("/" + s.product, "logs")]() -> core::Result<std::shared_ptr<Pipe>> {
        // Makes a new pipe on each call, because a SourcePipe keeps the source of the one file it
        // was initialized for. The captures are copies, so the function can run after
        // AddSourcePipe has returned.
        return std::shared_ptr<Pipe>(std::make_shared<SourcePipe>(volume_dir, volume, prefix));
      }));
}

// Adds the entry's processing steps, each working on what the earlier ones leave. Needs
// `logs.Name` to be set.
PipelineBuilder AddVolumePipes(const AppLogSettings& s, PipelineBuilder b,
                               const DefinitionApplicationLogs& logs, std::string_view owner,
                               const std::string& owner_id, core::Clock& clock) {
  const std::string& name = *logs.Name;
  const std::optional<core::Regexp>& pattern =
      logs.EventPattern ? logs.EventPattern : s.defaultEventPatternRegex;
  if (pattern) {
    core::log::Debug().Printf(
        "creating join pipe with regexp {} (max interval {}, max wait {}, max size {}) for {} - {} {}",
        pattern->String(), core::FormatDuration(s.defaultEventPatternMaxInterval),
        core::FormatDuration(s.defaultEventPatternMaxWait), s.defaultEventPatternMaxSize, name, owner,
        owner_id);
    // An entry can bring its own pattern, but the interval, wait and size limits come from the
    // factory's settings either way.
    b = b.AddPipeBuilder(pipes::join::NewBuilder(*pattern, s.defaultEventPatternMaxInterval,
                                                 s.defaultEventPatternMaxWait, s.defaultEventPatternMaxSize,
                                                 clock));
  } else {
    core::log::Debug().Printf("event pattern regexp is null for {} - {} {}", name, owner, owner_id);
  }
  // Comes after the join, so only the line end of the whole event is cut and breaks between joined
  // lines stay. The pipe keeps nothing from one event to the next, so no builder is needed.
  b = b.AddPipe(NewTrimPipe(false, true, "\r\n"));
  for (const auto& rule : logs.Replace) {
    // A rule without a search expression is skipped. One without a value replaces matches with
    // empty text.
    if (!rule.second.Search) continue;
    b = b.AddPipe(pipes::replace::NewReplacePipe(*rule.second.Search, rule.second.Val.value_or("")));
  }
  // Must come before the time extraction, which can then read a field taken out of the message
  // here.
  if (logs.Extraction) {
    core::log::Debug().Printf("adding extraction pipe with {} for {}", logs.Extraction->String(), owner_id);
    b = b.AddPipe(pipes::extract_fields::NewExtractFieldsPipe(*logs.Extraction));
  }
  // Without a format the text is read as RFC 3339, and without a location a time that names no
  // zone is read in the host's. The unit of 1s makes a numeric field count seconds: 1700000000 is
  // 2023-11-14T22:13:20Z.
  if (logs.TimestampField) {
    const std::string layout = logs.TimestampFormat ? *logs.TimestampFormat : std::string(core::kRFC3339Nano);
    const core::Zone zone = logs.TimestampLocation ? *logs.TimestampLocation : core::Zone::Local();
    b = b.AddPipe(NewTimeExtractPipe(*logs.TimestampField, layout, zone, 1s,
                                     logs.TimestampSetMonth.value_or(false),
                                     logs.TimestampSetDay.value_or(false), clock));
  }
  // Runs after extraction and time extraction, so those still see the text before it is hashed.
  for (const auto& rule : logs.Hashing) {
    if (!rule.second.Match) continue;
    b = b.AddPipe(pipes::hashing::NewHashingPipe(*rule.second.Match, rule.second.Function.value_or("")));
  }
  if (!logs.Override.empty()) {
    std::vector<pipes::override::Pattern> patterns;
    for (const auto& rule : logs.Override) {
      // All override rules go into one pipe. Unlike replace and hashing rules, a rule without a
      // match is passed on too.
      patterns.push_back({rule.second.Match, rule.second.Type.value_or(""), rule.second.Source.value_or(""),
                          rule.second.Index.value_or("")});
    }
    b = b.AddPipe(pipes::override::NewOverridePipe(std::move(patterns)));
  }
  // An entry's explicit 0 wins over the default and turns sampling off: with a default of 10 and
  // an entry of 0, no sampling pipe is added and all events pass. The same goes for 100.
  const int percent = logs.Sampling.Percent ? *logs.Sampling.Percent : s.defaultSamplingPercent;
  const std::optional<core::Regexp>& key = logs.Sampling.Key ? logs.Sampling.Key : s.defaultSamplingKey;
  if (percent > 0 && percent < 100) {
    // Builds a pipe only to see whether the settings work. If they do not, the entry is read
    // without sampling and a warning is logged, instead of the error turning up later when the
    // pipeline is built.
    core::Result<std::shared_ptr<Pipe>> check = pipes::sampling::NewPipe(percent, key, clock);
    if (check.ok()) {
      b = b.AddPipeBuilder(pipes::sampling::NewPipeBuilder(percent, key, clock));
    } else {
      core::log::Warn().Printf("failed to create sampling pipe for {} - {} {}. {}", name, owner, owner_id,
                               check.error());
    }
  }
  // The owner's ID and the entry's name together tell apart several entries of one workload.
  return AddTimeAndThruputPipes(std::move(b), owner_id + ":" + name, logs, s, clock);
}

}  // namespace fernwick::pipeline::watcher::factories::applogs
