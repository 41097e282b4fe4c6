// The Docker json-file line parser: turns one line of Docker's json-file log driver,
//   {"log":"text\n","stream":"stdout","time":"2024-05-01T10:00:00.123456789Z","attrs":{"k":"v"}}
// into the event's message (the log text: a complete line keeps its line break, a piece of a longer line
// has none), the field "stream", the event time and one field per attribute. Member names are matched
// without regard to case; other members are ignored.
//
// The stream "stdout" or "stderr" is kept with the event's origin rather than in a field set of the event's
// own: the event moves onto an origin made once for each origin and stream, whose base fields end with
// "stream" (EventFields::WithTrailing), which the HEC encoding and StreamOf read as the event's own field.
// Any other stream, and a line whose event already has a "stream" field or an attribute of that name, gets
// it as an own field.
//
// A line that is not such a JSON object keeps its raw text and gets the error tag "docker_json_parser"; a
// time that does not parse leaves the event's time as it was and gets the tag too. Each failure counts in
// "pipe_docker_json_parser_error". One processor may serve several pipelines at once; it is made for one,
// as the origins it keeps for the last origin of each stream are then reused line after line.
#pragma once

#include <cstddef>
#include <memory>

#include "pipeline/pipe.h"

namespace fernwick::pipeline::pipes::docker_json_parser {

// The parser reads up to this many bytes past the end of a line, so the message's buffer must have that
// much spare capacity; one that has not is copied into a larger buffer first. Inputs that read lines into
// buffers with this much room spare the parser that copy.
inline constexpr size_t kSpareCapacity = 64;

std::shared_ptr<PipeProcessor> NewJSONParserProcessor();
std::shared_ptr<Pipe> NewJSONParserPipe();

}  // namespace fernwick::pipeline::pipes::docker_json_parser
