#include "pipeline/input/journald/input.h"

#include <sys/stat.h>

#include <any>
#include <condition_variable>
#include <optional>

#include "core/close_signal.h"
#include "core/duration.h"
#include "core/log/log.h"
#include "core/mutex.h"
#include "core/timelayout.h"
#include "pipeline/event.h"
#include "pipeline/input/journald/position.h"

namespace fernwick::pipeline::input::journald {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAckID = "journald";
// How long Next blocks in the journal for new entries before answering "no data".
constexpr core::Duration kJournalWait = 1s;

// The positions that the reading task, the output tasks (acknowledgements) and Close share. It outlives
// the input: acknowledgements may come after the input is gone.
class Positions {
 public:
  explicit Positions(std::shared_ptr<core::database::Table> table) : tbl_(std::move(table)) {}

  core::database::Table& table() { return *tbl_; }

  std::optional<AckData> Read() {
    core::MutexLock lock(mu_);
    return ack_read_;
  }
  void SetRead(AckData position) {
    core::MutexLock lock(mu_);
    ack_read_ = std::move(position);
  }
  // The stored position, loaded when the first reader opens.
  void SetLoaded(const std::optional<AckData>& position) {
    core::MutexLock lock(mu_);
    ack_read_ = position;
    ack_saved_ = position;
  }

  // The acknowledgement hook. Every acknowledged position is saved as it comes.
  void ackEvent(const pipeline::AckData& data) {
    const AckData* position = data.get<AckData>();
    if (position == nullptr) return;
    if (core::Error err = savePos(*position); !err.ok()) {
      core::log::Warn().Printf("Failed to save pos={} to ack database. {}", position->RealtimeUsec, err);
    }
  }

  // Waits until the last entry handed out has been saved, or `wait` passes on `clock`.
  bool AwaitSaved(core::Duration wait, core::Clock& clock) {
    core::MutexLock lock(mu_);
    return clock.WaitFor(lock.unique(), changed_, wait, [this]() FW_NO_THREAD_SAFETY_ANALYSIS {
      return !ack_read_ || ack_saved_ == ack_read_;
    });
  }

 private:
  // One save at a time, so that the two rows always belong to one entry.
  core::Error savePos(const AckData& position) {
    core::MutexLock save(save_mu_);
    FW_RETURN_IF_ERROR(SavePosition(*tbl_, position));
    {
      core::MutexLock lock(mu_);
      ack_saved_ = position;
    }
    changed_.notify_all();
    return {};
  }

  const std::shared_ptr<core::database::Table> tbl_;
  core::Mutex save_mu_;
  core::Mutex mu_;
  std::condition_variable changed_;
  std::optional<AckData> ack_read_ FW_GUARDED_BY(mu_);   // the last entry handed out
  std::optional<AckData> ack_saved_ FW_GUARDED_BY(mu_);  // the last position written to the table
};

class input final : public pipeline::Input {
 public:
  input(std::string path, EventAnnotations annotations, EventFields fields, core::Duration polling,
        core::Duration ack_wait, core::Duration start_from_rel, core::Duration reopen_interval,
        ReaderFactory factory, std::shared_ptr<core::database::Table> table, core::Clock& clock)
      : path_(std::move(path)),
        annotations_(std::make_shared<const EventAnnotations>(annotations)),
        fields_(std::make_shared<const EventFields>(std::move(fields))),
        polling_(polling),
        ack_wait_(ack_wait),
        start_from_rel_(start_from_rel),
        factory_(std::move(factory)),
        reopen_interval_(reopen_interval),
        positions_(std::make_shared<Positions>(std::move(table))),
        origin_(NewAckFuncOrigin(std::move(annotations), fields_, std::string(kAckID),
                                 [positions = positions_](const pipeline::AckData& data) {
                                   positions->ackEvent(data);
                                 })),
        clock_(clock) {}

  ~input() override {
    core::MutexLock lock(mu_);
    closeReader();
  }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    {
      core::MutexLock lock(mu_);
      (void)createJournalReader();
    }
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = polling_;
    conf->MaxPolling = 32 * polling_;
    conf->Streaming = StreamingType::continuous;
    conf->Annotations = annotations_;
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  std::string_view Name() const override { return "journald"; }

  core::Result<EventPtr> Next(const Context&) override;
  core::Error Close() override;

