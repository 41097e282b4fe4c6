/*
 * Turns acknowledgements of a file's lines into a stored read position. FileOrigin passes event
 * operations to the AckTracker, which records the done ranges under mu_ and, when the committed
 * position moves, saves it at once, at the end of the thread's AckRound, or later if the save
 * interval is still running. A save takes the AckDB's save order first and mu_ second, and holds
 * the save order until the write is finished. The dirty flag is cleared when a position is taken
 * and set again if its write fails.
 */
#include "pipeline/input/file/input/ack_tracker.h"

#include <vector>

#include "pipeline/acknowledgement.h"

namespace fernwick::pipeline::input::file::input {

namespace {

// Positions that hold no FileSpan are ignored by all three operations. The shared pointer keeps
// the tracker alive for as long as an event still refers to this origin.
class FileOrigin final : public EventOrigin {
 public:
  FileOrigin(EventAnnotations annotations, std::shared_ptr<const EventFields> base_fields, std::string ack_id,
             std::shared_ptr<AckTracker> tracker)
      : EventOrigin(std::move(annotations), std::move(base_fields), std::move(ack_id)),
        tracker_(std::move(tracker)) {}

 protected:
  void Ack(const AckData& position) const override {
    if (const FileSpan* span = position.get<FileSpan>()) tracker_->Ack(*span);
  }
  void HandOver(const AckData& earlier, AckData& later) const override {
    const FileSpan* from = earlier.get<FileSpan>();
    FileSpan* to = later.get<FileSpan>();
    if (from != nullptr && to != nullptr) tracker_->HandOver(*from, *to);
  }
  void GiveUp(const AckData& position) const override {
    if (const FileSpan* span = position.get<FileSpan>()) tracker_->GiveUp(*span);
  }

 private:
  const std::shared_ptr<AckTracker> tracker_;
};

}  // namespace

OriginRef NewFileOrigin(EventAnnotations annotations, std::shared_ptr<const EventFields> base_fields,
                        std::string ack_id, std::shared_ptr<AckTracker> tracker) {
  return MakeOrigin<FileOrigin>(std::move(annotations), std::move(base_fields), std::move(ack_id),
                                std::move(tracker));
}

AckTracker::AckTracker(std::shared_ptr<db::AckDB> db, FileID id, std::string path, core::Clock& clock,
                       core::log::Logger log)
    : db_(std::move(db)), id_(id), path_(std::move(path)), clock_(clock), log_(std::move(log)) {}

core::Error AckTracker::Reset(int64_t pos, uint64_t checksum, bool next_generation, bool save) {
  // Held through the write below, so a save that already took a position of the old content
  // finishes first, and one that starts later sees the new state.
  core::MutexLock save_lock(db_->save_order());
  {
    core::MutexLock lock(mu_);
    ranges_.Reset(pos);
    if (next_generation) {
      generation_.fetch_add(1, std::memory_order_acq_rel);
      gave_up_.store(false, std::memory_order_release);
    }
    committed_.store(pos, std::memory_order_release);
    checksum_.store(checksum, std::memory_order_release);
    // The new position counts as stored, even without `save`; a later acknowledgement that moves
    // it makes it dirty again.
    dirty_ = false;
  }
  if (!save) return {};
  core::Error err = db_->SavePos(id_, path_, {pos, checksum});
  if (!err.ok()) MarkUnsaved();
  return err;
}

void AckTracker::Ack(const FileSpan& span) {
  bool moved = false;
  {
    core::MutexLock lock(mu_);
    const uint32_t generation = generation_.load(std::memory_order_relaxed);
    // Compared under mu_, which Reset also holds while it changes the generation, so an old span
    // can never mark bytes of the new content as done.
    if (span.generation != generation) {
      log_.Debug().Printf(
          "Ignoring ack={}, truncateIndex={}, current ackPod = {}, current truncateIndex = {}", span.end,
          span.generation, Committed(), generation);
      return;
    }
    moved = MarkDone(span.begin, span.end);
  }
  // Called after mu_ is released, because saving takes the save order before mu_; the reverse
  // order could deadlock with another save.
  if (moved) SaveIfDue();
}

void AckTracker::HandOver(const FileSpan& earlier, FileSpan& later) {
  if (earlier.generation != later.generation) return;  // the content before a restart is not kept
  // For example, [0, 10) handed to [10, 25) makes the later span [0, 25), and its acknowledgement
  // then covers both.
  if (DoneRanges::Join(earlier.begin, earlier.end, later.begin, later.end)) return;
  // Lines in between went elsewhere: `earlier` waits for `later` here.
  core::MutexLock lock(mu_);
  // The first check only compared the spans with each other; a Reset may have started a new
  // generation since, and its ranges must not receive old offsets.
  if (earlier.generation != generation_.load(std::memory_order_relaxed)) return;
  ranges_.AddWaiting(earlier.begin, earlier.end, later.begin, later.end);
}

void AckTracker::GiveUp(const FileSpan& span) {
  log_.Debug().Printf("the lines from pos={} to pos={} were given up without acknowledgement", span.begin,
                      span.end);
  // The ranges stay untouched, so the gap holds the position back: with 100 committed and [100,
  // 150) given up, acknowledging [150, 200) leaves it at 100.
  if (span.generation == generation_.load(std::memory_order_acquire)) {
    gave_up_.store(true, std::memory_order_release);
  }
}

bool AckTracker::MarkDone(int64_t begin, int64_t end) {
  // A range beyond a gap is recorded without moving the position. From 0, [10, 20) returns false;
  // [0, 10) then moves it straight to 20.
  if (!ranges_.MarkDone(begin, end)) return false;
  committed_.store(ranges_.committed(), std::memory_order_release);
  dirty_ = true;
  return true;
}

class AckTracker::PendingSaves final : public AckRound::Deferred {
 public:
  explicit PendingSaves(std::shared_ptr<db::AckDB> db) : db_(std::move(db)) {}

