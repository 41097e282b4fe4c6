// How an application-log volume is read, whichever runtime mounted it: an entry's routing, the pipes its
// settings call for, and the directory watcher over the volume.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "pipeline/definition.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/file/dir/walker.h"
#include "pipeline/input/file/dir/watcher.h"
#include "pipeline/pipe.h"
#include "pipeline/pipeline_builder.h"
#include "pipeline/watcher/factories/applogs/settings.h"

namespace fernwick::pipeline::watcher::factories::applogs {

// The settings of an entry as the trace line prints them.
std::string EntryText(const DefinitionApplicationLogs& logs);

// One entry to read: its name among the object's entries, and its settings.
struct VolumeEntry {
  std::string_view name;
  const DefinitionApplicationLogs* logs;
};

// The entries of `volumes` to read for the object `id`, in the map's order (by name), each naming a volume:
// none at all when one of them is disabled (so that no watcher has to be stopped again), and no more than
// kMaxEntriesPerObject, the rest left out with one warning naming `object` ("pod web-1/shop").
std::vector<VolumeEntry> EntriesToRead(const std::map<std::string, DefinitionVolume>& volumes,
                                       const std::string& id, std::string_view object);

// The directories that one object's entries read, and how: each directory is read by one directory
// watcher, and each of its files by one entry, the first by name whose glob, match and recursive flag select
// it. An entry that selects as one before it on the same directory does would never get a file: it is left
// out, and named in one warning.
//
//   VolumeReaders readers(settings);
//   if (readers.Admit(dir, entry.name, logs)) readers.Add(dir, logs, builder, fields, annotations);
//   ... every entry so, then:
//   readers.WarnIfLeftOut("pod web-1/shop");
//   std::vector<std::shared_ptr<StreamCloser>> watchers = readers.Start(clock);
class VolumeReaders {
 public:
  explicit VolumeReaders(const AppLogSettings& s) : s_(s) {}

  // Whether `entry` selects files of `dir` otherwise than every entry before it there.
  bool Admit(const std::string& dir, std::string_view entry, const DefinitionApplicationLogs& logs);
  // The entry admitted last for `dir` reads the files it selects there with these.
  void Add(const std::string& dir, const DefinitionApplicationLogs& logs, PipelineBuilder builder,
           EventFields fields, EventAnnotations annotations);
  // One warning naming `object` and every entry left out, with the entry that selects as it does.
  void WarnIfLeftOut(std::string_view object) const;
  // Starts the watcher of each directory an entry was added for. Their files are walked confined to the
  // directory (no link is followed out of it, no directory link is descended into), and compressed
  // rotations are left alone.
  std::vector<std::shared_ptr<StreamCloser>> Start(core::Clock& clock);

 private:
  struct Directory {
    std::string path;
    std::string name;  // the volume of its first entry: its log prefix
    std::vector<std::pair<std::string, std::string>> selecting;  // (selector, entry) of every admitted entry
    std::vector<input::file::dir::FileSelector> selectors;       // one for each route
    std::vector<input::file::dir::Watcher::Route> routes;
  };
  Directory& directory(const std::string& path);

  const AppLogSettings& s_;
  std::vector<Directory> directories_;  // in the order of their first entries
  std::vector<std::string> left_out_;   // "<entry> (read by <entry>)"
};

// The factory's default annotations with the entry's source, index and type in their place; source and type
// are filled from `fields` and the host (unknown placeholders stay).
EventAnnotations VolumeAnnotations(const AppLogSettings& s, const DefinitionApplicationLogs& logs,
                                   const EventFields& fields);

// The source pipe of a volume's files for a Splunk output: a file's source becomes
// "/<product>/logs/<volume>:<path below volume_dir>". Each file's pipeline gets a pipe of its own, as the
// pipe works out the source from the file its pipeline reads.
PipelineBuilder AddSourcePipe(const AppLogSettings& s, PipelineBuilder b, const std::string& volume_dir,
                              const std::string& volume);

// The pipes of an entry, after its source pipe: multi-line join, trim, replace, extraction, timestamp,
// hashing, override, sampling, then the entry's own time correction and throughput limit (named by
// "<owner id>:<volume>"). `owner` ("container" or "pod") and `owner_id` name the entry in log lines.
PipelineBuilder AddVolumePipes(const AppLogSettings& s, PipelineBuilder b,
                               const DefinitionApplicationLogs& logs, std::string_view owner,
                               const std::string& owner_id, core::Clock& clock);

}  // namespace fernwick::pipeline::watcher::factories::applogs