 private:
  bool createJournalReader() FW_REQUIRES(mu_);
  void seekJournal() FW_REQUIRES(mu_);
  void SeekTo(const AckData& position) FW_REQUIRES(mu_);
  void closeReader() FW_REQUIRES(mu_) {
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
  const std::shared_ptr<Positions> positions_;
  OriginHolder origin_;  // used by Next only
  core::Clock& clock_;
  core::CloseSignal ch_close_;
  std::atomic<bool> close_called_{false};

  // Held by Next for the whole call, so Close never touches the reader while Next uses it.
  core::Mutex mu_;
  std::unique_ptr<JournalReader> reader_ FW_GUARDED_BY(mu_);
  core::Duration opened_at_ FW_GUARDED_BY(mu_){};  // on the clock's monotonic scale
  bool first_initialization_ FW_GUARDED_BY(mu_) = true;
  // An entry that a seek landed on and that has not been delivered yet: the next Next hands it out.
  std::optional<Entry> landed_ FW_GUARDED_BY(mu_);
};

core::Result<EventPtr> input::Next(const Context&) {
  core::MutexLock lock(mu_);
  if (ch_close_.closed()) {
    closeReader();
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
    return core::Error::NoData();
  }
  core::Result<Entry> entry = reader_->GetEntry();
  if (!entry.ok()) {
    closeReader();
    return entry.error();
  }
  return MakeEvent(std::move(*entry));
}

// Takes a journal field's value out of the entry; empty when the entry lacks it.
std::string TakeField(Entry& entry, std::string_view name) {
  auto it = entry.Fields.find(name);
  if (it == entry.Fields.end()) return {};
  return std::move(it->second);
}

EventPtr input::MakeEvent(Entry entry) {
  AckData position{entry.BootID, entry.RealtimeUsec, entry.MonotonicUsec};
  positions_->SetRead(position);

  EventFields fields = NewEventFieldsWithSize(4);
  fields.V.emplace("priority", TakeField(entry, "PRIORITY"));
  fields.V.emplace("syslog_component", TakeField(entry, "SYSLOG_IDENTIFIER"));
  fields.V.emplace("syslog_facility", TakeField(entry, "SYSLOG_FACILITY"));
  fields.V.emplace("syslog_pid", TakeField(entry, "SYSLOG_PID"));
  const core::Time time{std::chrono::microseconds(entry.RealtimeUsec)};
  return NewEventAck(time, origin_, std::move(fields), TakeField(entry, "MESSAGE"), std::move(position));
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
  seekJournal();
  opened_at_ = clock_.Monotonic();
  return true;
}

void input::seekJournal() {
  std::optional<AckData> position = positions_->Read();
  if (!position) {
    core::Result<std::optional<AckData>> stored = LoadPosition(positions_->table());
    if (!stored.ok()) {
      core::log::Warn().Print(stored.error());
      return;
    }
    position = *stored;
    positions_->SetLoaded(position);
  }
  if (position) {
    SeekTo(*position);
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

// Resumes after `position`, the last entry handed out or acknowledged. The seek lands on the first entry at
// or after its time. That entry is skipped only when it is the one at `position`; when that one is gone
// (vacuumed or rotated away), the entry landed on was never delivered and is handed out next.
void input::SeekTo(const AckData& position) {
  core::log::Debug().Printf("seeking to {}", position.RealtimeUsec);
  if (core::Error err = reader_->SeekRealTimeUsec(position.RealtimeUsec); !err.ok()) {
    core::log::Warn().Printf("failed to seek to {}. {}", position.RealtimeUsec, err);
    return;
  }
  core::Result<uint64_t> moved = reader_->Next();
  if (!moved.ok() || *moved == 0) return;
  core::Result<Entry> entry = reader_->GetEntry();
  if (!entry.ok()) return;  // unreadable here, unreadable when read on: step over it
  if (entry->BootID == position.BootID && entry->RealtimeUsec == position.RealtimeUsec) return;
  landed_ = std::move(*entry);
}

core::Error input::Close() {
  ch_close_.Close();
  {
    core::MutexLock lock(mu_);  // waits for a Next in progress
    closeReader();
  }
  if (close_called_.exchange(true)) return {};
  if (ack_wait_ > core::Duration::zero() && positions_->AwaitSaved(ack_wait_, clock_)) {
    core::log::Debug().Printf("closed successfully with latest acknowledgment");
  } else {
    core::log::Warn().Printf("waited longer than {} for acknowledgment", core::FormatDuration(ack_wait_));
  }
  return {};
}

}  // namespace

core::Result<std::shared_ptr<pipeline::Input>> NewInput(std::string path, EventAnnotations annotations,
                                                        const EventFields& fields, core::Duration polling,
                                                        core::Duration ack_wait,
                                                        core::Duration start_from_rel, core::database::DB& db,
                                                        core::Duration reopen_interval, ReaderFactory factory,
                                                        core::Clock& clock) {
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
                              start_from_rel, reopen_interval, std::move(factory), std::move(*table), clock));
}

}  // namespace fernwick::pipeline::input::journald
