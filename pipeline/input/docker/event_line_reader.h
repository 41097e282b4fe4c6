// Reads the Docker daemon's event stream a line at a time, each line as read with its "\n", and never
// holds more than one bounded line, so that a daemon (or anything on its socket) cannot make the collector
// buffer without limit. A longer line (an event of a container with a large label) is cut down to the bound
// as it is read, by leaving out its largest members (JsonCutter, which holds up to twice the bound); one that
// cannot be cut, not being a JSON object or what names the event alone passing the bound, is read through
// and dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/reader.h"
#include "core/result.h"
#include "pipeline/input/docker/json_cutter.h"

namespace fernwick::pipeline::input::docker {

class EventLineReader {
 public:
  enum class Status {
    kLine,  // a line, with its "\n"
    kCut,   // a line longer than the bound, cut down to it (with a "\n"); CutNames() tells what is left out
    kTooLong,  // a line longer than the bound was skipped, its "\n" included
    kEnd,      // the body ended; a last line without "\n" is dropped, as it was cut off
  };

  // max_line: the longest line kept, "\n" included.
  EventLineReader(core::http::Reader& body, size_t max_line)
      : body_(body), max_(max_line), cutter_(max_line > 0 ? max_line - 1 : 0) {}

  // The next line in *line (valid until the next call); for a line cut or skipped, its size as read in
  // *skipped.
  core::Result<Status> Next(std::string_view* line, size_t* skipped);

  // The names of the members left out of the last line cut.
  const std::vector<std::string>& CutNames() const { return cutter_.cut(); }

 private:
  // Appends one read of the body to buf_; false at its end.
  core::Result<bool> Fill();

  static constexpr size_t kReadSize = 4096;

  core::http::Reader& body_;
  const size_t max_;
  std::string buf_;
  size_t start_ = 0;  // the first byte of buf_ not handed out yet
  JsonCutter cutter_;
  std::string cut_line_;
};

}  // namespace fernwick::pipeline::input::docker
