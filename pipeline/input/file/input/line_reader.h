// LineReader: lines out of a file descriptor, read in large blocks.
//
// A line is the bytes up to and including the next newline. The configured buffer size B only decides where
// an over-long line is cut: a line reader with a B-byte buffer that gives up once the gathered bytes plus
// one more full buffer reach the limit cuts a piece of the smallest multiple of B that reaches the limit
// (at least B). This reader reads far larger blocks and cuts at exactly that size, so events and positions
// are those of the B-byte reader while the system calls are few. Bytes at the end of the file that no
// newline ends yet are kept: more bytes read later complete their line, and the caller takes them out as
// they are (TakePiece) when it will not wait for the rest. A piece kept counts toward the cut of its line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace fernwick::pipeline::input::file::input {

class LineReader {
 public:
  enum class Status {
    kLine,       // a whole line, newline included
    kOverLimit,  // a piece of a line longer than the limit
    kEnd,        // the end of the file; `bytes` is empty, and held() tells the bytes of an unfinished line
    kError,      // a read failed
  };

  // The reader does not own `fd`. `buffer_size` below 16 counts as 16.
  LineReader(int fd, int64_t buffer_size, int64_t max_line_size);

  // The next line; `bytes` stays valid until the next call or Reset. With `short_read_ends` (every later
  // change of the file is told to the caller), a read that filled less than its room is taken as the end of
  // the file: the end is not read again to be found.
  Status Next(std::string_view& bytes, core::Error& error, bool short_read_ends = false);
  // Whether the next call hands out a line (or a piece of one) from what is held, without a read. The line
  // found is kept for that call.
  bool HasLine();
  // After kEnd: hands out the bytes of the unfinished line held, as they are (empty when none); valid until
  // the next call or Reset.
  std::string_view TakePiece();
  // The next call reads even after a short read: the caller heard of a change since.
  void ReadOnAtShortEnd() { at_short_end_ = false; }
  // Forgets what was read ahead and lets go of the buffer, as a reader that caught up does; the caller
  // moves the descriptor back to the first byte not handed out.
  void Release();
  // Keeps what is held (an unfinished line waiting for its end) in a buffer of its size and lets go of the
  // rest, as a reader that caught up does; the next read gets a whole block again.
  void Shrink();
  // The bytes read ahead and not handed out yet.
  size_t held() const { return w_ - r_; }
  // Forgets what was read ahead, after the descriptor was moved.
  void Reset() {
    r_ = w_ = 0;
    found_ = 0;
    at_short_end_ = false;
  }

  size_t cut_size() const { return cut_; }
  // How many reads brought bytes so far: a line handed out after this changed was completed by a new read.
  uint64_t reads() const { return reads_; }
  // How many read calls were made, those that found the end included.
  uint64_t fills() const { return fills_; }
  // Whether the last kEnd was taken from a short read rather than from a read that found nothing.
  bool ended_at_short_read() const { return ended_at_short_read_; }

 private:
  // Reads more behind what is held; returns the bytes read (0 at the end of the file) or -1. With
  // `short_read_ends`, a read that fills less than its room is noted as the end.
  ssize_t Fill(core::Error& error, bool short_read_ends);
  // Gives the buffer to the thread's next reader, or frees it.
  void GiveBackBuffer();
  void Resize(size_t capacity);

  int fd_;
  size_t cut_;                 // the piece size of an over-long line
  size_t first_;               // the buffer a reader that holds none starts with
  bool at_short_end_ = false;  // the last read was short and taken as the end
  bool ended_at_short_read_ = false;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t r_ = 0;  // first byte not yet handed out
  size_t w_ = 0;  // end of the bytes held
  size_t found_ = 0;  // the length of the line HasLine found at r_; 0: not looked for
  uint64_t reads_ = 0;
  uint64_t fills_ = 0;
};

}  // namespace fernwick::pipeline::input::file::input
