// Stream split: a container's log file interleaves standard output and standard error, and every event
// carries its stream in the text field "stream" ("stdout" or "stderr"; set by the log-line parser, as its
// own field or as the trailing base field of its origin). These blocks run a processor or a pipe of each
// stream's own on that stream's events only; events of neither stream (another value, not a text, no such
// field) pass unchanged.
//
// The stream pipe reads its source through one look-ahead slot: each side reads through a filter that
// takes the slot's event when it is of its stream and answers "no data" otherwise, so an event held by one
// side's pipe (a join waiting for more lines) never holds back the other stream. Errors of the source
// (sentinels included) are passed on once both sides have seen them; errors a side makes by itself are
// dropped, and the next pass reads further, unless the pass read nothing, which answers "no data".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pipeline/event.h"
#include "pipeline/pipe.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {

inline constexpr std::string_view kStreamField = "stream";
inline constexpr std::string_view kStdOutName = "stdout";
inline constexpr std::string_view kStdErrName = "stderr";

enum class Stream { kNone, kStdOut, kStdErr };

// The stream of an event by the text value of its field `field`: its own, or else the trailing field of its
// base fields (EventFields::WithTrailing) of that name.
Stream StreamOf(const Event& event, std::string_view field);

// Runs StdOut's processor on stdout events and StdErr's on stderr events; an absent side leaves its
// stream's events unchanged.
class StreamProcessor final : public PipeProcessor {
 public:
  StreamProcessor(std::string field, std::shared_ptr<PipeProcessor> stdout_side,
                  std::shared_ptr<PipeProcessor> stderr_side)
      : Field(std::move(field)), StdOut(std::move(stdout_side)), StdErr(std::move(stderr_side)) {}

  // Closes stderr's side, then stdout's; failures are logged, never returned.
  core::Error Close() override;
  std::string_view Name() const override { return "stream_processor"; }
  void Process(Event& event) override;

  const std::string Field;
  const std::shared_ptr<PipeProcessor> StdOut;
  const std::shared_ptr<PipeProcessor> StdErr;
};

// Builds a stream pipe from a pipe builder per stream (either may be absent: that stream passes).
class StreamPipeBuilder final : public PipeBuilder {
 public:
  StreamPipeBuilder(std::string field, std::shared_ptr<PipeBuilder> stdout_side,
                    std::shared_ptr<PipeBuilder> stderr_side)
      : Field(std::move(field)), StdOut(std::move(stdout_side)), StdErr(std::move(stderr_side)) {}

  // Builds stdout's pipe, then stderr's; the first error is returned as it is.
  core::Result<std::shared_ptr<Pipe>> Build() override;

  const std::string Field;
  const std::shared_ptr<PipeBuilder> StdOut;
  const std::shared_ptr<PipeBuilder> StdErr;
};

}  // namespace fernwick::pipeline::watcher::factories::containerlogs
