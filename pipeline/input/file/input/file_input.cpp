#include "pipeline/input/file/input/file_input.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/filepath/filepath.h"
#include "core/http/peer_outage.h"

namespace fernwick::pipeline::input::file::input {

namespace {

void AddFileFields(EventFields& fields, const File& file, int verbose_level) {
  if (verbose_level < 1 || verbose_level > 3) return;
  if (verbose_level >= 2) {
    fields.V.insert_or_assign("file_dev", FieldValue(file.Id.Dev));
    fields.V.insert_or_assign("file_iNode", FieldValue(file.Id.INode));
    fields.V.insert_or_assign("file_parent", FieldValue(file.Id.ParentDirHash));
  }
  if (fields.Find("file_path") == nullptr) fields.V.emplace("file_path", FieldValue(file.Path));
}

std::string FilesLetGoUnacknowledged(uint64_t count) {
  return count == 1 ? "1 file was closed before its last lines were acknowledged"
                    : fmt::format("{} files were closed before their last lines were acknowledged", count);
}

}  // namespace

std::string FileAckID(const FileID& id) {
  return fmt::format("file/{:X}/{:X}/{:X}", id.Dev, id.INode, id.ParentDirHash);
}

std::shared_ptr<FileInput> NewFileInput(std::shared_ptr<db::AckDB> ack_db, std::shared_ptr<File> file,
                                        EventFields fields, EventAnnotations annotations, int verbose_level,
                                        core::Duration polling, core::Duration ack_wait, int64_t buf_size,
                                        int64_t max_line_size, int64_t checksum_size, core::Clock& clock) {
  return std::make_shared<FileInput>(std::move(ack_db), std::move(file), std::move(fields),
                                     std::move(annotations), verbose_level, polling, ack_wait, buf_size,
                                     max_line_size, checksum_size, clock);
}

FileInput::FileInput(std::shared_ptr<db::AckDB> ack_db, std::shared_ptr<File> file, EventFields fields,
                     EventAnnotations annotations, int verbose_level, core::Duration polling,
                     core::Duration ack_wait, int64_t buf_size, int64_t max_line_size, int64_t checksum_size,
                     core::Clock& clock)
    : id_(FileAckID(file->Id)),
      file_(std::move(file)),
      verbose_level_(verbose_level),
      polling_(polling),
      ack_wait_(ack_wait),
      buf_size_(buf_size),
      max_line_size_(max_line_size),
      checksum_size_(std::max<int64_t>(checksum_size, 0)),
      clock_(clock),
      logger_(
          core::log::WithPrefix(fmt::format("{}({}) - ", id_, core::filepath::Split(file_->Path).second))),
      read_rate_(core::metrics::GetCounter("file_input_read_rate")),
      ack_db_(ack_db) {
  if (annotations.Source.empty()) annotations.Source = file_->Path;
  if (annotations.Type.empty()) annotations.Type = "log";
  annotations_ = std::make_shared<const EventAnnotations>(annotations);
  AddFileFields(fields, *file_, verbose_level_);
  fields_ = std::make_shared<const EventFields>(std::move(fields));
  tracker_ = std::make_shared<AckTracker>(std::move(ack_db), file_->Id, file_->Path, clock_, logger_);
  // The read that finds nothing stores a position acknowledged after the last save: it must be made.
  tracker_->OnUnsaved([waker = waker_] { waker->Unsettle(); });
  origin_ = OriginHolder(NewFileOrigin(std::move(annotations), fields_, id_, tracker_));
}

FileInput::~FileInput() {
  if (piece_alarm_used_) clock_.Cancel(piece_alarm_);
  tracker_->Retire();
}

core::Error FileInput::Close() {
  tracker_->Retire();
  return {};
}

core::Result<std::shared_ptr<const PipelineConfiguration>> FileInput::Initialize(const Context&) {
  logger_.Debug().Printf("initializing");
  FW_RETURN_IF_ERROR(setPos());
  reader_.emplace(file_->Fd(), buf_size_, max_line_size_);
  stamped_reads_ = 0;
  if (!changes_.active()) {
    core::Result<ChangeNotifier::Subscription> watch =
        ChangeNotifier::Shared().Watch(file_->Fd(), [waker = waker_] { waker->Ring(); });
    if (watch.ok()) {
      changes_ = std::move(*watch);
    } else {
      logger_.Debug().Printf("polled without notifications. {}", watch.error());
    }
  }
  piece_alarm_.waker = waker_;
  auto conf = std::make_shared<PipelineConfiguration>();
  conf->Polling = polling_;
  conf->MaxPolling = 32 * polling_;
  conf->Annotations = annotations_;
  conf->Waker = waker_;
  return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
}

void FileInput::Yielding() {
  if (!reader_ || reader_->held() == 0) return;
  const off_t back = -static_cast<off_t>(reader_->held());
  if (::lseek(file_->Fd(), back, SEEK_CUR) < 0) return;  // kept: the reader reads on from its buffer
  reader_->Release();
}

core::Error FileInput::seek(int64_t offset) {
  const off_t at = ::lseek(file_->Fd(), static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) return core::Error::FromErrno(fmt::format("seek {}", file_->Path), errno);
  if (at != offset) return core::Errorf("unexpected returned pos={}", static_cast<int64_t>(at));
  if (reader_) reader_->Reset();
  piece_ = Piece{};
  return {};
}

core::Error FileInput::setPos() {
  FW_ASSIGN_OR_RETURN(int64_t p, loadAndSeekPos());
  if (p == -1) {
    checksum_buffer_.reset();
    FW_RETURN_IF_ERROR(seek(0));
    p = 0;
    if (core::Error err = tracker_->Reset(0, 0, /*next_generation=*/false, /*save=*/true); !err.ok()) {
      logger_.Warn().Printf("Failed to save pos={} to ack database. {}", 0, err);
    }
  }
  pos_.store(p, std::memory_order_release);
  return {};
}

core::Result<int64_t> FileInput::loadAndSeekPos() {
  const db::FileAckPoint point = ack_db_->GetPos(*file_);
  core::Result<int64_t> size = file_->Size();
  if (!size.ok()) {
    logger_.Warn().Printf("Failed to retrieve file information. {}", size.error());
    return size.error();
  }
  logger_.Debug().Printf("pos={} checksum={} size={}", point.Pos, point.CheckSum, *size);
  if (point.Pos <= 0) {
    logger_.Debug().Printf("pos=0");
    return -1;
  }
  if (*size < point.Pos) {
    logger_.Debug().Printf("File truncated. Reset to pos=0. Expected pos={}, size={}.", point.Pos, *size);
    return -1;
  }
  uint64_t current = 0;
  if (point.CheckSum != 0 || point.Pos >= checksum_size_) {
    core::Result<uint64_t> loaded = loadFileChecksum();
    if (!loaded.ok()) {
      logger_.Warn().Printf("failed to calculate checksum. {}", loaded.error());
      return -1;
    }
    current = *loaded;
  }
  if (point.CheckSum != 0 && point.CheckSum != current) {
    logger_.Debug().Printf("checksum does not match. trigger for new file {} != {}", point.CheckSum, current);
    return -1;
  }
  if (point.Pos < checksum_size_) {
    // The head was not complete when the position was saved: gather it again from the bytes before it.
    std::string head(static_cast<size_t>(point.Pos), '\0');
    const ssize_t n = ::pread(file_->Fd(), head.data(), head.size(), 0);
    if (n < 0) {
      logger_.Debug().Printf("failed to read n bytes. {}", core::Error::FromErrno("read", errno));
      return -1;
    }
    if (n != point.Pos) {
      logger_.Debug().Printf("could not to read n bytes, only {}", n);
      return -1;
    }
    checksum_buffer_ = std::move(head);
  }
  tracker_->SetChecksum(point.CheckSum);
  if (core::Error err = seek(point.Pos); !err.ok()) {
    logger_.Warn().Printf("Failed to seek to pos={}. {}", point.Pos, err);
    return -1;
  }
  // Without saving, resetting the tracker cannot fail.
  (void)tracker_->Reset(point.Pos, point.CheckSum, /*next_generation=*/false, /*save=*/false);
  return point.Pos;
}

core::Result<uint64_t> FileInput::loadFileChecksum() {
  core::Result<int64_t> size = file_->Size();
  if (!size.ok()) {
    logger_.Debug().Printf("failed to get stats");
    return size.error();
  }
  if (*size < checksum_size_) {
    logger_.Debug().Printf("cannot calculate checksum for file with size smaller than 1024");
    return uint64_t{0};
  }
  std::string head(static_cast<size_t>(checksum_size_), '\0');
  const ssize_t n = ::pread(file_->Fd(), head.data(), head.size(), 0);
  if (n < 0) {
    core::Error err = core::Error::FromErrno("read", errno);
    logger_.Debug().Printf("failed to read 1024 bytes to calculate the checksum, {}", err);
    return err;
  }
  if (n != checksum_size_) {
    logger_.Debug().Printf(
        "failed to read 1024 bytes to calculate the checksum. possible file is smaller. read only {}", n);
    return uint64_t{0};
  }
  return stringHash(head);
}

void FileInput::CountRead() {
  if (unreported_bytes_ > 0) read_rate_->Add(std::exchange(unreported_bytes_, 0));
}

void FileInput::Gather(std::string_view bytes) {
  if (!checksum_buffer_) {
    checksum_buffer_.emplace();
    checksum_buffer_->reserve(static_cast<size_t>(checksum_size_));
  }
  const size_t room = static_cast<size_t>(checksum_size_) - checksum_buffer_->size();
  checksum_buffer_->append(bytes.substr(0, std::min(room, bytes.size())));
  if (checksum_buffer_->size() == static_cast<size_t>(checksum_size_)) {
    tracker_->SetChecksum(stringHash(*checksum_buffer_));
    checksum_buffer_.reset();
  }
}

EventPtr FileInput::LineEvent(int64_t begin, std::string_view bytes) {
  if (begin == 0 || checksum_buffer_) Gather(bytes);
  state_.store(kReading, std::memory_order_release);
  if (logger_.TraceEnabled()) logger_.Trace().Printf("sending event from pos={} event={}", begin, bytes);
  const int64_t end = begin + static_cast<int64_t>(bytes.size());
  EventFields own;
  if (verbose_level_ >= 3) own.V.emplace("file_offset", FieldValue(begin));
  // A line's time is when the read that completed it happened: the lines of one read share it, and
  // their bytes are counted together.
  if (reader_->reads() != stamped_reads_) {
    stamped_reads_ = reader_->reads();
    read_time_ = clock_.Now();
    CountRead();
  }
  unreported_bytes_ += static_cast<int64_t>(bytes.size());
  EventPtr event = NewLineEvent(read_time_, origin_, std::move(own), bytes, tracker_->Span(begin, end));
  pos_.store(end, std::memory_order_release);
  if (logger_.TraceEnabled()) logger_.Trace().Printf("pos={}", end);
  return event;
}

void FileInput::CutOverLimit() {
  const core::Time now = clock_.Now();
  EndOverLimit(now);
  over_limit_at_ = now;
  // A file of zeros, or of no line breaks at all, is one line cut every max_line_size bytes.
  over_limit_.Occurred("over the limit", logger_.Warn(), logger_,
                       [&](const core::log::L& level, std::string_view more) {
                         level.Printf("line is over maximum allowed size {} bytes{}", max_line_size_, more);
                       });
}

void FileInput::EndOverLimit(core::Time now) {
  if (!over_limit_.active() || now - over_limit_at_ < core::log::Recurring::kSummaryEvery) return;
  over_limit_.Cleared([&](std::string_view more) {
    logger_.Info().Printf("lines are within maximum allowed size {} bytes again{}", max_line_size_, more);
  });
}

bool FileInput::PieceDue(const Context& ctx, int64_t begin) {
  // Draining, the file is read to its end before it is let go: nothing more of it would be read.
  if (unfinished_wait_ <= core::Duration::zero() || ctx.Draining) return true;
  const core::Duration now = clock_.Monotonic();
  if (begin != piece_.begin || reader_->held() != piece_.size) {
    piece_ = Piece{begin, reader_->held(), now};
    piece_alarm_used_ = true;
    clock_.Arm(piece_alarm_, now + unfinished_wait_);
    return false;
  }
  return now - piece_.since >= unfinished_wait_;
}

core::Result<EventPtr> FileInput::Next(const Context& ctx) {
  auto idle = [&]() -> core::Error {
    CountRead();
    tracker_->Save(/*force=*/true);
    if (ctx.Closing && IsWaiting()) return core::Error::Waiting();
    return core::Error::NoData();
  };
  if (ctx.Closing && !ctx.Draining) return idle();

  // Settled and not rung since: this is a poll that only guards against a change the watch missed. At the
  // end of the file with nothing held, the size alone tells what a read and the check after it would find.
  if (settled_ && waker_->Settled() && reader_->held() == 0) {
    core::Result<int64_t> size = file_->Size();
    if (size.ok() && *size == pos_.load(std::memory_order_relaxed)) return idle();
  }
  if (settled_) {
    waker_->Unsettle();
    settled_ = false;
  }
  // Taken before the read: a change rung from now on was perhaps not seen by it.
  const uint64_t rings = waker_->Rings();
  const bool told = own_waker_ && changes_.TellsEveryChange();
  if (rings != rings_at_read_) reader_->ReadOnAtShortEnd();  // changed since the last read
  for (int round = 0; round < 2; round++) {
    const int64_t p0 = pos_.load(std::memory_order_relaxed);
    std::string_view bytes;
    core::Error read_err;
    const uint64_t fills = reader_->fills();
    const LineReader::Status status = reader_->Next(bytes, read_err, told);
    if (reader_->fills() != fills) rings_at_read_ = rings;
    if (status == LineReader::Status::kError) {
      logger_.Debug().Printf("r.ReadBytes failed. {}", read_err);
      return read_err;
    }
    if (status == LineReader::Status::kOverLimit) CutOverLimit();
    if (status != LineReader::Status::kEnd) return LineEvent(p0, bytes);
    const int64_t piece = static_cast<int64_t>(reader_->held());  // an unfinished line
    if (piece > 0 && PieceDue(ctx, p0)) return LineEvent(p0, reader_->TakePiece());

    state_.store(kEOF, std::memory_order_release);
    if (over_limit_.active()) EndOverLimit(clock_.Now());
    // The end was that of a short read: a truncation since then rings, and the read after it finds it.
    if (told && reader_->ended_at_short_read()) break;
    core::Result<int64_t> size = file_->Size();
    if (!size.ok()) {
      if (size.error().Is(core::ErrorKind::kNotFound)) {
        // What was read of an unfinished line goes first: no more of it will come.
        if (piece > 0) return LineEvent(p0, reader_->TakePiece());
        logger_.Debug().Printf("file removed");
        state_.store(kRemoved, std::memory_order_release);
        tracker_->Save(/*force=*/true);
        return core::Error::Exhausted();
      }
      logger_.Debug().Printf("file.Size failed. {}", size.error());
      return size.error();
    }
    if (logger_.TraceEnabled()) logger_.Trace().Printf("size={}, fi.pos={}", *size, p0);
    if (*size >= p0 + piece) break;
    // Shrunk beneath an unfinished line: that content will not be completed, it goes out as it was read
    // before the file is read again from its start.
    if (piece > 0) return LineEvent(p0, reader_->TakePiece());

    logger_.Debug().Printf("File truncated. Starting from 0.");
    if (core::Error err = seek(0); !err.ok()) {
      logger_.Warn().Printf("Failed to seek to 0. {}", err);
      return err;
    }
    pos_.store(0, std::memory_order_release);
    // The head of the new content is not known until it is read again.
    checksum_buffer_.reset();
    if (core::Error err = tracker_->Reset(0, 0, /*next_generation=*/true, /*save=*/true); !err.ok()) {
      logger_.Warn().Printf("Failed to update pos in ack database. {}", err);
      return err;
    }
  }
  // An idle file holds little (thousands of them may be followed): an unfinished line waits in a buffer of
  // its own size.
  reader_->Shrink();
  // Every write and truncation rings: until the next ring a read finds nothing. A removal is the
  // directory walk's to find, as is a new file at the path. An unfinished line waiting for its end has its
  // alarm ring.
  if (told) {
    waker_->Settle(rings_at_read_);
    settled_ = true;
  }
  return idle();
}

bool FileInput::IsWaiting() {
  const core::Time now = clock_.Now();
  if (!waiting_start_) waiting_start_ = now;
  const core::Duration elapsed = now - *waiting_start_;
  const int64_t pos = pos_.load(std::memory_order_acquire);
  const int64_t acked = tracker_->Committed();
  // Lines given up are never acknowledged in this run: waiting for them would only hold the closing.
  if (acked < pos && tracker_->GaveUp()) return false;
  if (acked < pos && elapsed <= ack_wait_) return true;
  // While the collector's outage is told, files let go unacknowledged are its doing: they are counted and
  // told at its end, not one by one.
  if (acked < pos && !core::http::DeliveryOutages::Process().Count(&FilesLetGoUnacknowledged)) {
    logger_.Warn().Printf("pipeline did not acknowledged latest pos = {}, latest ack = {}", pos, acked);
  }
  return false;
}

}  // namespace fernwick::pipeline::input::file::input
