#include "pipeline/input/journald/input.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "core/close_signal.h"
#include "core/duration.h"
#include "core/log/log.h"
#include "core/timelayout.h"
#include "pipeline/event.h"
#include "pipeline/input/journald/position.h"
#include "pipeline/input/journald/tracker.h"

namespace fernwick::pipeline::input::journald {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAckID = "journald";
// How long Next blocks in the journal for new entries before answering "no data".
constexpr core::Duration kJournalWait = 1s;

// Journal field names are at most 64 bytes; the threshold leaves room for one and its "=".
constexpr size_t kFieldNameRoom = 65;

class input final : public pipeline::Input {
 public:
  input(std::string path, EventAnnotations annotations, EventFields fields, core::Duration polling,
        core::Duration ack_wait, core::Duration start_from_rel, core::Duration reopen_interval,
        int64_t max_field_size, ReaderFactory factory, std::shared_ptr<core::database::Table> table,
        core::Clock& clock)
      : path_(std::move(path)),
        annotations_(std::make_shared<const EventAnnotations>(annotations)),
        fields_(std::make_shared<const EventFields>(std::move(fields))),
        polling_(polling),
        ack_wait_(ack_wait),
        start_from_rel_(start_from_rel),
        factory_(std::move(factory)),
        reopen_interval_(reopen_interval),
        max_field_size_(static_cast<size_t>(std::max<int64_t>(max_field_size, 0))),
        tracker_(std::make_shared<PositionTracker>(std::move(table))),
        origin_(NewJournalOrigin(std::move(annotations), fields_, std::string(kAckID), tracker_)),
        clock_(clock) {}

  // Runs once the pipeline's task is done with Next.
  ~input() override { closeReader(); }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    (void)createJournalReader();
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = polling_;
    conf->MaxPolling = 32 * polling_;
    conf->Streaming = StreamingType::continuous;
    conf->Annotations = annotations_;
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  std::string_view Name() const override { return "journald"; }

  core::Result<EventPtr> Next(const Context& ctx) override;
  // Only signals; see the header.
  core::Error Close() override {
    ch_close_.Close();
    return {};
  }

 private:
  bool createJournalReader();
  void seekJournal();
  void SeekTo(const AckData& position);
  void SeekToCursor(const std::string& cursor, const AckData& position);
  // Hands out the entry the seek landed on, unless it is the one of `position`.
  void LandOn(const std::optional<AckData>& position);
  bool IsWaiting();
  void closeReader() {
    if (reader_) (void)reader_->Close();  // the reader is dropped either way; nothing is lost
    reader_.reset();
    landed_.reset();
  }
  EventPtr MakeEvent(Entry entry);

  const std::string path_;
  const std::shared_ptr<const EventAnnotations> annotations_;
  const std::shared_ptr<const EventFields> fields_;
  const core::Duration polling_;
  const core::Duration ack_wait_;
  const core::Duration start_from_rel_;
  const ReaderFactory factory_;
  const core::Duration reopen_interval_;
  const size_t max_field_size_;  // 0: libsystemd's own threshold, nothing cut
  const std::shared_ptr<PositionTracker> tracker_;
  OriginHolder origin_;
  core::Clock& clock_;
  core::CloseSignal ch_close_;

