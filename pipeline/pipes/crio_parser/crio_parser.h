// The CRI log line parser: turns one line that CRI runtimes such as CRI-O write,
//   2024-05-01T10:00:00.123456789Z stdout F the message\n
// (time, stream, tag and message, separated by single blanks) into the event time, the field "stream" and
// the message. A partial line (tag P) loses its trailing line break, so that the partial join sees a piece
// to continue; a full line (tag F) keeps it. Only the message's bounds move.
//
// A line without three separators is left alone with the error tag "crio_parser"; a time that does not
// parse leaves the event's time as it was and gets the tag too. Each failure counts in
// "pipe_crio_parser_error".
#pragma once

#include <memory>

#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes::crio_parser {

std::shared_ptr<PipeProcessor> NewCRIOProcessor();
std::shared_ptr<Pipe> NewCRIOPipe();

}  // namespace fernwick::pipeline::pipes::crio_parser
