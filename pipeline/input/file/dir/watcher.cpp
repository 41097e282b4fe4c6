/*
 * Runs one task that walks a directory on a timer and keeps a pipeline for each file the walk
 * reports. StartWatcher builds the object and starts Monitor; each walk calls back into onAdded,
 * which builds a pipeline and stores it in inputs_, or onRemoved, which moves the entry out to a
 * drain task in drains_. Neither container has a lock: they belong to the monitor task until
 * RequestClose has joined it, and to the closing thread from then on. Closing takes two steps,
 * RequestClose and then AwaitClosed, and the counters other threads may read are atomics.
 */
#include "pipeline/input/file/dir/watcher.h"

#include <vector>

#include "core/contract/contract.h"
#include "core/duration.h"

namespace fernwick::pipeline::input::file::dir {

namespace {

// push_back moves the route in, where an initializer list would copy its parts.
std::vector<Watcher::Route> OneRoute(PipelineBuilder builder, EventFields fields,
                                     EventAnnotations annotations) {
  std::vector<Watcher::Route> routes;
  routes.push_back({std::move(builder), std::move(fields), std::move(annotations)});
  return routes;
}

}  // namespace

// Fits only a walk without moreSelectors: the single route made here must match the selector count
// checked by the constructor it delegates to.
Watcher::Watcher(Settings settings, PipelineBuilder builder, WalkerOptions walker,
                 std::shared_ptr<db::AckDB> ack_db, EventFields fields, EventAnnotations annotations,
                 core::Clock& clock)
    : Watcher(std::move(settings), OneRoute(std::move(builder), std::move(fields), std::move(annotations)),
              std::move(walker), std::move(ack_db), clock) {}

// Members are initialised in the order the class declares them, so root_ and selectors_ read
// `walker` before walker_ takes it over. Declaring walker_ ahead of them would leave them reading
// a moved-from object. For the same reason log_ takes its prefix from settings_, not from the
// parameter.
Watcher::Watcher(Settings settings, std::vector<Route> routes, WalkerOptions walker,
                 std::shared_ptr<db::AckDB> ack_db, core::Clock& clock)
    : settings_(std::move(settings)),
      log_(core::log::WithPrefix(settings_.name + " - ")),
      routes_(std::move(routes)),
      ackDB_(std::move(ack_db)),
      root_(walker.root),
      clock_(clock),
      metricsMonitoredFilesRate_(core::metrics::GetRate("watched_monitored_files_rate")),
      selectors_(walker.moreSelectors.size() + 1),
      walker_(std::move(walker), *this) {
  // onAdded uses the selector's index to pick a route. Two entries in moreSelectors make three
  // selectors, so three routes are required.
  core::contract::True(routes_.size() == selectors_);
}

Watcher::~Watcher() {
  // Owners that care close first.
  if (!closed_.load(std::memory_order_acquire)) (void)RequestClose(/*drain=*/false);
  // Does nothing when the owner has already awaited the close, since awaited_ is set by then.
  AwaitClosed();
}

void Watcher::Start() {
  monitor_ = core::Task("dir-" + settings_.name, [this] { Monitor(); });
}

void Watcher::Monitor() {
  // A ticker: walks start on a fixed grid, and one that overran its period is followed by the next at once.
  core::Time next = clock_.Now();
  for (;;) {
    // Joins only finished drains, so a slow one does not delay the walk.
    ReapDrains(false);
    (void)walker_.Walk();  // logged by the walker; the next tick walks again
    // Stored before walks_ is raised, so a thread that sees the new walk count also sees a file
    // count at least as recent as that walk.
    followed_.store(inputs_.size(), std::memory_order_release);
    walks_.fetch_add(1, std::memory_order_acq_rel);
    metricsMonitoredFilesRate_->Value(static_cast<int64_t>(inputs_.size()));
    log_.Trace().Printf("sleep for {}", core::FormatDuration(settings_.walkPolling));
    next += settings_.walkPolling;
    // With a period of 60s and a walk begun at 0, a walk ending at 70 leaves next at 60 and the
    // following walk starts at once, back on the grid. One ending at 130 is 70 late, so next
    // becomes 130: the missed ticks are dropped and the grid starts anew from there.
    if (const core::Time now = clock_.Now(); now - next >= settings_.walkPolling) next = now;
    if (chClose_.WaitUntil(next, clock_)) break;
  }
  log_.Debug().Printf("signal to close monitor");
}

core::Error Watcher::RequestClose(bool drain) {
  // The exchange lets a single caller through, even when several close at the same time.
  if (closed_.exchange(true, std::memory_order_acq_rel))
    return core::Error("already closed", core::ErrorKind::kClosed);
  chClose_.Close();
  // Must come before inputs_ is touched: a walk still running could add or erase entries during
  // the loop below.
  monitor_.Join();
  core::log::Debug().Printf("closing, drain = {}", drain);

  // Every pipeline is asked first and awaited after, so that their closes (a drain waits for
  // acknowledgements) overlap without a thread for each of thousands of files.
  closing_.reserve(inputs_.size());
  for (auto& [id, in] : inputs_) {
    const std::string& path = in.input->file()->Path;
    if (drain) log_.Debug().Printf("draining pipeline and closing {}", path);
    // A pipeline that refuses is logged and left out of closing_, so AwaitClosed does not wait for
    // it; the others are still asked.
    if (core::Error err = in.pipeline->RequestClose(drain); !err.ok()) {
      log_.Warn().Printf("Failed to close file input {}. {}", path, err);
      continue;
    }
    // A plain pointer is enough, as inputs_ keeps the pipeline alive until AwaitClosed has waited
    // for it.
    closing_.push_back(in.pipeline.get());
  }
  return {};
}

void Watcher::AwaitClosed() {
  if (awaited_) return;
  awaited_ = true;
  for (Pipeline* p : closing_) p->AwaitClosed();
  closing_.clear();
  inputs_.clear();
  followed_.store(0, std::memory_order_release);
  // Drains under way read on to the end: the outputs no longer hold them up once the daemon stops.
  ReapDrains(true);
  // Comes last because pipelines and drains read through open file handles.
  walker_.CloseAll();
}

void Watcher::ReapDrains(bool all) {
  for (auto it = drains_.begin(); it != drains_.end();) {
    if (!all && !it->done.load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    // The join has to precede the erase, which destroys the flag the task writes to.
    it->task.Join();
    it = drains_.erase(it);
  }
}

core::Error Watcher::onAdded(const std::shared_ptr<File>& file, size_t selector) {
  // Two readers of one file would send its lines twice: it is followed again once its drain is done.
  for (const Drain& d : drains_) {
    // A drain that is done but not yet reaped does not block the file.
    if (d.id == file->Id && !d.done.load(std::memory_order_acquire)) {
      return core::Errorf("the file is still being read to its end since it was removed from monitoring");
    }
  }
  log_.Info().Printf("added file {}", file->Path);
  const Route& route = routes_.at(selector);
  // The route serves every file its selector finds, so the path of this one goes into a copy.
  EventFields fields = route.fields.CloneWith(1);
  if (settings_.relativeFilePath && settings_.verboseLevel > 0) {
    if (std::optional<std::string> relative = RelativePath(root_, file->Path)) {
      // Replaces a configured field of the same name.
      fields.V.insert_or_assign("file_path", FieldValue(std::move(*relative)));
    }
  }
  std::shared_ptr<input::FileInput> in = input::NewFileInput(
      ackDB_, file, std::move(fields), route.annotations, settings_.verboseLevel, settings_.tailPolling,
      settings_.ackWait, settings_.bufferSize, settings_.maxLineSize, settings_.checksumSize, clock_);
  in->HoldUnfinishedLines(settings_.unfinishedLineWait);
  core::Result<std::unique_ptr<Pipeline>> pipeline =
      route.builder.SetInput(in).Rename("file-" + file->Path).Build();
  // Checked before the old entry is looked up, so a failed build leaves inputs_ as it was.
  if (!pipeline.ok()) {
    log_.Error().Printf("Failed to construct pipe. {}", pipeline.error());
    return pipeline.error();
  }
  if (auto it = inputs_.find(file->Id); it != inputs_.end()) {
    log_.Debug().Printf("File {} with ID={} already exists. Closing old {}.", file->Path,
                        file->Id, it->second.input->file()->Path);
    if (core::Error err = it->second.pipeline->DrainAndClose(); !err.ok()) {
      log_.Error().Printf("Failed to close pipeline. {}", err);
    }
  }
  inputs_[file->Id] = watcherInput{std::move(in), std::move(*pipeline)};
  followed_.store(inputs_.size(), std::memory_order_release);
  return {};
}

// The walker leaves the file's handle to this: it is released once the file's pipeline has read it to its
// end.
core::Error Watcher::onRemoved(const std::shared_ptr<File>& file) {
  log_.Info().Printf("removed file {}", file->Path);
  auto it = inputs_.find(file->Id);
  if (it == inputs_.end()) {
    // Without an entry there is no pipeline to wait for, so the handle is closed here.
    if (core::Error err = file->Close(); !err.ok())
      log_.Warn().Printf("Filed to close the file '{}'. {}", file->Path, err);
    return {};
  }
  // Shared ownership keeps the input and pipeline alive for the task after the entry is erased.
  auto in = std::make_shared<watcherInput>(std::move(it->second));
  inputs_.erase(it);
  followed_.store(inputs_.size(), std::memory_order_release);
  // A list never moves its elements, so the task's pointer to `done` stays valid while other
  // drains come and go.
  Drain& d = drains_.emplace_back();
  d.id = file->Id;
  std::atomic<bool>* done = &d.done;
  d.task = core::Task("drain-file", [this, in, file, done] {
    const std::string& path = in->input->file()->Path;
    log_.Info().Printf("closing file {} after eof", path);
    if (core::Error err = in->pipeline->DrainAndClose(); !err.ok()) {
      log_.Error().Printf("Failed to close pipeline. {}", err);
    }
    // The pipeline goes before the handle it reads through is closed.
    in->pipeline.reset();
    if (core::Error err = file->Close(); !err.ok()) {
      log_.Warn().Printf("Filed to close the file '{}'. {}", file->Path, err);
    }
    log_.Info().Printf("file {} closed after eof", path);
    // Set last: from here on onAdded may accept the same file again, and ReapDrains may join this
    // task.
    done->store(true, std::memory_order_release);
  });
  return {};
}

core::Result<std::shared_ptr<Watcher>> NewWatcher(std::string name, PipelineBuilder builder, std::string root,
                                                  std::string glob, std::optional<core::Regexp> match,
                                                  bool recursive, bool hardlinks, std::string hardlinksPath,
                                                  core::Duration tailPolling, core::Duration walkPolling,
                                                  std::shared_ptr<db::AckDB> ackDB, int verboseLevel,
                                                  bool relativeFilePath, const EventFields& fields,
                                                  EventAnnotations annotations, core::Duration ackWait,
                                                  int64_t bufferSize, int64_t maxLineSize, int maxDepth,
                                                  int64_t checksumSize, core::Clock& clock) {
  // Filled by position, so the order must follow the struct; neighbours of the same type, such as
  // bufferSize and maxLineSize, would swap without a compile error. unfinishedLineWait is not
  // given and stays zero.
  Watcher::Settings settings{std::move(name), tailPolling, walkPolling, verboseLevel, relativeFilePath,
                             ackWait,         bufferSize,  maxLineSize, checksumSize};
  WalkerOptions walker{std::move(root), std::move(glob),          std::move(match), recursive,
                       hardlinks,       std::move(hardlinksPath), maxDepth};
  return StartWatcher(std::move(settings), std::move(builder), std::move(walker), std::move(ackDB), fields,
                      std::move(annotations), clock);
}

std::shared_ptr<Watcher> StartWatcher(Watcher::Settings settings, PipelineBuilder builder, WalkerOptions walker,
                                      std::shared_ptr<db::AckDB> ackDB, const EventFields& fields,
                                      EventAnnotations annotations, core::Clock& clock) {
  // The caller keeps its fields, so the route gets a clone.
  return StartWatcher(std::move(settings),
                      OneRoute(std::move(builder), fields.Clone(), std::move(annotations)), std::move(walker),
                      std::move(ackDB), clock);
}

std::shared_ptr<Watcher> StartWatcher(Watcher::Settings settings, std::vector<Watcher::Route> routes,
                                      WalkerOptions walker, std::shared_ptr<db::AckDB> ackDB,
                                      core::Clock& clock) {
  const auto watching = [&](const std::string& glob, const std::optional<core::Regexp>& match) {
    core::log::Info().Printf("watching {}/(glob = {}, match = {})", walker.root, glob,
                             match ? match->String() : "");
  };
  // Logged before the watcher is made, because the lambda refers to `walker`, which is moved from
  // below.
  watching(walker.glob, walker.match);
  for (const FileSelector& more : walker.moreSelectors) watching(more.glob, more.match);
  auto watcher = std::make_shared<Watcher>(std::move(settings), std::move(routes), std::move(walker),
                                           std::move(ackDB), clock);
  // The task uses the watcher through a plain `this`, so it starts only once construction is
  // complete.
  watcher->Start();
  return watcher;
}

}  // namespace fernwick::pipeline::input::file::dir
