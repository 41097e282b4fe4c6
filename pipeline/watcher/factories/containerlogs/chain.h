// The container-log pipe chain: the stages one container's Definition asks for, each split by stream so
// that standard output and standard error are joined, cleaned, parsed, hashed and sampled independently.
//
// Pipeline holds the node-wide container-log settings (from input.files and the pipe.join:: sections); its
// Setup operations add stages at order 0 to a pipeline builder and return it. SetupWithDefinition adds, in
// this order: partial-line join, multi-line join, trim of the trailing line break (every event), terminal
// escape stripping, one replace stage per rule name, field extraction, event time, one hashing stage per
// rule name, sampling. A stage is added only when one stream gets something from it; the other stream's
// events then pass it unchanged. The caller puts the log-line parser before the chain and, after it, the
// source pipe (source_pipe.h) and SetupOverridePipes.
//
// A stream's settings are StdOut.Logs or StdErr.Logs of the Definition, which Normalize has filled from
// Logs; an unset flag takes the Pipeline's default.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/regexp.h"
#include "pipeline/definition.h"
#include "pipeline/event_fields.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {

// A pipe.join:: rule: when every entry of Matches holds, Pattern starts the multi-line events of a stream.
// The keys "stream" and "docker_stream" test the stream's name; any other key the container field of that
// name (which must be a text).
struct EventPatternRule {
  std::map<std::string, core::Regexp> Matches;
  std::optional<core::Regexp> Pattern;
};

struct Pipeline {
  bool JoinPartialEvents = false;    // default of a stream's JoinPartial
  bool JoinMultiLineEvents = false;  // default of a stream's JoinMultiLine
  core::Duration EventPatternMaxInterval{};
  core::Duration EventPatternMaxWait{};
  int64_t EventPatternMaxSize = 0;
  std::optional<core::Regexp> EventPatternRegex;  // default start of a multi-line event
  std::vector<EventPatternRule> EventPatternRules;
  bool StripTerminalEscapeSequences = false;  // default of a stream's EscapeTerminalSequences
  std::optional<core::Regexp>
      StripTerminalEscapeSequencesRegex;      // what the stripping removes; none: no stage
  core::Clock* Clock = &core::SystemClock();  // what the joins, sampling and event times wait and stamp by

  // The whole chain; `fields` are the container's own fields (they choose the pipe.join:: rules).
  PipelineBuilder SetupWithDefinition(const Definition& definition, const EventFields& fields,
                                      PipelineBuilder builder, int default_sampling_percent,
                                      const std::optional<core::Regexp>& default_sampling_key) const;

  PipelineBuilder SetupJoinPartialEventsPipes(const Definition& definition, PipelineBuilder builder) const;
  PipelineBuilder SetupJoinEventPatternPipes(const Definition& definition, const EventFields& fields,
                                             PipelineBuilder builder) const;
  PipelineBuilder SetupStripTerminalEscapeSequences(const Definition& definition,
                                                    PipelineBuilder builder) const;
  PipelineBuilder SetupReplacePipes(const Definition& definition, PipelineBuilder builder) const;
  PipelineBuilder SetupExtraction(const Definition& definition, PipelineBuilder builder) const;
  PipelineBuilder SetupTimestampParse(const Definition& definition, PipelineBuilder builder) const;
  PipelineBuilder SetupHashingPipes(const Definition& definition, PipelineBuilder builder) const;
  PipelineBuilder SetupSamplingPipe(const Definition& definition, PipelineBuilder builder,
                                    int default_sampling_percent,
                                    const std::optional<core::Regexp>& default_sampling_key) const;

  // The override stage: each stream's rules in ascending order of their names, their index, source and
  // sourcetype expanded once with the container's fields and the host name (unknown placeholders kept).
  PipelineBuilder SetupOverridePipes(const Definition& definition, PipelineBuilder builder,
                                     const EventFields& fields, std::string_view host) const;

  // The pattern of the first rule that holds for the stream and the container, or none.
  std::optional<core::Regexp> findPattern(std::string_view stream, const EventFields& fields) const;
};

}  // namespace fernwick::pipeline::watcher::factories::containerlogs
