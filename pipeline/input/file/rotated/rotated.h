// The rotated file input: a log file that another program rotates, read together with its rotated siblings
// in the same directory, each through its own FileInput and from its own stored position, so that lines
// written just before a rotation are not lost.
//
// The siblings are the directory's entries whose full path the pattern matches. They are read one after
// another in ascending (or descending) byte order of their paths, each to its end, and the main file last.
// The directory is listed again when the main file is at its end and its path now holds another file (a
// rotation): the former main file is then found among the siblings by its identity and read to its end
// first. A sibling that disappears from the directory while still open is read to its end through its open
// handle before it is closed, and so is a file opened before the input was built (Adopt) that is gone by
// then. A sibling read to its end is closed, and its position moves on only as its lines are acknowledged.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/regexp.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/input/file_input.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::file::rotated {

class rotateFileInput final : public Input {
 public:
  struct Settings {
    std::string path;
    core::Regexp pattern;
    bool ascendingOrder = true;
    int verboseLevel = 0;
    core::Duration tailPolling{};
    core::Duration polling{};
    core::Duration ackWait{};
    int64_t bufferSize = 0;
    int64_t maxLineSize = 0;
    int64_t checksumSize = 0;
  };

  rotateFileInput(Settings settings, std::shared_ptr<db::AckDB> db, EventFields fields,
                  EventAnnotations annotations, core::Clock& clock);

  // Before Initialize: a file of this input opened earlier by another (whose path may be gone by now, and
  // with it the only way to it), read as one of the input's files, to its end.
  void Adopt(std::shared_ptr<File> file);

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override;
  std::string_view Name() const override { return name_; }
  core::Result<EventPtr> Next(const Context& ctx) override;

 private:
  struct fileWrapper {
    FileID id;
    std::string path;
    bool processed = false;
    std::shared_ptr<input::FileInput> input;
    std::shared_ptr<File> file;
  };
  using Wrapper = std::shared_ptr<fileWrapper>;

  bool sync();
  core::Error setupCurrent(const Context& ctx);
  Wrapper getWrapper(const std::string& path, bool force);
  void closeAll();
  void CloseFile(fileWrapper& wrapper);

  const Settings settings_;
  const std::string name_;
  const std::shared_ptr<db::AckDB> db_;
  const EventFields fields_;
  const std::shared_ptr<const EventAnnotations> annotations_;
  core::Clock& clock_;
  // Rung by writes to whichever file is being read: the files' inputs share it.
  const std::shared_ptr<InputWaker> waker_ = std::make_shared<InputWaker>();

  std::vector<std::shared_ptr<File>> adopted_;  // until Initialize
  bool closed_ = false;
  std::unordered_map<FileID, Wrapper, FileIDHash> filesMap_;
  std::vector<Wrapper> filesOrdered_;  // [0] the main file, then siblings; read from the end towards 0
  std::shared_ptr<input::FileInput> currentInput_;
  size_t currentIndex_ = 0;
};

// Nothing is opened before Initialize, which opens the files there are and sets the first up to be read.
// Every file's input gets its own copy of `fields`.
std::shared_ptr<rotateFileInput> NewInput(std::string path, core::Regexp pattern, bool ascendingOrder,
                                          std::shared_ptr<db::AckDB> db, const EventFields& fields,
                                          EventAnnotations annotations, int verboseLevel,
                                          core::Duration tailPolling, core::Duration polling,
                                          core::Duration ackWait, int64_t bufferSize, int64_t maxLineSize,
                                          int64_t checksumSize, core::Clock& clock = core::SystemClock());

}  // namespace fernwick::pipeline::input::file::rotated