  // The pipeline's task only.
  std::unique_ptr<JournalReader> reader_;
  core::Duration opened_at_{};  // on the clock's monotonic scale
  bool first_initialization_ = true;
  bool loaded_ = false;
  std::optional<AckData> stored_;  // loaded at the first open
  // The last entry handed out in this run: a reopened reader continues after it.
  std::optional<AckData> last_;
  std::string last_cursor_;
  // An entry that a seek landed on and that has not been delivered yet: the next Next hands it out.
  std::optional<Entry> landed_;
  std::optional<core::Time> waiting_start_;
  bool wait_reported_ = false;
};

core::Result<EventPtr> input::Next(const Context& ctx) {
  if (ch_close_.closed() || (ctx.Closing && !ctx.Draining)) {
    closeReader();
    if (IsWaiting()) return core::Error::Waiting();
    return core::Error::Exhausted();
  }
  if (reader_ && clock_.Monotonic() - opened_at_ > reopen_interval_) closeReader();
  if (!reader_ && !createJournalReader()) return core::Error::NoData();

  if (landed_) {
    Entry entry = std::move(*landed_);
    landed_.reset();
    return MakeEvent(std::move(entry));
  }
  core::Result<uint64_t> moved = reader_->Next();
  if (!moved.ok()) {
    closeReader();
    return moved.error();
  }
  if (*moved == 0) {
    if (core::Error err = reader_->Wait(kJournalWait); !err.ok()) {
      closeReader();
      core::log::Warn().Printf("failed to wait a journald changes. {}", err);
    }
    tracker_->Save();
    if (ctx.Closing && IsWaiting()) return core::Error::Waiting();
    return core::Error::NoData();
  }
  core::Result<Entry> entry = reader_->GetEntry();
  if (!entry.ok()) {
    closeReader();
    return entry.error();
  }
  return MakeEvent(std::move(*entry));
}

// Whether a closing input should still wait for acknowledgements: while entries handed out are not all
// done and none was given up, for at most the acknowledgement wait counted from the first question.
bool input::IsWaiting() {
  if (tracker_->Settled() || tracker_->GaveUp()) {
    if (!wait_reported_ && waiting_start_) {
      core::log::Debug().Printf("closed successfully with latest acknowledgment");
    }
    wait_reported_ = true;
    return false;
  }
  const core::Time now = clock_.Now();
  if (!waiting_start_) waiting_start_ = now;
  if (now - *waiting_start_ < ack_wait_) return true;
  if (!wait_reported_) {
    core::log::Warn().Printf("waited longer than {} for acknowledgment", core::FormatDuration(ack_wait_));
    wait_reported_ = true;
  }
  return false;
}

// Takes a journal field's value out of the entry; empty when the entry lacks it.
std::string TakeField(Entry& entry, std::string_view name) {
  auto it = entry.Fields.find(name);
  if (it == entry.Fields.end()) return {};
  return std::move(it->second);
}

EventPtr input::MakeEvent(Entry entry) {
  AckData position{entry.BootID, entry.RealtimeUsec, entry.MonotonicUsec};
  last_ = position;
  last_cursor_ = std::move(entry.Cursor);
  const EntrySpan span = tracker_->HandOut(std::move(position));

  EventFields fields = NewEventFieldsWithSize(4);
  fields.V.emplace("priority", TakeField(entry, "PRIORITY"));
  fields.V.emplace("syslog_component", TakeField(entry, "SYSLOG_IDENTIFIER"));
  fields.V.emplace("syslog_facility", TakeField(entry, "SYSLOG_FACILITY"));
  fields.V.emplace("syslog_pid", TakeField(entry, "SYSLOG_PID"));
  std::string message = TakeField(entry, "MESSAGE");
  if (max_field_size_ > 0 && message.size() > max_field_size_) message.resize(max_field_size_);
  const core::Time time{std::chrono::microseconds(entry.RealtimeUsec)};
  return NewEventAck(time, origin_, std::move(fields), std::move(message), span);
}

bool input::createJournalReader() {
  const bool first = first_initialization_;
  first_initialization_ = false;
  if (reader_) {
    opened_at_ = clock_.Monotonic();
    return true;
  }
  const core::log::L& report = first ? core::log::Warn() : core::log::Debug();
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) {
    report.Printf("cannot get stat of the path {}", path_);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    report.Printf("path {} is not a dir", path_);
    return false;
  }
  core::Result<std::unique_ptr<JournalReader>> reader = factory_(path_);
  if (!reader.ok()) {
    report.Printf("failed to open a journal on {}. {}", path_, reader.error());
    return false;
  }
  reader_ = std::move(*reader);
  if (max_field_size_ > 0) {
    if (core::Error err = reader_->SetDataThreshold(max_field_size_ + kFieldNameRoom); !err.ok()) {
      core::log::Warn().Printf("failed to let journal fields of up to {} bytes through. {}", max_field_size_,
                               err);
    }
  }
  seekJournal();
  opened_at_ = clock_.Monotonic();
  return true;
}

