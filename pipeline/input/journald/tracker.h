// PositionTracker: which journal entries handed out are done, and the position that may be stored.
//
// The stored position must never pass an entry that is not yet delivered, or a crash loses it. Entries are
// done out of order: pipes acknowledge what they drop (sampling, the time window) at once, while earlier
// entries still wait in an output. So entries are numbered in the order they are handed out, each event
// carries the span of numbers it stands for (EntrySpan), and the position stored is that of the last entry
// of the done run from the start (see done_ranges.h). An entry given up holds the position before it for
// the rest of the run; it is read again after a restart.
//
// Every move of that position is saved at once (see position.h for the table); saves are serialised, so a
// later position is never overwritten by an earlier one.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <optional>

#include "core/database/table.h"
#include "core/mutex.h"
#include "pipeline/done_ranges.h"
#include "pipeline/event_origin.h"
#include "pipeline/input/journald/position.h"

namespace fernwick::pipeline::input::journald {

// The entries [begin, end) in the order they were handed out.
struct EntrySpan {
  int64_t begin = 0;
  int64_t end = 0;
};

class PositionTracker {
 public:
  explicit PositionTracker(std::shared_ptr<core::database::Table> table) : table_(std::move(table)) {}

  core::database::Table& table() { return *table_; }

  // Reading task: the entry at `position` is handed out; returns its span.
  EntrySpan HandOut(AckData position);

  void Ack(const EntrySpan& span);
  // `earlier` is done once `later` is; `later` may grow to cover it.
  void HandOver(const EntrySpan& earlier, EntrySpan& later);
  void GiveUp(const EntrySpan& span);

  // Every entry handed out is done.
  bool Settled() const;
  // An entry was given up: the position stays before it for the rest of the run.
  bool GaveUp() const { return gave_up_.load(std::memory_order_acquire); }
  // The position saved last; nothing before the first save.
  std::optional<AckData> Saved() const;
  // Saves the position whose save failed, if any (an acknowledgement that moves it saves it at once).
  void Save();

 private:
  const std::shared_ptr<core::database::Table> table_;
  std::atomic<bool> gave_up_{false};

  core::Mutex save_mu_;  // held through a save, so that saves never overtake each other
  mutable core::Mutex mu_;
  DoneRanges ranges_ FW_GUARDED_BY(mu_);
  int64_t handed_out_ FW_GUARDED_BY(mu_) = 0;
  std::deque<AckData> pending_ FW_GUARDED_BY(mu_);  // positions of the entries from committed on
  std::optional<AckData> to_save_ FW_GUARDED_BY(mu_);
  std::optional<AckData> saved_ FW_GUARDED_BY(mu_);
};

// The origin of the journal's events, whose positions are EntrySpans kept by `tracker`.
OriginRef NewJournalOrigin(EventAnnotations annotations, std::shared_ptr<const EventFields> base_fields,
                           std::string ack_id, std::shared_ptr<PositionTracker> tracker);

}  // namespace fernwick::pipeline::input::journald
