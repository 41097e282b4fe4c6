// AckTracker: which lines of one file are done, and the position that may be stored for it.
//
// The stored position of a file must never pass a line that is not yet delivered, or a crash loses that
// line. Acknowledgements do not arrive in reading order: pipes acknowledge the events they drop at once,
// while earlier events still wait in an output; a join pipe holds events; per-index and per-output paths
// deliver independently. So the tracker keeps the byte ranges that are done, and the position stored is the
// end of the done run that starts at the last stored position.
//
// Each line's position is a FileSpan: its bytes [begin, end) in the generation of the content it was read
// from (a file that shrank is read again from 0 in a new generation, and positions of the content before
// are ignored). The file's origin (NewFileOrigin) turns the event operations into tracker operations:
//   acknowledged    the span is done;
//   handed over     an earlier span merged into a later one (a join, or an output that lets its latest
//                   event of the file stand for the batch) is done once the later one is. Adjacent spans
//                   simply become one larger span, which costs no lock; others are noted here until the
//                   later span is acknowledged;
//   given up        nothing is done: the position stays before that span until the file is read again.
//
// Positions are saved to the AckDB at most once per save interval while acknowledgements stream in; the
// input saves what is left when it runs out of data, and once retired every change is saved at once.
// Acknowledgements settled in an AckRound (an output's batch) save the positions of all their files at the
// end of the round, in one write. Saves are serialised by the AckDB's save order, each writing the latest
// state, so a position of the content before a truncation is never written after the position of the new
// content.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/log/log.h"
#include "core/mutex.h"
#include "pipeline/done_ranges.h"
#include "pipeline/event_origin.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/input/file/file.h"

namespace fernwick::pipeline::input::file::input {

// The position of one line, or of a run of lines handed over to one event.
struct FileSpan {
  int64_t begin = 0;
  int64_t end = 0;
  uint32_t generation = 0;
};

class AckTracker : public std::enable_shared_from_this<AckTracker> {
 public:
  // How long acknowledgements may collect before their position is saved.
  static constexpr core::Duration kSaveInterval = std::chrono::milliseconds(100);

  AckTracker(std::shared_ptr<db::AckDB> db, FileID id, std::string path, core::Clock& clock,
             core::log::Logger log);

  // Pipeline task: the position of the line read from `begin` to `end`.
  FileSpan Span(int64_t begin, int64_t end) const {
    return FileSpan{begin, end, generation_.load(std::memory_order_acquire)};
  }
  // Pipeline task: forgets the lines handed out so far and continues from `pos` with `checksum`. With
  // `next_generation` (the file was restarted) their acknowledgements are ignored from now on. With `save`,
  // the point is saved at once and the save's failure returned.
  core::Error Reset(int64_t pos, uint64_t checksum, bool next_generation, bool save);

  void Ack(const FileSpan& span);
  // `earlier` is done once `later` is; `later` may grow to cover it.
  void HandOver(const FileSpan& earlier, FileSpan& later);
  void GiveUp(const FileSpan& span);
  // Whether a span of the current generation was given up: the position cannot pass it in this run.
  bool GaveUp() const { return gave_up_.load(std::memory_order_acquire); }

  // The end of the done run: the position to store.
  int64_t Committed() const { return committed_.load(std::memory_order_acquire); }
  uint32_t Generation() const { return generation_.load(std::memory_order_acquire); }
  uint64_t Checksum() const { return checksum_.load(std::memory_order_acquire); }
  void SetChecksum(uint64_t checksum) { checksum_.store(checksum, std::memory_order_release); }

  // Saves a position that changed since the last save: always with `force`, else when the save interval
  // has passed.
  void Save(bool force);
  // The input is done reading: saves what is pending, and from now on every change at once.
  void Retire();
  // Before the tracker is shared: `listener` is called, outside the tracker's lock, whenever an
  // acknowledged position is left for a later save (its save interval has not passed, or a save failed).
  // The input's next read that finds nothing stores it, so that read must not be skipped.
  void OnUnsaved(std::function<void()> listener) { on_unsaved_ = std::move(listener); }

  const FileID& id() const { return id_; }
  const std::string& path() const { return path_; }

 private:
  // Marks the span done, with every span waiting for it; returns whether the committed position moved.
  bool MarkDone(int64_t begin, int64_t end) FW_REQUIRES(mu_);
  // After an acknowledgement moved the position: saves when that is due, at the end of the thread's
  // AckRound when one is open.
  void SaveIfDue();
  core::Error SaveNow();
  // Under the AckDB's save order: the position to save now, or nothing when it is saved already.
  // `ends_pending` when the end of the AckRound that gathered it takes it.
  std::optional<db::FileAckPoint> TakePoint(bool ends_pending);
  // A save of a taken point failed: the next save tries again.
  void MarkUnsaved();
  // The saves an AckRound gathered for the files of one AckDB.
  class PendingSaves;

  const std::shared_ptr<db::AckDB> db_;
  const FileID id_;
  const std::string path_;
  core::Clock& clock_;
  core::log::Logger log_;
  std::function<void()> on_unsaved_;

  std::atomic<int64_t> committed_{0};
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint64_t> checksum_{0};
  std::atomic<bool> retired_{false};
  std::atomic<bool> gave_up_{false};

  mutable core::Mutex mu_;
  DoneRanges ranges_ FW_GUARDED_BY(mu_);  // of the current generation
  bool dirty_ FW_GUARDED_BY(mu_) = false;  // committed or checksum changed since the last save
  core::Duration last_save_ FW_GUARDED_BY(mu_){};
  bool saved_once_ FW_GUARDED_BY(mu_) = false;
  bool pending_ FW_GUARDED_BY(mu_) = false;  // waiting for the end of an AckRound to be saved
};

// The origin of a file's events, whose positions are FileSpans kept by `tracker`.
OriginRef NewFileOrigin(EventAnnotations annotations, std::shared_ptr<const EventFields> base_fields,
                        std::string ack_id, std::shared_ptr<AckTracker> tracker);

}  // namespace fernwick::pipeline::input::file::input
