// Reads the Docker daemon's event stream a line at a time, each line as read with its "\n", and never
// holds more than one bounded line: a longer line is read through and dropped, so that a daemon (or
// anything on its socket) cannot make the collector buffer without limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/http/reader.h"
#include "core/result.h"

namespace fernwick::pipeline::input::docker {

class EventLineReader {
 public:
  enum class Status {
    kLine,     // a line, with its "\n"
    kTooLong,  // a line longer than the bound was skipped, its "\n" included
    kEnd,      // the body ended; a last line without "\n" is dropped, as it was cut off
  };

  // max_line: the longest line kept, "\n" included.
  EventLineReader(core::http::Reader& body, size_t max_line) : body_(body), max_(max_line) {}

  // The next line in *line (valid until the next call), or the size of the line skipped in *skipped.
  core::Result<Status> Next(std::string_view* line, size_t* skipped);

 private:
  // Appends one read of the body to buf_; false at its end.
  core::Result<bool> Fill();

  static constexpr size_t kReadSize = 4096;

  core::http::Reader& body_;
  const size_t max_;
  std::string buf_;
  size_t start_ = 0;  // the first byte of buf_ not handed out yet
};

}  // namespace fernwick::pipeline::input::docker
