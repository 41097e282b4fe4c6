// FileInput: the pipeline input that tails one open File, one line per event.
//
// Initialize restores the read position from the AckDB: a stored position is used when the file is at
// least that long and its first bytes still hash to the stored head checksum; otherwise the file is read
// from its beginning and position 0 is stored at once. Next hands out the next line (bytes up to and
// including a newline; an over-long line in pieces; the bytes at the end of the file that no newline ends
// yet as they are) or answers "no data" at the end of the file. A file that shrank below the read position
// is read again from 0 in a new generation, whose acknowledgements alone move the stored position.
//
// An input told to hold unfinished lines (HoldUnfinishedLines) keeps the bytes at the end of the file that
// no newline ends yet, for a writer that flushes a line in pieces: they become part of their line when
// the rest comes, and go out as they are only once no byte has come for the wait, when the file is read to
// its end before it is let go (draining), or when it shrank beneath them. They are not handed out, so the
// position stored never passes them: a stop or a crash while they wait reads the whole line again.
//
// Every event carries the acknowledgement id "file/<dev>/<inode>/<parent hash>" (upper-case hexadecimal)
// and the span of its line as its position; see ack_tracker.h for how acknowledgements become the stored
// position. A closing input answers "waiting" while handed-out lines are not all done, for at most the
// acknowledgement wait, and not at all once a line was given up.
//
// The File belongs to the caller, who closes it once the pipeline is done; acknowledgements arriving later
// still store positions.
//
// Writes to the open file ring the pipeline's waker (see change_notifier.h), so a written file is read at
// once; the waits after empty reads stay what they were and bound the delay where no notification comes.
// Where the watch tells every change, a read that finds the end settles the waker, so that the pipeline's
// polls until the next write need not read (see input_waker.h); not a waker shared with other files' inputs,
// whose owner may have more to look at than this file. A position acknowledged and left for a later save
// unsettles it too: the next read that finds nothing is the one that stores it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/log/log.h"
#include "core/log/recurring.h"
#include "core/metrics/metrics.h"
#include "pipeline/event.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/input/file/file.h"
#include "pipeline/input/file/input/ack_tracker.h"
#include "pipeline/input/file/input/change_notifier.h"
#include "pipeline/input/file/input/line_reader.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::input::file::input {

class FileInput final : public Input {
 public:
  enum State : int32_t { kReading = 0, kEOF = 1, kRemoved = 2 };