void input::seekJournal() {
  // Within this run the cursor of the last entry handed out says exactly where to go on, even among
  // entries of the same time.
  if (last_) {
    SeekToCursor(last_cursor_, *last_);
    return;
  }
  if (!loaded_) {
    core::Result<std::optional<AckData>> stored = LoadPosition(tracker_->table());
    if (!stored.ok()) {
      core::log::Warn().Print(stored.error());
      return;
    }
    loaded_ = true;
    stored_ = *stored;
  }
  if (stored_) {
    SeekTo(*stored_);
    return;
  }
  if (start_from_rel_ < core::Duration::zero()) {
    core::log::Debug().Printf("seeking to {}", core::FormatDuration(start_from_rel_));
    const core::Time target = clock_.Now() + start_from_rel_;
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(target.time_since_epoch());
    if (core::Error err = reader_->SeekRealTimeUsec(usec.count() > 0 ? usec.count() : 0); !err.ok()) {
      core::log::Debug().Printf(
          "failed to seek to {}. {}",
          core::FormatTime(target, "2006-01-02 15:04:05.999999999 -0700 MST", core::Zone::Local()), err);
    }
  }
}

// Resumes after the stored `position`. The seek lands on the first entry at or after its time. That entry
// is skipped only when it is the one at `position`; when that one is gone (vacuumed or rotated away), the
// entry landed on was never delivered and is handed out next.
void input::SeekTo(const AckData& position) {
  core::log::Debug().Printf("seeking to {}", position.RealtimeUsec);
  if (core::Error err = reader_->SeekRealTimeUsec(position.RealtimeUsec); !err.ok()) {
    core::log::Warn().Printf("failed to seek to {}. {}", position.RealtimeUsec, err);
    return;
  }
  LandOn(position);
}

// Resumes after the entry of `cursor`, handed out earlier in this run; by its time when the cursor fails.
void input::SeekToCursor(const std::string& cursor, const AckData& position) {
  if (core::Error err = reader_->SeekCursor(cursor); !err.ok()) {
    core::log::Warn().Printf("failed to seek to the last entry read. {}", err);
    SeekTo(position);
    return;
  }
  core::Result<uint64_t> moved = reader_->Next();
  if (!moved.ok() || *moved == 0) return;
  core::Result<bool> at = reader_->TestCursor(cursor);
  if (at.ok() && *at) return;
  LandOn(std::nullopt);
}

void input::LandOn(const std::optional<AckData>& position) {
  if (position) {
    core::Result<uint64_t> moved = reader_->Next();
    if (!moved.ok() || *moved == 0) return;
  }
  core::Result<Entry> entry = reader_->GetEntry();
  if (!entry.ok()) return;  // unreadable here, unreadable when read on: step over it
  if (position && entry->BootID == position->BootID && entry->RealtimeUsec == position->RealtimeUsec) return;
  landed_ = std::move(*entry);
}

}  // namespace

core::Result<std::shared_ptr<pipeline::Input>> NewInput(std::string path, EventAnnotations annotations,
                                                        const EventFields& fields, core::Duration polling,
                                                        core::Duration ack_wait,
                                                        core::Duration start_from_rel, core::database::DB& db,
                                                        core::Duration reopen_interval, int64_t max_field_size,
                                                        ReaderFactory factory, core::Clock& clock) {
  core::Result<std::shared_ptr<core::database::Table>> table = db.GetTable(kTableName);
  if (!table.ok()) {
    core::log::Warn().Printf("failed to open journald table - {}", table.error());
    if (core::Error err = db.DropTable(true, kTableName); !err.ok()) {
      core::log::Warn().Printf("failed to drop table journald - {}", err);
      return err;
    }
    table = db.GetTable(kTableName);
    if (!table.ok()) return table.error();
  }
  if (annotations.Source.empty()) annotations.Source = "journald";
  if (reopen_interval == core::Duration::zero()) reopen_interval = std::chrono::hours(1);
  return std::shared_ptr<pipeline::Input>(
      std::make_shared<input>(std::move(path), std::move(annotations), fields.Clone(), polling, ack_wait,
                              start_from_rel, reopen_interval, max_field_size, std::move(factory),
                              std::move(*table), clock));
}

}  // namespace fernwick::pipeline::input::journald
