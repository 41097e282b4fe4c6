// The collector's answers come from the network: the answer to a batch post (which may name a rejected
// message of the batch, to be rebuilt without it) and the answer to an acknowledgement request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/log/log.h"
#include "pipeline/output/splunk/rejection.h"
#include "pipeline/output/splunk/response.h"

using namespace fernwick::pipeline::output::splunk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fernwick::core::log::SetLevel("fatal"), true);
  (void)quiet;
  static const fernwick::core::log::Logger log = fernwick::core::log::WithPrefix("fuzz ");
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)ParseAckResponse(text);

  fernwick::core::Error error;
  SplunkResponseData answer = ParseResponseData(text, &error);
  if (!answer.HasCode && error.ok()) std::abort();
  if (!answer.HasCode) return 0;

  // A rejection of a small batch, compressed or not, by every behaviour: whatever the answer names, the
  // rebuilt batch holds no more than was posted and reads back as the messages it counts.
  for (int level : {0, 1}) {
    for (auto behavior : {IncorrectIndexBehavior::kRedirectToDefault, IncorrectIndexBehavior::kDrop}) {
      Batch batch(level, &log);
      const std::string_view messages[] = {R"({"event":"a","index":"x"})",
                                           R"({"event":"metric","index":"x"})", R"({"event":"b"})"};
      for (std::string_view m : messages) {
        batch.Target() += m;
        batch.Wrote();
      }
      batch.Finish();
      RejectionResult r = HandleRejection(400, answer, 3, {&log, behavior, "main", ""}, batch);
      if (r.written > 3) std::abort();
      if (r.outcome == RejectionOutcome::kRebuilt || r.outcome == RejectionOutcome::kUnchanged) {
        std::string plain = batch.Plain().value();
        std::string_view rest = plain, value;
        size_t n = 0;
        while (NextJsonValue(&rest, &value)) n++;
        if (n != r.written || !rest.empty()) std::abort();
      }
    }
  }
  return 0;
}