  FileInput(std::shared_ptr<db::AckDB> ack_db, std::shared_ptr<File> file, EventFields fields,
            EventAnnotations annotations, int verbose_level, core::Duration polling, core::Duration ack_wait,
            int64_t buf_size, int64_t max_line_size, int64_t checksum_size, core::Clock& clock);
  // Saves what is still pending; acknowledgements arriving later are saved as they come.
  ~FileInput() override;

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context& ctx) override;
  std::string_view Name() const override { return "file"; }
  core::Result<EventPtr> Next(const Context& ctx) override;
  // Only signals: from now on every acknowledged position is saved at once.
  core::Error Close() override;
  // Lets go of the lines read ahead: thousands of busy files, each holding a block while it waits its turn,
  // would each read on in cold memory. They are read again from the page cache at the next turn.
  void Yielding() override;
  bool NextIsBuffered() override { return reader_ && reader_->HasLine(); }

  // Whether a closing input should still wait for acknowledgements: true while lines are not all done and
  // none was given up, for at most the acknowledgement wait counted from the first question.
  bool IsWaiting();
  int32_t State() const { return state_.load(std::memory_order_acquire); }
  bool IsEOF() const { return State() == kEOF; }

  // Before Initialize: writes to the file ring `waker` instead of the input's own (an input that reads
  // several files one after another hands out one waker for all of them).
  void ShareWaker(std::shared_ptr<InputWaker> waker) {
    waker_ = std::move(waker);
    own_waker_ = false;
  }
  // Before Initialize: bytes that no newline ends yet wait up to `wait` since the last byte came for the
  // rest of their line (zero, the default: they are handed out at once).
  void HoldUnfinishedLines(core::Duration wait) { unfinished_wait_ = wait; }

  const std::shared_ptr<File>& file() const { return file_; }
  const std::string& id() const { return id_; }
  int64_t pos() const { return pos_.load(std::memory_order_acquire); }
  int64_t posAck() const { return tracker_->Committed(); }
  uint32_t truncateIndex() const { return tracker_->Generation(); }
  uint64_t checksum() const { return tracker_->Checksum(); }
  const std::shared_ptr<const EventFields>& fields() const { return fields_; }

 private:
  // The offset to continue at, or -1 for the beginning; fails only when the size cannot be read.
  core::Result<int64_t> loadAndSeekPos();
  core::Error setPos();
  core::Result<uint64_t> loadFileChecksum();
  core::Error seek(int64_t offset);
  void Gather(std::string_view bytes);
  // The event of the bytes read from `begin`, which the reader handed out.
  EventPtr LineEvent(int64_t begin, std::string_view bytes);
  // At the end of the file, with an unfinished line of the reader's held bytes beginning at `begin`: whether
  // it goes out now. A piece seen for the first time, or grown, waits the whole wait again.
  bool PieceDue(const Context& ctx, int64_t begin);

  // Adds the bytes of the lines handed out since the last call to the read rate.
  void CountRead();
  // A piece of a line over the limit was cut: told once, then counted while such pieces keep coming.
  void CutOverLimit();
  // Lines over the limit are over once none came for a minute (checked at a cut and at the end of the
  // file, never per line).
  void EndOverLimit(core::Time now);

  std::shared_ptr<const EventAnnotations> annotations_;
  const std::string id_;
  const std::shared_ptr<File> file_;
  std::shared_ptr<const EventFields> fields_;
  const int verbose_level_;
  const core::Duration polling_;
  const core::Duration ack_wait_;
  const int64_t buf_size_;
  const int64_t max_line_size_;
  const int64_t checksum_size_;
  core::Clock& clock_;
  core::log::Logger logger_;
  std::shared_ptr<AckTracker> tracker_;
  OriginHolder origin_;  // used by the pipeline task only
  core::metrics::Counter* read_rate_;
  std::shared_ptr<db::AckDB> ack_db_;
  std::shared_ptr<InputWaker> waker_ = std::make_shared<InputWaker>();
  bool own_waker_ = true;
  ChangeNotifier::Subscription changes_;
  // Rings the waker when an unfinished line has waited long enough: the pipeline may sleep far longer.
  class WakerAlarm final : public core::Alarm {
   public:
    std::shared_ptr<InputWaker> waker;  // set before it is first armed
    void Ring() override { waker->Ring(); }
  };
  core::Duration unfinished_wait_{};
  WakerAlarm piece_alarm_;
  bool piece_alarm_used_ = false;

  std::atomic<int64_t> pos_{0};
  std::atomic<int32_t> state_{kReading};
  // Pipeline task only.
  std::optional<LineReader> reader_;
  bool settled_ = false;  // the waker was settled by the last read
  uint64_t rings_at_read_ = 0;  // the waker's rings before the reader's last read call
  uint64_t stamped_reads_ = 0;  // the reader's reads when read_time_ was taken
  core::Time read_time_{};
  int64_t unreported_bytes_ = 0;
  core::log::Recurring over_limit_{clock_};     // the pieces cut from lines over the limit
  core::Time over_limit_at_{};                  // when the last one was cut
  std::optional<std::string> checksum_buffer_;  // the head gathered so far while its checksum is unknown
  // The unfinished line waiting for its end: where it begins, its size when last seen, and since when it
  // has had that size.
  struct Piece {
    int64_t begin = -1;
    size_t size = 0;
    core::Duration since{};
  } piece_;
  std::optional<core::Time> waiting_start_;
};

// Builds the input; nothing is read before Initialize. An empty Source becomes the file's path and an empty
// Type "log". The file fields of the verbose level are added to `fields` (1: file_path unless present;
// 2 and 3: file_dev, file_iNode, file_parent and then file_path; 3 and above: file_offset on every event).
std::shared_ptr<FileInput> NewFileInput(std::shared_ptr<db::AckDB> ack_db, std::shared_ptr<File> file,
                                        EventFields fields, EventAnnotations annotations, int verbose_level,
                                        core::Duration polling, core::Duration ack_wait, int64_t buf_size,
                                        int64_t max_line_size, int64_t checksum_size,
                                        core::Clock& clock = core::SystemClock());

// The acknowledgement id of a file's events.
std::string FileAckID(const FileID& id);

}  // namespace fernwick::pipeline::input::file::input