  void Add(std::shared_ptr<AckTracker> tracker) { trackers_.push_back(std::move(tracker)); }

  void Finish() override {
    core::MutexLock save_lock(db_->save_order());
    std::vector<db::AckDB::Save> saves;
    std::vector<AckTracker*> taken;
    saves.reserve(trackers_.size());
    for (const auto& tracker : trackers_) {
      // Nothing comes back if another save has already stored the position. Only trackers whose
      // dirty flag was cleared here go into `taken`, to be marked again should the write fail.
      if (std::optional<db::FileAckPoint> point = tracker->TakePoint(/*ends_pending=*/true)) {
        saves.push_back({tracker->id_, *point});
        taken.push_back(tracker.get());
      }
    }
    if (saves.empty() || db_->SaveAll(saves).ok()) return;  // a failure is logged there
    for (AckTracker* tracker : taken) tracker->MarkUnsaved();
  }

 private:
  const std::shared_ptr<db::AckDB> db_;
  std::vector<std::shared_ptr<AckTracker>> trackers_;
};

void AckTracker::SaveIfDue() {
  AckRound* round = AckRound::Current();
  bool later = false;
  {
    core::MutexLock lock(mu_);
    // The first save and those of a retired file never wait. With a save at 1000 ms, an
    // acknowledgement at 1060 ms is left for later, while one at 1100 ms is due.
    later = !retired_.load(std::memory_order_acquire) && saved_once_ &&
            clock_.Monotonic() - last_save_ < kSaveInterval;
    if (!later && round != nullptr) {
      // Keeps a tracker from being queued twice, whether by this round or by another thread's.
      if (pending_) return;  // the round that has it saves the latest position
      pending_ = true;
    }
  }
  if (later) {
    if (on_unsaved_) on_unsaved_();
    return;
  }
  if (round == nullptr) {
    (void)SaveNow();  // logged there, and the position stays dirty for the next save
    return;
  }
  // The cast relies on PendingSaves being the only type registered under an AckDB's address.
  auto* pending = static_cast<PendingSaves*>(round->Find(db_.get()));
  if (pending == nullptr) {
    auto made = std::make_unique<PendingSaves>(db_);
    pending = made.get();
    round->Add(db_.get(), std::move(made));
  }
  pending->Add(shared_from_this());
}

void AckTracker::Save(bool force) {
  if (!force) {
    core::MutexLock lock(mu_);
    if (!dirty_ || (saved_once_ && clock_.Monotonic() - last_save_ < kSaveInterval)) return;
  }
  (void)SaveNow();  // logged there, and the position stays dirty for the next save
}

core::Error AckTracker::SaveNow() {
  {
    core::MutexLock lock(mu_);
    // A clean tracker returns here without waiting for the save order, which may be held during
    // another file's write. TakePoint checks again, as the position may be saved during the wait.
    if (!dirty_) return {};
  }
  core::MutexLock save_lock(db_->save_order());
  std::optional<db::FileAckPoint> point = TakePoint(/*ends_pending=*/false);
  if (!point) return {};
  core::Error err = db_->SavePos(id_, path_, *point);
  if (!err.ok()) {
    log_.Warn().Printf("Failed to save pos={} to ack database file={}. {}", point->Pos, path_, err);
    MarkUnsaved();
  }
  return err;
}

std::optional<db::FileAckPoint> AckTracker::TakePoint(bool ends_pending) {
  core::MutexLock lock(mu_);
  // Cleared even when there is nothing to save, or the tracker could never join another round.
  if (ends_pending) pending_ = false;
  if (!dirty_) return std::nullopt;
  // Cleared before the write, so an acknowledgement that arrives during it marks the tracker dirty
  // again and is not lost.
  dirty_ = false;
  last_save_ = clock_.Monotonic();
  saved_once_ = true;
  return db::FileAckPoint{committed_.load(std::memory_order_relaxed),
                          checksum_.load(std::memory_order_relaxed)};
}

void AckTracker::MarkUnsaved() {
  {
    core::MutexLock lock(mu_);
    dirty_ = true;
  }
  // Called without mu_, but callers in this class may still hold the save order.
  if (on_unsaved_) on_unsaved_();
}

void AckTracker::Retire() {
  // Set before the final save: an acknowledgement that still saw the old value has already marked
  // its position dirty, so SaveNow picks it up.
  retired_.store(true, std::memory_order_release);
  (void)SaveNow();  // logged there; a retired file has no later save to retry with
}

}  // namespace fernwick::pipeline::input::file::input
