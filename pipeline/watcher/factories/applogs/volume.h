// How an application-log volume is read, whichever runtime mounted it: an entry's routing, the pipes its
// settings call for, and the directory watcher over the volume.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "pipeline/definition.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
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

// The directories that one object's entries read. Each is read by one entry, the first by name: a second
// reader would ship each of its lines once more, under whatever routing its entry chose. The others are
// left out, and named in one warning.
class VolumeReaders {
 public:
  // Whether `entry` is the first to read `dir`.
  bool Admit(const std::string& dir, std::string_view entry);
  // One warning naming `object` and every entry left out, with the entry that reads its directory.
  void WarnIfLeftOut(std::string_view object) const;

 private:
  std::map<std::string, std::string> readers_;  // the reading entry, by directory
  std::vector<std::string> left_out_;           // "<entry> (read by <entry>)"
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

// Starts the directory watcher of the entry over `volume_dir`: its files are walked confined to the volume
// (no link is followed out of it, no directory link is descended into) and compressed rotations are left
// alone.
std::shared_ptr<StreamCloser> StartVolumeWatcher(const AppLogSettings& s,
                                                 const DefinitionApplicationLogs& logs,
                                                 std::string volume_dir, PipelineBuilder builder,
                                                 const EventFields& fields, EventAnnotations annotations,
                                                 core::Clock& clock);

}  // namespace fernwick::pipeline::watcher::factories::applogs
