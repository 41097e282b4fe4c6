#include "pipeline/input/file/rotated/rotated.h"

#include <algorithm>

#include "core/filepath/filepath.h"
#include "core/log/log.h"
#include "pipeline/input/file/listing.h"

namespace fernwick::pipeline::input::file::rotated {

namespace log = core::log;

rotateFileInput::rotateFileInput(Settings settings, std::shared_ptr<db::AckDB> db, EventFields fields,
                                 EventAnnotations annotations, core::Clock& clock)
    : settings_(std::move(settings)),
      name_("rotated-" + settings_.path),
      db_(std::move(db)),
      fields_(std::move(fields)),
      annotations_(std::make_shared<const EventAnnotations>(std::move(annotations))),
      clock_(clock) {}

void rotateFileInput::Adopt(std::shared_ptr<File> file) {
  if (file != nullptr) adopted_.push_back(std::move(file));
}

core::Result<std::shared_ptr<const PipelineConfiguration>> rotateFileInput::Initialize(const Context& ctx) {
  auto conf = std::make_shared<PipelineConfiguration>();
  conf->Polling = settings_.polling;
  conf->MaxPolling = 32 * settings_.polling;
  conf->Annotations = annotations_;
  conf->Waker = waker_;
  // The files are opened now, by whoever builds the pipeline, and not at its first read: that read may
  // wait long for its turn (pipelines held up by an output that pushes back go first), and an open file
  // keeps its lines readable once it is removed. A file that is not there yet is looked for at each read.
  // Files opened earlier are known first: the listing finds them by their identity, and what it does not
  // find is kept open and read to its end.
  for (std::shared_ptr<File>& file : adopted_) {
    auto w = std::make_shared<fileWrapper>();
    w->id = file->Id;
    w->path = file->Path;
    w->file = std::move(file);
    filesMap_.emplace(w->id, std::move(w));
  }
  adopted_.clear();
  sync();
  if (core::Error err = setupCurrent(ctx); !err.ok() && !err.Is(core::ErrorKind::kNoData)) {
    log::Debug().Printf("failed to setup current rotated file. {}", err);
  }
  return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
}

core::Result<EventPtr> rotateFileInput::Next(const Context& ctx) {
  if (closed_) {
    log::Debug().Printf("pipeline closed {} ({})", settings_.path, settings_.pattern.String());
    return core::Error::NoData();
  }
  for (;;) {
    if (!currentInput_) {
      sync();
      FW_RETURN_IF_ERROR(setupCurrent(ctx));
    }
    core::Result<EventPtr> r = currentInput_->Next(ctx);
    if (!r.ok() && r.error().Is(core::ErrorKind::kNoData)) {
      if (ctx.Closing && !ctx.Draining) {
        log::Debug().Printf("not draining, closing all {} ({})", settings_.path, settings_.pattern.String());
        closeAll();
        return r;
      }
      if (currentIndex_ > 0) {
        // A sibling read to its end. Its position moves on as its lines are acknowledged, whenever that is.
        fileWrapper& done = *filesOrdered_[currentIndex_];
        log::Debug().Printf("closing already rotated file with index {} - {} - {}", currentIndex_,
                            currentInput_->file()->Path, done.id);
        currentInput_.reset();
        CloseFile(done);
        log::Debug().Printf("setting {} {} as processed", done.path, done.id);
        done.processed = true;
        done.input.reset();
        if (core::Error err = setupCurrent(ctx); !err.ok()) {
          log::Debug().Printf("failed to setup current rotated file. {}", err);
          return err;
        }
        continue;
      }
      if (sync()) {
        FW_RETURN_IF_ERROR(setupCurrent(ctx));
        continue;
      }
      if (ctx.Closing) {
        closeAll();
        return core::Error::Exhausted();
      }
    }
    return r;
  }
}

core::Error rotateFileInput::setupCurrent(const Context& ctx) {
  for (size_t i = filesOrdered_.size(); i-- > 0;) {
    fileWrapper& w = *filesOrdered_[i];
    if (w.processed) {
      log::Debug().Printf("file index={} already processed", i);
      continue;
    }
    log::Debug().Printf("setting file {} {} - {}", i, w.path, w.id);
    if (w.input) {
      currentInput_ = w.input;
      currentIndex_ = i;
      return {};
    }
    auto in = input::NewFileInput(db_, w.file, fields_.Clone(), *annotations_, settings_.verboseLevel,
                                  settings_.tailPolling, settings_.ackWait, settings_.bufferSize,
                                  settings_.maxLineSize, settings_.checksumSize, clock_);
    in->ShareWaker(waker_);
    FW_RETURN_IF_ERROR(in->Initialize(ctx).error());
    w.input = in;
    currentInput_ = std::move(in);
    currentIndex_ = i;
    return {};
  }
  return core::Error::NoData();
}

rotateFileInput::Wrapper rotateFileInput::getWrapper(const std::string& path, bool force) {
  core::Result<std::shared_ptr<File>> file = NewFile(path);
  if (!file.ok()) {
    log::Debug().Printf("failed to open file {}. {}", settings_.path, file.error());
    return nullptr;
  }
  auto it = filesMap_.find((*file)->Id);
  if (it != filesMap_.end() && it->second->processed && force) {
    log::Debug().Printf("forcing as a new file for {}", path);
    it = filesMap_.end();
  }
  if (it != filesMap_.end()) {
    it->second->path = path;
    if (core::Error err = (*file)->Close(); !err.ok())
      log::Warn().Printf("failed to close {}, {}", path, err);
    return it->second;
  }
  auto w = std::make_shared<fileWrapper>();
  w->id = (*file)->Id;
  w->path = path;
  w->file = std::move(*file);
  return w;
}

bool rotateFileInput::sync() {
  const FileID main_id = filesOrdered_.empty() ? FileID{} : filesOrdered_[0]->id;
  Wrapper main = getWrapper(settings_.path, /*force=*/true);
  if (main && main->id == main_id) return false;
  const std::vector<Wrapper> previous = std::move(filesOrdered_);

  if (main) {
    log::Trace().Printf("wrapper for the {} - {} - {}", settings_.path, main->id, main->processed);
    filesOrdered_.assign(1, main);
  } else {
    log::Debug().Printf("failed to get a wrapper for {}", settings_.path);
    filesOrdered_.clear();
  }

  // A directory that is gone has no siblings; the files still open are read to their end all the same.
  const std::string dir(core::filepath::Split(settings_.path).first);
  DirListing listing;
  std::vector<std::string> siblings;
  if (!listing.Open(dir.empty() ? "." : dir).ok()) {
    log::Debug().Printf("failed to list {}*", settings_.path);
  } else {
    for (const DirListing::Entry& entry : listing.entries()) {
      const std::string full = dir.empty() ? entry.name : JoinName(dir, entry.name);
      struct stat status;
      if (listing.Status(entry, full, status).ok() && S_ISDIR(status.st_mode)) continue;
      if (full == settings_.path) continue;
      if (settings_.pattern.MatchString(full)) {
        log::Debug().Printf("pattern match {} = {}", full, settings_.pattern.String());
        siblings.push_back(full);
      } else {
        log::Trace().Printf("skipping {}, not matching {} with pattern {}", full, settings_.path,
                            settings_.pattern.String());
      }
    }
  }
  // Read from the end of the list: descending order here reads them ascending.
  if (settings_.ascendingOrder) {
    std::sort(siblings.rbegin(), siblings.rend());
  } else {
    std::sort(siblings.begin(), siblings.end());
  }
  for (const std::string& sibling : siblings) {
    log::Trace().Printf("found file {}", sibling);
    if (Wrapper w = getWrapper(sibling, /*force=*/false)) {
      filesOrdered_.push_back(std::move(w));
    } else {
      log::Trace().Printf("failed to get a wrapper for {}", sibling);
    }
  }

  std::unordered_map<FileID, Wrapper, FileIDHash> listed;
  for (const Wrapper& w : filesOrdered_) listed.emplace(w->id, w);

  // A file gone from the directory while still open keeps its handle and is read to its end before the
  // others: lines it still holds are not lost. Among those, the order stays as it was.
  auto keep = [&](const Wrapper& w) {
    if (listed.contains(w->id) || !w->file || w->processed) return;
    log::Debug().Printf("keeping {} {} open to read it to its end", w->path, w->id);
    listed.emplace(w->id, w);
    filesOrdered_.push_back(w);
  };
  for (const Wrapper& w : previous) keep(w);
  for (const auto& [id, w] : filesMap_) keep(w);
  // Changed: another file leads, or the files are others. A file kept open that now leads (its path and
  // siblings gone) is no change, or the reads would go round without end.
  bool changed =
      (previous.empty() ? nullptr : previous[0]) != (filesOrdered_.empty() ? nullptr : filesOrdered_[0]);
  changed |= listed.size() != filesMap_.size();
  for (const auto& [id, w] : listed) changed |= !filesMap_.contains(id);
  // The files that were read to their end and are gone are forgotten (their handles are closed already).
  filesMap_ = std::move(listed);
  return changed;
}

void rotateFileInput::CloseFile(fileWrapper& wrapper) {
  if (!wrapper.file) return;
  if (core::Error err = wrapper.file->Close(); !err.ok()) {
    log::Warn().Printf("failed to close file {}. {}", wrapper.file->Path, err);
  }
  wrapper.file.reset();
}

void rotateFileInput::closeAll() {
  closed_ = true;
  log::Debug().Printf("closing files");
  currentInput_.reset();
  for (auto it = filesOrdered_.rbegin(); it != filesOrdered_.rend(); ++it) {
    fileWrapper& w = **it;
    w.input.reset();
    if (w.file) {
      log::Debug().Printf("closing {}", w.path);
      CloseFile(w);
    }
  }
  for (auto& [id, w] : filesMap_) {
    w->input.reset();
    CloseFile(*w);
  }
  log::Debug().Printf("closed files");
}

std::shared_ptr<rotateFileInput> NewInput(std::string path, core::Regexp pattern, bool ascendingOrder,
                                          std::shared_ptr<db::AckDB> db, const EventFields& fields,
                                          EventAnnotations annotations, int verboseLevel,
                                          core::Duration tailPolling, core::Duration polling,
                                          core::Duration ackWait, int64_t bufferSize, int64_t maxLineSize,
                                          int64_t checksumSize, core::Clock& clock) {
  rotateFileInput::Settings settings{
      std::move(path), std::move(pattern), ascendingOrder, verboseLevel, tailPolling, polling,
      ackWait,         bufferSize,         maxLineSize,    checksumSize};
  return std::make_shared<rotateFileInput>(std::move(settings), std::move(db), fields.Clone(),
                                           std::move(annotations), clock);
}

}  // namespace fernwick::pipeline::input::file::rotated
