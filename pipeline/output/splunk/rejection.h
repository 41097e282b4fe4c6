// A batch the collector answered with 400: one of its messages, named by "invalid-event-number", was
// rejected. The collector took the messages before it. The batch is rebuilt from the posted body with what
// is left to send:
//
// - an incorrect index (code 7), by the writer's behaviour: the rejected message and later ones of the
//   same index go to the default index, or are dropped; or the whole batch is posted again later;
// - any other code: the rejected message is skipped.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/log/log.h"
#include "pipeline/output/splunk/batch.h"
#include "pipeline/output/splunk/response.h"
#include "pipeline/output/splunk/settings.h"

namespace fernwick::pipeline::output::splunk {

enum class RejectionOutcome {
  kFinished,   // nothing is left to post: the batch is done
  kRebuilt,    // the batch holds fewer or changed messages: post it again at once
  kUnchanged,  // nothing could be taken out: the collector would answer the same at once, so post later
  kRetry,      // the behaviour asks to post the same batch again later
};

struct RejectionResult {
  RejectionOutcome outcome = RejectionOutcome::kFinished;
  size_t written = 0;  // messages in the rebuilt batch
};

struct RejectionSettings {
  const core::log::Logger* log;  // the writer's logger
  IncorrectIndexBehavior behavior;
  std::string_view default_index;
  std::string_view default_metrics_index;
};

// Handles a 400 answer to a post of `batch`, which held `posted` messages; rebuilds `batch` when there is
// something left to send.
RejectionResult HandleRejection(int status, const SplunkResponseData& answer, size_t posted,
                                const RejectionSettings& settings, Batch& batch);

// The next JSON value of a text of concatenated values, without the white space around it. Returns false
// at the end of the text, or when what follows is not one complete value (which `*value` then holds).
bool NextJsonValue(std::string_view* rest, std::string_view* value);

}  // namespace fernwick::pipeline::output::splunk
