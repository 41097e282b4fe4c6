/*
 * Turns acknowledgements of journal events into a stored read position. HandOut numbers each entry
 * and queues its position; JournalOrigin passes an event's EntrySpan back to Ack, HandOver or
 * GiveUp. When the done run from the start grows, Ack picks the position of its last entry and
 * Save writes it. mu_ guards the bookkeeping and is not held during the table write, while
 * save_mu_ is taken first and held throughout.
 */
#include "pipeline/input/journald/tracker.h"

#include "core/log/log.h"

namespace fernwick::pipeline::input::journald {
namespace {

class JournalOrigin final : public EventOrigin {
 public:
  JournalOrigin(EventAnnotations annotations, std::shared_ptr<const EventFields> base_fields,
                std::string ack_id, std::shared_ptr<PositionTracker> tracker)
      : EventOrigin(std::move(annotations), std::move(base_fields), std::move(ack_id)),
        tracker_(std::move(tracker)) {}

 protected:
  void Ack(const pipeline::AckData& position) const override {
    // Position data of another type yields null and is ignored.
    if (const EntrySpan* span = position.get<EntrySpan>()) tracker_->Ack(*span);
  }
  void HandOver(const pipeline::AckData& earlier, pipeline::AckData& later) const override {
    const EntrySpan* from = earlier.get<EntrySpan>();
    EntrySpan* to = later.get<EntrySpan>();
    if (from != nullptr && to != nullptr) tracker_->HandOver(*from, *to);
  }
  void GiveUp(const pipeline::AckData& position) const override {
    if (const EntrySpan* span = position.get<EntrySpan>()) tracker_->GiveUp(*span);
  }

 private:
  const std::shared_ptr<PositionTracker> tracker_;
};

}  // namespace

OriginRef NewJournalOrigin(EventAnnotations annotations, std::shared_ptr<const EventFields> base_fields,
                           std::string ack_id, std::shared_ptr<PositionTracker> tracker) {
  return MakeOrigin<JournalOrigin>(std::move(annotations), std::move(base_fields), std::move(ack_id),
                                   std::move(tracker));
}

EntrySpan PositionTracker::HandOut(AckData position) {
  core::MutexLock lock(mu_);
  pending_.push_back(std::move(position));
  const int64_t n = handed_out_++;
  return EntrySpan{n, n + 1};
}

void PositionTracker::Ack(const EntrySpan& span) {
  {
    core::MutexLock lock(mu_);
    // pending_ starts at the committed entry. With 0, 1 and 2 outstanding, acknowledging 1 and 2
    // moves nothing; acknowledging 0 then moves committed from 0 to 3, so passed is 3, pending_[2]
    // is kept for saving and three positions are dropped.
    const int64_t before = ranges_.committed();
    if (!ranges_.MarkDone(span.begin, span.end)) return;
    // The last entry of the done run is the one to store; the positions before it are no longer needed.
    const int64_t passed = ranges_.committed() - before;
    to_save_ = std::move(pending_[static_cast<size_t>(passed - 1)]);
    pending_.erase(pending_.begin(), pending_.begin() + passed);
  }
  // Runs after mu_ is released, because Save locks save_mu_ before mu_.
  Save();
}

void PositionTracker::HandOver(const EntrySpan& earlier, EntrySpan& later) {
  if (DoneRanges::Join(earlier.begin, earlier.end, later.begin, later.end)) return;
  // Entries in between went elsewhere: `earlier` waits for `later` here.
  core::MutexLock lock(mu_);
  ranges_.AddWaiting(earlier.begin, earlier.end, later.begin, later.end);
}

// ranges_ is deliberately left alone: the span stays not done, so committed stops before it and
// Settled stays false.
void PositionTracker::GiveUp(const EntrySpan& span) {
  core::log::Debug().Printf("the journal entries {} to {} were given up without acknowledgement", span.begin,
                            span.end - 1);
  gave_up_.store(true, std::memory_order_release);
}

bool PositionTracker::Settled() const {
  core::MutexLock lock(mu_);
  return ranges_.committed() == handed_out_;
}

std::optional<AckData> PositionTracker::Saved() const {
  core::MutexLock lock(mu_);
  return saved_;
}

void PositionTracker::Save() {
  core::MutexLock save(save_mu_);
  std::optional<AckData> position;
  {
    core::MutexLock lock(mu_);
    position = std::move(to_save_);
    // A moved-from optional still holds a value, so without the reset the next Save would write an
    // emptied position.
    to_save_.reset();
  }
  if (!position) return;  // a later save took it
  if (core::Error err = SavePosition(*table_, *position); !err.ok()) {
    core::log::Warn().Printf("Failed to save pos={} to ack database. {}", position->RealtimeUsec, err);
    core::MutexLock lock(mu_);
    // An acknowledgement during the write may have set a newer position, which must not be
    // replaced by this older one.
    if (!to_save_) to_save_ = std::move(position);  // tried again with the next acknowledgement
    return;
  }
  core::MutexLock lock(mu_);
  saved_ = std::move(position);
}

}  // namespace fernwick::pipeline::input::journald
