/*
 * Next searches buf_ for a newline from start_, calling Fill for more bytes until a line is
 * complete or passes max_. Past the bound it feeds each piece to cutter_ and empties buf_ between
 * reads, so a long line never piles up there. Fill moves and resizes buf_, which is why a returned
 * view lasts only until the next call.
 */
#include "pipeline/input/docker/event_line_reader.h"

namespace fernwick::pipeline::input::docker {

core::Result<bool> EventLineReader::Fill() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kReadSize);
  core::Result<size_t> n = body_.Read(buf_.data() + old, kReadSize);
  buf_.resize(old + (n.ok() ? *n : 0));
  if (!n.ok()) return n.error();
  return *n > 0;
}

core::Result<EventLineReader::Status> EventLineReader::Next(std::string_view* line, size_t* skipped) {
  size_t scanned = start_;
  while (true) {
    const size_t at = buf_.find('\n', scanned);
    if (at != std::string::npos && at + 1 - start_ <= max_) {
      *line = std::string_view(buf_).substr(start_, at + 1 - start_);
      start_ = at + 1;
      return Status::kLine;
    }
    if (at != std::string::npos || buf_.size() - start_ > max_) break;
    // These bytes hold no newline, and Fill moves them to offset 0, so the search resumes behind
    // them: with start_ 10 and a size of 30, at 20.
    scanned = buf_.size() - start_;
    FW_ASSIGN_OR_RETURN(bool more, Fill());
    if (!more) return Status::kEnd;
  }

  // Too long: what is held and the rest of the line go through the cutter, and only what it keeps stays.
  cutter_.Reset();
  size_t read = 0;
  while (true) {
    const size_t at = buf_.find('\n', start_);
    const size_t end = at == std::string::npos ? buf_.size() : at;
    cutter_.Feed(std::string_view(buf_).substr(start_, end - start_));
    read += end - start_;
    if (at != std::string::npos) {
      *skipped = read + 1;
      start_ = at + 1;
      std::string_view kept;
      if (!cutter_.Finish(&kept)) return Status::kTooLong;
      cut_line_.assign(kept);
      cut_line_ += '\n';
      *line = cut_line_;
      return Status::kCut;
    }
    buf_.clear();
    start_ = 0;
    FW_ASSIGN_OR_RETURN(bool more, Fill());
    if (!more) return Status::kEnd;
  }
}

}  // namespace fernwick::pipeline::input::docker
