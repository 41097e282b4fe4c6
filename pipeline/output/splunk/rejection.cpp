/*
 * Turns a collector's 400 answer into the batch that still has to be posted, and tells the writer
 * what to do next. HandleRejection settles which message was refused, reads the posted body back
 * as plain text and walks it with NextJsonValue up to that message. The message and the text after
 * it go to SkipRejected or HandleIncorrectIndex, which write the remaining messages into the same
 * batch through a Rebuild. The views point into the plain copy, not into the batch, because a
 * Rebuild empties the batch on construction. Paths that return without a Rebuild leave the batch
 * as it was posted.
 */
#include "pipeline/output/splunk/rejection.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "core/json/parse.h"
#include "core/metrics/metrics.h"

namespace fernwick::pipeline::output::splunk {
namespace {

using nlohmann::json;

constexpr int64_t kIncorrectIndex = 7;
constexpr size_t kLoggedMessageBytes = 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A bare scalar such as 12 or true has no closing mark, so it ends before white space, a bracket,
// a quote, a comma or a colon.
bool EndsScalar(char c) {
  return IsBlank(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == '"' || c == ',' || c == ':';
}

// The position after the string that starts at s[i] (a quote), or npos when it does not end.
size_t SkipString(std::string_view s, size_t i) {
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string; a backslash at the very end runs past the size and gives npos.
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The position after the object or array that starts at s[i], or npos when it does not end.
size_t SkipContainer(std::string_view s, size_t i) {
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Strings are skipped whole, so brackets inside them do not count: {"a":"}"} ends at the
    // second closing brace.
    if (c == '"') {
      i = SkipString(s, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      depth++;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    i++;
  }
  return std::string_view::npos;
}

struct Counters {
  core::metrics::Counter* redirect =
      core::metrics::GetCounter("splunk_invalid_index_redirect_to_default_counter");
  core::metrics::Counter* drop = core::metrics::GetCounter("splunk_invalid_index_drop_event_counter");
  core::metrics::Counter* retry = core::metrics::GetCounter("splunk_invalid_index_retru_counter");
};

const Counters& GetCounters() {
  static const Counters counters;
  return counters;
}

core::Result<json> ParseMessage(std::string_view message) {
  json doc;
  FW_RETURN_IF_ERROR(core::json::Parse(message, &doc));
  if (doc.is_object()) return doc;
  return core::Errorf(core::ErrorKind::kInvalid, "expected a JSON object, got {}", doc.type_name());
}

// The "index" member's text; nothing when there is none.
std::optional<std::string> IndexOf(const json& doc) {
  auto it = doc.find("index");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Rebuilds the batch from the messages after the rejected one, counting what it writes and whether the
// new batch differs from the posted one in more than the messages the collector already took.
class Rebuild {
 public:
  // Empties the batch at once, so the messages to keep must already be held elsewhere.
  // `dropped_before` starts the rebuild as changed when messages of the posted batch will be
  // missing from the new one.
  Rebuild(Batch& batch, const core::log::Logger* log, bool dropped_before)
      : batch_(batch), log_(log), changed_(dropped_before) {
    batch_.Reset();
  }

  void Copy(std::string_view message) {
    batch_.Target().append(message);
    batch_.Wrote();
    written_++;
  }
  void Write(const json& doc) {
    try {
      // The text is dumped in full before it is appended, so a failed dump adds nothing to the
      // batch. With the replace handler, invalid UTF-8 becomes the replacement character instead
      // of an exception.
      batch_.Target() += doc.dump(-1, ' ', false, json::error_handler_t::replace);
      batch_.Wrote();
      written_++;
    } catch (const json::exception& e) {
      log_->Fatal().Printf("failed to write a message back. {}", e.what());
      changed_ = true;
    }
  }
  void Changed() { changed_ = true; }

  RejectionResult Finish() {
    batch_.Finish();
    if (written_ == 0) return {RejectionOutcome::kFinished, 0};
    return {changed_ ? RejectionOutcome::kRebuilt : RejectionOutcome::kUnchanged, written_};
  }

 private:
  Batch& batch_;
  const core::log::Logger* log_;
  size_t written_ = 0;
  bool changed_;
};

RejectionResult SkipRejected(int status, const SplunkResponseData& answer, int64_t n,
                             std::string_view rejected, std::string_view rest, const RejectionSettings& st,
                             Batch& batch) {
  st.log->Warn().Printf("Failed to post (statusCode={}, reason={}, code={})", status, answer.Text,
                        answer.Code);
  if (rejected.size() <= kLoggedMessageBytes) {
    st.log->Warn().Printf("Skipping event index={}, value={}", n, rejected);
  } else {
    st.log->Warn().Printf("Skipping event index={}, value(truncated)={}", n,
                          rejected.substr(0, kLoggedMessageBytes));
  }
  // The rejected message is missing from the new batch, so the result is kRebuilt, or kFinished
  // when nothing followed it.
  Rebuild rebuild(batch, st.log, true);
  std::string_view message;
  while (NextJsonValue(&rest, &message)) rebuild.Copy(message);
  return rebuild.Finish();
}

RejectionResult HandleIncorrectIndex(int status, const SplunkResponseData& answer, int64_t n,
                                     std::string_view rejected, std::string_view rest,
                                     const RejectionSettings& st, Batch& batch) {
  core::Result<json> rejected_doc = ParseMessage(rejected);
  // Stays empty when the message does not parse or has no text index; then no later message counts
  // as being of the rejected index.
  std::optional<std::string> rejected_index;
  if (!rejected_doc.ok()) {
    st.log->Fatal().Print(rejected_doc.error());
  } else {
    rejected_index = IndexOf(*rejected_doc);
  }
  const std::string index = rejected_index.value_or("");
  st.log->Warn().Printf("Failed to post (statusCode={}, reason={}, code={}), incorrect index {}", status,
                        answer.Text, answer.Code, index);

  // Later messages of the rejected index, parsed; a message that does not parse is left out.
  auto for_each_later = [&](Rebuild& rebuild, const std::function<void(std::string_view, json&)>& handle) {
    std::string_view message;
    while (NextJsonValue(&rest, &message)) {
      core::Result<json> doc = ParseMessage(message);
      if (!doc.ok()) {
        st.log->Fatal().Print(doc.error());
        rebuild.Changed();
        continue;
      }
      handle(message, *doc);
    }
  };
  // Two empty optionals compare equal, so without the first test a rejected message with no index
  // would match later messages that have none either.
  auto of_rejected_index = [&](const json& doc) { return rejected_index && IndexOf(doc) == rejected_index; };

  switch (st.behavior) {
    case IncorrectIndexBehavior::kRedirectToDefault: {
      GetCounters().redirect->Increment();
      st.log->Info().Printf("Setting target index to default for messages with the index {}", index);
      // With n above 0 the messages before the rejected one are gone from the new batch, which
      // already makes it a changed one.
      Rebuild rebuild(batch, st.log, n > 0);
      if (!rejected_doc.ok()) {
        // What does not parse cannot be edited, so it goes back byte for byte; with n at 0 and
        // nothing else altered the outcome is kUnchanged, and Deliver limits how often that
        // repeats.
        rebuild.Copy(rejected);
      } else {
        // Without an index the collector applies the token's own default.
        if (rejected_doc->erase("index") > 0) rebuild.Changed();
        rebuild.Write(*rejected_doc);
      }
      for_each_later(rebuild, [&](std::string_view message, json& doc) {
        // Messages of other indexes keep their exact bytes; an edited one is dumped again from its
        // parsed form, which may alter member order or number spelling.
        if (!of_rejected_index(doc)) return rebuild.Copy(message);
        auto event = doc.find("event");
        const bool metric = event != doc.end() && event->is_string() && event->get<std::string>() == "metric";
        const std::string_view target = metric ? st.default_metrics_index : st.default_index;
        if (target.empty()) {
          doc.erase("index");
        } else {
          doc["index"] = std::string(target);
        }
        if (target != index) rebuild.Changed();
        rebuild.Write(doc);
      });
      return rebuild.Finish();
    }
    case IncorrectIndexBehavior::kDrop: {
      GetCounters().drop->Increment();
      st.log->Info().Printf("Dropping messages in batch, that have index {}", index);
      Rebuild rebuild(batch, st.log, true);
      for_each_later(rebuild, [&](std::string_view message, json& doc) {
        if (of_rejected_index(doc)) return rebuild.Changed();
        rebuild.Copy(message);
      });
      return rebuild.Finish();
    }
    // No Rebuild is made, so the finished body stays ready to be posted as it is; Deliver does not
    // read the count for this outcome.
    case IncorrectIndexBehavior::kRetry:
      GetCounters().retry->Increment();
      st.log->Info().Printf("Retrying the batch {}", index);
      return {RejectionOutcome::kRetry, 0};
  }
  Rebuild rebuild(batch, st.log, true);
  return rebuild.Finish();
}

}  // namespace

bool NextJsonValue(std::string_view* rest, std::string_view* value) {
  std::string_view s = *rest;
  size_t start = 0;
  while (start < s.size() && IsBlank(s[start])) start++;
  if (start == s.size()) {
    *rest = {};
    *value = {};
    return false;
  }
  size_t end;
  const char c = s[start];
  if (c == '{' || c == '[') {
    end = SkipContainer(s, start);
  } else if (c == '"') {
    end = SkipString(s, start);
  } else {
    // At least one character is taken, so a stray comma or closing bracket becomes a value of its
    // own and loops over the text still advance.
    end = start + 1;
    while (end < s.size() && !EndsScalar(s[end])) end++;
  }
  if (end == std::string_view::npos) {
    *value = s.substr(start);
    *rest = {};
    return false;
  }
  *value = s.substr(start, end - start);
  *rest = s.substr(end);
  return true;
}

RejectionResult HandleRejection(int status, const SplunkResponseData& answer, size_t posted,
                                const RejectionSettings& st, Batch& batch) {
  // A number that is absent, negative or not below `posted` falls back to the first message: with
  // 5 posted, 4 is kept and 5 gives 0.
  int64_t n = 0;
  if (answer.InvalidEventNumber && *answer.InvalidEventNumber >= 0 &&
      static_cast<uint64_t>(*answer.InvalidEventNumber) < posted) {
    n = *answer.InvalidEventNumber;
  }
  // This code numbers messages from 1, so a reported 2 means index 1; 0 stays 0.
  if (answer.Code == kIncorrectIndex && n > 0) n--;

  core::Result<std::string> plain = batch.Plain();
  // The batch is untouched here, so Deliver posts it again after a tick and counts the round
  // towards kMaxUnchangedRebuilds.
  if (!plain.ok()) {
    st.log->Fatal().Printf("failed to read the posted batch back. {}", plain.error());
    return {RejectionOutcome::kUnchanged, posted};
  }
  std::string_view rest = *plain;
  std::string_view message;
  // n + 1 reads leave `message` on the rejected message and `rest` just after it.
  for (int64_t i = 0; i <= n; i++) {
    if (!NextJsonValue(&rest, &message)) {
      st.log->Fatal().Printf("failed to find a message with index {}", n);
      return {RejectionOutcome::kUnchanged, posted};
    }
  }
  core::log::Warn().Printf("invalid event number {}", n);

  switch (answer.Code) {
    case kIncorrectIndex:
      return HandleIncorrectIndex(status, answer, n, message, rest, st, batch);
    case 5:
    case 6:
    case 12:
    case 13:
    case 15:
      break;
    default:
      st.log->Warn().Printf("unexpected code {}, handling this error code to skip an event", answer.Code);
  }
  return SkipRejected(status, answer, n, message, rest, st, batch);
}

}  // namespace fernwick::pipeline::output::splunk
