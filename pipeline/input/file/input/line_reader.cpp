#include "pipeline/input/file/input/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fernwick::pipeline::input::file::input {

namespace {

constexpr size_t kBlock = 64 << 10;

size_t CutSize(int64_t buffer_size, int64_t max_line_size) {
  const size_t b = static_cast<size_t>(std::max<int64_t>(buffer_size, 16));
  const size_t limit = static_cast<size_t>(std::max<int64_t>(max_line_size, 0));
  const size_t buffers = std::max<size_t>(1, (limit + b - 1) / b);
  return buffers * b;
}

// The block a reader on this thread gave back when it caught up with its file. The next reader to start
// on the thread takes it: memory freshly mapped would cost page faults first, and a small buffer more reads.
// Thousands of files woken in turn thus share a few warm blocks, while idle ones still hold nothing.
thread_local std::unique_ptr<char[]> spare_block;

}  // namespace

LineReader::LineReader(int fd, int64_t buffer_size, int64_t max_line_size)
    : fd_(fd),
      cut_(CutSize(buffer_size, max_line_size)),
      first_(std::max<size_t>(kBlock, static_cast<size_t>(std::max<int64_t>(buffer_size, 16)))) {}

void LineReader::Resize(size_t capacity) {
  std::unique_ptr<char[]> next(new char[capacity]);  // not zeroed: untouched pages stay unused
  const size_t held = w_ - r_;
  if (held > 0) std::memcpy(next.get(), buf_.get() + r_, held);
  buf_ = std::move(next);
  cap_ = capacity;
  r_ = 0;
  w_ = held;
}

ssize_t LineReader::Fill(core::Error& error, bool short_read_ends) {
  // A reader starts with a whole block, so that a write of a few pages is read in one call, and the block
  // of a reader that caught up serves the next one on the thread; so does a reader that kept only an
  // unfinished line while it waited (Shrink). An unfinished line that fills the buffer gets room for a
  // whole piece.
  if (cap_ < first_ && first_ == kBlock && spare_block) {
    const size_t held = w_ - r_;
    if (held > 0) std::memcpy(spare_block.get(), buf_.get() + r_, held);
    buf_ = std::move(spare_block);
    cap_ = kBlock;
    r_ = 0;
    w_ = held;
  }
  size_t target = std::max(cap_, first_);
  if (w_ - r_ == cap_ && cap_ > 0) target = std::max(target, std::min(cap_ * 2, std::max(cut_, kBlock)));
  if (target != cap_) {
    Resize(target);
  } else if (w_ == cap_) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  const size_t room = cap_ - w_;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.get() + w_, room);
    fills_++;
    if (n >= 0) {
      if (n > 0) reads_++;
      w_ += static_cast<size_t>(n);
      at_short_end_ = short_read_ends && n > 0 && static_cast<size_t>(n) < room;
      return n;
    }
    if (errno == EINTR) continue;
    error = core::Error::FromErrno("read", errno);
    return -1;
  }
}

void LineReader::GiveBackBuffer() {
  if (cap_ == 0) return;
  if (cap_ == kBlock && !spare_block) {
    spare_block = std::move(buf_);
  } else {
    buf_.reset();
  }
  cap_ = r_ = w_ = 0;
}

void LineReader::Shrink() {
  const size_t held = w_ - r_;
  if (held == 0 || held == cap_) return;
  std::unique_ptr<char[]> kept(new char[held]);
  std::memcpy(kept.get(), buf_.get() + r_, held);
  const size_t found = found_;
  GiveBackBuffer();
  buf_ = std::move(kept);
  cap_ = w_ = held;
  found_ = found;
}

void LineReader::Release() {
  Reset();
  GiveBackBuffer();
}

bool LineReader::HasLine() {
  if (found_ > 0) return true;
  const size_t held = w_ - r_;
  if (held == 0) return false;
  const char* start = buf_.get() + r_;
  if (const void* nl = std::memchr(start, '\n', std::min(held, cut_)); nl != nullptr) {
    found_ = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
  } else if (held >= cut_) {
    found_ = cut_;
  }
  return found_ > 0;
}

std::string_view LineReader::TakePiece() {
  const std::string_view piece(buf_.get() + r_, w_ - r_);
  r_ = w_;
  found_ = 0;
  return piece;
}

LineReader::Status LineReader::Next(std::string_view& bytes, core::Error& error, bool short_read_ends) {
  if (!short_read_ends) at_short_end_ = false;
  for (;;) {
    if (HasLine()) {
      const size_t n = found_;
      found_ = 0;
      bytes = std::string_view(buf_.get() + r_, n);
      r_ += n;
      return bytes.back() == '\n' ? Status::kLine : Status::kOverLimit;
    }
    // After a short read the next one would find the end: the caller hears of any change since.
    const bool short_end = at_short_end_;
    const ssize_t n = short_end ? 0 : Fill(error, short_read_ends);
    if (n < 0) {
      bytes = {};
      return Status::kError;  // nothing is consumed: the next call reads again
    }
    if (n == 0) {
      ended_at_short_read_ = short_end;
      bytes = {};  // an unfinished line stays held: more bytes may complete it, or the caller takes it
      if (w_ == r_) {
        at_short_end_ = false;  // the next call reads
        // Caught up: an idle file holds no buffer (thousands of them may be followed).
        GiveBackBuffer();
      }
      return Status::kEnd;
    }
  }
}

}  // namespace fernwick::pipeline::input::file::input
